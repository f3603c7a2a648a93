// Space: a container of geoms, which the engine collides.
#pragma once

#include <vector>

#include "module/classes.h"

namespace kavrel {

struct Space {
    PyObject_HEAD
    dSpaceID space_id;

    static constexpr ClassMeta<Space> meta{"Kavrel.Space", "space"};
    static constexpr std::array<Field Space::*, 0> fields{};
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;

    dSpaceID handle() const;
    static void destroy(Space& self) noexcept;
};

template <>
struct OwnerOf<dSpaceID> {
    using type = Space;
};

struct World;
struct JointGroup;

// Adds to `worlds` (not empty) the worlds of the bodies of the space's
// geoms, its inner spaces' included, which a collision pass reads.
void worlds_in(dSpaceID space, std::vector<void*>& worlds);

// makeContactJoints() on a worker thread without the interpreter lock, for
// a space, world and group the caller checked and holds (refusals throw
// RaisedLater).  `surface` is a contact record in the engine's numbering.
int contact_joints_on_worker(dSpaceID space, World& world, JointGroup& group, const dContact& surface, int most);

}  // namespace kavrel

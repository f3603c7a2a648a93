// Space: a container of geoms, which the engine collides.  A space is a
// geom of the engine too: it may sit in another space, as a geom does.
#pragma once

#include <vector>

#include "module/classes.h"

namespace kavrel {

struct Space {
    PyObject_HEAD
    dSpaceID space_id;
    Field space;  // the space that holds this one, or None
    // What a kind was made with and the engine does not tell back.
    struct {
        double center[3], extents[3];
        int depth, axisorder;
    } made_with;

    static constexpr ClassMeta<Space> meta{"Kavrel.Space", "space"};
    static constexpr std::array fields{&Space::space};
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

// A broadphase of the engine as a class of its own: a Space whose creation
// step makes the kind's engine space (the base's step then makes none).
template <FixedString FullName>
struct SpaceKind : Space {
    static constexpr ClassMeta<SpaceKind, Space> meta{FullName.text, "space"};
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;
};

using SimpleSpace = SpaceKind<"Kavrel.SimpleSpace">;
using HashSpace = SpaceKind<"Kavrel.HashSpace">;
using QuadTreeSpace = SpaceKind<"Kavrel.QuadTreeSpace">;
using SweepAndPruneSpace = SpaceKind<"Kavrel.SweepAndPruneSpace">;

// Defined with their method tables.
template <>
PyTypeObject SimpleSpace::type;
template <>
PyTypeObject HashSpace::type;
template <>
PyTypeObject QuadTreeSpace::type;
template <>
PyTypeObject SweepAndPruneSpace::type;

// The creation step of every kind: the engine space `made` in the parent
// that space_for_new_geom(parent) gave, kept by the module and registered.
void adopt_space(Space& self, dSpaceID made, PyObject* parent);

// The module function collide2(geom1, geom2, arg, callback): the engine's
// dSpaceCollide2, calling back with each pair that may touch.
void collide2(PyObject* geom1, PyObject* geom2, PyObject* arg, PyObject* callback);
struct World;
struct JointGroup;

// Adds to `worlds` (not empty) the worlds of the bodies of the space's
// geoms, its inner spaces' included, which a collision pass reads.  Only
// for spaces whose geoms can be listed:
void worlds_in(dSpaceID space, std::vector<void*>& worlds);
// whether the engine lists the geoms of the space and of those inside it
// (`inner`, as passed_inner_spaces() gives them): a QuadTreeSpace does not.
bool geoms_listed(dSpaceID space, const std::vector<dSpaceID>& inner);

// The spaces inside `space` that its native pass collides after it, each
// checked as makeContactJoints() checks them; under the interpreter lock.
std::vector<dSpaceID> passed_inner_spaces(dSpaceID space);

// makeContactJoints() on a worker thread without the interpreter lock, for
// a space, world and group the caller checked and holds, with the spaces
// inside it that passed_inner_spaces() gave (refusals throw RaisedLater).
// `surface` is a contact record in the engine's numbering; no materials are
// combined.
int contact_joints_on_worker(dSpaceID space, const std::vector<dSpaceID>& inner, World& world, JointGroup& group,
                             const dContact& surface, int most);

}  // namespace kavrel

// Space: a container of geoms, which the engine collides.
#pragma once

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

}  // namespace kavrel

// Mass: a value holder for the engine's mass record.
#pragma once

#include "module/classes.h"

namespace kavrel {

struct Mass {
    PyObject_HEAD
    dMass mass_record;

    static constexpr ClassMeta<Mass> meta{"Kavrel.Mass", "mass"};
    static constexpr std::array<Field Mass::*, 0> fields{};
    static PyTypeObject type;
    static const StepFunction create;

    dMass* handle() { return &mass_record; }
    static void destroy(Mass&) noexcept {}
};

template <>
struct OwnerOf<dMass*> {
    using type = Mass;
};

}  // namespace kavrel

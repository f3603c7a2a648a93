// Mass: a value holder for the engine's mass record.
#pragma once

#include "module/classes.h"

namespace kavrel {

struct Mass {
    PyObject_HEAD
    dMass mass_record;

    static constexpr const char* name = "Mass";
    static constexpr const char* source = "mass";
    static constexpr std::array<Field Mass::*, 0> fields{};
    static PyTypeObject type;

    dMass* handle() { return &mass_record; }
    static void destroy(Mass&) {}
};

template <>
struct OwnerOf<dMass*> {
    using type = Mass;
};

}  // namespace kavrel

// World: the engine world, container of bodies and joints.
#pragma once

#include "module/classes.h"

namespace kavrel {

struct Body;

struct World {
    PyObject_HEAD
    dWorldID world_id;
    // The bodies whose engine bodies live in world_id; the world outlives
    // them, or detaches them before it destroys its engine world.
    Body* first_body;

    static constexpr ClassMeta<World> meta{"Kavrel.World", "world"};
    static constexpr std::array<Field World::*, 0> fields{};
    static PyTypeObject type;
    static const StepFunction create;

    dWorldID handle() const;
    static void destroy(World& self) noexcept;
};

template <>
struct OwnerOf<dWorldID> {
    using type = World;
};

}  // namespace kavrel

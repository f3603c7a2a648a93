// World: the engine world, container of bodies and joints.
#pragma once

#include "module/classes.h"

namespace kavrel {

struct Body;
struct Joint;
struct World;

// What a layer above keeps for each world (the contacts layer: the rows of
// the contact joints it made without wrappers), freed with the world.
struct WorldRecord {
    virtual ~WorldRecord() = default;
    // `group` (a JointGroup) destroyed its engine joints.
    virtual void forget_group(const void* group) noexcept = 0;
};

// A check that a layer above adds to those before every step: it raises
// ValueError unless the world's joints or contacts can take a step by h
// (dense: World.step, else World.quickStep).
using StepCheck = void (*)(const World& world, double h, bool dense);
// At import, in the order the checks run (after the bodies').
void add_step_check(StepCheck check) noexcept;

struct World {
    PyObject_HEAD
    dWorldID world_id;
    // The bodies whose engine bodies live in world_id; the world outlives
    // them, or detaches them before it destroys its engine world.
    Body* first_body;
    // The joints whose engine joints live in world_id; each keeps the world
    // alive for as long as it has one.
    Joint* first_joint;
    // The contacts layer's record of this world (null for none yet).
    WorldRecord* contacts;

    static constexpr ClassMeta<World> meta{"Kavrel.World", "world"};
    static constexpr std::array<Field World::*, 0> fields{};
    static PyTypeObject type;
    static const StepFunction create;

    dWorldID handle() const;
    // For a step: refused once the engine failed in the world.
    dWorldID steppable_handle() const;
    static void destroy(World& self) noexcept;
};

// Raises ValueError unless the engine can step the world by `stepsize`
// (dense: with World.step): every check before a step, in dynamics/step.cpp.
void check_step(World& self, double stepsize, bool dense);

template <>
struct OwnerOf<dWorldID> {
    using type = World;
};

}  // namespace kavrel

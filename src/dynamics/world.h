// World: the engine world, container of bodies and joints.
#pragma once

#include <vector>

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
    // The groups (JointGroup objects) whose joints it records, each once.
    virtual std::vector<const void*> groups() const = 0;
    // The contact joints it records.
    virtual std::size_t count() const noexcept = 0;
};

// A check that a layer above adds to those before every step: it raises
// ValueError unless the world's joints or contacts can take a step by h
// (dense: World.step, else World.quickStep).
using StepCheck = void (*)(const World& world, double h, bool dense);
// At import, in the order the checks run (after the bodies').
void add_step_check(StepCheck check) noexcept;

// What a layer above keeps alive while a step runs without the interpreter
// lock (the joints layer: the world's joints and their groups); at import.
using StepKeep = void (*)(const World& world, std::vector<Ref>& kept);
void add_step_keep(StepKeep keep) noexcept;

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
    // The engine's step schedules its work through a threading object, by
    // default one shared by all worlds: a world stepped without the
    // interpreter lock gets its own (null until then).
    dThreadingImplementationID threading;

    static constexpr ClassMeta<World> meta{"Kavrel.World", "world"};
    static constexpr std::array<Field World::*, 0> fields{};
    static PyTypeObject type;
    static const StepFunction create;

    dWorldID handle() const;
    // For a step: refused once the engine failed in the world.
    dWorldID steppable_handle() const;
    // For a step without the interpreter lock: with a threading object of
    // its own (MemoryError if none can be made).
    void ready_for_threads();
    static void destroy(World& self) noexcept;
};

// Raises ValueError unless the engine can step the world by `stepsize`
// (dense: with World.step): every check before a step, in dynamics/step.cpp.
// On a worker thread without the interpreter lock (under
// RaisedLater::Scope), the checks of what the lock guards are left out: the
// caller made them.
void check_step(World& self, double stepsize, bool dense, bool on_worker = false);

// The spaces that moving the world's bodies touches: those of their geoms
// and the spaces holding them.
std::vector<void*> spaces_moved_by_step(const World& world);
// References to what the engine must find in place for a step: the world's
// joints and the groups of its contact joints.
void keep_joints_of(const World& world, std::vector<Ref>& kept);

template <>
struct OwnerOf<dWorldID> {
    using type = World;
};

}  // namespace kavrel

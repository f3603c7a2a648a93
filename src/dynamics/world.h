// World: the engine world, container of bodies and joints.
#pragma once

#include <vector>

#include "module/classes.h"

namespace kavrel {

struct Body;
struct Joint;
struct JointGroup;
struct NativeContact;

struct World {
    PyObject_HEAD
    dWorldID world_id;
    // The bodies whose engine bodies live in world_id; the world outlives
    // them, or detaches them before it destroys its engine world.
    Body* first_body;
    // The joints whose engine joints live in world_id; each keeps the world
    // alive for as long as it has one.
    Joint* first_joint;
    // The contact joints without a wrapper in world_id (null for none yet).
    std::vector<NativeContact>* native_contacts;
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
    // The list of contact joints without a wrapper, with room for `more`:
    // adding them cannot fail then.
    std::vector<NativeContact>& native_contacts_with_room(std::size_t more);
    // `group` destroyed its engine joints.
    void forget_native_contacts(const JointGroup* group) noexcept;
};

// The spaces that moving the world's bodies touches: those of their geoms
// and the spaces holding them.
std::vector<void*> spaces_moved_by_step(const World& world);
// References to the world's joints and to the groups of its contact joints,
// which the engine must find in place for a step.
void keep_joints_of(const World& world, std::vector<Ref>& kept);

// Raises ValueError unless the engine can step the world by `stepsize`
// (with the dense solver if `dense`).  On a worker thread without the
// interpreter lock (under RaisedLater::Scope) the checks of the lock's own
// state are left out: the caller made them.
void check_step(World& world, double stepsize, bool dense, bool on_worker);

// Raises ValueError unless the engine can step the joint by h, with the
// dense solver if `dense` (defined with the joints).
void check_joint_can_step(const Joint& joint, double h, bool dense);

template <>
struct OwnerOf<dWorldID> {
    using type = World;
};

}  // namespace kavrel

// Body: a rigid body in a World, with user attributes.
#pragma once

#include "dynamics/world.h"

namespace kavrel {

struct Body {
    PyObject_HEAD
    dBodyID body_id;  // null for Body(None) and once the engine world is gone
    Field world;
    Field user_attributes;
    // The World whose engine world holds body_id.  It differs from `world`
    // when __init__ is called again with another world.
    Field engine_world;
    Body* next_in_world;
    Body** prev_link;
    // Frobenius norms of the inertia and of its inverse, kept by setMass for
    // the check before each step.
    double inertia_norm;
    double inverse_inertia_norm;
    // is_ordinary_mass(), kept with the norms.
    bool ordinary_mass;
    // Where the engine keeps the body's state, as its getters return it:
    // inside the engine body, for the body's life.  For the quick check.
    const dReal *position, *velocity, *force, *spin, *torque, *orientation;

    static constexpr ClassMeta<Body> meta{"Kavrel.Body", "body", true};
    static constexpr std::array fields{&Body::world, &Body::user_attributes, &Body::engine_world};
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;

    dBodyID handle() const;
    // For what moves the body, and so its geoms.
    dBodyID movable_handle() const;
    static void destroy(Body& self) noexcept;
    // The engine world is being destroyed and takes the engine body with it.
    void detach() noexcept;
    // Raises ValueError unless the engine can step this body by h, in a
    // world whose gravity's largest component is `gravity`.
    void check_can_step(double h, double gravity) const;
    // Whether the checks of check_can_step pass for sure, from one sum over
    // the body's state, when `ordinary_step` (see check_step) and the
    // body's mass is ordinary; false says nothing.
    bool surely_steps() const noexcept;
};

// The quick way of the check before a step (step.cpp) takes bodies whose
// inertia norms and inverse mass are at most this, stepped by 1e-200 to 1
// under a gravity of at most 1e100, with no component of their state beyond
// it: every check of check_can_step passes then by factors of 1e19 or more.
inline constexpr double ordinary_bound = 1e20;
inline bool is_ordinary_mass(double inertia, double inverse, double mass) noexcept {
    return inertia <= ordinary_bound && inverse <= ordinary_bound && mass >= 1 / ordinary_bound;
}

// Raises ValueError (`refusal`) while a geom of the body is in a space being
// collided, EngineError once one is in an abandoned space: moving the body
// moves it.
inline constexpr const char* moving_refusal = "cannot move a body whose geom is in a space being collided";
void check_movable(dBodyID b, const char* refusal = moving_refusal);
// Whether a geom of the body is in an abandoned space (see engine.h): the
// engine body cannot be destroyed then, which would move the geom.
bool holds_abandoned_geom(dBodyID b) noexcept;

// A quaternion scaled to order one, as the engine can normalise it; false
// unless its components are finite and not all zero.

template <>
struct OwnerOf<dBodyID> {
    using type = Body;
};

}  // namespace kavrel

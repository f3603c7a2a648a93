// The limits the module refuses values by, in one table.  Each is the value
// and the text its messages write (a message formats the text, never a
// literal of its own); docs/refusals.rst names every one of them, which a
// test checks against this table.  The reason for each limit is where the
// refusal is made.
#pragma once

namespace kavrel {

struct Limit {
    double value;
    const char* text;
};

// Parameters of the solver (ERP, CFM, joint and contact parameters, the
// surface layer): past this their products overflow and the step aborts.
inline constexpr Limit parameter_limit{1e100, "1e100"};
// A joint's stop: far beyond its reach it pulls ever harder.
inline constexpr Limit stop_limit{1e4, "1e4"};
// An anchor's coordinates and a contact's depth.
inline constexpr Limit anchor_limit{1e6, "1e6"};
// How far a joint's anchor may lie from its body at a step.
inline constexpr Limit lever_limit{1e7, "1e7"};
// The distance a distance joint keeps, and a transmission's radii and
// backlash: far past its anchors' reach a joint pulls its bodies apart
// faster than a step can follow.
inline constexpr Limit distance_limit{1e7, "1e7"};
// What a contact's bodies may add to its row's diagonal in a dense step.
inline constexpr Limit contact_weight_limit{1e7, "1e7"};
// Where geoms can be collided (and filed by a hash space).
inline constexpr Limit collision_range{1e8, "1e8"};
// How many of its cells from the origin a hash space files a geom (the
// engine numbers them by int).
inline constexpr Limit hash_cells{1e9, "1e9"};
// How far a step may take a body, and the spin it may square.
inline constexpr Limit reach_limit{1e150, "1e150"};
// An inertia's norms.
inline constexpr Limit inertia_limit{1e100, "1e100"};
// A jointed body's position, velocity and force, and what a step may add to
// a body's spin.
inline constexpr Limit motion_limit{1e100, "1e100"};
inline constexpr Limit least_inertia{1e-100, "1e-100"};
// The least mass of a body (the step multiplies by its inverse).
inline constexpr Limit least_mass{1e-100, "1e-100"};
// How far apart an inertia's moments may be.
inline constexpr Limit condition_limit{1e12, "1e12"};
// The shortest step of a world with joints.
inline constexpr Limit least_jointed_step{1e-9, "1e-9"};
// The least CFM of a world.
inline constexpr Limit least_cfm{1e-15, "1e-15"};
// The least CFM / stepsize a dense step needs per unit of a row's diagonal.
inline constexpr Limit least_regularisation{1e-14, "1e-14"};
// The thinnest sphere, capsule or cylinder (its radius and its length).
inline constexpr Limit least_radius{1e-6, "1e-6"};
// A box's thinnest side beside its coordinates and sizes, against a
// cylinder.
inline constexpr Limit thinnest_side{1e-9, "1e-9"};
// A transmission's wheel phase in a snapshot, in radians: the engine
// unwraps it by rounding phase / 2 pi, which doubles hold exactly only far
// below this.
inline constexpr Limit most_wheel_phase{1e12, "1e12"};
// A chain drive's radius, relative to its sprocket's largest coordinate:
// below it the engine finds the chain touching the sprocket at its centre.
inline constexpr Limit least_sprocket_radius{1e-9, "1e-9"};
// The cells of a heightfield a geom collided with it may reach from it (the
// engine counts them in ints), and those it may cover on a wrapped one
// (the engine gathers every one).
inline constexpr Limit most_cells_across{1e9, "1e9"};
inline constexpr Limit most_wrapped_cells{1e7, "1e7"};
// Counts.
inline constexpr Limit most_iterations{100000, "100000"};
// How deep transforms may hold transforms (the engine's collider recurses).
inline constexpr Limit most_nested_transforms{100, "100"};
inline constexpr Limit most_contacts_per_pair{65535, "65535"};  // the engine's limit
// The engine's random seed (it keeps 32 bits).
inline constexpr Limit most_seed{4294967295.0, "4294967295"};
// How far a snapshot's quaternion may be from unit length, and its rotation
// from the quaternion's.
inline constexpr Limit rotation_tolerance{1e-6, "1e-6"};
// The most calls that placed a joint (attach, setAnchor, setAxis...) that
// are kept for pickling it.
inline constexpr Limit most_placements{64, "64"};
// The most samples of a body's auto-disable average a snapshot may carry.
inline constexpr Limit most_average_samples{65536, "65536"};

}  // namespace kavrel

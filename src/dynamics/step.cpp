// The checks before a step: the engine ends the process on a step it cannot
// take, so World.step and World.quickStep are refused up front unless every
// body, joint and contact of the world can take it.  The bodies' checks are
// here; the layers above add theirs for joints and contacts through
// add_step_check, each joint kind its own (see JointRules).
//
// A body's step by h is refused unless |w|, |torque| and |I| |w| stay below
// 1e150 (the engine squares them), |w| / h and |I| |w| / h below 1e300,
// |I| (1 + h |w|) below 1e100 (the gyroscopic update takes the determinant
// of I + h [w]x I), and h |w'| below 1e100, where w' bounds the angular
// velocity after the step, |w| + h |I^-1| (|torque| + |I| |w|^2).  Here |.|
// is the Frobenius norm, and w the angular velocity.
#include <cfloat>
#include <cmath>
#include <iterator>

#include "dynamics/body.h"
#include "module/engine.h"
#include "module/limits.h"

namespace kavrel {

namespace {

// Margins of the spin bound's arithmetic, which no message names.
constexpr double overflow_margin = 1e300;
constexpr double square_limit = 1e150;

// One a layer: a handful.
StepCheck step_checks[4];
int step_check_count;

// Without overflow or underflow on the way.
inline double norm(const dReal* v) {
    double scale = max_abs(v, 3);
    if (scale == 0) return 0;  // a body at rest
    if (scale > 1e-150 && scale < 1e150) return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    return std::hypot(v[0], v[1], v[2]);
}

// A body may not leave the range in which the colliders can square its
// coordinates (past it they see infinities and abort): a huge step under
// gravity or at speed would take it there.  `gravity`: the largest
// component of the world's gravity.
void check_reach(dBodyID b, const dReal* position, const dReal* velocity, const dReal* force, double h,
                 double gravity) {
    double pull = dBodyGetGravityMode(b) ? gravity : 0;
    // Most bodies carry no force into a step: their mass is not needed.
    if (double largest_force = max_abs(force, 3); largest_force != 0) {
        dMass m;
        dBodyGetMass(b, &m);
        pull += largest_force / m.mass;
    }
    double reach = max_abs(position, 3) + h * max_abs(velocity, 3) + h * h * pull;
    if (!(reach <= reach_limit.value)) {
        raise(PyExc_ValueError, "cannot step: a body would move beyond %s in this step", reach_limit.text);
    }
}

}  // namespace

void add_step_check(StepCheck check) noexcept {
    for (int i = 0; i < step_check_count; ++i) {
        if (step_checks[i] == check) return;  // a second import
    }
    if (step_check_count < static_cast<int>(std::size(step_checks))) step_checks[step_check_count++] = check;
}

bool Body::surely_steps() const noexcept {
    if (!ordinary_mass) return false;
    // A sum of magnitudes bounds each of them, and is NaN or infinite if
    // one is: at most ordinary_bound, every check below passes (see
    // ordinary_bound for the step and the gravity this needs).
    const dReal* q = orientation;
#if defined(__SSE2__)
    // Two at a time.
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    __m128d pairs = _mm_and_pd(_mm_loadu_pd(q), magnitude);
    __m128d rest = _mm_and_pd(_mm_loadu_pd(q + 2), magnitude);
    for (const dReal* v : {position, velocity, force, spin, torque}) {
        pairs = _mm_add_pd(pairs, _mm_and_pd(_mm_loadu_pd(v), magnitude));
        rest = _mm_add_sd(rest, _mm_and_pd(_mm_load_sd(v + 2), magnitude));
    }
    pairs = _mm_add_pd(pairs, rest);
    double sum = _mm_cvtsd_f64(_mm_add_sd(pairs, _mm_unpackhi_pd(pairs, pairs)));
#else
    double sum = std::fabs(q[0]) + std::fabs(q[1]) + std::fabs(q[2]) + std::fabs(q[3]);
    for (const dReal* v : {position, velocity, force, spin, torque}) {
        sum += std::fabs(v[0]) + std::fabs(v[1]) + std::fabs(v[2]);
    }
#endif
    return sum <= ordinary_bound;
}

void Body::check_can_step(double h, double gravity) const {
    if (!all_finite(dBodyGetQuaternion(body_id), 4)) {
        raise(PyExc_ValueError, "cannot step: a body's orientation is not finite");
    }
    // Each read once, for the checks here and for the reach.
    const dReal* position = dBodyGetPosition(body_id);
    const dReal* velocity = dBodyGetLinearVel(body_id);
    const dReal* force = dBodyGetForce(body_id);
    // A joint turns its bodies' positions and velocities into their spin.
    if (dBodyGetJoint(body_id, 0) != nullptr) {  // counting them walks the list
        for (const dReal* v : {position, velocity, force}) {
            // NaN fails the comparisons too.
            double l = motion_limit.value;
            if (!(std::fabs(v[0]) <= l) | !(std::fabs(v[1]) <= l) | !(std::fabs(v[2]) <= l)) {
                raise(PyExc_ValueError,
                      "cannot step: a jointed body's position, velocity or force is not finite or beyond %s",
                      motion_limit.text);
            }
        }
    }
    const dReal* w = dBodyGetAngularVel(body_id);
    const dReal* torque = dBodyGetTorque(body_id);
    if (!all_finite(w, 3) || !all_finite(torque, 3)) {
        raise(PyExc_ValueError, "cannot step: a body's angular velocity or torque is not finite");
    }
    double inertia = inertia_norm, inverse = inverse_inertia_norm;
    double spin = norm(w);
    double torque_norm = norm(torque);
    // The engine squares w, the torque and the angular momentum I w, and
    // divides w and I w by h: none of these may overflow.  Only then is the
    // bound on the new angular velocity computed (it squares w too).
    auto new_spin_bound = [&] {
        double load = torque_norm + inertia * spin * spin;
        return load == 0 ? spin : spin + h * inverse * load;
    };
    if (!(spin < square_limit) || !(torque_norm < square_limit) ||
        !(inertia * spin < square_limit) ||
        !((inertia > 1 ? inertia : 1.0) * spin < overflow_margin * h) ||
        !(inertia * (1 + h * spin) < inertia_limit.value) || !(h * new_spin_bound() < motion_limit.value)) {
        raise(PyExc_ValueError, "cannot step: a body would spin too fast for the step size");
    }
    check_reach(body_id, position, velocity, force, h, gravity);
}

void check_step(World& self, double stepsize, bool dense, bool on_worker) {
    if (!(stepsize > 0)) raise(PyExc_ValueError, "stepsize must be > 0");
    if (!std::isfinite(stepsize)) raise(PyExc_ValueError, "stepsize must be finite");
    if (stepsize < DBL_MIN) raise(PyExc_ValueError, "stepsize is too small");
    if (!on_worker) self.steppable_handle();
    // Joints without a wrapper (those of Space.makeContactJoints) count too.
    bool jointed = self.first_joint != nullptr;
    dVector3 gravity;
    dWorldGetGravity(self.world_id, gravity);
    double pull = max_abs(gravity, 3);
    // No check below runs Python code: what is locked stays locked.  A
    // batch's worker has its spaces to itself.
    bool locked = !on_worker && engine::any_locked();
    bool ordinary_step = stepsize >= 1e-200 && stepsize <= 1 && pull <= 1e100;
    for (Body* body = self.first_body; body != nullptr; body = body->next_in_world) {
        // A step moves geoms, which a space being collided must keep still.
        if (locked) check_movable(body->body_id, "cannot step while a collision pass runs over a geom of this world");
        if (!ordinary_step || !body->surely_steps()) body->check_can_step(stepsize, pull);
        jointed = jointed || dBodyGetJoint(body->body_id, 0) != nullptr;
    }
    // Joints correct their errors at a speed of error / stepsize.
    if (jointed && stepsize < least_jointed_step.value) {
        raise(PyExc_ValueError, "stepsize must be at least %s in a world with joints", least_jointed_step.text);
    }
    for (int i = 0; i < step_check_count; ++i) step_checks[i](self, stepsize, dense);
}

}  // namespace kavrel

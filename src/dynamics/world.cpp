// World: global simulation parameters and the two steppers.  A step is
// refused up front unless every body of the world can take it (the engine
// would end the process otherwise; see Body::check_can_step).
#include "dynamics/world.h"

#include <cfloat>
#include <cmath>
#include <utility>

#include "dynamics/body.h"
#include "joints/joint.h"
#include "module/engine.h"

namespace kavrel {

namespace {

constexpr double least_jointed_step = 1e-9;

// A body may not leave the range in which the colliders can square its
// coordinates (past it they see infinities and abort): a huge step under
// gravity or at speed would take it there.
constexpr double reach_limit = 1e150;

double largest(const dReal* v) { return std::fmax(std::fabs(v[0]), std::fmax(std::fabs(v[1]), std::fabs(v[2]))); }

void check_reach(World& self, const Body& body, double h) {
    dBodyID b = body.body_id;
    dMass m;
    dBodyGetMass(b, &m);
    dVector3 gravity;
    dWorldGetGravity(self.world_id, gravity);
    const dReal* force = dBodyGetForce(b);
    const dReal* position = dBodyGetPosition(b);
    const dReal* velocity = dBodyGetLinearVel(b);
    // A free body may step from a state that is not finite (it stays so).
    if (!all_finite(force, 3) || !all_finite(position, 3) || !all_finite(velocity, 3)) return;
    double pull = largest(force) / m.mass + (dBodyGetGravityMode(b) ? largest(gravity) : 0);
    double reach = largest(position) + h * largest(velocity) + h * h * pull;
    if (!(reach <= reach_limit)) raise("ValueError", "cannot step: a body would move beyond 1e150 in this step");
}

void check_step(World& self, double stepsize, bool dense) {
    if (!(stepsize > 0)) raise("ValueError", "stepsize must be > 0");
    if (!std::isfinite(stepsize)) raise("ValueError", "stepsize must be finite");
    if (stepsize < DBL_MIN) raise("ValueError", "stepsize is too small");
    self.handle();
    // A step moves geoms, which a space being collided must keep still.
    if (engine::in_collision_pass()) raise("ValueError", "cannot step while a collision pass runs");
    for (Body* body = self.first_body; body != nullptr; body = body->next_in_world) {
        body->check_can_step(stepsize);
        check_reach(self, *body, stepsize);
    }
    // Joints correct their errors at a speed of error / stepsize.
    if (self.first_joint != nullptr && stepsize < least_jointed_step) {
        raise("ValueError", "stepsize must be at least 1e-9 in a world with joints");
    }
    for (Joint* joint = self.first_joint; joint != nullptr; joint = joint->next_in_world) {
        check_joint_can_step(*joint, stepsize, dense);
    }
}

template <int (*Stepper)(dWorldID, dReal)>
void step_with(World& self, double stepsize) {
    check_step(self, stepsize, Stepper == &dWorldStep);
    engine::ready_this_thread();
    if (!Stepper(self.world_id, stepsize)) {
        PyErr_NoMemory();
        throw_pending();
    }
}

// Joints turn a non-finite gravity, ERP or CFM into a non-finite spin,
// which the engine cannot normalise.
void set_gravity(World& self, Vector gravity) {
    dWorldID w = self.handle();
    for (double g : gravity.v) {
        if (!std::isfinite(g)) raise("ValueError", "gravity must be finite");
    }
    dWorldSetGravity(w, gravity.v[0], gravity.v[1], gravity.v[2]);
}

template <void (*F)(dWorldID, dReal), FixedString Name>
void set_finite(World& self, double value) {
    dWorldID w = self.handle();
    if (!std::isfinite(value)) raise("ValueError", "%s must be finite", Name.text);
    F(w, value);
}

// Two joints that constrain the same motion leave the step a singular
// system unless the CFM regularises it (0 and 1e-300 were seen to blow the
// step up; negative values too).
constexpr double least_cfm = 1e-15;

void set_cfm(World& self, double cfm) {
    dWorldID w = self.handle();
    if (!(cfm >= least_cfm) || !std::isfinite(cfm)) raise("ValueError", "cfm must be finite and at least 1e-15");
    dWorldSetCFM(w, cfm);
}

// The layer is taken off every contact's depth: one not finite, or beyond
// what a contact's depth may be, blows the step up.
void set_surface_layer(World& self, double depth) {
    dWorldID w = self.handle();
    if (!(std::fabs(depth) <= 1e6)) raise("ValueError", "depth must be finite and within +-1e6");
    dWorldSetContactSurfaceLayer(w, depth);
}

// The engine reads the count as unsigned (a negative one would be billions),
// and a step takes time in proportion to it.
constexpr int most_iterations = 100000;

void set_iterations(World& self, Count num) {
    dWorldID w = self.handle();
    if (num.value > most_iterations) raise("ValueError", "num must be at most 100000");
    dWorldSetQuickStepNumIterations(w, num.value);
}

// The engine keeps a few defaults of its own that differ from the module's.
constexpr double default_auto_disable_threshold = 0.001;

void make_world(World& self) {
    self.world_id = dWorldCreate();
    dWorldSetAutoDisableLinearThreshold(self.world_id, default_auto_disable_threshold);
    dWorldSetAutoDisableAngularThreshold(self.world_id, default_auto_disable_threshold);
    // The module's infinity is the largest finite double, not IEEE infinity.
    dWorldSetContactMaxCorrectingVel(self.world_id, DBL_MAX);
}

Vector impulse_to_force(World& self, double stepsize, Vector impulse) {
    dVector3 force;
    dWorldImpulseToForce(self.handle(), stepsize, impulse.v[0], impulse.v[1], impulse.v[2], force);
    return vector_of(force);
}

using M = MethodsOf<World>;

PyMethodDef methods[] = {
    M::method<"setGravity", set_gravity, "gravity">(
        "setGravity(gravity)\n\nSet the world's global gravity vector.\n\n"
        "@param gravity: Gravity vector\n@type gravity: 3-sequence of floats"),
    M::method<"getGravity", GetVector<&dWorldGetGravity>::call>(
        "getGravity() -> 3-tuple\n\nReturn the world's global gravity vector as a 3-tuple of floats."),
    M::method<"setERP", set_finite<dWorldSetERP, "erp">, "erp">(
        "setERP(erp)\n\nSet the global ERP value, that controls how much error correction is\n"
        "performed in each time step. Typical values are in the range 0.1-0.8.\n"
        "The default is 0.2.\n\n@param erp: Global ERP value\n@type erp: float"),
    M::method<"getERP", Engine<&dWorldGetERP>::call>("getERP() -> float\n\nGet the global ERP value."),
    M::method<"setCFM", set_cfm, "cfm">(
        "setCFM(cfm)\n\nSet the global CFM (constraint force mixing) value. Typical values are\n"
        "in the range 10E-9 - 1. The default is 10E-5 if single precision is being\n"
        "used, or 10E-10 if double precision is being used.\n\n"
        "@param cfm: Constraint force mixing value\n@type cfm: float"),
    M::method<"getCFM", Engine<&dWorldGetCFM>::call>("getCFM() -> float\n\nGet the global CFM value."),
    M::method<"step", step_with<&dWorldStep>, "stepsize">(
        "step(stepsize)\n\nStep the world. This uses a \"big matrix\" method that takes time on\n"
        "the order of O(m3) and memory on the order of O(m2), where m is the\n"
        "total number of constraint rows. It is the most accurate stepper.\n\n"
        "@param stepsize: Time step, greater than zero\n@type stepsize: float"),
    M::method<"quickStep", step_with<&dWorldQuickStep>, "stepsize">(
        "quickStep(stepsize)\n\nStep the world. This uses an iterative method that takes time on the\n"
        "order of O(m*N) and memory on the order of O(m), where m is the total\n"
        "number of constraint rows and N is the number of iterations. It is\n"
        "faster and less accurate than step().\n\n"
        "@param stepsize: Time step, greater than zero\n@type stepsize: float"),
    M::method<"setQuickStepNumIterations", set_iterations, "num">(
        "setQuickStepNumIterations(num)\n\nSet the number of iterations that the QuickStep method performs per\n"
        "step. More iterations give a more accurate solution but take longer.\n"
        "The default is 20 iterations.\n\n@param num: Number of iterations\n@type num: int"),
    M::method<"getQuickStepNumIterations", Engine<&dWorldGetQuickStepNumIterations>::call>(
        "getQuickStepNumIterations() -> int\n\nGet the number of iterations that the QuickStep method performs per step."),
    M::method<"setContactMaxCorrectingVel", Engine<&dWorldSetContactMaxCorrectingVel>::call, "vel">(
        "setContactMaxCorrectingVel(vel)\n\nSet the maximum correcting velocity that contacts are allowed to\n"
        "generate. The default value is infinity (i.e. no limit).\n\n"
        "@param vel: Maximum correcting velocity\n@type vel: float"),
    M::method<"getContactMaxCorrectingVel", Engine<&dWorldGetContactMaxCorrectingVel>::call>(
        "getContactMaxCorrectingVel() -> float\n\nGet the maximum correcting velocity that contacts are allowed to generate."),
    M::method<"setContactSurfaceLayer", set_surface_layer, "depth">(
        "setContactSurfaceLayer(depth)\n\nSet the depth of the surface layer around all geometry objects.\n"
        "Contacts are allowed to sink into the surface layer up to the given\n"
        "depth before coming to rest. The default value is zero. Increasing\n"
        "this to some small value (e.g. 0.001) can help prevent jittering\n"
        "problems due to contacts being repeatedly made and broken.\n\n"
        "@param depth: Surface layer depth\n@type depth: float"),
    M::method<"getContactSurfaceLayer", Engine<&dWorldGetContactSurfaceLayer>::call>(
        "getContactSurfaceLayer()\n\nGet the depth of the surface layer around all geometry objects."),
    M::method<"setAutoDisableFlag", Engine<&dWorldSetAutoDisableFlag>::call, "flag">(
        "setAutoDisableFlag(flag)\n\nSet the default auto-disable flag for newly created bodies.\n\n"
        "@param flag: True = Do auto disable\n@type flag: bool"),
    M::method<"getAutoDisableFlag", GetFlag<&dWorldGetAutoDisableFlag>::call>(
        "getAutoDisableFlag() -> bool\n\nGet the default auto-disable flag for newly created bodies."),
    M::method<"setAutoDisableLinearThreshold", Engine<&dWorldSetAutoDisableLinearThreshold>::call, "threshold">(
        "setAutoDisableLinearThreshold(threshold)\n\nSet the default auto-disable linear threshold for newly created\n"
        "bodies.\n\n@param threshold: Linear threshold\n@type threshold: float"),
    M::method<"getAutoDisableLinearThreshold", Engine<&dWorldGetAutoDisableLinearThreshold>::call>(
        "getAutoDisableLinearThreshold() -> float\n\nGet the default auto-disable linear threshold for newly created bodies."),
    M::method<"setAutoDisableAngularThreshold", Engine<&dWorldSetAutoDisableAngularThreshold>::call, "threshold">(
        "setAutoDisableAngularThreshold(threshold)\n\nSet the default auto-disable angular threshold for newly created\n"
        "bodies.\n\n@param threshold: Angular threshold\n@type threshold: float"),
    M::method<"getAutoDisableAngularThreshold", Engine<&dWorldGetAutoDisableAngularThreshold>::call>(
        "getAutoDisableAngularThreshold() -> float\n\nGet the default auto-disable angular threshold for newly created bodies."),
    M::method<"setAutoDisableSteps", Engine<&dWorldSetAutoDisableSteps>::call, "steps">(
        "setAutoDisableSteps(steps)\n\nSet the default auto-disable steps for newly created bodies.\n\n"
        "@param steps: Auto disable steps\n@type steps: int"),
    M::method<"getAutoDisableSteps", Engine<&dWorldGetAutoDisableSteps>::call>(
        "getAutoDisableSteps() -> int\n\nGet the default auto-disable steps for newly created bodies."),
    M::method<"setAutoDisableTime", Engine<&dWorldSetAutoDisableTime>::call, "time">(
        "setAutoDisableTime(time)\n\nSet the default auto-disable time for newly created bodies.\n\n"
        "@param time: Auto disable time\n@type time: float"),
    M::method<"getAutoDisableTime", Engine<&dWorldGetAutoDisableTime>::call>(
        "getAutoDisableTime() -> float\n\nGet the default auto-disable time for newly created bodies."),
    M::method<"impulseToForce", impulse_to_force, "stepsize", "impulse">(
        "impulseToForce(stepsize, impulse) -> 3-tuple\n\nIf you want to apply a linear or angular impulse to a rigid body,\n"
        "instead of a force or a torque, then you can use this function to\n"
        "convert the desired impulse into a force/torque vector before calling\n"
        "the dBodyAdd... function.\n\n"
        "@param stepsize: Time step\n@type stepsize: float\n"
        "@param impulse: Impulse vector\n@type impulse: 3-tuple of floats"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

dWorldID World::handle() const {
    if (world_id == nullptr) raise("ValueError", "World has no engine world");
    return world_id;
}

void World::destroy(World& self) noexcept {
    if (self.world_id == nullptr) return;
    // The engine world takes its bodies with it: the Body objects that are
    // still alive (a collected cycle may release the world first) lose them.
    while (Body* body = self.first_body) body->detach();
    engine::destroy_when_safe([](void* w) { dWorldDestroy(static_cast<dWorldID>(w)); },
                              std::exchange(self.world_id, nullptr));
}

const StepFunction World::create = Step<World, "__new__", make_world>::run;

PyTypeObject World::type = type_of<World>(
    "Dynamics world.\n\nThe world object is a container for rigid bodies and joints.\n\n"
    "Constructor::\n\n  World()\n",
    methods);

}  // namespace kavrel

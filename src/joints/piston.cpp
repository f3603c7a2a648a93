// The piston: body 2 slides along the axis and turns about it (a slider
// that may turn).  Its position is the extension along the axis, body 1
// relative to body 2, in metres; its angle the turn about the axis in
// radians.  Parameters without a suffix are the slide's, those ending in 2
// the turn's.
#include "joints/joint.h"
#include "module/guards.h"

namespace kavrel {

namespace {

void set_axis(Joint& self, Direction d) { dJointSetPistonAxis(placed_joint(self), d.v[0], d.v[1], d.v[2]); }
void set_anchor_offset(Joint& self, Anchor a, Anchor d) {
    dJointSetPistonAnchorOffset(placed_joint(self), a.v[0], a.v[1], a.v[2], d.v[0], d.v[1], d.v[2]);
}
void add_force(Joint& self, Finite force) { dJointAddPistonForce(self.handle(), force.value); }

using M = MethodsOf<PistonJoint>;

PyMethodDef methods[] = {
    M::method<"setAnchor", SetAnchor<&dJointSetPistonAnchor>::call, "pos">(
        "setAnchor(pos)\n\nSet the anchor, a point of the axis in world coordinates (metres).\n"
        "The position is 0 there."),
    M::method<"setAnchorOffset", set_anchor_offset, "pos", "offset">(
        "setAnchorOffset(pos, offset)\n\nSet the anchor as if body 1 were offset (a vector, metres) further\n"
        "along: the position then reads the offset's part along the axis."),
    M::method<"getAnchor", GetVector<&dJointGetPistonAnchor>::call>(
        "getAnchor() -> 3-tuple\n\nThe anchor on body 1, in world coordinates (metres)."),
    M::method<"getAnchor2", GetVector<&dJointGetPistonAnchor2>::call>(
        "getAnchor2() -> 3-tuple\n\nThe anchor on body 2, in world coordinates (metres): it leaves\n"
        "getAnchor() only along the axis, unless the joint comes apart."),
    M::method<"setAxis", set_axis, "axis">(
        "setAxis(axis)\n\nSet the axis in world coordinates (made unit length)."),
    M::method<"getAxis", GetVector<&dJointGetPistonAxis>::call>(
        "getAxis() -> 3-tuple\n\nThe axis in world coordinates (unit length)."),
    M::method<"getPosition", BodyReading<&dJointGetPistonPosition>::call>(
        "getPosition() -> float\n\nThe extension in metres, body 1 relative to body 2 along the axis."),
    M::method<"getPositionRate", BodyReading<&dJointGetPistonPositionRate>::call>(
        "getPositionRate() -> float\n\nThe time derivative of getPosition(), in metres per second."),
    M::method<"getAngle", Engine<&dJointGetPistonAngle>::call>(
        "getAngle() -> float\n\nThe turn about the axis in radians, body 1 relative to body 2,\n"
        "positive counter-clockwise about the axis."),
    M::method<"getAngleRate", Engine<&dJointGetPistonAngleRate>::call>(
        "getAngleRate() -> float\n\nThe time derivative of getAngle(), in radians per second."),
    M::method<"addForce", add_force, "force">(
        "addForce(force)\n\nApply a force (N) along the axis: to body 1 along it, to body 2 against it."),
    M::method<"setParam", SetParam<&dJointSetPistonParam>::call, "param", "value">(
        "setParam(param, value)\n\nSet a parameter: ParamX for the slide, ParamX2 for the turn."),
    M::method<"getParam", GetParam<&dJointGetPistonParam>::call, "param">(
        "getParam(param) -> float\n\nReturn a parameter (see setParam())."),
    {nullptr, nullptr, 0, nullptr},
};

// The engine's piston holds body 2 alone off its axis in neither step: the
// body drifts away from it ever faster, as if nothing held it, and the step
// fails once it is far out.
void attaching(Joint&, dBodyID b1, dBodyID b2) {
    if (b1 == nullptr && b2 != nullptr) {
        raise(PyExc_ValueError,
              "a PistonJoint with one body must have it first: attach(body, environment) (the engine's piston "
              "does not hold a second body alone)");
    }
}

}  // namespace

const JointRules piston_rules{attaching, nullptr, check_anchored<dJointGetPistonAnchor, dJointGetPistonAnchor2>, true};

template <>
PyTypeObject PistonJoint::type = type_of<PistonJoint>(
    "Piston joint: a slider that may also turn about its axis.\n\n"
    "Constructor::\n\n  PistonJoint(world, jointgroup=None)\n",
    methods);

}  // namespace kavrel

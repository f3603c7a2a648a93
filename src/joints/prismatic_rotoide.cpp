// The prismatic-rotoide joint: body 2 slides along axis 1 (the prismatic
// axis, fixed in body 1) and turns about axis 2 (the rotoide axis, through
// the anchor, fixed in body 2).  Its position is the extension along axis 1
// of body 2 relative to body 1, in metres; its angle the turn of body 1
// relative to body 2 about axis 2, in radians, positive counter-clockwise
// about the axis.  Parameters without a suffix are the prismatic axis's,
// those ending in 2 the rotoide axis's.
#include "joints/joint.h"
#include "module/guards.h"

namespace kavrel {

namespace {

void set_axis1(Joint& self, Direction d) { dJointSetPRAxis1(placed_joint(self), d.v[0], d.v[1], d.v[2]); }
void set_axis2(Joint& self, Direction d) { dJointSetPRAxis2(placed_joint(self), d.v[0], d.v[1], d.v[2]); }
void add_torque(Joint& self, Finite torque) { dJointAddPRTorque(self.handle(), torque.value); }

using M = MethodsOf<PRJoint>;

PyMethodDef methods[] = {
    M::method<"setAnchor", SetAnchor<&dJointSetPRAnchor>::call, "pos">(
        "setAnchor(pos)\n\nSet the anchor, in world coordinates (metres): the point on the\n"
        "rotoide axis."),
    M::method<"getAnchor", GetVector<&dJointGetPRAnchor>::call>(
        "getAnchor() -> 3-tuple\n\nThe anchor in world coordinates (metres), as body 1 holds it."),
    M::method<"setAxis1", set_axis1, "axis">(
        "setAxis1(axis)\n\nSet the prismatic axis in world coordinates (made unit length)."),
    M::method<"getAxis1", GetVector<&dJointGetPRAxis1>::call>(
        "getAxis1() -> 3-tuple\n\nThe prismatic axis in world coordinates (unit length)."),
    M::method<"setAxis2", set_axis2, "axis">(
        "setAxis2(axis)\n\nSet the rotoide axis in world coordinates (made unit length)."),
    M::method<"getAxis2", GetVector<&dJointGetPRAxis2>::call>(
        "getAxis2() -> 3-tuple\n\nThe rotoide axis in world coordinates (unit length)."),
    M::method<"getPosition", BodyReading<&dJointGetPRPosition>::call>(
        "getPosition() -> float\n\nThe extension along the prismatic axis in metres: how far body 2\n"
        "has moved from body 1 along axis 1 since the anchor was set."),
    M::method<"getPositionRate", BodyReading<&dJointGetPRPositionRate>::call>(
        "getPositionRate() -> float\n\nThe time derivative of getPosition(), in metres per second."),
    M::method<"getAngle", Engine<&dJointGetPRAngle>::call>(
        "getAngle() -> float\n\nThe angle about the rotoide axis in radians, body 1 relative to\n"
        "body 2, positive counter-clockwise about axis 2; 0 when the anchor was set."),
    M::method<"getAngleRate", Engine<&dJointGetPRAngleRate>::call>(
        "getAngleRate() -> float\n\nThe time derivative of getAngle(), in radians per second."),
    M::method<"addTorque", add_torque, "torque">(
        "addTorque(torque)\n\nApply a torque (N m) about the rotoide axis: to body 1 along the axis,\n"
        "to body 2 against it."),
    M::method<"setParam", SetParam<&dJointSetPRParam>::call, "param", "value">(
        "setParam(param, value)\n\nSet a parameter: ParamX for the prismatic axis, ParamX2 for the\n"
        "rotoide axis."),
    M::method<"getParam", GetParam<&dJointGetPRParam>::call, "param">(
        "getParam(param) -> float\n\nReturn a parameter (see setParam())."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The engine keeps one anchor, which the lever check reads for both bodies.
const JointRules pr_rules{nullptr, nullptr, check_anchored<dJointGetPRAnchor, dJointGetPRAnchor>, true};

template <>
PyTypeObject PRJoint::type = type_of<PRJoint>(
    "Prismatic-rotoide joint: a slider along axis 1 followed by a hinge about axis 2.\n\n"
    "Constructor::\n\n  PRJoint(world, jointgroup=None)\n",
    methods);

}  // namespace kavrel

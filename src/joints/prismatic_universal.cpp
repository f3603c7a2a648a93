// The prismatic-universal joint: a universal joint (axes 1 and 2, through
// the anchor) whose body 1 side slides along axis 3 (the prismatic axis).
// Its position is the extension along axis 3 in metres; its angles those of
// the universal joint in radians.  Parameters without a suffix are axis 1's,
// those ending in 2 axis 2's, and the prismatic axis's are ParamX + 512
// (the third group of the engine's numbering).
#include "joints/joint.h"
#include "module/guards.h"

namespace kavrel {

namespace {

// The engine's setter is a template argument, not a runtime one, so each instance is a function of
// its own that the method table can name at compile time; setAxis1, setAxis2 and setAxis3 differ
// only in F.
template <void (*F)(dJointID, dReal, dReal, dReal)>
void set_axis(Joint& self, Direction d) {
    F(placed_joint(self), d.v[0], d.v[1], d.v[2]);
}

// The offset is taken as an Anchor, not a Direction, because its length counts. With axis 3 along
// x, an offset of (0.5, 2, 0) makes getPosition() read 0.5; the 2 m across the axis do not show.
void set_anchor_offset(Joint& self, Anchor a, Anchor d) {
    dJointSetPUAnchorOffset(placed_joint(self), a.v[0], a.v[1], a.v[2], d.v[0], d.v[1], d.v[2]);
}

Ref get_angles(Joint& self) {
    dReal a1, a2;
    dJointGetPUAngles(self.handle(), &a1, &a2);
    Ref first = to_python(a1), second = to_python(a2);
    // PyTuple_Pack takes references of its own to both items, so first and second still release
    // theirs on return.
    return Ref::check(PyTuple_Pack(2, first.get(), second.get()));
}

// The universal joint's axes build its frame, and the prismatic axis joins
// the second in another: neither pair may be parallel at a step.
void check_pu_axes(const Joint& joint, double, bool) {
    dJointID j = joint.joint_id;
    // The one anchor getter serves for both bodies' levers. This runs before the axes are
    // compared, so a lever error is the one reported when both are wrong.
    check_levers(j, dJointGetPUAnchor, dJointGetPUAnchor);
    // The getters fill three of a dVector3's four elements; the braces give the fourth a value
    // too.
    dVector3 a1{}, a2{}, a3{};
    dJointGetPUAxis1(j, a1);
    dJointGetPUAxis2(j, a2);
    dJointGetPUAxis3(j, a3);
    // The axes are compared here and not in the setters, since axes 1 and 2 belong to different
    // bodies and can turn into line later. Axes 1 and 3 are not compared with each other: both
    // along (1, 0, 0) with axis 2 along (0, 1, 0) passes.
    if (parallel(a1, a2) || parallel(a2, a3)) {
        // One message serves both tests; getAxis1() and getAxis3() must be compared with
        // getAxis2() to tell which pair met.
        raise(PyExc_ValueError, "cannot step: a PUJoint's axis 2 is parallel to axis 1 or axis 3");
    }
}

using M = MethodsOf<PUJoint>;

// New entries go before the null row, where Python stops reading. The engine's parameter groups
// lie 256 apart, so the third starts at 2 * 256 = 512.
PyMethodDef methods[] = {
    M::method<"setAnchor", SetAnchor<&dJointSetPUAnchor>::call, "pos">(
        "setAnchor(pos)\n\nSet the anchor, in world coordinates (metres): the centre of the\n"
        "universal joint.  The position is 0 there."),
    M::method<"setAnchorOffset", set_anchor_offset, "pos", "offset">(
        "setAnchorOffset(pos, offset)\n\nSet the anchor as if body 1 were offset (a vector, metres) further\n"
        "along: the position then reads the offset's part along the prismatic axis."),
    M::method<"getAnchor", GetVector<&dJointGetPUAnchor>::call>(
        "getAnchor() -> 3-tuple\n\nThe anchor in world coordinates (metres), as body 1 holds it."),
    M::method<"setAxis1", set_axis<&dJointSetPUAxis1>, "axis">(
        "setAxis1(axis)\n\nSet the universal joint's first axis (fixed in body 1), world coordinates."),
    M::method<"getAxis1", GetVector<&dJointGetPUAxis1>::call>(
        "getAxis1() -> 3-tuple\n\nThe first axis in world coordinates (unit length)."),
    M::method<"setAxis2", set_axis<&dJointSetPUAxis2>, "axis">(
        "setAxis2(axis)\n\nSet the universal joint's second axis (fixed in body 2), world coordinates."),
    M::method<"getAxis2", GetVector<&dJointGetPUAxis2>::call>(
        "getAxis2() -> 3-tuple\n\nThe second axis in world coordinates (unit length)."),
    M::method<"setAxis3", set_axis<&dJointSetPUAxis3>, "axis">(
        "setAxis3(axis)\n\nSet the prismatic axis, world coordinates."),
    M::method<"getAxis3", GetVector<&dJointGetPUAxis3>::call>(
        "getAxis3() -> 3-tuple\n\nThe prismatic axis in world coordinates (unit length)."),
    M::method<"getPosition", BodyReading<&dJointGetPUPosition>::call>(
        "getPosition() -> float\n\nThe extension along the prismatic axis in metres, body 1 relative\n"
        "to the anchor held by body 2."),
    M::method<"getPositionRate", BodyReading<&dJointGetPUPositionRate>::call>(
        "getPositionRate() -> float\n\nThe time derivative of getPosition(), in metres per second."),
    M::method<"getAngle1", Engine<&dJointGetPUAngle1>::call>(
        "getAngle1() -> float\n\nThe angle about axis 1 in radians, body 1 relative to body 2."),
    M::method<"getAngle2", Engine<&dJointGetPUAngle2>::call>(
        "getAngle2() -> float\n\nThe angle about axis 2 in radians, body 1 relative to body 2."),
    M::method<"getAngles", get_angles>(
        "getAngles() -> (angle1, angle2)\n\nBoth angles (radians) at once."),
    M::method<"getAngle1Rate", Engine<&dJointGetPUAngle1Rate>::call>(
        "getAngle1Rate() -> float\n\nThe time derivative of getAngle1(), in radians per second."),
    M::method<"getAngle2Rate", Engine<&dJointGetPUAngle2Rate>::call>(
        "getAngle2Rate() -> float\n\nThe time derivative of getAngle2(), in radians per second."),
    M::method<"setParam", SetParam<&dJointSetPUParam>::call, "param", "value">(
        "setParam(param, value)\n\nSet a parameter: ParamX for axis 1, ParamX2 for axis 2, ParamX + 512\n"
        "for the prismatic axis."),
    M::method<"getParam", GetParam<&dJointGetPUParam>::call, "param">(
        "getParam(param) -> float\n\nReturn a parameter (see setParam())."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The first slot, where the transmission puts its two-body check, stays empty: this joint adds no
// rule on which bodies it joins.
const JointRules pu_rules{nullptr, nullptr, check_pu_axes, true};

// With its initialiser this specialisation is a definition, so it may stand in one source file
// only.
template <>
PyTypeObject PUJoint::type = type_of<PUJoint>(
    "Prismatic-universal joint: a universal joint on a slider.\n\n"
    "Constructor::\n\n  PUJoint(world, jointgroup=None)\n",
    methods);

}  // namespace kavrel

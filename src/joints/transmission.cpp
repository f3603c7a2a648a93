// The transmission: couples the turning of two bodies about their axes as
// gears do.  Three modes: parallel axes (a pair of gears on one axis
// direction, of a given ratio: wheel 1's radius over wheel 2's, so that
// body 2 turns `ratio` times as fast as body 1, the other way),
// intersecting axes (bevel gears, each axis its own) and a chain drive
// (two sprockets of given radii).  Each wheel is centred at its anchor
// (metres, world coordinates); the engine finds the contact point and the
// radii of the first two modes from them.  It must join two bodies.
//
// What the engine cannot build a step on: gears sharing a centre (parallel
// axes or chain), a sprocket without a radius, bevel gears whose axes are
// parallel or whose centre lies on the axes' crossing point.
#include <algorithm>
#include <cmath>

#include "joints/joint.h"
#include "module/guards.h"

namespace kavrel {

namespace {

int mode_of(Joint& self) { return dJointGetTransmissionMode(self.handle()); }

void set_mode(Joint& self, ParsedInt mode) {
    dJointID j = self.handle();
    if (mode.value < dTransmissionParallelAxes || mode.value > dTransmissionChainDrive) {
        raise(PyExc_ValueError,
              "mode must be TransmissionParallelAxes (0), TransmissionIntersectingAxes (1) or "
              "TransmissionChainDrive (2), not %d",
              mode.value);
    }
    dJointSetTransmissionMode(j, mode.value);
}

// The calls each mode allows.
dJointID in_mode(Joint& self, bool allowed, const char* what) {
    dJointID j = self.handle();
    if (!allowed) raise(PyExc_ValueError, "%s", what);
    return j;
}

void set_ratio(Joint& self, Positive ratio) {
    dJointSetTransmissionRatio(in_mode(self, mode_of(self) == dTransmissionParallelAxes,
                                       "only a transmission of parallel axes is given its ratio"),
                               ratio.value);
}

template <void (*F)(dJointID, dReal)>
void set_radius(Joint& self, Finite radius) {
    F(in_mode(self, mode_of(self) == dTransmissionChainDrive, "only a chain drive is given its radii"), radius.value);
}

dJointID common_axis_mode(Joint& self) {
    return in_mode(self, mode_of(self) != dTransmissionIntersectingAxes,
                   "a transmission of intersecting axes has an axis for each wheel (setAxis1, setAxis2)");
}

void set_axis(Joint& self, Direction d) {
    common_axis_mode(self);
    dJointSetTransmissionAxis(placed_joint(self), d.v[0], d.v[1], d.v[2]);
}

// The engine reads the common axis back in parallel-axes mode only.
Vector get_axis(Joint& self) {
    dVector3 out{};
    dJointGetTransmissionAxis(in_mode(self, mode_of(self) == dTransmissionParallelAxes,
                                      "only a transmission of parallel axes reads its common axis back (getAxis1)"),
                              out);
    return vector_of(out);
}

template <void (*F)(dJointID, dReal, dReal, dReal)>
void set_wheel_axis(Joint& self, Direction d) {
    in_mode(self, mode_of(self) == dTransmissionIntersectingAxes,
            "only a transmission of intersecting axes has an axis for each wheel (setAxis)");
    F(placed_joint(self), d.v[0], d.v[1], d.v[2]);
}

void set_backlash(Joint& self, Finite backlash) { dJointSetTransmissionBacklash(self.handle(), backlash.value); }

// ---------------------------------------------------------------- rules

void check_two_bodies(Joint&, dBodyID b1, dBodyID b2) {
    if ((b1 == nullptr) != (b2 == nullptr)) {
        raise(PyExc_ValueError, "a TransmissionJoint must be attached to two bodies or to none");
    }
}

double distance(const dReal* a, const dReal* b) {
    dVector3 d;
    dSubtractVectors3(d, a, b);
    return std::sqrt(dCalcVectorDot3(d, d));
}

// Bevel gears turn about axes through their centres that cross at the apex
// of their pitch cones: each centre's distance from the apex along its own
// axis gives its radius, which must not vanish.  The apex is taken midway
// between the axes' closest points.
bool bevel_gears_have_radii(const dReal* c1, const dReal* a1, const dReal* c2, const dReal* a2) {
    dVector3 d;
    dSubtractVectors3(d, c1, c2);
    double b = dCalcVectorDot3(a1, a2), e = dCalcVectorDot3(a1, d), f = dCalcVectorDot3(a2, d);
    double denominator = 1 - b * b;
    double s = (b * f - e) / denominator, t = (f - b * e) / denominator;
    dVector3 apex;
    for (int k = 0; k < 3; ++k) apex[k] = 0.5 * (c1[k] + s * a1[k] + c2[k] + t * a2[k]);
    double scale = 1 + distance(c1, apex) + distance(c2, apex);
    dVector3 r1, r2;
    dSubtractVectors3(r1, c1, apex);
    dSubtractVectors3(r2, c2, apex);
    return std::fabs(dCalcVectorDot3(r1, a1)) > parallel_tolerance * scale &&
           std::fabs(dCalcVectorDot3(r2, a2)) > parallel_tolerance * scale;
}

// The engine follows each wheel's phase, the angle of its contact point in
// its body's frame, from step to step, and ends the process when it seems
// to jump by half a turn: a wheel must not turn that far in one step, and
// the contact point must stay in the wheels' planes (gears whose centres lie
// apart along the axis see it swing over as they move), and the wheels'
// axes near parallel.
constexpr double most_turn_per_step = M_PI / 4;

void check_wheel_turns(dJointID j, const dReal* axis1, const dReal* axis2, double h) {
    const dReal* axes[2] = {axis1, axis2};
    for (int i = 0; i < 2; ++i) {
        double rate = dCalcVectorDot3(dBodyGetAngularVel(dJointGetBody(j, i)), axes[i]);
        if (!(std::fabs(rate) * h <= most_turn_per_step)) {
            raise(PyExc_ValueError, "cannot step: a transmission's wheel would turn more than an eighth of a turn");
        }
    }
}

void check_transmission(const Joint& joint, double h, bool) {
    dJointID j = joint.joint_id;
    check_levers(j, dJointGetTransmissionAnchor1, dJointGetTransmissionAnchor2);
    dVector3 c1{}, c2{};
    dJointGetTransmissionAnchor1(j, c1);
    dJointGetTransmissionAnchor2(j, c2);
    int mode = dJointGetTransmissionMode(j);
    if (mode == dTransmissionIntersectingAxes) {
        dVector3 a1{}, a2{};
        dJointGetTransmissionAxis1(j, a1);
        dJointGetTransmissionAxis2(j, a2);
        if (parallel(a1, a2)) raise(PyExc_ValueError, "cannot step: a transmission of intersecting axes has parallel axes");
        dNormalize3(a1);
        dNormalize3(a2);
        if (!bevel_gears_have_radii(c1, a1, c2, a2)) {
            raise(PyExc_ValueError, "cannot step: a bevel gear's centre lies where the transmission's axes cross");
        }
        check_wheel_turns(j, a1, a2, h);
        return;
    }
    dVector3 axis{}, axis2{}, apart;
    dJointGetTransmissionAxis1(j, axis);
    dJointGetTransmissionAxis2(j, axis2);
    if (!(dCalcVectorDot3(axis, axis) > 0)) raise(PyExc_ValueError, "cannot step: the transmission needs its axis (setAxis())");
    dNormalize3(axis);
    // Each body turns its own copy of the axis: the engine flips one when
    // they point apart, and the phase with it.
    if (!(dCalcVectorDot3(axis, axis2) >= std::sqrt(0.5) * std::sqrt(dCalcVectorDot3(axis2, axis2)))) {
        raise(PyExc_ValueError, "cannot step: the transmission's wheels have turned their axes more than 45 degrees apart");
    }
    dSubtractVectors3(apart, c2, c1);
    double along = dCalcVectorDot3(apart, axis);
    double across = std::sqrt(std::max(0.0, dCalcVectorDot3(apart, apart) - along * along));
    if (!(across > 0)) raise(PyExc_ValueError, "cannot step: the transmission's wheels share their centre");
    if (!(std::fabs(along) <= across)) {
        raise(PyExc_ValueError, "cannot step: the transmission's wheels lie further apart along the axis than across it");
    }
    // Nor may a step carry one centre half way to the other.
    dVector3 v1, v2, closing;
    dBodyGetPointVel(dJointGetBody(j, 0), c1[0], c1[1], c1[2], v1);
    dBodyGetPointVel(dJointGetBody(j, 1), c2[0], c2[1], c2[2], v2);
    dSubtractVectors3(closing, v2, v1);
    double closing_along = dCalcVectorDot3(closing, axis);
    double closing_across = std::sqrt(std::max(0.0, dCalcVectorDot3(closing, closing) - closing_along * closing_along));
    if (!(closing_across * h <= across / 2)) {
        raise(PyExc_ValueError, "cannot step: the transmission's wheels would move half way to each other in one step");
    }
    // A sprocket's contact point must lie off its centre by more than the
    // rounding of their coordinates, or the engine finds no lever.
    double scale = 1;
    for (int k = 0; k < 3; ++k) scale = std::max({scale, std::fabs(c1[k]), std::fabs(c2[k])});
    double least = least_sprocket_radius.value * scale;
    if (mode == dTransmissionChainDrive && (!(std::fabs(dJointGetTransmissionRadius1(j)) > least) ||
                                            !(std::fabs(dJointGetTransmissionRadius2(j)) > least))) {
        raise(PyExc_ValueError,
              "cannot step: a chain drive needs both radii (setRadius1, setRadius2), each larger than %s of its "
              "centre's largest coordinate",
              least_sprocket_radius.text);
    }
    check_wheel_turns(j, axis, axis, h);
}

using M = MethodsOf<TransmissionJoint>;

PyMethodDef methods[] = {
    M::method<"setMode", set_mode, "mode">(
        "setMode(mode)\n\nSet the mode: TransmissionParallelAxes, TransmissionIntersectingAxes or\n"
        "TransmissionChainDrive."),
    M::method<"getMode", Engine<&dJointGetTransmissionMode>::call>(
        "getMode() -> int\n\nThe mode (see setMode())."),
    M::method<"setRatio", set_ratio, "ratio">(
        "setRatio(ratio)\n\nSet the ratio, positive: wheel 1's radius over wheel 2's, so that body 2\n"
        "turns ratio times as fast as body 1, the other way (parallel axes only; the\n"
        "other modes take theirs from the geometry)."),
    M::method<"getRatio", Engine<&dJointGetTransmissionRatio>::call>(
        "getRatio() -> float\n\nThe ratio: wheel 1's radius over wheel 2's."),
    M::method<"setAxis", set_axis, "axis">(
        "setAxis(axis)\n\nSet the common axis of both wheels, world coordinates (parallel axes and\n"
        "chain drive)."),
    M::method<"getAxis", get_axis>(
        "getAxis() -> 3-tuple\n\nThe common axis in world coordinates (parallel axes only; a chain\n"
        "drive's is getAxis1())."),
    M::method<"setAxis1", set_wheel_axis<&dJointSetTransmissionAxis1>, "axis">(
        "setAxis1(axis)\n\nSet wheel 1's axis, world coordinates (intersecting axes only)."),
    M::method<"getAxis1", GetVector<&dJointGetTransmissionAxis1>::call>(
        "getAxis1() -> 3-tuple\n\nWheel 1's axis in world coordinates."),
    M::method<"setAxis2", set_wheel_axis<&dJointSetTransmissionAxis2>, "axis">(
        "setAxis2(axis)\n\nSet wheel 2's axis, world coordinates (intersecting axes only)."),
    M::method<"getAxis2", GetVector<&dJointGetTransmissionAxis2>::call>(
        "getAxis2() -> 3-tuple\n\nWheel 2's axis in world coordinates."),
    M::method<"setAnchor1", SetAnchor<&dJointSetTransmissionAnchor1>::call, "pos">(
        "setAnchor1(pos)\n\nSet the centre of wheel 1 (on body 1), world coordinates in metres."),
    M::method<"getAnchor1", GetVector<&dJointGetTransmissionAnchor1>::call>(
        "getAnchor1() -> 3-tuple\n\nThe centre of wheel 1 in world coordinates (metres)."),
    M::method<"setAnchor2", SetAnchor<&dJointSetTransmissionAnchor2>::call, "pos">(
        "setAnchor2(pos)\n\nSet the centre of wheel 2 (on body 2), world coordinates in metres."),
    M::method<"getAnchor2", GetVector<&dJointGetTransmissionAnchor2>::call>(
        "getAnchor2() -> 3-tuple\n\nThe centre of wheel 2 in world coordinates (metres)."),
    M::method<"getContactPoint1", GetVector<&dJointGetTransmissionContactPoint1>::call>(
        "getContactPoint1() -> 3-tuple\n\nWhere wheel 1 meets wheel 2 (or the chain) at the last step,\n"
        "world coordinates in metres."),
    M::method<"getContactPoint2", GetVector<&dJointGetTransmissionContactPoint2>::call>(
        "getContactPoint2() -> 3-tuple\n\nWhere wheel 2 meets wheel 1 (or the chain) at the last step."),
    M::method<"getAngle1", Engine<&dJointGetTransmissionAngle1>::call>(
        "getAngle1() -> float\n\nThe angle wheel 1 has turned through since the joint was set up, in\n"
        "radians, negative for a turn counter-clockwise about its axis."),
    M::method<"getAngle2", Engine<&dJointGetTransmissionAngle2>::call>(
        "getAngle2() -> float\n\nThe angle wheel 2 has turned through, in radians, with the sign of\n"
        "getAngle1()."),
    M::method<"getRadius1", Engine<&dJointGetTransmissionRadius1>::call>(
        "getRadius1() -> float\n\nWheel 1's radius in metres (set, or found at the last step)."),
    M::method<"getRadius2", Engine<&dJointGetTransmissionRadius2>::call>(
        "getRadius2() -> float\n\nWheel 2's radius in metres (set, or found at the last step)."),
    M::method<"setRadius1", set_radius<&dJointSetTransmissionRadius1>, "radius">(
        "setRadius1(radius)\n\nSet wheel 1's radius in metres (chain drive only)."),
    M::method<"setRadius2", set_radius<&dJointSetTransmissionRadius2>, "radius">(
        "setRadius2(radius)\n\nSet wheel 2's radius in metres (chain drive only)."),
    M::method<"setBacklash", set_backlash, "backlash">(
        "setBacklash(backlash)\n\nSet the backlash: how far (metres) the contact point may travel\n"
        "without driving the other wheel."),
    M::method<"getBacklash", Engine<&dJointGetTransmissionBacklash>::call>(
        "getBacklash() -> float\n\nThe backlash, in metres."),
    M::method<"setParam", SetParam<&dJointSetTransmissionParam>::call, "param", "value">(
        "setParam(param, value)\n\nSet ParamERP or ParamCFM of the coupling."),
    M::method<"getParam", GetParam<&dJointGetTransmissionParam>::call, "param">(
        "getParam(param) -> float\n\nReturn ParamERP or ParamCFM."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const JointRules transmission_rules{check_two_bodies, nullptr, check_transmission, true};

template <>
PyTypeObject TransmissionJoint::type = type_of<TransmissionJoint>(
    "Transmission joint: couples the turning of two bodies as gears or a chain do.\n\n"
    "Constructor::\n\n  TransmissionJoint(world, jointgroup=None)\n",
    methods);

}  // namespace kavrel

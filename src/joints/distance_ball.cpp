// The distance ball: keeps a point of body 1 (anchor 1) and a point of
// body 2 (anchor 2) at a fixed distance, in metres, as a massless rod
// with a ball joint at each end would.  Setting an anchor sets the
// distance to the anchors' present one.
#include "joints/joint.h"
#include "module/guards.h"

namespace kavrel {

namespace {

void set_distance(Joint& self, NotNegative d) {
    if (d.value > distance_limit.value) raise(PyExc_ValueError, "distance must be at most %s", distance_limit.text);
    dJointSetDBallDistance(self.handle(), d.value);
}

using M = MethodsOf<DBallJoint>;

PyMethodDef methods[] = {
    M::method<"setAnchor1", SetAnchor<&dJointSetDBallAnchor1>::call, "pos">(
        "setAnchor1(pos)\n\nSet the point of body 1, in world coordinates (metres)."),
    M::method<"setAnchor2", SetAnchor<&dJointSetDBallAnchor2>::call, "pos">(
        "setAnchor2(pos)\n\nSet the point of body 2, in world coordinates (metres)."),
    M::method<"getAnchor1", GetVector<&dJointGetDBallAnchor1>::call>(
        "getAnchor1() -> 3-tuple\n\nThe point of body 1 in world coordinates (metres)."),
    M::method<"getAnchor2", GetVector<&dJointGetDBallAnchor2>::call>(
        "getAnchor2() -> 3-tuple\n\nThe point of body 2 in world coordinates (metres)."),
    M::method<"setDistance", set_distance, "distance">(
        "setDistance(distance)\n\nSet the distance (metres, not negative, at most 1e7) the joint keeps."),
    M::method<"getDistance", Engine<&dJointGetDBallDistance>::call>(
        "getDistance() -> float\n\nThe distance the joint keeps, in metres."),
    M::method<"setParam", SetParam<&dJointSetDBallParam>::call, "param", "value">(
        "setParam(param, value)\n\nSet ParamERP or ParamCFM of the distance constraint."),
    M::method<"getParam", GetParam<&dJointGetDBallParam>::call, "param">(
        "getParam(param) -> float\n\nReturn ParamERP or ParamCFM."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const JointRules dball_rules{nullptr, nullptr, check_anchored<dJointGetDBallAnchor1, dJointGetDBallAnchor2>, true};

template <>
PyTypeObject DBallJoint::type = type_of<DBallJoint>(
    "Distance ball joint: a point of each body kept at a fixed distance.\n\n"
    "Constructor::\n\n  DBallJoint(world, jointgroup=None)\n",
    methods);

}  // namespace kavrel

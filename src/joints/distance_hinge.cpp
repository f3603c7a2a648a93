// The distance hinge: a distance ball whose two bodies also keep a common
// axis direction, as two hinges on a rod would.  The engine keeps the axis
// in body 1's frame (so setting or reading it needs a body) and cannot step
// before it is given.
#include "joints/joint.h"
#include "module/guards.h"

namespace kavrel {

namespace {

// Both axis methods take their handle from here. placed_joint() first refuses a dead joint or a
// body whose position is not finite; then slot 0 must hold a body, so a joint with a body only in
// slot 1 is refused too.
dJointID with_first_body(Joint& self) {
    dJointID j = placed_joint(self);
    if (dJointGetBody(j, 0) == nullptr) {
        raise(PyExc_ValueError, "a DHingeJoint keeps its axis in its first body's frame: attach it to a body first");
    }
    return j;
}

void set_axis(DHingeJoint& self, Direction d) {
    dJointSetDHingeAxis(with_first_body(self), d.v[0], d.v[1], d.v[2]);
    // Set last: if with_first_body() raises, the flag keeps its old value, and check_dhinge() goes
    // on refusing a joint that has had no axis.
    self.extra.given = true;
}

// Does not look at extra.given, so a call before setAxis() is not refused.
Vector get_axis(Joint& self) {
    dVector3 out{};
    dJointGetDHingeAxis(with_first_body(self), out);
    return vector_of(out);
}

// Reached from check_joints() through dhinge_rules, before either kind of step. Disabled joints
// and joints with no body are passed over there, so a missing axis on those stops nothing.
void check_dhinge(const Joint& joint, double, bool) {
    check_levers(joint.joint_id, dJointGetDHingeAnchor1, dJointGetDHingeAnchor2);
    if (!static_cast<const DHingeJoint&>(joint).extra.given) {
        raise(PyExc_ValueError, "cannot step: a DHingeJoint needs its axis (setAxis())");
    }
}

using M = MethodsOf<DHingeJoint>;

// The distance can be read but has no setter here. The all-null entry ends the table for Python.
PyMethodDef methods[] = {
    M::method<"setAxis", set_axis, "axis">(
        "setAxis(axis)\n\nSet the common axis, in world coordinates (made unit length); the joint\n"
        "must be attached to a body."),
    M::method<"getAxis", get_axis>(
        "getAxis() -> 3-tuple\n\nThe axis in world coordinates, as body 1 holds it."),
    M::method<"setAnchor1", SetAnchor<&dJointSetDHingeAnchor1>::call, "pos">(
        "setAnchor1(pos)\n\nSet the point of body 1, in world coordinates (metres)."),
    M::method<"setAnchor2", SetAnchor<&dJointSetDHingeAnchor2>::call, "pos">(
        "setAnchor2(pos)\n\nSet the point of body 2, in world coordinates (metres)."),
    M::method<"getAnchor1", GetVector<&dJointGetDHingeAnchor1>::call>(
        "getAnchor1() -> 3-tuple\n\nThe point of body 1 in world coordinates (metres)."),
    M::method<"getAnchor2", GetVector<&dJointGetDHingeAnchor2>::call>(
        "getAnchor2() -> 3-tuple\n\nThe point of body 2 in world coordinates (metres)."),
    M::method<"getDistance", Engine<&dJointGetDHingeDistance>::call>(
        "getDistance() -> float\n\nThe distance the joint keeps between the anchors, in metres."),
    M::method<"setParam", SetParam<&dJointSetDHingeParam>::call, "param", "value">(
        "setParam(param, value)\n\nSet ParamERP or ParamCFM of the distance constraint."),
    M::method<"getParam", GetParam<&dJointGetDHingeParam>::call, "param">(
        "getParam(param) -> float\n\nReturn ParamERP or ParamCFM."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// No hooks run around attach(). The true asks for check_regularised() before a dense step: with
// masses 2 and 0.5 the inverse masses sum to 2.5, so the world's CFM must reach
// least_regularisation * 2.5 * h.
const JointRules dhinge_rules{nullptr, nullptr, check_dhinge, true};

template <>
PyTypeObject DHingeJoint::type = type_of<DHingeJoint>(
    "Distance hinge joint: a point of each body kept at a fixed distance, and a common axis.\n\n"
    "Constructor::\n\n  DHingeJoint(world, jointgroup=None)\n",
    methods);

}  // namespace kavrel

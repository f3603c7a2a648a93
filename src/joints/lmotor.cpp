// The linear motor: up to three axes, each anchored to the global frame
// (rel 0) or to the first or second body (rel 1, 2), along which a motor
// drives the relative velocity of the bodies (body 1 relative to body 2)
// and stops limit nothing (the engine keeps no position along them).
#include "joints/joint.h"
#include "module/guards.h"

namespace kavrel {

namespace {

void set_num_axes(Joint& self, ParsedInt num) {
    dJointID j = self.handle();
    dJointSetLMotorNumAxes(j, axis_count(num));
}

// The engine keeps an axis anchored to a body in that body's frame.
void set_axis(Joint& self, ParsedInt anum, ParsedInt rel, Direction axis) {
    dJointID j = self.handle();
    int index = axis_number(anum), mode = relative_mode(rel);
    check_relative_body(j, mode);
    dJointSetLMotorAxis(j, index, mode, axis.v[0], axis.v[1], axis.v[2]);
}

Vector get_axis(Joint& self, ParsedInt anum) {
    dJointID j = self.handle();
    dVector3 out{};
    dJointGetLMotorAxis(j, axis_number(anum), out);
    return vector_of(out);
}

using M = MethodsOf<LMotor>;

PyMethodDef methods[] = {
    M::method<"setNumAxes", set_num_axes, "num">(
        "setNumAxes(num)\n\nSet the number of axes the motor drives, 0 to 3."),
    M::method<"getNumAxes", Engine<&dJointGetLMotorNumAxes>::call>(
        "getNumAxes() -> int\n\nThe number of axes the motor drives."),
    M::method<"setAxis", set_axis, "anum", "rel", "axis">(
        "setAxis(anum, rel, axis)\n\nSet axis anum (0, 1 or 2), given in world coordinates, anchored to\n"
        "the global frame (rel 0), the first body (1) or the second (2)."),
    M::method<"getAxis", get_axis, "anum">(
        "getAxis(anum) -> 3-tuple\n\nAxis anum in world coordinates."),
    M::method<"setParam", SetParam<&dJointSetLMotorParam, amotor_engine_parameter>::call, "param", "value">(
        "setParam(param, value)\n\nSet a parameter of axis 0 (ParamX), 1 (ParamX2) or 2 (ParamX + 512):\n"
        "ParamVel is the target velocity (m/s) of body 1 relative to body 2, ParamFMax the\n"
        "largest force (N) used to reach it."),
    M::method<"getParam", GetParam<&dJointGetLMotorParam, amotor_engine_parameter>::call, "param">(
        "getParam(param) -> float\n\nReturn a parameter (see setParam())."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const JointRules lmotor_rules{nullptr, nullptr, nullptr, true};

template <>
PyTypeObject LMotor::type = type_of<LMotor>(
    "Linear motor: drives the relative velocity of two bodies along up to three axes.\n\n"
    "Constructor::\n\n  LMotor(world, jointgroup=None)\n",
    methods);

}  // namespace kavrel

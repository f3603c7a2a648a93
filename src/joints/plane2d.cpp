// The plane-2D joint: keeps its body in the z = 0 plane of the world and
// turning only about z.  Motors along x and y and about z take the usual
// parameters (ParamVel, ParamFMax...), the x, y and angle ones apart.
#include "joints/joint.h"
#include "module/guards.h"

namespace kavrel {

namespace {

using M = MethodsOf<Plane2DJoint>;

PyMethodDef methods[] = {
    M::method<"setXParam", SetParam<&dJointSetPlane2DXParam>::call, "param", "value">(
        "setXParam(param, value)\n\nSet a parameter of the motor along the world's x axis\n"
        "(ParamVel in m/s, ParamFMax in N...)."),
    M::method<"setYParam", SetParam<&dJointSetPlane2DYParam>::call, "param", "value">(
        "setYParam(param, value)\n\nSet a parameter of the motor along the world's y axis."),
    M::method<"setAngleParam", SetParam<&dJointSetPlane2DAngleParam>::call, "param", "value">(
        "setAngleParam(param, value)\n\nSet a parameter of the motor about the world's z axis\n"
        "(ParamVel in rad/s, ParamFMax in N m...)."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const JointRules plane2d_rules{nullptr, nullptr, nullptr, true};

template <>
PyTypeObject Plane2DJoint::type = type_of<Plane2DJoint>(
    "Plane-2D joint: keeps body 1 in the world's z = 0 plane, turning about z only.\n\n"
    "Constructor::\n\n  Plane2DJoint(world, jointgroup=None)\n",
    methods);

}  // namespace kavrel

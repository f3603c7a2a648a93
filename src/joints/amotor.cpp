// The angular motor: up to three axes, each anchored to the global frame
// (rel 0) or to the first or second body (rel 1, 2), with a motor and stops.
// In Euler mode the engine computes the angles from axes 0 and 2.
//
// The engine has no angle rate for angular motors; here it is the relative
// angular velocity about the axis, a . (w1 - w2), with w of an absent body 0
// (in Euler mode the middle axis is the engine's, a2 x a0).
#include <algorithm>
#include <cmath>

#include "joints/joint.h"
#include "module/guards.h"

namespace kavrel {

namespace {

int axis_number(ParsedInt anum) {
    if (anum.value < 0 || anum.value > 2) {
        raise(PyExc_IndexError, "anum must be 0, 1 or 2 (the axis number), not %d", anum.value);
    }
    return anum.value;
}

// The body an axis is anchored to now (null for the global frame); its
// frame must be attached.
dBodyID anchor_body(dJointID j, int axis) {
    int rel = dJointGetAMotorAxisRel(j, axis);
    if (rel != 1 && rel != 2) return nullptr;
    dBodyID body = dJointGetBody(j, rel - 1);
    if (body == nullptr) raise(PyExc_ValueError, "axis %d is anchored to body %d, which is not attached", axis, rel);
    return body;
}

// Axis `axis` in world coordinates, computed as the engine does; zero for an
// axis never given.
void global_axis(const AMotor& self, dJointID j, int axis, dReal* out) {
    // The zeros are the answer for an axis that was never given, so they are written before the
    // early return.
    out[0] = out[1] = out[2] = 0;
    // Bit n of given stands for axis n. With axes 0 and 2 set the mask is 1 + 4 = 5, and asking
    // for axis 1 tests 5 & 2, which is 0.
    if (!(self.extra.given & (1 << axis))) return;
    const dReal* local = self.extra.local[axis];
    if (dBodyID body = anchor_body(j, axis)) {
        // Rotates the stored vector from the body's frame into the world by the body's present
        // rotation, so the axis follows the body. With the body turned 90 degrees about z, a
        // stored (1, 0, 0) comes out as (0, 1, 0).
        dMultiply0_331(out, dBodyGetRotation(body), local);
    } else {
        std::copy_n(local, 3, out);
    }
}

// In Euler mode the engine builds its frame from axes 0 and 2 whenever it
// reads an axis: they must be given and not parallel.
void check_euler_frame(const AMotor& self, dJointID j) {
    dVector3 a0, a2;
    global_axis(self, j, 0, a0);
    global_axis(self, j, 2, a2);
    if (parallel(a0, a2)) raise(PyExc_ValueError, "in Euler mode axes 0 and 2 must be set and not parallel");
}

// An axis in world coordinates, read where the engine can.
void read_axis(const AMotor& self, dJointID j, int axis, dReal* out) {
    if (dJointGetAMotorMode(j) == dAMotorEuler) {
        // This must come before the engine call below, which builds the Euler frame as it reads,
        // whichever axis is asked for.
        check_euler_frame(self, j);
        dJointGetAMotorAxis(j, axis, out);
    } else {
        // Outside Euler mode the answer comes from the wrapper's own copy, so an axis that was
        // never set reads as zeros and does not raise.
        global_axis(self, j, axis, out);
    }
}

void set_num_axes(AMotor& self, ParsedInt num) {
    dJointID j = self.handle();
    if (num.value < 0 || num.value > 3) {
        raise(PyExc_ValueError, "num must be 0, 1, 2 or 3 (the number of axes), not %d", num.value);
    }
    dJointSetAMotorNumAxes(j, num.value);
}

void set_axis(AMotor& self, ParsedInt anum, ParsedInt rel, Direction axis) {
    dJointID j = self.handle();
    int index = axis_number(anum);
    if (rel.value < 0 || rel.value > 2) {
        raise(PyExc_ValueError, "rel must be 0 (global frame), 1 (first body) or 2 (second body), not %d",
              rel.value);
    }
    if (dJointGetAMotorMode(j) == dAMotorEuler) {
        if (index == 1) raise(PyExc_ValueError, "in Euler mode the engine computes axis 1; set axes 0 and 2");
        if ((index == 0 && rel.value == 2) || (index == 2 && rel.value == 1)) {
            raise(PyExc_ValueError, "in Euler mode axis 0 cannot be anchored to the second body, nor axis 2 to the first");
        }
    }
    if (rel.value > 0 && dJointGetBody(j, rel.value - 1) == nullptr) {
        raise(PyExc_ValueError, "rel %d anchors the axis to body %d, but the motor has none", rel.value,
              rel.value);
    }
    dReal* local = self.extra.local[index];
    if (rel.value == 0) {
        std::copy_n(axis.v, 3, local);
    } else {
        dMultiply1_331(local, dBodyGetRotation(dJointGetBody(j, rel.value - 1)), axis.v);
    }
    make_unit(local);  // read back as the engine keeps it; the engine is given the axis as it came
    dJointSetAMotorAxis(j, index, rel.value, axis.v[0], axis.v[1], axis.v[2]);
    self.extra.given |= 1 << index;
}

Vector get_axis(AMotor& self, ParsedInt anum) {
    dJointID j = self.handle();
    dVector3 out;
    read_axis(self, j, axis_number(anum), out);
    return vector_of(out);
}

int get_axis_rel(Joint& self, ParsedInt anum) {
    dJointID j = self.handle();
    return dJointGetAMotorAxisRel(j, axis_number(anum));
}

void set_angle(Joint& self, ParsedInt anum, Finite angle) {
    dJointID j = self.handle();
    int axis = axis_number(anum);
    // Only user mode is told its angles (this engine refuses any other).
    if (dJointGetAMotorMode(j) != dAMotorUser) return;
    dJointSetAMotorAngle(j, axis, angle.value);
}

double get_angle(Joint& self, ParsedInt anum) {
    dJointID j = self.handle();
    return dJointGetAMotorAngle(j, axis_number(anum));
}

double get_angle_rate(AMotor& self, ParsedInt anum) {
    dJointID j = self.handle();
    dVector3 axis;
    // In user mode an axis that was never set arrives as zeros, which makes the rate 0.
    read_axis(self, j, axis_number(anum), axis);
    double rate = 0;
    for (int side = 0; side < 2; ++side) {
        if (dBodyID body = dJointGetBody(j, side)) {
            double along = dCalcVectorDot3(axis, dBodyGetAngularVel(body));
            // The first body counts positive and the second negative. About (0, 0, 1), with the
            // bodies spinning at 3 and 1 about z, the rate is 3 - 1 = 2; with no first body it is
            // -1.
            rate += side == 0 ? along : -along;
        }
    }
    return rate;
}

using Motor = MethodsOf<AMotor>;

PyMethodDef amotor_methods[] = {
    Motor::method<"setMode", Engine<&dJointSetAMotorMode>::call, "mode">(
        "setMode(mode)\n\nSet the angular motor mode.  mode must be either AMotorUser or\n"
        "AMotorEuler.\n\n@param mode: Angular motor mode\n@type mode: int"),
    Motor::method<"getMode", Engine<&dJointGetAMotorMode>::call>(
        "getMode()\n\nReturn the angular motor mode (AMotorUser or AMotorEuler)."),
    Motor::method<"setNumAxes", set_num_axes, "num">(
        "setNumAxes(num)\n\nSet the number of angular axes that will be controlled by the AMotor.\n"
        "num may be in the range from 0 to 3.\n\n@param num: Number of axes (0-3)\n@type num: int"),
    Motor::method<"getNumAxes", Engine<&dJointGetAMotorNumAxes>::call>(
        "getNumAxes() -> int\n\nGet the number of angular axes that are controlled by the AMotor."),
    Motor::method<"setAxis", set_axis, "anum", "rel", "axis">(
        "setAxis(anum, rel, axis)\n\nSet an AMotor axis.\n\n"
        "The anum argument selects the axis to change (0,1 or 2).\n"
        "Each axis can have one of three \"relative orientation\" modes,\n"
        "selected by rel:\n\n"
        "0: The axis is anchored to the global frame.\n"
        "1: The axis is anchored to the first body.\n"
        "2: The axis is anchored to the second body.\n\n"
        "The axis vector is always specified in global coordinates\n"
        "regardless of the setting of rel.\n\n"
        "@param anum: Axis number\n@param rel: Relative orientation mode\n@param axis: Axis\n"
        "@type anum: int\n@type rel: int\n@type axis: 3-sequence of floats"),
    Motor::method<"getAxis", get_axis, "anum">(
        "getAxis(anum)\n\nGet an AMotor axis.\n\n@param anum: Axis index (0-2)\n@type anum: int"),
    Motor::method<"getAxisRel", get_axis_rel, "anum">(
        "getAxisRel(anum) -> int\n\nGet the relative mode of an axis.\n\n"
        "@param anum: Axis index (0-2)\n@type anum: int"),
    Motor::method<"setAngle", set_angle, "anum", "angle">(
        "setAngle(anum, angle)\n\nTell the AMotor what the current angle is along axis anum.\n\n"
        "This function should only be called in user mode, because in this\n"
        "mode the AMotor has no other way of knowing the joint angles.\n"
        "The angle information is needed if stops have been set along the\n"
        "axis, but it is not needed for axis motors.\n\n"
        "@param anum: Axis index\n@param angle: Angle\n@type anum: int\n@type angle: float"),
    Motor::method<"getAngle", get_angle, "anum">(
        "getAngle(anum) -> float\n\nReturn the current angle for axis anum.\n\n"
        "In user mode this is simply the value that was set with\n"
        "setAngle().\nIn Euler mode this is the corresponding Euler angle.\n\n"
        "@param anum: Axis index\n@type anum: int"),
    Motor::method<"getAngleRate", get_angle_rate, "anum">(
        "getAngleRate(anum) -> float\n\nReturn the current angle rate for axis anum.\n"
        "That is the angular velocity of the first body relative to the second\n"
        "about the axis.\n\n"
        "@param anum: Axis index\n@type anum: int"),
    Motor::method<"setParam", SetParam<&dJointSetAMotorParam, amotor_engine_parameter>::call, "param",
                  "value">(nullptr),
    Motor::method<"getParam", GetParam<&dJointGetAMotorParam, amotor_engine_parameter>::call,
                  "param">(nullptr),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace {

// Every axis, also those beyond the number in use, which may be used later.
void check_amotor_attachment(Joint& self, dBodyID b1, dBodyID b2) {
    for (int axis = 0; axis < 3; ++axis) {
        int rel = dJointGetAMotorAxisRel(self.joint_id, axis);
        if ((rel == 1 && b1 == nullptr) || (rel == 2 && b2 == nullptr)) {
            raise(PyExc_ValueError, "axis %d is anchored to body %d, which the attachment leaves out", axis, rel);
        }
    }
}

void check_amotor_can_step(const Joint& joint, double, bool) {
    const auto& self = static_cast<const AMotor&>(joint);
    dJointID j = self.joint_id;
    int mode = dJointGetAMotorMode(j);
    if (mode != dAMotorUser && mode != dAMotorEuler) {
        raise(PyExc_ValueError, "cannot step: an AMotor's mode is %d, neither AMotorUser nor AMotorEuler", mode);
    }
    if (mode == dAMotorEuler) {
        dVector3 a0, a2;
        global_axis(self, j, 0, a0);
        global_axis(self, j, 2, a2);
        if (parallel(a0, a2)) {
            raise(PyExc_ValueError, "cannot step: an AMotor in Euler mode needs axes 0 and 2 set and not parallel");
        }
    }
}

}  // namespace

// An angular motor has no rows along a direction: it needs no CFM beside
// its bodies' masses.
const JointRules amotor_rules{check_amotor_attachment, nullptr, check_amotor_can_step, false};

bool amotor_engine_parameter(int param, int& engine_param) noexcept {
    // The axis group is clamped to 0..2, as the published rule says (the
    // engine itself refuses numbers outside it).
    int axis = std::clamp(param >> 8, 0, 2);
    return engine_parameter((axis << 8) | (param & 0xff), engine_param);
}

// The type keeps pointers into the method table, which therefore has to live as long as the type
// does; both have static storage.
template <>
PyTypeObject AMotor::type = type_of<AMotor>("AMotor joint.", amotor_methods);

}  // namespace kavrel

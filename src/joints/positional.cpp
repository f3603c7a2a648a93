// The positional joints: each kind is its engine creation call (joint.h) and
// the table of its engine calls.  Anchors and axes are world coordinates,
// which the engine turns into the frames of the bodies attached at the time
// of the call.
#include "joints/joint.h"

namespace kavrel {

namespace {

// A hinge-2 joint keeps its axes in its two bodies' frames: it needs both,
// and axes the engine can build a frame from.
dJointID hinge2_with_bodies(Joint& self) {
    dJointID j = self.handle();
    if (!dJointGetBody(j, 0) || !dJointGetBody(j, 1)) {
        raise(PyExc_ValueError, "a Hinge2Joint's axes exist only while it is attached to two bodies");
    }
    return j;
}

// A hinge-2's frame, built by the engine whenever its axes, anchor or bodies
// change: false where the engine fails, when either world axis less its
// projection on the other is exactly zero (reckoned as the engine does).
bool hinge2_frame_builds(const dReal* axis1, const dReal* axis2) noexcept {
    dVector3 rest1, rest2;
    double k = dCalcVectorDot3(axis1, axis2);
    for (int i = 0; i < 3; ++i) {
        rest2[i] = axis2[i] - k * axis1[i];
        rest1[i] = axis1[i] - k * axis2[i];
    }
    return max_abs(rest1, 3) != 0 && max_abs(rest2, 3) != 0;
}

// The world axis the engine works with after it is given `given` for body b:
// normalised, into the body's frame and back.
void engine_axis(dBodyID b, const dReal* given, dReal* out) noexcept {
    dVector3 unit = {given[0], given[1], given[2]}, local;
    dSafeNormalize3(unit);
    dMultiply1_331(local, dBodyGetRotation(b), unit);
    dMultiply0_331(out, dBodyGetRotation(b), local);
}

// Axis 1 or 2 (this engine sets both through one call, the other left null).
// Axes that are parallel for a while are taken, as the engine takes them: a
// program may set axis 1 along the present axis 2 and then move axis 2.  A
// step is refused while they stay parallel.
template <int Which>
void set_hinge2_axis(Joint& self, Direction axis) {
    dJointID j = hinge2_with_bodies(self);
    dVector3 axis1{}, axis2{};
    dJointGetHinge2Axis1(j, axis1);
    dJointGetHinge2Axis2(j, axis2);
    engine_axis(dJointGetBody(j, Which - 1), axis.v, Which == 1 ? axis1 : axis2);
    if (!hinge2_frame_builds(axis1, axis2)) raise(PyExc_ValueError, "the axes of a Hinge2Joint must not be parallel");
    dJointSetHinge2Axes(j, Which == 1 ? axis.v : nullptr, Which == 2 ? axis.v : nullptr);
    static_cast<Hinge2Joint&>(self).extra.refresh(j);
}

// The engine builds the joint's frame from its axes again when the anchor
// moves: a body's rotation may have turned them parallel since.
void set_hinge2_anchor(Joint& self, Anchor a) {
    dJointID j = placed_joint(self);
    if (dJointGetBody(j, 0) && dJointGetBody(j, 1)) {
        dVector3 axis1{}, axis2{};
        dJointGetHinge2Axis1(j, axis1);
        dJointGetHinge2Axis2(j, axis2);
        if (!hinge2_frame_builds(axis1, axis2)) {
            raise(PyExc_ValueError, "cannot set the anchor: the Hinge2Joint's two axes are parallel");
        }
    }
    dJointSetHinge2Anchor(j, a.v[0], a.v[1], a.v[2]);
}

template <void (*Get)(dJointID, dVector3)>
Vector get_hinge2_axis(Joint& self) {
    dJointID j = hinge2_with_bodies(self);
    dVector3 out{};
    Get(j, out);
    return vector_of(out);
}

// The slider keeps the offset between its bodies, the fixed joint their
// relative placement.
void set_slider_axis(Joint& self, Direction d) { dJointSetSliderAxis(placed_joint(self), d.v[0], d.v[1], d.v[2]); }
void set_fixed(Joint& self) { dJointSetFixed(placed_joint(self)); }

// ---------------------------------------------------------------- rules

// The universal joint's axes may pass through being parallel, but not into
// a step.
void check_universal_axes(const Joint& joint, double, bool) {
    dJointID j = joint.joint_id;
    check_levers(j, dJointGetUniversalAnchor, dJointGetUniversalAnchor2);
    dVector3 a{}, b{};
    dJointGetUniversalAxis1(j, a);
    dJointGetUniversalAxis2(j, b);
    if (parallel(a, b)) raise(PyExc_ValueError, "cannot step: a UniversalJoint's two axes are parallel");
}

// A hinge-2 joint's axes turn with their bodies: attaching it to other
// bodies may turn them parallel, and so may a step.
void check_hinge2_attachment(Joint& self, dBodyID b1, dBodyID b2) {
    if ((b1 == nullptr) != (b2 == nullptr)) {
        raise(PyExc_ValueError, "a Hinge2Joint must be attached to two bodies or to none");
    }
    if (b1 == nullptr) return;
    dVector3 axis1, axis2;
    static_cast<Hinge2Joint&>(self).extra.predict(b1, b2, axis1, axis2);
    if (parallel(axis1, axis2)) {
        raise(PyExc_ValueError, "attaching these bodies would turn the Hinge2Joint's axes parallel");
    }
}

void record_hinge2_axes(Joint& self) {
    if (dJointGetBody(self.joint_id, 0) != nullptr) static_cast<Hinge2Joint&>(self).extra.refresh(self.joint_id);
}

void check_hinge2_axes(const Joint& joint, double, bool) {
    dJointID j = joint.joint_id;
    check_levers(j, dJointGetHinge2Anchor, dJointGetHinge2Anchor2);
    // Each axis turns with its own body.
    if (!dJointGetBody(j, 0) || !dJointGetBody(j, 1)) return;
    dVector3 a{}, b{};
    dJointGetHinge2Axis1(j, a);
    dJointGetHinge2Axis2(j, b);
    if (parallel(a, b)) raise(PyExc_ValueError, "cannot step: a Hinge2Joint's two axes are parallel");
}

// ---------------------------------------------------------------- methods

// The ball joint has no parameters: its parameter methods touch nothing.
void ignore_param(Joint&, PyObject*, PyObject*) {}
double no_param(Joint&, PyObject*) { return 0.0; }

using Ball = MethodsOf<BallJoint>;

PyMethodDef ball_methods[] = {
    Ball::method<"setAnchor", SetAnchor<&dJointSetBallAnchor>::call, "pos">(nullptr),
    Ball::method<"getAnchor", GetVector<&dJointGetBallAnchor>::call>(nullptr),
    Ball::method<"setParam", ignore_param, "param", "value">(nullptr),
    Ball::method<"getParam", no_param, "param">(nullptr),
    {nullptr, nullptr, 0, nullptr},
};

using Hinge = MethodsOf<HingeJoint>;

PyMethodDef hinge_methods[] = {
    Hinge::method<"setAnchor", SetAnchor<&dJointSetHingeAnchor>::call, "pos">(nullptr),
    Hinge::method<"getAnchor", GetVector<&dJointGetHingeAnchor>::call>(nullptr),
    Hinge::method<"setAxis", SetDirection<&dJointSetHingeAxis>::call, "axis">(nullptr),
    Hinge::method<"getAxis", GetVector<&dJointGetHingeAxis>::call>(nullptr),
    Hinge::method<"getAngle", Engine<&dJointGetHingeAngle>::call>(nullptr),
    Hinge::method<"getAngleRate", Engine<&dJointGetHingeAngleRate>::call>(nullptr),
    Hinge::method<"setParam", SetParam<&dJointSetHingeParam>::call, "param", "value">(nullptr),
    Hinge::method<"getParam", GetParam<&dJointGetHingeParam>::call, "param">(nullptr),
    {nullptr, nullptr, 0, nullptr},
};

using Slider = MethodsOf<SliderJoint>;

PyMethodDef slider_methods[] = {
    Slider::method<"setAxis", set_slider_axis, "axis">(nullptr),
    Slider::method<"getAxis", GetVector<&dJointGetSliderAxis>::call>(nullptr),
    Slider::method<"getPosition", BodyReading<&dJointGetSliderPosition>::call>(nullptr),
    Slider::method<"getPositionRate", BodyReading<&dJointGetSliderPositionRate>::call>(nullptr),
    Slider::method<"setParam", SetParam<&dJointSetSliderParam>::call, "param", "value">(nullptr),
    Slider::method<"getParam", GetParam<&dJointGetSliderParam>::call, "param">(nullptr),
    {nullptr, nullptr, 0, nullptr},
};

using Universal = MethodsOf<UniversalJoint>;

PyMethodDef universal_methods[] = {
    Universal::method<"setAnchor", SetAnchor<&dJointSetUniversalAnchor>::call, "pos">(nullptr),
    Universal::method<"getAnchor", GetVector<&dJointGetUniversalAnchor>::call>(nullptr),
    Universal::method<"setAxis1", SetDirection<&dJointSetUniversalAxis1>::call, "axis">(nullptr),
    Universal::method<"getAxis1", GetVector<&dJointGetUniversalAxis1>::call>(nullptr),
    Universal::method<"setAxis2", SetDirection<&dJointSetUniversalAxis2>::call, "axis">(nullptr),
    Universal::method<"getAxis2", GetVector<&dJointGetUniversalAxis2>::call>(nullptr),
    Universal::method<"setParam", SetParam<&dJointSetUniversalParam>::call, "param", "value">(nullptr),
    Universal::method<"getParam", GetParam<&dJointGetUniversalParam>::call, "param">(nullptr),
    {nullptr, nullptr, 0, nullptr},
};

using Hinge2 = MethodsOf<Hinge2Joint>;

PyMethodDef hinge2_methods[] = {
    Hinge2::method<"setAnchor", set_hinge2_anchor, "pos">(nullptr),
    Hinge2::method<"getAnchor", GetVector<&dJointGetHinge2Anchor>::call>(nullptr),
    Hinge2::method<"setAxis1", set_hinge2_axis<1>, "axis">(nullptr),
    Hinge2::method<"getAxis1", get_hinge2_axis<dJointGetHinge2Axis1>>(nullptr),
    Hinge2::method<"setAxis2", set_hinge2_axis<2>, "axis">(nullptr),
    Hinge2::method<"getAxis2", get_hinge2_axis<dJointGetHinge2Axis2>>(nullptr),
    Hinge2::method<"getAngle1", Engine<&dJointGetHinge2Angle1>::call>(nullptr),
    Hinge2::method<"getAngle1Rate", Engine<&dJointGetHinge2Angle1Rate>::call>(nullptr),
    Hinge2::method<"getAngle2Rate", Engine<&dJointGetHinge2Angle2Rate>::call>(nullptr),
    Hinge2::method<"setParam", SetParam<&dJointSetHinge2Param>::call, "param", "value">(nullptr),
    Hinge2::method<"getParam", GetParam<&dJointGetHinge2Param>::call, "param">(nullptr),
    {nullptr, nullptr, 0, nullptr},
};

using Fixed = MethodsOf<FixedJoint>;

PyMethodDef fixed_methods[] = {
    Fixed::method<"setFixed", set_fixed>(nullptr),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const JointRules ball_rules{nullptr, nullptr, check_anchored<dJointGetBallAnchor, dJointGetBallAnchor2>, true};
const JointRules hinge_rules{nullptr, nullptr, check_anchored<dJointGetHingeAnchor, dJointGetHingeAnchor2>, true};
const JointRules universal_rules{nullptr, nullptr, check_universal_axes, true};
const JointRules hinge2_rules{check_hinge2_attachment, record_hinge2_axes, check_hinge2_axes, true};

void Hinge2Axes::predict(dBodyID b1, dBodyID b2, dReal* axis1, dReal* axis2) const noexcept {
    static const dVector3 defaults[2] = {{1, 0, 0, 0}, {0, 1, 0, 0}};
    const dReal* l1 = known ? local[0] : defaults[0];
    const dReal* l2 = known ? local[1] : defaults[1];
    dMultiply0_331(axis1, dBodyGetRotation(b1), l1);
    dMultiply0_331(axis2, dBodyGetRotation(b2), l2);
}

void Hinge2Axes::refresh(dJointID j) noexcept {
    dVector3 axis1, axis2;
    dJointGetHinge2Axis1(j, axis1);
    dJointGetHinge2Axis2(j, axis2);
    dMultiply1_331(local[0], dBodyGetRotation(dJointGetBody(j, 0)), axis1);
    dMultiply1_331(local[1], dBodyGetRotation(dJointGetBody(j, 1)), axis2);
    known = true;
}

template <>
PyTypeObject BallJoint::type = type_of<BallJoint>("Ball joint.", ball_methods);
template <>
PyTypeObject HingeJoint::type = type_of<HingeJoint>("Hinge joint.", hinge_methods);
template <>
PyTypeObject SliderJoint::type = type_of<SliderJoint>("Slider joint.", slider_methods);
template <>
PyTypeObject UniversalJoint::type = type_of<UniversalJoint>("Universal joint.", universal_methods);
template <>
PyTypeObject Hinge2Joint::type = type_of<Hinge2Joint>("Hinge2 joint.", hinge2_methods);
template <>
PyTypeObject FixedJoint::type = type_of<FixedJoint>("Fixed joint.", fixed_methods);

}  // namespace kavrel

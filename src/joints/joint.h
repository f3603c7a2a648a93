// JointGroup, the Joint base and the joint kinds built on it.
#pragma once

#include "dynamics/body.h"

namespace kavrel {

struct Joint;

struct JointGroup {
    PyObject_HEAD
    dJointGroupID group_id;  // null once destroyed
    Field joints;             // the registered wrappers, a list (or None)
    // The wrappers whose engine joints this group owns, so that they forget
    // them when the group destroys them, whatever Python code says.
    Joint* first_joint;
    // The Worlds the group's engine joints live in: the engine removes a
    // joint from its world when the group destroys it, so they must outlive
    // the group's engine joints.  A World refers to nothing, so holding it
    // here can keep no cycle alive, and the collector needs no word of it.
    Field worlds;

    static constexpr ClassMeta<JointGroup> meta{"Kavrel.JointGroup", "joints", true};
    static constexpr std::array fields{&JointGroup::joints};
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;

    dJointGroupID handle() const;
    static void finalize(JointGroup& self);
    static void destroy(JointGroup& self) noexcept;
    // Destroy the engine joints and make their wrappers forget them.
    void destroy_engine_joints(bool destroy_group) noexcept;
};

struct Joint {
    PyObject_HEAD
    dJointID joint_id;  // null before a kind creates it and after _destroyed()
    Field world;
    dJointFeedback* feedback;  // owned
    Field body1;
    Field body2;
    // The World whose engine world holds joint_id, for as long as it does
    // (uncollected, as in JointGroup::worlds).
    Field engine_world;
    // The group whose engine group owns joint_id, and the group's list.
    JointGroup* group;
    Joint* next_in_group;
    Joint** prev_link;
    // The home world's list of joints.
    Joint* next_in_world;
    Joint** prev_in_world;
    bool keep_engine_joint;  // its teardown failed: the world keeps it
    // The calls that placed it in its bodies' frames, for pickling (a list,
    // None before the first, False once one went unrecorded; state/joints.cpp).
    Field placements;

    static constexpr ClassMeta<Joint> meta{"Kavrel.Joint", "joints", true};
    static constexpr std::array fields{&Joint::world, &Joint::body1, &Joint::body2, &Joint::placements};
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;

    dJointID handle() const;
    World& home() const;  // the World of the engine joint
    static void finalize(Joint& self);
    static void destroy(Joint& self) noexcept;
    // The engine joint is made: in `world`, and owned by `g` if given.
    void adopt(dJointID j, World& world, JointGroup* g) noexcept;
    // The engine joint is gone (or left to others): forget it.
    void forget_engine_joint() noexcept;
    // Stop the engine writing into the feedback buffer.
    void detach_feedback() noexcept;
    // The engine joint outlives the wrapper's knowledge of it (its group
    // will destroy it): keep it out of the steps meanwhile.
    void disable_for_good() noexcept;
};

template <>
struct OwnerOf<dJointID> {
    using type = Joint;
};
template <>
struct OwnerOf<dJointGroupID> {
    using type = JointGroup;
};

// A joint kind: a subclass of Joint that chooses the engine joint its
// creation step makes, and may keep data of its own; its methods are a
// table.
template <FixedString FullName, dJointID (*CreateEngineJoint)(dWorldID, dJointGroupID),
          class Extra = NoExtra>
struct JointKind : Joint {
    // Also makes each kind an instance layout of its own, so that no Python
    // class can derive from two kinds and hand one kind's joint to the
    // other's calls.
    alignas(8) Extra extra;

    static constexpr ClassMeta<JointKind, Joint> meta{FullName.text, "joints"};
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;
};

// The axes an angular motor was given, each in the frame it is anchored to
// (the engine's own record, which it cannot read back without normalising
// it, and aborting on a zero axis).
struct AMotorAxes {
    dVector3 local[3];
    unsigned char given;  // a bit per axis
};

// The steps every joint kind shares: the engine joint made in the world and
// the group given, then the group told of the wrapper.
JointGroup* group_for_new_joint(PyObject* jointgroup, World& world);  // null for None
void create_joint(Joint& self, World& world, PyObject* jointgroup,
                  dJointID (*create_engine_joint)(dWorldID, dJointGroupID));
void init_joint(Joint& self, World& world, PyObject* jointgroup);

template <FixedString N, dJointID (*F)(dWorldID, dJointGroupID), class E>
struct JointKindSteps {
    static void create(JointKind<N, F, E>& self, World& world, PyObject* jointgroup) {
        create_joint(self, world, jointgroup, F);
    }
    static void init(JointKind<N, F, E>& self, World& world, PyObject* jointgroup) {
        init_joint(self, world, jointgroup);
    }
};

template <FixedString N, dJointID (*F)(dWorldID, dJointGroupID), class E>
const StepFunction JointKind<N, F, E>::create =
    Step<JointKind, "__new__", JointKindSteps<N, F, E>::create, "world",
         optional("jointgroup", Default::JointGroup)>::run;
template <FixedString N, dJointID (*F)(dWorldID, dJointGroupID), class E>
const StepFunction JointKind<N, F, E>::init =
    Step<JointKind, "__init__", JointKindSteps<N, F, E>::init, "world",
         optional("jointgroup", Default::JointGroup)>::run;

using BallJoint = JointKind<"Kavrel.BallJoint", dJointCreateBall>;
using HingeJoint = JointKind<"Kavrel.HingeJoint", dJointCreateHinge>;
using SliderJoint = JointKind<"Kavrel.SliderJoint", dJointCreateSlider>;
using UniversalJoint = JointKind<"Kavrel.UniversalJoint", dJointCreateUniversal>;
// A hinge-2 joint's axes in its bodies' frames, as the engine keeps them:
// attaching to other bodies turns them with those bodies, and the engine
// aborts when that makes them parallel.
struct Hinge2Axes {
    dVector3 local[2];
    bool known;  // else the engine's defaults, x in body 1 and y in body 2

    // The axes in world coordinates if the joint were attached to b1, b2.
    void predict(dBodyID b1, dBodyID b2, dReal* axis1, dReal* axis2) const noexcept;
    // Read them back from the engine joint, attached to two bodies.
    void refresh(dJointID j) noexcept;
};
using Hinge2Joint = JointKind<"Kavrel.Hinge2Joint", dJointCreateHinge2, Hinge2Axes>;
using FixedJoint = JointKind<"Kavrel.FixedJoint", dJointCreateFixed>;
using AMotor = JointKind<"Kavrel.AMotor", dJointCreateAMotor, AMotorAxes>;

// Raises ValueError unless an angular motor's engine can step.
void check_amotor_can_step(const AMotor& motor);

// The contact joint: made from a Contact, whose record the engine copies.
// What the check before a dense step needs of a contact joint's record: the
// point, and the soft CFM of the normal row if the contact asks for one.
struct ContactRow {
    dVector3 position;
    bool soft;
    double soft_cfm;

    static ContactRow of(const dContact& engine_record) noexcept;
};

struct ContactJoint : Joint {
    alignas(8) char own_layout;
    ContactRow row;

    static constexpr ClassMeta<ContactJoint, Joint> meta{"Kavrel.ContactJoint", "joints"};
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;
};

// A contact record as a contact joint's engine can take it, checked in two
// parts.  engine_surface: the surface values are numbers (the friction not
// negative), the mode bits in the engine's numbering.  check_contact_geom: the
// point is finite and not too deep, the normal made unit; false for a normal
// of zero (a Contact made by hand, never filled), whose joint must stay out
// of the steps, which could not build its frame.
dContact engine_surface(const dContact& given);
bool check_contact_geom(dContactGeom& g);

// Raises ValueError unless the dense solver can factor the rows of contact
// joint j of `world`, stepping by h.
void check_contact_can_step(dWorldID world, dJointID j, const ContactRow& row, double h);

// A contact joint made by Space.makeContactJoints, which has no wrapper: its
// world keeps its row for the checks before a step until its group destroys
// it.
struct NativeContact {
    const JointGroup* group;
    dJointID joint;
    ContactRow row;
};

// Defined with their method tables.
template <>
PyTypeObject BallJoint::type;
template <>
PyTypeObject HingeJoint::type;
template <>
PyTypeObject SliderJoint::type;
template <>
PyTypeObject UniversalJoint::type;
template <>
PyTypeObject Hinge2Joint::type;
template <>
PyTypeObject FixedJoint::type;
template <>
PyTypeObject AMotor::type;

// A joint parameter number of the module (low byte the parameter as the
// module numbers it, high byte the axis group) in the engine's numbering;
// false for a parameter the module does not publish.
bool engine_parameter(int param, int& engine_param) noexcept;

bool amotor_engine_parameter(int param, int& engine_param) noexcept;

// A parameter value the engine can step with: not NaN, finite and bounded,
// except for an open stop.  A stop far beyond what its joint can reach
// keeps the joint pulling with a force that grows with the distance, which
// blows the step up (seen from 1e5 on).
inline constexpr double parameter_limit = 1e100;
inline constexpr double stop_limit = 1e4;
void check_parameter_value(int param, double value);

// Two directions closer to parallel than this (the sine of their angle)
// leave the engine no frame to build.
inline constexpr double parallel_tolerance = 1e-9;
bool parallel(const dReal* a, const dReal* b) noexcept;

// A hinge-2's frame, built by the engine whenever its axes, anchor or bodies
// change: false where the engine fails, when either world axis less its
// projection on the other is exactly zero (reckoned as the engine does).
bool hinge2_frame_builds(const dReal* axis1, const dReal* axis2) noexcept;
// The world axis the engine works with after it is given `given` for body b:
// normalised, into the body's frame and back.
void engine_axis(dBodyID b, const dReal* given, dReal* out) noexcept;

// An anchor point: a Vector the engine can build constraints on, finite and
// within anchor_limit of the origin (an anchor far from its bodies pulls
// them with a force that blows the step up, seen from 1e8 on).
inline constexpr double anchor_limit = 1e6;

// The engine joint, for a call that keeps anchors or offsets in the frames
// of the bodies attached: their positions must be finite, or the joint keeps
// NaN after they move back (and aborts the step).
dJointID placed_joint(const Joint& self);
void check_placed(dBodyID b);
struct Anchor {
    dReal v[3];
};
Anchor to_anchor(PyObject* value, const char* name);
template <>
struct Param<Anchor> : ThrownBy<Anchor, to_anchor> {};
template <auto F>
struct SetAnchor;
template <void (*F)(dJointID, dReal, dReal, dReal)>
struct SetAnchor<F> {
    static void call(Joint& self, Anchor a) { F(placed_joint(self), a.v[0], a.v[1], a.v[2]); }
};

// setParam(param, value) and getParam(param) over the engine's F, in the
// module's numbering (Translate): a parameter it does not publish is ignored
// when set and reads 0.0.
template <auto F, auto Translate = engine_parameter>
struct SetParam;
template <void (*F)(dJointID, int, dReal), auto Translate>
struct SetParam<F, Translate> {
    static void call(Joint& self, int param, double value) {
        dJointID j = self.handle();
        int engine_param;
        if (!Translate(param, engine_param)) return;
        check_parameter_value(param, value);
        F(j, engine_param, value);
    }
};
template <auto F, auto Translate = engine_parameter>
struct GetParam;
template <dReal (*F)(dJointID, int), auto Translate>
struct GetParam<F, Translate> {
    static double call(Joint& self, int param) {
        dJointID j = self.handle();
        int engine_param;
        return Translate(param, engine_param) ? F(j, engine_param) : 0.0;
    }
};

}  // namespace kavrel

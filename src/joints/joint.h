// JointGroup, the Joint base and the joint kinds built on it.
#pragma once

#include "dynamics/body.h"
#include "module/limits.h"

namespace kavrel {

struct Joint;

// What a joint kind adds to the rules every joint follows: its checks when
// attached to bodies (refusing before, recording after), and before a step.
// Null entries check nothing.
struct JointRules {
    void (*attaching)(Joint& self, dBodyID b1, dBodyID b2);
    void (*attached)(Joint& self);
    void (*stepping)(const Joint& self, double h, bool dense);
    // A dense step needs CFM / h beside the inverse masses of its bodies
    // (see check_regularised): joints with rows along a direction.
    bool regularised;
};
inline constexpr JointRules plain_joint{nullptr, nullptr, nullptr, true};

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
    const JointRules* rules;  // its kind's, set with the engine joint
    // The calls that placed it in its bodies' frames, for pickling (a record
    // object, None before the first, False once one went unrecorded;
    // state/joints.cpp).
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
    // The engine joint is made: in `world`, and owned by `g` if given; the
    // kind's rules apply to it.
    void adopt(dJointID j, World& world, JointGroup* g, const JointRules& kind_rules) noexcept;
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
// creation step makes and the rules it adds, and may keep data of its own;
// its methods are a table.
template <FixedString FullName, dJointID (*CreateEngineJoint)(dWorldID, dJointGroupID),
          const JointRules& Rules = plain_joint, class Extra = NoExtra>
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
                  dJointID (*create_engine_joint)(dWorldID, dJointGroupID), const JointRules& rules);
void init_joint(Joint& self, World& world, PyObject* jointgroup);

template <FixedString N, dJointID (*F)(dWorldID, dJointGroupID), const JointRules& R, class E>
struct JointKindSteps {
    static void create(JointKind<N, F, R, E>& self, World& world, PyObject* jointgroup) {
        create_joint(self, world, jointgroup, F, R);
    }
    static void init(JointKind<N, F, R, E>& self, World& world, PyObject* jointgroup) {
        init_joint(self, world, jointgroup);
    }
};

template <FixedString N, dJointID (*F)(dWorldID, dJointGroupID), const JointRules& R, class E>
const StepFunction JointKind<N, F, R, E>::create =
    Step<JointKind, "__new__", JointKindSteps<N, F, R, E>::create, "world",
         optional("jointgroup", Default::none)>::run;
template <FixedString N, dJointID (*F)(dWorldID, dJointGroupID), const JointRules& R, class E>
const StepFunction JointKind<N, F, R, E>::init =
    Step<JointKind, "__init__", JointKindSteps<N, F, R, E>::init, "world",
         optional("jointgroup", Default::none)>::run;

// Each kind's rules, with its methods.
extern const JointRules ball_rules, hinge_rules, universal_rules, hinge2_rules, amotor_rules;

using BallJoint = JointKind<"Kavrel.BallJoint", dJointCreateBall, ball_rules>;
using HingeJoint = JointKind<"Kavrel.HingeJoint", dJointCreateHinge, hinge_rules>;
using SliderJoint = JointKind<"Kavrel.SliderJoint", dJointCreateSlider>;
using UniversalJoint = JointKind<"Kavrel.UniversalJoint", dJointCreateUniversal, universal_rules>;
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
using Hinge2Joint = JointKind<"Kavrel.Hinge2Joint", dJointCreateHinge2, hinge2_rules, Hinge2Axes>;
using FixedJoint = JointKind<"Kavrel.FixedJoint", dJointCreateFixed>;
using AMotor = JointKind<"Kavrel.AMotor", dJointCreateAMotor, amotor_rules, AMotorAxes>;

// The kinds of the engine's further joints, each in its own file.
extern const JointRules pr_rules, pu_rules, piston_rules, lmotor_rules, plane2d_rules, dball_rules, dhinge_rules,
    transmission_rules;

// A distance hinge keeps its axis in its first body's frame, and steps only
// once it has one.
struct DHingeAxis {
    bool given;
};

using PRJoint = JointKind<"Kavrel.PRJoint", dJointCreatePR, pr_rules>;
using PUJoint = JointKind<"Kavrel.PUJoint", dJointCreatePU, pu_rules>;
using PistonJoint = JointKind<"Kavrel.PistonJoint", dJointCreatePiston, piston_rules>;
using LMotor = JointKind<"Kavrel.LMotor", dJointCreateLMotor, lmotor_rules>;
using Plane2DJoint = JointKind<"Kavrel.Plane2DJoint", dJointCreatePlane2D, plane2d_rules>;
using DBallJoint = JointKind<"Kavrel.DBallJoint", dJointCreateDBall, dball_rules>;
using DHingeJoint = JointKind<"Kavrel.DHingeJoint", dJointCreateDHinge, dhinge_rules, DHingeAxis>;
using TransmissionJoint = JointKind<"Kavrel.TransmissionJoint", dJointCreateTransmission, transmission_rules>;

// Defined with their method tables.
template <>
PyTypeObject PRJoint::type;
template <>
PyTypeObject PUJoint::type;
template <>
PyTypeObject PistonJoint::type;
template <>
PyTypeObject LMotor::type;
template <>
PyTypeObject Plane2DJoint::type;
template <>
PyTypeObject DBallJoint::type;
template <>
PyTypeObject DHingeJoint::type;
template <>
PyTypeObject TransmissionJoint::type;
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
void check_parameter_value(int param, double value);

// The checks before a step that joint kinds share: CFM / h must not vanish
// beside the bodies' inverse masses (dense steps), and an anchor may not lie
// further than lever_limit from its body.
void check_regularised(const Joint& joint, double h);
void check_levers(dJointID j, void (*anchor1)(dJointID, dVector3), void (*anchor2)(dJointID, dVector3));
template <void (*Anchor1)(dJointID, dVector3), void (*Anchor2)(dJointID, dVector3)>
void check_anchored(const Joint& joint, double, bool) {
    check_levers(joint.joint_id, Anchor1, Anchor2);
}
// The world's joints and their groups, for World's add_step_keep.
void keep_joints(const World& world, std::vector<Ref>& kept);
// The step check of the joints of a world, for World's add_step_check.
void check_joints(const World& world, double h, bool dense);

// Two directions closer to parallel than this (the sine of their angle)
// leave the engine no frame to build.
inline constexpr double parallel_tolerance = 1e-9;
bool parallel(const dReal* a, const dReal* b) noexcept;

// An anchor point: a Vector the engine can build constraints on, finite and
// within anchor_limit of the origin (an anchor far from its bodies pulls
// them with a force that blows the step up, seen from 1e8 on).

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

// A reading the engine takes off the joint's bodies: it dereferences the
// first, so the joint must have one.
dJointID joint_with_a_body(const Joint& self);
template <auto F>
struct BodyReading;
template <dReal (*F)(dJointID)>
struct BodyReading<F> {
    static double call(Joint& self) { return F(joint_with_a_body(self)); }
};

// A motor's arguments: an axis number, 0, 1 or 2 (IndexError otherwise);
// a number of axes, 0 to 3; an axis's relative mode, 0 (the global frame),
// 1 or 2 (the first or second body, which the motor must have).
int axis_number(ParsedInt anum);
int axis_count(ParsedInt num);
int relative_mode(ParsedInt rel);
void check_relative_body(dJointID j, int rel);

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

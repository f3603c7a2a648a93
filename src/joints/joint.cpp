// JointGroup and the Joint base: attachment, force feedback, and the
// contract between a group and the wrappers of the joints it owns.
//
// An engine joint is used only while it exists.  A wrapper loses it in one of
// two ways: its group destroys it (the group knows its wrappers at the C
// level and clears their handles before it tells them through _destroyed(),
// so no Python code can keep a dead handle alive), or the wrapper destroys it
// itself when it goes.  The engine world outlives every engine joint in it:
// wrappers and groups hold the World, which refers to nothing and so is in
// no cycle the collector could break in the wrong order.
#include "joints/joint.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "module/attributes.h"
#include "module/engine.h"

namespace kavrel {

namespace {

// ---------------------------------------------------------------- JointGroup

void make_group(JointGroup& self) {
    self.worlds.set(Ref::check(PyList_New(0)).get());
    self.group_id = dJointGroupCreate(0);
}

void init_group(JointGroup& self) { self.joints.set(Ref::check(PyList_New(0)).get()); }

void destroyed(Joint& self);

// _destroyed() on every registered wrapper, in order; the first failure
// stops the telling.
void tell_destroyed(JointGroup& self) {
    Ref joints = Ref::own(self.joints.get());
    Ref iterator = Ref::check(PyObject_GetIter(joints.get()));
    while (Ref joint = Ref::steal(PyIter_Next(iterator.get()))) {
        if (of_own_class(joint.get()) && PyObject_TypeCheck(joint.get(), &Joint::type)) {
            destroyed(self_of<Joint>(joint.get()));
        } else {
            call_method(joint.get(), "_destroyed");
        }
    }
    if (PyErr_Occurred()) throw_pending();
}

void empty(JointGroup& self) {
    self.handle();
    self.destroy_engine_joints(false);
    tell_destroyed(self);
    self.joints.set(Ref::check(PyList_New(0)).get());
}

void add_joint(JointGroup& self, PyObject* j) {
    PyObject* joints = self.joints.get();
    if (PyList_CheckExact(joints)) {
        require_ok(PyList_Append(joints, j));
    } else {
        call_method(joints, "append", j);
    }
}

using GroupMethods = MethodsOf<JointGroup>;

PyMethodDef group_methods[] = {
    GroupMethods::method<"empty", empty>(
        "empty()\n\nDestroy all joints in the group."),
    GroupMethods::method<"_addjoint", add_joint, "j">(
        "_addjoint(j)\n\nAdd a joint to the group.  This is an internal method that is called\n"
        "by the joints.  The group has to know the Python wrappers because it\n"
        "has to notify them when the group is emptied (so that the ODE joints\n"
        "won't get destroyed twice). The notification is done by calling\n"
        "_destroyed() on the Python joints.\n\n"
        "@param j: The joint to add\n@type j: Joint"),
    {nullptr, nullptr, 0, nullptr},
};

// ---------------------------------------------------------------- Joint

void start_joint(Joint&) {}

[[noreturn]] void joint_base_init(Joint&) {
    raise(PyExc_NotImplementedError, "The Joint base class can't be used directly.");
}

void destroyed(Joint& self) {
    if (self.joint_id == nullptr) return;
    self.handle();  // not while another thread steps its world
    // Only code outside the group contract gets here with a live engine
    // joint: its buffer must not stay with the engine, and a joint no group
    // owns could never be destroyed again.
    self.detach_feedback();
    if (self.group == nullptr) {
        dJointDestroy(self.joint_id);
    } else {
        self.disable_for_good();
    }
    self.forget_engine_joint();
}

dBodyID body_handle(Body* body) { return body ? body->body_id : nullptr; }

void attach(Joint& self, Body* body1, Body* body2) {
    dJointID j = self.handle();
    dBodyID b1 = body_handle(body1), b2 = body_handle(body2);
    if (b1 != nullptr && b1 == b2) raise(PyExc_ValueError, "cannot attach a joint to the same body twice");
    check_placed(b1);
    check_placed(b2);
    dWorldID world = self.home().world_id;
    if ((b1 && dBodyGetWorld(b1) != world) || (b2 && dBodyGetWorld(b2) != world)) {
        raise(PyExc_ValueError, "cannot attach a joint to a body of another world");
    }
    if (self.rules->attaching) self.rules->attaching(self, b1, b2);
    self.body1.set(body1 ? reinterpret_cast<PyObject*>(body1) : Py_None);
    self.body2.set(body2 ? reinterpret_cast<PyObject*>(body2) : Py_None);
    dJointAttach(j, b1, b2);
    if (self.rules->attached) self.rules->attached(self);
}

Ref get_body(Joint& self, PyObject* index) {
    Ref zero = to_python(0);
    if (require_ok(PyObject_RichCompareBool(index, zero.get(), Py_EQ))) return Ref::own(self.body1.get());
    Ref one = to_python(1);
    if (require_ok(PyObject_RichCompareBool(index, one.get(), Py_EQ))) return Ref::own(self.body2.get());
    PyErr_SetNone(PyExc_IndexError);
    throw_pending();
}

void set_feedback(Joint& self, PyObject* flag) {
    if (!require_ok(PyObject_IsTrue(flag))) {
        if (self.feedback == nullptr) return;
        // A step on another thread may be writing the buffer.
        if (self.joint_id != nullptr) self.handle();
        self.detach_feedback();
        PyMem_RawFree(std::exchange(self.feedback, nullptr));
        return;
    }
    dJointID j = self.handle();
    if (self.feedback != nullptr) return;
    // Zeroed: the engine writes it only when the world steps.
    auto* buffer = static_cast<dJointFeedback*>(PyMem_RawCalloc(1, sizeof(dJointFeedback)));
    if (buffer == nullptr) raise(PyExc_MemoryError, "can't allocate feedback buffer");
    self.feedback = buffer;
    dJointSetFeedback(j, buffer);
}

Ref get_feedback(Joint& self) {
    dJointFeedback* fb = dJointGetFeedback(self.handle());
    if (fb == nullptr) return Ref::own(Py_None);
    Ref parts[4] = {tuple_of(fb->f1, 3), tuple_of(fb->t1, 3), tuple_of(fb->f2, 3), tuple_of(fb->t2, 3)};
    return Ref::check(PyTuple_Pack(4, parts[0].get(), parts[1].get(), parts[2].get(), parts[3].get()));
}

using JointMethods = MethodsOf<Joint>;

PyMethodDef joint_methods[] = {
    JointMethods::method<"_destroyed", destroyed>(
        "_destroyed()\n\nNotify the joint object about an external destruction of the ODE joint.\n\n"
        "This method has to be called when the underlying ODE object\n"
        "was destroyed by someone else (e.g. by a joint group). The Python\n"
        "wrapper will then refrain from destroying it again."),
    JointMethods::method<"attach", attach, "Body1", "Body2">(
        "TODO: What if there's only one body."),
    JointMethods::method<"getBody", get_body, "index">(
        "getBody(index) -> Body\n\nReturn the bodies that this joint connects. If index is 0 the\n"
        "\"first\" body will be returned, corresponding to the body1\n"
        "argument of the attach() method. If index is 1 the \"second\" body\n"
        "will be returned, corresponding to the body2 argument of the\n"
        "attach() method.\n\n@param index: Body index (0 or 1).\n@type index: int"),
    JointMethods::method<"setFeedback", set_feedback, optional("flag", Default::one)>(
        "setFeedback(flag=True)\n\nCreate a feedback buffer. If flag is True then a buffer is\n"
        "allocated and the forces/torques applied by the joint can\n"
        "be read using the getFeedback() method. If flag is False the\n"
        "buffer is released.\n\n@param flag: Specifies whether a buffer should be created or not\n"
        "@type flag: bool"),
    JointMethods::method<"getFeedback", get_feedback>(
        "getFeedback() -> (force1, torque1, force2, torque2)\n\n"
        "Get the forces/torques applied by the joint. If feedback is\n"
        "activated (i.e. setFeedback(True) was called) then this method\n"
        "returns a tuple (force1, torque1, force2, torque2) with the\n"
        "forces and torques applied to body 1 and body 2.  The\n"
        "forces/torques are given as 3-tuples.\n\n"
        "If feedback is deactivated then the method always returns None."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// ---------------------------------------------------------------- JointGroup

void keep_joints(const World& world, std::vector<Ref>& kept) {
    for (Joint* joint = world.first_joint; joint != nullptr; joint = joint->next_in_world) {
        kept.push_back(Ref::own(reinterpret_cast<PyObject*>(joint)));
        if (joint->group != nullptr && kept.back().get() != reinterpret_cast<PyObject*>(joint->group)) {
            kept.push_back(Ref::own(reinterpret_cast<PyObject*>(joint->group)));
        }
    }
}

dJointGroupID JointGroup::handle() const {
    if (group_id == nullptr) raise(PyExc_ValueError, "this JointGroup has no engine joint group any more");
    if (engine::works_released != 0 && !worlds.is_none() && worlds.get() != nullptr) [[unlikely]] {
        PyObject* list = worlds.get();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            engine::check_world_free(self_of<World>(PyList_GET_ITEM(list, i)).world_id);
        }
    }
    return group_id;
}

void JointGroup::destroy_engine_joints(bool destroy_group) noexcept {
    if (group_id == nullptr) return;
    engine::Releasing scope;
    if (destroy_group) {
        dJointGroupDestroy(std::exchange(group_id, nullptr));
    } else {
        dJointGroupEmpty(group_id);
    }
    while (Joint* joint = first_joint) joint->forget_engine_joint();
    // No engine joint of the group is left in any world.
    if (!worlds.is_none() && worlds.get() != nullptr) {
        PyObject* list = worlds.get();
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
            if (WorldRecord* record = self_of<World>(PyList_GET_ITEM(list, i)).contacts) record->forget_group(this);
        }
        Ref empty_list = Ref::steal(PyList_New(0));
        if (empty_list) worlds.set(empty_list.get());
    }
}

void JointGroup::finalize(JointGroup& self) {
    if (self.group_id == nullptr) return;
    self.destroy_engine_joints(true);
    tell_destroyed(self);
}

void JointGroup::destroy(JointGroup& self) noexcept {
    self.destroy_engine_joints(true);
    self.worlds.reset();
}

const StepFunction JointGroup::create = Step<JointGroup, "__new__", make_group>::run;
const StepFunction JointGroup::init = Step<JointGroup, "__init__", init_group>::run;

PyTypeObject JointGroup::type = type_of<JointGroup>("Joint group.", group_methods);

// ---------------------------------------------------------------- Joint

dJointID Joint::handle() const {
    if (joint_id == nullptr) {
        raise(PyExc_ValueError, "this joint has no engine joint (it was destroyed, or never created)");
    }
    if (engine::works_released != 0) [[unlikely]] engine::check_world_free(home().world_id);
    return joint_id;
}

World& Joint::home() const { return self_of<World>(engine_world.get()); }

void Joint::adopt(dJointID j, World& world, JointGroup* g, const JointRules& kind_rules) noexcept {
    joint_id = j;
    rules = &kind_rules;
    engine_world.set(reinterpret_cast<PyObject*>(&world));
    next_in_world = world.first_joint;
    if (next_in_world) next_in_world->prev_in_world = &next_in_world;
    prev_in_world = &world.first_joint;
    world.first_joint = this;
    if (g == nullptr) return;
    group = g;
    next_in_group = g->first_joint;
    if (next_in_group) next_in_group->prev_link = &next_in_group;
    prev_link = &g->first_joint;
    g->first_joint = this;
}

void Joint::forget_engine_joint() noexcept {
    joint_id = nullptr;
    if (prev_link) *prev_link = next_in_group;
    if (next_in_group) next_in_group->prev_link = prev_link;
    next_in_group = nullptr;
    prev_link = nullptr;
    group = nullptr;
    if (prev_in_world) *prev_in_world = next_in_world;
    if (next_in_world) next_in_world->prev_in_world = prev_in_world;
    next_in_world = nullptr;
    prev_in_world = nullptr;
}

void Joint::disable_for_good() noexcept {
    // What the world checks before a step it checks through the wrappers: a
    // joint without one is checked no more, so it takes no more steps.
    dJointDisable(joint_id);
}

void Joint::detach_feedback() noexcept {
    if (joint_id != nullptr && feedback != nullptr) dJointSetFeedback(joint_id, nullptr);
}

void Joint::finalize(Joint& self) {
    // Through the attribute, so that a subclass's override is called.
    try {
        PyObject* object = reinterpret_cast<PyObject*>(&self);
        if (of_own_class(object)) {
            set_feedback(self, Py_False);
        } else {
            call_method(object, "setFeedback", Py_False);
        }
    } catch (const PyErrorSet&) {
        add_traceback(site_of<Joint, "__dealloc__">);
        self.keep_engine_joint = true;
        throw;
    }
}

void Joint::destroy(Joint& self) noexcept {
    engine::Releasing scope;
    if (self.joint_id != nullptr) {
        self.detach_feedback();
        // A group's engine joint is the group's to destroy.
        if (self.group == nullptr && !self.keep_engine_joint) {
            dJointDestroy(self.joint_id);
        } else {
            self.disable_for_good();
        }
    }
    self.forget_engine_joint();
    PyMem_RawFree(std::exchange(self.feedback, nullptr));
    self.engine_world.reset();
}

JointGroup* group_for_new_joint(PyObject* jointgroup, World& world) {
    JointGroup* group = equals_none(jointgroup) ? nullptr : converted_instance<JointGroup>(jointgroup);
    world.handle();
    if (group == nullptr) return nullptr;
    group->handle();
    PyObject* worlds = group->worlds.get();
    PyObject* world_object = reinterpret_cast<PyObject*>(&world);
    if (!require_ok(PySequence_Contains(worlds, world_object))) require_ok(PyList_Append(worlds, world_object));
    return group;
}

void create_joint(Joint& self, World& world, PyObject* jointgroup,
                  dJointID (*create_engine_joint)(dWorldID, dJointGroupID), const JointRules& rules) {
    JointGroup* group = group_for_new_joint(jointgroup, world);
    self.adopt(create_engine_joint(world.world_id, group ? group->group_id : nullptr), world, group, rules);
}

void init_joint(Joint& self, World& world, PyObject* jointgroup) {
    self.world.set(reinterpret_cast<PyObject*>(&world));
    if (equals_none(jointgroup)) return;
    if (Py_TYPE(jointgroup) == &JointGroup::type) {
        add_joint(self_of<JointGroup>(jointgroup), reinterpret_cast<PyObject*>(&self));
    } else {
        call_method(jointgroup, "_addjoint", reinterpret_cast<PyObject*>(&self));
    }
}

namespace {

double length_of(const dReal* v) { return std::sqrt(dCalcVectorDot3(v, v)); }

}  // namespace

void check_placed(dBodyID b) {
    if (b != nullptr && !all_finite(dBodyGetPosition(b), 3)) {
        raise(PyExc_ValueError, "a body of the joint has a position that is not finite");
    }
}

dJointID joint_with_a_body(const Joint& self) {
    dJointID j = self.handle();
    if (!dJointGetBody(j, 0) && !dJointGetBody(j, 1)) {
        raise(PyExc_ValueError, "the joint is attached to no body: the engine reads this off its bodies");
    }
    return j;
}

int axis_number(ParsedInt anum) {
    if (anum.value < 0 || anum.value > 2) {
        raise(PyExc_IndexError, "anum must be 0, 1 or 2 (the axis number), not %d", anum.value);
    }
    return anum.value;
}

int axis_count(ParsedInt num) {
    if (num.value < 0 || num.value > 3) {
        raise(PyExc_ValueError, "num must be 0, 1, 2 or 3 (the number of axes), not %d", num.value);
    }
    return num.value;
}

int relative_mode(ParsedInt rel) {
    if (rel.value < 0 || rel.value > 2) {
        raise(PyExc_ValueError, "rel must be 0 (global frame), 1 (first body) or 2 (second body), not %d",
              rel.value);
    }
    return rel.value;
}

void check_relative_body(dJointID j, int rel) {
    if (rel > 0 && dJointGetBody(j, rel - 1) == nullptr) {
        raise(PyExc_ValueError, "rel %d anchors the axis to body %d, but the motor has none", rel, rel);
    }
}

dJointID placed_joint(const Joint& self) {
    dJointID j = self.handle();
    check_placed(dJointGetBody(j, 0));
    check_placed(dJointGetBody(j, 1));
    return j;
}

bool parallel(const dReal* a, const dReal* b) noexcept {
    dVector3 cross;
    dCalcVectorCross3(cross, a, b);
    // Also true when either is zero (or not finite).
    return !(length_of(cross) > parallel_tolerance * length_of(a) * length_of(b));
}

// A joint with rows along a direction adds at least 1/m of each body to
// their diagonal, which the CFM / h must not vanish beside (see the contact
// joint's check): two joints that constrain the same motion are singular
// without it, and a huge step makes the term nothing.
void check_regularised(const Joint& joint, double h) {
    dJointID j = joint.joint_id;
    double inverse_mass = 0;
    for (int i = 0; i < 2; ++i) {
        dBodyID b = dJointGetBody(j, i);
        if (b == nullptr || dBodyIsKinematic(b)) continue;
        dMass m;
        dBodyGetMass(b, &m);
        inverse_mass += 1 / m.mass;
    }
    double cfm = dWorldGetCFM(joint.home().world_id);
    if (!(cfm >= least_regularisation.value * inverse_mass * h)) {
        raise(PyExc_ValueError,
              "cannot step: the world's CFM is too small for the masses a joint couples at this step size (step() "
              "needs CFM / stepsize of at least %s / mass; quickStep() does not)",
              least_regularisation.text);
    }
}

// An anchor further than lever_limit from its body is a lever that blows the
// step up (the engine aborts from about 1e10): a joint attached while its
// body was far off keeps its anchor there when the body is moved back.
void check_levers(dJointID j, void (*anchor1)(dJointID, dVector3), void (*anchor2)(dJointID, dVector3)) {
    for (int i = 0; i < 2; ++i) {
        dBodyID b = dJointGetBody(j, i);
        if (b == nullptr) continue;
        dVector3 anchor;
        (i == 0 ? anchor1 : anchor2)(j, anchor);
        const dReal* p = dBodyGetPosition(b);
        for (int k = 0; k < 3; ++k) {
            if (!(std::fabs(anchor[k] - p[k]) <= lever_limit.value)) {
                raise(PyExc_ValueError, "cannot step: a joint's anchor is more than %s from its body", lever_limit.text);
            }
        }
    }
}

namespace {

void check_joint_can_step(const Joint& joint, double h, bool dense) {
    dJointID j = joint.joint_id;
    if (!dJointIsEnabled(j) || (!dJointGetBody(j, 0) && !dJointGetBody(j, 1))) return;
    if (dense && joint.rules->regularised) check_regularised(joint, h);
    if (joint.rules->stepping) joint.rules->stepping(joint, h, dense);
}

}  // namespace

void check_joints(const World& world, double h, bool dense) {
    for (const Joint* joint = world.first_joint; joint != nullptr; joint = joint->next_in_world) {
        check_joint_can_step(*joint, h, dense);
    }
}

bool engine_parameter(int param, int& engine_param) noexcept {
    // The engine added LoVel and HiVel after Vel.
    int low = param & 0xff;
    if (low > 11) return false;
    engine_param = (param & ~0xff) | (low <= dParamVel ? low : low + 2);
    return true;
}

Anchor to_anchor(PyObject* value, const char* name) {
    Vector v = to_vector(value);
    for (double c : v.v) {
        if (!(std::fabs(c) <= anchor_limit.value)) {
            raise(PyExc_ValueError, "%s must be finite and within +-%s", name, anchor_limit.text);
        }
    }
    return {{v.v[0], v.v[1], v.v[2]}};
}

void check_parameter_value(int param, double value) {
    if (std::isnan(value)) raise(PyExc_ValueError, "value must not be NaN");
    int low = param & 0xff;
    if (low == 0 || low == 1) {
        // A stop may be open on its own side: infinite, or the module's
        // Infinity.
        if (low == 0 ? value <= -DBL_MAX : value >= DBL_MAX) return;
        if (!(std::fabs(value) <= stop_limit.value)) {
            raise(PyExc_ValueError, "a stop must be within +-%s, or %s for none", stop_limit.text,
                  low == 0 ? "-Infinity" : "Infinity");
        }
    } else if (!(std::fabs(value) <= parameter_limit.value)) {
        raise(PyExc_ValueError, "value must be finite and within +-%s", parameter_limit.text);
    }
}

const StepFunction Joint::create = Step<Joint, "__new__", start_joint, star_args>::run;
const StepFunction Joint::init = Step<Joint, "__init__", joint_base_init, star_args>::run;

PyTypeObject Joint::type = type_of<Joint>("Base class for all joint classes.", joint_methods);

}  // namespace kavrel

// Joints, pickled by the calls that placed them.  The engine keeps a joint's
// anchors, axes and reference rotation in its bodies' frames, computed from
// where the bodies were when attach, setAnchor, setAxis... ran, and no
// accessor reads or sets them back to the same bits.  So each of those calls
// is recorded, with what it was given (as plain numbers) and the poses its
// joint's bodies had; an unpickled joint replays them with its bodies put
// back at those poses for the length of each call, then returned to where
// they are.  The engine, given the same numbers, computes the same bits.
// Parameters, an angular motor's angles and the feedback buffer need no
// history: they are read and set back as they are.
#include <cmath>
#include <cstring>

#include "contacts/contact.h"
#include "joints/joint.h"
#include "module/limits.h"
#include "state/snapshot.h"

namespace kavrel::state {

namespace {

constexpr long joint_format = 2;

Ref joint_tag() { return Ref::check(Py_BuildValue("(lsi)", joint_format, dODE_VERSION, int{sizeof(dReal)})); }

// ---------------------------------------------------------------- recording

// The placing methods of each class, wrapped where the class defines them.
// A call marked `last` sets one value that no other call reads (a plane-2D
// joint's motor parameters, which the engine has no getter for): only the
// last call for each first argument is kept.
struct Placing {
    PyTypeObject* type;
    const char* name;
    bool last = false;
};
constexpr std::size_t wrapped_count = 43;
std::array<Placing, wrapped_count> placing_methods() {
    return {{{&Joint::type, "attach"},
             {&BallJoint::type, "setAnchor"},
             {&HingeJoint::type, "setAnchor"},
             {&HingeJoint::type, "setAxis"},
             {&SliderJoint::type, "setAxis"},
             {&UniversalJoint::type, "setAnchor"},
             {&UniversalJoint::type, "setAxis1"},
             {&UniversalJoint::type, "setAxis2"},
             {&Hinge2Joint::type, "setAnchor"},
             {&Hinge2Joint::type, "setAxis1"},
             {&Hinge2Joint::type, "setAxis2"},
             {&FixedJoint::type, "setFixed"},
             {&AMotor::type, "setMode"},
             {&AMotor::type, "setNumAxes"},
             // An axis given relative to a body is kept in that body's frame.
             {&AMotor::type, "setAxis"},
             {&PRJoint::type, "setAnchor"},
             {&PRJoint::type, "setAxis1"},
             {&PRJoint::type, "setAxis2"},
             {&PUJoint::type, "setAnchor"},
             {&PUJoint::type, "setAnchorOffset"},
             {&PUJoint::type, "setAxis1"},
             {&PUJoint::type, "setAxis2"},
             {&PUJoint::type, "setAxis3"},
             {&PistonJoint::type, "setAnchor"},
             {&PistonJoint::type, "setAnchorOffset"},
             {&PistonJoint::type, "setAxis"},
             {&LMotor::type, "setNumAxes"},
             {&LMotor::type, "setAxis"},
             {&Plane2DJoint::type, "setXParam", true},
             {&Plane2DJoint::type, "setYParam", true},
             {&Plane2DJoint::type, "setAngleParam", true},
             // Setting an anchor sets the distance to the anchors' present one.
             {&DBallJoint::type, "setAnchor1"},
             {&DBallJoint::type, "setAnchor2"},
             {&DBallJoint::type, "setDistance"},
             {&DHingeJoint::type, "setAxis"},
             {&DHingeJoint::type, "setAnchor1"},
             {&DHingeJoint::type, "setAnchor2"},
             // Which of the others a transmission takes depends on its mode;
             // its ratio and radii are in its wheel state.
             {&TransmissionJoint::type, "setMode"},
             {&TransmissionJoint::type, "setAxis"},
             {&TransmissionJoint::type, "setAxis1"},
             {&TransmissionJoint::type, "setAxis2"},
             {&TransmissionJoint::type, "setAnchor1"},
             {&TransmissionJoint::type, "setAnchor2"}}};
}

struct Wrapped {
    PyMethodDef* original;
    PyMethodDef replacement;
};
Wrapped wrapped[wrapped_count];

// A pose: position, quaternion and rotation (rows of 4), as the engine keeps them.
constexpr int pose_reals = 3 + 4 + 12;

Ref pose_of(PyObject* body) {
    if (!PyObject_TypeCheck(body, &Body::type)) return Ref::own(Py_None);
    dBodyID b = reinterpret_cast<Body*>(body)->body_id;
    if (b == nullptr) return Ref::own(Py_None);
    dReal v[pose_reals];
    std::memcpy(v, dBodyGetPosition(b), 3 * sizeof(dReal));
    std::memcpy(v + 3, dBodyGetQuaternion(b), 4 * sizeof(dReal));
    std::memcpy(v + 7, dBodyGetRotation(b), 12 * sizeof(dReal));
    return Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v), sizeof v));
}

// Written where the engine keeps it, without telling the body's geoms: the
// pose is put back before anything else looks.
void put_pose(dBodyID b, const char* v) {
    std::memcpy(const_cast<dReal*>(dBodyGetPosition(b)), v, 3 * sizeof(dReal));
    std::memcpy(const_cast<dReal*>(dBodyGetQuaternion(b)), v + 3 * sizeof(dReal), 4 * sizeof(dReal));
    std::memcpy(const_cast<dReal*>(dBodyGetRotation(b)), v + 7 * sizeof(dReal), 12 * sizeof(dReal));
}

// An argument as plain numbers: the module converts what it is given with
// float() and int(), so these give the engine the same values.
Ref plain(PyObject* value) {
    if (value == Py_None || PyLong_Check(value) || PyFloat_Check(value) || PyObject_TypeCheck(value, &Body::type)) {
        return Ref::own(value);
    }
    Ref items = Ref::check(PySequence_Tuple(value));
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    Ref out = Ref::check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        PyTuple_SET_ITEM(out.get(), i, (PyLong_Check(item) ? Ref::own(item) : Ref::check(PyNumber_Float(item))).release());
    }
    return out;
}

// Removes the entries of an earlier call `name` with the same first argument.
void drop_earlier(PyObject* list, const char* name, PyObject* first) {
    for (Py_ssize_t i = PyList_GET_SIZE(list); i-- > 0;) {
        PyObject* entry = PyList_GET_ITEM(list, i);
        PyObject* positional = PyTuple_GET_ITEM(entry, 1);
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(entry, 0), name) != 0 ||
            PyTuple_GET_SIZE(positional) == 0) {
            continue;
        }
        int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(positional, 0), first, Py_EQ);
        if (same < 0) throw_pending();
        if (same) require_ok(PySequence_DelItem(list, i));
    }
}

void record(Joint& joint, const char* name, bool last, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (joint.placements.get() == Py_False) return;
    if (last && nargs > 0 && !joint.placements.is_none()) {
        Ref first = plain(args[0]);
        drop_earlier(joint.placements.get(), name, first.get());
    }
    if (!joint.placements.is_none() && PyList_GET_SIZE(joint.placements.get()) >= most_placements.value) {
        // Placed again and again (attached anew at every step, say), it would
        // keep a record without end: it keeps none, and refuses to pickle.
        joint.placements.set(Py_False);
        return;
    }
    Ref positional = Ref::check(PyTuple_New(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.get(), i, plain(args[i]).release());
    Ref keywords = Ref::own(Py_None);
    if (kwnames != nullptr) {
        keywords = Ref::check(PyDict_New());
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            require_ok(PyDict_SetItem(keywords.get(), PyTuple_GET_ITEM(kwnames, i), plain(args[nargs + i]).get()));
        }
    }
    Ref poses = Ref::check(Py_BuildValue("(ONON)", joint.body1.get(), pose_of(joint.body1.get()).release(),
                                         joint.body2.get(), pose_of(joint.body2.get()).release()));
    Ref entry = Ref::check(Py_BuildValue("(sOOO)", name, positional.get(), keywords.get(), poses.get()));
    if (joint.placements.is_none()) joint.placements.set(Ref::check(PyList_New(0)).get());
    require_ok(PyList_Append(joint.placements.get(), entry.get()));
}

template <std::size_t I>
PyObject* placing(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    PyMethodDef* original = wrapped[I].original;
    PyObject* result;
    if (original->ml_flags == METH_NOARGS) {
        result = original->ml_meth(self, nullptr);
    } else {
        auto call = reinterpret_cast<PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*)>(
            reinterpret_cast<void (*)()>(original->ml_meth));
        result = call(self, args, nargs, kwnames);
    }
    if (result == nullptr) return nullptr;
    Joint& joint = *reinterpret_cast<Joint*>(self);
    try {
        record(joint, original->ml_name, placing_methods()[I].last, args, nargs, kwnames);
    } catch (...) {
        // Placed, but not recorded: the joint will not pickle.
        PyErr_Clear();
        joint.placements.set(Py_False);
    }
    return result;
}

// The same for a method without arguments.
template <std::size_t I>
PyObject* placing_without_arguments(PyObject* self, PyObject*) noexcept {
    return placing<I>(self, nullptr, 0, nullptr);
}

template <std::size_t... I>
constexpr auto placing_table(std::index_sequence<I...>) {
    return std::array{std::pair{reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&placing<I>)),
                                &placing_without_arguments<I>}...};
}
const auto placing_functions = placing_table(std::make_index_sequence<wrapped_count>{});

void wrap(std::size_t i, PyTypeObject* type, const char* name) {
    PyObject* descriptor = PyDict_GetItemString(type->tp_dict, name);
    if (descriptor == nullptr || !PyObject_TypeCheck(descriptor, &PyMethodDescr_Type)) {
        raise(PyExc_SystemError, "%s.%s is not a method to record", type->tp_name, name);
    }
    PyMethodDef* original = reinterpret_cast<PyMethodDescrObject*>(descriptor)->d_method;
    bool without_arguments = original->ml_flags == METH_NOARGS;
    if (!without_arguments && original->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) {
        raise(PyExc_SystemError, "%s.%s is not a fast call", type->tp_name, name);
    }
    wrapped[i].original = original;
    wrapped[i].replacement = {original->ml_name,
                              without_arguments ? placing_functions[i].second : placing_functions[i].first,
                              original->ml_flags, original->ml_doc};
    Ref replacement = Ref::check(PyDescr_NewMethod(type, &wrapped[i].replacement));
    require_ok(PyDict_SetItemString(type->tp_dict, name, replacement.get()));
    PyType_Modified(type);
}

// ---------------------------------------------------------------- pickling

// Every parameter number the module publishes: the low byte, and the axis.
constexpr int parameter_count = 12;  // ParamLoStop to ParamERP
constexpr int axis_groups = 3;

bool has_method(PyObject* joint, const char* name) {
    int found = PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(joint)), name);
    return found == 1;
}

Ref joint_parameters(PyObject* joint) {
    if (!has_method(joint, "getParam")) return Ref::own(Py_None);
    Ref values = Ref::check(PyTuple_New(parameter_count * axis_groups));
    for (int group = 0; group < axis_groups; ++group) {
        for (int p = 0; p < parameter_count; ++p) {
            Ref number = Ref::check(PyLong_FromLong((group << 8) | p));
            PyTuple_SET_ITEM(values.get(), group * parameter_count + p,
                             call_method(joint, "getParam", number.get()).release());
        }
    }
    return values;
}

Ref motor_angles(PyObject* joint) {
    if (!PyObject_TypeCheck(joint, &AMotor::type)) return Ref::own(Py_None);
    dJointID j = reinterpret_cast<Joint*>(joint)->handle();
    if (dJointGetAMotorMode(j) != dAMotorUser) return Ref::own(Py_None);
    int axes = dJointGetAMotorNumAxes(j);
    Ref angles = Ref::check(PyTuple_New(axes));
    for (int i = 0; i < axes; ++i) PyTuple_SET_ITEM(angles.get(), i, to_python(dJointGetAMotorAngle(j, i)).release());
    return angles;
}

// A ball's and a fixed joint's ERP and CFM, which the engine takes from the
// world's when it makes the joint and the module publishes no number for.
struct HiddenParameters {
    dReal (*get)(dJointID, int);
    void (*set)(dJointID, int, dReal);
};
const HiddenParameters* hidden_parameters(dJointID j) {
    static constexpr HiddenParameters ball{dJointGetBallParam, dJointSetBallParam};
    static constexpr HiddenParameters fixed{dJointGetFixedParam, dJointSetFixedParam};
    switch (dJointGetType(j)) {
        case dJointTypeBall: return &ball;
        case dJointTypeFixed: return &fixed;
        default: return nullptr;
    }
}

Ref hidden_of(const Joint& joint) {
    const HiddenParameters* hidden = hidden_parameters(joint.joint_id);
    if (hidden == nullptr) return Ref::own(Py_None);
    return Ref::check(Py_BuildValue("(dd)", hidden->get(joint.joint_id, dParamERP), hidden->get(joint.joint_id, dParamCFM)));
}

Ref feedback_of(const Joint& joint) {
    if (joint.feedback == nullptr) return Ref::own(Py_None);
    dReal v[12];
    const dJointFeedback& fb = *joint.feedback;
    const dReal* parts[] = {fb.f1, fb.t1, fb.f2, fb.t2};
    for (int k = 0; k < 4; ++k) std::copy_n(parts[k], 3, v + 3 * k);
    return Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v), sizeof v));
}

// The names a placement may call on a joint of this type.
bool placing_name(PyObject* joint, PyObject* name) {
    if (!PyUnicode_Check(name)) return false;
    for (const Placing& p : placing_methods()) {
        if (PyObject_TypeCheck(joint, p.type) && PyUnicode_CompareWithASCIIString(name, p.name) == 0) return true;
    }
    return false;
}

[[noreturn]] void not_joint_state(PyObject* joint, const char* what) {
    raise(PyExc_ValueError, "not the pickled state of a %s: %s", Py_TYPE(joint)->tp_name, what);
}

struct Pose {
    dBodyID body;
    const char* at;
};

// The bodies and poses of a placement, checked.
void placement_poses(PyObject* joint, PyObject* poses, std::vector<Pose>& out) {
    if (!PyTuple_Check(poses) || PyTuple_GET_SIZE(poses) != 4) not_joint_state(joint, "a placement's poses");
    for (int k = 0; k < 2; ++k) {
        PyObject* body = PyTuple_GET_ITEM(poses, 2 * k);
        PyObject* pose = PyTuple_GET_ITEM(poses, 2 * k + 1);
        if (pose == Py_None) continue;
        if (!PyObject_TypeCheck(body, &Body::type) || reinterpret_cast<Body*>(body)->body_id == nullptr ||
            !PyBytes_Check(pose) || PyBytes_GET_SIZE(pose) != static_cast<Py_ssize_t>(sizeof(dReal) * pose_reals)) {
            not_joint_state(joint, "a placement's pose");
        }
        const char* at = PyBytes_AS_STRING(pose);
        dReal v[pose_reals];
        std::memcpy(v, at, sizeof v);
        if (!all_finite(v, pose_reals)) not_joint_state(joint, "a placement's pose is not finite");
        check_rotation(at, 0);
        out.push_back({reinterpret_cast<Body*>(body)->body_id, at});
    }
}

// A transmission's backlash and wheel state (the engine's ratio and radii
// among it), which it updates at every step.
Ref wheels_of(const Joint& joint) {
    dJointID j = joint.joint_id;
    if (dJointGetType(j) != dJointTypeTransmission) return Ref::own(Py_None);
    Ref wheels = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(wheel_state_size())));
    Writer out(PyBytes_AS_STRING(wheels.get()));
    write_wheels(out, j);
    return Ref::check(Py_BuildValue("(dO)", dJointGetTransmissionBacklash(j), wheels.get()));
}

// The mode a transmission will have once its placements are replayed: its
// last setMode's, or the one it has.
int mode_after(dJointID j, PyObject* held) {
    int mode = dJointGetTransmissionMode(j);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(held); ++i) {
        PyObject* entry = PyTuple_GET_ITEM(held, i);
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(entry, 0), "setMode") != 0) continue;
        PyObject* positional = PyTuple_GET_ITEM(entry, 1);
        PyObject* keywords = PyTuple_GET_ITEM(entry, 2);
        PyObject* given = PyTuple_GET_SIZE(positional) > 0 ? PyTuple_GET_ITEM(positional, 0)
                          : keywords != Py_None ? PyDict_GetItemString(keywords, "mode")
                                                : nullptr;
        long value = given != nullptr && PyLong_Check(given) ? PyLong_AsLong(given) : -1;
        if (value == -1) PyErr_Clear();
        mode = static_cast<int>(value);
    }
    return mode;
}

struct Wheels {
    double backlash = 0;
    const char* record = nullptr;
};

// Checked against the mode the replay will leave (a setMode it refuses
// fails the replay anyway).
Wheels checked_wheels(PyObject* joint, dJointID j, PyObject* item, PyObject* held) {
    Wheels w;
    if (dJointGetType(j) != dJointTypeTransmission) {
        if (item != Py_None) not_joint_state(joint, "a transmission's wheels");
        return w;
    }
    PyObject* record = nullptr;
    if (!PyTuple_Check(item) || !PyArg_ParseTuple(item, "dS", &w.backlash, &record) || !std::isfinite(w.backlash) ||
        PyBytes_GET_SIZE(record) != static_cast<Py_ssize_t>(wheel_state_size())) {
        PyErr_Clear();
        not_joint_state(joint, "a transmission's backlash and wheels");
    }
    w.record = PyBytes_AS_STRING(record);
    Reader in(w.record, wheel_state_size(), "the pickled transmission");
    check_wheels(in, mode_after(j, held), "the pickled joint", 0);
    return w;
}

}  // namespace

void record_joint_placements() {
    auto methods = placing_methods();
    for (std::size_t i = 0; i < methods.size(); ++i) wrap(i, methods[i].type, methods[i].name);
}

Ref reduce_joint(Joint& self) {
    PyObject* joint = reinterpret_cast<PyObject*>(&self);
    if (PyObject_TypeCheck(joint, &ContactJoint::type)) {
        raise(PyExc_TypeError, "cannot pickle a Kavrel.ContactJoint: contact joints are made anew for each step "
                           "(empty their group first)");
    }
    self.handle();
    if (self.placements.get() == Py_False) {
        raise(PyExc_TypeError,
              "cannot pickle this %s: it was placed (attached, anchored, given axes) more than %s times, or a "
              "call that placed it could not be recorded",
              Py_TYPE(joint)->tp_name, most_placements.text);
    }
    PyObject* group = self.group != nullptr ? reinterpret_cast<PyObject*>(self.group) : Py_None;
    Ref arguments = Ref::check(Py_BuildValue("(OO)", self.engine_world.get(), group));
    Ref state = Ref::check(Py_BuildValue("(OONNNNN)", joint_tag().get(), self.placements.get(),
                                         joint_parameters(joint).release(), motor_angles(joint).release(),
                                         feedback_of(self).release(), hidden_of(self).release(),
                                         wheels_of(self).release()));
    return Ref::check(PyTuple_Pack(3, reinterpret_cast<PyObject*>(Py_TYPE(joint)), arguments.get(), state.get()));
}

void setstate_joint(Joint& self, PyObject* state) {
    PyObject* joint = reinterpret_cast<PyObject*>(&self);
    self.handle();
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != 7) not_joint_state(joint, "a tuple of 7 items");
    Ref expected = joint_tag();
    int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(state, 0), expected.get(), Py_EQ);
    if (same < 0) throw_pending();
    if (!same) not_joint_state(joint, "made by another format or engine");
    PyObject* placements = PyTuple_GET_ITEM(state, 1);
    PyObject* parameters = PyTuple_GET_ITEM(state, 2);
    PyObject* angles = PyTuple_GET_ITEM(state, 3);
    PyObject* feedback = PyTuple_GET_ITEM(state, 4);
    const HiddenParameters* hidden = hidden_parameters(self.joint_id);
    double erp = 0, cfm = 0;
    if (hidden != nullptr) {
        // As the world's own ERP and CFM are bounded.
        if (!PyTuple_Check(PyTuple_GET_ITEM(state, 5)) ||
            !PyArg_ParseTuple(PyTuple_GET_ITEM(state, 5), "dd", &erp, &cfm) || !(erp >= 0 && erp <= 1) ||
            !(cfm >= least_cfm.value && cfm <= parameter_limit.value)) {
            PyErr_Clear();
            not_joint_state(joint, "ERP and CFM");
        }
    } else if (PyTuple_GET_ITEM(state, 5) != Py_None) {
        not_joint_state(joint, "ERP and CFM");
    }
    if (placements != Py_None && !PyList_Check(placements)) not_joint_state(joint, "placements");
    if (parameters != Py_None && (!PyTuple_Check(parameters) || PyTuple_GET_SIZE(parameters) != parameter_count * axis_groups)) {
        not_joint_state(joint, "parameters");
    }
    if (angles != Py_None && (!PyTuple_Check(angles) || PyTuple_GET_SIZE(angles) > 3)) not_joint_state(joint, "angles");
    dReal feedback_values[12];
    if (feedback != Py_None) {
        if (!PyBytes_Check(feedback) || PyBytes_GET_SIZE(feedback) != static_cast<Py_ssize_t>(sizeof feedback_values)) {
            not_joint_state(joint, "feedback");
        }
        std::memcpy(feedback_values, PyBytes_AS_STRING(feedback), sizeof feedback_values);
        if (!all_finite(feedback_values, 12)) not_joint_state(joint, "feedback that is not finite");
    }
    // Every placement is checked before the first is replayed.
    Py_ssize_t count = placements == Py_None ? 0 : PyList_GET_SIZE(placements);
    Ref held = Ref::check(placements == Py_None ? PyTuple_New(0) : PyList_AsTuple(placements));
    std::vector<std::vector<Pose>> poses(count);
    std::vector<Pose> now;
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* entry = PyTuple_GET_ITEM(held.get(), i);
        if (!PyTuple_Check(entry) || PyTuple_GET_SIZE(entry) != 4 || !placing_name(joint, PyTuple_GET_ITEM(entry, 0)) ||
            !PyTuple_Check(PyTuple_GET_ITEM(entry, 1)) ||
            (PyTuple_GET_ITEM(entry, 2) != Py_None && !PyDict_Check(PyTuple_GET_ITEM(entry, 2)))) {
            not_joint_state(joint, "a placement");
        }
        placement_poses(joint, PyTuple_GET_ITEM(entry, 3), poses[i]);
    }
    Wheels wheels = checked_wheels(joint, self.joint_id, PyTuple_GET_ITEM(state, 6), held.get());
    // Where the bodies are now, to put them back after.
    std::vector<std::vector<char>> kept;
    for (const auto& list : poses) {
        for (const Pose& p : list) {
            std::vector<char> v(sizeof(dReal) * pose_reals);
            std::memcpy(v.data(), dBodyGetPosition(p.body), 3 * sizeof(dReal));
            std::memcpy(v.data() + 3 * sizeof(dReal), dBodyGetQuaternion(p.body), 4 * sizeof(dReal));
            std::memcpy(v.data() + 7 * sizeof(dReal), dBodyGetRotation(p.body), 12 * sizeof(dReal));
            kept.push_back(std::move(v));
            now.push_back({p.body, nullptr});
        }
    }
    auto put_back = [&] {
        for (std::size_t k = now.size(); k-- > 0;) put_pose(now[k].body, kept[k].data());
    };
    self.placements.set_none();
    try {
        for (Py_ssize_t i = 0; i < count; ++i) {
            PyObject* entry = PyTuple_GET_ITEM(held.get(), i);
            for (const Pose& p : poses[i]) put_pose(p.body, p.at);
            Ref method = Ref::check(PyObject_GetAttr(joint, PyTuple_GET_ITEM(entry, 0)));
            PyObject* keywords = PyTuple_GET_ITEM(entry, 2);
            Ref done = Ref::check(PyObject_Call(method.get(), PyTuple_GET_ITEM(entry, 1),
                                                keywords == Py_None ? nullptr : keywords));
        }
    } catch (...) {
        put_back();
        throw;
    }
    put_back();
    if (parameters != Py_None && has_method(joint, "setParam")) {
        for (int group = 0; group < axis_groups; ++group) {
            for (int p = 0; p < parameter_count; ++p) {
                Ref number = Ref::check(PyLong_FromLong((group << 8) | p));
                call_method(joint, "setParam", number.get(), PyTuple_GET_ITEM(parameters, group * parameter_count + p));
            }
        }
    }
    if (angles != Py_None && PyObject_TypeCheck(joint, &AMotor::type)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(angles); ++i) {
            Ref axis = Ref::check(PyLong_FromSsize_t(i));
            call_method(joint, "setAngle", axis.get(), PyTuple_GET_ITEM(angles, i));
        }
    }
    if (hidden != nullptr) {
        hidden->set(self.joint_id, dParamERP, erp);
        hidden->set(self.joint_id, dParamCFM, cfm);
    }
    if (wheels.record != nullptr) {
        dJointSetTransmissionBacklash(self.joint_id, wheels.backlash);
        Reader in(wheels.record, wheel_state_size(), "the pickled transmission");
        restore_wheels(in, self.joint_id);
    }
    if (feedback != Py_None) {
        call_method(joint, "setFeedback", Py_True);
        dJointFeedback& fb = *self.feedback;
        dReal* parts[] = {fb.f1, fb.t1, fb.f2, fb.t2};
        for (int k = 0; k < 4; ++k) std::copy_n(feedback_values + 3 * k, 3, parts[k]);
    } else if (self.feedback != nullptr) {
        call_method(joint, "setFeedback", Py_False);
    }
}

}  // namespace kavrel::state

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
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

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
constexpr std::array<Placing, 43> placing_methods{{{&Joint::type, "attach"},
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
constexpr std::size_t wrapped_count = placing_methods.size();

struct Wrapped {
    PyMethodDef* original;
    PyMethodDef replacement;
};
Wrapped wrapped[wrapped_count];

// A pose: position, quaternion and rotation (rows of 4), as the engine keeps them.
constexpr int pose_reals = 3 + 4 + 12;

void read_pose(dBodyID b, dReal* v) {
    std::memcpy(v, dBodyGetPosition(b), 3 * sizeof(dReal));
    std::memcpy(v + 3, dBodyGetQuaternion(b), 4 * sizeof(dReal));
    std::memcpy(v + 7, dBodyGetRotation(b), 12 * sizeof(dReal));
}

// Written where the engine keeps it, without telling the body's geoms: the
// pose is put back before anything else looks.
void put_pose(dBodyID b, const char* v) {
    std::memcpy(const_cast<dReal*>(dBodyGetPosition(b)), v, 3 * sizeof(dReal));
    std::memcpy(const_cast<dReal*>(dBodyGetQuaternion(b)), v + 3 * sizeof(dReal), 4 * sizeof(dReal));
    std::memcpy(const_cast<dReal*>(dBodyGetRotation(b)), v + 7 * sizeof(dReal), 12 * sizeof(dReal));
}

bool kept_as_given(PyObject* value) {
    return value == Py_None || PyLong_Check(value) || PyFloat_Check(value) || PyObject_TypeCheck(value, &Body::type);
}

// An argument as plain numbers: the module converts what it is given with
// float() and int(), so these give the engine the same values.
Ref plain(PyObject* value) {
    if (kept_as_given(value)) return Ref::own(value);
    Ref items = Ref::check(PySequence_Tuple(value));
    Py_ssize_t n = PyTuple_GET_SIZE(items.get());
    Ref out = Ref::check(PyTuple_New(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = PyTuple_GET_ITEM(items.get(), i);
        PyTuple_SET_ITEM(out.get(), i, (PyLong_Check(item) ? Ref::own(item) : Ref::check(PyNumber_Float(item))).release());
    }
    return out;
}

// Most joints are placed and dropped without ever being pickled, many of
// them at every step: their records are kept as plain data, in as few bytes
// as they can be, and made Python objects only when the joint is pickled.

// An argument as plain() makes it: held as it comes (None, a number, a body,
// or plain()'s tuple), or, for a tuple or list of up to three floats and ints,
// as their values.
constexpr int most_values = 3;
struct Argument {
    Ref held;  // null when the values stand for it
    unsigned char count = 0;
    unsigned char ints = 0;  // bit k: value k is an int
    union {
        double real;
        long long integer;
    } values[most_values];
};

Argument argument_of(PyObject* value) {
    Argument a;
    if (kept_as_given(value)) {
        a.held = Ref::own(value);
        return a;
    }
    if ((PyTuple_CheckExact(value) || PyList_CheckExact(value)) && PySequence_Fast_GET_SIZE(value) <= most_values) {
        // Reading exact floats and ints runs no Python code, so a list
        // cannot change under the loop.
        PyObject** items = PySequence_Fast_ITEMS(value);
        int n = static_cast<int>(PySequence_Fast_GET_SIZE(value));
        int k = 0;
        for (; k < n; ++k) {
            if (PyFloat_CheckExact(items[k])) {
                a.values[k].real = PyFloat_AS_DOUBLE(items[k]);
                continue;
            }
            if (!PyLong_CheckExact(items[k])) break;
            int overflow = 0;
            a.values[k].integer = PyLong_AsLongLongAndOverflow(items[k], &overflow);
            if (overflow != 0) break;
            a.ints |= 1 << k;
        }
        if (k == n) {
            a.count = static_cast<unsigned char>(n);
            return a;
        }
        a.ints = 0;
    }
    a.held = plain(value);
    return a;
}

Ref python_of(const Argument& a) {
    if (a.held) return Ref::own(a.held.get());
    Ref out = Ref::check(PyTuple_New(a.count));
    for (int k = 0; k < a.count; ++k) {
        PyObject* item =
            a.ints >> k & 1 ? PyLong_FromLongLong(a.values[k].integer) : PyFloat_FromDouble(a.values[k].real);
        PyTuple_SET_ITEM(out.get(), k, Ref::check(item).release());
    }
    return out;
}

// A call's arguments as plain() makes them.  A call with keywords, or with
// more arguments than are held here, keeps them in their Python form.
constexpr int most_arguments = 3;
struct Arguments {
    unsigned char count = 0;  // of `held`, when `positional` is null
    Argument held[most_arguments];
    Ref positional;
    Ref keywords;
};

Arguments arguments_of(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    Arguments a;
    if (kwnames == nullptr && nargs <= most_arguments) {
        a.count = static_cast<unsigned char>(nargs);
        for (Py_ssize_t i = 0; i < nargs; ++i) a.held[i] = argument_of(args[i]);
        return a;
    }
    a.positional = Ref::check(PyTuple_New(nargs));
    for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(a.positional.get(), i, plain(args[i]).release());
    a.keywords = Ref::own(Py_None);
    if (kwnames != nullptr) {
        a.keywords = Ref::check(PyDict_New());
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
            require_ok(PyDict_SetItem(a.keywords.get(), PyTuple_GET_ITEM(kwnames, i), plain(args[nargs + i]).get()));
        }
    }
    return a;
}

Arguments copy_of(const Arguments& from) {
    Arguments to;
    to.count = from.count;
    for (int i = 0; i < from.count; ++i) {
        to.held[i].held = Ref::own(from.held[i].held.get());
        to.held[i].count = from.held[i].count;
        to.held[i].ints = from.held[i].ints;
        std::copy_n(from.held[i].values, most_values, to.held[i].values);
    }
    to.positional = Ref::own(from.positional.get());
    to.keywords = Ref::own(from.keywords.get());
    return to;
}

Py_ssize_t positional_count(const Arguments& a) {
    return a.positional ? PyTuple_GET_SIZE(a.positional.get()) : a.count;
}

Ref first_argument(const Arguments& a) {
    return a.positional ? Ref::own(PyTuple_GET_ITEM(a.positional.get(), 0)) : python_of(a.held[0]);
}

Ref positional_of(const Arguments& a) {
    if (a.positional) return Ref::own(a.positional.get());
    Ref out = Ref::check(PyTuple_New(a.count));
    for (int i = 0; i < a.count; ++i) PyTuple_SET_ITEM(out.get(), i, python_of(a.held[i]).release());
    return out;
}

// A placing call: its method, its arguments, and the joint's bodies (None
// or a Body) with their poses then.  Made in place, so that only what a
// call holds is written (a pose is left unwritten for an absent body).
struct Placement {
    Placement(std::size_t m, Arguments&& given, const Joint& joint)
        : method(static_cast<unsigned char>(m)), arguments(std::move(given)) {
        const Field* of_joint[] = {&joint.body1, &joint.body2};
        for (int k = 0; k < 2; ++k) {
            PyObject* body = of_joint[k]->get();
            bodies[k] = Ref::own(body);
            posed[k] = PyObject_TypeCheck(body, &Body::type) && reinterpret_cast<Body*>(body)->body_id != nullptr;
            if (posed[k]) read_pose(reinterpret_cast<Body*>(body)->body_id, poses[k]);
        }
    }
    // A copy, to make Python objects from: making them may run the collector,
    // and with it code that changes the record.
    Placement(const Placement& p) : method(p.method), arguments(copy_of(p.arguments)) {
        for (int k = 0; k < 2; ++k) {
            bodies[k] = Ref::own(p.bodies[k].get());
            posed[k] = p.posed[k];
            if (posed[k]) std::copy_n(p.poses[k], pose_reals, poses[k]);
        }
    }
    Placement(Placement&&) noexcept = default;
    Placement& operator=(Placement&&) noexcept = default;

    unsigned char method;  // in placing_methods
    bool posed[2];
    Arguments arguments;
    Ref bodies[2];
    dReal poses[2][pose_reals];
};

// (name, positional, keywords, poses), poses being (body1, pose bytes or
// None, body2, pose bytes or None): what the records were kept as before.
Ref entry_of(const Placement& p) {
    Ref positional = positional_of(p.arguments);
    Ref pose[2];
    for (int k = 0; k < 2; ++k) {
        pose[k] = p.posed[k] ? Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(p.poses[k]),
                                                                    sizeof p.poses[k]))
                             : Ref::own(Py_None);
    }
    Ref poses = Ref::check(PyTuple_Pack(4, p.bodies[0].get(), pose[0].get(), p.bodies[1].get(), pose[1].get()));
    PyObject* keywords = p.arguments.keywords ? p.arguments.keywords.get() : Py_None;
    return Ref::check(Py_BuildValue("(sOOO)", placing_methods[p.method].name, positional.get(), keywords, poses.get()));
}

// The Python allocator's blocks: the quickest to have and give back at the
// size of a placement or two.
template <class T>
struct PythonAllocator {
    using value_type = T;
    PythonAllocator() = default;
    template <class U>
    PythonAllocator(const PythonAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        void* p = PyMem_Malloc(n * sizeof(T));
        if (p == nullptr) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, std::size_t) noexcept { PyMem_Free(p); }
    bool operator==(const PythonAllocator&) const noexcept = default;
};

// The owner of a joint's records, in its `placements` field, and in no other
// place.  It is no object the collector tracks (making one for each joint
// made the collector run as often again): the joint's traversal goes through
// it to the bodies and arguments it holds, as the joint's own (module/ref.h).
struct Record {
    PyObject_HEAD
    std::vector<Placement, PythonAllocator<Placement>> calls;
};

int traverse_record(PyObject* self, visitproc visit, void* arg) {
    for (const Placement& p : reinterpret_cast<Record*>(self)->calls) {
        for (int i = 0; i < p.arguments.count; ++i) Py_VISIT(p.arguments.held[i].held.get());
        Py_VISIT(p.arguments.positional.get());
        Py_VISIT(p.arguments.keywords.get());
        Py_VISIT(p.bodies[0].get());
        Py_VISIT(p.bodies[1].get());
    }
    return 0;
}

void dealloc_record(PyObject* self) {
    auto& calls = reinterpret_cast<Record*>(self)->calls;
    std::destroy_at(&calls);
    PyObject_Free(self);
}

PyTypeObject record_type = [] {
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = "Kavrel._Placements";
    type.tp_basicsize = sizeof(Record);
    type.tp_flags = Py_TPFLAGS_DEFAULT;
    type.tp_dealloc = dealloc_record;
    type.tp_traverse = traverse_record;
    return type;
}();

// The joint's record, if it has one (its field may hold None or False).
Record* record_of(const Joint& joint) {
    PyObject* held = joint.placements.get();
    return Py_IS_TYPE(held, &record_type) ? reinterpret_cast<Record*>(held) : nullptr;
}

Record& new_record(Joint& joint) {
    Record* r = static_cast<Record*>(PyObject_Malloc(sizeof(Record)));
    if (r == nullptr) throw std::bad_alloc();
    PyObject_Init(reinterpret_cast<PyObject*>(r), &record_type);
    new (&r->calls) decltype(r->calls)();
    Ref owned = Ref::steal(reinterpret_cast<PyObject*>(r));
    joint.placements.set(owned.get());
    return *r;
}

// Removes the records of an earlier call `name` with the same first argument.
// Making the argument's Python form and comparing may run Python code,
// which may change the records: they are found by index, held by a
// reference, read from a copy, and what goes is moved out first.
void drop_earlier(Joint& joint, const char* name, PyObject* first) {
    Ref holder = Ref::own(joint.placements.get());
    Record* r = record_of(joint);
    if (r == nullptr) return;
    for (std::size_t i = r->calls.size(); i-- > 0;) {
        if (i >= r->calls.size()) continue;
        const Placement& p = r->calls[i];
        if (std::strcmp(placing_methods[p.method].name, name) != 0 || positional_count(p.arguments) == 0) continue;
        Placement copy = p;
        Ref earlier = first_argument(copy.arguments);
        int same = PyObject_RichCompareBool(earlier.get(), first, Py_EQ);
        if (same < 0) throw_pending();
        if (same && i < r->calls.size()) {
            Placement gone = std::move(r->calls[i]);
            r->calls.erase(r->calls.begin() + static_cast<std::ptrdiff_t>(i));
        }
    }
}

void record(Joint& joint, std::size_t method, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if (joint.placements.get() == Py_False) return;
    const Placing& placing = placing_methods[method];
    if (placing.last && nargs > 0 && !joint.placements.is_none()) {
        Ref first = plain(args[0]);
        drop_earlier(joint, placing.name, first.get());
    }
    Record* held = record_of(joint);
    if (held != nullptr && held->calls.size() >= static_cast<std::size_t>(most_placements.value)) {
        // Placed again and again (attached anew at every step, say), it would
        // keep a record without end: it keeps none, and refuses to pickle.
        joint.placements.set(Py_False);
        return;
    }
    // Reading the arguments may run Python code, which may place the joint
    // too: the record is looked up after.
    Arguments given = arguments_of(args, nargs, kwnames);
    if (joint.placements.get() == Py_False) return;
    Record* r = record_of(joint);
    (r != nullptr ? *r : new_record(joint)).calls.emplace_back(method, std::move(given), joint);
}

// The records as pickled: a list of entries, each made from a copy.
Ref placements_state(const Joint& joint) {
    Ref holder = Ref::own(joint.placements.get());
    Record* r = record_of(joint);
    if (r == nullptr) return holder;
    Ref list = Ref::check(PyList_New(0));
    for (std::size_t i = 0; i < r->calls.size(); ++i) {
        Placement p = r->calls[i];
        require_ok(PyList_Append(list.get(), entry_of(p).get()));
    }
    return list;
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
        record(joint, I, args, nargs, kwnames);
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
    for (const Placing& p : placing_methods) {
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
    require_ok(PyType_Ready(&record_type));
    for (std::size_t i = 0; i < wrapped_count; ++i) wrap(i, placing_methods[i].type, placing_methods[i].name);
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
    Ref placements = placements_state(self);
    Ref state = Ref::check(Py_BuildValue("(OONNNNN)", joint_tag().get(), placements.get(),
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
    std::vector<std::array<dReal, pose_reals>> kept;
    for (const auto& list : poses) {
        for (const Pose& p : list) {
            read_pose(p.body, kept.emplace_back().data());
            now.push_back({p.body, nullptr});
        }
    }
    auto put_back = [&] {
        for (std::size_t k = now.size(); k-- > 0;) put_pose(now[k].body, reinterpret_cast<const char*>(kept[k].data()));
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

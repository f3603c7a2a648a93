// World: global simulation parameters, the two steppers and the state of
// many bodies in one call.  A step is refused up front unless the world can
// take it (the engine would end the process otherwise; see step.cpp).
#include "dynamics/world.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>
#include <vector>

#include "dynamics/body.h"
#include "module/buffer.h"
#include "module/engine.h"
#include "module/guards.h"

namespace kavrel {

namespace {

}  // namespace

std::vector<void*> spaces_moved_by_step(const World& world) {
    std::vector<void*> spaces;
    for (Body* body = world.first_body; body != nullptr; body = body->next_in_world) {
        for (dGeomID g = dBodyGetFirstGeom(body->body_id); g != nullptr; g = dBodyGetNextGeom(g)) {
            for (dSpaceID s = dGeomGetSpace(g); s != nullptr; s = dGeomGetSpace(reinterpret_cast<dGeomID>(s))) {
                if (std::find(spaces.begin(), spaces.end(), s) != spaces.end()) break;  // and its holders
                spaces.push_back(s);
            }
        }
    }
    return spaces;
}

namespace {
StepKeep step_keeps[4];
int step_keep_count = 0;
}  // namespace

void add_step_keep(StepKeep keep) noexcept {
    for (int i = 0; i < step_keep_count; ++i) {
        if (step_keeps[i] == keep) return;  // a second import
    }
    if (step_keep_count < static_cast<int>(std::size(step_keeps))) step_keeps[step_keep_count++] = keep;
}

void keep_joints_of(const World& world, std::vector<Ref>& kept) {
    for (int i = 0; i < step_keep_count; ++i) step_keeps[i](world, kept);
    if (world.contacts != nullptr) {
        for (const void* group : world.contacts->groups()) {
            kept.push_back(Ref::own(static_cast<PyObject*>(const_cast<void*>(group))));
        }
    }
}

namespace {

// A step of fewer bodies and contacts takes less time than handing the
// interpreter lock to another thread and back: it keeps the lock.
constexpr std::size_t bodies_released = 16;

bool worth_releasing(const World& world) {
    std::size_t count = world.contacts != nullptr ? world.contacts->count() : 0;
    for (const Body* body = world.first_body; body != nullptr && count < bodies_released; body = body->next_in_world) {
        ++count;
    }
    return count >= bodies_released;
}

template <int (*Stepper)(dWorldID, dReal)>
void step_with(World& self, double stepsize) {
    check_step(self, stepsize, Stepper == &dWorldStep);
    engine::ready_this_thread();
    int stepped;
    try {
        if (!engine::other_threads() || !worth_releasing(self)) {
            stepped = Stepper(self.world_id, stepsize);
        } else {
            self.ready_for_threads();
            // Nothing the step works on is destroyed meanwhile: the joints
            // and groups are kept, the rest waits for the work to end.
            std::vector<Ref> kept;
            keep_joints_of(self, kept);
            engine::ReleasedWork work({self.world_id}, spaces_moved_by_step(self));
            work.run([&] { stepped = Stepper(self.world_id, stepsize); });
        }
    } catch (...) {
        // Whatever state the engine left the world in is never touched again
        // (memory that ran out too: the engine frees a block of the step
        // before it allocates the larger one, and does not check the result).
        engine::mark_failed(self.world_id);
        throw;
    }
    if (!stepped) {
        PyErr_NoMemory();
        throw_pending();
    }
}

// Joints turn a non-finite gravity, ERP or CFM into a non-finite spin,
// which the engine cannot normalise.
void set_gravity(World& self, FiniteVector gravity) {
    dWorldSetGravity(self.handle(), gravity.v[0], gravity.v[1], gravity.v[2]);
}

// The guards of the world's parameters.  Past parameter_limit (and long
// before the largest double, which the module calls Infinity) the solver's
// products overflow and the step aborts.  An ERP outside 0..1 corrects each
// error by more than it is, or away from it: the bodies diverge until a
// dense step aborts.  Two joints that constrain the same motion leave the
// step a singular system unless the CFM regularises it (0 and 1e-300 were
// seen to blow the step up; negative values too).  The engine reads the
// iteration count as unsigned (a negative one would be billions), and a step
// takes time in proportion to it.  The auto-disable thresholds and time and
// the contacts' correcting velocity are compared with what a step computes:
// any number but NaN.
using Bounded = Within<parameter_limit>;
using WorldCFM = Between<least_cfm, parameter_limit>;

// A new world keeps the engine's defaults, but for one value.
void make_world(World& self) {
    self.world_id = dWorldCreate();
    // The module's infinity is the largest finite double, not IEEE infinity.
    dWorldSetContactMaxCorrectingVel(self.world_id, DBL_MAX);
}

Vector impulse_to_force(World& self, double stepsize, Vector impulse) {
    dVector3 force;
    dWorldImpulseToForce(self.handle(), stepsize, impulse.v[0], impulse.v[1], impulse.v[2], force);
    return vector_of(force);
}

// ---------------------------------------------------------------- state in bulk
//
// One kind of state of many bodies in one call: into or out of a
// C-contiguous float64 buffer with a row per body, or as a list of tuples.
// Every body and every row is checked before the first is written, and no
// Python code runs between the checks and the writing: it could destroy a
// body or change the buffer's size.

struct PositionState {
    static constexpr int width = 3;
    static constexpr bool moves = true;
    static const dReal* source(dBodyID b) { return dBodyGetPosition(b); }
    static void read(const dReal* p, double* out) { std::copy_n(p, 3, out); }
    static bool prepare(double*) { return true; }
    static void write(dBodyID b, const double* v) { dBodySetPosition(b, v[0], v[1], v[2]); }
    static constexpr const char* invalid = nullptr;
};

struct QuaternionState {
    static constexpr int width = 4;
    static constexpr bool moves = true;
    static const dReal* source(dBodyID b) { return dBodyGetQuaternion(b); }
    static void read(const dReal* q, double* out) { std::copy_n(q, 4, out); }
    static bool prepare(double* q) { return engine_quaternion(q); }
    static void write(dBodyID b, const double* q) { dBodySetQuaternion(b, q); }
    static constexpr const char* invalid = "its components must be finite and not all zero";
};

struct RotationState {
    static constexpr int width = 9;
    static constexpr bool moves = true;
    static const dReal* source(dBodyID b) { return dBodyGetRotation(b); }
    // Rows of 9, the engine's matrix rows of 4.
    static void read(const dReal* m, double* out) {
        for (int i = 0; i < 9; ++i) out[i] = m[4 * (i / 3) + i % 3];
    }
    static void to_matrix(const double* v, dMatrix3 m) {
        for (int i = 0; i < 9; ++i) m[4 * (i / 3) + i % 3] = v[i];
    }
    static bool prepare(double* v) {
        dMatrix3 m{};
        to_matrix(v, m);
        if (!engine_rotation(m)) return false;
        read(m, v);
        return true;
    }
    static void write(dBodyID b, const double* v) {
        dMatrix3 m{};
        to_matrix(v, m);
        dBodySetRotation(b, m);
    }
    static constexpr const char* invalid = "its entries must be finite and its first two rows independent";
};

template <const dReal* (*Get)(dBodyID), void (*Set)(dBodyID, dReal, dReal, dReal)>
struct VelocityState {
    static constexpr int width = 3;
    static constexpr bool moves = false;
    static const dReal* source(dBodyID b) { return Get(b); }
    static void read(const dReal* v, double* out) { std::copy_n(v, 3, out); }
    static bool prepare(double*) { return true; }
    static void write(dBodyID b, const double* v) { Set(b, v[0], v[1], v[2]); }
    static constexpr const char* invalid = nullptr;
};
using LinearVelState = VelocityState<dBodyGetLinearVel, dBodySetLinearVel>;
using AngularVelState = VelocityState<dBodyGetAngularVel, dBodySetAngularVel>;

// `bodies` as a list or tuple the call holds (the caller's own, when it is
// one).
Ref body_sequence(PyObject* bodies) {
    return Ref::check(PySequence_Fast(bodies, "bodies must be a sequence of Body objects"));
}

// The engine body of item i, a Body of this world; runs no Python code.
dBodyID body_of(World& world, PyObject* item, Py_ssize_t i, bool moves) {
    if (!PyObject_TypeCheck(item, &Body::type)) {
        raise(PyExc_TypeError, "bodies[%zd] must be a Kavrel.Body, not %s", i, Py_TYPE(item)->tp_name);
    }
    Body& body = *reinterpret_cast<Body*>(item);
    dBodyID b = moves ? body.movable_handle() : body.handle();
    if (body.engine_world.get() != reinterpret_cast<PyObject*>(&world)) {
        raise(PyExc_ValueError, "bodies[%zd] is not a body of this world", i);
    }
    return b;
}

// Whether `view` (acquired from `object`, if it exports a buffer) holds
// `count` float64 rows of `width`, for `name`, C-contiguous.  To be written,
// it must; to be read, other buffers are read as rows of numbers, except flat
// ones of other items, which hold no rows.
bool state_rows(const BufferView& view, bool acquired, PyObject* object, const char* name, Py_ssize_t count,
                int width, bool for_writing) {
    const Py_buffer& b = view.view();
    if (!acquired || items_of(b) != Items::float64 || (!for_writing && !PyBuffer_IsContiguous(&b, 'C'))) {
        // Rows of numbers, then: a flat buffer of numbers holds none.
        if (!for_writing && acquired && b.ndim <= 1 && items_of(b) != Items::float64) {
            raise(PyExc_TypeError, "%s must hold float64 items (format 'd') when flat, not format '%s'", name,
                  b.format ? b.format : "B");
        }
        if (!for_writing) return false;
        if (acquired) {
            raise(PyExc_TypeError, "%s must hold float64 items (format 'd'), not format '%s'", name, b.format ? b.format : "B");
        }
        raise(PyExc_TypeError, "%s must be a writable buffer of float64 (format 'd'), not %s", name,
              Py_TYPE(object)->tp_name);
    }
    if (for_writing && !view.writable()) raise(PyExc_TypeError, "%s must be a writable buffer, not read-only", name);
    Py_ssize_t rows;
    if (!rows_of(b, width, rows) || rows != count) {
        raise(PyExc_ValueError, "%s must be C-contiguous of shape (%zd, %d) or (%zd,) for %zd bodies", name, count,
              width, count * width, count);
    }
    return true;
}

// From this many rows on, the engine reads or writes them without the
// interpreter lock; fewer cost less than letting it go.
constexpr Py_ssize_t rows_released = 4096;

template <class Work>
void run_rows(World& self, Py_ssize_t count, bool moves, Work&& work) {
    if (count < rows_released || !engine::other_threads()) return work();
    engine::ReleasedWork released({self.world_id}, moves ? spaces_moved_by_step(self) : std::vector<void*>{});
    released.run(work);
}

template <class State>
Ref get_states(World& self, PyObject* bodies, PyObject* out) {
    constexpr int width = State::width;
    self.handle();
    // Acquiring a buffer and making the sequence may run Python code; nothing
    // after them does until the rows are written.
    BufferView view;
    bool into_buffer = out != Py_None;
    bool acquired = into_buffer && view.acquire(out);
    Ref sequence = body_sequence(bodies);
    Py_ssize_t count = PySequence_Fast_GET_SIZE(sequence.get());
    if (into_buffer) state_rows(view, acquired, out, "out", count, width, true);
    PyObject** items = PySequence_Fast_ITEMS(sequence.get());
    // Every body is checked before the first row is written; the engine's
    // rows are fetched meanwhile, which takes most of the time for many
    // bodies.
    std::vector<const dReal*> sources(count);
    constexpr Py_ssize_t ahead = 8;
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (i + ahead < count) __builtin_prefetch(items[i + ahead]);
        auto* body = reinterpret_cast<Body*>(items[i]);
        bool plain = Py_IS_TYPE(items[i], &Body::type) && body->body_id != nullptr &&
                     body->engine_world.get() == reinterpret_cast<PyObject*>(&self);
        sources[i] = State::source(plain ? body->body_id : body_of(self, items[i], i, false));
        __builtin_prefetch(sources[i]);
    }
    std::vector<double> rows;
    double* target = into_buffer ? static_cast<double*>(view.data()) : (rows.resize(count * width), rows.data());
    run_rows(self, count, false, [&] {
        for (Py_ssize_t i = 0; i < count; ++i) State::read(sources[i], target + i * width);
    });
    if (into_buffer) return Ref::own(out);
    // Tuples are made only now: making them may run the collector, and so
    // Python code.
    Ref list = Ref::check(PyList_New(count));
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyList_SET_ITEM(list.get(), i, tuple_of(target + i * width, width).release());
    }
    return list;
}

template <class State>
void set_states(World& self, PyObject* bodies, PyObject* values) {
    constexpr int width = State::width;
    self.handle();
    std::vector<double> rows;
    // The rows first: converting sequences runs Python code.
    BufferView view;
    bool acquired = view.acquire(values);
    Ref body_list = body_sequence(bodies);
    Py_ssize_t count = PySequence_Fast_GET_SIZE(body_list.get());
    if (state_rows(view, acquired, values, "values", count, width, false)) {
        const double* given = static_cast<const double*>(view.data());
        rows.assign(given, given + count * width);
    } else {
        Ref tuple = Ref::check(PySequence_Tuple(values));
        if (PyTuple_GET_SIZE(tuple.get()) != count) {
            raise(PyExc_ValueError, "values must have a row for each of the %zd bodies, not %zd", count,
                  PyTuple_GET_SIZE(tuple.get()));
        }
        rows.resize(count * width);
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (!numbers_from(PyTuple_GET_ITEM(tuple.get(), i), rows.data() + i * width, width)) throw_pending();
        }
    }
    for (Py_ssize_t i = 0; i < count; ++i) {
        if (!State::prepare(rows.data() + i * width)) {
            raise(PyExc_ValueError, "values[%zd] is not a rotation: %s", i, State::invalid);
        }
    }
    // The bodies now, as they are after that code ran.
    body_list = body_sequence(bodies);
    if (PySequence_Fast_GET_SIZE(body_list.get()) != count) raise(PyExc_ValueError, "bodies changed size meanwhile");
    PyObject** items = PySequence_Fast_ITEMS(body_list.get());
    std::vector<dBodyID> targets(count);
    for (Py_ssize_t i = 0; i < count; ++i) targets[i] = body_of(self, items[i], i, State::moves);
    run_rows(self, count, State::moves, [&] {
        for (Py_ssize_t i = 0; i < count; ++i) State::write(targets[i], rows.data() + i * width);
    });
}

using M = MethodsOf<World>;

PyMethodDef methods[] = {
    M::method<"setGravity", set_gravity, "gravity">(
        "setGravity(gravity)\n\nSet the world's global gravity vector.\n\n"
        "@param gravity: Gravity vector\n@type gravity: 3-sequence of floats"),
    M::method<"getGravity", GetVector<&dWorldGetGravity>::call>(
        "getGravity() -> 3-tuple\n\nReturn the world's global gravity vector as a 3-tuple of floats."),
    M::method<"setERP", Guarded<&dWorldSetERP, Fraction>::call, "erp">(
        "setERP(erp)\n\nSet the global ERP value, that controls how much error correction is\n"
        "performed in each time step. Typical values are in the range 0.1-0.8.\n"
        "The default is 0.2.\n\n@param erp: Global ERP value\n@type erp: float"),
    M::method<"getERP", Engine<&dWorldGetERP>::call>("getERP() -> float\n\nGet the global ERP value."),
    M::method<"setCFM", Guarded<&dWorldSetCFM, WorldCFM>::call, "cfm">(
        "setCFM(cfm)\n\nSet the global CFM (constraint force mixing) value. Typical values are\n"
        "in the range 10E-9 - 1. The default is 10E-5 if single precision is being\n"
        "used, or 10E-10 if double precision is being used.\n\n"
        "@param cfm: Constraint force mixing value\n@type cfm: float"),
    M::method<"getCFM", Engine<&dWorldGetCFM>::call>("getCFM() -> float\n\nGet the global CFM value."),
    M::method<"step", step_with<&dWorldStep>, "stepsize">(
        "step(stepsize)\n\nStep the world. This uses a \"big matrix\" method that takes time on\n"
        "the order of O(m3) and memory on the order of O(m2), where m is the\n"
        "total number of constraint rows. It is the most accurate stepper.\n\n"
        "@param stepsize: Time step, greater than zero\n@type stepsize: float"),
    M::method<"quickStep", step_with<&dWorldQuickStep>, "stepsize">(
        "quickStep(stepsize)\n\nStep the world. This uses an iterative method that takes time on the\n"
        "order of O(m*N) and memory on the order of O(m), where m is the total\n"
        "number of constraint rows and N is the number of iterations. It is\n"
        "faster and less accurate than step().\n\n"
        "@param stepsize: Time step, greater than zero\n@type stepsize: float"),
    M::method<"setQuickStepNumIterations", Guarded<&dWorldSetQuickStepNumIterations, CountUpTo<most_iterations>>::call, "num">(
        "setQuickStepNumIterations(num)\n\nSet the number of iterations that the QuickStep method performs per\n"
        "step. More iterations give a more accurate solution but take longer.\n"
        "The default is 20 iterations.\n\n@param num: Number of iterations\n@type num: int"),
    M::method<"getQuickStepNumIterations", Engine<&dWorldGetQuickStepNumIterations>::call>(
        "getQuickStepNumIterations() -> int\n\nGet the number of iterations that the QuickStep method performs per step."),
    M::method<"setContactMaxCorrectingVel", Guarded<&dWorldSetContactMaxCorrectingVel, NotNaN>::call, "vel">(
        "setContactMaxCorrectingVel(vel)\n\nSet the maximum correcting velocity that contacts are allowed to\n"
        "generate. The default value is infinity (i.e. no limit).\n\n"
        "@param vel: Maximum correcting velocity\n@type vel: float"),
    M::method<"getContactMaxCorrectingVel", Engine<&dWorldGetContactMaxCorrectingVel>::call>(
        "getContactMaxCorrectingVel() -> float\n\nGet the maximum correcting velocity that contacts are allowed to generate."),
    M::method<"setContactSurfaceLayer", Guarded<&dWorldSetContactSurfaceLayer, Bounded>::call, "depth">(
        "setContactSurfaceLayer(depth)\n\nSet the depth of the surface layer around all geometry objects.\n"
        "Contacts are allowed to sink into the surface layer up to the given\n"
        "depth before coming to rest. The default value is zero. Increasing\n"
        "this to some small value (e.g. 0.001) can help prevent jittering\n"
        "problems due to contacts being repeatedly made and broken.\n\n"
        "@param depth: Surface layer depth\n@type depth: float"),
    M::method<"getContactSurfaceLayer", Engine<&dWorldGetContactSurfaceLayer>::call>(
        "getContactSurfaceLayer()\n\nGet the depth of the surface layer around all geometry objects."),
    M::method<"setAutoDisableFlag", Engine<&dWorldSetAutoDisableFlag>::call, "flag">(
        "setAutoDisableFlag(flag)\n\nSet the default auto-disable flag for newly created bodies.\n\n"
        "@param flag: True = Do auto disable\n@type flag: bool"),
    M::method<"getAutoDisableFlag", GetFlag<&dWorldGetAutoDisableFlag>::call>(
        "getAutoDisableFlag() -> bool\n\nGet the default auto-disable flag for newly created bodies."),
    M::method<"setAutoDisableLinearThreshold", Guarded<&dWorldSetAutoDisableLinearThreshold, NotNaN>::call, "threshold">(
        "setAutoDisableLinearThreshold(threshold)\n\nSet the default auto-disable linear threshold for newly created\n"
        "bodies.\n\n@param threshold: Linear threshold\n@type threshold: float"),
    M::method<"getAutoDisableLinearThreshold", Engine<&dWorldGetAutoDisableLinearThreshold>::call>(
        "getAutoDisableLinearThreshold() -> float\n\nGet the default auto-disable linear threshold for newly created bodies."),
    M::method<"setAutoDisableAngularThreshold", Guarded<&dWorldSetAutoDisableAngularThreshold, NotNaN>::call, "threshold">(
        "setAutoDisableAngularThreshold(threshold)\n\nSet the default auto-disable angular threshold for newly created\n"
        "bodies.\n\n@param threshold: Angular threshold\n@type threshold: float"),
    M::method<"getAutoDisableAngularThreshold", Engine<&dWorldGetAutoDisableAngularThreshold>::call>(
        "getAutoDisableAngularThreshold() -> float\n\nGet the default auto-disable angular threshold for newly created bodies."),
    M::method<"setAutoDisableSteps", Engine<&dWorldSetAutoDisableSteps>::call, "steps">(
        "setAutoDisableSteps(steps)\n\nSet the default auto-disable steps for newly created bodies.\n\n"
        "@param steps: Auto disable steps\n@type steps: int"),
    M::method<"getAutoDisableSteps", Engine<&dWorldGetAutoDisableSteps>::call>(
        "getAutoDisableSteps() -> int\n\nGet the default auto-disable steps for newly created bodies."),
    M::method<"setAutoDisableTime", Guarded<&dWorldSetAutoDisableTime, NotNaN>::call, "time">(
        "setAutoDisableTime(time)\n\nSet the default auto-disable time for newly created bodies.\n\n"
        "@param time: Auto disable time\n@type time: float"),
    M::method<"getAutoDisableTime", Engine<&dWorldGetAutoDisableTime>::call>(
        "getAutoDisableTime() -> float\n\nGet the default auto-disable time for newly created bodies."),
    M::method<"getPositions", get_states<PositionState>, "bodies", optional("out", Default::none)>(
        "getPositions(bodies, out=None) -> list of 3-tuples, or out\n\n"
        "Get the positions of many bodies of this world at once.\n\n"
        "Without out, the result is a list of 3-tuples.  With out, a writable\n"
        "C-contiguous buffer of float64 (array.array('d'), a numpy array...)\n"
        "of shape (len(bodies), 3) or (3 * len(bodies),), the positions are\n"
        "written into it, a row per body, and out is returned.\n\n"
        "@param bodies: The bodies\n@type bodies: sequence of Body\n"
        "@param out: Where to write them, or None\n@type out: float64 buffer"),
    M::method<"setPositions", set_states<PositionState>, "bodies", "values">(
        "setPositions(bodies, values)\n\n"
        "Set the positions of many bodies of this world at once.\n\n"
        "values is a C-contiguous float64 buffer of shape (len(bodies), 3)\n"
        "or (3 * len(bodies),), or a sequence of 3-sequences, a row per body.\n"
        "Nothing is set unless every body and every row can be.\n\n"
        "@param bodies: The bodies\n@type bodies: sequence of Body\n"
        "@param values: The positions\n@type values: float64 buffer or sequence of 3-sequences"),
    M::method<"getQuaternions", get_states<QuaternionState>, "bodies", optional("out", Default::none)>(
        "getQuaternions(bodies, out=None) -> list of 4-tuples, or out\n\n"
        "Get the orientations of many bodies as quaternions (w, x, y, z), a\n"
        "row of 4 per body; out as for getPositions()."),
    M::method<"setQuaternions", set_states<QuaternionState>, "bodies", "values">(
        "setQuaternions(bodies, values)\n\n"
        "Set the orientations of many bodies from quaternions (w, x, y, z), a\n"
        "row of 4 per body; values as for setPositions()."),
    M::method<"getRotations", get_states<RotationState>, "bodies", optional("out", Default::none)>(
        "getRotations(bodies, out=None) -> list of 9-tuples, or out\n\n"
        "Get the orientations of many bodies as rotation matrices, a row of 9\n"
        "per body (row-major); out as for getPositions()."),
    M::method<"setRotations", set_states<RotationState>, "bodies", "values">(
        "setRotations(bodies, values)\n\n"
        "Set the orientations of many bodies from rotation matrices, a row of\n"
        "9 per body (row-major); values as for setPositions()."),
    M::method<"getLinearVels", get_states<LinearVelState>, "bodies", optional("out", Default::none)>(
        "getLinearVels(bodies, out=None) -> list of 3-tuples, or out\n\n"
        "Get the linear velocities of many bodies; out as for getPositions()."),
    M::method<"setLinearVels", set_states<LinearVelState>, "bodies", "values">(
        "setLinearVels(bodies, values)\n\n"
        "Set the linear velocities of many bodies; values as for setPositions()."),
    M::method<"getAngularVels", get_states<AngularVelState>, "bodies", optional("out", Default::none)>(
        "getAngularVels(bodies, out=None) -> list of 3-tuples, or out\n\n"
        "Get the angular velocities of many bodies; out as for getPositions()."),
    M::method<"setAngularVels", set_states<AngularVelState>, "bodies", "values">(
        "setAngularVels(bodies, values)\n\n"
        "Set the angular velocities of many bodies; values as for setPositions()."),
    M::method<"impulseToForce", impulse_to_force, "stepsize", "impulse">(
        "impulseToForce(stepsize, impulse) -> 3-tuple\n\nIf you want to apply a linear or angular impulse to a rigid body,\n"
        "instead of a force or a torque, then you can use this function to\n"
        "convert the desired impulse into a force/torque vector before calling\n"
        "the dBodyAdd... function.\n\n"
        "@param stepsize: Time step\n@type stepsize: float\n"
        "@param impulse: Impulse vector\n@type impulse: 3-tuple of floats"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

dWorldID World::handle() const {
    if (world_id == nullptr) raise(PyExc_ValueError, "World has no engine world");
    engine::check_world_free(world_id);
    return world_id;
}

dWorldID World::steppable_handle() const {
    dWorldID w = handle();
    if (engine::has_failed(w)) {
        engine::raise_error("the engine failed inside this world (in a step, or in a collision pass of a space "
                            "holding a geom of one of its bodies): it cannot be stepped again");
    }
    return w;
}

void World::ready_for_threads() {
    if (threading != nullptr) return;
    threading = dThreadingAllocateSelfThreadedImplementation();
    if (threading == nullptr) {
        PyErr_NoMemory();
        throw_pending();
    }
    dWorldSetStepThreadingImplementation(world_id, dThreadingImplementationGetFunctions(threading), threading);
}

void World::destroy(World& self) noexcept {
    // Its groups hold it: none has a joint in it any more.
    delete std::exchange(self.contacts, nullptr);
    if (self.world_id == nullptr) return;
    // The engine world takes its bodies with it: the Body objects that are
    // still alive (a collected cycle may release the world first) lose them.
    for (Body* body = self.first_body; body != nullptr; body = body->next_in_world) {
        if (holds_abandoned_geom(body->body_id)) engine::mark_failed(self.world_id);
    }
    while (Body* body = self.first_body) body->detach();
    dWorldID w = std::exchange(self.world_id, nullptr);
    if (dThreadingImplementationID threading = std::exchange(self.threading, nullptr)) {
        // A failed world keeps its threading object, which it may still use.
        if (!engine::has_failed(w)) {
            engine::destroy_when_safe(
                [](void* w) { dWorldSetStepThreadingImplementation(static_cast<dWorldID>(w), nullptr, nullptr); }, w);
            engine::destroy_when_safe(
                [](void* t) { dThreadingFreeImplementation(static_cast<dThreadingImplementationID>(t)); }, threading);
        }
    }
    engine::destroy_when_safe(
        [](void* w) {
            if (!engine::has_failed(w)) dWorldDestroy(static_cast<dWorldID>(w));
        },
        w);
}

const StepFunction World::create = Step<World, "__new__", make_world>::run;

PyTypeObject World::type = type_of<World>(
    "Dynamics world.\n\nThe world object is a container for rigid bodies and joints.\n\n"
    "Constructor::\n\n  World()\n",
    methods);

}  // namespace kavrel

// Pickling and copying, through the interpreter's own protocol: each class's
// __reduce__ names its class, the arguments that make an empty instance and
// a state tuple, which __setstate__ puts back.  The references between the
// objects are the pickle's own (a body in a world, a geom on a body, a mesh
// shared by two geoms stay so), and the orders the engine steps and collides
// in are rebuilt: a World lists its bodies in the order they were made, a
// Space its geoms in its list's order.
//
// Every state starts with a tag (format version, engine version,
// precision) and is checked before it is applied; a state of another
// format or engine is refused.  Joints pickle by the calls that placed them
// (state/joints.cpp); contact joints, made anew for each step, are refused.
#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <vector>

#include "collision/geom.h"
#include "collision/space.h"
#include "contacts/contact.h"
#include "dynamics/body.h"
#include "dynamics/mass.h"
#include "joints/joint.h"
#include "module/engine.h"
#include "module/limits.h"
#include "state/snapshot.h"

namespace kavrel::state {

namespace {

// Every state starts with this number, through tag(), so a state that carries another value is
// refused. The layouts below are read by position: bump it whenever an item is added, dropped,
// reordered or given another meaning, or an old pickle of the same length would be read as the new
// layout.
constexpr long pickle_format = 3;

// The third item is the width of a real, 8 in a double build and 4 in a single one, so raw reals
// written by one are never read by the other. The cast to int matters: the "i" code takes an int
// from the variable arguments, and sizeof gives a size_t.
Ref tag() { return Ref::check(Py_BuildValue("(lsi)", pickle_format, dODE_VERSION, int{sizeof(dReal)})); }

// The items of a state tuple of class `name`: n of them, the first the tag.
PyObject* const* state_items(PyObject* state, const char* name, Py_ssize_t n) {
    if (!PyTuple_Check(state) || PyTuple_GET_SIZE(state) != n) {
        raise(PyExc_ValueError, "not the pickled state of a Kavrel.%s (a tuple of %zd items)", name, n);
    }
    Ref expected = tag();
    // The whole tag is compared as one tuple, so a difference in format, engine version or real
    // size is enough to refuse. The result is -1 when the comparison itself raised, and that error
    // is passed on as it is.
    int same = PyObject_RichCompareBool(PyTuple_GET_ITEM(state, 0), expected.get(), Py_EQ);
    if (same < 0) throw_pending();
    if (!same) {
        raise(PyExc_ValueError, "the pickled Kavrel.%s was made by another format or engine (%R; this is %R)", name,
              PyTuple_GET_ITEM(state, 0), expected.get());
    }
    return &PyTuple_GET_ITEM(state, 0);
}

// The class is taken from the object and not from the C++ type, so an instance of a subclass is
// made again as that subclass. An empty `state` gives the two-item form, for which pickle and copy
// call no __setstate__. PyTuple_Pack takes its own references, and both Refs still drop theirs on
// return.
Ref reduction(PyObject* self, Ref args, Ref state) {
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (!state) return Ref::check(PyTuple_Pack(2, type, args.get()));
    return Ref::check(PyTuple_Pack(3, type, args.get(), state.get()));
}

// The reals are stored as they lie in memory, which keeps every bit but ties the bytes to the size
// of dReal. The 17 reals of a mass take 136 bytes with doubles and 68 with floats.
Ref reals_bytes(const dReal* v, int n) {
    return Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(v), sizeof(dReal) * n));
}

// n finite reals from a bytes item.
void reals_from(PyObject* item, dReal* out, int n, const char* what) {
    if (!PyBytes_Check(item) || PyBytes_GET_SIZE(item) != static_cast<Py_ssize_t>(sizeof(dReal) * n)) {
        raise(PyExc_ValueError, "the pickled %s must be %d reals as bytes", what, n);
    }
    // Copied byte by byte rather than read through a dReal pointer, since the contents of a bytes
    // object need not be aligned for a dReal.
    std::memcpy(out, PyBytes_AS_STRING(item), sizeof(dReal) * n);
    if (!all_finite(out, n)) raise(PyExc_ValueError, "the pickled %s has a value that is not finite", what);
}

long long_from(PyObject* item, const char* what) {
    if (!PyLong_Check(item)) raise(PyExc_ValueError, "the pickled %s must be an int", what);
    long value = PyLong_AsLong(item);
    // -1 is both a valid value and the error return of PyLong_AsLong, and only PyErr_Occurred
    // tells the two apart. The OverflowError is replaced so that a bad state is reported as a
    // ValueError here too.
    if (value == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        raise(PyExc_ValueError, "the pickled %s is out of range", what);
    }
    return value;
}

void check_dict(PyObject* item, const char* what) {
    if (!PyDict_Check(item)) raise(PyExc_ValueError, "the pickled %s must be a dict", what);
}

// copy.copy hands __setstate__ the very dict that __reduce__ put in the state. Without a copy of
// it, the original and its copy would share one attribute dict, and a change to either would show
// in both. The copy is shallow: the values stay shared.
Ref copied_dict(PyObject* item) { return Ref::check(PyDict_Copy(item)); }

template <class C>
C* instance_or_none(PyObject* item, const char* what) {
    if (item == Py_None) return nullptr;
    if (!PyObject_TypeCheck(item, &C::type)) {
        raise(PyExc_ValueError, "the pickled %s must be a %s or None, not %s", what, C::type.tp_name, Py_TYPE(item)->tp_name);
    }
    return reinterpret_cast<C*>(item);
}

// The setstate functions of bodies, spaces and geoms call this before their first change to the
// engine, so a refusal leaves the object as it was.
void refuse_in_pass() {
    if (engine::in_collision_pass()) raise(PyExc_ValueError, "cannot unpickle into the engine while a collision pass runs");
}

// The Python object the module registered for an engine geom or space.
Ref registered(const void* handle) {
    Ref registry = module_name("_geom_c2py_lut");
    Ref key = identity_of(handle);
    PyObject* found = PyObject_GetItem(registry.get(), key.get());
    if (found == nullptr) {
        PyErr_Clear();
        raise(PyExc_ValueError, "cannot pickle: a geom or space is missing from Kavrel._geom_c2py_lut");
    }
    return Ref::steal(found);
}

// ---------------------------------------------------------------- Mass

constexpr int mass_reals = 1 + 4 + 12;

// The layout is v[0] for the mass, v[1] to v[4] for c and v[5] to v[16] for I. setstate_mass reads
// the same offsets, so the two must change together.
Ref reduce_mass(Mass& self) {
    const dMass& m = self.mass_record;
    dReal v[mass_reals];
    v[0] = m.mass;
    std::copy_n(m.c, 4, v + 1);
    std::copy_n(m.I, 12, v + 5);
    Ref state = Ref::check(PyTuple_Pack(2, tag().get(), reals_bytes(v, mass_reals).get()));
    return reduction(reinterpret_cast<PyObject*>(&self), Ref::check(PyTuple_New(0)), std::move(state));
}

void setstate_mass(Mass& self, PyObject* state) {
    PyObject* const* items = state_items(state, "Mass", 2);
    dReal v[mass_reals];
    reals_from(items[1], v, mass_reals, "mass");
    // Nothing is written to the record before reals_from has accepted all 17 values, so a refused
    // state leaves the Mass as it was.
    dMass& m = self.mass_record;
    m.mass = v[0];
    std::copy_n(v + 1, 4, m.c);
    std::copy_n(v + 5, 12, m.I);
}

// ---------------------------------------------------------------- Contact

// The surface values after the mode, the point, normal, depth and the
// first friction direction.
constexpr int surface_reals = 14;
// 14 + 3 + 3 + 1 + 3 = 24 reals. In the array the surface takes 0 to 13, the point 14 to 16, the
// normal 17 to 19, the depth 20 and the friction direction 21 to 23.
constexpr int contact_reals = surface_reals + 3 + 3 + 1 + 3;

void contact_reals_of(const dContact& c, dReal* v) {
    const dSurfaceParameters& s = c.surface;
    // The order of this list is part of the pickle format. The pointer list in setstate_contact
    // must name the same fields in the same order, or values would land in other fields with
    // nothing to notice it.
    dReal surface[surface_reals] = {s.mu, s.mu2, s.rho, s.rho2, s.rhoN, s.bounce, s.bounce_vel,
                                    s.soft_erp, s.soft_cfm, s.motion1, s.motion2, s.motionN, s.slip1, s.slip2};
    std::copy_n(surface, surface_reals, v);
    std::copy_n(c.geom.pos, 3, v + surface_reals);
    std::copy_n(c.geom.normal, 3, v + surface_reals + 3);
    v[surface_reals + 6] = c.geom.depth;
    std::copy_n(c.fdir1, 3, v + surface_reals + 7);
}

Ref reduce_contact(Contact& self) {
    const dContact& c = self.contact_record;
    dReal v[contact_reals];
    contact_reals_of(c, v);
    // The geoms go into the state as Python objects, not as engine handles, which mean nothing in
    // another process. A geom pickled along with the contact is therefore the one its copy refers
    // to.
    Ref g1 = c.geom.g1 ? registered(c.geom.g1) : Ref::own(Py_None);
    Ref g2 = c.geom.g2 ? registered(c.geom.g2) : Ref::own(Py_None);
    // An "N" item hands its reference to the tuple, hence the release(), while an "O" item is
    // given a reference of its own, hence get(). Mixing the two up would leak an object or free it
    // too early.
    Ref state = Ref::check(Py_BuildValue("(OiNiiOO(ii))", tag().get(), c.surface.mode,
                                         reals_bytes(v, contact_reals).release(), c.geom.side1, c.geom.side2,
                                         g1.get(), g2.get(), self.combine.friction, self.combine.others));
    return reduction(reinterpret_cast<PyObject*>(&self), Ref::check(PyTuple_New(0)), std::move(state));
}

void setstate_contact(Contact& self, PyObject* state) {
    PyObject* const* items = state_items(state, "Contact", 8);
    long mode = long_from(items[1], "contact mode");
    dReal v[contact_reals];
    reals_from(items[2], v, contact_reals, "contact");
    long side1 = long_from(items[3], "contact side"), side2 = long_from(items[4], "contact side");
    // A Python int is read as a long, which is wider than int on many platforms. Without this
    // check the casts further down would silently cut a large mode or side to another value.
    if (mode < INT_MIN || mode > INT_MAX || side1 < INT_MIN || side1 > INT_MAX || side2 < INT_MIN || side2 > INT_MAX) {
        raise(PyExc_ValueError, "the pickled contact has a mode or side out of range");
    }
    GeomObject* g1 = instance_or_none<GeomObject>(items[5], "contact geom");
    GeomObject* g2 = instance_or_none<GeomObject>(items[6], "contact geom");
    int rules[2];
    // The type check comes first because PyArg_ParseTuple expects a tuple. Its own error is
    // cleared so that a malformed item gives the same kind of error as the rest.
    if (!PyTuple_Check(items[7]) || !PyArg_ParseTuple(items[7], "ii", &rules[0], &rules[1])) {
        PyErr_Clear();
        raise(PyExc_ValueError, "the pickled combine rules of a contact must be two ints");
    }
    for (int rule : rules) {
        if (rule < combine_none || rule > combine_geometric) {
            raise(PyExc_ValueError, "the pickled combine rules of a contact are out of range");
        }
    }
    // Both handles are fetched before the first write to the record, so an error from handle()
    // leaves the contact unchanged. From here on there are only plain assignments.
    dGeomID id1 = g1 ? g1->handle() : nullptr;
    dGeomID id2 = g2 ? g2->handle() : nullptr;
    dContact& c = self.contact_record;
    c.surface.mode = static_cast<int>(mode);
    dReal* surface[surface_reals] = {&c.surface.mu, &c.surface.mu2, &c.surface.rho, &c.surface.rho2,
                                     &c.surface.rhoN, &c.surface.bounce, &c.surface.bounce_vel,
                                     &c.surface.soft_erp, &c.surface.soft_cfm, &c.surface.motion1,
                                     &c.surface.motion2, &c.surface.motionN, &c.surface.slip1, &c.surface.slip2};
    for (int i = 0; i < surface_reals; ++i) *surface[i] = v[i];
    std::copy_n(v + surface_reals, 3, c.geom.pos);
    std::copy_n(v + surface_reals + 3, 3, c.geom.normal);
    c.geom.depth = v[surface_reals + 6];
    std::copy_n(v + surface_reals + 7, 3, c.fdir1);
    c.geom.side1 = static_cast<int>(side1);
    c.geom.side2 = static_cast<int>(side2);
    c.geom.g1 = id1;
    c.geom.g2 = id2;
    self.combine = {static_cast<unsigned char>(rules[0]), static_cast<unsigned char>(rules[1])};
}

// A contact that holds an engine surface (a geom's material, a batch's
// template) as Contact.setMode and the setters would have given it.
Ref contact_of(const dSurfaceParameters& engine_surface_values) {
    // The surface is wrapped in a new Contact so that it can travel in a geom's state as an
    // ordinary object, pickled by reduce_contact. The engine contact starts zeroed, so everything
    // but its surface is zero when it is converted.
    Ref object = Ref::check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&Contact::type)));
    dContact engine{};
    engine.surface = engine_surface_values;
    reinterpret_cast<Contact*>(object.get())->contact_record = module_contact(engine);
    return object;
}

// ---------------------------------------------------------------- World

// The world's own parameters, by their getters and setters.
struct Parameter {
    const char* getter;
    const char* setter;
};
// The values are stored by position and without names, so the order and number of rows are part of
// the pickle format. What a getter returns is handed to its setter unchanged as one argument, so
// the two must agree on its form.
constexpr Parameter world_parameters[] = {
    {"getGravity", "setGravity"},
    {"getERP", "setERP"},
    {"getCFM", "setCFM"},
    {"getQuickStepNumIterations", "setQuickStepNumIterations"},
    {"getContactMaxCorrectingVel", "setContactMaxCorrectingVel"},
    {"getContactSurfaceLayer", "setContactSurfaceLayer"},
    {"getAutoDisableFlag", "setAutoDisableFlag"},
    {"getAutoDisableLinearThreshold", "setAutoDisableLinearThreshold"},
    {"getAutoDisableAngularThreshold", "setAutoDisableAngularThreshold"},
    {"getAutoDisableSteps", "setAutoDisableSteps"},
    {"getAutoDisableTime", "setAutoDisableTime"},
};
constexpr Py_ssize_t world_parameter_count = std::size(world_parameters);

// The objects of a world's list (bodies or joints), in the order they were
// made: the list has the newest first.
template <class T>
Ref made_in_order(T* first, T* T::*next) {
    Ref list = Ref::check(PyList_New(0));
    for (T* item = first; item != nullptr; item = item->*next) {
        require_ok(PyList_Append(list.get(), reinterpret_cast<PyObject*>(item)));
    }
    require_ok(PyList_Reverse(list.get()));
    return list;
}
Ref bodies_made(const World& world) { return made_in_order(world.first_body, &Body::next_in_world); }
Ref joints_made(const World& world) { return made_in_order(world.first_joint, &Joint::next_in_world); }

Ref reduce_world(World& self) {
    self.handle();
    if (native_contact_count(self) > 0) {
        raise(PyExc_TypeError, "cannot pickle a Kavrel.World with contact joints from makeContactJoints: they are made "
                           "anew for each step (empty their group first)");
    }
    PyObject* world = reinterpret_cast<PyObject*>(&self);
    Ref parameters = Ref::check(PyTuple_New(world_parameter_count));
    for (Py_ssize_t i = 0; i < world_parameter_count; ++i) {
        // PyTuple_SET_ITEM takes over the reference, hence release(). If a getter raises halfway,
        // the tuple is dropped with its remaining slots still empty, which CPython allows.
        PyTuple_SET_ITEM(parameters.get(), i, call_method(world, world_parameters[i].getter).release());
    }
    // The lists are what makes the bodies again in order: a body names its world as its
    // constructor argument, so loading the list makes each body in the new world, one after the
    // other. The seed is the engine's one random state for the whole process, not a value of this
    // world.
    Ref state = Ref::check(Py_BuildValue("(ONNNk)", tag().get(), parameters.release(), bodies_made(self).release(),
                                         joints_made(self).release(), dRandGetSeed()));
    return reduction(world, Ref::check(PyTuple_New(0)), std::move(state));
}

// The caller must have checked that `parameters` is a tuple of exactly world_parameter_count
// items, since PyTuple_GET_ITEM does not. The loop stops at the first value a setter refuses, with
// the earlier ones already applied.
void set_parameters(PyObject* world, PyObject* parameters) {
    for (Py_ssize_t i = 0; i < world_parameter_count; ++i) {
        call_method(world, world_parameters[i].setter, PyTuple_GET_ITEM(parameters, i));
    }
}

void setstate_world(World& self, PyObject* state) {
    self.handle();
    PyObject* const* items = state_items(state, "World", 5);
    PyObject* parameters = items[1];
    if (!PyTuple_Check(parameters) || PyTuple_GET_SIZE(parameters) != world_parameter_count) {
        raise(PyExc_ValueError, "the pickled world parameters must be a tuple of %zd", world_parameter_count);
    }
    if (!PyList_Check(items[2])) raise(PyExc_ValueError, "the pickled bodies of a world must be a list");
    // By now the bodies of the state have been made in this world by their own constructors, so
    // there is nothing to add, only to compare. copy.copy makes an empty world but passes the
    // original's list, so [] is compared with [a, b] and refused; a world without bodies or joints
    // passes.
    Ref made = bodies_made(self);
    int same = PyObject_RichCompareBool(made.get(), items[2], Py_EQ);
    if (same < 0) throw_pending();
    if (!same) {
        raise(PyExc_ValueError,
              "the pickled bodies are not this world's own, in the order made (a World cannot share its bodies "
              "with a copy: use copy.deepcopy)");
    }
    if (!PyList_Check(items[3])) raise(PyExc_ValueError, "the pickled joints of a world must be a list");
    Ref joints = joints_made(self);
    same = PyObject_RichCompareBool(joints.get(), items[3], Py_EQ);
    if (same < 0) throw_pending();
    if (!same) raise(PyExc_ValueError, "the pickled joints are not this world's own, in the order made");
    long seed = long_from(items[4], "seed");
    if (seed < 0 || !(seed <= most_seed.value)) raise(PyExc_ValueError, "the pickled seed is out of range");
    // The setters check each value: on a scratch world first, so that a
    // refusal changes nothing here.
    Ref scratch = Ref::check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&World::type)));
    set_parameters(scratch.get(), parameters);
    // The same values have just passed on the scratch world, which is dropped on return. The
    // random seed is set last, and for the whole process, so unpickling a world also changes the
    // random sequence that other worlds draw from.
    set_parameters(reinterpret_cast<PyObject*>(&self), parameters);
    dRandSetSeed(static_cast<unsigned long>(seed));
}

// ---------------------------------------------------------------- Body

Ref reduce_body(Body& self) {
    PyObject* body = reinterpret_cast<PyObject*>(&self);
    // A body without an engine body keeps only its attributes. It is made again with None for its
    // world, and the None in its state tells setstate_body to expect no engine body. If it still
    // names a world, that world is gone and there is nothing to make it in.
    if (self.body_id == nullptr) {
        if (!self.world.is_none()) raise(PyExc_TypeError, "cannot pickle a Kavrel.Body whose World is gone");
        Ref state = Ref::check(Py_BuildValue("(OOO)", tag().get(), self.user_attributes.get(), Py_None));
        return reduction(body, Ref::check(Py_BuildValue("(O)", Py_None)), std::move(state));
    }
    dBodyID b = self.body_id;
    // The constructor argument can name one world only. If the engine body lives in another than
    // `world` names, the copy would be made in the wrong one.
    if (self.engine_world.get() != self.world.get()) {
        raise(PyExc_TypeError, "cannot pickle a Kavrel.Body initialised again with another World");
    }
    dMass m;
    dBodyGetMass(b, &m);
    // The mass travels as a Mass object, so reduce_mass defines its layout and setstate_body can
    // hand it straight to setMass. The call may return nullptr; Ref::check on the next line
    // catches that before the pointer is used.
    Mass* mass_object = reinterpret_cast<Mass*>(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&Mass::type)));
    Ref mass = Ref::check(reinterpret_cast<PyObject*>(mass_object));
    mass_object->mass_record = m;
    BodyInfo info = BodyInfo::of(b);
    // The bytes object is made at its final size with its contents unset, and write_body fills it
    // in place. body_size and write_body must therefore agree for the same info, or the record
    // would be cut short or overrun.
    Ref record = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(body_size(info))));
    Writer out(PyBytes_AS_STRING(record.get()));
    write_body(out, info);
    dVector3 finite_axis;
    dBodyGetFiniteRotationAxis(b, finite_axis);
    // The nested group (iidIdd) holds the auto-disable values. This format and the one
    // PyArg_ParseTuple uses in setstate_body describe the same tuple and have to be changed
    // together.
    Ref engine = Ref::check(Py_BuildValue(
        "(NiNi(iidIdd)N)", mass.release(), dBodyGetFiniteRotationMode(b), reals_bytes(finite_axis, 3).release(),
        dBodyGetGravityMode(b), dBodyGetAutoDisableFlag(b), dBodyGetAutoDisableSteps(b), dBodyGetAutoDisableTime(b),
        static_cast<unsigned>(dBodyGetAutoDisableAverageSamplesCount(b)), dBodyGetAutoDisableLinearThreshold(b),
        dBodyGetAutoDisableAngularThreshold(b), record.release()));
    Ref state = Ref::check(Py_BuildValue("(OON)", tag().get(), self.user_attributes.get(), engine.release()));
    return reduction(body, Ref::check(Py_BuildValue("(O)", self.world.get())), std::move(state));
}

void setstate_body(Body& self, PyObject* state) {
    PyObject* const* items = state_items(state, "Body", 3);
    check_dict(items[1], "body attributes");
    PyObject* engine = items[2];
    // The state and the object must agree on whether there is an engine body. A state without one
    // still carries attributes, which are put back before returning.
    if (engine == Py_None) {
        if (self.body_id != nullptr) raise(PyExc_ValueError, "the pickled Body had no engine body, this one has");
        self.user_attributes.set(copied_dict(items[1]).get());
        return;
    }
    dBodyID b = self.handle();
    refuse_in_pass();
    PyObject *mass, *axis, *record;
    int finite_mode, gravity_mode, flag, steps;
    unsigned samples;
    double time, linear, angular;
    // "O!" checks the type of the mass and "S" that the record is bytes, which the PyBytes macros
    // below rely on. The objects it yields are borrowed from the state.
    if (!PyTuple_Check(engine) ||
        !PyArg_ParseTuple(engine, "O!iSi(iidIdd)S", &Mass::type, &mass, &finite_mode, &axis, &gravity_mode, &flag,
                          &steps, &time, &samples, &linear, &angular, &record)) {
        PyErr_Clear();
        raise(PyExc_ValueError, "not the pickled state of a Kavrel.Body");
    }
    dVector3 finite_axis{};
    reals_from(axis, finite_axis, 3, "finite rotation axis");
    // A comparison with NaN is false, so `linear < 0` alone would let NaN through; the isfinite
    // calls are what stop it.
    if (!std::isfinite(time) || !std::isfinite(linear) || !std::isfinite(angular) || linear < 0 || angular < 0 ||
        !(samples <= most_average_samples.value)) {
        raise(PyExc_ValueError, "the pickled auto-disable parameters of a body are out of range");
    }
    // The flag and sample count come from the state, not from the engine body, which does not have
    // them yet. With the flag off the count is taken as 0, whatever the state says.
    BodyInfo info{b, nullptr, flag != 0, flag != 0 ? samples : 0};
    Reader check(PyBytes_AS_STRING(record), static_cast<std::size_t>(PyBytes_GET_SIZE(record)), "the pickled body");
    // The record is read twice: here only to check it, with a second Reader to apply it at the
    // end. A cut, overlong or invalid record is so refused while the body is still untouched.
    check_body(check, info, 0);
    if (!check.at_end()) raise(PyExc_ValueError, "the pickled body state has bytes past its end");
    // The mass is checked as setMass checks it, before anything changes.
    call_method(reinterpret_cast<PyObject*>(&self), "setMass", mass);
    dBodySetFiniteRotationMode(b, finite_mode != 0);
    dBodySetFiniteRotationAxis(b, finite_axis[0], finite_axis[1], finite_axis[2]);
    dBodySetGravityMode(b, gravity_mode != 0);
    // In ODE, turning this flag off also enables the body and resets its steps, time and sample
    // count to the world's values. The flag must therefore be set before those values, or they
    // would be lost.
    dBodySetAutoDisableFlag(b, flag != 0);
    dBodySetAutoDisableSteps(b, steps);
    dBodySetAutoDisableTime(b, time);
    dBodySetAutoDisableAverageSamplesCount(b, samples);
    dBodySetAutoDisableLinearThreshold(b, linear);
    dBodySetAutoDisableAngularThreshold(b, angular);
    Reader in(PyBytes_AS_STRING(record), static_cast<std::size_t>(PyBytes_GET_SIZE(record)), "the pickled body");
    // Applied after the setters, because some of them change state of their own accord, such as
    // the enabled flag and the averaging samples. The record then has the last word.
    restore_body(in, info);
    self.user_attributes.set(copied_dict(items[1]).get());
}

// ---------------------------------------------------------------- refused

// A group is made empty; its joints name it when they are made again.
Ref reduce_group(JointGroup& self) {
    self.handle();
    // The empty Ref stands for no state, so the result has two items and no __setstate__ is
    // needed.
    return reduction(reinterpret_cast<PyObject*>(&self), Ref::check(PyTuple_New(0)), Ref());
}

// ---------------------------------------------------------------- Space

// A space is made again by its kind's constructor, outside any space; its
// state names the space that holds it, its members in its list's order
// (geoms and spaces, the references the pickle's own) and a hash space's
// levels.  A member is made outside its space too and joins it in its own
// state or in its space's, whichever comes first: a pickle may meet a
// member before its space or after, and either order gives the same scene.
// A quadtree files its members in blocks in an order the engine does not
// tell: one that holds any is refused, for its copy would collide them in
// another order.
Ref space_arguments(Space& self, dSpaceID s) {
    PyObject* object = reinterpret_cast<PyObject*>(&self);
    switch (dSpaceGetClass(s)) {
        case dQuadTreeSpaceClass: {
            // made_with keeps the arguments the space was constructed with; for a quadtree these
            // are its centre, extents and depth.
            const auto& m = self.made_with;
            if (dSpaceGetNumGeoms(s) > 0) {
                raise(PyExc_TypeError, "cannot pickle a Kavrel.QuadTreeSpace that holds geoms or spaces: the engine "
                                       "does not tell the order it keeps them in, which its copy would not keep");
            }
            return Ref::check(Py_BuildValue("((ddd)(ddd)iO)", m.center[0], m.center[1], m.center[2], m.extents[0],
                                            m.extents[1], m.extents[2], m.depth, Py_None));
        }
        case dSweepAndPruneSpaceClass: return Ref::check(Py_BuildValue("(iO)", self.made_with.axisorder, Py_None));
        case dSimpleSpaceClass:
        case dHashSpaceClass:
            // SimpleSpace and HashSpace take only the containing space. An object of another class
            // over the same engine kinds takes a leading number as well, 1 for hash and 0 for
            // simple, and without it the copy could be of the wrong kind.
            if (PyObject_TypeCheck(object, &SimpleSpace::type) || PyObject_TypeCheck(object, &HashSpace::type)) {
                return Ref::check(Py_BuildValue("(O)", Py_None));
            }
            return Ref::check(Py_BuildValue("(iO)", dSpaceGetClass(s) == dHashSpaceClass ? 1 : 0, Py_None));
        default: raise(PyExc_TypeError, "cannot pickle a space of engine class %d", dSpaceGetClass(s));
    }
}

Ref reduce_space(Space& self) {
    dSpaceID s = self.handle();
    Ref arguments = space_arguments(self, s);
    file_moved(s);
    int count = dSpaceGetNumGeoms(s);
    Ref members = Ref::check(PyList_New(count));
    // The list takes over each reference. If registered() raises halfway, the list is freed with
    // the remaining slots empty, which CPython handles.
    for (int i = 0; i < count; ++i) PyList_SET_ITEM(members.get(), i, registered(dSpaceGetGeom(s, i)).release());
    Ref levels = Ref::own(Py_None);
    if (dSpaceGetClass(s) == dHashSpaceClass) levels = call_method(reinterpret_cast<PyObject*>(&self), "getLevels");
    Ref state = Ref::check(PyTuple_Pack(4, tag().get(), self.space.get(), members.get(), levels.get()));
    return reduction(reinterpret_cast<PyObject*>(&self), std::move(arguments), std::move(state));
}

constexpr const char* not_own =
    "the pickled members are not this space's own (a geom or space is in one space only: use copy.deepcopy)";

// A member of a space as pickled: its engine geom, and whether it can join
// the space as Space.add would let it.
struct Joining {
    dGeomID id = nullptr;
    PyObject* object = nullptr;
};

Joining joining(PyObject* item, dSpaceID s) {
    Joining m{nullptr, item};
    if (PyObject_TypeCheck(item, &Space::type)) {
        dSpaceID inner = reinterpret_cast<Space*>(item)->space_id;
        // A space that holds s, or s itself, would hold itself.
        for (dSpaceID up = s; inner != nullptr && up != nullptr; up = dGeomGetSpace(reinterpret_cast<dGeomID>(up))) {
            if (up == inner) raise(PyExc_ValueError, "a pickled space holds itself");
        }
        m.id = reinterpret_cast<dGeomID>(inner);
    } else if (PyObject_TypeCheck(item, &GeomObject::type)) {
        auto* geom = reinterpret_cast<GeomObject*>(item);
        if (geom->first_holder != nullptr) {
            raise(PyExc_ValueError, "a pickled geom of a space is encapsulated by a GeomTransform");
        }
        m.id = geom->geom_id;
    }
    // Reached with a null id by an item that is neither a geom nor a space, and by one whose
    // engine object is gone.
    if (m.id == nullptr) raise(PyExc_ValueError, "%s", not_own);
    dSpaceID in = dGeomGetSpace(m.id);
    // A member may be in no space yet or already in s; in any other space it is refused. This is
    // what stops copy.copy of a filled space, whose list names the original's members.
    if (in != nullptr && in != s) raise(PyExc_ValueError, "%s", not_own);
    return m;
}

// A member's own state names the space it is in (or None): it joins it
// unless it is there already; checked before anything changes.
Space* space_to_join(PyObject* item, PyObject* member) {
    Space* space = instance_or_none<Space>(item, "space of a geom or space");
    dSpaceID target = space != nullptr ? space->handle() : nullptr;
    // With a pickled None the target is nullptr, so a member outside any space counts as already
    // in place, while joining() refuses one that is in a space. A nullptr result means there is
    // nothing to join, and otherwise the caller calls add once its own changes are done.
    if (dGeomGetSpace(joining(member, target).id) == target) return nullptr;
    engine::check_unlocked(target, "cannot unpickle into a space while it is being collided");
    return space;
}

void setstate_space(Space& self, PyObject* state) {
    dSpaceID s = self.handle();
    PyObject* const* items = state_items(state, "Space", 4);
    PyObject* list = items[2];
    if (!PyList_Check(list)) raise(PyExc_ValueError, "%s", not_own);
    bool hash = dSpaceGetClass(s) == dHashSpaceClass;
    PyObject* levels = items[3];
    long low = 0, high = 0;
    // The two conditions are tied: a hash space needs a tuple of two and any other kind needs
    // None. The second half only looks at `levels` as a tuple once it is known to be one.
    if (hash != (levels != Py_None) || (hash && (!PyTuple_Check(levels) || PyTuple_GET_SIZE(levels) != 2))) {
        raise(PyExc_ValueError, "the pickled levels of a space must be two ints for a hash space, None for another");
    }
    if (hash) {
        low = long_from(PyTuple_GET_ITEM(levels, 0), "level of a hash space");
        high = long_from(PyTuple_GET_ITEM(levels, 1), "level of a hash space");
        if (low <= INT_MIN || high > INT_MAX || low > high) {
            raise(PyExc_ValueError, "the pickled levels of a hash space are out of range or minlevel > maxlevel");
        }
    }
    refuse_in_pass();
    engine::check_unlocked(s, "cannot unpickle into a space while it is being collided");
    // Only finds out whether to join; the add itself waits until the whole list has been checked.
    Space* parent = space_to_join(items[1], reinterpret_cast<PyObject*>(&self));
    std::vector<dGeomID> order;
    std::vector<PyObject*> joiners;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
        Joining m = joining(PyList_GET_ITEM(list, i), s);
        order.push_back(m.id);
        if (dGeomGetSpace(m.id) == nullptr) joiners.push_back(m.object);
    }
    // A sorted copy puts equal handles side by side, where adjacent_find sees them. `order` itself
    // must keep the pickled order for reorder_space.
    std::vector<dGeomID> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
        raise(PyExc_ValueError, "a pickled member is twice in its space");
    }
    // Each listed member is either in s or a joiner, and none is listed twice, so equal counts
    // mean the list names everything s holds. If s holds 3 and the list has 4 with 2 joiners, then
    // 4 is not 3 + 2: something in s is missing from the list, and reorder_space would get an
    // incomplete order.
    if (order.size() != static_cast<std::size_t>(dSpaceGetNumGeoms(s)) + joiners.size()) raise(PyExc_ValueError, "%s", not_own);
    PyObject* space = reinterpret_cast<PyObject*>(&self);
    if (parent != nullptr) call_method(reinterpret_cast<PyObject*>(parent), "add", space);
    for (PyObject* member : joiners) call_method(space, "add", member);
    // Checked by the setter as any setLevels is.
    if (hash) {
        Ref minlevel = Ref::check(PyLong_FromLong(low)), maxlevel = Ref::check(PyLong_FromLong(high));
        call_method(space, "setLevels", minlevel.get(), maxlevel.get());
    }
    // Done after all the adds, since members may have joined at different times and in another
    // order. A quadtree is left alone, as it has no single list to put in order.
    if (dSpaceGetClass(s) != dQuadTreeSpaceClass) reorder_space(s, order);
}

// ---------------------------------------------------------------- geoms

// The arguments that make a geom of its kind and shape, outside any space.
Ref geom_arguments(GeomObject& self) {
    dGeomID g = self.handle();
    PyObject* space = Py_None;
    // The tuple has to match the constructor of each kind, and the space is not always first: a
    // mesh and a heightfield take it second, a convex last. Each static_cast to a derived class
    // relies on the engine class just switched on.
    switch (dGeomGetClass(g)) {
        case dSphereClass: return Ref::check(Py_BuildValue("(Od)", space, dGeomSphereGetRadius(g)));
        case dBoxClass: {
            dVector3 lengths;
            dGeomBoxGetLengths(g, lengths);
            return Ref::check(Py_BuildValue("(O(ddd))", space, lengths[0], lengths[1], lengths[2]));
        }
        case dPlaneClass: {
            dVector4 p;
            dGeomPlaneGetParams(g, p);
            return Ref::check(Py_BuildValue("(O(ddd)d)", space, p[0], p[1], p[2], p[3]));
        }
        case dCapsuleClass: {
            dReal radius, length;
            dGeomCapsuleGetParams(g, &radius, &length);
            return Ref::check(Py_BuildValue("(Odd)", space, radius, length));
        }
        case dCylinderClass: {
            dReal radius, length;
            dGeomCylinderGetParams(g, &radius, &length);
            return Ref::check(Py_BuildValue("(Odd)", space, radius, length));
        }
        case dRayClass: return Ref::check(Py_BuildValue("(Od)", space, dGeomRayGetLength(g)));
        case dGeomTransformClass: return Ref::check(Py_BuildValue("(O)", space));
        case dTriMeshClass:
            return Ref::check(Py_BuildValue("(OO)", static_cast<GeomTriMesh&>(self).data.get(), space));
        case dHeightfieldClass: {
            HeightfieldMade m = heightfield_made(g);
            const std::vector<double>& h = *m.heights;
            // The heights are one flat run, row after row. With 12 heights and 4 columns there are
            // 3 rows, and row 2 starts at index 8.
            Py_ssize_t rows = static_cast<Py_ssize_t>(h.size()) / m.columns;
            Ref grid = Ref::check(PyList_New(rows));
            for (Py_ssize_t r = 0; r < rows; ++r) PyList_SET_ITEM(grid.get(), r, tuple_of(&h[r * m.columns], m.columns).release());
            return Ref::check(Py_BuildValue("(OOdddddO)", grid.get(), space, m.width, m.depth, m.scale, m.offset,
                                            m.thickness, m.wrapped ? Py_True : Py_False));
        }
        case dConvexClass: {
            ConvexMade m = convex_made(g);
            // A plane is four numbers and a point three, so both counts come from the array sizes.
            // The number of faces is taken from the planes because the polygons vary in length.
            std::size_t faces = m.planes->size() / 4, points = m.points->size() / 3;
            Ref planes = Ref::check(PyList_New(static_cast<Py_ssize_t>(faces)));
            Ref polygons = Ref::check(PyList_New(static_cast<Py_ssize_t>(faces)));
            Ref corners = Ref::check(PyList_New(static_cast<Py_ssize_t>(points)));
            for (std::size_t p = 0; p < points; ++p) PyList_SET_ITEM(corners.get(), p, tuple_of(&(*m.points)[3 * p], 3).release());
            // The polygons lie in one run, each as its corner count followed by that many point
            // indices. From 3, 0, 1, 2, 4, 0, 2, 3, 5 the first face reads (0, 1, 2) and the
            // second (0, 2, 3, 5). `at` moves past every number read, so each face must be read in
            // full before the next.
            const unsigned* at = m.polygons->data();
            for (std::size_t f = 0; f < faces; ++f) {
                PyList_SET_ITEM(planes.get(), f, tuple_of(&(*m.planes)[4 * f], 4).release());
                unsigned count = *at++;
                Ref polygon = Ref::check(PyTuple_New(count));
                for (unsigned k = 0; k < count; ++k) PyTuple_SET_ITEM(polygon.get(), k, to_python(static_cast<int>(*at++)).release());
                PyList_SET_ITEM(polygons.get(), f, polygon.release());
            }
            return Ref::check(Py_BuildValue("(OOOO)", corners.get(), planes.get(), polygons.get(), space));
        }
        default: raise(PyExc_TypeError, "cannot pickle a geom of engine class %d", dGeomGetClass(g));
    }
}

// What a kind keeps beyond its shape: a ray the direction it was given, a
// transform its geom and mode.
Ref geom_extra(GeomObject& self) {
    dGeomID g = self.geom_id;
    if (dGeomGetClass(g) == dRayClass) return reals_bytes(static_cast<GeomRay&>(self).extra.given, 3);
    if (dGeomGetClass(g) == dGeomTransformClass) {
        auto& transform = static_cast<GeomTransform&>(self);
        Ref info = call_method(reinterpret_cast<PyObject*>(&self), "getInfo");
        return Ref::check(Py_BuildValue("(OO)", transform.geom.get(), info.get()));
    }
    return Ref::own(Py_None);
}

Ref reduce_geom(GeomObject& self) {
    dGeomID g = self.handle();
    Ref arguments = geom_arguments(self);
    // A placeable geom without a body has a pose of its own.
    Ref pose = Ref::own(Py_None);
    // A plane has no position in ODE and must not be asked for one. With a body, the geom's
    // position follows the body, whose own state carries it.
    if (dGeomGetClass(g) != dPlaneClass && dGeomGetBody(g) == nullptr) {
        dReal v[15];
        std::copy_n(dGeomGetPosition(g), 3, v);
        std::copy_n(dGeomGetRotation(g), 12, v + 3);
        pose = reals_bytes(v, 15);
    }
    const dSurfaceParameters* material = material_of(g);
    Ref kept = material != nullptr ? contact_of(*material) : Ref::own(Py_None);
    // Ten items, and setstate_geom reads them by position: tag, space, body, pose, category bits,
    // collide bits, enabled, attributes, the kind's extra and the material.
    Ref state = Ref::check(Py_BuildValue("(OOOOkkiONO)", tag().get(), self.space.get(), self.body.get(), pose.get(),
                                         dGeomGetCategoryBits(g), dGeomGetCollideBits(g), dGeomIsEnabled(g),
                                         self.attributes.get(), geom_extra(self).release(), kept.get()));
    return reduction(reinterpret_cast<PyObject*>(&self), std::move(arguments), std::move(state));
}

// The rotation part of a pose, rows of 4: orthonormal, as the engine keeps it.
void check_pose_rotation(const dReal* R) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Takes the dot product of every two rows: 1 for a row with itself, 0 for two
            // different ones, within the tolerance. The fourth real of each row is padding and is
            // not looked at. Written as !(x <= limit) so that a NaN, which overflowing products
            // can give, is refused too.
            double dot = R[4 * r] * R[4 * c] + R[4 * r + 1] * R[4 * c + 1] + R[4 * r + 2] * R[4 * c + 2];
            if (!(std::fabs(dot - (r == c ? 1 : 0)) <= rotation_tolerance.value)) {
                raise(PyExc_ValueError, "the pickled pose of a geom has a rotation that is not one");
            }
        }
    }
}

void setstate_geom(GeomObject& self, PyObject* state) {
    dGeomID g = self.handle();
    // Steps past the tag, so the indices here are one lower than in the tuple: items[0] is the
    // space, items[1] the body, items[2] the pose and items[8] the material.
    PyObject* const* items = state_items(state, "GeomObject", 10) + 1;
    Body* body = instance_or_none<Body>(items[1], "body of a geom");
    dReal pose[15];
    bool posed = items[2] != Py_None;
    if (posed) {
        reals_from(items[2], pose, 15, "pose of a geom");
        check_pose_rotation(pose + 3);
    }
    unsigned long bits[2];
    for (int i = 0; i < 2; ++i) {
        if (!PyLong_Check(items[3 + i])) raise(PyExc_ValueError, "the pickled bits of a geom must be ints");
        bits[i] = PyLong_AsUnsignedLong(items[3 + i]);
        // The largest unsigned long is both the error return and a common value, namely all bits
        // set, so PyErr_Occurred has to decide.
        if (bits[i] == static_cast<unsigned long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            raise(PyExc_ValueError, "the pickled bits of a geom are out of range");
        }
    }
    long enabled = long_from(items[5], "enabled flag of a geom");
    check_dict(items[6], "geom attributes");
    PyObject* extra = items[7];
    dVector3 given{};
    GeomObject* held = nullptr;
    long info = 0;
    // The kind comes from the new geom and not from the state, and it decides how `extra` is read:
    // a ray needs the bytes of a direction, a transform a pair of geom and mode, and any other
    // kind None.
    int kind = dGeomGetClass(g);
    if (kind == dRayClass) {
        reals_from(extra, given, 3, "direction of a ray");
    } else if (kind == dGeomTransformClass) {
        PyObject* inner;
        if (!PyTuple_Check(extra) || !PyArg_ParseTuple(extra, "Ol", &inner, &info) || (info != 0 && info != 1)) {
            PyErr_Clear();
            raise(PyExc_ValueError, "not the pickled state of a Kavrel.GeomTransform");
        }
        held = instance_or_none<GeomObject>(inner, "geom of a transform");
    } else if (extra != Py_None) {
        raise(PyExc_ValueError, "not the pickled state of a %s", Py_TYPE(reinterpret_cast<PyObject*>(&self))->tp_name);
    }
    // In ODE, moving a geom that has a body moves the body with it, so a pose applied to such a
    // geom would shift the body and everything else on it.
    if (posed && body != nullptr) raise(PyExc_ValueError, "the pickled geom has both a body and a pose of its own");
    // Checked as setMaterial checks it, before anything changes.
    Contact* material = instance_or_none<Contact>(items[8], "material of a geom");
    if (material != nullptr) engine_surface(material->contact_record);
    refuse_in_pass();
    PyObject* geom = reinterpret_cast<PyObject*>(&self);
    Space* space = space_to_join(items[0], geom);
    if (held != nullptr) call_method(geom, "setGeom", reinterpret_cast<PyObject*>(held));
    // Checked by the setter as any setBody is.
    if (body != nullptr || !self.body.is_none()) call_method(geom, "setBody", items[1]);
    if (kind == dGeomTransformClass) {
        Ref mode = Ref::check(PyLong_FromLong(info));
        call_method(geom, "setInfo", mode.get());
    }
    if (posed) {
        dGeomSetPosition(g, pose[0], pose[1], pose[2]);
        dGeomSetRotation(g, pose + 3);
    }
    if (kind == dRayClass) std::copy_n(given, 3, static_cast<GeomRay&>(self).extra.given);
    dGeomSetCategoryBits(g, bits[0]);
    dGeomSetCollideBits(g, bits[1]);
    if (enabled) {
        dGeomEnable(g);
    } else {
        dGeomDisable(g);
    }
    self.attributes.set(copied_dict(items[6]).get());
    set_material(g, material);
    // Joining the space is the last step, after the body, the pose and the bits are in place. The
    // list order this gives does not matter, as the space's own state sets it.
    if (space != nullptr) call_method(reinterpret_cast<PyObject*>(space), "add", geom);
}

// ---------------------------------------------------------------- TriMeshData

Ref reduce_mesh_data(TriMeshData& self) {
    const MeshArrays& a = self.arrays;
    Ref state;
    // A mesh that was never built is stored with None for both lists, which tells it apart from a
    // mesh with empty lists.
    if (a.vertices == nullptr) {
        state = Ref::check(Py_BuildValue("(OOO)", tag().get(), Py_None, Py_None));
    } else {
        Ref vertices = Ref::check(PyList_New(a.vertex_count));
        for (int i = 0; i < a.vertex_count; ++i) {
            // The vertices are stored four reals apart, of which the fourth is padding: vertex 2
            // starts at index 8 and only indices 8 to 10 are kept.
            PyList_SET_ITEM(vertices.get(), i, tuple_of(a.vertices + 4 * i, 3).release());
        }
        Ref faces = Ref::check(PyList_New(a.face_count));
        for (int i = 0; i < a.face_count; ++i) {
            const dTriIndex* f = a.faces + 3 * i;
            // The slot is filled before the result is checked. That is allowed because an empty
            // slot is valid in a list being dropped, and throw_pending then raises the error.
            PyList_SET_ITEM(faces.get(), i,
                            Py_BuildValue("(kkk)", static_cast<unsigned long>(f[0]), static_cast<unsigned long>(f[1]),
                                          static_cast<unsigned long>(f[2])));
            if (PyList_GET_ITEM(faces.get(), i) == nullptr) throw_pending();
        }
        state = Ref::check(PyTuple_Pack(3, tag().get(), vertices.get(), faces.get()));
    }
    return reduction(reinterpret_cast<PyObject*>(&self), Ref::check(PyTuple_New(0)), std::move(state));
}

void setstate_mesh_data(TriMeshData& self, PyObject* state) {
    PyObject* const* items = state_items(state, "TriMeshData", 3);
    // Nothing was built, so nothing is built now. If only one of the two is None the state goes on
    // to build like any other arguments.
    if (items[1] == Py_None && items[2] == Py_None) return;
    // Checked by build as any build is.
    call_method(reinterpret_cast<PyObject*>(&self), "build", items[1], items[2]);
}

}  // namespace

}  // namespace kavrel::state

namespace kavrel {

namespace {

constexpr const char* reduce_doc =
    "__reduce__() -> (class, arguments, state)\n\nFor pickle and copy: what makes the object again.";
constexpr const char* setstate_doc =
    "__setstate__(state)\n\nFor pickle and copy: put back the state __reduce__() gave.";

// Each class gets a method table of its own, because the functions are template arguments. The
// table is static, as Python keeps pointers into it for as long as the type lives, and the row of
// nulls is the end mark Python looks for.
template <class C, auto Reduce, auto SetState>
struct Pickled {
    static inline PyMethodDef methods[] = {
        MethodsOf<C>::template method<"__reduce__", Reduce>(reduce_doc),
        MethodsOf<C>::template method<"__setstate__", SetState, "state">(setstate_doc),
        {nullptr, nullptr, 0, nullptr},
    };
    static constexpr ClassExtension extension{&C::type, methods};
};

// A class made again without a state.
template <class C, auto Reduce>
struct ReducedOnly {
    static inline PyMethodDef methods[] = {
        MethodsOf<C>::template method<"__reduce__", Reduce>(reduce_doc),
        {nullptr, nullptr, 0, nullptr},
    };
    static constexpr ClassExtension extension{&C::type, methods};
};

}  // namespace

// One row per base class is enough: the concrete geoms, spaces and joints inherit the methods,
// reduction() names the actual class, and for geoms and spaces the engine's class number selects
// the arguments. The rows are copies, but each still points at the static method table of its
// template.
const ClassExtension pickle_extensions[] = {
    Pickled<Mass, state::reduce_mass, state::setstate_mass>::extension,
    Pickled<Contact, state::reduce_contact, state::setstate_contact>::extension,
    Pickled<World, state::reduce_world, state::setstate_world>::extension,
    Pickled<Body, state::reduce_body, state::setstate_body>::extension,
    ReducedOnly<JointGroup, state::reduce_group>::extension,
    Pickled<Joint, state::reduce_joint, state::setstate_joint>::extension,
    Pickled<Space, state::reduce_space, state::setstate_space>::extension,
    Pickled<GeomObject, state::reduce_geom, state::setstate_geom>::extension,
    Pickled<TriMeshData, state::reduce_mesh_data, state::setstate_mesh_data>::extension,
};
const std::size_t pickle_extension_count = std::size(pickle_extensions);

}  // namespace kavrel


// Module initialisation: the namespace of Kavrel, built once at import.  It
// knows every class, so it sits above the subsystems.
//
// The published constants are the module's own numbering.  This engine
// release numbers joint parameters and contact modes differently (it added
// parameters and mode bits since), so code that hands them to the engine
// translates them.
#include <cfloat>
#include <utility>

#include "batch/batch.h"
#include "collision/geom.h"
#include "collision/space.h"
#include "contacts/contact.h"
#include "dynamics/body.h"
#include "dynamics/mass.h"
#include "dynamics/world.h"
#include "joints/joint.h"
#include "module/classes.h"
#include "module/defaults.h"
#include "module/engine.h"
#include "module/extensions.h"
#include "state/snapshot.h"

namespace kavrel {

namespace {

// Both refusals come before the engine is touched, so a refused call leaves it as it was: a
// collision pass and a step in another thread are still using the engine that this would close.
void close_ode() {
    if (engine::in_collision_pass()) raise(PyExc_ValueError, "cannot close the engine while a collision pass runs");
    if (engine::works_released != 0) raise(PyExc_ValueError, "cannot close the engine while another thread steps a world");
    if (!engine::close_and_reopen()) {
        PyErr_SetString(PyExc_MemoryError, "the engine could not be initialised again");
        throw_pending();
    }
}

// The interpreter reads this table up to the row of nulls. A function object keeps a pointer into
// its row, not a copy, so the table needs static storage. The template arguments of a row give the
// Python name, the C++ function and the parameter names in order; one wrapped in optional() may be
// left out, so getContacts() takes three to five arguments.
PyMethodDef module_functions[] = {
    MethodsOf<ModuleScope>::method<"collide", collide, "geom1", "geom2">(
        "collide(geom1, geom2) -> contacts\n\nGenerate contact information for two objects.\n\n"
        "Given two geometry objects that potentially touch (geom1 and geom2),\n"
        "generate contact information for them. Internally, this just calls\n"
        "the correct class-specific collision functions for geom1 and geom2.\n\n"
        "[flags specifies how contacts should be generated if the objects\n"
        "touch. Currently the lower 16 bits of flags specifies the maximum\n"
        "number of contact points to generate. If this number is zero, this\n"
        "function just pretends that it is one - in other words you can not\n"
        "ask for zero contacts. All other bits in flags must be zero. In\n"
        "the future the other bits may be used to select other contact\n"
        "generation strategies.]\n\n"
        "If the objects touch, this returns a list of Contact objects,\n"
        "otherwise it returns an empty list.\n\n"
        "@param geom1: First Geom\n@type geom1: GeomObject\n"
        "@param geom2: Second Geom\n@type geom2: GeomObject\n"
        "@returns: List of contacts\n@rtype: list of Contact objects"),
    MethodsOf<ModuleScope>::method<"collide2", collide2, "geom1", "geom2", "arg", "callback">(
        "collide2(geom1, geom2, arg, callback)\n\nCall a callback function for the pairs of geoms that may touch,\n"
        "one from geom1 and one from geom2, where each is a geom or a space\n"
        "(a space stands for the geoms in it).  The callback takes the\n"
        "arguments of a Space.collide() callback:\n\n"
        "def NearCallback(arg, geom1, geom2):\n\n"
        "Two geoms are handed to the callback as they are; a space's geoms\n"
        "are not collided with each other (collide the space for that).\n"
        "This is how a near callback descends into a space it is handed:\n\n"
        "  def near(arg, g1, g2):\n"
        "      if g1.isSpace() or g2.isSpace():\n"
        "          Kavrel.collide2(g1, g2, arg, near)\n"
        "      else:\n"
        "          contacts = Kavrel.collide(g1, g2)\n\n"
        "@param geom1: First geom or space\n@type geom1: GeomObject or Space\n"
        "@param geom2: Second geom or space\n@type geom2: GeomObject or Space\n"
        "@param arg: A user argument that is passed to the callback function\n"
        "@param callback: Callback function\n@type callback: callable"),
    MethodsOf<ModuleScope>::method<"areConnected", are_connected, "body1", "body2">(
        "areConnected(body1, body2) -> bool\n\nWhether a joint (of any kind, enabled or not) joins the two bodies.\n"
        "A near callback skips such pairs, whose joint already keeps them apart."),
    MethodsOf<ModuleScope>::method<"areConnectedExcluding", are_connected_excluding, "body1", "body2", "kind">(
        "areConnectedExcluding(body1, body2, kind) -> bool\n\nWhether a joint of a kind other than kind (a joint class, such as\n"
        "ContactJoint) joins the two bodies."),
    MethodsOf<ModuleScope>::method<"getContacts", read_contacts, "world", "jointgroup", "out",
                                   optional("geoms", Default::none), optional("geomlist", Default::none)>(
        "getContacts(world, jointgroup, out, geoms=None, geomlist=None) -> int\n\n"
        "Write what Space.makeContactJoints() found for jointgroup in world, one\n"
        "row a contact in the order the joints were made, and return their number.\n"
        "out: a writable C-contiguous float64 buffer of rows of 7 (or flat), each\n"
        "the contact point (3, world coordinates, metres), the normal (3, unit,\n"
        "pointing from the second geom to the first) and the depth (metres).\n"
        "geoms: a writable int64 buffer of rows of 2, the two geoms of each\n"
        "contact: their indices in geomlist (-1 for a geom not in it) or, without\n"
        "geomlist, their _id() values.  Rows beyond the number are left alone."),
    MethodsOf<ModuleScope>::method<"getFeedbacks", read_feedbacks, "joints", "out">(
        "getFeedbacks(joints, out)\n\nWrite the feedback of many joints at once: out is a writable\n"
        "C-contiguous float64 buffer of rows of 12 (or flat), a row a joint, the\n"
        "force (N) and torque (N m) on body 1, then on body 2, in world\n"
        "coordinates, as getFeedback() reads them; NaN for a joint without a\n"
        "feedback buffer (setFeedback())."),
    MethodsOf<ModuleScope>::method<"CloseODE", close_ode>(
        "CloseODE()\n\nDeallocate some extra memory used by ODE that can not be deallocated\n"
        "using the normal destroy functions."),
    MethodsOf<ModuleScope>::method<"RandGetSeed", state::rand_get_seed>(
        "RandGetSeed() -> int\n\nReturn the engine's random seed.\n\n"
        "The engine has one random sequence for the whole process, which\n"
        "quickStep() draws from to order its constraints: the seed it stands\n"
        "at now decides how the next quickStep() of any world orders them."),
    MethodsOf<ModuleScope>::method<"RandSetSeed", state::rand_set_seed, "seed">(
        "RandSetSeed(seed)\n\nSet the engine's random seed (an int from 0 to 2**32 - 1).\n\n"
        "Setting the same seed before the same quickStep() calls of the same\n"
        "scene repeats their result bit for bit.  The sequence is one for the\n"
        "whole process: every world's quickStep() draws from it, in whatever\n"
        "thread it runs, so a run repeats only if no other quickStep() runs\n"
        "in between.\n\n"
        "@param seed: The seed\n@type seed: int"),
    {nullptr, nullptr, 0, nullptr},
};

// Methods the higher layers give classes of the lower ones.
const ClassExtension* const class_extensions[] = {
    &world_state_extension,
};


// Published in this order; classes of later subsystems join the table in
// their place.
const ClassEntry classes[] = {
    class_entry<Mass>(),
    class_entry<Contact>(),
    class_entry<World>(),
    class_entry<Body>(),
    class_entry<JointGroup>(),
    class_entry<Joint>(),
    class_entry<BallJoint>(),
    class_entry<HingeJoint>(),
    class_entry<SliderJoint>(),
    class_entry<UniversalJoint>(),
    class_entry<Hinge2Joint>(),
    class_entry<FixedJoint>(),
    class_entry<ContactJoint>(),
    class_entry<AMotor>(),
    class_entry<PRJoint>(),
    class_entry<PUJoint>(),
    class_entry<PistonJoint>(),
    class_entry<LMotor>(),
    class_entry<Plane2DJoint>(),
    class_entry<DBallJoint>(),
    class_entry<DHingeJoint>(),
    class_entry<TransmissionJoint>(),
    class_entry<Space>(),
    class_entry<SimpleSpace>(),
    class_entry<HashSpace>(),
    class_entry<QuadTreeSpace>(),
    class_entry<SweepAndPruneSpace>(),
    class_entry<GeomObject>(),
    class_entry<GeomSphere>(),
    class_entry<GeomBox>(),
    class_entry<GeomPlane>(),
    class_entry<GeomCCylinder>(),
    class_entry<GeomRay>(),
    class_entry<GeomCylinder>(),
    class_entry<GeomHeightfield>(),
    class_entry<GeomConvex>(),
    class_entry<GeomTransform>(),
    class_entry<TriMeshData>(),
    class_entry<GeomTriMesh>(),
    class_entry<WorldBatch>(),
};

// build_module() sets this as __doc__. Its lists are plain text apart from the tables above, so a
// class added there is listed here only by hand.
constexpr const char* module_doc =
    "Kavrel: a Python wrapper of the Open Dynamics Engine (ODE).\n\n"
    "The classes and functions here wrap the functionality of that engine:\n"
    "rigid bodies moving in a world, joints that connect them, and collision\n"
    "detection between shapes, each a thin layer over the engine's own calls\n"
    "(the engine: https://www.ode.org).\n\n"
    "The main classes:\n\n"
    "  - World\n"
    "  - Body\n"
    "  - JointGroup\n"
    "  - Contact\n"
    "  - Space\n"
    "  - Mass\n\n"
    "The joints:\n\n"
    "  - BallJoint\n"
    "  - HingeJoint\n"
    "  - Hinge2Joint\n"
    "  - SliderJoint\n"
    "  - UniversalJoint\n"
    "  - FixedJoint\n"
    "  - ContactJoint\n"
    "  - AMotor\n\n"
    "The geoms, shapes for collision detection:\n\n"
    "  - GeomSphere\n"
    "  - GeomBox\n"
    "  - GeomPlane\n"
    "  - GeomCCylinder\n"
    "  - GeomCylinder\n"
    "  - GeomRay\n"
    "  - GeomTransform\n"
    "  - GeomTriMesh / TriMeshData\n\n"
    "The functions:\n\n"
    "  - CloseODE()\n"
    "  - collide()\n"
    "  - RandGetSeed()\n"
    "  - RandSetSeed()\n";

struct IntConstant {
    const char* name;
    int value;
};

// The place in this list is the published number: LoStop is 0, CFM is 6, ERP is 11. A name put in
// the middle would renumber those after it for scripts that store the numbers, so a new one
// belongs at the end.
constexpr const char* parameter_names[] = {
    "LoStop", "HiStop", "Vel", "FMax", "FudgeFactor", "Bounce",
    "CFM", "StopERP", "StopCFM", "SuspensionERP", "SuspensionCFM", "ERP",
};
// Added to a parameter's place for the second axis: Vel is 2, so ParamVel2 is 0x100 + 2 = 258.
// With twelve names the ranges 0 to 11 and 256 to 267 do not meet.
constexpr int second_axis = 0x100;

// Bits that a script joins with |. ContactApprox1 is both of its axis bits at once, 0x1000 |
// 0x2000 = 0x3000, and ContactApprox0 is no bit at all, so adding it to a mode changes nothing.
constexpr IntConstant contact_modes[] = {
    {"ContactMu2", 0x001},        {"ContactFDir1", 0x002},      {"ContactBounce", 0x004},
    {"ContactSoftERP", 0x008},    {"ContactSoftCFM", 0x010},    {"ContactMotion1", 0x020},
    {"ContactMotion2", 0x040},    {"ContactSlip1", 0x080},      {"ContactSlip2", 0x100},
    {"ContactApprox0", 0x0000},   {"ContactApprox1_1", 0x1000}, {"ContactApprox1_2", 0x2000},
    {"ContactApprox1", 0x3000},
};

void add_int(PyObject* module, const char* name, long value) {
    require_ok(PyModule_AddIntConstant(module, name, value));
}

// Publishes each parameter three times: paramVel and ParamVel hold the same number, because the
// count restarts at 0 for each prefix, and ParamVel2 holds the second axis's, which has no
// lower-case form.
void publish_constants(PyObject* module) {
    // One buffer serves for all the built names, since the interpreter makes its own string of
    // each. The longest, such as ParamSuspensionCFM2, takes 19 characters and the closing null;
    // PyOS_snprintf() would cut a name longer than 63.
    char name[64];
    for (const char* prefix : {"param", "Param"}) {
        int value = 0;
        for (const char* parameter : parameter_names) {
            PyOS_snprintf(name, sizeof name, "%s%s", prefix, parameter);
            add_int(module, name, value++);
        }
    }
    int value = second_axis;
    for (const char* parameter : parameter_names) {
        PyOS_snprintf(name, sizeof name, "Param%s2", parameter);
        add_int(module, name, value++);
    }
    for (const IntConstant& mode : contact_modes) add_int(module, mode.name, mode.value);
    // The engine's own axis orders, published untranslated, unlike the parameters and contact
    // modes above. Only the first entry spells out std::pair: it fixes the element type of the
    // braced list, and the others are converted to it.
    for (auto [name, order] : {std::pair{"SAPAxesXYZ", dSAP_AXES_XYZ}, {"SAPAxesXZY", dSAP_AXES_XZY},
                               {"SAPAxesYXZ", dSAP_AXES_YXZ}, {"SAPAxesYZX", dSAP_AXES_YZX},
                               {"SAPAxesZXY", dSAP_AXES_ZXY}, {"SAPAxesZYX", dSAP_AXES_ZYX}}) {
        add_int(module, name, order);
    }
    add_int(module, "AMotorUser", 0);
    add_int(module, "AMotorEuler", 1);
    add_int(module, "CombineNone", combine_none);
    add_int(module, "CombineMax", combine_max);
    add_int(module, "CombineMin", combine_min);
    add_int(module, "CombineMean", combine_mean);
    add_int(module, "CombineGeometricMean", combine_geometric);
    add_int(module, "TransmissionParallelAxes", dTransmissionParallelAxes);
    add_int(module, "TransmissionIntersectingAxes", dTransmissionIntersectingAxes);
    add_int(module, "TransmissionChainDrive", dTransmissionChainDrive);
    // The engine's infinity in this module is the largest finite double.
    require_ok(PyModule_AddObjectRef(module, "Infinity", to_python(DBL_MAX).get()));
}

void add_attribute(PyObject* module, const char* name, PyObject* value) {
    require_ok(PyObject_SetAttrString(module, name, value));
}

// The tp_getattro the interpreter gives a Python class that defines
// __getattr__: the generic lookup, then __getattr__ for the names it misses.
// Its method-call fast path recognises this one function, where a hook of
// our own would cost a bound method on every call.  Read off a throwaway
// class, since the interpreter does not export it.
getattrofunc interpreter_getattr_hook() {
    // Amounts to type("probe", (object,), {"__getattr__": None}). The interpreter picks the slot
    // function because the name is in the class's dict, without asking whether its value can be
    // called, so None is enough.
    Ref names = Ref::check(Py_BuildValue("{sO}", "__getattr__", Py_None));
    Ref probe = Ref::check(PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(O)O",
                                                 "probe", &PyBaseObject_Type, names.get()));
    // The function is part of the interpreter, so the pointer stays good after the probe class is
    // gone.
    return reinterpret_cast<PyTypeObject*>(probe.get())->tp_getattro;
}

// A class with a __getattr__ method answers the names its generic lookup
// misses, exactly as a Python class with __getattr__ does.
void answer_missing_names(PyTypeObject* type, getattrofunc hook) {
    // Looks in the class's own dict alone, so an inherited __getattr__ does not count. A subclass
    // that sets no tp_getattro copies its base's in PyType_Ready(), and gets the hook that way
    // only if the base has been through here already; so a base has to stand before its subclasses
    // in the classes table.
    Ref name = Ref::check(PyUnicode_FromString("__getattr__"));
    if (!require_ok(PyDict_Contains(type->tp_dict, name.get()))) return;
    type->tp_getattro = hook;
    // The slot was written directly, so the interpreter has to be told to drop what it has cached
    // about the type.
    PyType_Modified(type);
}

// A failure whose traceback entry is added already.
struct Reported : PyErrorSet {};

// Run one step of the initialisation; a failure gets the entry of `source`.
template <class Work>
void step(const char* source, Work&& work) {
    // Reported derives from PyErrorSet, so its clause has to stand first: the other way round, a
    // step inside a step would add a second traceback entry for one failure. Other exceptions,
    // such as std::bad_alloc, pass through to exec_module() without an entry from here.
    try {
        work();
    } catch (const Reported&) {
        throw;
    } catch (const PyErrorSet&) {
        Site site{nullptr, "initKavrel", source};
        add_traceback(site);
        // The new type tells exec_module() that the entry is there, so it adds none of its own.
        throw Reported{};
    }
}

// What the lower layers ask of the higher ones, through the hooks they
// declare: the checks before a step (the wrapperless contacts first, then
// every joint by its kind), and how a Contact names a geom's engine geom.
void join_layers() noexcept {
    add_step_check(check_native_contacts);
    add_step_check(check_joints);
    add_step_keep(keep_joints);
    geom_handle = geom_of;
}

// Registered with atexit: the interpreter stops its daemon threads after the
// exit functions have run (see interpreter_ending).
PyObject* note_ending(PyObject*, PyObject*) {
    interpreter_ending = true;
    Py_RETURN_NONE;
}
// The function object keeps a pointer to this definition and is called at exit, so it cannot be a
// local of note_ending_at_exit().
PyMethodDef note_ending_definition = {"_note_ending", note_ending, METH_NOARGS, nullptr};

void note_ending_at_exit() {
    Ref atexit = Ref::check(PyImport_ImportModule("atexit"));
    Ref function = Ref::check(PyCFunction_New(&note_ending_definition, nullptr));
    call_method(atexit.get(), "register", function.get());
}

// The order matters: set_module() precedes the first step(), whose traceback entries need the
// module's namespace; the classes are made ready before they are extended; and the engine is open
// before the first Body is made. A failure leaves as an exception where it happens, with the names
// added so far still on the module.
void build_module(PyObject* module) {
    join_layers();
    Ref builtins = Ref::check(PyImport_ImportModule("builtins"));
    set_module(module);
    add_attribute(module, "__builtins__", builtins.get());

    getattrofunc getattr_hook = interpreter_getattr_hook();
    for (const ClassEntry& entry : classes) {
        // A step for each class puts a failure under the source name of that class's entry. In the
        // last call sizeof "Kavrel" is 7, six letters and the closing null, so it skips the dot as
        // well: "Kavrel.World" + 7 is "World".
        step(entry.source, [&] {
            // Has to come first: it fills tp_dict from the class's method table, and
            // answer_missing_names() searches that dict.
            require_ok(PyType_Ready(entry.type));
            answer_missing_names(entry.type, getattr_hook);
            // Published under the plain name, after "Kavrel.".
            add_attribute(module, entry.type->tp_name + sizeof "Kavrel",
                          reinterpret_cast<PyObject*>(entry.type));
        });
    }

    for (const ClassExtension* extension : class_extensions) {
        step("state", [&] { extend_class(*extension); });
    }
    for (std::size_t i = 0; i < pickle_extension_count; ++i) {
        step("state", [&] { extend_class(pickle_extensions[i]); });
    }
    step("state", [] { state::record_joint_placements(); });

    Ref doc = Ref::check(PyUnicode_FromString(module_doc));
    add_attribute(module, "__doc__", doc.get());
    Ref version = Ref::check(PyUnicode_FromString(KAVREL_VERSION));
    add_attribute(module, "__version__", version.get());
    publish_constants(module);
    Ref registry = Ref::check(PyDict_New());
    add_attribute(module, "_geom_c2py_lut", registry.get());
    step("defaults", make_default_values);

    if (!engine::open()) {
        PyErr_SetString(PyExc_ImportError, "the engine could not be initialised");
        throw_pending();
    }
    Ref environment = Ref::check(PyObject_CallOneArg(reinterpret_cast<PyObject*>(&Body::type), Py_None));
    add_attribute(module, "environment", environment.get());
    engine::publish_classes(module);
    // Comes last, so a build that failed earlier leaves no exit function behind.
    note_ending_at_exit();
}

// The engine's state and the module's registries are the process's: the
// module is made once, in the main interpreter, and a later import (after
// del sys.modules["Kavrel"]) finds the same module again.
PyObject* built_module;

// The import machinery calls this, then exec_module() on the result. The interpreter check stands
// first, so that a subinterpreter is refused even when the module is built, instead of being given
// an object of the main interpreter.
PyObject* create_module(PyObject* spec, PyModuleDef*) {
    if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
        PyErr_SetString(PyExc_ImportError,
                        "Kavrel cannot be loaded in a subinterpreter: the engine and the module's registries "
                        "belong to the whole process, and so to the main interpreter");
        return nullptr;
    }
    if (built_module != nullptr) return Py_NewRef(built_module);
    // Ref::steal() and a test, where the build functions use Ref::check(), because no try
    // surrounds this code and a C++ exception must not run into the interpreter's C frames. If
    // spec has no name, the error stays pending and nullptr reports it.
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    return name ? PyModule_NewObject(name.get()) : nullptr;
}

// C++ exceptions end here: the interpreter calls this from C and expects 0, or -1 with a Python
// error pending. A PyErrorSet has its error pending already, which is why its clause is empty; the
// clauses after it set one.
int exec_module(PyObject* module) {
    if (module == built_module) return 0;
    try {
        build_module(module);
        // Recorded only after the whole build has succeeded, so a failed import leaves it null.
        // The added reference keeps the module alive when a script deletes it from sys.modules.
        built_module = Py_NewRef(module);
        return 0;
    } catch (const Reported&) {
        return -1;
    } catch (const PyErrorSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const engine::Failure& failure) {
        PyErr_SetString(PyExc_ImportError, failure.message);
    }
    // Reached by the clauses that did not return: failures outside any step(), and the kinds that
    // step() lets through.
    static Site site{nullptr, "initKavrel", "Kavrel"};
    // A failure before set_module(), such as a failed import of builtins, has no namespace for an
    // entry and keeps its bare error.
    if (module_namespace() != nullptr) add_traceback(site);
    return -1;
}

// From Python 3.12 on, the third slot declares that subinterpreters are not supported. One that
// does not enforce such declarations gets as far as create_module(), which refuses it, as on older
// versions.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

// A size of 0 asks for no per-module state, since the state is the process's; with slots, the
// interpreter refuses a negative size. The null m_doc leaves __doc__ to build_module().
PyModuleDef module_definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "Kavrel",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = module_functions,
    .m_slots = module_slots,
};

}  // namespace

}  // namespace kavrel

// Hands over the definition and builds nothing: because it has slots, the import machinery goes on
// to create_module() and exec_module() itself. The loader finds this function by name, PyInit_ and
// the module's name, so the two change together.
PyMODINIT_FUNC PyInit_Kavrel() { return PyModuleDef_Init(&kavrel::module_definition); }

/* The interpreter's floor for the call shapes that bench/calls.py measures:
 * methods in the leanest plain C API that take the same arguments, convert
 * them the same way and build the same results as Kavrel's, with no engine
 * call.  Also times the engine's own quick step, called from C. */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <ode/ode.h>
#include <time.h>

/* Builds a Python extension module called floor, with three small types and four functions that
   time ODE calls in nanoseconds. Floor keeps plain arrays: its setters convert arguments through
   number_from or vector_from before storing them, and its vector getters build results with
   tuple_from. FloorJoint and FloorGroup talk through Python method calls: a joint's __init__ hands
   itself to the group, the group's list keeps it alive, and empty() notifies the listed joints
   before dropping them. PyInit_floor readies the types and initialises ODE before Python can reach
   the timing functions. */
typedef struct {
    PyObject_HEAD
    double position[3];
    double rotation[12];
    double force[3];
    double mass[4];
} Floor;

/* An exact float is read straight from the object; anything else goes through PyFloat_AsDouble,
   which may run the object's __float__. That function returns -1.0 on error, but -1.0 is also a
   valid number, so PyErr_Occurred decides between the two. */
static inline int number_from(PyObject *o, double *out)
{
    if (PyFloat_CheckExact(o)) {
        *out = PyFloat_AS_DOUBLE(o);
        return 0;
    }
    *out = PyFloat_AsDouble(o);
    return *out == -1.0 && PyErr_Occurred() ? -1 : 0;
}

/* An exact tuple of three or more items is read through borrowed references. Everything else, a
   shorter tuple included, is indexed with the Python integers 0, 1 and 2, so a list works and a
   two-item tuple ends in IndexError. Items past the third are ignored. A failure can leave out
   partly written, which is why the callers pass a local array. */
static int vector_from(PyObject *seq, double *out)
{
    if (PyTuple_CheckExact(seq) && PyTuple_GET_SIZE(seq) >= 3) {
        for (Py_ssize_t i = 0; i < 3; i++) {
            if (number_from(PyTuple_GET_ITEM(seq, i), &out[i]) < 0) return -1;
        }
        return 0;
    }
    for (Py_ssize_t i = 0; i < 3; i++) {
        PyObject *index = PyLong_FromSsize_t(i);
        if (index == NULL) return -1;
        PyObject *item = PyObject_GetItem(seq, index);
        /* Released before the result is tested, so the success and failure paths both drop the
           index. */
        Py_DECREF(index);
        if (item == NULL) return -1;
        int rc = number_from(item, &out[i]);
        Py_DECREF(item);
        if (rc < 0) return -1;
    }
    return 0;
}

/* Returns a new reference. PyTuple_SET_ITEM takes over the float's reference, so dropping t on a
   failure also frees the floats already placed; slots still empty are NULL, which tuple
   deallocation accepts. */
static PyObject *tuple_from(const double *v, int n)
{
    PyObject *t = PyTuple_New(n);
    if (t == NULL) return NULL;
    for (int i = 0; i < n; i++) {
        PyObject *f = PyFloat_FromDouble(v[i]);
        if (f == NULL) { Py_DECREF(t); return NULL; }
        PyTuple_SET_ITEM(t, i, f);
    }
    return t;
}

static PyObject *get_position(PyObject *self, PyObject *unused)
{
    return tuple_from(((Floor *)self)->position, 3);
}

/* Converts into a local array first, so a bad third item leaves the stored position as it was. */
static PyObject *set_position(PyObject *self, PyObject *pos)
{
    double v[3];
    if (vector_from(pos, v) < 0) return NULL;
    memcpy(((Floor *)self)->position, v, sizeof v);
    Py_RETURN_NONE;
}

/* Adds to the stored force, and no method here resets it: two calls with (1, 0, 0) leave force[0]
   at 2. */
static PyObject *add_force(PyObject *self, PyObject *f)
{
    double v[3];
    if (vector_from(f, v) < 0) return NULL;
    for (int i = 0; i < 3; i++) ((Floor *)self)->force[i] += v[i];
    Py_RETURN_NONE;
}

static PyObject *get_rotation(PyObject *self, PyObject *unused)
{
    const double *m = ((Floor *)self)->rotation;
    /* The matrix is stored as three rows of four, so indices 3, 7 and 11 are padding and are
       skipped to give nine values. */
    const double items[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
    return tuple_from(items, 9);
}

/* METH_FASTCALL passes a bare argument array and its length, so the count has to be checked before
   args is indexed. */
static PyObject *set_box(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 4) {
        PyErr_SetString(PyExc_TypeError, "setBox() takes 4 arguments");
        return NULL;
    }
    double v[4];
    for (int i = 0; i < 4; i++) {
        if (number_from(args[i], &v[i]) < 0) return NULL;
    }
    memcpy(((Floor *)self)->mass, v, sizeof v);
    Py_RETURN_NONE;
}

/* Reads mass[0], so it returns what setBox stored first, or what setParam stored under a parameter
   whose two low bits are zero. */
static PyObject *get_angle(PyObject *self, PyObject *unused)
{
    return PyFloat_FromDouble(((Floor *)self)->mass[0]);
}

/* The parameter is masked with 3 to stay within the four entries of mass: 6 lands in entry 2, and
   -1 in entry 3. Both arguments are converted before anything is stored. */
static PyObject *set_param(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "setParam() takes 2 arguments");
        return NULL;
    }
    long param = PyLong_AsLong(args[0]);
    /* -1 is a valid parameter as well as the error marker, so the pending exception decides. */
    if (param == -1 && PyErr_Occurred()) return NULL;
    double value;
    if (number_from(args[1], &value) < 0) return NULL;
    ((Floor *)self)->mass[param & 3] = value;
    Py_RETURN_NONE;
}

/* Checks the argument count and nothing else; the two objects are neither converted nor kept. */
static PyObject *attach(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "attach() takes 2 arguments");
        return NULL;
    }
    Py_RETURN_NONE;
}

/* The fastcall functions have a different signature from PyCFunction, so they are cast by way of
   void (*)(void); the METH_FASTCALL flag tells the interpreter how to call them. */
static PyMethodDef floor_methods[] = {
    {"getAngle", get_angle, METH_NOARGS, NULL},
    {"setParam", (PyCFunction)(void (*)(void))set_param, METH_FASTCALL, NULL},
    {"attach", (PyCFunction)(void (*)(void))attach, METH_FASTCALL, NULL},
    {"getPosition", get_position, METH_NOARGS, NULL},
    {"setPosition", set_position, METH_O, NULL},
    {"addForce", add_force, METH_O, NULL},
    {"getRotation", get_rotation, METH_NOARGS, NULL},
    {"setBox", (PyCFunction)(void (*)(void))set_box, METH_FASTCALL, NULL},
    {NULL, NULL, 0, NULL},
};

/* Floor owns no Python references, so it needs no deallocator of its own. PyType_GenericNew
   returns zeroed memory, so the arrays start at 0. */
static PyTypeObject FloorType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "floor.Floor",
    .tp_basicsize = sizeof(Floor),
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
    .tp_methods = floor_methods,
    .tp_new = PyType_GenericNew,
};

/* The joint protocol in the leanest C: a joint registers with its group
 * through group._addjoint(self), the group tells each joint _destroyed() when
 * it empties, and a joint going calls self.setFeedback(False) from its
 * finalizer; both take part in cyclic garbage collection. */
typedef struct {
    PyObject_HEAD
    PyObject *world, *body1, *body2;
    void *feedback;
} FloorJoint;

/* world and group arrive as borrowed references. Py_XSETREF copes with a NULL field on the first
   call and releases the old world if __init__ runs again. The joint keeps no pointer to its group;
   with None it registers nowhere. */
static int floor_joint_init(PyObject *self, PyObject *args, PyObject *kwargs)
{
    static char *keywords[] = {"world", "jointgroup", NULL};
    PyObject *world, *group = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:FloorJoint", keywords, &world, &group)) return -1;
    Py_XSETREF(((FloorJoint *)self)->world, Py_NewRef(world));
    if (group == Py_None) return 0;
    PyObject *name = PyUnicode_InternFromString("_addjoint");
    PyObject *r = PyObject_CallMethodOneArg(group, name, self);
    Py_DECREF(name);
    if (r == NULL) return -1;
    Py_DECREF(r);
    return 0;
}

static PyObject *floor_joint_attach(PyObject *self, PyObject *const *args, Py_ssize_t nargs)
{
    if (nargs != 2) {
        PyErr_SetString(PyExc_TypeError, "attach() takes 2 arguments");
        return NULL;
    }
    FloorJoint *j = (FloorJoint *)self;
    Py_XSETREF(j->body1, Py_NewRef(args[0]));
    Py_XSETREF(j->body2, Py_NewRef(args[1]));
    Py_RETURN_NONE;
}

/* Changes no state: the joint still holds its world and bodies after the group has been emptied. */
static PyObject *floor_joint_destroyed(PyObject *self, PyObject *unused) { Py_RETURN_NONE; }

/* The flag is judged by Python truth, so an object whose __bool__ raises makes the call fail. */
static PyObject *floor_joint_set_feedback(PyObject *self, PyObject *flag)
{
    int on = PyObject_IsTrue(flag);
    if (on < 0) return NULL;
    FloorJoint *j = (FloorJoint *)self;
    if (!on) {
        /* PyMem_RawFree accepts NULL, and resetting the pointer keeps floor_joint_dealloc from
           freeing the block a second time. */
        PyMem_RawFree(j->feedback);
        j->feedback = NULL;
    }
    Py_RETURN_NONE;
}

/* May run while another exception is pending, so that exception is set aside first and restored
   last. setFeedback is looked up by name, so a subclass override is what gets called. A finalizer
   has no caller to raise to, hence the unraisable report. */
static void floor_joint_finalize(PyObject *self)
{
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyObject *name = PyUnicode_InternFromString("setFeedback");
    PyObject *r = PyObject_CallMethodOneArg(self, name, Py_False);
    Py_DECREF(name);
    if (r == NULL) PyErr_WriteUnraisable(self);
    Py_XDECREF(r);
    PyErr_Restore(type, value, tb);
}

/* Must visit each Python reference the struct owns, or cycles through it cannot be collected;
   feedback is raw memory and is left out. */
static int floor_joint_traverse(PyObject *self, visitproc visit, void *arg)
{
    FloorJoint *j = (FloorJoint *)self;
    Py_VISIT(j->world);
    Py_VISIT(j->body1);
    Py_VISIT(j->body2);
    return 0;
}

static int floor_joint_clear(PyObject *self)
{
    FloorJoint *j = (FloorJoint *)self;
    Py_CLEAR(j->world);
    Py_CLEAR(j->body1);
    Py_CLEAR(j->body2);
    return 0;
}

/* The finalizer runs first, while the fields are still whole; a negative result means it revived
   the object, which must then be left alone. Untracking comes before clearing so that the
   collector does not traverse a joint being taken apart. */
static void floor_joint_dealloc(PyObject *self)
{
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    PyObject_GC_UnTrack(self);
    floor_joint_clear(self);
    PyMem_RawFree(((FloorJoint *)self)->feedback);
    Py_TYPE(self)->tp_free(self);
}

/* floor_group_empty and floor_joint_finalize look up _destroyed and setFeedback by these strings,
   so a rename has to be made in both places. */
static PyMethodDef floor_joint_methods[] = {
    {"attach", (PyCFunction)(void (*)(void))floor_joint_attach, METH_FASTCALL, NULL},
    {"_destroyed", floor_joint_destroyed, METH_NOARGS, NULL},
    {"setFeedback", floor_joint_set_feedback, METH_O, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject FloorJointType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "floor.FloorJoint",
    .tp_basicsize = sizeof(FloorJoint),
    .tp_dealloc = floor_joint_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = floor_joint_traverse,
    .tp_clear = floor_joint_clear,
    .tp_finalize = floor_joint_finalize,
    .tp_methods = floor_joint_methods,
    .tp_init = floor_joint_init,
    .tp_new = PyType_GenericNew,
};

typedef struct {
    /* joints is a list of strong references, so a registered joint lives at least until the group
       lets go of that list. */
    PyObject_HEAD
    PyObject *joints;
} FloorGroup;

static int floor_group_init(PyObject *self, PyObject *args, PyObject *kwargs)
{
    Py_XSETREF(((FloorGroup *)self)->joints, PyList_New(0));
    return ((FloorGroup *)self)->joints ? 0 : -1;
}

/* Does not look for duplicates: a joint added twice is listed twice and gets two _destroyed calls. */
static PyObject *floor_group_add(PyObject *self, PyObject *j)
{
    if (PyList_Append(((FloorGroup *)self)->joints, j) < 0) return NULL;
    Py_RETURN_NONE;
}

static PyObject *floor_group_empty(PyObject *self, PyObject *unused)
{
    FloorGroup *g = (FloorGroup *)self;
    PyObject *name = PyUnicode_InternFromString("_destroyed");
    /* The size is read again on each pass, so a joint appended by a _destroyed call is notified
       too. If a call raises, the list stays as it was and the next empty() starts again from the
       first joint. */
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(g->joints); i++) {
        PyObject *r = PyObject_CallMethodNoArgs(PyList_GET_ITEM(g->joints, i), name);
        if (r == NULL) {
            Py_DECREF(name);
            return NULL;
        }
        Py_DECREF(r);
    }
    Py_DECREF(name);
    /* The new list is in place before the old one is released, so finalizers of joints that die
       here see an empty group. */
    Py_XSETREF(g->joints, PyList_New(0));
    Py_RETURN_NONE;
}

static int floor_group_traverse(PyObject *self, visitproc visit, void *arg)
{
    Py_VISIT(((FloorGroup *)self)->joints);
    return 0;
}

static int floor_group_clear(PyObject *self)
{
    Py_CLEAR(((FloorGroup *)self)->joints);
    return 0;
}

static void floor_group_dealloc(PyObject *self)
{
    PyObject_GC_UnTrack(self);
    floor_group_clear(self);
    Py_TYPE(self)->tp_free(self);
}

static PyMethodDef floor_group_methods[] = {
    {"_addjoint", floor_group_add, METH_O, NULL},
    {"empty", floor_group_empty, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static PyTypeObject FloorGroupType = {
    PyVarObject_HEAD_INIT(NULL, 0)
    .tp_name = "floor.FloorGroup",
    .tp_basicsize = sizeof(FloorGroup),
    .tp_dealloc = floor_group_dealloc,
    .tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
    .tp_traverse = floor_group_traverse,
    .tp_clear = floor_group_clear,
    .tp_methods = floor_group_methods,
    .tp_init = floor_group_init,
    .tp_new = PyType_GenericNew,
};

/* engine_hinge_angle_ns(n): ns per dJointGetHingeAngle of an attached hinge. */
static PyObject *engine_hinge_angle_ns(PyObject *module, PyObject *args)
{
    int n;
    if (!PyArg_ParseTuple(args, "i", &n)) return NULL;
    dWorldID w = dWorldCreate();
    dBodyID b = dBodyCreate(w);
    dJointID j = dJointCreateHinge(w, 0);
    /* Body 0 stands for the static environment, so the hinge has a single moving body. */
    dJointAttach(j, b, 0);
    double sum = 0;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < n; i++) sum += dJointGetHingeAngle(j);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    /* Tells the compiler that sum is read through its address, so the timed loop cannot be dropped
       as unused work. */
    __asm__ volatile("" : : "g"(&sum) : "memory");
    dWorldDestroy(w);
    /* The nanosecond difference may be negative and still come out right: from 1 s 900000000 ns to
       2 s 100000000 ns gives 1e9 - 8e8 = 2e8. */
    double ns = (t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec);
    return PyFloat_FromDouble(ns / n);
}

/* engine_quickstep_ns(n, dt): ns per dWorldQuickStep of a world with one body. */
static PyObject *engine_quickstep_ns(PyObject *module, PyObject *args)
{
    int n;
    double dt;
    if (!PyArg_ParseTuple(args, "id", &n, &dt)) return NULL;
    dWorldID w = dWorldCreate();
    dBodyID b = dBodyCreate(w);
    dWorldSetGravity(w, 0, 0, -9.81);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < n; i++) dWorldQuickStep(w, dt);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    dBodyDestroy(b);
    dWorldDestroy(w);
    double ns = (t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec);
    return PyFloat_FromDouble(ns / n);
}

/* engine_setbox_ns(n): ns per dMassSetBox, the engine's share of Mass.setBox. */
static PyObject *engine_setbox_ns(PyObject *module, PyObject *args)
{
    int n;
    if (!PyArg_ParseTuple(args, "i", &n)) return NULL;
    dMass m;
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    for (int i = 0; i < n; i++) {
        /* One side varies with i (2.000001 at i = 1000), so the calls do not repeat identical
           input. */
        dMassSetBox(&m, 1.0, 1.0, 2.0 + i * 1e-9, 3.0);
        __asm__ volatile("" : : "g"(&m) : "memory");
    }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    double ns = (t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec);
    return PyFloat_FromDouble(ns / n);
}

/* engine_joints_ns(n): ns to create n ball joints in a group, attach each to
 * a body and empty the group, in C. */
static PyObject *engine_joints_ns(PyObject *module, PyObject *args)
{
    int n;
    if (!PyArg_ParseTuple(args, "i", &n)) return NULL;
    dWorldID w = dWorldCreate();
    dBodyID b = dBodyCreate(w);
    dJointGroupID g = dJointGroupCreate(0);
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    /* The joints share one body, whose list of attached joints therefore grows to n before the
       group is emptied. */
    for (int i = 0; i < n; i++) dJointAttach(dJointCreateBall(w, g), b, 0);
    dJointGroupEmpty(g);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    dJointGroupDestroy(g);
    dWorldDestroy(w);
    double ns = (t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec);
    /* This is the total for n joints, not divided by n as in the other timing functions. */
    return PyFloat_FromDouble(ns);
}

static PyMethodDef module_methods[] = {
    {"engine_joints_ns", engine_joints_ns, METH_VARARGS, NULL},
    {"engine_hinge_angle_ns", engine_hinge_angle_ns, METH_VARARGS, NULL},
    {"engine_quickstep_ns", engine_quickstep_ns, METH_VARARGS, NULL},
    {"engine_setbox_ns", engine_setbox_ns, METH_VARARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef floor_module = {
    PyModuleDef_HEAD_INIT, "floor", NULL, -1, module_methods,
};

/* Types must be ready before they are exposed, and ODE initialised before a timing function runs.
   The per-thread ODE data is allocated for the importing thread. PyModule_AddObjectRef takes its
   own reference, so the static types are not given away. */
PyMODINIT_FUNC PyInit_floor(void)
{
    if (PyType_Ready(&FloorType) < 0 || PyType_Ready(&FloorJointType) < 0 ||
        PyType_Ready(&FloorGroupType) < 0) return NULL;
    dInitODE2(0);
    dAllocateODEDataForThread(dAllocateMaskAll);
    PyObject *m = PyModule_Create(&floor_module);
    if (m == NULL) return NULL;
    if (PyModule_AddObjectRef(m, "Floor", (PyObject *)&FloorType) < 0 ||
        PyModule_AddObjectRef(m, "FloorJoint", (PyObject *)&FloorJointType) < 0 ||
        PyModule_AddObjectRef(m, "FloorGroup", (PyObject *)&FloorGroupType) < 0) {
        Py_DECREF(m);
        return NULL;
    }
    return m;
}

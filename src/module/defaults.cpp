#include "module/defaults.h"

namespace kavrel {

namespace {
// Held for the life of the process, like the classes.
PyObject* values[static_cast<int>(Default::count)];

Ref make(Default which) {
    switch (which) {
        case Default::JointFeedbackFlag: return Ref::check(PyLong_FromLong(1));
        case Default::ContactsPerPair: return Ref::check(PyLong_FromLong(8));
        case Default::BatchSteps: return Ref::check(PyLong_FromLong(1));
        case Default::BatchThreads: return Ref::check(PyLong_FromLong(0));
        case Default::SpaceType:
        case Default::PlaneDistance: return Ref::check(PyLong_FromLong(0));
        case Default::SphereRadius:
        case Default::CappedCylinderLength:
        case Default::RayLength: return Ref::check(PyFloat_FromDouble(1.0));
        case Default::CappedCylinderRadius: return Ref::check(PyFloat_FromDouble(0.5));
        case Default::BoxLengths: return Ref::check(Py_BuildValue("(ddd)", 1.0, 1.0, 1.0));
        case Default::PlaneNormal: return Ref::check(Py_BuildValue("(iii)", 0, 0, 1));
        default: return Ref::own(Py_None);
    }
}
}  // namespace

const char* source_of(Default which) noexcept {
    switch (which) {
        case Default::ContactGeom1:
        case Default::ContactGeom2: return "contact";
        case Default::JointFeedbackFlag:
        case Default::JointGroup: return "joints";
        case Default::SpaceType:
        case Default::ContactsPerPair: return "space";
        case Default::StateBuffer: return "world";
        case Default::TriMeshSpace: return "trimesh";
        case Default::BatchPart:
        case Default::BatchSteps:
        case Default::BatchThreads: return "batch";
        default: return "geoms";
    }
}

void make_default_value(Default which) {
    Ref value = make(which);
    Py_XSETREF(values[static_cast<int>(which)], value.release());
}

PyObject* default_value(Default which) noexcept { return values[static_cast<int>(which)]; }

}  // namespace kavrel

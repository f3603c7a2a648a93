// The shared object protocol of the module's classes: allocation with every
// reference field None, deallocation that destroys the engine object first,
// and the cyclic-collector hooks.
//
// A class C provides
//   static constexpr const char* name, source;   // "Body", "body"
//   static PyTypeObject type;
//   static constexpr Field C::* fields[];         // its reference fields, in order
//   static void destroy(C&);                      // frees its engine object
#pragma once

#include <iterator>

#include "module/call.h"

namespace kavrel {

template <class C>
C& self_of(PyObject* o) noexcept {
    return *reinterpret_cast<C*>(o);
}

// tp_new: a zero-filled instance whose reference fields are None, then the
// creation step.  If that fails the half-made instance is released at once.
template <class C, class Create>
PyObject* new_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    for (Field C::*field : C::fields) (self_of<C>(self).*field).set_none();
    if (!Create::run(self, args, kwargs)) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

template <class Init>
int init_instance(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return Init::run(self, args, kwargs) ? 0 : -1;
}

template <class C>
void dealloc_instance(PyObject* self) noexcept {
    if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
    {
        PyObject *type, *value, *traceback;
        PyErr_Fetch(&type, &value, &traceback);
        // The destruction step may run Python code that sees the instance.
        Py_SET_REFCNT(self, 1);
        try {
            C::destroy(self_of<C>(self));
        } catch (...) {
            if (!PyErr_Occurred()) PyErr_SetString(PyExc_SystemError, "engine object not destroyed");
            PyErr_WriteUnraisable(self);
        }
        Py_SET_REFCNT(self, 0);
        PyErr_Restore(type, value, traceback);
    }
    for (Field C::*field : C::fields) (self_of<C>(self).*field).reset();
    Py_TYPE(self)->tp_free(self);
}

template <class C>
int traverse_instance(PyObject* self, visitproc visit, void* arg) noexcept {
    for (Field C::*field : C::fields) {
        if (int rc = (self_of<C>(self).*field).visit(visit, arg)) return rc;
    }
    return 0;
}

// Clearing releases the references but leaves the engine object alone.
template <class C>
int clear_instance(PyObject* self) noexcept {
    for (Field C::*field : C::fields) (self_of<C>(self).*field).set_none();
    return 0;
}

// The flags and hooks every class has; designated initialisers add the rest.
template <class C>
constexpr unsigned long class_flags(bool collected) {
    return Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | (collected ? Py_TPFLAGS_HAVE_GC : 0);
}

// The published classes, in order of readying; module.cpp walks it.
struct ClassEntry {
    PyTypeObject* type;
    PyTypeObject* base;  // null for object
};

}  // namespace kavrel

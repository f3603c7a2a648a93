// Raising, run-time name lookups, traceback entries and unraisable reports.
#pragma once

#include "module/ref.h"

namespace kavrel {

// Where a call runs: owner is the class name (null for a module function
// and for the entry of an except clause), source the file name that its
// traceback entries carry.  The entry's frame is made on the first failure
// and kept (an empty frame holds nothing of its caller's from 3.11 on), so a
// failing call costs one traceback object.
struct Site {
    const char* owner;
    const char* name;
    const char* source;
    PyObject* code = nullptr;
    PyObject* frame = nullptr;
};

// The module object and its namespace, set once by the module initialisation.
PyObject* module_object() noexcept;
PyObject* module_namespace() noexcept;
void set_module(PyObject* module) noexcept;

// The str of a name given as a literal: made (interned) on first use and
// kept, so that run-time lookups by name cost a dict lookup.
PyObject* name_object(const char* literal);

// `value == None` by the interpreter's comparison, which may run Python
// code and fail.  A type that keeps object's comparison answers as the
// interpreter would, without the call: by identity.
inline bool equals_none(PyObject* value) {
    if (value == Py_None) return true;
    if (Py_TYPE(value)->tp_richcompare == PyBaseObject_Type.tp_richcompare) return false;
    int equal = PyObject_RichCompareBool(value, Py_None, Py_EQ);
    if (equal < 0) throw_pending();
    return equal != 0;
}

// Whether `object` is an instance of a class of the module itself, not of a
// Python subclass: its methods are the module's own.
inline bool of_own_class(PyObject* object) noexcept {
    return !(Py_TYPE(object)->tp_flags & Py_TPFLAGS_HEAPTYPE);
}

// A module attribute looked up by name when needed; a missing name raises
// NameError carrying the name.  (Built-ins are never looked up by name: a
// program may replace them, and the module's errors and calls must stay the
// interpreter's own.)
Ref module_name(const char* name);

// object.name(args...): the attribute looked up as Python code would, and
// called.  (For an instance of one of the module's own classes, which Python
// code cannot change, callers may call the method's function directly.)
template <class... Args>
Ref call_method(PyObject* object, const char* name, Args... args) {
    PyObject* stack[] = {object, args...};
    return Ref::check(PyObject_VectorcallMethod(name_object(name), stack,
                                                (1 + sizeof...(Args)) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                                nullptr));
}

// Raise `exception` (the interpreter's own class, PyExc_ValueError...) with a
// message formatted by PyUnicode_FromFormat: set_error leaves it pending,
// raise also throws.
void set_error(PyObject* exception, const char* format, ...) noexcept;
[[noreturn]] void raise(PyObject* exception, const char* format, ...);

// What raise() throws instead, on a thread working without the interpreter
// lock inside a Scope: the exception to set once the lock is back.
struct RaisedLater {
    PyObject* exception;
    char message[240];

    void set() const noexcept;

    class Scope {
      public:
        Scope() noexcept;
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

      private:
        bool previous_;
    };
};

// Append one traceback entry for `site` to the pending exception.  If the
// entry cannot be built, the pending exception stands unchanged.
void add_traceback(Site& site) noexcept;

// What a Python `except` clause does, for its lifetime: add the entry for
// `site` to the pending exception, clear it and make it the handled exception
// (sys.exc_info()), so that an exception raised meanwhile has it as context.
// The previous handled exception is back when the clause ends.
class ExceptClause {
  public:
    explicit ExceptClause(Site& site) noexcept;
    ~ExceptClause();
    ExceptClause(const ExceptClause&) = delete;
    ExceptClause& operator=(const ExceptClause&) = delete;

  private:
    // The previous handled exception (type, value, traceback before 3.11).
    PyObject* previous_[3] = {nullptr, nullptr, nullptr};
};

}  // namespace kavrel

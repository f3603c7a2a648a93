// Raising, run-time name lookups, traceback entries and unraisable reports.
#pragma once

#include "module/ref.h"

namespace kavrel {

// Where a call runs: owner is the class name (null for a module function
// and for the entry of an except clause), source the file name that its
// traceback entries carry.  The entry's code object is made on the first
// failure and kept, so a failing call costs one frame.
struct Site {
    const char* owner;
    const char* name;
    const char* source;
    PyObject* code = nullptr;
};

// The module object and its namespace, set once by the module initialisation.
PyObject* module_object() noexcept;
PyObject* module_namespace() noexcept;
void set_module(PyObject* module, PyObject* builtins) noexcept;

// A module attribute or a built-in looked up by name when needed; a missing
// name raises NameError carrying the name.
Ref module_name(const char* name);
Ref builtin_name(const char* name);

// Raise the built-in exception class `exception` with a message formatted by
// PyUnicode_FromFormat.
[[noreturn]] void raise(const char* exception, const char* format, ...);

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

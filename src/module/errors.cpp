#include "module/errors.h"

#include <cstdio>
#include <utility>

#include <frameobject.h>

#include <cstdarg>
#include <cstdint>

namespace kavrel {

namespace {
PyObject* the_module;
PyObject* the_namespace;

// A name given as a literal, and what it was last found to be in the module
// namespace, with the count of the namespace's changes at the time.
struct NameEntry {
    const char* literal;
    PyObject* name;
    PyObject* found;  // borrowed from the namespace
    std::uint64_t seen;
};

// Changes of the module namespace; a found value is good while its count is
// current.  The count starts at 1, so an entry never filled (0) is not.
// From 3.12 on the interpreter tells of every change of a watched dict
// before it is made; before, nothing is kept and every lookup is made.
std::uint64_t namespace_changes = 1;
bool watching = false;

// Keyed by the literal's address, hashed into a table that stays mostly
// empty: calls that read a module attribute for every item of a pass look
// it up here.  Null once the table is full.
NameEntry* entry_of(const char* literal) {
    constexpr std::size_t slots = 256;
    static NameEntry entries[slots];
    std::size_t at = (reinterpret_cast<std::uintptr_t>(literal) * UINT64_C(0x9E3779B97F4A7C15)) >> 56;
    for (std::size_t probe = 0; probe < slots; ++probe, at = (at + 1) % slots) {
        NameEntry& entry = entries[at];
        if (entry.literal == literal) return &entry;
        if (entry.literal == nullptr) {
            entry.name = require(PyUnicode_InternFromString(literal));
            entry.literal = literal;
            return &entry;
        }
    }
    return nullptr;
}

#if PY_VERSION_HEX >= 0x030C0000
int count_change(PyDict_WatchEvent, PyObject* dict, PyObject*, PyObject*) noexcept {
    if (dict == the_namespace) ++namespace_changes;
    return 0;
}

void watch_namespace() noexcept {
    static int watcher = PyDict_AddWatcher(count_change);
    watching = watcher >= 0 && PyDict_Watch(watcher, the_namespace) == 0;
    if (!watching) PyErr_Clear();
}
#else
void watch_namespace() noexcept {}
#endif

Ref lookup(PyObject* holder, const char* name) {
    NameEntry* entry = entry_of(name);
    if (entry != nullptr && watching && entry->seen == namespace_changes) return Ref::own(entry->found);
    PyObject* key = entry != nullptr ? entry->name : name_object(name);
    // A module's attributes are its dict's items; only a missing one needs
    // the whole attribute lookup (a module __getattr__, the error).
    PyObject* found = PyDict_GetItemWithError(PyModule_GetDict(holder), key);
    if (found != nullptr) {
        if (entry != nullptr) {
            entry->found = found;
            entry->seen = namespace_changes;
        }
        return Ref::own(found);
    }
    if (PyErr_Occurred()) throw_pending();
    PyObject* value = PyObject_GetAttr(holder, key);
    if (value == nullptr) {
        PyErr_Clear();
        PyErr_SetString(PyExc_NameError, name);
        throw_pending();
    }
    return Ref::steal(value);
}

// Save and restore the pending exception around work that must not see it.
class PendingException {
  public:
    PendingException() noexcept { PyErr_Fetch(&type_, &value_, &traceback_); }
    ~PendingException() { PyErr_Restore(type_, value_, traceback_); }
    PendingException(const PendingException&) = delete;
    PendingException& operator=(const PendingException&) = delete;

  private:
    PyObject* type_;
    PyObject* value_;
    PyObject* traceback_;
};

PyObject* entry_code(Site& site) {
    if (site.code != nullptr) return site.code;
    Ref qualified = Ref::check(
        site.owner ? PyUnicode_FromFormat("Kavrel.%s.%s", site.owner, site.name)
                   : PyUnicode_FromFormat("Kavrel.%s", site.name));
    // Kept for the life of the process, like the classes.
    site.code = require(reinterpret_cast<PyObject*>(
        PyCode_NewEmpty(site.source, PyUnicode_AsUTF8(qualified.get()), 1)));
    return site.code;
}

Ref entry_frame(Site& site) {
    if (site.frame != nullptr) return Ref::own(site.frame);
    // The frame's globals are the module namespace, which holds __builtins__.
    Ref frame = Ref::check(reinterpret_cast<PyObject*>(
        PyFrame_New(PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(entry_code(site)),
                    the_namespace, nullptr)));
#if PY_VERSION_HEX >= 0x030B0000
    // Before 3.11 a new frame holds the calling frame as f_back.
    site.frame = Py_NewRef(frame.get());
#endif
    return frame;
}
}  // namespace

PyObject* name_object(const char* literal) {
    if (NameEntry* entry = entry_of(literal)) return entry->name;
    // More names than expected: still correct, only slower (and immortal).
    return require(PyUnicode_InternFromString(literal));
}

PyObject* module_object() noexcept { return the_module; }
PyObject* module_namespace() noexcept { return the_namespace; }

void set_module(PyObject* module) noexcept {
    // Held for the life of the process, like the classes: code that runs
    // while the interpreter shuts down (a joint group's finalizer in the
    // last collection) still raises and looks names up in them.
    the_module = Py_NewRef(module);
    the_namespace = Py_NewRef(PyModule_GetDict(module));
    // What was found in another namespace is good no more.
    ++namespace_changes;
    watch_namespace();
}

Ref module_name(const char* name) { return lookup(the_module, name); }

namespace {
void set_error_v(PyObject* exception, const char* format, va_list args) noexcept {
    Ref message = Ref::steal(PyUnicode_FromFormatV(format, args));
    if (message) PyErr_SetObject(exception, message.get());
}
}  // namespace

void set_error(PyObject* exception, const char* format, ...) noexcept {
    va_list args;
    va_start(args, format);
    set_error_v(exception, format, args);
    va_end(args);
}

thread_local bool raising_later = false;

RaisedLater::Scope::Scope() noexcept : previous_(std::exchange(raising_later, true)) {}
RaisedLater::Scope::~Scope() { raising_later = previous_; }

void RaisedLater::set() const noexcept { PyErr_SetString(exception, message); }

void raise(PyObject* exception, const char* format, ...) {
    va_list args;
    va_start(args, format);
    if (raising_later) {
        // No interpreter lock: the message waits, in C's formatting (the
        // refusals use only conversions it shares with the interpreter's).
        RaisedLater later{exception, {}};
        std::vsnprintf(later.message, sizeof later.message, format, args);
        va_end(args);
        throw later;
    }
    set_error_v(exception, format, args);
    va_end(args);
    throw_pending();
}

void add_traceback(Site& site) noexcept {
    Ref frame;
    {
        PendingException saved;
        try {
            frame = entry_frame(site);
        } catch (...) {
            PyErr_Clear();
            return;
        }
    }
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame.get()));
}

namespace {
// The pending exception, normalised, with its traceback attached; cleared.
PyObject* take_pending() noexcept {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return value;
}
}  // namespace

ExceptClause::ExceptClause(Site& site) noexcept {
    add_traceback(site);
    PyObject* caught = take_pending();
#if PY_VERSION_HEX >= 0x030B0000
    previous_[1] = PyErr_GetHandledException();
    PyErr_SetHandledException(caught);
    Py_XDECREF(caught);
#else
    PyErr_GetExcInfo(&previous_[0], &previous_[1], &previous_[2]);
    if (caught == nullptr) {
        PyErr_SetExcInfo(nullptr, nullptr, nullptr);
    } else {
        PyErr_SetExcInfo(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(caught))), caught,
                         PyException_GetTraceback(caught));
    }
#endif
}

ExceptClause::~ExceptClause() {
#if PY_VERSION_HEX >= 0x030B0000
    PyErr_SetHandledException(previous_[1]);
    Py_XDECREF(previous_[1]);
#else
    PyErr_SetExcInfo(previous_[0], previous_[1], previous_[2]);
#endif
}

}  // namespace kavrel

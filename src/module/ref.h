// Owning references and the C++ side of Python errors.
//
// Inside the module a failed C API call throws PyErrorSet after the Python
// error indicator has been set; the one boundary per method (call.h) catches
// it, adds the traceback entry and returns NULL to the interpreter.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <utility>

namespace kavrel {

// Set as the interpreter begins to shut down.  It then stops its daemon
// threads by unwinding them (abi::__forced_unwind) where they wait for the
// interpreter lock: what runs in that unwinding holds no lock and must not
// touch a Python object, so references are leaked from then on.
inline std::atomic<bool> interpreter_ending{false};
inline bool interpreter_usable() noexcept { return !interpreter_ending.load(std::memory_order_relaxed); }

// Thrown when a Python exception is pending.
struct PyErrorSet {};

[[noreturn]] inline void throw_pending() { throw PyErrorSet{}; }

// The result of a C API call that returns NULL on failure.
template <class T>
T* require(T* p) {
    if (p == nullptr) throw_pending();
    return p;
}

// The result of a C API call that returns -1 on failure.
inline int require_ok(int rc) {
    if (rc < 0) throw_pending();
    return rc;
}

// A strong reference, released when the Ref goes.  Named constructors say who
// owns what: steal() takes over a new reference, own() adds one, check() takes
// over the result of a C API call and throws if it failed.
class Ref {
  public:
    Ref() noexcept = default;
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        Ref old(std::move(*this));
        ptr_ = std::exchange(other.ptr_, nullptr);
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    ~Ref() {
        if (ptr_ != nullptr && interpreter_usable()) Py_DECREF(ptr_);
    }

    static Ref steal(PyObject* p) noexcept {
        Ref r;
        r.ptr_ = p;
        return r;
    }
    static Ref own(PyObject* p) noexcept {
        Py_XINCREF(p);
        return steal(p);
    }
    static Ref check(PyObject* p) { return steal(require(p)); }

    PyObject* get() const noexcept { return ptr_; }
    PyObject* release() noexcept { return std::exchange(ptr_, nullptr); }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }

  private:
    PyObject* ptr_ = nullptr;
};

// A reference field of an extension instance.  The instance memory is zero
// filled by the allocator and never constructed, so a Field is valid when all
// its bits are zero; the allocation step stores None in it right away.
class Field {
  public:
    PyObject* get() const noexcept { return ptr_; }
    void set(PyObject* value) noexcept { Py_XSETREF(ptr_, Py_NewRef(value)); }
    void set_none() noexcept { set(Py_None); }
    // Release the reference (the object is going away).
    void reset() noexcept { Py_CLEAR(ptr_); }
    // An object the collector does not track, yet that can be traversed, is
    // a part of the one instance that holds it (a joint's record of placing
    // calls): what it holds is visited as the instance's own.
    int visit(visitproc visit, void* arg) const noexcept {
        if (ptr_ == nullptr) return 0;
        PyTypeObject* type = Py_TYPE(ptr_);
        if (!PyType_IS_GC(type) && type->tp_traverse != nullptr) [[unlikely]] {
            return type->tp_traverse(ptr_, visit, arg);
        }
        return visit(ptr_, arg);
    }
    bool is_none() const noexcept { return ptr_ == Py_None; }

  private:
    PyObject* ptr_;
};

}  // namespace kavrel

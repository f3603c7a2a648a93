// The calling layer: one boundary per method, argument parsing with the
// interpreter's own messages, parameter conversions by C++ type, and the
// adapters that turn an engine function into a method.
//
// A method is a plain C++ function whose first parameter is the instance and
// whose other parameters name their conversion by type:
//
//   double      Number            int         Integer
//   Vector      3 Numbers         Quaternion  4 Numbers
//   Rotation    9 Numbers         PyObject*   the object as given
//   C&          an instance of C (or a subclass), None refused
//   C*          an instance of C, or None (nullptr)
//   AttributeName  a str
//
// method<"name", function, "param", ...>(doc) writes its method-table entry:
// METH_NOARGS without parameters, METH_FASTCALL | METH_KEYWORDS otherwise.
// The plain positional call is unpacked directly; every other call shape goes
// to PyArg_ParseTupleAndKeywords, so arity and keyword errors are the
// interpreter's.  Arguments are converted in parameter order after parsing;
// a failure from then on adds exactly one traceback entry.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "module/convert.h"
#include "module/errors.h"

namespace kavrel {

template <std::size_t N>
struct FixedString {
    char text[N];
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
    static constexpr std::size_t length = N - 1;
};

// ---------------------------------------------------------------- boundary

// Run `work` (which returns a Ref), turning C++ exceptions into a pending
// Python exception with the traceback entry of `site`.
template <class Work>
PyObject* guarded(const Site& site, Work&& work) noexcept {
    try {
        return work().release();
    } catch (const PyErrorSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in Kavrel");
    }
    add_traceback(site);
    return nullptr;
}

// The same for slots that report failure with -1.
template <class Work>
int guarded_status(const Site& site, Work&& work) noexcept {
    Ref done = Ref::steal(guarded(site, [&] {
        work();
        return Ref::own(Py_None);
    }));
    return done ? 0 : -1;
}

// ---------------------------------------------------------------- type tests

[[noreturn]] void raise_argument_type(const char* parameter, PyTypeObject* expected,
                                      PyObject* given);

// An argument declared as an instance of class C.
template <class C>
C& instance_argument(PyObject* value, const char* parameter) {
    if (!PyObject_TypeCheck(value, &C::type)) raise_argument_type(parameter, &C::type, value);
    return *reinterpret_cast<C*>(value);
}

// An object obtained at run time and treated as an instance of C: None
// passes, so the result may be null.
template <class C>
C* converted_instance(PyObject* value) {
    if (value == Py_None) return nullptr;
    if (!PyObject_TypeCheck(value, &C::type)) {
        raise("TypeError", "Cannot convert %s to %s", Py_TYPE(value)->tp_name, C::type.tp_name);
    }
    return reinterpret_cast<C*>(value);
}

// ---------------------------------------------------------------- parameters

template <class T>
struct Param;

template <class T, T (*Convert)(PyObject*)>
struct ConvertedBy {
    static T convert(PyObject* o, const char*) { return Convert(o); }
};
template <>
struct Param<double> : ConvertedBy<double, to_number> {};
template <>
struct Param<int> : ConvertedBy<int, to_integer> {};
template <>
struct Param<Vector> : ConvertedBy<Vector, to_vector> {};
template <>
struct Param<Quaternion> : ConvertedBy<Quaternion, to_quaternion> {};
template <>
struct Param<Rotation> : ConvertedBy<Rotation, to_rotation> {};
template <>
struct Param<PyObject*> {
    static PyObject* convert(PyObject* o, const char*) { return o; }
};
// An attribute name, refused as the interpreter's getattr() refuses it.
struct AttributeName {
    PyObject* text;
};
template <>
struct Param<AttributeName> {
    static AttributeName convert(PyObject* o, const char*) {
        if (!PyUnicode_Check(o)) {
            raise("TypeError", "attribute name must be string, not '%.200s'", Py_TYPE(o)->tp_name);
        }
        return {o};
    }
};
template <class C>
struct Param<C&> {
    static C& convert(PyObject* o, const char* name) { return instance_argument<C>(o, name); }
};
template <class C>
struct Param<C*> {
    static C* convert(PyObject* o, const char* name) {
        return o == Py_None ? nullptr : &instance_argument<C>(o, name);
    }
};

template <class R, class Call>
Ref result_of(Call&& call) {
    if constexpr (std::is_void_v<R>) {
        call();
        return Ref::own(Py_None);
    } else {
        return to_python(call());
    }
}

// ---------------------------------------------------------------- parsing

template <FixedString Name, std::size_t N>
struct ParseFormat {
    static constexpr auto text = [] {
        std::array<char, N + 1 + Name.length + 1> s{};
        for (std::size_t i = 0; i < N; ++i) s[i] = 'O';
        s[N] = ':';
        for (std::size_t i = 0; i < Name.length; ++i) s[N + 1 + i] = Name.text[i];
        return s;
    }();
};

template <FixedString Name, FixedString... Params>
struct Parser {
    static constexpr std::size_t count = sizeof...(Params);
    static constexpr const char* keywords[] = {Params.text..., nullptr};

    // The general call shape: positional tuple and keyword dict.
    static bool parse(PyObject* args, PyObject* kwargs, PyObject** out) {
        return parse(args, kwargs, out, std::make_index_sequence<count>{});
    }

    // The vectorcall shape; the plain positional call needs no parser.
    static bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, PyObject** out) {
        if (kwnames == nullptr && nargs == static_cast<Py_ssize_t>(count)) {
            std::copy_n(args, count, out);
            return true;
        }
        Ref tuple = Ref::steal(PyTuple_New(nargs));
        if (!tuple) return false;
        for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(tuple.get(), i, Py_NewRef(args[i]));
        Ref dict;
        if (kwnames != nullptr) {
            dict = Ref::steal(PyDict_New());
            if (!dict) return false;
            for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(kwnames); ++i) {
                if (PyDict_SetItem(dict.get(), PyTuple_GET_ITEM(kwnames, i), args[nargs + i]) < 0) {
                    return false;
                }
            }
        }
        return parse(tuple.get(), dict.get(), out);
    }

  private:
    template <std::size_t... I>
    static bool parse(PyObject* args, PyObject* kwargs, PyObject** out, std::index_sequence<I...>) {
        return PyArg_ParseTupleAndKeywords(args, kwargs, ParseFormat<Name, count>::text.data(),
                                           const_cast<char**>(keywords), &out[I]...) != 0;
    }
};

// ---------------------------------------------------------------- methods

struct ModuleScope {
    static constexpr const char* name = nullptr;
    static constexpr const char* source = "Kavrel";
};

template <class F>
struct Signature;
template <class R, class S, class... A>
struct Signature<R (*)(S&, A...)> {
    using Self = S;
    using Result = R;
    using Args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Self = ModuleScope;
    using Result = R;
    using Args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};

template <auto Fn, FixedString... Params>
struct Invoke {
    using Sig = Signature<decltype(Fn)>;
    static constexpr const char* names[] = {Params.text..., nullptr};

    static Ref call(PyObject* self, PyObject* const* raw) {
        return call(self, raw, std::make_index_sequence<Sig::arity>{});
    }

  private:
    template <std::size_t... I>
    static Ref call([[maybe_unused]] PyObject* self, [[maybe_unused]] PyObject* const* raw,
                    std::index_sequence<I...>) {
        // Braced initialisation converts strictly left to right.
        std::tuple<std::tuple_element_t<I, typename Sig::Args>...> args{
            Param<std::tuple_element_t<I, typename Sig::Args>>::convert(raw[I], names[I])...};
        return result_of<typename Sig::Result>([&]() -> decltype(auto) {
            if constexpr (std::is_same_v<typename Sig::Self, ModuleScope>) {
                return Fn(std::get<I>(args)...);
            } else {
                return Fn(*reinterpret_cast<typename Sig::Self*>(self), std::get<I>(args)...);
            }
        });
    }
};

template <FixedString Name, auto Fn, FixedString... Params>
struct Method {
    using Sig = Signature<decltype(Fn)>;
    using Self = typename Sig::Self;
    static_assert(Sig::arity == sizeof...(Params), "one name per parameter");
    static constexpr Site site{Self::name, Name.text, Self::source};

    static PyObject* noargs(PyObject* self, PyObject*) noexcept {
        return guarded(site, [&] { return Invoke<Fn>::call(self, nullptr); });
    }
    static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) noexcept {
        PyObject* raw[sizeof...(Params) + 1];
        if (!Parser<Name, Params...>::parse(args, nargs, kwnames, raw)) return nullptr;
        return guarded(site, [&] { return Invoke<Fn, Params...>::call(self, raw); });
    }
};

template <FixedString Name, auto Fn, FixedString... Params>
constexpr PyMethodDef method(const char* doc) {
    using M = Method<Name, Fn, Params...>;
    if constexpr (sizeof...(Params) == 0) {
        return {Name.text, &M::noargs, METH_NOARGS, doc};
    } else {
        return {Name.text, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&M::fastcall)),
                METH_FASTCALL | METH_KEYWORDS, doc};
    }
}

// A constructor step (creation or initialisation) of class Self: its
// parameters are parsed from the call's tuple and dict, then converted.
template <FixedString Name, auto Fn, FixedString... Params>
struct Step {
    using Self = typename Signature<decltype(Fn)>::Self;
    static constexpr Site site{Self::name, Name.text, Self::source};

    // False with the exception pending; a parse failure adds no entry.
    static bool run(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
        PyObject* raw[sizeof...(Params) + 1];
        if (!Parser<Name, Params...>::parse(args, kwargs, raw)) return false;
        Ref none = Ref::steal(guarded(site, [&] { return Invoke<Fn, Params...>::call(self, raw); }));
        return bool(none);
    }
};

// ---------------------------------------------------------------- engine adapters
//
// Each class states which engine handle it owns with
//   template <> struct OwnerOf<dBodyID> { using type = Body; };
// and a handle() that refuses (ValueError) when there is none.

template <class Handle>
struct OwnerOf;

template <class H>
using Owner = typename OwnerOf<H>::type;

// F(handle, args...) with the arguments converted by their engine types.
template <auto F>
struct Engine;
template <class R, class H, class... A, R (*F)(H, A...)>
struct Engine<F> {
    static R call(Owner<H>& self, A... args) { return F(self.handle(), args...); }
};

// An engine truth value, which may be any non-zero int, as the int 0 or 1.
struct Flag {
    int value;
};
inline Ref to_python(Flag flag) { return to_python(flag.value != 0 ? 1 : 0); }

template <auto F>
struct GetFlag;
template <class H, int (*F)(H)>
struct GetFlag<F> {
    static Flag call(Owner<H>& self) { return {F(self.handle())}; }
};

// F(handle, x, y, z) from one Vector; F(handle, fx, fy, fz, px, py, pz) from two.
template <auto F>
struct SetVector;
template <class H, void (*F)(H, dReal, dReal, dReal)>
struct SetVector<F> {
    static void call(Owner<H>& self, Vector v) { F(self.handle(), v.v[0], v.v[1], v.v[2]); }
};
template <auto F>
struct SetVectors;
template <class H, void (*F)(H, dReal, dReal, dReal, dReal, dReal, dReal)>
struct SetVectors<F> {
    static void call(Owner<H>& self, Vector f, Vector p) {
        F(self.handle(), f.v[0], f.v[1], f.v[2], p.v[0], p.v[1], p.v[2]);
    }
};

// A vector the engine returns (a pointer to its own storage) or writes out.
template <auto F>
struct GetVector;
template <class H, const dReal* (*F)(H)>
struct GetVector<F> {
    static Vector call(Owner<H>& self) { return vector_of(F(self.handle())); }
};
template <class H, void (*F)(H, dVector3)>
struct GetVector<F> {
    static Vector call(Owner<H>& self) {
        dVector3 out;
        F(self.handle(), out);
        return vector_of(out);
    }
};

// F(handle, x, y, z, out): a Vector in, a Vector out.
template <auto F>
struct MapVector;
template <class H, void (*F)(H, dReal, dReal, dReal, dVector3)>
struct MapVector<F> {
    static Vector call(Owner<H>& self, Vector v) {
        dVector3 out;
        F(self.handle(), v.v[0], v.v[1], v.v[2], out);
        return vector_of(out);
    }
};

}  // namespace kavrel

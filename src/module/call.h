// The calling layer: one boundary per method, argument parsing with the
// interpreter's own messages, parameter conversions by C++ type, and the
// adapters that turn an engine function into a method.
//
// A method is a plain C++ function whose first parameter is the instance and
// whose other parameters name their conversion by type:
//
//   double      Number            int         Integer
//   Count       Integer, >= 0     ParsedInt   the parser's own "i"
//   Bits32      unsigned 32 bits  Vector      3 Numbers
//   Direction   a finite Vector (zero: the x axis)
//   Quaternion  4 Numbers         Rotation    9 Numbers
//   PyObject*   the object as given
//   C&          an instance of C (or a subclass), None refused
//   C*          an instance of C, or None (nullptr)
//   AttributeName  a str
//
// MethodsOf<C>::method<"name", function, "param", ...>(doc) writes the
// method-table entry of class C: METH_NOARGS without parameters,
// METH_FASTCALL | METH_KEYWORDS otherwise.  A parameter is required, or
// optional("name", Default::...), or star_args (any arguments, ignored).  The
// plain positional call is unpacked directly; every other call shape goes to
// PyArg_ParseTupleAndKeywords, so arity and keyword errors are the
// interpreter's.  Arguments are converted in parameter order after parsing;
// a failure from then on adds exactly one traceback entry, named after C.
//
// Each row's docstring is prefixed with its signature, "name($self, /, pos)"
// and the marker "\n--\n\n", which the interpreter reads for
// inspect.signature() and help() and leaves out of __doc__.  Star arguments
// and defaults without a literal get none.
#pragma once

#include <algorithm>
#include <array>
#include <cassert>
#include <cxxabi.h>
#include <climits>
#include <cstddef>
#include <initializer_list>
#include <new>
#include <tuple>
#include <type_traits>
#include <utility>

#include "module/convert.h"
#include "module/defaults.h"
#include "module/engine.h"
#include "module/errors.h"

namespace kavrel {

template <std::size_t N>
struct FixedString {
    char text[N];
    constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
    static constexpr std::size_t length = N - 1;
};

// ---------------------------------------------------------------- classes

struct NoBase {};

// What the layer knows of a class, declared once in the class itself:
//   static constexpr ClassMeta<Body> meta{"Kavrel.Body", "body", collected};
// Sites, the type object, the collector hooks, the creation steps and the
// module's class table are all derived from it.
template <class Self, class Base = NoBase>
struct ClassMeta {
    using self_type = Self;
    using base_type = Base;
    const char* full_name;  // "Kavrel.HingeJoint"
    const char* source;     // the file name of its traceback entries
    bool collected = false;  // takes part in cyclic garbage collection

    constexpr const char* name() const { return full_name + sizeof "Kavrel"; }
};

template <class C>
using BaseOf = typename std::remove_cv_t<decltype(C::meta)>::base_type;

template <class C>
constexpr bool has_base = !std::is_same_v<BaseOf<C>, NoBase>;

struct ModuleScope;

// The class part of a site's name: none for module functions.
template <class C>
constexpr const char* owner_name() {
    if constexpr (std::is_same_v<C, ModuleScope>) {
        return nullptr;
    } else {
        return C::meta.name();
    }
}

// Traceback sites of class C: a method or slot, and the entry of an except
// clause, which names the module and the method only.
template <class C, FixedString Name>
constinit inline Site site_of{owner_name<C>(), Name.text, C::meta.source};
template <class C, FixedString Name>
constinit inline Site except_site_of{nullptr, Name.text, C::meta.source};

struct ModuleScope {
    static constexpr ClassMeta<ModuleScope> meta{"Kavrel", "Kavrel"};
};

// ---------------------------------------------------------------- boundary

// Run `work` (which returns a Ref), turning C++ exceptions into a pending
// Python exception with the traceback entry of `site`; the engine's
// messages of the call are issued once it has returned.  Only the unwinding
// of a thread that the interpreter stops passes (so the boundary functions
// are not noexcept: that unwinding through one would end the process).
template <class Work>
PyObject* guarded(Site& site, Work&& work) {
    PyObject* result = nullptr;
    try {
        result = work().release();
    } catch (const PyErrorSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const engine::Failure& failure) {
        engine::set_error(failure.message);
    } catch (const abi::__forced_unwind&) {
        // The thread is being stopped: nothing may stop that.
        interpreter_ending = true;
        throw;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in Kavrel");
    }
    if (engine::messages_waiting) result = engine::issue_messages(result);
    if (result == nullptr) add_traceback(site);
    assert((result == nullptr) == (PyErr_Occurred() != nullptr));
    return result;
}

// The same for slots that report failure with -1.
template <class Work>
int guarded_status(Site& site, Work&& work) {
    Ref done = Ref::steal(guarded(site, [&] {
        work();
        return Ref::own(Py_None);
    }));
    return done ? 0 : -1;
}

// ---------------------------------------------------------------- type tests

void set_argument_type_error(const char* parameter, PyTypeObject* expected, PyObject* given) noexcept;

// An argument declared as an instance of class C; false with TypeError set.
template <class C>
bool is_instance_argument(PyObject* value, const char* parameter) noexcept {
    if (PyObject_TypeCheck(value, &C::type)) return true;
    set_argument_type_error(parameter, &C::type, value);
    return false;
}
template <class C>
C& instance_argument(PyObject* value, const char* parameter) {
    if (!is_instance_argument<C>(value, parameter)) throw_pending();
    return *reinterpret_cast<C*>(value);
}

// An object obtained at run time and treated as an instance of C: None
// passes, so the result may be null.
template <class C>
C* converted_instance(PyObject* value) {
    if (value == Py_None) return nullptr;
    if (!PyObject_TypeCheck(value, &C::type)) {
        raise(PyExc_TypeError, "Cannot convert %s to %s", Py_TYPE(value)->tp_name, C::type.tp_name);
    }
    return reinterpret_cast<C*>(value);
}

// ---------------------------------------------------------------- parameters

// A parameter's keyword, and whether the call may leave it out.
struct Keyword {
    enum Kind { required, optional, star };
    char text[32]{};
    Kind kind = required;
    Default fallback{};

    template <std::size_t N>
    constexpr Keyword(const char (&s)[N]) {
        static_assert(N <= sizeof text, "keyword too long");
        std::copy_n(s, N, text);
    }
};

// An optional parameter and the default object it takes when left out.
template <std::size_t N>
constexpr Keyword optional(const char (&name)[N], Default fallback) {
    Keyword k(name);
    k.kind = Keyword::optional;
    k.fallback = fallback;
    return k;
}

// Any further positional and keyword arguments, collected and ignored.
inline constexpr Keyword star_args = [] {
    Keyword k("*");
    k.kind = Keyword::star;
    return k;
}();

// What the parser hands over for one parameter.
union Slot {
    PyObject* object;
    int integer;
};

// An integer parsed by the parser's own "i" format.
struct ParsedInt {
    int value;
};
// An Integer that must not be negative, for counts the engine reads as
// unsigned (a negative one would mean billions).
struct Count {
    int value;
};
// An unsigned 32-bit bit mask.
struct Bits32 {
    unsigned long value;
};

Bits32 to_bits32(PyObject* value);

// Param<T> turns what the parser handed over into the argument of type T:
//   format          the parser's format unit, 'O' or 'i'
//   Stored          what the conversion writes
//   convert(slot, name, stored)   false with the exception pending (or throws)
//   use(stored)     the argument itself
template <class T>
struct Param;

template <class T>
struct Stores {
    static constexpr char format = 'O';
    using Stored = T;
    static T& use(T& value) { return value; }
};

template <class T, bool (*From)(PyObject*, T&) noexcept>
struct ConvertedBy : Stores<T> {
    static bool convert(Slot s, const char*, T& out) { return From(s.object, out); }
};
// A conversion that returns its value or throws.
template <class T, T (*Convert)(PyObject*, const char*)>
struct ThrownBy : Stores<T> {
    static bool convert(Slot s, const char* name, T& out) {
        out = Convert(s.object, name);
        return true;
    }
};

template <>
struct Param<double> : ConvertedBy<double, number_from> {};
template <>
struct Param<int> : ConvertedBy<int, integer_from> {};
template <>
struct Param<Vector> : ConvertedBy<Vector, vector_from> {};
template <>
struct Param<Quaternion> : ConvertedBy<Quaternion, quaternion_from> {};
template <>
struct Param<Rotation> : ConvertedBy<Rotation, rotation_from> {};
template <>
struct Param<PyObject*> : Stores<PyObject*> {
    static bool convert(Slot s, const char*, PyObject*& out) {
        out = s.object;
        return true;
    }
};
template <>
struct Param<ParsedInt> : Stores<ParsedInt> {
    static constexpr char format = 'i';
    static bool convert(Slot s, const char*, ParsedInt& out) {
        out = {s.integer};
        return true;
    }
};
Count to_count(PyObject* value, const char* name);
template <>
struct Param<Count> : ThrownBy<Count, to_count> {};
inline Bits32 to_bits32_named(PyObject* value, const char*) { return to_bits32(value); }
template <>
struct Param<Bits32> : ThrownBy<Bits32, to_bits32_named> {};

// A direction: a finite Vector as given (the engine normalises it), the zero
// vector standing for the x axis (the engine cannot normalise it).
struct Direction {
    dReal v[3];
};
Direction to_direction(PyObject* value, const char* name);
template <>
struct Param<Direction> : ThrownBy<Direction, to_direction> {};

// An attribute name, refused as the interpreter's getattr() refuses it.
struct AttributeName {
    PyObject* text;
};
void set_attribute_name_error(PyObject* name) noexcept;
template <>
struct Param<AttributeName> : Stores<AttributeName> {
    static bool convert(Slot s, const char*, AttributeName& out) {
        if (!PyUnicode_Check(s.object)) {
            set_attribute_name_error(s.object);
            return false;
        }
        out = {s.object};
        return true;
    }
};
template <class C>
struct Param<C&> {
    static constexpr char format = 'O';
    using Stored = C*;
    static bool convert(Slot s, const char* name, C*& out) {
        out = reinterpret_cast<C*>(s.object);
        return is_instance_argument<C>(s.object, name);
    }
    static C& use(C* value) { return *value; }
};
template <class C>
struct Param<C*> {
    static constexpr char format = 'O';
    using Stored = C*;
    static bool convert(Slot s, const char* name, C*& out) {
        out = s.object == Py_None ? nullptr : reinterpret_cast<C*>(s.object);
        return s.object == Py_None || is_instance_argument<C>(s.object, name);
    }
    static C* use(C* value) { return value; }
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

// Parameters `Keys` with parser formats `Formats` ('O' or 'i') of the call
// `Name`.  Slots of optional parameters start as their defaults.
template <FixedString Name, std::array Formats, Keyword... Keys>
struct Parser {
    static constexpr std::array<Keyword, sizeof...(Keys)> keys{Keys...};
    static constexpr bool star = keys.size() == 1 && keys[0].kind == Keyword::star;
    static constexpr std::size_t count = star ? 0 : keys.size();
    static_assert(star || ((Keys.kind != Keyword::star) && ...), "star_args stands alone");
    static constexpr std::size_t required = [] {
        std::size_t n = 0;
        while (n < count && keys[n].kind == Keyword::required) ++n;
        return n;
    }();
    static constexpr const char* keywords[] = {Keys.text..., nullptr};
    static constexpr auto format = [] {
        std::array<char, count + 1 + 1 + Name.length + 1> s{};
        std::size_t at = 0;
        for (std::size_t i = 0; i < count; ++i) {
            if (i == required) s[at++] = '|';
            s[at++] = Formats[i];
        }
        s[at++] = ':';
        for (std::size_t i = 0; i < Name.length; ++i) s[at++] = Name.text[i];
        return s;
    }();

    // The tuple and dict call shape.
    static bool parse(PyObject* args, PyObject* kwargs, Slot* out) {
        if (star) return true;
        Py_ssize_t nargs = PyTuple_GET_SIZE(args);
        if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) &&
            unpack(PySequence_Fast_ITEMS(args), nargs, out)) {
            return true;
        }
        return parse_general(args, kwargs, out);
    }

    // The vectorcall shape.
    static bool parse(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, Slot* out) {
        if (star || (kwnames == nullptr && unpack(args, nargs, out))) return true;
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
        return parse_general(tuple.get(), dict.get(), out);
    }

  private:
    static void fill_defaults(Slot* out, std::size_t from) {
        for (std::size_t i = from; i < count; ++i) {
            PyObject* fallback = default_value(keys[i].fallback);
            if (Formats[i] == 'i') {
                out[i].integer = static_cast<int>(PyLong_AsLong(fallback));
            } else {
                out[i].object = fallback;
            }
        }
    }

    // A plain positional call whose "i" arguments are exact ints in range
    // needs no parser; anything else is left to it.
    static bool unpack(PyObject* const* args, Py_ssize_t nargs, Slot* out) {
        if (nargs < static_cast<Py_ssize_t>(required) || nargs > static_cast<Py_ssize_t>(count)) {
            return false;
        }
        for (Py_ssize_t i = 0; i < nargs; ++i) {
            if (Formats[i] != 'i') {
                out[i].object = args[i];
                continue;
            }
            if (!PyLong_CheckExact(args[i])) return false;
            int overflow = 0;
            long value = PyLong_AsLongAndOverflow(args[i], &overflow);
            if (overflow != 0 || value > INT_MAX || value < INT_MIN) return false;
            out[i].integer = static_cast<int>(value);
        }
        fill_defaults(out, static_cast<std::size_t>(nargs));
        return true;
    }

    template <std::size_t I>
    static void* slot_address(Slot* out) {
        if constexpr (Formats[I] == 'i') {
            return &out[I].integer;
        } else {
            return &out[I].object;
        }
    }

    template <std::size_t... I>
    static bool parse_into(PyObject* args, PyObject* kwargs, [[maybe_unused]] Slot* out, std::index_sequence<I...>) {
        return PyArg_ParseTupleAndKeywords(args, kwargs, format.data(), const_cast<char**>(keywords),
                                           slot_address<I>(out)...) != 0;
    }

    static bool parse_general(PyObject* args, PyObject* kwargs, Slot* out) {
        fill_defaults(out, required);
        return parse_into(args, kwargs, out, std::make_index_sequence<count>{});
    }
};

// ---------------------------------------------------------------- signatures

// The parameter list `Keys` as the interpreter's signature syntax:
// head "(" lead ", /, " "a, b=None" ")" tail, all positional-or-keyword
// after the bound first parameter `lead` (none when empty).
template <Keyword... Keys>
struct ParameterText {
    static constexpr std::array<Keyword, sizeof...(Keys)> keys{Keys...};
    static constexpr bool takes_anything = keys.size() == 1 && keys[0].kind == Keyword::star;
    static constexpr bool writable =
        !takes_anything &&
        ((Keys.kind == Keyword::required || (Keys.kind == Keyword::optional && default_text(Keys.fallback))) &&
         ...);

    // The length written; nothing is written when `out` is null.
    static constexpr std::size_t write(char* out, const char* head, const char* lead, const char* tail) {
        std::size_t n = 0;
        auto put = [&](const char* s) {
            for (; *s != '\0'; ++s, ++n) {
                if (out != nullptr) out[n] = *s;
            }
        };
        put(head);
        put("(");
        const char* separator = "";
        if (*lead != '\0') {
            put(lead);
            put(", /");
            separator = ", ";
        }
        for (const Keyword& key : keys) {
            put(separator);
            put(key.text);
            if (key.kind == Keyword::optional) {
                put("=");
                put(default_text(key.fallback));
            }
            separator = ", ";
        }
        put(")");
        put(tail);
        return n;
    }
};

// The text above, made at compile time.
template <class Text, FixedString Head, FixedString Lead, FixedString Tail>
inline constexpr auto signature_text = [] {
    std::array<char, Text::write(nullptr, Head.text, Lead.text, Tail.text) + 1> s{};
    Text::write(s.data(), Head.text, Lead.text, Tail.text);
    return s;
}();

inline constexpr FixedString signature_end = "\n--\n\n";

// The parts joined into a string made once and kept for the life of the
// process (docstrings are read at any time); null if there is no memory.
const char* joined_text(std::initializer_list<const char*> parts) noexcept;

// ---------------------------------------------------------------- methods

template <class F>
struct Signature;
template <class R, class... A>
struct Signature<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<A...>;
};

// Fn called with the instance of class C (when Fn takes one) and the
// converted arguments.
template <class C, auto Fn, Keyword... Keys>
struct Invoke {
    using Sig = Signature<decltype(Fn)>;
    using AllArgs = typename Sig::Args;
    static constexpr bool takes_self = !std::is_same_v<C, ModuleScope>;
    static constexpr std::size_t first = takes_self ? 1 : 0;
    static constexpr std::size_t arity = std::tuple_size_v<AllArgs> - first;
    static constexpr bool star = ((Keys.kind == Keyword::star) || ...);
    static_assert(arity == (star ? 0 : sizeof...(Keys)), "one keyword per parameter");
    static constexpr const char* names[] = {Keys.text..., nullptr};

    template <std::size_t I>
    using Arg = std::tuple_element_t<I + first, AllArgs>;

    // The parser format of every parameter.
    static constexpr auto formats = [] {
        return [&]<std::size_t... I>(std::index_sequence<I...>) {
            return std::array<char, arity>{Param<Arg<I>>::format...};
        }(std::make_index_sequence<arity>{});
    }();

    static Ref call(PyObject* self, const Slot* raw) {
        return call(self, raw, std::make_index_sequence<arity>{});
    }

  private:
    // A failed conversion returns a null Ref with the exception pending.
    template <std::size_t... I>
    static Ref call([[maybe_unused]] PyObject* self, [[maybe_unused]] const Slot* raw,
                    std::index_sequence<I...>) {
        std::tuple<typename Param<Arg<I>>::Stored...> stored{};
        // The fold converts strictly left to right and stops at a failure.
        if (!(Param<Arg<I>>::convert(raw[I], names[I], std::get<I>(stored)) && ...)) return Ref();
        return result_of<typename Sig::Result>([&]() -> decltype(auto) {
            if constexpr (takes_self) {
                using Self = std::remove_reference_t<std::tuple_element_t<0, AllArgs>>;
                static_assert(std::is_base_of_v<Self, C>, "a method of C or of a base of C");
                return Fn(*reinterpret_cast<C*>(self), Param<Arg<I>>::use(std::get<I>(stored))...);
            } else {
                return Fn(Param<Arg<I>>::use(std::get<I>(stored))...);
            }
        });
    }
};

template <class C, FixedString Name, auto Fn, Keyword... Keys>
struct Method {
    using Call = Invoke<C, Fn, Keys...>;
    using Parse = Parser<Name, Call::formats, Keys...>;
    using Text = ParameterText<Keys...>;
    static constinit inline Site site{owner_name<C>(), Name.text, C::meta.source};

    // "name($self, /, pos)\n--\n\n"; a module function is bound to the module.
    static constexpr auto& signature = []() -> auto& {
        if constexpr (std::is_same_v<C, ModuleScope>) {
            return signature_text<Text, Name, "$module", signature_end>;
        } else {
            return signature_text<Text, Name, "$self", signature_end>;
        }
    }();

    // The docstring behind its signature, made once per row.
    static const char* doc_with_signature(const char* doc) noexcept {
        if (!Text::writable) return doc;
        if (doc == nullptr) return signature.data();
        const char* joined = joined_text({signature.data(), doc});
        return joined != nullptr ? joined : doc;
    }

    static PyObject* noargs(PyObject* self, PyObject*) {
        return guarded(site, [&] { return Call::call(self, nullptr); });
    }
    static PyObject* fastcall(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
        Slot raw[sizeof...(Keys) + 1];
        if (!Parse::parse(args, nargs, kwnames, raw)) return nullptr;
        return guarded(site, [&] { return Call::call(self, raw); });
    }
};

// The method table rows of class C (ModuleScope for module functions).
template <class C>
struct MethodsOf {
    // Written once, as a method table is initialised at load.
    template <FixedString Name, auto Fn, Keyword... Keys>
    static PyMethodDef method(const char* doc) {
        using M = Method<C, Name, Fn, Keys...>;
        doc = M::doc_with_signature(doc);
        if constexpr (sizeof...(Keys) == 0) {
            return {Name.text, &M::noargs, METH_NOARGS, doc};
        } else {
            return {Name.text,
                    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&M::fastcall)),
                    METH_FASTCALL | METH_KEYWORDS, doc};
        }
    }
};

// A constructor step: false with the exception pending.  It carries its
// parameters for the class's signature, "(world, jointgroup=None)", or null
// when they cannot be written; takes_anything: star arguments.
struct StepFunction {
    bool (*run)(PyObject* self, PyObject* args, PyObject* kwargs);
    const char* parameters;
    bool takes_anything;

    bool operator()(PyObject* self, PyObject* args, PyObject* kwargs) const {
        return run(self, args, kwargs);
    }
};

// A constructor step (creation "__new__" or initialisation "__init__") of
// class C: its parameters are parsed from the call's tuple and dict, then
// converted.
template <class C, FixedString Name, auto Fn, Keyword... Keys>
struct Step {
    using Call = Invoke<C, Fn, Keys...>;
    using Parse = Parser<Name, Call::formats, Keys...>;
    static constinit inline Site site{owner_name<C>(), Name.text, C::meta.source};

    // False with the exception pending; a parse failure adds no entry.
    static bool parse_and_call(PyObject* self, PyObject* args, PyObject* kwargs) {
        Slot raw[sizeof...(Keys) + 1];
        if (!Parse::parse(args, kwargs, raw)) return false;
        Ref none = Ref::steal(guarded(site, [&] { return Call::call(self, raw); }));
        return bool(none);
    }

    using Text = ParameterText<Keys...>;
    static constexpr StepFunction run{&parse_and_call,
                                      Text::writable ? signature_text<Text, "", "", "">.data() : nullptr,
                                      Text::takes_anything};
};

// The creation and initialisation steps of a class that both take the same
// parameters, as most do.
template <class C, auto Make, auto Init, Keyword... Keys>
struct ConstructorSteps {
    static constexpr StepFunction create = Step<C, "__new__", Make, Keys...>::run;
    static constexpr StepFunction init = Step<C, "__init__", Init, Keys...>::run;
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

template <auto F>
struct SetDirection;
template <class H, void (*F)(H, dReal, dReal, dReal)>
struct SetDirection<F> {
    static void call(Owner<H>& self, Direction d) { F(self.handle(), d.v[0], d.v[1], d.v[2]); }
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
        dVector3 out{};  // some engine getters leave it alone
        F(self.handle(), out);
        return vector_of(out);
    }
};

// F(handle, &a, &b): two numbers out, as a 2-tuple.
template <auto F>
struct GetPair;
template <class H, void (*F)(H, dReal*, dReal*)>
struct GetPair<F> {
    static Ref call(Owner<H>& self) {
        dReal pair[2];
        F(self.handle(), &pair[0], &pair[1]);
        return tuple_of(pair, 2);
    }
};

// F(handle, x, y, z): a Vector in, a number out.
template <auto F>
struct MapToNumber;
template <class H, dReal (*F)(H, dReal, dReal, dReal)>
struct MapToNumber<F> {
    static double call(Owner<H>& self, Vector v) { return F(self.handle(), v.v[0], v.v[1], v.v[2]); }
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

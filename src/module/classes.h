// The shared object protocol of the module's classes, derived from each
// class's metadata: allocation with every reference field None, the creation
// steps from the topmost module base down, finalization, deallocation that
// destroys the engine object first, and the cyclic-collector hooks.
//
// A class C provides
//   static constexpr ClassMeta<C, Base> meta{"Kavrel.C", "source", collected};
//   static PyTypeObject type;                    // = type_of<C>(doc, methods)
//   static constexpr std::array fields{...};     // reference fields, in order;
//                                                // a derived class lists its
//                                                // base's first (fields_after)
//   static void destroy(C&) noexcept;            // frees its engine object
// and may provide
//   static const StepFunction create;            // its creation step
//   static const StepFunction init;              // its initialisation step
//   static void finalize(C&);                    // Python-visible teardown
// where the steps are Step<C, "__new__", function, "keyword", ...>::run.
//
// finalize runs as the type's tp_finalize, before deallocation and before
// the collector clears a cycle; it may run Python code, which may keep the
// object alive (then it is not freed).  destroy runs no Python code and
// must leave no engine object behind that refers to the instance's memory.
#pragma once

#include <cstring>
#include <iterator>

#include "module/call.h"

namespace kavrel {

template <class C>
C& self_of(PyObject* o) noexcept {
    return *reinterpret_cast<C*>(o);
}

// The reference fields of Base, then those of its derived class.
template <class Base, class C, std::size_t N>
constexpr auto fields_after(const std::array<Field C::*, N>& own) {
    std::array<Field C::*, Base::fields.size() + N> all{};
    std::size_t at = 0;
    for (Field Base::*field : Base::fields) all[at++] = field;
    for (Field C::*field : own) all[at++] = field;
    return all;
}

namespace detail {

template <class C>
constexpr void check_meta() {
    static_assert(std::is_same_v<typename std::remove_cv_t<decltype(C::meta)>::self_type, C>,
                  "every class declares its own meta");
    if constexpr (has_base<C>) static_assert(std::is_base_of_v<BaseOf<C>, C>);
}

// Whether C declares a step of its own rather than inheriting its base's
// (the addresses are compared at run time: not every build can compare
// them in a constant expression).
template <class C>
bool own_create() {
    if constexpr (!requires { C::create; }) {
        return false;
    } else if constexpr (has_base<C> && requires { BaseOf<C>::create; }) {
        return &C::create != &BaseOf<C>::create;
    } else {
        return true;
    }
}
template <class C>
bool own_init() {
    if constexpr (!requires { C::init; }) {
        return false;
    } else if constexpr (has_base<C> && requires { BaseOf<C>::init; }) {
        return &C::init != &BaseOf<C>::init;
    } else {
        return true;
    }
}
template <class C>
constexpr bool finalized = requires(C& c) { C::finalize(c); };

// The creation steps of C's bases, topmost first, then C's own.
template <class C>
bool create(PyObject* self, PyObject* args, PyObject* kwargs) {
    if constexpr (has_base<C>) {
        if (!create<BaseOf<C>>(self, args, kwargs)) return false;
    }
    if constexpr (requires { C::create; }) {
        if (own_create<C>()) return C::create(self, args, kwargs);
    }
    return true;
}

// Every creation step of C, topmost first, then its initialisation step.
template <class C, class F>
void for_each_step(F&& f) {
    if constexpr (has_base<C>) {
        for_each_step<BaseOf<C>>([&](const StepFunction& step, bool creates) {
            if (creates) f(step, true);
        });
    }
    if constexpr (requires { C::create; }) {
        if (own_create<C>()) f(C::create, true);
    }
    if constexpr (requires { C::init; }) f(C::init, false);
}

// The parameters of a call of C, "(world, jointgroup=None)", if every step
// that parses them has the same known list; steps that take anything do
// not count.  Null otherwise.
template <class C>
const char* call_parameters() {
    const char* found = nullptr;
    bool known = true;
    for_each_step<C>([&](const StepFunction& step, bool) {
        if (step.takes_anything) return;
        if (step.parameters == nullptr || (found != nullptr && std::strcmp(found, step.parameters) != 0)) {
            known = false;
        }
        found = step.parameters;
    });
    return known ? found : nullptr;
}

// The class docstring behind the signature of its call, "Body(world)".
template <class C>
const char* doc_with_signature(const char* doc) {
    const char* parameters = call_parameters<C>();
    if (parameters == nullptr) return doc;
    const char* joined =
        joined_text({C::meta.name(), parameters, signature_end.text, doc != nullptr ? doc : ""});
    return joined != nullptr ? joined : doc;
}

}  // namespace detail

// tp_new: a zero-filled instance whose reference fields are None, then the
// creation steps.  If one fails the half-made instance is released at once.
template <class C>
PyObject* new_instance(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    PyObject* self = type->tp_alloc(type, 0);
    if (self == nullptr) return nullptr;
    for (Field C::*field : C::fields) (self_of<C>(self).*field).set_none();
    if (!detail::create<C>(self, args, kwargs)) {
        Py_DECREF(self);
        return nullptr;
    }
    return self;
}

template <class C>
int init_instance(PyObject* self, PyObject* args, PyObject* kwargs) {
    return C::init(self, args, kwargs) ? 0 : -1;
}

// tp_finalize: the pending exception is kept, and what the teardown raises
// is reported with the instance as context.
template <class C>
void finalize_instance(PyObject* self) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        C::finalize(self_of<C>(self));
    } catch (const PyErrorSet&) {
        PyErr_WriteUnraisable(self);
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
        PyErr_WriteUnraisable(self);
    } catch (const engine::Failure& failure) {
        engine::set_error(failure.message);
        PyErr_WriteUnraisable(self);
    } catch (const abi::__forced_unwind&) {
        interpreter_ending = true;  // the thread is being stopped
        throw;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in Kavrel");
        PyErr_WriteUnraisable(self);
    }
    PyErr_Restore(type, value, traceback);
}

template <class C>
void dealloc_instance(PyObject* self) noexcept {
    if constexpr (detail::finalized<C>) {
        // The finalizer may have made the object reachable again.
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;
    }
    if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
    C::destroy(self_of<C>(self));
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

// The type object of C with what its metadata implies; the class file adds
// the slots of its own.  A derived class that is not collected itself
// inherits its base's collector hooks.
template <class C>
PyTypeObject type_of(const char* doc, PyMethodDef* methods) {
    detail::check_meta<C>();
    PyTypeObject type = {PyVarObject_HEAD_INIT(nullptr, 0)};
    type.tp_name = C::meta.full_name;
    type.tp_basicsize = sizeof(C);
    type.tp_dealloc = dealloc_instance<C>;
    type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE;
    if (C::meta.collected) {
        type.tp_flags |= Py_TPFLAGS_HAVE_GC;
        type.tp_traverse = traverse_instance<C>;
        type.tp_clear = clear_instance<C>;
    }
    if constexpr (detail::finalized<C>) type.tp_finalize = finalize_instance<C>;
    if constexpr (has_base<C>) type.tp_base = &BaseOf<C>::type;
    type.tp_doc = detail::doc_with_signature<C>(doc);
    type.tp_methods = methods;
    type.tp_new = new_instance<C>;
    if constexpr (requires { C::init; }) {
        if (detail::own_init<C>()) type.tp_init = init_instance<C>;
    }
    return type;
}

// The data of a subclass that keeps none of its own.
struct NoExtra {};

// A row of the module's class table, in order of readying.
struct ClassEntry {
    PyTypeObject* type;
    const char* source;
};
template <class C>
constexpr ClassEntry class_entry() {
    return {&C::type, C::meta.source};
}

}  // namespace kavrel

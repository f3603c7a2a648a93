// User attributes: a dict field of the instance that takes every attribute
// assignment, and answers the names the class itself does not define.
//
// The class's __getattr__ row is UserAttributes<...>::lookup and its
// tp_setattro UserAttributes<...>::setattro.  The interpreter runs the
// generic lookup first (methods win over user attributes of the same name)
// and calls __getattr__ only for names it misses.  A Policy states the
// class's own words:
//   static constexpr const char* missing;   // the message, with one %U
//   static constexpr bool except_clause;    // a failed dict lookup is caught
//                                           // as by an except clause
//   static constexpr bool delete_in_dict;   // del removes the dict's key;
//                                           // otherwise the generic path
#pragma once

#include "module/classes.h"

namespace kavrel {

// The name a slot received, tested as the interpreter's own attribute
// functions test it; false with TypeError pending.
inline bool attribute_name_ok(PyObject* name) noexcept {
    if (PyUnicode_Check(name)) return true;
    set_attribute_name_error(name);
    return false;
}

template <class C, Field C::*Dict, class Policy>
struct UserAttributes {
    static Ref lookup(C& self, AttributeName name) {
        PyObject* value = PyObject_GetItem((self.*Dict).get(), name.text);
        if (value != nullptr) return Ref::steal(value);
        // Failing without a throw: this is how hasattr() says no.
        if constexpr (Policy::except_clause) {
            ExceptClause caught(except_site_of<C, "__getattr__">);
            set_error(PyExc_AttributeError, Policy::missing, name.text);
        } else {
            PyErr_Clear();
            set_error(PyExc_AttributeError, Policy::missing, name.text);
        }
        return Ref();
    }

    static int setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
        if (!attribute_name_ok(name)) return -1;
        C& instance = self_of<C>(self);
        if (value != nullptr) {
            return guarded_status(site_of<C, "__setattr__">, [&] {
                require_ok(PyObject_SetItem((instance.*Dict).get(), name, value));
            });
        }
        if constexpr (!Policy::delete_in_dict) {
            return PyObject_GenericSetAttr(self, name, nullptr);
        } else {
            return guarded_status(site_of<C, "__delattr__">, [&] {
                if (PyObject_DelItem((instance.*Dict).get(), name) == 0) return;
                ExceptClause caught(except_site_of<C, "__delattr__">);
                raise(PyExc_AttributeError, Policy::missing, name);
            });
        }
    }
};

}  // namespace kavrel

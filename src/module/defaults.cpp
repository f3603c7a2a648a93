#include "module/defaults.h"

namespace kavrel {

namespace {
// Held for the life of the process, like the classes.
PyObject* values[static_cast<int>(Default::count)];
}  // namespace

void make_default_values() {
    Ref globals = Ref::check(PyDict_New());
    for (int i = 0; i < static_cast<int>(Default::count); ++i) {
        Ref value = Ref::check(PyRun_String(default_literals[i], Py_eval_input, globals.get(), nullptr));
        Py_XSETREF(values[i], value.release());
    }
}

PyObject* default_value(Default which) noexcept { return values[static_cast<int>(which)]; }

}  // namespace kavrel

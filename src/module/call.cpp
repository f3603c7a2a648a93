#include "module/call.h"

namespace kavrel {

void raise_argument_type(const char* parameter, PyTypeObject* expected, PyObject* given) {
    raise("TypeError", "Argument '%s' has incorrect type (expected %s, got %s)", parameter,
          expected->tp_name, Py_TYPE(given)->tp_name);
}

}  // namespace kavrel

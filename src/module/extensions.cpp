/*
 * Wraps each method row in a descriptor and stores it in the type's dict.
 */
#include "module/extensions.h"

namespace kavrel {

void extend_class(const ClassExtension& extension) {
    PyTypeObject* type = extension.type;
    for (PyMethodDef* row = extension.methods; row->ml_name != nullptr; ++row) {
        Ref descriptor = Ref::steal(PyDescr_NewMethod(type, row));
        if (!descriptor) throw_pending();
        require_ok(PyDict_SetItemString(type->tp_dict, row->ml_name, descriptor.get()));
    }
    // Writing to tp_dict directly bypasses the attribute cache, which could otherwise keep stale
    // lookups.
    PyType_Modified(type);
}

}  // namespace kavrel

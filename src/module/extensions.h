// Methods that a higher layer gives a class of a lower one (the state layer
// gives World its snapshots): added to the readied type, where they are
// looked up, bound and described exactly as the rows of its own table.
#pragma once

#include "module/ref.h"

namespace kavrel {

struct ClassExtension {
    PyTypeObject* type;
    PyMethodDef* methods;  // ends with a row of nulls
};

// Adds the methods to the readied type; throws with the error pending.
void extend_class(const ClassExtension& extension);

}  // namespace kavrel

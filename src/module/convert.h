// Python values to engine values and back.  Every conversion either returns
// its value or throws PyErrorSet with the interpreter's own exception.
#pragma once

#include <ode/ode.h>

#include "module/ref.h"

namespace kavrel {

// Engine shapes at the Python boundary.
struct Vector {
    dReal v[3];
};
struct Quaternion {
    dQuaternion q;  // w, x, y, z
};
struct Rotation {
    dMatrix3 m;  // 3 rows of 4; the fourth column is 0
};

double to_number(PyObject* value);
int to_integer(PyObject* value);  // 32-bit, floats truncated toward zero

// Items 0 .. n-1 fetched by item access with int keys, in order, each a
// Number; no length check, nothing written on failure.
void to_numbers(PyObject* sequence, dReal* out, int n);

inline Vector to_vector(PyObject* value) {
    Vector result;
    to_numbers(value, result.v, 3);
    return result;
}
Quaternion to_quaternion(PyObject* value);
Rotation to_rotation(PyObject* value);  // 9 items, row-major

Ref to_python(double value);
Ref to_python(int value);
Ref to_python(const Vector& value);
Ref to_python(const Quaternion& value);
Ref to_python(const Rotation& value);
Ref tuple_of(const dReal* values, int n);
inline Ref to_python(Ref value) { return value; }

inline Vector vector_of(const dReal* v) { return {{v[0], v[1], v[2]}}; }

}  // namespace kavrel

/*
 * Reads numbers, vectors, quaternions and matrices out of Python objects, builds Python floats,
 * ints and tuples from engine values, and prepares rotations and directions for the engine.
 * Reading funnels through number_from(), which numbers_from() calls per item and rotation_from()
 * then spreads over padded rows. The numeric half works in place on raw arrays without touching
 * the interpreter: engine_rotation() keeps a matrix that passes is_rotation() and otherwise
 * rebuilds it with orthonormalise().
 */
#include "module/convert.h"

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>

namespace kavrel {

bool number_from(PyObject* value, double& out) noexcept {
    if (PyFloat_CheckExact(value)) {
        out = PyFloat_AS_DOUBLE(value);
        return true;
    }
    // -1.0 is both a legal value and the error mark, so only a pending exception tells them apart;
    // on failure out has already been overwritten with it.
    out = PyFloat_AsDouble(value);
    return !(out == -1.0 && PyErr_Occurred());
}

bool integer_from(PyObject* value, int& out) noexcept {
    // Owns the converted int, since value is pointed at it below and must stay alive until it is
    // read.
    Ref number;
    if (!PyLong_Check(value)) {
        // int() would parse strings; flags and modes must not.
        PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
        bool numeric = nb && (nb->nb_int || nb->nb_index) && !PyUnicode_Check(value) &&
                       !PyBytes_Check(value) && !PyByteArray_Check(value);
        // A float such as 2.7 goes through PyNumber_Long and gives 2; a str falls to
        // PyNumber_Index, which raises TypeError.
        number = Ref::steal(numeric ? PyNumber_Long(value) : PyNumber_Index(value));
        if (!number) return false;
        value = number.get();
    }
    int overflow = 0;
    long result = PyLong_AsLongAndOverflow(value, &overflow);
    if (result == -1 && PyErr_Occurred()) return false;
    // Overflow of the C long returns -1 with no exception set, so the flag must be tested too; the
    // INT limits matter where long is wider than int.
    if (overflow != 0 || result > INT_MAX || result < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        return false;
    }
    out = static_cast<int>(result);
    return true;
}

bool numbers_from(PyObject* sequence, dReal* out, int n) noexcept {
    // Staging area that keeps out untouched until every item has converted; n must not exceed 12.
    dReal values[12];
    for (int i = 0; i < n; ++i) {
        // An index past the end falls through to PyObject_GetItem, which raises the usual
        // IndexError.
        if (PyTuple_CheckExact(sequence) && i < PyTuple_GET_SIZE(sequence)) {
            if (!number_from(PyTuple_GET_ITEM(sequence, i), values[i])) return false;
            continue;
        }
        // A list item's __float__ may change the list: hold the item and read
        // the size again for every index.
        Ref item;
        if (PyList_CheckExact(sequence) && i < PyList_GET_SIZE(sequence)) {
            item = Ref::own(PyList_GET_ITEM(sequence, i));
        } else {
            Ref index = Ref::steal(PyLong_FromLong(i));
            if (!index) return false;
            item = Ref::steal(PyObject_GetItem(sequence, index.get()));
            if (!item) return false;
        }
        if (!number_from(item.get(), values[i])) return false;
    }
    for (int i = 0; i < n; ++i) out[i] = values[i];
    return true;
}

bool rotation_from(PyObject* value, Rotation& out) noexcept {
    dReal items[9];
    if (!numbers_from(value, items, 9)) return false;
    for (int row = 0; row < 3; ++row) {
        // Skips the padding column: item 5 (row 1, column 2) lands in m[6].
        for (int col = 0; col < 3; ++col) out.m[4 * row + col] = items[3 * row + col];
        out.m[4 * row + 3] = 0.0;
    }
    return true;
}

Ref to_python(double value) { return Ref::check(PyFloat_FromDouble(value)); }
Ref to_python(int value) { return Ref::check(PyLong_FromLong(value)); }

Ref tuple_of(const dReal* values, int n) {
    Ref tuple = Ref::check(PyTuple_New(n));
    for (int i = 0; i < n; ++i) {
        // The tuple takes over the new reference; if require() throws, the Ref frees the partly
        // filled tuple.
        PyTuple_SET_ITEM(tuple.get(), i, require(PyFloat_FromDouble(values[i])));
    }
    return tuple;
}

Ref to_python(const Vector& value) { return tuple_of(value.v, 3); }
Ref to_python(const Quaternion& value) { return tuple_of(value.q, 4); }

Ref to_python(const Rotation& value) {
    const dReal* m = value.m;
    const dReal items[9] = {m[0], m[1], m[2], m[4], m[5], m[6], m[8], m[9], m[10]};
    return tuple_of(items, 9);
}

// Rotations and directions the engine can normalise.

// Scale v (finite) to unit length without overflow or underflow.
bool make_unit(dReal* v) noexcept {
    double scale = max_abs(v, 3);
    if (scale == 0) return false;
    // Dividing by the largest magnitude first keeps the squares in range: (3e200, 4e200, 0)
    // becomes (0.75, 1, 0), length 1.25, and ends as (0.6, 0.8, 0).
    for (int i = 0; i < 3; ++i) v[i] /= scale;
    double length = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    for (int i = 0; i < 3; ++i) v[i] /= length;
    return true;
}

bool orthonormalise(dMatrix3 m) noexcept {
    dReal* r0 = &m[0];
    dReal* r1 = &m[4];
    dReal* r2 = &m[8];
    if (!all_finite(r0, 3) || !all_finite(r1, 3) || !all_finite(r2, 3)) return false;
    // Rows are scaled in place, so a false return from here on can leave m partly changed.
    if (!make_unit(r0) || !make_unit(r1)) return false;
    auto dot = [](const dReal* a, const dReal* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    double along = dot(r0, r1);
    // With r0 = (1, 0, 0) and r1 = (0.6, 0.8, 0), along is 0.6 and (0, 0.8, 0) remains, to be
    // rescaled to (0, 1, 0).
    for (int i = 0; i < 3; ++i) r1[i] -= along * r0[i];
    // For (anti)parallel rows what is left is rounding noise, no direction.
    if (!make_unit(r1) || std::fabs(dot(r0, r1)) > 1e-9) return false;
    // The given third row is discarded, so a reflection comes out as a proper rotation.
    r2[0] = r0[1] * r1[2] - r0[2] * r1[1];
    r2[1] = r0[2] * r1[0] - r0[0] * r1[2];
    r2[2] = r0[0] * r1[1] - r0[1] * r1[0];
    return true;
}

bool into_engine_range(dReal* v, int n) noexcept {
    double largest = max_abs(v, n);
    if (largest == 0) return false;
    int exponent;
    std::frexp(largest, &exponent);
    if (exponent < -500 || exponent > 500) {
        // One shared power of two keeps the proportions: a largest component of 2^600 has exponent
        // 601 and becomes 0.5.
        for (int i = 0; i < n; ++i) v[i] = std::ldexp(v[i], -exponent);
    }
    return true;
}

// Finiteness comes first because max_abs() would pass over a NaN.
bool engine_quaternion(dReal* q) noexcept { return all_finite(q, 4) && into_engine_range(q, 4); }

bool engine_rotation(dMatrix3 m) noexcept { return all_finite(m, 12) && (is_rotation(m) || orthonormalise(m)); }

bool is_rotation(const dMatrix3 m) noexcept {
    auto dot = [](const dReal* a, const dReal* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    const dReal *r0 = &m[0], *r1 = &m[4], *r2 = &m[8];
    const dReal cross[3] = {r0[1] * r1[2] - r0[2] * r1[1], r0[2] * r1[0] - r0[0] * r1[2],
                            r0[0] * r1[1] - r0[1] * r1[0]};
    constexpr double tolerance = 1e-9;
    bool close = std::fabs(dot(r0, r0) - 1) <= tolerance && std::fabs(dot(r1, r1) - 1) <= tolerance &&
                 std::fabs(dot(r0, r1)) <= tolerance;
    // Comparing with the cross product also rejects reflections: diag(1, 1, -1) passes the row
    // tests above but differs here by 2.
    for (int i = 0; i < 3; ++i) close = close && std::fabs(r2[i] - cross[i]) <= tolerance;
    return close;
}

}  // namespace kavrel

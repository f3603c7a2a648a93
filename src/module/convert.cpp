#include "module/convert.h"

#include <climits>

namespace kavrel {

double to_number(PyObject* value) {
    if (PyFloat_CheckExact(value)) return PyFloat_AS_DOUBLE(value);
    double result = PyFloat_AsDouble(value);
    if (result == -1.0 && PyErr_Occurred()) throw_pending();
    return result;
}

int to_integer(PyObject* value) {
    Ref number;
    if (!PyLong_Check(value)) {
        // int() would parse strings; flags and modes must not.
        PyNumberMethods* nb = Py_TYPE(value)->tp_as_number;
        bool numeric = nb && (nb->nb_int || nb->nb_index) && !PyUnicode_Check(value) &&
                       !PyBytes_Check(value) && !PyByteArray_Check(value);
        number = Ref::check(numeric ? PyNumber_Long(value) : PyNumber_Index(value));
        value = number.get();
    }
    int overflow = 0;
    long result = PyLong_AsLongAndOverflow(value, &overflow);
    if (result == -1 && PyErr_Occurred()) throw_pending();
    if (overflow != 0 || result > INT_MAX || result < INT_MIN) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C int");
        throw_pending();
    }
    return static_cast<int>(result);
}

void to_numbers(PyObject* sequence, dReal* out, int n) {
    dReal values[12];
    for (int i = 0; i < n; ++i) {
        if (PyTuple_CheckExact(sequence) && i < PyTuple_GET_SIZE(sequence)) {
            values[i] = to_number(PyTuple_GET_ITEM(sequence, i));
            continue;
        }
        // A list item's __float__ may change the list: hold the item and read
        // the size again for every index.
        Ref item;
        if (PyList_CheckExact(sequence) && i < PyList_GET_SIZE(sequence)) {
            item = Ref::own(PyList_GET_ITEM(sequence, i));
        } else {
            Ref index = Ref::check(PyLong_FromLong(i));
            item = Ref::check(PyObject_GetItem(sequence, index.get()));
        }
        values[i] = to_number(item.get());
    }
    for (int i = 0; i < n; ++i) out[i] = values[i];
}

Quaternion to_quaternion(PyObject* value) {
    Quaternion result;
    to_numbers(value, result.q, 4);
    return result;
}

Rotation to_rotation(PyObject* value) {
    dReal items[9];
    to_numbers(value, items, 9);
    Rotation result;
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) result.m[4 * row + col] = items[3 * row + col];
        result.m[4 * row + 3] = 0.0;
    }
    return result;
}

Ref to_python(double value) { return Ref::check(PyFloat_FromDouble(value)); }
Ref to_python(int value) { return Ref::check(PyLong_FromLong(value)); }

Ref tuple_of(const dReal* values, int n) {
    Ref tuple = Ref::check(PyTuple_New(n));
    for (int i = 0; i < n; ++i) {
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

}  // namespace kavrel

/*
 * Supplies the non-template half of the calling layer: error setters, docstring joining and three
 * argument conversions. The conversions throw with a Python exception pending, which guarded()
 * turns into a null result and a traceback entry. The error setters only set the exception,
 * leaving their callers to return false or throw.
 */
#include "module/call.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

namespace kavrel {

void set_argument_type_error(const char* parameter, PyTypeObject* expected, PyObject* given) noexcept {
    set_error(PyExc_TypeError, "Argument '%s' has incorrect type (expected %s, got %s)", parameter,
              expected->tp_name, Py_TYPE(given)->tp_name);
}

void set_attribute_name_error(PyObject* name) noexcept {
    // The interpreter's own words, and never the name itself: it is no str.
    PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'",
                 Py_TYPE(name)->tp_name);
}

const char* joined_text(std::initializer_list<const char*> parts) noexcept {
    // One byte for the terminator: "ab" and "c" need 4.
    std::size_t length = 1;
    for (const char* part : parts) length += std::strlen(part);
    // Never freed: the method tables and type objects point at it for good.
    char* text = static_cast<char*>(std::malloc(length));
    // Both doc_with_signature functions then fall back to the plain docstring.
    if (text == nullptr) return nullptr;
    char* at = text;
    for (const char* part : parts) {
        std::size_t n = std::strlen(part);
        std::memcpy(at, part, n);
        at += n;
    }
    *at = '\0';
    return text;
}

Count to_count(PyObject* value, const char* name) {
    int count = to_integer(value);
    if (count < 0) raise(PyExc_ValueError, "%s must not be negative", name);
    return {count};
}

Bits32 to_bits32(PyObject* value) {
    unsigned long bits = PyLong_AsUnsignedLong(value);
    // Where unsigned long has 32 bits, the mask 0xFFFFFFFF equals the error value, so only a
    // pending exception tells them apart.
    if (bits == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw_pending();
    // The interpreter's message where an unsigned long has 32 bits.
    if (bits > 0xFFFFFFFFul) {
        PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned long");
        throw_pending();
    }
    return {bits};
}

Direction to_direction(PyObject* value, const char* name) {
    Vector v = to_vector(value);
    double scale = 0;
    for (double c : v.v) {
        // Must precede fmax, which would silently drop a NaN.
        if (!std::isfinite(c)) raise(PyExc_ValueError, "%s must be finite", name);
        scale = std::fmax(scale, std::fabs(c));
    }
    // Only exact zeros, -0.0 included, become the x axis; (0, 1e-300, 0) goes on to
    // into_engine_range.
    if (scale == 0) return {{1.0, 0.0, 0.0}};
    Direction d{{v.v[0], v.v[1], v.v[2]}};
    into_engine_range(d.v, 3);
    return d;
}

}  // namespace kavrel

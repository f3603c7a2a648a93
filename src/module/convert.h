// Python values to engine values and back.  Every conversion comes in two
// forms that fail the same way, with the interpreter's own exception: the
// ..._from form returns false (a C++ throw costs more than the whole rest of
// a failing call, so the calling layer's parameters use these), the to_...
// form returns the value or throws PyErrorSet.
#pragma once

#include <ode/ode.h>

#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

bool number_from(PyObject* value, double& out) noexcept;
bool integer_from(PyObject* value, int& out) noexcept;  // 32-bit, floats truncated toward zero

// Items 0 .. n-1 fetched by item access with int keys, in order, each a
// Number; no length check, nothing written on failure.
bool numbers_from(PyObject* sequence, dReal* out, int n) noexcept;

inline bool vector_from(PyObject* value, Vector& out) noexcept { return numbers_from(value, out.v, 3); }
inline bool quaternion_from(PyObject* value, Quaternion& out) noexcept {
    return numbers_from(value, out.q, 4);
}
bool rotation_from(PyObject* value, Rotation& out) noexcept;  // 9 items, row-major

template <class T, bool (*From)(PyObject*, T&) noexcept>
T or_throw(PyObject* value) {
    T result;
    if (!From(value, result)) throw_pending();
    return result;
}
inline double to_number(PyObject* value) { return or_throw<double, number_from>(value); }
inline int to_integer(PyObject* value) { return or_throw<int, integer_from>(value); }
inline Vector to_vector(PyObject* value) { return or_throw<Vector, vector_from>(value); }

Ref to_python(double value);
Ref to_python(int value);
Ref to_python(const Vector& value);
Ref to_python(const Quaternion& value);
Ref to_python(const Rotation& value);
Ref tuple_of(const dReal* values, int n);
inline Ref to_python(Ref value) { return value; }

inline Vector vector_of(const dReal* v) { return {{v[0], v[1], v[2]}}; }

// The identity of an engine object (a geom or a space): its address as an
// int, the key of the module's _geom_c2py_lut.
inline Ref identity_of(const void* handle) {
    return Ref::check(PyLong_FromSsize_t(reinterpret_cast<Py_ssize_t>(handle)));
}
// The same int, as the same object for a handle seen lately: a registry
// lookup made with it finds its entry by identity and makes no int.
Ref registry_key(const void* handle);
// What _geom_c2py_lut holds under the identity of `handle`, both looked up
// anew each time (Python code may change either).
Ref registered_object(const void* handle);

// Inline: the checks before every step make them per body.
inline bool all_finite(const dReal* v, int n) noexcept {
    bool finite = true;
    for (int i = 0; i < n; ++i) finite &= std::isfinite(v[i]);
    return finite;
}
// NaN components are passed over, as std::fmax passes them over.
inline double max_abs(const dReal* v, int n) noexcept {
    double m = 0;
    for (int i = 0; i < n; ++i) {
        double a = std::fabs(v[i]);
        m = a > m ? a : m;
    }
    return m;
}
// The sum of the magnitudes |v[i]|: a quick bound on each of them, NaN or
// infinite when one is (or when they are huge).  Two at a time where the
// processor can.
inline double sum_of_magnitudes(const dReal* v, int n) noexcept {
    double sum = 0;
    int i = 0;
#if defined(__SSE2__)
    const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fffffffffffffff));
    __m128d pairs = _mm_setzero_pd();
    for (; i + 1 < n; i += 2) pairs = _mm_add_pd(pairs, _mm_and_pd(_mm_loadu_pd(v + i), magnitude));
    sum = _mm_cvtsd_f64(_mm_add_sd(pairs, _mm_unpackhi_pd(pairs, pairs)));
#endif
    for (; i < n; ++i) sum += std::fabs(v[i]);
    return sum;
}
// Scale v (finite) to unit length without overflow or underflow; false for 0.
bool make_unit(dReal* v) noexcept;
// The engine's own orthonormalisation (row 0, then row 1 made orthogonal to
// it, row 2 their cross product), refusing what it cannot do: false for
// entries that are not finite or first rows that are dependent.
bool orthonormalise(dMatrix3 m) noexcept;

// Values the engine normalises itself reach it as given.  These only scale
// them by a power of two where the engine's arithmetic would overflow or
// underflow (its result is then the bits it gives in range), and answer false
// for what it cannot normalise at all.
//
// A vector (finite) with a largest component outside 2^-500..2^500; false
// for the zero vector.
bool into_engine_range(dReal* v, int n) noexcept;
// A quaternion: false unless finite and not zero.
bool engine_quaternion(dReal* q) noexcept;
// A rotation matrix: as given if it is a rotation up to rounding, else made
// one by orthonormalise() (the engine keeps what it is given, even where that
// is no rotation, and a later step fails on it); false where that fails.
bool engine_rotation(dMatrix3 m) noexcept;
// Whether m is a rotation up to rounding (rows of unit length, orthogonal,
// row 2 the cross product of rows 0 and 1).
bool is_rotation(const dMatrix3 m) noexcept;

}  // namespace kavrel

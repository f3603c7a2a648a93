// Parameter kinds that refuse what the engine cannot take, so that a method
// row shows what it refuses: a parameter of kind Finite is a Number that is
// finite, and so on.  Each refuses with ValueError naming the parameter, in
// the words of the limits table (module/limits.h).
//
//   NotNaN              a Number that is not NaN
//   Finite              a finite Number
//   Fraction            a Number from 0 to 1
//   Within<L>           a Number within +-L
//   Between<A, B>       a Number from A to B
//   Positive            a finite Number > 0
//   PositiveAtLeast<L>  a Positive of at least L
//   CountUpTo<L>        a Count of at most L
//   FiniteVector        a Vector of finite Numbers
//
// Guarded<F, Kinds...>::call(self, ...) hands the values to the engine's
// F(handle, ...), as Engine<F> does.
#pragma once

#include <cmath>
#include <concepts>

#include "module/call.h"
#include "module/limits.h"

namespace kavrel {

struct NotNaN {
    double value;
    static void check(double v, const char* name) {
        if (std::isnan(v)) raise(PyExc_ValueError, "%s must not be NaN", name);
    }
};
struct Finite {
    double value;
    static void check(double v, const char* name) {
        if (!std::isfinite(v)) raise(PyExc_ValueError, "%s must be finite", name);
    }
};
struct Fraction {
    double value;
    static void check(double v, const char* name) {
        if (!(v >= 0 && v <= 1)) raise(PyExc_ValueError, "%s must be between 0 and 1", name);
    }
};
template <const Limit& L>
struct Within {
    double value;
    static void check(double v, const char* name) {
        if (!(std::fabs(v) <= L.value)) raise(PyExc_ValueError, "%s must be finite and within +-%s", name, L.text);
    }
};
template <const Limit& Least, const Limit& Most>
struct Between {
    double value;
    static void check(double v, const char* name) {
        if (!(v >= Least.value && v <= Most.value)) {
            raise(PyExc_ValueError, "%s must be finite, at least %s and at most %s", name, Least.text, Most.text);
        }
    }
};
struct Positive {
    double value;
    static void check(double v, const char* name) {
        if (!(v > 0) || !std::isfinite(v)) raise(PyExc_ValueError, "%s must be a positive number", name);
    }
};
template <const Limit& L>
struct PositiveAtLeast {
    double value;
    static void check(double v, const char* name) {
        Positive::check(v, name);
        if (v < L.value) raise(PyExc_ValueError, "%s must be at least %s", name, L.text);
    }
};

template <class Kind>
concept NumberGuard = requires(double v, const char* name) {
    Kind::check(v, name);
    Kind{v};
};

template <NumberGuard Kind>
struct Param<Kind> : Stores<Kind> {
    static bool convert(Slot s, const char* name, Kind& out) {
        if (!number_from(s.object, out.value)) return false;
        Kind::check(out.value, name);
        return true;
    }
};

template <const Limit& L>
struct CountUpTo {
    int value;
};
template <const Limit& L>
struct Param<CountUpTo<L>> : Stores<CountUpTo<L>> {
    static bool convert(Slot s, const char* name, CountUpTo<L>& out) {
        out.value = to_count(s.object, name).value;
        if (out.value > L.value) raise(PyExc_ValueError, "%s must be at most %s", name, L.text);
        return true;
    }
};

struct FiniteVector {
    dReal v[3];
};
template <>
struct Param<FiniteVector> : Stores<FiniteVector> {
    static bool convert(Slot s, const char* name, FiniteVector& out) {
        Vector given;
        if (!vector_from(s.object, given)) return false;
        if (!all_finite(given.v, 3)) raise(PyExc_ValueError, "%s must be finite", name);
        std::copy_n(given.v, 3, out.v);
        return true;
    }
};

// F(handle, values...) with each argument converted by its guard kind.
template <auto F, class... Kinds>
struct Guarded;
template <class R, class H, class... A, R (*F)(H, A...), class... Kinds>
struct Guarded<F, Kinds...> {
    static_assert(sizeof...(A) == sizeof...(Kinds), "a guard kind for each argument");
    static R call(Owner<H>& self, Kinds... args) { return F(self.handle(), args.value...); }
};

}  // namespace kavrel

// The default values of optional parameters, keyed by value: each is one
// object, made once at import from its Python literal and shared by every
// call that leaves such a parameter out.  The literal is also what the
// method's signature shows (inspect.signature, help()).
#pragma once

#include <iterator>

#include "module/ref.h"

namespace kavrel {

enum class Default { none, zero, one, eight, one_float, half, unit_lengths, z_axis, count };

inline constexpr const char* default_literals[] = {
    "None", "0", "1", "8", "1.0", "0.5", "(1.0, 1.0, 1.0)", "(0, 0, 1)",
};
static_assert(std::size(default_literals) == static_cast<std::size_t>(Default::count));

constexpr const char* default_text(Default which) noexcept { return default_literals[static_cast<int>(which)]; }

// Throws PyErrorSet if the interpreter fails.
void make_default_values();
PyObject* default_value(Default which) noexcept;  // borrowed

}  // namespace kavrel

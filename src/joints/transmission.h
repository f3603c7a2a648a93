// Where this engine release (double precision) keeps a transmission's state
// between steps, which no call sets and only some calls read back.  Each
// user checks the offsets once a process before it trusts them.
#pragma once

#include <ode/ode.h>

#include <cstddef>

namespace kavrel::transmission_record {

constexpr std::ptrdiff_t mode = 0xa0;      // int
constexpr std::ptrdiff_t restart = 0xa4;   // int: set up again at the next step (after any setter)
constexpr std::ptrdiff_t contacts = 0xa8;  // two points, 4 reals apart
constexpr std::ptrdiff_t axes = 0xe8;      // two, 4 reals apart, in the bodies' frames
constexpr std::ptrdiff_t anchors = 0x128;  // two, 4 reals apart, in the bodies' frames
constexpr std::ptrdiff_t frames = 0x168;   // a wheel's reference rotation each, 12 reals apart
constexpr std::ptrdiff_t phases = 0x228;
constexpr std::ptrdiff_t radii = 0x238;
constexpr std::ptrdiff_t backlash = 0x248;
constexpr std::ptrdiff_t ratio = 0x250;
constexpr std::ptrdiff_t erp = 0x258;
constexpr std::ptrdiff_t cfm = 0x260;

}  // namespace kavrel::transmission_record

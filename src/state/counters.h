// A body's auto-disable counters, which the engine keeps between steps but
// has no accessor for (it resets them on dBodyEnable, and reads them only
// in its step).  They sit in the engine body right after its torque
// accumulator, finite rotation axis and auto-disable parameters; where they
// are is checked once per process against the public getters and one idle
// step of a scratch body, and a world whose bodies auto-disable is not
// saved when the check fails.
#pragma once

#include "module/convert.h"

namespace kavrel::state {

struct Counters {
    dReal* time_left;
    int* steps_left;
    dVector3** linear_samples;   // average_samples rows each
    dVector3** angular_samples;
    unsigned* sample_counter;
    int* samples_ready;
};

// The counters of b; raises ValueError when this engine build keeps them
// elsewhere than checked.
Counters counters_of(dBodyID b);

}  // namespace kavrel::state

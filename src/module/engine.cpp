#include "module/engine.h"

#include <ode/ode.h>

namespace kavrel::engine {

namespace {
// Bumped by every dCloseODE, which invalidates all threads' data at once.
unsigned generation = 1;
thread_local unsigned thread_generation = 0;
bool is_open = false;
}  // namespace

bool open() noexcept {
    if (!is_open) is_open = dInitODE2(0) != 0;
    if (!is_open) return false;
    thread_generation = 0;
    ready_this_thread();
    return true;
}

bool close_and_reopen() noexcept {
    // dCloseODE on a closed engine ends the process.
    if (is_open) dCloseODE();
    is_open = false;
    ++generation;
    return open();
}

void ready_this_thread() noexcept {
    if (thread_generation == generation) return;
    if (dAllocateODEDataForThread(dAllocateMaskAll)) thread_generation = generation;
}

}  // namespace kavrel::engine

#include "module/engine.h"

#include <ode/ode.h>

#include "module/ref.h"

namespace kavrel::engine {

namespace {
// Bumped by every dCloseODE, which invalidates all threads' data at once.
unsigned generation = 1;
thread_local unsigned thread_generation = 0;
bool is_open = false;

bool allocate_for_this_thread() noexcept {
    if (thread_generation == generation) return true;
    if (!dAllocateODEDataForThread(dAllocateMaskAll)) return false;
    thread_generation = generation;
    return true;
}
}  // namespace

bool open() noexcept {
    if (!is_open) is_open = dInitODE2(0) != 0;
    if (!is_open) return false;
    thread_generation = 0;
    return allocate_for_this_thread();
}

bool close_and_reopen() noexcept {
    // dCloseODE on a closed engine ends the process.
    if (is_open) dCloseODE();
    is_open = false;
    ++generation;
    return open();
}

void ready_this_thread() {
    if (allocate_for_this_thread()) return;
    PyErr_SetString(PyExc_MemoryError, "the engine could not allocate its data for this thread");
    throw_pending();
}

}  // namespace kavrel::engine

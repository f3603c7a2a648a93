#include "module/engine.h"

#include <ode/ode.h>

#include <algorithm>
#include <utility>
#include <vector>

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

namespace {
// Passes run on one thread at a time: the interpreter lock is held.
std::vector<void*> locked_spaces;
std::vector<std::pair<void (*)(void*), void*>> deferred;
}  // namespace

CollisionPass::CollisionPass(void* space) : space_(space) { locked_spaces.push_back(space); }

CollisionPass::~CollisionPass() {
    locked_spaces.erase(std::find(locked_spaces.begin(), locked_spaces.end(), space_));
    if (!locked_spaces.empty()) return;
    // Destroying may not add to the list, but run it as if it could.
    while (!deferred.empty()) {
        auto [destroy, object] = deferred.front();
        deferred.erase(deferred.begin());
        destroy(object);
    }
}

bool in_collision_pass() noexcept { return !locked_spaces.empty(); }

bool in_pass(void* space) noexcept {
    return space != nullptr &&
           std::find(locked_spaces.begin(), locked_spaces.end(), space) != locked_spaces.end();
}

bool is_locked(void* space) noexcept {
    if (locked_spaces.empty()) return false;
    for (auto* s = static_cast<dSpaceID>(space); s != nullptr; s = dGeomGetSpace(reinterpret_cast<dGeomID>(s))) {
        if (in_pass(s)) return true;
    }
    return false;
}

void destroy_when_safe(void (*destroy)(void*), void* object) noexcept {
    if (locked_spaces.empty()) {
        destroy(object);
        return;
    }
    try {
        deferred.emplace_back(destroy, object);
    } catch (...) {
        // Out of memory: leaking the engine object is the only safe way out.
    }
}

void ready_this_thread() {
    if (allocate_for_this_thread()) return;
    PyErr_SetString(PyExc_MemoryError, "the engine could not allocate its data for this thread");
    throw_pending();
}

}  // namespace kavrel::engine

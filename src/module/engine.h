// The engine's library state.  The engine must be initialised before its
// first use and again after dCloseODE; a thread that calls it needs its own
// thread data, which dCloseODE frees for all threads.
#pragma once

namespace kavrel::engine {

bool open() noexcept;              // at import; false if the engine refuses
bool close_and_reopen() noexcept;  // CloseODE(): free what it holds, stay usable

// The one way into the engine for calls that need the thread's data
// (stepping, collision): makes it for this thread if it has none yet, and
// raises MemoryError when the engine cannot allocate it.
void ready_this_thread();

// Collision passes.  While the engine collides a space, nothing in it may
// move, change or go: the engine ends the process on that.  A space is
// locked for the length of its pass; what would destroy an engine object
// meanwhile is deferred until the last pass ends.
class CollisionPass {
  public:
    explicit CollisionPass(void* space);
    ~CollisionPass();
    CollisionPass(const CollisionPass&) = delete;
    CollisionPass& operator=(const CollisionPass&) = delete;

  private:
    void* space_;
};
bool in_collision_pass() noexcept;
bool in_pass(void* space) noexcept;  // a space (dSpaceID) being collided
// A space being collided or inside one: what changes in it reaches the
// spaces above, which the engine keeps locked.
bool is_locked(void* space) noexcept;
// Run `destroy(object)` now, or when the last pass ends.
void destroy_when_safe(void (*destroy)(void*), void* object) noexcept;

}  // namespace kavrel::engine

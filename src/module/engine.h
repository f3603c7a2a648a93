// The engine's library state.  The engine must be initialised before its
// first use and again after dCloseODE; a thread that calls it needs its own
// thread data, which dCloseODE frees for all threads.
#pragma once

#include <ode/ode.h>

#include <atomic>
#include <utility>
#include <vector>

#include "module/ref.h"

namespace kavrel::engine {

bool open() noexcept;              // at import; false if the engine refuses
bool close_and_reopen() noexcept;  // CloseODE(): free what it holds, stay usable

// The one way into the engine for calls that need the thread's data
// (stepping, collision): makes it for this thread if it has none yet, and
// raises MemoryError when the engine cannot allocate it.
void ready_this_thread();
// The same on a thread without the interpreter lock: false when it cannot.
bool ready_this_thread_quietly() noexcept;

// ---------------------------------------------------------------- failures
//
// The engine reports a violated precondition or an internal error to its
// error and debug handlers, and ends the process if they return.  The
// module's handlers throw Failure instead, which unwinds through the engine
// to the method's boundary and becomes Kavrel.EngineError there.  An
// allocation that fails throws std::bad_alloc (MemoryError) the same way,
// except while engine objects are released.

struct Failure {
    char message[240];
};

// Kavrel.EngineError and Kavrel.EngineWarning, added to the module.
void publish_classes(PyObject* module);
// EngineError with this message, pending.
void set_error(const char* message) noexcept;
[[noreturn]] void raise_error(const char* message);

// Releasing engine objects may not throw; the engine's destroy functions
// check their allocations (emptying a joint group does without the block it
// wanted): for the length of this scope a failed allocation returns null.
class Releasing {
  public:
    Releasing() noexcept;
    ~Releasing();
    Releasing(const Releasing&) = delete;
    Releasing& operator=(const Releasing&) = delete;

  private:
    bool previous_;
};

// A world (dWorldID) in which the engine failed: its step was left by an
// exception, or it holds a body that could not be destroyed.  It is never
// stepped or destroyed again, nor are its bodies destroyed; its state stays
// readable.
void mark_failed(void* world) noexcept;
bool has_failed(void* world) noexcept;

// An engine geom that the engine left in a state it cannot destroy it from:
// kept for the life of the process.
void keep_for_good(dGeomID geom) noexcept;
bool kept_for_good(dGeomID geom) noexcept;

// The engine's non-fatal messages ("LCP internal error"...) are kept as they
// come and issued as Kavrel.EngineWarning by the next method boundary, once
// the engine has returned.
extern std::atomic<bool> messages_waiting;
// `result` (a new reference, or null with an exception pending) after the
// messages were issued: null if a warning became an error.
PyObject* issue_messages(PyObject* result) noexcept;

// ---------------------------------------------------------------- collision passes
//
// While the engine collides a space, nothing in it may move, change or go:
// the engine ends the process on that.  A space is locked for the length of
// its pass; what would destroy an engine object meanwhile is deferred until
// the last pass ends.  A pass that the engine left by an exception (memory
// ran out in it), or that another thread was running when the process
// forked, leaves the engine's lock on the space for good: the space is
// abandoned, and it and its geoms are never handed to the engine again.
class CollisionPass {
  public:
    explicit CollisionPass(dSpaceID space);
    ~CollisionPass();
    CollisionPass(const CollisionPass&) = delete;
    CollisionPass& operator=(const CollisionPass&) = delete;

    // The engine's pass over the space, with this near callback.
    void collide(void* data, dNearCallback* callback);

  private:
    dSpaceID space_;
    bool failed_ = false;
};
bool in_collision_pass() noexcept;  // a pass of any space runs, on any thread
bool any_locked() noexcept;         // ... or a space is abandoned
bool in_pass(void* space) noexcept;  // a space (dSpaceID) being collided itself
// A space being collided or abandoned, or inside one: what changes in it
// reaches the spaces above, which the engine keeps locked.
bool is_locked(void* space) noexcept;
bool is_abandoned(void* space) noexcept;  // for good, or inside one that is
// Raise EngineError for an abandoned space, and
// ValueError with `refusal` for a locked space; a null space passes.
void check_unlocked(void* space, const char* refusal);
void check_not_abandoned(void* space);
// The engine's dSpaceCollide2 over two geoms or spaces, each space locked
// as a pass locks it.
void collide_pair(dGeomID o1, dGeomID o2, void* data, dNearCallback* callback);
// Run `destroy(object)` now, or when the last pass and the last work
// without the interpreter lock end.
void destroy_when_safe(void (*destroy)(void*), void* object) noexcept;

// ---------------------------------------------------------------- work without the interpreter lock
//
// A call that lets the engine work on its own releases the interpreter lock
// once everything is checked; it names the worlds and spaces (dWorldID,
// dSpaceID) that the engine touches meanwhile.  Until it ends, a call from
// another thread on any of them, or on their bodies, joints, groups and
// geoms (a space's own ones and those of the spaces inside it), is refused,
// and engine objects let go meanwhile are destroyed only once it is over.
// The counts and lists change under the interpreter lock only.  The working
// thread itself may call in while its work waits for a signal handler (the
// locks of a collision pass still hold then).
extern int works_released;  // such calls running, on any thread

// Whether another Python thread exists: without one, letting go of the
// interpreter lock gains nothing, and no call can come in meanwhile.
inline bool other_threads() noexcept {
    PyThreadState* head = PyInterpreterState_ThreadHead(PyInterpreterState_Get());
    return head == nullptr || PyThreadState_Next(head) != nullptr;
}

class ReleasedWork {
  public:
    // Refused (ValueError) if another such call holds one of them.
    ReleasedWork(std::vector<void*> worlds, std::vector<void*> spaces);
    ~ReleasedWork();
    ReleasedWork(const ReleasedWork&) = delete;
    ReleasedWork& operator=(const ReleasedWork&) = delete;

    // `work()` without the interpreter lock; it may not touch Python
    // objects, and its C++ exceptions pass through once the lock is back.
    template <class Work>
    void run(Work&& work) {
        state_ = PyEval_SaveThread();
        try {
            work();
        } catch (...) {
            PyEval_RestoreThread(std::exchange(state_, nullptr));
            throw;
        }
        PyEval_RestoreThread(std::exchange(state_, nullptr));
    }

    // From inside run(): PyErr_CheckSignals() < 0 with the lock taken back
    // for it, on the main thread (the only one that runs signal handlers).
    bool interrupted();
    // From inside run(): whether Ctrl-C (SIGINT) came, on the main thread;
    // it is taken, and no Python code runs.  Give it back with
    // PyErr_SetInterruptEx(SIGINT) once the work is over.
    bool interrupt_taken();

  private:
    std::vector<void*> worlds_, spaces_;
    PyThreadState* state_ = nullptr;
};

// Whether a released call of another thread works on the world, or on the
// space or a space holding it.
bool world_in_use(void* world) noexcept;
bool space_in_use(void* space) noexcept;
// ValueError unless free; each costs one load while nothing is released.
[[noreturn]] void refuse_world_in_use(void* world);
[[noreturn]] void refuse_space_in_use(void* space);
inline void check_world_free(void* world) {
    if (works_released != 0 && world_in_use(world)) [[unlikely]] refuse_world_in_use(world);
}
inline void check_space_free(void* space) {
    if (works_released != 0 && space_in_use(space)) [[unlikely]] refuse_space_in_use(space);
}

}  // namespace kavrel::engine

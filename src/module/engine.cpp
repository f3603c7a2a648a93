#include "module/engine.h"

#include "module/errors.h"

#include <ode/ode.h>
#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kavrel::engine {

// ---------------------------------------------------------------- handlers

namespace {

PyObject* error_class;
PyObject* warning_class;

[[noreturn]] void throw_failure(int, const char* format, va_list args) {
    Failure failure;
    std::vsnprintf(failure.message, sizeof failure.message, format, args);
    throw failure;
}

// At most this many messages wait at once; the rest are counted.
constexpr std::size_t most_waiting = 64;
std::vector<std::string> waiting;
std::size_t dropped = 0;
// Steps without the interpreter lock report on their own threads.
std::mutex waiting_lock;

void keep_message(int, const char* format, va_list args) noexcept {
    char text[240];
    std::vsnprintf(text, sizeof text, format, args);
    std::lock_guard held(waiting_lock);
    try {
        if (waiting.size() < most_waiting) {
            waiting.emplace_back(text);
        } else {
            ++dropped;
        }
    } catch (...) {
        ++dropped;  // no memory for it
    }
    messages_waiting = true;
}

// Allocations take the C library's functions, as the engine's own defaults
// do, so that blocks made before the handlers were installed free alike.
// Per thread: a batch's workers destroy contact joints too.
thread_local bool releasing = false;

void* allocate(dsizeint size) {
    void* block = std::malloc(size == 0 ? 1 : size);
    if (block == nullptr && !releasing) throw std::bad_alloc();
    return block;
}

void* reallocate(void* block, dsizeint, dsizeint size) {
    void* moved = std::realloc(block, size == 0 ? 1 : size);
    if (moved == nullptr && !releasing) throw std::bad_alloc();
    return moved;
}

void release(void* block, dsizeint) { std::free(block); }

void install_handlers() noexcept {
    dSetErrorHandler(throw_failure);
    dSetDebugHandler(throw_failure);
    dSetMessageHandler(keep_message);
    dSetAllocHandler(allocate);
    dSetReallocHandler(reallocate);
    dSetFreeHandler(release);
}

}  // namespace

std::atomic<bool> messages_waiting = false;

Releasing::Releasing() noexcept : previous_(std::exchange(releasing, true)) {}
Releasing::~Releasing() { releasing = previous_; }

void publish_classes(PyObject* module) {
    if (error_class == nullptr) {
        // Kept for the life of the process, like the module's classes.
        error_class = require(PyErr_NewExceptionWithDoc(
            "Kavrel.EngineError",
            "The engine failed inside a call: a check of its own that the module's\n"
            "refusals did not foresee, or an internal error.  The message is the\n"
            "engine's.  A world whose step failed so cannot be stepped again.",
            PyExc_RuntimeError, nullptr));
        warning_class = require(PyErr_NewExceptionWithDoc(
            "Kavrel.EngineWarning",
            "A message of the engine that does not stop the call (\"LCP internal\n"
            "error\"...), issued once the call has returned.",
            PyExc_RuntimeWarning, nullptr));
    }
    require_ok(PyModule_AddObjectRef(module, "EngineError", error_class));
    require_ok(PyModule_AddObjectRef(module, "EngineWarning", warning_class));
}

void set_error(const char* message) noexcept { PyErr_SetString(error_class, message); }

void raise_error(const char* message) {
    set_error(message);
    throw_pending();
}

namespace {
// The engine objects' user data, which the module does not otherwise use,
// marks them: noting it needs no memory, which may have run out.
char failed_marker;
}  // namespace

void mark_failed(void* world) noexcept { dWorldSetData(static_cast<dWorldID>(world), &failed_marker); }

bool has_failed(void* world) noexcept { return dWorldGetData(static_cast<dWorldID>(world)) == &failed_marker; }

namespace {
// Engine objects noted for good, without memory, which may have run out (a
// geom's or a space's user data holds its kind's rules).  They are never
// destroyed, so no other object takes their address.  Past the table,
// every object counts.
template <class Handle>
class NotedForGood {
  public:
    bool contains(Handle object) const noexcept {
        return beyond_table_ || std::find(noted_, noted_ + count_, object) != noted_ + count_;
    }
    bool empty() const noexcept { return count_ == 0 && !beyond_table_; }
    void add(Handle object) noexcept {
        if (contains(object)) return;
        if (count_ < most) {
            noted_[count_++] = object;
        } else {
            beyond_table_ = true;
        }
    }

  private:
    static constexpr std::size_t most = 256;
    Handle noted_[most];
    std::size_t count_ = 0;
    bool beyond_table_ = false;
};

NotedForGood<dGeomID> kept_geoms;
NotedForGood<dSpaceID> abandoned_spaces;
}  // namespace

bool kept_for_good(dGeomID geom) noexcept { return kept_geoms.contains(geom); }

void keep_for_good(dGeomID geom) noexcept { kept_geoms.add(geom); }

PyObject* issue_messages(PyObject* result) noexcept {
    std::vector<std::string> messages;
    std::size_t more;
    {
        std::lock_guard held(waiting_lock);
        messages.swap(waiting);
        more = std::exchange(dropped, 0);
        messages_waiting = false;
    }
    // A failure stays the call's exception; a warning that became an error
    // takes its place, with the failure as its context.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    bool issued = true;
    for (const std::string& text : messages) {
        if (PyErr_WarnEx(warning_class, text.c_str(), 1) < 0) {
            issued = false;
            break;
        }
    }
    if (issued && more != 0) {
        issued = PyErr_WarnFormat(warning_class, 1, "and %zu more messages of the engine", more) == 0;
    }
    if (issued) {
        PyErr_Restore(type, value, traceback);
        return result;
    }
    Py_XDECREF(result);
    if (type != nullptr) {
        PyErr_NormalizeException(&type, &value, &traceback);
        if (traceback != nullptr) PyException_SetTraceback(value, traceback);
        PyObject *new_type, *new_value, *new_traceback;
        PyErr_Fetch(&new_type, &new_value, &new_traceback);
        PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
        PyException_SetContext(new_value, value);  // steals value
        PyErr_Restore(new_type, new_value, new_traceback);
        Py_DECREF(type);
        Py_XDECREF(traceback);
    }
    return nullptr;
}

// ---------------------------------------------------------------- the library

namespace {
// Bumped by every dCloseODE, which invalidates all threads' data at once.
unsigned generation = 1;
thread_local unsigned thread_generation = 0;
bool is_open = false;

bool allocate_for_this_thread() noexcept {
    if (thread_generation == generation) return true;
    // The C++ runtime makes a thread's exception record on its first throw,
    // and ends the process if memory has run out by then: made now, the
    // engine's out-of-memory exceptions can be thrown later.
    // (Declared without side effects: the result must be used to be called.)
    abi::__cxa_eh_globals* record = abi::__cxa_get_globals();
    asm volatile("" : : "r"(record));
    try {
        if (!dAllocateODEDataForThread(dAllocateMaskAll)) return false;
    } catch (...) {
        return false;
    }
    thread_generation = generation;
    return true;
}

void forget_other_threads_passes();
void mark_other_threads_work_lost() noexcept;
}  // namespace

namespace {
unsigned long main_thread;  // the importing one
}

bool open() noexcept {
    static bool installed = [] {
        main_thread = PyThread_get_thread_ident();
        install_handlers();
        pthread_atfork(nullptr, nullptr, forget_other_threads_passes);
        return true;
    }();
    (void)installed;
    try {
        if (!is_open) is_open = dInitODE2(0) != 0;
    } catch (...) {
        is_open = false;
    }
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

bool ready_this_thread_quietly() noexcept { return allocate_for_this_thread(); }

void ready_this_thread() {
    if (allocate_for_this_thread()) return;
    PyErr_SetString(PyExc_MemoryError, "the engine could not allocate its data for this thread");
    throw_pending();
}

// ---------------------------------------------------------------- collision passes

namespace {
// Passes run under the interpreter lock, on any thread: one thread's pass
// may call Python code that lets another run its own.
struct Pass {
    dSpaceID space;
    pthread_t thread;
};
std::vector<Pass> passes;
std::vector<std::pair<void (*)(void*), void*>> deferred;

// An engine check that fails while an object is destroyed leaves it to
// the process: nothing can be raised there.
void destroy_now(void (*destroy)(void*), void* object) noexcept {
    Releasing scope;
    try {
        destroy(object);
    } catch (...) {
    }
}

void run_deferred() noexcept {
    // Destroying may not add to the list, but run it as if it could.
    while (!deferred.empty()) {
        auto [destroy, object] = deferred.front();
        deferred.erase(deferred.begin());
        destroy_now(destroy, object);
    }
}

void abandon(dSpaceID space) noexcept { abandoned_spaces.add(space); }

// In the child of a fork only the forking thread goes on; the passes of the
// others never end, and the engine keeps their spaces locked.
void forget_other_threads_passes() {
    mark_other_threads_work_lost();
    pthread_t self = pthread_self();
    std::erase_if(passes, [self](const Pass& pass) {
        if (pthread_equal(pass.thread, self)) return false;
        abandon(pass.space);
        return true;
    });
}
}  // namespace

CollisionPass::CollisionPass(dSpaceID space) : space_(space) { passes.push_back({space, pthread_self()}); }

void CollisionPass::collide(void* data, dNearCallback* callback) {
    try {
        dSpaceCollide(space_, data, callback);
    } catch (...) {
        // Left by an exception, the engine's pass did not unlock the space
        // (abandoned when the pass ends, which may hold the interpreter lock
        // only then).
        failed_ = true;
        throw;
    }
}

CollisionPass::~CollisionPass() {
    // A thread stopped at shutdown: its pass is dropped with the process.
    if (!interpreter_usable()) return;
    if (failed_) abandon(space_);
    auto mine = std::find_if(passes.rbegin(), passes.rend(), [this](const Pass& pass) {
        return pass.space == space_ && pthread_equal(pass.thread, pthread_self());
    });
    if (mine == passes.rend()) return;  // forgotten by a fork meanwhile
    passes.erase(std::next(mine).base());
    if (passes.empty() && works_released == 0) run_deferred();
}

void collide_pair(dGeomID o1, dGeomID o2, void* data, dNearCallback* callback) {
    std::optional<CollisionPass> first, second;
    if (dGeomIsSpace(o1)) first.emplace(reinterpret_cast<dSpaceID>(o1));
    if (dGeomIsSpace(o2)) second.emplace(reinterpret_cast<dSpaceID>(o2));
    try {
        dSpaceCollide2(o1, o2, data, callback);
    } catch (...) {
        // As a pass left by an exception: the engine did not unlock them.
        if (interpreter_usable()) {
            for (dGeomID g : {o1, o2}) {
                if (dGeomIsSpace(g)) abandon(reinterpret_cast<dSpaceID>(g));
            }
        }
        throw;
    }
}

bool in_collision_pass() noexcept { return !passes.empty(); }

bool any_locked() noexcept { return !passes.empty() || !abandoned_spaces.empty(); }

bool is_abandoned(void* space) noexcept {
    if (abandoned_spaces.empty()) return false;
    // A space inside an abandoned one is locked with it.
    for (auto* s = static_cast<dSpaceID>(space); s != nullptr; s = dGeomGetSpace(reinterpret_cast<dGeomID>(s))) {
        if (abandoned_spaces.contains(s)) return true;
    }
    return false;
}

bool in_pass(void* space) noexcept {
    if (space == nullptr) return false;
    for (const Pass& pass : passes) {
        if (pass.space == space) return true;
    }
    return false;
}

// What changes in a space reaches the spaces above it, which the engine
// keeps locked while they are collided.
bool is_locked(void* space) noexcept {
    if (!any_locked()) return false;
    for (auto* s = static_cast<dSpaceID>(space); s != nullptr; s = dGeomGetSpace(reinterpret_cast<dGeomID>(s))) {
        if (in_pass(s)) return true;
    }
    return is_abandoned(space);
}

void check_not_abandoned(void* space) {
    if (is_abandoned(space)) {
        raise_error("a collision pass of this space failed inside the engine, which left the space locked: "
                    "it and its geoms cannot be used again");
    }
}

void check_unlocked(void* space, const char* refusal) {
    check_not_abandoned(space);
    if (is_locked(space)) raise(PyExc_ValueError, "%s", refusal);
}

void destroy_when_safe(void (*destroy)(void*), void* object) noexcept {
    if (passes.empty() && works_released == 0) {
        run_deferred();
        destroy_now(destroy, object);
        return;
    }
    try {
        deferred.emplace_back(destroy, object);
    } catch (...) {
        // Out of memory: leaking the engine object is the only safe way out.
    }
}

// ---------------------------------------------------------------- work without the interpreter lock

int works_released = 0;

namespace {
// Each object with the thread working on it: that thread itself may call in
// while its work waits for a signal handler.  Keyed by object, as a batch
// lists thousands of worlds.
using InUse = std::unordered_multimap<void*, unsigned long>;
InUse worlds_in_use, spaces_in_use;
// The thread of work that a fork left behind: its thread is not in the
// child, and the objects stay in the state the fork caught them in.
constexpr unsigned long lost_in_fork = 0;

template <class Test>
bool any_entry(const InUse& list, void* item, Test test) noexcept {
    auto [first, last] = list.equal_range(item);
    return std::any_of(first, last, [&](const auto& entry) { return test(entry.second); });
}

bool lost(const InUse& list, void* item) noexcept {
    return any_entry(list, item, [](unsigned long thread) { return thread == lost_in_fork; });
}

bool listed(const InUse& list, void* item) noexcept {
    unsigned long me = PyThread_get_thread_ident();
    return any_entry(list, item, [&](unsigned long thread) { return thread != me; });
}

void remove(InUse& list, const std::vector<void*>& items, std::size_t count) noexcept {
    unsigned long me = PyThread_get_thread_ident();
    for (std::size_t i = 0; i < count; ++i) {
        auto [first, last] = list.equal_range(items[i]);
        auto mine = std::find_if(first, last, [&](const auto& entry) { return entry.second == me; });
        if (mine != last) list.erase(mine);
    }
}

// All or nothing.
void add(InUse& list, const std::vector<void*>& items) {
    unsigned long me = PyThread_get_thread_ident();
    std::size_t added = 0;
    try {
        list.reserve(list.size() + items.size());
        for (; added < items.size(); ++added) list.emplace(items[added], me);
    } catch (...) {
        remove(list, items, added);
        throw;
    }
}
}  // namespace

bool world_in_use(void* world) noexcept { return world != nullptr && listed(worlds_in_use, world); }

bool space_in_use(void* space) noexcept {
    for (auto s = static_cast<dSpaceID>(space); s != nullptr; s = dGeomGetSpace(reinterpret_cast<dGeomID>(s))) {
        if (listed(spaces_in_use, s)) return true;
    }
    return false;
}

namespace {
[[noreturn]] void refuse_in_use(bool lost_at_fork) {
    if (lost_at_fork) {
        raise(PyExc_ValueError,
              "another thread was working on this world or space without the interpreter lock when this process "
              "forked: that work never ends in this process, and the world or space cannot be used here");
    }
    raise(PyExc_ValueError,
          "another thread is working on this world or space without the interpreter lock (a step, a collision "
          "pass or a bulk call): wait for it to end");
}
}  // namespace

void refuse_world_in_use(void* world) { refuse_in_use(lost(worlds_in_use, world)); }

void refuse_space_in_use(void* space) {
    bool found = false;
    for (auto s = static_cast<dSpaceID>(space); s != nullptr && !found; s = dGeomGetSpace(reinterpret_cast<dGeomID>(s))) {
        found = lost(spaces_in_use, s);
    }
    refuse_in_use(found);
}

namespace {
void mark_other_threads_work_lost() noexcept {
    unsigned long me = PyThread_get_thread_ident();
    for (auto* list : {&worlds_in_use, &spaces_in_use}) {
        for (auto& entry : *list) {
            if (entry.second != me) entry.second = lost_in_fork;
        }
    }
}
}  // namespace

ReleasedWork::ReleasedWork(std::vector<void*> worlds, std::vector<void*> spaces)
    : worlds_(std::move(worlds)), spaces_(std::move(spaces)) {
    for (void* w : worlds_) check_world_free(w);
    for (void* s : spaces_) check_space_free(s);
    add(worlds_in_use, worlds_);
    try {
        add(spaces_in_use, spaces_);
    } catch (...) {
        remove(worlds_in_use, worlds_, worlds_.size());
        throw;
    }
    ++works_released;
}

bool ReleasedWork::interrupted() {
    if (PyThread_get_thread_ident() != main_thread) return false;
    PyEval_RestoreThread(state_);
    bool raised = PyErr_CheckSignals() < 0;
    state_ = PyEval_SaveThread();
    return raised;
}

bool ReleasedWork::interrupt_taken() {
    if (PyThread_get_thread_ident() != main_thread) return false;
    PyEval_RestoreThread(state_);
    bool taken = PyOS_InterruptOccurred() != 0;
    state_ = PyEval_SaveThread();
    return taken;
}

ReleasedWork::~ReleasedWork() {
    remove(worlds_in_use, worlds_, worlds_.size());
    remove(spaces_in_use, spaces_, spaces_.size());
    if (--works_released == 0 && passes.empty()) run_deferred();
}

}  // namespace kavrel::engine

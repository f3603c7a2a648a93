// WorldBatch: many worlds stepped together, each for K frames in one call, on
// a pool of threads the module owns, with the interpreter lock released; the
// state of all their bodies read and written as one float64 array.
//
// Everything Python can see is checked under the lock before any thread
// starts: the worlds, their bodies, spaces and groups are distinct and hold
// nothing of each other's.  Each world's frames then run on one thread
// (the native pass of its space into its group, the step, the group
// emptied), whose refusals and engine failures wait for the lock.
#include "batch/batch.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <thread>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "collision/geom.h"
#include "collision/space.h"
#include "contacts/contact.h"
#include "dynamics/body.h"
#include "joints/joint.h"
#include "module/buffer.h"
#include "module/engine.h"
#include "module/limits.h"

namespace kavrel {

namespace {

// ---------------------------------------------------------------- the pool
//
// Threads started on first use and kept; the calling thread works beside
// them.  A forked child has none of them: it starts its own.
struct Pool {
    // One call's round at a time (`taken`, under `lock`): its workers read
    // the round's fields below without `lock`, and calls from several Python
    // threads may come at once.
    std::mutex lock;
    std::condition_variable wake, finished, turn_over;
    bool taken = false;
    int started = 0;
    unsigned round = 0;
    int wanted = 0;   // workers taking part in this round
    int working = 0;  // of them, still at it
    std::atomic<int> next{0};
    int items = 0;
    int chunk = 1;
    void (*job)(void*, int) = nullptr;
    void* data = nullptr;
};

Pool* pool = new Pool;  // never freed: its threads outlive the module

// How often the calling thread looks for Ctrl-C.
constexpr auto poll_interval = std::chrono::milliseconds(50);

void take_items(Pool& p) {
    int chunk = p.chunk;
    for (int i; (i = p.next.fetch_add(chunk)) < p.items;) {
        for (int end = std::min(i + chunk, p.items); i < end; ++i) p.job(p.data, i);
    }
}

void worker(int index) {
    unsigned seen = 0;
    for (;;) {
        Pool& p = *pool;
        std::unique_lock held(p.lock);
        p.wake.wait(held, [&] { return p.round != seen && index < p.wanted; });
        seen = p.round;
        held.unlock();
        take_items(p);
        held.lock();
        if (--p.working == 0) p.finished.notify_all();
    }
}

void forget_pool_in_child() { pool = new Pool; }

// Registered as the module loads.  Registered at the pool's first use, it
// could come while another thread forks: the child does not run a handler
// registered during the fork, and waited for ever on the parent's pool.
[[maybe_unused]] const bool pool_forgotten_in_child = pthread_atfork(nullptr, nullptr, forget_pool_in_child) == 0;

// `job(data, i)` for i below `items`, on `threads` threads (this one among
// them), once the round of another thread's call is over.  No exception may
// leave `job` or `waiting`, which this thread calls now and then while the
// others finish, and while it waits for that round: if `waiting` says stop
// then, the items run on this thread alone (a stopped batch's frames end at
// once), without waiting for a round that may last for hours.
void run_on_pool(int items, int threads, void (*job)(void*, int), bool (*waiting)(void*), void* data) {
    int helpers = std::min(threads, items) - 1;
    if (helpers <= 0) {
        // On this thread alone: no need to wait for the pool, which other
        // threads' batches may be using meanwhile.
        for (int i = 0; i < items; ++i) job(data, i);
        return;
    }
    Pool& p = *pool;
    {
        std::unique_lock held(p.lock);
        while (!p.turn_over.wait_for(held, poll_interval, [&] { return !p.taken; })) {
            held.unlock();
            bool stop = waiting(data);
            held.lock();
            if (stop && p.taken) {
                held.unlock();
                for (int i = 0; i < items; ++i) job(data, i);
                return;
            }
        }
        p.taken = true;
        while (p.started < helpers) {
            try {
                std::thread(worker, p.started).detach();
            } catch (...) {
                break;  // no more threads to be had (the process's limits): those there are share the work
            }
            ++p.started;
        }
        helpers = std::min(helpers, p.started);
        p.items = items;
        p.job = job;
        p.data = data;
        p.next = 0;
        p.chunk = std::max(1, items / (std::max(threads, 1) * 16));
        p.wanted = helpers;
        p.working = helpers;
        ++p.round;
    }
    p.wake.notify_all();
    take_items(p);
    std::unique_lock held(p.lock);
    while (!p.finished.wait_for(held, poll_interval, [&] { return p.working == 0; })) {
        held.unlock();
        waiting(data);
        held.lock();
    }
    p.taken = false;
    p.turn_over.notify_one();
}

// Asked once: each answer costs the C library a system call or a file read.
int cores() {
    static const int count = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    return count;
}

// ---------------------------------------------------------------- the batch

constexpr int state_width = 13;  // position, quaternion, linear and angular velocity

// Whether `inner` is `outer` or lies in it (or in the spaces it holds).
bool space_holds(dSpaceID outer, dSpaceID inner) {
    for (dSpaceID s = inner; s != nullptr; s = dGeomGetSpace(reinterpret_cast<dGeomID>(s))) {
        if (s == outer) return true;
    }
    return false;
}

struct Member {
    World* world;
    Space* space;       // or null
    JointGroup* group;  // or null
    std::vector<Body*> bodies;
    std::vector<dSpaceID> inner;  // the spaces inside `space`, collided after it
};

// The members as the sequences now say, every one checked.
std::vector<Member> members_of(WorldBatch& self) {
    PyObject* worlds = self.worlds.get();
    PyObject* bodies = self.bodies.get();
    Py_ssize_t n = PyTuple_GET_SIZE(worlds);
    std::vector<Member> members(n);
    // Sets: a batch may hold thousands of worlds.
    std::unordered_set<void*> seen_spaces, seen_groups, seen_worlds;
    seen_worlds.reserve(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Member& m = members[i];
        m.world = &self_of<World>(PyTuple_GET_ITEM(worlds, i));
        dWorldID w = m.world->steppable_handle();
        if (!seen_worlds.insert(w).second) raise(PyExc_ValueError, "worlds[%zd] is in the batch twice", i);
        PyObject* row = PyTuple_GET_ITEM(bodies, i);
        for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(row); ++k) {
            Body& body = self_of<Body>(PyTuple_GET_ITEM(row, k));
            if (dBodyGetWorld(body.handle()) != w) raise(PyExc_ValueError, "bodies[%zd][%zd] is not a body of worlds[%zd]", i, k, i);
            m.bodies.push_back(&body);
        }
        if (!self.spaces.is_none()) {
            m.space = &self_of<Space>(PyTuple_GET_ITEM(self.spaces.get(), i));
            dSpaceID s = m.space->handle();
            engine::check_unlocked(s, "cannot step a batch while a collision pass runs over one of its spaces");
            if (!seen_spaces.insert(s).second) {
                raise(PyExc_ValueError, "spaces[%zd] is shared with another world of the batch", i);
            }
            m.inner = passed_inner_spaces(s);
            if (!geoms_listed(s, m.inner)) {
                raise(PyExc_ValueError, "spaces[%zd] is or holds a QuadTreeSpace, whose geoms the engine cannot list "
                                        "for the batch's checks", i);
            }
            m.group = &self_of<JointGroup>(PyTuple_GET_ITEM(self.groups.get(), i));
            if (!seen_groups.insert(m.group).second) {
                raise(PyExc_ValueError, "groups[%zd] is shared with another world of the batch", i);
            }
            m.group->handle();
            if (m.group->first_joint != nullptr) {
                raise(PyExc_ValueError, "groups[%zd] holds joints made in Python: a batch's groups hold its own contacts only", i);
            }
        }
    }
    // No space of the batch lies inside another: two threads would collide it.
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (members[i].space == nullptr) continue;
        for (dSpaceID up = dGeomGetSpace(reinterpret_cast<dGeomID>(members[i].space->space_id)); up != nullptr;
             up = dGeomGetSpace(reinterpret_cast<dGeomID>(up))) {
            if (seen_spaces.contains(up)) raise(PyExc_ValueError, "spaces[%zd] lies inside another space of the batch", i);
        }
    }
    // A world's bodies move geoms only in its own space; its space holds
    // geoms of its own bodies only (or of none).
    for (Py_ssize_t i = 0; i < n; ++i) {
        Member& m = members[i];
        for (void* s : spaces_moved_by_step(*m.world)) {
            if (m.space == nullptr || !space_holds(m.space->space_id, static_cast<dSpaceID>(s))) {
                raise(PyExc_ValueError, "a body of worlds[%zd] has a geom in a space outside spaces[%zd]", i, i);
            }
        }
        if (m.space != nullptr) {
            std::vector<void*> found{m.world->world_id};
            worlds_in(m.space->space_id, found);
            if (found.size() > 1) raise(PyExc_ValueError, "spaces[%zd] holds a geom of a body of another world", i);
        }
    }
    return members;
}

struct Frames {
    std::vector<Member>* members;
    double stepsize;
    int steps;
    bool quick;
    const double* forces;   // worlds x bodies x 3, or null
    const double* torques;
    dContact surface;
    int most;
    // Per world: what stopped it, if anything, and the frames it ran; a
    // world paused by Ctrl-C goes on from there.
    struct Outcome {
        enum { done, refused, failed, no_memory, paused } kind = done;
        int frame = 0;
        RaisedLater refusal{};
        engine::Failure failure{};
    };
    std::vector<Outcome> outcomes;
    std::vector<int> order;  // the worlds this round runs
    // Ctrl-C: the calling thread looks for it, and every world pauses at
    // its next frame.
    engine::ReleasedWork* work = nullptr;
    std::thread::id caller = std::this_thread::get_id();
    std::chrono::steady_clock::time_point next_poll = std::chrono::steady_clock::now() + poll_interval;
    std::atomic<bool> stop{false};
};

// On the calling thread only: the time is read every so many frames.
void poll_for_interrupt(Frames& f) {
    auto now = std::chrono::steady_clock::now();
    if (now < f.next_poll) return;
    f.next_poll = now + poll_interval;
    if (f.work->interrupt_taken()) f.stop.store(true, std::memory_order_relaxed);
}

// Whether Ctrl-C stopped the frames.
bool waiting_for_workers(void* data) {
    auto& f = *static_cast<Frames*>(data);
    poll_for_interrupt(f);
    return f.stop.load(std::memory_order_relaxed);
}

// The frame's contact joints destroyed, as JointGroup.empty() does.
void empty_contacts(Member& m) noexcept {
    engine::Releasing releasing;
    dJointGroupEmpty(m.group->group_id);
    if (m.world->contacts != nullptr) m.world->contacts->forget_group(m.group);
}

void run_frames(void* data, int j) {
    Frames& f = *static_cast<Frames*>(data);
    int i = f.order[j];
    Member& m = (*f.members)[i];
    Frames::Outcome& out = f.outcomes[i];
    RaisedLater::Scope later;
    int frame = out.frame;
    bool on_caller = std::this_thread::get_id() == f.caller;
    out = {};
    std::size_t count = m.bodies.size();
    bool pushes = f.forces != nullptr || f.torques != nullptr;
    // The bodies' force and torque before the frame's are added: a refused
    // frame puts them back, as if it had never begun.
    std::vector<double> before;
    try {
        if (!engine::ready_this_thread_quietly()) throw std::bad_alloc();
        if (pushes) before.resize(count * 6);
        for (; frame < f.steps; ++frame) {
            if (on_caller && frame % 16 == 0) poll_for_interrupt(f);
            if (f.stop.load(std::memory_order_relaxed)) {
                out = {Frames::Outcome::paused, frame, {}, {}};
                return;
            }
            if (pushes) {
                for (std::size_t k = 0; k < count; ++k) {
                    dBodyID b = m.bodies[k]->body_id;
                    std::copy_n(dBodyGetForce(b), 3, &before[k * 6]);
                    std::copy_n(dBodyGetTorque(b), 3, &before[k * 6 + 3]);
                }
            }
            for (std::size_t k = 0; k < count; ++k) {
                dBodyID b = m.bodies[k]->body_id;
                if (f.forces) {
                    const double* v = f.forces + (i * count + k) * 3;
                    dBodyAddForce(b, v[0], v[1], v[2]);
                }
                if (f.torques) {
                    const double* v = f.torques + (i * count + k) * 3;
                    dBodyAddTorque(b, v[0], v[1], v[2]);
                }
            }
            if (m.space != nullptr) contact_joints_on_worker(m.space->space_id, m.inner, *m.world, *m.group, f.surface, f.most);
            check_step(*m.world, f.stepsize, !f.quick, true);
            int stepped = f.quick ? dWorldQuickStep(m.world->world_id, f.stepsize) : dWorldStep(m.world->world_id, f.stepsize);
            if (!stepped) throw std::bad_alloc();
            if (m.group != nullptr) {
                empty_contacts(m);
            }
        }
        out.frame = frame;
    } catch (const RaisedLater& refusal) {
        out = {Frames::Outcome::refused, frame, refusal, {}};
    } catch (const engine::Failure& failure) {
        out = {Frames::Outcome::failed, frame, {}, failure};
    } catch (...) {
        out = {Frames::Outcome::no_memory, frame, {}, {}};
    }
    // A refused frame leaves no contacts and none of its forces behind.
    if (out.kind == Frames::Outcome::refused && m.group != nullptr) empty_contacts(m);
    if (out.kind == Frames::Outcome::refused && pushes) {
        for (std::size_t k = 0; k < count; ++k) {
            dBodyID b = m.bodies[k]->body_id;
            dBodySetForce(b, before[k * 6], before[k * 6 + 1], before[k * 6 + 2]);
            dBodySetTorque(b, before[k * 6 + 3], before[k * 6 + 4], before[k * 6 + 5]);
        }
    }
}

// `object` as C-contiguous float64 of worlds x bodies x width, or null for None.
const double* batch_rows(BufferView& view, PyObject* object, const char* name, std::size_t worlds, std::size_t bodies,
                         int width) {
    if (object == Py_None) return nullptr;
    if (!view.acquire(object) || items_of(view.view()) != Items::float64 || !PyBuffer_IsContiguous(&view.view(), 'C')) {
        raise(PyExc_TypeError, "%s must be a C-contiguous buffer of float64 (format 'd')", name);
    }
    if (view.view().len != static_cast<Py_ssize_t>(worlds * bodies * width * sizeof(double))) {
        raise(PyExc_ValueError, "%s must hold %zu x %zu x %d float64 items", name, worlds, bodies, width);
    }
    return static_cast<const double*>(view.data());
}

// Threads for `threads=0`: one per core, but each with enough bodies to
// step to be worth waking (a small call runs faster on fewer).
constexpr std::size_t body_frames_a_thread = 256;

int threads_for(const std::vector<Member>& members, const Frames& frames) {
    std::size_t body_frames = 0, most = static_cast<std::size_t>(cores()) * body_frames_a_thread;
    for (int i : frames.order) {
        std::size_t bodies = 1;
        for (const Body* b = members[i].world->first_body; b != nullptr && bodies < most; b = b->next_in_world) ++bodies;
        body_frames += bodies * static_cast<std::size_t>(frames.steps - frames.outcomes[i].frame);
        if (body_frames >= most) break;
    }
    return static_cast<int>(std::clamp<std::size_t>(body_frames / body_frames_a_thread, 1, cores()));
}

// One round of the frames of `frames.order` on the pool, with the
// interpreter lock released.
void run_round(std::vector<Member>& members, Frames& frames, int threads) {
    engine::ready_this_thread();
    std::vector<void*> worlds, spaces;
    std::vector<Ref> kept;
    for (int i : frames.order) {
        Member& m = members[i];
        worlds.push_back(m.world->world_id);
        if (m.space != nullptr) {
            spaces.push_back(m.space->space_id);
            group_for_new_joint(reinterpret_cast<PyObject*>(m.group), *m.world);
        }
        keep_joints_of(*m.world, kept);
    }
    engine::ReleasedWork work(std::move(worlds), std::move(spaces));
    frames.work = &work;
    frames.stop = false;
    frames.next_poll = std::chrono::steady_clock::now() + poll_interval;
    int count = static_cast<int>(frames.order.size());
    int wanted = threads != 0 ? threads : threads_for(members, frames);
    work.run([&] { run_on_pool(count, wanted, run_frames, waiting_for_workers, &frames); });
    frames.work = nullptr;
}

// Raises what stopped the first world that stopped (every world the engine
// failed in is marked so first); else whether Ctrl-C paused the worlds,
// which then make the next round's order.  The Ctrl-C is given back first.
bool report(const std::vector<Member>& members, Frames& frames) {
    std::vector<int> paused;
    const Frames::Outcome* first = nullptr;
    std::size_t first_world = 0;
    for (int i : frames.order) {
        const Frames::Outcome& out = frames.outcomes[i];
        if (out.kind == Frames::Outcome::paused) paused.push_back(i);
        if (out.kind == Frames::Outcome::failed || out.kind == Frames::Outcome::no_memory) {
            engine::mark_failed(members[i].world->world_id);
        }
        if (out.kind != Frames::Outcome::done && out.kind != Frames::Outcome::paused && first == nullptr) {
            first = &out;
            first_world = static_cast<std::size_t>(i);
        }
    }
    if (!paused.empty()) PyErr_SetInterruptEx(SIGINT);
    if (first != nullptr) {
        if (first->kind == Frames::Outcome::refused) {
            raise(first->refusal.exception, "worlds[%zd], frame %d: %s", first_world, first->frame, first->refusal.message);
        }
        if (first->kind == Frames::Outcome::failed) engine::raise_error(first->failure.message);
        PyErr_NoMemory();
        throw_pending();
    }
    frames.order = std::move(paused);
    return !frames.order.empty();
}

void step_batch(WorldBatch& self, double stepsize, int steps, PyObject* forces, PyObject* torques, int threads, int quick) {
    if (steps < 0) raise(PyExc_ValueError, "steps must be >= 0");
    if (threads < 0) raise(PyExc_ValueError, "threads must be >= 0 (0: as many as the call is worth, up to one per core)");
    // Copied first: a buffer's exporter may run Python code that changes the
    // worlds, spaces and groups, which are checked after it; and another
    // thread may write the buffers while the frames run.
    std::size_t world_count = static_cast<std::size_t>(PyTuple_GET_SIZE(self.worlds.get()));
    std::size_t bodies = world_count == 0 ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(PyTuple_GET_ITEM(self.bodies.get(), 0)));
    std::size_t items = world_count * bodies * 3;
    std::vector<double> force_rows, torque_rows;
    for (auto [object, name, rows] : {std::tuple{forces, "forces", &force_rows}, std::tuple{torques, "torques", &torque_rows}}) {
        BufferView view;
        if (const double* given = batch_rows(view, object, name, world_count, bodies, 3)) {
            rows->assign(given, given + items);
            if (!all_finite(rows->data(), items)) raise(PyExc_ValueError, "forces and torques must be finite");
        }
    }
    std::vector<Member> members;
    Frames frames{&members, stepsize, steps, quick != 0,
                  forces == Py_None ? nullptr : force_rows.data(),
                  torques == Py_None ? nullptr : torque_rows.data(),
                  self.surface, self.most, std::vector<Frames::Outcome>(world_count)};
    for (std::size_t i = 0; i < world_count; ++i) frames.order.push_back(static_cast<int>(i));
    for (;;) {
        members = members_of(self);
        // The next frame is checked here, with the lock, as World.step checks;
        // a refusal names its world and frame, as the workers' do.
        for (int i : frames.order) {
            try {
                RaisedLater::Scope later;
                check_step(*members[i].world, stepsize, !quick, false);
            } catch (const RaisedLater& refusal) {
                raise(refusal.exception, "worlds[%d], frame %d: %s", i, frames.outcomes[i].frame, refusal.message);
            }
            members[i].world->ready_for_threads();
        }
        if (steps == 0 || frames.order.empty()) return;
        run_round(members, frames, threads);
        if (!report(members, frames)) return;
        // Ctrl-C paused every world: its handler runs now, with every thread
        // stopped.  If it raises nothing, the worlds go on.
        if (PyErr_CheckSignals() < 0) throw_pending();
    }
}

template <bool Writing>
Ref batch_state(WorldBatch& self, PyObject* array) {
    // The buffer first: its exporter may run Python code, which may change
    // what members_of() checks.
    std::size_t worlds = static_cast<std::size_t>(PyTuple_GET_SIZE(self.worlds.get()));
    std::size_t bodies = worlds == 0 ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(PyTuple_GET_ITEM(self.bodies.get(), 0)));
    BufferView view;
    if (Writing || array != Py_None) {
        if (!view.acquire(array) || items_of(view.view()) != Items::float64 || !PyBuffer_IsContiguous(&view.view(), 'C') ||
            (!Writing && !view.writable())) {
            raise(PyExc_TypeError, "%s must be a C-contiguous%s buffer of float64 (format 'd')", Writing ? "values" : "out",
                  Writing ? "" : " writable");
        }
        if (view.view().len != static_cast<Py_ssize_t>(worlds * bodies * state_width * sizeof(double))) {
            raise(PyExc_ValueError, "%s must hold worlds x bodies x 13 = %zu x %zu x 13 float64 items",
                  Writing ? "values" : "out", worlds, bodies);
        }
    }
    std::vector<Member> members = members_of(self);
    Ref result;
    double* rows;
    if (array == Py_None) {
        Ref bytes = Ref::check(PyByteArray_FromStringAndSize(nullptr, members.size() * bodies * state_width * sizeof(double)));
        Ref flat = Ref::check(PyMemoryView_FromObject(bytes.get()));
        Ref shape = Ref::check(Py_BuildValue("(nni)", static_cast<Py_ssize_t>(members.size()),
                                             static_cast<Py_ssize_t>(bodies), state_width));
        Ref format = Ref::check(PyUnicode_FromString("d"));
        // A memoryview takes no shape with a zero in it.
        result = members.size() * bodies == 0 ? call_method(flat.get(), "cast", format.get())
                                               : call_method(flat.get(), "cast", format.get(), shape.get());
        rows = reinterpret_cast<double*>(PyByteArray_AS_STRING(bytes.get()));
    } else {
        result = Ref::own(array);
        rows = static_cast<double*>(view.data());
    }
    std::size_t total = members.size() * bodies;
    if constexpr (Writing) {
        std::vector<double> given(rows, rows + total * state_width);
        for (std::size_t r = 0; r < total; ++r) {
            double* row = given.data() + r * state_width;
            if (!all_finite(row, state_width)) raise(PyExc_ValueError, "values[%zu][%zu] is not finite", r / bodies, r % bodies);
            if (!engine_quaternion(row + 3)) raise(PyExc_ValueError, "values[%zu][%zu] holds no rotation", r / bodies, r % bodies);
        }
        for (const Member& m : members) {
            for (Body* body : m.bodies) check_movable(body->body_id);
        }
        for (std::size_t r = 0; r < total; ++r) {
            dBodyID b = members[r / bodies].bodies[r % bodies]->body_id;
            const double* row = given.data() + r * state_width;
            dBodySetPosition(b, row[0], row[1], row[2]);
            dBodySetQuaternion(b, row + 3);
            dBodySetLinearVel(b, row[7], row[8], row[9]);
            dBodySetAngularVel(b, row[10], row[11], row[12]);
        }
        return Ref::own(Py_None);
    } else {
        for (std::size_t r = 0; r < total; ++r) {
            dBodyID b = members[r / bodies].bodies[r % bodies]->body_id;
            double* row = rows + r * state_width;
            std::copy_n(dBodyGetPosition(b), 3, row);
            std::copy_n(dBodyGetQuaternion(b), 4, row + 3);
            std::copy_n(dBodyGetLinearVel(b), 3, row + 7);
            std::copy_n(dBodyGetAngularVel(b), 3, row + 10);
        }
        return result;
    }
}

void set_state(WorldBatch& self, PyObject* values) { batch_state<true>(self, values); }
Ref get_state(WorldBatch& self, PyObject* out) { return batch_state<false>(self, out); }

// A tuple of the items of `sequence`, each an instance of C.
template <class C>
Ref tuple_of_instances(PyObject* sequence, const char* name, Py_ssize_t length) {
    Ref tuple = Ref::check(PySequence_Tuple(sequence));
    if (length >= 0 && PyTuple_GET_SIZE(tuple.get()) != length) {
        raise(PyExc_ValueError, "%s must have an item for each of the %zd worlds", name, length);
    }
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple.get()); ++i) {
        if (!PyObject_TypeCheck(PyTuple_GET_ITEM(tuple.get(), i), &C::type)) {
            raise(PyExc_TypeError, "%s[%zd] must be a %s", name, i, C::type.tp_name);
        }
    }
    return tuple;
}

void make_batch(WorldBatch& self, PyObject* worlds, PyObject* bodies, PyObject* spaces, PyObject* groups,
                PyObject* contact, ParsedInt maxcontacts) {
    Ref world_tuple = tuple_of_instances<World>(worlds, "worlds", -1);
    Py_ssize_t n = PyTuple_GET_SIZE(world_tuple.get());
    Ref rows = Ref::check(PySequence_Tuple(bodies));
    if (PyTuple_GET_SIZE(rows.get()) != n) raise(PyExc_ValueError, "bodies must have a row for each of the %zd worlds", n);
    Ref body_rows = Ref::check(PyTuple_New(n));
    Py_ssize_t width = -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "bodies[%zd]", i);
        Ref row = tuple_of_instances<Body>(PyTuple_GET_ITEM(rows.get(), i), name, -1);
        if (width < 0) width = PyTuple_GET_SIZE(row.get());
        if (PyTuple_GET_SIZE(row.get()) != width) {
            raise(PyExc_ValueError, "every world of a batch has as many bodies: bodies[%zd] differs from bodies[0]", i);
        }
        PyTuple_SET_ITEM(body_rows.get(), i, row.release());
    }
    if ((spaces == Py_None) != (groups == Py_None) || (spaces == Py_None) != (contact == Py_None)) {
        raise(PyExc_ValueError, "spaces, groups and contact are given together, or none of them");
    }
    if (maxcontacts.value < 1 || maxcontacts.value > most_contacts_per_pair.value) {
        raise(PyExc_ValueError, "maxcontacts must be between 1 and %s", most_contacts_per_pair.text);
    }
    self.worlds.set(world_tuple.get());
    self.bodies.set(body_rows.get());
    if (spaces != Py_None) {
        self.spaces.set(tuple_of_instances<Space>(spaces, "spaces", n).get());
        self.groups.set(tuple_of_instances<JointGroup>(groups, "groups", n).get());
        Contact* c = converted_instance<Contact>(contact);
        if (c == nullptr) throw_pending();
        // Its threads cannot read the geoms' materials, which other threads
        // may change meanwhile.
        if (c->combine.friction != combine_none || c->combine.others != combine_none) {
            raise(PyExc_ValueError, "a batch's contact cannot combine materials (Contact.setCombine)");
        }
        self.surface = engine_surface(c->contact_record);
    }
    self.most = maxcontacts.value;
    members_of(self);
}

// A batch pickles as the arguments that made it, which its constructor
// checks again: its worlds, bodies, spaces and groups are the pickle's own
// (a group empty, as every group pickles), its template a Contact.
Ref reduce_batch(WorldBatch& self) {
    Ref contact = Ref::own(Py_None);
    if (!self.spaces.is_none()) {
        contact = Ref::check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&Contact::type)));
        reinterpret_cast<Contact*>(contact.get())->contact_record = module_contact(self.surface);
    }
    Ref arguments = Ref::check(Py_BuildValue("(OOOOOi)", self.worlds.get(), self.bodies.get(), self.spaces.get(),
                                             self.groups.get(), contact.get(), self.most));
    return Ref::check(PyTuple_Pack(2, reinterpret_cast<PyObject*>(Py_TYPE(&self)), arguments.get()));
}

using M = MethodsOf<WorldBatch>;

PyMethodDef methods[] = {
    M::method<"step", step_batch, "stepsize", optional("steps", Default::one),
              optional("forces", Default::none), optional("torques", Default::none),
              optional("threads", Default::zero), optional("quick", Default::zero)>(
        "step(stepsize, steps=1, forces=None, torques=None, threads=0, quick=0)\n\n"
        "Run `steps` frames of every world of the batch: each frame adds the\n"
        "given forces and torques (C-contiguous float64 of worlds x bodies x 3)\n"
        "to the bodies, makes the contact joints of the world's space in its\n"
        "group (with the batch's contact as template), steps the world by\n"
        "stepsize (World.step, or World.quickStep if quick) and empties the\n"
        "group.  The worlds are shared out among `threads` threads (0: one per\n"
        "core, fewer for a call with few bodies to step) of a pool the module\n"
        "keeps, with the interpreter lock released.\n\n"
        "Everything is checked before any thread starts.  A world whose frame\n"
        "is refused stops before that frame; the others run all theirs, and\n"
        "the first refusal is raised once every thread is done.  Ctrl-C pauses\n"
        "every world before its next frame and is raised once every thread is\n"
        "done; a SIGINT handler that returns lets the worlds go on."),
    M::method<"getState", get_state, optional("out", Default::none)>(
        "getState(out=None) -> float64 buffer\n\n"
        "The state of every body of the batch as worlds x bodies x 13 float64\n"
        "values: position (3), quaternion (4), linear velocity (3), angular\n"
        "velocity (3).  Written into out (C-contiguous float64 of that size)\n"
        "if given, else into a new memoryview of that shape (an empty one of\n"
        "one dimension for a batch without worlds or bodies)."),
    M::method<"setState", set_state, "values">(
        "setState(values)\n\n"
        "Set the state of every body of the batch from worlds x bodies x 13\n"
        "float64 values, laid out as getState() gives them.  Nothing is set\n"
        "unless every row can be."),
    M::method<"__reduce__", reduce_batch>(
        "__reduce__() -> (class, arguments)\n\nFor pickle and copy: the batch is made again from its\n"
        "worlds, bodies, spaces, groups, contact and maxcontacts."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void WorldBatch::destroy(WorldBatch&) noexcept {}

const StepFunction WorldBatch::create =
    Step<WorldBatch, "__new__", make_batch, "worlds", "bodies", optional("spaces", Default::none),
         optional("groups", Default::none), optional("contact", Default::none),
         optional("maxcontacts", Default::eight)>::run;

PyTypeObject WorldBatch::type = type_of<WorldBatch>(
    "A batch of worlds stepped together on the module's threads.\n\n"
    "Constructor::\n\n"
    "  WorldBatch(worlds, bodies, spaces=None, groups=None, contact=None, maxcontacts=8)\n\n"
    "bodies holds a row of bodies for each world, as many in every row:\n"
    "they are the bodies getState() and setState() read and write, and\n"
    "those forces and torques are given for.  With spaces, groups and a\n"
    "contact, each frame of a world collides its space into contact joints\n"
    "in its group.  No two worlds may share a body, a space or a group, nor\n"
    "may a world's geoms lie in another's space.",
    methods);

}  // namespace kavrel

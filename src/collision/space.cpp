// Space: a container of geoms and its collision passes, through a near
// callback of Python's (collide, collide2) or without one
// (makeContactJoints); its members, which may be spaces in turn; the simple
// and the hash broadphases.
//
// While the engine collides a space it must not change, nor may anything in
// it or in the spaces it sits in: the pass locks it (engine::CollisionPass)
// for its length.  A space holds its parent as a geom does; the engine's
// spaces keep no geom alive (their cleanup is off), so that any order of
// teardown leaves the engine consistent.
#include "collision/space.h"

#include <cxxabi.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "collision/geom.h"
#include "contacts/contact.h"
#include "module/engine.h"
#include "module/limits.h"

namespace kavrel {

namespace {

// A space is a geom too, to the engine: its rules say so, so that a pass
// needs one look at a geom to know what it is.
constexpr GeomRules space_rules{false, "space", false, true, nullptr, nullptr, nullptr, true};

void make_space(Space& self, PyObject* type, PyObject* space) {
    dSpaceID parent = space_for_new_geom(space);
    Ref zero = to_python(0);
    bool simple = require_ok(PyObject_RichCompareBool(type, zero.get(), Py_EQ)) != 0;
    adopt_space(self, simple ? dSimpleSpaceCreate(parent) : dHashSpaceCreate(parent), space);
}

void keep_space(Space&, PyObject*, PyObject*) {}

using SpaceSteps = ConstructorSteps<Space, make_space, keep_space, optional("type", Default::zero),
                                    optional("space", Default::none)>;

// Whether a kind below Space makes the engine space: the nearest class of
// the module's own under Space is one.
bool made_by_kind(PyObject* self) noexcept {
    for (PyTypeObject* t = Py_TYPE(self); t != nullptr && t != &Space::type; t = t->tp_base) {
        if (t->tp_base == &Space::type) return (t->tp_flags & Py_TPFLAGS_HEAPTYPE) == 0;
    }
    return false;
}

bool create_space(PyObject* self, PyObject* args, PyObject* kwargs) noexcept {
    return made_by_kind(self) || SpaceSteps::create(self, args, kwargs);
}

Ref space_id(Space& self) { return identity_of(self.handle()); }

// The engine spaces of the module, oldest first: the spaces inside one are
// found without listing its geoms (a quadtree space cannot list them), in
// an order that is the same from run to run.
std::vector<dSpaceID> all_spaces;

bool inside(dSpaceID space, dSpaceID outer) noexcept {
    for (dSpaceID s = space; s != nullptr; s = dGeomGetSpace(reinterpret_cast<dGeomID>(s))) {
        if (s == outer) return true;
    }
    return false;
}

// ---------------------------------------------------------------- members

// A geom or a space handed to a space: its engine geom, and the field that
// names the space holding it.
struct Member {
    dGeomID id;
    Field* holder;
    Space* space;      // if it is a space
    GeomObject* geom;  // if it is a geom
};

Member member_of(PyObject* object) {
    if (PyObject_TypeCheck(object, &Space::type)) {
        auto& space = *reinterpret_cast<Space*>(object);
        return {reinterpret_cast<dGeomID>(space.handle()), &space.space, &space, nullptr};
    }
    if (PyObject_TypeCheck(object, &GeomObject::type)) {
        auto& geom = *reinterpret_cast<GeomObject*>(object);
        return {geom.handle(), &geom.space, nullptr, &geom};
    }
    raise(PyExc_TypeError, "Cannot convert %s to Kavrel.GeomObject or Kavrel.Space", Py_TYPE(object)->tp_name);
}

void add(Space& self, PyObject* geom) {
    dSpaceID space = self.handle();
    Member m = member_of(geom);
    engine::check_unlocked(space, "cannot add to a space while it is being collided");
    if (m.space != nullptr) {
        // The engine would collide the space inside itself, for ever.
        if (inside(space, m.space->space_id)) {
            raise(PyExc_ValueError, "a space cannot be added to itself or to a space inside it");
        }
        engine::check_unlocked(m.space->space_id, "cannot add a space while it is being collided");
    }
    if (m.geom != nullptr && m.geom->first_holder != nullptr) {
        raise(PyExc_ValueError, "a geom encapsulated by a GeomTransform cannot be in a space");
    }
    if (dSpaceID in = dGeomGetSpace(m.id)) {
        raise(PyExc_ValueError, in == space ? "the geom is already in this space"
                                            : "the geom is already in another space: remove it from there first");
    }
    dSpaceAdd(space, m.id);
    // A geom collided in a space before keeps its clean marks, and the
    // engine files it ahead of the geoms still to be cleaned, which its
    // next pass then skips and aborts on: marked moved, it is cleaned too.
    dGeomMoved(m.id);
    m.holder->set(reinterpret_cast<PyObject*>(&self));
}

void remove(Space& self, PyObject* geom) {
    dSpaceID space = self.handle();
    Member m = member_of(geom);
    engine::check_unlocked(space, "cannot remove from a space while it is being collided");
    if (m.space != nullptr) engine::check_unlocked(m.space->space_id, "cannot remove a space while it is being collided");
    if (dGeomGetSpace(m.id) != space) raise(PyExc_ValueError, "the geom is not in this space");
    dSpaceRemove(space, m.id);
    m.holder->set_none();
}

Ref query(Space& self, PyObject* geom) {
    dSpaceID space = self.handle();
    return Ref::own(dSpaceQuery(space, member_of(geom).id) ? Py_True : Py_False);
}

Ref get_geom(Space& self, int idx) {
    dSpaceID space = self.handle();
    if (dSpaceGetClass(space) == dQuadTreeSpaceClass) raise(PyExc_ValueError, "a quadtree space cannot list its geoms");
    if (int n = dSpaceGetNumGeoms(space); idx < 0 || idx >= n) {
        raise(PyExc_IndexError, "geom index %d out of range (the space holds %d)", idx, n);
    }
    return registered_object(dSpaceGetGeom(space, idx));
}

Ref get_space(Space& self) { return Ref::own(self.space.get()); }

// As a geom's isSpace() answers.
Ref is_space(Space& self) {
    self.handle();
    return to_python(1);
}

// ---------------------------------------------------------------- the hash space's levels

dSpaceID hash_space(Space& self) {
    dSpaceID space = self.handle();
    if (dSpaceGetClass(space) != dHashSpaceClass) raise(PyExc_ValueError, "the space is not a hash space");
    return space;
}

void set_levels(Space& self, int minlevel, int maxlevel) {
    dSpaceID space = hash_space(self);
    engine::check_unlocked(space, "cannot change a space while it is being collided");
    if (minlevel > maxlevel) raise(PyExc_ValueError, "minlevel must not be greater than maxlevel");
    // The engine's pass starts from one level below minlevel: below the
    // least int it wraps to the greatest, and the pass never ends.
    if (minlevel == INT_MIN) raise(PyExc_ValueError, "minlevel must be above the least int, -2**31");
    dHashSpaceSetLevels(space, minlevel, maxlevel);
}

Ref get_levels(Space& self) {
    int minlevel, maxlevel;
    dHashSpaceGetLevels(hash_space(self), &minlevel, &maxlevel);
    Ref low = to_python(minlevel), high = to_python(maxlevel);
    return Ref::check(PyTuple_Pack(2, low.get(), high.get()));
}

// A hash space files geoms by integer cells of their bounding boxes: a box
// that is not a number, or finite but beyond the cells' range, ends the
// process (an infinite one, a plane's, is filed apart).  A geom's cell is
// at least as large as the geom and as the space's smallest cell; the range
// is hash_cells cells, and never beyond collision_range.
struct HashCells {
    double least_cell;

    explicit HashCells(dSpaceID space) {
        int minlevel, maxlevel;
        dHashSpaceGetLevels(space, &minlevel, &maxlevel);
        least_cell = std::ldexp(1.0, minlevel);
    }

    void check(const dReal* aabb) const {
        double size = std::max({aabb[1] - aabb[0], aabb[3] - aabb[2], aabb[5] - aabb[4]});
        double limit = std::min(collision_range.value, hash_cells.value * std::max(size, least_cell));
        for (int i = 0; i < 6; ++i) {
            double bound = aabb[i];
            if (std::isnan(bound) || (std::isfinite(bound) && !(std::fabs(bound) <= limit))) {
                raise(PyExc_ValueError,
                      "cannot collide: a geom of the hash space is not a number, beyond +-%s or beyond %s of "
                      "its cells",
                      collision_range.text, hash_cells.text);
            }
        }
    }
};

void check_hash_space(dSpaceID space) {
    if (dSpaceGetClass(space) != dHashSpaceClass) return;
    HashCells cells(space);
    for (int i = 0, n = dSpaceGetNumGeoms(space); i < n; ++i) {
        dReal aabb[6];
        dGeomGetAABB(dSpaceGetGeom(space, i), aabb);
        cells.check(aabb);
    }
}

// Nothing can stop the engine inside a pass without leaving the space
// locked.  A pass that must end early disables the space's geoms, which the
// rest of the engine's loop skips at once, and enables them again when the
// engine has returned.
class PassEnd {
  public:
    explicit PassEnd(dSpaceID space) noexcept : space_(space) {}
    ~PassEnd() {
        for (dGeomID g : disabled_) dGeomEnable(g);
    }
    PassEnd(const PassEnd&) = delete;
    PassEnd& operator=(const PassEnd&) = delete;

    void end_early() noexcept {
        if (space_ == nullptr) return;
        try {
            for (int i = 0, n = dSpaceGetNumGeoms(space_); i < n; ++i) {
                dGeomID g = dSpaceGetGeom(space_, i);
                if (!dGeomIsEnabled(g)) continue;
                disabled_.push_back(g);
                dGeomDisable(g);
            }
        } catch (...) {
            // No memory to note them: those disabled so far still skip.
        }
    }

  private:
    dSpaceID space_;
    std::vector<dGeomID> disabled_;
};

std::vector<dSpaceID> spaces_inside(dSpaceID space) {
    std::vector<dSpaceID> found;
    for (dSpaceID s : all_spaces) {
        if (s != space && inside(s, space)) found.push_back(s);
    }
    return found;
}

// ---------------------------------------------------------------- Python passes

// A Python pass: the callback and its argument, and what ended it early.
struct PythonPass {
    PassEnd& end;
    PyObject* callback;
    PyObject* arg;
    // KeyboardInterrupt or SystemExit from a callback: no further callback
    // is made, and the pass raises it once the engine has returned.
    PyObject* stop_type = nullptr;
    PyObject* stop_value = nullptr;
    PyObject* stop_traceback = nullptr;

    void raise_stop() {
        if (stop_type == nullptr) return;
        PyErr_Restore(stop_type, stop_value, stop_traceback);
        throw_pending();
    }
};

// The engine's near callback.  Nothing may leave it, but the unwinding of a
// thread the interpreter stops: other exceptions are reported as
// unraisable, or end the pass.
void near_callback(void* data, dGeomID o1, dGeomID o2) {
    auto& pass = *static_cast<PythonPass*>(data);
    if (pass.stop_type != nullptr) return;
    try {
        Ref geom1 = registered_object(o1);
        Ref geom2 = registered_object(o2);
        PyObject* args[] = {pass.arg, geom1.get(), geom2.get()};
        Ref::check(PyObject_Vectorcall(pass.callback, args, 3, nullptr));
        return;
    } catch (const PyErrorSet&) {
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const abi::__forced_unwind&) {
        interpreter_ending = true;
        throw;
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception in Kavrel");
    }
    if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt) || PyErr_ExceptionMatches(PyExc_SystemExit)) {
        PyErr_Fetch(&pass.stop_type, &pass.stop_value, &pass.stop_traceback);
        pass.end.end_early();
        return;
    }
    Ref context = Ref::steal(PyUnicode_FromString("Kavrel.collide_callback"));
    PyErr_WriteUnraisable(context.get());
}

void space_collide(Space& self, PyObject* arg, PyObject* callback) {
    dSpaceID space = self.handle();
    engine::check_not_abandoned(space);
    check_hash_space(space);
    PyObject* stop[3] = {nullptr, nullptr, nullptr};
    engine::ready_this_thread();
    {
        engine::CollisionPass pass(space);
        PassEnd end(space);  // ends first: what the pass destroyed goes after it
        // The call holds both.
        PythonPass python{end, callback, arg};
        pass.collide(&python, near_callback);
        stop[0] = python.stop_type, stop[1] = python.stop_value, stop[2] = python.stop_traceback;
    }
    if (stop[0] != nullptr) {
        PyErr_Restore(stop[0], stop[1], stop[2]);
        throw_pending();
    }
}

// A geom or a space handed to collide2(): a Space's engine space, or a
// geom's engine geom as collide() finds it.
dGeomID collided_of(PyObject* object) {
    if (PyObject_TypeCheck(object, &Space::type)) {
        dSpaceID space = reinterpret_cast<Space*>(object)->handle();
        engine::check_not_abandoned(space);
        return reinterpret_cast<dGeomID>(space);
    }
    return geom_of(object);
}

// ---------------------------------------------------------------- the native pass
//
// makeContactJoints(): the frame's collision pass without Python.  The
// contacts of every candidate pair are gathered first and checked, and the
// joints made only if all of them pass, so a refusal changes nothing.  The
// pairs across the spaces inside come through dSpaceCollide2, and each
// inner space's own pairs from one pass over it after: every pair once.

struct NativePass {
    PassEnd& end;
    int most;                // contacts a pair
    bool checks_pairs;       // some pair may be one the colliders cannot take
    FoundContacts& found;
    bool stopped = false;    // for one of these:
    bool out_of_memory = false;
    const char* refusal = nullptr;  // why a pair could not be collided
    bool failed = false;            // the engine failed: `failure` says how
    engine::Failure failure;
    bool interrupted = false;  // a signal handler raised (KeyboardInterrupt...)
    unsigned pairs = 0;
    // Null with the interpreter lock held; else signals are checked through
    // it.  A batch's worker checks none.
    engine::ReleasedWork* work = nullptr;
    bool on_worker = false;
};

// A long pass checks for signals (Ctrl-C) every this many pairs.
constexpr unsigned pairs_between_signal_checks = 1024;

// The gathering buffer, kept from one pass to the next.  A signal handler
// run during a pass may start another on the same thread: that one gathers
// into a buffer of its own.  Not a thread_local object: the C++ runtime
// registers its destructor at a thread's first use, and ends the process if
// memory has run out by then.
pthread_key_t buffer_key;
const bool buffer_key_made =
    pthread_key_create(&buffer_key, [](void* buffer) { delete static_cast<FoundContacts*>(buffer); }) == 0;

FoundContacts& thread_buffer() {
    if (!buffer_key_made) throw std::bad_alloc();
    if (auto* buffer = static_cast<FoundContacts*>(pthread_getspecific(buffer_key))) return *buffer;
    auto made = std::make_unique<FoundContacts>();
    if (pthread_setspecific(buffer_key, made.get()) != 0) throw std::bad_alloc();
    return *made.release();
}
thread_local bool buffer_in_use = false;

// One look at every geom of the space before the pass: the hash space's
// check, and whether the checks of each pair can be skipped, as they can
// when no geom is a space or a kind with rules of its own for its pairs (a
// mesh, a transform, a cylinder) and all are in range.  A quadtree space
// cannot list its geoms: its pairs are checked.
bool pairs_need_checks(dSpaceID space) {
    int space_kind = dSpaceGetClass(space);
    if (space_kind == dQuadTreeSpaceClass) return true;
    bool hash = space_kind == dHashSpaceClass;
    std::optional<HashCells> cells;
    if (hash) cells.emplace(space);
    // A box no bound of which is beyond this passes both checks below: the
    // hash space's limit is never below it.
    double surely_in = hash ? std::min(collision_range.value, hash_cells.value * cells->least_cell)
                            : collision_range.value;
    bool checks = false;
    for (int i = 0, n = dSpaceGetNumGeoms(space); i < n; ++i) {
        dGeomID g = dSpaceGetGeom(space, i);
        const GeomRules& rules = rules_of(g);
        if (rules.space || rules.holds || rules.triangles || rules.refuses) checks = true;
        if (!hash && checks) break;
        if (!hash && !rules.bounded) continue;
        dReal aabb[6];
        dGeomGetAABB(g, aabb);
        if (sum_of_magnitudes(aabb, 6) <= surely_in) continue;
        if (hash) cells->check(aabb);
        // As in_collision_range(g), from the box at hand; NaN fails every
        // comparison.
        bool in_range = true;
        for (double bound : aabb) in_range &= std::fabs(bound) <= collision_range.value;
        if (!in_range && rules.bounded) checks = true;
    }
    return checks;
}

// What a usual near callback skips: geoms on the same body (or on none),
// bodies joined by a joint other than a contact.
bool worth_colliding(dBodyID b1, dBodyID b2) {
    if (b1 == b2) return false;
    return !(b1 && b2 && dAreConnectedExcluding(b1, b2, dJointTypeContact));
}

void native_near_callback(void* data, dGeomID o1, dGeomID o2) {
    auto& pass = *static_cast<NativePass*>(data);
    if (pass.stopped) return;
    if (++pass.pairs % pairs_between_signal_checks == 0 && !pass.on_worker &&
        (pass.work != nullptr ? pass.work->interrupted() : PyErr_CheckSignals() < 0)) {
        pass.interrupted = pass.stopped = true;
        pass.end.end_early();
        return;
    }
    if (pass.checks_pairs && (dGeomIsSpace(o1) || dGeomIsSpace(o2))) {
        // The pairs across; each space's own are collided once, after.
        dSpaceCollide2(o1, o2, data, native_near_callback);
        return;
    }
    dBodyID b1 = dGeomGetBody(o1), b2 = dGeomGetBody(o2);
    if (!worth_colliding(b1, b2)) return;
    if (pass.checks_pairs) {
        // Meshes not built yet are passed over, as the usual callbacks do.
        if (!has_shape(o1) || !has_shape(o2)) return;
        if ((pass.refusal = uncollidable(o1, o2))) {
            pass.stopped = true;
            return;
        }
    }
    // Nothing may unwind through the engine's pass, which would leave the
    // space locked.
    try {
        // The engine writes the pair's contacts into the room at the end.
        FoundContact* room = pass.found.room(pass.most);
        // Without pair checks no geom is a transform: the engine's own call.
        int n = pass.checks_pairs ? contacts_of(o1, o2, pass.most, &room->geom, sizeof(FoundContact))
                                  : dCollide(o1, o2, pass.most, &room->geom, sizeof(FoundContact));
        for (int i = 0; i < n; ++i) room[i].body1 = b1, room[i].body2 = b2;
        pass.found.add(n);
    } catch (const std::bad_alloc&) {
        pass.out_of_memory = pass.stopped = true;
    } catch (const engine::Failure& failure) {
        pass.failed = pass.stopped = true;
        pass.failure = failure;
    }
}

int make_contact_joints(Space& self, World& world, JointGroup& jointgroup, Contact& contact, int maxcontacts) {
    dSpaceID space = self.handle();
    engine::check_not_abandoned(space);
    if (engine::in_pass(space)) raise(PyExc_ValueError, "cannot collide a space during its own collide()");
    if (maxcontacts < 1 || maxcontacts > most_contacts_per_pair.value) {
        raise(PyExc_ValueError, "maxcontacts must be between 1 and %s", most_contacts_per_pair.text);
    }
    JointGroup* group = group_for_new_joint(reinterpret_cast<PyObject*>(&jointgroup), world);
    dContact record = engine_surface(contact.contact_record);
    std::vector<dSpaceID> inner = passed_inner_spaces(space);
    bool checks_pairs = pairs_need_checks(space) || !inner.empty();
    engine::ready_this_thread();
    FoundContacts own_found_buffer;
    bool shared = !buffer_in_use;
    FoundContacts& found = shared ? thread_buffer() : own_found_buffer;
    found.clear();
    found.trim();
    struct InUse {
        bool shared;
        explicit InUse(bool s) : shared(s) {
            if (shared) buffer_in_use = true;
        }
        ~InUse() {
            if (shared) buffer_in_use = false;
        }
    } in_use(shared);
    // Locked until the joints are made: a signal handler may run Python code
    // in the pass, and what it destroys must outlive the contacts found.
    engine::CollisionPass locked(space);
    PassEnd end(space);
    NativePass pass{end, maxcontacts, checks_pairs, found};
    // The spaces inside it are collided after it, each locked as a pass of
    // its own; all are locked before the interpreter lock may go.
    std::deque<engine::CollisionPass> inner_passes;
    for (dSpaceID s : inner) inner_passes.emplace_back(s);
    auto collide_all = [&] {
        locked.collide(&pass, native_near_callback);
        for (engine::CollisionPass& inner_pass : inner_passes) {
            if (pass.stopped) break;
            inner_pass.collide(&pass, native_near_callback);
        }
    };
    if (!engine::other_threads() || !geoms_listed(space, inner)) {
        // Without a list of the geoms there is none of the worlds that other
        // threads must keep off meanwhile: the lock stays, once no other
        // thread's work holds the spaces.
        engine::check_space_free(space);
        for (dSpaceID s : inner) engine::check_space_free(s);
        collide_all();
    } else {
        std::vector<void*> worlds{world.world_id};
        worlds_in(space, worlds);
        engine::ReleasedWork work(std::move(worlds), {space});
        pass.work = &work;
        work.run(collide_all);
    }
    if (pass.interrupted) throw_pending();
    if (pass.out_of_memory) throw std::bad_alloc();
    if (pass.failed) throw pass.failure;
    if (pass.refusal) raise(PyExc_ValueError, "%s", pass.refusal);
    make_native_contacts(world, *group, record, pass.found, contact.combine);
    return static_cast<int>(pass.found.size());
}

}  // namespace

void worlds_in(dSpaceID space, std::vector<void*>& worlds) {
    for (int i = 0, n = dSpaceGetNumGeoms(space); i < n; ++i) {
        dGeomID g = dSpaceGetGeom(space, i);
        if (dGeomIsSpace(g)) {
            worlds_in(reinterpret_cast<dSpaceID>(g), worlds);
        } else if (dBodyID b = dGeomGetBody(g)) {
            void* w = dBodyGetWorld(b);
            if (worlds.back() != w && std::find(worlds.begin(), worlds.end(), w) == worlds.end()) worlds.push_back(w);
        }
    }
}

bool geoms_listed(dSpaceID space, const std::vector<dSpaceID>& inner) {
    if (dSpaceGetClass(space) == dQuadTreeSpaceClass) return false;
    return std::none_of(inner.begin(), inner.end(), [](dSpaceID s) { return dSpaceGetClass(s) == dQuadTreeSpaceClass; });
}

std::vector<dSpaceID> passed_inner_spaces(dSpaceID space) {
    std::vector<dSpaceID> inner = all_spaces.size() > 1 ? spaces_inside(space) : std::vector<dSpaceID>{};
    for (dSpaceID s : inner) check_hash_space(s);
    return inner;
}

int contact_joints_on_worker(dSpaceID space, const std::vector<dSpaceID>& inner, World& world, JointGroup& group,
                             const dContact& surface, int most) {
    // A worker runs no signal handler: its buffer is free.
    FoundContacts& found = thread_buffer();
    found.clear();
    PassEnd end(space);
    NativePass pass{end, most, pairs_need_checks(space) || !inner.empty(), found};
    pass.on_worker = true;
    dSpaceCollide(space, &pass, native_near_callback);
    for (dSpaceID s : inner) {
        if (pass.stopped) break;
        dSpaceCollide(s, &pass, native_near_callback);
    }
    if (pass.out_of_memory) throw std::bad_alloc();
    if (pass.failed) throw pass.failure;
    if (pass.refusal) raise(PyExc_ValueError, "%s", pass.refusal);
    make_native_contacts(world, group, surface, pass.found, CombineRules{});
    return static_cast<int>(pass.found.size());
}

namespace {

using SpaceMethods = MethodsOf<Space>;

PyMethodDef space_methods[] = {
    SpaceMethods::method<"_id", space_id>(
        "_id() -> int\n\nReturn the C pointer of the space, as an integer."),
    SpaceMethods::method<"getNumGeoms", Engine<&dSpaceGetNumGeoms>::call>(
        "getNumGeoms() -> int\n\nReturn the number of geoms contained within the space."),
    SpaceMethods::method<"getGeom", get_geom, "idx">(
        "getGeom(idx) -> GeomObject\n\nReturn the geom (or space) number idx of the space, from 0 to\n"
        "getNumGeoms() - 1.  The order changes as geoms are added, removed\n"
        "or moved.\n\n@param idx: Geom index\n@type idx: int"),
    SpaceMethods::method<"add", add, "geom">(
        "add(geom)\n\nAdd a geom, or a space, to the space.  It must not be in a space\n"
        "already: to move it from another, remove it from there first.\n\n"
        "@param geom: The geom or space to add\n@type geom: GeomObject or Space"),
    SpaceMethods::method<"remove", remove, "geom">(
        "remove(geom)\n\nRemove a geom, or a space, from the space.\n\n"
        "@param geom: The geom or space to remove\n@type geom: GeomObject or Space"),
    SpaceMethods::method<"query", query, "geom">(
        "query(geom) -> bool\n\nReturn True if the geom (or space) is in the space itself (not in\n"
        "a space inside it).\n\n"
        "@param geom: The geom or space to look for\n@type geom: GeomObject or Space"),
    SpaceMethods::method<"isSpace", is_space>(
        "isSpace() -> bool\n\nReturn 1: a space is a space (as a geom's isSpace() returns 0)."),
    SpaceMethods::method<"getSpace", get_space>(
        "getSpace() -> Space\n\nReturn the space that holds this space, or None."),
    SpaceMethods::method<"setLevels", set_levels, "minlevel", "maxlevel">(
        "setLevels(minlevel, maxlevel)\n\nSet the cell sizes of a hash space: from 2**minlevel to\n"
        "2**maxlevel.  A geom is filed in cells at least its own size;\n"
        "one larger than the largest cells is tested against every other.\n\n"
        "@param minlevel: The smallest cells' level\n@type minlevel: int\n"
        "@param maxlevel: The largest cells' level\n@type maxlevel: int"),
    SpaceMethods::method<"getLevels", get_levels>(
        "getLevels() -> (minlevel, maxlevel)\n\nReturn the levels of a hash space's smallest and largest cells."),
    SpaceMethods::method<"collide", space_collide, "arg", "callback">(
        "collide(arg, callback)\n\nCall a callback function one or more times, for all\n"
        "potentially intersecting objects in the space. The callback\n"
        "function takes 3 arguments:\n\n"
        "def NearCallback(arg, geom1, geom2):\n\n"
        "The arg parameter is just passed on to the callback function.\n"
        "Its meaning is user defined. The geom1 and geom2 arguments are\n"
        "the geometry objects that may be near each other. The callback\n"
        "function can call the function collide() (not the Space\n"
        "method) on geom1 and geom2, perhaps first determining\n"
        "whether to collide them at all based on other information.\n\n"
        "@param arg: A user argument that is passed to the callback function\n"
        "@param callback: Callback function\n@type callback: callable"),
    SpaceMethods::method<"makeContactJoints", make_contact_joints, "world", "jointgroup", "contact",
                         optional("maxcontacts", Default::eight)>(
        "makeContactJoints(world, jointgroup, contact, maxcontacts=8) -> int\n\n"
        "Run the whole collision pass of the space without calling Python:\n"
        "every pair of geoms that may touch (category and collide bits\n"
        "apply) is collided, and each contact found becomes a contact joint\n"
        "in jointgroup, in world, attached to the geoms' bodies.  The joints\n"
        "take their surface parameters from contact (a Contact used as a\n"
        "template: its mode, mu, bounce...; its contact point is not used).\n"
        "Pairs of geoms on the same body, or on two bodies joined by a joint\n"
        "other than a contact joint, are left out, as the usual near\n"
        "callbacks leave them out.  Returns the number of joints made.\n\n"
        "This is the frame's collision pass for many bodies:\n\n"
        "  space.makeContactJoints(world, contactgroup, surface)\n"
        "  world.quickStep(dt)\n"
        "  contactgroup.empty()\n\n"
        "Nothing is made when a contact cannot be: a refusal changes nothing.\n\n"
        "@param world: The world of the joints\n@type world: World\n"
        "@param jointgroup: The group of the joints\n@type jointgroup: JointGroup\n"
        "@param contact: The surface parameters\n@type contact: Contact\n"
        "@param maxcontacts: At most this many contacts a pair (1 to 65535)\n@type maxcontacts: int"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void collide2(PyObject* geom1, PyObject* geom2, PyObject* arg, PyObject* callback) {
    dGeomID g1 = collided_of(geom1), g2 = collided_of(geom2);
    // A space against itself is the space's own pass, which files its geoms
    // in a hash space's cells; against anything else its geoms are tested
    // one by one.
    if (g1 == g2 && dGeomIsSpace(g1)) check_hash_space(reinterpret_cast<dSpaceID>(g1));
    engine::ready_this_thread();
    dSpaceID space = dGeomIsSpace(g1) ? reinterpret_cast<dSpaceID>(g1) : nullptr;
    // Held past `end`: the geoms it enables again are not yet destroyed.
    std::optional<engine::CollisionPass> held;
    if (space != nullptr) held.emplace(space);
    PassEnd end(space);
    PythonPass python{end, callback, arg};
    engine::collide_pair(g1, g2, &python, near_callback);
    python.raise_stop();
}

dSpaceID Space::handle() const {
    if (space_id == nullptr) raise(PyExc_ValueError, "this Space has no engine space");
    engine::check_space_free(space_id);
    return space_id;
}

void adopt_space(Space& self, dSpaceID made, PyObject* parent) {
    // The module's objects own the engine's: a space destroys no geom.
    dSpaceSetCleanup(made, 0);
    dGeomSetData(reinterpret_cast<dGeomID>(made), const_cast<GeomRules*>(&space_rules));
    self.space_id = made;
    self.space.set(parent);
    all_spaces.push_back(made);
    register_object(reinterpret_cast<PyObject*>(&self), made);
}

void Space::destroy(Space& self) noexcept {
    if (self.space_id == nullptr) return;
    std::erase(all_spaces, self.space_id);
    // An abandoned space (or one inside it), locked for good, is left to the
    // process.
    engine::destroy_when_safe(
        [](void* s) {
            if (!engine::is_abandoned(s)) dSpaceDestroy(static_cast<dSpaceID>(s));
        },
        std::exchange(self.space_id, nullptr));
}

// The base's creation step takes any arguments: a kind's step parses them.
const StepFunction Space::create{create_space, nullptr, true};
const StepFunction Space::init = SpaceSteps::init;

PyTypeObject Space::type = type_of<Space>(
    "Space class (container for geometry objects).\n\n"
    "A Space object is a container for geometry objects which are used\n"
    "to do collision detection.\n"
    "The space does high level collision culling, which means that it\n"
    "can identify which pairs of geometry objects are potentially\n"
    "touching.\n\n"
    "This Space class can be used for both, a SimpleSpace and a HashSpace\n"
    "(see ODE documentation).\n\n"
    " >>> space = Space(type=0)   # Create a SimpleSpace\n"
    " >>> space = Space(type=1)   # Create a HashSpace\n",
    space_methods);

// ---------------------------------------------------------------- the simple and the hash space

namespace {

void make_simple(SimpleSpace& self, PyObject* space) { adopt_space(self, dSimpleSpaceCreate(space_for_new_geom(space)), space); }
void make_hash(HashSpace& self, PyObject* space) { adopt_space(self, dHashSpaceCreate(space_for_new_geom(space)), space); }
void keep_kind(Space&, PyObject*) {}

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

using SimpleSteps = ConstructorSteps<SimpleSpace, make_simple, keep_kind, optional("space", Default::none)>;
using HashSteps = ConstructorSteps<HashSpace, make_hash, keep_kind, optional("space", Default::none)>;

}  // namespace

template <>
const StepFunction SimpleSpace::create = SimpleSteps::create;
template <>
const StepFunction SimpleSpace::init = SimpleSteps::init;
template <>
PyTypeObject SimpleSpace::type = type_of<SimpleSpace>(
    "The simple space: it tests every pair of its geoms' bounding boxes,\n"
    "which is fastest for a few geoms.  The same as Space(0).",
    no_methods);

template <>
const StepFunction HashSpace::create = HashSteps::create;
template <>
const StepFunction HashSpace::init = HashSteps::init;
template <>
PyTypeObject HashSpace::type = type_of<HashSpace>(
    "The hash space: it files its geoms in cells of sizes from 2**minlevel\n"
    "to 2**maxlevel (setLevels; -3 to 10 at first) and tests the pairs\n"
    "that share a cell.  The same as Space(1).",
    no_methods);

}  // namespace kavrel

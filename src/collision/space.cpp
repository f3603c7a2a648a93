// Space: a container of geoms and its collision passes, through a near
// callback of Python's (collide) or without one (makeContactJoints).
//
// While the engine collides a space it must not change: the pass locks it
// (engine::CollisionPass) for its length.
#include "collision/space.h"

#include <cxxabi.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "collision/geom.h"
#include "contacts/contact.h"
#include "module/engine.h"
#include "module/limits.h"

namespace kavrel {

namespace {

void make_space(Space& self, PyObject* type) {
    Ref zero = to_python(0);
    bool simple = require_ok(PyObject_RichCompareBool(type, zero.get(), Py_EQ)) != 0;
    self.space_id = simple ? dSimpleSpaceCreate(nullptr) : dHashSpaceCreate(nullptr);
    dSpaceSetCleanup(self.space_id, 0);
    register_object(reinterpret_cast<PyObject*>(&self), self.space_id);
}

void init_space(Space&, PyObject*) {}

Ref space_id(Space& self) { return identity_of(self.handle()); }

// A hash space files geoms by integer cells of their bounding boxes: a box
// that is not a number, or finite but beyond the cells' range
// (collision_range), ends the process (an infinite one, a plane's, is filed
// apart).
void check_hash_space(dSpaceID space) {
    if (dSpaceGetClass(space) != dHashSpaceClass) return;
    for (int i = 0, n = dSpaceGetNumGeoms(space); i < n; ++i) {
        dReal aabb[6];
        dGeomGetAABB(dSpaceGetGeom(space, i), aabb);
        for (double bound : aabb) {
            if (std::isnan(bound) || (std::isfinite(bound) && !(std::fabs(bound) <= collision_range.value))) {
                raise(PyExc_ValueError, "cannot collide: a geom of the hash space is not a number or beyond +-%s",
                      collision_range.text);
            }
        }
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
};

// The engine's near callback.  Nothing may leave it, but the unwinding of a
// thread the interpreter stops: other exceptions are reported as
// unraisable, or end the pass.
void near_callback(void* data, dGeomID o1, dGeomID o2) {
    auto& pass = *static_cast<PythonPass*>(data);
    if (pass.stop_type != nullptr) return;
    try {
        Ref registry = module_name("_geom_c2py_lut");
        Ref key1 = identity_of(o1);
        Ref geom1 = Ref::check(PyObject_GetItem(registry.get(), key1.get()));
        registry = module_name("_geom_c2py_lut");
        Ref key2 = identity_of(o2);
        Ref geom2 = Ref::check(PyObject_GetItem(registry.get(), key2.get()));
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

// ---------------------------------------------------------------- the native pass
//
// makeContactJoints(): the frame's collision pass without Python.  The
// contacts of every candidate pair are gathered first and checked, and the
// joints made only if all of them pass, so a refusal changes nothing.

struct NativePass {
    PassEnd& end;
    int most;                           // contacts a pair
    bool checks_pairs;                  // some pair may be one the colliders cannot take
    std::vector<dContactGeom>& buffer;  // one pair's
    std::vector<FoundContact>& found;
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

    bool stopped() const { return out_of_memory || refusal || failed || interrupted; }
};

// A long pass checks for signals (Ctrl-C) every this many pairs.
constexpr unsigned pairs_between_signal_checks = 1024;

// The gathering buffers, kept from one pass to the next.  A signal handler
// run during a pass may start another on the same thread: that one gathers
// into buffers of its own.
thread_local std::vector<dContactGeom> pair_buffer;
thread_local std::vector<FoundContact> found_buffer;
thread_local bool buffers_in_use = false;

// One look at every geom of the space before the pass: the hash space's
// check, and whether the checks of each pair can be skipped, as they can
// when no geom is a space or a kind with rules of its own for its pairs (a
// mesh, a transform, a cylinder) and all are in range.
bool pairs_need_checks(dSpaceID space) {
    bool hash = dSpaceGetClass(space) == dHashSpaceClass;
    bool checks = false;
    for (int i = 0, n = dSpaceGetNumGeoms(space); i < n; ++i) {
        dGeomID g = dSpaceGetGeom(space, i);
        bool is_space = dGeomIsSpace(g) != 0;
        const GeomRules& rules = is_space ? placeable_solid : rules_of(g);
        if (is_space || rules.holds || rules.triangles || rules.refuses) checks = true;
        if (!hash && checks) break;
        if (!hash && !rules.bounded) continue;
        dReal aabb[6];
        dGeomGetAABB(g, aabb);
        // Without branches: NaN fails every comparison.
        bool in_range = true, fileable = true;
        for (double bound : aabb) {
            double size = std::fabs(bound);
            in_range &= size <= collision_range.value;
            fileable &= size <= collision_range.value || size == HUGE_VAL;
        }
        if (hash && !fileable) {
            raise(PyExc_ValueError, "cannot collide: a geom of the hash space is not a number or beyond +-%s",
                  collision_range.text);
        }
        // As in_collision_range(g), from the box at hand.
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
    if (pass.stopped()) return;
    if (++pass.pairs % pairs_between_signal_checks == 0 && !pass.on_worker &&
        (pass.work != nullptr ? pass.work->interrupted() : PyErr_CheckSignals() < 0)) {
        pass.interrupted = true;
        pass.end.end_early();
        return;
    }
    if (pass.checks_pairs && (dGeomIsSpace(o1) || dGeomIsSpace(o2))) {
        dSpaceCollide2(o1, o2, data, native_near_callback);
        if (dGeomIsSpace(o1)) dSpaceCollide(reinterpret_cast<dSpaceID>(o1), data, native_near_callback);
        if (dGeomIsSpace(o2)) dSpaceCollide(reinterpret_cast<dSpaceID>(o2), data, native_near_callback);
        return;
    }
    dBodyID b1 = dGeomGetBody(o1), b2 = dGeomGetBody(o2);
    if (!worth_colliding(b1, b2)) return;
    if (pass.checks_pairs) {
        // Meshes not built yet are passed over, as the usual callbacks do.
        if (!has_shape(o1) || !has_shape(o2)) return;
        if ((pass.refusal = uncollidable(o1, o2))) return;
    }
    // Nothing may unwind through the engine's pass, which would leave the
    // space locked.
    try {
        int n = dCollide(o1, o2, pass.most, pass.buffer.data(), sizeof(dContactGeom));
        for (int i = 0; i < n; ++i) pass.found.push_back({pass.buffer[i], b1, b2, true});
    } catch (const std::bad_alloc&) {
        pass.out_of_memory = true;
    } catch (const engine::Failure& failure) {
        pass.failed = true;
        pass.failure = failure;
    }
}

int make_contact_joints(Space& self, World& world, JointGroup& jointgroup, Contact& contact, int maxcontacts) {
    dSpaceID space = self.handle();
    engine::check_unlocked(space, "cannot collide a space during its own collide()");
    if (maxcontacts < 1 || maxcontacts > most_contacts_per_pair.value) {
        raise(PyExc_ValueError, "maxcontacts must be between 1 and %s", most_contacts_per_pair.text);
    }
    JointGroup* group = group_for_new_joint(reinterpret_cast<PyObject*>(&jointgroup), world);
    dContact record = engine_surface(contact.contact_record);
    bool checks_pairs = pairs_need_checks(space);
    std::vector<dContactGeom> own_pair_buffer;
    std::vector<FoundContact> own_found_buffer;
    bool shared = !buffers_in_use;
    std::vector<dContactGeom>& pairs = shared ? pair_buffer : own_pair_buffer;
    std::vector<FoundContact>& found = shared ? found_buffer : own_found_buffer;
    if (pairs.size() < std::size_t(maxcontacts)) pairs.resize(maxcontacts);
    found.clear();
    // A pass of a million contacts does not keep its memory for good.
    if (found.capacity() > (1u << 16)) std::vector<FoundContact>().swap(found);
    struct InUse {
        bool shared;
        explicit InUse(bool s) : shared(s) {
            if (shared) buffers_in_use = true;
        }
        ~InUse() {
            if (shared) buffers_in_use = false;
        }
    } in_use(shared);
    engine::ready_this_thread();
    // Locked until the joints are made: a signal handler may run Python code
    // in the pass, and what it destroys must outlive the contacts found.
    engine::CollisionPass locked(space);
    PassEnd end(space);
    NativePass pass{end, maxcontacts, checks_pairs, pairs, found};
    if (!engine::other_threads()) {
        locked.collide(&pass, native_near_callback);
    } else {
        std::vector<void*> worlds{world.world_id};
        worlds_in(space, worlds);
        engine::ReleasedWork work(std::move(worlds), {space});
        pass.work = &work;
        work.run([&] { locked.collide(&pass, native_near_callback); });
    }
    if (pass.interrupted) throw_pending();
    if (pass.out_of_memory) throw std::bad_alloc();
    if (pass.failed) throw pass.failure;
    if (pass.refusal) raise(PyExc_ValueError, "%s", pass.refusal);
    make_native_contacts(world, *group, record, pass.found);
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

int contact_joints_on_worker(dSpaceID space, World& world, JointGroup& group, const dContact& surface, int most) {
    // A worker runs no signal handler: its buffers are free.
    if (pair_buffer.size() < std::size_t(most)) pair_buffer.resize(most);
    found_buffer.clear();
    PassEnd end(space);
    NativePass pass{end, most, pairs_need_checks(space), pair_buffer, found_buffer};
    pass.on_worker = true;
    dSpaceCollide(space, &pass, native_near_callback);
    if (pass.out_of_memory) throw std::bad_alloc();
    if (pass.failed) throw pass.failure;
    if (pass.refusal) raise(PyExc_ValueError, "%s", pass.refusal);
    make_native_contacts(world, group, surface, pass.found);
    return static_cast<int>(pass.found.size());
}

namespace {

using SpaceMethods = MethodsOf<Space>;

PyMethodDef space_methods[] = {
    SpaceMethods::method<"_id", space_id>(
        "_id() -> int\n\nReturn the C pointer of the space, as an integer."),
    SpaceMethods::method<"getNumGeoms", Engine<&dSpaceGetNumGeoms>::call>(
        "getNumGeoms() -> int\n\nReturn the number of geoms contained within the space."),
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

dSpaceID Space::handle() const {
    if (space_id == nullptr) raise(PyExc_ValueError, "this Space has no engine space");
    engine::check_space_free(space_id);
    return space_id;
}

void Space::destroy(Space& self) noexcept {
    if (self.space_id == nullptr) return;
    // An abandoned space, locked for good, is left to the process.
    engine::destroy_when_safe(
        [](void* s) {
            if (!engine::is_abandoned(s)) dSpaceDestroy(static_cast<dSpaceID>(s));
        },
        std::exchange(self.space_id, nullptr));
}

const StepFunction Space::create = Step<Space, "__new__", make_space, optional("type", Default::zero)>::run;
const StepFunction Space::init = Step<Space, "__init__", init_space, optional("type", Default::zero)>::run;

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

}  // namespace kavrel

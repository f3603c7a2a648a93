// The geom base, spaces and the near callback.
//
// Every geom and space is registered in the module's _geom_c2py_lut under
// the integer value of its engine handle, which is how the near callback and
// contacts find the Python object again.  The module also keeps the set of
// its live engine geoms, so that no integer that merely claims to be a geom
// reaches the engine.
//
// While the engine collides a space it must not change: geoms of a locked
// space refuse to move or change shape, none is added to it, and engine
// objects that go meanwhile are destroyed when the pass ends.
#include "collision/geom.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <vector>

#include "joints/joint.h"
#include "module/attributes.h"
#include "module/engine.h"

namespace kavrel {

namespace {

std::unordered_set<dGeomID> live_geoms;

void register_object(PyObject* object, const void* handle) {
    Ref registry = module_name("_geom_c2py_lut");
    Ref key = identity_of(handle);
    require_ok(PyObject_SetItem(registry.get(), key.get(), object));
}

// ---------------------------------------------------------------- Space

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
// that is not a number, or finite but beyond the cells' range, ends the
// process (an infinite one, a plane's, is filed apart).
constexpr double hash_cell_limit = 1e8;

void check_hash_space(dSpaceID space) {
    if (dSpaceGetClass(space) != dHashSpaceClass) return;
    for (int i = 0, n = dSpaceGetNumGeoms(space); i < n; ++i) {
        dReal aabb[6];
        dGeomGetAABB(dSpaceGetGeom(space, i), aabb);
        for (double bound : aabb) {
            if (std::isnan(bound) || (std::isfinite(bound) && !(std::fabs(bound) <= hash_cell_limit))) {
                raise("ValueError", "cannot collide: a geom of the hash space is not a number or beyond +-1e8");
            }
        }
    }
}

// A Python pass: the callback and its argument, and what ended it early.
struct PythonPass {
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
        PyObject* callback = pass.callback;
        PyObject* arg = pass.arg;
        Ref registry = module_name("_geom_c2py_lut");
        Ref key1 = identity_of(o1);
        Ref geom1 = Ref::check(PyObject_GetItem(registry.get(), key1.get()));
        registry = module_name("_geom_c2py_lut");
        Ref key2 = identity_of(o2);
        Ref geom2 = Ref::check(PyObject_GetItem(registry.get(), key2.get()));
        PyObject* args[] = {arg, geom1.get(), geom2.get()};
        Ref::check(PyObject_Vectorcall(callback, args, 3, nullptr));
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
        return;
    }
    Ref context = Ref::steal(PyUnicode_FromString("Kavrel.collide_callback"));
    PyErr_WriteUnraisable(context.get());
}

void space_collide(Space& self, PyObject* arg, PyObject* callback) {
    dSpaceID space = self.handle();
    engine::check_not_abandoned(space);
    check_hash_space(space);
    // The call holds both.
    PythonPass python{callback, arg};
    engine::ready_this_thread();
    {
        engine::CollisionPass pass(space);
        pass.collide(&python, near_callback);
    }
    if (python.stop_type != nullptr) {
        PyErr_Restore(python.stop_type, python.stop_value, python.stop_traceback);
        throw_pending();
    }
}

// ---------------------------------------------------------------- the native pass
//
// makeContactJoints(): the frame's collision pass without Python.  The
// contacts of every candidate pair are gathered first and checked, and the
// joints made only if all of them pass, so a refusal changes nothing.

struct FoundContact {
    dContactGeom geom;
    dBodyID body1;
    dBodyID body2;
    bool usable;  // a normal the joint can build its frame on
};

struct NativePass {
    int most;                          // contacts a pair
    bool checks_pairs;                 // some pair may be one the colliders cannot take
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
// when no geom is a space, a mesh or a transform and all are in range.
bool pairs_need_checks(dSpaceID space) {
    bool hash = dSpaceGetClass(space) == dHashSpaceClass;
    bool checks = false;
    for (int i = 0, n = dSpaceGetNumGeoms(space); i < n; ++i) {
        dGeomID g = dSpaceGetGeom(space, i);
        int kind = dGeomGetClass(g);
        bool is_space = kind >= dFirstSpaceClass && kind <= dLastSpaceClass;
        if (is_space || kind == dTriMeshClass || kind == dGeomTransformClass) checks = true;
        if (!hash && checks) break;
        if (!hash && kind == dPlaneClass) continue;
        dReal aabb[6];
        dGeomGetAABB(g, aabb);
        // Without branches: NaN fails every comparison.
        bool in_range = true, fileable = true;
        for (double bound : aabb) {
            double size = std::fabs(bound);
            in_range &= size <= collision_range;
            fileable &= size <= hash_cell_limit || size == HUGE_VAL;
        }
        if (hash && !fileable) {
            raise("ValueError", "cannot collide: a geom of the hash space is not a number or beyond +-1e8");
        }
        // As in_collision_range(g), from the box at hand.
        if (!in_range && kind != dPlaneClass) checks = true;
    }
    return checks;
}

// What a usual near callback skips: geoms on the same body (or on none),
// bodies joined by a joint other than a contact, meshes not built yet.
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

constexpr int most_contacts_per_pair = 0xffff;  // the engine's limit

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

namespace {

int make_found_joints(NativePass& pass, World& world, JointGroup& group, dContact record);

int make_contact_joints(Space& self, World& world, JointGroup& jointgroup, Contact& contact, int maxcontacts) {
    dSpaceID space = self.handle();
    engine::check_unlocked(space, "cannot collide a space during its own collide()");
    if (maxcontacts < 1 || maxcontacts > most_contacts_per_pair) {
        raise("ValueError", "maxcontacts must be between 1 and 65535");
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
        explicit InUse(bool s) : shared(s) { if (shared) buffers_in_use = true; }
        ~InUse() { if (shared) buffers_in_use = false; }
    } in_use(shared);
    NativePass pass{maxcontacts, checks_pairs, pairs, found};
    engine::ready_this_thread();
    // Locked until the joints are made: a signal handler may run Python code
    // in the pass, and what it destroys must outlive the contacts found.
    engine::CollisionPass locked(space);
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
    if (pass.refusal) raise("ValueError", "%s", pass.refusal);
    return make_found_joints(pass, world, *group, record);
}

}  // namespace

int contact_joints_on_worker(dSpaceID space, World& world, JointGroup& group, const dContact& surface, int most) {
    // A worker runs no signal handler: its buffers are free.
    if (pair_buffer.size() < std::size_t(most)) pair_buffer.resize(most);
    found_buffer.clear();
    NativePass pass{most, pairs_need_checks(space), pair_buffer, found_buffer};
    pass.on_worker = true;
    dSpaceCollide(space, &pass, native_near_callback);
    if (pass.out_of_memory) throw std::bad_alloc();
    if (pass.failed) throw pass.failure;
    if (pass.refusal) raise("ValueError", "%s", pass.refusal);
    return make_found_joints(pass, world, group, surface);
}

namespace {

int make_found_joints(NativePass& pass, World& world, JointGroup& group, dContact record) {
    for (FoundContact& f : pass.found) {
        f.usable = check_contact_geom(f.geom);
        for (dBodyID b : {f.body1, f.body2}) {
            if (b && dBodyGetWorld(b) != world.world_id) {
                raise("ValueError", "cannot join a contact to a body of another world");
            }
        }
    }
    // The world keeps their rows for the checks before a dense step.
    std::vector<NativeContact>& made = world.native_contacts_with_room(pass.found.size());
    for (const FoundContact& f : pass.found) {
        record.geom = f.geom;
        dJointID j = dJointCreateContact(world.world_id, group.group_id, &record);
        dJointAttach(j, f.body1, f.body2);
        if (!f.usable) dJointDisable(j);
        made.push_back({&group, j, ContactRow::of(record)});
    }
    return static_cast<int>(pass.found.size());
}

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
                         optional("maxcontacts", Default::ContactsPerPair)>(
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

// ---------------------------------------------------------------- GeomObject

void start_geom(GeomObject& self) { self.attributes.set(Ref::check(PyDict_New()).get()); }

[[noreturn]] void geom_base_init(GeomObject&) {
    raise("NotImplementedError", "The GeomObject base class can't be used directly.");
}

[[noreturn]] Ref no_id(GeomObject&) { raise("NotImplementedError", "Bug: The _id() method is not implemented."); }

Ref not_placeable(GeomObject&) { return Ref::own(Py_False); }

// For the placing methods, after their placeability test: whatever a
// subclass says, the engine cannot place a plane.
enum class Placing { reads, attaches, moves };

dGeomID placed_handle(GeomObject& self, Placing placing) {
    dGeomID g = placing == Placing::reads ? self.handle() : self.changeable_handle();
    if (dGeomGetClass(g) == dPlaneClass) raise("ValueError", "a plane cannot be placed");
    // Moving a geom on a body moves the body, and so its other geoms.
    if (placing == Placing::moves) {
        if (dBodyID b = dGeomGetBody(g)) check_movable(b);
    }
    return g;
}

void set_body(GeomObject& self, Body* body) {
    if (!is_placeable(self)) raise("ValueError", "Non-placeable geoms cannot have a body associated to them.");
    if (body != nullptr && self.first_holder != nullptr) {
        raise("ValueError", "a geom encapsulated by a GeomTransform cannot have a body: give the transform the body");
    }
    dGeomSetBody(placed_handle(self, Placing::attaches), body ? body->body_id : nullptr);
    self.body.set(body ? reinterpret_cast<PyObject*>(body) : Py_None);
}

Ref get_body(GeomObject& self) {
    if (is_placeable(self)) return Ref::own(self.body.get());
    return module_name("environment");
}

void set_position(GeomObject& self, PyObject* pos) {
    if (!is_placeable(self)) raise("ValueError", "Cannot set a position on non-placeable geoms.");
    Vector p = to_vector(pos);
    dGeomSetPosition(placed_handle(self, Placing::moves), p.v[0], p.v[1], p.v[2]);
}

Vector get_position(GeomObject& self) {
    if (!is_placeable(self)) raise("ValueError", "Non-placeable geoms do not have a position.");
    return vector_of(dGeomGetPosition(placed_handle(self, Placing::reads)));
}

void set_rotation(GeomObject& self, PyObject* R) {
    if (!is_placeable(self)) raise("ValueError", "Cannot set a rotation on non-placeable geoms.");
    Rotation m = or_throw<Rotation, rotation_from>(R);
    dGeomID g = placed_handle(self, Placing::moves);
    if (!engine_rotation(m.m)) {
        raise("ValueError", "R is not a rotation: its entries must be finite and its first two rows independent");
    }
    dGeomSetRotation(g, m.m);
}

Ref get_rotation(GeomObject& self) {
    if (!is_placeable(self)) raise("ValueError", "Non-placeable geoms do not have a rotation.");
    const dReal* m = dGeomGetRotation(placed_handle(self, Placing::reads));
    Ref list = Ref::check(PyList_New(9));
    for (int i = 0; i < 9; ++i) {
        PyList_SET_ITEM(list.get(), i, require(PyFloat_FromDouble(m[4 * (i / 3) + i % 3])));
    }
    return list;
}

Ref get_aabb(GeomObject& self) {
    dReal aabb[6];
    dGeomGetAABB(self.handle(), aabb);
    return tuple_of(aabb, 6);
}

Ref get_space(GeomObject& self) { return Ref::own(self.space.get()); }

template <void (*F)(dGeomID, unsigned long)>
void set_bits(GeomObject& self, Bits32 bits) {
    F(self.changeable_handle(), bits.value);
}

template <unsigned long (*F)(dGeomID)>
Ref get_bits(GeomObject& self) {
    return Ref::check(PyLong_FromUnsignedLong(F(self.handle())));
}

struct GeomAttributeWords {
    static constexpr const char* missing = "geom has no attribute '%U'.";
    static constexpr bool except_clause = false;
    static constexpr bool delete_in_dict = false;
};
using Attributes = UserAttributes<GeomObject, &GeomObject::attributes, GeomAttributeWords>;

using GeomMethods = MethodsOf<GeomObject>;

PyMethodDef geom_methods[] = {
    GeomMethods::method<"_id", no_id>(
        "_id() -> int\n\nReturn the C pointer of the geom, as an integer.\n"
        "Derived classes have to override this method."),
    GeomMethods::method<"placeable", not_placeable>(
        "placeable() -> bool\n\nReturns True if the geom object is a placeable geom.\n"
        "Derived classes that are placeable have to override this method."),
    GeomMethods::method<"setBody", set_body, "body">(
        "setBody(body)\n\nSet the body associated with a placeable geom.\n\n"
        "@param body: The Body object or None.\n@type body: Body"),
    GeomMethods::method<"getBody", get_body>(
        "getBody() -> Body\n\nGet the body associated with this geom."),
    GeomMethods::method<"setPosition", set_position, "pos">(
        "setPosition(pos)\n\nSet the position of the geom. If the geom is attached to a body,\n"
        "the body's position will also be changed.\n\n"
        "@param pos: Position\n@type pos: 3-sequence of floats"),
    GeomMethods::method<"getPosition", get_position>(
        "getPosition() -> 3-tuple\n\nGet the current position of the geom. If the geom is attached to\n"
        "a body the returned value is the body's position."),
    GeomMethods::method<"setRotation", set_rotation, "R">(
        "setRotation(R)\n\nSet the orientation of the geom. If the geom is attached to a body,\n"
        "the body's orientation will also be changed.\n\n"
        "@param R: Rotation matrix\n@type R: 9-sequence of floats"),
    GeomMethods::method<"getRotation", get_rotation>(
        "getRotation() -> 9-tuple\n\nGet the current orientation of the geom. If the geom is attached to\n"
        "a body the returned value is the body's orientation."),
    GeomMethods::method<"getAABB", get_aabb>(
        "getAABB() -> 6-tuple\n\nReturn an axis aligned bounding box that surrounds the geom.\n"
        "The return value is a 6-tuple (minx, maxx, miny, maxy, minz, maxz)."),
    GeomMethods::method<"isSpace", GetFlag<&dGeomIsSpace>::call>(
        "isSpace() -> bool\n\nReturn 1 if the given geom is a space, or 0 if not."),
    GeomMethods::method<"getSpace", get_space>(
        "getSpace() -> Space\n\nReturn the space that the given geometry is contained in,\n"
        "or return None if it is not contained in any space."),
    GeomMethods::method<"setCollideBits", set_bits<dGeomSetCollideBits>, "bits">(
        "setCollideBits(bits)\n\nSet the \"collide\" bitfields for this geom.\n\n"
        "@param bits: Collide bit field\n@type bits: int/long"),
    GeomMethods::method<"setCategoryBits", set_bits<dGeomSetCategoryBits>, "bits">(
        "setCategoryBits(bits)\n\nSet the \"category\" bitfields for this geom.\n\n"
        "@param bits: Category bit field\n@type bits: int/long"),
    GeomMethods::method<"getCollideBits", get_bits<dGeomGetCollideBits>>(
        "getCollideBits() -> long\n\nReturn the \"collide\" bitfields for this geom."),
    GeomMethods::method<"getCategoryBits", get_bits<dGeomGetCategoryBits>>(
        "getCategoryBits() -> long\n\nReturn the \"category\" bitfields for this geom."),
    GeomMethods::method<"enable", Engine<&dGeomEnable>::call>(
        "enable()\n\nEnable the geom."),
    GeomMethods::method<"disable", Engine<&dGeomDisable>::call>(
        "disable()\n\nDisable the geom."),
    GeomMethods::method<"isEnabled", GetFlag<&dGeomIsEnabled>::call>(
        "isEnabled() -> bool\n\nReturn True if the geom is enabled."),
    GeomMethods::method<"__getattr__", Attributes::lookup, "name">(
        "__getattr__(name)\n\nThe user attribute name, for a name the class does not define."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// ---------------------------------------------------------------- shared

// The placeability test: the instance's own placeable(), so that a
// subclass may change what the base methods allow.  The module's own
// classes answer it without the call, which the lookup through the
// interpreter's __getattr__ hook would make cost ten times the rest.
bool is_placeable(GeomObject& self) {
    PyTypeObject* type = Py_TYPE(&self);
    if (type == &GeomSphere::type || type == &GeomBox::type || type == &GeomCCylinder::type ||
        type == &GeomTransform::type || type == &GeomTriMesh::type) {
        return true;
    }
    if (type == &GeomPlane::type || type == &GeomRay::type || type == &GeomObject::type) return false;
    Ref answer = call_method(reinterpret_cast<PyObject*>(&self), "placeable");
    return require_ok(PyObject_IsTrue(answer.get())) != 0;
}

Ref identity_of(const void* handle) {
    return Ref::check(PyLong_FromSsize_t(reinterpret_cast<Py_ssize_t>(handle)));
}

dGeomID live_geom(PyObject* identity) {
    Ref number = Ref::check(PyNumber_Index(identity));
    Py_ssize_t value = PyLong_AsSsize_t(number.get());
    if (value == -1 && PyErr_Occurred()) throw_pending();
    auto* geom = reinterpret_cast<dGeomID>(value);
    if (geom == nullptr || !live_geoms.contains(geom)) {
        raise("ValueError", "%R is not the identity of a live geom", identity);
    }
    return geom;
}

dGeomID geom_of(PyObject* geom) {
    // The module's own kinds: their _id() is the handle, without the call
    // (the base's _id() raises, and so takes the call).
    if (of_own_class(geom) && PyObject_TypeCheck(geom, &GeomObject::type) && Py_TYPE(geom) != &GeomObject::type) {
        return reinterpret_cast<GeomObject*>(geom)->handle();
    }
    Ref identity = call_method(geom, "_id");
    return live_geom(identity.get());
}

dSpaceID space_for_new_geom(PyObject* space) {
    if (equals_none(space)) return nullptr;
    Space* s = converted_instance<Space>(space);
    if (s == nullptr) return nullptr;
    dSpaceID id = s->handle();
    engine::check_unlocked(id, "cannot add a geom to a space during its own collide()");
    return id;
}

void adopt_geom(GeomObject& self, dGeomID geom) {
    self.geom_id = geom;
    live_geoms.insert(geom);
    register_object(reinterpret_cast<PyObject*>(&self), geom);
}

void init_geom(GeomObject& self, PyObject* space, bool clears_body) {
    self.space.set(space);
    if (clears_body) self.body.set_none();
}

// ---------------------------------------------------------------- Space

dSpaceID Space::handle() const {
    if (space_id == nullptr) raise("ValueError", "this Space has no engine space");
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

const StepFunction Space::create = Step<Space, "__new__", make_space, optional("type", Default::SpaceType)>::run;
const StepFunction Space::init = Step<Space, "__init__", init_space, optional("type", Default::SpaceType)>::run;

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

// ---------------------------------------------------------------- GeomObject

dGeomID GeomObject::handle() const {
    if (geom_id == nullptr) raise("ValueError", "this geom has no engine geom");
    if (engine::works_released != 0) [[unlikely]] {
        // A geom held by a transform is collided with it.
        for (const GeomObject* g = this; g != nullptr; g = g->first_holder) {
            if (dBodyID b = dGeomGetBody(g->geom_id)) engine::check_world_free(dBodyGetWorld(b));
            engine::check_space_free(dGeomGetSpace(g->geom_id));
        }
    }
    return geom_id;
}

dGeomID GeomObject::changeable_handle() const {
    dGeomID g = handle();
    engine::check_unlocked(dGeomGetSpace(g), "cannot change a geom while its space is being collided");
    return g;
}

void GeomObject::destroy(GeomObject& self) noexcept {
    if (self.geom_id == nullptr) return;
    // No engine transform may keep a pointer to it.
    while (GeomTransform* holder = self.first_holder) holder->release_held();
    live_geoms.erase(self.geom_id);
    engine::destroy_when_safe(
        [](void* g) {
            auto geom = static_cast<dGeomID>(g);
            if (!engine::is_abandoned(dGeomGetSpace(geom))) dGeomDestroy(geom);
        },
        std::exchange(self.geom_id, nullptr));
}

const StepFunction GeomObject::create = Step<GeomObject, "__new__", start_geom, star_args>::run;
const StepFunction GeomObject::init = Step<GeomObject, "__init__", geom_base_init, star_args>::run;

PyTypeObject GeomObject::type = [] {
    PyTypeObject type = type_of<GeomObject>("This is the abstract base class for all geom objects.", geom_methods);
    type.tp_setattro = Attributes::setattro;
    return type;
}();

}  // namespace kavrel

// The geom base: placing, bits, user attributes, and the registry of geoms.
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

#include <cmath>
#include <unordered_set>

#include "collision/space.h"
#include "contacts/contact.h"
#include "module/attributes.h"
#include "module/engine.h"

namespace kavrel {

namespace {

// Wraps ODE spaces and geoms for Python and runs collision passes in two ways: space_collide hands
// candidate pairs to a Python callback, while make_contact_joints gathers contacts natively,
// checks them and then creates the joints. Both check a hash space's bounds, ready the thread and
// hold a CollisionPass while the engine iterates. adopt_geom is the one place that adds to
// live_geoms, and GeomObject::destroy the one that removes from it. The placing methods ask
// is_placeable first and then take their handle from placed_handle; changes go through
// changeable_handle, which refuses during a pass.
std::unordered_set<dGeomID> live_geoms;


// ---------------------------------------------------------------- GeomObject

void start_geom(GeomObject& self) { self.attributes.set(Ref::check(PyDict_New()).get()); }

[[noreturn]] void geom_base_init(GeomObject&) {
    raise(PyExc_NotImplementedError, "The GeomObject base class can't be used directly.");
}

// The base's rows, which a subclass of the base alone meets: the kinds have
// their own (geom_kind_type).
[[noreturn]] Ref no_id(GeomObject&) { raise(PyExc_NotImplementedError, "Bug: The _id() method is not implemented."); }

// The base answer, which placeable subclasses override; is_placeable calls it for types it does
// not know.
Ref not_placeable(GeomObject&) { return Ref::own(Py_False); }

// For the placing methods, after their placeability test: whatever a
// subclass says, the engine cannot place some kinds (a plane).
enum class Placing { reads, attaches, moves };

dGeomID placed_handle(GeomObject& self, Placing placing) {
    dGeomID g = placing == Placing::reads ? self.handle() : self.changeable_handle();
    if (const GeomRules& rules = rules_of(g); !rules.engine_places) {
        raise(PyExc_ValueError, "a %s cannot be placed", rules.noun);
    }
    // Moving a geom on a body moves the body, and so its other geoms.
    if (placing == Placing::moves) {
        if (dBodyID b = dGeomGetBody(g)) check_movable(b);
    }
    return g;
}

void set_body(GeomObject& self, Body* body) {
    if (!is_placeable(self)) raise(PyExc_ValueError, "Non-placeable geoms cannot have a body associated to them.");
    if (body != nullptr && self.first_holder != nullptr) {
        raise(PyExc_ValueError, "a geom encapsulated by a GeomTransform cannot have a body: give the transform the body");
    }
    dGeomSetBody(placed_handle(self, Placing::attaches), body ? body->body_id : nullptr);
    self.body.set(body ? reinterpret_cast<PyObject*>(body) : Py_None);
}

// Placeable geoms return the stored Python object, which is None when detached; the others return
// the module's environment.
Ref get_body(GeomObject& self) {
    if (is_placeable(self)) return Ref::own(self.body.get());
    return module_name("environment");
}

void set_position(GeomObject& self, PyObject* pos) {
    if (!is_placeable(self)) raise(PyExc_ValueError, "Cannot set a position on non-placeable geoms.");
    Vector p = to_vector(pos);
    dGeomSetPosition(placed_handle(self, Placing::moves), p.v[0], p.v[1], p.v[2]);
}

Vector get_position(GeomObject& self) {
    if (!is_placeable(self)) raise(PyExc_ValueError, "Non-placeable geoms do not have a position.");
    return vector_of(dGeomGetPosition(placed_handle(self, Placing::reads)));
}

void set_rotation(GeomObject& self, PyObject* R) {
    if (!is_placeable(self)) raise(PyExc_ValueError, "Cannot set a rotation on non-placeable geoms.");
    Rotation m = or_throw<Rotation, rotation_from>(R);
    dGeomID g = placed_handle(self, Placing::moves);
    if (!engine_rotation(m.m)) {
        raise(PyExc_ValueError, "R is not a rotation: its entries must be finite and its first two rows independent");
    }
    dGeomSetRotation(g, m.m);
}

Ref get_rotation(GeomObject& self) {
    if (!is_placeable(self)) raise(PyExc_ValueError, "Non-placeable geoms do not have a rotation.");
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

// Takes the engine function as a template argument, so category and collide bits share one body.
// Changing them is refused while the geom's space is being collided; get_bits still works then.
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

void set_material_of(GeomObject& self, Contact* material) { set_material(self.handle(), material); }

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
    GeomMethods::method<"setMaterial", set_material_of, "material">(
        "setMaterial(material)\n\nGive the geom a material: the surface parameters (mu, bounce, soft\n"
        "ERP and CFM, slip, mode bits) of a Contact, copied, which the native pass\n"
        "(Space.makeContactJoints()) combines with the other geom's by its\n"
        "template's rule (Contact.setCombine()); None for none."),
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
    if (of_own_class(reinterpret_cast<PyObject*>(&self))) {
        return self.geom_id != nullptr && rules_of(self.geom_id).placeable;
    }
    Ref answer = call_method(reinterpret_cast<PyObject*>(&self), "placeable");
    return require_ok(PyObject_IsTrue(answer.get())) != 0;
}

void register_object(PyObject* object, const void* handle) {
    Ref registry = module_name("_geom_c2py_lut");
    Ref key = registry_key(handle);
    require_ok(PyObject_SetItem(registry.get(), key.get(), object));
}

dGeomID live_geom(PyObject* identity) {
    Ref number = Ref::check(PyNumber_Index(identity));
    Py_ssize_t value = PyLong_AsSsize_t(number.get());
    if (value == -1 && PyErr_Occurred()) throw_pending();
    auto* geom = reinterpret_cast<dGeomID>(value);
    if (geom == nullptr || !live_geoms.contains(geom)) {
        raise(PyExc_ValueError, "%R is not the identity of a live geom", identity);
    }
    return geom;
}

dGeomID geom_of(PyObject* geom) {
    // The module's own kinds: their _id() is the handle, without the call
    // (the base's _id() raises, and so takes the call).
    if (of_own_class(geom) && PyObject_TypeCheck(geom, &GeomObject::type) && Py_TYPE(geom) != &GeomObject::type) {
        return reinterpret_cast<GeomObject*>(geom)->handle();
    }
    // Other classes may return whatever they like from _id(), so the result has to pass live_geom.
    Ref identity = call_method(geom, "_id");
    return live_geom(identity.get());
}

dSpaceID space_for_new_geom(PyObject* space) {
    if (equals_none(space)) return nullptr;
    Space* s = converted_instance<Space>(space);
    if (s == nullptr) return nullptr;
    dSpaceID id = s->handle();
    engine::check_unlocked(id, "cannot add a geom to a space during its own collide() or that of a space it is in");
    return id;
}

Ref kind_identity(GeomObject& self) { return identity_of(self.handle()); }
Ref kind_placeable(GeomObject&) { return Ref::own(Py_True); }

void adopt_geom(GeomObject& self, dGeomID geom, const GeomRules& rules) {
    dGeomSetData(geom, const_cast<GeomRules*>(&rules));
    self.geom_id = geom;
    live_geoms.insert(geom);
    register_object(reinterpret_cast<PyObject*>(&self), geom);
}

// Records just the Python-side links and makes no engine call. Without clears_body, the current
// body link is left alone.
void init_geom(GeomObject& self, PyObject* space, bool clears_body) {
    self.space.set(space);
    if (clears_body) self.body.set_none();
}

// ---------------------------------------------------------------- GeomObject

dGeomID GeomObject::handle() const {
    if (geom_id == nullptr) raise(PyExc_ValueError, "this geom has no engine geom");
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
    forget_material(self.geom_id);
    engine::destroy_when_safe(
        [](void* g) {
            auto geom = static_cast<dGeomID>(g);
            // An abandoned space's geom, or one a failed collision left
            // pointing into its transform, is left to the process.
            if (engine::is_abandoned(dGeomGetSpace(geom)) || engine::kept_for_good(geom)) return;
            if (auto destroy = rules_of(geom).destroy) {
                destroy(geom);
            } else {
                dGeomDestroy(geom);
            }
        },
        std::exchange(self.geom_id, nullptr));
}

// Accepts arbitrary arguments, so a subclass can give its __init__ a signature of its own.
const StepFunction GeomObject::create = Step<GeomObject, "__new__", start_geom, star_args>::run;
const StepFunction GeomObject::init = Step<GeomObject, "__init__", geom_base_init, star_args>::run;

PyTypeObject GeomObject::type = [] {
    PyTypeObject type = type_of<GeomObject>("This is the abstract base class for all geom objects.", geom_methods);
    // Set before the type object leaves the initialiser, so attribute writes on geoms go through
    // Attributes::setattro from the start.
    type.tp_setattro = Attributes::setattro;
    return type;
}();

}  // namespace kavrel

// GeomTransform: a geom that places one encapsulated geom relative to its
// own position and rotation, and is what sits in a space and on a body.
//
// The engine transform holds a bare pointer to the encapsulated engine geom,
// which belongs to its own Python object.  Each geom keeps the list of
// transforms that hold it and has them let go before it is destroyed, so
// no collector order leaves a transform pointing at a freed geom.  A plane,
// or a chain of transforms back to itself, would make the engine's collider
// recurse without end: both are refused, and so is a chain deeper than
// most_nested_transforms, whose recursion would overflow a thread's stack.
//
// The engine collides a transform's geom as if it sat on the transform's
// body, and ends the process if the geom has a body of its own: a geom held
// by a transform takes no body, and one transform at most holds a geom.
#include "collision/geom.h"
#include "module/limits.h"

// The engine marks the transform calls deprecated; they are the ones this
// class wraps.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace kavrel {

namespace {

dGeomID held_geom(dGeomID transform) noexcept { return dGeomTransformGetGeom(transform); }

constexpr GeomRules transform_rules{true, "transform", true, true, held_geom, nullptr};

void make_transform(GeomTransform& self, PyObject* space) {
    dSpaceID s = space_for_new_geom(space);
    adopt_geom(self, dCreateGeomTransform(s), transform_rules);
    dGeomTransformSetCleanup(self.geom_id, 0);
}

void init_transform(GeomTransform& self, PyObject* space) {
    init_geom(self, space, true);
    self.geom.set_none();
    self.attributes.set(Ref::check(PyDict_New()).get());
}


const GeomTransform* as_transform(const GeomObject* g) {
    const PyTypeObject* type = Py_TYPE(g);
    if (!PyType_IsSubtype(const_cast<PyTypeObject*>(type), &GeomTransform::type)) return nullptr;
    return static_cast<const GeomTransform*>(g);
}

bool encapsulates(const GeomObject& outer, const GeomObject* inner) {
    for (const GeomObject* g = &outer; g != nullptr;) {
        if (g == inner) return true;
        const GeomTransform* t = as_transform(g);
        if (t == nullptr) return false;
        g = t->held;
    }
    return false;
}

// The transforms in the chain that `self` holding `geom` would make: those
// that hold self, self, and those that geom is or holds.
int chain_depth(const GeomTransform& self, const GeomObject& geom) {
    int depth = 1;
    for (const GeomObject* g = &self; g->first_holder != nullptr; g = g->first_holder) ++depth;
    for (const GeomTransform* t = as_transform(&geom); t != nullptr && depth <= most_nested_transforms.value;
         t = t->held ? as_transform(t->held) : nullptr) {
        ++depth;
    }
    return depth;
}

void set_geom(GeomTransform& self, GeomObject& geom) {
    dGeomID transform = self.changeable_handle();
    if (!is_placeable(geom)) raise(PyExc_ValueError, "Only placeable geoms can be encapsulated by a GeomTransform");
    dGeomID inner = geom.handle();
    if (dGeomGetSpace(inner) != nullptr) raise(PyExc_ValueError, "The encapsulated geom was already inserted into a space.");
    if (dGeomGetBody(inner) != nullptr) raise(PyExc_ValueError, "The encapsulated geom is already associated with a body.");
    dGeomID handle = geom_of(reinterpret_cast<PyObject*>(&geom));
    // The checks above were made on the geom's own engine geom.
    if (handle != inner) raise(PyExc_ValueError, "the geom's _id() must name its own engine geom");
    if (const GeomRules& rules = rules_of(handle); !rules.engine_places) {
        raise(PyExc_ValueError, "a %s cannot be encapsulated by a GeomTransform", rules.noun);
    }
    if (encapsulates(geom, &self)) raise(PyExc_ValueError, "a GeomTransform cannot encapsulate itself");
    if (geom.first_holder != nullptr && self.held != &geom) {
        raise(PyExc_ValueError, "the geom is already encapsulated by another GeomTransform");
    }
    if (chain_depth(self, geom) > most_nested_transforms.value) {
        raise(PyExc_ValueError, "transforms cannot be nested more than %s deep", most_nested_transforms.text);
    }
    self.release_held();
    dGeomTransformSetGeom(transform, handle);
    self.held = &geom;
    self.next_holder = geom.first_holder;
    geom.first_holder = &self;
    self.geom.set(reinterpret_cast<PyObject*>(&geom));
}

Ref get_geom(GeomTransform& self) { return Ref::own(self.geom.get()); }

void set_info(GeomObject& self, ParsedInt mode) {
    if (mode.value < 0 || mode.value > 1) {
        raise(PyExc_ValueError, "Invalid information mode (%d). Must be either 0 or 1.", mode.value);
    }
    dGeomTransformSetInfo(self.handle(), mode.value);
}

int get_info(GeomObject& self) { return dGeomTransformGetInfo(self.handle()); }

using M = MethodsOf<GeomTransform>;

PyMethodDef transform_methods[] = {
    M::method<"setGeom", set_geom, "geom">(
        "setGeom(geom)\n\nSet the geom that the geometry transform encapsulates.\n"
        "A ValueError exception is thrown if a) the geom is not placeable,\n"
        "b) the geom was already inserted into a space or c) the geom is\n"
        "already associated with a body.\n\n@param geom: Geom object to encapsulate\n@type geom: GeomObject"),
    M::method<"getGeom", get_geom>(
        "getGeom() -> GeomObject\n\nGet the geom that the geometry transform encapsulates."),
    M::method<"setInfo", set_info, "mode">(
        "setInfo(mode)\n\nSet the \"information\" mode of the geometry transform.\n\n"
        "With mode 0, when a transform object is collided with another\n"
        "object, the geom field of the ContactGeom structure is set to the\n"
        "geom that is encapsulated by the transform object.\n\n"
        "With mode 1, the geom field of the ContactGeom structure is set\n"
        "to the transform object itself.\n\n@param mode: Information mode (0 or 1)\n@type mode: int"),
    M::method<"getInfo", get_info>(
        "getInfo() -> int\n\nGet the \"information\" mode of the geometry transform (0 or 1).\n\n"
        "With mode 0, when a transform object is collided with another\n"
        "object, the geom field of the ContactGeom structure is set to the\n"
        "geom that is encapsulated by the transform object.\n\n"
        "With mode 1, the geom field of the ContactGeom structure is set\n"
        "to the transform object itself."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void GeomTransform::release_held() noexcept {
    if (held == nullptr) return;
    for (GeomTransform** link = &held->first_holder; *link != nullptr; link = &(*link)->next_holder) {
        if (*link == this) {
            *link = next_holder;
            break;
        }
    }
    if (geom_id != nullptr) dGeomTransformSetGeom(geom_id, nullptr);
    held = nullptr;
    next_holder = nullptr;
}

void GeomTransform::destroy(GeomTransform& self) noexcept {
    self.release_held();
    GeomObject::destroy(self);
}

const StepFunction GeomTransform::create =
    Step<GeomTransform, "__new__", make_transform, optional("space", Default::none)>::run;
const StepFunction GeomTransform::init =
    Step<GeomTransform, "__init__", init_transform, optional("space", Default::none)>::run;

PyTypeObject GeomTransform::type = geom_kind_type<GeomTransform>(
    "GeomTransform.\n\nA geometry transform \"T\" is a geom that encapsulates another geom\n"
    "\"E\", allowing E to be positioned and rotated arbitrarily with\n"
    "respect to its point of reference.\n\n"
    "Constructor::\n\n  GeomTransform(space=None)\n",
    transform_methods, transform_rules,
    "placeable() -> bool\n\nReturns True, a transform is placeable.");

}  // namespace kavrel

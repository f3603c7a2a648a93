// Collision: spaces, the geom base and the geom kinds, contacts.
#pragma once

#include "dynamics/body.h"

namespace kavrel {

struct Space {
    PyObject_HEAD
    dSpaceID space_id;

    static constexpr ClassMeta<Space> meta{"Kavrel.Space", "space"};
    static constexpr std::array<Field Space::*, 0> fields{};
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;

    dSpaceID handle() const;
    static void destroy(Space& self) noexcept;
};

struct GeomObject {
    PyObject_HEAD
    dGeomID geom_id;  // null until a kind's creation step makes it
    Field space;
    Field body;
    Field attributes;

    static constexpr ClassMeta<GeomObject> meta{"Kavrel.GeomObject", "geoms", true};
    static constexpr std::array fields{&GeomObject::space, &GeomObject::body, &GeomObject::attributes};
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;

    dGeomID handle() const;
    // For what moves or reshapes the geom: refused while its space is
    // being collided.
    dGeomID changeable_handle() const;
    static void destroy(GeomObject& self) noexcept;
};

template <>
struct OwnerOf<dGeomID> {
    using type = GeomObject;
};
template <>
struct OwnerOf<dSpaceID> {
    using type = Space;
};

// The geom identity of an engine handle, and whether an integer is the
// identity of a live geom of this module.
Ref identity_of(const void* handle);
dGeomID live_geom(PyObject* identity);  // raises ValueError for anything else
// The engine geom an object's _id() names.
dGeomID geom_of(PyObject* geom);

// The creation step of every kind: the space tested (None or a Space that
// is not being collided), the engine geom made by `make` in it, and the geom
// registered.
dSpaceID space_for_new_geom(PyObject* space);
void adopt_geom(GeomObject& self, dGeomID geom);
void init_geom(GeomObject& self, PyObject* space, bool clears_body);

// A geom kind: a subclass of GeomObject with data of its own, if any; each
// kind is an instance layout of its own (see JointKind).
template <FixedString FullName, class Extra = NoExtra>
struct GeomKind : GeomObject {
    alignas(8) Extra extra;

    static constexpr ClassMeta<GeomKind, GeomObject> meta{FullName.text, "geoms"};
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;
};

// The direction a ray was given, which the engine keeps only normalised.
struct RayDirection {
    dVector3 given;
};

using GeomSphere = GeomKind<"Kavrel.GeomSphere">;
using GeomBox = GeomKind<"Kavrel.GeomBox">;
using GeomPlane = GeomKind<"Kavrel.GeomPlane">;
using GeomCCylinder = GeomKind<"Kavrel.GeomCCylinder">;
using GeomRay = GeomKind<"Kavrel.GeomRay", RayDirection>;

// Defined with their method tables.
template <>
PyTypeObject GeomSphere::type;
template <>
PyTypeObject GeomBox::type;
template <>
PyTypeObject GeomPlane::type;
template <>
PyTypeObject GeomCCylinder::type;
template <>
PyTypeObject GeomRay::type;

struct Contact {
    PyObject_HEAD
    dContact contact_record;  // in the module's numbering of the mode bits

    static constexpr ClassMeta<Contact> meta{"Kavrel.Contact", "contact"};
    static constexpr std::array<Field Contact::*, 0> fields{};
    static PyTypeObject type;
    static const StepFunction create;

    static void destroy(Contact&) noexcept {}
};

// The contact record as the engine numbers its mode bits.
dContact engine_contact(const dContact& record) noexcept;

// The module function collide(geom1, geom2).
Ref collide(PyObject* geom1, PyObject* geom2);

}  // namespace kavrel

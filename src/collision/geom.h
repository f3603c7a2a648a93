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

struct GeomTransform;

struct GeomObject {
    PyObject_HEAD
    dGeomID geom_id;  // null until a kind's creation step makes it
    Field space;
    Field body;
    Field attributes;
    // The transforms whose engine transforms encapsulate geom_id: they let
    // go of it before it is destroyed.
    GeomTransform* first_holder;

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
bool is_placeable(GeomObject& self);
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

// A geometry transform: it places one encapsulated geom relative to itself.
// A chain of transforms holding transforms is at most this deep.
inline constexpr int most_nested_transforms = 100;
struct GeomTransform : GeomObject {
    Field geom;
    GeomObject* held;           // whose engine geom the engine transform holds
    GeomTransform* next_holder;  // in held's list

    static constexpr ClassMeta<GeomTransform, GeomObject> meta{"Kavrel.GeomTransform", "geoms", true};
    static constexpr auto fields = fields_after<GeomObject>(std::array{&GeomTransform::geom});
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;

    static void destroy(GeomTransform& self) noexcept;
    // Let go of the encapsulated engine geom.
    void release_held() noexcept;
};

// The vertex and index arrays of one build, which the engine data points
// into; owned by a TriMeshData.
struct MeshArrays {
    dReal* vertices;   // 4 reals a vertex
    dTriIndex* faces;  // 3 indices a triangle
    int vertex_count;
    int face_count;
};

struct GeomTriMesh;

struct TriMeshData {
    PyObject_HEAD
    dTriMeshDataID data_id;
    MeshArrays arrays;
    // The geoms built on this data, which a rebuild moves in place so that
    // their bounding boxes follow the new mesh.
    GeomTriMesh* first_geom;

    static constexpr ClassMeta<TriMeshData> meta{"Kavrel.TriMeshData", "trimeshdata"};
    static constexpr std::array<Field TriMeshData::*, 0> fields{};
    static PyTypeObject type;
    static const StepFunction create;

    static void destroy(TriMeshData& self) noexcept;
};

struct GeomTriMesh : GeomObject {
    Field data;
    // The data the engine geom reads, held for as long as the engine geom
    // exists: the collector may clear `data` first, and TriMeshData refers
    // to nothing, so holding it here keeps no cycle alive.
    Field engine_data;
    GeomTriMesh* next_on_data;
    GeomTriMesh** prev_on_data;

    static constexpr ClassMeta<GeomTriMesh, GeomObject> meta{"Kavrel.GeomTriMesh", "trimesh", true};
    static constexpr auto fields = fields_after<GeomObject>(std::array{&GeomTriMesh::data});
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;

    static void destroy(GeomTriMesh& self) noexcept;
};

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

// Whether the engine's colliders can take the geom: a mesh not built yet has
// no triangles, which they index all the same.
bool has_shape(dGeomID g);

// Why the engine's colliders cannot take the pair (a geom not a number or
// too far out, two meshes of which one has a single triangle), or null.
const char* uncollidable(dGeomID g1, dGeomID g2) noexcept;

// Whether the colliders can take the geom where it is: a plane, or a
// bounding box within the range in which their products neither overflow
// nor lose the geom's size.
inline constexpr double collision_range = 1e8;
bool in_collision_range(dGeomID g) noexcept;

// The geom an engine transform encapsulates (null for none).
dGeomID transformed_geom(dGeomID transform) noexcept;

// The module function collide(geom1, geom2).
Ref collide(PyObject* geom1, PyObject* geom2);

// Adds to `worlds` (not empty) the worlds of the bodies of the space's
// geoms, its inner spaces' included, which a collision pass reads.
void worlds_in(dSpaceID space, std::vector<void*>& worlds);

// makeContactJoints() on a worker thread without the interpreter lock, for
// a space, world and group the caller checked and holds (refusals throw
// RaisedLater).  `surface` is a contact record in the engine's numbering.
int contact_joints_on_worker(dSpaceID space, World& world, JointGroup& group, const dContact& surface, int most);

}  // namespace kavrel

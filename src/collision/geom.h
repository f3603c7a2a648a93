// Collision: the geom base and the geom kinds.
#pragma once

#include <vector>

#include "dynamics/body.h"

namespace kavrel {

struct GeomTransform;

// What a geom kind adds to the rules every geom follows.  The engine geom
// carries its kind's rules (as its data), so that the base code and the
// collision passes ask the kind and name none.
struct GeomRules {
    bool placeable;      // what its placeable() answers
    const char* noun;    // "plane", for the refusals below
    bool engine_places;  // false: the engine cannot place it, whatever placeable() says
    bool bounded;        // its bounding box is finite
    dGeomID (*holds)(dGeomID g) noexcept;  // the geom it encapsulates, or null
    int (*triangles)(dGeomID g);           // a mesh's count, null for a solid
    // Why the engine's colliders cannot take the kind with `other` (through
    // transforms), or null; `reach`: the largest coordinate of the positions
    // through which self is placed.
    const char* (*refuses)(dGeomID self, double reach, dGeomID other) noexcept = nullptr;
    bool space = false;  // a space's, which a pass collides with what is in it
    // Destroys the engine geom and then what it reads (its shape's own
    // data); null for dGeomDestroy alone.  An engine failure leaves both.
    void (*destroy)(void* g) = nullptr;
};
inline constexpr GeomRules placeable_solid{true, "geom", true, true, nullptr, nullptr};
// The geom that `g` is at heart, through the transforms that hold it, and
// the largest coordinate of the positions on the way (for rounding).
dGeomID innermost(dGeomID g, double* reach = nullptr) noexcept;
// The rules of an engine geom of this module (a solid's for any other).
inline const GeomRules& rules_of(dGeomID g) noexcept {
    const void* rules = dGeomGetData(g);
    return rules != nullptr ? *static_cast<const GeomRules*>(rules) : placeable_solid;
}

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

// Whether an integer is the identity of a live geom of this module.
dGeomID live_geom(PyObject* identity);  // raises ValueError for anything else
// The object registered under the identity of `handle` in _geom_c2py_lut.
void register_object(PyObject* object, const void* handle);
// The engine geom an object's _id() names.
dGeomID geom_of(PyObject* geom);

// The creation step of every kind: the space tested (None or a Space that
// is not being collided), the engine geom made by `make` in it, and the geom
// registered.
dSpaceID space_for_new_geom(PyObject* space);
bool is_placeable(GeomObject& self);
void adopt_geom(GeomObject& self, dGeomID geom, const GeomRules& rules);
void init_geom(GeomObject& self, PyObject* space, bool clears_body);

// The type of a geom kind: its rows, after the two every kind has, written
// here once: _id(), and placeable() for a kind its rules make placeable (the
// others answer with the base's False).
Ref kind_identity(GeomObject& self);
Ref kind_placeable(GeomObject& self);
template <class Kind, std::size_t N>
PyTypeObject geom_kind_type(const char* doc, PyMethodDef (&rows)[N], const GeomRules& rules,
                            const char* placeable_doc = nullptr) {
    static std::array<PyMethodDef, N + 2> all{};
    std::size_t at = 0;
    all[at++] = MethodsOf<Kind>::template method<"_id", kind_identity>(nullptr);
    if (rules.placeable) all[at++] = MethodsOf<Kind>::template method<"placeable", kind_placeable>(placeable_doc);
    for (const PyMethodDef& row : rows) all[at++] = row;  // the last is the end marker
    return type_of<Kind>(doc, all.data());
}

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

// The rules of the kinds that are no placeable solid.
extern const GeomRules plane_rules, ray_rules;

// The direction a ray was given, which the engine keeps only normalised.
struct RayDirection {
    dVector3 given;
};

using GeomSphere = GeomKind<"Kavrel.GeomSphere">;
using GeomBox = GeomKind<"Kavrel.GeomBox">;
using GeomPlane = GeomKind<"Kavrel.GeomPlane">;
using GeomCCylinder = GeomKind<"Kavrel.GeomCCylinder">;
using GeomRay = GeomKind<"Kavrel.GeomRay", RayDirection>;
using GeomCylinder = GeomKind<"Kavrel.GeomCylinder">;
using GeomHeightfield = GeomKind<"Kavrel.GeomHeightfield">;
using GeomConvex = GeomKind<"Kavrel.GeomConvex">;

// What a heightfield and a convex hull were made with, as their engine
// geoms keep it (for the pickles).
struct HeightfieldMade {
    const std::vector<double>* heights;  // rows of `columns`
    int columns;
    double width, depth, scale, offset, thickness;
    bool wrapped;
};
HeightfieldMade heightfield_made(dGeomID g) noexcept;
struct ConvexMade {
    const std::vector<dReal>* planes;     // 4 a face
    const std::vector<dReal>* points;     // 3 a point
    const std::vector<unsigned>* polygons;  // a count, then its indices, for each face
};
ConvexMade convex_made(dGeomID g) noexcept;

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
template <>
PyTypeObject GeomCylinder::type;
template <>
PyTypeObject GeomHeightfield::type;
template <>
PyTypeObject GeomConvex::type;

// A geometry transform: it places one encapsulated geom relative to itself.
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

// Whether a mesh geom's engine data has the angles between its faces, which
// the convex hull's collider needs.
bool has_face_angles(dGeomID mesh) noexcept;

// Whether the engine's colliders can take the geom: a mesh not built yet has
// no triangles, which they index all the same.
bool has_shape(dGeomID g);

// Why the engine's colliders cannot take the pair (a geom not a number or
// too far out, two meshes of which one has a single triangle), or null.
const char* uncollidable(dGeomID g1, dGeomID g2) noexcept;

// Whether the colliders can take the geom where it is: unbounded (a plane),
// or a bounding box within collision_range, in which their products neither
// overflow nor lose the geom's size.
bool in_collision_range(dGeomID g) noexcept;

// The module function collide(geom1, geom2).
Ref collide(PyObject* geom1, PyObject* geom2);
// dCollide of the pair, into `found` (`skip` bytes from one to the next);
// what an exception leaves behind in the engine is kept from being
// destroyed.
int contacts_of(dGeomID g1, dGeomID g2, int most, dContactGeom* found, int skip = sizeof(dContactGeom));


}  // namespace kavrel

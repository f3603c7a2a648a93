// Triangle meshes: TriMeshData holds the vertex and index arrays and the
// engine's mesh data built on them (the engine keeps pointers into the
// arrays, it does not copy them); GeomTriMesh is a geom of that shape.
//
// build() fills new arrays and switches to them only once the engine has
// been rebuilt on them, so a failed build leaves the data as it was; the
// earlier arrays are freed then.  A mesh geom holds its data for as long as
// its engine geom exists, whatever the collector clears first.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <unordered_set>
#include <vector>

#include "collision/geom.h"
#include "module/buffer.h"
#include "module/engine.h"

namespace kavrel {

namespace {

// Arrays with their engine data, destroyed together (later, if a collision
// pass runs: a geom destroyed meanwhile still reads them until it ends).
struct MeshBundle {
    dTriMeshDataID data_id;
    MeshArrays arrays;
};

void free_arrays(MeshArrays& arrays) noexcept {
    PyMem_RawFree(arrays.vertices);
    PyMem_RawFree(arrays.faces);
    arrays = MeshArrays{};
}

// The engine data built with the angles between faces.
std::unordered_set<dTriMeshDataID> with_face_angles;

std::size_t edge_count(const MeshArrays& arrays) {
    std::vector<std::pair<dTriIndex, dTriIndex>> edges;
    edges.reserve(3 * static_cast<std::size_t>(arrays.face_count));
    for (int f = 0; f < arrays.face_count; ++f) {
        const dTriIndex* c = arrays.faces + 3 * f;
        for (int k = 0; k < 3; ++k) edges.emplace_back(std::minmax(c[k], c[(k + 1) % 3]));
    }
    std::sort(edges.begin(), edges.end());
    return static_cast<std::size_t>(std::unique(edges.begin(), edges.end()) - edges.begin());
}

void destroy_bundle(void* bundle) {
    auto* b = static_cast<MeshBundle*>(bundle);
    with_face_angles.erase(b->data_id);
    if (b->data_id != nullptr) dGeomTriMeshDataDestroy(b->data_id);
    free_arrays(b->arrays);
    delete b;
}

void make_data(TriMeshData& self) { self.data_id = dGeomTriMeshDataCreate(); }  // replaced by each build

Py_ssize_t length_of(PyObject* sequence) {
    Py_ssize_t n = PyObject_Length(sequence);  // len()
    if (n < 0) throw_pending();
    return n;
}

// Items 0, 1, 2 of one face.
void corners_of(PyObject* face, int* out) {
    for (int i = 0; i < 3; ++i) {
        Ref index = to_python(i);
        Ref value = Ref::check(PyObject_GetItem(face, index.get()));
        out[i] = to_integer(value.get());
    }
}

// Each item of `sequence`, exactly `count` of them.
template <class Each>
void for_each_item(PyObject* sequence, Py_ssize_t count, const char* what, Each&& each) {
    Ref iterator = Ref::check(PyObject_GetIter(sequence));
    Py_ssize_t i = 0;
    while (Ref item = Ref::steal(PyIter_Next(iterator.get()))) {
        if (i == count) raise(PyExc_ValueError, "%s yielded more items than its len()", what);
        each(i++, item.get());
    }
    if (PyErr_Occurred()) throw_pending();
    if (i != count) raise(PyExc_ValueError, "%s yielded fewer items than its len()", what);
}

struct ArraysGuard {
    MeshArrays arrays{};
    ~ArraysGuard() { free_arrays(arrays); }
};

// verts or faces as a C-contiguous buffer of N x 3 items of the kind the
// fast path takes (float64 vertices, int32 or int64 indices); any other
// object, buffers of other items included, is read as a sequence.
struct MeshRows {
    BufferView view;
    Items items = Items::other;
    Py_ssize_t count = 0;

    MeshRows(PyObject* object, bool indices) {
        if (!view.acquire(object)) return;
        Items kind = items_of(view.view());
        bool taken = indices ? kind == Items::int32 || kind == Items::int64 : kind == Items::float64;
        if (taken && view.view().ndim == 2 && rows_of(view.view(), 3, count)) {
            items = kind;
        } else {
            view.release();
        }
    }
    bool from_buffer() const { return items != Items::other; }
};

template <class Index>
void copy_faces(const Index* given, dTriIndex* faces, Py_ssize_t n, Py_ssize_t vertex_count) {
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (given[i] < 0 || given[i] >= vertex_count) raise(PyExc_ValueError, "Vertex index out of range");
        faces[i] = static_cast<dTriIndex>(given[i]);
    }
}

// From this many faces on, the tree is built without the interpreter lock.
constexpr int faces_released = 1024;

void build(TriMeshData& self, PyObject* verts, PyObject* faces) {
    MeshRows vertex_rows(verts, false);
    MeshRows face_rows(faces, true);
    Py_ssize_t vertex_count = vertex_rows.from_buffer() ? vertex_rows.count : length_of(verts);
    Py_ssize_t face_count = face_rows.from_buffer() ? face_rows.count : length_of(faces);
    if (vertex_count <= 0 || face_count <= 0) raise(PyExc_ValueError, "a mesh needs at least one vertex and one face");
    // The engine counts with ints, indices included.
    if (vertex_count > INT_MAX / 4 || face_count > INT_MAX / 3) raise(PyExc_ValueError, "the mesh is too large");
    ArraysGuard fresh;
    fresh.arrays.vertices = static_cast<dReal*>(PyMem_RawCalloc(vertex_count, 4 * sizeof(dReal)));
    fresh.arrays.faces = static_cast<dTriIndex*>(PyMem_RawCalloc(face_count, 3 * sizeof(dTriIndex)));
    if (fresh.arrays.vertices == nullptr || fresh.arrays.faces == nullptr) throw std::bad_alloc();
    fresh.arrays.vertex_count = static_cast<int>(vertex_count);
    fresh.arrays.face_count = static_cast<int>(face_count);
    if (vertex_rows.from_buffer()) {
        const auto* given = static_cast<const double*>(vertex_rows.view.data());
        for (Py_ssize_t i = 0; i < vertex_count; ++i) std::copy_n(given + 3 * i, 3, fresh.arrays.vertices + 4 * i);
    } else {
        for_each_item(verts, vertex_count, "verts", [&](Py_ssize_t i, PyObject* vertex) {
            if (!numbers_from(vertex, &fresh.arrays.vertices[4 * i], 3)) throw_pending();
        });
    }
    // The engine's bounding box passes over a NaN, and its colliders then
    // miss the triangles around it.
    for (Py_ssize_t i = 0; i < vertex_count; ++i) {
        if (!all_finite(fresh.arrays.vertices + 4 * i, 3)) raise(PyExc_ValueError, "vertex %zd is not finite", i);
    }
    if (face_rows.items == Items::int32) {
        copy_faces(static_cast<const std::int32_t*>(face_rows.view.data()), fresh.arrays.faces, 3 * face_count,
                   vertex_count);
    } else if (face_rows.items == Items::int64) {
        copy_faces(static_cast<const std::int64_t*>(face_rows.view.data()), fresh.arrays.faces, 3 * face_count,
                   vertex_count);
    } else {
        for_each_item(faces, face_count, "faces", [&](Py_ssize_t i, PyObject* face) {
            int corners[3];
            corners_of(face, corners);
            for (int corner : corners) {
                if (corner < 0 || corner >= vertex_count) raise(PyExc_ValueError, "Vertex index out of range");
            }
            for (int k = 0; k < 3; ++k) fresh.arrays.faces[3 * i + k] = static_cast<dTriIndex>(corners[k]);
        });
    }
    // Geoms of this data may be in a space being collided, or on a body
    // whose other geoms are: a geom's new bounds move its body's too.  Nor
    // may another thread step their bodies' worlds or collide their spaces
    // without the interpreter lock meanwhile.
    auto check_geoms = [&self] {
        constexpr const char* refusal = "cannot rebuild a mesh while a collision pass runs";
        for (GeomTriMesh* geom = self.first_geom; geom != nullptr; geom = geom->next_on_data) {
            geom->handle();
            engine::check_unlocked(dGeomGetSpace(geom->geom_id), refusal);
            if (dBodyID b = dGeomGetBody(geom->geom_id)) check_movable(b, refusal);
        }
    };
    check_geoms();
    // Engine data of its own for each build: the angles between faces, which
    // the convex hull's collider reads (it ends the process on data without
    // them), are built once per engine data, and only for a mesh with no
    // more vertices than edges (the engine ends the process on others).
    // No geom reads the new data yet: a large build lets go of the
    // interpreter lock.
    auto bundle = std::make_unique<MeshBundle>(MeshBundle{dGeomTriMeshDataCreate(), {}});
    bool angles = static_cast<std::size_t>(vertex_count) <= edge_count(fresh.arrays);
    bool built = true;
    auto build_tree = [&] {
        dGeomTriMeshDataBuildSimple(bundle->data_id, fresh.arrays.vertices, fresh.arrays.vertex_count,
                                    fresh.arrays.faces, 3 * fresh.arrays.face_count);
        if (angles) built = dGeomTriMeshDataPreprocess2(bundle->data_id, 1U << dTRIDATAPREPROCESS_BUILD_FACE_ANGLES, nullptr);
    };
    if (fresh.arrays.face_count < faces_released || !engine::other_threads()) {
        build_tree();
    } else {
        engine::ReleasedWork work({bundle->data_id}, {});
        work.run(build_tree);
    }
    if (!built) {
        destroy_bundle(bundle.release());
        throw std::bad_alloc();
    }
    // Other threads ran meanwhile: what they started on the geoms refuses
    // the new data, which goes unused.
    try {
        check_geoms();
    } catch (...) {
        destroy_bundle(bundle.release());
        throw;
    }
    if (angles) with_face_angles.insert(bundle->data_id);
    // The earlier data and arrays go when no geom reads them.
    std::swap(self.data_id, bundle->data_id);
    std::swap(self.arrays, fresh.arrays);
    std::swap(bundle->arrays, fresh.arrays);
    // The engine keeps each geom's bounding box until the geom moves.
    for (GeomTriMesh* geom = self.first_geom; geom != nullptr; geom = geom->next_on_data) {
        dGeomTriMeshSetData(geom->geom_id, self.data_id);
        // The engine marks the geom's bounds stale without telling its
        // space, whose pass would then find them so: taken out and put back,
        // the space recomputes them.
        if (dSpaceID space = dGeomGetSpace(geom->geom_id)) {
            dSpaceRemove(space, geom->geom_id);
            dSpaceAdd(space, geom->geom_id);
        }
        dVector3 at;
        std::copy_n(dGeomGetPosition(geom->geom_id), 3, at);
        dGeomSetPosition(geom->geom_id, at[0], at[1], at[2]);
    }
    engine::destroy_when_safe(destroy_bundle, bundle.release());
}

// ---------------------------------------------------------------- GeomTriMesh

// A mesh not built yet has no triangles, which the colliders index all the
// same; one of a single triangle the mesh against mesh test reads past.
int triangle_count(dGeomID g) { return dGeomTriMeshGetTriangleCount(g); }

constexpr GeomRules mesh_rules{true, "mesh", true, true, nullptr, triangle_count};

void make_trimesh(GeomTriMesh& self, TriMeshData& data, PyObject* space) {
    self.data.set(reinterpret_cast<PyObject*>(&data));
    dSpaceID s = space_for_new_geom(space);
    self.engine_data.set(reinterpret_cast<PyObject*>(&data));
    adopt_geom(self, dCreateTriMesh(s, data.data_id, nullptr, nullptr, nullptr), mesh_rules);
    self.next_on_data = data.first_geom;
    if (self.next_on_data) self.next_on_data->prev_on_data = &self.next_on_data;
    self.prev_on_data = &data.first_geom;
    data.first_geom = &self;
}

void init_trimesh(GeomTriMesh& self, TriMeshData&, PyObject* space) { init_geom(self, space, true); }


Ref get_triangle(GeomTriMesh& self, ParsedInt idx) {
    dGeomID g = self.handle();
    const auto& data = self_of<TriMeshData>(self.engine_data.get());
    if (idx.value < 0 || idx.value >= data.arrays.face_count) {
        raise(PyExc_IndexError, "triangle index %d out of range (the mesh has %d)", idx.value, data.arrays.face_count);
    }
    dVector3 corners[3];
    dGeomTriMeshGetTriangle(g, idx.value, &corners[0], &corners[1], &corners[2]);
    Ref v0 = tuple_of(corners[0], 3), v1 = tuple_of(corners[1], 3), v2 = tuple_of(corners[2], 3);
    return Ref::check(PyTuple_Pack(3, v0.get(), v1.get(), v2.get()));
}

using DataMethods = MethodsOf<TriMeshData>;

PyMethodDef data_methods[] = {
    DataMethods::method<"build", build, "verts", "faces">(
        "build(verts, faces)\n\n@param verts: Vertices\n@type verts: Sequence of 3-sequences of floats\n"
        "@param faces: Face definitions (three indices per face)\n@type faces: Sequence of 3-sequences of ints\n\n"
        "A C-contiguous N x 3 buffer of float64 for verts, and of int32 or\n"
        "int64 for faces (numpy arrays, for instance), is read directly."),
    {nullptr, nullptr, 0, nullptr},
};

using MeshMethods = MethodsOf<GeomTriMesh>;

PyMethodDef trimesh_methods[] = {
    MeshMethods::method<"clearTCCache", Engine<&dGeomTriMeshClearTCCache>::call>(
        "clearTCCache()\n\nClears the internal temporal coherence caches."),
    MeshMethods::method<"getTriangle", get_triangle, "idx">(
        "getTriangle(idx) -> (v0, v1, v2)\n\n@param idx: Triangle index\n@type idx: int"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

bool has_face_angles(dGeomID mesh) noexcept {
    try {
        return with_face_angles.contains(dGeomTriMeshGetData(mesh));
    } catch (...) {
        return false;
    }
}

void TriMeshData::destroy(TriMeshData& self) noexcept {
    auto* bundle = new (std::nothrow) MeshBundle{std::exchange(self.data_id, nullptr), std::exchange(self.arrays, {})};
    // Without memory for the bundle, leaking is the only safe way out.
    if (bundle != nullptr) engine::destroy_when_safe(destroy_bundle, bundle);
}

void GeomTriMesh::destroy(GeomTriMesh& self) noexcept {
    if (self.prev_on_data) *self.prev_on_data = self.next_on_data;
    if (self.next_on_data) self.next_on_data->prev_on_data = self.prev_on_data;
    self.prev_on_data = nullptr;
    self.next_on_data = nullptr;
    GeomObject::destroy(self);
    self.engine_data.reset();
}

const StepFunction TriMeshData::create = Step<TriMeshData, "__new__", make_data>::run;

PyTypeObject TriMeshData::type = type_of<TriMeshData>("This class stores the mesh data.", data_methods);

const StepFunction GeomTriMesh::create =
    Step<GeomTriMesh, "__new__", make_trimesh, "data", optional("space", Default::none)>::run;
const StepFunction GeomTriMesh::init =
    Step<GeomTriMesh, "__init__", init_trimesh, "data", optional("space", Default::none)>::run;

PyTypeObject GeomTriMesh::type = geom_kind_type<GeomTriMesh>(
    "Trimesh object.\n\nTo construct the trimesh geom you need a TriMeshData object that\n"
    "stores the actual mesh. This object has to be passed as first\n"
    "argument to the constructor.\n\n"
    "Constructor::\n\n  GeomTriMesh(data, space=None)\n",
    trimesh_methods, mesh_rules);

}  // namespace kavrel

// The convex hull: a closed convex polyhedron given by its planes, its
// points and its faces (polygons of point indices, one a plane, counter-
// clockwise seen from outside).  A plane (a, b, c, d) is the face's outward
// unit normal (a, b, c) and its distance d from the origin: a point p inside
// has a p.x + b p.y + c p.z <= d.  Given points alone, the hull of the
// cloud is computed with scipy's qhull, an optional extra.
//
// The engine reads the arrays in place and trusts them: the kind keeps them
// with the engine geom, and refuses arrays that do not describe a convex
// polyhedron (an index out of range, a normal not of unit length, a point
// outside a plane, a face off its plane).
#include <cmath>
#include <memory>
#include <vector>

#include "collision/geom.h"
#include "module/buffer.h"
#include "module/guards.h"

namespace kavrel {

namespace {

void destroy_convex(void* g);

// The engine's hull against mesh test reads the angles between the mesh's
// faces, and past a mesh of one triangle.
const char* refuses(dGeomID, double, dGeomID other) noexcept {
    dGeomID mesh = innermost(other);
    if (mesh == nullptr || !rules_of(mesh).triangles) return nullptr;
    try {
        if (rules_of(mesh).triangles(mesh) > 1 && has_face_angles(mesh)) return nullptr;
    } catch (...) {
    }
    return "a convex hull can be collided only with a mesh of more than one triangle and no more vertices than edges";
}

// The engine geom's data: the kind's rules first (rules_of reads them), then
// the arrays the engine reads.
struct ConvexShape {
    GeomRules rules{true, "convex hull", true, true, nullptr, nullptr, refuses, false, destroy_convex};
    std::vector<dReal> planes;  // 4 a face
    std::vector<dReal> points;  // 3 a point
    std::vector<unsigned> polygons;  // a count, then its indices, for each face
};
static_assert(std::is_standard_layout_v<ConvexShape>);

void destroy_convex(void* g) {
    auto* shape = static_cast<ConvexShape*>(dGeomGetData(static_cast<dGeomID>(g)));
    dGeomDestroy(static_cast<dGeomID>(g));
    delete shape;
}

// How far off a plane a point of the hull may lie, relative to its size.
constexpr double flatness = 1e-9;
constexpr double unit_tolerance = 1e-9;

std::unique_ptr<ConvexShape> shape_of(PyObject* planes, PyObject* points, PyObject* polygons) {
    auto shape = std::make_unique<ConvexShape>();
    Py_ssize_t width = 4;
    shape->planes = float_rows(planes, width, "planes");
    width = 3;
    shape->points = float_rows(points, width, "points");
    std::size_t face_count = shape->planes.size() / 4, point_count = shape->points.size() / 3;
    if (point_count < 4 || face_count < 4) raise(PyExc_ValueError, "a convex hull needs at least 4 points and 4 planes");
    if (point_count > 0xffffff || face_count > 0xffffff) raise(PyExc_ValueError, "the convex hull is too large");
    for (double v : shape->planes) {
        if (!std::isfinite(v)) raise(PyExc_ValueError, "planes must be finite");
    }
    double size = 1;
    for (double v : shape->points) {
        if (!std::isfinite(v)) raise(PyExc_ValueError, "points must be finite");
        size = std::max(size, std::fabs(v));
    }
    Ref faces = Ref::check(PySequence_Tuple(polygons));
    if (static_cast<std::size_t>(PyTuple_GET_SIZE(faces.get())) != face_count) {
        raise(PyExc_ValueError, "polygons must have one polygon for each plane");
    }
    for (std::size_t f = 0; f < face_count; ++f) {
        const dReal* plane = &shape->planes[4 * f];
        if (!(std::fabs(dCalcVectorDot3(plane, plane) - 1) <= unit_tolerance)) {
            raise(PyExc_ValueError, "plane %zu's normal is not of unit length", f);
        }
        Ref face = Ref::check(PySequence_Tuple(PyTuple_GET_ITEM(faces.get(), f)));
        Py_ssize_t corners = PyTuple_GET_SIZE(face.get());
        if (corners < 3) raise(PyExc_ValueError, "polygon %zu has fewer than 3 points", f);
        shape->polygons.push_back(static_cast<unsigned>(corners));
        for (Py_ssize_t k = 0; k < corners; ++k) {
            int index = to_integer(PyTuple_GET_ITEM(face.get(), k));
            if (index < 0 || static_cast<std::size_t>(index) >= point_count) {
                raise(PyExc_IndexError, "polygon %zu: point index %d out of range", f, index);
            }
            double off = dCalcVectorDot3(plane, &shape->points[3 * index]) - plane[3];
            if (!(std::fabs(off) <= flatness * size)) raise(PyExc_ValueError, "polygon %zu leaves its plane", f);
            shape->polygons.push_back(static_cast<unsigned>(index));
        }
        for (std::size_t p = 0; p < point_count; ++p) {
            if (!(dCalcVectorDot3(plane, &shape->points[3 * p]) - plane[3] <= flatness * size)) {
                raise(PyExc_ValueError, "point %zu lies outside plane %zu: the hull is not convex", p, f);
            }
        }
    }
    return shape;
}

void adopt_shape(GeomConvex& self, dSpaceID space, std::unique_ptr<ConvexShape> shape) {
    dGeomID g = dCreateConvex(space, shape->planes.data(), static_cast<unsigned>(shape->planes.size() / 4),
                              shape->points.data(), static_cast<unsigned>(shape->points.size() / 3),
                              shape->polygons.data());
    adopt_geom(self, g, shape.release()->rules);
}

Ref hull_of(PyObject* cloud);

void make_convex(GeomConvex& self, PyObject* points, PyObject* planes, PyObject* polygons, PyObject* space) {
    dSpaceID s = space_for_new_geom(space);
    // By identity: an array compared with None answers with an array.
    bool computed = planes == Py_None, given = polygons != Py_None;
    if (computed == given) raise(PyExc_ValueError, "give both planes and polygons, or neither (to compute the hull)");
    if (computed) {
        Ref hull = hull_of(points);
        adopt_shape(self, s, shape_of(PyTuple_GET_ITEM(hull.get(), 0), PyTuple_GET_ITEM(hull.get(), 1),
                                      PyTuple_GET_ITEM(hull.get(), 2)));
    } else {
        adopt_shape(self, s, shape_of(planes, points, polygons));
    }
}

void init_convex(GeomConvex& self, PyObject*, PyObject*, PyObject*, PyObject* space) { init_geom(self, space, true); }

// Planes, points and polygons of a cloud's hull, from qhull's facets: each
// facet a triangle, turned to face outwards.
// qhull's own error (a RuntimeError) as a ValueError that says what is wrong
// with the points, qhull's report as its context.
[[noreturn]] void refuse_flat_cloud() {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(value, traceback);
    set_error(PyExc_ValueError, "the points of a convex hull must span a volume: qhull found no hull");
    PyObject *new_type, *new_value, *new_traceback;
    PyErr_Fetch(&new_type, &new_value, &new_traceback);
    PyErr_NormalizeException(&new_type, &new_value, &new_traceback);
    PyException_SetContext(new_value, value);  // steals value
    PyErr_Restore(new_type, new_value, new_traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    throw_pending();
}

Ref hull_of(PyObject* cloud) {
    // Read once, here: qhull is handed the numbers, never the caller's object.
    Py_ssize_t width = 3;
    std::vector<double> given = float_rows(cloud, width, "points");
    if (given.size() < 12) raise(PyExc_ValueError, "a convex hull needs at least 4 points");
    for (double x : given) {
        if (!std::isfinite(x)) raise(PyExc_ValueError, "the points of a convex hull must be finite");
    }
    Ref rows = Ref::check(PyList_New(static_cast<Py_ssize_t>(given.size() / 3)));
    for (std::size_t i = 0; i < given.size() / 3; ++i) {
        PyList_SET_ITEM(rows.get(), i, Ref::check(Py_BuildValue("(ddd)", given[3 * i], given[3 * i + 1], given[3 * i + 2])).release());
    }
    Ref spatial = Ref::check(PyImport_ImportModule("scipy.spatial"));
    PyObject* made = PyObject_CallMethodOneArg(spatial.get(), name_object("ConvexHull"), rows.get());
    if (made == nullptr) {
        if (PyErr_ExceptionMatches(PyExc_RuntimeError)) refuse_flat_cloud();
        throw_pending();
    }
    Ref hull = Ref::steal(made);
    Ref points = call_method(Ref::check(PyObject_GetAttrString(hull.get(), "points")).get(), "tolist");
    Ref equations = call_method(Ref::check(PyObject_GetAttrString(hull.get(), "equations")).get(), "tolist");
    Ref simplices = call_method(Ref::check(PyObject_GetAttrString(hull.get(), "simplices")).get(), "tolist");
    width = 3;
    std::vector<double> xyz = float_rows(points.get(), width, "points");
    width = 4;
    std::vector<double> eq = float_rows(equations.get(), width, "planes");
    Py_ssize_t n = PyList_GET_SIZE(simplices.get());
    Ref planes = Ref::check(PyList_New(n)), polygons = Ref::check(PyList_New(n));
    for (Py_ssize_t f = 0; f < n; ++f) {
        // qhull writes n . x + offset <= 0 inside.
        const double* e = &eq[4 * f];
        Ref plane = Ref::check(Py_BuildValue("(dddd)", e[0], e[1], e[2], -e[3]));
        int c[3];
        PyObject* simplex = PyList_GET_ITEM(simplices.get(), f);
        for (int k = 0; k < 3; ++k) c[k] = to_integer(Ref::check(PySequence_GetItem(simplex, k)).get());
        dVector3 u, v, normal;
        dSubtractVectors3(u, &xyz[3 * c[1]], &xyz[3 * c[0]]);
        dSubtractVectors3(v, &xyz[3 * c[2]], &xyz[3 * c[0]]);
        dCalcVectorCross3(normal, u, v);
        if (dCalcVectorDot3(normal, e) < 0) std::swap(c[1], c[2]);
        Ref polygon = Ref::check(Py_BuildValue("(iii)", c[0], c[1], c[2]));
        PyList_SET_ITEM(planes.get(), f, plane.release());
        PyList_SET_ITEM(polygons.get(), f, polygon.release());
    }
    return Ref::check(PyTuple_Pack(3, planes.get(), points.get(), polygons.get()));
}

const ConvexShape& shape_of(GeomConvex& self) {
    return *static_cast<const ConvexShape*>(dGeomGetData(self.handle()));
}

// Rows of `width` numbers each, as tuples.
Ref rows_of(const std::vector<dReal>& values, int width) {
    Py_ssize_t n = static_cast<Py_ssize_t>(values.size()) / width;
    Ref rows = Ref::check(PyTuple_New(n));
    for (Py_ssize_t r = 0; r < n; ++r) PyTuple_SET_ITEM(rows.get(), r, tuple_of(&values[r * width], width).release());
    return rows;
}

Ref get_points(GeomConvex& self) { return rows_of(shape_of(self).points, 3); }

Ref get_planes(GeomConvex& self) { return rows_of(shape_of(self).planes, 4); }

Ref get_polygons(GeomConvex& self) {
    const std::vector<unsigned>& packed = shape_of(self).polygons;
    Ref faces = Ref::check(PyTuple_New(static_cast<Py_ssize_t>(shape_of(self).planes.size() / 4)));
    std::size_t at = 0;
    for (Py_ssize_t f = 0; f < PyTuple_GET_SIZE(faces.get()); ++f) {
        auto corners = static_cast<Py_ssize_t>(packed[at++]);
        Ref face = Ref::check(PyTuple_New(corners));
        for (Py_ssize_t k = 0; k < corners; ++k) {
            PyTuple_SET_ITEM(face.get(), k, Ref::check(PyLong_FromUnsignedLong(packed[at++])).release());
        }
        PyTuple_SET_ITEM(faces.get(), f, face.release());
    }
    return faces;
}

}  // namespace

ConvexMade convex_made(dGeomID g) noexcept {
    const auto& shape = *static_cast<const ConvexShape*>(dGeomGetData(g));
    return {&shape.planes, &shape.points, &shape.polygons};
}

namespace {

using M = MethodsOf<GeomConvex>;

PyMethodDef convex_methods[] = {
    M::method<"getPoints", get_points>(
        "getPoints() -> ((x, y, z), ...)\n\nReturn the hull's points, in its own frame (for a hull computed\n"
        "from points alone, every point given, those inside it too)."),
    M::method<"getPlanes", get_planes>(
        "getPlanes() -> ((a, b, c, d), ...)\n\nReturn the hull's planes, one a face: (a, b, c) its outward unit\n"
        "normal, d its distance from the origin."),
    M::method<"getPolygons", get_polygons>(
        "getPolygons() -> ((i, j, k, ...), ...)\n\nReturn each face's point indices, in the order of the planes,\n"
        "counter-clockwise seen from outside."),
    {nullptr, nullptr, 0, nullptr},
};

using Steps = ConstructorSteps<GeomConvex, make_convex, init_convex, "points", optional("planes", Default::none),
                               optional("polygons", Default::none), optional("space", Default::none)>;

}  // namespace

template <>
const StepFunction GeomConvex::create = Steps::create;
template <>
const StepFunction GeomConvex::init = Steps::init;
template <>
PyTypeObject GeomConvex::type = geom_kind_type<GeomConvex>(
    "Convex hull geometry: a convex polyhedron.\n\n"
    "Given points alone (rows (x, y, z)), the geom is their convex hull, computed\n"
    "with scipy (pip install kavrel[hull]).  Otherwise planes and polygons give\n"
    "its faces.  planes: a row (a, b, c, d) for each face, (a, b, c) its outward unit normal and\n"
    "d its distance from the origin (a point p inside has a*x + b*y + c*z <= d);\n"
    "polygons: for each face, in the order of planes, the\n"
    "indices of its points, counter-clockwise seen from outside.  Rows may be\n"
    "float64 buffers (numpy arrays) or sequences.  The arrays are copied, and\n"
    "refused unless they describe a convex polyhedron.\n\n"
    "Constructor::\n\n  GeomConvex(points, planes=None, polygons=None, space=None)\n",
    convex_methods, placeable_solid);

}  // namespace kavrel

// The heightfield: a grid of heights over the geom's local x-z plane, its
// local y axis up (turn the geom to stand it on another axis).  Row j of
// the heights lies at z = j * depth / (rows - 1), column i at
// x = i * width / (columns - 1), both from -half the size to +half around
// the geom's position; each height is scale * h + offset, and a slab of
// `thickness` below the lowest one keeps what falls on it from passing
// under.  Wrapped, the grid repeats without end along x and z.
//
// The engine reads the heights in place: the kind keeps them, with what the
// geom was made with (its getters answer from them), beside the engine geom.
#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "collision/geom.h"
#include "module/buffer.h"
#include "module/guards.h"

namespace kavrel {

namespace {

void destroy_heightfield(void* g);
const char* refuses(dGeomID g, double, dGeomID other) noexcept;

// The engine geom's data: the kind's rules first (rules_of reads them), then
// the size of its cells and what the geom was made with.
struct HeightfieldShape {
    GeomRules rules;
    double cell;  // the smaller side of a cell
    bool wrapped;
    std::vector<double> heights;  // row after row, read by the engine
    Py_ssize_t rows, columns;
    double width, depth, scale, offset, thickness;
};
static_assert(std::is_standard_layout_v<HeightfieldShape>);

void destroy_heightfield(void* g) {
    auto* shape = static_cast<HeightfieldShape*>(dGeomGetData(static_cast<dGeomID>(g)));
    dHeightfieldDataID data = dGeomHeightfieldGetHeightfieldData(static_cast<dGeomID>(g));
    dGeomDestroy(static_cast<dGeomID>(g));
    dGeomHeightfieldDataDestroy(data);
    delete shape;
}

// The engine counts the cells under the other geom's bounds in ints (past
// them its indices wrap, and it ends the process) and, wrapped, gathers
// every one of them.  The messages are made once: the pass cannot format.
template <std::size_t H, std::size_t T>
constexpr auto sentence(const char (&head)[H], const Limit& limit, const char (&tail)[T]) {
    std::array<char, H + T + 16> text{};  // room for a limit's text
    std::size_t n = std::char_traits<char>::length(limit.text);
    std::copy_n(head, H - 1, text.begin());
    std::copy_n(limit.text, n, text.begin() + H - 1);
    std::copy_n(tail, T, text.begin() + H - 1 + n);
    return text;
}
constexpr auto too_far = sentence("a geom reaches more than ", most_cells_across,
                                  " of the heightfield's cells to be collided with it");
constexpr auto too_many = sentence("a geom covers more than ", most_wrapped_cells,
                                   " of the wrapped heightfield's cells to be collided with it");

const char* refuses(dGeomID g, double, dGeomID other) noexcept {
    const auto& shape = *static_cast<const HeightfieldShape*>(dGeomGetData(g));
    // The engine has no test for the unbounded kinds (planes, wrapped
    // heightfields): they find nothing.
    if (!rules_of(other).bounded) return nullptr;
    dReal aabb[6];
    dGeomGetAABB(other, aabb);
    const dReal* at = dGeomGetPosition(g);
    // How far the other's bounds reach from the heightfield, in any of its
    // directions, in cells.
    double reach = 0, across = 0;
    for (int k = 0; k < 3; ++k) {
        reach = std::max({reach, std::fabs(aabb[2 * k] - at[k]), std::fabs(aabb[2 * k + 1] - at[k])});
        across = std::max(across, aabb[2 * k + 1] - aabb[2 * k]);
    }
    reach = std::sqrt(3.0) * reach / shape.cell;
    across = std::sqrt(3.0) * across / shape.cell;
    if (!(reach < most_cells_across.value)) return too_far.data();
    if (shape.wrapped && !(across * across < most_wrapped_cells.value)) return too_many.data();
    return nullptr;
}

void make_heightfield(GeomHeightfield& self, PyObject* heights, PyObject* space, Positive width, Positive depth,
                      Finite scale, Finite offset, NotNegative thickness, PyObject* wrap) {
    dSpaceID s = space_for_new_geom(space);
    Py_ssize_t columns = 0;
    std::vector<double> grid = float_rows(heights, columns, "heights");
    Py_ssize_t rows = columns > 0 ? static_cast<Py_ssize_t>(grid.size()) / columns : 0;
    if (rows < 2 || columns < 2) raise(PyExc_ValueError, "heights must have at least 2 rows of at least 2 numbers");
    if (rows > INT_MAX / columns) raise(PyExc_ValueError, "heights has too many samples");
    // The engine's bounds and colliders pass over a height that is no number.
    for (double h : grid) {
        if (!std::isfinite(h)) raise(PyExc_ValueError, "heights must be finite");
    }
    bool wrapped = require_ok(PyObject_IsTrue(wrap)) != 0;
    double cell = std::min(width.value / static_cast<double>(columns - 1), depth.value / static_cast<double>(rows - 1));
    // Wrapped, its bounds are infinite, as a plane's.
    auto shape = std::make_unique<HeightfieldShape>(HeightfieldShape{
        {true, "heightfield", true, !wrapped, nullptr, nullptr, refuses, false, destroy_heightfield}, cell, wrapped,
        std::move(grid), rows, columns, width.value, depth.value, scale.value, offset.value, thickness.value});
    dHeightfieldDataID data = dGeomHeightfieldDataCreate();
    dGeomHeightfieldDataBuildDouble(data, shape->heights.data(), 0, width.value, depth.value, static_cast<int>(columns),
                                    static_cast<int>(rows), scale.value, offset.value, thickness.value, wrapped);
    adopt_geom(self, dCreateHeightfield(s, data, 1), shape.release()->rules);
}

void init_heightfield(GeomHeightfield& self, PyObject*, PyObject* space, Positive, Positive, Finite, Finite,
                      NotNegative, PyObject*) {
    init_geom(self, space, true);
}

const HeightfieldShape& shape_of(GeomHeightfield& self) {
    return *static_cast<const HeightfieldShape*>(dGeomGetData(self.handle()));
}

// A copy, as rows x columns float64 items, read-only: writing to it would
// change nothing in the geom.
Ref get_heights(GeomHeightfield& self) {
    const HeightfieldShape& shape = shape_of(self);
    auto size = static_cast<Py_ssize_t>(shape.heights.size() * sizeof(double));
    Ref bytes = Ref::check(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(shape.heights.data()), size));
    Ref flat = Ref::check(PyMemoryView_FromObject(bytes.get()));
    Ref format = Ref::check(PyUnicode_FromString("d"));
    Ref rows = Ref::check(Py_BuildValue("(nn)", shape.rows, shape.columns));
    return call_method(flat.get(), "cast", format.get(), rows.get());
}

Ref get_params(GeomHeightfield& self) {
    const HeightfieldShape& s = shape_of(self);
    return Ref::check(Py_BuildValue("(dddddO)", s.width, s.depth, s.scale, s.offset, s.thickness,
                                    s.wrapped ? Py_True : Py_False));
}

}  // namespace

HeightfieldMade heightfield_made(dGeomID g) noexcept {
    const auto& shape = *static_cast<const HeightfieldShape*>(dGeomGetData(g));
    return {&shape.heights, static_cast<int>(shape.columns), shape.width, shape.depth, shape.scale, shape.offset,
            shape.thickness, shape.wrapped};
}

namespace {

using M = MethodsOf<GeomHeightfield>;

PyMethodDef heightfield_methods[] = {
    M::method<"getHeights", get_heights>(
        "getHeights() -> memoryview\n\nReturn a copy of the heights as given, before scale and offset: a\n"
        "read-only rows x columns buffer of float64 (numpy.asarray takes it;\n"
        ".tolist() gives the rows)."),
    M::method<"getParams", get_params>(
        "getParams() -> (width, depth, scale, offset, thickness, wrap)\n\n"
        "Return what the heightfield was made with (wrap a bool)."),
    {nullptr, nullptr, 0, nullptr},
};

using Steps = ConstructorSteps<GeomHeightfield, make_heightfield, init_heightfield, "heights",
                               optional("space", Default::none), optional("width", Default::one_float),
                               optional("depth", Default::one_float), optional("scale", Default::one_float),
                               optional("offset", Default::zero_float), optional("thickness", Default::one_float),
                               optional("wrap", Default::no)>;

}  // namespace

template <>
const StepFunction GeomHeightfield::create = Steps::create;
template <>
const StepFunction GeomHeightfield::init = Steps::init;
template <>
PyTypeObject GeomHeightfield::type = geom_kind_type<GeomHeightfield>(
    "Heightfield geometry: a grid of heights over the local x-z plane, local y up.\n\n"
    "heights is a 2-D float64 buffer (a numpy array) or a sequence of rows, at\n"
    "least 2 x 2: row j lies at z = -depth/2 + j * depth / (rows - 1), column i\n"
    "at x = -width/2 + i * width / (columns - 1) (metres, in the geom's frame).\n"
    "Each height is scale * h + offset; a slab thickness deep lies below the\n"
    "lowest; wrapped, the grid repeats along x and z without end.  The heights\n"
    "are copied.\n\n"
    "Constructor::\n\n"
    "  GeomHeightfield(heights, space=None, width=1.0, depth=1.0, scale=1.0,\n"
    "                  offset=0.0, thickness=1.0, wrap=False)\n",
    heightfield_methods, placeable_solid);

}  // namespace kavrel

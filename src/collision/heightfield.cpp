// The heightfield: a grid of heights over the geom's local x-z plane, its
// local y axis up (turn the geom to stand it on another axis).  Row j of
// the heights lies at z = j * depth / (rows - 1), column i at
// x = i * width / (columns - 1), both from -half the size to +half around
// the geom's position; each height is scale * h + offset, and a slab of
// `thickness` below the lowest one keeps what falls on it from passing
// under.  Wrapped, the grid repeats without end along x and z.
//
// The engine copies the heights into data of its own, which goes with the
// engine geom.
#include <climits>
#include <cmath>

#include "collision/geom.h"
#include "module/buffer.h"
#include "module/guards.h"

namespace kavrel {

namespace {

void destroy_heightfield(void* g) noexcept {
    dHeightfieldDataID data = dGeomHeightfieldGetHeightfieldData(static_cast<dGeomID>(g));
    dGeomDestroy(static_cast<dGeomID>(g));
    dGeomHeightfieldDataDestroy(data);
}

constexpr GeomRules heightfield_rules{true, "heightfield", true, true, nullptr, nullptr, destroy_heightfield};
// Wrapped, its bounds are infinite, as a plane's.
constexpr GeomRules wrapped_rules{true, "heightfield", true, false, nullptr, nullptr, destroy_heightfield};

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
    dHeightfieldDataID data = dGeomHeightfieldDataCreate();
    dGeomHeightfieldDataBuildDouble(data, grid.data(), 1, width.value, depth.value, static_cast<int>(columns),
                                    static_cast<int>(rows), scale.value, offset.value, thickness.value, wrapped);
    adopt_geom(self, dCreateHeightfield(s, data, 1), wrapped ? wrapped_rules : heightfield_rules);
}

void init_heightfield(GeomHeightfield& self, PyObject*, PyObject* space, Positive, Positive, Finite, Finite,
                      NotNegative, PyObject*) {
    init_geom(self, space, true);
}

using M = MethodsOf<GeomHeightfield>;

PyMethodDef heightfield_methods[] = {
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
PyTypeObject GeomHeightfield::type = type_of<GeomHeightfield>(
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
    heightfield_methods);

}  // namespace kavrel

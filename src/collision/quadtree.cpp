// The quadtree space: a square of blocks around a centre, each split in four
// down to a depth, which files each geom in the smallest block that holds
// it.  The engine splits along the x and y axes; the extents are the
// half-sizes of the top block.  It asserts that no block has a negative or
// NaN size, and writes past its blocks for a negative depth; it allocates
// 4**depth blocks at the bottom.
#include <algorithm>
#include <cmath>

#include "collision/geom.h"
#include "collision/space.h"
#include "module/guards.h"

namespace kavrel {

namespace {

// 4**10 blocks at the bottom take some 100 MB; the engine's count of them
// overflows from a depth of 16.
constexpr Limit most_depth{10, "10"};
using Depth = CountUpTo<most_depth>;

// Within parameter_limit, the blocks' bounds and midpoints stay finite.
Vector placed(PyObject* value, const char* name, bool sizes) {
    Vector v = to_vector(value);
    for (double x : v.v) {
        if (!(std::fabs(x) <= parameter_limit.value) || (sizes && x < 0)) {
            raise(PyExc_ValueError, sizes ? "%s must be finite, none negative, and within %s" : "%s must be finite and within +-%s",
                  name, parameter_limit.text);
        }
    }
    return v;
}

void make_quadtree(QuadTreeSpace& self, PyObject* center, PyObject* extents, Depth depth, PyObject* space) {
    dSpaceID parent = space_for_new_geom(space);
    Vector c = placed(center, "center", false);
    Vector e = placed(extents, "extents", true);
    adopt_space(self, dQuadTreeSpaceCreate(parent, c.v, e.v, depth.value), space);
    std::copy_n(c.v, 3, self.made_with.center);
    std::copy_n(e.v, 3, self.made_with.extents);
    self.made_with.depth = depth.value;
}

void keep_quadtree(QuadTreeSpace&, PyObject*, PyObject*, Depth, PyObject*) {}

PyMethodDef quadtree_methods[] = {{nullptr, nullptr, 0, nullptr}};

using Steps = ConstructorSteps<QuadTreeSpace, make_quadtree, keep_quadtree, "center", "extents", "depth",
                               optional("space", Default::none)>;

}  // namespace

template <>
const StepFunction QuadTreeSpace::create = Steps::create;
template <>
const StepFunction QuadTreeSpace::init = Steps::init;
template <>
PyTypeObject QuadTreeSpace::type = type_of<QuadTreeSpace>(
    "The quadtree space: a square of blocks in the xy plane around center,\n"
    "extents[0] and extents[1] from it along x and y, each block split in\n"
    "four down to depth (0 to 10).  A geom is filed in the smallest block\n"
    "that holds it, and only the geoms of a block and of the blocks above\n"
    "and below it are tested against it: fastest for many geoms spread\n"
    "over a plane.",
    quadtree_methods);

}  // namespace kavrel

// The sweep-and-prune space: its geoms sorted along a first axis, the pairs
// that overlap there tested along the other two.  The axis order is one of
// the six the engine numbers (SAPAxesXYZ...); any other number makes it
// index beyond a bounding box.
#include <algorithm>
#include <iterator>

#include "collision/geom.h"
#include "collision/space.h"

namespace kavrel {

namespace {

// The engine's codes: the first axis in the lowest two bits, then the
// second and the third.
constexpr int axis_orders[] = {dSAP_AXES_XYZ, dSAP_AXES_XZY, dSAP_AXES_YXZ,
                               dSAP_AXES_YZX, dSAP_AXES_ZXY, dSAP_AXES_ZYX};

void make_sweep_and_prune(SweepAndPruneSpace& self, int axisorder, PyObject* space) {
    dSpaceID parent = space_for_new_geom(space);
    if (std::find(std::begin(axis_orders), std::end(axis_orders), axisorder) == std::end(axis_orders)) {
        raise(PyExc_ValueError, "axisorder must be one of SAPAxesXYZ, SAPAxesXZY, SAPAxesYXZ, SAPAxesYZX, "
                                "SAPAxesZXY and SAPAxesZYX");
    }
    adopt_space(self, dSweepAndPruneSpaceCreate(parent, axisorder), space);
    self.made_with.axisorder = axisorder;
}

void keep_sweep_and_prune(SweepAndPruneSpace&, int, PyObject*) {}

PyMethodDef sweep_and_prune_methods[] = {{nullptr, nullptr, 0, nullptr}};

using Steps = ConstructorSteps<SweepAndPruneSpace, make_sweep_and_prune, keep_sweep_and_prune, "axisorder",
                               optional("space", Default::none)>;

}  // namespace

template <>
const StepFunction SweepAndPruneSpace::create = Steps::create;
template <>
const StepFunction SweepAndPruneSpace::init = Steps::init;
template <>
PyTypeObject SweepAndPruneSpace::type = type_of<SweepAndPruneSpace>(
    "The sweep-and-prune space: its geoms are sorted along the first axis\n"
    "of axisorder (SAPAxesXYZ, SAPAxesXZY, SAPAxesYXZ, SAPAxesYZX,\n"
    "SAPAxesZXY or SAPAxesZYX), and the pairs that overlap there are\n"
    "tested along the other two: fast for many geoms, best with the axis\n"
    "along which they spread the most first.",
    sweep_and_prune_methods);

}  // namespace kavrel

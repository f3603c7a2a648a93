// The cylinder: flat ends, aligned along its local z axis and centred at the
// origin; a radius and a length, refused as a capsule's are (a ray along the
// axis of a thinner one leaves the engine no direction for its normal).
#include <algorithm>

#include "collision/geom.h"
#include "module/guards.h"

namespace kavrel {

namespace {

using Radius = PositiveAtLeast<least_radius>;
// A flatter one leaves the engine's general collider a cylinder it calls
// invalid (it raised EngineError against another cylinder).
using Length = PositiveAtLeast<least_radius>;

// The engine's cylinder against box collider normalises a vector that is
// lost to rounding when a side of the box is too thin beside the
// coordinates and sizes it is computed with (it aborted from about 1e-16 of
// them): such a box is refused, at thinnest_side of them.
const char* refuse_thin_box(dGeomID cylinder, double cylinder_reach, dGeomID other) noexcept {
    double reach;
    dGeomID box = innermost(other, &reach);
    if (box == nullptr || dGeomGetClass(box) != dBoxClass) return nullptr;
    dVector3 sides;
    dGeomBoxGetLengths(box, sides);
    dReal radius, length;
    dGeomCylinderGetParams(cylinder, &radius, &length);
    double scale = std::max({1.0, reach, cylinder_reach, max_abs(sides, 3),
                             static_cast<double>(radius), static_cast<double>(length)});
    double thinnest = std::min({sides[0], sides[1], sides[2]});
    if (thinnest >= thinnest_side.value * scale) return nullptr;
    return "a box this thin cannot be collided with a cylinder (a side is lost to rounding beside its "
           "coordinates)";
}

constexpr GeomRules cylinder_rules{true, "cylinder", true, true, nullptr, nullptr, refuse_thin_box};

void make_cylinder(GeomCylinder& self, PyObject* space, Radius radius, Length length) {
    adopt_geom(self, dCreateCylinder(space_for_new_geom(space), radius.value, length.value), cylinder_rules);
}

void init_cylinder(GeomCylinder& self, PyObject* space, Radius, Length) { init_geom(self, space, true); }

void set_params(GeomObject& self, Radius radius, Length length) {
    dGeomCylinderSetParams(self.changeable_handle(), radius.value, length.value);
}

using M = MethodsOf<GeomCylinder>;

PyMethodDef cylinder_methods[] = {
    M::method<"setParams", set_params, "radius", "length">(
        "setParams(radius, length)\n\nSet the radius and the length of the cylinder.\n\n"
        "@param radius: Radius\n@type radius: float\n@param length: Length\n@type length: float"),
    M::method<"getParams", GetPair<&dGeomCylinderGetParams>::call>(
        "getParams() -> (radius, length)\n\nReturn the radius and the length of the cylinder."),
    {nullptr, nullptr, 0, nullptr},
};

using Steps = ConstructorSteps<GeomCylinder, make_cylinder, init_cylinder, optional("space", Default::none),
                               optional("radius", Default::half), optional("length", Default::one_float)>;

}  // namespace

template <>
const StepFunction GeomCylinder::create = Steps::create;
template <>
const StepFunction GeomCylinder::init = Steps::init;
template <>
PyTypeObject GeomCylinder::type = geom_kind_type<GeomCylinder>(
    "Cylinder geometry.\n\nThis class represents a cylinder with flat ends, aligned along the\n"
    "local Z axis and centred at the origin.\n\n"
    "Constructor::\n\n  GeomCylinder(space=None, radius=0.5, length=1.0)\n",
    cylinder_methods, cylinder_rules);

}  // namespace kavrel

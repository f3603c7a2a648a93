// The cylinder: flat ends, aligned along its local z axis and centred at the
// origin; a radius and a length, refused as a capsule's are (a ray along the
// axis of a thinner one leaves the engine no direction for its normal).
#include "collision/geom.h"
#include "module/guards.h"

namespace kavrel {

namespace {

using Radius = PositiveAtLeast<least_radius>;

void make_cylinder(GeomCylinder& self, PyObject* space, Radius radius, Positive length) {
    adopt_geom(self, dCreateCylinder(space_for_new_geom(space), radius.value, length.value), placeable_solid);
}

void init_cylinder(GeomCylinder& self, PyObject* space, Radius, Positive) { init_geom(self, space, true); }

void set_params(GeomObject& self, Radius radius, Positive length) {
    dGeomCylinderSetParams(self.changeable_handle(), radius.value, length.value);
}

Ref get_params(GeomObject& self) {
    dReal r, l;
    dGeomCylinderGetParams(self.handle(), &r, &l);
    Ref radius = to_python(r), length = to_python(l);
    return Ref::check(PyTuple_Pack(2, radius.get(), length.get()));
}

using M = MethodsOf<GeomCylinder>;

PyMethodDef cylinder_methods[] = {
    M::method<"setParams", set_params, "radius", "length">(
        "setParams(radius, length)\n\nSet the radius and the length of the cylinder.\n\n"
        "@param radius: Radius\n@type radius: float\n@param length: Length\n@type length: float"),
    M::method<"getParams", get_params>(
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
PyTypeObject GeomCylinder::type = type_of<GeomCylinder>(
    "Cylinder geometry.\n\nThis class represents a cylinder with flat ends, aligned along the\n"
    "local Z axis and centred at the origin.\n\n"
    "Constructor::\n\n  GeomCylinder(space=None, radius=0.5, length=1.0)\n",
    cylinder_methods);

}  // namespace kavrel

// The five primitive geoms: each kind is its creation (keywords, defaults,
// the engine's create call) and the table of its engine calls.  Sizes are
// refused outside the engine's domains: it ends the process on a radius or
// length that is not a positive number.
#include <cmath>

#include "collision/geom.h"
#include "module/guards.h"

namespace kavrel {

namespace {

// A ray through a thinner sphere, or along the axis of a thinner capsule,
// leaves the engine no direction for its normal.
using Radius = PositiveAtLeast<least_radius>;

// A creation step checks its sizes after its space, as a parameter kind
// would before it.
template <class Kind>
double checked(PyObject* value, const char* name) {
    double number = to_number(value);
    // Kind::check raises with the argument's name in the message, so the number is returned only
    // once it lies in the kind's domain.
    Kind::check(number, name);
    return number;
}

// Reads three box sides and holds all of them to one rule, which the caller picks: creation lets a
// side be zero, the setter does not. With (1, 0, 2), make_box goes on to the engine, while
// set_lengths raises ValueError and leaves the box as it was.
Vector lengths_of(PyObject* value, bool zero_allowed) {
    Vector v = to_vector(value);
    for (double l : v.v) {
        // The isfinite test is what catches NaN: for a NaN both l < 0 and l == 0 are false, so
        // without it the value would pass on to the engine.
        if (!std::isfinite(l) || l < 0 || (l == 0 && !zero_allowed)) {
            raise(PyExc_ValueError, zero_allowed ? "lengths must be numbers, none negative" : "lengths must be positive numbers");
        }
    }
    return v;
}



// ---------------------------------------------------------------- sphere

void make_sphere(GeomSphere& self, PyObject* space, PyObject* radius) {
    dSpaceID s = space_for_new_geom(space);
    // The radius is checked while the arguments of dCreateSphere are evaluated, so a refusal comes
    // before there is an engine sphere that would have to be destroyed.
    adopt_geom(self, dCreateSphere(s, checked<Radius>(radius, "radius")), placeable_solid);
}

// Radius as a parameter type brings the same bound as checked<Radius> in make_sphere, so the value
// needs no further test here.
void set_radius(GeomObject& self, Radius radius) { dGeomSphereSetRadius(self.changeable_handle(), radius.value); }

// ---------------------------------------------------------------- box

void make_box(GeomBox& self, PyObject* space, PyObject* lengths) {
    // Taken in a statement of its own: C++ leaves the order in which a call's arguments are
    // evaluated open, and this way an error in the space is always reported ahead of one in the
    // lengths.
    dSpaceID s = space_for_new_geom(space);
    Vector l = lengths_of(lengths, true);
    adopt_geom(self, dCreateBox(s, l.v[0], l.v[1], l.v[2]), placeable_solid);
}

// Stricter than creation: a box may be made with a side of zero, but cannot be given one later.
// The lengths are checked before the engine is called, so the three sides change together or not
// at all.
void set_lengths(GeomObject& self, PyObject* lengths) {
    Vector l = lengths_of(lengths, false);
    dGeomBoxSetLengths(self.changeable_handle(), l.v[0], l.v[1], l.v[2]);
}

// ---------------------------------------------------------------- plane

}  // namespace

// A plane is not placed and has no bounds: the engine keeps it where its
// equation says.
const GeomRules plane_rules{false, "plane", false, false, nullptr, nullptr};

namespace {

void make_plane(GeomPlane& self, PyObject* space, PyObject* normal, PyObject* dist) {
    dSpaceID s = space_for_new_geom(space);
    Vector n = to_vector(normal);
    // Creation receives raw Python objects, so the test that FiniteVector stands for in
    // set_plane_params is made by hand here.
    if (!all_finite(n.v, 3)) raise(PyExc_ValueError, "normal must be finite");
    double d = checked<Finite>(dist, "dist");
    adopt_geom(self, dCreatePlane(s, n.v[0], n.v[1], n.v[2], d), plane_rules);
}

// The engine normalises the normal; a NaN in the equation would reach
// every contact with the plane.
void set_plane_params(GeomObject& self, FiniteVector normal, Finite dist) {
    dGeomPlaneSetParams(self.changeable_handle(), normal.v[0], normal.v[1], normal.v[2], dist.value);
}

// Returns what the engine holds, which need not be what was passed in: it scales the whole
// equation to a unit normal. A plane set with normal (0, 0, 2) and dist 4 is z = 2, and comes back
// as ((0, 0, 1), 2).
Ref get_plane_params(GeomObject& self) {
    dVector4 p;
    dGeomPlaneGetParams(self.handle(), p);
    Ref normal = tuple_of(p, 3);
    Ref dist = to_python(p[3]);
    // PyTuple_Pack takes its own reference to each item, so the two Refs can release theirs on
    // return.
    return Ref::check(PyTuple_Pack(2, normal.get(), dist.get()));
}

// ---------------------------------------------------------------- capped cylinder

void make_capsule(GeomCCylinder& self, PyObject* space, PyObject* radius, PyObject* length) {
    dSpaceID s = space_for_new_geom(space);
    // Radius and length are read in separate statements, so a call that is wrong in both reports
    // the radius.
    double r = checked<Radius>(radius, "radius");
    double l = checked<Positive>(length, "length");
    adopt_geom(self, dCreateCapsule(s, r, l), placeable_solid);
}

void set_capsule_params(GeomObject& self, Radius radius, Positive length) {
    dGeomCapsuleSetParams(self.changeable_handle(), radius.value, length.value);
}

// ---------------------------------------------------------------- ray

}  // namespace

// A ray is placed by set(), not as the other geoms are (a subclass may
// still place it: the engine can).
const GeomRules ray_rules{false, "ray", true, true, nullptr, nullptr};

namespace {

void make_ray(GeomRay& self, PyObject* space, PyObject* rlen) {
    dSpaceID s = space_for_new_geom(space);
    adopt_geom(self, dCreateRay(s, checked<Finite>(rlen, "rlen")), ray_rules);
    // The engine's new ray points along z.
    self.extra.given[0] = self.extra.given[1] = 0;
    // Completes (0, 0, 1), which get_ray compares with the engine's direction: get() on a new ray
    // then finds the two equal.
    self.extra.given[2] = 1;
}

void set_ray_length(GeomObject& self, Finite rlen) { dGeomRaySetLength(self.changeable_handle(), rlen.value); }

void set_ray(GeomRay& self, FiniteVector p, FiniteVector u) {
    dGeomID g = self.changeable_handle();
    // A copy is brought into range for the engine, so that u stays exactly as the caller gave it
    // for the record made at the end.
    FiniteVector direction = u;
    // The engine normalises the direction.
    if (!into_engine_range(direction.v, 3)) raise(PyExc_ValueError, "u must not be the zero vector");
    dGeomRaySet(g, p.v[0], p.v[1], p.v[2], direction.v[0], direction.v[1], direction.v[2]);
    // Recorded last: a refused vector raises before this, and the old ray keeps the direction that
    // belongs to it.
    std::copy_n(u.v, 3, self.extra.given);
}

// The direction as given, as long as it is the ray's (the engine keeps it
// normalised, and a subclass that places the ray may turn it).
Ref get_ray(GeomRay& self) {
    dVector3 start, dir;
    dGeomRayGet(self.handle(), start, dir);
    dVector3 given;
    // The comparison needs a unit vector, so a copy is normalised and the stored direction keeps
    // its length.
    std::copy_n(self.extra.given, 3, given);
    bool same = make_unit(given);
    // Each component is compared on its own, with room for rounding. After set(p, (0, 0, 5)) the
    // engine holds (0, 0, 1), the copy becomes (0, 0, 1) too, and (0, 0, 5) is returned. If the
    // ray has since been turned to point along x, the first component differs by 1 and the
    // engine's (1, 0, 0) is returned instead.
    for (int i = 0; i < 3; ++i) same = same && std::fabs(given[i] - dir[i]) <= 1e-12;
    Ref p = tuple_of(start, 3);
    Ref u = tuple_of(same ? self.extra.given : dir, 3);
    return Ref::check(PyTuple_Pack(2, p.get(), u.get()));
}

// Shared by the four solid and plane tables; the ray has no pointDepth. For a sphere of radius 1,
// a point 0.25 from the centre has depth 0.75, and one at distance 3 has depth -2.
constexpr const char* depth_doc =
    "pointDepth(p) -> float\n\nReturn the depth of the point p in the geom. Points inside\n"
    "the geom will have positive depth, points outside it will have\n"
    "negative depth, and points on the surface will have zero\n"
    "depth.\n\n@param p: Point\n@type p: 3-sequence of floats";

using Sphere = MethodsOf<GeomSphere>;

// The strings after each function are its argument names, in the order of its parameters after
// self. The null entry must stay last: Python reads the table up to it.
PyMethodDef sphere_methods[] = {
    Sphere::method<"setRadius", set_radius, "radius">(
        "setRadius(radius)\n\nSet the radius of the sphere.\n\n@param radius: New radius\n@type radius: float"),
    Sphere::method<"getRadius", Engine<&dGeomSphereGetRadius>::call>(
        "getRadius() -> float\n\nReturn the radius of the sphere."),
    Sphere::method<"pointDepth", MapToNumber<&dGeomSpherePointDepth>::call, "p">(depth_doc),
    {nullptr, nullptr, 0, nullptr},
};

using Box = MethodsOf<GeomBox>;

PyMethodDef box_methods[] = {
    Box::method<"setLengths", set_lengths, "lengths">(nullptr),
    Box::method<"getLengths", GetVector<&dGeomBoxGetLengths>::call>(nullptr),
    Box::method<"pointDepth", MapToNumber<&dGeomBoxPointDepth>::call, "p">(depth_doc),
    {nullptr, nullptr, 0, nullptr},
};

using Plane = MethodsOf<GeomPlane>;

// setParams takes its arguments in the order getParams returns them, so setParams(*getParams()) is
// a valid call; a change to one order needs the other changed too.
PyMethodDef plane_methods[] = {
    Plane::method<"setParams", set_plane_params, "normal", "dist">(nullptr),
    Plane::method<"getParams", get_plane_params>(nullptr),
    Plane::method<"pointDepth", MapToNumber<&dGeomPlanePointDepth>::call, "p">(depth_doc),
    {nullptr, nullptr, 0, nullptr},
};

using Capsule = MethodsOf<GeomCCylinder>;

PyMethodDef capsule_methods[] = {
    Capsule::method<"setParams", set_capsule_params, "radius", "length">(nullptr),
    Capsule::method<"getParams", GetPair<&dGeomCapsuleGetParams>::call>(nullptr),
    Capsule::method<"pointDepth", MapToNumber<&dGeomCapsulePointDepth>::call, "p">(depth_doc),
    {nullptr, nullptr, 0, nullptr},
};

using Ray = MethodsOf<GeomRay>;

// get returns (p, u) in the order set takes them.
PyMethodDef ray_methods[] = {
    Ray::method<"setLength", set_ray_length, "rlen">(nullptr),
    Ray::method<"getLength", Engine<&dGeomRayGetLength>::call>(nullptr),
    Ray::method<"set", set_ray, "p", "u">(nullptr),
    Ray::method<"get", get_ray>(nullptr),
    {nullptr, nullptr, 0, nullptr},
};

// The second construction step gets the same arguments as the first. The sizes are left unnamed
// because the make function has already applied them, but they must stay in the signature:
// ConstructorSteps drives both steps from one list of keywords.
void init_sphere(GeomSphere& self, PyObject* space, PyObject*) { init_geom(self, space, true); }
void init_box(GeomBox& self, PyObject* space, PyObject*) { init_geom(self, space, true); }
void init_plane(GeomPlane& self, PyObject* space, PyObject*, PyObject*) { init_geom(self, space, false); }
void init_capsule(GeomCCylinder& self, PyObject* space, PyObject*, PyObject*) { init_geom(self, space, true); }
void init_ray(GeomRay& self, PyObject* space, PyObject*) { init_geom(self, space, true); }

}  // namespace

using GeomSphereSteps = ConstructorSteps<GeomSphere, make_sphere, init_sphere,
    optional("space", Default::none), optional("radius", Default::one_float)>;
// These specialisations stand outside the unnamed namespace because C++ wants them in a namespace
// that encloses the template.
template <>
const StepFunction GeomSphere::create = GeomSphereSteps::create;
template <>
const StepFunction GeomSphere::init = GeomSphereSteps::init;
// The defaults in the help text are written by hand; the ones that apply are in the Steps alias
// above, so both must be changed together.
template <>
PyTypeObject GeomSphere::type = geom_kind_type<GeomSphere>(
    "Sphere geometry.\n\nThis class represents a sphere centered at the origin.\n\n"
    "Constructor::\n\n  GeomSphere(space=None, radius=1.0)\n",
    sphere_methods, placeable_solid);

using GeomBoxSteps = ConstructorSteps<GeomBox, make_box, init_box,
    optional("space", Default::none), optional("lengths", Default::unit_lengths)>;
template <>
const StepFunction GeomBox::create = GeomBoxSteps::create;
template <>
const StepFunction GeomBox::init = GeomBoxSteps::init;
template <>
PyTypeObject GeomBox::type = geom_kind_type<GeomBox>(
    "Box geometry.\n\nThis class represents a box centered at the origin.\n\n"
    "Constructor::\n\n  GeomBox(space=None, lengths=(1.0, 1.0, 1.0))\n",
    box_methods, placeable_solid);

using GeomPlaneSteps = ConstructorSteps<GeomPlane, make_plane, init_plane,
    optional("space", Default::none), optional("normal", Default::z_axis), optional("dist", Default::zero)>;
template <>
const StepFunction GeomPlane::create = GeomPlaneSteps::create;
template <>
const StepFunction GeomPlane::init = GeomPlaneSteps::init;
// Takes the same plane_rules that make_plane hands to adopt_geom. The defaults give the plane z =
// 0; with dist 2 it would be z = 2.
template <>
PyTypeObject GeomPlane::type = geom_kind_type<GeomPlane>(
    "Plane geometry.\n\nThis class represents an infinite plane. The plane equation is:\n"
    "n.x*x + n.y*y + n.z*z = dist\n\n"
    "This object can't be attached to a body.\n"
    "If you call getBody() on this object it always returns environment.\n\n"
    "Constructor::\n\n  GeomPlane(space=None, normal=(0,0,1), dist=0)\n",
    plane_methods, plane_rules);

using GeomCCylinderSteps = ConstructorSteps<GeomCCylinder, make_capsule, init_capsule,
    optional("space", Default::none), optional("radius", Default::half), optional("length", Default::one_float)>;
template <>
const StepFunction GeomCCylinder::create = GeomCCylinderSteps::create;
template <>
const StepFunction GeomCCylinder::init = GeomCCylinderSteps::init;
// With the defaults the whole solid is 2 long, the length of 1 plus a cap of 0.5 at each end, and
// so reaches from z = -1 to z = 1.
template <>
PyTypeObject GeomCCylinder::type = geom_kind_type<GeomCCylinder>(
    "Capped cylinder geometry.\n\nThis class represents a capped cylinder aligned along the local Z axis\n"
    "and centered at the origin.\n\n"
    "Constructor::\n\n  GeomCCylinder(space=None, radius=0.5, length=1.0)\n\n"
    "The length parameter does not include the caps.\n",
    capsule_methods, placeable_solid);

using GeomRaySteps = ConstructorSteps<GeomRay, make_ray, init_ray,
    optional("space", Default::none), optional("rlen", Default::one_float)>;
template <>
const StepFunction GeomRay::create = GeomRaySteps::create;
template <>
const StepFunction GeomRay::init = GeomRaySteps::init;
// With the defaults the ray runs from the origin to (0, 0, 1).
template <>
PyTypeObject GeomRay::type = geom_kind_type<GeomRay>(
    "Ray object.\n\nA ray is different from all the other geom classes in that it does\n"
    "not represent a solid object. It is an infinitely thin line that\n"
    "starts from the geom's position and extends in the direction of\n"
    "the geom's local Z-axis.\n\n"
    "Constructor::\n\n  GeomRay(space=None, rlen=1.0)\n",
    ray_methods, ray_rules);

}  // namespace kavrel

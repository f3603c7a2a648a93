// Contact: one contact point and the surface parameters of the contact joint
// made from it.
//
// A Contact keeps its mode bits in the module's numbering, which this engine
// release changed (it added MotionN, moving Slip1, Slip2 and Approx1);
// engine_contact() translates them for the contact joint.
#include <cfloat>

#include "contacts/contact.h"

namespace kavrel {

// Keeps a dContact inside a Python object and lets scripts read and write its fields through the
// method table. The setters for the surface and the geometry write straight into the record
// without judging the values; engine_surface() and check_contact_geom() do that later, when a
// joint is made from the record. Mode bits stay in the module's numbering until engine_contact()
// translates a copy, and module_contact() goes the other way. The pointer below must be set before
// a geom other than None is passed to setContactGeomParams.
dGeomID (*geom_handle)(PyObject* geom);

namespace {

void make_contact(Contact& self) {
    // Zeroes everything, the normal included, so a joint made before the geometry is filled in is
    // created disabled: check_contact_geom() returns false for a zero normal.
    self.contact_record = dContact{};
    // Looked up in the module rather than taken from dContactBounce, because the record holds the
    // module's numbering.
    Ref mode = module_name("ContactBounce");
    self.contact_record.surface.mode = to_integer(mode.get());
    // Passes engine_surface(), which only refuses a negative or NaN friction and holds mu to no
    // upper limit. mu2 stays 0 and counts only once the mode has dContactMu2.
    self.contact_record.surface.mu = DBL_MAX;
    self.contact_record.surface.bounce = 0.1;
}

// A member of the surface parameters, read and written as it is.
template <auto Member>
struct Surface;
// T is deduced from the member pointer, so the same pair of functions serves the integer mode and
// the floating-point parameters.
template <class T, T dSurfaceParameters::*Member>
struct Surface<Member> {
    static T get(Contact& self) { return self.contact_record.surface.*Member; }
    static void set(Contact& self, T value) { self.contact_record.surface.*Member = value; }
};

Ref contact_geom_params(Contact& self) {
    const dContactGeom& g = self.contact_record.geom;
    Ref pos = tuple_of(g.pos, 3), normal = tuple_of(g.normal, 3), depth = to_python(g.depth);
    // The record holds engine ids, not references to the geom objects, so the objects are looked
    // up again on each call.
    Ref geom1 = registered_object(g.g1);
    Ref geom2 = registered_object(g.g2);
    return Ref::check(PyTuple_Pack(5, pos.get(), normal.get(), depth.get(), geom1.get(), geom2.get()));
}

// None gives a null id, which stands for no geom on that side.
dGeomID handle_of(PyObject* geom) {
    if (equals_none(geom)) return nullptr;
    return geom_handle(geom);
}

// Each item is stored as it is converted.
void set_contact_geom_params(Contact& self, PyObject* pos, PyObject* normal, PyObject* depth, PyObject* g1,
                             PyObject* g2) {
    dContactGeom& g = self.contact_record.geom;
    // Each pair holds a pointer into the record, as the array decays, so writing through target
    // changes the contact itself.
    for (auto [source, target] : {std::pair{pos, g.pos}, std::pair{normal, g.normal}}) {
        for (int i = 0; i < 3; ++i) {
            Ref index = to_python(i);
            // Only indexes 0 to 2 are asked for, so extra items are ignored. If a normal has just
            // two items, the call fails with pos and the first two normal components already
            // replaced, while the third, the depth and the geoms keep their old values.
            Ref item = Ref::check(PyObject_GetItem(source, index.get()));
            target[i] = to_number(item.get());
        }
    }
    g.depth = to_number(depth);
    // Geoms left out of the call arrive as None, so setting only pos, normal and depth clears the
    // ids stored earlier.
    g.g1 = handle_of(g1);
    g.g2 = handle_of(g2);
}

void set_combine(Contact& self, ParsedInt friction, ParsedInt others) {
    // Both rules are checked before either is stored, so a refusal leaves the old pair in place.
    // The bounds are the first and last values of Combine: a rule added after combine_geometric
    // needs a new upper bound here.
    for (int rule : {friction.value, others.value}) {
        if (rule < combine_none || rule > combine_geometric) {
            raise(PyExc_ValueError, "a combine rule must be CombineNone, CombineMax, CombineMin, CombineMean or "
                                    "CombineGeometricMean, not %d", rule);
        }
    }
    // The casts lose nothing after the range check; without it 256 would wrap to 0 and pass for
    // combine_none.
    self.combine = {static_cast<unsigned char>(friction.value), static_cast<unsigned char>(others.value)};
}

Ref get_combine(Contact& self) {
    Ref friction = to_python(self.combine.friction), others = to_python(self.combine.others);
    return Ref::check(PyTuple_Pack(2, friction.get(), others.get()));
}

using M = MethodsOf<Contact>;
using dS = dSurfaceParameters;

// fdir1 has no method here, and engine_surface() clears its mode bit.
PyMethodDef contact_methods[] = {
    M::method<"setMode", Surface<&dS::mode>::set, "m">(nullptr),
    M::method<"getMode", Surface<&dS::mode>::get>(nullptr),
    M::method<"setMu", Surface<&dS::mu>::set, "mu">(nullptr),
    M::method<"getMu", Surface<&dS::mu>::get>(nullptr),
    M::method<"setMu2", Surface<&dS::mu2>::set, "mu">(nullptr),
    M::method<"getMu2", Surface<&dS::mu2>::get>(nullptr),
    M::method<"setBounce", Surface<&dS::bounce>::set, "b">(nullptr),
    M::method<"getBounce", Surface<&dS::bounce>::get>(nullptr),
    M::method<"setBounceVel", Surface<&dS::bounce_vel>::set, "bv">(nullptr),
    M::method<"getBounceVel", Surface<&dS::bounce_vel>::get>(nullptr),
    M::method<"setSoftERP", Surface<&dS::soft_erp>::set, "erp">(nullptr),
    M::method<"getSoftERP", Surface<&dS::soft_erp>::get>(nullptr),
    M::method<"setSoftCFM", Surface<&dS::soft_cfm>::set, "cfm">(nullptr),
    M::method<"getSoftCFM", Surface<&dS::soft_cfm>::get>(nullptr),
    M::method<"setMotion1", Surface<&dS::motion1>::set, "m">(nullptr),
    M::method<"getMotion1", Surface<&dS::motion1>::get>(nullptr),
    M::method<"setMotion2", Surface<&dS::motion2>::set, "m">(nullptr),
    M::method<"getMotion2", Surface<&dS::motion2>::get>(nullptr),
    M::method<"setSlip1", Surface<&dS::slip1>::set, "s">(nullptr),
    M::method<"getSlip1", Surface<&dS::slip1>::get>(nullptr),
    M::method<"setSlip2", Surface<&dS::slip2>::set, "s">(nullptr),
    M::method<"getSlip2", Surface<&dS::slip2>::get>(nullptr),
    M::method<"setCombine", set_combine, "friction", optional("others", Default::zero)>(
        "setCombine(friction, others=CombineNone)\n\nAs the template of Space.makeContactJoints(), combine the two geoms'\n"
        "materials (GeomObject.setMaterial(); this contact's values for a geom\n"
        "without one) into each contact's surface: friction is the rule for mu\n"
        "and mu2, others the rule for the bounce and its velocity, the soft ERP\n"
        "and CFM and the slips; each one of CombineNone (this contact's own\n"
        "values), CombineMax, CombineMin, CombineMean, CombineGeometricMean.\n"
        "The mode bits of both materials are added to this contact's."),
    M::method<"getCombine", get_combine>(
        "getCombine() -> (friction, others)\n\nThe combine rules (see setCombine())."),
    M::method<"getContactGeomParams", contact_geom_params>(
        "getContactGeomParams() -> (pos, normal, depth, geom1, geom2)\n\n"
        "Get the ContactGeom structure of the contact.\n\n"
        "The return value is a tuple (pos, normal, depth, geom1, geom2)\n"
        "where pos and normal are 3-tuples of floats and depth is a single\n"
        "float. geom1 and geom2 are the Geom objects of the geoms in contact."),
    M::method<"setContactGeomParams", set_contact_geom_params, "pos", "normal", "depth",
              optional("g1", Default::none), optional("g2", Default::none)>(
        "setContactGeomParams(pos, normal, depth, geom1=None, geom2=None)\n\n"
        "Set the ContactGeom structure of the contact.\n\n"
        "@param pos:  Contact position, in global coordinates\n"
        "@type pos: 3-sequence of floats\n"
        "@param normal: Unit length normal vector\n@type normal: 3-sequence of floats\n"
        "@param depth: Depth to which the two bodies inter-penetrate each other\n"
        "@type depth: float\n@param geom1: Geometry object 1 that collided\n@type geom1: Geom\n"
        "@param geom2: Geometry object 2 that collided\n@type geom2: Geom"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Works on a copy and leaves the caller's record alone. The type does not tell which numbering a
// record is in, so translate it exactly once.
dContact engine_contact(const dContact& record) noexcept {
    // Bits the two numberings share, and the three that moved.
    constexpr int shared = dContactMu2 | dContactFDir1 | dContactBounce | dContactSoftERP | dContactSoftCFM |
                           dContactMotion1 | dContactMotion2;
    int mode = record.surface.mode;
    dContact engine = record;
    // The & binds tighter than ?:, so each test picks one bit. A mode of 0x180 becomes
    // dContactSlip1 | dContactSlip2, and a bit named in neither group is dropped.
    engine.surface.mode = (mode & shared) | (mode & 0x080 ? dContactSlip1 : 0) | (mode & 0x100 ? dContactSlip2 : 0) |
                          (mode & 0x1000 ? dContactApprox1_1 : 0) | (mode & 0x2000 ? dContactApprox1_2 : 0);
    return engine;
}

// The inverse of engine_contact() for the bits both name. The two lists must change together, or a
// bit known to one side only is lost on the way there and back.
dContact module_contact(const dContact& engine) noexcept {
    constexpr int shared = dContactMu2 | dContactFDir1 | dContactBounce | dContactSoftERP | dContactSoftCFM |
                           dContactMotion1 | dContactMotion2;
    int mode = engine.surface.mode;
    dContact record = engine;
    // dContactSlip2 comes back as 0x100, for example, whatever its value in the engine. Engine
    // bits without a place in the module's numbering, such as MotionN, are left out.
    record.surface.mode = (mode & shared) | (mode & dContactSlip1 ? 0x080 : 0) | (mode & dContactSlip2 ? 0x100 : 0) |
                          (mode & dContactApprox1_1 ? 0x1000 : 0) | (mode & dContactApprox1_2 ? 0x2000 : 0);
    return record;
}

// The defaults are set in __new__, so they are there before any __init__ runs.
const StepFunction Contact::create = Step<Contact, "__new__", make_contact>::run;

PyTypeObject Contact::type = type_of<Contact>(
    "This class represents a contact between two bodies in one point.\n\n"
    "A Contact object stores all the input parameters for a ContactJoint.\n"
    "This class wraps the ODE dContact structure which has 3 components::\n\n"
    " struct dContact {\n"
    "   dSurfaceParameters surface;\n"
    "   dContactGeom geom;\n"
    "   dVector3 fdir1;\n"
    " };\n\n"
    "This wrapper class provides methods to get and set the items of those\n"
    "structures.\n",
    contact_methods);

}  // namespace kavrel

// Mass: total mass, centre of gravity and inertia tensor in the body frame.
// All mass arithmetic is the engine's; this file only marshals the record.
#include "dynamics/mass.h"

#include "module/attributes.h"

namespace kavrel {

namespace {


// Guards the two cylinder setters, whose direction goes to the engine as an axis number. It raises
// ValueError, so a caller gets past it only with 1, 2 or 3: 0 and 4 both stop here.
void check_direction(int direction) {
    if (direction < 1 || direction > 3) {
        raise(PyExc_ValueError, "direction must be 1, 2 or 3 (the x, y or z axis), not %d", direction);
    }
}

// The direction is checked first, so a refused call leaves the mass record as it was. The engine
// takes the radius before the length, and the length leaves out the two caps: r=1 and h=2 describe
// a solid 4 long.
void set_capped_cylinder(Mass& self, double density, int direction, double r, double h) {
    check_direction(direction);
    dMassSetCapsule(&self.mass_record, density, direction, r, h);
}

// Same order as for the capped cylinder, but h is the whole length here: r=1 and h=2 give a solid
// 2 long.
void set_cylinder(Mass& self, double density, int direction, double r, double h) {
    check_direction(direction);
    dMassSetCylinder(&self.mass_record, density, direction, r, h);
}

// The engine adds masses and inertia tensors and weights the centres by mass, changing only self.
// Mass 1 centred at x=0 plus mass 3 centred at x=4 gives mass 4 centred at x=3. Both records must
// be expressed in the same body frame.
void add(Mass& self, Mass& b) { dMassAdd(&self.mass_record, &b.mass_record); }

// The type test has to come first: the comparison is defined only for str objects. It sets no
// Python error on a mismatch, so callers can try one name after another.
bool is_named(PyObject* name, const char* text) {
    return PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, text) == 0;
}

// For code running inside a guard, which turns the C++ exception into a Python error. The %U
// format needs `name` to be a str object.
[[noreturn]] void raise_no_attribute(PyObject* name) {
    raise(PyExc_AttributeError, "Mass object has no attribute '%U'", name);
}

// The engine stores the tensor as three rows of four values, the fourth being padding, so the rows
// start at I[0], I[4] and I[8]. Row 1 is I[4], I[5], I[6], and I[7] is skipped. PyTuple_Pack takes
// its own references, so the local ones are released as usual.
Ref inertia_rows(const dMass& m) {
    Ref rows[3];
    for (int r = 0; r < 3; ++r) rows[r] = tuple_of(&m.I[4 * r], 3);
    return Ref::check(PyTuple_Pack(3, rows[0].get(), rows[1].get(), rows[2].get()));
}

// Each read builds new Python objects from the record, so a tuple obtained earlier does not follow
// later changes to the mass. An unknown name is reported by a set Python error and an empty Ref,
// not by a throw.
Ref missing_attribute(Mass& self, AttributeName name) {
    const dMass& m = self.mass_record;
    if (is_named(name.text, "mass")) return to_python(m.mass);
    if (is_named(name.text, "c")) return tuple_of(m.c, 3);
    if (is_named(name.text, "I")) return inertia_rows(m);
    set_error(PyExc_AttributeError, "Mass object has no attribute '%U'", name.text);
    return Ref();
}

// Type slot for assignment and deletion: 0 means done, -1 means a Python error is set. No C++
// exception may leave it, hence the guard around the part that can throw.
int setattro(PyObject* self, PyObject* name, PyObject* value) noexcept {
    if (!attribute_name_ok(name)) return -1;
    // A null value is how Python asks for a deletion. It is handled before the branches below,
    // which would otherwise pass null to adjust() as an argument.
    if (value == nullptr) return PyObject_GenericSetAttr(self, name, nullptr);
    return guarded_status(site_of<Mass, "__setattr__">, [&] {
        // With the engine's own adjust, the inertia scales with the mass and the centre stays:
        // going from mass 2 to 6 turns an I11 of 4 into 12.
        if (is_named(name, "mass")) {
            // Through the attribute, so that a subclass's adjust() is honoured.
            call_method(self, "adjust", value);
        } else if (is_named(name, "c") || is_named(name, "I")) {
            raise(PyExc_AttributeError, "Use the setParameter() method to change %U", name);
        } else {
            // Python subclasses inherit this slot, so their instances refuse new attributes too,
            // unless they define their own __setattr__.
            raise_no_attribute(name);
        }
    });
}

// a + b adds b into a and yields a itself.
PyObject* nb_add(PyObject* a, PyObject* b) noexcept {
    return guarded(site_of<Mass, "__add__">, [&] {
        // Checked before add() is looked up, so a wrong right-hand operand raises with the left
        // one unchanged.
        instance_argument<Mass>(b, "b");
        // Called by name, so a subclass that overrides add() changes what + does as well.
        call_method(a, "add", b);
        return Ref::own(a);
    });
}

PyObject* str(PyObject* self) noexcept {
    return guarded(site_of<Mass, "__str__">, [&] {
        const dMass& m = self_of<Mass>(self).mass_record;
        // The order must match the placeholders of the format below. With rows of four, the
        // diagonal is at 0, 5 and 10, and I12, I13, I23 are at 1, 2 and 6. The lower triangle is
        // left out because an inertia tensor is symmetric.
        const double values[10] = {m.mass,    m.c[0],    m.c[1],    m.c[2],    m.I[0],
                                   m.I[5],    m.I[10],   m.I[1],    m.I[2],    m.I[6]};
        Ref texts = Ref::check(PyTuple_New(10));
        for (int i = 0; i < 10; ++i) {
            Ref number = to_python(values[i]);
            // The tuple takes over the new string's reference. If a conversion fails midway,
            // releasing the tuple also releases the strings stored so far, and its unfilled slots
            // are null, which is allowed.
            PyTuple_SET_ITEM(texts.get(), i,
                             require(PyObject_Str(number.get())));
        }
        // Ten placeholders for the ten texts: Python's % formatting raises TypeError if the two
        // counts differ.
        Ref format = Ref::check(PyUnicode_FromString(
            "Mass=%s\nCg=(%s, %s, %s)\nI11=%s I22=%s I33=%s\nI12=%s I13=%s I23=%s"));
        return Ref::check(PyUnicode_Format(format.get(), texts.get()));
    });
}

// Run by __new__, so the record is initialised even when a subclass never calls the base __init__.
void make_zero(Mass& self) { dMassSetZero(&self.mass_record); }

using M = MethodsOf<Mass>;

// The shape setters and setParameters overwrite the whole record, so adjust, translate and add
// belong after them. For example, setBox(2, 1, 1, 1) gives mass 2, and adjust(6) then triples mass
// and inertia. The null entry ends the table and must stay last.
PyMethodDef methods[] = {
    M::method<"setZero", Engine<&dMassSetZero>::call>(
        "setZero()\n\nSet all the mass parameters to zero."),
    M::method<"setParameters", Engine<&dMassSetParameters>::call, "mass", "cgx", "cgy", "cgz", "I11",
           "I22", "I33", "I12", "I13", "I23">(
        "setParameters(mass, cgx, cgy, cgz, I11, I22, I33, I12, I13, I23)\n\n"
        "Set the mass parameters to the given values.\n\n"
        "@param mass: Total mass of the body.\n@param cgx: Center of gravity position in the body frame (x component).\n"
        "@param cgy: Center of gravity position in the body frame (y component).\n"
        "@param cgz: Center of gravity position in the body frame (z component).\n"
        "@param I11: Inertia tensor\n@param I22: Inertia tensor\n@param I33: Inertia tensor\n"
        "@param I12: Inertia tensor\n@param I13: Inertia tensor\n@param I23: Inertia tensor\n"
        "@type mass: float\n@type cgx: float\n@type cgy: float\n@type cgz: float\n"
        "@type I11: float\n@type I22: float\n@type I33: float\n"
        "@type I12: float\n@type I13: float\n@type I23: float"),
    M::method<"setSphere", Engine<&dMassSetSphere>::call, "density", "radius">(
        "setSphere(density, radius)\n\nSet the mass parameters to represent a sphere of the given radius\n"
        "and density, with the center of mass at (0,0,0) relative to the body.\n\n"
        "@param density: The density of the sphere\n@param radius: The radius of the sphere\n"
        "@type density: float\n@type radius: float"),
    M::method<"setCappedCylinder", set_capped_cylinder, "density", "direction", "r", "h">(
        "setCappedCylinder(density, direction, r, h)\n\nSet the mass parameters to represent a capped cylinder of the\n"
        "given parameters and density, with the center of mass at\n"
        "(0,0,0) relative to the body. The radius of the cylinder (and\n"
        "the spherical cap) is r. The length of the cylinder (not\n"
        "counting the spherical cap) is h. The cylinder's long axis is\n"
        "oriented along the body's x, y or z axis according to the\n"
        "value of direction (1=x, 2=y, 3=z).\n\n"
        "@param density: The density of the cylinder\n@param direction: The direction of the cylinder (1=x axis, 2=y axis, 3=z axis)\n"
        "@param r: The radius of the cylinder\n@param h: The length of the cylinder (without the caps)\n"
        "@type density: float\n@type direction: int\n@type r: float\n@type h: float"),
    M::method<"setCylinder", set_cylinder, "density", "direction", "r", "h">(
        "setCylinder(density, direction, r, h)\n\nSet the mass parameters to represent a flat-ended cylinder of\n"
        "the given parameters and density, with the center of mass at\n"
        "(0,0,0) relative to the body. The radius of the cylinder is r.\n"
        "The length of the cylinder is h. The cylinder's long axis is\n"
        "oriented along the body's x, y or z axis according to the value\n"
        "of direction (1=x, 2=y, 3=z).\n\n"
        "@param density: The density of the cylinder\n@param direction: The direction of the cylinder (1=x axis, 2=y axis, 3=z axis)\n"
        "@param r: The radius of the cylinder\n@param h: The length of the cylinder\n"
        "@type density: float\n@type direction: int\n@type r: float\n@type h: float"),
    M::method<"setBox", Engine<&dMassSetBox>::call, "density", "lx", "ly", "lz">(
        "setBox(density, lx, ly, lz)\n\nSet the mass parameters to represent a box of the given\n"
        "dimensions and density, with the center of mass at (0,0,0)\n"
        "relative to the body. The side lengths of the box along the x,\n"
        "y and z axes are lx, ly and lz.\n\n"
        "@param density: The density of the box\n@param lx: The length along the x axis\n"
        "@param ly: The length along the y axis\n@param lz: The length along the z axis\n"
        "@type density: float\n@type lx: float\n@type ly: float\n@type lz: float"),
    M::method<"adjust", Engine<&dMassAdjust>::call, "newmass">(
        "adjust(newmass)\n\nAdjust the total mass. Given mass parameters for some object,\n"
        "adjust them so the total mass is now newmass. This is useful\n"
        "when using the setXyz() methods to set the mass parameters for\n"
        "certain objects - they take the object density, not the total\n"
        "mass.\n\n@param newmass: The new total mass\n@type newmass: float"),
    M::method<"translate", SetVector<&dMassTranslate>::call, "t">(
        "translate(t)\n\nAdjust mass parameters. Given mass parameters for some object,\n"
        "adjust them to represent the object displaced by (x,y,z)\n"
        "relative to the body frame.\n\n"
        "@param t: Translation vector (x, y, z)\n@type t: 3-tuple of floats"),
    M::method<"add", add, "b">(
        "add(b)\n\nAdd the mass b to the mass object. Masses can also be added using\n"
        "the + operator.\n\n@param b: The mass to add to this mass\n@type b: Mass"),
    M::method<"__getattr__", missing_attribute, "name">(
        "__getattr__(name)\n\nThe attributes mass, c and I, read from the mass parameters."),
    {nullptr, nullptr, 0, nullptr},
};

// With no in-place slot filled, a += b falls back to nb_add and leaves the name bound to the same
// object.
PyNumberMethods number_methods = {.nb_add = nb_add};

}  // namespace

const StepFunction Mass::create = Step<Mass, "__new__", make_zero>::run;

PyTypeObject Mass::type = [] {
    PyTypeObject type = type_of<Mass>(
        "Mass parameters of a rigid body.\n\n"
        "This class stores mass parameters of a rigid body which can be\n"
        "accessed through the following attributes:\n\n"
        " - mass: The total mass of the body (float)\n"
        " - c:    The center of gravity position in body frame (3-tuple of floats)\n"
        " - I:    The 3x3 inertia tensor in body frame (3-tuple of 3-tuples)\n\n"
        "This class wraps the dMass structure from the C API.\n\n"
        "Constructor::\n\n  Mass()\n",
        methods);
    // The type keeps this pointer, so the table has to be static and not a local of the lambda.
    type.tp_as_number = &number_methods;
    type.tp_str = str;
    type.tp_setattro = setattro;
    return type;
}();

}  // namespace kavrel

// Body: position, orientation, velocities, accumulated forces and mass of one
// engine body, plus a dict of user attributes.
//
// The engine ends the process when it cannot normalise an orientation, so
// nothing reaches it that would make it try:
// - a rotation matrix is orthonormalised here the way the engine does it (row
//   0, then row 1 made orthogonal to it, row 2 their cross product), and a
//   quaternion is scaled to order one;
// - a mass record must pass the engine's own check, have its centre at the
//   origin and an inertia whose norm and inverse norm stay within 1e100 and
//   whose condition number stays within 1e12 (the engine's implicit
//   gyroscopic update inverts the inertia in the world frame through its
//   determinant, which is lost to rounding beyond that);
// - a step is refused unless the body can take it (dynamics/step.cpp).
// Here |.| is the Frobenius norm.
#include "dynamics/body.h"

#include <cfloat>
#include <cmath>
#include <utility>

#include "dynamics/mass.h"
#include "module/engine.h"
#include "module/attributes.h"
#include "module/limits.h"

namespace kavrel {

namespace {

// R is taken by value because engine_rotation rewrites the matrix in place. The engine receives
// the corrected copy, and the caller's sequence stays as it was.
void set_rotation(Body& self, Rotation R) {
    // The handle is fetched first, so a body that is gone or may not move is reported before the
    // matrix is judged.
    dBodyID b = self.movable_handle();
    if (!engine_rotation(R.m)) {
        raise(PyExc_ValueError, "R is not a rotation: its entries must be finite and its first two rows independent");
    }
    dBodySetRotation(b, R.m);
}

// Moving a body also moves the geoms attached to it, which is why this asks for movable_handle()
// and not just handle().
void set_position(Body& self, Vector pos) {
    dBodySetPosition(self.movable_handle(), pos.v[0], pos.v[1], pos.v[2]);
}

// Follows the same path as set_rotation: check that the body may move, bring the local copy into a
// form the engine can normalise, then hand it over.
void set_quaternion(Body& self, Quaternion q) {
    dBodyID b = self.movable_handle();
    if (!engine_quaternion(q.q)) {
        raise(PyExc_ValueError, "q is not a rotation: its components must be finite and not all zero");
    }
    dBodySetQuaternion(b, q.q);
}

Rotation get_rotation(Body& self) {
    Rotation result;
    // The engine stores a rotation as three rows of four, the fourth column being padding, so 12
    // numbers are copied for a matrix of 9.
    std::copy_n(dBodyGetRotation(self.handle()), 12, result.m);
    return result;
}

Quaternion get_quaternion(Body& self) {
    Quaternion result;
    std::copy_n(dBodyGetQuaternion(self.handle()), 4, result.q);
    return result;
}

// Uses handle() and not movable_handle(), because setting the axis changes neither the position
// nor the orientation, and so moves no geom.
void set_finite_rotation_axis(Body& self, Vector a) {
    dBodyID b = self.handle();
    if (!all_finite(a.v, 3)) raise(PyExc_ValueError, "the finite rotation axis must be finite");
    // The engine normalises the axis, but a tiny one overflows its reciprocal.
    into_engine_range(a.v, 3);
    dBodySetFiniteRotationAxis(b, a.v[0], a.v[1], a.v[2]);
}

// Frobenius norms of the body-frame inertia and of its inverse, computed on
// the inertia scaled to entries of order one; false when it cannot be
// inverted.
bool inertia_norms(const dMass& mass, double& inertia, double& inverse) {
    // Both results are cleared first, so a caller that gets false never reads uninitialised
    // numbers.
    inertia = inverse = 0;
    // Dividing by the largest entry keeps the triple products of the determinant within range.
    // With moments near 1e-120 the plain determinant would be about 1e-360, which a double rounds
    // to zero, and a perfectly invertible inertia would look singular.
    double scale = 0;
    // Rows start four items apart, and the padding column is left out of the maximum.
    for (int r = 0; r < 3; ++r) scale = std::fmax(scale, max_abs(&mass.I[4 * r], 3));
    // An all-zero inertia stops here, before at() would divide by zero.
    if (!(scale > 0) || !std::isfinite(scale)) return false;
    auto at = [&](int r, int c) { return mass.I[4 * r + c] / scale; };
    // These are the entries of the adjugate in row order, that is, the inverse multiplied by the
    // determinant. The transposition is already done, so the determinant below combines row 0 of
    // the inertia with items 0, 3 and 6, the adjugate's first column.
    double cofactor[9] = {
        at(1, 1) * at(2, 2) - at(1, 2) * at(2, 1), at(0, 2) * at(2, 1) - at(0, 1) * at(2, 2),
        at(0, 1) * at(1, 2) - at(0, 2) * at(1, 1), at(1, 2) * at(2, 0) - at(1, 0) * at(2, 2),
        at(0, 0) * at(2, 2) - at(0, 2) * at(2, 0), at(0, 2) * at(1, 0) - at(0, 0) * at(1, 2),
        at(1, 0) * at(2, 1) - at(1, 1) * at(2, 0), at(0, 1) * at(2, 0) - at(0, 0) * at(2, 1),
        at(0, 0) * at(1, 1) - at(0, 1) * at(1, 0)};
    double det = at(0, 0) * cofactor[0] + at(0, 1) * cofactor[3] + at(0, 2) * cofactor[6];
    // A positive definite matrix has a positive determinant, but rounding can bring a nearly
    // singular one to zero or below. Writing the test as a negated comparison also turns away NaN.
    if (!(det > 0)) return false;
    double sum = 0, inverse_sum = 0;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) sum += at(r, c) * at(r, c);
    }
    for (double entry : cofactor) inverse_sum += entry * entry;
    // The scale is put back here: the norm grows with it and the norm of the inverse shrinks with
    // it. For an inertia of 2 times the identity, scale is 2, the scaled matrix is the identity
    // and det is 1, so inertia is 2 * sqrt(3), about 3.46, and inverse is sqrt(3) / 2, about 0.87.
    inertia = std::sqrt(sum) * scale;
    inverse = std::sqrt(inverse_sum) / det / scale;
    return true;
}

// Checks a record for a body and returns its inertia norms.
std::pair<double, double> check_body_mass(const dMass& m) {
    // This has to come first. A NaN centre would pass the comparison with DBL_EPSILON further
    // down, because every ordered comparison with NaN is false.
    if (!std::isfinite(m.mass) || !all_finite(m.c, 3) || !all_finite(m.I, 12)) {
        raise(PyExc_ValueError, "mass parameters must be finite");
    }
    if (!(m.mass > 0)) raise(PyExc_ValueError, "mass must be > 0");
    // The step multiplies by its inverse, which overflows for the smallest.
    if (!(m.mass >= least_mass.value)) raise(PyExc_ValueError, "mass must be at least %s", least_mass.text);
    // The tolerance is absolute, about 2.2e-16 for each coordinate, and does not grow with the
    // size of the body. A centre that is off by 1e-12 after a translation is therefore refused.
    if (std::fabs(m.c[0]) > DBL_EPSILON || std::fabs(m.c[1]) > DBL_EPSILON ||
        std::fabs(m.c[2]) > DBL_EPSILON) {
        raise(PyExc_ValueError, "the centre of mass must be at the body origin (translate the mass by -c)");
    }
    if (!dIsPositiveDefinite(m.I, 3)) raise(PyExc_ValueError, "inertia must be positive definite");
    // One limit serves both ends: a large inertia norm means moments that are too big, a large
    // inverse norm means moments that are too small. The negated comparisons refuse NaN along with
    // values over the limit.
    double inertia, inverse;
    if (!inertia_norms(m, inertia, inverse) || !(inertia <= inertia_limit.value) ||
        !(inverse <= inertia_limit.value)) {
        raise(PyExc_ValueError, "inertia must lie between %s and %s", least_inertia.text, inertia_limit.text);
    }
    // The product of the two norms is the condition number. In this norm the identity already
    // scores 3, not 1. Moments 1, 1 and 1e13 give an inertia norm near 1e13 and an inverse norm
    // near 1.41, so the product of about 1.4e13 is over the limit, although each norm is
    // acceptable by itself.
    if (!(inertia * inverse <= condition_limit.value)) {
        raise(PyExc_ValueError, "inertia is too ill-conditioned (moments more than %s apart)", condition_limit.text);
    }
    // The engine's own check runs last, so a record that fails one of the tests above gets the
    // more specific message.
    if (!dMassCheck(&m)) raise(PyExc_ValueError, "mass parameters are inconsistent");
    return {inertia, inverse};
}

// Installs a mass only after check_body_mass has accepted it. A refused record raises before the
// engine or the cached norms are touched, so the body keeps its former mass.
void set_mass(Body& self, Mass& mass) {
    dBodyID b = self.handle();
    auto [inertia, inverse] = check_body_mass(mass.mass_record);
    dBodySetMass(b, &mass.mass_record);
    // These fields describe the mass the engine now holds and must change together with it. Code
    // that sets the engine mass some other way has to update all three, or they will describe the
    // old mass.
    self.inertia_norm = inertia;
    self.inverse_inertia_norm = inverse;
    self.ordinary_mass = is_ordinary_mass(inertia, inverse, mass.mass_record.mass);
}

// Builds a new Mass through its Python class and overwrites its record with the body's. The result
// is a copy: changing it does not affect the body until it is passed to setMass.
Ref get_mass(Body& self) {
    dBodyID b = self.handle();
    Ref result = Ref::check(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&Mass::type)));
    if (Mass* mass = converted_instance<Mass>(result.get())) dBodyGetMass(b, &mass->mass_record);
    return result;
}

// Every attribute assigned to a body is a user attribute.
struct BodyAttributeWords {
    static constexpr const char* missing = "Body object has no attribute '%U'";
    static constexpr bool except_clause = true;
    static constexpr bool delete_in_dict = true;
};
using Attributes = UserAttributes<Body, &Body::user_attributes, BodyAttributeWords>;

// The __new__ step: creates the engine body, caches what is read often and links the object into
// its world's list. A null world stands for None and gives a Body without an engine body.
void make_body(Body& self, World* world) {
    // Set before anything can fail or return early, because handle(), destroy() and engine_body()
    // take a null body_id to mean that there is no engine body.
    self.body_id = nullptr;
    // The world is compared with None by Python equality, not by identity, so a World subclass
    // with its own __eq__ has a say in whether an engine body is made. The comparison runs Python
    // code and can raise, which is why it comes before dBodyCreate, when there is nothing to undo.
    Ref same = Ref::check(PyObject_RichCompare(
        world ? reinterpret_cast<PyObject*>(world) : Py_None, Py_None, Py_EQ));
    if (require_ok(PyObject_IsTrue(same.get())) || world == nullptr) return;
    dBodyID b = self.body_id = dBodyCreate(world->handle());
    // The engine returns pointers into its own body record, not copies, so these follow each
    // change without another call. They are valid only as long as the engine body exists. detach()
    // clears body_id but leaves them set, so body_id must be tested before they are used.
    self.position = dBodyGetPosition(b);
    self.velocity = dBodyGetLinearVel(b);
    self.force = dBodyGetForce(b);
    self.spin = dBodyGetAngularVel(b);
    self.torque = dBodyGetTorque(b);
    self.orientation = dBodyGetQuaternion(b);
    // A new engine body has unit mass and identity inertia.
    self.inertia_norm = self.inverse_inertia_norm = std::sqrt(3.0);
    self.ordinary_mass = true;
    // Records the world that the engine body really belongs to. init_body sets the separate field
    // world, so calling __init__ again with another World changes that field but leaves the engine
    // body and this one where they are.
    self.engine_world.set(reinterpret_cast<PyObject*>(world));
    // The body goes to the front of the world's list. prev_link holds the address of whichever
    // pointer leads to this body, either the world's first_body or the next_in_world of the body
    // before it. Adding B in front of A makes B.next_in_world A, A.prev_link the address of
    // B.next_in_world, and B.prev_link the address of first_body. The old head has to be read
    // before first_body is overwritten in the last step.
    self.next_in_world = world->first_body;
    if (self.next_in_world) self.next_in_world->prev_link = &self.next_in_world;
    self.prev_link = &world->first_body;
    world->first_body = &self;
}

// The __init__ step, which touches only the Python side. Each run installs a fresh, empty dict, so
// calling __init__ again drops the user attributes assigned so far.
void init_body(Body& self, World* world) {
    self.world.set(world ? reinterpret_cast<PyObject*>(world) : Py_None);
    Ref attributes = Ref::check(PyDict_New());
    self.user_attributes.set(attributes.get());
}

using M = MethodsOf<Body>;

// Each entry binds a Python name and its argument names to a function. Calls that need no extra
// checks go straight to the engine through adapters such as GetVector, SetVector and MapVector,
// while those that must validate or copy use the functions above. Python finds the end of the
// table by the null entry, which has to stay last.
PyMethodDef methods[] = {
    M::method<"setPosition", set_position, "pos">(
        "setPosition(pos)\n\nSet the position of the body.\n\n"
        "@param pos: The new position\n@type pos: 3-sequence of floats"),
    M::method<"getPosition", GetVector<&dBodyGetPosition>::call>(
        "getPosition() -> 3-tuple\n\nReturn the current position of the body."),
    M::method<"setRotation", set_rotation, "R">(
        "setRotation(R)\n\nSet the orientation of the body. The rotation matrix must be\n"
        "given as a sequence of 9 floats which are the elements of the\n"
        "matrix in row-major order.\n\n"
        "@param R: Rotation matrix\n@type R: 9-sequence of floats"),
    M::method<"getRotation", get_rotation>(
        "getRotation() -> 9-tuple\n\nReturn the current rotation matrix as a tuple of 9 floats (row-major\norder)."),
    M::method<"getQuaternion", get_quaternion>(
        "getQuaternion() -> 4-tuple\n\nReturn the current rotation as a quaternion. The return value\nis a tuple of 4 floats (w, x, y, z)."),
    M::method<"setQuaternion", set_quaternion, "q">(
        "setQuaternion(q)\n\nSet the orientation of the body. The quaternion must be given as a\n"
        "sequence of 4 floats (w, x, y, z).\n\n"
        "@param q: Quaternion (w,x,y,z)\n@type q: 4-sequence of floats"),
    M::method<"setLinearVel", SetVector<&dBodySetLinearVel>::call, "vel">(
        "setLinearVel(vel)\n\nSet the linear velocity of the body.\n\n"
        "@param vel: New velocity\n@type vel: 3-sequence of floats"),
    M::method<"getLinearVel", GetVector<&dBodyGetLinearVel>::call>(
        "getLinearVel() -> 3-tuple\n\nGet the current linear velocity of the body."),
    M::method<"setAngularVel", SetVector<&dBodySetAngularVel>::call, "vel">(
        "setAngularVel(vel)\n\nSet the angular velocity of the body.\n\n"
        "@param vel: New angular velocity\n@type vel: 3-sequence of floats"),
    M::method<"getAngularVel", GetVector<&dBodyGetAngularVel>::call>(
        "getAngularVel() -> 3-tuple\n\nGet the current angular velocity of the body."),
    M::method<"setMass", set_mass, "mass">(
        "setMass(mass)\n\nSet the mass properties of the body. The argument mass must be\n"
        "an instance of a Mass object, with its centre of gravity at the\nbody origin.\n\n"
        "@param mass: Mass properties\n@type mass: Mass"),
    M::method<"getMass", get_mass>("getMass() -> mass\n\nReturn the mass properties as a Mass object."),
    M::method<"addForce", SetVector<&dBodyAddForce>::call, "f">(
        "addForce(f)\n\nAdd an external force f given in absolute coordinates. The force\n"
        "is applied at the center of mass.\n\n@param f: Force\n@type f: 3-sequence of floats"),
    M::method<"addTorque", SetVector<&dBodyAddTorque>::call, "t">(
        "addTorque(t)\n\nAdd an external torque t given in absolute coordinates.\n\n"
        "@param t: Torque\n@type t: 3-sequence of floats"),
    M::method<"addRelForce", SetVector<&dBodyAddRelForce>::call, "f">(
        "addRelForce(f)\n\nAdd an external force f given in relative coordinates\n"
        "(relative to the body's own frame of reference). The force\n"
        "is applied at the center of mass.\n\n@param f: Force\n@type f: 3-sequence of floats"),
    M::method<"addRelTorque", SetVector<&dBodyAddRelTorque>::call, "t">(
        "addRelTorque(t)\n\nAdd an external torque t given in relative coordinates\n"
        "(relative to the body's own frame of reference).\n\n"
        "@param t: Torque\n@type t: 3-sequence of floats"),
    M::method<"addForceAtPos", SetVectors<&dBodyAddForceAtPos>::call, "f", "p">(
        "addForceAtPos(f, p)\n\nAdd an external force f at position p. Both arguments must be\n"
        "given in absolute coordinates.\n\n@param f: Force\n@param p: Position\n"
        "@type f: 3-sequence of floats\n@type p: 3-sequence of floats"),
    M::method<"addForceAtRelPos", SetVectors<&dBodyAddForceAtRelPos>::call, "f", "p">(
        "addForceAtRelPos(f, p)\n\nAdd an external force f at position p. f is given in absolute\n"
        "coordinates and p in relative coordinates.\n\n@param f: Force\n@param p: Position\n"
        "@type f: 3-sequence of floats\n@type p: 3-sequence of floats"),
    M::method<"addRelForceAtPos", SetVectors<&dBodyAddRelForceAtPos>::call, "f", "p">(
        "addRelForceAtPos(f, p)\n\nAdd an external force f at position p. f is given in relative\n"
        "coordinates and p in absolute coordinates.\n\n@param f: Force\n@param p: Position\n"
        "@type f: 3-sequence of floats\n@type p: 3-sequence of floats"),
    M::method<"addRelForceAtRelPos", SetVectors<&dBodyAddRelForceAtRelPos>::call, "f", "p">(
        "addRelForceAtRelPos(f, p)\n\nAdd an external force f at position p. Both arguments must be\n"
        "given in relative coordinates.\n\n@param f: Force\n@param p: Position\n"
        "@type f: 3-sequence of floats\n@type p: 3-sequence of floats"),
    M::method<"getForce", GetVector<&dBodyGetForce>::call>(
        "getForce() -> 3-tuple\n\nReturn the current accumulated force."),
    M::method<"getTorque", GetVector<&dBodyGetTorque>::call>(
        "getTorque() -> 3-tuple\n\nReturn the current accumulated torque."),
    M::method<"setForce", SetVector<&dBodySetForce>::call, "f">(
        "setForce(f)\n\nSet the body force accumulation vector.\n\n"
        "@param f: Force\n@type f: 3-sequence of floats"),
    M::method<"setTorque", SetVector<&dBodySetTorque>::call, "t">(
        "setTorque(t)\n\nSet the body torque accumulation vector.\n\n"
        "@param t: Torque\n@type t: 3-sequence of floats"),
    M::method<"getRelPointPos", MapVector<&dBodyGetRelPointPos>::call, "p">(
        "getRelPointPos(p) -> 3-tuple\n\nUtility function that takes a point p on a body and returns that\n"
        "point's position in global coordinates. The point p must be given\n"
        "in body relative coordinates.\n\n@param p: Body point (local coordinates)\n"
        "@type p: 3-sequence of floats"),
    M::method<"getRelPointVel", MapVector<&dBodyGetRelPointVel>::call, "p">(
        "getRelPointVel(p) -> 3-tuple\n\nUtility function that takes a point p on a body and returns that\n"
        "point's velocity in global coordinates. The point p must be given\n"
        "in body relative coordinates.\n\n@param p: Body point (local coordinates)\n"
        "@type p: 3-sequence of floats"),
    M::method<"getPointVel", MapVector<&dBodyGetPointVel>::call, "p">(
        "getPointVel(p) -> 3-tuple\n\nUtility function that takes a point p on a body and returns\n"
        "that point's velocity in global coordinates. The point p\n"
        "must be given in global coordinates.\n\n@param p: Body point (global coordinates)\n"
        "@type p: 3-sequence of floats"),
    M::method<"getPosRelPoint", MapVector<&dBodyGetPosRelPoint>::call, "p">(
        "getPosRelPoint(p) -> 3-tuple\n\nThis is the inverse of getRelPointPos(). It takes a point p in\n"
        "global coordinates and returns the point's position in\n"
        "body-relative coordinates.\n\n@param p: Body point (global coordinates)\n"
        "@type p: 3-sequence of floats"),
    M::method<"vectorToWorld", MapVector<&dBodyVectorToWorld>::call, "v">(
        "vectorToWorld(v) -> 3-tuple\n\nGiven a vector v expressed in the body coordinate system, rotate\n"
        "it to the world coordinate system.\n\n@param v: Vector in body coordinate system\n"
        "@type v: 3-sequence of floats"),
    M::method<"vectorFromWorld", MapVector<&dBodyVectorFromWorld>::call, "v">(
        "vectorFromWorld(v) -> 3-tuple\n\nGiven a vector v expressed in the world coordinate system, rotate\n"
        "it to the body coordinate system.\n\n@param v: Vector in world coordinate system\n"
        "@type v: 3-sequence of floats"),
    M::method<"enable", Engine<&dBodyEnable>::call>("enable()\n\nManually enable a body."),
    M::method<"disable", Engine<&dBodyDisable>::call>(
        "disable()\n\nManually disable a body. Note that a disabled body that is connected\n"
        "through a joint to an enabled body will be automatically re-enabled\nat the next simulation step."),
    M::method<"isEnabled", GetFlag<&dBodyIsEnabled>::call>(
        "isEnabled() -> bool\n\nCheck if a body is currently enabled."),
    M::method<"setFiniteRotationMode", Engine<&dBodySetFiniteRotationMode>::call, "mode">(
        "setFiniteRotationMode(mode)\n\nThis function controls the way a body's orientation is updated at\n"
        "each time step. The mode argument can be:\n\n"
        "- 0: An \"infinitesimal\" orientation update is used. This is\n"
        "fast to compute, but it can occasionally cause inaccuracies\n"
        "for bodies that are rotating at high speed, especially when\n"
        "those bodies are joined to other bodies. This is the default\n"
        "for every new body that is created.\n\n"
        "- 1: A \"finite\" orientation update is used. This is more\n"
        "costly to compute, but will be more accurate for high speed\n"
        "rotations. Note however that high speed rotations can result\n"
        "in many types of error in a simulation, and this mode will\n"
        "only fix one of those sources of error.\n\n"
        "@param mode: Rotation mode (0/1)\n@type mode: int"),
    M::method<"getFiniteRotationMode", GetFlag<&dBodyGetFiniteRotationMode>::call>(
        "getFiniteRotationMode() -> mode (0/1)\n\nReturn the current finite rotation mode of a body (0 or 1).\nSee setFiniteRotationMode()."),
    M::method<"setFiniteRotationAxis", set_finite_rotation_axis, "a">(
        "setFiniteRotationAxis(a)\n\nSet the finite rotation axis of the body.  This axis only has a\n"
        "meaning when the finite rotation mode is set\n(see setFiniteRotationMode()).\n\n"
        "@param a: Axis\n@type a: 3-sequence of floats"),
    M::method<"getFiniteRotationAxis", GetVector<&dBodyGetFiniteRotationAxis>::call>(
        "getFiniteRotationAxis() -> 3-tuple\n\nReturn the current finite rotation axis of the body."),
    M::method<"getNumJoints", Engine<&dBodyGetNumJoints>::call>(
        "getNumJoints() -> int\n\nReturn the number of joints that are attached to this body."),
    M::method<"setGravityMode", Engine<&dBodySetGravityMode>::call, "mode">(
        "setGravityMode(mode)\n\nSet whether the body is influenced by the world's gravity\n"
        "or not. If mode is True it is, otherwise it isn't.\n"
        "Newly created bodies are always influenced by the world's gravity.\n\n"
        "@param mode: Gravity mode\n@type mode: bool"),
    M::method<"getGravityMode", GetFlag<&dBodyGetGravityMode>::call>(
        "getGravityMode() -> bool\n\nReturn True if the body is influenced by the world's gravity."),
    M::method<"__getattr__", Attributes::lookup, "name">(
        "__getattr__(name)\n\nThe user attribute name, for a name the class does not define."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The common gate to the engine body: the functions in this file that act on a body from Python
// get their handle here, directly or through movable_handle(). It raises and never returns null,
// so callers need no test of their own.
dBodyID Body::handle() const {
    if (body_id == nullptr) {
        raise(PyExc_ValueError,
              "this Body has no engine body (it was created with None, or its World is gone)");
    }
    // The counter is tested first so that the usual call, with the counter at zero, costs one
    // comparison and does not look up the body's world.
    if (engine::works_released != 0) [[unlikely]] engine::check_world_free(dBodyGetWorld(body_id));
    return body_id;
}

// Separates the object from the engine body without destroying it. Since prev_link addresses the
// pointer leading here, the first body of a world needs no special case: with first_body leading
// to B and then A, detaching B makes first_body lead to A and A.prev_link the address of
// first_body. Both links are cleared, so a second call changes nothing.
void Body::detach() noexcept {
    body_id = nullptr;
    if (prev_link) *prev_link = next_in_world;
    if (next_in_world) next_in_world->prev_link = prev_link;
    next_in_world = nullptr;
    prev_link = nullptr;
}

void Body::destroy(Body& self) noexcept {
    // Covers a body created with None as well as one already detached, so destroying twice does no
    // harm.
    if (self.body_id == nullptr) return;
    // Destroying a body lets go of its geoms, which moves them: one in an
    // abandoned space cannot move, and the body stays, in a world kept for
    // good.
    engine::destroy_when_safe(
        [](void* b) {
            // The callback is given the engine handle and not self, so it does not depend on the
            // Python object, which is detached as soon as destroy_when_safe returns.
            auto body = static_cast<dBodyID>(b);
            dWorldID world = dBodyGetWorld(body);
            // The body is left alive if its world has already failed or if one of its geoms lies
            // in an abandoned space. Marking the world records that it still holds a body that was
            // not destroyed.
            if (engine::has_failed(world) || holds_abandoned_geom(body)) {
                engine::mark_failed(world);
                return;
            }
            dBodyDestroy(body);
        },
        self.body_id);
    // Runs whether or not the engine body was destroyed. Either way the Python object gives up its
    // handle and leaves the world's list, so nothing can reach the engine body through it
    // afterwards.
    self.detach();
}

// Walks the engine's own list of the geoms attached to the body and stops at the first match. A
// body without geoms gives false.
bool holds_abandoned_geom(dBodyID b) noexcept {
    for (dGeomID g = dBodyGetFirstGeom(b); g != nullptr; g = dBodyGetNextGeom(g)) {
        if (engine::is_abandoned(dGeomGetSpace(g))) return true;
    }
    return false;
}

// Raises with the given refusal if a geom of the body lies in a locked space, since moving the
// body would change that geom while the space is in use.
void check_movable(dBodyID b, const char* refusal) {
    // With nothing locked anywhere the walk over the geoms is skipped, which keeps setting a
    // position cheap for bodies with many geoms.
    if (!engine::any_locked()) return;
    for (dGeomID g = dBodyGetFirstGeom(b); g != nullptr; g = dBodyGetNextGeom(g)) {
        // The engine reports a null space for a geom that is in none, so check_unlocked has to
        // accept null.
        engine::check_unlocked(dGeomGetSpace(g), refusal);
    }
}

// The handle for operations that move the body. handle() must come first, because check_movable
// passes the handle to the engine and cannot be given null.
dBodyID Body::movable_handle() const {
    dBodyID b = handle();
    check_movable(b);
    return b;
}

// Construction is split in two, and both steps read the same world argument: make_body creates the
// engine body, then init_body fills in the Python fields. A subclass that does not call the base
// __init__ still has an engine body, but init_body has not set its world and user_attributes.
const StepFunction Body::create = Step<Body, "__new__", make_body, "world">::run;
const StepFunction Body::init = Step<Body, "__init__", init_body, "world">::run;

PyTypeObject Body::type = [] {
    PyTypeObject type = type_of<Body>(
        "The rigid body class encapsulating the ODE body.\n\n"
        "This class represents a rigid body that has a location and orientation\n"
        "in space and that stores the mass properties of an object.\n\n"
        "When creating a Body object you have to pass the world it belongs to\n"
        "as argument to the constructor::\n\n"
        "  >>> import Kavrel\n  >>> w = Kavrel.World()\n  >>> b = Kavrel.Body(w)\n",
        methods);
    // Assignments on an instance go through this hook to the user attributes. The __getattr__
    // entry of the method table is the reading side, and both come from the same Attributes type,
    // so they must be changed together.
    type.tp_setattro = Attributes::setattro;
    return type;
}();

}  // namespace kavrel

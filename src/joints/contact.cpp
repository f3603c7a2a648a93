// The contact joint: one contact point turned into a constraint for one
// step, made in a contact group and destroyed by its empty().
#include <cmath>

#include "collision/geom.h"
#include "joints/joint.h"

namespace kavrel {

dContact engine_surface(const dContact& given) {
    dContact record = engine_contact(given);
    const dSurfaceParameters& s = record.surface;
    for (double value : {s.mu, s.mu2}) {
        if (std::isnan(value) || value < 0) raise("ValueError", "the contact's friction must not be negative or NaN");
    }
    for (double value : {s.bounce, s.bounce_vel, s.soft_erp, s.soft_cfm, s.motion1, s.motion2, s.slip1, s.slip2}) {
        if (!std::isfinite(value)) raise("ValueError", "the contact's surface parameters must be finite");
    }
    // The module has no way to set a first friction direction: the engine
    // would take the zero vector it holds for one.
    record.surface.mode &= ~dContactFDir1;
    return record;
}

bool check_contact_geom(dContactGeom& g) {
    if (!all_finite(g.pos, 3) || !std::isfinite(g.depth) || !all_finite(g.normal, 3)) {
        raise("ValueError", "the contact's position, normal and depth must be finite");
    }
    // The joint pushes the bodies apart at a speed that grows with the depth
    // (as with a far anchor, the step blows up).
    if (!(std::fabs(g.depth) <= anchor_limit)) raise("ValueError", "the contact's depth must be within +-1e6");
    // A normal the collider made is unit already, and stays as it is to the
    // last bit; one given by hand is made so.
    double length = std::sqrt(g.normal[0] * g.normal[0] + g.normal[1] * g.normal[1] + g.normal[2] * g.normal[2]);
    bool usable = length != 0 || make_unit(g.normal);
    if (usable && std::fabs(length - 1) > 1e-9) usable = make_unit(g.normal);
    return usable;
}

namespace {

void make_contact_joint(ContactJoint& self, World& world, PyObject* jointgroup, Contact* contact) {
    if (contact == nullptr) raise("ValueError", "a ContactJoint is made from a Contact, not None");
    // The engine copies the record: later changes to the Contact stay out.
    dContact given = contact->contact_record;
    bool usable = check_contact_geom(given.geom);
    dContact record = engine_surface(given);
    JointGroup* group = group_for_new_joint(jointgroup, world);
    self.adopt(dJointCreateContact(world.world_id, group ? group->group_id : nullptr, &record), world, group);
    if (!usable) dJointDisable(self.joint_id);
}

void init_contact_joint(ContactJoint& self, World& world, PyObject* jointgroup, Contact*) {
    init_joint(self, world, jointgroup);
}

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

}  // namespace

const StepFunction ContactJoint::create =
    Step<ContactJoint, "__new__", make_contact_joint, "world", "jointgroup", "contact">::run;
const StepFunction ContactJoint::init =
    Step<ContactJoint, "__init__", init_contact_joint, "world", "jointgroup", "contact">::run;

PyTypeObject ContactJoint::type = type_of<ContactJoint>("Contact joint.", no_methods);

}  // namespace kavrel

// The contact joint: one contact point turned into a constraint for one
// step, made in a contact group and destroyed by its empty().
#include "collision/geom.h"
#include "joints/joint.h"

namespace kavrel {

namespace {

void make_contact_joint(ContactJoint& self, World& world, PyObject* jointgroup, Contact* contact) {
    if (contact == nullptr) raise("ValueError", "a ContactJoint is made from a Contact, not None");
    // The engine copies the record: later changes to the Contact stay out.
    dContact record = engine_contact(contact->contact_record);
    JointGroup* group = group_for_new_joint(jointgroup, world);
    self.adopt(dJointCreateContact(world.world_id, group ? group->group_id : nullptr, &record), world, group);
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

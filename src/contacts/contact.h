// Contacts: Contact (one contact point and the surface parameters of the
// joint made from it), ContactJoint, the rows the checks before a dense step
// need, and the native pass's joints.  Between the joints, which they are,
// and collision, which finds them.
#pragma once

#include <vector>

#include "joints/joint.h"

namespace kavrel {

struct Contact {
    PyObject_HEAD
    dContact contact_record;  // in the module's numbering of the mode bits

    static constexpr ClassMeta<Contact> meta{"Kavrel.Contact", "contact"};
    static constexpr std::array<Field Contact::*, 0> fields{};
    static PyTypeObject type;
    static const StepFunction create;

    static void destroy(Contact&) noexcept {}
};

// How the collision layer names the engine geom of a geom object (its
// _id()), for Contact.setContactGeomParams; set at import.
extern dGeomID (*geom_handle)(PyObject* geom);

// The contact record as the engine numbers its mode bits.
dContact engine_contact(const dContact& record) noexcept;

// What the check before a dense step needs of a contact joint's record: the
// point, and the soft CFM of the normal row if the contact asks for one.
struct ContactRow {
    dVector3 position;
    bool soft;
    double soft_cfm;

    static ContactRow of(const dContact& engine_record) noexcept;
};

// The contact joint: made from a Contact, whose record the engine copies.
struct ContactJoint : Joint {
    alignas(8) char own_layout;
    ContactRow row;

    static constexpr ClassMeta<ContactJoint, Joint> meta{"Kavrel.ContactJoint", "joints"};
    static PyTypeObject type;
    static const StepFunction create;
    static const StepFunction init;
};

// A contact record as a contact joint's engine can take it, checked in two
// parts.  engine_surface: the surface values are numbers (the friction not
// negative), the mode bits in the engine's numbering.  check_contact_geom: the
// point is finite and not too deep, the normal made unit; false for a normal
// of zero (a Contact made by hand, never filled), whose joint must stay out
// of the steps, which could not build its frame.
dContact engine_surface(const dContact& given);
bool check_contact_geom(dContactGeom& g);

// Raises ValueError unless the dense solver can factor the rows of contact
// joint j of `world`, stepping by h.
void check_contact_can_step(dWorldID world, dJointID j, const ContactRow& row, double h);

// The native pass: the contacts of a collision pass, found without Python,
// become contact joints of `group` in `world` with the surface of `record`
// (engine_surface's), each attached to its geoms' bodies.  All are checked
// before the first is made: a refusal makes none.
struct FoundContact {
    dContactGeom geom;
    dBodyID body1;
    dBodyID body2;
    bool usable;  // a normal the joint can build its frame on (set here)
};
void make_native_contacts(World& world, JointGroup& group, dContact record,
                          std::vector<FoundContact>& found);
// The step check of the contacts made so, for World's add_step_check.
void check_native_contacts(const World& world, double h, bool dense);
// How many contact joints without a wrapper the world has (for snapshots).
std::size_t native_contact_count(const World& world) noexcept;

}  // namespace kavrel

// Contacts: Contact (one contact point and the surface parameters of the
// joint made from it), ContactJoint, the rows the checks before a dense step
// need, and the native pass's joints.  Between the joints, which they are,
// and collision, which finds them.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "joints/joint.h"

namespace kavrel {

// How the native pass combines two geoms' materials into a contact's
// surface: each rule one of Combine's, the friction's for mu and mu2, the
// other's for the bounce, its velocity, the soft ERP and CFM and the slips.
enum Combine : unsigned char { combine_none, combine_max, combine_min, combine_mean, combine_geometric };
struct CombineRules {
    unsigned char friction = combine_none;
    unsigned char others = combine_none;
};

struct Contact {
    PyObject_HEAD
    dContact contact_record;  // in the module's numbering of the mode bits
    CombineRules combine;     // as a template of the native pass

    static constexpr ClassMeta<Contact> meta{"Kavrel.Contact", "contact"};
    static constexpr std::array<Field Contact::*, 0> fields{};
    static PyTypeObject type;
    static const StepFunction create;

    static void destroy(Contact&) noexcept {}
};

// How the collision layer names the engine geom of a geom object (its
// _id()), for Contact.setContactGeomParams; set at import.
extern dGeomID (*geom_handle)(PyObject* geom);

// The contact record as the engine numbers its mode bits, and back (for
// what keeps an engine record: a geom's material, a batch's template).
dContact engine_contact(const dContact& record) noexcept;
dContact module_contact(const dContact& engine) noexcept;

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
// The contacts a pass gathers, grown as a vector grows but with its room
// left unfilled: the engine writes a pair's contacts straight into it.
class FoundContacts {
  public:
    FoundContacts() = default;
    ~FoundContacts() { std::free(data_); }
    FoundContacts(const FoundContacts&) = delete;
    FoundContacts& operator=(const FoundContacts&) = delete;

    // Room for `more` past the end; std::bad_alloc when there is none.
    FoundContact* room(std::size_t more) {
        if (capacity_ - size_ < more) grow(size_ + more);
        return data_ + size_;
    }
    void add(std::size_t n) noexcept { size_ += n; }  // of the room, now filled
    void clear() noexcept { size_ = 0; }
    // A pass of a million contacts does not keep its memory for good.
    void trim() noexcept {
        if (capacity_ <= (1u << 16)) return;
        std::free(std::exchange(data_, nullptr));
        size_ = capacity_ = 0;
    }
    std::size_t size() const noexcept { return size_; }
    FoundContact* begin() noexcept { return data_; }
    FoundContact* end() noexcept { return data_ + size_; }

  private:
    static_assert(std::is_trivially_copyable_v<FoundContact>);
    void grow(std::size_t needed) {
        std::size_t capacity = std::max({needed, 2 * capacity_, std::size_t(64)});
        void* moved = std::realloc(data_, capacity * sizeof(FoundContact));
        if (moved == nullptr) throw std::bad_alloc();
        data_ = static_cast<FoundContact*>(moved);
        capacity_ = capacity;
    }

    FoundContact* data_ = nullptr;
    std::size_t size_ = 0, capacity_ = 0;
};
void make_native_contacts(World& world, JointGroup& group, dContact record, FoundContacts& found,
                          CombineRules combine = {});

// A geom's material: surface parameters (engine_surface's) that the native
// pass combines with the other geom's, or the template's for a geom without.
void set_material(dGeomID geom, const Contact* material);  // null: none
void forget_material(dGeomID geom) noexcept;
// The geom's material as set_material keeps it, or null (for the pickles).
const dSurfaceParameters* material_of(dGeomID geom) noexcept;
// The step check of the contacts made so, for World's add_step_check.
void check_native_contacts(const World& world, double h, bool dense);
// How many contact joints without a wrapper the world has (for snapshots).
std::size_t native_contact_count(const World& world) noexcept;
// What the native pass found for `group` in `world`, in the order made.
std::vector<const dContactGeom*> native_contacts_of(const World& world, const void* group);

// The module's queries (queries.cpp).
Flag are_connected(Body& body1, Body& body2);
Flag are_connected_excluding(Body& body1, Body& body2, PyObject* kind);
int read_contacts(World& world, JointGroup& group, PyObject* out, PyObject* geoms, PyObject* geomlist);
void read_feedbacks(PyObject* joints, PyObject* out);

}  // namespace kavrel

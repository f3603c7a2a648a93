// The contact joint: one contact point turned into a constraint for one
// step, made in a contact group and destroyed by its empty(); the joints of
// the native pass, which have no wrapper; the checks of both before a dense
// step.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "contacts/contact.h"

namespace kavrel {

dContact engine_surface(const dContact& given) {
    dContact record = engine_contact(given);
    const dSurfaceParameters& s = record.surface;
    for (double value : {s.mu, s.mu2}) {
        if (std::isnan(value) || value < 0) raise(PyExc_ValueError, "the contact's friction must not be negative or NaN");
    }
    // As for the world's ERP and CFM, larger values overflow in the solver.
    for (double value : {s.bounce, s.bounce_vel, s.soft_erp, s.soft_cfm, s.motion1, s.motion2, s.slip1, s.slip2}) {
        if (!(std::fabs(value) <= parameter_limit.value)) {
            raise(PyExc_ValueError, "the contact's surface parameters must be finite and within +-%s",
                  parameter_limit.text);
        }
    }
    // The module has no way to set a first friction direction: the engine
    // would take the zero vector it holds for one.
    record.surface.mode &= ~dContactFDir1;
    return record;
}

bool check_contact_geom(dContactGeom& g) {
    if (!all_finite(g.pos, 3) || !std::isfinite(g.depth) || !all_finite(g.normal, 3)) {
        raise(PyExc_ValueError, "the contact's position, normal and depth must be finite");
    }
    // The joint pushes the bodies apart at a speed that grows with the depth
    // (as with a far anchor, the step blows up).
    if (!(std::fabs(g.depth) <= anchor_limit.value)) {
        raise(PyExc_ValueError, "the contact's depth must be within +-%s", anchor_limit.text);
    }
    // A normal the collider made is unit already, and stays as it is to the
    // last bit; one given by hand is made so.
    double length = std::sqrt(g.normal[0] * g.normal[0] + g.normal[1] * g.normal[1] + g.normal[2] * g.normal[2]);
    bool usable = length != 0 || make_unit(g.normal);
    if (usable && std::fabs(length - 1) > 1e-9) usable = make_unit(g.normal);
    return usable;
}

namespace {

// Whether check_contact_geom(g) would pass g and leave it as it is, as it
// does for what the colliders find: a finite point, a depth within
// anchor_limit and a normal of unit length (NaN fails the comparisons).
inline bool surely_usable(const dContactGeom& g) noexcept {
    double length = std::sqrt(g.normal[0] * g.normal[0] + g.normal[1] * g.normal[1] + g.normal[2] * g.normal[2]);
    return std::fabs(length - 1) <= 1e-9 && std::fabs(g.depth) <= anchor_limit.value &&
           sum_of_magnitudes(g.pos, 3) <= DBL_MAX;
}

// A contact joint is checked before a dense step only; its normal row needs
// no CFM beside its bodies' masses but the weight its row check computes.
void check_contact_joint(const Joint& joint, double h, bool dense) {
    if (dense) check_contact_can_step(joint.home().world_id, joint.joint_id, static_cast<const ContactJoint&>(joint).row, h);
}

constexpr JointRules contact_rules{nullptr, nullptr, check_contact_joint, false};

void make_contact_joint(ContactJoint& self, World& world, PyObject* jointgroup, Contact* contact) {
    if (contact == nullptr) raise(PyExc_ValueError, "a ContactJoint is made from a Contact, not None");
    // The engine copies the record: later changes to the Contact stay out.
    dContact given = contact->contact_record;
    bool usable = check_contact_geom(given.geom);
    dContact record = engine_surface(given);
    JointGroup* group = group_for_new_joint(jointgroup, world);
    self.adopt(dJointCreateContact(world.world_id, group ? group->group_id : nullptr, &record), world, group,
               contact_rules);
    if (!usable) dJointDisable(self.joint_id);
    self.row = ContactRow::of(record);
}

// An upper bound on what a body adds to the diagonal of a contact row at
// `point`: 1/m for the unit direction, and the inverse inertia (its norm,
// at least its largest eigenvalue) times the squared lever.
double row_weight(dBodyID b, const dReal* point) {
    if (b == nullptr || dBodyIsKinematic(b)) return 0;
    dMass m;
    dBodyGetMass(b, &m);
    auto I = [&](int r, int c) { return m.I[4 * r + c]; };
    double cof[3][3];
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            int r1 = (r + 1) % 3, r2 = (r + 2) % 3, c1 = (c + 1) % 3, c2 = (c + 2) % 3;
            cof[r][c] = I(r1, c1) * I(r2, c2) - I(r1, c2) * I(r2, c1);
        }
    }
    double det = I(0, 0) * cof[0][0] + I(0, 1) * cof[0][1] + I(0, 2) * cof[0][2];
    double sum = 0;
    for (auto& row : cof) {
        for (double v : row) sum += v * v;
    }
    const dReal* p = dBodyGetPosition(b);
    double lever = 0;
    for (int i = 0; i < 3; ++i) lever += (point[i] - p[i]) * (point[i] - p[i]);
    return 1 / m.mass + std::sqrt(sum) / std::fabs(det) * lever;
}

// The dense solver factors the rows' matrix with the CFM / h added to its
// diagonal.  Redundant rows (a contact made twice, four corners of a box)
// make that matrix singular but for this term, and once it is below the
// rounding of the diagonal a pivot comes out exactly zero and the engine
// aborts (or the step blows up): a fixed floor does not help, the term must
// stay a few dozen roundings above the diagonal (least_regularisation).
// Past contact_weight_limit (bodies of a few milligrams per metre of size,
// or with inertia out of all proportion to their mass) the engine's
// pivoting was seen to abort on a stack of three, whatever the CFM.

}  // namespace

ContactRow ContactRow::of(const dContact& record) noexcept {
    ContactRow row;
    std::copy_n(record.geom.pos, 4, row.position);
    row.soft = (record.surface.mode & dContactSoftCFM) != 0;
    row.soft_cfm = record.surface.soft_cfm;
    return row;
}

void check_contact_can_step(dWorldID world, dJointID j, const ContactRow& row, double h) {
    double cfm = dWorldGetCFM(world);
    if (row.soft) cfm = std::fmin(cfm, row.soft_cfm);
    double weight = row_weight(dJointGetBody(j, 0), row.position) + row_weight(dJointGetBody(j, 1), row.position);
    if (!(weight <= contact_weight_limit.value)) {
        raise(PyExc_ValueError,
              "cannot step: a contact couples bodies too light (or with too little inertia) for step(); use quickStep()");
    }
    double needed = least_regularisation.value * weight * h;
    if (!(cfm >= needed)) {
        // The error formatter knows no %g.
        char text[256];
        std::snprintf(text, sizeof text,
                      "cannot step: a contact's CFM (%.3g) is too small for the masses it couples; step() needs at "
                      "least %.3g here (World.setCFM, or the contact's soft CFM), quickStep() does not",
                      cfm, needed);
        raise(PyExc_ValueError, "%s", text);
    }
}

namespace {

void init_contact_joint(ContactJoint& self, World& world, PyObject* jointgroup, Contact*) {
    init_joint(self, world, jointgroup);
}

PyMethodDef no_methods[] = {{nullptr, nullptr, 0, nullptr}};

// ---------------------------------------------------------------- the native pass's joints

// A contact joint made by the native pass, which has no wrapper: its world
// keeps its row for the checks before a step until its group destroys it.
struct NativeContact {
    NativeContact() noexcept {}  // filled as it is made: no zeroing first
    const void* group;
    dJointID joint;
    dContactGeom found;  // what the pass found, for the queries; its point is the row's
    bool soft;           // the row's (ContactRow)
    double soft_cfm;

    ContactRow row() const noexcept {
        ContactRow r;
        std::copy_n(found.pos, 4, r.position);
        r.soft = soft;
        r.soft_cfm = soft_cfm;
        return r;
    }
};

struct NativeContacts : WorldRecord {
    std::vector<NativeContact> made;

    void forget_group(const void* group) noexcept override {
        std::erase_if(made, [group](const NativeContact& c) { return c.group == group; });
    }

    std::size_t count() const noexcept override { return made.size(); }

    std::vector<const void*> groups() const override {
        std::vector<const void*> seen;
        for (const NativeContact& c : made) {
            if (std::find(seen.begin(), seen.end(), c.group) == seen.end()) seen.push_back(c.group);
        }
        return seen;
    }
};

// The world's list, with room for `more`: adding them cannot fail then.
// Grown as push_back grows it: a frame with a few more contacts than the
// last must not copy them all.
std::vector<NativeContact>& native_contacts_with_room(World& world, std::size_t more) {
    if (world.contacts == nullptr) world.contacts = new NativeContacts;
    auto& made = static_cast<NativeContacts*>(world.contacts)->made;
    std::size_t needed = made.size() + more;
    if (needed > made.capacity()) made.reserve(std::max(needed, 2 * made.capacity()));
    return made;
}

}  // namespace

namespace {

std::unordered_map<dGeomID, dSurfaceParameters> materials;

double combined(unsigned char rule, double a, double b) {
    switch (rule) {
        case combine_max: return std::max(a, b);
        case combine_min: return std::min(a, b);
        case combine_mean: return a / 2 + b / 2;  // halves: no overflow
        case combine_geometric: return std::sqrt(a) * std::sqrt(b);
        default: return a;
    }
}

// The surface of a contact between two geoms: each geom's material (the
// template's for one without) combined by the rules.
dSurfaceParameters surface_of(const dSurfaceParameters& given, CombineRules rules, dGeomID g1, dGeomID g2) {
    auto material = [&](dGeomID g) -> const dSurfaceParameters& {
        auto at = materials.find(g);
        return at == materials.end() ? given : at->second;
    };
    const dSurfaceParameters &m1 = material(g1), &m2 = material(g2);
    dSurfaceParameters s = given;
    s.mode = given.mode | m1.mode | m2.mode;
    if (rules.friction != combine_none) {
        s.mu = combined(rules.friction, m1.mu, m2.mu);
        s.mu2 = combined(rules.friction, m1.mu2, m2.mu2);
    }
    if (rules.others != combine_none) {
        for (dReal dSurfaceParameters::*p : {&dSurfaceParameters::bounce, &dSurfaceParameters::bounce_vel,
                                              &dSurfaceParameters::soft_erp, &dSurfaceParameters::soft_cfm,
                                              &dSurfaceParameters::slip1, &dSurfaceParameters::slip2}) {
            s.*p = combined(rules.others, m1.*p, m2.*p);
        }
    }
    return s;
}

}  // namespace

void set_material(dGeomID geom, const Contact* material) {
    if (material == nullptr) {
        materials.erase(geom);
        return;
    }
    materials[geom] = engine_surface(material->contact_record).surface;
}

void forget_material(dGeomID geom) noexcept { materials.erase(geom); }

const dSurfaceParameters* material_of(dGeomID geom) noexcept {
    auto at = materials.find(geom);
    return at == materials.end() ? nullptr : &at->second;
}

void make_native_contacts(World& world, JointGroup& group, dContact record, FoundContacts& found,
                          CombineRules combine) {
    bool combining = !materials.empty() && (combine.friction != combine_none || combine.others != combine_none);
    const dSurfaceParameters given = record.surface;
    for (FoundContact& f : found) {
        f.usable = surely_usable(f.geom) || check_contact_geom(f.geom);
        for (dBodyID b : {f.body1, f.body2}) {
            if (b && dBodyGetWorld(b) != world.world_id) {
                raise(PyExc_ValueError, "cannot join a contact to a body of another world");
            }
        }
    }
    std::vector<NativeContact>& made = native_contacts_with_room(world, found.size());
    bool soft = (record.surface.mode & dContactSoftCFM) != 0;
    for (const FoundContact& f : found) {
        record.geom = f.geom;
        if (combining) {
            record.surface = surface_of(given, combine, f.geom.g1, f.geom.g2);
            soft = (record.surface.mode & dContactSoftCFM) != 0;
        }
        dJointID j = dJointCreateContact(world.world_id, group.group_id, &record);
        dJointAttach(j, f.body1, f.body2);
        if (!f.usable) dJointDisable(j);
        // Room was made: this cannot fail.
        NativeContact& c = made.emplace_back();
        c.group = &group;
        c.joint = j;
        c.found = f.geom;
        c.soft = soft;
        c.soft_cfm = record.surface.soft_cfm;
    }
}

std::size_t native_contact_count(const World& world) noexcept {
    return world.contacts != nullptr ? static_cast<const NativeContacts*>(world.contacts)->made.size() : 0;
}

std::vector<const dContactGeom*> native_contacts_of(const World& world, const void* group) {
    std::vector<const dContactGeom*> found;
    if (world.contacts == nullptr) return found;
    for (const NativeContact& contact : static_cast<const NativeContacts*>(world.contacts)->made) {
        if (contact.group == group) found.push_back(&contact.found);
    }
    return found;
}

void check_native_contacts(const World& world, double h, bool dense) {
    if (!dense || world.contacts == nullptr) return;
    for (const NativeContact& contact : static_cast<const NativeContacts*>(world.contacts)->made) {
        dJointID j = contact.joint;
        if (!dJointIsEnabled(j) || (!dJointGetBody(j, 0) && !dJointGetBody(j, 1))) continue;
        check_contact_can_step(world.world_id, j, contact.row(), h);
    }
}

const StepFunction ContactJoint::create =
    Step<ContactJoint, "__new__", make_contact_joint, "world", "jointgroup", "contact">::run;
const StepFunction ContactJoint::init =
    Step<ContactJoint, "__init__", init_contact_joint, "world", "jointgroup", "contact">::run;

PyTypeObject ContactJoint::type = type_of<ContactJoint>("Contact joint.", no_methods);

}  // namespace kavrel

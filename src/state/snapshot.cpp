// World snapshots: the state a world carries from one step to the next, as
// bytes, and back.  That is every body's pose (position, and the quaternion
// and rotation matrix both, as the engine keeps them: neither setter leaves
// the other's bits alone), velocities, accumulated force and torque,
// enabled flag and auto-disable counters; every joint's feedback buffer and
// an angular motor's angles in user mode; and the engine's random seed.
//
// A restore reads the whole snapshot and checks every record against the
// world (the same bodies, in the same order, and joints of the same kinds
// on the same bodies) before it writes anything, and no Python code runs in
// between.
#include "state/snapshot.h"

#include <cmath>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dynamics/body.h"
#include "joints/joint.h"
#include "module/engine.h"
#include "state/bytes.h"
#include "state/counters.h"

namespace kavrel::state {

namespace {

constexpr char magic[9] = "KVRLSNAP";
constexpr std::uint16_t format_version = 1;

// The reals of a body's record: position 3, quaternion 4, rotation 12 (rows
// of 4), linear and angular velocity, force and torque 3 each.
constexpr int pose_reals = 3 + 4 + 12;
constexpr int body_reals = pose_reals + 4 * 3;

enum BodyFlags : std::uint8_t { body_enabled = 1, body_auto_disables = 2 };
enum JointFlags : std::uint8_t { joint_feedback = 1 };

constexpr std::size_t counters_size(unsigned samples) {
    return sizeof(std::uint32_t) + sizeof(dReal) + sizeof(std::int32_t) * 3 + sizeof(dReal) * 6 * samples;
}

// A rotation and quaternion pair this far from unit and from each other
// cannot have come from the engine, and could mislead its colliders.
constexpr double rotation_tolerance = 1e-6;

// The engine bodies of the world in its own order (newest first).
std::vector<dBodyID> bodies_of(const World& world) {
    std::vector<dBodyID> bodies;
    for (Body* body = world.first_body; body != nullptr; body = body->next_in_world) {
        bodies.push_back(body->body_id);
    }
    return bodies;
}

// Body indices by engine body, for the joints' records.
class BodyIndex {
  public:
    explicit BodyIndex(const std::vector<dBodyID>& bodies) {
        for (std::size_t i = 0; i < bodies.size(); ++i) index_[bodies[i]] = static_cast<std::int32_t>(i);
    }
    // -1 for no body (the static environment).
    std::int32_t of(dBodyID b) const {
        if (b == nullptr) return -1;
        auto found = index_.find(b);
        return found != index_.end() ? found->second : -2;
    }

  private:
    std::unordered_map<dBodyID, std::int32_t> index_;
};

bool user_amotor(dJointID j) {
    return dJointGetType(j) == dJointTypeAMotor && dJointGetAMotorMode(j) == dAMotorUser;
}

std::size_t joint_size(dJointID j) {
    std::size_t size = 1 + 2 * sizeof(std::int32_t) + 1;
    if (dJointGetFeedback(j) != nullptr) size += sizeof(dReal) * 12;
    if (dJointGetType(j) == dJointTypeAMotor) {
        size += 2;
        if (user_amotor(j)) size += sizeof(dReal) * dJointGetAMotorNumAxes(j);
    }
    return size;
}

std::size_t body_size(dBodyID b) {
    std::size_t size = sizeof(dReal) * body_reals + 1;
    if (dBodyGetAutoDisableFlag(b)) size += counters_size(dBodyGetAutoDisableAverageSamplesCount(b));
    return size;
}

void write_vector(Writer& out, const dReal* v) { out.put_reals(v, 3); }

void write_body(Writer& out, dBodyID b) {
    write_vector(out, dBodyGetPosition(b));
    out.put_reals(dBodyGetQuaternion(b), 4);
    out.put_reals(dBodyGetRotation(b), 12);
    for (const dReal* v : {dBodyGetLinearVel(b), dBodyGetAngularVel(b), dBodyGetForce(b), dBodyGetTorque(b)}) {
        write_vector(out, v);
    }
    bool auto_disables = dBodyGetAutoDisableFlag(b);
    out.put(static_cast<std::uint8_t>((dBodyIsEnabled(b) ? body_enabled : 0) |
                                      (auto_disables ? body_auto_disables : 0)));
    if (!auto_disables) return;
    Counters c = counters_of(b);
    unsigned samples = dBodyGetAutoDisableAverageSamplesCount(b);
    out.put(static_cast<std::uint32_t>(samples));
    out.put(*c.time_left);
    out.put(static_cast<std::int32_t>(*c.steps_left));
    out.put(static_cast<std::uint32_t>(*c.sample_counter));
    out.put(static_cast<std::int32_t>(*c.samples_ready));
    for (dVector3* rows : {*c.linear_samples, *c.angular_samples}) {
        for (unsigned i = 0; i < samples; ++i) write_vector(out, rows[i]);
    }
}

void write_joint(Writer& out, dJointID j, const BodyIndex& index) {
    out.put(static_cast<std::uint8_t>(dJointGetType(j)));
    out.put(index.of(dJointGetBody(j, 0)));
    out.put(index.of(dJointGetBody(j, 1)));
    dJointFeedback* feedback = dJointGetFeedback(j);
    out.put(static_cast<std::uint8_t>(feedback != nullptr ? joint_feedback : 0));
    if (feedback != nullptr) {
        for (const dReal* v : {feedback->f1, feedback->t1, feedback->f2, feedback->t2}) write_vector(out, v);
    }
    if (dJointGetType(j) != dJointTypeAMotor) return;
    int axes = dJointGetAMotorNumAxes(j);
    out.put(static_cast<std::uint8_t>(dJointGetAMotorMode(j)));
    out.put(static_cast<std::uint8_t>(axes));
    if (!user_amotor(j)) return;
    for (int i = 0; i < axes; ++i) out.put(dJointGetAMotorAngle(j, i));
}

// ---------------------------------------------------------------- reading

struct BodyRecord {
    dReal reals[body_reals];
    bool enabled;
    bool auto_disables;
    dReal time_left;
    std::int32_t steps_left;
    std::uint32_t sample_counter;
    std::int32_t samples_ready;
    std::vector<dReal> samples;  // linear rows of 3, then angular
};

struct JointRecord {
    dJointID joint;
    bool has_feedback;
    dReal feedback[12];
    int angles;
    dReal angle[3];
};

[[noreturn]] void mismatch(const char* what, std::size_t i) {
    raise("ValueError", "the snapshot is of another world: %s %zu does not match this world's", what, i);
}

void check_rotation(const dReal* q, const dReal* R, std::size_t i) {
    double norm = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
    if (!(std::fabs(norm - 1) <= rotation_tolerance)) {
        raise("ValueError", "body %zu of the snapshot has a quaternion that is not of unit length", i);
    }
    dMatrix3 from_q;
    dQtoR(q, from_q);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            if (!(std::fabs(from_q[4 * r + c] - R[4 * r + c]) <= rotation_tolerance)) {
                raise("ValueError", "body %zu of the snapshot has a rotation that is not its quaternion's", i);
            }
        }
    }
}

// The counts that real data cannot exceed, checked before anything is
// sized by them.
constexpr std::uint32_t most_samples = 1u << 16;

void read_body(Reader& in, dBodyID b, std::size_t i, BodyRecord& record) {
    in.get_reals(record.reals, body_reals);
    if (!all_finite(record.reals, body_reals)) {
        raise("ValueError", "body %zu of the snapshot has a value that is not finite", i);
    }
    check_rotation(record.reals + 3, record.reals + 7, i);
    auto flags = in.get<std::uint8_t>();
    if (flags & ~(body_enabled | body_auto_disables)) {
        raise("ValueError", "body %zu of the snapshot has unknown flags", i);
    }
    record.enabled = flags & body_enabled;
    record.auto_disables = flags & body_auto_disables;
    if (record.auto_disables != (dBodyGetAutoDisableFlag(b) != 0)) mismatch("the auto-disable flag of body", i);
    if (!record.auto_disables) return;
    auto samples = in.get<std::uint32_t>();
    if (samples > most_samples || samples != static_cast<unsigned>(dBodyGetAutoDisableAverageSamplesCount(b))) {
        mismatch("the auto-disable sample count of body", i);
    }
    record.time_left = in.get<dReal>();
    record.steps_left = in.get<std::int32_t>();
    record.sample_counter = in.get<std::uint32_t>();
    record.samples_ready = in.get<std::int32_t>();
    // The engine counts steps down from at most INT_MAX and stops once the
    // body sleeps: a count far below zero is not its own.
    if (!std::isfinite(record.time_left) || record.steps_left < -(1 << 30) ||
        (samples > 0 && record.sample_counter >= samples) || (samples == 0 && record.sample_counter != 0) ||
        (record.samples_ready != 0 && record.samples_ready != 1)) {
        raise("ValueError", "body %zu of the snapshot has auto-disable counters out of range", i);
    }
    record.samples.resize(std::size_t{6} * samples);
    in.get_reals(record.samples.data(), static_cast<int>(record.samples.size()));
    if (!all_finite(record.samples.data(), static_cast<int>(record.samples.size()))) {
        raise("ValueError", "body %zu of the snapshot has a velocity sample that is not finite", i);
    }
}

void read_joint(Reader& in, dJointID j, std::size_t i, const BodyIndex& index, JointRecord& record) {
    record.joint = j;
    if (in.get<std::uint8_t>() != dJointGetType(j)) mismatch("the kind of joint", i);
    auto body1 = in.get<std::int32_t>();
    auto body2 = in.get<std::int32_t>();
    if (body1 != index.of(dJointGetBody(j, 0)) || body2 != index.of(dJointGetBody(j, 1))) {
        mismatch("the bodies of joint", i);
    }
    auto flags = in.get<std::uint8_t>();
    if (flags & ~joint_feedback) raise("ValueError", "joint %zu of the snapshot has unknown flags", i);
    record.has_feedback = flags & joint_feedback;
    if (record.has_feedback != (dJointGetFeedback(j) != nullptr)) mismatch("the feedback buffer of joint", i);
    if (record.has_feedback) {
        in.get_reals(record.feedback, 12);
        if (!all_finite(record.feedback, 12)) {
            raise("ValueError", "joint %zu of the snapshot has feedback that is not finite", i);
        }
    }
    record.angles = 0;
    if (dJointGetType(j) != dJointTypeAMotor) return;
    auto mode = in.get<std::uint8_t>();
    auto axes = in.get<std::uint8_t>();
    if (mode != dJointGetAMotorMode(j) || axes != dJointGetAMotorNumAxes(j)) mismatch("the mode or axes of motor", i);
    if (!user_amotor(j)) return;
    record.angles = axes;
    in.get_reals(record.angle, axes);
    if (!all_finite(record.angle, axes)) raise("ValueError", "joint %zu of the snapshot has an angle that is not finite", i);
}

void write_body_state(dBodyID b, const BodyRecord& record) {
    const dReal* v = record.reals;
    // Both as kept: the setters would derive one from the other.
    std::copy_n(v + 3, 4, const_cast<dReal*>(dBodyGetQuaternion(b)));
    std::copy_n(v + 7, 12, const_cast<dReal*>(dBodyGetRotation(b)));
    // Tells the body's geoms that it moved.
    dBodySetPosition(b, v[0], v[1], v[2]);
    v += pose_reals;
    dBodySetLinearVel(b, v[0], v[1], v[2]);
    dBodySetAngularVel(b, v[3], v[4], v[5]);
    dBodySetForce(b, v[6], v[7], v[8]);
    dBodySetTorque(b, v[9], v[10], v[11]);
    if (record.enabled != (dBodyIsEnabled(b) != 0)) {
        if (record.enabled) {
            dBodyEnable(b);
        } else {
            dBodyDisable(b);
        }
    }
    if (!record.auto_disables) return;
    Counters c = counters_of(b);
    *c.time_left = record.time_left;
    *c.steps_left = record.steps_left;
    *c.sample_counter = record.sample_counter;
    *c.samples_ready = record.samples_ready;
    std::size_t samples = record.samples.size() / 6;
    const dReal* row = record.samples.data();
    for (dVector3* rows : {*c.linear_samples, *c.angular_samples}) {
        for (std::size_t i = 0; i < samples; ++i, row += 3) std::copy_n(row, 3, rows[i]);
    }
}

void write_joint_state(const JointRecord& record) {
    if (record.has_feedback) {
        dJointFeedback* feedback = dJointGetFeedback(record.joint);
        dReal* parts[] = {feedback->f1, feedback->t1, feedback->f2, feedback->t2};
        for (int k = 0; k < 4; ++k) std::copy_n(record.feedback + 3 * k, 3, parts[k]);
    }
    for (int i = 0; i < record.angles; ++i) dJointSetAMotorAngle(record.joint, i, record.angle[i]);
}

std::size_t native_contact_count(const World& world) {
    return world.native_contacts != nullptr ? world.native_contacts->size() : 0;
}


// ---------------------------------------------------------------- geom order
//
// A space keeps its geoms in a list, which a geom leaves for the front when
// it moves after a collision pass; the list decides in which order the next
// pass meets the pairs, and so the order of contacts and of the joints made
// from them.  The snapshot keeps the list of every space that holds a geom
// of the world's bodies (and of the spaces above it).  Each geom is named by
// what identifies it in any world built the same way: its body and its rank
// among the body's geoms, a space by its rank in this list of spaces, a geom
// without a body by its rank among those of its space.

enum GeomKey : std::uint8_t { key_static, key_on_body, key_space };

struct Key {
    std::uint8_t kind;
    std::int32_t first;
    std::int32_t second;
    bool operator==(const Key&) const = default;
};

struct SpaceOrder {
    std::vector<dSpaceID> spaces;
    std::unordered_map<dGeomID, Key> keys;  // of geoms on bodies and of spaces

    explicit SpaceOrder(const std::vector<dBodyID>& bodies) {
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            std::int32_t rank = 0;
            for (dGeomID g = dBodyGetFirstGeom(bodies[i]); g != nullptr; g = dBodyGetNextGeom(g), ++rank) {
                keys[g] = {key_on_body, static_cast<std::int32_t>(i), rank};
                for (dSpaceID s = dGeomGetSpace(g); s != nullptr; s = dGeomGetSpace(reinterpret_cast<dGeomID>(s))) {
                    if (keys.count(reinterpret_cast<dGeomID>(s))) break;
                    keys[reinterpret_cast<dGeomID>(s)] = {key_space, static_cast<std::int32_t>(spaces.size()), 0};
                    spaces.push_back(s);
                }
            }
        }
    }

    // The keys of space s's geoms, in its list's order.
    std::vector<Key> keys_of(dSpaceID s) const {
        int count = dSpaceGetNumGeoms(s);
        std::vector<Key> out;
        out.reserve(count);
        std::int32_t statics = 0;
        for (int i = 0; i < count; ++i) {
            auto found = keys.find(dSpaceGetGeom(s, i));
            out.push_back(found != keys.end() ? found->second : Key{key_static, statics++, 0});
        }
        return out;
    }

    std::size_t size() const {
        std::size_t size = sizeof(std::uint32_t);
        for (dSpaceID s : spaces) {
            size += sizeof(std::uint32_t) + dSpaceGetNumGeoms(s) * (1 + 2 * sizeof(std::int32_t));
        }
        return size;
    }

    void write(Writer& out) const {
        out.put(static_cast<std::uint32_t>(spaces.size()));
        for (dSpaceID s : spaces) {
            std::vector<Key> list = keys_of(s);
            out.put(static_cast<std::uint32_t>(list.size()));
            for (const Key& key : list) {
                out.put(key.kind);
                out.put(key.first);
                out.put(key.second);
            }
        }
    }

    // The geoms of each space in the order read, checked to be its own.
    std::vector<std::vector<dGeomID>> read(Reader& in) const {
        auto count = in.get<std::uint32_t>();
        if (count != spaces.size()) {
            raise("ValueError", "the snapshot is of another world: it has %u spaces, this world %zu", count,
                  spaces.size());
        }
        std::vector<std::vector<dGeomID>> orders(spaces.size());
        for (std::size_t k = 0; k < spaces.size(); ++k) {
            dSpaceID s = spaces[k];
            std::vector<Key> own = keys_of(s);
            if (in.get<std::uint32_t>() != own.size()) mismatch("the number of geoms in space", k);
            std::unordered_map<std::uint64_t, std::size_t> at;
            for (std::size_t i = 0; i < own.size(); ++i) at[packed(own[i])] = i;
            std::vector<bool> taken(own.size());
            for (std::size_t i = 0; i < own.size(); ++i) {
                Key key{in.get<std::uint8_t>(), in.get<std::int32_t>(), in.get<std::int32_t>()};
                auto found = key.kind <= key_space ? at.find(packed(key)) : at.end();
                if (found == at.end() || taken[found->second]) mismatch("a geom in space", k);
                taken[found->second] = true;
                orders[k].push_back(dSpaceGetGeom(s, static_cast<int>(found->second)));
            }
        }
        return orders;
    }

    static std::uint64_t packed(const Key& key) {
        return (std::uint64_t{key.kind} << 62) ^ (std::uint64_t(std::uint32_t(key.first)) << 31) ^
               std::uint32_t(key.second);
    }

    // Each space's list made the order read: taken out and put back at the
    // front, last first.
    void apply(const std::vector<std::vector<dGeomID>>& orders) const {
        for (std::size_t k = 0; k < spaces.size(); ++k) {
            dSpaceID s = spaces[k];
            const std::vector<dGeomID>& order = orders[k];
            bool same = true;
            for (std::size_t i = 0; same && i < order.size(); ++i) same = dSpaceGetGeom(s, static_cast<int>(i)) == order[i];
            if (same) continue;
            for (auto g = order.rbegin(); g != order.rend(); ++g) {
                dSpaceRemove(s, *g);
                dSpaceAdd(s, *g);
            }
        }
    }
};

}  // namespace

Ref save_state(World& world) {
    world.handle();
    std::vector<dBodyID> bodies = bodies_of(world);
    std::size_t size = header_size() + 4 * sizeof(std::uint32_t);
    for (dBodyID b : bodies) size += body_size(b);
    std::size_t joints = 0;
    for (Joint* joint = world.first_joint; joint != nullptr; joint = joint->next_in_world, ++joints) {
        size += joint_size(joint->joint_id);
    }
    std::optional<BodyIndex> index;
    if (joints > 0) index.emplace(bodies);
    SpaceOrder order(bodies);
    size += order.size();
    Ref result = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    Writer out(PyBytes_AS_STRING(result.get()));
    write_header(out, magic, format_version);
    out.put(static_cast<std::uint32_t>(dRandGetSeed()));
    out.put(static_cast<std::uint32_t>(bodies.size()));
    out.put(static_cast<std::uint32_t>(joints));
    out.put(static_cast<std::uint32_t>(native_contact_count(world)));
    for (dBodyID b : bodies) write_body(out, b);
    for (Joint* joint = world.first_joint; joint != nullptr; joint = joint->next_in_world) {
        write_joint(out, joint->joint_id, *index);
    }
    order.write(out);
    return result;
}

void restore_state(World& world, PyObject* snapshot) {
    world.handle();
    // The bodies move their geoms, which a space being collided must keep.
    if (engine::in_collision_pass()) raise("ValueError", "cannot restore a world while a collision pass runs");
    BytesIn bytes(snapshot, "state");
    Reader in(bytes.data(), bytes.size(), "the snapshot");
    read_header(in, magic, format_version);
    auto seed = in.get<std::uint32_t>();
    auto body_count = in.get<std::uint32_t>();
    auto joint_count = in.get<std::uint32_t>();
    auto contact_count = in.get<std::uint32_t>();
    std::vector<dBodyID> bodies = bodies_of(world);
    std::size_t joints = 0;
    for (Joint* joint = world.first_joint; joint != nullptr; joint = joint->next_in_world) ++joints;
    if (body_count != bodies.size() || joint_count != joints || contact_count != native_contact_count(world)) {
        raise("ValueError",
              "the snapshot is of another world: it has %u bodies, %u joints and %u contact joints, this "
              "world %zu, %zu and %zu",
              body_count, joint_count, contact_count, bodies.size(), joints, native_contact_count(world));
    }
    std::vector<BodyRecord> body_records(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) read_body(in, bodies[i], i, body_records[i]);
    std::vector<JointRecord> joint_records(joints);
    if (joints > 0) {
        BodyIndex index(bodies);
        std::size_t i = 0;
        for (Joint* joint = world.first_joint; joint != nullptr; joint = joint->next_in_world, ++i) {
            read_joint(in, joint->joint_id, i, index, joint_records[i]);
        }
    }
    SpaceOrder order(bodies);
    auto orders = order.read(in);
    if (!in.at_end()) raise("ValueError", "the snapshot has %zu bytes past its end", in.left());
    for (std::size_t i = 0; i < bodies.size(); ++i) write_body_state(bodies[i], body_records[i]);
    for (const JointRecord& record : joint_records) write_joint_state(record);
    order.apply(orders);
    dRandSetSeed(static_cast<unsigned long>(seed));
}

constexpr unsigned long seed_limit = 0xffffffffu;

Ref rand_get_seed() { return Ref::check(PyLong_FromUnsignedLong(dRandGetSeed())); }

void rand_set_seed(PyObject* seed) {
    if (!PyLong_Check(seed)) raise("TypeError", "seed must be an int, not %s", Py_TYPE(seed)->tp_name);
    // The engine keeps 32 bits of it.
    unsigned long value = PyLong_AsUnsignedLong(seed);
    if ((value == static_cast<unsigned long>(-1) && PyErr_Occurred()) || value > seed_limit) {
        PyErr_Clear();
        raise("ValueError", "seed must be an int from 0 to 4294967295");
    }
    dRandSetSeed(value);
}

}  // namespace kavrel::state

namespace kavrel {

namespace {

using M = MethodsOf<World>;

PyMethodDef world_state_methods[] = {
    M::method<"saveState", state::save_state>(
        "saveState() -> bytes\n\n"
        "Return the state this world carries from one step to the next, as\n"
        "bytes: every body's position, orientation, velocities, accumulated\n"
        "force and torque, enabled flag and auto-disable counters, every\n"
        "joint's feedback and an AMotor's angles in user mode, and the\n"
        "engine's random seed.  restoreState() puts it back; stepping then\n"
        "gives the same bits as stepping on from the moment of the save.\n"
        "Masses, joint anchors, axes and parameters, geoms and the world's\n"
        "own parameters are not in it (they are the scene, which pickling\n"
        "copies)."),
    M::method<"restoreState", state::restore_state, "state">(
        "restoreState(state)\n\n"
        "Put back a state that saveState() returned, of this world or of one\n"
        "built the same way: the same bodies in the same order, and joints of\n"
        "the same kinds on the same bodies.  It also sets the engine's random\n"
        "seed (RandSetSeed()), which all worlds of the process share.  Bytes\n"
        "that are not such a state (of another world, truncated, altered)\n"
        "are refused with ValueError, and nothing changes.\n\n"
        "@param state: What saveState() returned\n@type state: bytes-like object"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const ClassExtension world_state_extension{&World::type, world_state_methods};

}  // namespace kavrel

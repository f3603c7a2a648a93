// World snapshots: the state a world carries from one step to the next, as
// bytes, and back.  That is every body's pose (position, and the quaternion
// and rotation matrix both, as the engine keeps them: neither setter leaves
// the other's bits alone), velocities, accumulated force and torque,
// enabled flag and auto-disable counters; every joint's feedback buffer, an
// angular motor's angles in user mode and a transmission's wheel state; the
// order of the geoms in the spaces of the world's bodies; and the engine's
// random seed.
//
// A restore reads the whole snapshot and checks every record against the
// world (the same bodies, in the same order, joints of the same kinds on
// the same bodies, the same geoms in its spaces) before it writes anything,
// and no Python code runs in between.
#include "state/snapshot.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "dynamics/body.h"
#include "contacts/contact.h"
#include "joints/joint.h"
#include "module/engine.h"
#include "module/limits.h"
#include "state/bytes.h"
#include "state/counters.h"

namespace kavrel::state {

namespace {

constexpr char magic[9] = "KVRLSNAP";
constexpr std::uint16_t format_version = 2;

// The reals of a body's record: position 3, quaternion 4, rotation 12 (rows
// of 4), linear and angular velocity, force and torque 3 each.
constexpr int pose_reals = 3 + 4 + 12;
constexpr int body_reals = pose_reals + 4 * 3;
// The flags take a whole word, so that every body's reals stay aligned.
constexpr std::size_t body_record = sizeof(dReal) * body_reals + sizeof(std::uint64_t);

enum BodyFlags : std::uint8_t { body_enabled = 1, body_auto_disables = 2 };
enum JointFlags : std::uint8_t { joint_feedback = 1 };

constexpr std::size_t counters_size(unsigned samples) {
    return sizeof(std::uint32_t) + sizeof(dReal) + sizeof(std::int32_t) * 3 + sizeof(dReal) * 6 * samples;
}

// Zeros after the header and counts, which end the first word-aligned
// stretch of the bytes.
constexpr std::size_t counts_padding = 4;

// The counts that real data cannot exceed, checked before anything is
// sized by them.
constexpr auto most_samples = static_cast<std::uint32_t>(most_average_samples.value);

[[noreturn]] void mismatch(const char* what, std::size_t i) {
    raise(PyExc_ValueError, "the snapshot is of another world: %s %zu does not match this world's", what, i);
}

// ---------------------------------------------------------------- lookups

// Pointer keys to small values, open addressing: the lookups of a snapshot
// cost a few nanoseconds each.  At most half full: past `expected` keys it
// grows (a body may hold many geoms; full, a lookup searched for ever).
template <class Value>
class PointerMap {
  public:
    explicit PointerMap(std::size_t expected) {
        std::size_t capacity = 16;
        while (capacity < 2 * expected) capacity *= 2;
        slots_.resize(capacity);
    }
    void put(const void* key, Value value) {
        Slot* slot = &find(key);
        if (slot->key == nullptr && 2 * (used_ + 1) > slots_.size()) {
            grow();
            slot = &find(key);
        }
        if (slot->key == nullptr) ++used_;
        slot->key = key;
        slot->value = value;
    }
    const Value* get(const void* key) const {
        const Slot& slot = const_cast<PointerMap*>(this)->find(key);
        return slot.key != nullptr ? &slot.value : nullptr;
    }

  private:
    struct Slot {
        const void* key = nullptr;
        Value value{};
    };
    Slot& find(const void* key) {
        std::size_t mask = slots_.size() - 1;
        std::size_t at = (reinterpret_cast<std::uintptr_t>(key) >> 4) * 0x9E3779B97F4A7C15ull >> 20 & mask;
        while (slots_[at].key != nullptr && slots_[at].key != key) at = (at + 1) & mask;
        return slots_[at];
    }
    void grow() {
        std::vector<Slot> old(2 * slots_.size());
        old.swap(slots_);
        for (const Slot& slot : old) {
            if (slot.key != nullptr) find(slot.key) = slot;
        }
    }
    std::vector<Slot> slots_;
    std::size_t used_ = 0;
};

// A world's bodies as the records of a snapshot: kept from call to call (no
// Python code runs while it is in use).
struct Bodies {
    std::vector<BodyInfo> list;
    std::size_t size;  // of their records
    bool geoms;        // whether any has a geom
};

const Bodies& bodies_of(const World& world) {
    static Bodies bodies;
    bodies.list.clear();
    std::size_t counted = 0;
    bool geoms = false;
    for (Body* body = world.first_body; body != nullptr; body = body->next_in_world) {
        BodyInfo info = BodyInfo::of(body->body_id);
        geoms |= info.first_geom != nullptr;
        if (info.auto_disables) counted += counters_size(info.samples);
        bodies.list.push_back(info);
    }
    bodies.size = body_record * bodies.list.size() + counted;
    bodies.geoms = geoms;
    return bodies;
}

std::size_t joints_of(const World& world) {
    std::size_t joints = 0;
    for (Joint* joint = world.first_joint; joint != nullptr; joint = joint->next_in_world) ++joints;
    return joints;
}


// -1 for no body (the static environment), -2 for a body of no record.
std::int32_t index_of(const PointerMap<std::int32_t>& index, dBodyID b) {
    if (b == nullptr) return -1;
    const std::int32_t* found = index.get(b);
    return found != nullptr ? *found : -2;
}

PointerMap<std::int32_t> body_index(const std::vector<BodyInfo>& bodies) {
    PointerMap<std::int32_t> index(bodies.size());
    for (std::size_t i = 0; i < bodies.size(); ++i) index.put(bodies[i].id, static_cast<std::int32_t>(i));
    return index;
}

// ---------------------------------------------------------------- bodies

}  // namespace

BodyInfo BodyInfo::of(dBodyID b) {
    bool auto_disables = dBodyGetAutoDisableFlag(b) != 0;
    return {b, dBodyGetFirstGeom(b), auto_disables,
            auto_disables ? static_cast<unsigned>(dBodyGetAutoDisableAverageSamplesCount(b)) : 0};
}

std::size_t body_size(const BodyInfo& body) {
    std::size_t size = body_record;
    if (body.auto_disables) size += counters_size(body.samples);
    return size;
}

void write_body(Writer& out, const BodyInfo& body) {
    dBodyID b = body.id;
    out.put_reals(dBodyGetPosition(b), 3);
    out.put_reals(dBodyGetQuaternion(b), 4);
    out.put_reals(dBodyGetRotation(b), 12);
    out.put_reals(dBodyGetLinearVel(b), 3);
    out.put_reals(dBodyGetAngularVel(b), 3);
    out.put_reals(dBodyGetForce(b), 3);
    out.put_reals(dBodyGetTorque(b), 3);
    bool auto_disables = body.auto_disables;
    out.put(static_cast<std::uint64_t>((dBodyIsEnabled(b) ? body_enabled : 0) |
                                      (auto_disables ? body_auto_disables : 0)));
    if (!auto_disables) return;
    Counters c = counters_of(b);
    unsigned samples = body.samples;
    out.put(static_cast<std::uint32_t>(samples));
    out.put(*c.time_left);
    out.put(static_cast<std::int32_t>(*c.steps_left));
    out.put(static_cast<std::uint32_t>(*c.sample_counter));
    out.put(static_cast<std::int32_t>(*c.samples_ready));
    for (dVector3* rows : {*c.linear_samples, *c.angular_samples}) {
        for (unsigned i = 0; i < samples; ++i) out.put_reals(rows[i], 3);
    }
}

namespace {

// On the bits, without a branch or a dependency per value: the checks of a
// body cost a few cycles.  The exponent bits plus one unit of the exponent
// carry into the sign bit only when they are all set (infinity or NaN).
template <int N>
bool finite_reals(const char* record) {
    constexpr std::uint64_t exponent = 0x7ff0000000000000ull;
    constexpr std::uint64_t unit = 0x0010000000000000ull;
    std::uint64_t carried = 0;
    for (int i = 0; i < N; ++i) {
        std::uint64_t bits;
        std::memcpy(&bits, record + sizeof bits * i, sizeof bits);
        carried |= (bits & exponent) + unit;
    }
    return (carried >> 63) == 0;
}

// The i-th real of a record, read where it lies.
inline dReal real_at(const char* record, int i) {
    dReal value;
    std::memcpy(&value, record + sizeof(dReal) * i, sizeof value);
    return value;
}

}  // namespace

// The quaternion at reals 3 to 6 of the record, its rotation at 7 to 18.
// Computed once per body of a restore: products of the doubled components,
// and one comparison of the largest difference.
void check_rotation(const char* record, std::size_t i) {
    double w = real_at(record, 3), x = real_at(record, 4), y = real_at(record, 5), z = real_at(record, 6);
    double x2 = x + x, y2 = y + y, z2 = z + z;
    double wx = w * x2, wy = w * y2, wz = w * z2, xx = x * x2, xy = x * y2, xz = x * z2, yy = y * y2, yz = y * z2,
           zz = z * z2;
    double norm = w * w + x * x + y * y + z * z;
    // The rotation of a unit quaternion, as the engine's dQtoR writes it.
    const double expected[9] = {1 - (yy + zz), xy - wz, xz + wy, xy + wz, 1 - (xx + zz), yz - wx, xz - wy, yz + wx,
                                1 - (xx + yy)};
    double worst = 0;
    for (int k = 0; k < 9; ++k) {
        double off = std::fabs(expected[k] - real_at(record, 7 + 4 * (k / 3) + k % 3));
        worst = off > worst ? off : worst;
    }
    // Farther from unit and from each other, they cannot have come from the
    // engine, and could mislead its colliders.
    bool unit = std::fabs(norm - 1) <= rotation_tolerance.value;
    if (unit && worst <= rotation_tolerance.value) return;
    if (!unit) {
        raise(PyExc_ValueError, "body %zu of the snapshot has a quaternion that is not of unit length", i);
    }
    raise(PyExc_ValueError, "body %zu of the snapshot has a rotation that is not its quaternion's", i);
}

// Checks the record of body i and moves past it; its values are known to
// pass if `known`, and only what depends on the body is checked.
void check_body(Reader& in, const BodyInfo& body, std::size_t i, bool known) {
    const char* record = in.take(body_record);
    if (!known) {
        if (!finite_reals<body_reals>(record)) {
            raise(PyExc_ValueError, "body %zu of the snapshot has a value that is not finite", i);
        }
        check_rotation(record, i);
    }
    std::uint64_t flags;
    std::memcpy(&flags, record + sizeof(dReal) * body_reals, sizeof flags);
    if (flags & ~(body_enabled | body_auto_disables)) {
        raise(PyExc_ValueError, "body %zu of the snapshot has unknown flags", i);
    }
    bool auto_disables = flags & body_auto_disables;
    if (auto_disables != body.auto_disables) mismatch("the auto-disable flag of body", i);
    if (!auto_disables) return;
    auto samples = in.get<std::uint32_t>();
    if (samples > most_samples || samples != body.samples) {
        mismatch("the auto-disable sample count of body", i);
    }
    auto time_left = in.get<dReal>();
    auto steps_left = in.get<std::int32_t>();
    auto sample_counter = in.get<std::uint32_t>();
    auto samples_ready = in.get<std::int32_t>();
    const char* rows = in.take(sizeof(dReal) * 6 * samples);
    if (known) return;
    // The engine counts steps down from at most INT_MAX and stops once the
    // body sleeps: a count far below zero is not its own.
    if (!std::isfinite(time_left) || steps_left < -(1 << 30) || (samples > 0 && sample_counter >= samples) ||
        (samples == 0 && sample_counter != 0) || (samples_ready != 0 && samples_ready != 1)) {
        raise(PyExc_ValueError, "body %zu of the snapshot has auto-disable counters out of range", i);
    }
    for (std::uint32_t k = 0; k < 6 * samples; ++k) {
        if (!std::isfinite(real_at(rows, static_cast<int>(k)))) {
            raise(PyExc_ValueError, "body %zu of the snapshot has a velocity sample that is not finite", i);
        }
    }
}

// Writes a record that check_body passed, and moves past it.
void restore_body(Reader& in, const BodyInfo& body) {
    dBodyID b = body.id;
    const char* record = in.take(body_record);
    auto real = [record](int i) { return real_at(record, i); };
    std::uint64_t flags;
    std::memcpy(&flags, record + sizeof(dReal) * body_reals, sizeof flags);
    // Both as kept: the setters would derive one from the other.
    std::memcpy(const_cast<dReal*>(dBodyGetQuaternion(b)), record + sizeof(dReal) * 3, 4 * sizeof(dReal));
    std::memcpy(const_cast<dReal*>(dBodyGetRotation(b)), record + sizeof(dReal) * 7, 12 * sizeof(dReal));
    // Tells the body's geoms that it moved.
    dBodySetPosition(b, real(0), real(1), real(2));
    dBodySetLinearVel(b, real(19), real(20), real(21));
    dBodySetAngularVel(b, real(22), real(23), real(24));
    dBodySetForce(b, real(25), real(26), real(27));
    dBodySetTorque(b, real(28), real(29), real(30));
    bool enabled = flags & body_enabled;
    if (enabled != (dBodyIsEnabled(b) != 0)) {
        if (enabled) {
            dBodyEnable(b);
        } else {
            dBodyDisable(b);
        }
    }
    if (!(flags & body_auto_disables)) return;
    Counters c = counters_of(b);
    auto samples = in.get<std::uint32_t>();
    *c.time_left = in.get<dReal>();
    *c.steps_left = in.get<std::int32_t>();
    *c.sample_counter = in.get<std::uint32_t>();
    *c.samples_ready = in.get<std::int32_t>();
    for (dVector3* rows : {*c.linear_samples, *c.angular_samples}) {
        for (std::uint32_t i = 0; i < samples; ++i) in.get_reals(rows[i], 3);
    }
}

namespace {

// ---------------------------------------------------------------- joints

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
    if (dJointGetType(j) == dJointTypeTransmission) size += wheel_state_size();
    return size;
}

void write_joint(Writer& out, dJointID j, const PointerMap<std::int32_t>& index) {
    out.put(static_cast<std::uint8_t>(dJointGetType(j)));
    out.put(index_of(index, dJointGetBody(j, 0)));
    out.put(index_of(index, dJointGetBody(j, 1)));
    dJointFeedback* feedback = dJointGetFeedback(j);
    out.put(static_cast<std::uint8_t>(feedback != nullptr ? joint_feedback : 0));
    if (feedback != nullptr) {
        for (const dReal* v : {feedback->f1, feedback->t1, feedback->f2, feedback->t2}) out.put_reals(v, 3);
    }
    if (dJointGetType(j) == dJointTypeTransmission) write_wheels(out, j);
    if (dJointGetType(j) != dJointTypeAMotor) return;
    int axes = dJointGetAMotorNumAxes(j);
    out.put(static_cast<std::uint8_t>(dJointGetAMotorMode(j)));
    out.put(static_cast<std::uint8_t>(axes));
    if (!user_amotor(j)) return;
    for (int i = 0; i < axes; ++i) out.put(dJointGetAMotorAngle(j, i));
}

void check_reals(Reader& in, int n, const char* what, std::size_t i) {
    dReal values[12];
    in.get_reals(values, n);
    if (!all_finite(values, n)) raise(PyExc_ValueError, "joint %zu of the snapshot has %s that is not finite", i, what);
}

void check_joint(Reader& in, dJointID j, std::size_t i, const PointerMap<std::int32_t>& index) {
    if (in.get<std::uint8_t>() != dJointGetType(j)) mismatch("the kind of joint", i);
    auto body1 = in.get<std::int32_t>();
    auto body2 = in.get<std::int32_t>();
    if (body1 != index_of(index, dJointGetBody(j, 0)) || body2 != index_of(index, dJointGetBody(j, 1))) {
        mismatch("the bodies of joint", i);
    }
    auto flags = in.get<std::uint8_t>();
    if (flags & ~joint_feedback) raise(PyExc_ValueError, "joint %zu of the snapshot has unknown flags", i);
    bool has_feedback = flags & joint_feedback;
    if (has_feedback != (dJointGetFeedback(j) != nullptr)) mismatch("the feedback buffer of joint", i);
    if (has_feedback) check_reals(in, 12, "feedback", i);
    if (dJointGetType(j) == dJointTypeTransmission) {
        check_wheels(in, dJointGetTransmissionMode(j), "joint of the snapshot", i);
    }
    if (dJointGetType(j) != dJointTypeAMotor) return;
    auto mode = in.get<std::uint8_t>();
    auto axes = in.get<std::uint8_t>();
    if (mode != dJointGetAMotorMode(j) || axes != dJointGetAMotorNumAxes(j)) mismatch("the mode or axes of motor", i);
    if (user_amotor(j)) check_reals(in, axes, "an angle", i);
}

void restore_joint(Reader& in, dJointID j) {
    in.take(1 + 2 * sizeof(std::int32_t));
    if (in.get<std::uint8_t>() & joint_feedback) {
        dJointFeedback* feedback = dJointGetFeedback(j);
        for (dReal* v : {feedback->f1, feedback->t1, feedback->f2, feedback->t2}) in.get_reals(v, 3);
    }
    if (dJointGetType(j) == dJointTypeTransmission) restore_wheels(in, j);
    if (dJointGetType(j) != dJointTypeAMotor) return;
    in.take(1);
    auto axes = in.get<std::uint8_t>();
    if (!user_amotor(j)) return;
    for (int i = 0; i < axes; ++i) dJointSetAMotorAngle(j, i, in.get<dReal>());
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

enum KeyKind : std::uint8_t { key_static, key_on_body, key_space };

struct Key {
    std::uint8_t kind;
    std::int32_t first;
    std::int32_t second;
    bool operator==(const Key&) const = default;
    auto operator<=>(const Key&) const = default;
};
constexpr std::size_t key_size = 1 + 2 * sizeof(std::int32_t);

class SpaceOrder {
  public:
    explicit SpaceOrder(const Bodies& of) : keys_(of.geoms ? of.list.size() : 0) {
        if (!of.geoms) return;
        const std::vector<BodyInfo>& bodies = of.list;
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            std::int32_t rank = 0;
            for (dGeomID g = bodies[i].first_geom; g != nullptr; g = dBodyGetNextGeom(g), ++rank) {
                keys_.put(g, {key_on_body, static_cast<std::int32_t>(i), rank});
                for (dSpaceID s = dGeomGetSpace(g); s != nullptr && keys_.get(s) == nullptr;
                     s = dGeomGetSpace(reinterpret_cast<dGeomID>(s))) {
                    if (dSpaceGetClass(s) == dQuadTreeSpaceClass) {
                        raise(PyExc_ValueError, "cannot save or restore the state of a world with a geom in a "
                                                "QuadTreeSpace: the engine does not tell the order it keeps them in");
                    }
                    keys_.put(s, {key_space, static_cast<std::int32_t>(spaces_.size()), 0});
                    spaces_.push_back(s);
                }
            }
        }
    }

    std::size_t size() const {
        std::size_t size = sizeof(std::uint32_t);
        for (dSpaceID s : spaces_) size += sizeof(std::uint32_t) + dSpaceGetNumGeoms(s) * key_size;
        return size;
    }

    void write(Writer& out) const {
        out.put(static_cast<std::uint32_t>(spaces_.size()));
        for (dSpaceID s : spaces_) {
            file_moved(s);
            std::vector<Key> list = keys_of(s);
            out.put(static_cast<std::uint32_t>(list.size()));
            for (const Key& key : list) write_key(out, key);
        }
    }

    // Each space's list of keys as read, checked to name its own geoms
    // (each once); moves past them.
    std::vector<std::vector<Key>> check(Reader& in) const {
        auto count = in.get<std::uint32_t>();
        if (count != spaces_.size()) {
            raise(PyExc_ValueError, "the snapshot is of another world: it has %u spaces, this world %zu", count,
                  spaces_.size());
        }
        std::vector<std::vector<Key>> orders(spaces_.size());
        for (std::size_t k = 0; k < spaces_.size(); ++k) {
            std::vector<Key> own = keys_of(spaces_[k]);
            if (in.get<std::uint32_t>() != own.size()) mismatch("the number of geoms in space", k);
            std::vector<Key>& order = orders[k];
            order.reserve(own.size());
            for (std::size_t i = 0; i < own.size(); ++i) order.push_back(read_key(in));
            if (order == own) continue;
            std::vector<Key> sorted = order;
            std::sort(sorted.begin(), sorted.end());
            std::sort(own.begin(), own.end());
            if (sorted != own) mismatch("the geoms of space", k);
        }
        return orders;
    }

    // Each space's list made the order read (the bodies' moves may have
    // changed it).
    void restore(const std::vector<std::vector<Key>>& orders) const {
        for (std::size_t k = 0; k < spaces_.size(); ++k) {
            dSpaceID s = spaces_[k];
            std::vector<Key> own = keys_of(s);
            if (own == orders[k]) continue;
            std::vector<std::pair<Key, dGeomID>> geoms;
            for (std::size_t i = 0; i < own.size(); ++i) geoms.emplace_back(own[i], dSpaceGetGeom(s, static_cast<int>(i)));
            std::sort(geoms.begin(), geoms.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<dGeomID> order;
            for (const Key& key : orders[k]) {
                order.push_back(std::lower_bound(geoms.begin(), geoms.end(), key, [](const auto& a, const Key& b) {
                                    return a.first < b;
                                })->second);
            }
            reorder_space(s, order);
        }
    }

  private:
    // The keys of space s's geoms, in its list's order.
    std::vector<Key> keys_of(dSpaceID s) const {
        int count = dSpaceGetNumGeoms(s);
        std::vector<Key> out;
        out.reserve(count);
        std::int32_t statics = 0;
        for (int i = 0; i < count; ++i) {
            const Key* key = keys_.get(dSpaceGetGeom(s, i));
            out.push_back(key != nullptr ? *key : Key{key_static, statics++, 0});
        }
        return out;
    }
    static void write_key(Writer& out, const Key& key) {
        out.put(key.kind);
        out.put(key.first);
        out.put(key.second);
    }
    static Key read_key(Reader& in) {
        Key key;
        key.kind = in.get<std::uint8_t>();
        key.first = in.get<std::int32_t>();
        key.second = in.get<std::int32_t>();
        return key;
    }

    PointerMap<Key> keys_;
    std::vector<dSpaceID> spaces_;
};

}  // namespace

void reorder_space(dSpaceID s, const std::vector<dGeomID>& order) {
    dSpaceClean(s);
    if (dSpaceGetClass(s) == dSweepAndPruneSpaceClass) {
        for (dGeomID g : order) {
            dSpaceRemove(s, g);
            dSpaceAdd(s, g);
        }
        dSpaceClean(s);
        return;
    }
    for (auto g = order.rbegin(); g != order.rend(); ++g) {
        dSpaceRemove(s, *g);
        dSpaceAdd(s, *g);
    }
}

void file_moved(dSpaceID s) {
    if (dSpaceGetClass(s) != dSweepAndPruneSpaceClass) return;
    if (engine::in_collision_pass() || engine::is_locked(s)) {
        raise(PyExc_ValueError, "cannot save a SweepAndPruneSpace while a collision pass runs");
    }
    dSpaceClean(s);
}

Ref save_state(World& world) {
    world.handle();
    const Bodies& of = bodies_of(world);
    const std::vector<BodyInfo>& bodies = of.list;
    std::size_t joints = joints_of(world);
    std::size_t size = header_size() + 4 * sizeof(std::uint32_t) + counts_padding + of.size;
    for (Joint* joint = world.first_joint; joint != nullptr; joint = joint->next_in_world) {
        size += joint_size(joint->joint_id);
    }
    SpaceOrder order(of);
    size += order.size();
    Ref result = Ref::check(PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size)));
    Writer out(PyBytes_AS_STRING(result.get()));
    write_header(out, magic, format_version);
    out.put(static_cast<std::uint32_t>(dRandGetSeed()));
    out.put(static_cast<std::uint32_t>(bodies.size()));
    out.put(static_cast<std::uint32_t>(joints));
    out.put(static_cast<std::uint32_t>(native_contact_count(world)));
    for (std::size_t i = 0; i < counts_padding; ++i) out.put(std::uint8_t{0});
    for (const BodyInfo& b : bodies) write_body(out, b);
    if (joints > 0) {
        PointerMap<std::int32_t> index = body_index(bodies);
        for (Joint* joint = world.first_joint; joint != nullptr; joint = joint->next_in_world) {
            write_joint(out, joint->joint_id, index);
        }
    }
    order.write(out);
    return result;
}

namespace {

// The last snapshot restored, whose body records passed their checks: a
// bytes object cannot change, so restoring it again (as a reset does, over
// and over) needs only the checks against the world.  Held, so that no
// other object can take its address meanwhile.
PyObject* checked_snapshot = nullptr;

}  // namespace

void restore_state(World& world, PyObject* snapshot) {
    world.handle();
    // The bodies move their geoms, which a space being collided must keep.
    if (engine::in_collision_pass()) raise(PyExc_ValueError, "cannot restore a world while a collision pass runs");
    BytesIn bytes(snapshot, "state");
    Reader in(bytes.data(), bytes.size(), "the snapshot");
    read_header(in, magic, format_version);
    auto seed = in.get<std::uint32_t>();
    auto body_count = in.get<std::uint32_t>();
    auto joint_count = in.get<std::uint32_t>();
    auto contact_count = in.get<std::uint32_t>();
    in.take(counts_padding);
    const Bodies& of = bodies_of(world);
    const std::vector<BodyInfo>& bodies = of.list;
    std::size_t joints = joints_of(world);
    if (body_count != bodies.size() || joint_count != joints || contact_count != native_contact_count(world)) {
        raise(PyExc_ValueError,
              "the snapshot is of another world: it has %u bodies, %u joints and %u contact joints, this "
              "world %zu, %zu and %zu",
              body_count, joint_count, contact_count, bodies.size(), joints, native_contact_count(world));
    }
    Reader records = in;
    bool known = snapshot == checked_snapshot;
    for (std::size_t i = 0; i < bodies.size(); ++i) check_body(in, bodies[i], i, known);
    if (joints > 0) {
        PointerMap<std::int32_t> index = body_index(bodies);
        std::size_t i = 0;
        for (Joint* joint = world.first_joint; joint != nullptr; joint = joint->next_in_world, ++i) {
            check_joint(in, joint->joint_id, i, index);
        }
    }
    SpaceOrder order(of);
    auto orders = order.check(in);
    if (!in.at_end()) raise(PyExc_ValueError, "the snapshot has %zu bytes past its end", in.left());
    if (!known && PyBytes_CheckExact(snapshot)) {
        Py_INCREF(snapshot);
        Py_XSETREF(checked_snapshot, snapshot);
    }

    for (const BodyInfo& b : bodies) restore_body(records, b);
    for (Joint* joint = world.first_joint; joint != nullptr; joint = joint->next_in_world) {
        restore_joint(records, joint->joint_id);
    }
    order.restore(orders);
    dRandSetSeed(seed);
}


Ref rand_get_seed() { return Ref::check(PyLong_FromUnsignedLong(dRandGetSeed())); }

void rand_set_seed(PyObject* seed) {
    if (!PyLong_Check(seed)) raise(PyExc_TypeError, "seed must be an int, not %s", Py_TYPE(seed)->tp_name);
    unsigned long value = PyLong_AsUnsignedLong(seed);
    if ((value == static_cast<unsigned long>(-1) && PyErr_Occurred()) || !(value <= most_seed.value)) {
        PyErr_Clear();
        raise(PyExc_ValueError, "seed must be an int from 0 to %s", most_seed.text);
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
        "joint's feedback, an AMotor's angles in user mode and a\n"
        "TransmissionJoint's wheel state (the phases it follows between\n"
        "steps), the order of the geoms in the spaces of its bodies, and the\n"
        "engine's random seed.\n"
        "restoreState() puts it back; stepping then gives the same bits as\n"
        "stepping on from the moment of the save.  Masses, joint anchors,\n"
        "axes and parameters, geom shapes and the world's own parameters are\n"
        "not in it (they are the scene, which pickling copies)."),
    M::method<"restoreState", state::restore_state, "state">(
        "restoreState(state)\n\n"
        "Put back a state that saveState() returned, of this world or of one\n"
        "built the same way: the same bodies in the same order, joints of the\n"
        "same kinds on the same bodies, the same geoms on them.  It also sets\n"
        "the engine's random seed (RandSetSeed()), which all worlds of the\n"
        "process share.  Bytes that are not such a state (of another world,\n"
        "truncated, altered) are refused with ValueError, and nothing changes.\n\n"
        "@param state: What saveState() returned\n@type state: bytes-like object"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const ClassExtension world_state_extension{&World::type, world_state_methods};

}  // namespace kavrel

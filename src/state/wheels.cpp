// A transmission's wheel state, which its engine joint keeps between steps
// and has no setter for: whether it is to set itself up again at the next
// step (after any setter), each wheel's reference frame (in its body's
// frame) and phase, the angle it has turned through, which the engine
// follows from step to step; the radii and ratio it found; the contact
// points; and its first axis, which the first step turns to face the
// second.  They sit in the engine joint at the offsets joints/transmission.h
// names, checked once per process against the public getters and one step
// of a scratch pair of wheels; a world with a transmission is not saved
// when the check fails.
#include <cmath>
#include <cstring>

#include "joints/transmission.h"
#include "module/engine.h"
#include "module/errors.h"
#include "module/limits.h"
#include "state/snapshot.h"

namespace kavrel::state {

namespace {

namespace record = transmission_record;

template <class T>
T* at(dJointID j, std::ptrdiff_t offset) noexcept {
    return reinterpret_cast<T*>(reinterpret_cast<char*>(j) + offset);
}
dReal* real_at(dJointID j, std::ptrdiff_t offset, int i = 0) noexcept { return at<dReal>(j, offset) + i; }

bool same(const dReal* a, const dReal* b, int n) { return std::memcmp(a, b, sizeof(dReal) * n) == 0; }

// Distinct values through the setters, read back where they are expected;
// then one step of two wheels, after which the engine has set itself up
// and its getters read what the offsets hold.
bool layout_holds() {
    engine::ready_this_thread();
    dWorldID w = dWorldCreate();
    dWorldSetGravity(w, 0, 0, 0);
    dBodyID b1 = dBodyCreate(w), b2 = dBodyCreate(w);
    dBodySetPosition(b2, 1, 0, 0);
    dBodySetAngularVel(b1, 0, 0, 2);
    dJointID j = dJointCreateTransmission(w, nullptr);
    dJointAttach(j, b1, b2);
    bool holds = *at<int>(j, record::mode) == dTransmissionParallelAxes && *at<int>(j, record::restart) == 1;
    dJointSetTransmissionMode(j, dTransmissionChainDrive);
    dJointSetTransmissionRadius1(j, 0.25);
    dJointSetTransmissionRadius2(j, 0.375);
    holds = holds && *at<int>(j, record::mode) == dTransmissionChainDrive && *real_at(j, record::radii) == 0.25 &&
            *real_at(j, record::radii, 1) == 0.375;
    dJointSetTransmissionMode(j, dTransmissionParallelAxes);
    dJointSetTransmissionRatio(j, 3);
    dJointSetTransmissionBacklash(j, 0.125);
    dJointSetTransmissionParam(j, dParamERP, 0.625);
    dJointSetTransmissionParam(j, dParamCFM, 0.0625);
    dJointSetTransmissionAxis(j, 0, 0, 1);
    dJointSetTransmissionAnchor1(j, 0, 0, 0);
    dJointSetTransmissionAnchor2(j, 1, 0.25, 0);
    // Anchors are kept in the bodies' frames.
    const dReal z[3] = {0, 0, 1}, y[3] = {0, 0.25, 0};
    holds = holds && *real_at(j, record::ratio) == 3 && *real_at(j, record::backlash) == 0.125 && *real_at(j, record::erp) == 0.625 &&
            *real_at(j, record::cfm) == 0.0625 && same(real_at(j, record::axes), z, 3) && same(real_at(j, record::axes, 4), z, 3) &&
            same(real_at(j, record::anchors, 4), y, 3) && *at<int>(j, record::restart) == 1;
    if (holds) {
        // The first step sets the wheels up, the second turns them.
        dWorldStep(w, 0.125);
        dWorldStep(w, 0.125);
        dVector3 c1, c2;
        dJointGetTransmissionContactPoint1(j, c1);
        dJointGetTransmissionContactPoint2(j, c2);
        // Each frame's third row is its wheel's axis.
        holds = *at<int>(j, record::restart) == 0 && *real_at(j, record::phases) == dJointGetTransmissionAngle1(j) &&
                *real_at(j, record::phases, 1) == dJointGetTransmissionAngle2(j) && dJointGetTransmissionAngle1(j) != 0 &&
                same(real_at(j, record::contacts), c1, 3) && same(real_at(j, record::contacts, 4), c2, 3) &&
                same(real_at(j, record::frames, 8), real_at(j, record::axes), 3) &&
                same(real_at(j, record::frames, 20), real_at(j, record::axes, 4), 3) &&
                *real_at(j, record::radii) == dJointGetTransmissionRadius1(j) && dJointGetTransmissionRadius1(j) > 0;
    }
    dJointDestroy(j);
    dBodyDestroy(b1);
    dBodyDestroy(b2);
    dWorldDestroy(w);
    return holds;
}

void check_layout() {
    static const bool holds = layout_holds();
    if (!holds) {
        raise(PyExc_ValueError,
              "cannot save or restore the wheel state of a TransmissionJoint with this engine build (it is not "
              "where this Kavrel looks for it)");
    }
}

// The reals of the record after its flag word: the first axis 3, the two
// frames 9 each (rows of 3), the phases 2, the radii 2, the ratio, the
// contact points 3 each.
constexpr int axis_real = 0, frames_real = 3, phases_real = 21, radii_real = 23, ratio_real = 25, contacts_real = 26;
constexpr int wheel_reals = 32;

template <class Refuse>
void check_frames(const dReal* v, Refuse refuse) {
    // Each frame: its first row the unit lever from the wheel's centre to
    // the contact point, its last the wheel's unit axis, its second their
    // product.
    auto dot = [](const dReal* a, const dReal* b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    for (int w = 0; w < 2; ++w) {
        const dReal* lever = v + frames_real + 9 * w;
        const dReal* across = lever + 3;
        const dReal* along = lever + 6;
        double tilt = dot(lever, along);
        if (!(std::fabs(dot(lever, lever) - 1) <= rotation_tolerance.value &&
              std::fabs(dot(along, along) - 1) <= rotation_tolerance.value &&
              std::fabs(dot(across, lever)) <= rotation_tolerance.value &&
              std::fabs(dot(across, along)) <= rotation_tolerance.value &&
              std::fabs(dot(across, across) - (1 - tilt * tilt)) <= rotation_tolerance.value)) {
            refuse("with a frame that is not one");
        }
    }
    // The engine pulls the wheels back into mesh by the arc each phase
    // spans: bounded as a joint's anchors are.
    for (int w = 0; w < 2; ++w) {
        double phase = v[phases_real + w];
        if (!(std::fabs(phase) <= most_wheel_phase.value) || !(std::fabs(phase * v[radii_real + w]) <= anchor_limit.value)) {
            refuse("with a phase out of range");
        }
    }
}

}  // namespace

std::size_t wheel_state_size() noexcept { return sizeof(std::uint64_t) + sizeof(dReal) * wheel_reals; }

void write_wheels(Writer& out, dJointID j) {
    check_layout();
    dReal v[wheel_reals];
    bool update = *at<int>(j, record::restart) != 0;
    std::memcpy(v + axis_real, real_at(j, record::axes), 3 * sizeof(dReal));
    for (int w = 0; w < 2; ++w) {
        for (int r = 0; r < 3; ++r) {
            // Unset until the first step: the engine sets them up then.
            for (int c = 0; c < 3; ++c) v[frames_real + 9 * w + 3 * r + c] = update ? 0 : *real_at(j, record::frames, 12 * w + 4 * r + c);
        }
        v[phases_real + w] = update ? 0 : *real_at(j, record::phases, w);
        v[radii_real + w] = *real_at(j, record::radii, w);
        // Found by each step; a joint made and never stepped holds whatever
        // its memory held (a NaN, once).
        for (int c = 0; c < 3; ++c) v[contacts_real + 3 * w + c] = update ? 0 : *real_at(j, record::contacts, 4 * w + c);
    }
    v[ratio_real] = *real_at(j, record::ratio);
    out.put(static_cast<std::uint64_t>(update));
    out.put_reals(v, wheel_reals);
}

void check_wheels(Reader& in, int mode, const char* what, std::size_t i) {
    check_layout();
    auto update = in.get<std::uint64_t>();
    dReal v[wheel_reals];
    in.get_reals(v, wheel_reals);
    auto refuse = [&](const char* why) {
        raise(PyExc_ValueError, "%s %zu has a transmission's wheel state %s", what, i, why);
    };
    if (update > 1) refuse("with unknown flags");
    if (!all_finite(v, wheel_reals)) refuse("that is not finite");
    // The engine keeps the axis of unit length.
    const dReal* axis = v + axis_real;
    if (!(std::fabs(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2] - 1) <= rotation_tolerance.value)) {
        refuse("with an axis not of unit length");
    }
    // Before its first step (and after any setter) the engine sets the
    // frames and phases up anew.
    if (update == 0) check_frames(v, refuse);
    // The parallel-axes mode places the contact point by the ratio.
    if (mode == dTransmissionParallelAxes && !(v[ratio_real] > 0)) refuse("with a ratio that is not positive");
}

void restore_wheels(Reader& in, dJointID j) {
    auto update = in.get<std::uint64_t>();
    dReal v[wheel_reals];
    in.get_reals(v, wheel_reals);
    *at<int>(j, record::restart) = static_cast<int>(update);
    std::memcpy(real_at(j, record::axes), v + axis_real, 3 * sizeof(dReal));
    for (int w = 0; w < 2; ++w) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) *real_at(j, record::frames, 12 * w + 4 * r + c) = v[frames_real + 9 * w + 3 * r + c];
        }
        *real_at(j, record::phases, w) = v[phases_real + w];
        *real_at(j, record::radii, w) = v[radii_real + w];
        std::memcpy(real_at(j, record::contacts, 4 * w), v + contacts_real + 3 * w, 3 * sizeof(dReal));
    }
    *real_at(j, record::ratio) = v[ratio_real];
}

}  // namespace kavrel::state

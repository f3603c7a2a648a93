// The transmission: couples the turning of two bodies about their axes as
// gears do.  Three modes: parallel axes (a pair of gears on one axis
// direction, of a given ratio: wheel 1's radius over wheel 2's, so that
// body 2 turns `ratio` times as fast as body 1, the other way),
// intersecting axes (bevel gears, each axis its own) and a chain drive
// (two sprockets of given radii).  Each wheel is centred at its anchor
// (metres, world coordinates); the engine finds the contact point and the
// radii of the first two modes from them.  It must join two bodies.
//
// What the engine cannot build a step on: gears sharing a centre (parallel
// axes or chain), a sprocket without a radius, bevel gears whose axes are
// parallel or whose centre lies on the axes' crossing point.
#include "joints/transmission.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "joints/joint.h"
#include "module/engine.h"
#include "module/guards.h"

namespace kavrel {

namespace {

int mode_of(Joint& self) { return dJointGetTransmissionMode(self.handle()); }

void set_mode(Joint& self, ParsedInt mode) {
    dJointID j = self.handle();
    if (mode.value < dTransmissionParallelAxes || mode.value > dTransmissionChainDrive) {
        raise(PyExc_ValueError,
              "mode must be TransmissionParallelAxes (0), TransmissionIntersectingAxes (1) or "
              "TransmissionChainDrive (2), not %d",
              mode.value);
    }
    dJointSetTransmissionMode(j, mode.value);
}

// The calls each mode allows.
dJointID in_mode(Joint& self, bool allowed, const char* what) {
    dJointID j = self.handle();
    if (!allowed) raise(PyExc_ValueError, "%s", what);
    return j;
}

void set_ratio(Joint& self, Positive ratio) {
    dJointSetTransmissionRatio(in_mode(self, mode_of(self) == dTransmissionParallelAxes,
                                       "only a transmission of parallel axes is given its ratio"),
                               ratio.value);
}

// Radii and backlash far past any anchor's reach blow the step up as a long
// distance joint does.
template <void (*F)(dJointID, dReal)>
void set_radius(Joint& self, Within<distance_limit> radius) {
    F(in_mode(self, mode_of(self) == dTransmissionChainDrive, "only a chain drive is given its radii"), radius.value);
}

dJointID common_axis_mode(Joint& self) {
    return in_mode(self, mode_of(self) != dTransmissionIntersectingAxes,
                   "a transmission of intersecting axes has an axis for each wheel (setAxis1, setAxis2)");
}

void set_axis(Joint& self, Direction d) {
    common_axis_mode(self);
    dJointSetTransmissionAxis(placed_joint(self), d.v[0], d.v[1], d.v[2]);
}

// The engine reads the common axis back in parallel-axes mode only.
Vector get_axis(Joint& self) {
    dVector3 out{};
    dJointGetTransmissionAxis(in_mode(self, mode_of(self) == dTransmissionParallelAxes,
                                      "only a transmission of parallel axes reads its common axis back (getAxis1)"),
                              out);
    return vector_of(out);
}

template <void (*F)(dJointID, dReal, dReal, dReal)>
void set_wheel_axis(Joint& self, Direction d) {
    in_mode(self, mode_of(self) == dTransmissionIntersectingAxes,
            "only a transmission of intersecting axes has an axis for each wheel (setAxis)");
    F(placed_joint(self), d.v[0], d.v[1], d.v[2]);
}

void set_backlash(Joint& self, Within<distance_limit> backlash) { dJointSetTransmissionBacklash(self.handle(), backlash.value); }

// ---------------------------------------------------------------- rules

void check_two_bodies(Joint&, dBodyID b1, dBodyID b2) {
    if ((b1 == nullptr) != (b2 == nullptr)) {
        raise(PyExc_ValueError, "a TransmissionJoint must be attached to two bodies or to none");
    }
}

double distance(const dReal* a, const dReal* b) {
    dVector3 d;
    dSubtractVectors3(d, a, b);
    return std::sqrt(dCalcVectorDot3(d, d));
}

// Bevel gears turn about axes through their centres that cross at the apex
// of their pitch cones: each centre's distance from the apex along its own
// axis gives its radius, which must not vanish.  The apex is taken midway
// between the axes' closest points.
bool bevel_gears_have_radii(const dReal* c1, const dReal* a1, const dReal* c2, const dReal* a2) {
    dVector3 d;
    dSubtractVectors3(d, c1, c2);
    double b = dCalcVectorDot3(a1, a2), e = dCalcVectorDot3(a1, d), f = dCalcVectorDot3(a2, d);
    double denominator = 1 - b * b;
    double s = (b * f - e) / denominator, t = (f - b * e) / denominator;
    dVector3 apex;
    for (int k = 0; k < 3; ++k) apex[k] = 0.5 * (c1[k] + s * a1[k] + c2[k] + t * a2[k]);
    double scale = 1 + distance(c1, apex) + distance(c2, apex);
    dVector3 r1, r2;
    dSubtractVectors3(r1, c1, apex);
    dSubtractVectors3(r2, c2, apex);
    return std::fabs(dCalcVectorDot3(r1, a1)) > parallel_tolerance * scale &&
           std::fabs(dCalcVectorDot3(r2, a2)) > parallel_tolerance * scale;
}

// ------------------------------------------------ the engine's phase trail
//
// The engine follows each wheel's phase, the angle of its contact point in
// its body's frame, from step to step: it adds the wheel's spin times the
// step to the phase it kept, takes the angle it finds now to the nearest
// turn of that, and ends the process unless the two lie less than half a
// turn apart.  Taken to the nearest turn they always do, but for a wheel
// seen exactly half a turn off (a body set opposite where it was), a phase
// too large to keep the fraction of a turn, or a NaN.  So the check below
// takes the engine's own steps on the engine's own numbers, in its order
// (this file is built without contracted multiply-adds, as the engine is),
// and refuses exactly what the engine would abort on.  The first step after
// an axis or an anchor is set starts the trail again from the contact
// points it finds, and a chain drive's slack side needs its sprockets off
// each other's axis.
//
// Two things the engine keeps are not read back by any call: whether the
// trail starts again, and the reference frame of each wheel.  They are read
// at fixed offsets of this engine release (double precision), checked once
// a process against the engine's own steps (see record_holds).
namespace record = transmission_record;

template <class T>
T read_at(dJointID j, std::ptrdiff_t at) noexcept {
    T value;
    std::memcpy(&value, reinterpret_cast<const char*>(j) + at, sizeof value);
    return value;
}

void read_vector(dJointID j, std::ptrdiff_t at, dReal* out) noexcept {
    std::memcpy(out, reinterpret_cast<const char*>(j) + at, 3 * sizeof(dReal));
}

// The engine's products, operand for operand.
double dot(const dReal* a, const dReal* b) noexcept { return (a[0] * b[0] + a[1] * b[1]) + a[2] * b[2]; }

void cross(const dReal* a, const dReal* b, dReal* out) noexcept {
    out[0] = a[1] * b[2] - a[2] * b[1];
    out[1] = a[2] * b[0] - a[0] * b[2];
    out[2] = a[0] * b[1] - a[1] * b[0];
}

enum class Fault { none, ratio, parallel_axes, shared_centre, sprocket, contact_at_centre, phase, slack };

// The wheels' phases the coming step would leave (when it can take it).
struct Trail {
    double phase[2];
    dReal reference[2][2][3];  // each wheel's rows, as the step would use them
};

Fault follow_trail(dJointID j, double h, Trail& out) noexcept {
    dBodyID body[2] = {dJointGetBody(j, 0), dJointGetBody(j, 1)};
    dVector3 a[2], n[2], local_axis[2];
    dJointGetTransmissionAnchor1(j, a[0]);
    dJointGetTransmissionAnchor2(j, a[1]);
    dJointGetTransmissionAxis1(j, n[0]);
    dJointGetTransmissionAxis2(j, n[1]);
    for (int i = 0; i < 2; ++i) read_vector(j, record::axes + 32 * i, local_axis[i]);
    const dReal* omega[2] = {dBodyGetAngularVel(body[0]), dBodyGetAngularVel(body[1])};
    bool restart = read_at<int>(j, record::restart) != 0;
    if (restart && dot(n[0], n[1]) < 0) {
        // The engine turns wheel 1 to the handedness of wheel 2.
        for (int k = 0; k < 3; ++k) {
            n[0][k] = -n[0][k];
            local_axis[0][k] = -local_axis[0][k];
        }
    }
    dVector3 c[2];
    int mode = dJointGetTransmissionMode(j);
    if (mode == dTransmissionParallelAxes) {
        double ratio = dJointGetTransmissionRatio(j);
        if (!(ratio > 0)) return Fault::ratio;
        dVector3 d;
        double share = ratio / (1 + ratio);
        for (int k = 0; k < 3; ++k) {
            d[k] = a[1][k] - a[0][k];
            c[0][k] = c[1][k] = d[k] * share + a[0][k];
        }
        if (!dSafeNormalize3(d)) return Fault::shared_centre;
    } else if (mode == dTransmissionIntersectingAxes) {
        // The contact points: where each centre projects onto the planes'
        // common line.
        dVector3 l, o;
        cross(n[0], n[1], l);
        double nn = dot(n[0], n[1]);
        if (std::fabs(nn) == 1) return Fault::parallel_axes;
        double na0 = dot(n[0], a[0]), na1 = dot(n[1], a[1]);
        double denominator = 1 - nn * nn;
        double alpha = (na0 - nn * na1) / denominator, beta = (na1 - na0 * nn) / denominator;
        for (int k = 0; k < 3; ++k) o[k] = alpha * n[0][k] + beta * n[1][k];
        dVector3 u, v;
        for (int k = 0; k < 3; ++k) {
            u[k] = a[0][k] - o[k];
            v[k] = a[1][k] - o[k];
        }
        double ul = dot(u, l), vl = dot(v, l);
        for (int k = 0; k < 3; ++k) {
            c[0][k] = l[k] * ul + o[k];
            c[1][k] = l[k] * vl + o[k];
        }
    } else {
        dVector3 d;
        for (int k = 0; k < 3; ++k) d[k] = a[0][k] - a[1][k];
        double m = std::sqrt(dot(d, d));
        if (!(m > 0)) return Fault::shared_centre;
        double x = (dJointGetTransmissionRadius2(j) - dJointGetTransmissionRadius1(j)) / m, y;
        if (x < -1 || x > 1) {
            x = x < -1 ? -1 : 1;
            y = 0;
        } else {
            y = std::sqrt(1 - x * x);
        }
        if (!dSafeNormalize3(d)) return Fault::shared_centre;
        double radius[2] = {dJointGetTransmissionRadius1(j), dJointGetTransmissionRadius2(j)};
        for (int i = 0; i < 2; ++i) {
            // The engine's own combination of the centres' line, the axis
            // and their cross product, with (x r, 0, y r).
            dVector3 v = {x * radius[i], 0.0, radius[i] * y}, across, p, tangent;
            cross(d, n[i], across);
            p[0] = dot(d, v);
            p[1] = dot(n[i], v);
            p[2] = dot(across, v);
            for (int k = 0; k < 3; ++k) c[i][k] = a[i][k] + p[k];
            cross(p, n[i], tangent);
            if (!dSafeNormalize3(tangent)) return Fault::sprocket;
        }
    }
    dVector3 r[2];
    for (int i = 0; i < 2; ++i) {
        for (int k = 0; k < 3; ++k) r[i][k] = c[i][k] - a[i][k];
        dReal* row0 = out.reference[i][0];
        dReal* row1 = out.reference[i][1];
        if (restart) {
            if (!(std::sqrt(dot(r[i], r[i])) > 0)) return Fault::contact_at_centre;
            dBodyVectorFromWorld(body[i], r[i][0], r[i][1], r[i][2], row0);
            if (!dSafeNormalize3(row0)) return Fault::contact_at_centre;
            cross(local_axis[i], row0, row1);
        } else {
            read_vector(j, record::frames + 96 * i, row0);
            read_vector(j, record::frames + 96 * i + 32, row1);
        }
    }
    double fps = 1 / h;  // the engine's dRecip(stepsize)
    for (int i = 0; i < 2; ++i) {
        dVector3 t;
        dBodyVectorFromWorld(body[i], r[i][0], r[i][1], r[i][2], t);
        double seen = std::atan2(dot(out.reference[i][1], t), dot(out.reference[i][0], t));
        double kept = restart ? 0.0 : (i == 0 ? dJointGetTransmissionAngle1(j) : dJointGetTransmissionAngle2(j));
        double expected = kept + dot(omega[i], n[i]) / fps;
        if (expected > M_PI / 2) {
            if (seen < 0) seen += 2 * M_PI;
            seen += 2 * M_PI * std::floor(expected / (2 * M_PI));
        } else if (expected < -M_PI / 2) {
            if (seen > 0) seen -= 2 * M_PI;
            seen += 2 * M_PI * std::ceil(expected / (2 * M_PI));
        }
        if (expected - seen > M_PI) {
            seen += 2 * M_PI;
        } else if (expected - seen < -M_PI) {
            seen -= 2 * M_PI;
        }
        if (!(std::fabs(expected - seen) < M_PI)) return Fault::phase;
        out.phase[i] = seen;
    }
    if (mode == dTransmissionChainDrive) {
        // Which side of the chain pulls: on the slack side the engine needs
        // each sprocket's axis across the line of their centres.
        double pull = std::sqrt(dot(r[0], r[0])) * out.phase[0] - std::sqrt(dot(r[1], r[1])) * out.phase[1];
        if (pull < 0) {
            dVector3 d, q;
            for (int k = 0; k < 3; ++k) d[k] = a[0][k] - a[1][k];
            for (int i = 0; i < 2; ++i) {
                cross(n[i], d, q);
                if (!(dot(q, q) > 0)) return Fault::slack;
            }
        }
    }
    return Fault::none;
}

// Distinct values through the public calls, read back where they are
// expected; then two steps of each mode, whose phases and reference frames
// must be those foreseen.
bool record_holds() {
    engine::ready_this_thread();
    dWorldID w = dWorldCreate();
    dWorldSetGravity(w, 0, 0, 0);
    dBodyID b1 = dBodyCreate(w), b2 = dBodyCreate(w);
    dBodySetPosition(b2, 1.25, 0.5, 0.125);
    dBodySetAngularVel(b1, 0.5, -0.25, 3);
    dBodySetAngularVel(b2, -0.125, 0.75, -2);
    dJointID j = dJointCreateTransmission(w, nullptr);
    dJointAttach(j, b1, b2);
    bool holds = true;
    for (int mode : {dTransmissionChainDrive, dTransmissionIntersectingAxes, dTransmissionParallelAxes}) {
        dJointSetTransmissionMode(j, mode);
        holds = holds && read_at<int>(j, record::mode) == mode;
    }
    dJointSetTransmissionRatio(j, 1.75);
    holds = holds && read_at<dReal>(j, record::ratio) == 1.75 &&
            read_at<dReal>(j, record::phases) == dJointGetTransmissionAngle1(j) &&
            read_at<dReal>(j, record::phases + 8) == dJointGetTransmissionAngle2(j);
    for (int mode : {dTransmissionParallelAxes, dTransmissionIntersectingAxes, dTransmissionChainDrive}) {
        if (!holds) break;
        dJointSetTransmissionMode(j, mode);
        if (mode == dTransmissionIntersectingAxes) {
            dJointSetTransmissionAxis1(j, 0.125, 0, 1);
            dJointSetTransmissionAxis2(j, 1, 0.25, 0);
        } else {
            dJointSetTransmissionAxis(j, 0.125, -0.25, 1);
        }
        if (mode == dTransmissionChainDrive) {
            dJointSetTransmissionRadius1(j, 0.375);
            dJointSetTransmissionRadius2(j, 0.5);
        }
        dJointSetTransmissionAnchor1(j, 0.25, 0, 0.5);
        dJointSetTransmissionAnchor2(j, 1.5, 0.5, -0.25);
        holds = read_at<int>(j, record::restart) == 1;
        for (int i = 0; i < 2 && holds; ++i) {
            dVector3 local, world, given;
            read_vector(j, record::axes + 32 * i, local);
            dBodyVectorToWorld(i == 0 ? b1 : b2, local[0], local[1], local[2], world);
            (i == 0 ? dJointGetTransmissionAxis1 : dJointGetTransmissionAxis2)(j, given);
            holds = std::memcmp(world, given, sizeof(dReal) * 3) == 0;
        }
        for (int step = 0; step < 2 && holds; ++step) {
            Trail trail;
            holds = follow_trail(j, 0.03125, trail) == Fault::none;
            if (!holds) break;
            dWorldStep(w, 0.03125);
            holds = read_at<int>(j, record::restart) == 0 && trail.phase[0] == dJointGetTransmissionAngle1(j) &&
                    trail.phase[1] == dJointGetTransmissionAngle2(j) && trail.phase[0] != 0;
            for (int i = 0; i < 2 && holds; ++i) {
                for (int row = 0; row < 2; ++row) {
                    dVector3 kept;
                    read_vector(j, record::frames + 96 * i + 32 * row, kept);
                    holds = holds && std::memcmp(kept, trail.reference[i][row], sizeof(dReal) * 3) == 0;
                }
            }
        }
    }
    dJointDestroy(j);
    dBodyDestroy(b1);
    dBodyDestroy(b2);
    dWorldDestroy(w);
    return holds;
}

void check_trail(dJointID j, double h) {
    static const bool holds = record_holds();
    if (!holds) {
        raise(PyExc_ValueError,
              "cannot step a TransmissionJoint with this engine build (its record of the wheels' phases is not "
              "where this Kavrel looks for it)");
    }
    Trail trail;
    switch (follow_trail(j, h, trail)) {
        case Fault::none:
            return;
        case Fault::ratio:
            raise(PyExc_ValueError, "cannot step: the transmission's ratio is not positive");
        case Fault::parallel_axes:
            raise(PyExc_ValueError, "cannot step: a transmission of intersecting axes has parallel axes");
        case Fault::shared_centre:
            raise(PyExc_ValueError, "cannot step: the transmission's wheels share their centre");
        case Fault::sprocket:
            raise(PyExc_ValueError, "cannot step: a chain drive's sprocket meets the chain along its own axis");
        case Fault::contact_at_centre:
            raise(PyExc_ValueError, "cannot step: a transmission's wheel meets the other at its own centre");
        case Fault::phase:
            raise(PyExc_ValueError,
                  "cannot step: a transmission's wheel would be half a turn from where its spin takes it (the "
                  "engine follows each wheel's phase from step to step: a body was moved or turned, or a wheel "
                  "spins too fast for the step)");
        case Fault::slack:
            raise(PyExc_ValueError,
                  "cannot step: a chain drive's sprockets lie on each other's axis, and its chain is slack");
    }
}

void check_transmission(const Joint& joint, double h, bool) {
    dJointID j = joint.joint_id;
    check_levers(j, dJointGetTransmissionAnchor1, dJointGetTransmissionAnchor2);
    dVector3 c1{}, c2{};
    dJointGetTransmissionAnchor1(j, c1);
    dJointGetTransmissionAnchor2(j, c2);
    int mode = dJointGetTransmissionMode(j);
    if (mode == dTransmissionIntersectingAxes) {
        dVector3 a1{}, a2{};
        dJointGetTransmissionAxis1(j, a1);
        dJointGetTransmissionAxis2(j, a2);
        if (parallel(a1, a2)) raise(PyExc_ValueError, "cannot step: a transmission of intersecting axes has parallel axes");
        dNormalize3(a1);
        dNormalize3(a2);
        if (!bevel_gears_have_radii(c1, a1, c2, a2)) {
            raise(PyExc_ValueError, "cannot step: a bevel gear's centre lies where the transmission's axes cross");
        }
    } else {
        dVector3 axis{}, apart;
        dJointGetTransmissionAxis1(j, axis);
        if (!(dCalcVectorDot3(axis, axis) > 0)) {
            raise(PyExc_ValueError, "cannot step: the transmission needs its axis (setAxis())");
        }
        dNormalize3(axis);
        dSubtractVectors3(apart, c2, c1);
        double along = dCalcVectorDot3(apart, axis);
        if (!(dCalcVectorDot3(apart, apart) - along * along > 0)) {
            raise(PyExc_ValueError, "cannot step: the transmission's wheels share their centre");
        }
        // A sprocket's contact point must lie off its centre by more than the
        // rounding of their coordinates, or the engine finds no lever.
        double scale = 1;
        for (int k = 0; k < 3; ++k) scale = std::max({scale, std::fabs(c1[k]), std::fabs(c2[k])});
        double least = least_sprocket_radius.value * scale;
        if (mode == dTransmissionChainDrive && (!(std::fabs(dJointGetTransmissionRadius1(j)) > least) ||
                                                !(std::fabs(dJointGetTransmissionRadius2(j)) > least))) {
            raise(PyExc_ValueError,
                  "cannot step: a chain drive needs both radii (setRadius1, setRadius2), each larger than %s of its "
                  "centre's largest coordinate",
                  least_sprocket_radius.text);
        }
    }
    check_trail(j, h);
}

using M = MethodsOf<TransmissionJoint>;

PyMethodDef methods[] = {
    M::method<"setMode", set_mode, "mode">(
        "setMode(mode)\n\nSet the mode: TransmissionParallelAxes, TransmissionIntersectingAxes or\n"
        "TransmissionChainDrive."),
    M::method<"getMode", Engine<&dJointGetTransmissionMode>::call>(
        "getMode() -> int\n\nThe mode (see setMode())."),
    M::method<"setRatio", set_ratio, "ratio">(
        "setRatio(ratio)\n\nSet the ratio, positive: wheel 1's radius over wheel 2's, so that body 2\n"
        "turns ratio times as fast as body 1, the other way (parallel axes only; the\n"
        "other modes take theirs from the geometry)."),
    M::method<"getRatio", Engine<&dJointGetTransmissionRatio>::call>(
        "getRatio() -> float\n\nThe ratio: wheel 1's radius over wheel 2's."),
    M::method<"setAxis", set_axis, "axis">(
        "setAxis(axis)\n\nSet the common axis of both wheels, world coordinates (parallel axes and\n"
        "chain drive)."),
    M::method<"getAxis", get_axis>(
        "getAxis() -> 3-tuple\n\nThe common axis in world coordinates (parallel axes only; a chain\n"
        "drive's is getAxis1())."),
    M::method<"setAxis1", set_wheel_axis<&dJointSetTransmissionAxis1>, "axis">(
        "setAxis1(axis)\n\nSet wheel 1's axis, world coordinates (intersecting axes only)."),
    M::method<"getAxis1", GetVector<&dJointGetTransmissionAxis1>::call>(
        "getAxis1() -> 3-tuple\n\nWheel 1's axis in world coordinates."),
    M::method<"setAxis2", set_wheel_axis<&dJointSetTransmissionAxis2>, "axis">(
        "setAxis2(axis)\n\nSet wheel 2's axis, world coordinates (intersecting axes only)."),
    M::method<"getAxis2", GetVector<&dJointGetTransmissionAxis2>::call>(
        "getAxis2() -> 3-tuple\n\nWheel 2's axis in world coordinates."),
    M::method<"setAnchor1", SetAnchor<&dJointSetTransmissionAnchor1>::call, "pos">(
        "setAnchor1(pos)\n\nSet the centre of wheel 1 (on body 1), world coordinates in metres."),
    M::method<"getAnchor1", GetVector<&dJointGetTransmissionAnchor1>::call>(
        "getAnchor1() -> 3-tuple\n\nThe centre of wheel 1 in world coordinates (metres)."),
    M::method<"setAnchor2", SetAnchor<&dJointSetTransmissionAnchor2>::call, "pos">(
        "setAnchor2(pos)\n\nSet the centre of wheel 2 (on body 2), world coordinates in metres."),
    M::method<"getAnchor2", GetVector<&dJointGetTransmissionAnchor2>::call>(
        "getAnchor2() -> 3-tuple\n\nThe centre of wheel 2 in world coordinates (metres)."),
    M::method<"getContactPoint1", GetVector<&dJointGetTransmissionContactPoint1>::call>(
        "getContactPoint1() -> 3-tuple\n\nWhere wheel 1 meets wheel 2 (or the chain) at the last step,\n"
        "world coordinates in metres."),
    M::method<"getContactPoint2", GetVector<&dJointGetTransmissionContactPoint2>::call>(
        "getContactPoint2() -> 3-tuple\n\nWhere wheel 2 meets wheel 1 (or the chain) at the last step."),
    M::method<"getAngle1", Engine<&dJointGetTransmissionAngle1>::call>(
        "getAngle1() -> float\n\nThe angle wheel 1 has turned through since the joint was set up, in\n"
        "radians, negative for a turn counter-clockwise about its axis."),
    M::method<"getAngle2", Engine<&dJointGetTransmissionAngle2>::call>(
        "getAngle2() -> float\n\nThe angle wheel 2 has turned through, in radians, with the sign of\n"
        "getAngle1()."),
    M::method<"getRadius1", Engine<&dJointGetTransmissionRadius1>::call>(
        "getRadius1() -> float\n\nWheel 1's radius in metres (set, or found at the last step)."),
    M::method<"getRadius2", Engine<&dJointGetTransmissionRadius2>::call>(
        "getRadius2() -> float\n\nWheel 2's radius in metres (set, or found at the last step)."),
    M::method<"setRadius1", set_radius<&dJointSetTransmissionRadius1>, "radius">(
        "setRadius1(radius)\n\nSet wheel 1's radius in metres (chain drive only)."),
    M::method<"setRadius2", set_radius<&dJointSetTransmissionRadius2>, "radius">(
        "setRadius2(radius)\n\nSet wheel 2's radius in metres (chain drive only)."),
    M::method<"setBacklash", set_backlash, "backlash">(
        "setBacklash(backlash)\n\nSet the backlash: how far (metres) the contact point may travel\n"
        "without driving the other wheel."),
    M::method<"getBacklash", Engine<&dJointGetTransmissionBacklash>::call>(
        "getBacklash() -> float\n\nThe backlash, in metres."),
    M::method<"setParam", SetParam<&dJointSetTransmissionParam>::call, "param", "value">(
        "setParam(param, value)\n\nSet ParamERP or ParamCFM of the coupling."),
    M::method<"getParam", GetParam<&dJointGetTransmissionParam>::call, "param">(
        "getParam(param) -> float\n\nReturn ParamERP or ParamCFM."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

const JointRules transmission_rules{check_two_bodies, nullptr, check_transmission, true};

template <>
PyTypeObject TransmissionJoint::type = type_of<TransmissionJoint>(
    "Transmission joint: couples the turning of two bodies as gears or a chain do.\n\n"
    "Constructor::\n\n  TransmissionJoint(world, jointgroup=None)\n",
    methods);

}  // namespace kavrel

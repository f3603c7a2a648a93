// A car on four hinge-2 wheels (suspension, steering, a driving motor) that
// drives onto a ramp past a few loose boxes, calling the engine directly.
// car.py makes the same engine calls through Kavrel, in the same order; the
// two must end with the same bits.  Usage: car K (K steps of 0.01 s).
#include <ode/ode.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

dWorldID world;
dSpaceID space;
// Holds the contact joints of the current step; main empties it after stepping, so no contact
// outlives the step it was found for.
dJointGroupID contacts;
dBodyID chassis, wheel[4], crate[3];
dJointID joint[4];
long made = 0;

// The rotation of angle about a unit axis, written out as car.py writes it.
void rotation(double ax, double ay, double az, double angle, dMatrix3 R) {
    double c = std::cos(angle), s = std::sin(angle), t = 1 - c;
    double m[9] = {t * ax * ax + c,      t * ax * ay - s * az, t * ax * az + s * ay,
                   t * ax * ay + s * az, t * ay * ay + c,      t * ay * az - s * ax,
                   t * ax * az - s * ay, t * ay * az + s * ax, t * az * az + c};
    // R is a pointer here, so the size must come from the type. A dMatrix3 has three rows of four,
    // and clearing it also zeroes the unused fourth column.
    std::memset(R, 0, sizeof(dMatrix3));
    // Spreads nine packed entries over rows of four: i = 5 (row 1, column 2) lands in R[6].
    for (int i = 0; i < 9; ++i) R[4 * (i / 3) + i % 3] = m[i];
}

bool joined(dBodyID a, dBodyID b) {
    for (int i = 0; i < 4; ++i) {
        dBodyID j0 = dJointGetBody(joint[i], 0), j1 = dJointGetBody(joint[i], 1);
        // The space may report a pair in either order, so both are tested.
        if ((j0 == a && j1 == b) || (j0 == b && j1 == a)) return true;
    }
    return false;
}

void near(void*, dGeomID o1, dGeomID o2) {
    dBodyID b1 = dGeomGetBody(o1), b2 = dGeomGetBody(o2);
    // Wheels overlap the chassis box by design: before the yaw, a wheel centre is about 0.18 from
    // the box, less than its radius of 0.25. Contacts there would fight the hinge. Geoms without a
    // body, such as the plane and the ramp, give null and skip this test.
    if (b1 && b2 && joined(b1, b2)) return;
    dContactGeom found[150];
    int n = dCollide(o1, o2, 150, found, sizeof(dContactGeom));
    for (int i = 0; i < n; ++i) {
        dContact c;
        // Only the surface fields named in mode are set below; zeroing keeps stack garbage out of
        // the rest.
        std::memset(&c, 0, sizeof c);
        c.geom = found[i];
        c.surface.mode = dContactSlip1 | dContactSlip2 | dContactSoftERP | dContactSoftCFM | dContactApprox1;
        c.surface.mu = 1.5;
        c.surface.slip1 = 0.01;
        c.surface.slip2 = 0.01;
        c.surface.soft_erp = 0.6;
        c.surface.soft_cfm = 0.002;
        dJointID j = dJointCreateContact(world, contacts, &c);
        // A null body ties that side of the contact to the static world.
        dJointAttach(j, b1, b2);
        ++made;
    }
}

void dump(int i, dBodyID b) {
    const dReal *p = dBodyGetPosition(b), *q = dBodyGetQuaternion(b);
    const dReal *v = dBodyGetLinearVel(b), *w = dBodyGetAngularVel(b);
    // 17 significant digits bring a double back exactly, so equal text means equal values.
    std::printf("body %d %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", i,
                p[0], p[1], p[2], q[0], q[1], q[2], q[3], v[0], v[1], v[2], w[0], w[1], w[2]);
}

}  // namespace

int main(int argc, char** argv) {
    long steps = argc == 2 ? std::atol(argv[1]) : 0;
    // atol gives 0 for text that is not a number, so this also catches a bad argument.
    if (steps <= 0) {
        std::fprintf(stderr, "usage: car K\n");
        return 2;
    }
    dInitODE2(0);
    world = dWorldCreate();
    space = dHashSpaceCreate(nullptr);
    dSpaceSetCleanup(space, 0);
    contacts = dJointGroupCreate(0);
    dWorldSetGravity(world, 0, 0, -9.81);
    dWorldSetCFM(world, 1e-5);
    dCreatePlane(space, 0, 0, 1, 0);

    // the ramp: a box without a body, tilted about y
    dGeomID ramp = dCreateBox(space, 4, 3, 1);
    dMatrix3 R;
    rotation(0, 1, 0, -0.25, R);
    // The tilt lifts the +x end. The near top edge lies about 0.21 below the ground plane, so the
    // slope surfaces near x = 3.76 and climbs to about 0.78, with no step at its foot.
    dGeomSetPosition(ramp, 5, 0, -0.2);
    dGeomSetRotation(ramp, R);

    dMass m;
    chassis = dBodyCreate(world);
    dBodySetPosition(chassis, 0, 0, 0.55);
    // a slight yaw, as a quaternion of length 2
    dQuaternion yaw = {2 * std::cos(0.02), 0, 0, 2 * std::sin(0.02)};
    // ODE normalises the quaternion, leaving a yaw of 0.04 rad, twice the half angle 0.02.
    dBodySetQuaternion(chassis, yaw);
    dMassSetBox(&m, 1, 2.0, 1.0, 0.3);
    // Scales the unit-density box to a total mass of 4, inertia included, so it must follow
    // dMassSetBox.
    dMassAdjust(&m, 4);
    dBodySetMass(chassis, &m);
    dGeomID box = dCreateBox(space, 2.0, 1.0, 0.3);
    dGeomSetBody(box, chassis);

    const double at[4][2] = {{0.8, 0.65}, {0.8, -0.65}, {-0.8, 0.65}, {-0.8, -0.65}};
    for (int i = 0; i < 4; ++i) {
        wheel[i] = dBodyCreate(world);
        dMatrix3 W;
        rotation(1, 0, 0, M_PI / 2, W);
        dBodySetRotation(wheel[i], W);
        dBodySetPosition(wheel[i], at[i][0], at[i][1], 0.3);
        dMassSetSphere(&m, 1, 0.25);
        dMassAdjust(&m, 0.3);
        dBodySetMass(wheel[i], &m);
        dGeomID g = dCreateSphere(space, 0.25);
        dGeomSetBody(g, wheel[i]);
    }
    for (int i = 0; i < 4; ++i) {
        joint[i] = dJointCreateHinge2(world, nullptr);
        // Attach comes before the anchor and axes, because ODE stores those relative to the
        // attached bodies.
        dJointAttach(joint[i], chassis, wheel[i]);
        const dReal* a = dBodyGetPosition(wheel[i]);
        dJointSetHinge2Anchor(joint[i], a[0], a[1], a[2]);
        // axis 1 along the wheel's present axis 2, then axis 2 moved
        dVector3 up = {0, 0, 1}, across = {0, 1, 0};
        dJointSetHinge2Axes(joint[i], up, nullptr);
        dJointSetHinge2Axes(joint[i], nullptr, across);
        dJointSetHinge2Param(joint[i], dParamSuspensionERP, 0.4);
        dJointSetHinge2Param(joint[i], dParamSuspensionCFM, 0.8);
        // Wheels 2 and 3 sit at x = -0.8; equal stops at 0 lock their steering.
        if (i >= 2) {
            dJointSetHinge2Param(joint[i], dParamLoStop, 0);
            dJointSetHinge2Param(joint[i], dParamHiStop, 0);
        }
    }

    // loose crates, placed in bulk on the Python side
    for (int i = 0; i < 3; ++i) {
        crate[i] = dBodyCreate(world);
        dMassSetBox(&m, 2, 0.4, 0.4, 0.4);
        dBodySetMass(crate[i], &m);
        dGeomID g = dCreateBox(space, 0.4, 0.4, 0.4);
        dGeomSetBody(g, crate[i]);
    }
    // The geoms are already attached, so they follow their bodies.
    for (int i = 0; i < 3; ++i) dBodySetPosition(crate[i], 2.5 + 0.5 * i, 0.9 - 0.7 * i, 0.25 + 0.5 * i);
    for (int i = 0; i < 3; ++i) {
        // A turn of 0.6 * i rad about the unit axis (0.6, 0, 0.8); crate 0 stays unrotated.
        dQuaternion q = {std::cos(0.3 * i), std::sin(0.3 * i) * 0.6, 0, std::sin(0.3 * i) * 0.8};
        dBodySetQuaternion(crate[i], q);
    }

    for (long s = 0; s < steps; ++s) {
        // steer towards a target that swings, drive the rear wheels
        double target = 0.3 * std::sin(0.02 * s);
        for (int i = 0; i < 2; ++i) {
            double error = target - dJointGetHinge2Angle1(joint[i]);
            // The motor speed is proportional to the error: 0.1 rad off asks for 0.5 rad/s, with
            // force capped at 20. The stops at 0.6 lie outside the target's swing of 0.3.
            dJointSetHinge2Param(joint[i], dParamVel, 5 * error);
            dJointSetHinge2Param(joint[i], dParamFMax, 20);
            dJointSetHinge2Param(joint[i], dParamLoStop, -0.6);
            dJointSetHinge2Param(joint[i], dParamHiStop, 0.6);
        }
        for (int i = 2; i < 4; ++i) {
            dJointSetHinge2Param(joint[i], dParamVel2, -8);
            dJointSetHinge2Param(joint[i], dParamFMax2, 2);
        }
        dSpaceCollide(space, nullptr, near);
        // Even steps use the full matrix solver and odd ones the iterative solver, so K of 2 or
        // more runs both.
        if (s % 2 == 0) {
            dWorldStep(world, 0.01);
        } else {
            dWorldQuickStep(world, 0.01);
        }
        // Must come after the step, which still needs these joints.
        dJointGroupEmpty(contacts);
    }
    dump(0, chassis);
    for (int i = 0; i < 4; ++i) dump(1 + i, wheel[i]);
    for (int i = 0; i < 3; ++i) dump(5 + i, crate[i]);
    // The contact count covers the whole run. The space holds ten geoms: plane, ramp, chassis,
    // four wheels and three crates.
    std::printf("contacts %ld\ngeoms %d\n", made, dSpaceGetNumGeoms(space));
    return 0;
}

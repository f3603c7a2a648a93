"""car.cpp written against Kavrel: every line that reaches the engine makes
the engine call of its twin, in the same order.  Usage: car.py K."""

import math
import sys

import Kavrel


def rotation(ax, ay, az, angle):
    """The rotation of angle about a unit axis, written out as car.cpp does."""
    c, s = math.cos(angle), math.sin(angle)
    t = 1 - c
    return (t * ax * ax + c, t * ax * ay - s * az, t * ax * az + s * ay,
            t * ax * ay + s * az, t * ay * ay + c, t * ay * az - s * ax,
            t * ax * az - s * ay, t * ay * az + s * ax, t * az * az + c)


def main(steps):
    world = Kavrel.World()
    space = Kavrel.Space(type=1)
    contacts = Kavrel.JointGroup()
    world.setGravity((0, 0, -9.81))
    world.setCFM(1e-5)
    plane = Kavrel.GeomPlane(space, (0, 0, 1), 0)

    ramp = Kavrel.GeomBox(space, (4, 3, 1))
    ramp.setPosition((5, 0, -0.2))
    ramp.setRotation(rotation(0, 1, 0, -0.25))

    m = Kavrel.Mass()
    chassis = Kavrel.Body(world)
    chassis.setPosition((0, 0, 0.55))
    chassis.setQuaternion((2 * math.cos(0.02), 0, 0, 2 * math.sin(0.02)))
    m.setBox(1, 2.0, 1.0, 0.3)
    m.adjust(4)
    chassis.setMass(m)
    box = Kavrel.GeomBox(space, (2.0, 1.0, 0.3))
    box.setBody(chassis)

    at = ((0.8, 0.65), (0.8, -0.65), (-0.8, 0.65), (-0.8, -0.65))
    wheels, geoms = [], [plane, ramp, box]
    for x, y in at:
        wheel = Kavrel.Body(world)
        wheel.setRotation(rotation(1, 0, 0, math.pi / 2))
        wheel.setPosition((x, y, 0.3))
        m.setSphere(1, 0.25)
        m.adjust(0.3)
        wheel.setMass(m)
        g = Kavrel.GeomSphere(space, 0.25)
        g.setBody(wheel)
        wheels.append(wheel)
        geoms.append(g)
    joints = []
    for i, wheel in enumerate(wheels):
        j = Kavrel.Hinge2Joint(world)
        j.attach(chassis, wheel)
        j.setAnchor(wheel.getPosition())
        j.setAxis1((0, 0, 1))
        j.setAxis2((0, 1, 0))
        j.setParam(Kavrel.ParamSuspensionERP, 0.4)
        j.setParam(Kavrel.ParamSuspensionCFM, 0.8)
        if i >= 2:
            j.setParam(Kavrel.ParamLoStop, 0)
            j.setParam(Kavrel.ParamHiStop, 0)
        joints.append(j)

    crates = []
    for _ in range(3):
        crate = Kavrel.Body(world)
        m.setBox(2, 0.4, 0.4, 0.4)
        crate.setMass(m)
        g = Kavrel.GeomBox(space, (0.4, 0.4, 0.4))
        g.setBody(crate)
        crates.append(crate)
        geoms.append(g)
    world.setPositions(crates, [(2.5 + 0.5 * i, 0.9 - 0.7 * i, 0.25 + 0.5 * i) for i in range(3)])
    world.setQuaternions(crates, [(math.cos(0.3 * i), math.sin(0.3 * i) * 0.6, 0, math.sin(0.3 * i) * 0.8)
                                  for i in range(3)])

    pairs = {(id(chassis), id(w)) for w in wheels} | {(id(w), id(chassis)) for w in wheels}
    made = [0]
    mode = (Kavrel.ContactSlip1 | Kavrel.ContactSlip2 | Kavrel.ContactSoftERP
            | Kavrel.ContactSoftCFM | Kavrel.ContactApprox1)

    def near(_, o1, o2):
        b1, b2 = o1.getBody(), o2.getBody()
        if (id(b1), id(b2)) in pairs:
            return
        for c in Kavrel.collide(o1, o2):
            c.setMode(mode)
            c.setMu(1.5)
            c.setMu2(0)
            c.setBounce(0)
            c.setBounceVel(0)
            c.setSlip1(0.01)
            c.setSlip2(0.01)
            c.setSoftERP(0.6)
            c.setSoftCFM(0.002)
            c.setMotion1(0)
            c.setMotion2(0)
            Kavrel.ContactJoint(world, contacts, c).attach(b1, b2)
            made[0] += 1

    for s in range(steps):
        target = 0.3 * math.sin(0.02 * s)
        for j in joints[:2]:
            error = target - j.getAngle1()
            j.setParam(Kavrel.ParamVel, 5 * error)
            j.setParam(Kavrel.ParamFMax, 20)
            j.setParam(Kavrel.ParamLoStop, -0.6)
            j.setParam(Kavrel.ParamHiStop, 0.6)
        for j in joints[2:]:
            j.setParam(Kavrel.ParamVel2, -8)
            j.setParam(Kavrel.ParamFMax2, 2)
        space.collide(None, near)
        if s % 2 == 0:
            world.step(0.01)
        else:
            world.quickStep(0.01)
        contacts.empty()

    for i, b in enumerate([chassis] + wheels + crates):
        values = b.getPosition() + b.getQuaternion() + b.getLinearVel() + b.getAngularVel()
        print("body %d %s" % (i, " ".join("%.17g" % v for v in values)))
    print("contacts %d\ngeoms %d" % (made[0], space.getNumGeoms()))


if __name__ == "__main__":
    main(int(sys.argv[1]))

"""A few bodies thrown under gravity, one pushed by a force and one spun by a
torque, stepped for two seconds; then a chain of links on ball joints
swinging from a fixed point, and a wheel spun up by a hinge motor.  Prints
their states as tables."""

import math

import Kavrel

DT = 0.01
STEPS = 200


def make_body(world, name, mass, position, velocity):
    body = Kavrel.Body(world)
    body.setMass(mass)
    body.setPosition(position)
    body.setLinearVel(velocity)
    body.name = name
    return body


def main():
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))

    ball = Kavrel.Mass()
    ball.setSphere(2500, 0.1)
    crate = Kavrel.Mass()
    crate.setBox(400, 0.5, 0.3, 0.2)

    bodies = [
        make_body(world, "ball", ball, (0, 0, 10), (3, 0, 12)),
        make_body(world, "crate", crate, (5, 0, 2), (0, 2, 6)),
        make_body(world, "rocket", ball, (-5, 0, 0), (0, 0, 0)),
    ]
    rocket = bodies[2]
    thrust = 1.5 * 9.81 * rocket.getMass().mass  # accelerates upwards at g/2

    print("  t   body        x        y        z       vz    spin")
    for step in range(STEPS + 1):
        if step % 50 == 0:
            for body in bodies:
                x, y, z = body.getPosition()
                vz = body.getLinearVel()[2]
                spin = sum(w * w for w in body.getAngularVel()) ** 0.5
                print(f"{step * DT:4.1f}  {body.name:8s} {x:8.3f} {y:8.3f} {z:8.3f} {vz:8.3f} {spin:6.2f}")
        rocket.addForce((0, 0, thrust))
        bodies[1].addRelTorque((0.2, 0, 0.1))
        world.quickStep(DT)


def chain_and_motor():
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    link = Kavrel.Mass()
    link.setBox(500, 0.2, 0.05, 0.05)

    # Five links hanging from a ball joint at the origin, held out sideways.
    links, joints = [], []
    for i in range(5):
        body = Kavrel.Body(world)
        body.setMass(link)
        body.setPosition((0.2 * i + 0.1, 0, 0))
        joint = Kavrel.BallJoint(world)
        joint.attach(body, links[-1] if links else Kavrel.environment)
        joint.setAnchor((0.2 * i, 0, 0))
        links.append(body)
        joints.append(joint)
    joints[0].setFeedback()

    # A wheel on an axle, driven by the hinge's motor to 10 rad/s.
    disc = Kavrel.Mass()
    disc.setCylinder(1000, 2, 0.3, 0.05)
    wheel = Kavrel.Body(world)
    wheel.setMass(disc)
    wheel.setPosition((0, 2, 0))
    wheel.setGravityMode(0)
    axle = Kavrel.HingeJoint(world)
    axle.attach(wheel, Kavrel.environment)
    axle.setAnchor((0, 2, 0))
    axle.setAxis((0, 1, 0))
    axle.setParam(Kavrel.ParamVel, 10)
    axle.setParam(Kavrel.ParamFMax, 2)

    print("\n  t   chain end (x, z)     pull on the pivot (N)   wheel rate  turns")
    wheel_angle = 0.0
    for step in range(STEPS + 1):
        if step % 25 == 0:
            x, _, z = links[-1].getRelPointPos((0.1, 0, 0))
            pull = math.hypot(*joints[0].getFeedback()[0])
            print(f"{step * DT:4.2f}  ({x:6.3f}, {z:6.3f})       {pull:10.2f}           "
                  f"{axle.getAngleRate():7.3f}   {wheel_angle / (2 * math.pi):5.2f}")
        world.step(DT)
        wheel_angle += axle.getAngleRate() * DT


if __name__ == "__main__":
    main()
    chain_and_motor()

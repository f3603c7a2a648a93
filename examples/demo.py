"""A few bodies thrown under gravity, one pushed by a force and one spun by a
torque, stepped for two seconds; prints their states as a table."""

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


if __name__ == "__main__":
    main()

"""The simulation frame: spheres and boxes dropped on a plane come to rest,
through Space.collide with a Python near callback, contact joints in a
group emptied after every step.  Then a chain of links on ball joints
swinging from a fixed point, and a wheel spun up by a hinge motor.  Prints
tables, and draws the pile's paths (side view) into demo.png when
matplotlib is there (./dev demo installs it).  --view shows the pile in the
browser as it falls (kavrel_view), --record writes it to a GIF or MP4.

    python examples/demo.py [picture.png] [--view] [--record demo.gif]
"""

from __future__ import annotations

import argparse
import math

import Kavrel
import kavrel_view

DT = 0.01
STEPS = 200


def pile(options: argparse.Namespace) -> list[Kavrel.Body]:
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setERP(0.8)
    world.setCFM(1e-5)
    space = Kavrel.Space(1)
    floor = Kavrel.GeomPlane(space, (0, 0, 1), 0)
    contacts = Kavrel.JointGroup()

    bodies: list[Kavrel.Body] = []
    for i in range(8):
        body = Kavrel.Body(world)
        mass = Kavrel.Mass()
        geom: Kavrel.GeomBox | Kavrel.GeomSphere
        if i % 2:
            mass.setBox(500, 0.4, 0.4, 0.4)
            geom = Kavrel.GeomBox(space, (0.4, 0.4, 0.4))
        else:
            mass.setSphere(500, 0.2)
            geom = Kavrel.GeomSphere(space, 0.2)
        body.setMass(mass)
        geom.setBody(body)
        body.setPosition((0.25 * (i % 3 - 1) + 0.03 * i, 0.02 * i, 0.5 + 0.5 * i))
        body.name = ("sphere", "box")[i % 2] + str(i // 2)
        body.path = []
        bodies.append(body)

    def near_callback(world: Kavrel.World, geom1: Kavrel.GeomObject, geom2: Kavrel.GeomObject) -> None:
        for contact in Kavrel.collide(geom1, geom2):
            contact.setMode(Kavrel.ContactBounce | Kavrel.ContactApprox1)
            contact.setBounce(0.3)
            contact.setBounceVel(0.1)
            contact.setMu(0.8)
            joint = Kavrel.ContactJoint(world, contacts, contact)
            joint.attach(geom1.getBody(), geom2.getBody())

    view = kavrel_view.from_arguments(options, space, camera=((2.5, -4.0, 2.2), (0.2, 0.0, 0.3)))
    print("  t   body       x        z      speed")
    for step in range(3 * STEPS + 1):
        for body in bodies:
            body.path.append(body.getPosition())
        if step in (0, STEPS, 3 * STEPS):
            for body in bodies:
                x, _, z = body.getPosition()
                speed = math.hypot(*body.getLinearVel())
                print(f"{step * DT:4.1f}  {body.name:8s} {x:7.3f} {z:7.3f} {speed:8.3f}")
        space.collide(world, near_callback)
        for body in bodies:
            # Rolling resistance, which the engine's contacts leave out.
            body.addTorque(tuple(-2.0 * w for w in body.getAngularVel()))
        world.quickStep(DT)
        contacts.empty()
        if view is not None:
            view.update(DT)
    if view is not None:
        view.finish()
    return bodies


def draw(bodies: list[Kavrel.Body], path: str) -> None:
    try:
        import matplotlib
    except ImportError:
        print("\n(no matplotlib: no picture; ./dev demo installs it)")
        return
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(7, 4))
    for body in bodies:
        xs = [p[0] for p in body.path]
        zs = [p[2] for p in body.path]
        (line,) = axes.plot(xs, zs, linewidth=1)
        axes.plot(xs[-1:], zs[-1:], "s" if body.name.startswith("box") else "o", color=line.get_color())
    axes.axhline(0, color="black", linewidth=1)
    axes.set_xlabel("x (m)")
    axes.set_ylabel("height (m)")
    axes.set_title("Spheres and boxes dropped on a plane, side view")
    axes.set_aspect("equal")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    print(f"\nwrote {path}")


def chain_and_motor() -> None:
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    link = Kavrel.Mass()
    link.setBox(500, 0.2, 0.05, 0.05)

    # Five links hanging from a ball joint at the origin, held out sideways.
    links: list[Kavrel.Body] = []
    joints: list[Kavrel.BallJoint] = []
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
    axle.setParam(Kavrel.ParamFMax, 20)

    print("\n  t   chain end (x, z)     pull on the pivot (N)   wheel rate  turns")
    wheel_angle = 0.0
    for step in range(STEPS + 1):
        if step % 25 == 0:
            x, _, z = links[-1].getRelPointPos((0.1, 0, 0))
            feedback = joints[0].getFeedback()
            assert feedback is not None
            pull = math.hypot(*feedback[0])
            print(f"{step * DT:4.2f}  ({x:6.3f}, {z:6.3f})       {pull:10.2f}           "
                  f"{axle.getAngleRate():7.3f}   {wheel_angle / (2 * math.pi):5.2f}")
        world.step(DT)
        wheel_angle += axle.getAngleRate() * DT


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("picture", nargs="?", default="demo.png")
    kavrel_view.add_arguments(parser)
    options = parser.parse_args()
    draw(pile(options), options.picture)
    chain_and_motor()

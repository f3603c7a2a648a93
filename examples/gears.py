"""A mechanism on the engine's further joints: a motor turns a small gear,
which drives a gear twice its size through a transmission (parallel axes);
a pin on the big gear works a connecting rod (a distance-ball joint) that
pushes a piston up and down its cylinder (a piston joint).  Drawn as the
gears' angles and the piston's stroke over time (gears.png).

    python examples/gears.py [--size small|full] [--out gears.png] [--view] [--record gears.gif]
"""

from __future__ import annotations

import argparse
import math

import Kavrel
import kavrel_view

DT = 0.005
SIZES = {"small": 2.0, "full": 4.0}  # seconds run
SMALL, BIG = 0.5, 1.0  # gear radii (m): the ratio is SMALL / BIG
CRANK = 0.6  # the pin's distance from the big gear's axle (m)
ROD = 2.0  # the connecting rod's length (m)
MOTOR_SPEED = 6.0  # rad/s


def disc(world: Kavrel.World, space: Kavrel.Space, radius: float, at: tuple[float, float, float]) -> Kavrel.Body:
    body = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setCylinder(500, 3, radius, 0.1)  # its axis along z
    body.setMass(mass)
    body.setPosition(at)
    # Only shown: nothing here collides.  A spoke, standing proud of the
    # disc, shows it turn.
    Kavrel.GeomCylinder(space, radius, 0.1).setBody(body)
    bar = Kavrel.GeomBox(None, (0.8 * radius, 0.08, 0.14))
    bar.setPosition((0.5 * radius, 0, 0))
    spoke = Kavrel.GeomTransform(space)
    spoke.setGeom(bar)
    spoke.setBody(body)
    return body


def axle(world: Kavrel.World, body: Kavrel.Body) -> Kavrel.HingeJoint:
    hinge = Kavrel.HingeJoint(world)
    hinge.attach(body, None)
    hinge.setAnchor(body.getPosition())
    hinge.setAxis((0, 0, 1))
    return hinge


def unwrapped(so_far: list[float], angle: float) -> float:
    """A hinge's angle (in -pi..pi) continued from the ones before it."""
    if not so_far:
        return angle
    turns = round((so_far[-1] - angle) / (2 * math.pi))
    return angle + 2 * math.pi * turns


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=sorted(SIZES), default="full")
    parser.add_argument("--out", default="gears.png")
    kavrel_view.add_arguments(parser)
    options = parser.parse_args()

    world = Kavrel.World()
    space = Kavrel.Space()
    small = disc(world, space, SMALL, (0, 0, 0))
    big = disc(world, space, BIG, (SMALL + BIG, 0, 0))
    axles = [axle(world, small), axle(world, big)]
    motor = axles[0]
    motor.setParam(Kavrel.ParamVel, MOTOR_SPEED)
    motor.setParam(Kavrel.ParamFMax, 500)

    gears = Kavrel.TransmissionJoint(world)
    gears.attach(small, big)
    gears.setMode(Kavrel.TransmissionParallelAxes)
    gears.setAxis((0, 0, 1))
    gears.setAnchor1(small.getPosition())
    gears.setAnchor2(big.getPosition())
    gears.setRatio(SMALL / BIG)

    # The piston slides along y above the big gear; the rod joins the pin
    # on the big gear to it.
    cx = SMALL + BIG
    pin = (cx + CRANK, 0.0, 0.0)
    piston = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setBox(500, 0.3, 0.3, 0.1)
    piston.setMass(mass)
    top = (cx, math.sqrt(ROD * ROD - CRANK * CRANK), 0.0)
    piston.setPosition(top)
    Kavrel.GeomBox(space, (0.3, 0.3, 0.1)).setBody(piston)
    cylinder = Kavrel.PistonJoint(world)
    cylinder.attach(piston, None)
    cylinder.setAnchor(top)
    cylinder.setAxis((0, 1, 0))
    # No turning about the cylinder's axis: the rod would twist it.
    cylinder.setParam(Kavrel.ParamLoStop2, 0)
    cylinder.setParam(Kavrel.ParamHiStop2, 0)
    rod = Kavrel.DBallJoint(world)
    rod.attach(big, piston)
    rod.setAnchor1(pin)
    rod.setAnchor2(top)

    view = kavrel_view.from_arguments(options, space, camera=((1.5, -2.0, 7.0), (1.5, 1.0, 0.0)), joints=True)
    steps = round(SIZES[options.size] / DT)
    times: list[float] = []
    small_angle: list[float] = []
    big_angle: list[float] = []
    stroke: list[float] = []
    for step in range(steps):
        world.step(DT)
        if view is not None:
            view.update(DT)
        times.append((step + 1) * DT)
        small_angle.append(unwrapped(small_angle, axles[0].getAngle()))
        big_angle.append(unwrapped(big_angle, axles[1].getAngle()))
        stroke.append(piston.getPosition()[1])
    spin_small, spin_big = small.getAngularVel()[2], big.getAngularVel()[2]
    print(f"small gear {spin_small:.2f} rad/s, big gear {spin_big:.2f} rad/s (ratio {spin_small / spin_big:.3f}); "
          f"the piston between {min(stroke):.2f} and {max(stroke):.2f} m, rod {rod.getDistance():.3f} m")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (angles, travel) = plt.subplots(2, 1, figsize=(7, 5), sharex=True)
    angles.plot(times, small_angle, label=f"small gear (r = {SMALL} m)")
    angles.plot(times, big_angle, label=f"big gear (r = {BIG} m)")
    angles.set_ylabel("angle turned (rad)")
    angles.legend(loc="lower left", fontsize=8)
    angles.set_title("A gear pair through a transmission, and a crank, rod and piston")
    travel.plot(times, stroke, color="black")
    travel.set_ylabel("piston height (m)")
    travel.set_xlabel("time (s)")
    figure.tight_layout()
    figure.savefig(options.out, dpi=100)
    plt.close(figure)
    print(f"wrote {options.out}")
    if view is not None:
        view.finish()


if __name__ == "__main__":
    main()

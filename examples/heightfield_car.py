"""A car on a heightfield: a box on four flat-ended cylinder wheels, each on
a hinge with a motor, driven across bumpy ground made as a heightfield from
rows of heights.  The materials set the grip: the tyres' friction and the
ground's, combined by their geometric mean in the native contact pass.
Drawn side on, the ground's profile under the car's path (heightfield_car.png).

    python examples/heightfield_car.py [--size small|full] [--out heightfield_car.png] [--view] [--record car.gif]
"""

from __future__ import annotations

import argparse
import math

import Kavrel
import kavrel_view

DT = 0.01
SIZES = {"small": 3.0, "full": 6.0}  # seconds driven
WHEEL_RADIUS, WHEEL_WIDTH = 0.25, 0.15
CHASSIS = (1.4, 0.7, 0.2)
WHEEL_SPEED, WHEEL_TORQUE = 8.0, 20.0  # rad/s, N m
START_X = -0.8
# The ground: 24 m by 8 m, a height every 0.25 m.
GROUND_SIZE, STEP = (24.0, 8.0), 0.25
# A heightfield lies in its x-z plane, y up: this turns it z up.
Z_UP = (1.0, 0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 1.0, 0.0)
# A cylinder lies along its z axis: this turns it along y, an axle.
ALONG_Y = (1.0, 0.0, 0.0, 0.0, 0.0, -1.0, 0.0, 1.0, 0.0)


def ground_height(x: float) -> float:
    return 0.12 * math.sin(1.3 * x) + 0.06 * math.sin(3.1 * x + 1.0) + 0.02 * x


def ground(space: Kavrel.Space) -> Kavrel.GeomHeightfield:
    """Rows of heights along the world's y (the field's z), columns along x."""
    columns = round(GROUND_SIZE[0] / STEP) + 1
    rows = round(GROUND_SIZE[1] / STEP) + 1
    centre = GROUND_SIZE[0] / 2 - 2  # the field's x in the world; it spans half its size each way
    xs = [centre - GROUND_SIZE[0] / 2 + i * STEP for i in range(columns)]
    heights = [[ground_height(x) for x in xs] for _ in range(rows)]
    field = Kavrel.GeomHeightfield(heights, space, GROUND_SIZE[0], GROUND_SIZE[1], 1.0, 0.0, 1.0)
    field.setRotation(Z_UP)
    field.setPosition((centre, 0, 0))
    return field


def material(mu: float) -> Kavrel.Contact:
    surface = Kavrel.Contact()
    surface.setMu(mu)
    return surface


def car(world: Kavrel.World, space: Kavrel.Space) -> tuple[Kavrel.Body, list[Kavrel.Body], list[Kavrel.HingeJoint]]:
    start_z = max(ground_height(START_X + dx) for dx in (-0.5, 0.5)) + WHEEL_RADIUS + 0.05
    chassis = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setBox(200, *CHASSIS)
    chassis.setMass(mass)
    chassis.setPosition((START_X, 0, start_z + 0.15))
    Kavrel.GeomBox(space, CHASSIS).setBody(chassis)
    tyre = material(1.5)
    motors, wheels = [], []
    for x in (-0.5, 0.5):
        for y in (-0.45, 0.45):
            wheel = Kavrel.Body(world)
            hub = Kavrel.Mass()
            hub.setCylinder(300, 2, WHEEL_RADIUS, WHEEL_WIDTH)  # along y, as the geom
            wheel.setMass(hub)
            wheel.setPosition((START_X + x, y, start_z))
            wheel.setRotation(ALONG_Y)
            geom = Kavrel.GeomCylinder(space, WHEEL_RADIUS, WHEEL_WIDTH)
            geom.setBody(wheel)
            geom.setMaterial(tyre)
            hinge = Kavrel.HingeJoint(world)
            hinge.attach(chassis, wheel)
            hinge.setAnchor((START_X + x, y, start_z))
            # The motor turns body 1 (the chassis) relative to body 2 (the
            # wheel): about -y, the wheel turns about +y relative to the
            # chassis, and a positive speed drives the car toward +x.
            hinge.setAxis((0, -1, 0))
            hinge.setParam(Kavrel.ParamVel, WHEEL_SPEED)
            hinge.setParam(Kavrel.ParamFMax, WHEEL_TORQUE)
            motors.append(hinge)
            wheels.append(wheel)
    return chassis, wheels, motors


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=sorted(SIZES), default="full")
    parser.add_argument("--out", default="heightfield_car.png")
    kavrel_view.add_arguments(parser)
    options = parser.parse_args()

    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setERP(0.3)
    world.setCFM(1e-5)
    space = Kavrel.Space()
    field = ground(space)
    field.setMaterial(material(0.6))
    chassis, wheels, _motors = car(world, space)
    surface = Kavrel.Contact()
    surface.setMode(Kavrel.ContactApprox1 | Kavrel.ContactSoftCFM)
    surface.setSoftCFM(1e-4)
    surface.setCombine(Kavrel.CombineGeometricMean)
    contacts = Kavrel.JointGroup()
    view = kavrel_view.from_arguments(options, space, camera=((4.0, -9.0, 3.0), (4.0, 0.0, 0.3)), joints=True)
    path: list[tuple[float, float]] = []
    hubs: list[tuple[float, float]] = []
    for _ in range(round(SIZES[options.size] / DT)):
        space.makeContactJoints(world, contacts, surface, 4)
        world.quickStep(DT)
        contacts.empty()
        if view is not None:
            view.update(DT)
        x, _, z = chassis.getPosition()
        path.append((x, z))
        if len(path) % 40 == 0:
            hubs += [(w.getPosition()[0], w.getPosition()[2]) for w in wheels[::2]]
    x, _, z = chassis.getPosition()
    print(f"after {SIZES[options.size]:.1f} s the chassis is at x = {x:.2f} m, height {z:.2f} m")

    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Circle

    figure, side = plt.subplots(figsize=(8, 3))
    xs = [-2 + i * 0.05 for i in range(int((max(x, 4) + 2) / 0.05))]
    side.fill_between(xs, [ground_height(v) for v in xs], -0.5, color=(0.6, 0.55, 0.45), label="heightfield")
    side.plot([p[0] for p in path], [p[1] for p in path], color="black", label="chassis centre")
    for hx, hz in hubs:
        side.add_patch(Circle((hx, hz), WHEEL_RADIUS, fill=False, color="tab:blue", lw=0.8))
    side.set_aspect("equal")
    side.set_xlabel("x (m)")
    side.set_ylabel("height (m)")
    side.set_title("Cylinder wheels over a heightfield")
    side.legend(loc="upper left", fontsize=8)
    figure.tight_layout()
    figure.savefig(options.out, dpi=100)
    plt.close(figure)
    print(f"wrote {options.out}")
    if view is not None:
        view.finish()


if __name__ == "__main__":
    main()

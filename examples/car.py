"""A car: a box on four sphere wheels, each on a hinge-2 joint (steering
axis up, axle sideways, a spring along the steering axis), driven by the
joints' axle motors over a ramp made of a triangle mesh.  Drawn side on,
every 0.8 s (car.png), with its speed below.

    python examples/car.py [--size small|full] [--out car.png] [--view] [--record car.gif]
"""

from __future__ import annotations

import argparse
import math
from dataclasses import dataclass

import Kavrel
import kavrel_view

DT = 0.01
SIZES = {"small": 3.0, "full": 5.5}  # seconds driven
CAR, SCENERY = 1, 2  # category bits
WHEEL_RADIUS = 0.2
CHASSIS = (1.2, 0.5, 0.2)
WHEEL_SPEED = 9.0  # rad/s the motors drive to
WHEEL_TORQUE = 8.0  # N m, the most each motor gives

# The ramp's profile, (x, height); it runs across y from -RAMP_WIDTH to
# RAMP_WIDTH.
RAMP = [(2.0, 0.0), (4.0, 0.45), (5.0, 0.45), (7.0, 0.0)]
RAMP_WIDTH = 1.5


@dataclass
class Car:
    chassis: Kavrel.Body
    wheels: list[Kavrel.Body]
    # The joints live as long as these references.
    suspension: list[Kavrel.Hinge2Joint]


def ramp_mesh() -> Kavrel.TriMeshData:
    verts: list[tuple[float, float, float]] = []
    for x, z in RAMP:
        verts += [(x, -RAMP_WIDTH, z), (x, RAMP_WIDTH, z)]
    faces: list[tuple[int, int, int]] = []
    for i in range(len(RAMP) - 1):
        a, d, b, c = 2 * i, 2 * i + 1, 2 * i + 2, 2 * i + 3
        # Wound anticlockwise seen from above: the faces look up.
        faces += [(a, b, c), (a, c, d)]
    data = Kavrel.TriMeshData()
    data.build(verts, faces)
    return data


def build() -> tuple[Kavrel.World, Kavrel.Space, Car, Kavrel.TriMeshData]:
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setERP(0.3)
    world.setCFM(1e-5)
    space = Kavrel.Space()
    data = ramp_mesh()
    scenery: list[Kavrel.GeomObject] = [Kavrel.GeomPlane(space, (0, 0, 1), 0), Kavrel.GeomTriMesh(data, space)]

    chassis = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setBox(150, *CHASSIS)
    chassis.setMass(mass)
    chassis.setPosition((0, 0, WHEEL_RADIUS + 0.15))
    parts: list[Kavrel.GeomObject] = [Kavrel.GeomBox(space, CHASSIS)]
    parts[0].setBody(chassis)

    wheels, suspension = [], []
    hub = Kavrel.Mass()
    hub.setSphere(200, WHEEL_RADIUS)
    for x in (-0.45, 0.45):
        for y in (-0.35, 0.35):
            wheel = Kavrel.Body(world)
            wheel.setMass(hub)
            wheel.setPosition((x, y, WHEEL_RADIUS))
            geom = Kavrel.GeomSphere(space, WHEEL_RADIUS)
            geom.setBody(wheel)
            parts.append(geom)
            joint = Kavrel.Hinge2Joint(world)
            joint.attach(chassis, wheel)
            joint.setAnchor((x, y, WHEEL_RADIUS))
            joint.setAxis1((0, 0, 1))
            # The axle; this way round a positive motor speed drives the
            # car toward +x.
            joint.setAxis2((0, -1, 0))
            # No steering: the first axis is locked, its spring stays.
            joint.setParam(Kavrel.ParamLoStop, 0)
            joint.setParam(Kavrel.ParamHiStop, 0)
            joint.setParam(Kavrel.ParamSuspensionERP, 0.4)
            joint.setParam(Kavrel.ParamSuspensionCFM, 0.02)
            joint.setParam(Kavrel.ParamVel2, WHEEL_SPEED)
            joint.setParam(Kavrel.ParamFMax2, WHEEL_TORQUE)
            wheels.append(wheel)
            suspension.append(joint)

    # The car's parts touch the scenery, not each other; the scenery does
    # not touch itself.
    for part in parts:
        part.setCategoryBits(CAR)
        part.setCollideBits(SCENERY)
    for fixed in scenery:
        fixed.setCategoryBits(SCENERY)
        fixed.setCollideBits(CAR)
    return world, space, Car(chassis, wheels, suspension), data


def near_callback(args: tuple[Kavrel.World, Kavrel.JointGroup],
                  geom1: Kavrel.GeomObject, geom2: Kavrel.GeomObject) -> None:
    world, contacts = args
    for contact in Kavrel.collide(geom1, geom2):
        contact.setMode(Kavrel.ContactSoftCFM | Kavrel.ContactApprox1)
        contact.setMu(1.2)
        contact.setSoftCFM(1e-4)
        joint = Kavrel.ContactJoint(world, contacts, contact)
        joint.attach(geom1.getBody(), geom2.getBody())


def pitch(body: Kavrel.Body) -> float:
    """Nose-up angle in radians, from where the body's x axis points."""
    r = body.getRotation()
    return math.atan2(r[6], r[0])


Pose = list[tuple[float, float, float]]  # x, height, pitch of the chassis, then each wheel


def draw(snapshots: list[tuple[float, Pose]], trace: list[tuple[float, float, float]], path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Circle, Polygon

    figure, (side, speed) = plt.subplots(2, 1, figsize=(8, 4.2), height_ratios=(1.4, 1))
    ground = [(-1.0, 0.0)] + RAMP + [(9.5, 0.0)]
    side.fill_between([x for x, _ in ground], [z for _, z in ground], -0.2, color=(0.75, 0.7, 0.6))
    side.plot([x for x, _ in RAMP], [z for _, z in RAMP], color=(0.45, 0.4, 0.3))
    colours = plt.get_cmap("viridis")
    for n, (time, pose) in enumerate(snapshots):
        colour = colours(n / max(1, len(snapshots) - 1))
        x, z, angle = pose[0]
        c, s = math.cos(angle), math.sin(angle)
        hx, hz = CHASSIS[0] / 2, CHASSIS[2] / 2
        corners = [(x + c * dx - s * dz, z + s * dx + c * dz)
                   for dx, dz in ((-hx, -hz), (hx, -hz), (hx, hz), (-hx, hz))]
        side.add_patch(Polygon(corners, closed=True, facecolor=colour, edgecolor="black", linewidth=0.5, alpha=0.8))
        for wx, wz, _ in pose[1:]:
            side.add_patch(Circle((wx, wz), WHEEL_RADIUS, facecolor="none", edgecolor=colour, linewidth=1.2))
        side.annotate(f"{time:.1f} s", (x, z + 0.25), ha="center", fontsize=7)
    side.set_xlim(-1.0, 9.5)
    side.set_ylim(-0.2, 1.3)
    side.set_aspect("equal")
    side.set_ylabel("height (m)")
    side.set_title("A hinge-2 car over a triangle-mesh ramp")
    speed.plot([x for _, x, _ in trace], [v for _, _, v in trace], color="black")
    speed.set_xlim(-1.0, 9.5)
    speed.set_xlabel("chassis x (m)")
    speed.set_ylabel("speed (m/s)")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=sorted(SIZES), default="full")
    parser.add_argument("--out", default="car.png")
    kavrel_view.add_arguments(parser)
    options = parser.parse_args()

    world, space, car, _data = build()
    view = kavrel_view.from_arguments(options, space, camera=((4.5, -9.5, 3.0), (4.5, 0.0, 0.3)), joints=True)
    contacts = Kavrel.JointGroup()
    steps = round(SIZES[options.size] / DT)
    snapshots: list[tuple[float, Pose]] = []
    trace: list[tuple[float, float, float]] = []
    for step in range(steps + 1):
        time = step * DT
        x, _, _ = car.chassis.getPosition()
        trace.append((time, x, math.hypot(*car.chassis.getLinearVel())))
        if step % 80 == 0:
            pose = [(b.getPosition()[0], b.getPosition()[2], pitch(b)) for b in [car.chassis] + car.wheels]
            snapshots.append((time, pose))
        space.collide((world, contacts), near_callback)
        world.step(DT)
        contacts.empty()
        if view is not None:
            view.update(DT)
    x, _, z = car.chassis.getPosition()
    print(f"after {steps * DT:.1f} s the chassis is at x = {x:.2f} m, height {z:.2f} m, "
          f"pitch {math.degrees(pitch(car.chassis)):.1f} degrees")
    draw(snapshots, trace, options.out)
    print(f"wrote {options.out}")
    if view is not None:
        view.finish()


if __name__ == "__main__":
    main()

"""A rover: a chassis, a mast and six wheels on hinge joints, driven over
logs and ramps.  The rover's own geoms sit in a space of their own inside
the world's space, so the near callback collides them with the terrain only:
handed the rover's space, it descends with collide2(), and the space's own
pairs (wheel against chassis, wheel against wheel) are never asked for.
Drawn side on (rover.png), with the pairs the callback was handed below.

    python examples/rover.py [--size small|full] [--out rover.png] [--view] [--record rover.gif]
"""

from __future__ import annotations

import argparse
import math
from typing import Any

import Kavrel
import kavrel_view

DT = 0.01
SIZES = {"small": 3.0, "full": 6.0}  # seconds driven
CHASSIS = (1.0, 0.6, 0.15)
MAST = (0.08, 0.08, 0.5)
WHEEL_RADIUS = 0.17
WHEEL_XS = (-0.4, 0.0, 0.4)
WHEEL_SPEED = 8.0  # rad/s the motors drive to
WHEEL_TORQUE = 40.0  # N m, the most each motor gives
# Logs lying across the way, (x, radius); ramps, (x, length, height).
LOGS = [(2.0, 0.06), (3.2, 0.09)]
RAMPS = [(5.0, 1.6, 0.3)]


def terrain(space: Kavrel.Space) -> list[Kavrel.GeomObject]:
    pieces: list[Kavrel.GeomObject] = [Kavrel.GeomPlane(space, (0, 0, 1), 0)]
    for x, radius in LOGS:
        log = Kavrel.GeomCCylinder(space, radius, 2.0)
        log.setPosition((x, 0, 0))
        # Along y: turned a quarter about x.
        log.setRotation((1, 0, 0, 0, 0, -1, 0, 1, 0))
        pieces.append(log)
    for x, length, height in RAMPS:
        # A box tilted about y, its upper edge at `height`.
        angle = math.asin(height / length)
        ramp = Kavrel.GeomBox(space, (length, 2.0, 0.05))
        c, s = math.cos(angle), math.sin(angle)
        ramp.setRotation((c, 0, -s, 0, 1, 0, s, 0, c))
        # Sunk by half its thickness: its lower end meets the ground.
        ramp.setPosition((x, 0, height / 2 - 0.025))
        pieces.append(ramp)
    return pieces


def rover(world: Kavrel.World, space: Kavrel.Space) -> tuple[Kavrel.Body, list[Kavrel.Body], list[Kavrel.HingeJoint]]:
    """The rover's bodies and joints, each geom in `space`."""
    lift = WHEEL_RADIUS + 0.16
    chassis = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setBox(300, *CHASSIS)
    chassis.setMass(mass)
    chassis.setPosition((0, 0, lift))
    Kavrel.GeomBox(space, CHASSIS).setBody(chassis)
    # The mast is a second geom of the chassis, placed on top of it.
    mast = Kavrel.GeomTransform(space)
    pole = Kavrel.GeomBox(None, MAST)
    pole.setPosition((0.35, 0, (CHASSIS[2] + MAST[2]) / 2))
    mast.setGeom(pole)
    mast.setBody(chassis)
    wheels, axles = [], []
    hub = Kavrel.Mass()
    hub.setSphere(300, WHEEL_RADIUS)
    for x in WHEEL_XS:
        for y in (-0.4, 0.4):
            wheel = Kavrel.Body(world)
            wheel.setMass(hub)
            wheel.setPosition((x, y, WHEEL_RADIUS))
            Kavrel.GeomSphere(space, WHEEL_RADIUS).setBody(wheel)
            axle = Kavrel.HingeJoint(world)
            axle.attach(chassis, wheel)
            axle.setAnchor((x, y, WHEEL_RADIUS))
            # This way round a positive speed drives toward +x.
            axle.setAxis((0, -1, 0))
            axle.setParam(Kavrel.ParamVel, WHEEL_SPEED)
            axle.setParam(Kavrel.ParamFMax, WHEEL_TORQUE)
            wheels.append(wheel)
            axles.append(axle)
    # The wheels hang below the chassis, not in it.
    chassis.setPosition((0, 0, lift))
    return chassis, wheels, axles


class Pass:
    """The near callback, which counts what it is handed."""

    def __init__(self, world: Kavrel.World, contacts: Kavrel.JointGroup) -> None:
        self.world, self.contacts = world, contacts
        self.spaces = self.pairs = self.touching = 0

    def __call__(self, arg: None, geom1: Any, geom2: Any) -> None:
        if geom1.isSpace() or geom2.isSpace():
            # The rover's space against a piece of terrain: its geoms, each
            # against that piece.
            self.spaces += 1
            Kavrel.collide2(geom1, geom2, arg, self)
            return
        self.pairs += 1
        found = Kavrel.collide(geom1, geom2)
        self.touching += bool(found)
        for contact in found:
            contact.setMode(Kavrel.ContactSoftCFM | Kavrel.ContactApprox1)
            contact.setMu(1.5)
            contact.setSoftCFM(1e-4)
            joint = Kavrel.ContactJoint(self.world, self.contacts, contact)
            joint.attach(geom1.getBody(), geom2.getBody())


def draw(snapshots: list[tuple[float, list[tuple[float, float, float]]]], counts: dict[str, int], path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.patches import Circle, Polygon

    figure, (side, bars) = plt.subplots(2, 1, figsize=(8, 4.4), height_ratios=(1.5, 1))
    side.axhspan(-0.2, 0, color=(0.75, 0.7, 0.6))
    for x, radius in LOGS:
        side.add_patch(Circle((x, 0), radius, color=(0.5, 0.35, 0.2)))
    for x, length, height in RAMPS:
        half = math.sqrt(length ** 2 - height ** 2) / 2
        side.add_patch(Polygon([(x - half, 0), (x + half, height), (x + half, 0)], color=(0.6, 0.55, 0.45)))
    colours = plt.get_cmap("plasma")
    for n, (time, pose) in enumerate(snapshots):
        colour = colours(n / max(1, len(snapshots) - 1) * 0.85)
        x, z, angle = pose[0]
        c, s = math.cos(angle), math.sin(angle)
        hx, hz = CHASSIS[0] / 2, CHASSIS[2] / 2
        outline = [(-hx, -hz), (hx, -hz), (hx, hz), (0.39, hz), (0.39, hz + MAST[2]), (0.31, hz + MAST[2]),
                   (0.31, hz), (-hx, hz)]
        corners = [(x + c * dx - s * dz, z + s * dx + c * dz) for dx, dz in outline]
        side.add_patch(Polygon(corners, closed=True, facecolor=colour, edgecolor="black", linewidth=0.5, alpha=0.85))
        for wx, wz, _ in pose[1::2]:
            side.add_patch(Circle((wx, wz), WHEEL_RADIUS, facecolor="none", edgecolor=colour, linewidth=1.2))
        side.annotate(f"{time:.1f} s", (x, z + 0.75), ha="center", fontsize=7)
    side.set_xlim(-1.0, 9.5)
    side.set_ylim(-0.2, 1.6)
    side.set_aspect("equal")
    side.set_ylabel("height (m)")
    side.set_title("A rover whose geoms sit in a space of their own")
    names = list(counts)
    bars.barh(names, [counts[name] for name in names], color=(0.3, 0.45, 0.7))
    for y, name in enumerate(names):
        bars.annotate(f" {counts[name]}", (counts[name], y), va="center", fontsize=8)
    bars.set_xlabel("over the whole drive")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=sorted(SIZES), default="full")
    parser.add_argument("--out", default="rover.png")
    kavrel_view.add_arguments(parser)
    options = parser.parse_args()

    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setERP(0.3)
    world.setCFM(1e-5)
    space = Kavrel.HashSpace()
    _pieces = terrain(space)
    own = Kavrel.SimpleSpace(space)
    chassis, wheels, _axles = rover(world, own)
    view = kavrel_view.from_arguments(options, space, camera=((3.5, -7.0, 2.5), (3.5, 0.0, 0.3)), joints=True)
    contacts = Kavrel.JointGroup()
    near = Pass(world, contacts)
    steps = round(SIZES[options.size] / DT)
    snapshots = []
    for step in range(steps + 1):
        if step % 100 == 0:
            pose = [(b.getPosition()[0], b.getPosition()[2], math.atan2(b.getRotation()[6], b.getRotation()[0]))
                    for b in [chassis] + wheels]
            snapshots.append((step * DT, pose))
        space.collide(None, near)
        world.step(DT)
        contacts.empty()
        if view is not None:
            view.update(DT)
    # What a single space would have handed over as well: every pair of the
    # rover's own geoms, every step.
    n = own.getNumGeoms()
    counts = {"spaces handed over": near.spaces, "rover-terrain pairs": near.pairs,
              "pairs touching": near.touching, "own pairs never asked": n * (n - 1) // 2 * (steps + 1)}
    x, _, z = chassis.getPosition()
    print(f"after {steps * DT:.1f} s the chassis is at x = {x:.2f} m, height {z:.2f} m; "
          + ", ".join(f"{name}: {value}" for name, value in counts.items()))
    draw(snapshots, counts, options.out)
    print(f"wrote {options.out}")
    if view is not None:
        view.finish()


if __name__ == "__main__":
    main()

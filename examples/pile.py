"""A pile: spheres and boxes dropped into a shallow tray, drawn where they
came to rest (pile.png).

The frame of a scene with many bodies: Space.makeContactJoints runs the
whole collision pass in C++, one contact joint per contact in a JointGroup,
with the surface parameters of one Contact used as a template; the world
takes a step, and the group is emptied.  (The other examples call Python for
each pair instead, with Space.collide and collide(), the way the module's
frame loop is taught.)  The state of all the pieces is read in one call.

    python examples/pile.py [--size small|full] [--out pile.png] [--view] [--record pile.gif]
"""

from __future__ import annotations

import argparse
import math
import random
from dataclasses import dataclass

import Kavrel
import kavrel_view

DT = 0.01
SIZES = {"small": (24, 150), "full": (90, 450)}  # bodies, steps
TRAY = 1.0  # half the inner width of the tray
WALL_HEIGHT, WALL = 0.45, 0.06
PIECES, FIXED = 1, 2  # category bits
# centre x, y and lengths x, y: back, left, front, right as seen in the picture
TRAY_WALLS = [(0.0, TRAY + WALL / 2, 2 * TRAY + 2 * WALL, WALL),
              (-TRAY - WALL / 2, 0.0, WALL, 2 * TRAY),
              (0.0, -TRAY - WALL / 2, 2 * TRAY + 2 * WALL, WALL),
              (TRAY + WALL / 2, 0.0, WALL, 2 * TRAY)]


@dataclass
class Piece:
    body: Kavrel.Body
    geom: Kavrel.GeomSphere | Kavrel.GeomBox
    colour: tuple[float, float, float]


def build(count: int, seed: int = 3) -> tuple[Kavrel.World, Kavrel.Space, list[Piece]]:
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setERP(0.2)
    world.setCFM(1e-5)
    world.setQuickStepNumIterations(30)
    # Let resting contacts overlap a little instead of jittering, and keep
    # deep overlaps from being pushed apart at high speed.
    world.setContactSurfaceLayer(0.002)
    world.setContactMaxCorrectingVel(1.0)
    space = Kavrel.Space(1)
    fixed: list[Kavrel.GeomObject] = [Kavrel.GeomPlane(space, (0, 0, 1), 0)]
    # The tray's walls: geoms with no body, which stay where they are put.
    for x, y, lx, ly in TRAY_WALLS:
        wall = Kavrel.GeomBox(space, (lx, ly, WALL_HEIGHT))
        wall.setPosition((x, y, WALL_HEIGHT / 2))
        fixed.append(wall)
    # The floor and the walls touch the pieces, never each other: the broad
    # phase leaves those pairs out.
    for still in fixed:
        still.setCategoryBits(FIXED)
        still.setCollideBits(PIECES)

    rng = random.Random(seed)
    pieces = []
    for i in range(count):
        body = Kavrel.Body(world)
        mass = Kavrel.Mass()
        geom: Kavrel.GeomSphere | Kavrel.GeomBox
        if i % 2:
            sides = (rng.uniform(0.2, 0.35), rng.uniform(0.2, 0.35), rng.uniform(0.15, 0.3))
            mass.setBox(400, *sides)
            geom = Kavrel.GeomBox(space, sides)
            colour = (0.85, 0.45, 0.2)
        else:
            radius = rng.uniform(0.1, 0.17)
            mass.setSphere(400, radius)
            geom = Kavrel.GeomSphere(space, radius)
            colour = (0.25, 0.5, 0.85)
        body.setMass(mass)
        geom.setBody(body)
        geom.setCategoryBits(PIECES)
        geom.setCollideBits(PIECES | FIXED)
        # Twenty-five to a layer over the tray, the layers stacked.
        layer, slot = divmod(i, 25)
        row, column = divmod(slot, 5)
        body.setPosition((0.38 * (column - 2) + rng.uniform(-0.04, 0.04),
                          0.38 * (row - 2) + rng.uniform(-0.04, 0.04),
                          0.5 + 0.4 * layer))
        body.setQuaternion(random_orientation(rng))
        pieces.append(Piece(body, geom, colour))
    return world, space, pieces


def random_orientation(rng: random.Random) -> tuple[float, float, float, float]:
    w, x, y, z = (rng.gauss(0, 1) for _ in range(4))
    norm = math.sqrt(w * w + x * x + y * y + z * z)
    return (w / norm, x / norm, y / norm, z / norm)


def surface() -> Kavrel.Contact:
    """The surface parameters of every contact joint."""
    contact = Kavrel.Contact()
    contact.setMode(Kavrel.ContactBounce | Kavrel.ContactApprox1)
    contact.setMu(0.9)
    contact.setBounce(0.05)
    contact.setBounceVel(0.2)
    return contact


def simulate(world: Kavrel.World, space: Kavrel.Space, bodies: list[Kavrel.Body], steps: int,
             view: kavrel_view.View | None = None) -> None:
    """The frame loop: contacts, a step, the contacts thrown away (and the
    new poses to the view, when there is one)."""
    contacts = Kavrel.JointGroup()
    template = surface()
    for _ in range(steps):
        space.makeContactJoints(world, contacts, template)
        # Rolling resistance, which the engine's contacts leave out.
        for body, (wx, wy, wz) in zip(bodies, world.getAngularVels(bodies)):
            body.addTorque((-0.1 * wx, -0.1 * wy, -0.1 * wz))
        world.quickStep(DT)
        contacts.empty()
        if view is not None:
            view.update(DT)


# Drawing: an orthographic view from above and to the side, the pieces
# painted far to near, box faces shaded by a light from above.

Vec = tuple[float, float, float]
AZIMUTH, ELEVATION = math.radians(-60), math.radians(28)
TOWARD_EYE = (math.cos(ELEVATION) * math.cos(AZIMUTH), math.cos(ELEVATION) * math.sin(AZIMUTH),
              math.sin(ELEVATION))
RIGHT = (-math.sin(AZIMUTH), math.cos(AZIMUTH), 0.0)
UP = (-math.sin(ELEVATION) * math.cos(AZIMUTH), -math.sin(ELEVATION) * math.sin(AZIMUTH),
      math.cos(ELEVATION))
LIGHT = (0.3, -0.5, 0.81)


def dot(a: Vec, b: Vec) -> float:
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def screen(p: Vec) -> tuple[float, float]:
    return dot(p, RIGHT), dot(p, UP)


def shade(colour: Vec, normal: Vec) -> Vec:
    light = 0.45 + 0.55 * max(0.0, dot(normal, LIGHT))
    return (colour[0] * light, colour[1] * light, colour[2] * light)


def box_faces(position: Vec, r: tuple[float, ...], lengths: Vec,
              colour: Vec) -> list[tuple[list[tuple[float, float]], Vec]]:
    """The faces of a box that face the eye: their outlines on the screen
    and their colours.  r is the box's rotation, row-major."""
    # The box's own axes in world coordinates: the columns of the rotation.
    axes = [(r[0 + i], r[3 + i], r[6 + i]) for i in range(3)]
    half = [length / 2 for length in lengths]
    faces = []
    for i in range(3):
        for sign in (1.0, -1.0):
            normal = (sign * axes[i][0], sign * axes[i][1], sign * axes[i][2])
            if dot(normal, TOWARD_EYE) <= 0:
                continue
            j, k = (i + 1) % 3, (i + 2) % 3
            outline = []
            for a, b in ((1, 1), (1, -1), (-1, -1), (-1, 1)):
                x, y, z = (position[n] + sign * half[i] * axes[i][n] + a * half[j] * axes[j][n]
                           + b * half[k] * axes[k][n] for n in range(3))
                outline.append(screen((x, y, z)))
            faces.append((outline, shade(colour, normal)))
    return faces


def draw(pieces: list[Piece], path: str, title: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.axes import Axes
    from matplotlib.patches import Circle, Ellipse, Polygon

    def paint_box(axes: Axes, position: Vec, rotation: tuple[float, ...], lengths: Vec, colour: Vec) -> None:
        edge = tuple(0.35 * c for c in colour)
        for outline, face_colour in box_faces(position, rotation, lengths, colour):
            axes.add_patch(Polygon(outline, closed=True, facecolor=face_colour, edgecolor=edge,
                                   linewidth=0.6))

    def paint_walls(axes: Axes, far: bool) -> None:
        identity = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
        for x, y, lx, ly in TRAY_WALLS:
            if (dot((x, y, 0.0), TOWARD_EYE) < 0) == far:
                paint_box(axes, (x, y, WALL_HEIGHT / 2), identity, (lx, ly, WALL_HEIGHT), (0.75, 0.75, 0.7))

    def paint_piece(axes: Axes, piece: Piece) -> None:
        position = piece.body.getPosition()
        if isinstance(piece.geom, Kavrel.GeomSphere):
            # Three discs toward the light, for a rounded look.
            radius = piece.geom.getRadius()
            cx, cy = screen(position)
            lx, ly = screen(LIGHT)
            for scale, lit in ((1.0, 0.0), (0.75, 0.6), (0.4, 1.0)):
                offset = (1 - scale) * radius
                axes.add_patch(Circle((cx + offset * lx, cy + offset * ly), scale * radius,
                                      facecolor=tuple(min(1.0, c * (0.55 + 0.6 * lit)) for c in piece.colour),
                                      edgecolor=(0.1, 0.2, 0.35) if scale == 1.0 else "none",
                                      linewidth=0.6))
        else:
            paint_box(axes, position, piece.body.getRotation(), piece.geom.getLengths(), piece.colour)

    figure, axes = plt.subplots(figsize=(7, 5))
    floor = [screen((x, y, 0.0)) for x, y in ((-2.0, -2.0), (2.0, -2.0), (2.0, 2.0), (-2.0, 2.0))]
    axes.add_patch(Polygon(floor, closed=True, facecolor=(0.92, 0.92, 0.88), edgecolor="0.6"))
    for piece in pieces:
        x, y, z = piece.body.getPosition()
        size = piece.geom.getRadius() if isinstance(piece.geom, Kavrel.GeomSphere) else 0.15
        axes.add_patch(Ellipse(screen((x, y, 0.0)), 2 * size, 2 * size * math.sin(ELEVATION),
                               facecolor=(0, 0, 0, 0.15), edgecolor="none"))
    # Everything in the tray is behind its near walls and in front of its
    # far ones, so painting in that order hides what it should; what fell
    # out goes before or after the lot.
    def group(piece: Piece) -> int:
        x, y, _ = piece.body.getPosition()
        if max(abs(x), abs(y)) < TRAY:
            return 1
        return 0 if dot((x, y, 0.0), TOWARD_EYE) < 0 else 2

    order = sorted(pieces, key=lambda piece: dot(piece.body.getPosition(), TOWARD_EYE))
    for stage in range(3):
        if stage == 1:
            paint_walls(axes, far=True)
        for piece in order:
            if group(piece) == stage:
                paint_piece(axes, piece)
        if stage == 1:
            paint_walls(axes, far=False)
    corners = [screen((x, y, z)) for x in (-1.3, 1.3) for y in (-1.3, 1.3) for z in (0.0, 1.0)]
    axes.set_xlim(min(c[0] for c in corners), max(c[0] for c in corners))
    axes.set_ylim(min(c[1] for c in corners), max(c[1] for c in corners))
    axes.set_aspect("equal")
    axes.set_axis_off()
    axes.set_title(title)
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=sorted(SIZES), default="full")
    parser.add_argument("--out", default="pile.png")
    kavrel_view.add_arguments(parser)
    options = parser.parse_args()
    count, steps = SIZES[options.size]

    world, space, pieces = build(count)
    bodies = [piece.body for piece in pieces]
    view = kavrel_view.from_arguments(options, space, camera=((2.6, -3.4, 2.6), (0.0, 0.0, 0.25)),
                                      colours={piece.geom: piece.colour for piece in pieces})
    simulate(world, space, bodies, steps, view)
    fastest = max(math.hypot(*v) for v in world.getLinearVels(bodies))
    highest = max(z for _, _, z in world.getPositions(bodies))
    print(f"{count} pieces after {steps * DT:.1f} s: top of the pile at {highest:.2f} m, "
          f"fastest piece {fastest:.3f} m/s")
    draw(pieces, options.out, f"{count} spheres and boxes dropped into a tray, after {steps * DT:.1f} s")
    print(f"wrote {options.out}")
    if view is not None:
        view.finish()


if __name__ == "__main__":
    main()

"""A terrain: a bumpy valley made as one triangle mesh from a height
function, with balls and capsules let go on one slope; they roll down,
across the bottom and up the far side.  Drawn in 3D with their paths
(terrain.png).

    python examples/terrain.py [--size small|full] [--out terrain.png] [--view] [--record terrain.gif]
"""

from __future__ import annotations

import argparse
import math
import random
from dataclasses import dataclass, field
from typing import Any

import Kavrel
import kavrel_view

DT = 0.01
SIZES = {"small": (0.8, 8, 250), "full": (0.4, 16, 600)}  # cell size, bodies, steps
X_RANGE, Y_RANGE = (-8.0, 9.0), (-4.0, 4.0)


def height(x: float, y: float) -> float:
    return 0.035 * x * x + 0.05 * y * y + 0.12 * math.sin(1.5 * x) * math.cos(1.2 * y)


def terrain_mesh(cell: float) -> tuple[Kavrel.TriMeshData, list[float], list[float]]:
    """The height function sampled on a grid, two triangles a cell; also the
    grid's x and y lines, for drawing."""
    nx = round((X_RANGE[1] - X_RANGE[0]) / cell)
    ny = round((Y_RANGE[1] - Y_RANGE[0]) / cell)
    xs = [X_RANGE[0] + i * cell for i in range(nx + 1)]
    ys = [Y_RANGE[0] + j * cell for j in range(ny + 1)]
    verts = [(x, y, height(x, y)) for x in xs for y in ys]
    faces = []
    for i in range(nx):
        for j in range(ny):
            a = i * (ny + 1) + j  # (x_i, y_j)
            b, c, d = a + ny + 1, a + ny + 2, a + 1  # (x_i+1, y_j), (x_i+1, y_j+1), (x_i, y_j+1)
            # Wound anticlockwise seen from above: the faces look up.
            faces += [(a, b, c), (a, c, d)]
    data = Kavrel.TriMeshData()
    data.build(verts, faces)
    return data, xs, ys


@dataclass
class Roller:
    body: Kavrel.Body
    geom: Kavrel.GeomSphere | Kavrel.GeomCCylinder
    path: list[tuple[float, float, float]] = field(default_factory=list)


def build(cell: float, count: int) -> tuple[Kavrel.World, Kavrel.Space, list[Roller], list[float], list[float],
                                            Kavrel.TriMeshData]:
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setERP(0.3)
    world.setCFM(1e-5)
    space = Kavrel.Space(1)
    data, xs, ys = terrain_mesh(cell)
    Kavrel.GeomTriMesh(data, space)

    rng = random.Random(7)
    rollers = []
    for i in range(count):
        body = Kavrel.Body(world)
        mass = Kavrel.Mass()
        geom: Kavrel.GeomSphere | Kavrel.GeomCCylinder
        if i % 4 == 3:
            mass.setCappedCylinder(300, 3, 0.15, 0.5)
            geom = Kavrel.GeomCCylinder(space, 0.15, 0.5)
            # Lying across the slope, so that it rolls.
            body.setRotation((1, 0, 0, 0, 0, -1, 0, 1, 0))
        else:
            radius = rng.uniform(0.15, 0.27)
            mass.setSphere(300, radius)
            geom = Kavrel.GeomSphere(space, radius)
        body.setMass(mass)
        geom.setBody(body)
        # Rows of six across the slope, apart enough not to touch.
        row, column = divmod(i, 6)
        x, y = 5.5 + 1.0 * row + rng.uniform(-0.1, 0.1), 0.75 * (column - 2.5)
        body.setPosition((x, y, height(x, y) + 0.6))
        rollers.append(Roller(body, geom))
    return world, space, rollers, xs, ys, data


def near_callback(args: tuple[Kavrel.World, Kavrel.JointGroup],
                  geom1: Kavrel.GeomObject, geom2: Kavrel.GeomObject) -> None:
    world, contacts = args
    for contact in Kavrel.collide(geom1, geom2):
        contact.setMode(Kavrel.ContactBounce | Kavrel.ContactApprox1)
        contact.setMu(1.0)
        contact.setBounce(0.2)
        contact.setBounceVel(0.5)
        joint = Kavrel.ContactJoint(world, contacts, contact)
        joint.attach(geom1.getBody(), geom2.getBody())


def draw(rollers: list[Roller], xs: list[float], ys: list[float], seconds: float, path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import numpy as np

    figure = plt.figure(figsize=(8, 5.5))
    # matplotlib ships no types for its 3D axes.
    axes: Any = figure.add_subplot(projection="3d")
    gx, gy = np.meshgrid(np.array(xs), np.array(ys), indexing="ij")
    gz = np.vectorize(height)(gx, gy)
    axes.plot_surface(gx, gy, gz, cmap="terrain", vmin=-1.0, vmax=4.0, linewidth=0.2,
                      edgecolor=(0, 0, 0, 0.25), alpha=0.9, zorder=1)
    # Paths over the surface, not sorted into it.
    axes.computed_zorder = False
    for n, roller in enumerate(rollers):
        colour = plt.get_cmap("tab10")(n % 10)
        px, py, pz = (list(c) for c in zip(*roller.path))
        axes.plot(px, py, pz, color=colour, linewidth=1.5, zorder=3)
        marker = "o" if isinstance(roller.geom, Kavrel.GeomSphere) else "s"
        axes.scatter(px[-1:], py[-1:], pz[-1:], color=colour, edgecolors="black", marker=marker, s=40,
                     zorder=4, depthshade=False)
    axes.view_init(elev=32, azim=-110)
    axes.set_box_aspect((X_RANGE[1] - X_RANGE[0], Y_RANGE[1] - Y_RANGE[0], 4.0), zoom=1.25)
    axes.set_xlabel("x (m)")
    axes.set_ylabel("y (m)")
    axes.set_zlabel("height (m)")
    axes.set_title(f"Balls (o) and capsules (s) rolling on a triangle-mesh valley, {seconds:.1f} s")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=sorted(SIZES), default="full")
    parser.add_argument("--out", default="terrain.png")
    kavrel_view.add_arguments(parser)
    options = parser.parse_args()
    cell, count, steps = SIZES[options.size]

    world, space, rollers, xs, ys, _data = build(cell, count)
    contacts = Kavrel.JointGroup()
    view = kavrel_view.from_arguments(options, space)
    for step in range(steps + 1):
        if step % 5 == 0:
            for roller in rollers:
                roller.path.append(roller.body.getPosition())
        space.collide((world, contacts), near_callback)
        world.quickStep(DT)
        contacts.empty()
        if view is not None:
            view.update(DT)
    lowest = min(min(p[0] for p in roller.path) for roller in rollers)
    print(f"{count} bodies, {steps * DT:.1f} s on {2 * (len(xs) - 1) * (len(ys) - 1)} triangles: "
          f"the farthest got to x = {lowest:.2f} m")
    draw(rollers, xs, ys, steps * DT, options.out)
    print(f"wrote {options.out}")
    if view is not None:
        view.finish()


if __name__ == "__main__":
    main()

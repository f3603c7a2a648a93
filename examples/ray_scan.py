"""A ray scan: a camera made of one GeomRay, pointed through each pixel in
turn at a scene of primitives and a triangle-mesh pyramid; the nearest
contact of each ray gives the distance (its depth) and the surface normal.
Drawn as a depth image and a shaded one (ray_scan.png).

The ray shares a space with the scene; category and collide bits let the
broad phase hand the near callback only ray pairs, never two scene geoms.

    python examples/ray_scan.py [--size small|full] [--out ray_scan.png] [--view] [--record scan.gif]

With --view the ray is seen sweeping the scene, a row of pixels a frame.
"""

from __future__ import annotations

import argparse
import math

import Kavrel
import kavrel_view

SIZES = {"small": (64, 48), "full": (240, 180)}  # pixels across, down
RAY, SCENE = 1, 2  # category bits
EYE = (4.0, -5.0, 3.0)
TARGET = (0.0, 0.3, 0.6)
FIELD_OF_VIEW = math.radians(60)  # across
REACH = 14.0  # metres: what the ray does not hit in that length is sky
SKY = (0.85, 0.9, 1.0)

Vec = tuple[float, float, float]


def pyramid() -> Kavrel.TriMeshData:
    verts = [(-0.6, -0.6, 0.0), (0.6, -0.6, 0.0), (0.6, 0.6, 0.0), (-0.6, 0.6, 0.0), (0.0, 0.0, 1.2)]
    # Wound anticlockwise seen from outside.
    faces = [(0, 1, 4), (1, 2, 4), (2, 3, 4), (3, 0, 4), (0, 2, 1), (0, 3, 2)]
    data = Kavrel.TriMeshData()
    data.build(verts, faces)
    return data


def scene(space: Kavrel.Space, mesh: Kavrel.TriMeshData) -> list[Kavrel.GeomObject]:
    floor = Kavrel.GeomPlane(space, (0, 0, 1), 0)
    ball = Kavrel.GeomSphere(space, 0.7)
    ball.setPosition((-1.2, 0.8, 0.7))
    crate = Kavrel.GeomBox(space, (1.0, 1.0, 1.0))
    crate.setPosition((1.4, 0.6, 0.5))
    c, s = math.cos(0.5), math.sin(0.5)
    crate.setRotation((c, -s, 0, s, c, 0, 0, 0, 1))
    tower = Kavrel.GeomBox(space, (0.5, 0.5, 2.4))
    tower.setPosition((-0.2, 2.2, 1.2))
    capsule = Kavrel.GeomCCylinder(space, 0.25, 1.6)
    capsule.setPosition((0.3, -1.3, 0.25))
    # Lying down, its axis along world x.
    capsule.setRotation((0, 0, 1, 0, 1, 0, -1, 0, 0))
    tent = Kavrel.GeomTriMesh(mesh, space)
    tent.setPosition((-1.6, -1.4, 0))
    # Geoms take attributes of our own, like any Python object.
    for geom, colour in ((floor, (0.8, 0.8, 0.75)), (ball, (0.3, 0.5, 0.9)), (crate, (0.85, 0.5, 0.2)),
                         (tower, (0.6, 0.6, 0.65)), (capsule, (0.3, 0.75, 0.4)), (tent, (0.9, 0.8, 0.3))):
        geom.colour = colour
    return [floor, ball, crate, tower, capsule, tent]


def sub(a: Vec, b: Vec) -> Vec:
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def cross(a: Vec, b: Vec) -> Vec:
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def unit(a: Vec) -> Vec:
    n = math.sqrt(a[0] ** 2 + a[1] ** 2 + a[2] ** 2)
    return (a[0] / n, a[1] / n, a[2] / n)


class Hit:
    """The nearest contact of the ray so far."""

    def __init__(self) -> None:
        self.depth = math.inf
        self.position: Vec = (0.0, 0.0, 0.0)
        self.normal: Vec = (0.0, 0.0, 0.0)
        self.geom: Kavrel.GeomObject | None = None


def near_callback(hit: Hit, geom1: Kavrel.GeomObject, geom2: Kavrel.GeomObject) -> None:
    target = geom2 if isinstance(geom1, Kavrel.GeomRay) else geom1
    for contact in Kavrel.collide(geom1, geom2):
        position, normal, depth, _, _ = contact.getContactGeomParams()
        if depth < hit.depth:
            hit.depth, hit.position, hit.normal, hit.geom = depth, position, normal, target


def scan(width: int, height: int, options: argparse.Namespace | None = None
         ) -> tuple[list[list[float]], list[list[Vec]]]:
    """The distance seen through each pixel (nan for sky) and its colour;
    the options may ask for the sweep to be shown (kavrel_view)."""
    space = Kavrel.Space()
    mesh = pyramid()
    scene_geoms = scene(space, mesh)
    for geom in scene_geoms:
        geom.setCategoryBits(SCENE)
        geom.setCollideBits(RAY)
    ray = Kavrel.GeomRay(space, REACH)
    ray.setCategoryBits(RAY)
    ray.setCollideBits(SCENE)
    view = None
    if options is not None:
        view = kavrel_view.from_arguments(options, space, camera=((6.0, -7.5, 4.5), (0.0, 0.3, 0.6)),
                                          colours={geom: geom.colour for geom in scene_geoms})

    forward = unit(sub(TARGET, EYE))
    right = unit(cross(forward, (0.0, 0.0, 1.0)))
    up = cross(right, forward)
    half = math.tan(FIELD_OF_VIEW / 2)
    light = unit((0.4, -0.3, 0.85))
    depths: list[list[float]] = []
    colours: list[list[Vec]] = []
    for row in range(height):
        v = half * (height / 2 - row - 0.5) / (width / 2)
        depths.append([])
        colours.append([])
        for column in range(width):
            u = half * (column + 0.5 - width / 2) / (width / 2)
            direction = unit((forward[0] + u * right[0] + v * up[0],
                              forward[1] + u * right[1] + v * up[1],
                              forward[2] + u * right[2] + v * up[2]))
            ray.set(EYE, direction)
            hit = Hit()
            space.collide(hit, near_callback)
            if hit.geom is None:
                depths[-1].append(math.nan)
                colours[-1].append(SKY)
                continue
            depths[-1].append(hit.depth)
            # A normal pointing away from the eye is the one the engine
            # gave for the other side of the pair.
            n = hit.normal
            if sum(n[i] * direction[i] for i in range(3)) > 0:
                n = (-n[0], -n[1], -n[2])
            brightness = 0.25 + 0.75 * max(0.0, sum(n[i] * light[i] for i in range(3)))
            if isinstance(hit.geom, Kavrel.GeomPlane):
                x, y, _ = hit.position
                brightness *= 0.85 if (math.floor(x) + math.floor(y)) % 2 else 1.0
            r, g, b = hit.geom.colour
            colours[-1].append((r * brightness, g * brightness, b * brightness))
        if view is not None:
            view.update(0.04)  # a row of pixels is a frame
    if view is not None:
        view.finish()
    return depths, colours


def draw(depths: list[list[float]], colours: list[list[Vec]], path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, (left, right) = plt.subplots(1, 2, figsize=(10, 3.9))
    image = left.imshow(depths, cmap="viridis_r")
    figure.colorbar(image, ax=left, label="distance from the eye (m)", shrink=0.85)
    left.set_title("Depth (sky left blank)")
    right.imshow(colours)
    right.set_title("Shaded by the contact normals")
    for axes in (left, right):
        axes.set_axis_off()
    figure.suptitle("A ray scan: one GeomRay, one collide pass a pixel")
    figure.tight_layout()
    figure.savefig(path, dpi=100)
    plt.close(figure)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--size", choices=sorted(SIZES), default="full")
    parser.add_argument("--out", default="ray_scan.png")
    kavrel_view.add_arguments(parser)
    options = parser.parse_args()
    width, height = SIZES[options.size]

    depths, colours = scan(width, height, options)
    seen = [d for row in depths for d in row if not math.isnan(d)]
    print(f"{width} x {height} rays: {len(seen)} hit the scene, "
          f"nearest at {min(seen):.2f} m, farthest at {max(seen):.2f} m")
    draw(depths, colours, options.out)
    print(f"wrote {options.out}")


if __name__ == "__main__":
    main()

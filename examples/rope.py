"""A rope: capsule links on ball joints, fixed at one end, let go straight
out sideways; it swings down and drapes over a peg.  Drawn as an animated
GIF (rope.gif), side view.

The links touch the peg and the floor but not each other: collide and
category bits keep neighbouring links, which overlap at every joint, out
of the near callback.

    python examples/rope.py [--frames N] [--out rope.gif] [--view] [--record rope.mp4]
"""

from __future__ import annotations

import argparse
import io

import Kavrel
import kavrel_view

DT = 0.005
STEPS_PER_FRAME = 10  # 20 frames a second
LINKS = 16
LINK_LENGTH, LINK_RADIUS = 0.15, 0.03
PIVOT = (0.0, 0.0, 2.2)
PEG_CENTRE, PEG_RADIUS = (1.3, 0.0, 1.2), 0.15
ROPE, SCENERY = 1, 2  # category bits

# Local z, the capsule's axis, turned onto world x.
ALONG_X = (0.0, 0.0, 1.0,
           0.0, 1.0, 0.0,
           -1.0, 0.0, 0.0)


def build() -> tuple[Kavrel.World, Kavrel.Space, list[Kavrel.Body], list[Kavrel.BallJoint]]:
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setERP(0.5)
    world.setCFM(1e-6)
    space = Kavrel.Space()
    floor = Kavrel.GeomPlane(space, (0, 0, 1), 0)
    peg = Kavrel.GeomCCylinder(space, PEG_RADIUS, 0.6)
    peg.setPosition(PEG_CENTRE)
    # The peg's axis along world y, out of the picture.
    peg.setRotation((1, 0, 0, 0, 0, 1, 0, -1, 0))
    for geom in (floor, peg):
        geom.setCategoryBits(SCENERY)
        geom.setCollideBits(ROPE)

    mass = Kavrel.Mass()
    mass.setCappedCylinder(800, 3, LINK_RADIUS, LINK_LENGTH - 2 * LINK_RADIUS)
    links: list[Kavrel.Body] = []
    # A joint lives as long as its Python object: keep them all.
    joints: list[Kavrel.BallJoint] = []
    for i in range(LINKS):
        body = Kavrel.Body(world)
        body.setMass(mass)
        body.setPosition((PIVOT[0] + (i + 0.5) * LINK_LENGTH, PIVOT[1], PIVOT[2]))
        body.setRotation(ALONG_X)
        geom = Kavrel.GeomCCylinder(space, LINK_RADIUS, LINK_LENGTH - 2 * LINK_RADIUS)
        geom.setBody(body)
        geom.setCategoryBits(ROPE)
        geom.setCollideBits(SCENERY)
        joint = Kavrel.BallJoint(world)
        joint.attach(body, links[-1] if links else Kavrel.environment)
        joint.setAnchor((PIVOT[0] + i * LINK_LENGTH, PIVOT[1], PIVOT[2]))
        links.append(body)
        joints.append(joint)
    return world, space, links, joints


def near_callback(args: tuple[Kavrel.World, Kavrel.JointGroup],
                  geom1: Kavrel.GeomObject, geom2: Kavrel.GeomObject) -> None:
    world, contacts = args
    for contact in Kavrel.collide(geom1, geom2):
        contact.setMode(Kavrel.ContactApprox1)
        contact.setMu(0.6)
        joint = Kavrel.ContactJoint(world, contacts, contact)
        joint.attach(geom1.getBody(), geom2.getBody())


def points(links: list[Kavrel.Body]) -> list[tuple[float, float]]:
    """The rope in the x-z plane: the pivot, then each link's far end."""
    ends = [(PIVOT[0], PIVOT[2])]
    for body in links:
        x, _, z = body.getRelPointPos((0, 0, LINK_LENGTH / 2))
        ends.append((x, z))
    return ends


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--frames", type=int, default=60)
    parser.add_argument("--out", default="rope.gif")
    kavrel_view.add_arguments(parser)
    options = parser.parse_args()
    if options.frames < 1:
        parser.error("--frames must be 1 or more")

    from matplotlib.figure import Figure
    from matplotlib.patches import Circle
    from PIL import Image

    world, space, links, _joints = build()
    contacts = Kavrel.JointGroup()
    view = kavrel_view.from_arguments(options, space, camera=((0.9, -4.2, 1.5), (0.9, 0.0, 1.2)), joints=True)
    figure = Figure(figsize=(4.8, 3.6), dpi=80)
    axes = figure.add_subplot()
    axes.add_patch(Circle((PEG_CENTRE[0], PEG_CENTRE[2]), PEG_RADIUS, color="0.55"))
    axes.axhline(0, color="0.3", linewidth=2)
    axes.plot([PIVOT[0]], [PIVOT[2]], "k^", markersize=8)
    (rope,) = axes.plot([], [], "-", color=(0.6, 0.35, 0.1), linewidth=5, solid_capstyle="round")
    (joints,) = axes.plot([], [], "o", color=(0.3, 0.15, 0.05), markersize=3)
    axes.set_xlim(-1.0, 2.8)
    axes.set_ylim(-0.1, 2.6)
    axes.set_aspect("equal")
    axes.set_xlabel("x (m)")
    axes.set_ylabel("height (m)")
    figure.tight_layout()
    frames: list[Image.Image] = []
    for frame in range(options.frames):
        xs, zs = zip(*points(links))
        rope.set_data(xs, zs)
        joints.set_data(xs[1:], zs[1:])
        axes.set_title(f"A rope on ball joints, t = {frame * STEPS_PER_FRAME * DT:.2f} s", fontsize=10)
        # The frame's pixels, raw, straight into an image.
        pixels = io.BytesIO()
        figure.savefig(pixels, format="rgba", dpi=figure.dpi)
        frames.append(Image.frombytes("RGBA", figure.canvas.get_width_height(), pixels.getvalue()).convert("RGB"))
        for _ in range(STEPS_PER_FRAME):
            space.collide((world, contacts), near_callback)
            world.step(DT)
            contacts.empty()
            if view is not None:
                view.update(DT)

    frames[0].save(options.out, save_all=True, append_images=frames[1:],
                   duration=round(1000 * STEPS_PER_FRAME * DT), loop=0)
    tip = links[-1].getRelPointPos((0, 0, LINK_LENGTH / 2))
    print(f"{options.frames} frames, {options.frames * STEPS_PER_FRAME * DT:.2f} s: "
          f"rope tip at ({tip[0]:.2f}, {tip[2]:.2f})")
    print(f"wrote {options.out}")
    if view is not None:
        view.finish()


if __name__ == "__main__":
    main()

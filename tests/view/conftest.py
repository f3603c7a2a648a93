"""The view's tests need its extra (viser); the browser's need Chromium and
its driver too.  Without them they are skipped, unless KAVREL_VIEW_REQUIRED
is set (as ./dev test sets it), when a missing piece is a failure."""

import os
import shutil

import pytest

REQUIRED = bool(os.environ.get("KAVREL_VIEW_REQUIRED"))


def need(what, found):
    if not found:
        if REQUIRED:
            pytest.fail(f"{what} is missing and KAVREL_VIEW_REQUIRED is set", pytrace=False)
        pytest.skip(f"{what} is missing")


try:
    import viser  # noqa: F401
except ImportError:
    need("viser (pip install kavrel[view])", False)

import Kavrel  # noqa: E402


@pytest.fixture
def resting():
    """A sphere resting on a plane beside a box, the box's camera-side face
    toward -y: seen from -y, the sphere is on the left and the box on the
    right."""
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setCFM(1e-5)
    space = Kavrel.Space()
    plane = Kavrel.GeomPlane(space, (0, 0, 1), 0)
    mass = Kavrel.Mass()
    sphere = Kavrel.Body(world)
    mass.setSphere(1000, 0.3)
    sphere.setMass(mass)
    sphere.setPosition((-0.6, 0, 0.3))
    ball = Kavrel.GeomSphere(space, 0.3)
    ball.setBody(sphere)
    box = Kavrel.Body(world)
    mass.setBox(1000, 0.5, 0.5, 0.5)
    box.setMass(mass)
    box.setPosition((0.6, 0, 0.25))
    crate = Kavrel.GeomBox(space, (0.5, 0.5, 0.5))
    crate.setBody(box)
    return world, space, {"plane": plane, "sphere": ball, "box": crate}


def step(world, space, steps, dt=0.01):
    contacts = Kavrel.JointGroup()

    def near(_, geom1, geom2):
        for contact in Kavrel.collide(geom1, geom2):
            contact.setMu(0.5)
            Kavrel.ContactJoint(world, contacts, contact).attach(geom1.getBody(), geom2.getBody())

    for _ in range(steps):
        space.collide(None, near)
        world.quickStep(dt)
        contacts.empty()

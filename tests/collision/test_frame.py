"""Whole simulation frames: broad phase with a Python near callback, contact
joints built from the contacts, a world step, then the contact group emptied.
Each scene is checked against the mechanics it should reproduce."""

import inspect
import math
import os

import pytest

import Kavrel
from frames import G, Scene, surface
STEPPERS = ["step", "quickStep"]
SPACES = [pytest.param(0, id="simple"), pytest.param(1, id="hash")]


pytestmark = pytest.mark.usefixtures("registry")


# Resting on the plane, a contact acts as a spring of stiffness erp / (dt * cfm)
# (with the world's ERP and CFM unless the contact brings its own), so the
# sphere settles at radius - layer - m*g*dt*cfm/erp.  The world defaults are
# ERP 0.2 and CFM 1e-10.
RESTING = [
    pytest.param(surface(0, mu=1.0), 0.0, 0.2, 1e-10, id="hard"),
    pytest.param(surface(Kavrel.ContactSoftERP | Kavrel.ContactSoftCFM, mu=1.0,
                         soft_erp=0.5, soft_cfm=1e-5), 0.0, 0.5, 1e-5, id="soft"),
    pytest.param(surface(0, mu=1.0), 0.002, 0.2, 1e-10, id="surface-layer"),
]


@pytest.mark.parametrize("space_type", SPACES)
@pytest.mark.parametrize("stepper", STEPPERS)
@pytest.mark.parametrize("contact, layer, erp, cfm", RESTING)
def test_a_dropped_sphere_comes_to_rest_on_the_plane(stepper, space_type, contact, layer, erp, cfm):
    scene = Scene(contact, stepper, space_type)
    scene.world.setContactSurfaceLayer(layer)
    radius = 0.5
    ball = scene.sphere(radius, (0.3, -0.2, 2.0))
    scene.run(5.0)

    sink = ball.getMass().mass * G * scene.dt * cfm / erp + layer
    x, y, z = ball.getPosition()
    assert radius - z == pytest.approx(sink, rel=0.01, abs=1e-12)
    assert (x, y) == pytest.approx((0.3, -0.2), abs=1e-9)
    assert ball.getLinearVel() == pytest.approx((0, 0, 0), abs=1e-6)


# Dropped from height h onto a bouncing contact, the sphere leaves the ground
# at e * v and rises to e**2 * h, unless its impact speed sqrt(2 g h) = 4.4 m/s
# is below bounce_vel or the bounce flag is off.  The 10 % allowance covers what
# a discrete frame does to an impact: the contact is only seen once the sphere
# has sunk up to v*dt (2 cm) into the plane, the restitution acts on the velocity
# of that frame, gravity acts during it, and ERP pushes the sphere back out.
BOUNCES = [
    pytest.param(Kavrel.ContactBounce, 0.5, 0.01, 0.25, id="e=0.5"),
    pytest.param(Kavrel.ContactBounce, 0.8, 0.01, 0.64, id="e=0.8"),
    pytest.param(Kavrel.ContactBounce, 0.5, 10.0, 0.0, id="below-bounce-vel"),
    pytest.param(0, 0.5, 0.01, 0.0, id="flag-off"),
]


@pytest.mark.parametrize("stepper", STEPPERS)
@pytest.mark.parametrize("mode, e, bounce_vel, rise", BOUNCES)
def test_a_dropped_sphere_rebounds_to_e_squared_of_its_height(stepper, mode, e, bounce_vel, rise):
    scene = Scene(surface(mode, bounce=e, bounce_vel=bounce_vel), stepper, dt=0.005)
    radius, height = 0.5, 1.0
    ball = scene.sphere(radius, (0, 0, radius + height))
    scene.frame()
    while ball.getLinearVel()[2] < 0:
        scene.frame()
    apex = ball.getPosition()[2]
    # Past the apex of the first rebound, before the second impact.
    for _ in range(round(e * math.sqrt(2 * height / G) / scene.dt) + 10):
        scene.frame()
        apex = max(apex, ball.getPosition()[2])
    assert apex - radius == pytest.approx(rise * height, rel=0.1, abs=0.01)


# A box sliding on the plane.  With the friction pyramid (ContactApprox1) each
# contact may carry mu times its normal force, so the box decelerates at mu*g.
# Without it, mu is a force bound per contact point; a box face on the plane
# makes four contacts, so the bound mu = 0.5*m*g/4 gives the same 0.5*g.
BOX = (1.0, 1.0, 0.5)
BOX_MASS = 1000.0 * BOX[0] * BOX[1] * BOX[2]
SLIDING = [
    pytest.param(Kavrel.ContactApprox1, 0.2, 0.2 * G, id="pyramid-mu=0.2"),
    pytest.param(Kavrel.ContactApprox1, 0.5, 0.5 * G, id="pyramid-mu=0.5"),
    pytest.param(0, 0.5 * BOX_MASS * G / 4, 0.5 * G, id="force-bound"),
]


@pytest.mark.parametrize("stepper", STEPPERS)
@pytest.mark.parametrize("mode, mu, deceleration", SLIDING)
def test_a_sliding_box_decelerates_at_mu_g(stepper, mode, mu, deceleration):
    scene = Scene(surface(mode, mu=mu), stepper)
    block = scene.box(BOX, (0, 0, BOX[2] / 2))
    scene.run(0.1)
    block.setLinearVel((5.0, 0, 0))
    scene.frame()
    v0 = block.getLinearVel()[0]
    scene.run(0.3)
    vx, vy, vz = block.getLinearVel()

    assert (v0 - vx) / 0.3 == pytest.approx(deceleration, rel=0.02)
    assert (vy, vz) == pytest.approx((0, 0), abs=1e-3)
    assert block.getPosition()[2] == pytest.approx(BOX[2] / 2, abs=1e-3)


@pytest.mark.parametrize("space_type", SPACES)
@pytest.mark.parametrize("stepper", STEPPERS)
def test_a_stack_of_five_boxes_stays_standing(stepper, space_type):
    scene = Scene(surface(Kavrel.ContactApprox1, mu=0.8), stepper, space_type)
    height, gap = BOX[2], 0.01
    # Dropped from 1 cm gaps: faces that start exactly flush are a degenerate
    # contact configuration for the dense solver.
    boxes = [scene.box(BOX, (0, 0, height / 2 + i * (height + gap) + gap)) for i in range(5)]
    scene.run(5.0)

    # The iterative solver leaves the stack a millimetre or so lower and a few
    # millimetres off centre; toppling or sliding apart would be decimetres.
    for level, block in enumerate(boxes):
        x, y, z = block.getPosition()
        assert z == pytest.approx(height / 2 + level * height, abs=5e-3), level
        assert math.hypot(x, y) < 0.02, level
        assert block.getRotation()[8] > 0.999, level
        assert block.getLinearVel() == pytest.approx((0, 0, 0), abs=0.05), level


# Two equal spheres on a frictionless plane, the first sliding into the second
# at rest: with restitution e they leave at (1-e)/2*v and (1+e)/2*v.
@pytest.mark.parametrize("stepper", STEPPERS)
@pytest.mark.parametrize("e", [1.0, 0.5, 0.0])
def test_equal_spheres_collide_head_on_and_share_momentum(stepper, e):
    scene = Scene(surface(Kavrel.ContactBounce, mu=0.0, bounce=e, bounce_vel=0.1), stepper)
    radius, v = 0.25, 2.0
    first = scene.sphere(radius, (0, 0, radius))
    second = scene.sphere(radius, (1.0, 0, radius))
    scene.run(0.05)
    first.setLinearVel((v, 0, 0))
    scene.run(1.0)

    assert first.getLinearVel() == pytest.approx(((1 - e) / 2 * v, 0, 0), abs=0.01)
    assert second.getLinearVel() == pytest.approx(((1 + e) / 2 * v, 0, 0), abs=0.01)
    assert first.getPosition()[0] < second.getPosition()[0] - 2 * radius + 1e-3
    assert first.getAngularVel() == pytest.approx((0, 0, 0), abs=1e-9)


def tumble(stepper, space_type):
    """Boxes and spheres thrown spinning at one another; returns the final state."""
    scene = Scene(surface(Kavrel.ContactBounce | Kavrel.ContactApprox1, mu=0.6,
                          bounce=0.3, bounce_vel=0.1), stepper, space_type)
    bodies = []
    for i in range(4):
        block = scene.box((0.4, 0.3, 0.2), (0.3 * i, 0.1 * i, 0.5 + 0.45 * i))
        block.setAngularVel((1.0 + i, -0.5 * i, 0.7))
        ball = scene.sphere(0.15, (1.2 - 0.3 * i, 0.05 * i, 0.4 + 0.4 * i))
        ball.setLinearVel((-1.0, 0.3 * i, 0))
        bodies += [block, ball]
    scene.run(1.5)
    return [(b.getPosition(), b.getQuaternion(), b.getLinearVel(), b.getAngularVel())
            for b in bodies]


@pytest.mark.parametrize("space_type", SPACES)
@pytest.mark.parametrize("stepper", STEPPERS)
def test_the_same_scene_ends_bit_identical_in_fresh_processes(isolated, stepper, space_type):
    # The child runs the same scene code, without importing pytest.
    here = os.path.dirname(os.path.abspath(__file__))
    code = (f"import sys\nsys.path.insert(0, {here!r})\nfrom frames import *\n"
            f"{inspect.getsource(tumble)}\nprint(repr(tumble({stepper!r}, {space_type!r})))\n")
    first, second = isolated(code), isolated(code)
    assert first == second
    # A frozen or exploded run would repeat itself too: everything has come
    # down from its starting height and stayed above the ground, near the scene.
    state = eval(first)
    for position, quaternion, velocity, spin in state:
        assert all(math.isfinite(c) for c in quaternion + velocity + spin)
        assert 0 < position[2] < 0.5
        assert math.hypot(position[0], position[1]) < 5

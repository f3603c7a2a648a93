"""Space.makeContactJoints: the frame's collision pass without Python.  It
makes the joints the documented near callback makes, in the same order, so
both frames end in the same state; it skips what the usual callbacks skip;
and a refusal makes no joint at all."""

import math
import textwrap

import pytest

import Kavrel
from frames import Scene, like

pytestmark = pytest.mark.usefixtures("registry")


def surface(mu=0.8, bounce=0.2, mode=None):
    contact = Kavrel.Contact()
    contact.setMode(Kavrel.ContactBounce | Kavrel.ContactApprox1 if mode is None else mode)
    contact.setMu(mu)
    contact.setBounce(bounce)
    contact.setBounceVel(0.1)
    return contact


def pile(n=12, space_type=1, template=None):
    """Spheres and boxes dropped on the ground plane, stepped densely; the
    near callback gives its contacts the surface of `template`."""
    scene = Scene(like(template or surface()), "step", space_type)
    for i in range(n):
        position = (0.3 * (i % 3), 0.3 * (i // 3 % 2), 0.25 + 0.35 * (i // 6))
        if i % 2:
            scene.box((0.4, 0.4, 0.4), position, density=500)
        else:
            scene.sphere(0.2, position, density=500)
    return scene


@pytest.mark.parametrize("space_type", [0, 1])
def test_the_same_frames_as_the_documented_loop(space_type):
    contact = surface()
    documented, native = pile(space_type=space_type, template=contact), pile(space_type=space_type)
    for _ in range(60):
        documented.frame()
        native.native_frame(contact)
    assert native.state() == documented.state()
    # They came to rest on the ground, not through it.
    assert all(0.15 < z < 1.2 for _, _, z in native.world.getPositions(native.bodies))


def test_the_count_and_the_contacts_per_pair():
    scene = pile(n=1)
    box = Kavrel.GeomBox(scene.space, (1, 1, 1))
    body = Kavrel.Body(scene.world)
    box.setBody(body)
    body.setPosition((5, 5, 0.45))
    far = scene.bodies[0]
    far.setPosition((-5, -5, 3))
    assert scene.native_frame(surface()) == 4  # the box's face on the plane
    body.setPosition((5, 5, 0.45))
    assert scene.native_frame(surface(), most=1) == 1


def test_what_the_usual_callbacks_skip():
    world = Kavrel.World()
    space = Kavrel.Space()
    group = Kavrel.JointGroup()
    one, two, three = (Kavrel.Body(world) for _ in range(3))
    pairs = []
    for body in (one, one, two, three):
        geom = Kavrel.GeomSphere(space, 1.0)
        geom.setBody(body)
        pairs.append(geom)
    Kavrel.GeomSphere(space, 1.0)  # static
    Kavrel.GeomSphere(space, 1.0)  # static
    # two and three are joined, the static geoms have no body: only the
    # pairs (one, two) and (one, three), each from two geoms of one, and
    # each body with the static geoms are left.
    joint = Kavrel.BallJoint(world)
    joint.attach(two, three)
    made = space.makeContactJoints(world, group, surface(), 1)
    assert made == 2 * 2 + 4 * 2
    group.empty()
    # Category and collide bits apply.
    for geom in pairs:
        geom.setCategoryBits(0)
        geom.setCollideBits(0)
    assert space.makeContactJoints(world, group, surface(), 1) == 0


@pytest.mark.parametrize("mu, speed_left", [(0.0, 1.0), (5.0, 0.0)])
def test_the_template_gives_the_surface(mu, speed_left):
    # A box sliding on the ground keeps its speed without friction and
    # stops with it.
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    space = Kavrel.Space()
    Kavrel.GeomPlane(space, (0, 0, 1), 0)
    group = Kavrel.JointGroup()
    body = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setBox(1000, 0.2, 0.2, 0.2)
    body.setMass(mass)
    box = Kavrel.GeomBox(space, (0.2, 0.2, 0.2))
    box.setBody(body)
    body.setPosition((0, 0, 0.1))
    body.setLinearVel((1, 0, 0))
    contact = surface(mu=mu, bounce=0.0, mode=Kavrel.ContactApprox1 if mu else 0)
    for _ in range(100):
        space.makeContactJoints(world, group, contact)
        world.step(0.01)
        group.empty()
    assert body.getLinearVel()[0] == pytest.approx(speed_left, abs=1e-3)
    assert body.getPosition()[2] == pytest.approx(0.1, abs=2e-3)


def test_joints_go_with_the_group():
    scene = pile(n=1)
    body = scene.bodies[0]
    body.setPosition((0, 0, 0.19))
    made = scene.space.makeContactJoints(scene.world, scene.contacts, surface())
    assert made == 1
    scene.contacts.empty()
    for _ in range(20):
        scene.world.step(0.01)
    assert body.getPosition()[2] < 0.1  # nothing holds it up any more


def test_a_mesh_not_built_yet_gives_no_contacts():
    # A simple space: the engine gives a mesh that was never built a bounding
    # box of whatever its memory held, which a hash space may refuse.
    scene = pile(n=1, space_type=0)
    Kavrel.GeomTriMesh(Kavrel.TriMeshData(), scene.space)
    scene.bodies[0].setPosition((0, 0, 0.1))
    assert scene.space.makeContactJoints(scene.world, scene.contacts, surface()) == 1


@pytest.mark.parametrize("args, error, words", [
    (lambda p: (p.world, None, surface()), TypeError, "'jointgroup' has incorrect type"),
    (lambda p: (p.world, p.contacts, None), TypeError, "'contact' has incorrect type"),
    (lambda p: (Kavrel.JointGroup(), p.contacts, surface()), TypeError, "'world' has incorrect type"),
    (lambda p: (p.world, p.contacts, surface(), 0), ValueError, "maxcontacts must be between 1 and 65535"),
    (lambda p: (p.world, p.contacts, surface(), 65536), ValueError, "maxcontacts must be between 1 and 65535"),
    (lambda p: (p.world, p.contacts, surface(mu=math.nan)), ValueError, "friction must not be negative or NaN"),
])
def test_arguments_refused(args, error, words):
    scene = pile(n=2)
    with pytest.raises(error, match=words):
        scene.space.makeContactJoints(*args(scene))


# Each would end the process if the engine were reached; the body on the
# ground at z = 0.15 falls through afterwards, since no joint was made.
REFUSED = {
    "a body of another world": (1, """
        other = Kavrel.Body(Kavrel.World())
        extra = Kavrel.GeomSphere(space, 0.2)
        extra.setBody(other)
        other.setPosition((0, 0, 0.1))
    """, "cannot join a contact to a body of another world"),
    "a position that is not a number": (0, """
        Kavrel.GeomSphere(space, 0.2).setPosition((float("nan"), 0, 0))
    """, "a geom is not a number or reaches beyond +-1e8"),
    "a hash space beyond its cells": (1, """
        Kavrel.GeomSphere(space, 0.2).setPosition((1e9, 0, 0))
    """, "beyond +-1e8"),
    "a contact too deep for a step": (1, """
        huge = Kavrel.GeomBox(space, (1e7, 1e7, 1e7))
    """, "depth must be within +-1e6"),
}


@pytest.mark.parametrize("case", REFUSED)
def test_refused_before_the_engine_with_no_joint_made(ending, case):
    space_type, setup, words = REFUSED[case]
    end = ending(textwrap.dedent(f"""
        world = Kavrel.World()
        world.setGravity((0, 0, -9.81))
        space = Kavrel.Space({space_type})
        Kavrel.GeomPlane(space, (0, 0, 1), 0)
        group = Kavrel.JointGroup()
        body = Kavrel.Body(world)
        ball = Kavrel.GeomSphere(space, 0.2)
        ball.setBody(body)
        body.setPosition((0, 0, 0.15))
        contact = Kavrel.Contact()
    """) + textwrap.dedent(setup), "space.makeContactJoints(world, group, contact)",
                 state="body.getNumJoints(), space.getNumGeoms()", after="""
        for _ in range(20):
            world.step(0.01)
        assert body.getPosition()[2] < 0  # no joint holds it up
    """)
    assert end.is_refusal(ValueError, words), end


def test_refused_during_its_own_pass_and_allowed_in_another(isolated):
    out = isolated("""
        world = Kavrel.World()
        space, other = Kavrel.Space(), Kavrel.Space()
        group = Kavrel.JointGroup()
        contact = Kavrel.Contact()
        for s in (space, space, other, other):
            body = Kavrel.Body(world)
            Kavrel.GeomSphere(s, 1.0).setBody(body)
        def near(_, g1, g2):
            try:
                space.makeContactJoints(world, group, contact)
            except ValueError as e:
                print(e)
            print(other.makeContactJoints(world, group, contact, 1))
        space.collide(None, near)
    """)
    assert out.splitlines() == ["cannot collide a space during its own collide()", "1"]


def test_its_joints_count_for_the_checks_before_a_step(isolated):
    out = isolated("""
        world = Kavrel.World()
        space = Kavrel.Space()
        group = Kavrel.JointGroup()
        body = Kavrel.Body(world)
        Kavrel.GeomSphere(space, 0.2).setBody(body)
        Kavrel.GeomPlane(space, (0, 0, 1), 0)
        space.makeContactJoints(world, group, Kavrel.Contact())
        try:
            world.step(1e-12)
        except ValueError as e:
            print(e)
        body.setLinearVel((1e200, 0, 0))
        try:
            world.quickStep(0.01)
        except ValueError as e:
            print(e)
    """)
    assert out.splitlines() == [
        "stepsize must be at least 1e-9 in a world with joints",
        "cannot step: a jointed body's position, velocity or force is not finite or beyond 1e100"]


# The checks before a dense step see its joints as they see ContactJoints:
# each case ended the process in the engine's factorisation without them.
DENSE_STEP = {
    "a soft CFM of 0": ("""
        contact.setMode(Kavrel.ContactSoftCFM)
        m.setSphere(1, 0.5)
    """, "CFM (0) is too small for the masses it couples"),
    "a light box at the CFM floor": ("""
        world.setCFM(1e-15)
        m.setBox(1e-3, 0.5, 0.5, 0.5)
    """, "too small for the masses it couples"),
    "bodies too light for any CFM": ("""
        world.setCFM(1)
        m.setBox(1e-7, 0.5, 0.5, 0.5)
    """, "couples bodies too light"),
}


@pytest.mark.parametrize("case", DENSE_STEP)
def test_dense_steps_refused_as_for_contact_joints(ending, case):
    setup, words = DENSE_STEP[case]
    end = ending(textwrap.dedent("""
        world = Kavrel.World()
        world.setGravity((0, 0, -9.81))
        space = Kavrel.Space()
        Kavrel.GeomPlane(space, (0, 0, 1), 0)
        group = Kavrel.JointGroup()
        contact = Kavrel.Contact()
        m = Kavrel.Mass()
    """) + textwrap.dedent(setup) + textwrap.dedent("""
        body = Kavrel.Body(world)
        body.setMass(m)
        Kavrel.GeomBox(space, (0.5, 0.5, 0.5)).setBody(body)
        body.setPosition((0, 0, 0.24))
        print(space.makeContactJoints(world, group, contact) > 0)
    """), "world.step(0.01)", state="body.getPosition(), body.getLinearVel()", after="""
        # The quick stepper takes them; once the group is emptied, so does step().
        world.quickStep(0.01)
        group.empty()
        world.step(0.01)
    """)
    assert end.printed == ["True"] and end.is_refusal(ValueError, words), end


def test_a_pass_started_by_a_signal_handler_during_a_pass_loses_nothing(isolated):
    """The pass checks for signals now and then; a handler may run a pass of
    its own on the same thread."""
    out = isolated("""
        import signal
        w, g, c = Kavrel.World(), Kavrel.JointGroup(), Kavrel.Contact()
        def row(space, n, y):
            kept = []
            for i in range(n):
                b = Kavrel.Body(w); b.setPosition((i * 0.15, y, 0))
                s = Kavrel.GeomSphere(space, 0.1); s.setBody(b); kept.append((b, s))
            return kept
        outer, inner = Kavrel.Space(0), Kavrel.Space(0)
        kept = row(outer, 2500, 0) + row(inner, 2, 5)
        expected = outer.makeContactJoints(w, g, c)
        calls = []
        signal.signal(signal.SIGALRM, lambda *_: calls.append(inner.makeContactJoints(w, g, c)))
        signal.setitimer(signal.ITIMER_REAL, 0.001, 0.001)
        got = {outer.makeContactJoints(w, g, c) for _ in range(20)}
        signal.setitimer(signal.ITIMER_REAL, 0, 0)
        print(expected, got, len(calls) > 0)
    """)
    assert out.split() == ["2499", "{2499}", "True"]

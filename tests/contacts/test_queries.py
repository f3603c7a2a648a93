"""The queries that read many things at once: the native pass's contacts
into caller buffers, many joints' feedback, and whether two bodies are
joined."""
import array

import pytest

import Kavrel

pytestmark = pytest.mark.usefixtures("registry")


def scene():
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    space = Kavrel.Space()
    floor = Kavrel.GeomPlane(space, (0, 0, 1), 0)
    geoms = [floor]
    for i, make in enumerate([lambda: Kavrel.GeomSphere(space, 0.5), lambda: Kavrel.GeomBox(space, (1, 1, 1)),
                              lambda: Kavrel.GeomCylinder(space, 0.5, 1)]):
        body = Kavrel.Body(world)
        body.setPosition((3 * i, 0, 0.45))
        geom = make()
        geom.setBody(body)
        geoms.append(geom)
    return world, space, geoms


def test_the_contacts_equal_what_collide_finds():
    np = pytest.importorskip("numpy")
    world, space, geoms = scene()
    group = Kavrel.JointGroup()
    n = space.makeContactJoints(world, group, Kavrel.Contact(), 8)
    out = np.zeros((n, 7))
    pairs = np.zeros((n, 2), dtype=np.int64)
    assert Kavrel.getContacts(world, group, out, pairs, geoms) == n
    # Pair by pair, in the pass's order, what collide() returns for the pair.
    expected, at = [], 0
    while at < n:
        i, j = pairs[at]
        found = Kavrel.collide(geoms[i], geoms[j])
        assert found and pairs[at: at + len(found)].tolist() == [[i, j]] * len(found)
        for contact in found:
            position, normal, depth, g1, g2 = contact.getContactGeomParams()
            assert (g1, g2) == (geoms[i], geoms[j])
            expected.append([*position, *normal, depth])
        at += len(found)
    assert out.tolist() == expected and {tuple(sorted(p)) for p in pairs.tolist()} == {(0, 1), (0, 2), (0, 3)}
    # The ids, without the list; an array.array of flat rows.
    ids = array.array("q", [0] * (2 * n))
    flat = array.array("d", [0.0] * (7 * n))
    Kavrel.getContacts(world, group, flat, ids)
    assert list(flat) == out.ravel().tolist()
    assert {ids[0], ids[1]} <= {g._id() for g in geoms}


def test_each_group_has_its_own_contacts_and_an_emptied_one_none():
    world, space, geoms = scene()
    first, second = Kavrel.JointGroup(), Kavrel.JointGroup()
    n = space.makeContactJoints(world, first, Kavrel.Contact())
    out = array.array("d", [7.0] * (7 * (n + 1)))
    assert Kavrel.getContacts(world, second, out) == 0
    assert Kavrel.getContacts(world, first, out) == n
    assert out[-7:].tolist() == [7.0] * 7  # rows beyond are left alone
    first.empty()
    assert Kavrel.getContacts(world, first, out) == 0


@pytest.mark.parametrize("out, geoms, error, message", [
    (array.array("d", [0.0] * 7), None, ValueError, "room for 1 rows"),
    (array.array("d", [0.0] * 6), None, TypeError, "rows of 7"),
    (array.array("f", [0.0] * 70), None, TypeError, "float64"),
    (bytes(8 * 70), None, TypeError, "float64"),
    (None, None, TypeError, "out must be"),
    (array.array("d", [0.0] * 70), array.array("d", [0.0] * 20), TypeError, "int64"),
    (array.array("d", [0.0] * 70), array.array("q", [0] * 2), ValueError, "geoms has room for 1 rows"),
])
def test_buffers_that_cannot_take_the_contacts_are_refused(out, geoms, error, message):
    world, space, _ = scene()
    group = Kavrel.JointGroup()
    assert space.makeContactJoints(world, group, Kavrel.Contact()) >= 3
    with pytest.raises(error, match=message):
        Kavrel.getContacts(world, group, out, geoms)


def test_feedbacks_in_bulk(world, two_bodies):
    joints = [Kavrel.BallJoint(world), Kavrel.HingeJoint(world), Kavrel.PistonJoint(world)]
    for joint in joints:
        joint.attach(*two_bodies)
    joints[0].setFeedback(True)
    joints[2].setFeedback(True)
    world.setGravity((0, 0, -9.81))
    world.step(0.01)
    out = array.array("d", [0.0] * 36)
    Kavrel.getFeedbacks(joints, out)
    for i, joint in enumerate(joints):
        row = out[12 * i: 12 * i + 12]
        if joint.getFeedback() is None:
            assert all(v != v for v in row)
        else:
            assert list(row) == [v for part in joint.getFeedback() for v in part]
    with pytest.raises(TypeError, match="joints"):
        Kavrel.getFeedbacks([joints[0], None], out)
    with pytest.raises(ValueError, match="room for 3 rows, 4 are needed"):
        Kavrel.getFeedbacks(joints + joints[:1], out)


def test_whether_two_bodies_are_joined(world):
    a, b, c = Kavrel.Body(world), Kavrel.Body(world), Kavrel.Body(world)
    hinge = Kavrel.HingeJoint(world)
    hinge.attach(a, b)
    contact = Kavrel.ContactJoint(world, None, Kavrel.Contact())
    contact.attach(b, c)
    assert Kavrel.areConnected(a, b) and Kavrel.areConnected(b, a) and Kavrel.areConnected(b, c)
    assert not Kavrel.areConnected(a, c)
    assert not Kavrel.areConnectedExcluding(b, c, Kavrel.ContactJoint)
    assert Kavrel.areConnectedExcluding(a, b, Kavrel.ContactJoint)
    assert not Kavrel.areConnectedExcluding(a, b, Kavrel.HingeJoint)
    sub = type("MyHinge", (Kavrel.HingeJoint,), {})
    assert not Kavrel.areConnectedExcluding(a, b, sub)
    hinge.attach(None, None)
    assert not Kavrel.areConnected(a, b)


@pytest.mark.parametrize("call, error, message", [
    (lambda b: Kavrel.areConnected(b, Kavrel.environment), ValueError, "environment"),
    (lambda b: Kavrel.areConnected(b, None), TypeError, "body2"),
    (lambda b: Kavrel.areConnectedExcluding(b, b, int), ValueError, "kind must be a joint class"),
    (lambda b: Kavrel.areConnectedExcluding(b, b, 4), ValueError, "kind must be a joint class"),
])
def test_connection_queries_refuse_what_the_engine_cannot_answer(body, call, error, message):
    with pytest.raises(error, match=message):
        call(body)

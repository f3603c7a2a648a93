"""Spaces, the geom registry, the geom base and the five primitives,
contacts and collide()."""

import sys

import pytest

import Kavrel
from conftest import engine_frames


pytestmark = pytest.mark.usefixtures("registry")


@pytest.fixture
def space():
    return Kavrel.Space()


@pytest.mark.parametrize("make, getter, expected", [
    (lambda: Kavrel.GeomSphere(), "getRadius", 1.0),
    (lambda: Kavrel.GeomSphere(radius=2), "getRadius", 2.0),
    (lambda: Kavrel.GeomBox(), "getLengths", (1.0, 1.0, 1.0)),
    (lambda: Kavrel.GeomBox(None, [1, 2, 3]), "getLengths", (1.0, 2.0, 3.0)),
    (lambda: Kavrel.GeomPlane(), "getParams", ((0.0, 0.0, 1.0), 0.0)),
    (lambda: Kavrel.GeomPlane(normal=(0, 0, 2), dist=4), "getParams", ((0.0, 0.0, 1.0), 2.0)),
    (lambda: Kavrel.GeomCCylinder(), "getParams", (0.5, 1.0)),
    (lambda: Kavrel.GeomRay(), "getLength", 1.0),
    (lambda: Kavrel.GeomRay(rlen=3), "get", ((0.0, 0.0, 0.0), (0.0, 0.0, 1.0))),
])
def test_primitive_defaults(make, getter, expected):
    geom = make()
    assert getattr(geom, getter)() == expected
    assert geom.getSpace() is None


@pytest.mark.parametrize("make, point, depth", [
    (lambda: Kavrel.GeomSphere(), (0, 0, 0), 1.0),
    (lambda: Kavrel.GeomSphere(), (2, 0, 0), -1.0),
    (lambda: Kavrel.GeomBox(lengths=(2, 2, 2)), (0, 0, 0), 1.0),
    (lambda: Kavrel.GeomPlane(), (0, 0, -1), 1.0),
    (lambda: Kavrel.GeomPlane(normal=(0, 0, 2), dist=4), (0, 0, 1), 1.0),
    (lambda: Kavrel.GeomCCylinder(), (0, 0, 0), 0.5),
])
def test_point_depth(make, point, depth):
    assert make().pointDepth(point) == pytest.approx(depth)


@pytest.mark.parametrize("make, setter, args, getter, expected", [
    (Kavrel.GeomSphere, "setRadius", (3,), "getRadius", 3.0),
    (Kavrel.GeomBox, "setLengths", ((1, 2, 3, 4),), "getLengths", (1.0, 2.0, 3.0)),
    (Kavrel.GeomPlane, "setParams", ((0, 3, 0), 6), "getParams", ((0.0, 1.0, 0.0), 2.0)),
    (Kavrel.GeomCCylinder, "setParams", (2, 5), "getParams", (2.0, 5.0)),
    (Kavrel.GeomRay, "setLength", (7,), "getLength", 7.0),
    (Kavrel.GeomRay, "set", ((1, 2, 3), (0, 0, 5)), "get", ((1.0, 2.0, 3.0), (0.0, 0.0, 5.0))),
])
def test_primitive_setters(make, setter, args, getter, expected):
    geom = make()
    assert getattr(geom, setter)(*args) is None
    assert getattr(geom, getter)() == expected


def test_registry_and_spaces(registry):
    simple, hashed = Kavrel.Space(), Kavrel.Space(type=1)
    assert registry[simple._id()] is simple and registry[hashed._id()] is hashed
    assert simple.getNumGeoms() == 0
    sphere, box = Kavrel.GeomSphere(simple), Kavrel.GeomBox(space=simple)
    Kavrel.GeomSphere(None)
    assert simple.getNumGeoms() == 2 and sphere.getSpace() is simple
    assert registry[sphere._id()] is sphere and registry[box._id()] is box
    assert type(sphere._id()) is int and sphere._id() != box._id()
    with pytest.raises(TypeError, match="^Cannot convert int to Kavrel.Space$") as info:
        Kavrel.GeomSphere(5)
    assert engine_frames(info.value) == [("geoms", "Kavrel.GeomSphere.__new__")]
    count = len(registry)
    with pytest.raises(IndexError):
        Kavrel.GeomBox(simple, (1, 2))
    assert len(registry) == count and simple.getNumGeoms() == 2


def test_a_geom_lives_as_long_as_its_entry(isolated):
    out = isolated("""
        import gc
        s = Kavrel.Space()
        g = Kavrel.GeomSphere(s)
        key = g._id()
        del g
        gc.collect()
        print(s.getNumGeoms(), type(Kavrel._geom_c2py_lut[key]).__name__)
        del Kavrel._geom_c2py_lut[key]
        gc.collect()
        print(s.getNumGeoms())
    """)
    assert out.split() == ["1", "GeomSphere", "0"]


@pytest.mark.parametrize("cls, placeable", [
    (Kavrel.GeomSphere, True), (Kavrel.GeomBox, True), (Kavrel.GeomCCylinder, True),
    (Kavrel.GeomPlane, False), (Kavrel.GeomRay, False),
])
def test_placeability(world, cls, placeable):
    geom = cls()
    body = Kavrel.Body(world)
    assert geom.placeable() is placeable
    with pytest.raises(TypeError, match=r"^Argument 'body' has incorrect type \(expected Kavrel.Body, got str\)$"):
        geom.setBody("body")
    if placeable:
        geom.setBody(body)
        assert geom.getBody() is body
        geom.setPosition((1, 2, 3))
        assert geom.getPosition() == (1.0, 2.0, 3.0) == body.getPosition()
        geom.setRotation((0, 1, 0, -1, 0, 0, 0, 0, 1))
        assert geom.getRotation() == [0.0, 1.0, 0.0, -1.0, 0.0, 0.0, 0.0, 0.0, 1.0]
        geom.setBody(None)
        assert geom.getBody() is None
        return
    assert geom.getBody() is Kavrel.environment
    for call, message in [
        (lambda: geom.setBody(body), "Non-placeable geoms cannot have a body associated to them."),
        (lambda: geom.setPosition((1, 2, 3)), "Cannot set a position on non-placeable geoms."),
        (geom.getPosition, "Non-placeable geoms do not have a position."),
        (lambda: geom.setRotation((1, 0, 0, 0, 1, 0, 0, 0, 1)), "Cannot set a rotation on non-placeable geoms."),
        (geom.getRotation, "Non-placeable geoms do not have a rotation."),
    ]:
        with pytest.raises(ValueError) as info:
            call()
        assert str(info.value) == message


def test_the_base_methods(space):
    sphere = Kavrel.GeomSphere(space)
    assert sphere.getAABB() == (-1.0, 1.0, -1.0, 1.0, -1.0, 1.0)
    assert sphere.isSpace() == 0 and sphere.isEnabled() == 1
    sphere.disable()
    assert sphere.isEnabled() == 0
    for bits in (0, 1, 0x80000000, 4294967295):
        sphere.setCollideBits(bits)
        sphere.setCategoryBits(bits)
        assert sphere.getCollideBits() == bits == sphere.getCategoryBits()
    for bits, error in [(-1, OverflowError), (2 ** 32, OverflowError), (1.0, TypeError)]:
        with pytest.raises(error):
            sphere.setCollideBits(bits)
    assert sphere.getCollideBits() == 4294967295
    with pytest.raises(NotImplementedError, match=r"^The GeomObject base class can't be used directly\.$"):
        Kavrel.GeomObject(space)
    with pytest.raises(NotImplementedError, match=r"^Bug: The _id\(\) method is not implemented\.$"):
        Kavrel.GeomObject.__new__(Kavrel.GeomObject)._id()


def test_user_attributes():
    geom = Kavrel.GeomBox()
    geom.foo = 1
    assert geom.foo == 1
    with pytest.raises(AttributeError, match=r"^geom has no attribute 'bar'\.$") as info:
        geom.bar
    assert engine_frames(info.value) == [("geoms", "Kavrel.GeomObject.__getattr__")]
    geom.setBody = 5
    assert callable(geom.setBody)
    with pytest.raises(AttributeError):
        del geom.foo
    assert geom.foo == 1


def test_a_new_contact_and_its_accessors():
    contact = Kavrel.Contact()
    assert contact.getMode() == 4 and contact.getMu() == Kavrel.Infinity and contact.getBounce() == 0.1
    names = ["Mu2", "BounceVel", "SoftERP", "SoftCFM", "Motion1", "Motion2", "Slip1", "Slip2"]
    assert [getattr(contact, "get" + name)() for name in names] == [0.0] * len(names)
    keywords = {"Mode": "m", "Mu": "mu", "Mu2": "mu", "Bounce": "b", "BounceVel": "bv", "SoftERP": "erp",
                "SoftCFM": "cfm", "Motion1": "m", "Motion2": "m", "Slip1": "s", "Slip2": "s"}
    for i, (name, keyword) in enumerate(keywords.items()):
        getattr(contact, "set" + name)(**{keyword: i + 1})
        assert getattr(contact, "get" + name)() == i + 1
    with pytest.raises(TypeError):
        contact.setMu2(mu2=1)
    with pytest.raises(TypeError):
        contact.setMode("1")
    assert contact.getMode() == 1
    with pytest.raises(TypeError):
        Kavrel.Contact(1)


def test_contact_geometry(registry):
    a, b = Kavrel.GeomSphere(), Kavrel.GeomBox()
    contact = Kavrel.Contact()
    contact.setContactGeomParams((1, 2, 3), (0, 0, 1), 0.01)
    with pytest.raises(KeyError):
        contact.getContactGeomParams()
    contact.setContactGeomParams((1, 2, 3), (0, 0, 2), 0.01, a, g2=b)
    assert contact.getContactGeomParams() == ((1.0, 2.0, 3.0), (0.0, 0.0, 2.0), 0.01, a, b)


def test_collide(registry):
    a, b = Kavrel.GeomSphere(), Kavrel.GeomSphere()
    b.setPosition((1.5, 0, 0))
    assert Kavrel.collide(a, a) == []
    contacts = Kavrel.collide(a, b)
    assert len(contacts) == 1 and type(contacts[0]) is Kavrel.Contact
    pos, normal, depth, g1, g2 = contacts[0].getContactGeomParams()
    assert (g1, g2) == (a, b) and depth == pytest.approx(0.5)
    assert contacts[0].getMode() == 4 and contacts[0].getBounce() == 0.1
    b.setPosition((5, 0, 0))
    assert Kavrel.collide(a, b) == []
    boxes = Kavrel.GeomBox(lengths=(10, 10, 1)), Kavrel.GeomPlane()
    assert 1 <= len(Kavrel.collide(*boxes)) <= 150
    with pytest.raises(AttributeError) as info:
        Kavrel.collide(a, 5)
    assert engine_frames(info.value) == [("Kavrel", "Kavrel.collide")]
    with pytest.raises(TypeError):
        Kavrel.collide(a)


def test_the_near_callback(space):
    a, b, c = Kavrel.GeomSphere(space), Kavrel.GeomSphere(space), Kavrel.GeomSphere(space)
    c.setPosition((10, 0, 0))
    calls = []
    assert space.collide(callback=lambda *args: calls.append(args), arg="arg") is None
    assert len(calls) == 1 and calls[0][0] == "arg" and set(calls[0][1:]) == {a, b}
    with pytest.raises(TypeError):
        space.collide(lambda *args: None)
    Kavrel.Space().collide(None, lambda *args: calls.append(args))
    assert len(calls) == 1


def test_failures_in_the_callback_are_reported(space):
    for _ in range(3):
        Kavrel.GeomSphere(space)
    seen = []
    old, sys.unraisablehook = sys.unraisablehook, lambda u: seen.append((u.exc_type, u.object))
    try:
        def broken(arg, g1, g2):
            raise RuntimeError("no")
        assert space.collide(None, broken) is None
        space.collide(None, 42)
    finally:
        sys.unraisablehook = old
    assert seen == [(RuntimeError, "Kavrel.collide_callback")] * 3 + [(TypeError, "Kavrel.collide_callback")] * 3


def test_a_contact_joint(world, registry):
    group = Kavrel.JointGroup()
    contact = Kavrel.collide(Kavrel.GeomSphere(), Kavrel.GeomPlane())[0]
    body = Kavrel.Body(world)
    joint = Kavrel.ContactJoint(world, group, contact)
    joint.attach(body, Kavrel.environment)
    assert body.getNumJoints() == 1
    contact.setBounce(0.9)                   # the joint has its own copy
    del contact
    world.step(0.01)
    group.empty()
    assert body.getNumJoints() == 0 and joint.getBody(0) is body
    alone = Kavrel.ContactJoint(world, None, Kavrel.Contact())
    alone.attach(body, None)
    with pytest.raises(TypeError):
        Kavrel.ContactJoint(world, contact=Kavrel.Contact())
    with pytest.raises(TypeError, match=r"^Argument 'contact' has incorrect type \(expected Kavrel.Contact, got int\)$"):
        Kavrel.ContactJoint(world, None, 3)
    with pytest.raises(TypeError, match="^Cannot convert int to Kavrel.JointGroup$"):
        Kavrel.ContactJoint(world, 3, Kavrel.Contact())
    with pytest.raises(ValueError, match="not None"):
        Kavrel.ContactJoint(world, None, None)

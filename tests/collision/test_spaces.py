"""Spaces: their members (add, remove, query), spaces inside spaces and the
passes that descend into them, the engine's broadphases as classes (each
finds what the simple space finds), and nested spaces torn down in whatever
order the collector takes."""

import random

import pytest

import Kavrel

pytestmark = pytest.mark.usefixtures("registry")


def hash_with_levels(parent=None):
    space = Kavrel.HashSpace(parent)
    space.setLevels(-1, 3)
    return space


KINDS = {
    "simple": Kavrel.SimpleSpace,
    "Space(1)": lambda parent=None: Kavrel.Space(1, parent),
    "hash": Kavrel.HashSpace,
    "hash levels": hash_with_levels,
    "quadtree": lambda parent=None: Kavrel.QuadTreeSpace((0, 0, 0), (8, 8, 8), 4, parent),
    "sweep xyz": lambda parent=None: Kavrel.SweepAndPruneSpace(Kavrel.SAPAxesXYZ, parent),
    "sweep zyx": lambda parent=None: Kavrel.SweepAndPruneSpace(Kavrel.SAPAxesZYX, parent),
}


@pytest.mark.parametrize("kind", KINDS)
def test_members_come_and_go(kind):
    space, other = KINDS[kind](), Kavrel.Space()
    geom, inner = Kavrel.GeomSphere(None, 0.5), KINDS[kind]()
    assert geom.getSpace() is None and not space.query(geom)
    for member in (geom, inner):
        space.add(member)
        assert space.query(member) and member.getSpace() is space
    assert space.getNumGeoms() == 2 and inner.isSpace() == 1
    if kind != "quadtree":
        assert {space.getGeom(0), space.getGeom(1)} == {geom, inner}
    # Moving: out of one space, into another.
    for member in (geom, inner):
        space.remove(member)
        other.add(member)
        assert not space.query(member) and other.query(member) and member.getSpace() is other
    assert space.getNumGeoms() == 0 and other.getNumGeoms() == 2
    # A geom inside a space inside `other` is not in `other` itself.
    deep = Kavrel.GeomBox(inner)
    assert inner.query(deep) and not other.query(deep)


def test_a_geom_moved_after_a_pass_is_collided_in_its_new_space(isolated):
    # The engine left it marked clean ahead of geoms still to be cleaned.
    out = isolated("""
        flat, top = Kavrel.Space(), Kavrel.Space()
        moved = Kavrel.GeomSphere(flat, 1)
        flat.collide(None, print)
        flat.remove(moved)
        new = Kavrel.GeomSphere(top, 1)
        top.add(moved)
        top.collide(None, lambda arg, g1, g2: print({g1, g2} == {moved, new}))
    """)
    assert out == "True\n"


def test_a_space_made_inside_a_space():
    top = Kavrel.Space()
    for make in KINDS.values():
        inner = make(top)
        assert inner.getSpace() is top and top.query(inner)
    assert top.getNumGeoms() == len(KINDS)
    assert isinstance(Kavrel.HashSpace(), Kavrel.Space)
    assert Kavrel.HashSpace().getLevels() == (-3, 10)


SCENE = """
import Kavrel
top = Kavrel.Space()
sub = Kavrel.Space(0, top)
subsub = Kavrel.HashSpace(sub)
other = Kavrel.Space()
a = Kavrel.GeomSphere(sub, 1)
b = Kavrel.GeomSphere(top, 1)
loose = Kavrel.GeomSphere(None, 1)
quad = Kavrel.QuadTreeSpace((0, 0, 0), (1, 1, 1), 2)
free = Kavrel.SimpleSpace()
pair = Kavrel.GeomSphere(free), Kavrel.GeomSphere(free)
def during(action, space=top):
    # Run `action()` inside the space's own pass; what it raises is raised
    # once the pass is over.
    caught = []
    def near(arg, g1, g2):
        try:
            action()
        except Exception as e:
            caught.append(e)
    space.collide(None, near)
    if caught:
        raise caught[0]
"""
STATE = ("[s.getNumGeoms() for s in (top, sub, subsub, other)], "
         "[x.getSpace() for x in (sub, subsub, a, b, loose)], a.getPosition()")


@pytest.mark.parametrize("call, error, words", [
    ("other.add(a)", ValueError, "already in another space"),
    ("sub.add(a)", ValueError, "already in this space"),
    ("other.add(sub)", ValueError, "already in another space"),
    ("other.remove(a)", ValueError, "not in this space"),
    ("top.remove(a)", ValueError, "not in this space"),
    ("top.add(top)", ValueError, "to itself"),
    ("subsub.add(top)", ValueError, "a space inside it"),
    ("t = Kavrel.GeomTransform(None); t.setGeom(loose) | other.add(loose)", ValueError, "GeomTransform"),
    ("other.add(Kavrel.GeomObject.__new__(Kavrel.GeomObject))", ValueError, "no engine geom"),
    ("other.add(3)", TypeError, "GeomObject or Kavrel.Space"),
    ("top.getGeom(2)", IndexError, "out of range"),
    ("top.getGeom(-1)", IndexError, "out of range"),
    ("quad.getGeom(0)", ValueError, "quadtree"),
    ("Kavrel.collide(a, sub)", ValueError, "not a space"),
    # the levels of a hash space
    ("subsub.setLevels(3, 2)", ValueError, "minlevel"),
    ("top.setLevels(1, 2)", ValueError, "not a hash space"),
    ("top.getLevels()", ValueError, "not a hash space"),
    # what the engine cannot make
    ("Kavrel.QuadTreeSpace((0, 0, 0), (1, 1, 1), -1)", ValueError, "depth"),
    ("Kavrel.QuadTreeSpace((0, 0, 0), (1, 1, 1), 11)", ValueError, "depth must be at most 10"),
    ("Kavrel.QuadTreeSpace((0, 0, 0), (1, -1, 1), 3)", ValueError, "extents"),
    ("Kavrel.QuadTreeSpace((0, 0, 0), (1, float('nan'), 1), 3)", ValueError, "extents"),
    ("Kavrel.QuadTreeSpace((float('inf'), 0, 0), (1, 1, 1), 3)", ValueError, "center"),
    ("Kavrel.SweepAndPruneSpace(12345)", ValueError, "axisorder"),
    ("Kavrel.SweepAndPruneSpace(Kavrel.SAPAxesXYZ + 1)", ValueError, "axisorder"),
    # a hash space's cells, also inside a space collided without Python
    ("subsub.setLevels(-20, 3); Kavrel.GeomSphere(subsub, 1e-5).setPosition((1e5, 0, 0)) | subsub.collide(None, print)",
     ValueError, "cells"),
    ("Kavrel.GeomSphere(subsub).setPosition((float('nan'), 0, 0)) | "
     "top.makeContactJoints(Kavrel.World(), Kavrel.JointGroup(), Kavrel.Contact())", ValueError, "hash space"),
    ("Kavrel.GeomSphere(subsub).setPosition((float('nan'), 0, 0)) | Kavrel.collide2(subsub, subsub, None, print)",
     ValueError, "hash space"),
    # spaces inside a space being collided
    ("during(lambda: a.setPosition((1, 2, 3)))", ValueError, "being collided"),
    ("during(lambda: Kavrel.GeomSphere(subsub))", ValueError, "a space it is in"),
    ("during(lambda: Kavrel.HashSpace(sub))", ValueError, "a space it is in"),
    ("during(lambda: sub.add(loose))", ValueError, "being collided"),
    ("during(lambda: top.remove(sub))", ValueError, "being collided"),
    ("during(lambda: sub.remove(a))", ValueError, "being collided"),
    ("during(lambda: other.add(free), space=free)", ValueError, "being collided"),
    ("during(lambda: subsub.setLevels(0, 4))", ValueError, "being collided"),
    ("during(lambda: sub.makeContactJoints(Kavrel.World(), Kavrel.JointGroup(), Kavrel.Contact()), space=sub)",
     ValueError, "own collide"),
])
def test_refused_before_the_engine(ending, call, error, words):
    setup, _, call = call.rpartition(" | ")
    result = ending(SCENE + setup, call, STATE, after="top.collide(None, lambda *p: None)")
    assert result.is_refusal(error, words), result


def test_a_space_is_handed_to_the_callback_and_collide2_descends():
    top = Kavrel.Space()
    robot = Kavrel.SimpleSpace(top)
    ground = Kavrel.GeomPlane(top, (0, 0, 1), 0)
    feet = [Kavrel.GeomSphere(robot, 0.5) for _ in range(2)]
    for x, foot in enumerate(feet):
        foot.setPosition((x, 0, 0.4))
    handed, touching = [], []

    def near(arg, g1, g2):
        handed.append((g1, g2))
        if g1.isSpace() or g2.isSpace():
            Kavrel.collide2(g1, g2, arg, near)
        elif Kavrel.collide(g1, g2):
            touching.append({g1, g2})

    top.collide(None, near)
    assert {robot, ground} in [set(pair) for pair in handed]
    # The robot's own feet touch, but its space's pairs are not the top's.
    assert sorted(touching, key=lambda pair: feet[1] in pair) == [{feet[0], ground}, {feet[1], ground}]
    touching.clear()
    robot.collide(None, near)
    assert touching == [set(feet)]
    # Two geoms: the callback gets them as they are.
    Kavrel.collide2(feet[0], ground, "arg", lambda arg, g1, g2: handed.append((arg, g1, g2)))
    assert handed[-1] == ("arg", feet[0], ground)


def test_an_interrupt_in_a_collide2_callback_ends_the_pass():
    space = Kavrel.SimpleSpace()
    geoms = [Kavrel.GeomSphere(space, 1) for _ in range(4)]
    calls = []

    def near(arg, g1, g2):
        calls.append((g1, g2))
        raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        Kavrel.collide2(space, Kavrel.GeomSphere(None, 1), None, near)
    assert len(calls) == 1
    # The space was let go: it takes geoms again.
    space.add(Kavrel.GeomSphere(None, 1))
    assert space.getNumGeoms() == len(geoms) + 1


def random_scene(seed, n=50):
    """Shapes of random kinds, sizes and places, each with a label."""
    rng = random.Random(seed)
    shapes = []
    for i in range(n):
        choice = rng.randrange(3)
        if choice == 0:
            geom = Kavrel.GeomSphere(None, rng.uniform(0.1, 1.0))
        elif choice == 1:
            geom = Kavrel.GeomBox(None, [rng.uniform(0.1, 1.5) for _ in range(3)])
        else:
            geom = Kavrel.GeomCCylinder(None, rng.uniform(0.1, 0.5), rng.uniform(0.2, 1.5))
        geom.setPosition([rng.uniform(-6, 6) for _ in range(3)])
        geom.label = i
        shapes.append(geom)
    ground = Kavrel.GeomPlane(None, (0, 0, 1), -5)
    ground.label = n
    return shapes + [ground]


def contacts_found(*spaces):
    """Every pair's contacts in the spaces' passes, keyed by the pair's
    labels, each pair collided in the order of its labels."""
    found = {}

    def near(arg, g1, g2):
        if g1.isSpace() or g2.isSpace():
            Kavrel.collide2(g1, g2, arg, near)
            return
        if g1.label > g2.label:
            g1, g2 = g2, g1
        contacts = [c.getContactGeomParams()[:3] for c in Kavrel.collide(g1, g2)]
        if contacts:
            assert (g1.label, g2.label) not in found
            found[g1.label, g2.label] = contacts

    for space in spaces:
        space.collide(None, near)
    return found


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("kind", [k for k in KINDS if k != "simple"])
def test_each_kind_finds_what_the_simple_space_finds(kind, seed):
    shapes = random_scene(seed)
    simple = Kavrel.SimpleSpace()
    for geom in shapes:
        simple.add(geom)
    expected = contacts_found(simple)
    assert len(expected) > 5
    for geom in shapes:
        simple.remove(geom)
    space = KINDS[kind]()
    for geom in shapes:
        space.add(geom)
    assert contacts_found(space) == expected


def split_into(top, shapes, kinds, seed):
    """The shapes spread over spaces of the given kinds inside top, and top."""
    rng = random.Random(seed)
    spaces = [top] + [KINDS[kind](top) for kind in kinds]
    # A space inside a space inside top.
    spaces.append(KINDS[kinds[0]](spaces[1]))
    for geom in shapes:
        rng.choice(spaces).add(geom)
    return spaces


@pytest.mark.parametrize("seed", range(3))
def test_nested_spaces_find_what_one_space_finds(seed):
    shapes = random_scene(seed)
    flat = Kavrel.Space()
    for geom in shapes:
        flat.add(geom)
    expected = contacts_found(flat)
    for geom in shapes:
        flat.remove(geom)
    # Pairs across spaces come through collide2, each space's own through
    # its collide: together, every pair once.
    spaces = split_into(Kavrel.Space(), shapes, ["hash", "quadtree", "sweep xyz", "simple"], seed)
    assert contacts_found(*spaces) == expected


@pytest.mark.parametrize("kinds", [["simple"], ["hash", "sweep zyx"], ["quadtree", "hash levels", "simple"]])
def test_the_native_pass_collides_each_pair_of_nested_spaces_once(kinds):
    world = Kavrel.World()
    shapes = random_scene(7, n=60)
    for geom in shapes[:-1]:
        body = Kavrel.Body(world)
        body.setPosition(geom.getPosition())
        geom.setBody(body)
    flat = Kavrel.Space()
    for geom in shapes:
        flat.add(geom)
    counts = []
    expected = sum(len(c) for c in contacts_found(flat).values())
    group = Kavrel.JointGroup()
    counts.append(flat.makeContactJoints(world, group, Kavrel.Contact(), 150))
    for geom in shapes:
        flat.remove(geom)
    top = Kavrel.Space()
    split_into(top, shapes, kinds, 7)
    counts.append(top.makeContactJoints(world, group, Kavrel.Contact(), 150))
    assert counts == [expected, expected]
    group.empty()


TEARDOWN = """
import gc, random, sys
import Kavrel

class Held(Kavrel.Space):
    pass

def build():
    top = Held()
    inner = [Kavrel.HashSpace(top), Kavrel.QuadTreeSpace((0, 0, 0), (4, 4, 4), 3, top),
             Kavrel.SweepAndPruneSpace(Kavrel.SAPAxesXZY, top)]
    inner.append(Kavrel.SimpleSpace(inner[0]))
    world = Kavrel.World()
    geoms = []
    for space in [top] + inner:
        for i in range(3):
            geom = Kavrel.GeomSphere(space, 0.5)
            geom.setBody(Kavrel.Body(world))
            # Cycles through the geoms and the space that holds the first.
            geom.spaces = [top] + inner
            geom.me = geom
            geoms.append(geom)
    top.held = geoms
    return top, inner, geoms, world

order = sys.argv[1]
top, inner, geoms, world = build()
top.makeContactJoints(world, Kavrel.JointGroup(), Kavrel.Contact())
registry = Kavrel._geom_c2py_lut
keys = list(registry)
if order == "reverse":
    keys.reverse()
elif order == "shuffled":
    random.Random(5).shuffle(keys)
if order != "at exit":
    del top, inner, geoms, world
    for key in keys:
        del registry[key]
        gc.collect()
    gc.collect()
    assert not registry
print("ended")
"""


@pytest.mark.parametrize("order", ["made", "reverse", "shuffled", "at exit"])
def test_nested_spaces_are_torn_down_in_any_order(isolated, order):
    assert isolated(f"import sys; sys.argv[1:] = [{order!r}]\n" + TEARDOWN) == "ended\n"


def test_what_goes_during_a_pass_is_destroyed_after_it(isolated):
    out = isolated("""
        import gc
        top = Kavrel.Space()
        sub = Kavrel.HashSpace(top)
        geoms = [Kavrel.GeomSphere(s, 1) for s in (top, sub, sub)]
        def near(arg, g1, g2):
            # Every object leaves the registry and its last reference goes.
            Kavrel._geom_c2py_lut.clear()
            g1.me = g1
            geoms.clear()
            gc.collect()
            if g1.isSpace() or g2.isSpace():
                Kavrel.collide2(g1, g2, arg, near)
        top.collide(None, near)
        del near, sub, top
        gc.collect()
        print(len(Kavrel._geom_c2py_lut))
    """)
    assert out == "0\n"

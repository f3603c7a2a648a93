"""What would end the process inside the engine's collision code is refused
before the engine is called, each case in a fresh interpreter."""

import pytest

SCENE = """
import Kavrel, gc, sys
w = Kavrel.World()
space = Kavrel.Space()
hashed = Kavrel.Space(1)
a = Kavrel.GeomSphere(space)
b = Kavrel.GeomSphere(space)
body = Kavrel.Body(w)
a.setBody(body)
group = Kavrel.JointGroup()
def during(action):
    # Run `action(g1, g2)` from inside space's own collision pass; what it
    # raises is raised once the pass is over.
    caught = []
    def near(arg, g1, g2):
        try:
            action(g1, g2)
        except Exception as e:
            caught.append(e)
    space.collide(None, near)
    if caught:
        raise caught[0]
"""


@pytest.mark.parametrize("call, error, message", [
    # sizes outside the engine's domains
    ("Kavrel.GeomSphere(None, 0)", ValueError, "radius must be a positive number"),
    ("Kavrel.GeomSphere(None, float('nan'))", ValueError, "radius must be a positive number"),
    ("a.setRadius(-1)", ValueError, "radius must be a positive number"),
    ("Kavrel.GeomBox(None, (1, -1, 1))", ValueError, "none negative"),
    ("Kavrel.GeomBox(None, (1, float('nan'), 1))", ValueError, "none negative"),
    ("Kavrel.GeomBox().setLengths((1, 0, 1))", ValueError, "positive"),
    ("Kavrel.GeomCCylinder(None, 0.5, 0)", ValueError, "length must be a positive number"),
    ("Kavrel.GeomCCylinder().setParams(float('inf'), 1)", ValueError, "radius must be a positive number"),
    ("Kavrel.GeomRay().set((0, 0, 0), (0, 0, 0))", ValueError, "zero vector"),
    ("Kavrel.GeomRay().set((0, 0, 0), (float('nan'), 0, 1))", ValueError, "u must be finite"),
    # a geom without an engine geom, and identities that are none
    ("Kavrel.GeomObject.__new__(Kavrel.GeomObject).getAABB()", ValueError, "no engine geom"),
    ("Kavrel.GeomObject.__new__(Kavrel.GeomObject).enable()", ValueError, "no engine geom"),
    ("Kavrel.collide(a, type('Fake', (), {'_id': lambda self: 12345})())", ValueError, "live geom"),
    ("Kavrel.collide(a, space)", ValueError, "live geom"),
    ("Kavrel.Contact().setContactGeomParams((0, 0, 0), (0, 0, 1), 0, g1=type('Fake', (), {'_id': lambda self: 8})())", ValueError, "live geom"),
    ("Kavrel.ContactJoint(w, group, None)", ValueError, "not None"),
    # a plane that claims to be placeable
    ("type('P', (Kavrel.GeomPlane,), {'placeable': lambda self: True})().setBody(body)", ValueError, "plane"),
    ("type('P', (Kavrel.GeomPlane,), {'placeable': lambda self: True})().getPosition()", ValueError, "plane"),
    # the space while it is collided
    ("during(lambda g1, g2: Kavrel.GeomBox(space))", ValueError, "during its own collide"),
    ("during(lambda g1, g2: g1.setPosition((5, 5, 5)))", ValueError, "being collided"),
    ("during(lambda g1, g2: b.setRadius(3))", ValueError, "being collided"),
    ("during(lambda g1, g2: body.setPosition((5, 5, 5)))", ValueError, "being collided"),
    ("during(lambda g1, g2: b.setBody(Kavrel.Body(w)))", ValueError, "being collided"),
    ("during(lambda g1, g2: w.step(0.01))", ValueError, "collision pass"),
    ("during(lambda g1, g2: Kavrel.CloseODE())", ValueError, "collision pass"),
    # a hash space files geoms by integer cells
    ("Kavrel.GeomSphere(hashed).setPosition((float('nan'), 0, 0)); hashed.collide(None, print)", ValueError, "hash space"),
    ("Kavrel.GeomSphere(hashed, 0.01).setPosition((3e8, 0, 0)); hashed.collide(None, print)", ValueError, "hash space"),
])
def test_refused_before_the_engine(ending, call, error, message):
    end = ending(SCENE, call, state="space.getNumGeoms(), a.getPosition(), a.getRadius()")
    assert end.is_refusal(error, message), end


def test_what_goes_during_a_pass_goes_after_it(isolated):
    out = isolated(SCENE + """
key = Kavrel.GeomBox(space)._id()
def drop(g1, g2):
    Kavrel._geom_c2py_lut.pop(key, None)
    gc.collect()
during(drop)
print(space.getNumGeoms())
other = Kavrel.Space()
def drop_space(g1, g2):
    Kavrel._geom_c2py_lut.pop(other._id(), None)
during(drop_space)
del other
hashed.collide(None, print)
print("ok")
""")
    assert out.split() == ["2", "ok"]


def test_a_plane_in_a_hash_space_collides(isolated):
    out = isolated("""
        hashed = Kavrel.Space(1)
        Kavrel.GeomPlane(hashed)
        s = Kavrel.GeomSphere(hashed)
        s.setPosition((0, 0, 0.5))
        pairs = []
        hashed.collide(None, lambda arg, g1, g2: pairs.append(len(Kavrel.collide(g1, g2))))
        print(pairs)
    """)
    assert out.split() == ["[1]"]

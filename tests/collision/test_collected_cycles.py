"""Bodies, joints, geoms, transforms and meshes in collected cycles: whatever
order the collector releases a cycle in, every engine object is destroyed
once, never after the engine objects it needs (a body after its world, a
joint after its world or group, a transform's geom or a mesh's data before
them).  Each scene is made many times, tied into a cycle, dropped and
collected in a fresh interpreter; what is left is reported."""

import textwrap

import pytest

# name: (code run once, what each round iterates over, the round's objects,
# how a round lets go of them, what is reported after the last collection)
SCENES = {
    "body": ("", "range(200)", """
        w = Kavrel.World()
        b = Kavrel.Body(w)
    """, "del w, b", ""),
    "joint": ("", """[Kavrel.BallJoint, Kavrel.HingeJoint, Kavrel.SliderJoint, Kavrel.UniversalJoint,
                 Kavrel.Hinge2Joint, Kavrel.FixedJoint, Kavrel.AMotor] * 20""", """
        w = Kavrel.World()
        b1, b2 = Kavrel.Body(w), Kavrel.Body(w)
        b2.setPosition((1, 0, 0))
        g = Kavrel.JointGroup()
        j = kind(w, g if IN_GROUP else None)
        j.attach(b1, b2)
        j.setFeedback(1)
    """, "del w, b1, b2, g, j", ""),
    "geom": ("", "[Kavrel.GeomSphere, Kavrel.GeomBox, Kavrel.GeomCCylinder, Kavrel.GeomCylinder] * 30", """
        w = Kavrel.World()
        s = Kavrel.Space(len(lut) % 2)
        b = Kavrel.Body(w)
        g = kind(s)
        g.setBody(b)
        group = Kavrel.JointGroup()
        j = Kavrel.ContactJoint(w, group, Kavrel.Contact())
        j.attach(b, None)
    """, """
        del lut[g._id()], lut[s._id()]
        del w, s, b, g, j, group
    """, "len(lut)"),
    "transform": ("""
        w = Kavrel.World()
        space = Kavrel.Space()
        floor = Kavrel.GeomPlane(space)
    """, "range(40)", """
        b = Kavrel.Body(w)
        t = Kavrel.GeomTransform(space)
        s = Kavrel.GeomSphere()
        t.setGeom(s)
        t.setBody(b)
        d = Kavrel.TriMeshData()
        d.build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 1, 2)])
        m = Kavrel.GeomTriMesh(d, space)
    """, """
        for g in (t, s, m):
            del lut[g._id()]
        del b, t, s, d, m, g
        gc.collect()
        space.collide(None, lambda arg, g1, g2: Kavrel.collide(g1, g2))
    """, "space.getNumGeoms()"),
}

CYCLES = [
    ("body", "b.me = b; b.w = w", "0"),  # the body holds the world's last reference
    ("body", "b.w = w; holder = Kavrel.Body(None); holder.b = b; b.holder = holder", "0"),
    ("body", "b.w = w; b.others = [Kavrel.Body(w) for _ in range(5)]; b.others.append(b)", "0"),
    ("body", "b.cycle = {'w': w, 'b': b}", "0"),
    ("joint", "b1.j = j", "0"),  # body -> joint -> body
    ("joint", "b1.g = g; j.__init__(w, g)", "0"),  # body -> group -> joint -> body
    ("joint", "b1.all = [w, g, j, b2]; b2.me = b2", "0"),
    ("joint", "holder = Kavrel.Body(None); holder.j = j; b1.holder = holder; del holder", "0"),
    ("geom", "g.me = g", "0 0"),
    ("geom", "b.g = g; g.b = b", "0 0"),
    ("geom", "g.s = s; g.w = w; b.g = g", "0 0"),
    ("geom", "g.all = [s, w, b, j, group]; b.g = g", "0 0"),
    ("transform", "t.me = t", "0 1"),
    ("transform", "t.s = s; s.t = t", "0 1"),
    ("transform", "m.d = d; m.me = m; t.m = m", "0 1"),
    ("transform", "b.t = t; t.b = b; s.all = [t, m, d, b]", "0 1"),
]


def harness(scene, cycle, in_group):
    once, rounds, make, drop, report = SCENES[scene]
    body = textwrap.indent(textwrap.dedent(make) + cycle + "\n" + textwrap.dedent(drop), "    ")
    return (f"import gc\nlut = Kavrel._geom_c2py_lut\nIN_GROUP = {in_group}\n" + textwrap.dedent(once)
            + f"for kind in {rounds}:\n{body}\ngc.collect()\nprint(gc.collect(), {report or '*()'})\n")


# Joints are made alone and in a group.
CASES = [(scene, cycle, left, in_group) for scene, cycle, left in CYCLES
         for in_group in ((False, True) if scene == "joint" else (False,))]


@pytest.mark.parametrize("scene, cycle, left, in_group", CASES)
def test_collected_cycles(isolated, scene, cycle, left, in_group):
    assert isolated(harness(scene, cycle, in_group)).split() == left.split()

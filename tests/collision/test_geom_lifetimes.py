"""Geoms, spaces, bodies and worlds in collected cycles: every engine object
is destroyed once, in an order the engine takes."""

import pytest


@pytest.mark.parametrize("cycle", [
    "g.me = g",
    "b.g = g; g.b = b",
    "g.s = s; g.w = w; b.g = g",
    "g.all = [s, w, b, j, group]; b.g = g",
])
def test_collected_cycles(isolated, cycle):
    out = isolated(f"""
        import gc
        lut = Kavrel._geom_c2py_lut
        for kind in [Kavrel.GeomSphere, Kavrel.GeomBox, Kavrel.GeomCCylinder] * 30:
            w = Kavrel.World()
            s = Kavrel.Space(len(lut) % 2)
            b = Kavrel.Body(w)
            g = kind(s)
            g.setBody(b)
            group = Kavrel.JointGroup()
            j = Kavrel.ContactJoint(w, group, Kavrel.Contact())
            j.attach(b, None)
            {cycle}
            del lut[g._id()], lut[s._id()]
            del w, s, b, g, j, group
        gc.collect()
        print(gc.collect(), len(lut))
    """)
    assert out.split() == ["0", "0"]

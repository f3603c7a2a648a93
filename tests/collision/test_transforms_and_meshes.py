"""Geometry transforms and triangle meshes: construction, their methods and
checks, and lifetimes under the collector."""

import pytest

import Kavrel
from conftest import engine_frames

TRIANGLE = [(0, 0, 0), (1, 0, 0), (0, 1, 0)]


pytestmark = pytest.mark.usefixtures("registry")


@pytest.fixture
def data():
    d = Kavrel.TriMeshData()
    d.build(TRIANGLE, [(0, 1, 2)])
    return d


def test_a_new_transform(registry):
    t = Kavrel.GeomTransform()
    assert (t.getGeom(), t.getInfo(), t.placeable()) == (None, 0, True)
    assert registry[t._id()] is t
    t.setInfo(1)
    assert t.getInfo() == 1
    for mode in (2, -1):
        with pytest.raises(ValueError) as info:
            t.setInfo(mode)
        assert str(info.value) == f"Invalid information mode ({mode}). Must be either 0 or 1."
    with pytest.raises(TypeError):
        t.setInfo("1")
    assert engine_frames(info.value) == [("geoms", "Kavrel.GeomTransform.setInfo")]


@pytest.mark.parametrize("make, error, message", [
    (lambda w: Kavrel.GeomPlane(), ValueError, "Only placeable geoms can be encapsulated by a GeomTransform"),
    (lambda w: Kavrel.GeomRay(), ValueError, "Only placeable geoms can be encapsulated by a GeomTransform"),
    (lambda w: Kavrel.GeomPlane(Kavrel.Space()), ValueError, "Only placeable geoms can be encapsulated by a GeomTransform"),
    (lambda w: Kavrel.GeomSphere(Kavrel.Space()), ValueError, "The encapsulated geom was already inserted into a space."),
    (lambda w: _on_body(Kavrel.GeomBox(), w), ValueError, "The encapsulated geom is already associated with a body."),
    (lambda w: None, TypeError, "Argument 'geom' has incorrect type (expected Kavrel.GeomObject, got NoneType)"),
    (lambda w: _held(Kavrel.GeomSphere()), ValueError, "the geom is already encapsulated by another GeomTransform"),
    (lambda w: _chain(100), ValueError, "transforms cannot be nested more than 100 deep"),
])
def test_what_a_transform_refuses(world, make, error, message):
    t = Kavrel.GeomTransform()
    kept = Kavrel.GeomSphere()
    t.setGeom(kept)
    with pytest.raises(error) as info:
        t.setGeom(make(world))
    assert str(info.value) == message
    assert t.getGeom() is kept


def _held(geom):
    _held.by = Kavrel.GeomTransform()
    _held.by.setGeom(geom)
    return geom


def _chain(depth):
    """The outermost of `depth` transforms, each holding the next."""
    top = Kavrel.GeomTransform()
    for _ in range(depth - 1):
        outer = Kavrel.GeomTransform()
        outer.setGeom(top)
        top = outer
    return top


def test_a_held_geom_takes_no_body(world):
    t = Kavrel.GeomTransform()
    t.setGeom(held := Kavrel.GeomSphere())
    with pytest.raises(ValueError, match="encapsulated by a GeomTransform cannot have a body"):
        held.setBody(Kavrel.Body(world))
    held.setBody(None)
    t.setBody(body := Kavrel.Body(world))
    assert (held.getBody(), t.getBody()) == (None, body)
    _chain(100)                              # the deepest chain there may be


def _on_body(geom, world):
    geom.setBody(Kavrel.Body(world))
    return geom


def test_replacing_the_encapsulated_geom(world):
    t = Kavrel.GeomTransform()
    first, second = Kavrel.GeomSphere(), Kavrel.GeomBox()
    t.setGeom(first)
    env = Kavrel.GeomSphere()
    env.setBody(Kavrel.environment)          # no engine body: accepted
    t.setGeom(second)
    assert t.getGeom() is second
    assert first.getRadius() == 1.0           # still alive and usable
    t.setGeom(env)


def test_cycles_and_planes_that_claim_to_be_placeable():
    outer, inner = Kavrel.GeomTransform(), Kavrel.GeomTransform()
    inner.setGeom(Kavrel.GeomSphere())
    outer.setGeom(inner)
    with pytest.raises(ValueError, match="itself"):
        inner.setGeom(outer)
    with pytest.raises(ValueError, match="itself"):
        outer.setGeom(outer)
    Plane = type("Plane", (Kavrel.GeomPlane,), {"placeable": lambda self: True})
    with pytest.raises(ValueError, match="plane"):
        outer.setGeom(Plane())
    assert outer.getGeom() is inner


def test_mesh_data_and_geoms(data, registry):
    mesh = Kavrel.GeomTriMesh(data)
    assert mesh.placeable() is True and registry[mesh._id()] is mesh and mesh.getSpace() is None
    assert mesh.getTriangle(0) == ((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))
    mesh.setPosition((1, 2, 3))
    assert mesh.getTriangle(0) == ((1.0, 2.0, 3.0), (2.0, 2.0, 3.0), (1.0, 3.0, 3.0))
    assert mesh.clearTCCache() is None
    space = Kavrel.Space()
    Kavrel.GeomTriMesh(data, space)
    assert space.getNumGeoms() == 1
    with pytest.raises(TypeError, match=r"^Argument 'data' has incorrect type \(expected Kavrel.TriMeshData, got NoneType\)$"):
        Kavrel.GeomTriMesh(None)
    with pytest.raises(TypeError, match="^Cannot convert int to Kavrel.Space$"):
        Kavrel.GeomTriMesh(data, 5)
    with pytest.raises(TypeError):
        Kavrel.TriMeshData(1)


@pytest.mark.parametrize("verts, faces, error, message", [
    (TRIANGLE, [(0, 1, 3)], ValueError, "Vertex index out of range"),
    (TRIANGLE, [(-1, 1, 2)], ValueError, "Vertex index out of range"),
    (TRIANGLE, [(0, 1)], IndexError, None),
    (TRIANGLE, 5, TypeError, None),
    ([(0, 0), (1, 0, 0), (0, 1, 0)], [(0, 1, 2)], IndexError, None),
    (TRIANGLE, [("0", 1, 2)], TypeError, None),
])
def test_a_failed_build_keeps_the_mesh(data, verts, faces, error, message):
    mesh = Kavrel.GeomTriMesh(data)
    with pytest.raises(error) as info:
        data.build(verts, faces)
    if message:
        assert str(info.value) == message
    assert engine_frames(info.value)[-1] == ("trimeshdata", "Kavrel.TriMeshData.build")
    assert mesh.getTriangle(0) == ((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))


def test_converted_items_and_a_rebuild(data):
    mesh = Kavrel.GeomTriMesh(data)
    data.build([[0, 0, 0, 9], [2, 0, 0], [0, 2, 0], [2, 2, 0]], [(0.0, 1.9, 2), (1, 3, 2)])
    assert mesh.getTriangle(1) == ((2.0, 0.0, 0.0), (2.0, 2.0, 0.0), (0.0, 2.0, 0.0))
    assert mesh.getTriangle(0)[1] == (2.0, 0.0, 0.0)


LIAR = """
class Liar:
    # A sequence whose len() and iteration disagree.
    def __init__(self, items, length):
        self.items, self.length = items, length
    def __len__(self):
        return self.length
    def __iter__(self):
        return iter(self.items)
"""


@pytest.mark.parametrize("call, error, message", [
    ("d.build([], [])", "ValueError", "a mesh needs at least one vertex and one face"),
    ("d.build(TRIANGLE, [])", "ValueError", "a mesh needs at least one vertex and one face"),
    ("d.build(Liar(TRIANGLE, 2), [(0, 1, 1)])", "ValueError", "verts yielded more items than its len()"),
    ("d.build(Liar(TRIANGLE, 4), [(0, 1, 2)])", "ValueError", "verts yielded fewer items than its len()"),
    ("d.build(TRIANGLE, Liar([(0, 1, 2)] * 3, 2))", "ValueError", "faces yielded more items than its len()"),
    ("d.build(TRIANGLE, Liar([(0, 1, 2)], 2))", "ValueError", "faces yielded fewer items than its len()"),
    ("m.getTriangle(1)", "IndexError", "out of range"),
    ("m.getTriangle(-1)", "IndexError", "out of range"),
    ("Kavrel.GeomTriMesh(Kavrel.TriMeshData()).getTriangle(0)", "IndexError", "out of range"),
])
def test_refused_before_the_engine(isolated, call, error, message):
    out = isolated(LIAR + f"""
TRIANGLE = {TRIANGLE!r}
d = Kavrel.TriMeshData()
d.build(TRIANGLE, [(0, 1, 2)])
m = Kavrel.GeomTriMesh(d)
try:
    {call}
except Exception as e:
    print(type(e).__name__)
    print(e)
print(m.getTriangle(0))
""")
    kind, text, triangle = out.splitlines()
    assert kind == error and message in text
    assert triangle == "((0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0))"


def test_a_geom_held_by_a_transform_goes_safely(isolated):
    out = isolated("""
        import gc
        lut = Kavrel._geom_c2py_lut
        space = Kavrel.Space()
        Kavrel.GeomPlane(space)
        s = Kavrel.GeomSphere()
        t1 = Kavrel.GeomTransform(space)
        t1.setGeom(s)
        t1.b = t1
        del lut[s._id()]
        del s
        gc.collect()                          # t1 keeps s
        print(len(Kavrel.collide(t1, Kavrel.GeomSphere())))
        del lut[t1._id()], t1
        gc.collect()                          # s goes with t1
        space.collide(None, lambda *args: None)
        print("ok")
    """)
    assert out.split() == ["1", "ok"]

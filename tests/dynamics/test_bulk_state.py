"""The state of many bodies in one call (World.getPositions and the like):
the same values as the per-body methods, through float64 buffers or as
tuples, and refusals that write nothing."""

import array
import math

import pytest

import Kavrel

# name: (width, per-body getter, per-body setter, rows to set)
KINDS = {
    "Positions": (3, "getPosition", "setPosition", lambda i: (i, 2.5 * i, -i)),
    "LinearVels": (3, "getLinearVel", "setLinearVel", lambda i: (1 + i, 0.5, -2 * i)),
    "AngularVels": (3, "getAngularVel", "setAngularVel", lambda i: (0.1 * i, -1, 2)),
    "Quaternions": (4, "getQuaternion", "setQuaternion", lambda i: (2, i, 0.5, -1)),
    "Rotations": (9, "getRotation", "setRotation",
                  lambda i: (math.cos(i), -math.sin(i), 0, math.sin(i), math.cos(i), 0.1, 0, 0, 2)),
}


@pytest.fixture
def bodies(world):
    return [Kavrel.Body(world) for _ in range(5)]


def doubles(rows, width, shape="2d"):
    """A float64 buffer of the standard library: 2-D memoryview or 1-D array."""
    flat = array.array("d", [0.0] * (rows * width))
    if shape == "1d":
        return flat
    return memoryview(bytearray(flat.tobytes())).cast("B").cast("d", (rows, width))


def as_rows(buffer, width):
    flat = list(buffer.tolist() if isinstance(buffer, array.array) else memoryview(buffer).cast("B").cast("d"))
    return [tuple(flat[i:i + width]) for i in range(0, len(flat), width)]


@pytest.mark.parametrize("kind", KINDS)
def test_bulk_calls_match_the_per_body_methods(world, bodies, kind):
    width, getter, setter, row = KINDS[kind]
    twins = [Kavrel.Body(world) for _ in bodies]
    for i, twin in enumerate(twins):
        getattr(twin, setter)(row(i))
    getattr(world, "set" + kind)(bodies, [row(i) for i in range(len(bodies))])
    expected = [tuple(getattr(twin, getter)()) for twin in twins]
    assert [tuple(getattr(b, getter)()) for b in bodies] == expected
    assert getattr(world, "get" + kind)(bodies) == expected
    for shape in ("2d", "1d"):
        out = doubles(len(bodies), width, shape)
        assert getattr(world, "get" + kind)(bodies, out) is out
        assert as_rows(out, width) == expected


@pytest.mark.parametrize("shape", ["2d", "1d"])
def test_rows_from_a_buffer(world, bodies, shape):
    values = doubles(len(bodies), 3, shape)
    flat = memoryview(values).cast("B").cast("d") if shape == "2d" else values
    for i in range(len(flat)):
        flat[i] = i
    world.setPositions(bodies, values)
    assert world.getPositions(bodies) == [(3.0 * i, 3.0 * i + 1, 3.0 * i + 2) for i in range(len(bodies))]


def test_numpy_arrays_when_installed(world, bodies, np):
    world.setLinearVels(bodies, np.arange(15.0).reshape(5, 3))
    out = world.getLinearVels(bodies, np.empty((5, 3)))
    assert out.tolist() == np.arange(15.0).reshape(5, 3).tolist()
    # A float32 array is no float64 buffer, but still rows of numbers.
    world.setPositions(bodies, np.ones((5, 3), dtype=np.float32))
    assert world.getPositions(bodies)[4] == (1.0, 1.0, 1.0)
    with pytest.raises(TypeError, match="float64 items"):
        world.getPositions(bodies, np.empty((5, 3), dtype=np.float32))
    with pytest.raises(ValueError, match="C-contiguous"):
        world.getPositions(bodies, np.empty((3, 5)).T)
    # Rows that are not contiguous are read as rows.
    wide = np.arange(35.0).reshape(5, 7)
    world.setPositions(bodies, wide[:, :3])
    assert world.getPositions(bodies) == [tuple(row) for row in wide[:, :3].tolist()]


def test_no_bodies(world):
    assert world.getPositions([]) == []
    world.setPositions((), [])
    assert len(world.getQuaternions([], array.array("d"))) == 0



@pytest.mark.parametrize("out, error, words", [
    (lambda: doubles(4, 3), ValueError, r"shape \(5, 3\) or \(15,\) for 5 bodies"),
    (lambda: doubles(5, 4), ValueError, "shape"),
    (lambda: array.array("d", [0.0] * 16), ValueError, "shape"),
    (lambda: array.array("f", [0.0] * 15), TypeError, "float64 items"),
    (lambda: bytes(120), TypeError, "float64 items"),
    (lambda: memoryview(bytearray(120)).cast("d").toreadonly(), TypeError, "read-only"),
    (lambda: memoryview(bytearray(240)).cast("d")[::2], ValueError, "C-contiguous"),
    (lambda: [0.0] * 15, TypeError, "writable buffer of float64"),
])
def test_out_refused(world, bodies, out, error, words):
    buffer = out()
    before = memoryview(buffer).tobytes() if not isinstance(buffer, list) else None
    with pytest.raises(error, match=words):
        world.getPositions(bodies, buffer)
    if before is not None:
        assert memoryview(buffer).tobytes() == before


@pytest.mark.parametrize("method, values, error, words", [
    ("setPositions", [(1, 2, 3)] * 4, ValueError, "a row for each of the 5 bodies, not 4"),
    ("setPositions", lambda: doubles(4, 3), ValueError, "shape"),
    ("setPositions", [(1, 2, 3)] * 4 + [(1, 2)], IndexError, "index out of range"),
    ("setPositions", [(1, 2, 3)] * 4 + [(1, 2, "x")], TypeError, "must be real number"),
    ("setQuaternions", [(1, 0, 0, 0)] * 4 + [(0, 0, 0, 0)], ValueError,
     r"values\[4\] is not a rotation: its components must be finite and not all zero"),
    ("setQuaternions", [(1, 0, 0, 0)] * 4 + [(math.nan, 0, 0, 1)], ValueError, "not a rotation"),
    ("setRotations", [(1, 0, 0, 0, 1, 0, 0, 0, 1)] * 4 + [(1, 0, 0, 2, 0, 0, 0, 0, 1)], ValueError,
     r"values\[4\] is not a rotation: its entries must be finite and its first two rows independent"),
    ("setLinearVels", 7, TypeError, "not iterable"),
    # a flat buffer of other items holds no rows
    ("setPositions", array.array("f", [1.0] * 15), TypeError, "float64 items .* when flat, not format 'f'"),
    ("setPositions", bytes(15), TypeError, "when flat, not format 'B'"),
])
def test_nothing_is_set_unless_every_row_can_be(world, bodies, method, values, error, words):
    values = values() if callable(values) else values
    state = [(b.getPosition(), b.getQuaternion(), b.getLinearVel()) for b in bodies]
    with pytest.raises(error, match=words):
        getattr(world, method)(bodies, values)
    assert [(b.getPosition(), b.getQuaternion(), b.getLinearVel()) for b in bodies] == state


@pytest.mark.parametrize("items, error, words", [
    (lambda w, bs: bs[:2] + [3] + bs[3:], TypeError, r"bodies\[2\] must be a Kavrel.Body, not int"),
    (lambda w, bs: bs[:4] + [Kavrel.Body(Kavrel.World())], ValueError, r"bodies\[4\] is not a body of this world"),
    (lambda w, bs: bs[:4] + [Kavrel.Body(None)], ValueError, "no engine body"),
    (lambda w, bs: 12, TypeError, "bodies must be a sequence of Body objects"),
])
def test_bodies_refused(world, bodies, items, error, words):
    given = items(world, bodies)
    for call in (lambda: world.getPositions(given), lambda: world.getPositions(given, doubles(5, 3)),
                 lambda: world.setPositions(given, [(9, 9, 9)] * 5)):
        with pytest.raises(error, match=words):
            call()
    assert all(b.getPosition() != (9.0, 9.0, 9.0) for b in bodies)


def test_bodies_of_any_sequence(world, bodies):
    world.setPositions(tuple(bodies), iter([(1, 1, 1)] * 5))
    assert world.getPositions(b for b in bodies) == [(1.0, 1.0, 1.0)] * 5


def test_rows_whose_conversion_changes_the_bodies(isolated):
    # Converting a row runs Python code, which empties the list of bodies:
    # the bodies are taken as they are afterwards, and a change refused.
    out = isolated("""
        world = Kavrel.World()
        bodies = [Kavrel.Body(world) for _ in range(3)]
        class Shrinking:
            def __float__(self):
                bodies.clear()
                return 1.0
        try:
            world.setPositions(bodies, [(Shrinking(), 0, 0)] * 3)
        except ValueError as e:
            print(e)
        print(len(bodies))
    """)
    assert out.split("\n")[:2] == ["bodies changed size meanwhile", "0"]


def test_moving_bodies_whose_space_is_collided_is_refused(world, bodies, registry):
    space = Kavrel.Space()
    geoms = [Kavrel.GeomSphere(space, 0.5) for _ in bodies]
    for body, geom in zip(bodies, geoms):
        geom.setBody(body)
    seen = []

    def near(_, g1, g2):
        for method, values in (("setPositions", [(5, 5, 5)] * 5), ("setQuaternions", [(1, 0, 0, 0)] * 5)):
            with pytest.raises(ValueError, match="space being collided"):
                getattr(world, method)(bodies, values)
        # Velocities move nothing during the pass.
        world.setLinearVels(bodies, [(0, 0, 1)] * 5)
        seen.append(world.getPositions(bodies))

    space.collide(None, near)
    assert seen and all(b.getPosition() != (5.0, 5.0, 5.0) for b in bodies)
    assert world.getLinearVels(bodies) == [(0.0, 0.0, 1.0)] * 5


def test_the_module_never_imports_numpy(isolated):
    out = isolated("""
        import array, sys
        world = Kavrel.World()
        bodies = [Kavrel.Body(world)]
        world.getPositions(bodies, array.array("d", [0.0] * 3))
        world.setPositions(bodies, [(1, 2, 3)])
        Kavrel.TriMeshData().build(memoryview(array.array("d", [0.0] * 9)).cast("B").cast("d", (3, 3)),
                                   [(0, 1, 2)])
        print("numpy" in sys.modules)
    """)
    assert out.strip() == "False"

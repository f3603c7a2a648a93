"""GeomHeightfield and GeomConvex: collided with every kind of geom, through
collide(), Space.collide() and the native pass; their shapes as given, and
what the engine could not take, refused."""
import math

import pytest

import Kavrel

pytestmark = pytest.mark.usefixtures("registry")

# A heightfield is laid in its local x-z plane, y up: this turns it z up.
Z_UP = (1, 0, 0, 0, 0, -1, 0, 1, 0)


def terrain(space=None, wrap=False):
    rows = [[0.1 * math.sin(i) + 0.05 * j for i in range(6)] for j in range(5)]
    geom = Kavrel.GeomHeightfield(rows, space, 4, 4, 1, 0, 1, wrap)
    geom.setRotation(Z_UP)
    return geom


CUBE = [(x, y, z) for x in (-0.5, 0.5) for y in (-0.5, 0.5) for z in (-0.5, 0.5)]
CUBE_PLANES = [(1, 0, 0, 0.5), (-1, 0, 0, 0.5), (0, 1, 0, 0.5), (0, -1, 0, 0.5), (0, 0, 1, 0.5), (0, 0, -1, 0.5)]


def corner(x, y, z):
    return CUBE.index((x / 2, y / 2, z / 2))


# Each face counter-clockwise seen from outside.
CUBE_POLYGONS = [
    [corner(1, -1, -1), corner(1, 1, -1), corner(1, 1, 1), corner(1, -1, 1)],
    [corner(-1, -1, -1), corner(-1, -1, 1), corner(-1, 1, 1), corner(-1, 1, -1)],
    [corner(-1, 1, -1), corner(-1, 1, 1), corner(1, 1, 1), corner(1, 1, -1)],
    [corner(-1, -1, -1), corner(1, -1, -1), corner(1, -1, 1), corner(-1, -1, 1)],
    [corner(-1, -1, 1), corner(1, -1, 1), corner(1, 1, 1), corner(-1, 1, 1)],
    [corner(-1, -1, -1), corner(-1, 1, -1), corner(1, 1, -1), corner(1, -1, -1)],
]


def cube(space=None):
    return Kavrel.GeomConvex(CUBE, CUBE_PLANES, CUBE_POLYGONS, space)


def placed(geom, position=(0.2, 0.1, 0.3)):
    geom.setPosition(position)
    return geom


def ray(space=None):
    r = Kavrel.GeomRay(space, 5)
    r.set((0.2, 0.1, 2), (0, 0, -1))
    return r


def held_sphere(space=None):
    sphere = placed(Kavrel.GeomSphere(None, 0.5))
    transform = Kavrel.GeomTransform(space)
    transform.setGeom(sphere)
    transform.kept = sphere
    return transform


def floor_mesh(space=None):
    data = Kavrel.TriMeshData()
    data.build([(-5, -5, 0.3), (5, -5, 0.3), (5, 5, 0.3), (-5, 5, 0.3)], [(0, 1, 2), (0, 2, 3)])
    mesh = Kavrel.GeomTriMesh(data, space)
    mesh.kept = data
    return mesh


PARTNERS = {
    "sphere": lambda s=None: placed(Kavrel.GeomSphere(s, 0.5)),
    "box": lambda s=None: placed(Kavrel.GeomBox(s, (1, 1, 1))),
    "plane": lambda s=None: Kavrel.GeomPlane(s, (0, 0, 1), 0.3),
    "capsule": lambda s=None: placed(Kavrel.GeomCCylinder(s, 0.5, 1)),
    "cylinder": lambda s=None: placed(Kavrel.GeomCylinder(s, 0.5, 1)),
    "ray": ray,
    "transform": held_sphere,
    "mesh": floor_mesh,
    "heightfield": terrain,
    "convex": lambda s=None: placed(cube(s)),
}
# Pairs the engine has no test for: they never touch.
NO_TEST = {("heightfield", "plane"), ("heightfield", "mesh"), ("heightfield", "heightfield")}
CASES = [(kind, other) for kind in ("heightfield", "convex") for other in PARTNERS]


@pytest.mark.parametrize("kind, other", CASES, ids=[f"{k}-{o}" for k, o in CASES])
def test_each_new_kind_collides_with_every_kind(kind, other):
    first = terrain() if kind == "heightfield" else cube()
    second = PARTNERS[other]()
    forward, backward = Kavrel.collide(first, second), Kavrel.collide(second, first)
    assert len(forward) == len(backward)
    if (kind, other) in NO_TEST:
        assert forward == []
        return
    assert forward
    for contact in forward + backward:
        _, normal, depth, *_ = contact.getContactGeomParams()
        # (The engine's hull against mesh test reports its contacts at depth 0.)
        assert depth > 0 or (kind, other) == ("convex", "mesh")
        assert math.hypot(*normal) == pytest.approx(1)
    # Far apart, nothing.
    second_far = PARTNERS[other]()
    if other not in ("plane", "mesh", "heightfield"):
        second_far.setPosition((50, 50, 50)) if other != "ray" else second_far.set((50, 50, 50), (0, 0, 1))
        assert Kavrel.collide(first, second_far) == []


@pytest.mark.parametrize("kind", ["heightfield", "convex"])
@pytest.mark.parametrize("space_type", [0, 1])
def test_the_native_pass_and_space_collide_find_what_collide_finds(kind, space_type):
    world, group = Kavrel.World(), Kavrel.JointGroup()
    space = Kavrel.Space(space_type)
    first = terrain(space) if kind == "heightfield" else cube(space)
    # The new kind static, each other kind on a body; the bits keep the
    # others from each other.
    first.setCategoryBits(1)
    first.setCollideBits(2)
    for other, make in PARTNERS.items():
        geom = make(space)
        geom.setCategoryBits(2)
        geom.setCollideBits(1)
        if geom.placeable() and other not in ("mesh", "heightfield"):
            body = Kavrel.Body(world)
            body.setPosition(geom.getPosition())
            geom.setBody(body)
    found = []

    def near(_, g1, g2):
        # What the native pass collides: pairs not both without a body.
        if any(g.placeable() and g.getBody() is not None for g in (g1, g2)):
            found.append(len(Kavrel.collide(g1, g2)))

    space.collide(None, near)
    made = space.makeContactJoints(world, group, Kavrel.Contact(), 150)
    assert made == sum(found) > 0


def test_a_ball_rests_on_the_heightfield_at_its_height():
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    space = Kavrel.Space()
    # Flat at 0.25 (0.5 * 0.5), on a 10 m square.
    Kavrel.GeomHeightfield([[0.5] * 3] * 3, space, 10, 10, 0.5, 0, 1).setRotation(Z_UP)
    body = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setSphere(1000, 0.2)
    body.setMass(mass)
    body.setPosition((1, 2, 1))
    Kavrel.GeomSphere(space, 0.2).setBody(body)
    group, surface = Kavrel.JointGroup(), Kavrel.Contact()
    for _ in range(200):
        space.makeContactJoints(world, group, surface)
        world.step(0.01)
        group.empty()
    assert body.getPosition() == pytest.approx((1, 2, 0.45), abs=5e-3)


def test_heights_from_a_buffer_equal_heights_from_rows():
    np = pytest.importorskip("numpy")
    heights = np.arange(12, dtype=np.float64).reshape(3, 4) / 10
    a = Kavrel.GeomHeightfield(heights, None, 3, 2, 2, 0.5, 0.1)
    b = Kavrel.GeomHeightfield(heights.tolist(), None, 3, 2, 2, 0.5, 0.1)
    # Width along x (4 columns), depth along z (3 rows), heights scaled and offset.
    assert a.getAABB() == b.getAABB()
    assert a.getAABB()[:2] == (-1.5, 1.5) and a.getAABB()[3:] == pytest.approx((2.7, -1, 1))
    probe = placed(Kavrel.GeomSphere(None, 0.5), (0, 2, 0))
    assert len(Kavrel.collide(a, probe)) == len(Kavrel.collide(b, probe)) > 0


def test_a_wrapped_heightfield_repeats_without_end():
    far = (400.2, 0.1, 0.3)
    bounded, wrapped = terrain(), terrain(wrap=True)
    assert Kavrel.collide(bounded, placed(Kavrel.GeomSphere(None, 0.5), far)) == []
    assert Kavrel.collide(wrapped, placed(Kavrel.GeomSphere(None, 0.5), far))
    assert math.isinf(wrapped.getAABB()[0])
    assert wrapped.placeable() and not wrapped.isSpace()


@pytest.mark.parametrize("heights, kwargs, message", [
    ([[0, 0], [0]], {}, "rows of 2 numbers"),
    ([[0, 0]], {}, "at least 2 rows of at least 2"),
    ([[0], [0]], {}, "at least 2 rows of at least 2"),
    ([], {}, "at least 2 rows"),
    ([[], []], {}, r"rows of numbers \(row 0 is empty\)"),
    ([[0, float("nan")], [0, 0]], {}, "heights must be finite"),
    ([[0, 0], [0, 0]], {"width": 0}, "width must be a positive number"),
    ([[0, 0], [0, 0]], {"depth": float("inf")}, "depth must be a positive number"),
    ([[0, 0], [0, 0]], {"scale": float("nan")}, "scale must be finite"),
    ([[0, 0], [0, 0]], {"thickness": -1}, "thickness must be finite and not negative"),
])
def test_heightfields_the_engine_cannot_take_are_refused(heights, kwargs, message):
    with pytest.raises(ValueError, match=message):
        Kavrel.GeomHeightfield(heights, **kwargs)


@pytest.mark.parametrize("heights, args", [
    ([[0, 0.5, 1], [2, -1, 3]], (3.0, 2.0, 1.0, 0.0, 1.0, False)),
    ([[0.25] * 4] * 3, (1.5, 0.5, -2.0, 0.75, 0.0, True)),
    ("buffer", (10.0, 7.0, 0.5, -3.0, 2.5, 1)),
])
def test_a_heightfield_answers_what_it_was_made_with(heights, args):
    if heights == "buffer":
        np = pytest.importorskip("numpy")
        given = np.arange(15, dtype=np.float64).reshape(5, 3) / 7
        heights = given.tolist()
    else:
        given = heights
    geom = Kavrel.GeomHeightfield(given, None, *args)
    got = geom.getHeights()
    assert got.readonly and got.format == "d" and got.shape == (len(heights), len(heights[0]))
    assert got.tolist() == heights
    assert geom.getParams() == args[:5] + (bool(args[5]),)
    # what it answers makes the same heightfield
    again = Kavrel.GeomHeightfield(got, None, *geom.getParams())
    assert again.getAABB() == geom.getAABB()


def test_the_hull_of_points_is_computed():
    pytest.importorskip("scipy")
    inside = [(0.1, -0.2, 0.05), (0, 0, 0)]
    hull = Kavrel.GeomConvex(CUBE + inside)
    assert hull.getAABB() == pytest.approx((-0.5, 0.5, -0.5, 0.5, -0.5, 0.5))
    probe = placed(Kavrel.GeomSphere(None, 0.1), (0, 0, 0.55))
    (contact,) = Kavrel.collide(hull, probe)
    _, normal, depth, *_ = contact.getContactGeomParams()
    # The normal points from the second geom to the first.
    assert depth == pytest.approx(0.05, abs=1e-6) and normal == pytest.approx((0, 0, -1), abs=1e-6)


@pytest.mark.parametrize("points, message", [
    ([], "at least 4 points"),
    (CUBE[:3], "at least 4 points"),
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], "must span a volume"),
    ([(i, 2 * i, 0) for i in range(5)], "must span a volume"),
    (CUBE[:7] + [(float("nan"), 0, 0)], "must be finite"),
])
def test_a_cloud_without_a_hull_is_refused(points, message):
    # qhull's own errors are no ValueError and say nothing of the points.
    pytest.importorskip("scipy")
    with pytest.raises(ValueError, match=message):
        Kavrel.GeomConvex(points)


def test_the_hull_needs_scipy(monkeypatch):
    import sys
    monkeypatch.setitem(sys.modules, "scipy.spatial", None)
    with pytest.raises(ImportError):
        Kavrel.GeomConvex(CUBE)


def test_a_convex_cube_collides_as_a_box_does():
    probe = placed(Kavrel.GeomSphere(None, 0.2), (0.6, 0, 0))
    (contact,) = Kavrel.collide(cube(), probe)
    _, normal, depth, *_ = contact.getContactGeomParams()
    assert depth == pytest.approx(0.1, abs=1e-6) and normal == pytest.approx((-1, 0, 0), abs=1e-6)


@pytest.mark.parametrize("make", ["given", "buffers", "computed"])
def test_a_convex_hull_answers_what_it_was_made_with(make):
    if make == "computed":
        pytest.importorskip("scipy")
        points = CUBE + [(0.1, -0.2, 0.05)]
        hull = Kavrel.GeomConvex(points)
        assert hull.getPoints() == tuple(tuple(map(float, p)) for p in points)
        # qhull's faces are triangles: two a side of the cube
        assert len(hull.getPlanes()) == len(hull.getPolygons()) == 12
    else:
        np = pytest.importorskip("numpy") if make == "buffers" else None
        wrap = np.array if np else list
        hull = Kavrel.GeomConvex(wrap(CUBE), wrap(CUBE_PLANES), CUBE_POLYGONS)
        assert hull.getPoints() == tuple(tuple(map(float, p)) for p in CUBE)
        assert hull.getPlanes() == tuple(tuple(map(float, p)) for p in CUBE_PLANES)
        assert hull.getPolygons() == tuple(map(tuple, CUBE_POLYGONS))
    again = Kavrel.GeomConvex(hull.getPoints(), hull.getPlanes(), hull.getPolygons())
    assert again.getAABB() == hull.getAABB()


def turned(planes, f, plane):
    planes = list(planes)
    planes[f] = plane
    return planes


@pytest.mark.parametrize("points, planes, polygons, error, message", [
    (CUBE, turned(CUBE_PLANES, 0, (2, 0, 0, 1)), CUBE_POLYGONS, ValueError, "plane 0's normal is not of unit length"),
    (CUBE, turned(CUBE_PLANES, 0, (1, 0, 0, 0.4)), CUBE_POLYGONS, ValueError, "polygon 0 leaves its plane"),
    (CUBE, turned(CUBE_PLANES, 4, (0, 0, 1, 0.6)), CUBE_POLYGONS, ValueError, "leaves its plane"),
    (CUBE, CUBE_PLANES, [CUBE_POLYGONS[0][:2] + [9]] + CUBE_POLYGONS[1:], IndexError, "point index 9 out of range"),
    (CUBE, CUBE_PLANES, [[4, 6]] + CUBE_POLYGONS[1:], ValueError, "fewer than 3 points"),
    (CUBE, CUBE_PLANES, CUBE_POLYGONS[:5], ValueError, "one polygon for each plane"),
    (CUBE + [(2, 0, 0)], CUBE_PLANES, CUBE_POLYGONS, ValueError, "point 8 lies outside plane 0"),
    (CUBE[:3], CUBE_PLANES, CUBE_POLYGONS, ValueError, "at least 4 points"),
    (CUBE, turned(CUBE_PLANES, 2, (0, float("nan"), 0, 0.5)), CUBE_POLYGONS, ValueError, "planes must be finite"),
    (CUBE, [(1, 0, 0)] * 6, CUBE_POLYGONS, ValueError, "rows of 4 numbers"),
    (CUBE, CUBE_PLANES, None, ValueError, "both planes and polygons, or neither"),
])
def test_hulls_the_engine_cannot_trust_are_refused(points, planes, polygons, error, message):
    with pytest.raises(error, match=message):
        Kavrel.GeomConvex(points, planes, polygons)


def test_buffers_are_read_as_rows():
    np = pytest.importorskip("numpy")
    hull = Kavrel.GeomConvex(np.array(CUBE), np.array(CUBE_PLANES, dtype=float), CUBE_POLYGONS)
    assert hull.getAABB() == cube().getAABB()


def test_a_convex_hull_and_a_mesh_it_cannot_take(isolated):
    out = isolated("""
    import Kavrel
    hull = Kavrel.GeomConvex([(x, y, z) for x in (0, 1) for y in (0, 1) for z in (0, 1)],
        [(1, 0, 0, 1), (-1, 0, 0, 0), (0, 1, 0, 1), (0, -1, 0, 0), (0, 0, 1, 1), (0, 0, -1, 0)],
        [[4, 6, 7, 5], [0, 1, 3, 2], [2, 3, 7, 6], [0, 4, 5, 1], [1, 5, 7, 3], [0, 2, 6, 4]])
    data = Kavrel.TriMeshData()
    for verts, faces in [([(-5, -5, 0.5), (5, -5, 0.5), (0, 5, 0.5)], [(0, 1, 2)]),
                         ([(-5, -5, 0.5), (5, -5, 0.5), (0, 5, 0.5), (9, 9, 9)], [(0, 1, 2), (1, 0, 2)])]:
        data.build(verts, faces)
        try:
            Kavrel.collide(hull, Kavrel.GeomTriMesh(data))
        except ValueError as e:
            print(e)
    data.build([(-5, -5, 0.5), (5, -5, 0.5), (0, 5, 0.5), (0, 0, 0.5)], [(0, 1, 3), (1, 2, 3)])
    print(len(Kavrel.collide(hull, Kavrel.GeomTriMesh(data))))
    """)
    lines = out.splitlines()
    assert lines[:2] == ["a convex hull can be collided only with a mesh of more than one triangle and no more "
                         "vertices than edges"] * 2
    assert int(lines[2]) > 0


def test_a_geom_deleted_during_a_pass_goes_after_it(isolated):
    isolated("""
    import Kavrel
    space = Kavrel.Space()
    kept = [Kavrel.GeomHeightfield([[0, 0], [0, 0]], space),
            Kavrel.GeomConvex([(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)],
                              [(0, 0, -1, 0), (0, -1, 0, 0), (-1, 0, 0, 0), (3 ** -0.5,) * 3 + (3 ** -0.5,)],
                              [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], space)]
    Kavrel.GeomSphere(space, 1)
    def near(_, g1, g2):
        kept.clear()
        Kavrel.collide(g1, g2)
    space.collide(None, near)
    """)

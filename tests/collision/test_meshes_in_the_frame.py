"""Triangle meshes and geometry transforms in whole simulation frames: the
broad phase with a Python near callback, contact joints from the contacts, a
world step, the contact group emptied; and rays cast onto meshes."""

import inspect
import math
import os

import pytest

import Kavrel
import frames
from frames import G
STEPPERS = ["step", "quickStep"]
SPACES = [pytest.param(0, id="simple"), pytest.param(1, id="hash")]

# A world with a contact surface layer lets contacts sink this far without
# pushing back, so a body resting on such contacts settles somewhere in the
# band [touching height - LAYER, touching height].
LAYER = 0.001


pytestmark = pytest.mark.usefixtures("registry")


def grid(cells=4, size=4.0, z=0.0):
    """A flat square of side `size` centred on the z axis at height z, cut into
    cells x cells squares of two triangles each (counter-clockwise from above)."""
    step, half = size / cells, size / 2
    verts = [(-half + i * step, -half + j * step, z) for j in range(cells + 1) for i in range(cells + 1)]
    faces = []
    for j in range(cells):
        for i in range(cells):
            a = j * (cells + 1) + i
            b, c, d = a + 1, a + cells + 1, a + cells + 2
            faces += [(a, b, d), (a, d, c)]
    return verts, faces


def cube(half=0.5, centre=(0.0, 0.0, 0.0)):
    """8 corners (index 4*z + 2*y + x of the corner bits), 12 outward-wound triangles."""
    cx, cy, cz = centre
    verts = [(cx + sx * half, cy + sy * half, cz + sz * half)
             for sz in (-1, 1) for sy in (-1, 1) for sx in (-1, 1)]
    faces = [(0, 2, 3), (0, 3, 1), (4, 5, 7), (4, 7, 6),   # -z, +z
             (0, 1, 5), (0, 5, 4), (2, 6, 7), (2, 7, 3),   # -y, +y
             (0, 4, 6), (0, 6, 2), (1, 3, 7), (1, 7, 5)]   # -x, +x
    return verts, faces


def mesh_data(verts, faces):
    data = Kavrel.TriMeshData()
    data.build(verts, faces)
    return data


def Scene(stepper="step", space_type=0, layer=0.0, dt=0.01):
    """A frame scene without a ground plane, whose contacts have friction 0.8
    (the pyramid approximation) and no bounce."""
    return frames.Scene(frames.surface(Kavrel.ContactApprox1, mu=0.8), stepper, space_type, layer, dt,
                        ground=False)


def contacts_of(geom1, geom2):
    return [c.getContactGeomParams() for c in Kavrel.collide(geom1, geom2)]


# Resting on hard contacts, each contact acts as a spring of stiffness
# erp / (dt * cfm) (world defaults ERP 0.2, CFM 1e-10).  Where the sphere touches
# n triangles at once (an edge shared by two, a vertex shared by six) the n
# springs share the weight, so the sphere sinks m*g*dt*cfm / (erp*n) below its
# radius: 26 nm for one contact.  The sink is the check, to 1 %: a sphere that
# lost a contact or met a misread triangle would be off by far more.
GROUND_SPOTS = [
    pytest.param("step", (0.3, -0.2), 0.0, 1, id="inside-a-triangle"),
    pytest.param("quickStep", (0.3, -0.2), 0.0, 1, id="inside-a-triangle-quickStep"),
    pytest.param("step", (0.5, 0.5), 0.0, 2, id="on-a-diagonal"),
    pytest.param("step", (1.0, 0.5), 0.0, 2, id="on-a-cell-edge"),
    pytest.param("step", (0.0, 0.0), 0.0, 6, id="on-a-vertex"),
    pytest.param("step", (0.3, -0.2), 0.3, 1, id="ground-moved-up"),
]


@pytest.mark.parametrize("space_type", SPACES)
@pytest.mark.parametrize("stepper, spot, lift, touching", GROUND_SPOTS)
def test_a_dropped_sphere_comes_to_rest_on_a_triangulated_ground(stepper, space_type, spot, lift,
                                                                 touching):
    scene = Scene(stepper, space_type)
    ground = scene.mesh(*grid())
    ground.setPosition((0, 0, lift))
    radius = 0.5
    ball = scene.sphere(radius, (*spot, 2.0))
    scene.run(5.0)

    [(_, _, found)] = scene.pairs
    assert len(found) == touching
    sink = ball.getMass().mass * G * scene.dt * 1e-10 / (0.2 * touching)
    x, y, z = ball.getPosition()
    assert lift + radius - z == pytest.approx(sink, rel=0.01)
    assert (x, y) == pytest.approx(spot, abs=1e-9)
    assert ball.getLinearVel() == pytest.approx((0, 0, 0), abs=1e-6)


# The engine's box-mesh test drops contacts shallower than about 4e-8 m, while
# hard contacts push a resting box out to about 1e-9 m: without a surface layer
# the box loses its contacts every few hundred frames and falls for one frame.
# Capsules on meshes and meshes on planes keep trembling the same way under
# quickStep.  These scenes therefore use LAYER.
@pytest.mark.parametrize("space_type", SPACES)
@pytest.mark.parametrize("stepper", STEPPERS)
def test_a_dropped_box_rests_on_the_top_face_of_a_mesh_cube(stepper, space_type):
    scene = Scene(stepper, space_type, layer=LAYER)
    scene.mesh(*cube(0.5, centre=(0, 0, 0.5)))
    lengths = (0.4, 0.4, 0.2)
    block = scene.box(lengths, (0.1, -0.05, 1.5))
    scene.run(3.0)

    # The box lands at 2.8 m/s, sinks past the layer and is pushed back to it.
    # Falling off an edge or through a misread face would be a decimetre out.
    x, y, z = block.getPosition()
    assert 1.0 + lengths[2] / 2 - z == pytest.approx(LAYER, abs=1e-6)
    assert (x, y) == pytest.approx((0.1, -0.05), abs=1e-6)
    assert block.getRotation()[8] == pytest.approx(1.0, abs=1e-9)
    assert block.getLinearVel() == pytest.approx((0, 0, 0), abs=1e-5)
    # The contacts lie on the top face, inside the box's footprint.  (How many
    # there are depends on where the top face's diagonal cuts the footprint.)
    [(_, _, found)] = scene.pairs
    assert len(found) >= 4
    for pos, normal, depth, _, _ in found:
        assert abs(pos[0] - x) <= lengths[0] / 2 + 1e-6 and abs(pos[1] - y) <= lengths[1] / 2 + 1e-6
        assert 1.0 - depth - 1e-9 <= pos[2] <= 1.0 + 1e-9  # on the face or the box bottom
        assert depth == pytest.approx(LAYER, abs=1e-6)
        assert abs(normal[2]) == pytest.approx(1.0, abs=1e-9)


@pytest.mark.parametrize("stepper", STEPPERS)
def test_a_capsule_dropped_lying_down_rests_on_a_triangulated_ground(stepper):
    scene = Scene(stepper, layer=LAYER)
    scene.mesh(*grid())
    radius, length = 0.25, 1.0
    mass = Kavrel.Mass()
    mass.setCappedCylinder(1000.0, 3, radius, length)
    rod = scene.body(mass, (0.3, -0.2, 1.0))
    rod.setRotation((1, 0, 0, 0, 0, -1, 0, 1, 0))  # its axis along y
    Kavrel.GeomCCylinder(scene.space, radius, length).setBody(rod)
    scene.run(3.0)

    x, y, z = rod.getPosition()
    assert radius - LAYER - 1e-6 <= z <= radius
    assert (x, y) == pytest.approx((0.3, -0.2), abs=1e-5)
    assert rod.getRotation()[7] == pytest.approx(1.0, abs=1e-6)  # still lying along y
    assert rod.getLinearVel() == pytest.approx((0, 0, 0), abs=1e-4)


@pytest.mark.parametrize("stepper", STEPPERS)
def test_a_mesh_cube_on_a_body_dropped_on_a_plane_rests_on_its_bottom_face(stepper):
    scene = Scene(stepper, layer=LAYER)
    Kavrel.GeomPlane(scene.space, (0, 0, 1), 0)
    mass = Kavrel.Mass()
    mass.setBox(100.0, 1, 1, 1)
    block = scene.body(mass, (0.2, 0.1, 1.5))
    Kavrel.GeomTriMesh(mesh_data(*cube(0.5)), scene.space).setBody(block)
    scene.run(3.0)

    x, y, z = block.getPosition()
    assert 0.5 - LAYER - 1e-6 <= z <= 0.5
    assert (x, y) == pytest.approx((0.2, 0.1), abs=1e-4)
    assert block.getRotation()[8] == pytest.approx(1.0, abs=1e-6)
    assert block.getLinearVel() == pytest.approx((0, 0, 0), abs=1e-4)


# A ray reports where it first meets the mesh, the normal of the triangle it
# hits (the side its winding faces, whichever side the ray comes from) and, as
# depth, the distance from its start.  The engine intersects rays
# with triangles in single precision, so the hit is good to about 1e-7 here.
TILTED = ([(-1, -1, -0.5), (1, -1, 0.5), (0, 1, 0)], [(0, 1, 2)])  # the plane z = x/2
TILT_NORMAL = (-1 / math.sqrt(5), 0.0, 2 / math.sqrt(5))
RAYS = [
    pytest.param(grid(z=0.25), (0.3, -0.2, 2.0), (0, 0, -1),
                 (0.3, -0.2, 0.25), (0, 0, 1), 1.75, id="ground-straight-down"),
    pytest.param(grid(z=0.25), (0.3, -0.2, 2.0), (0.6, 0, -0.8),
                 (1.6125, -0.2, 0.25), (0, 0, 1), 2.1875, id="ground-slanting"),
    pytest.param(grid(z=0.25), (-1.5, 1.2, -1.0), (0, 0, 1),
                 (-1.5, 1.2, 0.25), (0, 0, 1), 1.25, id="ground-from-below"),
    pytest.param(TILTED, (0.0, 0.0, 2.0), (0, 0, -1),
                 (0.0, 0.0, 0.0), TILT_NORMAL, 2.0, id="tilted"),
    pytest.param(TILTED, (0.4, -0.2, 2.0), (0, 0, -1),
                 (0.4, -0.2, 0.2), TILT_NORMAL, 1.8, id="tilted-off-centre"),
]


@pytest.mark.parametrize("mesh, start, direction, pos, normal, depth", RAYS)
def test_a_ray_cast_onto_a_mesh_reports_the_hit(mesh, start, direction, pos, normal, depth):
    target = Kavrel.GeomTriMesh(mesh_data(*mesh))
    ray = Kavrel.GeomRay(None, 10.0)
    ray.set(start, direction)

    [(hit, n, d, geom1, geom2)] = contacts_of(ray, target)
    assert hit == pytest.approx(pos, abs=1e-6)
    assert n == pytest.approx(normal, abs=1e-9)
    assert d == pytest.approx(depth, abs=1e-6)
    assert (geom1, geom2) == (ray, target)
    # Asked the other way round, the normal turns to point from the mesh to the ray.
    [(hit2, n2, d2, geom1, geom2)] = contacts_of(target, ray)
    assert (hit2, d2) == (hit, d)
    assert n2 == pytest.approx([-c for c in n], abs=1e-9)
    assert (geom1, geom2) == (target, ray)


@pytest.mark.parametrize("start, direction, length", [
    pytest.param((0.0, 0.0, 2.0), (0, 0, -1), 1.9, id="too-short"),
    pytest.param((3.0, 0.0, 2.0), (0, 0, -1), 10.0, id="beside-it"),
    pytest.param((0.0, 0.0, 2.0), (0, 0, 1), 10.0, id="pointing-away"),
])
def test_a_ray_that_does_not_reach_the_mesh_reports_nothing(start, direction, length):
    target = Kavrel.GeomTriMesh(mesh_data(*TILTED))
    ray = Kavrel.GeomRay(None, length)
    ray.set(start, direction)
    assert Kavrel.collide(ray, target) == []


def test_a_ray_sees_a_mesh_where_its_geom_was_moved_and_turned():
    # The tilted triangle again, made as a flat one turned about y and raised.
    c, s = 2 / math.sqrt(5), 1 / math.sqrt(5)
    target = Kavrel.GeomTriMesh(mesh_data([(-1.25, -1, 0), (1.25, -1, 0), (0, 1, 0)], [(0, 1, 2)]))
    target.setRotation((c, 0, -s, 0, 1, 0, s, 0, c))
    target.setPosition((0, 0, 1))
    ray = Kavrel.GeomRay(None, 10.0)
    ray.set((0.4, -0.2, 3.0), (0, 0, -1))

    [(hit, normal, depth, _, _)] = contacts_of(ray, target)
    assert hit == pytest.approx((0.4, -0.2, 1.2), abs=1e-6)
    assert normal == pytest.approx(TILT_NORMAL, abs=1e-9)
    assert depth == pytest.approx(1.8, abs=1e-6)


def held(space, body, geom, offset, info):
    """A transform in `space` on `body` that holds `geom` (made without a
    space) at `offset` in the body's frame."""
    transform = Kavrel.GeomTransform(space)
    transform.setBody(body)
    geom.setPosition(offset)
    transform.setGeom(geom)
    transform.setInfo(info)
    return transform


QUARTER_TURN_ABOUT_Z = (0, -1, 0, 1, 0, 0, 0, 0, 1)


@pytest.mark.parametrize("space_type", SPACES)
@pytest.mark.parametrize("turn, where", [
    pytest.param(None, (0.7, 0.0), id="upright"),
    pytest.param(QUARTER_TURN_ABOUT_Z, (0.0, 0.7), id="body-turned"),
])
@pytest.mark.parametrize("info", [0, 1])
def test_an_offset_sphere_touches_the_plane_under_its_offset(space_type, info, turn, where):
    scene = Scene(space_type=space_type)
    plane = Kavrel.GeomPlane(scene.space, (0, 0, 1), 0)
    mass = Kavrel.Mass()
    mass.setSphere(1000.0, 0.25)
    body = scene.body(mass, (1.0, 2.0, 0.2))
    if turn:
        body.setRotation(turn)
    sphere = Kavrel.GeomSphere(None, 0.25)
    transform = held(scene.space, body, sphere, (0.7, 0, 0), info)
    assert transform.getInfo() == info
    named = sphere if info == 0 else transform

    # The broad phase hands over the transform; the contacts name the geom of the mode.
    scene.frame()
    [(geom1, geom2, found)] = scene.pairs
    assert {geom1, geom2} == {transform, plane}
    [(pos, normal, depth, first, second)] = found
    assert pos == pytest.approx((1.0 + where[0], 2.0 + where[1], -0.05), abs=1e-9)
    assert depth == pytest.approx(0.05, abs=1e-9)
    assert {first, second} == {named, plane}
    [(_, normal, _, first, second)] = contacts_of(transform, plane)
    assert (first, second) == (named, plane)
    assert normal == pytest.approx((0, 0, 1), abs=1e-12)
    # The held sphere's own position is still the offset, not a world position.
    assert sphere.getPosition() == (0.7, 0.0, 0.0)


# A body with two geoms held at +-0.6 m along x by transforms, dropped on a
# plane, settles with both touching it: the body at the geoms' touching height,
# the contacts under the two offsets: right under a sphere's centre, within a
# cube's half side of its centre.  Hard contacts on spheres (sink ~1e-8 m), the
# mesh cubes with the layer.
DUMBBELLS = [
    pytest.param("sphere", 0.0, 0.0, id="spheres"),
    pytest.param("mesh", LAYER, 0.25, id="mesh-cubes"),
]


@pytest.mark.parametrize("info", [0, 1])
@pytest.mark.parametrize("stepper", STEPPERS)
@pytest.mark.parametrize("shape, layer, reach", DUMBBELLS)
def test_a_body_of_offset_geoms_rests_where_they_touch_the_plane(stepper, info, shape, layer, reach):
    scene = Scene(stepper, layer=layer)
    plane = Kavrel.GeomPlane(scene.space, (0, 0, 1), 0)
    mass = Kavrel.Mass()
    mass.setBox(500.0, 1.7, 0.5, 0.5)
    body = scene.body(mass, (0.2, 0.1, 1.0))
    data = mesh_data(*cube(0.25))
    make = (lambda: Kavrel.GeomSphere(None, 0.25)) if shape == "sphere" else (lambda: Kavrel.GeomTriMesh(data))
    transforms = [held(scene.space, body, make(), (dx, 0, 0), info) for dx in (-0.6, 0.6)]
    scene.run(3.0)

    # Sphere radius and cube half side are both 0.25.
    x, y, z = body.getPosition()
    assert 0.25 - layer - 1e-6 <= z <= 0.25
    assert (x, y) == pytest.approx((0.2, 0.1), abs=1e-5)
    assert body.getRotation()[8] == pytest.approx(1.0, abs=1e-6)
    assert body.getLinearVel() == pytest.approx((0, 0, 0), abs=1e-4)
    for transform, dx in zip(transforms, (-0.6, 0.6)):
        found = [params for geom1, geom2, params in scene.pairs if transform in (geom1, geom2)]
        assert found and found[0]
        for pos, _, _, _, _ in found[0]:
            assert abs(pos[0] - x - dx) <= reach + 1e-6


@pytest.mark.parametrize("space_type", SPACES)
def test_meshes_collide_with_capsules_planes_and_rays_in_the_broad_phase(space_type):
    space = Kavrel.Space(space_type)
    ground = Kavrel.GeomTriMesh(mesh_data(*grid()), space)          # z = 0, |x|, |y| <= 2
    rod = Kavrel.GeomCCylinder(space, 0.25, 1.0)
    rod.setRotation((1, 0, 0, 0, 0, -1, 0, 1, 0))                    # lying along y,
    rod.setPosition((0.3, -0.2, 0.2))                                # 5 cm into the ground
    floor = Kavrel.GeomPlane(space, (0, 0, 1), -1.0)                 # 1 m below the ground
    block = Kavrel.GeomTriMesh(mesh_data(*cube(0.5)), space)
    block.setPosition((5.0, 0.0, -0.7))                              # 20 cm into the floor
    probe = Kavrel.GeomRay(space, 0.5)
    probe.set((-1.3, 1.6, 0.4), (0, 0, -1))                          # reaches the ground only

    counts = {}

    def near(arg, geom1, geom2):
        counts[frozenset((geom1, geom2))] = len(Kavrel.collide(geom1, geom2))

    space.collide(None, near)
    touching = {pair for pair, count in counts.items() if count}
    assert touching == {frozenset((rod, ground)), frozenset((block, floor)),
                        frozenset((probe, ground))}
    # The ground is a mesh above the floor: the pair is a candidate, without contacts.
    assert counts.get(frozenset((ground, floor)), 0) == 0
    for pair, count in counts.items():
        assert len(Kavrel.collide(*pair)) == count

    rod_contacts = contacts_of(rod, ground)
    assert len(rod_contacts) == counts[frozenset((rod, ground))] >= 2
    for pos, normal, depth, first, second in rod_contacts:
        assert (first, second) == (rod, ground)
        assert normal == pytest.approx((0, 0, 1), abs=1e-9)
        assert depth == pytest.approx(0.05, abs=1e-9)
        assert pos[0] == pytest.approx(0.3, abs=1e-9)
        assert -0.7 - 1e-9 <= pos[1] <= 0.3 + 1e-9

    block_contacts = contacts_of(block, floor)
    assert len(block_contacts) == 4 == counts[frozenset((block, floor))]
    corners = {(round(pos[0], 9), round(pos[1], 9)) for pos, _, _, _, _ in block_contacts}
    assert corners == {(4.5, -0.5), (4.5, 0.5), (5.5, -0.5), (5.5, 0.5)}
    for pos, normal, depth, _, _ in block_contacts:
        assert normal == pytest.approx((0, 0, 1), abs=1e-12)
        assert depth == pytest.approx(0.2, abs=1e-9)

    [(pos, _, depth, _, _)] = contacts_of(probe, ground)
    assert pos == pytest.approx((-1.3, 1.6, 0.0), abs=1e-6)
    assert depth == pytest.approx(0.4, abs=1e-6)


def test_rebuilding_the_data_under_a_mesh_moves_what_the_frame_collides_with():
    scene = Scene()
    data = mesh_data(*grid(cells=4))
    ground = Kavrel.GeomTriMesh(data, scene.space)
    twin = Kavrel.GeomTriMesh(data)  # the same data under a second geom, elsewhere
    twin.setPosition((10, 0, 0))
    ball = scene.sphere(0.5, (0.3, -0.2, 1.0))
    scene.run(2.0)
    assert ball.getPosition()[2] == pytest.approx(0.5, abs=1e-6)

    # Fewer, larger triangles a metre lower.  Pairwise tests see them at once.
    data.build(*grid(cells=1, size=6.0, z=-1.0))
    assert ground.getTriangle(1) == ((-3.0, -3.0, -1.0), (3.0, 3.0, -1.0), (-3.0, 3.0, -1.0))
    assert twin.getTriangle(1) == ((7.0, -3.0, -1.0), (13.0, 3.0, -1.0), (7.0, 3.0, -1.0))
    probe = Kavrel.GeomSphere(None, 0.5)
    probe.setPosition((0.3, -0.2, -0.6))
    [(pos, normal, depth, _, _)] = contacts_of(probe, ground)
    assert pos == pytest.approx((0.3, -0.2, -1.0), abs=1e-12)
    assert normal == pytest.approx((0, 0, 1), abs=1e-12)
    assert depth == pytest.approx(0.1, abs=1e-12)
    assert contacts_of(Kavrel.GeomSphere(None, 0.5), ground) == []  # the old ground is gone

    # The broad phase culls with each geom's bounding box, which the rebuild
    # must have brought up to date: the ball falls onto the new triangles.
    scene.run(2.0)
    x, y, z = ball.getPosition()
    assert z == pytest.approx(-0.5, abs=1e-6)
    assert (x, y) == pytest.approx((0.3, -0.2), abs=1e-9)


def test_a_failed_rebuild_keeps_the_earlier_mesh_in_use(isolated):
    # In a child with the allocator's debug hooks on: were the earlier arrays
    # released or overwritten by the failed build, the engine would read
    # freed or foreign memory here.
    source = "".join(inspect.getsource(part) for part in (grid, mesh_data, Scene))
    here = os.path.dirname(os.path.abspath(__file__))
    code = f"""
import sys
sys.path.insert(0, {here!r})
import frames
{source}
scene = Scene()
data = mesh_data(*grid())
ground = Kavrel.GeomTriMesh(data, scene.space)
ball = scene.sphere(0.5, (0.3, -0.2, 1.0))
scene.run(1.5)
before = ground.getTriangle(5)
try:
    data.build([(0, 0, 5), (1, 0, 5), (0, 1, 5)], [(0, 1, 2), (0, 1, 3)])
except ValueError as error:
    print(repr(str(error)))
print(before == ground.getTriangle(5), ground.getTriangle(31))
scene.run(1.5)
print(ball.getPosition()[2], [len(found) for _, _, found in scene.pairs])
"""
    message, same, resting = isolated(code, "-X", "dev").splitlines()
    assert message == "'Vertex index out of range'"
    assert same == "True ((1.0, 1.0, 0.0), (2.0, 2.0, 0.0), (1.0, 2.0, 0.0))"
    z, counts = resting.split(" ", 1)
    assert float(z) == pytest.approx(0.5, abs=1e-6)
    assert counts == "[1]"

"""The view's scene without a browser: what it draws for each kind and each
overlay, read back from the viser scene it keeps."""

import math

import numpy as np
import pytest
from conftest import step

import Kavrel
from kavrel_view.view import (View, box_edges, convex_mesh, cylinder_mesh, heightfield_mesh, joint_markers, linear,
                              mesh_vertices, quaternion)


@pytest.fixture
def view_of():
    views = []

    def open_view(space, **options):
        views.append(View(space, port=0, **options))
        return views[-1]

    yield open_view
    for view in views:
        view.close()


def drawn_position(view, geom):
    """Where the page has a geom: in its batch (spheres and boxes on
    bodies), or its own node."""
    for batch in view._batches:
        if geom in batch.geoms:
            return tuple(batch.node.batched_positions[batch.geoms.index(geom)])
    return tuple(view._shown[geom].node.position)


def test_every_kind_is_drawn_with_its_pose(view_of):
    space = Kavrel.Space()
    world = Kavrel.World()
    body = Kavrel.Body(world)
    body.setPosition((1, 2, 3))
    sphere = Kavrel.GeomSphere(space, 0.2)
    sphere.setBody(body)
    box = Kavrel.GeomBox(space, (0.1, 0.2, 0.3))
    box.setPosition((0, -1, 0))
    capsule = Kavrel.GeomCCylinder(space, 0.1, 0.5)
    ray = Kavrel.GeomRay(space, 2.0)
    plane = Kavrel.GeomPlane(space, (0, 0, 1), -0.5)
    data = Kavrel.TriMeshData()
    data.build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 1, 2)])
    mesh = Kavrel.GeomTriMesh(data, space)
    transform = Kavrel.GeomTransform(space)
    inner = Kavrel.GeomBox(None, (1, 1, 1))
    transform.setGeom(inner)
    inner.setPosition((0, 0, 0.5))
    cylinder = Kavrel.GeomCylinder(space, 0.2, 0.4)
    field = Kavrel.GeomHeightfield([[0, 1], [1, 0]], space)
    field.setPosition((3, 0, 0))
    hull = Kavrel.GeomConvex([(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)],
                             [(0, 0, -1, 0), (0, -1, 0, 0), (-1, 0, 0, 0), (*[3 ** -0.5] * 3, 3 ** -0.5)],
                             [(0, 2, 1), (0, 1, 3), (0, 3, 2), (1, 2, 3)], space)
    view = view_of(space)
    assert set(view._shown) == {box, capsule, ray, plane, mesh, transform, cylinder, field, hull}
    # each drawn as its shape, not as its bounding box
    for geom in (cylinder, field, hull):
        assert len(view._shown[geom].node.faces) >= 4
    assert drawn_position(view, field) == pytest.approx((3, 0, 0))
    assert [batch.geoms for batch in view._batches] == [[sphere]]
    assert drawn_position(view, sphere) == pytest.approx((1, 2, 3))
    assert drawn_position(view, box) == pytest.approx((0, -1, 0))
    assert drawn_position(view, plane) == pytest.approx((0, 0, -0.5))
    # the transform's geom sits inside it at its offset
    nodes = {name: node for name, node in view.server.scene._handle_from_node_name.items()}
    inner_name = next(name for name in nodes if name.endswith("/inner"))
    assert tuple(nodes[inner_name].position) == pytest.approx((0, 0, 0.5))
    # a moving body moves its geom on the next update; a geom added later appears
    body.setPosition((0, 0, 1))
    late = Kavrel.GeomSphere(space, 0.1)
    view.update()
    assert drawn_position(view, sphere) == pytest.approx((0, 0, 1))
    assert late in view._shown
    # a batched geom takes its colour as any other
    view.colour(sphere, (128, 64, 32))
    assert tuple(view._batches[0].node.batched_colors.reshape(-1, 3)[0]) == tuple(linear([(128, 64, 32)])[0])


def test_a_mesh_is_drawn_in_its_own_frame():
    vertices = [(0, 0, 0), (1, 0, 0), (0, 2, 0), (0, 0, 3)]
    faces = [(0, 1, 2), (0, 2, 3), (0, 3, 1)]
    data = Kavrel.TriMeshData()
    data.build(vertices, faces)
    mesh = Kavrel.GeomTriMesh(data, None)
    mesh.setPosition((5, -1, 2))
    c, s = math.cos(0.7), math.sin(0.7)
    mesh.setRotation((c, -s, 0, s, c, 0, 0, 0, 1))
    local, triangles = mesh_vertices(mesh)
    assert triangles.shape == (3, 3)
    assert local[triangles] == pytest.approx(np.array(vertices, dtype=float)[np.array(faces)], abs=1e-12)


def test_quaternion_of_a_rotation():
    c, s = math.cos(0.3), math.sin(0.3)
    assert quaternion((c, -s, 0, s, c, 0, 0, 0, 1)) == pytest.approx((math.cos(0.15), 0, 0, math.sin(0.15)))


def test_bounding_box_edges():
    edges = box_edges((0, 1, 0, 2, 0, 3))
    lengths = sorted(np.linalg.norm(edges[:, 1] - edges[:, 0], axis=1).round(9))
    assert lengths == [1.0] * 4 + [2.0] * 4 + [3.0] * 4


def test_contacts_are_the_spaces_own(resting, view_of):
    world, space, geoms = resting
    step(world, space, 20)
    view = view_of(space)
    points, normals = view.contact_points()
    # the sphere on the plane and the box's four corners (at most)
    assert 2 <= len(points) <= 9
    assert np.all(np.abs(points[:, 2]) < 0.01)
    assert np.allclose(np.abs(normals[:, 2]), 1.0)
    assert "contacts" not in view._overlays
    view.contacts = True
    assert len(view._overlays["contacts"].points) == len(points)
    view.contacts = False
    assert "contacts" not in view._overlays


def test_joint_anchors_and_axes(view_of):
    world = Kavrel.World()
    space = Kavrel.Space()
    bodies = []
    for x in (0.0, 1.0):
        body = Kavrel.Body(world)
        body.setPosition((x, 0, 1))
        Kavrel.GeomSphere(space, 0.2).setBody(body)
        bodies.append(body)
    hinge = Kavrel.HingeJoint(world)
    hinge.attach(*bodies)
    hinge.setAnchor((0.5, 0, 1))
    hinge.setAxis((0, 1, 0))
    slider = Kavrel.SliderJoint(world)
    slider.attach(bodies[0], None)
    slider.setAxis((0, 0, 1))
    stray = Kavrel.BallJoint(world)  # on no body of the space: not drawn
    assert joint_markers(hinge) == ((0.5, 0, 1), [(0, 1, 0)])
    view = view_of(space, joints=True)
    assert set(view._joints) == {hinge, slider}
    assert len(view._overlays["anchors"].points) == 2
    segments = view._overlays["joints"].points
    assert len(segments) == 2
    del stray


def test_boxes_toggle_draws_each_bounded_geom(resting, view_of):
    _, space, _ = resting
    view = view_of(space, boxes=True)
    assert len(view._overlays["boxes"].points) == 2 * 12  # the plane has none


def test_notebook_and_recording_refusals(resting, view_of):
    _, space, _ = resting
    view = view_of(space)
    assert f'src="{view.url}"' in view._repr_html_()
    with pytest.raises(ValueError, match="gif or an .mp4"):
        view.start_recording("run.avi")
    with pytest.raises(ValueError, match="positive"):
        view.start_recording("run.gif", fps=0)


def test_a_ray_follows_its_start_and_direction(view_of):
    space = Kavrel.Space()
    ray = Kavrel.GeomRay(space, 2.0)
    view = view_of(space)
    ray.set((1, 2, 3), (1, 0, 0))
    view.update()
    node = view._shown[ray].node
    assert tuple(node.position) == pytest.approx((1, 2, 3))
    # the drawn segment runs along +z in its own frame: x in the world
    w, x, y, z = node.wxyz
    assert 2 * (x * z + w * y) == pytest.approx(1.0)


def test_the_geoms_of_spaces_inside_the_space_are_drawn(view_of):
    space = Kavrel.HashSpace()
    ground = Kavrel.GeomPlane(space, (0, 0, 1), 0)
    robot = Kavrel.SimpleSpace(space)
    deeper = Kavrel.SimpleSpace(robot)
    foot = Kavrel.GeomBox(robot, (0.2, 0.2, 0.2))
    view = view_of(space)
    assert set(view._shown) == {ground, foot}
    # A geom added to a space inside is picked up at the next update.
    hand = Kavrel.GeomBox(deeper, (0.1, 0.1, 0.1))
    hand.setPosition((0, 0, 1))
    view.update()
    assert set(view._shown) == {ground, foot, hand}
    assert drawn_position(view, hand) == pytest.approx((0, 0, 1))


def mesh_height(vertices, faces, x, z):
    """The height of the upward faces of a mesh over (x, z)."""
    corners = vertices[faces]
    up = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])[:, 1] > 1e-12
    for a, b, c in corners[up]:
        # (x, z) in the triangle's projection, by its barycentric weights
        m = np.array([[b[0] - a[0], c[0] - a[0]], [b[2] - a[2], c[2] - a[2]]])
        u, v = np.linalg.solve(m, [x - a[0], z - a[2]])
        if u >= -1e-9 and v >= -1e-9 and u + v <= 1 + 1e-9:
            return a[1] + u * (b[1] - a[1]) + v * (c[1] - a[1])
    return None


@pytest.mark.parametrize("wrap, scale", [(False, 1.5), (True, -1.5)])
def test_a_heightfield_is_drawn_as_the_engine_collides_with_it(wrap, scale):
    # its last row and column differ from its first: wrapped, the engine
    # takes the first ones for them
    heights = [[0.3 * math.sin(i + 2 * j) + 0.1 * i for i in range(5)] for j in range(4)]
    field = Kavrel.GeomHeightfield(heights, None, 2.0, 1.5, scale, 0.4, 0.7, wrap)
    vertices, faces = heightfield_mesh(field)
    probe = Kavrel.GeomRay(None, 20.0)
    # points inside the grid and, wrapped, in the tiles beside it
    reach = 2.9 if wrap else 0.95
    for x, z in np.random.default_rng(5).uniform(-reach, reach, (40, 2)) * (1.0, 0.75):
        probe.set((x, 10.0, z), (0, -1, 0))
        (contact,) = Kavrel.collide(field, probe)
        assert mesh_height(vertices, faces, x, z) == pytest.approx(10.0 - contact.getContactGeomParams()[2], abs=1e-9)
    if not wrap:
        # its sides reach down to the engine's lowest height
        assert vertices.min(axis=0) == pytest.approx(np.array(field.getAABB()[0::2]))
        assert vertices.max(axis=0) == pytest.approx(np.array(field.getAABB()[1::2]))


def test_a_cylinder_and_a_hull_are_drawn_as_their_shapes():
    vertices, faces = cylinder_mesh(0.3, 1.2)
    assert vertices.min(axis=0) == pytest.approx((-0.3, -0.3, -0.6))
    assert vertices.max(axis=0) == pytest.approx((0.3, 0.3, 0.6))
    # flat ends: every vertex on the axis' ends or on the side
    radial = np.hypot(vertices[:, 0], vertices[:, 1])
    assert np.all(np.isclose(np.abs(vertices[:, 2]), 0.6) & ((radial < 1e-12) | np.isclose(radial, 0.3)))
    r5, r2 = 5 ** -0.5, 2 ** -0.5
    hull = Kavrel.GeomConvex([(0, 0, 0), (2, 0, 0), (2, 1, 0), (0, 1, 0), (1, 0.5, 1)],
                             [(0, 0, -1, 0), (0, -2 * r5, r5, 0), (r2, 0, r2, 2 * r2), (0, 2 * r5, r5, 2 * r5),
                              (-r2, 0, r2, 0)],
                             [(0, 3, 2, 1), (0, 1, 4), (1, 2, 4), (2, 3, 4), (3, 0, 4)])
    points, triangles = convex_mesh(hull)
    assert len(triangles) == 2 + 4  # the square base in two
    # each triangle faces out: its normal along its face's plane
    corners = points[triangles]
    normals = np.cross(corners[:, 1] - corners[:, 0], corners[:, 2] - corners[:, 0])
    outward = [hull.getPlanes()[f][:3] for f, polygon in enumerate(hull.getPolygons()) for _ in polygon[2:]]
    assert np.all(np.einsum("ij,ij->i", normals, outward) > 0)

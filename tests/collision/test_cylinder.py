"""GeomCylinder: a flat-ended cylinder, radius 0.5 and length 2 here, along z
at the origin, collided with every kind of geom."""
import pytest

import Kavrel

pytestmark = pytest.mark.usefixtures("registry")


def placed(geom, position):
    geom.setPosition(position)
    return geom


def ray():
    r = Kavrel.GeomRay(None, 5)
    r.set((2, 0, 0), (-1, 0, 0))
    return r


def held_sphere():
    sphere = placed(Kavrel.GeomSphere(None, 0.5), (0.9, 0, 0))
    transform = Kavrel.GeomTransform(None)
    transform.setGeom(sphere)
    transform.kept = sphere
    return transform


def floor_mesh():
    data = Kavrel.TriMeshData()
    data.build([(-5, -5, -0.9), (5, -5, -0.9), (0, 5, -0.9)], [(0, 1, 2)])
    mesh = Kavrel.GeomTriMesh(data)
    mesh.kept = data
    return mesh


SIDE, BELOW = (-1, 0, 0), (0, 0, 1)
# Each other kind touching the cylinder 0.1 deep (a ray 1.5 along itself).
PARTNERS = [
    ("sphere", lambda: placed(Kavrel.GeomSphere(None, 0.5), (0.9, 0, 0)), SIDE, 0.1),
    ("box", lambda: placed(Kavrel.GeomBox(None, (1, 1, 1)), (0.9, 0, 0)), SIDE, 0.1),
    ("plane", lambda: Kavrel.GeomPlane(None, (0, 0, 1), -0.9), BELOW, 0.1),
    ("capsule", lambda: placed(Kavrel.GeomCCylinder(None, 0.5, 1), (0.9, 0, 0)), SIDE, 0.1),
    ("cylinder", lambda: placed(Kavrel.GeomCylinder(None, 0.5, 1), (0.9, 0, 0)), SIDE, 0.1),
    ("ray", ray, SIDE, 1.5),
    ("transform", held_sphere, SIDE, 0.1),
    ("mesh", floor_mesh, BELOW, 0.1),
    # The end is flat: a capsule's cap would reach 0.5 further.
    ("sphere at the end", lambda: placed(Kavrel.GeomSphere(None, 0.1), (0, 0, 1.05)), (0, 0, -1), 0.05),
]


@pytest.mark.parametrize("make, normal, depth", [p[1:] for p in PARTNERS], ids=[p[0] for p in PARTNERS])
def test_the_cylinder_collides_with_every_kind(make, normal, depth):
    cylinder = Kavrel.GeomCylinder(None, 0.5, 2)
    other = make()
    contacts = Kavrel.collide(cylinder, other)
    assert contacts
    for contact in contacts:
        _, n, d, g1, g2 = contact.getContactGeomParams()
        assert d == pytest.approx(depth, abs=1e-3)
        assert n == pytest.approx(normal, abs=1e-2)
    # The other way round, the normal turns.
    for contact in Kavrel.collide(other, cylinder):
        assert contact.getContactGeomParams()[1] == pytest.approx([-c for c in normal], abs=1e-2)
    assert Kavrel.collide(placed(Kavrel.GeomCylinder(None, 0.5, 2), (0, 0, 50)), other) == []


def test_a_cylinder_stands_on_its_flat_end():
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    space = Kavrel.Space()
    Kavrel.GeomPlane(space, (0, 0, 1), 0)
    body = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setCylinder(1000, 3, 0.5, 2)
    body.setMass(mass)
    body.setPosition((0, 0, 1.05))
    Kavrel.GeomCylinder(space, 0.5, 2).setBody(body)
    group, surface = Kavrel.JointGroup(), Kavrel.Contact()
    for _ in range(200):
        space.makeContactJoints(world, group, surface)
        world.quickStep(0.01)
        group.empty()
    assert body.getPosition() == pytest.approx((0, 0, 1.0), abs=1e-2)
    assert body.getRotation()[8] == pytest.approx(1.0, abs=1e-6)


@pytest.mark.parametrize("call, message", [
    (lambda: Kavrel.GeomCylinder(None, 0, 1), "radius must be a positive number"),
    (lambda: Kavrel.GeomCylinder(None, 1e-7, 1), "radius must be at least 1e-6"),
    (lambda: Kavrel.GeomCylinder(None, 0.5, float("nan")), "length must be a positive number"),
    (lambda: Kavrel.GeomCylinder().setParams(0.5, -1), "length must be a positive number"),
])
def test_sizes_the_engine_cannot_take_are_refused(call, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        call()


def test_params_and_defaults():
    cylinder = Kavrel.GeomCylinder()
    assert cylinder.getParams() == (0.5, 1.0)
    cylinder.setParams(2, 3)
    assert cylinder.getParams() == (2.0, 3.0)
    assert cylinder.placeable() and not cylinder.isSpace()


# The engine's cylinder against box collider aborted on a box whose side is
# lost to rounding beside its coordinates (the fuzzer's finding).
@pytest.mark.parametrize("box, call", [
    ("Kavrel.GeomBox(None, (0, 0, 0))", "Kavrel.collide(box, cylinder)"),
    ("Kavrel.GeomBox(None, (1, 1, 1e-300))", "Kavrel.collide(cylinder, box)"),
    ("Kavrel.GeomBox(None, (1e-9, 1, 1)); box.setPosition((1e7, 0, 0)); cylinder.setPosition((1e7, 0, 0))",
     "Kavrel.collide(box, cylinder)"),
    ("Kavrel.GeomBox(None, (0, 1, 1)); held = box; box = Kavrel.GeomTransform(space); box.setGeom(held)",
     "space.makeContactJoints(world, group, Kavrel.Contact())"),
])
def test_a_box_too_thin_for_the_cylinder_collider_is_refused(ending, box, call):
    end = ending(f"""
        world, space, group = Kavrel.World(), Kavrel.Space(), Kavrel.JointGroup()
        cylinder = Kavrel.GeomCylinder(space, 0.3, 1)
        cylinder.setBody(Kavrel.Body(world))
        box = {box}
    """, call, state="cylinder.getBody().getNumJoints()", after="""
        box.setPosition((0, 0, 0.4))
        world.quickStep(0.01)
    """)
    assert end.is_refusal(ValueError, "a box this thin cannot be collided with a cylinder"), end

"""Materials: each geom's surface, combined pair by pair in the native pass
by the template's rule; a sliding box slows down as the rule says."""
import math

import pytest

import Kavrel

pytestmark = pytest.mark.usefixtures("registry")

G = 9.81


def material(mu, bounce=0.0):
    contact = Kavrel.Contact()
    contact.setMu(mu)
    contact.setBounce(bounce)
    return contact


def slide(rule, floor_mu=0.2, box_mu=0.8, template_mu=0.0, steps=20, dt=0.01):
    """The box's speed lost per second, sliding at 5 m/s on the floor."""
    world = Kavrel.World()
    world.setGravity((0, 0, -G))
    space = Kavrel.Space()
    floor = Kavrel.GeomPlane(space, (0, 0, 1), 0)
    body = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setBox(100, 1, 1, 1)
    body.setMass(mass)
    body.setPosition((0, 0, 0.5))
    body.setLinearVel((5, 0, 0))
    box = Kavrel.GeomBox(space, (1, 1, 1))
    box.setBody(body)
    if floor_mu is not None:
        floor.setMaterial(material(floor_mu))
    if box_mu is not None:
        box.setMaterial(material(box_mu))
    template = material(template_mu)
    template.setMode(Kavrel.ContactApprox1)  # friction as a fraction of the normal force
    template.setCombine(rule)
    group = Kavrel.JointGroup()
    for _ in range(steps):
        space.makeContactJoints(world, group, template, 4)
        world.step(dt)
        group.empty()
    return (5 - body.getLinearVel()[0]) / (steps * dt)


@pytest.mark.parametrize("rule, mu", [
    (Kavrel.CombineNone, 0.0),  # the template's own
    (Kavrel.CombineMax, 0.8),
    (Kavrel.CombineMin, 0.2),
    (Kavrel.CombineMean, 0.5),
    (Kavrel.CombineGeometricMean, 0.4),
])
def test_a_sliding_box_slows_as_the_rule_says(rule, mu):
    assert slide(rule) == pytest.approx(mu * G, rel=2e-2, abs=1e-6)


def test_a_geom_without_a_material_takes_the_templates():
    assert slide(Kavrel.CombineMax, floor_mu=None, template_mu=0.3) == pytest.approx(0.8 * G, rel=2e-2)
    assert slide(Kavrel.CombineMin, floor_mu=None, template_mu=0.3) == pytest.approx(0.3 * G, rel=2e-2)
    # An infinite friction (the default) stays infinite under the geometric mean.
    assert slide(Kavrel.CombineGeometricMean, box_mu=Kavrel.Infinity, floor_mu=Kavrel.Infinity) == \
        slide(Kavrel.CombineNone, template_mu=Kavrel.Infinity)


def test_a_material_removed_or_of_a_destroyed_geom_counts_no_more():
    space = Kavrel.Space()
    geom = Kavrel.GeomSphere(space, 1)
    geom.setMaterial(material(0.5))
    geom.setMaterial(None)
    del geom  # and one that goes takes its material along
    Kavrel.GeomSphere(space, 1).setMaterial(material(0.5))
    import gc
    gc.collect()


def test_the_bounce_combines_by_the_other_rule():
    world = Kavrel.World()
    world.setGravity((0, 0, -G))
    space = Kavrel.Space()
    floor = Kavrel.GeomPlane(space, (0, 0, 1), 0)
    floor.setMaterial(material(1, bounce=0.9))
    body = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setSphere(100, 0.5)
    body.setMass(mass)
    body.setPosition((0, 0, 0.5))
    body.setLinearVel((0, 0, -2))
    ball = Kavrel.GeomSphere(space, 0.5)
    ball.setBody(body)
    ball.setMaterial(material(1, bounce=0.1))
    template = material(1)
    template.setMode(Kavrel.ContactBounce)
    template.setCombine(Kavrel.CombineNone, Kavrel.CombineMax)
    assert template.getCombine() == (Kavrel.CombineNone, Kavrel.CombineMax)
    group = Kavrel.JointGroup()
    space.makeContactJoints(world, group, template)
    world.step(0.001)
    assert body.getLinearVel()[2] == pytest.approx(1.8, rel=2e-2)


@pytest.mark.parametrize("call, error, message", [
    (lambda: Kavrel.Contact().setCombine(5), ValueError, "combine rule must be"),
    (lambda: Kavrel.Contact().setCombine(0, -1), ValueError, "combine rule must be"),
    (lambda: Kavrel.GeomSphere().setMaterial(5), TypeError, "material"),
])
def test_rules_and_materials_that_are_not_are_refused(call, error, message):
    with pytest.raises(error, match=message):
        call()


def test_a_material_the_engine_cannot_take_is_refused():
    bad = Kavrel.Contact()
    bad.setMu(-1)
    with pytest.raises(ValueError):
        Kavrel.GeomSphere().setMaterial(bad)
    nan = Kavrel.Contact()
    nan.setBounce(math.nan)
    with pytest.raises(ValueError):
        Kavrel.GeomSphere().setMaterial(nan)

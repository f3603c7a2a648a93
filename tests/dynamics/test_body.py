import math

import pytest

import Kavrel
from conftest import engine_frames

# Every method that needs an engine body, with arguments that are valid.
ENGINE_METHODS = [
    ("setPosition", ((1, 2, 3),)), ("getPosition", ()),
    ("setRotation", ((1, 0, 0, 0, 1, 0, 0, 0, 1),)), ("getRotation", ()),
    ("getQuaternion", ()), ("setQuaternion", ((1, 0, 0, 0),)),
    ("setLinearVel", ((1, 2, 3),)), ("getLinearVel", ()),
    ("setAngularVel", ((1, 2, 3),)), ("getAngularVel", ()),
    ("setMass", ("sphere",)), ("getMass", ()),
    ("addForce", ((1, 2, 3),)), ("addTorque", ((1, 2, 3),)),
    ("addRelForce", ((1, 2, 3),)), ("addRelTorque", ((1, 2, 3),)),
    ("addForceAtPos", ((1, 2, 3), (0, 1, 0))), ("addForceAtRelPos", ((1, 2, 3), (0, 1, 0))),
    ("addRelForceAtPos", ((1, 2, 3), (0, 1, 0))), ("addRelForceAtRelPos", ((1, 2, 3), (0, 1, 0))),
    ("getForce", ()), ("getTorque", ()), ("setForce", ((1, 2, 3),)), ("setTorque", ((1, 2, 3),)),
    ("getRelPointPos", ((1, 2, 3),)), ("getRelPointVel", ((1, 2, 3),)),
    ("getPointVel", ((1, 2, 3),)), ("getPosRelPoint", ((1, 2, 3),)),
    ("vectorToWorld", ((1, 2, 3),)), ("vectorFromWorld", ((1, 2, 3),)),
    ("enable", ()), ("disable", ()), ("isEnabled", ()),
    ("setFiniteRotationMode", (1,)), ("getFiniteRotationMode", ()),
    ("setFiniteRotationAxis", ((0, 0, 1),)), ("getFiniteRotationAxis", ()),
    ("getNumJoints", ()), ("setGravityMode", (0,)), ("getGravityMode", ()),
]


def test_the_table_covers_every_method():
    public = {name for name in dir(Kavrel.Body) if not name.startswith("_")}
    assert public == {name for name, _ in ENGINE_METHODS}


def test_a_new_body(body):
    assert body.isEnabled() == 1
    assert body.getPosition() == (0.0, 0.0, 0.0)
    assert body.getRotation() == (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
    assert body.getQuaternion() == (1.0, 0.0, 0.0, 0.0)
    assert (body.getNumJoints(), body.getGravityMode(), body.getFiniteRotationMode()) == (0, 1, 0)
    assert body.getMass().mass == 1.0


@pytest.mark.parametrize("name, args", ENGINE_METHODS)
def test_a_body_without_engine_body_refuses_every_method(isolated, name, args):
    out = isolated(f"""
        args = {args!r}
        if args == ("sphere",):
            args = (Kavrel.Mass(),)
            args[0].setSphere(1, 1)
        for body in (Kavrel.environment, Kavrel.Body(None)):
            try:
                body.{name}(*args)
            except ValueError as e:
                print(e)
        Kavrel.environment.tag = "still works"
        print(Kavrel.environment.tag)
    """)
    message = "this Body has no engine body (it was created with None, or its World is gone)"
    assert out.splitlines() == [message, message, "still works"]


def test_body_none_has_attributes_and_no_world():
    b = Kavrel.Body(None)
    b.x = 3
    assert b.x == 3


def test_constructor_arguments():
    with pytest.raises(TypeError):
        Kavrel.Body()
    with pytest.raises(TypeError):
        Kavrel.Body(Kavrel.World(), Kavrel.World())
    with pytest.raises(TypeError) as info:
        Kavrel.Body("w")
    assert str(info.value) == "Argument 'world' has incorrect type (expected Kavrel.World, got str)"


def test_user_attributes(body):
    body.label = "crate"
    assert body.label == "crate"
    del body.label
    assert not hasattr(body, "label")
    with pytest.raises(AttributeError, match="^Body object has no attribute 'label'$"):
        del body.label


@pytest.mark.parametrize("lookup, hook", [
    (lambda b: b.never_set, "__getattr__"),
    (lambda b: delattr(b, "never_set"), "__delattr__"),
])
def test_a_missing_user_attribute(body, lookup, hook):
    with pytest.raises(AttributeError) as info:
        lookup(body)
    assert str(info.value) == "Body object has no attribute 'never_set'"
    assert engine_frames(info.value) == [("body", f"Kavrel.Body.{hook}")]
    caught = info.value.__context__
    assert isinstance(caught, KeyError)
    assert engine_frames(caught) == [("body", f"Kavrel.{hook}")]


def test_an_attribute_named_like_a_method(body):
    body.getPosition = 5
    assert callable(body.getPosition)
    assert Kavrel.Body.__getattr__(body, "getPosition") == 5
    del body.getPosition
    with pytest.raises(AttributeError):
        del body.getPosition


class Tagged(Kavrel.Body):
    @property
    def tag(self):
        raise AttributeError("no tag yet")

    @property
    def broken(self):
        raise RuntimeError("broken")


def test_a_subclass_reaches_user_attributes_after_its_own_lookup(world):
    b = Tagged(world)
    b.tag = "crate"             # a property without a setter: stored as a user attribute
    assert b.tag == "crate"
    b.broken = 1
    with pytest.raises(RuntimeError, match="broken"):
        b.broken                # only AttributeError falls through to the user attributes


def test_a_failed_lookup_leaves_no_handled_exception(body):
    import sys
    with pytest.raises(AttributeError):
        body.missing
    assert sys.exc_info() == (None, None, None)


def test_get_mass_is_a_new_copy(body):
    m = body.getMass()
    assert m is not body.getMass()
    m.adjust(10)
    assert body.getMass().mass == 1.0


def test_set_mass(body):
    m = Kavrel.Mass()
    m.setBox(1, 1, 2, 3)
    body.setMass(m)
    m.adjust(1)
    assert body.getMass().mass == 6.0
    assert body.getMass().I == ((6.5, 0.0, 0.0), (0.0, 5.0, 0.0), (0.0, 0.0, 2.5))


def test_failed_conversions_change_nothing(body):
    with pytest.raises(IndexError):
        body.setPosition((1, 2))
    with pytest.raises(TypeError):
        body.addForceAtPos((1, 0, 0), "abc")
    assert body.getPosition() == (0.0, 0.0, 0.0)
    assert body.getForce() == (0.0, 0.0, 0.0)


@pytest.mark.parametrize("mode, stored, falls", [(0, 0, False), (2, 1, True), (1, 1, True)])
def test_gravity_mode(world, body, mode, stored, falls):
    world.setGravity((0, 0, -9.81))
    body.setGravityMode(mode)
    assert body.getGravityMode() == stored
    world.quickStep(0.1)
    assert (body.getPosition()[2] < 0) is falls


def test_a_disabled_body_stays_where_it_is_until_enabled(world, body):
    world.setGravity((0, 0, -9.81))
    body.disable()
    world.step(0.1)
    assert (body.isEnabled(), body.getPosition()) == (0, (0.0, 0.0, 0.0))
    body.enable()
    world.step(0.1)
    assert body.isEnabled() == 1 and body.getPosition()[2] < 0


@pytest.mark.parametrize("speed, disabled", [(0.0, True), (1.0, False)])
def test_auto_disable_rests_a_body_that_stays_still(registry, speed, disabled):
    # A body resting on the floor for the world's number of steps is
    # disabled; one sliding over it is not (a free body never is, mid-air).
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setAutoDisableFlag(1)
    world.setAutoDisableSteps(5)
    space, group, surface = Kavrel.Space(), Kavrel.JointGroup(), Kavrel.Contact()
    surface.setMu(0)
    Kavrel.GeomPlane(space, (0, 0, 1), 0)
    body = Kavrel.Body(world)  # takes the world's auto-disable settings
    mass = Kavrel.Mass()
    mass.setSphere(1, 0.5)
    body.setMass(mass)
    body.setPosition((0, 0, 0.5))
    Kavrel.GeomSphere(space, 0.5).setBody(body)
    body.setLinearVel((speed, 0, 0))
    for _ in range(10):
        space.makeContactJoints(world, group, surface)
        world.quickStep(0.01)
        group.empty()
    assert body.isEnabled() == (0 if disabled else 1)
    assert body.getPosition()[0] == pytest.approx(speed * 0.1)


def test_orientation_is_normalised_by_the_engine(body):
    body.setQuaternion((2, 0, 0, 0))
    assert body.getQuaternion() == (1.0, 0.0, 0.0, 0.0)
    body.setQuaternion((1e-300, 1e-300, 0, 0))
    assert body.getQuaternion() == pytest.approx((math.sqrt(0.5), math.sqrt(0.5), 0, 0))
    body.setRotation((2, 0, 0, 0, 3, 0, 0, 0, 0))
    assert body.getRotation() == (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
    c, s = math.cos(0.3), math.sin(0.3)
    body.setRotation((c, -s, 0, s, c, 0, 0, 0, 1))
    assert body.getQuaternion() == pytest.approx((math.cos(0.15), 0, 0, math.sin(0.15)))
    assert type(body.getRotation()) is tuple and len(body.getRotation()) == 9


def test_points_and_vectors(body):
    body.setPosition((1, 0, 0))
    body.setRotation((0, -1, 0, 1, 0, 0, 0, 0, 1))
    body.setAngularVel((0, 0, 2))
    assert body.getRelPointPos((1, 0, 0)) == pytest.approx((1, 1, 0))
    assert body.getPosRelPoint((1, 1, 0)) == pytest.approx((1, 0, 0))
    assert body.getRelPointVel((1, 0, 0)) == pytest.approx((-2, 0, 0))
    assert body.getPointVel((1, 1, 0)) == pytest.approx((-2, 0, 0))
    assert body.vectorFromWorld(body.vectorToWorld((1, 2, 3))) == pytest.approx((1, 2, 3))


def test_forces_accumulate_until_the_step(world, body):
    body.addRelForce((1, 0, 0))
    body.addForceAtRelPos((0, 1, 0), (1, 0, 0))
    assert body.getForce() == (1.0, 1.0, 0.0)
    assert body.getTorque() == (0.0, 0.0, 1.0)
    body.setForce((0, 0, 0))
    body.setTorque((0, 0, 0))
    body.addRelTorque((0, 0, 2))
    world.step(0.5)
    assert body.getAngularVel() == pytest.approx((0, 0, 1))
    assert body.getTorque() == (0.0, 0.0, 0.0)


def test_finite_rotation(world, body):
    body.setFiniteRotationMode(1)
    body.setFiniteRotationAxis((0, 0, 2))
    assert body.getFiniteRotationMode() == 1
    assert body.getFiniteRotationAxis() == pytest.approx((0, 0, 1))
    body.setAngularVel((0, 0, math.pi))
    world.step(0.5)
    assert body.getQuaternion() == pytest.approx((math.cos(math.pi / 4), 0, 0, math.sin(math.pi / 4)))


NAN, INF = float("nan"), float("inf")

# Values the engine cannot take: (set-up, the refused call, its message).
# The call raises ValueError and the body keeps its state.
SPHERE = "m = Kavrel.Mass(); m.setSphere(1, 1)"
REFUSED = [
    ("", "b.setQuaternion((0, 0, 0, 0))", "q is not a rotation"),
    ("", "b.setQuaternion((nan, 0, 0, 0))", "q is not a rotation"),
    ("", "b.setQuaternion((inf, 0, 0, 0))", "q is not a rotation"),
    ("", "b.setRotation((0,) * 9)", "R is not a rotation"),
    ("", "b.setRotation((1, 0, 0, 0, 1, 0, nan, 0, 0))", "R is not a rotation"),
    ("", "b.setRotation((inf, 0, 0, 0, 1, 0, 0, 0, 1))", "R is not a rotation"),
    ("", "b.setRotation((1, 0, 0, 2, 0, 0, 0, 0, 1))", "R is not a rotation"),
    ("", "b.setRotation((0, 1e-300, 1e-300, 1e-300, -1e300, -1e300, 1, 0, 0))", "R is not a rotation"),
    ("", "b.setRotation((1, 0, 0, 0, 0, 0, 0, 0, 1))", "R is not a rotation"),
    ("", "b.setFiniteRotationAxis((nan, 0, 1))", "the finite rotation axis must be finite"),
    ("m = Kavrel.Mass()", "b.setMass(m)", "mass must be > 0"),
    ("m = Kavrel.Mass(); m.setSphere(-1, 1)", "b.setMass(m)", "mass must be > 0"),
    ("m = Kavrel.Mass(); m.setBox(1, 0, 1, 1)", "b.setMass(m)", "mass must be > 0"),
    ("m = Kavrel.Mass(); m.setParameters(1e-309, 0, 0, 0, 0.3, 0.3, 0.3, 0, 0, 0)", "b.setMass(m)",
     "mass must be at least 1e-100"),
    (SPHERE + "; m.translate((1, 0, 0))", "b.setMass(m)", "the centre of mass must be at the body origin"),
    ("m = Kavrel.Mass(); m.setParameters(1, 0, 0, 0, 1, 1, -1, 0, 0, 0)", "b.setMass(m)",
     "inertia must be positive definite"),
    ("m = Kavrel.Mass(); m.setParameters(1, 0, 0, 0, 1, 1, 1, 2, 0, 0)", "b.setMass(m)",
     "inertia must be positive definite"),
    ("m = Kavrel.Mass(); m.setParameters(nan, 0, 0, 0, 1, 1, 1, 0, 0, 0)", "b.setMass(m)",
     "mass parameters must be finite"),
    ("m = Kavrel.Mass(); m.setParameters(1, 0, 0, 0, inf, 1, 1, 0, 0, 0)", "b.setMass(m)",
     "mass parameters must be finite"),
    ("m = Kavrel.Mass(); m.setParameters(1, 0, 0, 0, 1e-103, 1e-103, 1e-103, 0, 0, 0)", "b.setMass(m)",
     "inertia must lie between 1e-100 and 1e100"),
    ("m = Kavrel.Mass(); m.setSphere(1e300, 1)", "b.setMass(m)", "inertia must lie between 1e-100 and 1e100"),
    ("m = Kavrel.Mass(); m.setParameters(1, 0, 0, 0, 1e40, 1e-40, 1e40, 0, 0, 0)", "b.setMass(m)",
     "inertia is too ill-conditioned"),
    ("m = Kavrel.Mass(); m.setParameters(1, 0, 0, 0, 1e99, 1e99, 1e99, 0, 0, 0); b.setMass(m);"
     "b.setAngularVel((1e30, 1, 1))", "w.step(0.01)", "cannot step: a body would spin too fast"),
    ("b.setAngularVel((nan, 0, 0))", "w.step(0.01)", "cannot step: a body's angular velocity or torque is not finite"),
    ("b.setAngularVel((inf, 0, 0))", "w.quickStep(0.01)",
     "cannot step: a body's angular velocity or torque is not finite"),
    ("b.addTorque((0, inf, 0))", "w.step(0.01)", "cannot step: a body's angular velocity or torque is not finite"),
    ("b.addForceAtPos((1e300, 0, 0), (0, 1e300, 0))", "w.step(0.01)",
     "cannot step: a body's angular velocity or torque is not finite"),
    ("b.setAngularVel((1e300, 1e300, 0))", "w.step(0.01)", "cannot step: a body would spin too fast"),
    ("b.setFiniteRotationMode(1); b.setAngularVel((1e300, 0, 0))", "w.step(0.01)",
     "cannot step: a body would spin too fast"),
    ("m = Kavrel.Mass(); m.setParameters(1, 0, 0, 0, 1e-99, 1e-99, 1e-99, 0, 0, 0); b.setMass(m);"
     "b.addTorque((0, 0, 1e10))", "w.step(0.01)", "cannot step: a body would spin too fast"),
    ("b.setAngularVel((1e200, 0, 0))", "w.step(1e-100)", "cannot step: a body would spin too fast"),
    ("b.setAngularVel((1e150, 0, 0))", "w.quickStep(1e-300)", "cannot step: a body would spin too fast"),
    # Past the quick check's bounds (a state of 1e20, a step of 1, a gravity
    # of 1e100, inertia norms of 1e20), each refused by the full check.
    ("b.setAngularVel((1e50, 0, 0))", "w.step(1)", "cannot step: a body would spin too fast"),
    ("b.setLinearVel((2e150, 0, 0))", "w.quickStep(1)", "cannot step: a body would move beyond 1e150"),
    ("w.setGravity((0, 0, -1e151))", "w.quickStep(1)", "cannot step: a body would move beyond 1e150"),
    ("m = Kavrel.Mass(); m.setParameters(1, 0, 0, 0, 1e99, 1e99, 1e99, 0, 0, 0); b.setMass(m);"
     "b.setAngularVel((1e10, 0, 0))", "w.step(0.01)", "cannot step: a body would spin too fast"),
]


@pytest.mark.parametrize("setup, call, message", REFUSED)
def test_values_the_engine_cannot_take_are_refused(ending, setup, call, message):
    end = ending(f"""
        nan, inf = float("nan"), float("inf")
        w = Kavrel.World()
        b = Kavrel.Body(w)
        b.setPosition((1, 2, 3))
        {setup}
    """, call, state="b.getPosition(), b.getQuaternion(), b.getAngularVel(), str(b.getMass())", after="""
        b.setAngularVel((0, 0, 0)); b.setTorque((0, 0, 0)); b.setForce((0, 0, 0))
        w.step(0.01)
    """)
    assert end.error == "ValueError" and end.message.startswith(message) and end.unchanged, end


def test_extreme_values_the_engine_can_take(world, body):
    body.setQuaternion((1e300, 0, 0, 1e300))
    assert body.getQuaternion() == pytest.approx((math.sqrt(0.5), 0, 0, math.sqrt(0.5)))
    body.setFiniteRotationAxis((1e-320, 0, 0))
    assert body.getFiniteRotationAxis() == (1.0, 0.0, 0.0)



def test_extreme_steps_the_engine_can_take(isolated):
    out = isolated("""
        import math
        w = Kavrel.World()
        b = Kavrel.Body(w)
        b.setLinearVel((float("nan"), 0, 0))
        w.step(1e-300)
        m = Kavrel.Mass()
        m.setParameters(1e300, 0, 0, 0, 1e99, 1e99, 1e99, 0, 0, 0)
        b.setMass(m)
        w.quickStep(0.01)
        print(math.isnan(b.getPosition()[0]), b.getQuaternion(), b.getMass().mass)
    """)
    assert out.split(maxsplit=1) == ["True", "(1.0, 0.0, 0.0, 0.0) 1e+300\n"]


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_degenerate_values_never_end_the_process(isolated, seed):
    out = isolated(f"""
        import random
        random.seed({seed})
        values = [0.0, -0.0, 1.0, -1.0, 1e-320, 1e-300, 1e-150, 1e-50, 1e-110, 1e-20, 1e20, 1e30,
                  1e50, 1e70, 1e99, 1e110, 1e150, 1e300, -1e300,
                  float("nan"), float("inf"), -float("inf"), 1.7976931348623157e308]
        pick = lambda n: tuple(random.choice(values) for _ in range(n))
        w = Kavrel.World()
        bodies = [Kavrel.Body(w) for _ in range(3)]
        calls = [
            lambda b: b.setPosition(pick(3)), lambda b: b.setLinearVel(pick(3)),
            lambda b: b.setAngularVel(pick(3)), lambda b: b.addForce(pick(3)),
            lambda b: b.addTorque(pick(3)), lambda b: b.addRelTorque(pick(3)),
            lambda b: b.addForceAtPos(pick(3), pick(3)), lambda b: b.addRelForceAtRelPos(pick(3), pick(3)),
            lambda b: b.setQuaternion(pick(4)), lambda b: b.setRotation(pick(9)),
            lambda b: b.setFiniteRotationAxis(pick(3)),
            lambda b: b.setFiniteRotationMode(random.choice([0, 1])),
            lambda b: b.setMass(mass()),
            lambda b: b.getRelPointVel(pick(3)), lambda b: b.vectorFromWorld(pick(3)),
        ]
        def mass():
            m = Kavrel.Mass()
            random.choice([lambda: m.setSphere(*pick(2)), lambda: m.setBox(*pick(4)),
                           lambda: m.setParameters(*pick(10)),
                           lambda: m.setCappedCylinder(pick(1)[0], 3, *pick(2))])()
            if random.random() < 0.3:
                m.adjust(pick(1)[0])
            return m
        refused = 0
        for i in range(3000):
            body = random.choice(bodies)
            try:
                random.choice(calls)(body)
                if i % 3 == 0:
                    random.choice([w.step, w.quickStep])(random.choice(values + [0.01] * 10))
            except ValueError:
                refused += 1
            if i % 50 == 0:
                for b in bodies:
                    b.setPosition((0, 0, 0)); b.setAngularVel((0, 0, 0)); b.setTorque((0, 0, 0))
                    b.setQuaternion((1, 0, 0, 0)); b.setLinearVel((0, 0, 0)); b.setForce((0, 0, 0))
        print("ok", refused > 0)
    """)
    assert out.split() == ["ok", "True"]

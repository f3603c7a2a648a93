import pytest

import Kavrel
from conftest import engine_frames, message_of

DEFAULTS = [
    ("getGravity", (0.0, 0.0, 0.0)),
    ("getERP", 0.2),
    ("getCFM", 1e-10),
    ("getQuickStepNumIterations", 20),
    ("getContactMaxCorrectingVel", Kavrel.Infinity),
    ("getContactSurfaceLayer", 0.0),
    ("getAutoDisableFlag", 0),
    ("getAutoDisableLinearThreshold", 0.01),
    ("getAutoDisableAngularThreshold", 0.01),
    ("getAutoDisableSteps", 10),
    ("getAutoDisableTime", 0.0),
]


def test_a_new_world_has_the_documented_defaults(world):
    for name, expected in DEFAULTS:
        assert getattr(world, name)() == pytest.approx(expected, rel=1e-12), name
    assert type(world.getQuickStepNumIterations()) is int


@pytest.mark.parametrize("setter, value, getter, expected", [
    ("setGravity", [0, -9.81, 0, 99], "getGravity", (0.0, -9.81, 0.0)),
    ("setERP", 0.5, "getERP", 0.5),
    ("setCFM", 1e-5, "getCFM", 1e-5),
    ("setQuickStepNumIterations", 7.9, "getQuickStepNumIterations", 7),
    ("setContactMaxCorrectingVel", 3.5, "getContactMaxCorrectingVel", 3.5),
    ("setContactSurfaceLayer", 0.001, "getContactSurfaceLayer", 0.001),
    ("setAutoDisableFlag", 5, "getAutoDisableFlag", 1),
    ("setAutoDisableFlag", 0.5, "getAutoDisableFlag", 0),
    ("setAutoDisableLinearThreshold", -0.5, "getAutoDisableLinearThreshold", 0.5),
    ("setAutoDisableAngularThreshold", 0.25, "getAutoDisableAngularThreshold", 0.25),
    ("setAutoDisableSteps", 3, "getAutoDisableSteps", 3),
    ("setAutoDisableTime", 1.5, "getAutoDisableTime", 1.5),
])
def test_setters_and_getters(world, setter, value, getter, expected):
    assert getattr(world, setter)(value) is None
    assert getattr(world, getter)() == pytest.approx(expected)


def test_impulse_to_force(world):
    assert world.impulseToForce(0.01, (1, 2, 3)) == pytest.approx((100.0, 200.0, 300.0))
    with pytest.raises(TypeError) as info:
        world.impulseToForce("x", (1, 2, 3))
    assert engine_frames(info.value) == [("world", "Kavrel.World.impulseToForce")]


def test_a_short_gravity_changes_nothing(world):
    world.setGravity((1, 2, 3))
    with pytest.raises(IndexError):
        world.setGravity((0, -9.81))
    assert world.getGravity() == (1.0, 2.0, 3.0)


def test_world_takes_no_arguments():
    expected = message_of(Kavrel.Mass, 1)[1].replace("Mass", "World")
    assert message_of(Kavrel.World, 1) == (TypeError, expected)
    with pytest.raises(TypeError):
        Kavrel.World(gravity=1)


def test_world_has_no_user_attributes(world):
    with pytest.raises(AttributeError):
        world.foo = 1


@pytest.mark.parametrize("stepper", ["step", "quickStep"])
@pytest.mark.parametrize("stepsize, message", [
    (0, "stepsize must be > 0"),
    (-0.01, "stepsize must be > 0"),
    ("nan", "stepsize must be > 0"),
    ("inf", "stepsize must be finite"),
    (1e-320, "stepsize is too small"),
])
def test_steps_that_the_engine_refuses(ending, stepper, stepsize, message):
    end = ending("""
        w = Kavrel.World()
        w.setGravity((0, 0, -10))
        b = Kavrel.Body(w)
    """, f"w.{stepper}(float({stepsize!r}))", state="b.getPosition(), b.getLinearVel()")
    assert (end.error, end.message, end.unchanged) == ("ValueError", message, True)


@pytest.mark.parametrize("stepper", ["step", "quickStep"])
def test_free_fall_follows_v_equals_g_t(world, body, stepper):
    world.setGravity((0, 0, -9.81))
    for _ in range(100):
        getattr(world, stepper)(0.01)
    assert body.getLinearVel() == pytest.approx((0.0, 0.0, -9.81), abs=1e-9)
    # Semi-implicit Euler: z = -g dt^2 n (n + 1) / 2.
    assert body.getPosition()[2] == pytest.approx(-9.81 * 0.01 ** 2 * 100 * 101 / 2, abs=1e-9)


def test_a_constant_force_gives_f_over_m(world, body):
    mass = Kavrel.Mass()
    mass.setSphere(1, 1)
    mass.adjust(4)
    body.setMass(mass)
    for _ in range(50):
        body.addForce((2, 0, -6))
        world.quickStep(0.02)
    assert body.getLinearVel() == pytest.approx((0.5, 0.0, -1.5), abs=1e-9)
    assert body.getForce() == (0.0, 0.0, 0.0)


def test_a_negative_iteration_count_is_refused(world):
    # The engine reads the count as unsigned: -1 would be 2**32 iterations.
    with pytest.raises(ValueError, match="^num must not be negative$"):
        world.setQuickStepNumIterations(-1)
    assert world.getQuickStepNumIterations() == 20
    world.setQuickStepNumIterations(0)
    assert world.getQuickStepNumIterations() == 0


# Every parameter setter refuses NaN before the engine sees it; the value
# stays what it was.
@pytest.mark.parametrize("setter, getter, message", [
    ("setERP", "getERP", "erp must be between 0 and 1"),
    ("setCFM", "getCFM", "cfm must be finite, at least 1e-15 and at most 1e100"),
    ("setContactSurfaceLayer", "getContactSurfaceLayer", "depth must be finite and within +-1e100"),
    ("setContactMaxCorrectingVel", "getContactMaxCorrectingVel", "vel must not be NaN"),
    ("setAutoDisableLinearThreshold", "getAutoDisableLinearThreshold", "threshold must not be NaN"),
    ("setAutoDisableAngularThreshold", "getAutoDisableAngularThreshold", "threshold must not be NaN"),
    ("setAutoDisableTime", "getAutoDisableTime", "time must not be NaN"),
])
def test_parameter_setters_refuse_nan(world, setter, getter, message):
    before = getattr(world, getter)()
    with pytest.raises(ValueError) as info:
        getattr(world, setter)(float("nan"))
    assert str(info.value) == message
    assert engine_frames(info.value) == [("world", "Kavrel.World." + setter)]
    assert getattr(world, getter)() == before


def test_the_correcting_velocity_and_thresholds_take_any_number_but_nan(world):
    world.setContactMaxCorrectingVel(float("inf"))
    assert world.getContactMaxCorrectingVel() == float("inf")
    world.setAutoDisableTime(-1.0)
    assert world.getAutoDisableTime() == -1.0

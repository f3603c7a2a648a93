"""Joint groups, the joint base and the joint kinds: construction, the
methods of each kind, parameters, attachment and force feedback."""

import gc
import sys

import pytest

import Kavrel
from conftest import KINDS, engine_frames

@pytest.mark.parametrize("cls", KINDS)
def test_construction_in_and_outside_a_group(world, cls):
    registered = []

    class Group(Kavrel.JointGroup):
        def _addjoint(self, j):
            registered.append(j)
            super()._addjoint(j)

    group = Group()
    inside = cls(world, jointgroup=group)
    assert registered == [inside]
    assert type(cls(world)) is cls and type(cls(world, None)) is cls
    with pytest.raises(TypeError, match=r"^Argument 'world' has incorrect type \(expected Kavrel.World, got NoneType\)$") as info:
        cls(None)
    assert engine_frames(info.value) == [("joints", f"Kavrel.{cls.__name__}.__new__")]
    with pytest.raises(TypeError, match="^Cannot convert int to Kavrel.JointGroup$"):
        cls(world, 5)


def test_the_base_class_cannot_be_used(world):
    with pytest.raises(NotImplementedError, match=r"^The Joint base class can't be used directly\.$") as info:
        Kavrel.Joint(world, 1, key=2)
    assert engine_frames(info.value) == [("joints", "Kavrel.Joint.__init__")]
    bare = Kavrel.Joint.__new__(Kavrel.Joint, "anything")
    assert bare.getBody(0) is None
    for call in (lambda: bare.attach(None, None), bare.getFeedback, lambda: bare.setFeedback(1)):
        with pytest.raises(ValueError, match="no engine joint"):
            call()
    bare.setFeedback(0)


@pytest.mark.parametrize("cls, setter, value, getter, expected", [
    (Kavrel.BallJoint, "setAnchor", (1, 2, 3, 4), "getAnchor", (1.0, 2.0, 3.0)),
    (Kavrel.HingeJoint, "setAnchor", [0.5, 0, 1], "getAnchor", (0.5, 0.0, 1.0)),
    (Kavrel.HingeJoint, "setAxis", (0, 0, 2), "getAxis", (0.0, 0.0, 1.0)),
    (Kavrel.HingeJoint, "setAxis", (0, 0, 0), "getAxis", (1.0, 0.0, 0.0)),
    (Kavrel.SliderJoint, "setAxis", (0, 3, 0), "getAxis", (0.0, 1.0, 0.0)),
    (Kavrel.SliderJoint, "setAxis", (0, 0, 0), "getAxis", (1.0, 0.0, 0.0)),
    (Kavrel.UniversalJoint, "setAnchor", (1, 2, 3), "getAnchor", (1.0, 2.0, 3.0)),
    (Kavrel.UniversalJoint, "setAxis1", (0, 0, 1e300), "getAxis1", (0.0, 0.0, 1.0)),
    (Kavrel.UniversalJoint, "setAxis2", (0, 0, 0), "getAxis2", (1.0, 0.0, 0.0)),
    (Kavrel.Hinge2Joint, "setAnchor", (1, 0, 1), "getAnchor", (1.0, 0.0, 1.0)),
    (Kavrel.Hinge2Joint, "setAxis1", (1, 0, 0), "getAxis1", (1.0, 0.0, 0.0)),
    (Kavrel.Hinge2Joint, "setAxis2", (1e-300, 0, 1e-300), "getAxis2", (0.5 ** 0.5, 0.0, 0.5 ** 0.5)),
])
def test_anchors_and_axes(attached, cls, setter, value, getter, expected):
    joint = attached(cls)
    assert getattr(joint, setter)(value) is None
    result = getattr(joint, getter)()
    assert type(result) is tuple and len(result) == 3
    assert result == pytest.approx(expected)


@pytest.mark.parametrize("cls, param, value, reads", [
    (Kavrel.HingeJoint, Kavrel.ParamLoStop, -0.5, -0.5),
    (Kavrel.HingeJoint, Kavrel.ParamFMax, 3, 3.0),
    (Kavrel.HingeJoint, Kavrel.ParamStopCFM, 1e-3, 1e-3),
    (Kavrel.HingeJoint, Kavrel.ParamLoStop2, -0.5, 0.0),
    (Kavrel.SliderJoint, Kavrel.paramHiStop, 0.25, 0.25),
    (Kavrel.UniversalJoint, Kavrel.ParamVel2, 1.5, 1.5),
    (Kavrel.Hinge2Joint, Kavrel.ParamSuspensionERP, 0.4, 0.4),
    (Kavrel.Hinge2Joint, Kavrel.ParamSuspensionCFM2, 0.4, 0.0),
    (Kavrel.Hinge2Joint, Kavrel.ParamFMax2, 7, 7.0),
    (Kavrel.AMotor, 0x202, 2.0, 2.0),
    (Kavrel.AMotor, Kavrel.ParamBounce2, 0.5, 0.5),
    (Kavrel.HingeJoint, 11, 5.0, 0.0),       # a number the module does not publish
    (Kavrel.HingeJoint, 0xFF, 5.0, 0.0),
])
def test_parameters_in_the_module_numbering(attached, cls, param, value, reads):
    joint = attached(cls)
    assert joint.setParam(param, value) is None
    assert joint.getParam(param) == reads
    assert type(joint.getParam(param)) is float


def test_parameters_do_not_spill_into_their_neighbours(attached):
    hinge = attached(Kavrel.HingeJoint)
    hinge.setParam(Kavrel.ParamFMax, 9)
    names = ["LoStop", "HiStop", "Vel", "FudgeFactor", "Bounce", "CFM", "StopERP", "StopCFM"]
    before = {name: hinge.getParam(getattr(Kavrel, "Param" + name)) for name in names}
    hinge.setParam(Kavrel.ParamVel, 2)
    after = {name: hinge.getParam(getattr(Kavrel, "Param" + name)) for name in names}
    assert after == dict(before, Vel=2.0)
    assert hinge.getParam(Kavrel.ParamFMax) == 9.0


def test_angular_motor_numbers_beyond_its_axes(attached):
    motor = attached(Kavrel.AMotor)
    motor.setParam(0x302, 4.0)           # axis 2, as the numbers from 0x300 up
    assert motor.getParam(0x202) == 4.0
    motor.setParam(-0x100 + 2, 3.0)      # a negative number is axis 0
    assert motor.getParam(Kavrel.ParamVel) == 3.0


def test_parameter_conversions(attached):
    hinge = attached(Kavrel.HingeJoint)
    with pytest.raises(TypeError) as info:
        hinge.setParam("0", 1.0)
    assert engine_frames(info.value) == [("joints", "Kavrel.HingeJoint.setParam")]
    with pytest.raises(TypeError):
        hinge.setParam(Kavrel.ParamVel, "fast")
    assert hinge.getParam(Kavrel.ParamVel) == 0.0
    ball = attached(Kavrel.BallJoint)
    assert ball.setParam(None, None) is None and ball.getParam("x") == 0.0


def test_attach_and_get_body(world, two_bodies):
    first, second = two_bodies
    joint = Kavrel.HingeJoint(world)
    assert joint.getBody(0) is None and joint.getBody(1) is None
    joint.attach(first, Kavrel.environment)
    assert first.getNumJoints() == 1
    assert joint.getBody(0.0) is first and joint.getBody(True) is Kavrel.environment
    for index in (2, -1, "0"):
        with pytest.raises(IndexError) as info:
            joint.getBody(index)
        assert info.value.args == ()
    with pytest.raises(TypeError, match=r"^Argument 'Body1' has incorrect type \(expected Kavrel.Body, got int\)$"):
        joint.attach(1, second)
    assert joint.getBody(0) is first
    joint.attach(Body2=first, Body1=None)
    assert joint.getBody(0) is None and joint.getBody(1) is first
    joint.attach(None, None)
    assert first.getNumJoints() == 0


def test_feedback(world, two_bodies):
    world.setGravity((0, 0, -10))
    first, _ = two_bodies
    joint = Kavrel.BallJoint(world)
    joint.attach(first, None)
    joint.setAnchor((0, 0, 1))
    assert joint.getFeedback() is None
    joint.setFeedback(0)
    assert joint.setFeedback() is None
    assert joint.getFeedback() == ((0.0, 0.0, 0.0),) * 4
    world.step(0.01)
    force = joint.getFeedback()[0]
    joint.setFeedback(True)              # the same buffer stays
    assert joint.getFeedback()[0] == force
    joint.setFeedback([])
    assert joint.getFeedback() is None


def test_empty_tells_every_wrapper_in_order(world, two_bodies):
    told = []

    class Noted(Kavrel.HingeJoint):
        def _destroyed(self):
            told.append(self)
            super()._destroyed()

    group = Kavrel.JointGroup()
    joints = [Noted(world, group) for _ in range(3)]
    for joint in joints:
        joint.attach(*two_bodies)
    assert group.empty() is None
    assert told == joints
    assert two_bodies[0].getNumJoints() == 0
    for joint in joints:
        assert joint.getBody(0) is two_bodies[0]
        with pytest.raises(ValueError, match="no engine joint"):
            joint.getAnchor()
    group.empty()
    assert told == joints
    Kavrel.HingeJoint(world, group).attach(*two_bodies)      # the group fills again
    assert two_bodies[0].getNumJoints() == 1


def test_a_group_that_goes_takes_its_engine_joints(world, two_bodies):
    group = Kavrel.JointGroup()
    joint = Kavrel.SliderJoint(world, group)
    joint.attach(*two_bodies)
    del group
    gc.collect()
    assert two_bodies[0].getNumJoints() == 0
    with pytest.raises(ValueError, match="no engine joint"):
        joint.setAxis((1, 0, 0))


@pytest.fixture
def unraisable():
    """What the interpreter reports as unraisable meanwhile: (exception, object)."""
    seen = []
    old, sys.unraisablehook = sys.unraisablehook, lambda u: seen.append((u.exc_value, u.object))
    yield seen
    sys.unraisablehook = old


def test_a_group_holding_something_else(world, unraisable):
    group = Kavrel.JointGroup()
    joint = Kavrel.FixedJoint(world, group)
    group._addjoint(42)
    with pytest.raises(AttributeError) as info:
        group.empty()
    assert engine_frames(info.value)[-1] == ("joints", "Kavrel.JointGroup.empty")
    with pytest.raises(ValueError):       # the engine group was emptied all the same
        joint.setFixed()
    uninitialised = Kavrel.JointGroup.__new__(Kavrel.JointGroup)
    with pytest.raises(TypeError):
        uninitialised.empty()
    with pytest.raises(AttributeError) as info:
        uninitialised._addjoint(joint)
    assert engine_frames(info.value) == [("joints", "Kavrel.JointGroup._addjoint")]
    # Going, each tells what it holds, and reports what that raised.
    del group, uninitialised
    gc.collect()
    assert [type(error) for error, _ in unraisable] == [AttributeError, TypeError]
    assert all(type(culprit) is Kavrel.JointGroup for _, culprit in unraisable)


@pytest.mark.parametrize("call", ["Kavrel.JointGroup(1)", "Kavrel.JointGroup().__init__(x=1)"])
def test_groups_take_no_arguments(call):
    with pytest.raises(TypeError):
        eval(call)


def test_amotor_modes_axes_and_angles(attached):
    motor = attached(Kavrel.AMotor)
    assert motor.getMode() == Kavrel.AMotorUser and motor.getNumAxes() == 0
    motor.setNumAxes(2)
    assert motor.getNumAxes() == 2
    motor.setAxis(0, 0, (0, 0, 2))
    assert motor.getAxis(0) == (0.0, 0.0, 1.0) and motor.getAxisRel(0) == 0
    motor.setAxis(1, 1, (0, 0, 0))
    assert motor.getAxis(1) == (1.0, 0.0, 0.0) and motor.getAxisRel(1) == 1
    motor.setAngle(0, 0.5)
    assert motor.getAngle(0) == 0.5
    motor.setMode(Kavrel.AMotorEuler)
    assert motor.getNumAxes() == 3
    motor.setNumAxes(1)
    assert motor.getNumAxes() == 3
    motor.setAngle(0, 0.25)
    assert motor.getAngle(0) == 0.5
    motor.setMode(7)
    assert motor.getMode() == 7
    with pytest.raises(TypeError):
        motor.setNumAxes("2")
    with pytest.raises(TypeError):
        motor.getAxis(0.0)


def test_a_failure_names_the_kind(attached):
    hinge = attached(Kavrel.HingeJoint)
    with pytest.raises(IndexError) as info:
        hinge.setAnchor((1, 2))
    assert engine_frames(info.value) == [("joints", "Kavrel.HingeJoint.setAnchor")]
    with pytest.raises(TypeError) as info:
        hinge.attach(hinge, None)
    assert engine_frames(info.value) == [("joints", "Kavrel.Joint.attach")]

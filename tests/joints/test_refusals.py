"""What the engine would end the process on is refused before it is called,
and nothing changes.  Each case runs in a fresh interpreter: without its
guard it would abort (or hang) there, not here."""

import pytest

SCENE = """
import Kavrel, sys
w = Kavrel.World()
w.setGravity((0, 0, -9.81))
b1, b2 = Kavrel.Body(w), Kavrel.Body(w)
b1.setPosition((0, 0, 1))
b2.setPosition((1, 0, 1))
other = Kavrel.Body(Kavrel.World())
group = Kavrel.JointGroup()
def joint(cls, *bodies):
    j = cls(w)
    j.attach(*bodies)
    return j
hinge = joint(Kavrel.HingeJoint, b1, b2)
motor = joint(Kavrel.AMotor, b1, b2)
"""


@pytest.mark.parametrize("setup, call, error, message", [
    # a wrapper without an engine joint
    ("j = Kavrel.HingeJoint(w, group); group.empty()", "j.setAnchor((0, 0, 0))", ValueError, "no engine joint"),
    ("j = Kavrel.BallJoint(w, group); group.empty()", "j.attach(b1, b2)", ValueError, "no engine joint"),
    ("j = Kavrel.SliderJoint(w, group); group.empty()", "j.getFeedback()", ValueError, "no engine joint"),
    ("j = Kavrel.FixedJoint(w); j._destroyed()", "j.setFixed()", ValueError, "no engine joint"),
    ("j = Kavrel.Joint.__new__(Kavrel.Joint)", "j.setFeedback(1)", ValueError, "no engine joint"),
    ("", "Kavrel.HingeJoint(w, group).attach(b1, None); group.empty(); group.empty()", None, None),
    # attachments the engine refuses
    ("", "hinge.attach(b1, b1)", ValueError, "same body"),
    ("", "hinge.attach(b1, other)", ValueError, "another world"),
    ("j = Kavrel.Hinge2Joint(w)", "j.attach(b1, None)", ValueError, "two bodies or to none"),
    ("j = joint(Kavrel.Hinge2Joint, b1, b2)", "j.attach(Kavrel.environment, b2)", ValueError, "two bodies or to none"),
    # hinge-2 axes live in both bodies' frames
    ("j = Kavrel.Hinge2Joint(w)", "j.setAxis1((0, 0, 1))", ValueError, "attached to two bodies"),
    ("j = Kavrel.Hinge2Joint(w)", "j.getAxis2()", ValueError, "attached to two bodies"),
    ("j = joint(Kavrel.Hinge2Joint, b1, b2)", "j.setAxis1(j.getAxis2())", ValueError, "must not be parallel"),
    ("j = joint(Kavrel.Hinge2Joint, b1, b2)", "j.setAxis2([-3 * c for c in j.getAxis1()])", ValueError, "must not be parallel"),
    # a universal joint's axes may pass through parallel, but not into a step
    ("j = joint(Kavrel.UniversalJoint, b1, b2); j.setAxis1((0, 1, 0))", "w.step(0.01)", ValueError, "parallel"),
    ("j = Kavrel.SliderJoint(w)", "j.getPosition()", ValueError, "attached to no body"),
    ("j = Kavrel.SliderJoint(w)", "j.getPositionRate()", ValueError, "attached to no body"),
    # axes and anchors
    ("", "hinge.setAxis((float('nan'), 0, 1))", ValueError, "axis must be finite"),
    ("", "hinge.setAxis((float('inf'), 0, 0))", ValueError, "axis must be finite"),
    ("", "hinge.setAnchor((0, float('nan'), 0))", ValueError, "pos must be finite"),
    ("", "hinge.setAnchor((1e8, 0, 0))", ValueError, "within"),
    # parameters
    ("", "hinge.setParam(Kavrel.ParamVel, float('nan'))", ValueError, "NaN"),
    ("", "hinge.setParam(Kavrel.ParamFMax, float('inf'))", ValueError, "finite"),
    ("", "hinge.setParam(Kavrel.ParamLoStop, 1e5)", ValueError, "stop"),
    ("", "hinge.setParam(Kavrel.ParamHiStop, -float('inf'))", ValueError, "stop"),
    ("", "motor.setParam(Kavrel.ParamLoStop2, float('inf'))", ValueError, "stop"),
    # the world with joints in it
    ("", "w.setGravity((0, 0, float('nan')))", ValueError, "gravity must be finite"),
    ("", "w.setERP(float('inf'))", ValueError, "erp must be between 0 and 1"),
    ("", "w.setCFM(float('nan'))", ValueError, "cfm must be finite"),
    ("j = joint(Kavrel.BallJoint, b1, None)", "w.setCFM(0); joint(Kavrel.BallJoint, b1, None); w.step(0.01)", ValueError, "at least 1e-15"),
    ("", "w.setCFM(-1)", ValueError, "at least 1e-15"),
    ("", "w.setQuickStepNumIterations(-1); w.quickStep(0.01)", ValueError, "must not be negative"),
    ("b1.setLinearVel((float('nan'), 0, 0))", "w.step(0.01)", ValueError, "jointed body"),
    ("b1.addForce((1e300, 0, 0))", "w.quickStep(0.01)", ValueError, "jointed body"),
    # the angular motor
    ("", "motor.setNumAxes(4)", ValueError, "num must be"),
    ("", "motor.setNumAxes(-1)", ValueError, "num must be"),
    ("", "motor.setAxis(3, 0, (1, 0, 0))", IndexError, "anum must be"),
    ("", "motor.getAxis(-1)", IndexError, "anum must be"),
    ("", "motor.getAngle(3)", IndexError, "anum must be"),
    ("", "motor.setAngle(-1, 0.0)", IndexError, "anum must be"),
    ("", "motor.getAngleRate(5)", IndexError, "anum must be"),
    ("", "motor.getAxisRel(3)", IndexError, "anum must be"),
    ("", "motor.setAxis(0, 3, (1, 0, 0))", ValueError, "rel must be"),
    ("m = joint(Kavrel.AMotor, None, b2)", "m.setAxis(0, 1, (1, 0, 0))", ValueError, "has none"),
    ("m = joint(Kavrel.AMotor, b1, None)", "m.setAxis(0, 2, (1, 0, 0))", ValueError, "has none"),
    ("m = Kavrel.AMotor(w)", "m.setAxis(1, 1, (1, 0, 0))", ValueError, "has none"),
    ("motor.setAxis(2, 1, (1, 0, 0))", "motor.attach(None, b2)", ValueError, "leaves out"),
    ("motor.setAxis(0, 2, (1, 0, 0))", "motor.attach(b1, None)", ValueError, "leaves out"),
    ("", "motor.setAngle(0, float('inf'))", ValueError, "angle must be finite"),
    ("motor.setMode(5)", "w.step(0.01)", ValueError, "mode is 5"),
    ("motor.setMode(Kavrel.AMotorEuler)", "w.step(0.01)", ValueError, "Euler mode"),
    ("motor.setMode(Kavrel.AMotorEuler); motor.setAxis(0, 1, (1, 0, 0))", "motor.getAxis(1)", ValueError, "Euler mode"),
    ("motor.setAxis(0, 1, (1, 0, 0)); motor.setAxis(2, 2, (2, 0, 0)); motor.setMode(Kavrel.AMotorEuler)", "w.quickStep(0.01)", ValueError, "Euler mode"),
    ("motor.setAxis(0, 1, (1, 0, 0)); motor.setAxis(2, 2, (0, 0, 1)); motor.setMode(Kavrel.AMotorEuler)", "motor.setAxis(1, 0, (0, 1, 0))", ValueError, "computes axis 1"),
    ("motor.setMode(Kavrel.AMotorEuler)", "motor.setAxis(0, 2, (0, 0, 1))", ValueError, "Euler mode"),
    ("m = joint(Kavrel.AMotor, Kavrel.environment, b2); m.setMode(Kavrel.AMotorEuler)", "m.setAxis(0, 2, (0, 0, 1))", ValueError, "Euler mode"),
    ("motor.setMode(Kavrel.AMotorEuler)", "motor.setAxis(2, 1, (0, 0, 1))", ValueError, "Euler mode"),
])
def test_refused_before_the_engine(ending, setup, call, error, message):
    end = ending(SCENE + setup, call, state="b1.getPosition(), b1.getLinearVel(), b1.getNumJoints(), "
                                            "b2.getNumJoints(), hinge.getAnchor()")
    if error is None:
        assert (end.error, end.unchanged) == (None, True)
    else:
        assert end.is_refusal(error, message), end


@pytest.mark.parametrize("call, result", [
    ("motor.setMode(Kavrel.AMotorEuler); motor.setAngle(0, 0.5); print(motor.getAngle(0))", "0.0"),
    ("motor.setMode(2); motor.setAngle(0, 0.5); print(motor.getAngle(0))", "0.0"),
    # A joint whose wrapper no longer knows it is out of the steps, checked or not.
    ("u = Kavrel.UniversalJoint.__new__(Kavrel.UniversalJoint, w, group); u.attach(b1, b2); "
     "u.setAxis2(u.getAxis1()); del u; w.step(0.01); print(b1.getNumJoints())", "3"),
    ("u = Kavrel.UniversalJoint(w, group); u.attach(b1, b2); u.setAxis2(u.getAxis1()); "
     "group.__init__(); del u; w.step(0.01); print(b1.getNumJoints())", "3"),
    ("u = Kavrel.UniversalJoint(w, group); u.attach(b1, b2); u.setAxis2(u.getAxis1()); "
     "u._destroyed(); w.step(0.01); group.empty(); print(b1.getNumJoints())", "2"),
    ("hinge.setParam(Kavrel.ParamLoStop, -Kavrel.Infinity); hinge.setParam(Kavrel.ParamHiStop, Kavrel.Infinity); "
     "print(hinge.getParam(Kavrel.ParamHiStop))", "1.7976931348623157e+308"),
    ("m = Kavrel.AMotor(w); m.setNumAxes(3); w.step(0.01); print(m.getAxis(2))", "(0.0, 0.0, 0.0)"),
    ("j = Kavrel.HingeJoint(w); print(j.getAxis(), j.getAnchor())", "(0.0, 0.0, 0.0) (0.0, 0.0, 0.0)"),
])
def test_what_the_engine_would_refuse_has_a_harmless_answer(isolated, call, result):
    assert isolated(SCENE + call).splitlines()[-1] == result


def test_no_python_class_derives_from_two_kinds():
    import Kavrel
    with pytest.raises(TypeError, match="lay-out conflict"):
        type("Both", (Kavrel.HingeJoint, Kavrel.BallJoint), {})
    type("Mixed", (Kavrel.HingeJoint, object), {})

"""The engine's further joints: what each keeps (a piston's stroke, a
transmission's ratio, a plane-2D body in its plane...), and what the engine
would end the process on, refused first (each such case in a fresh
interpreter)."""
import math

import pytest

import Kavrel

NEW_KINDS = [Kavrel.PRJoint, Kavrel.PUJoint, Kavrel.PistonJoint, Kavrel.LMotor, Kavrel.Plane2DJoint,
             Kavrel.DBallJoint, Kavrel.DHingeJoint, Kavrel.TransmissionJoint]


def falling_world():
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    return world


def ball(world, position, radius=0.2):
    body = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setSphere(1000, radius)
    body.setMass(mass)
    body.setPosition(position)
    return body


def run(world, steps, dt=0.01, each=None):
    for _ in range(steps):
        if each:
            each()
        world.step(dt)


@pytest.mark.parametrize("cls", NEW_KINDS)
def test_each_kind_is_made_attached_and_grouped(cls, world, two_bodies):
    group = Kavrel.JointGroup()
    joint = cls(world, group)
    joint.attach(*two_bodies)
    assert joint.getBody(0) is two_bodies[0] and joint.getBody(1) is two_bodies[1]
    joint.setFeedback(True)
    group.empty()
    with pytest.raises(ValueError, match="no engine joint"):
        joint.attach(None, None)


def test_a_piston_slides_to_its_stop_and_turns_about_its_axis():
    world = falling_world()
    body = ball(world, (0, 0, 1))
    piston = Kavrel.PistonJoint(world)
    piston.attach(body, None)
    piston.setAnchor((0, 0, 1))
    piston.setAxis((0, 0, 1))
    piston.setParam(Kavrel.ParamLoStop, -0.5)
    body.setAngularVel((0, 0, 2))
    run(world, 300)
    # Body 1 against the environment: it falls to the low stop, still turning.
    assert piston.getPosition() == pytest.approx(-0.5, abs=2e-3)
    assert body.getPosition() == pytest.approx((0, 0, 0.5), abs=2e-3)
    assert body.getAngularVel()[2] == pytest.approx(2, rel=1e-6)
    assert piston.getAngleRate() == pytest.approx(2, rel=1e-6)
    assert piston.getAnchor2() == pytest.approx((0, 0, 1), abs=1e-9)


def test_a_piston_force_pushes_body_1_along_the_axis():
    world = Kavrel.World()
    body = ball(world, (0, 0, 0))
    piston = Kavrel.PistonJoint(world)
    piston.attach(body, None)
    piston.setAxis((1, 0, 0))
    piston.addForce(10)
    world.step(0.01)
    assert body.getLinearVel()[0] > 0 and piston.getPositionRate() > 0
    assert body.getLinearVel()[1:] == pytest.approx((0, 0), abs=1e-12)


def geared(mode, **settings):
    """Two wheels on hinges to the environment, 3 m apart, coupled by a
    transmission of `mode`; wheel 1 driven by a torque for 1 s."""
    world = Kavrel.World()
    wheels = [ball(world, (0, 0, 0)), ball(world, (3, 0, 0))]
    for wheel in wheels:
        hinge = Kavrel.HingeJoint(world)
        hinge.attach(wheel, None)
        hinge.setAnchor(wheel.getPosition())
        hinge.setAxis((0, 0, 1))
    transmission = Kavrel.TransmissionJoint(world)
    transmission.attach(*wheels)
    transmission.setMode(mode)
    transmission.setAxis((0, 0, 1))
    transmission.setAnchor1((0, 0, 0))
    transmission.setAnchor2((3, 0, 0))
    for name, value in settings.items():
        getattr(transmission, name)(value)
    run(world, 100, each=lambda: wheels[0].addTorque((0, 0, 5)))
    return transmission, wheels[0].getAngularVel()[2], wheels[1].getAngularVel()[2]


def test_a_transmission_keeps_its_ratio():
    transmission, w1, w2 = geared(Kavrel.TransmissionParallelAxes, setRatio=2)
    # The ratio is wheel 1's radius over wheel 2's: meshed gears turn
    # opposite ways, body 2 twice as fast (the coupling is soft).
    assert w1 > 0.1 and w2 / w1 == pytest.approx(-2, rel=3e-2)
    a1, a2 = transmission.getAngle1(), transmission.getAngle2()
    assert a1 < 0 and a2 / a1 == pytest.approx(-2, rel=1e-4)
    assert transmission.getRatio() == 2
    assert transmission.getRadius1() == pytest.approx(2) and transmission.getRadius2() == pytest.approx(1)
    assert transmission.getContactPoint1() == pytest.approx((2, 0, 0), abs=2e-2)


def test_a_chain_drive_turns_both_sprockets_one_way():
    _, w1, w2 = geared(Kavrel.TransmissionChainDrive, setRadius1=0.5, setRadius2=1)
    # Tangential speeds equal: the small sprocket turns twice as fast.
    assert w1 > 0.1 and w1 / w2 == pytest.approx(2, rel=3e-2)


def test_a_plane_2d_body_stays_in_its_plane():
    world = falling_world()
    body = ball(world, (0.3, -0.2, 0))
    body.setLinearVel((1, 2, 3))
    body.setAngularVel((4, 5, 6))
    joint = Kavrel.Plane2DJoint(world)
    joint.attach(body, None)
    joint.setXParam(Kavrel.ParamFMax, 0)
    run(world, 200, each=lambda: body.addForceAtRelPos((1, 0, 5), (0, 0.5, 0.5)))
    x, y, z = body.getPosition()
    assert abs(z) < 1e-3 and x > 1
    r = body.getRotation()
    assert r[8] == pytest.approx(1, abs=1e-4)


def test_a_plane_2d_motor_drives_the_angle():
    world = Kavrel.World()
    body = ball(world, (0, 0, 0))
    joint = Kavrel.Plane2DJoint(world)
    joint.attach(body, None)
    joint.setAngleParam(Kavrel.ParamVel, 1.5)
    joint.setAngleParam(Kavrel.ParamFMax, 100)
    joint.setYParam(Kavrel.ParamVel, -1)
    joint.setYParam(Kavrel.ParamFMax, 1e5)
    run(world, 20)
    assert body.getAngularVel()[2] == pytest.approx(1.5, rel=1e-6)
    assert body.getLinearVel()[1] == pytest.approx(-1, rel=1e-6)


def test_a_distance_ball_keeps_its_length():
    world = falling_world()
    bob = ball(world, (1, 0, 0))
    rod = Kavrel.DBallJoint(world)
    rod.attach(bob, None)
    rod.setAnchor1((1, 0, 0))
    rod.setAnchor2((0, 0, 0))
    assert rod.getDistance() == pytest.approx(1)
    run(world, 50)
    assert math.dist(bob.getPosition(), (0, 0, 0)) == pytest.approx(1, abs=1e-2)
    assert bob.getPosition()[2] < -0.5
    rod.setDistance(2)
    run(world, 200)
    assert math.dist(bob.getPosition(), (0, 0, 0)) == pytest.approx(2, abs=1e-2)
    rod.setParam(Kavrel.ParamERP, 0.5)
    assert rod.getParam(Kavrel.ParamERP) == 0.5


def test_a_distance_hinge_keeps_its_length_and_axis():
    world = falling_world()
    bob = ball(world, (1, 0, 0))
    rod = Kavrel.DHingeJoint(world)
    rod.attach(bob, None)
    rod.setAxis((0, 1, 0))
    rod.setAnchor1((1, 0, 0))
    rod.setAnchor2((0, 0, 0))
    run(world, 100)
    assert math.dist(bob.getPosition(), (0, 0, 0)) == pytest.approx(1, abs=2e-3)
    assert rod.getAxis() == pytest.approx((0, 1, 0), abs=1e-3)
    assert rod.getDistance() == pytest.approx(1)


def test_a_pr_joint_slides_along_axis_1_and_turns_about_axis_2():
    world = falling_world()
    body = ball(world, (0, 0, 0))
    joint = Kavrel.PRJoint(world)
    joint.attach(body, None)
    joint.setAnchor((0, 0, 0))
    joint.setAxis1((0, 0, 1))
    joint.setAxis2((1, 0, 0))
    run(world, 10)
    assert joint.getPosition() == pytest.approx(body.getPosition()[2], abs=1e-9) and joint.getPosition() < 0
    assert joint.getPositionRate() == pytest.approx(body.getLinearVel()[2], rel=1e-9)
    joint.setAnchor(body.getPosition())
    body.setAngularVel((3, 0, 0))
    world.step(0.01)
    # Only the turn about axis 2 is left.
    assert body.getAngularVel() == pytest.approx((3, 0, 0), abs=1e-6)
    assert joint.getAngleRate() == pytest.approx(3, rel=1e-6)
    assert joint.getAngle() == pytest.approx(0.03, rel=1e-3)
    # Axis 1 turns with body 1, axis 2 stays with the environment.
    assert joint.getAxis1() == pytest.approx((0, -math.sin(0.03), math.cos(0.03)), abs=1e-4)
    assert joint.getAxis2() == pytest.approx((1, 0, 0))


def test_a_pu_joint_slides_along_axis_3():
    world = falling_world()
    body = ball(world, (0, 0, 0))
    joint = Kavrel.PUJoint(world)
    joint.attach(body, None)
    joint.setAnchor((0, 0, 0))
    joint.setAxis1((1, 0, 0))
    joint.setAxis2((0, 1, 0))
    joint.setAxis3((0, 0, 1))
    run(world, 10)
    assert body.getPosition()[:2] == pytest.approx((0, 0), abs=1e-9)
    assert abs(joint.getPosition()) == pytest.approx(abs(body.getPosition()[2]), rel=1e-6)
    assert joint.getAngles() == pytest.approx((joint.getAngle1(), joint.getAngle2()), abs=1e-12)
    # The third group of parameters is the prismatic axis's.
    joint.setParam(Kavrel.ParamHiStop + 512, 0.25)
    assert joint.getParam(Kavrel.ParamHiStop + 512) == 0.25 and joint.getParam(Kavrel.ParamHiStop) != 0.25


def test_a_linear_motor_drives_the_relative_velocity():
    world = falling_world()
    body = ball(world, (0, 0, 0))
    motor = Kavrel.LMotor(world)
    motor.attach(body, None)
    motor.setNumAxes(2)
    motor.setAxis(0, 0, (0, 0, 2))
    motor.setAxis(1, 1, (1, 0, 0))
    motor.setParam(Kavrel.ParamVel, 0.5)
    motor.setParam(Kavrel.ParamFMax, 1e5)
    motor.setParam(Kavrel.ParamVel2, -1)
    motor.setParam(Kavrel.ParamFMax2, 1e5)
    run(world, 5)
    assert body.getLinearVel() == pytest.approx((-1, 0, 0.5), abs=1e-6)
    assert motor.getNumAxes() == 2 and motor.getAxis(0) == pytest.approx((0, 0, 1))


SCENE = """
import Kavrel
w = Kavrel.World()
w.setGravity((0, 0, -9.81))
b1, b2 = Kavrel.Body(w), Kavrel.Body(w)
b1.setPosition((0, 0, 1))
b2.setPosition((1, 0, 1))
def joint(cls, *bodies):
    j = cls(w)
    if bodies:
        j.attach(*bodies)
    return j
def gears(mode):
    t = joint(Kavrel.TransmissionJoint, b1, b2)
    t.setMode(mode)
    return t
P, I, C = Kavrel.TransmissionParallelAxes, Kavrel.TransmissionIntersectingAxes, Kavrel.TransmissionChainDrive
"""


@pytest.mark.parametrize("setup, call, error, message", [
    # readings the engine takes off a first body
    ("j = joint(Kavrel.PRJoint)", "j.getPosition()", ValueError, "attached to no body"),
    ("j = joint(Kavrel.PRJoint)", "j.getPositionRate()", ValueError, "attached to no body"),
    ("j = joint(Kavrel.PUJoint)", "j.getPosition()", ValueError, "attached to no body"),
    ("j = joint(Kavrel.PistonJoint)", "j.getPositionRate()", ValueError, "attached to no body"),
    # the engine's piston lets a second body alone drift off its axis
    ("j = joint(Kavrel.PistonJoint)", "j.attach(None, b2)", ValueError, "must have it first"),
    # axes a step cannot build a frame on
    ("j = joint(Kavrel.PUJoint, b1, b2); j.setAxis1((1, 0, 0)); j.setAxis2((1, 0, 0))", "w.step(0.01)", ValueError, "parallel"),
    ("j = joint(Kavrel.PUJoint, b1, b2); j.setAxis2((0, 1, 0)); j.setAxis3((0, 2, 0))", "w.quickStep(0.01)", ValueError, "parallel"),
    ("j = joint(Kavrel.PRJoint, b1, b2)", "j.setAnchor((2e6, 0, 0))", ValueError, "within"),
    ("j = joint(Kavrel.PistonJoint, b1, b2)", "j.setAnchorOffset((0, 0, 0), (0, float('nan'), 0))", ValueError, "offset must be finite"),
    # an offset past an anchor's reach puts the second anchor as far off (the fuzzer's finding)
    ("j = joint(Kavrel.PUJoint, b1, b2)", "j.setAnchorOffset((0, 1, 0), (1e300, 1e300, 1e300))", ValueError, "offset must be finite and within"),
    ("j = joint(Kavrel.PistonJoint, b1, b2)", "j.addForce(float('inf'))", ValueError, "force must be finite"),
    ("j = joint(Kavrel.PRJoint, b1, b2)", "j.setParam(Kavrel.ParamVel2, float('nan'))", ValueError, "NaN"),
    # the linear motor
    ("m = joint(Kavrel.LMotor, b1, b2)", "m.setNumAxes(4)", ValueError, "num must be"),
    ("m = joint(Kavrel.LMotor, b1, b2)", "m.setAxis(3, 0, (1, 0, 0))", IndexError, "anum must be"),
    ("m = joint(Kavrel.LMotor, b1, b2)", "m.getAxis(-1)", IndexError, "anum must be"),
    ("m = joint(Kavrel.LMotor, b1, b2)", "m.setAxis(0, 3, (1, 0, 0))", ValueError, "rel must be"),
    ("m = joint(Kavrel.LMotor)", "m.setAxis(0, 1, (1, 0, 0))", ValueError, "has none"),
    # distances
    ("j = joint(Kavrel.DBallJoint, b1, b2)", "j.setDistance(-1)", ValueError, "distance must be finite and not negative"),
    ("j = joint(Kavrel.DBallJoint, b1, b2)", "j.setDistance(float('nan'))", ValueError, "not negative"),
    ("j = joint(Kavrel.DHingeJoint)", "j.setAxis((0, 0, 1))", ValueError, "attach it to a body first"),
    ("j = joint(Kavrel.DHingeJoint)", "j.getAxis()", ValueError, "attach it to a body first"),
    ("j = joint(Kavrel.DHingeJoint, b1, None); j.setAxis((0, 0, 1)); j.attach(None, None)", "j.getAxis()", ValueError, "first body"),
    ("j = joint(Kavrel.DHingeJoint, b1, b2)", "w.step(0.01)", ValueError, "needs its axis"),
    ("j = joint(Kavrel.DHingeJoint, None, b2)", "w.quickStep(0.01)", ValueError, "needs its axis"),
    # the transmission
    ("t = joint(Kavrel.TransmissionJoint)", "t.attach(b1, None)", ValueError, "two bodies or to none"),
    ("t = joint(Kavrel.TransmissionJoint, b1, b2)", "t.attach(None, b2)", ValueError, "two bodies or to none"),
    ("t = gears(P)", "t.setMode(3)", ValueError, "mode must be"),
    ("t = gears(I)", "t.setRatio(2)", ValueError, "parallel"),
    ("t = gears(P)", "t.setRatio(0)", ValueError, "ratio must be a positive number"),
    ("t = gears(P)", "t.setRatio(-1)", ValueError, "ratio must be a positive number"),
    ("t = gears(P)", "t.setRadius1(1)", ValueError, "only a chain drive"),
    ("t = gears(I)", "t.setRadius2(1)", ValueError, "only a chain drive"),
    ("t = gears(P)", "t.setAxis1((0, 0, 1))", ValueError, "only a transmission of intersecting axes"),
    ("t = gears(C)", "t.setAxis2((0, 0, 1))", ValueError, "only a transmission of intersecting axes"),
    ("t = gears(I)", "t.setAxis((0, 0, 1))", ValueError, "an axis for each wheel"),
    ("t = gears(I)", "t.getAxis()", ValueError, "only a transmission of parallel axes"),
    ("t = gears(C)", "t.getAxis()", ValueError, "only a transmission of parallel axes"),
    # what the engine's phase of each wheel cannot follow: a wheel seen half
    # a turn off, or spun past the phase's fraction of a turn
    ("t = gears(P); t.setAxis((0, 0, 1)); t.setAnchor1((0, 0, 1)); t.setAnchor2((1, 0, 1)); w.step(0.01); b2.setPosition((-1, 0, 1))", "w.step(0.01)", ValueError, "half a turn from where its spin takes it"),
    ("t = gears(P); t.setAxis((0, 0, 1)); t.setAnchor1((0, 0, 1)); t.setAnchor2((1, 0, 1)); b1.setAngularVel((0, 0, 1e18)); w.step(0.01); w.step(0.01)", "w.step(0.01)", ValueError, "half a turn from where its spin takes it"),
    ("t = gears(C); t.setAxis((0, 0, 1)); t.setRadius1(1); t.setRadius2(1); t.setAnchor1((0, 0, 1)); t.setAnchor2((1, 0, 1)); b2.setRotation((0, 0, 1, 0, 1, 0, -1, 0, 0))", "w.step(0.01)", ValueError, "meets the chain along its own axis"),
    ("t = gears(P); t.setAxis((0, 0, 1)); t.setAnchor1((0, 0, 0)); t.setAnchor2((0, 0, 0))", "w.step(0.01)", ValueError, "share their centre"),
    ("t = gears(I)", "w.step(0.01)", ValueError, "parallel axes"),
    ("t = gears(I); t.setAxis1((0, 0, 1)); t.setAxis2((1e-12, 0, 1)); t.setAnchor2((1, 0, 0))", "w.step(0.01)", ValueError, "parallel axes"),
    ("t = gears(P); t.setAxis((0, 0, 1)); t.setAnchor2((1, 0, 0)); t.setMode(I)", "w.quickStep(0.01)", ValueError, "parallel axes"),
    ("t = gears(I); t.setAxis1((0, 0, 1)); t.setAxis2((1, 0, 0)); t.setAnchor1((0, 0, 0)); t.setAnchor2((0, 0, 0))", "w.step(0.01)", ValueError, "where the transmission's axes cross"),
    ("t = gears(I); t.setAxis1((0, 0, 1)); t.setAxis2((1, 0, 0)); t.setAnchor1((0, 0, 1)); t.setAnchor2((0, 0, 0))", "w.step(0.01)", ValueError, "where the transmission's axes cross"),
    ("t = gears(C); t.setAxis((0, 0, 1)); t.setAnchor2((3, 0, 0)); t.setRadius1(1)", "w.step(0.01)", ValueError, "needs both radii"),
    ("t = gears(C); t.setAxis((0, 0, 1)); t.setAnchor2((3, 0, 0)); t.setRadius1(1); t.setRadius2(1e-200)", "w.step(0.01)",
     ValueError, "needs both radii"),
    ("t = gears(C); t.setAxis((0, 0, 1)); t.setRadius1(1); t.setRadius2(1); t.setAnchor1((0, 0, 0)); t.setAnchor2((0, 0, 0))", "w.step(0.01)", ValueError, "share their centre"),
    ("t = gears(P)", "t.setBacklash(float('nan'))", ValueError, "backlash must be finite"),
])
def test_refused_before_the_engine(ending, setup, call, error, message):
    end = ending(SCENE + setup, call, state="b1.getPosition(), b1.getLinearVel(), b1.getNumJoints(), "
                                            "b2.getNumJoints()")
    assert end.is_refusal(error, message), end


@pytest.mark.parametrize("setup", [
    # what the engine takes, near the refusals above
    "t = gears(I); t.setAxis1((0, 0, 1)); t.setAxis2((1, 0, 0)); t.setAnchor1((0, 0, 0)); t.setAnchor2((1, 0, 1))",
    "t = gears(P); t.setAxis((0, 0, 1)); t.setAnchor1((0, 0, 1)); t.setAnchor2((3, 0, 1.5))",
    "t = gears(C); t.setAxis((0, 0, 1)); t.setAnchor2((3, 0, 0)); t.setRadius1(-1); t.setRadius2(1)",
    "m = joint(Kavrel.LMotor, None, b2); m.setNumAxes(3); m.setAxis(0, 2, (0, 0, 0))",
    "j = joint(Kavrel.PRJoint, b1, b2); j.setAxis1((1, 0, 0)); j.setAxis2((1, 0, 0))",
    "j = joint(Kavrel.PUJoint, b1, b2); j.setAxis1((1, 0, 0)); j.setAxis3((1, 0, 0))",
    "j = joint(Kavrel.DBallJoint, b1, b2); j.setAnchor1((0, 0, 0)); j.setAnchor2((0, 0, 0))",
    "j = joint(Kavrel.Plane2DJoint, b1, b2); j.setXParam(Kavrel.ParamFMax2, 1)",
    "j = joint(Kavrel.PistonJoint); print(j.getAngle(), j.getAngleRate(), j.getAnchor2())",
    "j = joint(Kavrel.PistonJoint, b1, None); [w.step(0.02) for _ in range(200)]; assert abs(b1.getPosition()[2] - 1) < 1e-3",
    "j = joint(Kavrel.TransmissionJoint); print(j.getAngle1(), j.getContactPoint2(), j.getAxis1())",
])
def test_what_the_engine_takes_steps(isolated, setup):
    isolated(SCENE + setup + "\nw.step(0.01); w.quickStep(0.01)")


TELEPORTED_GEARS = """
import random
rng = random.Random(MODE)
w = Kavrel.World()
bodies = [Kavrel.Body(w) for _ in range(2)]
bodies[1].setPosition((1, 0, 1))
t = Kavrel.TransmissionJoint(w); t.attach(*bodies); t.setMode(MODE)
if MODE == Kavrel.TransmissionIntersectingAxes:
    t.setAxis1((0, 0, 1)); t.setAxis2((1, 0, 0))
else:
    t.setAxis((0, 0, 1))
if MODE == Kavrel.TransmissionChainDrive:
    t.setRadius1(0.5); t.setRadius2(0.25)
t.setAnchor1((0, 0, 0)); t.setAnchor2((1, 0, 1))
refused = 0
for k in range(400):
    b = rng.choice(bodies)
    x, y, z = b.getPosition()
    move = rng.randrange(6)
    if move == 0:
        b.setPosition((-x, -y, z))                            # to the other side of the axis
    elif move == 1:
        b.setRotation((-1, 0, 0, 0, -1, 0, 0, 0, 1))           # half a turn about it
    elif move == 2:
        b.setAngularVel((0, 0, rng.choice((-1, 1)) * 10 ** rng.randrange(19)))
    elif move == 3:
        b.setPosition((rng.randint(-2, 2), rng.randint(-2, 2), rng.randint(-2, 2)))
    try:
        (w.step if k % 2 else w.quickStep)(rng.choice((0.01, 0.5)))
    except ValueError as e:
        refused += 1
        b.setPosition((x, y, z))
        for body in bodies:
            body.setAngularVel((0, 0, 0))
print(refused > 0)
"""


@pytest.mark.parametrize("mode", [Kavrel.TransmissionParallelAxes, Kavrel.TransmissionIntersectingAxes,
                                  Kavrel.TransmissionChainDrive])
def test_a_transmission_steps_whatever_its_bodies_are_set_to_or_is_refused(isolated, mode):
    # Bodies set opposite, turned half a turn and spun up to 1e18: every step
    # the engine would end the process on is refused, and some are.
    assert isolated(TELEPORTED_GEARS.replace("MODE", str(mode))).split() == ["True"]

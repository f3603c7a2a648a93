"""End-to-end physics: joints stepped in a world behave as mechanics says."""

import math

import pytest

import Kavrel

G = 9.81


def unit(v):
    n = math.sqrt(sum(c * c for c in v))
    return tuple(c / n for c in v)


def dot(a, b):
    return sum(x * y for x, y in zip(a, b))


def sub(a, b):
    return tuple(x - y for x, y in zip(a, b))


def quat(axis, angle):
    """Quaternion (w, x, y, z) of a rotation by angle about axis."""
    s = math.sin(angle / 2)
    return (math.cos(angle / 2),) + tuple(s * c for c in unit(axis))


def qmul(a, b):
    w1, x1, y1, z1 = a
    w2, x2, y2, z2 = b
    return (
        w1 * w2 - x1 * x2 - y1 * y2 - z1 * z2,
        w1 * x2 + x1 * w2 + y1 * z2 - z1 * y2,
        w1 * y2 - x1 * z2 + y1 * w2 + z1 * x2,
        w1 * z2 + x1 * y2 - y1 * x2 + z1 * w2,
    )


def matrix(q):
    """Row-major 3x3 rotation matrix of a unit quaternion, as a 9-tuple."""
    w, x, y, z = q
    return (
        1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),
        2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),
        2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y),
    )


def rows(body):
    R = body.getRotation()
    return (R[0:3], R[3:6], R[6:9])


def new_body(world, pos=(0, 0, 0), sphere=None, box=None):
    """A body at pos with a sphere (density, radius) or box (density, lx, ly, lz) mass."""
    body = Kavrel.Body(world)
    mass = Kavrel.Mass()
    if sphere:
        mass.setSphere(*sphere)
    else:
        mass.setBox(*box)
    body.setMass(mass)
    body.setPosition(pos)
    return body, mass


# --- hinge pendulum ---------------------------------------------------------

# (mass, distance pivot to centre, moment of inertia about the centre for a swing about y per unit mass)
PENDULUMS = {
    # A ball on a massless rod: the ball's own inertia still shifts the period by 2 %.
    "ball": (dict(sphere=(1000, 0.1)), 0.3, 0.4 * 0.1**2),
    # A rod hung from its end: its own inertia is a quarter of the total.
    "rod": (dict(box=(500, 0.05, 0.05, 0.8)), 0.4, (0.05**2 + 0.8**2) / 12),
}


@pytest.mark.parametrize("shape", PENDULUMS)
def test_hinge_pendulum_small_angle_period(world, shape):
    mass_args, d, icm_per_kg = PENDULUMS[shape]
    world.setGravity((0, 0, -G))
    pivot = (0, 0, 1)
    bob, mass = new_body(world, (0, 0, 1 - d), **mass_args)
    hinge = Kavrel.HingeJoint(world)
    hinge.attach(bob, Kavrel.environment)
    hinge.setAnchor(pivot)
    hinge.setAxis((0, 1, 0))

    inertia = mass.mass * (icm_per_kg + d * d)
    period = 2 * math.pi * math.sqrt(inertia / (mass.mass * G * d))
    # Start hanging straight down, swinging with an amplitude of 0.02 rad.
    spin = 0.02 * 2 * math.pi / period
    bob.setAngularVel((0, spin, 0))
    bob.setLinearVel((-spin * d, 0, 0))

    dt = 0.001
    t, previous, upward = 0.0, hinge.getAngle(), []
    assert previous == pytest.approx(0, abs=1e-12)
    for _ in range(int(3.3 * period / dt)):
        world.step(dt)
        t += dt
        angle = hinge.getAngle()
        if previous < 0 <= angle:
            upward.append(t - dt + dt * -previous / (angle - previous))
        previous = angle
    assert len(upward) == 3
    periods = [b - a for a, b in zip(upward, upward[1:])]
    # The start was itself an upward crossing.
    periods.append(upward[0])
    for measured in periods:
        assert measured == pytest.approx(period, rel=0.01)


# --- ball joint feedback ------------------------------------------------------

@pytest.mark.parametrize(
    "stepper, gravity",
    [("step", (0, 0, -G)), ("quickStep", (0, 0, -G)), ("step", (2.0, -1.0, -G))],
)
def test_ball_joint_feedback_carries_the_weight(world, stepper, gravity):
    world.setGravity(gravity)
    centre = (1, 2, 3)
    body, mass = new_body(world, centre, box=(800, 0.2, 0.3, 0.4))
    ball = Kavrel.BallJoint(world)
    ball.attach(body, Kavrel.environment)
    ball.setAnchor(centre)
    ball.setFeedback(1)
    for _ in range(20):
        getattr(world, stepper)(0.01)

    force1, torque1, _, _ = ball.getFeedback()
    # The joint pushes the body against gravity: upward m*g when gravity points down.
    assert force1[2] == pytest.approx(mass.mass * G, rel=1e-5)
    assert force1 == pytest.approx(tuple(-mass.mass * g for g in gravity), rel=1e-5, abs=1e-6)
    assert torque1 == pytest.approx((0, 0, 0), abs=1e-6)
    assert body.getPosition() == pytest.approx(centre, abs=1e-6)


# --- hinge stops ---------------------------------------------------------------

LO, HI = -0.3, 0.5
# One step's travel at the speed the hinge reaches before a stop catches it.
STOP_TOLERANCE = 0.02


@pytest.mark.parametrize("drive", ["motor", "torque"])
@pytest.mark.parametrize("towards, stop", [(1, HI), (-1, LO)], ids=["high", "low"])
def test_hinge_stops_hold_against_a_drive(world, drive, towards, stop):
    axis = unit((1, 1, 0))
    body, _ = new_body(world, sphere=(1000, 0.1))
    hinge = Kavrel.HingeJoint(world)
    hinge.attach(body, Kavrel.environment)
    hinge.setAnchor((0, 0, 0))
    hinge.setAxis(axis)
    hinge.setParam(Kavrel.ParamLoStop, LO)
    hinge.setParam(Kavrel.ParamHiStop, HI)
    if drive == "motor":
        hinge.setParam(Kavrel.ParamVel, 4.0 * towards)
        hinge.setParam(Kavrel.ParamFMax, 50.0)

    angles = []
    for _ in range(600):
        if drive == "torque":
            body.addTorque(tuple(2.0 * towards * c for c in axis))
        world.step(0.001)
        angles.append(hinge.getAngle())
    assert LO - STOP_TOLERANCE <= min(angles)
    assert max(angles) <= HI + STOP_TOLERANCE
    # The drive did bring it to the stop, where it rests.
    assert angles[-1] == pytest.approx(stop, abs=1e-3)


# --- slider motor --------------------------------------------------------------

@pytest.mark.parametrize("axis, velocity", [((1, 0, 0), 0.5), ((0, 1, 1), -1.2)])
def test_slider_motor_reaches_its_velocity(world, axis, velocity):
    body, _ = new_body(world, box=(500, 0.2, 0.2, 0.2))
    slider = Kavrel.SliderJoint(world)
    slider.attach(body, Kavrel.environment)
    slider.setAxis(axis)
    slider.setParam(Kavrel.ParamVel, velocity)
    slider.setParam(Kavrel.ParamFMax, 20.0)
    for _ in range(100):
        world.step(0.01)
    assert slider.getPositionRate() == pytest.approx(velocity, rel=1e-6)
    assert body.getLinearVel() == pytest.approx(tuple(velocity * c for c in unit(axis)), abs=1e-6)


def test_slider_motor_against_a_load_is_capped_by_fmax(world):
    world.setGravity((0, 0, -G))
    body, mass = new_body(world, box=(500, 0.2, 0.2, 0.2))
    slider = Kavrel.SliderJoint(world)
    slider.attach(body, Kavrel.environment)
    slider.setAxis((0, 0, 1))
    fmax = 0.5 * mass.mass * G
    slider.setParam(Kavrel.ParamVel, 0.5)
    slider.setParam(Kavrel.ParamFMax, fmax)
    slider.setFeedback(1)

    dt, steps = 0.01, 100
    for _ in range(steps):
        world.step(dt)
        force = slider.getFeedback()[0]
        assert math.sqrt(dot(force, force)) <= fmax * (1 + 1e-6)
    # Saturated: it pushes up with all it has and the body sinks at g - FMax/m.
    assert force == pytest.approx((0, 0, fmax), rel=1e-6, abs=1e-9)
    assert slider.getPositionRate() == pytest.approx((fmax / mass.mass - G) * dt * steps, rel=1e-6)


# --- fixed joint ---------------------------------------------------------------

def relative_pose(a, b):
    """b's position and rotation in a's frame."""
    Ra, Rb = rows(a), rows(b)
    offset = sub(b.getPosition(), a.getPosition())
    position = tuple(sum(Ra[i][r] * offset[i] for i in range(3)) for r in range(3))
    rotation = tuple(sum(Ra[k][r] * Rb[k][c] for k in range(3)) for r in range(3) for c in range(3))
    return position, rotation


def test_fixed_joint_keeps_the_relative_pose(world):
    a, _ = new_body(world, box=(500, 0.3, 0.2, 0.1))
    b, _ = new_body(world, (0.3, 0.1, 0.2), sphere=(1000, 0.05))
    b.setQuaternion(quat((3, 0, 4), 0.7))
    fixed = Kavrel.FixedJoint(world)
    fixed.attach(a, b)
    fixed.setFixed()
    position0, rotation0 = relative_pose(a, b)

    a.setAngularVel((0, 0, 2))
    for _ in range(400):
        a.addForce((5, 0, 2))
        a.addTorque((0.03, -0.02, 0.05))
        world.step(0.002)
        position, rotation = relative_pose(a, b)
        assert position == pytest.approx(position0, abs=1e-3)
        assert rotation == pytest.approx(rotation0, abs=1e-6)
    # The pair really was pushed and spun.
    assert math.dist(a.getPosition(), (0, 0, 0)) > 0.3
    assert abs(a.getQuaternion()[0]) < math.cos(0.5)


# --- hinge-2 wheel -------------------------------------------------------------

def test_hinge2_wheel_steers_and_spins(world):
    chassis, _ = new_body(world, box=(300, 1.0, 0.6, 0.2))
    hub = (0.5, 0.45, 0)
    wheel, _ = new_body(world, hub, sphere=(500, 0.15))
    joint = Kavrel.Hinge2Joint(world)
    joint.attach(chassis, wheel)
    joint.setAnchor(hub)
    joint.setAxis1((0, 0, 1))
    joint.setAxis2((0, 1, 0))
    steer, spin = 0.8, 6.0
    joint.setParam(Kavrel.ParamVel, steer)
    joint.setParam(Kavrel.ParamFMax, 50.0)
    joint.setParam(Kavrel.ParamVel2, spin)
    joint.setParam(Kavrel.ParamFMax2, 50.0)

    dt, steps = 0.005, 200
    for _ in range(steps):
        world.step(dt)
    # Rates are of the chassis relative to the wheel, as the engine measures them.
    assert joint.getAngle1Rate() == pytest.approx(steer, rel=0.01)
    assert joint.getAngle2Rate() == pytest.approx(spin, rel=0.01)
    angle1 = joint.getAngle1()
    assert angle1 == pytest.approx(steer * dt * steps, rel=0.02)

    axle = joint.getAxis2()
    relative = sub(chassis.getAngularVel(), wheel.getAngularVel())
    assert dot(axle, relative) == pytest.approx(spin, rel=0.01)
    # The axle has turned in the chassis frame by the steering angle.
    assert chassis.vectorFromWorld(axle) == pytest.approx((math.sin(angle1), math.cos(angle1), 0), abs=0.01)


# --- angular motor ---------------------------------------------------------------

IDENTITY = (1, 0, 0, 0)


@pytest.mark.parametrize(
    "q1, q2, expected",
    [
        (quat((1, 0, 0), 0.4), IDENTITY, (0.4, 0, 0)),
        (quat((0, 1, 0), 0.4), IDENTITY, (0, 0.4, 0)),
        (quat((0, 0, 1), -0.6), IDENTITY, (0, 0, -0.6)),
        (IDENTITY, quat((0, 0, 1), 0.4), (0, 0, -0.4)),
        (IDENTITY, quat((1, 0, 0), 0.4), (-0.4, 0, 0)),
        # First body relative to the second: about z, then y, then the body's own x.
        (qmul(qmul(quat((0, 0, 1), 0.7), quat((0, 1, 0), -0.5)), quat((1, 0, 0), 0.3)), IDENTITY, (0.3, -0.5, 0.7)),
    ],
    ids=["x", "y", "z", "second-z", "second-x", "zyx"],
)
def test_amotor_euler_angles(world, q1, q2, expected):
    b1 = Kavrel.Body(world)
    b2 = Kavrel.Body(world)
    b2.setPosition((1, 0, 0))
    motor = Kavrel.AMotor(world)
    motor.attach(b1, b2)
    motor.setMode(Kavrel.AMotorEuler)
    motor.setAxis(0, 1, (1, 0, 0))
    motor.setAxis(2, 2, (0, 0, 1))
    b1.setRotation(matrix(q1))
    b2.setQuaternion(q2)
    world.step(0.01)
    assert tuple(motor.getAngle(i) for i in range(3)) == pytest.approx(expected, abs=1e-9)


@pytest.mark.parametrize("axis, omega", [((0, 0, 1), 3.0), ((1, 2, 2), -1.5)])
@pytest.mark.parametrize("body_first", [True, False], ids=["body-first", "body-second"])
def test_amotor_user_angle_rate_matches_the_angle(world, axis, omega, body_first):
    u = unit(axis)
    body, _ = new_body(world, sphere=(1000, 0.1))
    motor = Kavrel.AMotor(world)
    if body_first:
        motor.attach(body, Kavrel.environment)
        rel, sign = 1, 1
    else:
        motor.attach(Kavrel.environment, body)
        rel, sign = 2, -1
    motor.setMode(Kavrel.AMotorUser)
    motor.setNumAxes(1)
    motor.setAxis(0, rel, axis)
    body.setAngularVel(tuple(omega * c for c in u))

    def angle_after(previous):
        # The body only ever turns about u; the motor measures the first body against the second.
        q = body.getQuaternion()
        angle = sign * 2 * math.atan2(dot(q[1:], u), q[0])
        return previous + math.remainder(angle - previous, math.tau)

    dt, t = 0.002, 0.0
    angle = angle_after(0.0)
    for _ in range(500):
        motor.setAngle(0, angle)
        # A varying torque, so that a rate from the wrong step would show.
        body.addTorque(tuple(0.2 * math.cos(3 * t) * c for c in u))
        world.step(dt)
        t += dt
        new = angle_after(angle)
        assert motor.getAngleRate(0) == pytest.approx((new - angle) / dt, abs=1e-3)
        angle = new

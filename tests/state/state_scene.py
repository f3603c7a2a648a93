"""A scene with every joint kind and every geom kind, and its frame loop:
the state tests save, restore, pickle and step it."""

import Kavrel

DT = 0.01
CUBE = ([(x, y, z) for x in (-0.2, 0.2) for y in (-0.2, 0.2) for z in (-0.2, 0.2)],
        [(0, 2, 1), (1, 2, 3), (4, 5, 6), (5, 7, 6), (0, 1, 4), (1, 5, 4),
         (2, 6, 3), (3, 6, 7), (0, 4, 2), (2, 4, 6), (1, 3, 5), (3, 7, 5)])


def body(world, position, radius=0.2):
    b = Kavrel.Body(world)
    m = Kavrel.Mass()
    m.setSphere(500, radius)
    b.setMass(m)
    b.setPosition(position)
    return b


def build(space_type=1, auto_disable=False):
    """The scene as a dict of its parts."""
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setERP(0.3)
    world.setCFM(1e-6)
    world.setQuickStepNumIterations(25)
    if auto_disable:
        world.setAutoDisableFlag(True)
        world.setAutoDisableSteps(3)
        world.setAutoDisableTime(0.02)
        world.setAutoDisableLinearThreshold(0.05)
        world.setAutoDisableAngularThreshold(0.05)
    space = Kavrel.Space(space_type)
    bodies = [body(world, (0.5 * i - 1.5, 0.1 * (i % 3), 0.4 + 0.15 * i)) for i in range(8)]
    bodies[3].setQuaternion((0.9, 0.1, 0.3, 0.2))
    bodies[5].setAngularVel((0.3, -2.0, 1.0))
    bodies[6].setLinearVel((0.5, 0.0, 0.2))
    joints = []
    ball = Kavrel.BallJoint(world)
    ball.attach(bodies[0], bodies[1])
    ball.setAnchor((-1.25, 0.05, 0.5))
    hinge = Kavrel.HingeJoint(world)
    hinge.attach(bodies[1], bodies[2])
    hinge.setAnchor((-0.75, 0.1, 0.7))
    hinge.setAxis((0, 1, 0))
    hinge.setParam(Kavrel.ParamLoStop, -0.5)
    hinge.setParam(Kavrel.ParamHiStop, 0.5)
    slider = Kavrel.SliderJoint(world)
    slider.attach(bodies[2], bodies[3])
    slider.setAxis((1, 0, 0))
    universal = Kavrel.UniversalJoint(world)
    universal.attach(bodies[3], bodies[4])
    universal.setAnchor((0.25, 0.05, 1.0))
    universal.setAxis1((0, 1, 0))
    universal.setAxis2((0, 0, 1))
    hinge2 = Kavrel.Hinge2Joint(world)
    hinge2.attach(bodies[4], bodies[5])
    hinge2.setAnchor((0.5, 0.1, 1.1))
    hinge2.setAxis1((0, 0, 1))
    hinge2.setAxis2((0, 1, 0))
    hinge2.setParam(Kavrel.ParamSuspensionERP, 0.4)
    fixed = Kavrel.FixedJoint(world)
    fixed.attach(bodies[6], bodies[7])
    fixed.setFixed()
    motor = Kavrel.AMotor(world)
    motor.attach(bodies[5], bodies[6])
    motor.setNumAxes(2)
    motor.setAxis(0, 1, (0, 0, 1))
    motor.setAxis(1, 2, (1, 0, 0))
    motor.setAngle(0, 0.1)
    motor.setParam(Kavrel.ParamVel, 0.5)
    motor.setParam(Kavrel.ParamFMax, 20)
    euler = Kavrel.AMotor(world)
    euler.attach(bodies[0], None)
    euler.setMode(Kavrel.AMotorEuler)
    euler.setAxis(0, 1, (0, 0, 1))
    euler.setAxis(2, 0, (1, 0, 0))
    for joint in (ball, hinge, motor):
        joint.setFeedback(True)
    joints = [ball, hinge, slider, universal, hinge2, fixed, motor, euler]

    mesh = Kavrel.TriMeshData()
    mesh.build(*CUBE)
    geoms = [Kavrel.GeomPlane(space, (0, 0, 1), 0)]
    shapes = [Kavrel.GeomSphere(space, 0.2), Kavrel.GeomBox(space, (0.3, 0.3, 0.3)),
              Kavrel.GeomCCylinder(space, 0.1, 0.3), Kavrel.GeomTriMesh(mesh, space),
              Kavrel.GeomTriMesh(mesh, space), Kavrel.GeomSphere(space, 0.15)]
    for geom, b in zip(shapes, bodies[1:]):
        geom.setBody(b)
    cylinder = Kavrel.GeomCylinder(space, 0.1, 0.2)
    cylinder.setBody(bodies[0])
    transform = Kavrel.GeomTransform(space)
    inner = Kavrel.GeomBox(None, (0.2, 0.2, 0.2))
    inner.setPosition((0.0, 0.0, 0.1))
    transform.setGeom(inner)
    transform.setBody(bodies[7])
    ray = Kavrel.GeomRay(space, 2.0)
    ray.set((0, 0, 3), (0, 0, -1))
    geoms += shapes + [transform, ray, cylinder]
    shapes[0].setCategoryBits(3)
    shapes[0].setCollideBits(0xFFFF)
    surface = Kavrel.Contact()
    surface.setMode(Kavrel.ContactBounce | Kavrel.ContactApprox1)
    surface.setMu(0.8)
    surface.setBounce(0.1)
    return dict(world=world, space=space, bodies=bodies, joints=joints, geoms=geoms, mesh=mesh,
                surface=surface, group=Kavrel.JointGroup(), native=False, space_type=space_type)


def frame(scene, stepper):
    """Contacts (through Python for each pair, or natively), a step, and
    the contacts thrown away."""
    world, group = scene["world"], scene["group"]
    if scene["native"]:
        scene["space"].makeContactJoints(world, group, scene["surface"])
    else:
        def near(_, g1, g2):
            for c in Kavrel.collide(g1, g2):
                c.setMode(scene["surface"].getMode())
                c.setMu(scene["surface"].getMu())
                c.setBounce(scene["surface"].getBounce())
                Kavrel.ContactJoint(world, group, c).attach(g1.getBody(), g2.getBody())
        scene["space"].collide(None, near)
    getattr(world, stepper)(DT)
    group.empty()


def state(scene):
    """Every number the scene's bodies and joints show, to compare bits."""
    out = []
    for b in scene["bodies"]:
        out += [b.getPosition(), b.getQuaternion(), b.getRotation(), b.getLinearVel(),
                b.getAngularVel(), b.isEnabled()]
    for j in scene["joints"]:
        out.append(j.getFeedback())
    out.append(Kavrel.RandGetSeed())
    return out


def run(scene, stepper, frames):
    for _ in range(frames):
        frame(scene, stepper)
    return state(scene)

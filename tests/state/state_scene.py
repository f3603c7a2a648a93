"""A scene with every joint kind and every geom kind, and its frame loop:
the state tests save, restore, pickle and step it."""

import Kavrel

DT = 0.01
CUBE = ([(x, y, z) for x in (-0.2, 0.2) for y in (-0.2, 0.2) for z in (-0.2, 0.2)],
        [(0, 2, 1), (1, 2, 3), (4, 5, 6), (5, 7, 6), (0, 1, 4), (1, 5, 4),
         (2, 6, 3), (3, 6, 7), (0, 4, 2), (2, 4, 6), (1, 3, 5), (3, 7, 5)])


# A cube as a convex hull: its corners, faces and their corners.
HULL = [(x, y, z) for x in (-0.15, 0.15) for y in (-0.15, 0.15) for z in (-0.15, 0.15)]
HULL_PLANES = [(1, 0, 0, 0.15), (-1, 0, 0, 0.15), (0, 1, 0, 0.15), (0, -1, 0, 0.15), (0, 0, 1, 0.15),
               (0, 0, -1, 0.15)]
HULL_POLYGONS = [(4, 6, 7, 5), (0, 1, 3, 2), (2, 3, 7, 6), (0, 4, 5, 1), (1, 5, 7, 3), (0, 2, 6, 4)]
# Turns a heightfield's up (local y) to the world's z.
Z_UP = (1, 0, 0, 0, 0, -1, 0, 1, 0)


def body(world, position, radius=0.2):
    b = Kavrel.Body(world)
    m = Kavrel.Mass()
    m.setSphere(500, radius)
    b.setMass(m)
    b.setPosition(position)
    return b


def leveled_hash():
    space = Kavrel.HashSpace()
    space.setLevels(-4, 3)
    return space


# The kinds of space the scene may collide in, by name (Space's type numbers
# too).  "nested" holds a hash space with some of the geoms, moved there with
# Space.add, and a sweep-and-prune space inside that.
SPACE_KINDS = {
    0: lambda: Kavrel.Space(0),
    1: lambda: Kavrel.Space(1),
    "hash levels": leveled_hash,
    "sweep and prune": lambda: Kavrel.SweepAndPruneSpace(Kavrel.SAPAxesZYX),
    "nested": Kavrel.SimpleSpace,
}

# The scenes the state tests run: each kind through Python's near callback,
# and some through the native pass too.
KINDS = [(0, False), (1, False), (1, True), ("hash levels", False), ("sweep and prune", False),
         ("sweep and prune", True), ("nested", False), ("nested", True)]
KIND_IDS = ["simple", "hash", "native", "levels", "sap", "sap-native", "nested", "nested-native"]


def nest(space, geoms):
    inner = leveled_hash()
    space.add(inner)
    innermost = Kavrel.SweepAndPruneSpace(Kavrel.SAPAxesYXZ, inner)
    for geom, into in zip(geoms[2:], [inner, innermost, inner, innermost]):
        space.remove(geom)
        into.add(geom)
    return [inner, innermost]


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
    space = SPACE_KINDS[space_type]()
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
    more, wheels = more_joints(world, bodies)
    joints += more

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
    # A bumpy patch of ground, wrapped, and two hulls on the chain of the
    # newer joints above it.
    ground = Kavrel.GeomHeightfield([[0.0, 0.05, 0.0], [0.05, 0.1, 0.02], [0.0, 0.04, 0.0]], space, 4, 3,
                                    1.5, 0.01, 0.5, True)
    ground.setPosition((-0.5, 2.0, 0.0))
    ground.setRotation(Z_UP)
    hulls = [Kavrel.GeomConvex(HULL, HULL_PLANES, HULL_POLYGONS, space) for _ in range(2)]
    hulls[0].setBody(bodies[8])
    hulls[1].setBody(bodies[10])
    geoms += [ground] + hulls
    # Materials, which the native pass combines by the surface's rules.
    for geom, mu, bounce in ((shapes[1], 0.4, 0.3), (hulls[0], 2.0, 0.05), (ground, 1.2, 0.0)):
        material = Kavrel.Contact()
        material.setMode(Kavrel.ContactBounce | Kavrel.ContactSoftCFM)
        material.setMu(mu)
        material.setBounce(bounce)
        material.setSoftCFM(1e-5)
        geom.setMaterial(material)
    inner = nest(space, geoms) if space_type == "nested" else []
    surface = Kavrel.Contact()
    surface.setMode(Kavrel.ContactBounce | Kavrel.ContactApprox1)
    surface.setMu(0.8)
    surface.setBounce(0.1)
    surface.setCombine(Kavrel.CombineMax, Kavrel.CombineMean)
    return dict(world=world, space=space, bodies=bodies + wheels, joints=joints, geoms=geoms, mesh=mesh,
                surface=surface, group=Kavrel.JointGroup(), native=False, space_type=space_type, inner=inner)


def more_joints(world, bodies):
    """The newer joint kinds on a chain of bodies beside the first (added
    to `bodies`), and three pairs of wheels geared in each transmission
    mode, each wheel on a hinge (returned with the joints)."""
    chain = [body(world, (-1.5 + 0.5 * i, 2.0, 0.6 + 0.05 * i), 0.15) for i in range(6)]
    bodies += chain
    pr = Kavrel.PRJoint(world)
    pr.attach(chain[0], chain[1])
    pr.setAnchor(chain[1].getPosition())
    pr.setAxis1((1, 0, 0))
    pr.setAxis2((0, 1, 0))
    pr.setParam(Kavrel.ParamLoStop, -0.1)
    pr.setParam(Kavrel.ParamHiStop, 0.1)
    pu = Kavrel.PUJoint(world)
    pu.attach(chain[1], chain[2])
    pu.setAnchorOffset((-0.75, 2.0, 0.675), (0.05, 0, 0))
    pu.setAxis1((0, 1, 0))
    pu.setAxis2((0, 0, 1))
    pu.setAxis3((1, 0, 0))
    pu.setParam(Kavrel.ParamLoStop + 512, -0.05)
    piston = Kavrel.PistonJoint(world)
    piston.attach(chain[2], chain[3])
    piston.setAnchor(chain[3].getPosition())
    piston.setAxis((1, 0, 0))
    piston.setParam(Kavrel.ParamVel2, 0.5)
    piston.setParam(Kavrel.ParamFMax2, 3)
    dball = Kavrel.DBallJoint(world)
    dball.attach(chain[3], chain[4])
    dball.setAnchor1(chain[3].getPosition())
    dball.setAnchor2(chain[4].getPosition())
    dball.setDistance(0.45)
    dball.setParam(Kavrel.ParamERP, 0.4)
    dhinge = Kavrel.DHingeJoint(world)
    dhinge.attach(chain[4], chain[5])
    dhinge.setAxis((0, 0, 1))
    dhinge.setAnchor1(chain[4].getPosition())
    dhinge.setAnchor2(chain[5].getPosition())
    lmotor = Kavrel.LMotor(world)
    lmotor.attach(chain[5], chain[4])
    lmotor.setNumAxes(2)
    lmotor.setAxis(0, 1, (1, 0, 0))
    lmotor.setAxis(1, 0, (0, 1, 0))
    lmotor.setParam(Kavrel.ParamVel, 0.2)
    lmotor.setParam(Kavrel.ParamFMax, 2)
    lmotor.setParam(Kavrel.ParamFMax2, 1)
    flat = body(world, (2.0, 2.0, 0.0), 0.1)
    plane = Kavrel.Plane2DJoint(world)
    plane.attach(flat, None)
    flat.setLinearVel((0.3, -0.2, 0))
    plane.setXParam(Kavrel.ParamVel, 0.5)
    plane.setXParam(Kavrel.ParamFMax, 1)
    plane.setXParam(Kavrel.ParamVel, 0.25)  # only the last of each is kept
    plane.setAngleParam(Kavrel.ParamVel, 1.0)
    plane.setAngleParam(Kavrel.ParamFMax, 0.5)
    bodies.append(flat)

    wheels, joints = [], [pr, pu, piston, dball, dhinge, lmotor, plane]

    def wheel(position, axis):
        b = body(world, position, 0.1)
        hinge = Kavrel.HingeJoint(world)
        hinge.attach(b, None)
        hinge.setAnchor(position)
        hinge.setAxis(axis)
        wheels.append(b)
        joints.append(hinge)
        return b

    modes = Kavrel.TransmissionParallelAxes, Kavrel.TransmissionChainDrive
    for k, mode in enumerate(modes):
        c1, c2 = (3.0, 1.0 + k, 1.5), (3.6, 1.0 + k, 1.5)
        w1, w2 = wheel(c1, (0, 0, 1)), wheel(c2, (0, 0, 1))
        w1.setAngularVel((0, 0, 3 - 2 * k))
        gear = Kavrel.TransmissionJoint(world)
        gear.attach(w1, w2)
        gear.setMode(mode)
        gear.setAxis((0, 0, 1))
        gear.setAnchor1(c1)
        gear.setAnchor2(c2)
        if mode == Kavrel.TransmissionParallelAxes:
            gear.setRatio(2)
        else:
            gear.setRadius1(0.1)
            gear.setRadius2(0.2)
        gear.setBacklash(0.01 * (k + 1))
        gear.setParam(Kavrel.ParamERP, 0.3)
        joints.append(gear)
    # Bevel gears, their axes crossing at `apex`.
    apex = (3.3, 3.5, 1.5)
    c1, c2 = (3.3, 3.5, 1.3), (3.1, 3.5, 1.5)
    w1, w2 = wheel(c1, (0, 0, 1)), wheel(c2, (1, 0, 0))
    w2.setAngularVel((2, 0, 0))
    bevel = Kavrel.TransmissionJoint(world)
    bevel.attach(w1, w2)
    bevel.setMode(Kavrel.TransmissionIntersectingAxes)
    bevel.setAxis1((0, 0, 1))
    bevel.setAxis2((1, 0, 0))
    bevel.setAnchor1(c1)
    bevel.setAnchor2(c2)
    bevel.setFeedback(True)
    joints.append(bevel)
    assert apex
    return joints, wheels


def frame(scene, stepper):
    """Contacts (through Python for each pair, or natively), a step, and
    the contacts thrown away."""
    world, group = scene["world"], scene["group"]
    if scene["native"]:
        scene["space"].makeContactJoints(world, group, scene["surface"])
    else:
        def near(_, g1, g2):
            if g1.isSpace() or g2.isSpace():
                Kavrel.collide2(g1, g2, None, near)
                return
            for c in Kavrel.collide(g1, g2):
                c.setMode(scene["surface"].getMode())
                c.setMu(scene["surface"].getMu())
                c.setBounce(scene["surface"].getBounce())
                Kavrel.ContactJoint(world, group, c).attach(g1.getBody(), g2.getBody())
        for space in [scene["space"]] + scene["inner"]:
            space.collide(None, near)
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
        if isinstance(j, Kavrel.TransmissionJoint):
            out += [j.getAngle1(), j.getAngle2(), j.getContactPoint1(), j.getRadius1(), j.getRatio()]
    out.append(Kavrel.RandGetSeed())
    return out


def run(scene, stepper, frames):
    for _ in range(frames):
        frame(scene, stepper)
    return state(scene)

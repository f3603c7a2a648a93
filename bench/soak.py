"""Leak soak: repeat each unit of work many times and fit how fast the
process grows per repetition.

For every workload the unit runs through a warm-up (free lists, caches,
arenas and the engine's own pools settle), then through a number of equal
chunks; after each chunk the collector runs and a checkpoint records

  heap     C heap in use, glibc mallinfo2 uordblks + hblkhd, in bytes; the
           engine's allocations, the module's buffers and the interpreter's
           large blocks live there (pymalloc arenas are mapped, not malloced)
  traced   with --tracemalloc, the bytes tracemalloc traces; otherwise the
           interpreter's allocated block count (sys.getallocatedblocks),
           which is free to read and counts every object, tracked or not
  objects  objects the cyclic collector knows (len(gc.get_objects()))
  refs     summed reference counts of the module's types, its published
           objects and the argument objects the workloads pass in: a leaked
           reference to an existing object grows no memory, only this
  lut      entries of Kavrel._geom_c2py_lut (every workload deletes what it
           registers, so this must stay flat)

and a least-squares line through the checkpoints gives the growth per
iteration.  Output lines are `name: value`, one per workload and metric
(soak_<workload>_heap, ..._traced, ..._objects, ..._refs, ..._lut), then a
readable summary.

A workload is reported as growing when its slope over all checkpoints and
its slope over the second half of them both exceed the threshold: a leak is
linear and keeps going, while settling (a dict resizing once, a free list
filling) is a step that the second half no longer shows.  Thresholds:

  heap     1 B/iter, or 16 KiB spread over the measured iterations when the
           run is too short to resolve 1 B/iter.  The smallest malloc chunk is
           32 bytes, so 1 B/iter still catches one lost chunk in 32
           iterations; 16 KiB is more than the one-off steps seen here (the
           heap moves in pages when an allocator cache refills).
  traced   0.02 blocks/iter (or 64 bytes/iter with --tracemalloc), or 200
           blocks (16 KiB) over the run: a lost object is at least one block
           (and one 16-byte trace) per iteration it happens in.
  objects  0.02 objects/iter, or 100 objects over the run.
  refs     any steady growth: 0.02 refs/iter, or 20 references over the run.
  lut      any steady growth (a failed constructor that still registers).

Run against a build tree, with an interpreter that has no other Kavrel
installed (an installed copy would shadow PYTHONPATH):

    PYTHONPATH=build/soak python bench/soak.py              # about a minute
    PYTHONPATH=build/soak python bench/soak.py --iterations 200000 --only frame
    PYTHONPATH=build/soak python bench/soak.py --long       # 1e6 per workload
    PYTHONPATH=build/soak python bench/soak.py --selftest   # must report growth

Without --iterations or --long the minute is shared out evenly: each
workload's warm-up measures its rate and the count is chosen to fill its
share, so a slow workload runs fewer iterations (and is judged against the
coarser threshold that its shorter span allows).

Exit status 1 when any workload grows beyond a threshold; a line starting
with GROWTH names the workload and the metric.
"""

import argparse
import array
import ctypes
import gc
import re
import sys
import time
import tracemalloc
import weakref

import Kavrel

LUT = Kavrel._geom_c2py_lut
NAN = float("nan")
INF = float("inf")


class MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in (
        "arena ordblks smblks hblks hblkhd usmblks fsmblks "
        "uordblks fordblks keepcost").split()]


_libc = ctypes.CDLL(None)
_libc.mallinfo2.restype = MallInfo2
_mallinfo2 = _libc.mallinfo2


def heap_bytes():
    info = _mallinfo2()
    return info.uordblks + info.hblkhd


def unregister(*objects):
    """Drop the registry's references to geoms and spaces."""
    for obj in objects:
        del LUT[obj._id()]


# Argument objects that the workloads pass in; their reference counts are
# part of the `refs` metric.  None of them is immortal.
class Args:
    pass


A = Args()
A.vec = (0.25, 0.5, 0.75)
A.vec_list = [0.0, 0.0, 1.0]
A.quat = (1.0, 0.0, 0.0, 0.0)
A.rot = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
A.num = float("0.01")
A.short = (1.0, 2.0)
A.text = "abc"
A.name = "missing_attribute_" + str(7)
A.obj = object()
A.verts = [(0.0, 0.0, 0.0), (1.0, 0.0, 0.0), (0.0, 1.0, 0.0), (1.0, 1.0, 0.0),
           (0.0, 0.0, 1.0), (1.0, 0.0, 1.0), (0.0, 1.0, 1.0), (1.0, 1.0, 1.0)]
A.faces = [(0, 2, 1), (1, 2, 3), (4, 5, 6), (5, 7, 6), (0, 1, 4), (1, 5, 4),
           (2, 6, 3), (3, 6, 7), (0, 4, 2), (2, 4, 6), (1, 3, 5), (3, 7, 5)]
A.bad_faces = [(0, 1, 8)]


def sentinels():
    objs = [v for k, v in sorted(vars(A).items())]
    for name in dir(Kavrel):
        value = getattr(Kavrel, name)
        if isinstance(value, type) or name in ("environment", "_geom_c2py_lut", "collide"):
            objs.append(value)
    objs.append(Kavrel)
    return objs


WORKLOADS = []


def workload(name):
    """Register a factory: it builds the persistent state and returns the
    unit of work (and optionally a teardown)."""
    def register(factory):
        WORKLOADS.append((name, factory))
        return factory
    return register


# ---------------------------------------------------------------- dynamics

@workload("world")
def world_cycle():
    def unit():
        w = Kavrel.World()
        w.setGravity(A.vec)
        w.getGravity()
        w.setERP(0.3); w.getERP()
        w.setCFM(1e-6); w.getCFM()
        w.setQuickStepNumIterations(12); w.getQuickStepNumIterations()
        w.setContactMaxCorrectingVel(5.0); w.getContactMaxCorrectingVel()
        w.setContactSurfaceLayer(0.001); w.getContactSurfaceLayer()
        w.setAutoDisableFlag(1); w.getAutoDisableFlag()
        w.setAutoDisableLinearThreshold(0.02); w.getAutoDisableLinearThreshold()
        w.setAutoDisableAngularThreshold(0.02); w.getAutoDisableAngularThreshold()
        w.setAutoDisableSteps(5); w.getAutoDisableSteps()
        w.setAutoDisableTime(0.5); w.getAutoDisableTime()
        w.impulseToForce(A.num, A.vec)
        w.step(A.num)
        w.quickStep(A.num)
    return unit


@workload("mass")
def mass_cycle():
    other = Kavrel.Mass()
    other.setSphere(1000.0, 0.5)

    def unit():
        m = Kavrel.Mass()
        m.setZero()
        m.setParameters(2, 0.1, 0.2, 0.3, 1, 2, 3, 0.4, 0.5, 0.6)
        m.setSphere(1000.0, 0.5)
        m.setCappedCylinder(1000.0, 3, 0.2, 1.0)
        m.setCylinder(1000.0, 2, 0.2, 1.0)
        m.setBox(1000.0, 1, 2, 3)
        m.adjust(4.0)
        m.translate(A.vec)
        m.add(other)
        m + other
        m += other
        m.mass = 3.0
        m.mass, m.c, m.I
        str(m)
    return unit


@workload("body")
def body_cycle():
    world = Kavrel.World()
    mass = Kavrel.Mass()
    mass.setBox(1000.0, 1, 1, 1)

    def unit():
        b = Kavrel.Body(world)
        b.setPosition(A.vec); b.getPosition()
        b.setRotation(A.rot); b.getRotation()
        b.setQuaternion(A.quat); b.getQuaternion()
        b.setLinearVel(A.vec); b.getLinearVel()
        b.setAngularVel(A.vec); b.getAngularVel()
        b.setMass(mass); b.getMass()
        b.addForce(A.vec); b.addTorque(A.vec)
        b.addRelForce(A.vec); b.addRelTorque(A.vec)
        b.addForceAtPos(A.vec, A.vec); b.addForceAtRelPos(A.vec, A.vec)
        b.addRelForceAtPos(A.vec, A.vec); b.addRelForceAtRelPos(A.vec, A.vec)
        b.getForce(); b.getTorque()
        b.setForce(A.vec); b.setTorque(A.vec)
        b.getRelPointPos(A.vec); b.getRelPointVel(A.vec); b.getPointVel(A.vec)
        b.getPosRelPoint(A.vec); b.vectorToWorld(A.vec); b.vectorFromWorld(A.vec)
        b.disable(); b.enable(); b.isEnabled()
        b.setFiniteRotationMode(1); b.getFiniteRotationMode()
        b.setFiniteRotationAxis(A.vec); b.getFiniteRotationAxis()
        b.getNumJoints()
        b.setGravityMode(0); b.getGravityMode()
        b.tag = A.obj
        b.tag
        del b.tag
        b.__init__(world)
        e = Kavrel.Body(None)
        e.note = A.vec
        e.note
    return unit


@workload("body_step")
def body_step_cycle():
    """Bodies created into a world that steps: the engine's step memory."""
    def unit():
        w = Kavrel.World()
        w.setGravity((0, 0, -9.81))
        bodies = [Kavrel.Body(w) for _ in range(4)]
        for b in bodies:
            b.addForce(A.vec)
        w.step(A.num)
        w.quickStep(A.num)
    return unit


# ------------------------------------------------------------------ joints

def joint_scene():
    w = Kavrel.World()
    b1, b2 = Kavrel.Body(w), Kavrel.Body(w)
    b1.setPosition((0, 0, 1))
    b2.setPosition((1, 0, 1))
    return w, b1, b2


def joint_common(j, w):
    j.getBody(0); j.getBody(1)
    j.setFeedback(1)
    j.setFeedback()
    w.step(A.num)
    j.getFeedback()
    w.quickStep(A.num)
    j.getFeedback()


@workload("jointgroup")
def jointgroup_cycle():
    def unit():
        w, b1, b2 = joint_scene()
        g = Kavrel.JointGroup()
        for cls in (Kavrel.BallJoint, Kavrel.HingeJoint, Kavrel.FixedJoint):
            j = cls(w, g)
            j.attach(b1, b2)
        g.empty()
        g.empty()
        Kavrel.HingeJoint(w, g).attach(b1, Kavrel.environment)
        Kavrel.SliderJoint(w, g).attach(b2, None)
        # the group goes with its joints still in it
    return unit


def positional(name, cls, setup):
    @workload("joint_" + name)
    def factory():
        def unit():
            w, b1, b2 = joint_scene()
            group = Kavrel.JointGroup()
            for grp in (None, group):
                j = cls(w, grp)
                j.attach(b1, b2)
                setup(j)
                joint_common(j, w)
                j.setFeedback(0)
            j = cls(w)
            if cls is not Kavrel.Hinge2Joint:
                j.attach(b1, Kavrel.environment)
                setup(j)
                w.step(A.num)
            group.empty()
        return unit
    return factory


def setup_ball(j):
    j.setAnchor((0.5, 0, 1)); j.getAnchor()
    j.setParam(A.obj, A.obj); j.getParam(A.text)


def setup_hinge(j):
    j.setAnchor((0.5, 0, 1)); j.getAnchor()
    j.setAxis((0, 1, 0)); j.getAxis()
    j.getAngle(); j.getAngleRate()
    j.setParam(Kavrel.ParamLoStop, -0.5); j.setParam(Kavrel.ParamHiStop, 0.5)
    j.setParam(Kavrel.ParamVel, 0.1); j.setParam(Kavrel.ParamFMax, 1.0)
    j.getParam(Kavrel.ParamLoStop); j.getParam(Kavrel.ParamLoStop2)


def setup_slider(j):
    j.setAxis((1, 0, 0)); j.getAxis()
    j.getPosition(); j.getPositionRate()
    j.setParam(Kavrel.ParamLoStop, -0.5); j.setParam(Kavrel.ParamHiStop, 0.5)
    j.setParam(Kavrel.ParamVel, 0.1); j.setParam(Kavrel.ParamFMax, 1.0)
    j.getParam(Kavrel.ParamVel)


def setup_universal(j):
    j.setAnchor((0.5, 0, 1)); j.getAnchor()
    j.setAxis1((1, 0, 0)); j.getAxis1()
    j.setAxis2((0, 1, 0)); j.getAxis2()
    j.setParam(Kavrel.ParamVel, 0.1); j.setParam(Kavrel.ParamFMax2, 1.0)
    j.getParam(Kavrel.ParamVel2)


def setup_hinge2(j):
    j.setAnchor((1, 0, 1)); j.getAnchor()
    j.setAxis1((0, 0, 1)); j.getAxis1()
    j.setAxis2((0, 1, 0)); j.getAxis2()
    j.getAngle1(); j.getAngle1Rate(); j.getAngle2Rate()
    j.setParam(Kavrel.ParamSuspensionERP, 0.4); j.setParam(Kavrel.ParamSuspensionCFM, 0.01)
    j.setParam(Kavrel.ParamVel2, 0.1); j.setParam(Kavrel.ParamFMax2, 1.0)
    j.getParam(Kavrel.ParamSuspensionERP)


def setup_fixed(j):
    j.setFixed()


positional("ball", Kavrel.BallJoint, setup_ball)
positional("hinge", Kavrel.HingeJoint, setup_hinge)
positional("slider", Kavrel.SliderJoint, setup_slider)
positional("universal", Kavrel.UniversalJoint, setup_universal)
positional("hinge2", Kavrel.Hinge2Joint, setup_hinge2)
positional("fixed", Kavrel.FixedJoint, setup_fixed)


@workload("joint_amotor")
def amotor_cycle():
    def unit():
        w, b1, b2 = joint_scene()
        group = Kavrel.JointGroup()
        for grp in (None, group):
            m = Kavrel.AMotor(w, grp)
            m.attach(b1, b2)
            m.setMode(Kavrel.AMotorUser); m.getMode()
            m.setNumAxes(3); m.getNumAxes()
            m.setAxis(0, 1, (1, 0, 0)); m.setAxis(1, 0, (0, 1, 0)); m.setAxis(2, 2, (0, 0, 1))
            m.getAxis(0); m.getAxisRel(2)
            m.setAngle(0, 0.1); m.getAngle(0)
            try:
                m.getAngleRate(0)
            except Exception:
                pass
            m.setParam(Kavrel.ParamVel, 0.1); m.setParam(Kavrel.ParamFMax, 1.0)
            m.setParam(0x202, 2.0); m.getParam(0x202)
            joint_common(m, w)
            e = Kavrel.AMotor(w, grp)
            e.attach(b1, b2)
            e.setAxis(0, 1, (1, 0, 0)); e.setAxis(2, 2, (0, 0, 1))
            e.setMode(Kavrel.AMotorEuler)
            e.setParam(Kavrel.ParamVel, 0.1); e.setParam(Kavrel.ParamFMax, 1.0)
            w.step(A.num)
            e.getAngle(1)
        group.empty()
    return unit


@workload("joint_contact")
def contact_joint_cycle():
    def unit():
        w, b1, b2 = joint_scene()
        group = Kavrel.JointGroup()
        c = Kavrel.Contact()
        c.setContactGeomParams((0, 0, 0.5), (0, 0, 1), 0.01)
        for grp in (None, group):
            j = Kavrel.ContactJoint(w, grp, c)
            j.attach(b1, Kavrel.environment)
            joint_common(j, w)
            j = Kavrel.ContactJoint(w, grp, c)
            j.attach(b1, b2)
            w.step(A.num)
        group.empty()
    return unit


# --------------------------------------------------------------- collision

@workload("space")
def space_cycle():
    calls = []

    def near(arg, g1, g2):
        calls.append(1)

    def unit():
        s = Kavrel.Space()
        h = Kavrel.Space(1)
        s.getNumGeoms(); h.getNumGeoms()
        s.collide(A.obj, near)
        s.collide(arg=A.obj, callback=near)
        a, b = Kavrel.GeomSphere(h, 1.0), Kavrel.GeomSphere(h, 1.0)
        h.getNumGeoms()
        h.collide(A.obj, near)
        unregister(a, b, s, h)
        calls.clear()
    return unit


def geom_common(g, body, placeable=True):
    g._id(); g.placeable(); g.getAABB(); g.isSpace(); g.getSpace()
    g.setCollideBits(0xffffffff); g.getCollideBits()
    g.setCategoryBits(3); g.getCategoryBits()
    g.disable(); g.enable(); g.isEnabled()
    g.label = A.obj
    g.label
    g.getBody()
    if placeable:
        g.setBody(body)
        g.setPosition(A.vec); g.getPosition()
        g.setRotation(A.rot); g.getRotation()
        g.setBody(Kavrel.environment)
        g.setBody(None)
        g.setBody(body)


def geom_workload(name, make, use, placeable=True):
    @workload("geom_" + name)
    def factory():
        world = Kavrel.World()

        def unit():
            s = Kavrel.Space()
            body = Kavrel.Body(world)
            g = make(s)
            loose = make(None)
            geom_common(g, body, placeable)
            use(g)
            use(loose)
            unregister(g, loose, s)
        return unit
    return factory


def use_sphere(g):
    g.setRadius(0.7); g.getRadius(); g.pointDepth(A.vec)


def use_box(g):
    g.setLengths((1, 2, 3)); g.getLengths(); g.pointDepth(A.vec)


def use_plane(g):
    g.setParams((0, 0, 2), 1.0); g.getParams(); g.pointDepth(A.vec)


def use_ccyl(g):
    g.setParams(0.3, 1.2); g.getParams(); g.pointDepth(A.vec)


def use_ray(g):
    g.setLength(3.0); g.getLength(); g.set(A.vec, A.vec_list); g.get()


geom_workload("sphere", lambda s: Kavrel.GeomSphere(s, 0.5), use_sphere)
geom_workload("box", lambda s: Kavrel.GeomBox(s, (1, 1, 1)), use_box)
geom_workload("plane", lambda s: Kavrel.GeomPlane(s, (0, 0, 1), 0), use_plane, placeable=False)
geom_workload("ccylinder", lambda s: Kavrel.GeomCCylinder(s, 0.5, 1.0), use_ccyl)
geom_workload("ray", lambda s: Kavrel.GeomRay(s, 2.0), use_ray, placeable=False)


@workload("geom_transform")
def transform_cycle():
    world = Kavrel.World()

    def unit():
        s = Kavrel.Space()
        body = Kavrel.Body(world)
        t = Kavrel.GeomTransform(s)
        t.getGeom()
        e = Kavrel.GeomSphere(None, 0.3)
        e.setPosition((0, 0, 0.5))
        t.setGeom(e)
        e2 = Kavrel.GeomBox(None, (0.2, 0.2, 0.2))
        t.setGeom(e2)            # replaces e, which lives on
        t.setGeom(e)
        t.getGeom()
        t.setInfo(1); t.getInfo(); t.setInfo(0)
        geom_common(t, body)
        other = Kavrel.GeomPlane(s, (0, 0, 1), 0)
        Kavrel.collide(t, other)
        loose = Kavrel.GeomTransform()
        loose.setGeom(e2)
        unregister(t, e, e2, other, loose, s)
    return unit


@workload("trimeshdata")
def trimeshdata_cycle():
    def unit():
        d = Kavrel.TriMeshData()
        d.build(A.verts, A.faces)
        d.build(A.verts, A.faces[:6])    # a rebuild on new arrays
        Kavrel.TriMeshData()             # never built
    return unit


@workload("geom_trimesh")
def trimesh_cycle():
    world = Kavrel.World()

    def unit():
        s = Kavrel.Space()
        body = Kavrel.Body(world)
        data = Kavrel.TriMeshData()
        data.build(A.verts, A.faces)
        g = Kavrel.GeomTriMesh(data, s)
        geom_common(g, body)
        g.setBody(None)
        g.setPosition((0, 0, 0)); g.setRotation(A.rot)
        g.getTriangle(0); g.getTriangle(11)
        probe = Kavrel.GeomSphere(None, 0.5)
        probe.setPosition((0.5, 0.5, 1.1))
        Kavrel.collide(g, probe)
        Kavrel.collide(probe, g)
        g.clearTCCache()
        loose = Kavrel.GeomTriMesh(data)
        unregister(g, probe, loose, s)
    return unit


@workload("contact")
def contact_cycle():
    g1 = Kavrel.GeomSphere(None, 1.0)
    g2 = Kavrel.GeomBox(None, (1, 1, 1))

    def unit():
        c = Kavrel.Contact()
        c.setMode(Kavrel.ContactBounce | Kavrel.ContactSoftCFM | Kavrel.ContactMu2); c.getMode()
        c.setMu(0.5); c.getMu()
        c.setMu2(mu=0.4); c.getMu2()
        c.setBounce(0.2); c.getBounce()
        c.setBounceVel(0.1); c.getBounceVel()
        c.setSoftERP(0.5); c.getSoftERP()
        c.setSoftCFM(1e-4); c.getSoftCFM()
        c.setMotion1(0.1); c.getMotion1()
        c.setMotion2(0.1); c.getMotion2()
        c.setSlip1(0.1); c.getSlip1()
        c.setSlip2(0.1); c.getSlip2()
        c.setContactGeomParams(A.vec, (0, 0, 1), 0.01, g1, g2)
        c.getContactGeomParams()
        c.setContactGeomParams(pos=A.vec, normal=A.vec_list, depth=A.num)
    return unit


@workload("collide")
def collide_cycle():
    s = Kavrel.Space()
    ground = Kavrel.GeomPlane(s, (0, 0, 1), 0)
    a = Kavrel.GeomSphere(None, 0.5); a.setPosition((0, 0, 0.4))
    b = Kavrel.GeomSphere(None, 0.5); b.setPosition((0.5, 0, 0.4))
    box = Kavrel.GeomBox(None, (1, 1, 1)); box.setPosition((0, 0.6, 0.45))
    cyl = Kavrel.GeomCCylinder(None, 0.3, 1.0); cyl.setPosition((0, 0, 0.2))
    ray = Kavrel.GeomRay(None, 5.0); ray.set((0, 0, 3), (0, 0, -1))
    far = Kavrel.GeomSphere(None, 0.5); far.setPosition((50, 50, 50))
    t = Kavrel.GeomTransform(); e = Kavrel.GeomBox(None, (0.5, 0.5, 0.5))
    e.setPosition((0, 0, 0.2)); t.setGeom(e); t.setPosition((0.2, 0.2, 0))
    data = Kavrel.TriMeshData(); data.build(A.verts, A.faces)
    mesh = Kavrel.GeomTriMesh(data); mesh.setPosition((-0.5, -0.5, -0.9))
    pairs = [(a, b), (a, ground), (box, ground), (box, a), (cyl, ground), (ray, a),
             (t, ground), (t, a), (mesh, a), (box, mesh), (a, far), (a, a)]

    def unit():
        for g1, g2 in pairs:
            for c in Kavrel.collide(g1, g2):
                c.getContactGeomParams()
        t.setInfo(1)
        Kavrel.collide(t, ground)
        t.setInfo(0)
    return unit


@workload("frame")
def frame_cycle():
    """The documented frame: broad phase with a Python near callback, contact
    joints in a group, a step, the group emptied.  The pile is put back every
    few hundred frames so that each frame does the same work."""
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setERP(0.8)
    world.setCFM(1e-5)
    space = Kavrel.Space(1)
    contacts = Kavrel.JointGroup()
    ground = Kavrel.GeomPlane(space, (0, 0, 1), 0)
    bodies = []
    for i in range(8):
        body = Kavrel.Body(world)
        m = Kavrel.Mass()
        if i % 2:
            m.setSphere(500.0, 0.25)
            geom = Kavrel.GeomSphere(space, 0.25)
        else:
            m.setBox(500.0, 0.4, 0.4, 0.4)
            geom = Kavrel.GeomBox(space, (0.4, 0.4, 0.4))
        body.setMass(m)
        geom.setBody(body)
        start = ((i % 3) * 0.35 - 0.35, (i // 3 % 2) * 0.1, 0.3 + 0.45 * (i // 2))
        bodies.append((body, start))

    def near(arg, g1, g2):
        for c in Kavrel.collide(g1, g2):
            c.setMode(Kavrel.ContactBounce | Kavrel.ContactSoftCFM)
            c.setMu(0.6)
            c.setBounce(0.1)
            c.setSoftCFM(1e-4)
            j = Kavrel.ContactJoint(world, contacts, c)
            j.attach(g1.getBody(), g2.getBody())

    def reset():
        for body, start in bodies:
            body.setPosition(start)
            body.setQuaternion(A.quat)
            body.setLinearVel((0, 0, 0))
            body.setAngularVel((0, 0, 0))

    state = [0]
    reset()

    def unit():
        state[0] += 1
        if state[0] == 300:
            state[0] = 0
            reset()
        space.collide(A.obj, near)
        world.quickStep(0.01)
        contacts.empty()
    return unit


# ---------------------------------------------------------------- failures

def failing_calls():
    """Calls that must raise, each cheap to reach.  Returns (unit, report)."""
    w = Kavrel.World()
    b1, b2 = Kavrel.Body(w), Kavrel.Body(w)
    b1.setPosition((0, 0, 1)); b2.setPosition((1, 0, 1))
    other = Kavrel.Body(Kavrel.World())
    m = Kavrel.Mass()
    group = Kavrel.JointGroup()
    hinge = Kavrel.HingeJoint(w); hinge.attach(b1, b2)
    motor = Kavrel.AMotor(w); motor.attach(b1, b2)
    hinge2 = Kavrel.Hinge2Joint(w)
    gone = Kavrel.SliderJoint(w, group); group.empty()
    space = Kavrel.Space()
    sphere = Kavrel.GeomSphere(None, 0.5)
    in_space = Kavrel.GeomSphere(space, 0.5)
    plane = Kavrel.GeomPlane(None)
    ray = Kavrel.GeomRay(None)
    transform = Kavrel.GeomTransform()
    data = Kavrel.TriMeshData()
    data.build(A.verts, A.faces)
    mesh = Kavrel.GeomTriMesh(data)
    contact = Kavrel.Contact()
    env = Kavrel.environment

    class BadId:
        def _id(self):
            raise RuntimeError("no id")

    class StrId:
        def _id(self):
            return A.text

    def raising(arg, g1, g2):
        raise RuntimeError("near callback fails")

    class Fake:
        def _id(self):
            return 12345

    class ClaimsPlaceable(Kavrel.GeomPlane):
        def placeable(self):
            return True

    class BadPlaceable(Kavrel.GeomSphere):
        def placeable(self):
            raise RuntimeError("placeable fails")

    class BadAdjust(Kavrel.Mass):
        def adjust(self, newmass):
            raise RuntimeError("adjust fails")

    class BadGroup(Kavrel.JointGroup):
        def _addjoint(self, j):
            raise RuntimeError("_addjoint fails")

    fake_plane = ClaimsPlaceable(None)
    bad_sphere = BadPlaceable(None, 0.5)
    bad_mass = BadAdjust()

    def group_with_stranger():
        g = Kavrel.JointGroup()
        g._addjoint(A.obj)
        Kavrel.BallJoint(w, g).attach(b1, b2)
        g.empty()      # raises once the engine group is empty; the dealloc reports again

    # a space whose collision pass tries what the engine forbids
    busy = Kavrel.Space()
    busy_a = Kavrel.GeomSphere(busy, 0.5)
    busy_b = Kavrel.GeomSphere(busy, 0.5)
    busy_body = Kavrel.Body(w)
    busy_a.setBody(busy_body)
    during = [
        lambda g1, g2: Kavrel.GeomBox(busy),
        lambda g1, g2: g1.setPosition(A.vec),
        lambda g1, g2: busy_b.setRadius(3.0),
        lambda g1, g2: busy_body.setPosition(A.vec),
        lambda g1, g2: busy_b.setBody(b1),
        lambda g1, g2: w.step(A.num),
        lambda g1, g2: Kavrel.CloseODE(),
    ]
    during_raised = [0]

    def near_busy(arg, g1, g2):
        for action in during:
            try:
                action(g1, g2)
            except ValueError:
                during_raised[0] += 1

    cases = [
        # parsing
        lambda: Kavrel.World(1),
        lambda: Kavrel.World(x=1),
        lambda: w.step(),
        lambda: w.step(bad=1),
        lambda: w.step(1, 2),
        lambda: Kavrel.Mass(1),
        lambda: Kavrel.JointGroup(1),
        lambda: Kavrel.Contact(1),
        lambda: Kavrel.TriMeshData(1),
        lambda: Kavrel.Space(1, 2),
        lambda: space.collide(None),
        lambda: contact.setMu2(mu2=1.0),
        lambda: motor.setNumAxes(A.text),
        lambda: Kavrel.Body(),
        # conversions
        lambda: w.setGravity(A.short),
        lambda: w.setGravity(A.text),
        lambda: w.setGravity(None),
        lambda: w.setERP(A.text),
        lambda: w.setQuickStepNumIterations(A.obj),
        lambda: m.setBox(A.text, 1, 1, 1),
        lambda: m.translate(A.short),
        lambda: b1.setPosition(A.short),
        lambda: b1.setPosition(A.text),
        lambda: b1.setPosition(None),
        lambda: b1.setRotation(A.short),
        lambda: b1.setQuaternion(A.text),
        lambda: b1.addForceAtPos(A.vec, A.text),
        lambda: b1.setGravityMode(A.obj),
        lambda: hinge.setParam(A.text, 1.0),
        lambda: hinge.setAnchor(A.short),
        lambda: sphere.setCollideBits(-1),
        lambda: sphere.setCollideBits(A.text),
        lambda: sphere.setRadius(A.text),
        lambda: Kavrel.GeomBox(None, A.short),
        lambda: contact.setMu(A.text),
        lambda: contact.setContactGeomParams(A.short, A.vec, 0.0),
        lambda: data.build(3, A.faces),
        lambda: data.build([(0.0, 0.0)], []),
        lambda: data.build(A.verts, [(0, 1)]),
        lambda: data.build(A.verts, A.bad_faces),
        lambda: data.build(A.verts, [(-1, 1, 2)]),
        # type tests
        lambda: Kavrel.Body(3),
        lambda: b1.setMass(None),
        lambda: b1.setMass(A.obj),
        lambda: m.add(3),
        lambda: m.add(None),
        lambda: m + 3,
        lambda: 3 + m,
        lambda: Kavrel.HingeJoint(None),
        lambda: Kavrel.HingeJoint(w, 5),
        lambda: Kavrel.ContactJoint(w, None, 3),
        lambda: Kavrel.ContactJoint(w, 3, contact),
        lambda: Kavrel.ContactJoint(w, None, None),
        lambda: hinge.attach(1, b2),
        lambda: sphere.setBody(A.text),
        lambda: Kavrel.GeomSphere(5),
        lambda: Kavrel.GeomTriMesh(None),
        lambda: Kavrel.GeomTriMesh(data, 5),
        lambda: transform.setGeom(None),
        lambda: transform.setGeom(A.obj),
        lambda: Kavrel.collide(1, sphere),
        lambda: Kavrel.collide(sphere, A.obj),
        lambda: Kavrel.collide(sphere, BadId()),
        lambda: Kavrel.collide(sphere, StrId()),
        lambda: Kavrel.collide(sphere, Kavrel.GeomObject.__new__(Kavrel.GeomObject)),
        # attributes
        lambda: b1.missing,
        lambda: getattr(b1, A.name),
        lambda: delattr(b1, A.name),
        lambda: env.missing,
        lambda: m.missing,
        lambda: setattr(m, "foo", 1),
        lambda: setattr(m, "c", A.vec),
        lambda: setattr(m, "I", A.vec),
        lambda: delattr(m, "foo"),
        lambda: sphere.missing,
        lambda: delattr(sphere, "foo"),
        lambda: contact.missing,
        # refusals
        lambda: w.step(0),
        lambda: w.quickStep(-1.0),
        lambda: w.setGravity((0, 0, NAN)),
        lambda: w.setCFM(-1),
        lambda: m.setCylinder(1000.0, 7, 1.0, 1.0),
        lambda: env.getPosition(),
        lambda: env.setPosition(A.vec),
        lambda: Kavrel.Joint(),
        lambda: Kavrel.GeomObject(),
        lambda: Kavrel.GeomObject._id(sphere),
        lambda: hinge.getBody(2),
        lambda: hinge.setParam(Kavrel.ParamVel, NAN),
        lambda: hinge.setParam(Kavrel.ParamFMax, INF),
        lambda: hinge.setParam(Kavrel.ParamLoStop, 1e5),
        lambda: hinge.setAxis((NAN, 0, 1)),
        lambda: hinge.setAnchor((1e8, 0, 0)),
        lambda: hinge.attach(b1, b1),
        lambda: hinge.attach(b1, other),
        lambda: hinge2.attach(b1, None),
        lambda: hinge2.setAxis1((0, 0, 1)),
        lambda: gone.getFeedback(),
        lambda: gone.setAxis(A.vec),
        lambda: gone.attach(b1, b2),
        lambda: motor.setNumAxes(4),
        lambda: motor.setAxis(3, 0, A.vec),
        lambda: motor.setAxis(0, 3, A.vec),
        lambda: motor.getAngle(-1),
        lambda: motor.setAngle(0, INF),
        lambda: plane.setPosition(A.vec),
        lambda: plane.getPosition(),
        lambda: plane.getRotation(),
        lambda: plane.setBody(b1),
        lambda: ray.setRotation(A.rot),
        lambda: sphere.setRadius(-1.0),
        lambda: transform.setGeom(plane),
        lambda: transform.setGeom(in_space),
        lambda: transform.setInfo(2),
        lambda: transform.setInfo(-1),
        lambda: mesh.getTriangle(99),
        lambda: contact.getContactGeomParams(),
        lambda: Kavrel.collide(sphere, Fake()),
        lambda: Kavrel.collide(sphere, space),
        lambda: contact.setContactGeomParams(A.vec, A.vec, 0.0, g1=Fake()),
        lambda: Kavrel.GeomSphere(None, 0),
        lambda: Kavrel.GeomSphere(space, NAN),
        lambda: Kavrel.GeomBox(space, (1, -1, 1)),
        lambda: Kavrel.GeomCCylinder(None, 0.5, 0),
        lambda: ray.set(A.vec, (0, 0, 0)),
        lambda: Kavrel.GeomObject.__new__(Kavrel.GeomObject).getAABB(),
        lambda: fake_plane.setBody(b1),
        lambda: fake_plane.getPosition(),
        lambda: bad_sphere.setPosition(A.vec),
        lambda: bad_sphere.getBody(),
        lambda: transform.setGeom(bad_sphere),
        lambda: setattr(bad_mass, "mass", 2.0),
        # the engine joint stays in the group until the group goes: a new group each time
        lambda: Kavrel.HingeJoint(w, BadGroup()),
        lambda: Kavrel.ContactJoint(w, BadGroup(), contact),
        lambda: group_with_stranger(),
        lambda: Kavrel.Joint.__new__(Kavrel.Joint).setFeedback(1),
    ]
    did_not_raise = set()

    def unit():
        for i, case in enumerate(cases):
            try:
                case()
            except Exception:
                pass
            else:
                did_not_raise.add(i)
        # the near callback's failure path: reported, never raised
        in_space2 = Kavrel.GeomSphere(space, 0.5)
        space.collide(A.obj, raising)
        unregister(in_space2)
        busy.collide(A.obj, near_busy)

    def report():
        import inspect
        if during_raised[0] == 0:
            print("# note: nothing was refused during a collision pass", file=sys.stderr)
        for i in sorted(did_not_raise):
            src = inspect.getsource(cases[i]).strip().rstrip(",")
            print(f"# note: did not raise: {src}", file=sys.stderr)

    return unit, report


@workload("failing_calls")
def failing_factory():
    unit, report = failing_calls()
    saved = sys.unraisablehook
    seen = [0]

    def hook(unraisable):
        seen[0] += 1

    def start():
        sys.unraisablehook = hook

    def stop():
        sys.unraisablehook = saved
        report()
    return unit, start, stop


# ---------------------------------------------------------- collector cycles

class Marker:
    pass


@workload("cycles")
def cycles_factory():
    data = Kavrel.TriMeshData()
    data.build(A.verts, A.faces)
    survivors = [0]
    markers = []

    def build():
        w = Kavrel.World()
        b1, b2 = Kavrel.Body(w), Kavrel.Body(w)
        b1.setPosition((0, 0, 1)); b2.setPosition((1, 0, 1))
        b1.me = b1                                   # body -> itself
        group = Kavrel.JointGroup()
        h = Kavrel.HingeJoint(w, group)
        h.attach(b1, b2)
        b2.group = group                             # body -> group -> joint -> body
        ball = Kavrel.BallJoint(w)
        ball.attach(b1, Kavrel.environment)
        b1.joint = ball                              # body -> joint -> body
        s = Kavrel.Space()
        g = Kavrel.GeomSphere(s, 0.5)
        g.setBody(b1)
        b1.geom = g                                  # body -> geom -> body
        g.me = g                                     # geom -> itself
        t = Kavrel.GeomTransform(s)
        e = Kavrel.GeomBox(None, (0.2, 0.2, 0.2))
        t.setGeom(e)
        e.owner = t                                  # transform -> geom -> transform
        t.setBody(b2)
        b2.transform = t
        mesh = Kavrel.GeomTriMesh(data, s)
        mesh.me = mesh
        mesh.body = b2
        w.step(A.num)
        marker = Marker()
        b1.marker = marker
        markers.append(weakref.ref(marker))
        unregister(g, t, e, mesh, s)
        # w, the bodies, joints, group, geoms and the space are now reachable
        # only from cycles; the world only from the bodies and joints in them

    def unit():
        build()
        gc.collect(1)
        if markers[-1]() is not None:
            survivors[0] += 1
        markers.clear()

    def stop():
        if survivors[0]:
            print(f"# note: cycles: {survivors[0]} cycles outlived gc.collect(1) "
                  "(collected later by a full collection)", file=sys.stderr)
    return unit, None, stop


# ------------------------------------------------- the instrument's own check

SELFTEST = []


def selftest(name):
    def register(factory):
        SELFTEST.append(("selftest_" + name, factory))
        return factory
    return register


@selftest("c_heap")
def leak_c_heap():
    """48 bytes of C heap lost every other iteration: must show as heap."""
    malloc = _libc.malloc
    malloc.restype = ctypes.c_void_p
    malloc.argtypes = [ctypes.c_size_t]
    state = [0]

    def unit():
        state[0] ^= 1
        if state[0]:
            malloc(40)
    return unit


@selftest("reference")
def leak_reference():
    """A reference to an argument lost every tenth call: only refs shows it."""
    incref = ctypes.pythonapi.Py_IncRef
    incref.argtypes = [ctypes.py_object]
    state = [0]

    def unit():
        state[0] += 1
        if state[0] == 10:
            state[0] = 0
            incref(A.vec)
    return unit


@selftest("object")
def leak_object():
    """A body kept by a list every tenth iteration: objects and traced."""
    world = Kavrel.World()
    kept = []
    state = [0]

    def unit():
        b = Kavrel.Body(world)
        state[0] += 1
        if state[0] == 10:
            state[0] = 0
            kept.append(b)
    return unit


@selftest("registry")
def leak_registry():
    """A geom left registered every tenth iteration: lut, traced, heap."""
    state = [0]

    def unit():
        g = Kavrel.GeomSphere(None, 1.0)
        state[0] += 1
        if state[0] == 10:
            state[0] = 0
        else:
            unregister(g)
    return unit


# ------------------------------------------------------------- measurement

METRICS = ("heap", "traced", "objects", "refs", "lut")


def sample(objs, out, k, trace):
    gc.collect()
    out["objects"][k] = len(gc.get_objects())
    out["refs"][k] = sum(map(sys.getrefcount, objs))
    out["lut"][k] = len(LUT)
    out["traced"][k] = tracemalloc.get_traced_memory()[0] if trace else sys.getallocatedblocks()
    out["heap"][k] = heap_bytes()


def slope(xs, ys):
    n = len(xs)
    mx = sum(xs) / n
    my = sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    sxy = sum((x - mx) * (y - my) for x, y in zip(xs, ys))
    return sxy / sxx if sxx else 0.0


def soak(factory, iterations, checkpoints, trace, budget=None):
    """Warm up, then run `iterations` in `checkpoints` chunks.  With a time
    budget instead, the warm-up also measures the rate and the count is
    chosen to fill the budget."""
    made = factory()
    start = stop = None
    if isinstance(made, tuple):
        unit, start, stop = made
    else:
        unit = made
    if start:
        start()
    try:
        if budget is None:
            chunk = max(1, iterations // checkpoints)
            warm = max(chunk, min(iterations // 4, 20000))
            for _ in range(warm):
                unit()
        else:
            # a fifth of the budget warms up and measures the rate
            done, t0 = 0, time.perf_counter()
            while True:
                for _ in range(max(1, done)):
                    unit()
                done += max(1, done)
                spent = time.perf_counter() - t0
                if spent > budget / 5:
                    break
            rate = done / spent
            chunk = max(20, int(rate * budget * 0.7 / checkpoints))
        objs = sentinels()
        out = {m: array.array("d", bytes(8 * (checkpoints + 1))) for m in METRICS}
        xs = array.array("d", bytes(8 * (checkpoints + 1)))
        sample(objs, out, 0, trace)
        t0 = time.perf_counter()
        for k in range(1, checkpoints + 1):
            for _ in range(chunk):
                unit()
            sample(objs, out, k, trace)
            xs[k] = float(k * chunk)
        elapsed = time.perf_counter() - t0
    finally:
        if stop:
            stop()
    half = checkpoints // 2
    result = {}
    for m in METRICS:
        ys = list(out[m])
        result[m] = (slope(list(xs), ys), slope(list(xs[half:]), ys[half:]), ys[-1] - ys[0])
    return result, chunk * checkpoints, elapsed


def thresholds(span, trace):
    return {
        "heap": max(1.0, 16384.0 / span),
        "traced": max(64.0, 16384.0 / span) if trace else max(0.02, 200.0 / span),
        "objects": max(0.02, 100.0 / span),
        "refs": max(0.02, 20.0 / span),
        "lut": max(0.02, 2.0 / span),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--iterations", type=int,
                        help="iterations per workload (default: a budget of about a minute in all)")
    parser.add_argument("--long", action="store_true", help="1e6 iterations per workload")
    parser.add_argument("--seconds", type=float, default=60.0,
                        help="without --iterations or --long: the time to spread over the "
                             "selected workloads (default 60)")
    parser.add_argument("--checkpoints", type=int, default=10)
    parser.add_argument("--only", help="regular expression selecting workloads by name")
    parser.add_argument("--tracemalloc", action="store_true",
                        help="measure traced bytes with tracemalloc (about 2x slower) "
                             "instead of allocated blocks")
    parser.add_argument("--list", action="store_true", help="list the workloads")
    parser.add_argument("--selftest", action="store_true",
                        help="run deliberately leaking workloads instead: each must be reported")
    args = parser.parse_args()

    pool = SELFTEST if args.selftest else WORKLOADS
    selected = [w for w in pool if not args.only or re.search(args.only, w[0])]
    if args.list:
        for name, _ in selected:
            print(name)
        return 0
    if args.tracemalloc:
        tracemalloc.start(1)
    traced_unit = "B" if args.tracemalloc else "blocks"
    print(f"# units: heap B/iter, traced {traced_unit}/iter, objects/iter, refs/iter, lut entries/iter")
    growth = []
    summary = []
    t_all = time.perf_counter()
    for name, factory in selected:
        budget = None
        if args.long:
            n = 1_000_000
        elif args.iterations:
            n = args.iterations
        else:
            n, budget = None, args.seconds / len(selected)
        before = set(LUT)
        result, span, elapsed = soak(factory, n, args.checkpoints, args.tracemalloc, budget)
        limits = thresholds(span, args.tracemalloc)
        key = "soak_" + name
        print(f"{key}_iterations: {span}")
        for m in METRICS:
            print(f"{key}_{m}: {result[m][0]:.4f}")
            full, late, total = result[m]
            if full > limits[m] and late > limits[m]:
                unit_name = {"heap": "B", "traced": traced_unit}.get(m, m)
                growth.append(f"GROWTH: {name}: {m} grows {full:.3f} {unit_name}/iter (second half {late:.3f}, "
                              f"threshold {limits[m]:.3f}, {total:+.0f} over {span} iterations)")
        summary.append(f"{name}: {result['heap'][0]:.3f} B/iter heap, {result['traced'][0]:.4f} "
                       f"{traced_unit}/iter traced, {result['objects'][0]:.4f} objects/iter, "
                       f"{result['refs'][0]:.4f} refs/iter  ({span} iterations, {elapsed:.1f} s)")
        sys.stdout.flush()
        # the geoms and spaces of the workload's own setup go with it
        for k in set(LUT) - before:
            del LUT[k]
        gc.collect()
    print()
    for line in summary:
        print(line)
    print(f"# total {time.perf_counter() - t_all:.1f} s")
    for line in growth:
        print(line)
    if growth:
        return 1
    print("soak: no growth above the thresholds")
    return 0


if __name__ == "__main__":
    sys.exit(main())

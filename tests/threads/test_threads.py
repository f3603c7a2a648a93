"""Threads: steps, passes and bulk calls let go of the interpreter lock; what
they work on is refused to other threads meanwhile, never raced."""

import sys
import threading

import gc

import pytest

import Kavrel

BUSY = "another thread is working on this world"



@pytest.fixture(autouse=True)
def collected():
    """Geoms kept by a refusal's traceback go with the test (later tests count the live ones)."""
    yield
    gc.collect()


def pile(n=20):
    world = Kavrel.World()
    world.setGravity((0, -9.81, 0))
    space = Kavrel.Space(1)
    Kavrel.GeomPlane(space, (0, 1, 0), 0)
    bodies, geoms = [], []
    for i in range(n):
        body = Kavrel.Body(world)
        mass = Kavrel.Mass()
        mass.setBox(1.0, 0.4, 0.4, 0.4)
        body.setMass(mass)
        body.setPosition((0.05 * (i % 3), 0.3 + 0.45 * i, 0.02 * i))
        geom = Kavrel.GeomBox(space, (0.4, 0.4, 0.4))
        geom.setBody(body)
        bodies.append(body)
        geoms.append(geom)
    hinge = Kavrel.HingeJoint(world)
    hinge.attach(bodies[0], bodies[1])
    hinge.setAnchor((0, 0.5, 0))
    return world, space, bodies, geoms, hinge


def frames(world, space, n, stepper="quickStep"):
    group = Kavrel.JointGroup()
    contact = Kavrel.Contact()
    contact.setMu(0.5)
    for _ in range(n):
        space.makeContactJoints(world, group, contact)
        getattr(world, stepper)(0.01)
        group.empty()


def test_threads_step_their_own_worlds_to_the_same_bits():
    def run(results, i):
        world, space, bodies, _, _ = pile()
        frames(world, space, 100, "step")
        results[i] = world.getPositions(bodies)

    serial = [None]
    run(serial, 0)
    results = [None] * 4
    threads = [threading.Thread(target=run, args=(results, i)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert results == serial * 4


def hammer_calls(world, space, bodies, geoms, hinge):
    body, geom = bodies[3], geoms[3]
    group = Kavrel.JointGroup()
    return [
        lambda: body.getPosition(),
        lambda: body.setPosition((0.0, 5.0, 0.0)),
        lambda: body.addForce((0.0, 1.0, 0.0)),
        lambda: geom.getPosition(),
        lambda: geom.setBody(None),
        lambda: geom.setBody(body),
        lambda: space.getNumGeoms(),
        lambda: space.collide(None, lambda *a: None),
        lambda: space.makeContactJoints(world, group, Kavrel.Contact()),
        lambda: group.empty(),
        lambda: hinge.getAngle(),
        lambda: hinge.attach(bodies[0], bodies[1]),
        lambda: world.getGravity(),
        lambda: world.getPositions(bodies),
        lambda: Kavrel.Body(world),
        lambda: Kavrel.GeomSphere(space, 0.1),
        lambda: world.quickStep(0.01),
    ]


def test_a_world_hammered_from_threads_refuses_or_serves_each_call():
    world, space, bodies, geoms, hinge = pile()
    calls = hammer_calls(world, space, bodies, geoms, hinge)
    stop = threading.Event()
    counts = {"refused": 0, "served": 0}
    errors = []

    def stepper():
        try:
            while not stop.is_set():
                try:
                    frames(world, space, 5)
                except ValueError as error:
                    # A hammering thread's collide() holds the space, its
                    # callback waiting for the interpreter lock.
                    assert any(m in str(error) for m in (BUSY, "collide()", "collision pass")), error
        except BaseException as error:  # pragma: no cover - reported below
            errors.append(error)

    def hammer(seed):
        try:
            for i in range(3000):
                call = calls[(seed * 7 + i) % len(calls)]
                try:
                    call()
                    counts["served"] += 1
                    # Objects let go from this thread while the others work.
                    if i % 50 == 0:
                        Kavrel.Body(world)
                except ValueError as error:
                    if BUSY not in str(error) and "collision pass" not in str(error) and "collide" not in str(error):
                        raise
                    counts["refused"] += 1
        except BaseException as error:  # pragma: no cover - reported below
            errors.append(error)

    threads = [threading.Thread(target=stepper) for _ in range(2)]
    threads += [threading.Thread(target=hammer, args=(k,)) for k in range(3)]
    switch = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        for t in threads:
            t.start()
        for t in threads[2:]:
            t.join()
    finally:
        stop.set()
        for t in threads:
            t.join()
        sys.setswitchinterval(switch)
    assert errors == []
    assert counts["refused"] > 0 and counts["served"] > 0
    frames(world, space, 5)


def test_bulk_calls_on_many_bodies_refuse_each_other_only_across_worlds():
    world = Kavrel.World()
    bodies = [Kavrel.Body(world) for _ in range(5000)]
    np = pytest.importorskip("numpy")
    rows = np.arange(15000.0).reshape(5000, 3)
    errors = []

    def writer():
        try:
            for _ in range(200):
                try:
                    world.setPositions(bodies, rows)
                    world.getPositions(bodies, np.empty((5000, 3)))
                except ValueError as error:
                    assert BUSY in str(error)
        except BaseException as error:  # pragma: no cover
            errors.append(error)

    threads = [threading.Thread(target=writer) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == []
    assert world.getPositions(bodies[-1:]) == [tuple(rows[-1])]


def grid_mesh(n):
    """A flat grid of 2 n^2 triangles."""
    verts = [(i * 0.1, j * 0.1, 0.0) for i in range(n + 1) for j in range(n + 1)]
    faces = []
    for i in range(n):
        for j in range(n):
            a, b, c, d = i * (n + 1) + j, i * (n + 1) + j + 1, (i + 1) * (n + 1) + j, (i + 1) * (n + 1) + j + 1
            faces += [(a, c, b), (b, c, d)]
    return verts, faces


@pytest.mark.parametrize("n", [2, 23], ids=["small", "released"])
def test_a_mesh_is_not_rebuilt_under_a_world_another_thread_steps(n):
    """Rebuilding moves the mesh's geoms, and so their bodies: refused while
    another thread steps their world, as the lock may go during the build too."""
    world, space, bodies, geoms, _ = pile()
    verts, faces = grid_mesh(n)
    data = Kavrel.TriMeshData()
    data.build(verts, faces)
    mesh = Kavrel.GeomTriMesh(data, space)
    mesh.setBody(bodies[5])
    stop = threading.Event()

    def stepper():
        while not stop.is_set():
            world.step(0.01)

    thread = threading.Thread(target=stepper)
    counts = {"refused": 0, "served": 0}
    thread.start()
    try:
        for _ in range(20000):
            try:
                data.build(verts, faces)
                counts["served"] += 1
            except ValueError as error:
                assert BUSY in str(error)
                counts["refused"] += 1
                if counts["refused"] >= 5:
                    break
    finally:
        stop.set()
        thread.join()
    assert counts["refused"] >= 5
    data.build(verts, faces)  # served again once the stepping ends


def test_a_quadtree_space_makes_its_contacts_beside_another_thread():
    # The engine cannot list a quadtree's geoms, which the worlds to keep off
    # were found through: with another thread alive the pass raised
    # EngineError ("getGeom() not yet implemented"); a batch says why not.
    world = Kavrel.World()
    tree = Kavrel.QuadTreeSpace((0, 0, 0), (10, 10, 10), 4)
    outer = Kavrel.SimpleSpace()
    inner = Kavrel.QuadTreeSpace((0, 0, 0), (10, 10, 10), 4, outer)
    kept = []
    for space in (tree, inner):
        body = Kavrel.Body(world)
        kept += [body, Kavrel.GeomSphere(space, 1), Kavrel.GeomSphere(space, 1)]
        kept[-1].setBody(body)
    alone = [space.makeContactJoints(world, Kavrel.JointGroup(), Kavrel.Contact()) for space in (tree, outer)]
    stop = threading.Event()
    thread = threading.Thread(target=stop.wait)
    thread.start()
    try:
        assert [space.makeContactJoints(world, Kavrel.JointGroup(), Kavrel.Contact())
                for space in (tree, outer)] == alone != [0, 0]
    finally:
        stop.set()
        thread.join()
    for space in (tree, outer):
        with pytest.raises(ValueError, match=r"spaces\[0\] is or holds a QuadTreeSpace"):
            Kavrel.WorldBatch([world], [[]], [space], [Kavrel.JointGroup()], Kavrel.Contact())

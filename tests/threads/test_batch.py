"""WorldBatch: many worlds stepped together on the module's threads."""

import gc
import os
import sys
import threading
import time

import pytest

import Kavrel

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")
sys.path.insert(0, EXAMPLES)
import cartpole  # noqa: E402

np = pytest.importorskip("numpy")



@pytest.fixture(autouse=True)
def collected():
    """Geoms kept by a refusal's traceback go with the test (later tests count the live ones)."""
    yield
    gc.collect()


def cart_pole(spin=0.1):
    """examples/cartpole.py's cart-pole, its pole set spinning."""
    scene = cartpole.build()
    scene.pole.setAngularVel((0, spin, 0))
    return scene.world, [scene.cart, scene.pole], scene.keep


def pile_world(seed, nested=False):
    """A pile of four boxes; nested, the upper two are in a space inside the world's."""
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    space = Kavrel.Space(1)
    Kavrel.GeomPlane(space, (0, 0, 1), 0)
    inner = Kavrel.SimpleSpace(space) if nested else space
    bodies = []
    for i in range(4):
        body = Kavrel.Body(world)
        mass = Kavrel.Mass()
        mass.setBox(1.0, 0.3, 0.3, 0.3)
        body.setMass(mass)
        body.setPosition((0.01 * seed, 0.02 * i, 0.2 + 0.35 * i))
        geom = Kavrel.GeomBox(inner if i >= 2 else space, (0.3, 0.3, 0.3))
        geom.setBody(body)
        bodies.append(body)
    return world, bodies, space, Kavrel.JointGroup(), geom


def inner_space(space):
    return next(g for g in map(space.getGeom, range(space.getNumGeoms())) if g.isSpace())


def built(n, maker=cart_pole):
    made = [maker(0.05 + 0.01 * i) for i in range(n)]
    return made, Kavrel.WorldBatch([m[0] for m in made], [m[1] for m in made])


@pytest.mark.parametrize("threads", [1, 3, 0])
def test_a_batch_ends_with_the_bits_of_worlds_stepped_one_by_one(threads):
    made, batch = built(12)
    forces = np.zeros((12, 2, 3))
    forces[:, 0, 0] = np.linspace(-1, 1, 12)
    batch.step(0.01, 50, forces=forces, threads=threads)
    alone, _ = built(12)
    for i, (world, bodies, _) in enumerate(alone):
        for _ in range(50):
            bodies[0].addForce(tuple(forces[i, 0]))
            world.step(0.01)
    expected = np.array([[b.getPosition() + b.getQuaternion() + b.getLinearVel() + b.getAngularVel()
                          for b in bodies] for _, bodies, _ in alone])
    assert np.asarray(batch.getState()).tobytes() == expected.tobytes()


@pytest.mark.parametrize("nested", [False, True], ids=["flat", "nested"])
def test_piles_with_contacts_step_as_frames_do(nested):
    made = [pile_world(i, nested) for i in range(6)]
    contact = Kavrel.Contact()
    contact.setMu(0.7)
    batch = Kavrel.WorldBatch([m[0] for m in made], [m[1] for m in made], [m[2] for m in made],
                              [m[3] for m in made], contact)
    batch.step(0.01, 80, threads=4)
    alone = [pile_world(i, nested) for i in range(6)]
    for world, bodies, space, group, _ in alone:
        for _ in range(80):
            space.makeContactJoints(world, group, contact)
            world.step(0.01)
            group.empty()
    expected = np.array([[b.getPosition() + b.getQuaternion() + b.getLinearVel() + b.getAngularVel()
                          for b in bodies] for _, bodies, *_ in alone])
    assert np.asarray(batch.getState()).tobytes() == expected.tobytes()
    batch.step(0.01, 10, threads=4, quick=1)
    assert np.asarray(batch.getState())[:, :, 2].min() > 0.1  # resting on the plane


def test_piles_on_meshes_step_as_frames_do(isolated):
    # The engine's mesh colliders share one working state in the process:
    # a batch's threads in them at once failed its assertions, or ended with
    # other bits than the same frames one by one.
    out = isolated("""
        import numpy as np
        K = Kavrel
        vertices = np.array([[-2, -2, 0], [2, -2, 0], [0, 2, 0], [0, 0, -0.5]], float)
        faces = np.array([[0, 1, 2], [0, 3, 1], [1, 3, 2], [2, 3, 0]], np.int32)
        def scene(seed):
            w = K.World(); w.setGravity((0, 0, -9.81)); s = K.SimpleSpace()
            data = K.TriMeshData(); data.build(vertices, faces); K.GeomTriMesh(data, s)
            bodies = []
            for i in range(3):
                b = K.Body(w); b.setPosition((0.3 * i + 0.01 * seed, 0.1 * i, 0.19 + 0.5 * i))
                g = K.GeomBox(s, (0.3, 0.3, 0.3)) if i % 2 else K.GeomCylinder(s, 0.1, 0.3)
                g.setBody(b); bodies.append(b)
            return w, bodies, s, K.JointGroup(), data
        contact = K.Contact(); contact.setMu(0.5)
        def batch(threads):
            made = [scene(i) for i in range(8)]
            batch = K.WorldBatch(*zip(*[m[:4] for m in made]), contact)
            for _ in range(4):
                batch.step(0.01, 25, threads=threads)
            return bytes(batch.getState()), made
        alone, kept = batch(1)
        print(all(batch(4)[0] == alone for _ in range(4)))
    """)
    assert out.split() == ["True"]


def test_state_goes_back_in_whole():
    made, batch = built(5)
    start = np.array(batch.getState())
    batch.step(0.01, 20)
    batch.setState(start)
    assert np.asarray(batch.getState()).tobytes() == start.tobytes()
    out = np.empty((5, 2, 13))
    assert batch.getState(out) is out


def test_a_batch_without_bodies_gives_an_empty_state():
    for worlds in ([], [Kavrel.World()]):
        batch = Kavrel.WorldBatch(worlds, [[] for _ in worlds])
        batch.step(0.01, 3)
        assert np.asarray(batch.getState()).size == 0
        batch.setState(np.zeros(0))


def test_forces_are_read_once_before_the_threads_start():
    # Another thread writing NaN into the forces while the frames run: what
    # the frames add is what was checked.
    made, batch = built(32, lambda spin: (lambda w, b: (w, [b], None))(*falling()))
    forces = np.zeros((32, 1, 3))
    stop = threading.Event()

    def scribbler():
        while not stop.is_set():
            forces[:] = np.nan
            forces[:] = 0.0

    thread = threading.Thread(target=scribbler)
    thread.start()
    try:
        for _ in range(30):
            try:
                batch.step(0.01, 100, forces=forces, threads=4)
            except ValueError as error:
                assert "finite" in str(error)
    finally:
        stop.set()
        thread.join()
    assert np.isfinite(np.asarray(batch.getState())).all()


@pytest.mark.skipif(sys.version_info < (3, 12), reason="__buffer__ in Python classes came with 3.12")
def test_a_buffer_exporter_that_changes_the_batch_meets_its_checks(isolated):
    # The exporter runs before the checks: a joint it adds to a batch's
    # group, which the frames would empty under its Python object, and a geom
    # it moves into another world's space are refused.
    out = isolated("""
        import numpy as np
        K = Kavrel
        def scene():
            w = K.World(); s = K.Space(0); b = K.Body(w); g = K.GeomSphere(s, 0.5); g.setBody(b)
            return w, s, b, g
        (w1, s1, b1, g1), (w2, s2, b2, g2) = scene(), scene()
        groups = [K.JointGroup(), K.JointGroup()]
        batch = K.WorldBatch([w1, w2], [[b1], [b2]], spaces=[s1, s2], groups=groups, contact=K.Contact())
        kept = []
        def join():
            c = K.Contact(); c.setContactGeomParams((0, 0, 0), (0, 0, 1), 0.01)
            j = K.ContactJoint(w1, groups[0], c); j.attach(b1, None); kept.append(j)
        def move():
            s1.remove(g1); s2.add(g1)
        for change in (join, move):
            class Forces:
                def __buffer__(self, flags):
                    change()
                    return memoryview(np.zeros((2, 1, 3)))
            try:
                batch.step(0.01, 2, forces=Forces(), threads=2)
            except ValueError as e:
                print(e)
            class State:
                def __buffer__(self, flags):
                    change()
                    return memoryview(np.zeros((2, 1, 13)))
            try:
                batch.getState(State())
            except (ValueError, TypeError) as e:
                print(e)
            if change is join:
                groups[0].empty(); kept.clear()
        print(len(kept))
    """)
    assert out.splitlines() == [
        "groups[0] holds joints made in Python: a batch's groups hold its own contacts only",
        "groups[0] holds joints made in Python: a batch's groups hold its own contacts only",
        "a body of worlds[0] has a geom in a space outside spaces[0]",
        "the geom is not in this space",             # moved by the step's exporter already
        "0"]


def falling():
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    body = Kavrel.Body(world)
    body.setPosition((0, 0, 1))
    return world, body


def test_sharing_is_refused_before_any_thread_starts():
    world, bodies, _ = cart_pole()
    with pytest.raises(ValueError, match="twice"):
        Kavrel.WorldBatch([world, world], [bodies, bodies]).step(0.01)
    other, other_bodies, _ = cart_pole()
    with pytest.raises(TypeError, match=r"^bodies\[1\]\[0\] must be a Kavrel.Body"):
        Kavrel.WorldBatch([world, other], [bodies, [other, other_bodies[1]]])
    with pytest.raises(ValueError, match="not a body of worlds"):
        Kavrel.WorldBatch([world, other], [bodies, bodies])
    a, b = pile_world(0), pile_world(1)
    with pytest.raises(ValueError, match="shared"):
        Kavrel.WorldBatch([a[0], b[0]], [a[1], b[1]], [a[2], a[2]], [a[3], b[3]], Kavrel.Contact())
    with pytest.raises(ValueError, match="shared"):
        Kavrel.WorldBatch([a[0], b[0]], [a[1], b[1]], [a[2], b[2]], [a[3], a[3]], Kavrel.Contact())
    inside = pile_world(2, nested=True)
    with pytest.raises(ValueError, match="inside another space of the batch"):
        Kavrel.WorldBatch([a[0], inside[0]], [a[1], inside[1]], [inside[2], inner_space(inside[2])],
                          [a[3], inside[3]], Kavrel.Contact())
    combining = Kavrel.Contact()
    combining.setCombine(Kavrel.CombineMax, Kavrel.CombineMax)
    with pytest.raises(ValueError, match="cannot combine materials"):
        Kavrel.WorldBatch([a[0], b[0]], [a[1], b[1]], [a[2], b[2]], [a[3], b[3]], combining)
    b[4].setBody(None)
    moved = Kavrel.GeomSphere(a[2], 0.1)
    moved.setBody(b[1][0])
    with pytest.raises(ValueError, match="another world|outside"):
        Kavrel.WorldBatch([a[0], b[0]], [a[1], b[1]], [a[2], b[2]], [a[3], b[3]], Kavrel.Contact())


def test_a_refused_frame_stops_its_world_only():
    made, batch = built(3)
    forces = np.zeros((3, 2, 3))
    forces[1, 1] = (0, 0, 1e200)
    with pytest.raises(ValueError, match=r"worlds\[1\]"):
        batch.step(0.01, 5, forces=forces)
    # The others ran their five frames; the refused one none.
    assert made[0][1][1].getPosition() != made[1][1][1].getPosition()
    with pytest.raises(ValueError, match="3 x 2 x 3"):
        batch.step(0.01, 1, forces=np.zeros((3, 2)))
    # Nor did its forces stay on the bodies: it steps on as if never pushed
    # (they stayed, and refused every frame after).
    batch.step(0.01, 5)
    twin = built(3)[0][1]
    for _ in range(5):
        twin[0].step(0.01)
    assert made[1][1][1].getPosition() == twin[1][1].getPosition()
    # Refused before the threads start, it names its world too.
    made[2][1][0].setLinearVel((1e200, 0, 0))
    with pytest.raises(ValueError, match=r"^worlds\[2\], frame 0: cannot step: "):
        batch.step(0.01, 5)


@pytest.mark.parametrize("pool_threads", [4, 1], ids=["on the pool", "each on its own thread"])
def test_batches_of_two_threads_step_at_once_to_their_own_bits(pool_threads):
    """Each call shares its worlds out on the module's one pool: two calls at once must not mix their rounds."""
    batches = [built(12)[1] for _ in range(3)]
    start = np.array(batches[0].getState())
    barrier = threading.Barrier(len(batches))

    def run(batch):
        barrier.wait()
        for _ in range(20):
            batch.step(0.01, 5, threads=pool_threads)

    # Daemons: mixed rounds hung the pool, which must fail the test, not the run.
    threads = [threading.Thread(target=run, args=(b,), daemon=True) for b in batches]
    for t in threads:
        t.start()
    deadline = time.monotonic() + 60
    for t in threads:
        t.join(timeout=max(0, deadline - time.monotonic()))
    assert not any(t.is_alive() for t in threads)
    alone = built(12)[1]
    alone.step(0.01, 100, threads=1)
    expected = np.asarray(alone.getState()).tobytes()
    assert np.asarray(alone.getState()).tobytes() != start.tobytes()
    for batch in batches:
        assert np.asarray(batch.getState()).tobytes() == expected


def test_a_stepping_batch_refuses_other_threads_calls_on_its_worlds():
    made = [pile_world(i, nested=i % 2 == 1) for i in range(6)]
    contact = Kavrel.Contact()
    batch = Kavrel.WorldBatch([m[0] for m in made], [m[1] for m in made], [m[2] for m in made],
                              [m[3] for m in made], contact)
    world, bodies, space, group, geom = made[3]
    calls = [lambda: bodies[1].setPosition((0, 0, 1)), lambda: group.empty(), geom.getAABB, world.getGravity,
             lambda: space.makeContactJoints(world, Kavrel.JointGroup(), contact), lambda: Kavrel.Body(world),
             lambda: Kavrel.GeomSphere(space, 0.1), batch.getState, lambda: world.step(0.01),
             lambda: space.collide(None, lambda *a: None)]
    stop = threading.Event()

    def stepper():
        while not stop.is_set():
            batch.step(0.01, 5, threads=3)

    thread = threading.Thread(target=stepper, daemon=True)
    refused = 0
    thread.start()
    try:
        for i in range(300):
            try:
                calls[i % len(calls)]()
            except ValueError as error:
                assert "another thread is working on this world" in str(error)
                refused += 1
    finally:
        stop.set()
        thread.join(timeout=60)
    assert not thread.is_alive() and refused > 0
    batch.step(0.01, 5)


def test_calls_that_skipped_the_check_are_refused_while_a_batch_steps(isolated):
    # areConnected walked the bodies' joint lists while the workers made and
    # destroyed contact joints (the process ended); setFeedback(False) freed
    # the buffer the step writes, and _destroyed() destroyed a joint the step
    # was using.
    out = isolated("""
        import threading, time
        K = Kavrel
        def pile():
            world = K.World(); world.setGravity((0, 0, -9.81))
            space = K.Space(1); K.GeomPlane(space, (0, 0, 1), 0)
            bodies = []
            for i in range(8):
                body = K.Body(world); body.setPosition((0.02 * i, 0, 0.2 + 0.35 * i))
                geom = K.GeomBox(space, (0.3, 0.3, 0.3)); geom.setBody(body)
                bodies.append((body, geom))
            return world, bodies, space, K.JointGroup()
        made = [pile() for _ in range(4)]
        batch = K.WorldBatch([m[0] for m in made], [[b for b, _ in m[1]] for m in made],
                             [m[2] for m in made], [m[3] for m in made], K.Contact())
        world, bodies = made[0][0], [b for b, _ in made[0][1]]
        joints = []
        for i in range(3):
            j = K.BallJoint(world); j.attach(bodies[i], None); j.setFeedback(True); joints.append(j)
        batch.step(0.01, 100)  # the boxes at rest on each other
        calls = {"areConnected": lambda: K.areConnected(bodies[2], bodies[3]),
                 "areConnectedExcluding": lambda: K.areConnectedExcluding(bodies[2], bodies[3], K.BallJoint),
                 "setFeedback(False)": lambda: joints[0].setFeedback(False),
                 "_destroyed": lambda: joints[1]._destroyed()}
        refused = dict.fromkeys(calls, 0)
        stop = threading.Event()
        def stepper():
            while not stop.is_set():
                batch.step(0.001, 20, threads=3)
        thread = threading.Thread(target=stepper)
        thread.start()
        deadline = time.monotonic() + 1
        while time.monotonic() < deadline:
            for name, call in calls.items():
                try:
                    call()
                except ValueError as e:
                    assert "another thread is working" in str(e), e
                    refused[name] += 1
        stop.set(); thread.join()
        print(*(name for name, n in refused.items() if n > 0))
        joints[0].setFeedback(False); joints[1]._destroyed()
        batch.step(0.01, 5)
        print(joints[0].getFeedback(), joints[2].getFeedback() is not None)
    """)
    assert out.splitlines() == ["areConnected areConnectedExcluding setFeedback(False) _destroyed", "None True"]


@pytest.mark.parametrize("threads", [1, 4])
def test_ctrl_c_pauses_every_world_and_is_raised(isolated, threads):
    # Without its check the call runs for hours: the subprocess's timeout ends it.
    out = isolated(f"""
        import _thread, sys, threading, time
        sys.path.insert(0, {EXAMPLES!r})
        import Kavrel, cartpole
        scenes = [cartpole.build() for _ in range(16)]
        batch = Kavrel.WorldBatch([s.world for s in scenes], [[s.cart, s.pole] for s in scenes])
        threading.Timer(0.2, _thread.interrupt_main).start()
        start = time.monotonic()
        try:
            batch.step(0.01, 10**8, threads={threads})
        except KeyboardInterrupt:
            print("KeyboardInterrupt", time.monotonic() - start < 5)
        batch.step(0.01, 2, threads={threads})
        print("stepped on")
    """)
    assert out.split() == ["KeyboardInterrupt", "True", "stepped", "on"]


def test_ctrl_c_reaches_a_batch_waiting_for_another_threads_round(isolated):
    # It waited for the other round, however long, before it looked again.
    out = isolated("""
        import _thread, threading, time
        K = Kavrel
        def batch():
            worlds = [K.World() for _ in range(16)]
            return K.WorldBatch(worlds, [[K.Body(w)] for w in worlds])
        mine, other = batch(), batch()
        start = time.monotonic()
        other.step(0.001, 20000, threads=2)
        frames = int(20000 * 4 / (time.monotonic() - start))   # about 4 s on the pool
        thread = threading.Thread(target=other.step, args=(0.001, frames), kwargs={"threads": 2})
        thread.start()
        time.sleep(0.2)
        threading.Timer(0.3, _thread.interrupt_main).start()
        start = time.monotonic()
        try:
            mine.step(0.001, 10**8, threads=2)
        except KeyboardInterrupt:
            print("KeyboardInterrupt", time.monotonic() - start < 2)
        thread.join()
        mine.step(0.001, 3, threads=2)
        print("stepped on")
    """)
    assert out.split() == ["KeyboardInterrupt", "True", "stepped", "on"]


def test_a_ctrl_c_handler_that_returns_lets_the_worlds_go_on_to_the_same_bits(isolated):
    out = isolated(f"""
        import _thread, signal, sys, threading
        sys.path.insert(0, {EXAMPLES!r})
        import Kavrel, cartpole
        def batch():
            scenes = [cartpole.build() for _ in range(8)]
            for i, s in enumerate(scenes):
                s.pole.setAngularVel((0, 0.1 + 0.01 * i, 0))
            return Kavrel.WorldBatch([s.world for s in scenes], [[s.cart, s.pole] for s in scenes])
        seen = []
        signal.signal(signal.SIGINT, lambda *args: seen.append(1))
        interrupted, alone = batch(), batch()
        threading.Timer(0.1, _thread.interrupt_main).start()
        interrupted.step(0.01, 400000, threads=4)
        alone.step(0.01, 400000, threads=4)
        print(seen, bytes(interrupted.getState()) == bytes(alone.getState()))
    """)
    assert out.split() == ["[1]", "True"]

"""What once ended the process or stopped a program working, found by
attacks the fuzzer does not make: threads at exit, fork, memory limits,
subinterpreters, deep nesting, Ctrl-C.  Each runs in a fresh interpreter."""
import os
import subprocess
import sys
import textwrap

import pytest

# AddressSanitizer reserves terabytes of address space: no memory limit fits.
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
needs_memory_limit = pytest.mark.skipif(UNDER_ASAN, reason="a memory limit cannot be set under ASan")


def run(code, prelude="", timeout=120):
    result = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(code)], capture_output=True,
                            text=True, timeout=timeout)
    return result.returncode, result.stdout, result.stderr


def ends_cleanly(code, prelude="", timeout=120):
    rc, out, err = run(code, prelude, timeout)
    assert rc == 0, f"exit status {rc}\nstdout:\n{out}\nstderr:\n{err}"
    return out.splitlines()


# Lowers the address-space limit to what the process uses now plus `room`.
LIMIT = """
import resource
def limit_memory(room):
    with open("/proc/self/statm") as f:
        size = int(f.read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (size + room, resource.RLIM_INFINITY))
def hoard(sizes):
    # What memory is left, taken in blocks of each size in turn.
    held = []
    for size in sizes:
        try:
            while True:
                held.append(bytearray(size))
        except MemoryError:
            pass
    return held
"""


def test_a_geom_is_held_by_one_transform_and_takes_no_body_there():
    out = ends_cleanly("""
        import Kavrel as K
        w = K.World(); b = K.Body(w); s = K.Space()
        inner = K.GeomSphere(None, 1.0)
        t1 = K.GeomTransform(s); t1.setGeom(inner)
        t2 = K.GeomTransform(s)
        for refused in (lambda: t2.setGeom(inner), lambda: inner.setBody(b)):
            try:
                refused()
            except ValueError as e:
                print(e)
        t2.setBody(b)
        print(len(K.collide(t2, t1)), len(K.collide(t1, t2)))
        s.collide(None, lambda arg, g1, g2: K.collide(g1, g2))
        print(s.makeContactJoints(w, K.JointGroup(), K.Contact()))
    """)
    assert out == ["the geom is already encapsulated by another GeomTransform",
                   "a geom encapsulated by a GeomTransform cannot have a body: give the transform the body",
                   "0 0", "0"]


def test_exit_while_a_daemon_thread_is_in_a_near_callback():
    # Both ways a thread can be there: waiting in the callback, or running.
    for callback in ("lambda arg, a, b: time.sleep(0.001)", "lambda arg, a, b: sum(range(1000))"):
        for _ in range(3):
            ends_cleanly(f"""
                import threading, time
                import Kavrel as K
                s = K.Space(); K.GeomSphere(s, 1); K.GeomSphere(s, 1)
                def collider():
                    while True:
                        s.collide(None, {callback})
                threading.Thread(target=collider, daemon=True).start()
                time.sleep(0.2)
            """)


@needs_memory_limit
def test_memory_running_out_while_making_engine_objects():
    out = ends_cleanly(prelude=LIMIT, code="""
        import Kavrel as K
        w = K.World(); s = K.Space(); group = K.JointGroup()
        kinds = {
            "World": lambda: K.World(), "Body": lambda: K.Body(w), "GeomSphere": lambda: K.GeomSphere(s, 1),
            "Space": lambda: K.Space(1), "BallJoint": lambda: K.BallJoint(w),
            "ContactJoint": lambda: K.ContactJoint(w, group, K.Contact()),
        }
        for name, make in kinds.items():
            made = []
            limit_memory(64 << 20)
            try:
                while True:
                    made.append(make())
            except MemoryError:
                pass
            resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
            del made
            group.empty()
            print(name, type(make()).__name__ == name)
        w.step(0.01)
    """)
    assert out == [f"{name} True" for name in
                   ("World", "Body", "GeomSphere", "Space", "BallJoint", "ContactJoint")]


@needs_memory_limit
def test_memory_running_out_in_a_hash_space_pass():
    out = ends_cleanly(prelude=LIMIT, code="""
        import Kavrel as K
        w = K.World(); s = K.Space(1); other = K.Space(1)
        kept = []
        for i in range(20000):
            b = K.Body(w); b.setPosition((i * 0.01, 0, 0))
            g = K.GeomSphere(s, 0.1); g.setBody(b); kept.append((b, g))
        elsewhere = K.World(); b = K.Body(elsewhere); K.GeomSphere(other, 1).setBody(b)
        ended = None  # bound now: with no memory left, print itself fails
        limit_memory(0)
        held = hoard((1 << 20, 1 << 12))
        try:
            s.collide(None, lambda arg, g1, g2: None)
        except MemoryError:
            ended = "MemoryError"
        del held
        print(ended)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        for refused in (lambda: w.step(0.01), lambda: kept[0][1].setPosition((0, 0, 0)),
                        lambda: s.collide(None, print), lambda: K.GeomBox(s)):
            try:
                refused()
            except K.EngineError as e:
                print(type(e).__name__, "locked" in str(e))
        elsewhere.step(0.01); other.collide(None, lambda *a: None)
        print(len(kept[5][0].getPosition()))
        del kept, w, s
    """)
    assert out == ["MemoryError"] + ["EngineError True"] * 4 + ["3"]


@needs_memory_limit
def test_a_batch_whose_threads_cannot_all_start_runs_on_those_there_are():
    # Threads of 1 GiB stacks in 2.5 GiB of room: the third cannot start.
    # It raised SystemError ("unexpected C++ exception") and ran no frame.
    out = ends_cleanly(prelude=LIMIT, code="""
        import ctypes
        import Kavrel as K
        libc = ctypes.CDLL("libc.so.6")
        attributes = ctypes.create_string_buffer(128)
        libc.pthread_attr_init(attributes)
        libc.pthread_attr_setstacksize(attributes, ctypes.c_size_t(1 << 30))
        assert libc.pthread_setattr_default_np(attributes) == 0
        def batch():
            worlds = [K.World() for _ in range(16)]
            for i, w in enumerate(worlds):
                w.setGravity((0, 0, -1 - i))
            return K.WorldBatch(worlds, [[K.Body(w)] for w in worlds])
        limited, alone = batch(), batch()
        limit_memory(2500 << 20)
        limited.step(0.01, 3, threads=8)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        alone.step(0.01, 3, threads=1)
        print(bytes(limited.getState()) == bytes(alone.getState()))
        limited.step(0.01, 3, threads=8)
    """)
    assert out == ["True"]


def test_a_hash_space_refuses_the_least_int_as_its_smallest_level():
    # The engine's pass starts a level below minlevel: from the least int it
    # wrapped to the greatest, and two overlapping geoms were never done.
    out = ends_cleanly("""
        import Kavrel as K
        h = K.HashSpace(); K.GeomSphere(h, 0.5); K.GeomSphere(h, 0.5)
        kind, args, state = h.__reduce_ex__(2)
        for refused in (lambda: h.setLevels(-2**31, 10),
                        lambda: kind(*args).__setstate__(state[:2] + ([],) + ((-2**31, 10),))):
            try:
                refused()
            except ValueError as e:
                print(e)
        h.setLevels(-2**31 + 1, 10)
        h.collide(None, lambda arg, a, b: print("pair"))
    """, timeout=30)
    assert out == ["minlevel must be above the least int, -2**31",
                   "the pickled levels of a hash space are out of range or minlevel > maxlevel", "pair"]


def test_a_subinterpreter_cannot_load_the_module():
    code = """
        import _testcapi
        import Kavrel
        print(_testcapi.run_in_subinterp("import Kavrel; Kavrel.GeomSphere()"))
        Kavrel._geom_c2py_lut.clear()
        import sys
        del sys.modules["Kavrel"]
        import Kavrel as again
        print(again is Kavrel, type(again.GeomSphere()).__name__)
    """
    rc, out, err = run(code)
    assert rc == 0, err
    assert out.split() == ["-1", "True", "GeomSphere"]
    assert "ImportError: Kavrel cannot be loaded in a subinterpreter" in err


def test_a_deep_chain_of_transforms_is_refused():
    out = ends_cleanly("""
        import threading
        import Kavrel as K
        s = K.Space()
        top = K.GeomSphere()
        try:
            for depth in range(20000):
                t = K.GeomTransform()
                t.setGeom(top)
                top = t
        except ValueError as e:
            print(depth, e)
        threading.stack_size(1 << 20)
        def collide():
            print(len(K.collide(top, K.GeomSphere())))
        thread = threading.Thread(target=collide); thread.start(); thread.join()
    """)
    assert out == ["100 transforms cannot be nested more than 100 deep", "1"]


def test_threads_with_worlds_of_their_own_step_while_the_other_collides():
    out = ends_cleanly("""
        import threading, time
        import Kavrel as K
        def scene():
            w = K.World(); s = K.Space(); b = K.Body(w)
            K.GeomSphere(s, 1).setBody(b); K.GeomSphere(s, 1)
            return w, s
        w1, s1 = scene()
        w2, s2 = scene()
        done = threading.Event()
        def collider():
            while not done.is_set():
                s1.collide(None, lambda arg, a, b: time.sleep(0.001))
        thread = threading.Thread(target=collider); thread.start()
        refused = 0
        for _ in range(300):
            try:
                w2.step(0.01)
            except ValueError:
                refused += 1
            time.sleep(0.0005)
        done.set(); thread.join()
        print(refused)
    """)
    assert out == ["0"]


def test_fork_while_another_thread_collides():
    out = ends_cleanly("""
        import os, threading, time
        import Kavrel as K
        w = K.World(); s = K.Space(); b = K.Body(w)
        g = K.GeomSphere(s, 1); g.setBody(b); K.GeomSphere(s, 1)
        free = K.World(); free_space = K.Space(); fb = K.Body(free); K.GeomSphere(free_space, 1).setBody(fb)
        inside = threading.Event()
        def collider():
            def near(arg, a, b):
                inside.set(); time.sleep(0.5)
            s.collide(None, near)
        thread = threading.Thread(target=collider); thread.start()
        inside.wait()
        pid = os.fork()
        if pid == 0:
            try:
                free.step(0.01); free_space.collide(None, lambda *a: None)
                data = K.TriMeshData(); data.build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 1, 2)])
                K.GeomTriMesh(data, free_space)
                K.CloseODE()
                free.step(0.01)
                print("child stepped", flush=True)
                try:
                    w.step(0.01)
                except K.EngineError as e:
                    print("child refused", "locked" in str(e), flush=True)
                del w, s, b, g
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
        thread.join()
        w.step(0.01)
        print("parent stepped")
    """)
    assert out == ["child stepped", "child refused True", "parent stepped"]


# The batch's threads allocate all the time: under ASan one of them may hold
# the sanitizer's allocator lock at the fork, and the child waits for it.
@pytest.mark.skipif(UNDER_ASAN, reason="a fork may copy ASan's allocator locked")
def test_fork_while_another_thread_steps_a_batch():
    # The child has no thread to end that work: its worlds stay refused, with
    # a message that does not ask to wait.
    out = ends_cleanly("""
        import os, threading, warnings
        import Kavrel as K
        warnings.simplefilter("ignore", DeprecationWarning)   # fork with threads
        def falling():
            w = K.World(); w.setGravity((0, 0, -9.81)); b = K.Body(w); return w, b
        scenes = [falling() for _ in range(32)]
        batch = K.WorldBatch([w for w, _ in scenes], [[b] for _, b in scenes])
        started = threading.Event(); stop = threading.Event()
        def stepper():
            while not stop.is_set():
                started.set(); batch.step(0.001, 20000, threads=2)
        thread = threading.Thread(target=stepper); thread.start()
        started.wait()
        while True:
            try:
                scenes[0][1].getPosition()       # refused while the batch steps
            except ValueError:
                break
        pid = os.fork()
        if pid == 0:
            try:
                w, b = falling(); K.WorldBatch([w], [[b]]).step(0.01, 2, threads=2)
                print("fresh", flush=True)
                try:
                    scenes[0][1].getPosition()
                except ValueError as e:
                    print("forked" in str(e), "wait" in str(e), flush=True)
            finally:
                os._exit(0)
        os.waitpid(pid, 0)
        stop.set(); thread.join()
        batch.step(0.01)
        print("parent stepped")
    """)
    assert out == ["fresh", "True False", "parent stepped"]


@pytest.mark.skipif(UNDER_ASAN, reason="a fork may copy ASan's allocator locked")
@pytest.mark.xfail(strict=False, reason=(
    "seen once under CI load: the child waited for ever.  Likely the test's own fork: ctypes lets go of the "
    "interpreter lock for libc.fork, and if the stepper held it at the fork, the child waits for it before "
    "PyOS_AfterFork_Child runs; not reproduced in 30 runs under load"))
def test_fork_during_a_batchs_first_turn_on_the_pool():
    # The pool's fork handler was registered at its first use: a batch that
    # took its first turn while another thread forked left the child a pool
    # whose threads it did not have, and its own batch waited for ever.  The
    # fork is held in a prepare handler (pause, until SIGALRM) while the
    # batch's thread, waiting for the interpreter lock the fork let go of,
    # starts; the fork is the C library's, made as C code makes one.
    out = ends_cleanly("""
        import ctypes, os, signal, sys, threading, time
        import Kavrel as K
        def batch_of(n):
            worlds = [K.World() for _ in range(n)]
            return K.WorldBatch(worlds, [[K.Body(w)] for w in worlds])
        batch = batch_of(32)
        libc = ctypes.CDLL("libc.so.6")
        libc.__register_atfork(ctypes.cast(libc.pause, ctypes.c_void_p), None, None, None)
        signal.signal(signal.SIGALRM, lambda *args: None)
        go = threading.Event(); stop = threading.Event()
        def stepper():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGALRM})   # for the forking thread
            go.wait()
            while not stop.is_set():
                batch.step(0.001, 20000, threads=3)
        thread = threading.Thread(target=stepper); thread.start()
        sys.setswitchinterval(100)   # the stepper waits for the lock until the fork lets go of it
        signal.setitimer(signal.ITIMER_REAL, 1.0)
        go.set()
        ctypes.pythonapi.PyOS_BeforeFork()
        pid = libc.fork()
        if pid == 0:
            ctypes.pythonapi.PyOS_AfterFork_Child()
            batch_of(4).step(0.01, 2, threads=2)
            print("child stepped", flush=True)
            os._exit(0)
        ctypes.pythonapi.PyOS_AfterFork_Parent()
        sys.setswitchinterval(0.005)
        deadline = time.monotonic() + 20
        while os.waitpid(pid, os.WNOHANG) == (0, 0):
            if time.monotonic() > deadline:
                os.kill(pid, signal.SIGKILL); os.waitpid(pid, 0)
                print("child hung", flush=True)
                break
            time.sleep(0.05)
        stop.set(); thread.join()
    """)
    assert out == ["child stepped"]


@pytest.mark.parametrize("stop", ["KeyboardInterrupt", "SystemExit"])
def test_interrupting_a_near_callback_ends_the_pass(stop):
    out = ends_cleanly(f"""
        import Kavrel as K
        s = K.Space()
        for _ in range(20):
            K.GeomSphere(s, 1)
        calls = []
        def near(arg, a, b):
            calls.append(1)
            raise {stop}
        try:
            s.collide(None, near)
        except {stop}:
            print("{stop}", len(calls))
        s.collide(None, lambda arg, a, b: calls.append(1))
        print(len(calls))
    """)
    assert out == [f"{stop} 1", str(1 + 190)]


def test_ctrl_c_ends_a_long_native_pass():
    out = ends_cleanly("""
        import signal, time
        import Kavrel as K
        w = K.World(); s = K.Space(); group = K.JointGroup()
        for _ in range(40000):                 # 800 million pairs of bodiless geoms: 10 s or more
            K.GeomSphere(s, 1)
        signal.signal(signal.SIGALRM, signal.default_int_handler)
        signal.setitimer(signal.ITIMER_REAL, 0.2)
        start = time.monotonic()
        try:
            s.makeContactJoints(w, group, K.Contact())
        except KeyboardInterrupt:
            print("KeyboardInterrupt", time.monotonic() - start < 4)
    """)
    assert out == ["KeyboardInterrupt True"]


@needs_memory_limit
def test_memory_running_out_before_a_native_pass():
    # The pass is the thread's first use of its buffers and its first C++
    # exception: neither may need memory the runtime cannot get then.
    out = ends_cleanly(prelude=LIMIT, code="""
        import Kavrel as K
        w = K.World(); s = K.Space(1)
        for i in range(2000):
            b = K.Body(w); b.setPosition((i % 100 * 0.5, i // 100 * 0.5, 0)); K.GeomSphere(s, 0.3).setBody(b)
        ended = None  # bound now: with no memory left, print itself fails
        limit_memory(0)
        held = hoard((1 << 20, 1 << 12, 64))
        try:
            s.makeContactJoints(w, K.JointGroup(), K.Contact())
        except MemoryError:
            ended = "MemoryError"
        del held
        print(ended)
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY,) * 2)
        try:
            print(s.makeContactJoints(w, K.JointGroup(), K.Contact()))
        except K.EngineError as e:
            # Memory may run out inside the engine's pass instead (seen on
            # 3.10), which leaves the space locked for good.
            print("locked" in str(e))
    """)
    assert out[0] == "MemoryError" and (out[1] == "True" or int(out[1]) >= 0)

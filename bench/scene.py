"""The pile scene: N spheres and boxes in a hash space dropped on a plane,
the documented frame loop in Python (Space.collide with a Python near
callback, collide(), a ContactJoint per contact, quickStep, empty()) and the
native pass (Space.makeContactJoints, quickStep, empty()) beside their twin
written on the engine directly (bench/scene.cpp, the CMake target
scene_bench), making the same engine calls in the same order.  Prints the
frame time of each and the ratios as `name: value` lines, the contacts per
frame, and whether all end in the same state.  Then, at N = 500, where the
Python frame's time goes.

    .venv/py3.13/bin/python bench/scene.py [N ...]
"""

import os
import re
import shutil
import subprocess
import sys
import sysconfig
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "bench-scene-" + sysconfig.get_config_var("SOABI"))
FRAMES = 100
ROUNDS = 5


def build_twin():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", BUILD, "--target", "scene_bench"], check=True, capture_output=True)
    return os.path.join(BUILD, "scene_bench")


def scene(Kavrel, n):
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    space = Kavrel.Space(1)
    Kavrel.GeomPlane(space, (0, 0, 1), 0)
    contacts = Kavrel.JointGroup()
    bodies = []
    side = 1
    while side * side * 4 < n:
        side += 1
    for i in range(n):
        body = Kavrel.Body(world)
        mass = Kavrel.Mass()
        if i % 2:
            mass.setBox(500, 0.4, 0.4, 0.4)
            geom = Kavrel.GeomBox(space, (0.4, 0.4, 0.4))
        else:
            mass.setSphere(500, 0.2)
            geom = Kavrel.GeomSphere(space, 0.2)
        body.setMass(mass)
        geom.setBody(body)
        layer, cell = divmod(i, side * side)
        body.setPosition((0.5 * (cell % side) + 0.01 * layer, 0.5 * (cell // side), 0.3 + 0.45 * layer))
        bodies.append(body)
    return world, space, contacts, bodies


def near_callback_for(Kavrel, world, contacts, counter, stage=4):
    collide, ContactJoint = Kavrel.collide, Kavrel.ContactJoint
    mode = Kavrel.ContactBounce | Kavrel.ContactApprox1

    def near_callback(arg, geom1, geom2):
        if stage < 1:
            return
        found = collide(geom1, geom2)
        counter[0] += len(found)
        if stage < 2:
            return
        for contact in found:
            contact.setMode(mode)
            contact.setMu(0.8)
            contact.setBounce(0.2)
            contact.setBounceVel(0.1)
            if stage < 3:
                continue
            joint = ContactJoint(world, contacts, contact)
            if stage < 4:
                continue
            joint.attach(geom1.getBody(), geom2.getBody())

    return near_callback


def run_python(Kavrel, n, stage=4, frames=FRAMES):
    world, space, contacts, bodies = scene(Kavrel, n)
    counter = [0]
    near_callback = near_callback_for(Kavrel, world, contacts, counter, stage)
    clock = time.perf_counter
    collide_s = step_s = 0.0
    for _ in range(frames):
        t0 = clock()
        space.collide(None, near_callback)
        t1 = clock()
        world.quickStep(0.01)
        contacts.empty()
        t2 = clock()
        collide_s += t1 - t0
        step_s += t2 - t1
    frame_us = (collide_s + step_s) / frames * 1e6
    run_python.split = (collide_s / frames * 1e6, step_s / frames * 1e6)
    return frame_us, counter[0] / frames, [body.getPosition() for body in bodies]


def run_native(Kavrel, n, frames=FRAMES):
    world, space, contacts, bodies = scene(Kavrel, n)
    surface = Kavrel.Contact()
    surface.setMode(Kavrel.ContactBounce | Kavrel.ContactApprox1)
    surface.setMu(0.8)
    surface.setBounce(0.2)
    surface.setBounceVel(0.1)
    made = 0
    clock = time.perf_counter
    t0 = clock()
    for _ in range(frames):
        made += space.makeContactJoints(world, contacts, surface, 150)
        world.quickStep(0.01)
        contacts.empty()
    frame_us = (clock() - t0) / max(frames, 1) * 1e6
    return frame_us, made / max(frames, 1), world.getPositions(bodies)


def in_fresh_process(call, n):
    # A fresh process, so that the engine's random stream starts as the twin's.
    code = (f"import sys; sys.path.insert(0, {HERE!r}); import scene, Kavrel; "
            f"us, c, p = scene.{call}(Kavrel, {n}); print(us); print(c); print(repr(p))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    us, contacts, positions = out.splitlines()
    return float(us), float(contacts), eval(positions)


def largest_gap(positions, others):
    return max(abs(a - b) for p, q in zip(positions, others) for a, b in zip(p, q))


def instructions(command):
    """Instructions executed by `command`, counted by callgrind: the same on a
    loaded machine as on an idle one."""
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
                         capture_output=True, text=True, check=True).stderr
    return int(re.search(r"Collected : (\d+)", out).group(1))


def frame_instructions(twin, n, frames=10):
    """Instructions a frame of the native pass and of the twin, each the
    difference of a run of `frames` frames and one of none."""
    native = [sys.executable, "-c", f"import sys; sys.path.insert(0, {HERE!r}); import scene, Kavrel; "
              f"scene.run_native(Kavrel, {n}, FRAMES)"]
    def native_with(count):
        return [*native[:2], native[2].replace("FRAMES", str(count))]
    ours = instructions(native_with(frames)) - instructions(native_with(0))
    theirs = instructions([twin, str(n), str(frames)]) - instructions([twin, str(n), "0"])
    return ours / frames, theirs / frames


def main():
    import Kavrel
    sizes = [int(arg) for arg in sys.argv[1:]] or [100, 500, 2000]
    twin = build_twin()
    print(f"Python {sys.version.split()[0]}, {FRAMES} frames each, the fastest of {ROUNDS} runs")
    results = []
    for n in sizes:
        # The three in turn, ROUNDS times, each at its fastest: the machine is shared.
        cpp_times, py_times, native_times = [], [], []
        for _ in range(ROUNDS):
            out = subprocess.run([twin, str(n), str(FRAMES)], capture_output=True, text=True, check=True).stdout
            lines = out.splitlines()
            cpp_times.append(float(lines[0].split()[1]))
            cpp_contacts = float(lines[1].split()[1])
            cpp_positions = [tuple(float(x) for x in line.split()) for line in lines[2:]]
            py_us, py_contacts, positions = in_fresh_process("run_python", n)
            native_us, native_contacts, native_positions = in_fresh_process("run_native", n)
            py_times.append(py_us)
            native_times.append(native_us)
        cpp_us, py_us, native_us = min(cpp_times), min(py_times), min(native_times)
        gap = largest_gap(positions, cpp_positions)
        native_gap = largest_gap(native_positions, cpp_positions)
        print(f"N={n:5d}: Python {py_us / 1e3:8.2f} ms, native {native_us / 1e3:8.2f} ms, "
              f"C++ {cpp_us / 1e3:8.2f} ms a frame; {py_contacts:.1f} contacts a frame; "
              f"largest difference in the final positions {gap:.1e} (Python), {native_gap:.1e} (native)")
        results.append((n, py_us / cpp_us, gap, py_contacts == cpp_contacts,
                        native_us / cpp_us, native_gap, native_contacts == cpp_contacts))

    n = 500 if 500 in sizes else sizes[0]
    print(f"\nWhere the Python frame's time goes, N={n} (the collision pass with partial callbacks):")
    passes = []
    for stage in range(5):
        run_python(Kavrel, n, stage, frames=50)
        passes.append(run_python.split[0])
    names = ["the broad phase, calling a callback that returns at once",
             "collide(), the Contact objects it makes", "the four surface setters", "ContactJoint creation",
             "attach() with the two getBody() calls"]
    for i, name in enumerate(names):
        cost = passes[i] - (passes[i - 1] if i else 0)
        print(f"  {cost / 1e3:8.2f} ms  {name}")
    print(f"  {run_python.split[1] / 1e3:8.2f} ms  quickStep() and empty()")

    counted = None
    if shutil.which("valgrind"):
        ours, theirs = frame_instructions(twin, n)
        counted = ours / theirs
        print(f"\nInstructions a frame at N={n} (callgrind): native {ours / 1e6:.2f} M, C++ {theirs / 1e6:.2f} M")

    print()
    if counted is not None:
        print(f"native/C++ instructions N={n}: {counted:.3f}")
    for n, ratio, gap, same_contacts, native_ratio, native_gap, native_same in results:
        print(f"Python/C++ N={n}: {ratio:.2f}")
        print(f"native/C++ N={n}: {native_ratio:.2f}")
        print(f"same state N={n}: {int(gap <= 1e-9 and same_contacts)}")
        print(f"native same state N={n}: {int(native_gap == 0 and native_same)}")


if __name__ == "__main__":
    main()

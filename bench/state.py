"""Snapshots and pickles of a world of 1000 bodies.

- World.saveState and World.restoreState of 1000 bodies, beside the
  engine-side floor of the same copies made in C++ (bench/state_floor.cpp,
  the CMake target state_floor, loaded into this process), timed
  interleaved, medians; a snapshot restored again is checked against the
  world only (its values passed before), so restoreState is also timed
  alternating two snapshots, each checked whole every time;
- the same with a geom on each body in a hash space (the snapshot then
  keeps the space's order too);
- a pickled scene of 1000 bodies, each with a mass and a geom, and a ball
  joint between each pair of neighbours: its size in bytes per body, and
  the time of pickle.dumps and of pickle.loads.

    .venv/py3.13/bin/python bench/state.py
"""

import ctypes
import os
import pickle
import statistics
import subprocess
import sys
import sysconfig
import time

import Kavrel

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "bench-scene-" + sysconfig.get_config_var("SOABI"))
N = 1000


def medians(rounds, *calls):
    times = [[] for _ in calls]
    for _ in range(rounds):
        for i, call in enumerate(calls):
            t0 = time.perf_counter()
            call()
            times[i].append(time.perf_counter() - t0)
    return [statistics.median(t) for t in times]


def floor_library():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", BUILD, "--target", "state_floor"], check=True, capture_output=True)
    library = ctypes.CDLL(os.path.join(BUILD, "libstate_floor.so"))
    library.floor_setup(N)
    return library


def scene(n=N, geoms=False, joints=False):
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    space = Kavrel.Space(1) if geoms else None
    bodies, kept = [], []
    for i in range(n):
        body = Kavrel.Body(world)
        mass = Kavrel.Mass()
        mass.setSphere(1000, 0.1)
        body.setMass(mass)
        body.setPosition((i % 32 * 0.3, i // 32 * 0.3, 1 + 0.01 * i))
        body.setLinearVel((0.1, 0.2, 0.3))
        if geoms:
            geom = Kavrel.GeomSphere(space, 0.1)
            geom.setBody(body)
            kept.append(geom)
        if joints and bodies:
            joint = Kavrel.BallJoint(world)
            joint.attach(bodies[-1], body)
            joint.setAnchor(body.getPosition())
            kept.append(joint)
        bodies.append(body)
    return world, space, bodies, kept


def main():
    floor = floor_library()
    world, *_ = scene()
    saved = world.saveState()
    save, restore, floor_save, floor_restore = medians(
        2000, world.saveState, lambda: world.restoreState(saved), floor.floor_save, floor.floor_restore)
    twins = [saved, bytes(bytearray(saved))]
    turn = [0]

    def restore_unseen():
        turn[0] ^= 1
        world.restoreState(twins[turn[0]])

    unseen, unseen_floor = medians(2000, restore_unseen, floor.floor_restore)
    geom_world, *geom_parts = scene(geoms=True)
    geom_saved = geom_world.saveState()
    geom_save, geom_restore = medians(500, geom_world.saveState, lambda: geom_world.restoreState(geom_saved))

    print(f"saveState of {N} bodies: {save * 1e6:.1f} us, restoreState: {restore * 1e6:.1f} us "
          f"({len(saved) / N:.0f} bytes a body)")
    print(f"the same copies in C++: {floor_save * 1e6:.1f} us and {floor_restore * 1e6:.1f} us")
    print(f"with a geom on each body in a hash space: {geom_save * 1e6:.1f} us and {geom_restore * 1e6:.1f} us")
    print()
    print(f"save+restore/engine floor N={N}: {(save + restore) / (floor_save + floor_restore):.2f}")
    print(f"save/engine floor N={N}: {save / floor_save:.2f}")
    print(f"restore/engine floor N={N}: {restore / floor_restore:.2f}")
    print(f"restore checked whole/engine floor N={N}: {unseen / unseen_floor:.2f}")
    print(f"save+restore with geoms/engine floor N={N}: {(geom_save + geom_restore) / (floor_save + floor_restore):.2f}")
    print(f"snapshot bytes per body N={N}: {len(saved) / N:.1f}")
    parts = scene(geoms=True, joints=True)
    data = pickle.dumps(parts)
    dumps, loads = medians(20, lambda: pickle.dumps(parts), lambda: pickle.loads(data))
    copied = pickle.loads(data)
    assert copied[0].saveState() == parts[0].saveState()
    print(f"pickled scene bytes per body N={N}: {len(data) / N:.1f}")
    print(f"pickle.dumps ms N={N}: {dumps * 1e3:.2f}")
    print(f"pickle.loads ms N={N}: {loads * 1e3:.2f}")
    print(f"pickle round trip ms N={N}: {(dumps + loads) * 1e3:.2f}")


if __name__ == "__main__":
    main()

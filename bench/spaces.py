"""The broadphases side by side: the frame time (Space.makeContactJoints,
quickStep, empty()) of each space kind beside the simple space's, on the two
pile scenes of bench/peers.py (216 spheres in a bin, and the 666 lattice on
a plane, each in the usual world there) and on a scatter of 10 000 spheres
and boxes with bodies in a cube, without gravity.  Every kind runs its own
copy of a scene, frames in turn with the others, and each reports the median
of its rounds; the contacts of the first frame show that all found the same.

    .venv/py3.13/bin/python bench/spaces.py
"""

import os
import random
import statistics
import sys
import time

import Kavrel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import peers  # noqa: E402

ROUNDS = 7


def kinds(center, extents, depth):
    return {
        "simple": Kavrel.SimpleSpace,
        "hash": Kavrel.HashSpace,
        "quadtree": lambda: Kavrel.QuadTreeSpace(center, extents, depth),
        "sweep-and-prune xyz": lambda: Kavrel.SweepAndPruneSpace(Kavrel.SAPAxesXYZ),
        "sweep-and-prune zxy": lambda: Kavrel.SweepAndPruneSpace(Kavrel.SAPAxesZXY),
    }


def pile(name):
    """The pile scene of bench/peers.py, in the space that `make` makes."""

    def made_in(make):
        step, contacts, _ = peers.kavrel_pile(peers.SCENES[name], dict(peers.KAVREL_WORLD, space=make))

        def frame():
            step()
            return contacts()

        return frame

    return made_in


def scatter(make, n=10000, half=25.0):
    world = Kavrel.World()
    space = make()
    contacts = Kavrel.JointGroup()
    rng = random.Random(1)
    for i in range(n):
        body = Kavrel.Body(world)
        geom = Kavrel.GeomSphere(space, rng.uniform(0.1, 0.5)) if i % 2 else \
            Kavrel.GeomBox(space, [rng.uniform(0.2, 0.8) for _ in range(3)])
        geom.setBody(body)
        body.setPosition([rng.uniform(-half, half) for _ in range(3)])
    surface = Kavrel.Contact()

    def frame():
        made = space.makeContactJoints(world, contacts, surface, 8)
        world.quickStep(0.01)
        contacts.empty()
        return made

    return frame


SCENES = {
    # name: (the scene in a space made by a given call, the kinds, frames a round)
    "bin": (pile("bin"), kinds((0, 0, 0), (0.6, 0.6, 1), 4), 100),
    "666": (pile("666"), kinds((0, 0, 0), (1.5, 1.5, 1), 5), 100),
    "scatter10000": (scatter, kinds((0, 0, 0), (26, 26, 26), 7), 2),
}


def main():
    print(f"Python {sys.version.split()[0]}; frame times in ms, the median of {ROUNDS} rounds")
    for name, (make, spaces, frames) in SCENES.items():
        running = {kind: make(new) for kind, new in spaces.items()}
        times = {kind: [] for kind in running}
        # The first frame starts from the same state in every kind.
        first = {kind: frame() for kind, frame in running.items()}
        made = {}
        for _ in range(ROUNDS):
            for kind, frame in running.items():
                t0 = time.perf_counter()
                for _ in range(frames):
                    made[kind] = frame()
                times[kind].append((time.perf_counter() - t0) / frames * 1e3)
        simple = statistics.median(times["simple"])
        for kind, measured in times.items():
            ms = statistics.median(measured)
            print(f"{name} {kind} frame ms: {ms:.3f}")
            if kind != "simple":
                print(f"{name} {kind}/simple: {ms / simple:.3f}")
        print(f"{name} contacts in the first frame: {first['simple']}")
        print(f"{name} same contacts in the first frame: {int(len(set(first.values())) == 1)}")
        # Later frames part: the solver's order follows the pairs' order.
        print(f"{name} contacts in the last frame: " + ", ".join(f"{k} {n}" for k, n in made.items()))


if __name__ == "__main__":
    main()

"""64 cart-pole worlds (and 16 piles) stepped by 1, 2, 4, ... threads: Python
threads calling World.step, one WorldBatch.step call on the module's pool,
and as many processes (a ProcessPoolExecutor, each process building and
stepping its share); the piles also as Python threads running frames, and as
Python threads each stepping a WorldBatch of its piles on itself alone.
Speedup over one thread or process (medians of five interleaved runs, each from
the same start); the machine's load
average is printed, as other work on it lowers the figures.

    .venv/py3.13/bin/python bench/threads.py
"""

import math
import os
import statistics
import sys
import threading
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

import Kavrel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import cartpole  # noqa: E402
import pile  # noqa: E402

STEPS = 400
REPEATS = 5


def threads_time(run, parts):
    """Seconds for one Python thread per part, each calling run(part)."""
    pool = [threading.Thread(target=run, args=(p,)) for p in parts]
    start = time.perf_counter()
    for t in pool:
        t.start()
    for t in pool:
        t.join()
    return time.perf_counter() - start


def python_threads(worlds, threads):
    def run(part):
        for _ in range(STEPS):
            for world in part:
                world.step(0.01)

    return threads_time(run, [worlds[i::threads] for i in range(threads)])


def python_pile_threads(piles, threads):
    """Python threads each running frames (the native pass, a step) over its piles."""
    surface = pile.surface()

    def run(part):
        groups = [Kavrel.JointGroup() for _ in part]
        for _ in range(STEPS):
            for (world, space, _), group in zip(part, groups):
                space.makeContactJoints(world, group, surface)
                world.step(0.01)
                group.empty()

    return threads_time(run, [[p[:3] for p in piles[i::threads]] for i in range(threads)])


def thread_batches(piles, threads):
    """Python threads each stepping a WorldBatch of its piles on itself alone."""
    parts = [pile_batch_of(piles[i::threads]) for i in range(threads)]
    return threads_time(lambda part: part.step(0.01, STEPS, threads=1), parts)


def pile_batch_of(piles):
    return Kavrel.WorldBatch([p[0] for p in piles], [[piece.body for piece in p[2]] for p in piles],
                             [p[1] for p in piles], [Kavrel.JointGroup() for _ in piles], pile.surface())


def process_share(count):
    """One process's part: its cart-poles built, then stepped (timed)."""
    worlds = [cartpole.build().world for _ in range(count)]
    start = time.perf_counter()
    for _ in range(STEPS):
        for world in worlds:
            world.step(0.01)
    return time.perf_counter() - start


def processes_time(pool, processes):
    # The slowest share bounds the run; the pool is started beforehand.
    shares = [64 // processes + (i < 64 % processes) for i in range(processes)]
    return max(pool.map(process_share, shares))


def batch_time(batch, threads):
    start = time.perf_counter()
    batch.step(0.01, STEPS, threads=threads)
    return time.perf_counter() - start


def thread_counts():
    """1, 2, 4, ... and the number of cores."""
    cores = os.cpu_count()
    counts = [1]
    while counts[-1] * 2 <= cores:
        counts.append(counts[-1] * 2)
    if counts[-1] != cores:
        counts.append(cores)
    return counts


def main():
    counts = thread_counts()
    print(f"cores: {os.cpu_count()}  load average: {os.getloadavg()[0]:.1f}")
    carts = [cartpole.build() for _ in range(64)]
    for i, scene in enumerate(carts):
        scene.pole.setAngularVel((0, 0.05 + 0.001 * i, 0))
    cart_batch = Kavrel.WorldBatch([c.world for c in carts], [[c.cart, c.pole] for c in carts])
    piles = [pile.build(24, seed=i) for i in range(16)]
    pile_batch = pile_batch_of(piles)
    cart_start, pile_start = np.array(cart_batch.getState()), np.array(pile_batch.getState())

    def from_start(run, *args):
        # The same frames each time: a settling pile gets cheaper to step.
        cart_batch.setState(cart_start)
        pile_batch.setState(pile_start)
        return run(*args)

    rows = {}
    for n in counts:
        with ProcessPoolExecutor(max_workers=n) as pool:
            list(pool.map(process_share, [1] * n))  # the workers started
            runs = [lambda: from_start(python_threads, [c.world for c in carts], n),
                    lambda: from_start(batch_time, cart_batch, n),
                    lambda: from_start(batch_time, pile_batch, n),
                    lambda: processes_time(pool, n),
                    lambda: from_start(python_pile_threads, piles, n),
                    lambda: from_start(thread_batches, piles, n)]
            times = [[] for _ in runs]
            for _ in range(REPEATS):  # interleaved
                for run, seen in zip(runs, times):
                    seen.append(run())
        rows[n] = [statistics.median(seen) for seen in times]
    base = rows[1]
    for n, (py, cb, pb, pr, pp, tb) in rows.items():
        print(f"cartpole_processes_{n}_speedup: {base[3] / pr:.2f}")
        print(f"cartpole_python_threads_{n}_speedup: {base[0] / py:.2f}")
        print(f"cartpole_batch_threads_{n}_speedup: {base[1] / cb:.2f}")
        print(f"cartpole_batch_threads_{n}_steps_per_s: {64 * STEPS / cb:.0f}")
        # A world's frames run on one thread: 16 piles on n threads take
        # ceil(16 / n) piles' time at best.
        print(f"pile_batch_threads_{n}_speedup: {base[2] / pb:.2f}")
        print(f"pile_batch_threads_{n}_best_possible: {16 / math.ceil(16 / n):.2f}")
        print(f"pile_python_threads_{n}_speedup: {base[4] / pp:.2f}")
        print(f"pile_python_threads_own_batches_{n}_speedup: {base[5] / tb:.2f}")
    print(f"load_average_after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

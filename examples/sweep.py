"""A friction and restitution sweep of the pile (examples/pile.py), fanned out
to other processes: the scene is built once and pickled, and each task
unpickles it, drops the pieces with its own friction and bounce, and
returns how far the pile spread.  The same tasks run serially, on a
concurrent.futures.ProcessPoolExecutor, or on a Dask cluster, and give the
same bits each way: every task starts from the same bytes and sets the
engine's random seed (quickStep draws on it) before its first step.

    python examples/sweep.py [--on serial|processes|dask] [--out sweep.png]

Dask is an extra of the examples (pip install "kavrel[cluster]", which brings
matplotlib for the plot too); with
--on dask the script starts a local cluster of two worker processes.
"""

from __future__ import annotations

import argparse
import math
import multiprocessing
import os
import pickle
import sys
from collections.abc import Callable, Iterable, Sequence
from concurrent.futures import ProcessPoolExecutor
from typing import NamedTuple

import Kavrel

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import pile  # noqa: E402

FRICTIONS = (0.1, 0.3, 0.6, 1.0)
BOUNCES = (0.0, 0.2, 0.4, 0.6)


class Outcome(NamedTuple):
    mu: float
    bounce: float
    spread: float  # the pieces' mean distance from the tray's axis
    positions: bytes  # every piece's last position, for comparing runs bit for bit


def scene(count: int) -> bytes:
    """The pile before it falls, as bytes any process can load."""
    world, space, pieces = pile.build(count)
    return pickle.dumps((world, space, [piece.body for piece in pieces]))


def drop(scene_bytes: bytes, mu: float, bounce: float, steps: int) -> Outcome:
    """One task: the scene with this surface, `steps` frames on."""
    world, space, bodies = pickle.loads(scene_bytes)
    Kavrel.RandSetSeed(0)
    surface = pile.surface()
    surface.setMu(mu)
    surface.setBounce(bounce)
    contacts = Kavrel.JointGroup()
    for _ in range(steps):
        space.makeContactJoints(world, contacts, surface)
        world.quickStep(pile.DT)
        contacts.empty()
    positions = world.getPositions(bodies)
    spread = sum(math.hypot(x, y) for x, y, _ in positions) / len(positions)
    return Outcome(mu, bounce, spread, pickle.dumps(positions))


Mapper = Callable[[Callable[..., Outcome], Sequence[object], Sequence[float], Sequence[float], Sequence[int]],
                  Iterable[Outcome]]


def sweep(mapper: Mapper, count: int = 24, steps: int = 150) -> list[Outcome]:
    """Every friction against every bounce, through `mapper` (map, an
    executor's map, a Dask client's...), in the order of the grid."""
    data = scene(count)
    grid = [(mu, bounce) for mu in FRICTIONS for bounce in BOUNCES]
    return list(mapper(drop, [data] * len(grid), [g[0] for g in grid], [g[1] for g in grid],
                       [steps] * len(grid)))


def on_processes(workers: int = 2, count: int = 24, steps: int = 150) -> list[Outcome]:
    # Workers started afresh, not forked: a fork copies a process whose other
    # threads (the batch's pool, a caller's) hold locks no thread will free.
    with ProcessPoolExecutor(max_workers=workers, mp_context=multiprocessing.get_context("spawn")) as pool:
        return sweep(pool.map, count, steps)


def on_dask(address: str | None = None, count: int = 24, steps: int = 150) -> list[Outcome]:
    """On the Dask cluster at `address`, or on a local one of two workers."""
    from dask.distributed import Client, LocalCluster  # type: ignore[import-not-found, unused-ignore]

    # The workers import this module by name.
    here = os.path.dirname(os.path.abspath(__file__))
    os.environ["PYTHONPATH"] = os.pathsep.join(p for p in (here, os.environ.get("PYTHONPATH")) if p)
    # (dask's own calls carry no types: mypy is told to let them be)
    cluster = None if address else LocalCluster(  # type: ignore[no-untyped-call, unused-ignore]
        n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None)
    try:
        with Client(address or cluster) as client:  # type: ignore[no-untyped-call, unused-ignore]
            def mapper(function: Callable[..., Outcome], *columns: Sequence[object]) -> list[Outcome]:
                futures = client.map(function, *columns, pure=False)
                return list(client.gather(futures))

            return sweep(mapper, count, steps)
    finally:
        if cluster is not None:
            cluster.close()


def plot(outcomes: list[Outcome], path: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    grid = [[next(o.spread for o in outcomes if o.mu == mu and o.bounce == b) for b in BOUNCES]
            for mu in FRICTIONS]
    figure, axes = plt.subplots(figsize=(4.8, 3.8), dpi=100)
    image = axes.imshow(grid, origin="lower", cmap="viridis")
    axes.set_xticks(range(len(BOUNCES)), [str(b) for b in BOUNCES])
    axes.set_yticks(range(len(FRICTIONS)), [str(m) for m in FRICTIONS])
    axes.set_xlabel("bounce")
    axes.set_ylabel("friction (mu)")
    axes.set_title("how far the pile spreads (m)")
    figure.colorbar(image, ax=axes)
    figure.tight_layout()
    figure.savefig(path)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--on", choices=["serial", "processes", "dask"], default="processes")
    parser.add_argument("--out", default="sweep.png")
    args = parser.parse_args()
    if args.on == "serial":
        outcomes = sweep(map)
    elif args.on == "processes":
        outcomes = on_processes()
    else:
        outcomes = on_dask()
    for outcome in outcomes:
        print(f"mu {outcome.mu:4.2f} bounce {outcome.bounce:4.2f}: spread {outcome.spread:.4f} m")
    plot(outcomes, args.out)


if __name__ == "__main__":
    main()

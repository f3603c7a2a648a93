"""A batch of 4096 cart-poles stepped 100 steps per call: Kavrel's WorldBatch
beside MuJoCo's mujoco.rollout (PyPI's mujoco), the same model (a cart on a
rail, a pole on a hinge, dt 0.01, a force on the cart) on 1, 2, 4, ...
threads up to the cores, in the same run, interleaved, medians of seven.
Steps per second of the whole batch (worlds x steps / s) and the scaling
over one thread; the load average is printed, as other work on the machine
lowers the figures.

    .venv/py3.13/bin/python bench/batch_peers.py [--worlds 4096] [--steps 100]
"""

import argparse
import os
import statistics
import sys
import time

import numpy as np

import Kavrel

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "python"))
sys.path.insert(0, HERE)
from kavrel_gym.cartpole import build  # noqa: E402
from threads import thread_counts  # noqa: E402

CARTPOLE_XML = """
<mujoco>
  <option timestep="0.01" gravity="0 0 -9.81"/>
  <worldbody>
    <body name="cart">
      <joint name="rail" type="slide" axis="1 0 0"/>
      <geom type="box" size="0.2 0.1 0.05" mass="1" contype="0" conaffinity="0"/>
      <body name="pole">
        <joint name="hinge" type="hinge" axis="0 1 0"/>
        <geom type="box" size="0.01 0.01 0.5" pos="0 0 0.5" mass="0.1" contype="0" conaffinity="0"/>
      </body>
    </body>
  </worldbody>
  <actuator><motor joint="rail" gear="1"/></actuator>
</mujoco>
"""


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--worlds", type=int, default=4096)
    parser.add_argument("--steps", type=int, default=100)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    n, k = args.worlds, args.steps
    print(f"cores: {os.cpu_count()}  load average: {os.getloadavg()[0]:.1f}")
    scenes = [build() for _ in range(n)]
    batch = Kavrel.WorldBatch([s[0] for s in scenes], [s[1] for s in scenes])
    forces = np.zeros((n, 2, 3))
    forces[:, 0, 0] = np.linspace(-1, 1, n)
    start = np.array(batch.getState())

    def kavrel(threads):
        batch.setState(start)
        began = time.perf_counter()
        batch.step(0.01, k, forces=forces, threads=threads)
        return time.perf_counter() - began

    try:
        import mujoco
        from mujoco import rollout
    except ImportError:
        mujoco = None
    if mujoco is not None:
        # MuJoCo at its best settings: a pool kept between calls, the outputs
        # allocated once, the shape checks skipped.
        model = mujoco.MjModel.from_xml_string(CARTPOLE_XML)
        data = mujoco.MjData(model)
        spec = mujoco.mjtState.mjSTATE_FULLPHYSICS
        size = mujoco.mj_stateSize(model, spec)
        initial = np.zeros((n, size))
        mujoco.mj_getState(model, data, initial[0], spec)
        initial[:] = initial[0]
        control = np.repeat(forces[:, 0, 0][:, None, None], k, axis=1)
        trajectory = np.zeros((n, k, size))
        sensors = np.zeros((n, k, model.nsensordata))
        models = [model] * n  # the form the checks would make
        pools = {}

        def mujoco_rollout(threads):
            if threads not in pools:
                pools[threads] = (rollout.Rollout(nthread=threads if threads > 1 else 0),
                                  [mujoco.MjData(model) for _ in range(threads)])
            pool, datas = pools[threads]
            began = time.perf_counter()
            pool.rollout(models, datas, initial, control, nstep=k, skip_checks=True, state=trajectory,
                         sensordata=sensors)
            return time.perf_counter() - began

    rows = {}
    for threads in thread_counts():
        kavrel(threads)  # the pool's threads started
        if mujoco is not None:
            mujoco_rollout(threads)
        ours, theirs = [], []
        for _ in range(args.repeats):  # interleaved
            ours.append(kavrel(threads))
            if mujoco is not None:
                theirs.append(mujoco_rollout(threads))
        rows[threads] = (statistics.median(ours), statistics.median(theirs) if theirs else None)
    for threads, (ours, theirs) in rows.items():
        print(f"kavrel_batch_{threads}_threads_steps_per_s: {n * k / ours:.0f}")
        print(f"kavrel_batch_{threads}_threads_scaling: {rows[1][0] / ours:.2f}")
        if theirs is not None:
            print(f"mujoco_rollout_{threads}_threads_steps_per_s: {n * k / theirs:.0f}")
            print(f"mujoco_rollout_{threads}_threads_scaling: {rows[1][1] / theirs:.2f}")
            print(f"kavrel_over_mujoco_{threads}_threads: {theirs / ours:.2f}")
    print(f"load_average_after: {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()

"""Vectorised environment steps per second: Kavrel's cart-pole as one
WorldBatch (kavrel_gym's vector entry point) and in gymnasium's synchronous
vector env, beside gymnasium's own MuJoCo InvertedPendulum (the same task)
in the same run, where mujoco installs.  64 environments, random actions,
medians of five interleaved runs.

    .venv/py3.13/bin/python bench/envs.py [--envs 64] [--steps 500]
"""

import argparse
import os
import statistics
import time

import gymnasium
import numpy as np

import kavrel_gym  # noqa: F401  (registers the environments)


def steps_per_second(envs, steps):
    envs.reset(seed=0)
    envs.action_space.seed(0)
    actions = [envs.action_space.sample() for _ in range(steps)]
    began = time.perf_counter()
    for action in actions:
        envs.step(action)
    return envs.num_envs * steps / (time.perf_counter() - began)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--envs", type=int, default=64)
    parser.add_argument("--steps", type=int, default=500)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    print(f"cores: {os.cpu_count()}  load average: {os.getloadavg()[0]:.1f}")
    makers = {
        "kavrel_cartpole_batch": lambda: gymnasium.make_vec("kavrel_gym/CartPole-v0", num_envs=args.envs,
                                                            vectorization_mode="vector_entry_point"),
        "kavrel_cartpole_sync": lambda: gymnasium.make_vec("kavrel_gym/CartPole-v0", num_envs=args.envs,
                                                           vectorization_mode="sync"),
    }
    try:
        import mujoco  # noqa: F401
        gymnasium.make("InvertedPendulum-v5").close()
        makers["mujoco_inverted_pendulum_sync"] = lambda: gymnasium.make_vec(
            "InvertedPendulum-v5", num_envs=args.envs, vectorization_mode="sync")
    except Exception as error:  # mujoco missing or its environments unusable here
        print(f"InvertedPendulum unavailable: {error}")
    envs = {name: make() for name, make in makers.items()}
    rates = {name: [] for name in envs}
    for _ in range(args.repeats):  # interleaved
        for name, env in envs.items():
            rates[name].append(steps_per_second(env, args.steps))
    median = {name: statistics.median(seen) for name, seen in rates.items()}
    for name, rate in median.items():
        print(f"{name}_steps_per_s: {rate:.0f}")
    if "mujoco_inverted_pendulum_sync" in median:
        theirs = median["mujoco_inverted_pendulum_sync"]
        print(f"batch_over_mujoco_sync: {median['kavrel_cartpole_batch'] / theirs:.2f}")
        print(f"sync_over_mujoco_sync: {median['kavrel_cartpole_sync'] / theirs:.2f}")
    for env in envs.values():
        env.close()


if __name__ == "__main__":
    main()

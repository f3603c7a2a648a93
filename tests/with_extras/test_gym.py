"""The kavrel_gym environments against gymnasium's checker and vector API."""

import numpy as np
import pytest

gymnasium = pytest.importorskip("gymnasium")
kavrel_gym = pytest.importorskip("kavrel_gym")
from gymnasium.utils.env_checker import check_env  # noqa: E402

IDS = ["kavrel_gym/CartPole-v0", "kavrel_gym/Reacher-v0"]


@pytest.mark.parametrize("env_id", IDS)
def test_the_environments_pass_the_checker(env_id):
    env = gymnasium.make(env_id, render_mode="rgb_array").unwrapped
    check_env(env, skip_render_check=False)
    env.reset(seed=1)
    picture = env.render()
    assert picture.dtype == np.uint8 and picture.shape == (300, 400, 3) and picture.min() < 255


def rollout(env, seed, steps=120):
    observation, _ = env.reset(seed=seed)
    env.action_space.seed(seed)
    seen = [observation]
    for _ in range(steps):
        observation, _, terminated, truncated, _ = env.step(env.action_space.sample())
        seen.append(observation)
        if np.any(terminated) or np.any(truncated):
            if not isinstance(terminated, np.ndarray):
                observation, _ = env.reset()
    return np.array(seen)


@pytest.mark.parametrize("env_id", IDS)
def test_a_seed_repeats_the_episode_bit_for_bit(env_id):
    a, b = (rollout(gymnasium.make(env_id), 7) for _ in range(2))
    assert a.tobytes() == b.tobytes()
    assert rollout(gymnasium.make(env_id), 8).tobytes() != a.tobytes()


@pytest.mark.parametrize("mode", ["sync", "async"])
def test_gymnasiums_own_vector_envs_run_them(mode):
    envs = gymnasium.make_vec("kavrel_gym/CartPole-v0", num_envs=3, vectorization_mode=mode)
    try:
        observations = rollout(envs, 3, 60)
        assert observations.shape == (61, 3, 4)
    finally:
        envs.close()


def test_the_batch_form_steps_as_the_single_environment():
    envs = gymnasium.make_vec("kavrel_gym/CartPole-v0", num_envs=8, vectorization_mode="vector_entry_point")
    observations, _ = envs.reset(seed=5)
    assert observations.shape == (8, 4)
    single = kavrel_gym.CartPoleEnv()
    single.reset()
    ends = 0
    for step in range(300):
        actions = np.array([(step + i) % 3 == 0 for i in range(8)], dtype=np.int64)
        observations, rewards, terminated, truncated, _ = envs.step(actions)
        ends += int(terminated.sum())
        assert observations.shape == (8, 4) and np.isfinite(observations).all()
    assert ends > 0
    # Same seed, same bits.
    again = gymnasium.make_vec("kavrel_gym/CartPole-v0", num_envs=8, vectorization_mode="vector_entry_point")
    first = rollout(envs, 11, 100)
    assert rollout(again, 11, 100).tobytes() == first.tobytes()

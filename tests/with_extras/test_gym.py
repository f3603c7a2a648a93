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


def vector_rollout(mode, seed, steps=400):
    envs = gymnasium.make_vec("kavrel_gym/CartPole-v0", num_envs=4, vectorization_mode=mode)
    try:
        seen = [envs.reset(seed=seed)[0]]
        ends = 0
        for step in range(steps):
            actions = np.array([(step * 7 + i) % 3 == 0 for i in range(4)], dtype=np.int64)
            observations, rewards, terminated, truncated, _ = envs.step(actions)
            seen.append(np.concatenate([observations, rewards[:, None], terminated[:, None], truncated[:, None]], 1))
            ends += int(terminated.sum())
        return np.array(seen[1:]), ends
    finally:
        envs.close()


def test_the_batch_form_steps_as_gymnasiums_vector_of_single_environments():
    """Seeded alike (seed, seed + 1, ...), with episodes ending and starting again."""
    batch, ends = vector_rollout("vector_entry_point", 3)
    assert ends > 20
    assert batch.tobytes() == vector_rollout("sync", 3)[0].tobytes()
    assert batch.tobytes() == vector_rollout("vector_entry_point", [3, 4, 5, 6])[0].tobytes()
    assert batch.tobytes() != vector_rollout("vector_entry_point", [3, 4, 5, 7])[0].tobytes()


def test_the_batch_form_wants_a_seed_per_environment():
    envs = gymnasium.make_vec("kavrel_gym/CartPole-v0", num_envs=4, vectorization_mode="vector_entry_point")
    with pytest.raises(ValueError, match="4 seeds, not 3"):
        envs.reset(seed=[1, 2, 3])
    with pytest.raises(TypeError, match="seed must be an int, 4 seeds or None, not float"):
        envs.reset(seed=3.5)
    assert envs.reset(seed=np.int64(3))[0].tobytes() == envs.reset(seed=3)[0].tobytes()

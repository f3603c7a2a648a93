"""Reinforcement-learning environments on Kavrel, following gymnasium's Env
API: a cart-pole and a two-link reacher, and a vectorised cart-pole stepped
as one WorldBatch.  An extra of the package (pip install "kavrel[gym]"); the
module Kavrel itself needs none of it.

Importing this package registers the environments with gymnasium:

    import gymnasium, kavrel_gym
    env = gymnasium.make("kavrel_gym/CartPole-v0", render_mode="rgb_array")
    envs = gymnasium.make_vec("kavrel_gym/CartPole-v0", num_envs=64, vectorization_mode="vector_entry_point")
"""

from gymnasium.envs.registration import register

from kavrel_gym.cartpole import CartPoleEnv, CartPoleVectorEnv
from kavrel_gym.reacher import ReacherEnv

__all__ = ["CartPoleEnv", "CartPoleVectorEnv", "ReacherEnv"]

register(id="kavrel_gym/CartPole-v0", entry_point="kavrel_gym.cartpole:CartPoleEnv",
         vector_entry_point="kavrel_gym.cartpole:CartPoleVectorEnv", max_episode_steps=500)
register(id="kavrel_gym/Reacher-v0", entry_point="kavrel_gym.reacher:ReacherEnv", max_episode_steps=50)

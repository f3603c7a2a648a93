"""The cart-pole: a cart on a rail (a slider joint), a pole on a hinge, the
cart pushed left or right; an episode ends when the pole leans past 12
degrees or the cart leaves the rail's 2.4 m.  reset() puts back a snapshot
of the world taken when it was built (World.restoreState) and then the
episode's small random start; observations come from the bulk state calls.
CartPoleVectorEnv steps many of them as one WorldBatch."""

from __future__ import annotations

import math
from typing import Any

import gymnasium
import numpy as np
from gymnasium import spaces
from gymnasium.vector import AutoresetMode, VectorEnv
from gymnasium.vector.utils import batch_space

import Kavrel
from kavrel_gym import draw

DT = 0.02
PUSH = 10.0
FALLEN = math.radians(12)
RAIL = 2.4
POLE = 1.0  # length
START = 0.05  # the random start: angle, rates and speed within +-START

HIGH = np.array([RAIL * 2, np.finfo(np.float64).max, FALLEN * 2, np.finfo(np.float64).max])


def build() -> tuple[Kavrel.World, list[Kavrel.Body], list[Kavrel.Joint]]:
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    bodies = []
    for mass, lengths, z in ((1.0, (0.4, 0.2, 0.1), 0.0), (0.1, (0.02, 0.02, POLE), POLE / 2)):
        body = Kavrel.Body(world)
        m = Kavrel.Mass()
        m.setBox(1.0, *lengths)
        m.adjust(mass)
        body.setMass(m)
        body.setPosition((0, 0, z))
        bodies.append(body)
    cart, pole = bodies
    rail = Kavrel.SliderJoint(world)
    rail.attach(cart, None)
    rail.setAxis((1, 0, 0))
    hinge = Kavrel.HingeJoint(world)
    hinge.attach(cart, pole)
    hinge.setAnchor((0, 0, 0))
    hinge.setAxis((0, 1, 0))
    return world, bodies, [rail, hinge]


def start_rows(rng: np.random.Generator, count: int) -> np.ndarray:
    """Bodies' states (count x 2 x 13, as WorldBatch.getState lays them out)
    of `count` random starts."""
    angle, spin, speed = (rng.uniform(-START, START, count) for _ in range(3))
    rows = np.zeros((count, 2, 13))
    rows[:, :, 3] = 1.0
    rows[:, 0, 7] = speed
    rows[:, 1, 0] = 0.5 * POLE * np.sin(angle)
    rows[:, 1, 2] = 0.5 * POLE * np.cos(angle)
    rows[:, 1, 3] = np.cos(angle / 2)
    rows[:, 1, 5] = np.sin(angle / 2)
    rows[:, 1, 7] = speed + 0.5 * POLE * np.cos(angle) * spin
    rows[:, 1, 9] = -0.5 * POLE * np.sin(angle) * spin
    rows[:, 1, 11] = spin
    return rows


def observe(state: np.ndarray) -> np.ndarray:
    """x, x', angle, angle' of each cart-pole from its bodies' states."""
    cart, pole = state[:, 0], state[:, 1]
    angle = np.arctan2(pole[:, 0] - cart[:, 0], pole[:, 2] - cart[:, 2])
    return np.stack([cart[:, 0], cart[:, 7], angle, pole[:, 11]], axis=1)


def fallen(observation: np.ndarray) -> np.ndarray:
    return (np.abs(observation[..., 0]) > RAIL) | (np.abs(observation[..., 2]) > FALLEN)


def picture(observation: np.ndarray) -> np.ndarray:
    image = draw.canvas()
    scale, origin = 60.0, (draw.WIDTH / 2, 200.0)
    x, _, angle, _ = observation
    draw.segment(image, (-RAIL, 0), (RAIL, 0), 2, (0, 0, 0), scale, origin)
    draw.segment(image, (x - 0.25, 0), (x + 0.25, 0), 18, (40, 40, 40), scale, origin)
    top = (x + POLE * math.sin(angle), POLE * math.cos(angle))
    draw.segment(image, (x, 0), top, 8, (202, 152, 101), scale, origin)
    draw.disc(image, (x, 0), 0.05, (129, 132, 203), scale, origin)
    return image


def start(world: Kavrel.World, bodies: list[Kavrel.Body], snapshot: bytes, generator: np.random.Generator) -> None:
    """A new episode: the world as built, the bodies at a start drawn from `generator`."""
    world.restoreState(snapshot)
    rows = start_rows(generator, 1)[0]
    world.setPositions(bodies, np.ascontiguousarray(rows[:, 0:3]))
    world.setQuaternions(bodies, np.ascontiguousarray(rows[:, 3:7]))
    world.setLinearVels(bodies, np.ascontiguousarray(rows[:, 7:10]))
    world.setAngularVels(bodies, np.ascontiguousarray(rows[:, 10:13]))


class CartPoleEnv(gymnasium.Env[np.ndarray, np.int64]):
    metadata = {"render_modes": ["rgb_array"], "render_fps": int(1 / DT)}

    def __init__(self, render_mode: str | None = None) -> None:
        self.render_mode = render_mode
        self.observation_space = spaces.Box(-HIGH, HIGH, dtype=np.float64)
        self.action_space = spaces.Discrete(2)
        self.world, self.bodies, self._joints = build()
        self.snapshot = self.world.saveState()
        self._state = np.zeros((1, 2, 13))
        self._columns = [np.zeros((2, 3)) for _ in range(3)]

    def _observe(self) -> np.ndarray:
        positions, velocities, spins = self._columns
        self.world.getPositions(self.bodies, positions)
        self.world.getLinearVels(self.bodies, velocities)
        self.world.getAngularVels(self.bodies, spins)
        self._state[0, :, 0:3] = positions
        self._state[0, :, 7:10] = velocities
        self._state[0, :, 10:13] = spins
        return observe(self._state)[0]

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        start(self.world, self.bodies, self.snapshot, self.np_random)
        self._last = self._observe()
        return self._last, {}

    def step(self, action: np.int64) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        if not self.action_space.contains(action):
            raise ValueError(f"action must be 0 or 1, not {action!r}")
        self.bodies[0].addForce((PUSH if action == 1 else -PUSH, 0, 0))
        self.world.step(DT)
        self._last = self._observe()
        return self._last, 1.0, bool(fallen(self._last)), False, {}

    def render(self) -> np.ndarray | None:
        return picture(self._last) if self.render_mode == "rgb_array" else None


class CartPoleVectorEnv(VectorEnv[np.ndarray, np.ndarray, np.ndarray]):
    """`num_envs` cart-poles in one WorldBatch: one call steps them all, on
    `threads` of the module's threads (0: as many as the call is worth, up
    to one per core).  Episodes that end start again at the next step
    (gymnasium's next-step autoreset)."""

    metadata = {"render_modes": [], "autoreset_mode": AutoresetMode.NEXT_STEP}

    def __init__(self, num_envs: int = 16, max_episode_steps: int = 500, threads: int = 0, **_: Any) -> None:
        self.num_envs = num_envs
        self.single_observation_space = spaces.Box(-HIGH, HIGH, dtype=np.float64)
        self.single_action_space = spaces.Discrete(2)
        self.observation_space = batch_space(self.single_observation_space, num_envs)
        self.action_space = batch_space(self.single_action_space, num_envs)
        self.scenes = [build() for _ in range(num_envs)]
        self.batch = Kavrel.WorldBatch([s[0] for s in self.scenes], [s[1] for s in self.scenes])
        self._snapshots = [s[0].saveState() for s in self.scenes]
        self.max_episode_steps = max_episode_steps
        self.threads = threads
        self._state = np.zeros((num_envs, 2, 13))
        self._forces = np.zeros((num_envs, 2, 3))
        self._steps = np.zeros(num_envs, dtype=np.int64)
        self._restart = np.zeros(num_envs, dtype=bool)
        # One generator per cart-pole, seeded as gymnasium's own vector
        # environments seed theirs: each draws the starts CartPoleEnv would.
        self._generators = [gymnasium.utils.seeding.np_random()[0] for _ in range(num_envs)]

    def _start(self, which: np.ndarray) -> None:
        # World by world, as CartPoleEnv starts: the batch's setState would
        # also write the others, whose rotation matrices it makes anew from
        # their quaternions.
        for i in np.flatnonzero(which):
            world, bodies, _ = self.scenes[i]
            start(world, bodies, self._snapshots[i], self._generators[i])
        self._steps[which] = 0

    def reset(self, *, seed: int | list[int] | None = None,
              options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        if isinstance(seed, (int, np.integer)):
            seed = int(seed)
            self._np_random, self._np_random_seed = gymnasium.utils.seeding.np_random(seed)
            seed = [seed + i for i in range(self.num_envs)]
        if seed is not None:
            if not isinstance(seed, (list, tuple)):
                raise TypeError(f"seed must be an int, {self.num_envs} seeds or None, not {type(seed).__name__}")
            if len(seed) != self.num_envs:
                raise ValueError(f"seed must be an int or {self.num_envs} seeds, not {len(seed)}")
            self._generators = [gymnasium.utils.seeding.np_random(s)[0] for s in seed]
        self._start(np.ones(self.num_envs, dtype=bool))
        self._restart[:] = False
        self.batch.getState(self._state)
        return observe(self._state), {}

    def step(self, actions: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray, np.ndarray, dict[str, Any]]:
        actions = np.asarray(actions)
        if actions.shape != (self.num_envs,) or not np.isin(actions, (0, 1)).all():
            raise ValueError(f"actions must be {self.num_envs} values of 0 or 1")
        restart = self._restart.copy()
        self._forces[:, 0, 0] = np.where(actions == 1, PUSH, -PUSH)
        self._forces[restart, 0, 0] = 0.0
        self.batch.step(DT, 1, forces=self._forces, threads=self.threads)
        if restart.any():
            self._start(restart)
        self.batch.getState(self._state)
        observation = observe(self._state)
        self._steps[~restart] += 1
        terminated = fallen(observation) & ~restart
        truncated = (self._steps >= self.max_episode_steps) & ~terminated & ~restart
        rewards = np.where(restart, 0.0, 1.0)
        self._restart = terminated | truncated
        return observation, rewards, terminated, truncated, {}

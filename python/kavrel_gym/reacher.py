"""The reacher: a two-link arm on a table (no gravity in its plane), each
joint a hinge driven by a torque, and a target to bring the fingertip to.
The reward is minus the fingertip's distance to the target and a small cost
of the torques; reset() restores a snapshot and draws new joint rates and a
new target in reach."""

from __future__ import annotations

import math
from typing import Any

import gymnasium
import numpy as np
from gymnasium import spaces

import Kavrel
from kavrel_gym import draw

DT = 0.02
LINK = 0.1  # each link's length
GEAR = 0.05  # N m of torque for an action of 1


def link(world: Kavrel.World, start: float) -> Kavrel.Body:
    body = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setBox(1.0, LINK, 0.02, 0.02)
    mass.adjust(0.1)
    body.setMass(mass)
    body.setPosition((start + LINK / 2, 0, 0))
    return body


class ReacherEnv(gymnasium.Env[np.ndarray, np.ndarray]):
    metadata = {"render_modes": ["rgb_array"], "render_fps": int(1 / DT)}

    def __init__(self, render_mode: str | None = None) -> None:
        self.render_mode = render_mode
        self.action_space = spaces.Box(-1.0, 1.0, (2,), dtype=np.float64)
        high = np.full(10, np.finfo(np.float64).max)
        self.observation_space = spaces.Box(-high, high, dtype=np.float64)
        self.world = Kavrel.World()
        self.world.setGravity((0, 0, 0))
        self.links = [link(self.world, 0.0), link(self.world, LINK)]
        self.shoulder, self.elbow = Kavrel.HingeJoint(self.world), Kavrel.HingeJoint(self.world)
        self.shoulder.attach(self.links[0], None)
        self.shoulder.setAnchor((0, 0, 0))
        self.elbow.attach(self.links[0], self.links[1])
        self.elbow.setAnchor((LINK, 0, 0))
        for hinge in (self.shoulder, self.elbow):
            hinge.setAxis((0, 0, 1))
        self.snapshot = self.world.saveState()
        self.target = np.zeros(2)
        self._positions = np.zeros((2, 3))
        self._rotations = np.zeros((2, 9))

    def _fingertip(self) -> np.ndarray:
        self.world.getPositions(self.links, self._positions)
        self.world.getRotations(self.links, self._rotations)
        # The far end of the second link: its centre plus half its x axis.
        centre, r = self._positions[1], self._rotations[1]
        return np.array([centre[0] + r[0] * LINK / 2, centre[1] + r[3] * LINK / 2])

    def _observe(self) -> np.ndarray:
        angles = (self.shoulder.getAngle(), self.elbow.getAngle())
        rates = (self.shoulder.getAngleRate(), self.elbow.getAngleRate())
        tip = self._fingertip()
        return np.array([math.cos(angles[0]), math.cos(angles[1]), math.sin(angles[0]), math.sin(angles[1]),
                         self.target[0], self.target[1], rates[0], rates[1],
                         tip[0] - self.target[0], tip[1] - self.target[1]])

    def reset(self, *, seed: int | None = None, options: dict[str, Any] | None = None) -> tuple[np.ndarray, dict[str, Any]]:
        super().reset(seed=seed)
        self.world.restoreState(self.snapshot)
        while True:
            self.target = self.np_random.uniform(-0.2, 0.2, 2)
            if np.linalg.norm(self.target) < 2 * LINK:
                break
        # The joints' random rates, as the links' spins (the elbow's adds on).
        w1, w2 = self.np_random.uniform(-0.005, 0.005, 2)
        self.links[0].setAngularVel((0, 0, w1))
        self.links[0].setLinearVel((0, w1 * LINK / 2, 0))
        self.links[1].setAngularVel((0, 0, w1 + w2))
        self.links[1].setLinearVel((0, w1 * LINK + (w1 + w2) * LINK / 2, 0))
        return self._observe(), {}

    def step(self, action: np.ndarray) -> tuple[np.ndarray, float, bool, bool, dict[str, Any]]:
        action = np.asarray(action, dtype=np.float64)
        if action.shape != (2,) or not np.isfinite(action).all():
            raise ValueError("action must be two finite torques")
        action = np.clip(action, -1.0, 1.0)
        # Each hinge's motor turns the link after it against the one before.
        shoulder, elbow = GEAR * float(action[0]), GEAR * float(action[1])
        self.links[0].addTorque((0, 0, shoulder - elbow))
        self.links[1].addTorque((0, 0, elbow))
        self.world.step(DT)
        observation = self._observe()
        distance = float(np.linalg.norm(observation[8:10]))
        reward = -distance - 0.1 * float(np.square(action).sum())
        return observation, reward, False, False, {"distance": distance}

    def render(self) -> np.ndarray | None:
        if self.render_mode != "rgb_array":
            return None
        image = draw.canvas()
        scale, origin = 600.0, (draw.WIDTH / 2, draw.HEIGHT / 2)
        elbow = self._positions[0][:2] * 2
        tip = self._fingertip()
        draw.disc(image, tuple(self.target), 0.012, (200, 60, 60), scale, origin)
        draw.segment(image, (0.0, 0.0), (elbow[0], elbow[1]), 10, (60, 110, 190), scale, origin)
        draw.segment(image, (elbow[0], elbow[1]), (tip[0], tip[1]), 10, (80, 160, 90), scale, origin)
        draw.disc(image, (0.0, 0.0), 0.01, (40, 40, 40), scale, origin)
        return image

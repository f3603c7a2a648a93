"""A cart-pole reset for every episode: once from a snapshot of the world
(World.restoreState), once by setting each body's position, orientation and
velocities back.  A cart slides on a rail (a slider joint to the static
environment), a pole swings on it (a hinge); each episode pushes the cart
left or right at random until the pole leans past 12 degrees or 500 steps
have passed, as a reinforcement-learning loop would.

It prints episodes per second for both resets, what one reset costs, and
checks that both start every episode from the same bits: the episodes of
one seed last as long either way.

    python examples/cartpole.py [--episodes 1000]
"""

from __future__ import annotations

import argparse
import math
import random
import time
from dataclasses import dataclass

import Kavrel

DT = 0.02
PUSH = 10.0  # N on the cart, left or right
MOST_STEPS = 500
FALLEN = math.radians(12)


@dataclass
class CartPole:
    world: Kavrel.World
    cart: Kavrel.Body
    pole: Kavrel.Body
    hinge: Kavrel.HingeJoint
    keep: list[Kavrel.Joint]


def body(world: Kavrel.World, mass: float, lengths: tuple[float, float, float],
         position: tuple[float, float, float]) -> Kavrel.Body:
    b = Kavrel.Body(world)
    m = Kavrel.Mass()
    m.setBox(1.0, *lengths)
    m.adjust(mass)
    b.setMass(m)
    b.setPosition(position)
    return b


def build() -> CartPole:
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    cart = body(world, 1.0, (0.4, 0.2, 0.1), (0, 0, 0))
    pole = body(world, 0.1, (0.02, 0.02, 1.0), (0, 0, 0.5))
    rail = Kavrel.SliderJoint(world)
    rail.attach(cart, None)
    rail.setAxis((1, 0, 0))
    hinge = Kavrel.HingeJoint(world)
    hinge.attach(cart, pole)
    hinge.setAnchor((0, 0, 0))
    hinge.setAxis((0, 1, 0))
    return CartPole(world, cart, pole, hinge, [rail, hinge])


def episode(scene: CartPole, rng: random.Random) -> int:
    """Steps until the pole falls or the time is up."""
    for steps in range(1, MOST_STEPS + 1):
        scene.cart.addForce((PUSH if rng.random() < 0.5 else -PUSH, 0, 0))
        scene.world.step(DT)
        if abs(scene.hinge.getAngle()) > FALLEN:
            return steps
    return MOST_STEPS


def nudge(scene: CartPole, rng: random.Random) -> None:
    """The episode's start: the pole given a small random spin."""
    scene.pole.setAngularVel((0, rng.uniform(-0.5, 0.5), 0))


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--episodes", type=int, default=1000)
    episodes = parser.parse_args().episodes

    scene = build()
    start = scene.world.saveState()
    bodies = [scene.cart, scene.pole]
    poses = [(b.getPosition(), b.getQuaternion()) for b in bodies]

    def from_snapshot() -> None:
        scene.world.restoreState(start)

    def by_setters() -> None:
        for b, (position, quaternion) in zip(bodies, poses):
            b.setPosition(position)
            b.setQuaternion(quaternion)
            b.setLinearVel((0, 0, 0))
            b.setAngularVel((0, 0, 0))
            b.setForce((0, 0, 0))
            b.setTorque((0, 0, 0))

    results = {}
    for name, reset in (("snapshot", from_snapshot), ("setters", by_setters)):
        lengths = []
        began = time.perf_counter()
        for i in range(episodes):
            reset()
            rng = random.Random(i)
            nudge(scene, rng)
            lengths.append(episode(scene, rng))
        elapsed = time.perf_counter() - began
        timed = time.perf_counter()
        for _ in range(10_000):
            reset()
        reset_us = (time.perf_counter() - timed) / 10_000 * 1e6
        results[name] = lengths
        print(f"{name:>8}: {episodes / elapsed:8.1f} episodes/s, {sum(lengths) / episodes:6.1f} steps an "
              f"episode, a reset {reset_us:.2f} us")
    same = results["snapshot"] == results["setters"]
    print("both resets start every episode from the same bits:", "yes" if same else "no")


if __name__ == "__main__":
    main()

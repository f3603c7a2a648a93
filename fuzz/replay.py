#!/usr/bin/env python3
"""Determinism check: run one fixed scene twice, in fresh processes.

    python fuzz/replay.py [--steps N] [--python EXE]

The scene is a pile of spheres and boxes falling on a plane, driven by the
usual frame loop (Space.collide with a Python near callback that calls
Kavrel.collide and makes ContactJoints in a group, quickStep, empty), with
a hinge, a ball joint, a slider and a fixed joint in it.  Each run hashes the
state of every body (position, quaternion, linear and angular velocity) as
packed doubles.  Prints `replay: <hash>`; exit status 1 if the runs differ.
"""
import argparse
import hashlib
import os
import struct
import subprocess
import sys


def scene(steps):
    import Kavrel as K

    world = K.World()
    world.setGravity((0, 0, -9.81))
    world.setERP(0.2)
    world.setCFM(1e-5)
    world.setQuickStepNumIterations(20)
    space = K.Space(1)
    contacts = K.JointGroup()
    K.GeomPlane(space, (0, 0, 1), 0)

    bodies, geoms = [], []

    def add(kind, pos, size):
        b = K.Body(world)
        m = K.Mass()
        if kind == "sphere":
            m.setSphere(500, size)
            g = K.GeomSphere(space, size)
        else:
            m.setBox(500, size, size, size)
            g = K.GeomBox(space, (size, size, size))
        b.setMass(m)
        g.setBody(b)
        b.setPosition(pos)
        bodies.append(b)
        geoms.append(g)
        return b

    n = 0
    for layer in range(4):
        for i in range(3):
            for j in range(3):
                kind = "sphere" if (i + j + layer) % 2 else "box"
                x = (i - 1) * 0.55 + 0.05 * layer
                y = (j - 1) * 0.55 - 0.03 * layer
                add(kind, (x, y, 0.3 + 0.6 * layer), 0.25 if kind == "sphere" else 0.45)
                n += 1

    # a few joints among the pile and to the static environment
    a, b, c, d = bodies[0], bodies[1], bodies[4], bodies[8]
    hinge = K.HingeJoint(world)
    hinge.attach(a, b)
    hinge.setAnchor((-0.3, -0.55, 0.3))
    hinge.setAxis((0, 1, 0))
    ball = K.BallJoint(world)
    ball.attach(c, K.environment)
    ball.setAnchor(c.getPosition())
    slider = K.SliderJoint(world)
    slider.attach(bodies[9], bodies[10])
    slider.setAxis((1, 0, 0))
    slider.setParam(K.ParamLoStop, -0.1)
    slider.setParam(K.ParamHiStop, 0.1)
    fixed = K.FixedJoint(world)
    fixed.attach(d, bodies[17])
    fixed.setFixed()
    joints = [hinge, ball, slider, fixed]

    def near(args, g1, g2):
        w, group = args
        for ct in K.collide(g1, g2):
            ct.setMu(0.8)
            ct.setBounce(0.2)
            j = K.ContactJoint(w, group, ct)
            j.attach(g1.getBody(), g2.getBody())

    for _ in range(steps):
        space.collide((world, contacts), near)
        world.quickStep(0.01)
        contacts.empty()

    h = hashlib.sha256()
    for bd in bodies:
        vals = (bd.getPosition() + bd.getQuaternion() + bd.getLinearVel()
                + bd.getAngularVel())
        h.update(struct.pack("<13d", *vals))
    del joints
    return h.hexdigest()


def main():
    ap = argparse.ArgumentParser(description="Run a fixed scene twice and compare.")
    ap.add_argument("--steps", type=int, default=300)
    ap.add_argument("--python", default=sys.executable)
    ap.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    a = ap.parse_args()
    if a.child:
        print(scene(a.steps))
        return 0
    hashes = []
    for _ in range(2):
        p = subprocess.run([a.python, os.path.abspath(__file__), "--child",
                            "--steps", str(a.steps)], capture_output=True, text=True,
                           timeout=120, env=dict(os.environ))
        if p.returncode != 0:
            sys.stderr.write(p.stderr)
            print("replay: child failed with status %d" % p.returncode)
            return 1
        hashes.append(p.stdout.strip().split("\n")[-1])
    if hashes[0] != hashes[1]:
        print("replay: MISMATCH %s %s" % (hashes[0], hashes[1]))
        return 1
    print("replay: %s" % hashes[0])
    return 0


if __name__ == "__main__":
    sys.exit(main())

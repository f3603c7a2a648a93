"""ns per call of a few Kavrel methods beside the interpreter's floor for the
same call shape (bench/floor.c), and World.quickStep beside the engine's own
step.  Failing calls are measured beside the same failure on a plain Python
class with __getattr__.  A second floor adds __getattr__ to the first, as Body and Mass have
one: interpreters before 3.12 bind a method object for every call on such a
class, later ones call the method directly.  Run with the interpreter that has Kavrel installed:

    .venv/py3.11/bin/python bench/calls.py
"""

import os
import subprocess
import sys
import sysconfig
import timeit

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(HERE, "..", "build", "bench-" + sysconfig.get_config_var("SOABI"))


def build_floor():
    os.makedirs(BUILD, exist_ok=True)
    target = os.path.join(BUILD, "floor" + sysconfig.get_config_var("EXT_SUFFIX"))
    source = os.path.join(HERE, "floor.c")
    if not os.path.exists(target) or os.path.getmtime(target) < os.path.getmtime(source):
        ode = subprocess.run(["pkg-config", "--cflags", "--libs", "ode"], capture_output=True,
                             text=True, check=True).stdout.split()
        subprocess.run(["cc", "-O2", "-shared", "-fPIC", "-I" + sysconfig.get_paths()["include"],
                        source, "-o", target, *ode], check=True)
    sys.path.insert(0, BUILD)


def best_ns(statement, namespace, number=200_000, repeat=7):
    timer = timeit.Timer(statement, globals=namespace)
    return min(timer.repeat(repeat=repeat, number=number)) / number * 1e9


def main():
    build_floor()
    import floor
    import Kavrel

    class Hooked(floor.Floor):
        __slots__ = ()

        def __getattr__(self, name):
            raise AttributeError(name)

    class Plain:
        def __getattr__(self, name):
            raise AttributeError(name)

        def setPosition(self, pos):
            self.position = (float(pos[0]), float(pos[1]), float(pos[2]))

    world = Kavrel.World()
    body = Kavrel.Body(world)
    mass = Kavrel.Mass()
    # The joints live in a world of their own, so that the step's floor stays
    # a world with one free body.
    joint_world = Kavrel.World()
    joint_body = Kavrel.Body(joint_world)
    hinge = Kavrel.HingeJoint(joint_world)
    hinge.attach(joint_body, None)
    ball = Kavrel.BallJoint(joint_world)
    ball.attach(joint_body, None)
    group = Kavrel.JointGroup()
    namespace = {"body": body, "mass": mass, "floor": floor.Floor(), "hooked": Hooked(),
                 "world": world, "hinge": hinge, "ball": ball, "Kavrel": Kavrel,
                 "ParamVel": Kavrel.ParamVel, "plain": Plain(), "group": group,
                 "joint_world": joint_world, "joint_body": joint_body}
    cases = [
        ("Body.getPosition()", "body.getPosition()", "floor.getPosition()"),
        ("Body.setPosition((x, y, z))", "body.setPosition((1.0, 2.0, 3.0))",
         "floor.setPosition((1.0, 2.0, 3.0))"),
        ("Body.addForce((x, y, z))", "body.addForce((0.0, 0.0, 0.0))", "floor.addForce((0.0, 0.0, 0.0))"),
        ("Body.getRotation()", "body.getRotation()", "floor.getRotation()"),
        ("Mass.setBox(d, lx, ly, lz)", "mass.setBox(1.0, 1.0, 2.0, 3.0)", "floor.setBox(1.0, 1.0, 2.0, 3.0)"),
        ("HingeJoint.getAngle()", "hinge.getAngle()", "floor.getAngle()"),
        ("HingeJoint.setParam(ParamVel, v)", "hinge.setParam(ParamVel, 1.0)", "floor.setParam(ParamVel, 1.0)"),
        ("BallJoint.getAnchor()", "ball.getAnchor()", "floor.getPosition()"),
    ]
    results = {}
    print(f"Python {sys.version.split()[0]}")
    print(f"{'call':30s} {'Kavrel ns':>10s} {'floor ns':>9s} {'ratio':>6s}   {'__getattr__ floor':>17s} {'ratio':>6s}")
    for label, ours, theirs in cases:
        kavrel_ns = best_ns(ours, namespace)
        floor_ns = best_ns(theirs, namespace)
        hooked_ns = best_ns(theirs.replace("floor.", "hooked."), namespace)
        print(f"{label:30s} {kavrel_ns:10.1f} {floor_ns:9.1f} {kavrel_ns / floor_ns:6.2f}"
              f"   {hooked_ns:17.1f} {kavrel_ns / hooked_ns:6.2f}")
        results[label] = kavrel_ns / floor_ns

    print("\nFailing calls, beside the same failure on a Python class with __getattr__:")
    failures = [
        ("hasattr(body, missing)", "hasattr(body, 'missing')", "hasattr(plain, 'missing')"),
        ("Body.setPosition(None)", "try:\n    body.setPosition(None)\nexcept TypeError:\n    pass",
         "try:\n    plain.setPosition(None)\nexcept TypeError:\n    pass"),
    ]
    for label, ours, theirs in failures:
        kavrel_ns = best_ns(ours, namespace, number=50_000)
        python_ns = best_ns(theirs, namespace, number=50_000)
        print(f"{label:30s} {kavrel_ns:10.1f} {python_ns:9.1f} {kavrel_ns / python_ns:6.2f}")
        results[label] = kavrel_ns / python_ns

    # The same protocol (registration, _destroyed(), setFeedback(False) as
    # each goes) in the leanest C, plus the engine's own share.
    loop = ("for _ in range(1000):\n    J(joint_world, group).attach(joint_body, None)\ngroup.empty()")
    joints_ns = best_ns(loop, dict(namespace, J=Kavrel.BallJoint), number=20)
    python_floor_ns = best_ns(loop, dict(namespace, J=floor.FloorJoint, group=floor.FloorGroup()), number=20)
    engine_joints_ns = min(floor.engine_joints_ns(1000) for _ in range(7))
    print(f"\n1000 joints created in a group, attached, emptied: {joints_ns / 1e3:.1f} us; "
          f"floor {python_floor_ns / 1e3:.1f} us in Python + {engine_joints_ns / 1e3:.1f} us in the engine "
          f"(ratio {joints_ns / (python_floor_ns + engine_joints_ns):.2f})")
    results["1000 joints"] = joints_ns / (python_floor_ns + engine_joints_ns)

    angle_engine_ns = min(floor.engine_hinge_angle_ns(200_000) for _ in range(7))
    angle_ns = best_ns("hinge.getAngle()", namespace)
    angle_floor_ns = best_ns("floor.getAngle()", namespace)
    print(f"  (of HingeJoint.getAngle, the engine's own dJointGetHingeAngle takes {angle_engine_ns:.1f} ns; "
          f"without it the ratio is {(angle_ns - angle_engine_ns) / angle_floor_ns:.2f})")
    results["HingeJoint.getAngle without the engine"] = (angle_ns - angle_engine_ns) / angle_floor_ns

    setbox_engine_ns = min(floor.engine_setbox_ns(200_000) for _ in range(7))
    setbox_ns = best_ns("mass.setBox(1.0, 1.0, 2.0, 3.0)", namespace)
    setbox_floor_ns = best_ns("floor.setBox(1.0, 1.0, 2.0, 3.0)", namespace)
    print(f"  (of Mass.setBox, the engine's own dMassSetBox takes {setbox_engine_ns:.1f} ns; "
          f"without it the ratio is {(setbox_ns - setbox_engine_ns) / setbox_floor_ns:.2f})")

    step_ns = best_ns("world.quickStep(0.01)", namespace, number=50_000)
    engine_ns = min(floor.engine_quickstep_ns(50_000, 0.01) for _ in range(7))
    print(f"\nWorld.quickStep, one body: {step_ns:.1f} ns; the engine's own step: {engine_ns:.1f} ns "
          f"(ratio {step_ns / engine_ns:.2f})")
    results["World.quickStep()"] = step_ns / engine_ns

    # The ratios, a line each, for scripts.
    print()
    for label, ratio in results.items():
        name = "".join(c if c.isalnum() else "_" for c in label.split("(")[0].strip()).strip("_")
        # A call that fails by its argument keeps it in its name.
        if "(None)" in label:
            name += "_None"
        print(f"ratio_{name}: {ratio:.3f}")


if __name__ == "__main__":
    main()

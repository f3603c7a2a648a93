"""Programs written twice, once calling the engine from C++ (or through ctypes)
and once through Kavrel, must end with the same bits; where Kavrel refuses
what a C program may pass, the engine is shown to fail on it."""

import ctypes.util
import math
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import Kavrel

HERE = pathlib.Path(__file__).parent
SHARED_DEMOS = HERE.parents[2] / "shared" / "ode-demos"
needs_compiler = pytest.mark.skipif(
    shutil.which("g++") is None or shutil.which("pkg-config") is None, reason="needs g++ and pkg-config")


def run(*command, **options):
    result = subprocess.run(command, capture_output=True, text=True, timeout=300, **options)
    assert result.returncode == 0, f"{command} exited with {result.returncode}:\n{result.stderr}"
    return result.stdout


@needs_compiler
def test_the_car_ends_with_the_bits_of_its_twin(tmp_path):
    flags = run("pkg-config", "--cflags", "--libs", "ode").split()
    binary = tmp_path / "car"
    # -ffp-contract=off: the twin's own arithmetic stays the operations Python makes
    run("g++", "-O2", "-ffp-contract=off", "-o", str(binary), str(HERE / "car.cpp"), *flags)
    engine = run(str(binary), "600")
    kavrel = run(sys.executable, str(HERE / "car.py"), "600")
    assert kavrel == engine
    # it did drive: the chassis is near the ramp, well off the start
    chassis_x = float(engine.split()[2])
    assert chassis_x > 3


@needs_compiler
@pytest.mark.skipif(not (SHARED_DEMOS / "compare.sh").exists(), reason="the engine's demos are not beside the checkout")
@pytest.mark.parametrize("demo", ["chain1", "boxstack"])
def test_the_engine_demos_end_identical(demo):
    out = run("bash", str(SHARED_DEMOS / "compare.sh"), demo, "1000", env={**os.environ, "PYTHON": sys.executable})
    assert f"{demo}: IDENTICAL" in out, out


def test_orientations_reach_the_engine_as_given(world):
    """What the engine stores is its own normalisation of the caller's numbers."""
    body = Kavrel.Body(world)
    q = (2 * math.cos(0.02), 0.0, 0.0, 2 * math.sin(0.02))
    body.setQuaternion(q)
    length = math.sqrt(sum(c * c for c in q))
    # the engine multiplies by the reciprocal square root of the squared length
    assert body.getQuaternion() == tuple(c * (1 / length) for c in q)
    c, s = math.cos(0.3), math.sin(0.3)
    turned = (c, -s, 0.0, s, c, 0.0, 0.0, 0.0, 1.0)
    body.setRotation(turned)
    assert body.getRotation()[3:6] == turned[3:6]   # the engine keeps row 1 of a rotation as given
    geom = Kavrel.GeomBox(None, (1, 1, 1))
    geom.setRotation(turned)
    assert tuple(geom.getRotation()) == turned
    # what no rotation is, is made one
    body.setRotation((2, 0, 0, 0, 3, 0, 0, 0, 0))
    assert body.getRotation() == (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)


def test_a_hinge2_takes_its_axes_in_the_order_a_c_program_sets_them(world):
    chassis, wheel = Kavrel.Body(world), Kavrel.Body(world)
    c, s = math.cos(math.pi / 2), math.sin(math.pi / 2)
    wheel.setRotation((1, 0, 0, 0, c, -s, 0, s, c))        # axis 2 (y in the wheel) now points along z
    joint = Kavrel.Hinge2Joint(world)
    joint.attach(chassis, wheel)
    joint.setAnchor((0, 0, 0))
    joint.setAxis1((0, 0, 1))                            # parallel to axis 2 for a moment
    with pytest.raises(ValueError, match="a Hinge2Joint's two axes are parallel"):
        world.step(0.01)
    # reading the joint in that state reaches no failing engine path
    assert joint.getAxis1() == pytest.approx((0, 0, 1))
    assert math.isfinite(joint.getAngle1()) and math.isfinite(joint.getAngle1Rate())
    joint.setAxis2((0, 1, 0))
    world.step(0.01)
    assert joint.getAxis2() == pytest.approx((0, 1, 0))


ENGINE = """
import ctypes, ctypes.util
ode = ctypes.CDLL({library!r})
for name in ("dWorldCreate", "dBodyCreate", "dJointCreateHinge2"):
    getattr(ode, name).restype = ctypes.c_void_p
V = lambda *v: (ctypes.c_double * 12)(*v)
ode.dInitODE2(0)
w = ctypes.c_void_p(ode.dWorldCreate())
b = ctypes.c_void_p(ode.dBodyCreate(w))
b2 = ctypes.c_void_p(ode.dBodyCreate(w))
step = lambda: ode.dWorldStep(w, ctypes.c_double(0.01))
"""

# What Kavrel refuses or steps in on, and the same numbers given to the
# engine directly: the engine ends the process.
NEEDED = [
    ("b.setQuaternion((0, 0, 0, 0))", "ode.dBodySetQuaternion(b, V(0, 0, 0, 0))", "q is not a rotation"),
    ("b.setQuaternion((nan, 0, 0, 0))", "ode.dBodySetQuaternion(b, V(nan, 0, 0, 0))", "q is not a rotation"),
    ("b.setQuaternion((1e-300, 1e-300, 0, 0)); w.step(0.01)",
     "ode.dBodySetQuaternion(b, V(1e-300, 1e-300, 0, 0))", None),
    ("b.setQuaternion((1e300, 0, 0, 1e300)); w.step(0.01)",
     "ode.dBodySetQuaternion(b, V(1e300, 0, 0, 1e300)); step()", None),
    ("b.setRotation((1, 0, 0, 2, 0, 0, 0, 0, 1))",
     "ode.dBodySetRotation(b, V(1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 1, 0))", "R is not a rotation"),
    ("j = K.Hinge2Joint(w); j.attach(b, b2); j.setAxis1((0, 1, 0))",
     "j = ctypes.c_void_p(ode.dJointCreateHinge2(w, None)); ode.dJointAttach(j, b, b2); "
     "ode.dJointSetHinge2Axes(j, V(0, 1, 0), None)", "the axes of a Hinge2Joint must not be parallel"),
]


@pytest.mark.parametrize("kavrel, engine, refusal", NEEDED)
def test_each_remaining_refusal_is_needed(kavrel, engine, refusal):
    library = ctypes.util.find_library("ode")
    if library is None:
        pytest.skip("the engine library is not on the loader's path")
    nan = "float('nan')"
    direct = subprocess.run([sys.executable, "-c", ENGINE.format(library=library) + engine.replace("nan", nan)],
                            capture_output=True, text=True, timeout=60)
    assert direct.returncode < 0, "the engine survived: " + direct.stderr
    program = textwrap.dedent(f"""
        import Kavrel as K
        w = K.World(); b = K.Body(w); b2 = K.Body(w); nan = float("nan")
        try:
            {kavrel}
        except ValueError as e:
            print("refused:", e)
        print("quaternion", b.getQuaternion())
    """)
    through = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True, timeout=60)
    assert through.returncode == 0, through.stderr
    if refusal is None:
        assert "refused" not in through.stdout
    else:
        assert f"refused: {refusal}" in through.stdout
        assert "quaternion (1.0, 0.0, 0.0, 0.0)" in through.stdout   # nothing changed

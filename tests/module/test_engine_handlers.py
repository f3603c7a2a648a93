"""The last line of defence: an engine failure that no refusal foresaw raises
Kavrel.EngineError where the engine would have ended the process, and the
engine's other messages are warnings.  The failures are reached behind the
module's back, through the engine library itself (ctypes, and a small test
library built here), as no program that only calls the module can reach
them."""
import shutil
import subprocess
import sys
import textwrap
import warnings

import pytest

import Kavrel

BEHIND_THE_MODULE = """
import ctypes, ctypes.util
import Kavrel as K
ode = ctypes.CDLL(ctypes.util.find_library("ode") or "libode.so.8")
for name in ("dGeomGetBody", "dBodyGetWorld"):
    getattr(ode, name).restype = ctypes.c_void_p
    getattr(ode, name).argtypes = [ctypes.c_void_p]
ode.dGeomSetBody.argtypes = [ctypes.c_void_p, ctypes.c_void_p]
"""


def run(code):
    result = subprocess.run([sys.executable, "-c", BEHIND_THE_MODULE + textwrap.dedent(code)],
                            capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, f"exit status {result.returncode}\n{result.stdout}\n{result.stderr}"
    return result.stdout.splitlines()


def test_the_classes():
    assert issubclass(Kavrel.EngineError, RuntimeError)
    assert issubclass(Kavrel.EngineWarning, RuntimeWarning)
    assert Kavrel.EngineError.__module__ == Kavrel.EngineWarning.__module__ == "Kavrel"


def test_an_engine_check_in_a_collision_raises():
    # A geom in a transform given a body behind the module's back.
    out = run("""
        w = K.World(); s = K.Space(); b = K.Body(w)
        t = K.GeomTransform(s); inner = K.GeomSphere(); t.setGeom(inner)
        other = K.GeomSphere(s); other.setBody(b)
        ode.dGeomSetBody(inner._id(), ode.dGeomGetBody(other._id()))
        try:
            K.collide(t, other)
        except K.EngineError as e:
            print(type(e).__name__, e)
        try:
            s.makeContactJoints(w, K.JointGroup(), K.Contact())
        except K.EngineError as e:
            print(type(e).__name__, e)
        ode.dGeomSetBody(inner._id(), None)
        print(len(K.collide(t, other)), s.makeContactJoints(w, K.JointGroup(), K.Contact()))
        w.step(0.01)
    """)
    message = "GeomTransform encapsulated object must not be attached to a body"
    assert len(out) == 3 and all(line.startswith("EngineError") and message in line for line in out[:2])
    assert out[2] == "1 1"


def test_a_world_whose_step_failed_is_not_stepped_again(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if compiler is None:
        pytest.skip("no C compiler to build the test library")
    source = tmp_path / "refusing.c"
    # A step memory manager that reports a failure through the engine.
    source.write_text(textwrap.dedent("""
        #include <ode/ode.h>
        static void* refuse(dsizeint size) { dDebug(0, "the test refuses %u bytes", (unsigned) size); return 0; }
        static void* keep(void* block, dsizeint from, dsizeint to) { return block; }
        static void drop(void* block, dsizeint size) {}
        static dWorldStepMemoryFunctionsInfo refusing = {sizeof refusing, refuse, keep, drop};
        void refuse_steps(dWorldID world) { dWorldSetStepMemoryManager(world, &refusing); }
    """))
    library = tmp_path / "librefusing.so"
    subprocess.run([compiler, "-shared", "-fPIC", "-fexceptions", "-o", str(library), str(source), "-lode"],
                   check=True)
    out = run(f"""
        test = ctypes.CDLL({str(library)!r})
        test.refuse_steps.argtypes = [ctypes.c_void_p]
        w = K.World(); b = K.Body(w); b.setPosition((1, 2, 3)); g = K.GeomSphere(None, 1); g.setBody(b)
        other = K.World(); K.Body(other)
        test.refuse_steps(ode.dBodyGetWorld(ode.dGeomGetBody(g._id())))
        for _ in range(2):
            try:
                w.step(0.01)
            except K.EngineError as e:
                print(e)
        try:
            w.quickStep(0.01)
        except K.EngineError:
            print("refused")
        print(b.getPosition())
        other.step(0.01)
        del w, b, g
        import gc; gc.collect()
        other.step(0.01)
    """)
    assert out[0].startswith("the test refuses")
    assert out[1].startswith("the engine failed inside this world") and "cannot be stepped again" in out[1]
    assert out[2:] == ["refused", "(1.0, 2.0, 3.0)"]


def universal_with_parallel_axes():
    w = Kavrel.World()
    j = Kavrel.UniversalJoint(w)
    j.attach(Kavrel.Body(w), Kavrel.Body(w))
    j.setAxis1((1, 0, 0))
    j.setAxis2((1, 0, 0))


def test_engine_messages_are_warnings():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        universal_with_parallel_axes()
    assert caught and {w.category for w in caught} == {Kavrel.EngineWarning}
    assert "zero length vector" in str(caught[0].message) and caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error", Kavrel.EngineWarning)
        with pytest.raises(Kavrel.EngineWarning, match="zero length vector"):
            universal_with_parallel_axes()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("ignore", Kavrel.EngineWarning)
        universal_with_parallel_axes()
    assert caught == []

import builtins
import gc
import os
import shutil
import subprocess

import pytest

import Kavrel
from conftest import message_of

PARAMETERS = ["LoStop", "HiStop", "Vel", "FMax", "FudgeFactor", "Bounce", "CFM",
              "StopERP", "StopCFM", "SuspensionERP", "SuspensionCFM"]

CONTACT_MODES = {
    "ContactMu2": 0x001, "ContactFDir1": 0x002, "ContactBounce": 0x004, "ContactSoftERP": 0x008,
    "ContactSoftCFM": 0x010, "ContactMotion1": 0x020, "ContactMotion2": 0x040,
    "ContactSlip1": 0x080, "ContactSlip2": 0x100, "ContactApprox0": 0,
    "ContactApprox1_1": 0x1000, "ContactApprox1_2": 0x2000, "ContactApprox1": 0x3000,
}


@pytest.mark.parametrize("index, parameter", list(enumerate(PARAMETERS)))
def test_joint_parameter_names(index, parameter):
    assert getattr(Kavrel, "param" + parameter) == index
    assert getattr(Kavrel, "Param" + parameter) == index
    assert getattr(Kavrel, "Param" + parameter + "2") == index + 256
    assert not hasattr(Kavrel, "Param" + parameter + "3")


def test_contact_modes_and_motor_modes():
    assert {name: getattr(Kavrel, name) for name in CONTACT_MODES} == CONTACT_MODES
    assert Kavrel.ContactApprox1 == Kavrel.ContactApprox1_1 | Kavrel.ContactApprox1_2
    assert (Kavrel.AMotorUser, Kavrel.AMotorEuler) == (0, 1)
    assert all(type(getattr(Kavrel, name)) is int for name in CONTACT_MODES)


def test_infinity_is_the_largest_finite_double():
    assert Kavrel.Infinity == 1.7976931348623157e308
    assert Kavrel.Infinity < float("inf")
    assert Kavrel.Infinity.hex() == "0x1.fffffffffffffp+1023"


def test_namespace_items():
    assert Kavrel._geom_c2py_lut == {} and type(Kavrel._geom_c2py_lut) is dict
    assert type(Kavrel.environment) is Kavrel.Body
    assert Kavrel.__builtins__ is builtins


@pytest.mark.parametrize("cls", [Kavrel.Mass, Kavrel.World, Kavrel.Body, Kavrel.JointGroup])
def test_classes_are_published_subclassable_types(cls):
    assert cls.__module__ == "Kavrel"
    assert repr(cls) == f"<class 'Kavrel.{cls.__name__}'>"
    assert cls.__bases__ == (object,)

    class Sub(cls):
        def extra(self):
            return type(self).__name__

    assert Sub(*({Kavrel.Body: (None,)}.get(cls, ()))).extra() == "Sub"


def test_a_subclass_instance_passes_the_type_tests(world):
    class MyWorld(Kavrel.World):
        pass

    class MyBody(Kavrel.Body):
        pass

    class MyMass(Kavrel.Mass):
        pass

    own_world = MyWorld()
    body = MyBody(own_world)
    mass = MyMass()
    mass.setSphere(1, 1)
    body.setMass(mass)                     # type tests take subclasses
    joint = Kavrel.HingeJoint(own_world)
    joint.attach(body, None)
    assert joint.getBody(0) is body and body.getNumJoints() == 1


def test_rebinding_a_class_name_does_not_change_the_module_itself(world, body):
    saved = Kavrel.Mass
    try:
        Kavrel.Mass = None
        assert type(body.getMass()) is saved
    finally:
        Kavrel.Mass = saved


def test_user_attributes_of_environment():
    Kavrel.environment.answer = 3
    try:
        assert Kavrel.environment.answer == 3
    finally:
        del Kavrel.environment.answer


def test_close_ode_returns_none_and_takes_no_arguments():
    assert Kavrel.CloseODE() is None
    # The interpreter's own messages for a function without parameters.
    expected_type, expected = message_of(gc.isenabled, 1)
    assert message_of(Kavrel.CloseODE, 1) == (expected_type, expected.replace("gc.isenabled", "Kavrel.CloseODE"))
    expected_type, expected = message_of(gc.isenabled, flag=1)
    assert message_of(Kavrel.CloseODE, flag=1) == (expected_type, expected.replace("gc.isenabled", "Kavrel.CloseODE"))


def test_module_stays_usable_after_close_ode(isolated):
    out = isolated("""
        w = Kavrel.World()
        b = Kavrel.Body(w)
        w.setGravity((0, 0, -10))
        for _ in range(3):
            Kavrel.CloseODE()
            w.step(0.1)
            w.quickStep(0.1)
            w2 = Kavrel.World()
            Kavrel.Body(w2).addForce((1, 0, 0))
            w2.quickStep(0.1)
        print(round(b.getLinearVel()[2], 6))
    """)
    assert out.split() == ["-6.0"]


def test_threads_step_worlds_with_joints_also_after_close_ode(isolated):
    # CloseODE from any thread leaves the engine usable from every thread.
    out = isolated("""
        import threading

        def fall(results):
            w = Kavrel.World()
            w.setGravity((0, 0, -10))
            b = Kavrel.Body(w)
            j = Kavrel.BallJoint(w)
            j.attach(b, None)
            j.setAnchor((1, 0, 0))
            for _ in range(10):
                w.quickStep(0.01)
                w.step(0.01)
            results.append(tuple(round(x, 4) for x in b.getPosition()))

        results = []
        for _ in range(2):
            threads = [threading.Thread(target=fall, args=(results,)) for _ in range(4)]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            t = threading.Thread(target=Kavrel.CloseODE)
            t.start()
            t.join()
            fall(results)
        print(len(results), len(set(results)), results[0][2] < -0.01)
    """)
    # Every thread swings the same (quickStep reorders its rows at random).
    assert out.split() == ["10", "1", "True"]


@pytest.mark.skipif(shutil.which("nm") is None, reason="needs nm")
def test_the_module_exports_only_its_entry_point():
    out = subprocess.run(["nm", "-D", "--defined-only", Kavrel.__file__],
                         capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_Kavrel"]


def test_the_version_is_the_packages():
    import importlib.metadata
    try:
        installed = importlib.metadata.version("kavrel")
    except importlib.metadata.PackageNotFoundError:
        pytest.skip("not installed as a package")
    assert Kavrel.__version__ == installed


def test_changed_builtins_change_nothing(isolated):
    # The module raises and calls the interpreter's own objects, never names
    # a program can rebind or delete.
    out = isolated("""
        import builtins
        class Mine(Exception):
            pass
        for name in ("ValueError", "TypeError", "IndexError", "NotImplementedError", "AttributeError"):
            setattr(builtins, name, Mine)
        del builtins.len, builtins.str
        world = Kavrel.World()
        caught = []
        for call in (lambda: world.step(0), lambda: world.setERP(2.0),
                     lambda: Kavrel.HingeJoint(world).getBody(2),
                     lambda: Kavrel.Joint(), lambda: Kavrel.Mass().nothing,
                     lambda: Kavrel.Body(world).setMass(1)):
            try:
                call()
            except Exception as error:
                caught.append(type(error).__name__)
        data = Kavrel.TriMeshData()
        data.build([(0, 0, 0), (1, 0, 0), (0, 1, 0)], [(0, 1, 2)])
        mesh = Kavrel.GeomTriMesh(data)
        print(caught, mesh.placeable(), Kavrel.Mass().__str__().split()[0])
        print(Kavrel.HingeJoint(world).setFeedback(0))
    """)
    assert out.splitlines() == [
        "['ValueError', 'ValueError', 'IndexError', 'NotImplementedError', 'AttributeError', 'TypeError'] "
        "True Mass=0.0",
        "None",
    ]

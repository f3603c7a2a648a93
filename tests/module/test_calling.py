"""The conventions every class shares: parsing, conversions, type tests and
traceback entries, exercised through World, Mass and Body."""

import sys

import pytest

import Kavrel
from conftest import engine_frames, parser_message


@pytest.mark.parametrize("args, kwargs", [
    ((), None),
    (((1, 2, 3), 4), None),
    ((), {"position": (1, 2, 3)}),
    (((1, 2, 3),), {"pos": (1, 2, 3)}),
    ((), {"pos": (1, 2, 3), "other": 1}),
])
def test_parse_errors_are_the_interpreters_own(body, args, kwargs):
    expected = parser_message("setPosition", ["pos"], args, kwargs)
    with pytest.raises(TypeError) as info:
        body.setPosition(*args, **(kwargs or {}))
    assert str(info.value) == expected
    assert engine_frames(info.value) == []


def test_parse_errors_of_two_parameters(body):
    expected = parser_message("addForceAtPos", ["f", "p"], ((1, 2, 3),), {"f": (1, 2, 3)})
    with pytest.raises(TypeError, match=".") as info:
        body.addForceAtPos((1, 2, 3), f=(1, 2, 3))
    assert str(info.value) == expected


def test_keywords_and_positions_are_the_same_call(body):
    body.addForceAtPos(p=(0, 1, 0), f=(1, 0, 0))
    body.addForceAtPos((1, 0, 0), p=(0, 1, 0))
    assert body.getForce() == (2.0, 0.0, 0.0)
    assert body.getTorque() == (0.0, 0.0, -2.0)


def test_method_without_parameters_rejects_an_argument(body):
    with pytest.raises(TypeError) as info:
        body.getPosition(1)
    assert engine_frames(info.value) == []


def test_a_failure_after_parsing_adds_one_entry(body):
    with pytest.raises(IndexError) as info:
        body.setPosition((1, 2))
    assert engine_frames(info.value) == [("body", "Kavrel.Body.setPosition")]
    tb = info.value.__traceback__
    while tb.tb_next:
        tb = tb.tb_next
    assert tb.tb_frame.f_globals is vars(Kavrel)


class Recorder:
    """A sequence that logs which items are fetched."""

    def __init__(self, log, tag, items):
        self.log, self.tag, self.items = log, tag, items

    def __getitem__(self, index):
        self.log.append((self.tag, index))
        return self.items[index]


@pytest.mark.parametrize("value, expected", [
    ([1, 2, 3, 4, 5], (1.0, 2.0, 3.0)),
    ({0: 1, 1: 2, 2: 3}, (1.0, 2.0, 3.0)),
    (range(7, 10), (7.0, 8.0, 9.0)),
    ((True, -1.0, 2 ** 60), (1.0, -1.0, float(2 ** 60))),
])
def test_vector_conversion_accepts_anything_indexable(body, value, expected):
    body.setPosition(value)
    assert body.getPosition() == expected


@pytest.mark.parametrize("value, error", [
    ((0, 1), IndexError),
    ([0, 1], IndexError),
    ({0: 1, 2: 3}, KeyError),
    ("abc", TypeError),
    ((1, "2", 3), TypeError),
    (5, TypeError),
])
def test_vector_conversion_failure_changes_nothing(body, value, error):
    body.setPosition((4, 5, 6))
    with pytest.raises(error):
        body.setPosition(value)
    assert body.getPosition() == (4.0, 5.0, 6.0)


def test_items_are_converted_in_order_and_parameters_one_after_the_other(body):
    log = []
    body.addForceAtPos(Recorder(log, "f", [1, 0, 0, 9]), Recorder(log, "p", [0, 1, 0]))
    assert log == [("f", 0), ("f", 1), ("f", 2), ("p", 0), ("p", 1), ("p", 2)]
    log.clear()
    with pytest.raises(IndexError):
        body.addForceAtPos(Recorder(log, "f", [1, 0]), Recorder(log, "p", [0, 1, 0]))
    assert log == [("f", 0), ("f", 1), ("f", 2)]
    assert body.getForce() == (1.0, 0.0, 0.0)


def test_a_list_shrinking_while_it_is_converted(body):
    items = []

    class Shrinking:
        def __float__(self):
            items.clear()
            return 1.0

    items.extend([Shrinking(), 2.0, 3.0])
    with pytest.raises(IndexError):
        body.setPosition(items)


class Indexable:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class IntLike:
    def __int__(self):
        return 6


@pytest.mark.parametrize("value, stored", [
    (3.7, 3), (-2.9, -2), (True, 1), (7, 7), (Indexable(4), 4), (IntLike(), 6), (-1, -1),
])
def test_integer_conversion(world, value, stored):
    world.setAutoDisableSteps(value)
    assert world.getAutoDisableSteps() == stored


@pytest.mark.parametrize("value, error", [
    ("3", TypeError), (b"3", TypeError), (None, TypeError), (2 ** 31, OverflowError),
    (-2 ** 31 - 1, OverflowError), (float("nan"), ValueError), (float("inf"), OverflowError),
])
def test_integer_conversion_refusals(world, value, error):
    with pytest.raises(error) as info:
        world.setAutoDisableSteps(value)
    assert world.getAutoDisableSteps() == 10
    assert engine_frames(info.value) == [("world", "Kavrel.World.setAutoDisableSteps")]


def test_integer_conversion_limits(world):
    for value in (2 ** 31 - 1, -2 ** 31):
        world.setAutoDisableSteps(value)
        assert world.getAutoDisableSteps() == value


def test_number_conversion(world):
    class FloatLike:
        def __float__(self):
            return 0.25

    world.setERP(1)
    assert world.getERP() == 1.0
    world.setERP(FloatLike())
    assert world.getERP() == 0.25
    with pytest.raises(TypeError):
        world.setERP("0.5")
    assert world.getERP() == 0.25


def test_rotation_layout(body):
    body.setRotation((1, 0, 0, 0, 1, 0, 0, 0, 1))
    assert body.getRotation() == (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)
    body.setRotation([0, -1, 0, 1, 0, 0, 0, 0, 1])  # 90 degrees about z
    assert body.getRotation() == (0.0, -1.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.0, 1.0)
    assert body.vectorToWorld((1, 0, 0)) == pytest.approx((0.0, 1.0, 0.0))


def test_argument_type_test(world, body):
    with pytest.raises(TypeError) as info:
        Kavrel.Body(3)
    assert str(info.value) == "Argument 'world' has incorrect type (expected Kavrel.World, got int)"
    assert engine_frames(info.value) == [("body", "Kavrel.Body.__new__")]
    with pytest.raises(TypeError, match=r"^Argument 'mass' has incorrect type \(expected Kavrel.Mass, got NoneType\)$"):
        body.setMass(None)
    MyWorld = type("MyWorld", (Kavrel.World,), {})
    assert Kavrel.Body(MyWorld()).getPosition() == (0.0, 0.0, 0.0)


def test_flag_results_are_ints(world, body):
    world.setAutoDisableFlag(True)
    for flag in (world.getAutoDisableFlag(), body.isEnabled(), body.getGravityMode()):
        assert type(flag) is int and flag == 1


def test_objects_going_report_nothing_and_keep_the_pending_exception(world):
    # Joints and groups run Python code as they go (setFeedback(False),
    # _destroyed()); none of it may report or disturb an exception that is
    # on its way.
    seen = []
    old, sys.unraisablehook = sys.unraisablehook, seen.append
    try:
        def fail_while_objects_go():
            group = Kavrel.JointGroup()
            body = Kavrel.Body(world)
            joints = [Kavrel.HingeJoint(world, group), Kavrel.BallJoint(world)]
            for joint in joints:
                joint.attach(body, None)
                joint.setFeedback()
            body.setPosition((1,))

        with pytest.raises(IndexError) as info:
            fail_while_objects_go()
        assert engine_frames(info.value) == [("body", "Kavrel.Body.setPosition")]
    finally:
        sys.unraisablehook = old
    assert seen == []


@pytest.mark.parametrize("make, answered", [
    (lambda: Kavrel.Body(None), "tag"),
    (Kavrel.Mass, "mass"),
])
def test_the_missing_name_hook_is_a_method_of_the_class(make, answered):
    obj = make()
    if answered == "tag":
        obj.tag = 7
    cls = type(obj)
    assert "__getattr__" in vars(cls)
    assert cls.__getattr__(obj, answered) == getattr(obj, answered)
    with pytest.raises(TypeError) as info:
        cls.__getattr__(obj, 5)
    with pytest.raises(TypeError) as builtin:
        object.__getattribute__(obj, 5)
    assert str(info.value) == str(builtin.value)
    assert engine_frames(info.value) == [(cls.__name__.lower(), f"Kavrel.{cls.__name__}.__getattr__")]


@pytest.mark.skipif(sys.version_info < (3, 12), reason="earlier interpreters bind a method object for classes with __getattr__")
@pytest.mark.parametrize("make, call", [
    (lambda: Kavrel.Body(Kavrel.World()), lambda b: b.getPosition()),
    (Kavrel.Mass, lambda m: m.setBox(1, 1, 1, 1)),
])
def test_method_calls_take_the_interpreter_fast_path(make, call):
    # The interpreter specialises the method load as it does for a class of
    # its own with __getattr__ and no instance dict: no bound method per call.
    import dis

    class Reference:
        __slots__ = ()

        def __getattr__(self, name):
            raise AttributeError(name)

        def getPosition(self):
            pass

        def setBox(self, *args):
            pass

    def loads(obj):
        for _ in range(100):
            call(obj)
        return [i.opname for i in dis.get_instructions(call, adaptive=True) if "ATTR" in i.opname]

    assert loads(make()) == loads(Reference()) != ["LOAD_ATTR"]


@pytest.mark.parametrize("make, slot, args", [
    ("Kavrel.Body(Kavrel.World())", "__delattr__", "(1.5,)"),
    ("Kavrel.Body(None)", "__setattr__", "(1.5, 1)"),
    ("Kavrel.Mass()", "__setattr__", "(1.5, 1)"),
    ("Kavrel.Mass()", "__delattr__", "(b'mass',)"),
])
def test_slots_test_the_attribute_name_as_the_interpreter_does(isolated, make, slot, args):
    # Formatting a message with a name that is no str corrupts the heap,
    # which the development mode's allocator catches.
    out = isolated(f"""
        obj = {make}
        builtin = {{"__setattr__": setattr, "__delattr__": delattr}}["{slot}"]
        for call in (getattr(type(obj), "{slot}"), builtin):
            try:
                call(obj, *{args})
            except TypeError as e:
                print(e)
    """, "-X", "dev")
    ours, interpreters = out.splitlines()
    assert ours == interpreters

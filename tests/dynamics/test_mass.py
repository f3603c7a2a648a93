import math

import pytest

import Kavrel
from conftest import engine_frames


@pytest.fixture
def mass():
    m = Kavrel.Mass()
    m.setParameters(2, 0.1, 0.2, 0.3, 1, 2, 3, 0.4, 0.5, 0.6)
    return m


def test_a_new_mass_prints_as_zeros():
    assert str(Kavrel.Mass()) == ("Mass=0.0\nCg=(0.0, 0.0, 0.0)\nI11=0.0 I22=0.0 I33=0.0\n"
                                  "I12=0.0 I13=0.0 I23=0.0")


def test_parameters_read_back(mass):
    assert mass.mass == 2.0
    assert mass.c == (0.1, 0.2, 0.3)
    assert mass.I == ((1.0, 0.4, 0.5), (0.4, 2.0, 0.6), (0.5, 0.6, 3.0))
    assert str(mass).splitlines()[1:] == ["Cg=(0.1, 0.2, 0.3)", "I11=1.0 I22=2.0 I33=3.0",
                                          "I12=0.4 I13=0.5 I23=0.6"]


def test_assigning_mass_adjusts(mass):
    mass.mass = 4
    assert mass.mass == 4.0
    assert mass.I == ((2.0, 0.8, 1.0), (0.8, 4.0, 1.2), (1.0, 1.2, 6.0))


def test_assigning_mass_honours_a_subclass_adjust():
    calls = []

    class Logged(Kavrel.Mass):
        def adjust(self, newmass):
            calls.append(newmass)

    Logged().mass = 7
    assert calls == [7]


@pytest.mark.parametrize("name, message", [
    ("c", "Use the setParameter() method to change c"),
    ("I", "Use the setParameter() method to change I"),
    ("foo", "Mass object has no attribute 'foo'"),
])
def test_attributes_that_cannot_be_assigned(mass, name, message):
    with pytest.raises(AttributeError) as info:
        setattr(mass, name, (0, 0, 0))
    assert str(info.value) == message
    assert engine_frames(info.value) == [("mass", "Kavrel.Mass.__setattr__")]


def test_unknown_attributes(mass):
    with pytest.raises(AttributeError) as info:
        mass.foo
    assert str(info.value) == "Mass object has no attribute 'foo'"
    assert engine_frames(info.value) == [("mass", "Kavrel.Mass.__getattr__")]
    with pytest.raises(AttributeError):
        del mass.mass


def test_addition_is_in_place(mass):
    other = Kavrel.Mass()
    other.setParameters(1, 0, 0, 0, 1, 1, 1, 0, 0, 0)
    before = str(other)
    result = mass + other
    assert result is mass
    assert mass.mass == 3.0
    assert str(other) == before
    mass += other
    assert mass.mass == 4.0
    mass.add(other)
    assert mass.mass == 5.0


@pytest.mark.parametrize("operand, got", [(3, "int"), (None, "NoneType")])
def test_adding_something_else(mass, operand, got):
    message = f"Argument 'b' has incorrect type (expected Kavrel.Mass, got {got})"
    with pytest.raises(TypeError) as info:
        mass.add(operand)
    assert str(info.value) == message
    with pytest.raises(TypeError) as info:
        mass + operand
    assert str(info.value) == message
    assert engine_frames(info.value) == [("mass", "Kavrel.Mass.__add__")]
    assert mass.mass == 2.0


def test_adding_a_mass_to_something_else(mass):
    with pytest.raises(AttributeError, match="'int' object has no attribute 'add'"):
        3 + mass


def diagonal(values):
    return (values[0], 0, 0, 0, values[1], 0, 0, 0, values[2])


def test_shapes_give_the_textbook_inertia():
    m = Kavrel.Mass()
    m.setSphere(3, 2)
    total = 3 * 4 / 3 * math.pi * 8
    assert m.mass == pytest.approx(total)
    assert sum(m.I, ()) == pytest.approx(diagonal([0.4 * total * 4] * 3))
    m.setBox(2, 1, 2, 3)
    assert m.mass == pytest.approx(12)
    assert sum(m.I, ()) == pytest.approx(diagonal([12 * 13 / 12, 12 * 10 / 12, 12 * 5 / 12]))


@pytest.mark.parametrize("method", ["setCylinder", "setCappedCylinder"])
@pytest.mark.parametrize("direction", [1, 2, 3])
def test_cylinders_lie_along_their_direction(method, direction):
    m = Kavrel.Mass()
    getattr(m, method)(1, direction, 0.5, 4)
    diagonal = [m.I[i][i] for i in range(3)]
    axis = direction - 1
    assert all(diagonal[axis] < diagonal[i] for i in range(3) if i != axis)
    if method == "setCylinder":
        assert m.mass == pytest.approx(math.pi * 0.25 * 4)


@pytest.mark.parametrize("method", ["setCylinder", "setCappedCylinder"])
@pytest.mark.parametrize("direction", [0, 4, -1, 2 ** 31 - 1])
def test_a_direction_other_than_an_axis_is_refused(ending, method, direction):
    end = ending("m = Kavrel.Mass(); m.setSphere(1, 1)", f"m.{method}(1, {direction}, 0.5, 1)", state="str(m)")
    assert end.is_refusal(ValueError, f"direction must be 1, 2 or 3 (the x, y or z axis), not {direction}"), end


def test_translate_and_failed_conversions_leave_the_record(mass):
    before = str(mass)
    for call in (lambda: mass.translate((1, 2)), lambda: mass.setBox(1, 1, "x", 1),
                 lambda: mass.setCylinder(1, "2", 1, 1)):
        with pytest.raises((IndexError, TypeError)):
            call()
        assert str(mass) == before
    mass.translate((1, 0, 0))
    assert mass.c == pytest.approx((1.1, 0.2, 0.3))


def test_mass_takes_no_arguments():
    with pytest.raises(TypeError):
        Kavrel.Mass(1)
    with pytest.raises(TypeError):
        Kavrel.Mass(mass=1)

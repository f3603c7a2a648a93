"""Signatures the interpreter reports (inspect.signature, help()) and the
docstrings beside them.  Each docstring carries its signature in a head the
interpreter strips from __doc__, so __doc__ stays the text as written
(test_texts.py checks the texts)."""
import inspect
import pydoc
import types

import pytest

import Kavrel

# Their steps take any arguments and ignore them: no signature is true.
UNWRITTEN = {"Joint", "GeomObject"}


def documented():
    """Every module function, class and method of a class's own, by name."""
    found = {name: getattr(Kavrel, name) for name in ("collide", "CloseODE")}
    for name, cls in sorted(vars(Kavrel).items()):
        if isinstance(cls, type) and not issubclass(cls, BaseException):
            found[name] = cls
            for method, value in sorted(vars(cls).items()):
                if isinstance(value, types.MethodDescriptorType):
                    found[name + "." + method] = value
    return found


ALL = documented()


def test_no_signature_head_is_left_in_the_docstrings():
    for name, value in ALL.items():
        doc = value.__doc__
        assert doc is None or ("\n--\n\n" not in doc and "($" not in doc.partition("\n")[0]), name


def test_every_method_and_class_reports_its_signature():
    wrong = {}
    for name in sorted(set(ALL) - UNWRITTEN):
        value = ALL[name]
        try:
            parameters = list(inspect.signature(value).parameters.values())
        except ValueError as error:
            wrong[name] = str(error)
            continue
        if isinstance(value, types.MethodDescriptorType):
            self = parameters.pop(0)
            if (self.name, self.kind) != ("self", inspect.Parameter.POSITIONAL_ONLY):
                wrong[name] = str(self)
        if any(p.kind is not inspect.Parameter.POSITIONAL_OR_KEYWORD for p in parameters):
            wrong[name] = str(inspect.signature(value))
    assert wrong == {}


@pytest.mark.parametrize("name", sorted(UNWRITTEN))
def test_star_argument_classes_claim_no_signature(name):
    assert ALL[name].__text_signature__ is None
    with pytest.raises(ValueError):
        inspect.signature(ALL[name])


SIGNATURES = [
    (Kavrel.Body.setPosition, "(self, /, pos)"),
    (Kavrel.Body(None).setPosition, "(pos)"),
    (Kavrel.Body.getPosition, "(self, /)"),
    (Kavrel.World.step, "(self, /, stepsize)"),
    (Kavrel.Mass.setBox, "(self, /, density, lx, ly, lz)"),
    (Kavrel.Joint.attach, "(self, /, Body1, Body2)"),
    (Kavrel.Joint.setFeedback, "(self, /, flag=1)"),
    (Kavrel.AMotor.setAxis, "(self, /, anum, rel, axis)"),
    (Kavrel.Contact.setContactGeomParams, "(self, /, pos, normal, depth, g1=None, g2=None)"),
    (Kavrel.Space.collide, "(self, /, arg, callback)"),
    (Kavrel.collide, "(geom1, geom2)"),
    (Kavrel.CloseODE, "()"),
    (Kavrel.World, "()"),
    (Kavrel.Mass, "()"),
    (Kavrel.Body, "(world)"),
    (Kavrel.JointGroup, "()"),
    (Kavrel.BallJoint, "(world, jointgroup=None)"),
    (Kavrel.ContactJoint, "(world, jointgroup, contact)"),
    (Kavrel.Space, "(type=0)"),
    (Kavrel.GeomSphere, "(space=None, radius=1.0)"),
    (Kavrel.GeomBox, "(space=None, lengths=(1.0, 1.0, 1.0))"),
    (Kavrel.GeomPlane, "(space=None, normal=(0, 0, 1), dist=0)"),
    (Kavrel.GeomCCylinder, "(space=None, radius=0.5, length=1.0)"),
    (Kavrel.GeomRay, "(space=None, rlen=1.0)"),
    (Kavrel.GeomTransform, "(space=None)"),
    (Kavrel.GeomTriMesh, "(data, space=None)"),
    (type("MyBody", (Kavrel.Body,), {}), "(world)"),
]


@pytest.mark.parametrize("value, expected", SIGNATURES, ids=[v.__qualname__ for v, _ in SIGNATURES])
def test_signatures(value, expected):
    assert str(inspect.signature(value)) == expected


# A class called with its signature's defaults by keyword is the class
# called with nothing: the names and the defaults are the parser's.
@pytest.mark.parametrize("cls, read", [
    (Kavrel.GeomSphere, "getRadius"),
    (Kavrel.GeomBox, "getLengths"),
    (Kavrel.GeomPlane, "getParams"),
    (Kavrel.GeomCCylinder, "getParams"),
    (Kavrel.GeomRay, "getLength"),
])
def test_signature_defaults_are_the_defaults(cls, read):
    defaults = {p.name: p.default for p in inspect.signature(cls).parameters.values()}
    assert getattr(cls(**defaults), read)() == getattr(cls(), read)()


def test_help_shows_the_signature_then_the_text():
    text = pydoc.render_doc(Kavrel.Body.setPosition, renderer=pydoc.plaintext)
    lines = [line.strip() for line in text.splitlines() if line.strip()]
    assert lines[1].startswith("setPosition(self, /, pos)")
    assert lines[2:4] == ["setPosition(pos)", "Set the position of the body."]


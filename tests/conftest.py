import ctypes
import json
import os
import subprocess
import sys
import textwrap
import typing

import pytest

import Kavrel


def engine_frames(exc):
    """The traceback entries that Kavrel added to an exception: (file, function)."""
    entries = []
    tb = exc.__traceback__
    while tb is not None:
        code = tb.tb_frame.f_code
        if code.co_name.startswith("Kavrel"):
            entries.append((code.co_filename, code.co_name))
        tb = tb.tb_next
    return entries


def parser_message(name, keywords, args=(), kwargs=None):
    """What the interpreter's own argument parser says for this call shape,
    parsing every parameter with 'O' as the module does."""
    fmt = ("O" * len(keywords) + ":" + name).encode()
    kwlist = (ctypes.c_char_p * (len(keywords) + 1))(*[k.encode() for k in keywords], None)
    outs = [ctypes.c_void_p() for _ in keywords]
    parse = ctypes.pythonapi.PyArg_ParseTupleAndKeywords
    parse.restype = ctypes.c_int
    kw = ctypes.py_object(kwargs) if kwargs is not None else ctypes.c_void_p()
    with pytest.raises(TypeError) as info:
        parse(ctypes.py_object(tuple(args)), kw, fmt, kwlist, *[ctypes.byref(o) for o in outs])
    return str(info.value)


def message_of(call, *args, **kwargs):
    with pytest.raises(Exception) as info:
        call(*args, **kwargs)
    return type(info.value), str(info.value)


@pytest.fixture
def isolated():
    """Run code in a fresh interpreter, for cases that would end the process
    if a guard were missing.  Returns the child's stdout; fails on a crash."""

    def run(code, *options):
        result = subprocess.run(
            [sys.executable, *options, "-c", "import Kavrel\n" + textwrap.dedent(code)],
            capture_output=True,
            text=True,
            env=os.environ.copy(),
            timeout=120,
        )
        assert result.returncode == 0, (
            f"child exited with {result.returncode}\nstdout:\n{result.stdout}\nstderr:\n{result.stderr}"
        )
        return result.stdout

    return run


class Ending(typing.NamedTuple):
    """How a call of a program ended: the class name and text of what it
    raised (None if nothing), whether the state read the same after it, and
    the lines the program printed before."""

    error: typing.Optional[str]
    message: typing.Optional[str]
    unchanged: bool
    printed: list

    def is_refusal(self, error, words=""):
        return self.error == error.__name__ and words in self.message and self.unchanged


ENDING = """
import json as _json
_state = lambda: repr(({state},))
_before = _state()
try:
    exec({call!r})
except Exception as _e:
    _ending = [type(_e).__name__, str(_e)]
else:
    _ending = [None, None]
_ending.append(_before == _state())
{after}
print(_json.dumps(_ending))
"""


@pytest.fixture
def ending(isolated):
    """Run `scene` in a fresh interpreter, then `call` (one or more
    statements), reading the expression `state` before and after it, then
    `after` (code that must not end the process either): the call's Ending.
    For the program that would end the process if a guard were missing."""

    def run(scene, call, state="None", after=""):
        program = textwrap.dedent(scene) + ENDING.format(call=textwrap.dedent(call), state=state,
                                                          after=textwrap.dedent(after))
        *printed, last = isolated(program).splitlines()
        error, message, unchanged = json.loads(last)
        return Ending(error, message, unchanged, printed)

    return run


@pytest.fixture
def np():
    """numpy, which the sanitizer run must have (KAVREL_NEEDS_NUMPY): its
    arrays reach the buffer code most."""
    if os.environ.get("KAVREL_NEEDS_NUMPY"):
        import numpy
        return numpy
    return pytest.importorskip("numpy")


@pytest.fixture
def world():
    return Kavrel.World()


@pytest.fixture
def body(world):
    return Kavrel.Body(world)


KINDS = [Kavrel.BallJoint, Kavrel.HingeJoint, Kavrel.SliderJoint, Kavrel.UniversalJoint,
         Kavrel.Hinge2Joint, Kavrel.FixedJoint, Kavrel.AMotor]


@pytest.fixture
def two_bodies(world):
    first, second = Kavrel.Body(world), Kavrel.Body(world)
    first.setPosition((0, 0, 1))
    second.setPosition((1, 0, 1))
    return first, second


@pytest.fixture
def attached(world, two_bodies):
    """A joint of the given kind attached to two bodies."""

    def make(cls, group=None):
        joint = cls(world, group)
        joint.attach(*two_bodies)
        return joint

    return make


@pytest.fixture
def registry():
    """The geoms and spaces a test makes leave the registry with it."""
    before = set(Kavrel._geom_c2py_lut)
    yield Kavrel._geom_c2py_lut
    for key in set(Kavrel._geom_c2py_lut) - before:
        del Kavrel._geom_c2py_lut[key]


def pytest_report_header(config):
    return f"Kavrel from {Kavrel.__file__}"

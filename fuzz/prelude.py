"""Runtime helpers imported by every generated fuzz program.

A generated program does `from prelude import *` and then runs one
statement per line, each inside `with T(): ...`.  Anything a statement
raises is fine, except the exceptions that mean the extension itself went
wrong (SystemError, a C++ exception leaking through); those are reported on
stderr with the marker FUZZ-FINDING and the program carries on.
"""
import array
import copy
import atexit
import faulthandler
import gc
import os
import signal
import sys

import __main__
import Kavrel as K

__all__ = ["K", "gc", "T", "G", "P", "LUT", "drop", "BadSeq", "MutSeq", "ShortSeq",
           "LongSeq", "GcSeq", "LenLiar", "BadFloat", "BadIndex", "NaNF", "GcFloat",
           "DropFloat", "IntLike", "EqRaise", "EqAll", "Boom", "mk_sub", "KEEP",
           "BOX_V", "BOX_F", "TET_V", "TET_F", "grid"]

_timeout = float(os.environ.get("KAVREL_FUZZ_TIMEOUT", "0") or 0)
if _timeout > 0:
    # A hang still gets a Python traceback, then the process exits.
    faulthandler.dump_traceback_later(_timeout, exit=True)


class _OverBudget(SystemExit):
    """The program ran out of time while Python code was running: it was
    slow, not stuck (a call stuck in C never returns to take the signal)."""


def _over_budget(signum, frame):
    # Once: from then on every statement raises (see T), so a near callback
    # that reports this and goes on cannot keep the program going.
    global _over
    _over = True
    print("FUZZ-DONE FUZZ-BUDGET", flush=True)
    raise _OverBudget(0)


def _no_alarm():
    # At shutdown the signal would find the default action: death.
    signal.setitimer(signal.ITIMER_REAL, 0)


_over = False
_budget = float(os.environ.get("KAVREL_FUZZ_BUDGET", "0") or 0)
if _budget > 0:
    signal.signal(signal.SIGALRM, _over_budget)
    signal.setitimer(signal.ITIMER_REAL, _budget)
    atexit.register(_no_alarm)

KEEP = []            # objects resurrected by hostile overrides


def _finding(kind, exc):
    msg = "%s: %s" % (type(exc).__name__, str(exc)[:200])
    print("FUZZ-FINDING %s %s" % (kind, msg.replace("\n", " ")), file=sys.stderr)
    sys.stderr.flush()


def _bad(exc):
    # An engine failure that no refusal foresaw; the process used to end.
    if isinstance(exc, (SystemError, getattr(K, "EngineError", SystemError))):
        return True
    return "C++" in str(exc)


class T:
    """Statement guard: a Python exception is an expected outcome."""
    def __enter__(self):
        if _over:
            # out of time: no statement runs any more, callbacks included
            # (the near callback reports what it raises and goes on)
            raise _OverBudget(0)
        return self

    def __exit__(self, et, e, tb):
        if et is None:
            return False
        if not issubclass(et, Exception):
            return False
        if _bad(e):
            _finding("raised", e)
        return True


def _unraisable(u):
    if u.exc_value is not None and _bad(u.exc_value):
        _finding("unraisable", u.exc_value)


sys.unraisablehook = _unraisable


def G():
    return __main__.__dict__


def P(name):
    """The program variable `name`, or None."""
    return __main__.__dict__.get(name)


def LUT():
    return K._geom_c2py_lut


def drop(*names, lut=False, collect=True):
    """Forget program variables (and optionally the geom registry)."""
    d = __main__.__dict__
    for n in names:
        d.pop(n, None)
    if lut:
        K._geom_c2py_lut.clear()
    if collect:
        gc.collect()


# ---- hostile values -------------------------------------------------------

class _KavrelOnly(__import__("pickle").Unpickler):
    """Loads Kavrel's classes and nothing else: mutated bytes must not name
    other callables."""

    def find_class(self, module, name):
        if module == "Kavrel":
            return getattr(K, name)
        raise __import__("pickle").UnpicklingError("%s.%s" % (module, name))


def pickle_trip(obj, seed=None, keep=True):
    """obj pickled and loaded back (with Kavrel's classes only), the bytes
    damaged by mutate() first unless seed is None; the copy is kept alive."""
    import io
    import pickle
    data = pickle.dumps(obj)
    if seed is not None:
        data = mutate(data, seed)
    copy = _KavrelOnly(io.BytesIO(data)).load()
    if keep:
        KEEP.append(copy)
    return copy


def mutate(data, seed):
    """Saved bytes altered as a damaged file or a hostile sender would:
    bytes flipped, cut short or lengthened, a double made NaN, infinite or
    huge, a count made huge, pieces swapped."""
    import random
    import struct
    r = random.Random(seed)
    b = bytearray(data)
    for _ in range(r.randint(1, 3)):
        if not b:
            break
        x = r.random()
        at = r.randrange(len(b))
        if x < 0.25:
            b[at] ^= 1 << r.randrange(8)
        elif x < 0.4:
            del b[r.randrange(len(b) + 1):]
        elif x < 0.5:
            b += bytes(r.randrange(1, 40))
        elif x < 0.7 and len(b) >= 8:
            at = r.randrange(len(b) - 7)
            struct.pack_into("<d", b, at, r.choice([float("nan"), float("inf"), 1e300, -1e308, 0.0, 2.0]))
        elif x < 0.85 and len(b) >= 4:
            at = r.randrange(len(b) - 3)
            struct.pack_into("<I", b, at, r.choice([0, 1, 2**31, 2**32 - 1, 1000000]))
        else:
            i, j = sorted(r.randrange(len(b)) for _ in range(2))
            n = r.randrange(1, 24)
            b[i:i + n], b[j:j + n] = b[j:j + n], b[i:i + n]
    return bytes(b)


class Boom(Exception):
    pass


class BadSeq:
    """Item 0 and 1 are fine, item 2 raises."""
    def __getitem__(self, i):
        if i >= 2:
            raise Boom("item %r" % (i,))
        return 1.0

    def __len__(self):
        return 3


class MutSeq(list):
    """A list whose item access empties itself and drops program objects."""
    def __init__(self, items=(1.0, 2.0, 3.0), victims=()):
        list.__init__(self, items)
        self.victims = victims

    def __getitem__(self, i):
        v = list.__getitem__(self, i) if i < len(self) else 0.5
        self.clear()
        drop(*self.victims)
        return v


class ShortSeq:
    def __len__(self):
        return 1000

    def __getitem__(self, i):
        if i > 0:
            raise IndexError(i)
        return 0.0


class LongSeq:
    def __getitem__(self, i):
        return float(i)


class GcSeq(list):
    def __getitem__(self, i):
        gc.collect()
        return list.__getitem__(self, i)


class LenLiar(list):
    """len() says one thing, iteration yields another."""
    def __init__(self, items, n):
        list.__init__(self, items)
        self.n = n

    def __len__(self):
        return self.n


class BadFloat:
    def __float__(self):
        raise Boom("float")

    def __index__(self):
        raise Boom("index")


class BadIndex:
    def __index__(self):
        raise Boom("index")

    def __int__(self):
        raise Boom("int")


class NaNF:
    def __float__(self):
        return float("nan")


class GcFloat:
    def __float__(self):
        gc.collect()
        return 0.25


class DropFloat:
    """Converting it drops program variables and the registry."""
    def __init__(self, *names, lut=False):
        self.names = names
        self.lut = lut

    def __float__(self):
        drop(*self.names, lut=self.lut)
        return 1.0

    def __index__(self):
        drop(*self.names, lut=self.lut)
        return 1


class IntLike:
    def __init__(self, v):
        self.v = v

    def __index__(self):
        return self.v

    def __int__(self):
        return self.v

    def __float__(self):
        return float(self.v)


class EqRaise:
    def __eq__(self, o):
        raise Boom("eq")

    __hash__ = object.__hash__


class EqAll:
    def __eq__(self, o):
        return True

    __hash__ = object.__hash__


# ---- subclasses overriding names the module looks up -----------------------

def _behave(base, name, mode):
    orig = getattr(base, name, None)

    def f(self, *a, **k):
        if mode == "raise":
            raise Boom(name)
        if mode == "junk":
            return "junk"
        if mode == "none":
            return None
        if mode == "bigint":
            return 2 ** 64 + 5
        if mode == "negint":
            return -1
        if mode == "fakeid":
            return 0x1234560
        if mode == "otherid":
            # the id of some other registered object (maybe a space)
            keys = list(K._geom_c2py_lut)
            return keys[len(keys) // 2] if keys else 8
        if mode == "resurrect":
            KEEP.append(self)
        if mode == "gc":
            gc.collect()
        if mode == "droplut":
            K._geom_c2py_lut.clear()
            gc.collect()
        if mode == "reenter":
            # call back into the module on the same object
            for m in ("empty", "attach", "setFeedback", "_destroyed", "getBody"):
                fn = getattr(self, m, None)
                if fn is not None and m != name:
                    try:
                        fn() if m != "attach" else fn(K.environment, K.environment)
                    except Exception as e:
                        if _bad(e):
                            _finding("raised", e)
                    break
        if orig is None:
            return None
        return orig(self, *a, **k)
    f.__name__ = name
    return f


_SUBS = {}


def mk_sub(base, name, mode):
    key = (base, name, mode)
    c = _SUBS.get(key)
    if c is None:
        c = type("%s_%s_%s" % (base.__name__, name.strip("_"), mode), (base,),
                 {name: _behave(base, name, mode)})
        _SUBS[key] = c
    return c


# ---- mesh data --------------------------------------------------------------

BOX_V = [(-1, -1, -1), (1, -1, -1), (1, 1, -1), (-1, 1, -1),
         (-1, -1, 1), (1, -1, 1), (1, 1, 1), (-1, 1, 1)]
BOX_F = [(0, 2, 1), (0, 3, 2), (4, 5, 6), (4, 6, 7), (0, 1, 5), (0, 5, 4),
         (1, 2, 6), (1, 6, 5), (2, 3, 7), (2, 7, 6), (3, 0, 4), (3, 4, 7)]
TET_V = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]
TET_F = [(0, 1, 2), (0, 3, 1), (0, 2, 3), (1, 3, 2)]


def nest(inner, depth, space=None):
    """`depth` transforms, each holding the next, the innermost `inner`;
    the outermost in `space`.  Stops where a transform refuses."""
    top = inner
    for i in range(depth):
        t = K.GeomTransform(space if i == depth - 1 else None)
        with T():
            t.setGeom(top)
            top = t
    return top


def grid(n, z=0.0):
    v = [(i - n / 2.0, j - n / 2.0, z) for i in range(n + 1) for j in range(n + 1)]
    f = []
    for i in range(n):
        for j in range(n):
            a = i * (n + 1) + j
            f.append((a, a + n + 1, a + 1))
            f.append((a + 1, a + n + 1, a + n + 2))
    return v, f


def rows(code, values):
    """A 2-D buffer of the standard library, with the struct format `code`."""
    import array as _array
    flat = _array.array(code, [x for row in values for x in row])
    return memoryview(flat).cast("B").cast(code, (len(values), 3))

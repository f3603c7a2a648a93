"""Random program generator for the Kavrel API fuzzer.

A program is a list of units.  A unit is either one statement (a string) or
a block: (head, [statements]) such as a near-callback definition or a frame
loop.  Every statement is rendered as `with T(): <statement>`; a statement
starting with "!" is rendered bare (it is meant to raise out of its frame).
All choices are made here, at generation time, so that deleting statements
while shrinking does not change what the remaining ones do.
"""
import os
import re

FUZZ_DIR = os.path.dirname(os.path.abspath(__file__))

HEADER = ("import sys; sys.path.insert(0, %r)\n"
          "from prelude import *\n" % FUZZ_DIR)
FOOTER = "gc.collect()\nprint('FUZZ-DONE', flush=True)\n"

GOOD_NUM = ["0.01", "0.5", "1", "2", "0.1", "10", "-1", "0.25", "3"]
BAD_NUM = ["0", "-0.0", "-1", "-2.5", "1e-300", "float('nan')", "float('inf')",
           "-float('inf')", "1e300", "-1e300", "2**31", "2**64", "-2**63", "2**1000",
           "True", "None", "'x'", "b'ab'", "BadFloat()", "BadIndex()", "NaNF()",
           "GcFloat()", "K.Infinity", "[]", "{}", "object()", "(1,)", "IntLike(3)"]
GOOD_VEC = ["(0,0,1)", "(1,2,3)", "(0.1,-0.2,0.3)", "(0,0,0)", "[0,1,0,7,7]",
            "(0,0,-9.81)", "(1,0,0)", "(0,1,0)", "(0.5,0.5,2)"]
BAD_VEC = ["(1,2)", "()", "{0:1,1:2,2:3}", "{0:1}", "BadSeq()", "MutSeq()", "'abc'",
           "b'abc'", "range(3)", "None", "(5)", "(BadFloat(),0,0)",
           "(float('inf'),0,0)", "(float('nan'),0,0)", "(1e300,1e300,1e300)",
           "[0]*1000", "ShortSeq()", "LongSeq()", "GcSeq([1,2,3])", "(NaNF(),0,0)",
           "(0,0,1e-320)", "(1e-160,0,0)", "(-0.0,-0.0,-0.0)", "{}", "object()"]
HEIGHTS = ["[[0, 0.1, 0], [0.2, 0.5, 0.1], [0, 0, 0.3]]", "[[0, 0], [0, 0]]", "[[1] * 8] * 8",
           "array_2d([[0.5, 0.1], [0.3, 0.2]])", "[[0, 0], [0]]", "[[0]]", "[]",
           "[[float('nan'), 0], [0, 0]]", "[[1e300, 0], [0, 0]]", "BadSeq()", "[[0, 0], MutSeq((1, 2))]"]
_CUBE = "[(x, y, z) for x in (-.5, .5) for y in (-.5, .5) for z in (-.5, .5)]"
_CUBE_PLANES = "[(1,0,0,.5), (-1,0,0,.5), (0,1,0,.5), (0,-1,0,.5), (0,0,1,.5), (0,0,-1,.5)]"
_CUBE_POLYS = "[[4,6,7,5], [0,1,3,2], [2,3,7,6], [0,4,5,1], [1,5,7,3], [0,2,6,4]]"
HULLS = [(_CUBE, _CUBE_PLANES, _CUBE_POLYS), (_CUBE, _CUBE_PLANES, _CUBE_POLYS),
         (_CUBE, _CUBE_PLANES, "[[4,6,7,9]] + %s[1:]" % _CUBE_POLYS),
         (_CUBE, "[(2,0,0,1)] + %s[1:]" % _CUBE_PLANES, _CUBE_POLYS),
         (_CUBE + " + [(3, 0, 0)]", _CUBE_PLANES, _CUBE_POLYS),
         (_CUBE, _CUBE_PLANES, "None"), (_CUBE[:-1] + "][:3]", _CUBE_PLANES, _CUBE_POLYS),
         ("[(float('nan'), 0, 0)] * 8", _CUBE_PLANES, _CUBE_POLYS), ("BadSeq()", "None", "[]")]
GOOD_INT = ["0", "1", "2", "3"]
BAD_INT = ["-1", "4", "(5)", "2**31", "2**32", "-2**31-1", "0x100", "0x102", "3.7",
           "True", "'x'", "None", "BadIndex()", "IntLike(2)", "IntLike(-7)", "2**64",
           "float('nan')", "float('inf')", "-2**31", "2**31-1", "[]"]
BITS = ["0", "1", "0xffffffff", "2**32", "-1", "2**64", "0x7fffffff", "'x'",
        "None", "3.5", "IntLike(5)"]
GOOD_QUAT = ["(1,0,0,0)", "(0,1,0,0)", "(0.5,0.5,0.5,0.5)", "(0.7,0,0.7,0)"]
BAD_QUAT = ["(0,0,0,0)", "(1,0,0)", "(float('nan'),0,0,0)", "(1e300,1e300,0,0)",
            "(1e-300,0,0,0)", "(float('inf'),0,0,0)", "BadSeq()", "None",
            "(-0.0,0,0,0)", "MutSeq((1,0,0,0))"]
GOOD_ROT = ["(1,0,0, 0,1,0, 0,0,1)", "(0,-1,0, 1,0,0, 0,0,1)", "(1,0,0, 0,0,-1, 0,1,0)"]
BAD_ROT = ["(0,)*9", "(1,0,0,0,1,0)", "(float('nan'),)*9", "(1e300,)*9", "(2,0,0,0,2,0,0,0,2)",
           "(1,1,1,1,1,1,1,1,1)", "BadSeq()", "None", "(float('inf'),0,0,0,1,0,0,0,1)",
           "list(range(9))", "(-1,0,0,0,-1,0,0,0,-1)"]
PARAMS = [str(x) for x in range(11)] + [hex(0x100 + x) for x in range(11)] + \
         [hex(0x200 + x) for x in range(11)] + ["0x300", "-1", "11", "0xff", "2**31",
                                                 "0x10000", "'x'", "None", "BadIndex()"]
PVALS = ["0", "1", "-1", "0.5", "10", "1e4", "-1e4", "K.Infinity", "-K.Infinity",
         "float('nan')", "float('inf')", "1e300", "-3.14", "3.14", "100"]

WORLD_M = {
    "setGravity": "v", "getGravity": "", "setERP": "n", "getERP": "", "setCFM": "n",
    "getCFM": "", "step": "s", "quickStep": "s", "setQuickStepNumIterations": "N",
    "getQuickStepNumIterations": "", "setContactMaxCorrectingVel": "n",
    "getContactMaxCorrectingVel": "", "setContactSurfaceLayer": "n",
    "getContactSurfaceLayer": "", "setAutoDisableFlag": "i", "getAutoDisableFlag": "",
    "setAutoDisableLinearThreshold": "n", "getAutoDisableLinearThreshold": "",
    "setAutoDisableAngularThreshold": "n", "getAutoDisableAngularThreshold": "",
    "getPositions": "YO", "setPositions": "YR", "getQuaternions": "YO", "setQuaternions": "YR",
    "getRotations": "YO", "setRotations": "YR", "getLinearVels": "YO", "setLinearVels": "YR",
    "getAngularVels": "YO", "setAngularVels": "YR",
    "setAutoDisableSteps": "i", "getAutoDisableSteps": "", "setAutoDisableTime": "n",
    "getAutoDisableTime": "", "impulseToForce": "nv",
    "saveState": "", "restoreState": "T",
}
MASS_M = {
    "setZero": "", "setParameters": "nnnnnnnnnn", "setSphere": "nn",
    "setCappedCylinder": "nDnn", "setCylinder": "nDnn", "setBox": "nnnn",
    "adjust": "n", "translate": "v", "add": "m",
}
BODY_M = {
    "setPosition": "v", "getPosition": "", "setRotation": "r", "getRotation": "",
    "getQuaternion": "", "setQuaternion": "q", "setLinearVel": "v", "getLinearVel": "",
    "setAngularVel": "v", "getAngularVel": "", "setMass": "m", "getMass": "",
    "addForce": "v", "addTorque": "v", "addRelForce": "v", "addRelTorque": "v",
    "addForceAtPos": "vv", "addForceAtRelPos": "vv", "addRelForceAtPos": "vv",
    "addRelForceAtRelPos": "vv", "getForce": "", "getTorque": "", "setForce": "v",
    "setTorque": "v", "getRelPointPos": "v", "getRelPointVel": "v", "getPointVel": "v",
    "getPosRelPoint": "v", "vectorToWorld": "v", "vectorFromWorld": "v", "enable": "",
    "disable": "", "isEnabled": "", "setFiniteRotationMode": "i",
    "getFiniteRotationMode": "", "setFiniteRotationAxis": "v",
    "getFiniteRotationAxis": "", "getNumJoints": "", "setGravityMode": "i",
    "getGravityMode": "",
}
JOINT_COMMON = {"attach": "bb", "getBody": "i", "setFeedback": "F", "getFeedback": "",
                "_destroyed": ""}
JOINT_M = {
    "BallJoint": {"setAnchor": "v", "getAnchor": "", "setParam": "pP", "getParam": "p"},
    "HingeJoint": {"setAnchor": "v", "getAnchor": "", "setAxis": "v", "getAxis": "",
                   "getAngle": "", "getAngleRate": "", "setParam": "pP", "getParam": "p"},
    "SliderJoint": {"setAxis": "v", "getAxis": "", "getPosition": "", "getPositionRate": "",
                    "setParam": "pP", "getParam": "p"},
    "UniversalJoint": {"setAnchor": "v", "getAnchor": "", "setAxis1": "v", "getAxis1": "",
                       "setAxis2": "v", "getAxis2": "", "setParam": "pP", "getParam": "p"},
    "Hinge2Joint": {"setAnchor": "v", "getAnchor": "", "setAxis1": "v", "getAxis1": "",
                    "setAxis2": "v", "getAxis2": "", "getAngle1": "", "getAngle1Rate": "",
                    "getAngle2Rate": "", "setParam": "pP", "getParam": "p"},
    "FixedJoint": {"setFixed": ""},
    "AMotor": {"setMode": "i", "getMode": "", "setNumAxes": "A", "getNumAxes": "",
               "setAxis": "AAv", "getAxis": "A", "getAxisRel": "A", "setAngle": "AP",
               "getAngle": "A", "getAngleRate": "A", "setParam": "pP", "getParam": "p"},
    "PRJoint": {"setAnchor": "v", "getAnchor": "", "setAxis1": "v", "getAxis1": "", "setAxis2": "v",
                "getAxis2": "", "getPosition": "", "getPositionRate": "", "getAngle": "",
                "getAngleRate": "", "addTorque": "n", "setParam": "pP", "getParam": "p"},
    "PUJoint": {"setAnchor": "v", "setAnchorOffset": "vv", "getAnchor": "", "setAxis1": "v",
                "getAxis1": "", "setAxis2": "v", "getAxis2": "", "setAxis3": "v", "getAxis3": "",
                "getPosition": "", "getPositionRate": "", "getAngle1": "", "getAngle2": "",
                "getAngles": "", "getAngle1Rate": "", "getAngle2Rate": "", "setParam": "pP",
                "getParam": "p"},
    "PistonJoint": {"setAnchor": "v", "setAnchorOffset": "vv", "getAnchor": "", "getAnchor2": "",
                    "setAxis": "v", "getAxis": "", "getPosition": "", "getPositionRate": "",
                    "getAngle": "", "getAngleRate": "", "addForce": "n", "setParam": "pP",
                    "getParam": "p"},
    "LMotor": {"setNumAxes": "A", "getNumAxes": "", "setAxis": "AAv", "getAxis": "A",
               "setParam": "pP", "getParam": "p"},
    "Plane2DJoint": {"setXParam": "pP", "setYParam": "pP", "setAngleParam": "pP"},
    "DBallJoint": {"setAnchor1": "v", "setAnchor2": "v", "getAnchor1": "", "getAnchor2": "",
                   "setDistance": "n", "getDistance": "", "setParam": "pP", "getParam": "p"},
    "DHingeJoint": {"setAxis": "v", "getAxis": "", "setAnchor1": "v", "setAnchor2": "v",
                    "getAnchor1": "", "getAnchor2": "", "getDistance": "", "setParam": "pP",
                    "getParam": "p"},
    "TransmissionJoint": {"setMode": "A", "getMode": "", "setRatio": "n", "getRatio": "",
                          "setAxis": "v", "getAxis": "", "setAxis1": "v", "getAxis1": "",
                          "setAxis2": "v", "getAxis2": "", "setAnchor1": "v", "getAnchor1": "",
                          "setAnchor2": "v", "getAnchor2": "", "getContactPoint1": "",
                          "getContactPoint2": "", "getAngle1": "", "getAngle2": "",
                          "getRadius1": "", "getRadius2": "", "setRadius1": "n", "setRadius2": "n",
                          "setBacklash": "n", "getBacklash": "", "setParam": "pP", "getParam": "p"},
    "ContactJoint": {},
    "Joint": {},
}
JOINT_CLASSES = [c for c in JOINT_M if c not in ("Joint", "ContactJoint")]
GEOM_COMMON = {
    "_id": "", "placeable": "", "setBody": "b", "getBody": "", "setPosition": "v",
    "getPosition": "", "setRotation": "r", "getRotation": "", "getAABB": "",
    "isSpace": "", "getSpace": "", "setCollideBits": "U", "setCategoryBits": "U",
    "getCollideBits": "", "getCategoryBits": "", "enable": "", "disable": "",
    "isEnabled": "",
}
GEOM_M = {
    "GeomSphere": {"setRadius": "n", "getRadius": "", "pointDepth": "v"},
    "GeomBox": {"setLengths": "v", "getLengths": "", "pointDepth": "v"},
    "GeomPlane": {"setParams": "vn", "getParams": "", "pointDepth": "v"},
    "GeomCCylinder": {"setParams": "nn", "getParams": "", "pointDepth": "v"},
    "GeomCylinder": {"setParams": "nn", "getParams": ""},
    "GeomHeightfield": {"getHeights": "", "getParams": ""},
    "GeomConvex": {"getPoints": "", "getPlanes": "", "getPolygons": ""},
    "GeomRay": {"setLength": "n", "getLength": "", "set": "vv", "get": ""},
    "GeomTransform": {"setGeom": "g", "getGeom": "", "setInfo": "i", "getInfo": ""},
    "GeomTriMesh": {"clearTCCache": "", "getTriangle": "I"},
    "GeomObject": {},
}
CONTACT_M = {
    "setMode": "i", "getMode": "", "setMu": "n", "getMu": "", "setMu2": "n", "getMu2": "",
    "setBounce": "n", "getBounce": "", "setBounceVel": "n", "getBounceVel": "",
    "setSoftERP": "n", "getSoftERP": "", "setSoftCFM": "n", "getSoftCFM": "",
    "setMotion1": "n", "getMotion1": "", "setMotion2": "n", "getMotion2": "",
    "setSlip1": "n", "getSlip1": "", "setSlip2": "n", "getSlip2": "",
    "getContactGeomParams": "", "setContactGeomParams": "vvngg",
}
MESHES = [
    "BOX_V, BOX_F", "TET_V, TET_F", "*grid(3)", "*grid(1, 0.5)", "[], []", "BOX_V, []",
    "[], BOX_F", "TET_V, [(0,1,4)]", "TET_V, [(0,1,-1)]", "TET_V, [(0,1,2**31)]",
    "LenLiar(BOX_V, 20), BOX_F", "LenLiar(BOX_V, 2), BOX_F", "BOX_V, LenLiar(BOX_F, 2)",
    "BOX_V, LenLiar(BOX_F, 40)", "LenLiar(BOX_V, -1), BOX_F", "BOX_V, [MutSeq((0,1,2))]*3",
    "[(float('nan'),0,0)]*3, [(0,1,2)]", "[(1e300,1e300,1e300),(0,0,0),(1,0,0)], [(0,1,2)]",
    "None, None", "BOX_V, None", "(v for v in BOX_V), BOX_F", "GcSeq(BOX_V), GcSeq(BOX_F)",
    "[(0,0)]*3, [(0,1,2)]", "TET_V, [(0,1)]", "TET_V, [(0,0,0)]", "TET_V, [('a',1,2)]",
    "TET_V, [(BadIndex(),1,2)]", "[BadSeq()]*3, [(0,1,2)]", "{0:(0,0,0)}, [(0,0,0)]",
    "TET_V, [(0.5,1.9,2.2)]", "[(0,0,0)]*4, TET_F",
    # buffers the build reads directly
    "rows('d', TET_V), rows('i', TET_F)", "rows('d', BOX_V), rows('q', BOX_F)",
    "rows('d', TET_V), rows('i', [(0,1,4)])", "rows('d', TET_V), rows('q', [(0,1,-1)])",
    "rows('f', TET_V), rows('h', TET_F)", "rows('d', TET_V), TET_F", "TET_V, rows('i', TET_F)",
]
SUB_MODES = ["raise", "junk", "none", "resurrect", "gc", "droplut", "reenter"]
ID_MODES = SUB_MODES + ["bigint", "negint", "fakeid", "otherid"]


class Gen:
    def __init__(self, rng):
        self.r = rng
        self.n = 0
        self.pools = {k: [] for k in "WBMQJSXDCLF"}
        self.kind_of = {}      # name -> class name for joints / geoms
        self.units = []

    # ---- names ------------------------------------------------------------
    def new(self, kind, cls=None):
        prefix = {"W": "w", "B": "b", "M": "m", "Q": "g", "J": "j", "S": "s", "X": "x",
                  "D": "d", "C": "c", "L": "cs", "F": "cb"}[kind]
        name = "%s%d" % (prefix, self.n)
        self.n += 1
        self.pools[kind].append(name)
        if cls:
            self.kind_of[name] = cls
        return name

    def pick(self, kind, none_ok=0.0):
        r = self.r
        if r.random() < none_ok or not self.pools[kind]:
            return "None"
        p = self.pools[kind]
        # prefer recent objects, but reach old ones too
        if r.random() < 0.6:
            return p[-1 - int(r.random() ** 2 * len(p))]
        return r.choice(p)

    def any_obj(self):
        ks = [k for k in "WBMQJSXDC" if self.pools[k]]
        if not ks or self.r.random() < 0.2:
            return self.r.choice(["None", "(5)", "'x'", "object()", "K.environment", "K"])
        return self.pick(self.r.choice(ks))

    def chance(self, p):
        return self.r.random() < p

    # ---- values -----------------------------------------------------------
    def num(self):
        r = self.r
        x = r.random()
        if x < 0.6:
            return r.choice(GOOD_NUM)
        if x < 0.95:
            return r.choice(BAD_NUM)
        return "DropFloat(%r, lut=%s)" % (self.any_obj(), r.choice(["True", "False"]))

    def step(self):
        r = self.r
        x = r.random()
        if x < 0.8:
            return r.choice(["0.01", "0.01", "0.005", "0.02", "0.1"])
        return r.choice(["0", "-0.0", "-0.01", "float('nan')", "float('inf')", "1e300",
                         "-float('inf')", "1e-300", "None", "'x'", "BadFloat()"])

    def vec(self):
        r = self.r
        x = r.random()
        if x < 0.7:
            return r.choice(GOOD_VEC)
        if x < 0.97:
            return r.choice(BAD_VEC)
        vict = ", ".join(repr(self.any_obj()) for _ in range(2))
        return "MutSeq((1,2,3), (%s,))" % vict

    def intv(self):
        return self.r.choice(GOOD_INT) if self.chance(0.7) else self.r.choice(BAD_INT)

    def quat(self):
        return self.r.choice(GOOD_QUAT) if self.chance(0.6) else self.r.choice(BAD_QUAT)

    def rot(self):
        return self.r.choice(GOOD_ROT) if self.chance(0.6) else self.r.choice(BAD_ROT)

    def body(self):
        r = self.r
        x = r.random()
        if x < 0.7 and self.pools["B"]:
            return self.pick("B")
        if x < 0.85:
            return "K.environment"
        if x < 0.9:
            return "None"
        return self.any_obj()

    def world(self):
        if self.chance(0.9) and self.pools["W"]:
            return self.pick("W")
        return self.r.choice(["None", "(5)", self.any_obj(), "K.environment"])

    def group(self):
        r = self.r
        x = r.random()
        if x < 0.45:
            return "None"
        if x < 0.9 and self.pools["Q"]:
            return self.pick("Q")
        return r.choice(["(5)", "EqRaise()", "EqAll()", "'x'", self.any_obj()])

    def space(self):
        r = self.r
        x = r.random()
        if x < 0.65 and self.pools["S"]:
            return self.pick("S")
        if x < 0.93:
            return "None"
        return r.choice(["(5)", "'x'", self.any_obj(), "K.environment"])

    def geom(self):
        r = self.r
        x = r.random()
        if x < 0.75 and self.pools["X"]:
            return self.pick("X")
        if x < 0.85 and self.pools["S"]:
            return self.pick("S")
        return r.choice(["None", "(5)", "K.environment", self.any_obj(),
                         "mk_sub(K.GeomSphere, '_id', %r)(None, 0.5)" % r.choice(ID_MODES)])

    def transform(self):
        """A transform made earlier, or an expression that makes one."""
        made = [n for n in self.pools["X"] if self.kind_of.get(n) == "GeomTransform"]
        if made and self.chance(0.8):
            return self.r.choice(made)
        return "K.GeomTransform(%s)" % self.space()

    def held_geom(self):
        """The geom a transform holds (None if it holds none)."""
        return "%s.getGeom()" % self.transform()

    def nested(self):
        """A chain of transforms, some deeper than may be."""
        depth = self.r.choice(["2", "3", "50", "99", "100", "101", "150", "20000"])
        inner = self.r.choice(["K.GeomSphere(None, 0.4)", "K.GeomBox(None, (0.5,0.5,0.5))",
                               self.held_geom(), self.geom()])
        return "nest(%s, %s, %s)" % (inner, depth, self.space())

    def arg(self, code):
        r = self.r
        return {
            "n": self.num, "s": self.step, "v": self.vec, "i": self.intv, "q": self.quat,
            "r": self.rot, "b": self.body, "g": self.geom, "w": self.world,
            "m": lambda: self.pick("M") if self.chance(0.8) and self.pools["M"] else
            r.choice(["None", "(5)", self.any_obj(), "K.Mass()"]),
            "D": lambda: r.choice(["1", "2", "3", "1", "2", "3", "0", "4", "-1", "2**31", "'x'"]),
            "A": lambda: r.choice(["0", "1", "2", "0", "1", "2", "3", "-1", "4", "2**31", "'x'"]),
            "I": lambda: r.choice(["0", "1", "2", "11", "12", "-1", "2**31-1", "-2**31", "1000", "'x'"]),
            "p": lambda: r.choice(PARAMS),
            "P": lambda: r.choice(PVALS) if self.chance(0.85) else self.num(),
            "F": lambda: r.choice(["", "0", "1", "False", "True", "EqRaise()", "None", "[]", "[1]"]),
            "U": lambda: r.choice(BITS),
            # huge iteration counts only make quickStep slow
            "N": lambda: r.choice(["1", "5", "20", "100", "0", "-1", "2**31", "'x'", "3.5"]),
            "Y": self.bodies,
            "O": lambda: r.choice(["None", "None", "array.array('d', [0.0] * %d)" % r.choice([0, 3, 4, 9, 12, 27]),
                                   "memoryview(bytearray(%d)).cast('d')" % (8 * r.choice([0, 3, 12, 36])),
                                   "memoryview(bytes(24)).cast('d')", "bytearray(24)",
                                   "memoryview(bytearray(96)).cast('d')[::2]", self.any_obj()]),
            "R": lambda: r.choice(["[%s] * %d" % (r.choice([self.vec(), self.quat(), self.rot()]), r.randint(0, 4)),
                                   "array.array('d', [1.0] * %d)" % r.choice([0, 3, 4, 9, 12]),
                                   "[]", "[MutSeq((1, 2, 3))] * 2", "(v for v in [(1, 2, 3)] * 2)",
                                   self.any_obj()]),
            "K": lambda: self.pick("C") if self.pools["C"] and self.chance(0.8) else
            r.choice(["K.Contact()", "None", self.any_obj()]),
            "Z": lambda: r.choice(["", "", "1", "4", "150", "0", "-1", "65536", "2**31", "'x'"]),
            # a snapshot: of this or another world, mutated, or no snapshot
            "T": lambda: r.choice(["mutate(%s.saveState(), %d)" % (self.world(), r.randrange(10**6)),
                                   "mutate(%s.saveState(), %d)" % (self.world(), r.randrange(10**6)),
                                   "%s.saveState()" % self.world(), "b''", "None", "bytearray(64)",
                                   self.any_obj()]),
        }[code]()

    def bodies(self):
        r = self.r
        if self.chance(0.1):
            return r.choice(["[]", "(5)", "None", "[K.Body(None)]", self.any_obj()])
        return "[%s]" % ", ".join(self.body() for _ in range(r.randint(1, 4)))

    def native_pass(self, space):
        args = [self.world(), self.pick("Q") if self.pools["Q"] and self.chance(0.8) else self.group(),
                self.arg("K"), self.arg("Z")]
        return "%s.makeContactJoints(%s)" % (space, ", ".join(a for a in args if a != ""))

    def call(self, target, methods):
        if not re.match(r"^[A-Za-z_][\w.]*$", target):
            target = "(%s)" % target
        m = self.r.choice(list(methods))
        args = ", ".join(a for a in (self.arg(c) for c in methods[m]) if a != "")
        return "%s.%s(%s)" % (target, m, args)

    # ---- constructors -----------------------------------------------------
    def mk_world(self):
        cls = "K.World" if self.chance(0.9) else "mk_sub(K.World, 'step', 'gc')"
        arg = "" if self.chance(0.95) else self.any_obj()
        return "%s = %s(%s)" % (self.new("W"), cls, arg)

    def mk_body(self):
        w = self.world()
        if self.chance(0.08):
            return "%s = K.Body.__new__(K.Body, %s)" % (self.new("B"), w)
        return "%s = K.Body(%s)" % (self.new("B"), w)

    def mk_mass(self):
        name = self.new("M")
        s = "%s = K.Mass()" % name
        if self.chance(0.7):
            s += "; " + self.call(name, MASS_M)
        return s

    def mk_group(self):
        if self.chance(0.25):
            cls = "mk_sub(K.JointGroup, '_addjoint', %r)" % self.r.choice(SUB_MODES)
        elif self.chance(0.05):
            return "%s = K.JointGroup.__new__(K.JointGroup)" % self.new("Q")
        else:
            cls = "K.JointGroup"
        return "%s = %s()" % (self.new("Q"), cls)

    def joint_cls(self, base):
        if self.chance(0.2):
            return "mk_sub(K.%s, %r, %r)" % (base, self.r.choice(["setFeedback", "_destroyed"]),
                                             self.r.choice(SUB_MODES))
        return "K." + base

    def mk_joint(self):
        r = self.r
        base = r.choice(JOINT_CLASSES)
        name = self.new("J", base)
        if self.chance(0.05):
            return "%s = K.%s.__new__(K.%s, %s, %s)" % (name, base, base, self.world(), self.group())
        grp = self.group()
        s = "%s = %s(%s%s)" % (name, self.joint_cls(base), self.world(),
                                "" if grp == "None" and self.chance(0.5) else ", " + grp)
        if self.chance(0.7):
            s += "; %s.attach(%s, %s)" % (name, self.body(), self.body())
        return s

    def mk_contact_joint(self):
        name = self.new("J", "ContactJoint")
        c = self.pick("C") if self.pools["C"] and self.chance(0.85) else \
            self.r.choice(["None", "K.Contact()", "(5)", self.any_obj()])
        s = "%s = %s(%s, %s, %s)" % (name, self.joint_cls("ContactJoint"), self.world(),
                                     self.group(), c)
        if self.chance(0.7):
            s += "; %s.attach(%s, %s)" % (name, self.body(), self.body())
        return s

    def mk_space(self):
        t = self.r.choice(["", "0", "1", "1", "type=0", "type=1"]) if self.chance(0.9) else \
            self.r.choice(BAD_INT)
        return "%s = K.Space(%s)" % (self.new("S"), t)

    def geom_cls(self, base):
        if self.chance(0.15):
            return "mk_sub(K.%s, %r, %r)" % (base, self.r.choice(["placeable", "_id"]),
                                             self.r.choice(ID_MODES))
        return "K." + base

    def mk_geom(self):
        r = self.r
        base = r.choice(["GeomSphere", "GeomBox", "GeomPlane", "GeomCCylinder", "GeomRay",
                         "GeomSphere", "GeomBox", "GeomTransform", "GeomTriMesh", "GeomCylinder",
                         "GeomHeightfield", "GeomConvex"])
        sp = self.space()
        if base == "GeomSphere":
            args = [sp, r.choice(["0.5", "1", "0.3"]) if self.chance(0.8) else self.num()]
        elif base == "GeomBox":
            args = [sp, r.choice(["(1,1,1)", "(0.5,2,0.5)"]) if self.chance(0.8) else self.vec()]
        elif base == "GeomPlane":
            args = [sp, "(0,0,1)" if self.chance(0.8) else self.vec(),
                    "0" if self.chance(0.8) else self.num()]
        elif base in ("GeomCCylinder", "GeomCylinder"):
            args = [sp, "0.3" if self.chance(0.8) else self.num(),
                    "1" if self.chance(0.8) else self.num()]
        elif base == "GeomRay":
            args = [sp, "3" if self.chance(0.8) else self.num()]
        elif base == "GeomTransform":
            args = [sp]
        elif base == "GeomHeightfield":
            args = [r.choice(HEIGHTS), sp] + [self.num() if self.chance(0.2) else g for g in ("4", "4", "1", "0", "1")]
            args.append(r.choice(["False", "True", "0", "1", "EqRaise()"]))
        elif base == "GeomConvex":
            args = list(r.choice(HULLS)) + [sp]
        else:
            d = self.pick("D") if self.pools["D"] and self.chance(0.85) else \
                r.choice(["None", "K.TriMeshData()", "(5)", self.any_obj()])
            args = [d, sp]
        while len(args) > 1 and self.chance(0.2):
            args.pop()
        name = self.new("X", base)
        if self.chance(0.05):
            return "%s = K.%s.__new__(K.%s, %s)" % (name, base, base, ", ".join(args))
        s = "%s = %s(%s)" % (name, self.geom_cls(base), ", ".join(args))
        if base == "GeomTransform" and self.chance(0.8):
            inner = r.choice(["K.GeomSphere(None, 0.4)", "K.GeomBox(None, (0.5,0.5,0.5))",
                              "K.GeomCCylinder(None, 0.2, 0.5)", "K.GeomCylinder(None, 0.2, 0.5)", self.geom(),
                              "K.GeomPlane()", "K.GeomRay()", self.held_geom(), self.nested()])
            s += "; %s.setGeom(%s)" % (name, inner)
            if self.chance(0.5):
                s += "; %s.setInfo(%s)" % (name, r.choice(["0", "1"]))
        if base not in ("GeomPlane", "GeomRay") and self.chance(0.6) and self.pools["B"]:
            s += "; %s.setBody(%s)" % (name, self.body())
        if base == "GeomTransform" and self.chance(0.2):
            # the geom it holds on a body of its own
            s += "; %s.setBody(%s)" % (self.held_geom(), self.body())
        if base not in ("GeomPlane",) and self.chance(0.5):
            s += "; %s.setPosition(%s)" % (name, r.choice(GOOD_VEC))
        return s

    def mk_data(self):
        name = self.new("D")
        s = "%s = K.TriMeshData()" % name
        if self.chance(0.85):
            s += "; %s.build(%s)" % (name, self.mesh())
        return s

    def mesh(self):
        return self.r.choice(MESHES[:4]) if self.chance(0.5) else self.r.choice(MESHES)

    def mk_contact(self):
        r = self.r
        if self.pools["X"] and self.chance(0.6):
            name = self.new("L")
            return "%s = K.collide(%s, %s)" % (name, self.geom(), self.geom())
        name = self.new("C")
        if self.pools["L"] and self.chance(0.5):
            return "%s = %s[%s]" % (name, self.pick("L"), r.choice(["0", "-1", "1"]))
        s = "%s = K.Contact()" % name
        if self.chance(0.5):
            s += "; %s.setContactGeomParams(%s, %s, %s, %s, %s)" % (
                name, self.vec(), self.vec(), self.num(), self.geom(), self.geom())
        return s

    # ---- method calls -----------------------------------------------------
    def call_any(self):
        r = self.r
        k = r.choice("WWMBBBBJJJJJXXXXXSCDCL")
        if k == "W" and self.pools["W"]:
            # Snapshots put back, whole or damaged, into this world or another.
            if self.chance(0.3):
                w = self.pick("W")
                if self.chance(0.5):
                    return "%s.restoreState(mutate(%s.saveState(), %d))" % (w, w, r.randrange(10**6))
                return "%s.restoreState(%s)" % (w, self.arg("T"))
            return self.call(self.pick("W"), WORLD_M)
        if k == "M" and self.pools["M"]:
            if self.chance(0.15):
                return r.choice(["%s + %s" % (self.pick("M"), self.arg("m")),
                                 "%s.mass = %s" % (self.pick("M"), self.num()),
                                 "%s.c; %s.I" % (self.pick("M"), self.pick("M"))])
            return self.call(self.pick("M"), MASS_M)
        if k == "B":
            t = self.body()
            if self.chance(0.1):
                return r.choice(["%s.foo = %s" % (t, self.any_obj()), "del %s.foo" % t,
                                 "%s.foo" % t, "%s.cyc = (%s, %s)" % (t, t, self.any_obj())])
            if self.chance(0.1):
                return unbound("Body", t, self.call(t, BODY_M))
            return self.call(t, BODY_M)
        if k == "J" and self.pools["J"]:
            name = self.pick("J")
            cls = self.kind_of.get(name, "Joint")
            methods = dict(JOINT_COMMON)
            methods.update(JOINT_M[cls])
            if self.chance(0.1):
                # a method of another joint class applied to this joint
                other = r.choice(JOINT_CLASSES)
                om = dict(JOINT_M[other]) or {"setFeedback": "F"}
                return unbound(other, name, self.call(name, om))
            return self.call(name, methods)
        if k == "X" and self.pools["X"]:
            name = self.pick("X")
            cls = self.kind_of.get(name, "GeomObject")
            methods = dict(GEOM_COMMON)
            methods.update(GEOM_M.get(cls, {}))
            if self.chance(0.06):
                return r.choice(["%s.foo = %s" % (name, self.any_obj()), "%s.foo" % name,
                                 "del %s.foo" % name])
            return self.call(name, methods)
        if k == "S" and self.pools["S"]:
            name = self.pick("S")
            if self.chance(0.25):
                return self.native_pass(name)
            return r.choice(["%s._id()" % name, "%s.getNumGeoms()" % name,
                             "%s.collide(%s, %s)" % (name, self.any_obj(), r.choice(
                                 ["None", "(5)", "lambda a, g1, g2: K.collide(g1, g2)",
                                  "lambda a, g1, g2: gc.collect()", "lambda *a: 1/0",
                                  self.any_obj()] + self.pools["F"] * 3))])
        if k == "C" and self.pools["C"]:
            return self.call(self.pick("C"), CONTACT_M)
        if k == "D" and self.pools["D"]:
            return "%s.build(%s)" % (self.pick("D"), self.mesh())
        if k == "L" and self.pools["L"]:
            return "[%s(%s, %s, c).attach(%s, %s) for c in %s]" % (
                self.joint_cls("ContactJoint"), self.world(), self.group(), self.body(),
                self.body(), self.pick("L"))
        return "gc.collect()"

    def misc(self):
        r = self.r
        x = r.random()
        names = [n for k in "WBMQJSXDCL" for n in self.pools[k]]
        if x < 0.25 and names:
            n = r.choice(names)
            return "del %s" % n if self.chance(0.7) else "drop(%r, lut=True)" % n
        if x < 0.4:
            return "gc.collect()"
        if x < 0.47:
            return "K.CloseODE()"
        if x < 0.52:
            return r.choice(["K._geom_c2py_lut.clear()", "K._geom_c2py_lut.popitem()",
                             "K._geom_c2py_lut[5] = 5",
                             "K._geom_c2py_lut[%s._id()] = 5" % self.geom(),
                             "del K._geom_c2py_lut[%s._id()]" % self.geom(),
                             "K._geom_c2py_lut = {}", "del K._geom_c2py_lut",
                             "K.environment = %s" % self.any_obj()])
        if x < 0.75:
            # re-run __init__ with other arguments
            k = r.choice([k for k in "WBQJSXDMC" if self.pools[k]] or ["W"])
            if not self.pools[k]:
                return "gc.collect()"
            n = self.pick(k)
            a = {"W": lambda: "", "B": self.world, "Q": lambda: "",
                 "J": lambda: "%s, %s" % (self.world(), self.group()),
                 "S": lambda: r.choice(["0", "1", "type=1"]),
                 "X": lambda: "%s" % r.choice([self.space(), self.space() + ", 2",
                                               self.pick("D") if self.pools["D"] else "None"]),
                 "D": lambda: "", "M": lambda: "", "C": lambda: ""}[k]()
            if k == "J" and self.kind_of.get(n) == "ContactJoint":
                a += ", " + (self.pick("C") if self.pools["C"] else "None")
            return "%s.__init__(%s)" % (n, a)
        if x < 0.79:
            # a geom held by two transforms, a body on a held geom, deep chains
            return r.choice(["%s.setGeom(%s)" % (self.transform(), self.held_geom()),
                             "%s.setBody(%s)" % (self.held_geom(), self.body()),
                             "%s = %s" % (self.new("X", "GeomTransform"), self.nested())])
        if x < 0.85:
            cls = r.choice(["Space", "GeomObject", "Joint", "GeomSphere", "GeomBox",
                            "GeomTransform", "GeomTriMesh", "TriMeshData", "JointGroup",
                            "Contact", "Mass", "HingeJoint", "AMotor", "ContactJoint"])
            kind = {"Space": "S", "JointGroup": "Q", "TriMeshData": "D", "Contact": "C",
                    "Mass": "M"}.get(cls, "J" if "Joint" in cls or cls == "AMotor" else "X")
            name = self.new(kind, cls)
            return "%s = K.%s.__new__(K.%s)" % (name, cls, cls)
        if x < 0.93 and self.pools["W"]:
            return "[%s.%s(%s) for _ in range(%d)]" % (
                self.pick("W"), r.choice(["step", "quickStep"]), self.step(),
                r.choice([10, 50, 200]))
        return self.r.choice(["KEEP.clear(); gc.collect()", "KEEP.append(%s)" % self.any_obj(),
                              "K.RandSetSeed(%s)" % self.r.choice(BITS), "K.RandGetSeed()",
                              # pickles and copies, whole or damaged, of anything the program holds
                              "pickle_trip(%s)" % self.any_obj(),
                              "pickle_trip(%s, %d)" % (self.any_obj(), self.r.randrange(10**6)),
                              "pickle_trip([%s], %d)" % (", ".join(self.any_obj() for _ in range(3)),
                                                       self.r.randrange(10**6)),
                              "KEEP.append(copy.deepcopy(%s))" % self.any_obj(),
                              "KEEP.append(copy.copy(%s))" % self.any_obj(),
                              "%s.empty()" % self.pick("Q")])

    # ---- near callbacks and frame loop -------------------------------------
    def cb_line(self):
        r = self.r
        w = self.pick("W") if self.chance(0.9) else self.world()
        q = self.pick("Q") if self.chance(0.8) else self.group()
        x = r.random()
        if x < 0.35:
            mods = ""
            if self.chance(0.5):
                mods = "c.setMode(%s), c.setMu(%s), c.setBounce(%s), " % (
                    r.choice(["K.ContactBounce", "0", "K.ContactSoftERP|K.ContactSoftCFM",
                              "K.ContactApprox1", "K.ContactMu2|K.ContactFDir1", "-1"]),
                    r.choice(["0.5", "K.Infinity", "0", "5000", "-1"]),
                    r.choice(["0.1", "0.5", "2"]))
            return "[(%s%s(%s, %s, c).attach(ga.getBody(), gb.getBody())) for c in K.collide(ga, gb)]" % (
                mods, self.joint_cls("ContactJoint"), w, q)
        choices = [
            "G()[%r] = K.GeomSphere(%s, 0.3)" % ("x%d" % self.n, self.space()),
            "G()[%r] = K.GeomBox(%s)" % ("x%d" % self.n, self.space()),
            "drop(%r, lut=%s)" % (self.any_obj(), r.choice(["True", "False"])),
            "del K._geom_c2py_lut[ga._id()]",
            "del K._geom_c2py_lut[gb._id()]; gc.collect()",
            "K._geom_c2py_lut.clear(); gc.collect()",
            "%s.setPosition(%s)" % (self.body(), self.vec()),
            "ga.setPosition(%s)" % self.vec(),
            "gb.getBody().addForce(%s)" % self.vec(),
            "%s.step(%s)" % (w, self.step()),
            "%s.quickStep(%s)" % (w, self.step()),
            "%s.empty()" % q,
            "K.CloseODE()",
            "gc.collect()",
            "%s.collide(arg, %s)" % (self.space(), self.pick("F") if self.pools["F"] else "None"),
            self.native_pass(self.space()),
            "%s.setPositions(%s, %s)" % (w, self.bodies(), self.arg("R")),
            "ga.setBody(%s)" % self.body(),
            "gb.__init__(%s)" % self.space(),
            "%s.setGeom(ga)" % self.geom(),
            "%s.setGeom(%s)" % (self.transform(), self.held_geom()),
            "%s.setBody(%s)" % (self.held_geom(), self.body()),
            "ga.disable()",
            "G()[%r] = K.Space(1)" % ("s%d" % self.n),
            "%s.build(%s)" % (self.pick("D") if self.pools["D"] else "K.TriMeshData()", self.mesh()),
            "KEEP.append((ga, gb, arg))",
            "!raise Boom('near callback')",
            "del ga, gb; gc.collect()",
            "drop(%r, %r)" % (self.pick("X"), self.pick("S")),
            "arg.clear() if isinstance(arg, list) else None",
            "%s.attach(%s, %s)" % (self.pick("J"), self.body(), self.body()),
        ]
        if self.pools["J"]:
            choices.append(self.call_any())
        return r.choice(choices)

    def mk_callback(self):
        # body first: a callback only ever calls earlier callbacks (no recursion)
        lines = [self.cb_line() for _ in range(self.r.randrange(1, 4))]
        name = self.new("F")
        if self.chance(0.7) and not any(l.startswith("[") for l in lines):
            lines.insert(0, "[(K.ContactJoint(%s, %s, c).attach(ga.getBody(), gb.getBody())) "
                            "for c in K.collide(ga, gb)]" % (self.pick("W"), self.pick("Q", 0.2)))
        return ("def %s(arg, ga, gb):" % name, lines)

    def frame_loop(self):
        r = self.r
        sp = self.pick("S") if self.pools["S"] and self.chance(0.9) else self.space()
        cb = self.pick("F") if self.pools["F"] and self.chance(0.9) else \
            r.choice(["None", "lambda a, g1, g2: K.collide(g1, g2)", "(5)"])
        arg = r.choice(["None", "None", "[1, 2]", "(%s,)" % self.any_obj(), self.any_obj()])
        body = ["%s.collide(%s, %s)" % (sp, arg, cb)] if self.chance(0.7) else [self.native_pass(sp)]
        if self.chance(0.2):
            body.append(self.call_any())
        w = self.pick("W") if self.chance(0.9) else self.world()
        q = self.pick("Q") if self.chance(0.9) else self.group()
        body.append("%s.%s(%s)" % (w, r.choice(["quickStep", "step", "quickStep"]),
                                   self.step() if self.chance(0.9) else "0.01"))
        if self.chance(0.85):
            body.append("%s.empty()" % q)
        return ("for _i in range(%d):" % r.choice([1, 3, 10, 30, 60]), body)

    # ---- whole program -----------------------------------------------------
    def scene(self):
        """A sensible starting scene so that deeper paths are reached."""
        r = self.r
        u = [self.mk_world()]
        w = self.pools["W"][-1]
        u.append("%s.setGravity((0,0,-9.81))" % w)
        u.append("%s = K.Space(%d)" % (self.new("S"), r.choice([0, 1])))
        u.append("%s = K.JointGroup()" % self.new("Q"))
        s = self.pools["S"][-1]
        u.append("%s = K.GeomPlane(%s, (0,0,1), 0)" % (self.new("X", "GeomPlane"), s))
        for i in range(r.randrange(1, 4)):
            b = self.new("B")
            shape = r.choice(["GeomSphere(%s, 0.5)", "GeomBox(%s, (1,1,1))",
                              "GeomCCylinder(%s, 0.3, 1)", "GeomCylinder(%s, 0.3, 1)"]) % s
            x = self.new("X", shape.split("(")[0])
            u.append("%s = K.Body(%s); m = K.Mass(); m.setSphere(1, 0.5); %s.setMass(m); "
                     "%s.setPosition((%d, 0, %g)); %s = K.%s; %s.setBody(%s)"
                     % (b, w, b, b, i, 0.45 + i, x, shape, x, b))
        return u

    def program(self):
        r = self.r
        units = self.scene() if self.chance(0.85) else []
        makers = [(self.mk_world, 3), (self.mk_body, 7), (self.mk_mass, 3),
                  (self.mk_group, 3), (self.mk_joint, 10), (self.mk_contact_joint, 3),
                  (self.mk_space, 3), (self.mk_geom, 9), (self.mk_data, 2),
                  (self.mk_contact, 4), (self.mk_callback, 3), (self.frame_loop, 4),
                  (self.call_any, 38), (self.misc, 10)]
        total = sum(w for _, w in makers)
        for _ in range(r.randrange(15, 70)):
            x = r.random() * total
            for f, w in makers:
                x -= w
                if x <= 0:
                    break
            units.append(f())
        if self.chance(0.6):
            units.append(self.frame_loop())
        return units


def unbound(cls, target, call):
    """Turn "t.m(a, b)" into "K.cls.m(t, a, b)"."""
    if call.startswith("(%s)." % target):
        call = call[2:]
    m, rest = call[len(target) + 1:].split("(", 1)
    return "K.%s.%s(%s%s" % (cls, m, target, (", " + rest) if rest != ")" else ")")


def render(units):
    out = [HEADER]
    for u in units:
        if isinstance(u, str):
            out.append(stmt(u, ""))
        else:
            head, body = u
            out.append(head)
            if not body:
                out.append("    pass")
            for line in body:
                out.append(stmt(line, "    "))
    out.append(FOOTER)
    return "\n".join(out)


def stmt(s, indent):
    if s.startswith("!"):
        return indent + s[1:]
    return "%swith T(): %s" % (indent, s)


def generate(seed):
    import random
    return Gen(random.Random(seed)).program()

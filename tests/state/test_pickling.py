"""Pickling and copying: a scene with every joint and geom kind continues
with the same bits after a round trip, in this process and in another;
references between objects survive; what cannot be rebuilt is refused, and
states that are not a pickle's are refused, changing nothing."""

import array
import copy
import gc
import io
import math
import os
import pickle
import struct
import weakref

import pytest

import Kavrel
import state_scene
from state_scene import KINDS, KIND_IDS

HERE = os.path.dirname(os.path.abspath(__file__))
STEPPERS = ["step", "quickStep"]


class KavrelOnly(pickle.Unpickler):
    """Loads Kavrel's classes and nothing else, as pickles from elsewhere
    should be loaded."""

    def find_class(self, module, name):
        if module == "Kavrel":
            return getattr(Kavrel, name)
        raise pickle.UnpicklingError(f"{module}.{name} is not Kavrel's")


def kavrel_loads(data):
    return KavrelOnly(io.BytesIO(data)).load()


@pytest.fixture(params=KINDS, ids=KIND_IDS)
def scene(request, registry):
    space_type, native = request.param
    s = state_scene.build(space_type)
    s["native"] = native
    state_scene.run(s, "quickStep", 25)
    return s


@pytest.mark.parametrize("stepper", STEPPERS)
@pytest.mark.parametrize("round_trip", [lambda s: kavrel_loads(pickle.dumps(s)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_a_copied_scene_continues_with_the_same_bits(scene, stepper, round_trip):
    copied = round_trip(scene)
    assert copied["world"].saveState() == scene["world"].saveState()
    seed = Kavrel.RandGetSeed()
    first = state_scene.run(scene, stepper, 80)
    Kavrel.RandSetSeed(seed)
    assert state_scene.run(copied, stepper, 80) == first


@pytest.mark.parametrize("stepper", STEPPERS)
def test_another_process_continues_with_the_same_bits(isolated, tmp_path, registry, stepper):
    scene = state_scene.build(1)
    state_scene.run(scene, stepper, 25)
    (tmp_path / "scene.pickle").write_bytes(pickle.dumps(scene))
    expected = repr(state_scene.run(scene, stepper, 60))
    out = isolated(f"""
        import sys; sys.path.insert(0, {HERE!r})
        import pathlib, pickle, state_scene
        scene = pickle.loads(pathlib.Path({str(tmp_path / 'scene.pickle')!r}).read_bytes())
        print(repr(state_scene.run(scene, {stepper!r}, 60)))
    """)
    assert out.strip() == expected


def test_references_and_attributes_survive(registry):
    scene = state_scene.build(1)
    body = scene["bodies"][1]
    extra = Kavrel.GeomSphere(scene["space"], 0.05)
    extra.setBody(body)
    body.label = ["kept", 1]
    extra.colour = "red"
    scene["extra"] = extra
    copied = kavrel_loads(pickle.dumps(scene))
    bodies, geoms = copied["bodies"], copied["geoms"]
    assert copied["extra"].getBody() is geoms[1].getBody() is bodies[1]
    assert bodies[1].label == ["kept", 1] and copied["extra"].colour == "red"
    meshes = [g.__reduce__()[1][0] for g in geoms[4:6]]
    assert meshes[0] is meshes[1] is copied["mesh"]
    assert all(g.getSpace() is copied["space"] for g in geoms)
    assert copied["joints"][0].getBody(0) is bodies[0]
    assert copied["geoms"][7].getGeom().getPosition() == scene["geoms"][7].getGeom().getPosition()


# Each kind with what it was made with, inside a hash space with levels of
# its own, beside a geom of the parent's added with Space.add.
SPACES = [
    (lambda parent: Kavrel.Space(0, parent), None),
    (lambda parent: Kavrel.Space(1, parent), (-4, 3)),
    (lambda parent: Kavrel.SimpleSpace(parent), None),
    (lambda parent: Kavrel.HashSpace(space=parent), (-1, 5)),
    (lambda parent: Kavrel.QuadTreeSpace((1, -2, 3), (10, 20, 5), 3, parent), None),
    (lambda parent: Kavrel.SweepAndPruneSpace(Kavrel.SAPAxesYZX, space=parent), None),
]


@pytest.mark.parametrize("make, levels", SPACES)
@pytest.mark.parametrize("round_trip", [lambda s: kavrel_loads(pickle.dumps(s)), copy.deepcopy],
                         ids=["pickle", "deepcopy"])
def test_every_space_kind_comes_back_whole(registry, make, levels, round_trip):
    parent = Kavrel.HashSpace()
    parent.setLevels(-2, 2)
    space = make(parent)
    if levels:
        space.setLevels(*levels)
    loose = Kavrel.GeomBox(None, (1, 1, 1))
    parent.add(loose)
    # The child first: it names its parent, which lists it.
    child, copied, geom = round_trip([space, parent, loose])
    assert type(child) is type(space) and child.__reduce__()[1][:-1] == space.__reduce__()[1][:-1]
    assert child.getSpace() is copied and geom.getSpace() is copied and copied.getLevels() == (-2, 2)
    twins = {id(space): child, id(loose): geom}
    assert [copied.getGeom(i) for i in range(2)] == [twins[id(parent.getGeom(i))] for i in range(2)]
    assert child.getNumGeoms() == 0
    if levels:
        assert child.getLevels() == levels


def test_what_a_quadtree_space_holds_is_refused(registry, world):
    quadtree = Kavrel.QuadTreeSpace((0, 0, 0), (10, 10, 10), 4)
    assert pickle.loads(pickle.dumps(quadtree)).__reduce__()[1] == ((0.0, 0.0, 0.0), (10.0, 10.0, 10.0), 4, None)
    geom = Kavrel.GeomSphere(quadtree, 1)
    for obj in (quadtree, geom):
        with pytest.raises(TypeError, match="does not tell the order"):
            pickle.dumps(obj)
    geom.setBody(Kavrel.Body(world))
    with pytest.raises(ValueError, match="QuadTreeSpace: the engine does not tell"):
        world.saveState()


class Crafted:
    """Pickles as the reduction it is given, as a hostile pickle would."""

    def __init__(self, reduction):
        self.reduction = reduction

    def __reduce__(self):
        return self.reduction


def test_space_arguments_refused(isolated):
    """Arguments the engine would fail on, each in a pickle of its own."""
    out = isolated("""
        import math, pickle
        class Crafted:
            def __init__(self, reduction): self.reduction = reduction
            def __reduce__(self): return self.reduction
        cases = [
            (Kavrel.QuadTreeSpace, ((0, 0, 0), (1, 1, 1), -1, None)),
            (Kavrel.QuadTreeSpace, ((0, 0, 0), (1, 1, 1), 16, None)),
            (Kavrel.QuadTreeSpace, ((0, 0, 0), (1, -1, 1), 2, None)),
            (Kavrel.QuadTreeSpace, ((0, math.nan, 0), (1, 1, 1), 2, None)),
            (Kavrel.QuadTreeSpace, ((0, 0, 0), (math.inf, 1, 1), 2, None)),
            (Kavrel.SweepAndPruneSpace, (99, None)),
            (Kavrel.SweepAndPruneSpace, (-1, None)),
        ]
        for cls, args in cases:
            try:
                pickle.loads(pickle.dumps(Crafted((cls, args))))
            except ValueError:
                print("refused")
    """)
    assert out.split() == ["refused"] * 7


@pytest.mark.parametrize("alter, message", [
    (lambda s: s[:3] + ((5, 2),), "minlevel > maxlevel"),
    (lambda s: s[:3] + ((2**40, 2**41),), "out of range"),
    (lambda s: s[:3] + (("a", 1),), "must be an int"),
    (lambda s: s[:3] + (None,), "two ints for a hash space"),
    (lambda s: s[:3] + ((1, 2, 3),), "two ints for a hash space"),
    (lambda s: (s[0], s[1], s[2][:1], s[3]), "in one space only"),
    (lambda s: (s[0], s[1], [s[2][0], s[2][0]], s[3]), "twice in its space"),
    (lambda s: (s[0], s[1], [s[2][0], Kavrel.Mass()], s[3]), "in one space only"),
])
def test_space_states_refused(registry, alter, message):
    space = Kavrel.HashSpace()
    space.setLevels(-2, 4)
    members = [Kavrel.GeomSphere(space, 1), Kavrel.SimpleSpace(space)]
    before = [space.getGeom(i) for i in range(2)]
    with pytest.raises(ValueError, match=message):
        space.__setstate__(alter(space.__reduce__()[2]))
    assert [space.getGeom(i) for i in range(2)] == before and space.getLevels() == (-2, 4)
    with pytest.raises(ValueError, match="None for another"):
        members[1].__setstate__(members[1].__reduce__()[2][:3] + ((1, 2),))


def test_what_pickles_as_it_is():
    loose = Kavrel.Body(None)
    loose.tag = 3
    again = pickle.loads(pickle.dumps(loose))
    assert type(again) is Kavrel.Body and again.tag == 3
    with pytest.raises(ValueError, match="no engine body"):
        again.getPosition()
    mass = Kavrel.Mass()
    mass.setBox(3, 1, 2, 3)
    assert pickle.loads(pickle.dumps(mass)).I == mass.I
    data = Kavrel.TriMeshData()
    assert pickle.loads(pickle.dumps(data)).__reduce__()[2][1] is None
    group = Kavrel.JointGroup()
    assert type(pickle.loads(pickle.dumps(group))) is Kavrel.JointGroup


def test_shallow_copies(registry):
    scene = state_scene.build(1)
    body = scene["bodies"][2]
    twin = copy.copy(body)
    assert twin is not body and twin.getPosition() == body.getPosition()
    assert twin.getMass().I == body.getMass().I and scene["world"].saveState() != b""
    geom = copy.copy(scene["geoms"][1])
    assert geom.getSpace() is scene["space"] and geom.getBody() is scene["geoms"][1].getBody()
    with pytest.raises(ValueError, match="cannot share its bodies"):
        copy.copy(scene["world"])
    with pytest.raises(ValueError, match="is in one space only"):
        copy.copy(scene["space"])


def test_what_cannot_be_rebuilt_is_refused(registry):
    scene = state_scene.build(1)
    state_scene.run(scene, "step", 30)
    contact = Kavrel.Contact()
    contact.setContactGeomParams((0, 0, 0), (0, 0, 1), 0.01)
    joint = Kavrel.ContactJoint(scene["world"], scene["group"], contact)
    with pytest.raises(TypeError, match="contact joints are made anew"):
        pickle.dumps(joint)
    with pytest.raises(TypeError, match="contact joints are made anew"):
        pickle.dumps(scene)
    scene["group"].empty()
    hinge = scene["joints"][1]
    for _ in range(70):
        hinge.attach(*scene["bodies"][1:3])
    with pytest.raises(TypeError, match="more than 64 times"):
        pickle.dumps(hinge)
    assert scene["space"].makeContactJoints(scene["world"], scene["group"], scene["surface"]) > 0
    with pytest.raises(TypeError, match="from makeContactJoints"):
        pickle.dumps(scene["world"])


# ---------------------------------------------------------------- refusals

def tagged(obj):
    return obj.__reduce__()[2]


@pytest.mark.parametrize("make, alter, message", [
    (Kavrel.Mass, lambda s: (s[0], s[1][:-1]), "17 reals"),
    (Kavrel.Mass, lambda s: ((99,) + s[0][1:], s[1]), "another format or engine"),
    (Kavrel.Mass, lambda s: ((1, "0.15", 8), s[1]), "another format or engine"),
    (Kavrel.Mass, lambda s: s + (1,), "a tuple of 2 items"),
    (Kavrel.Contact, lambda s: s[:1] + ("x",) + s[2:], "must be an int"),
    (Kavrel.Contact, lambda s: s[:5] + (Kavrel.Mass(),) + s[6:], "must be a Kavrel.GeomObject"),
    (Kavrel.TriMeshData, lambda s: (s[0], [(0, 0, 0)] * 3, [(0, 1, 7)]), None),
])
def test_states_refused(make, alter, message):
    obj = make()
    state = alter(tagged(obj))
    before = obj.__reduce__()
    with pytest.raises((ValueError, IndexError)) as info:
        obj.__setstate__(state)
    if message:
        assert message in str(info.value)
    assert obj.__reduce__() == before


def body_state(body):
    return pickle.dumps(body.__reduce__()[2])


@pytest.mark.parametrize("alter, message", [
    (lambda s: (s[0], [], s[2]), "must be a dict"),
    (lambda s: (s[0], s[1], s[2][:-1] + (s[2][-1][:-1],)), "truncated"),
    (lambda s: (s[0], s[1], s[2][:-1] + (s[2][-1] + b"\0",)), "past its end"),
    (lambda s: (s[0], s[1], s[2][:-1] + (b"\xff" * len(s[2][-1]),)), "not finite"),
    (lambda s: (s[0], s[1], (s[2][0], s[2][1], b"\0" * 23) + s[2][3:]), "3 reals"),
    (lambda s: (s[0], s[1], s[2][:4] + ((1, 10, float("nan"), 1, 0.1, 0.1),) + s[2][5:]), "out of range"),
    (lambda s: (s[0], s[1], (Kavrel.Mass(),) + s[2][1:]), "mass"),
])
def test_body_states_refused(world, alter, message):
    source = state_scene.body(world, (1, 2, 3))
    target = Kavrel.Body(world)
    before = body_state(target)
    with pytest.raises(ValueError, match=message):
        target.__setstate__(alter(source.__reduce__()[2]))
    assert body_state(target) == before


def test_joint_placements_refused(registry):
    scene = state_scene.build(1)
    hinge = scene["joints"][1]
    state = hinge.__reduce__()[2]
    name, args, kwargs, poses = state[1][1]
    bad_pose = poses[:1] + (b"\0" * len(poses[1]),) + poses[2:]
    fresh = Kavrel.HingeJoint(scene["world"])
    for placements, message in [
        ([("setParam", args, kwargs, poses)], "a placement"),
        ([(name, args, kwargs, bad_pose)], "not of unit length"),
        ([(name, args, kwargs, poses[:3])], "poses"),
        ("x", "placements"),
    ]:
        with pytest.raises(ValueError, match=message):
            fresh.__setstate__(state[:1] + (placements,) + state[2:])
        assert fresh.getAnchor() == (0.0, 0.0, 0.0)


def test_mutated_pickles_load_or_are_refused(isolated):
    """Thousands of damaged pickles of a scene, loaded with Kavrel's classes
    only: each loads or raises; none ends the process."""
    out = isolated(f"""
        import sys; sys.path[:0] = [{HERE!r}, {os.path.join(HERE, '..', '..', 'fuzz')!r}]
        import io, pickle, state_scene, Kavrel
        from prelude import mutate, well_formed
        class KavrelOnly(pickle.Unpickler):
            def find_class(self, module, name):
                if module == "Kavrel":
                    return getattr(Kavrel, name)
                raise pickle.UnpicklingError(name)
        scene = state_scene.build(1)
        state_scene.run(scene, "quickStep", 5)
        good = pickle.dumps(scene)
        loaded = refused = 0
        for seed in range(2000):
            try:
                data = mutate(good, seed)
                well_formed(data)
                copy = KavrelOnly(io.BytesIO(data)).load()
                loaded += 1
                try:
                    if isinstance(copy, dict) and "world" in copy:
                        state_scene.run(copy, "quickStep" if seed % 2 else "step", 2)
                except Exception:
                    pass
            except Exception:
                refused += 1
        print(loaded, refused)
    """)
    loaded, refused = map(int, out.split())
    assert refused > 1000


# ---------------------------------------------------------------- newer kinds

def test_heightfields_and_hulls_come_back_as_made(registry):
    space = Kavrel.SimpleSpace()
    field = Kavrel.GeomHeightfield([[0, 1, 0.5], [1, 0, 0.25]], space, 2, 3, 1.5, -0.25, 0.75)
    hull = Kavrel.GeomConvex(state_scene.HULL, state_scene.HULL_PLANES, state_scene.HULL_POLYGONS, space)
    hull.setPosition((0.1, 0.2, 0.3))
    probe = Kavrel.GeomSphere(None, 0.4)
    for geom in (field, hull):
        again = kavrel_loads(pickle.dumps(geom))
        assert type(again) is type(geom) and again.__reduce__()[1][:-1] == geom.__reduce__()[1][:-1]
        found = [[c.getContactGeomParams()[:3] for c in Kavrel.collide(g, probe)] for g in (again, geom)]
        assert found[0] == found[1] != []
    assert field.__reduce__()[1] == ([(0.0, 1.0, 0.5), (1.0, 0.0, 0.25)], None, 2.0, 3.0, 1.5, -0.25, 0.75, False)
    wrapped = Kavrel.GeomHeightfield([[0, 1], [1, 0]], space, wrap=True)
    assert pickle.loads(pickle.dumps(wrapped)).__reduce__()[1][-1] is True


def test_materials_and_combine_rules_come_back(registry):
    template = Kavrel.Contact()
    template.setCombine(Kavrel.CombineGeometricMean, Kavrel.CombineMin)
    assert pickle.loads(pickle.dumps(template)).getCombine() == (Kavrel.CombineGeometricMean, Kavrel.CombineMin)
    material = Kavrel.Contact()
    material.setMode(Kavrel.ContactSlip1 | Kavrel.ContactApprox1 | Kavrel.ContactSoftERP)
    material.setMu(0.7)
    material.setSlip1(0.01)
    geom = Kavrel.GeomSphere(None, 1)
    geom.setMaterial(material)
    kept = pickle.loads(pickle.dumps(geom)).__reduce__()[2][-1]
    assert (kept.getMode(), kept.getMu(), kept.getSlip1()) == (material.getMode(), 0.7, 0.01)
    geom.setMaterial(None)
    assert pickle.loads(pickle.dumps(geom)).__reduce__()[2][-1] is None


@pytest.mark.parametrize("make, alter, message", [
    (Kavrel.Contact, lambda s: s[:7] + ((9, 0),), "combine rules of a contact are out of range"),
    (Kavrel.Contact, lambda s: s[:7] + ((0,),), "two ints"),
    (lambda: Kavrel.GeomSphere(None, 1), lambda s: s[:9] + (Kavrel.Mass(),), "must be a Kavrel.Contact"),
    (lambda: Kavrel.GeomSphere(None, 1), lambda s: s[:9] + (negative_friction(),), "friction must not be negative"),
])
def test_material_states_refused(registry, make, alter, message):
    obj = make()
    before = obj.__reduce__()
    with pytest.raises(ValueError, match=message):
        obj.__setstate__(alter(obj.__reduce__()[2]))
    assert repr(obj.__reduce__()) == repr(before)


def negative_friction():
    contact = Kavrel.Contact()
    contact.setMu(-1)
    return contact


def test_a_plane_2d_joint_keeps_its_last_parameters_only(world):
    joint = Kavrel.Plane2DJoint(world)
    joint.attach(Kavrel.Body(world), None)
    for i in range(200):
        joint.setXParam(Kavrel.ParamVel, i)
        joint.setYParam(Kavrel.ParamFMax, 1)
    placements = joint.__reduce__()[2][1]
    assert [(name, args) for name, args, _, _ in placements][1:] == [
        ("setXParam", (Kavrel.ParamVel, 199)), ("setYParam", (Kavrel.ParamFMax, 1))]
    pickle.dumps(joint)


# ---------------------------------------------------------------- records of placing calls

def pose(body):
    """A body's pose as a record keeps it: position, quaternion, rotation in rows of 4."""
    r = body.getRotation()
    return struct.pack("19d", *body.getPosition(), *body.getQuaternion(), *r[0:3], 0.0, *r[3:6], 0.0, *r[6:9], 0.0)


def test_the_record_pickles_in_the_format_of_older_pickles(world):
    first, second = state_scene.body(world, (0, 0, 1)), state_scene.body(world, (1, 2, 3))
    first.setQuaternion((0.9, 0.1, 0.3, 0.2))
    joint = Kavrel.HingeJoint(world)
    joint.attach(first, second)
    joint.setAxis(axis=[0, 1, 0.5])
    joint.attach(second, None)
    assert joint.__reduce__()[2][1] == [
        ("attach", (first, second), None, (first, pose(first), second, pose(second))),
        ("setAxis", (), {"axis": (0, 1, 0.5)}, (first, pose(first), second, pose(second))),
        ("attach", (second, None), None, (second, pose(second), None, None)),
    ]


def types_of(value):
    return tuple(map(type, value)) if isinstance(value, tuple) else type(value)


@pytest.mark.parametrize("axis, kept", [
    ((0, 1, 0), (0, 1, 0)),
    ([0.5, 1, 0], (0.5, 1, 0)),
    ((2**70, 1, 0), (2**70, 1, 0)),
    ((True, 0, 0), (True, 0, 0)),
    (range(3), (0, 1, 2)),
    (array.array("d", [0, 1, 0]), (0.0, 1.0, 0.0)),
], ids=["ints", "list", "big int", "bool", "range", "array"])
def test_numbers_keep_their_type_through_a_round_trip(world, axis, kept):
    """Ints stay ints, other numbers floats, sequences tuples; the pickle of
    the copy is the original's, byte for byte."""
    joint = Kavrel.HingeJoint(world)
    joint.attach(Kavrel.Body(world), None)
    joint.setAxis(axis)
    joint.setParam(Kavrel.ParamLoStop, -1)
    again = pickle.loads(pickle.dumps(joint))
    for j in (joint, again):
        _, args, _, _ = j.__reduce__()[2][1][1]
        assert args == (kept,) and types_of(args[0]) == types_of(kept)
    assert pickle.dumps(again) == pickle.dumps(joint)


class Marked(float):
    """A number that can refer back to the joint it was given to."""


def tied_through_record(world, how):
    """A joint whose record alone holds an object that refers back to it."""
    joint = Kavrel.DBallJoint(world)
    held = Kavrel.Body(world)
    if how == "argument":
        joint.attach(held, None)
    elif how == "keyword":
        joint.attach(Body1=held, Body2=None)
    else:
        held = Marked(2.0)
        joint.setDistance(held)
    joint.attach(None, None)
    held.joint = joint
    held.mark = Marked()
    return weakref.ref(held.mark)


@pytest.mark.parametrize("how", ["argument", "keyword", "number"])
def test_a_cycle_through_a_record_is_collected(world, how):
    mark = tied_through_record(world, how)
    gc.collect()
    assert mark() is None


def test_placing_again_while_a_call_is_recorded(isolated):
    """Reading a sequence's items, and comparing a plane-2D joint's
    parameters, run Python code that places the joint again while its
    record is being written: the calls are kept in the order they ended."""
    out = isolated("""
        import pickle
        w = Kavrel.World(); b = Kavrel.Body(w)
        hinge = Kavrel.HingeJoint(w)
        hinge.attach(b, None)
        class Item(float):
            def __float__(self):
                hinge.setAnchor((1, 2, 3))
                return float.__float__(self)
        class Axis:
            def __len__(self): return 3
            def __getitem__(self, i):
                if i >= 3: raise IndexError
                hinge.attach(b, None)
                return Item(i == 1)
        hinge.setAxis(Axis())
        plane = Kavrel.Plane2DJoint(w)
        plane.attach(b, None)
        class Param(int):
            busy = False
            def __eq__(self, other):
                if not Param.busy:
                    Param.busy = True
                    plane.setXParam(Kavrel.ParamFMax, 1.0)
                    plane.attach(b, None)
                    Param.busy = False
                return int(self) == other
            __hash__ = int.__hash__
        for i in range(3):
            plane.setXParam(Param(Kavrel.ParamVel), i)
        for joint in (hinge, plane):
            print(" ".join(name for name, *_ in joint.__reduce__()[2][1]))
            print(type(pickle.loads(pickle.dumps(joint))).__name__)
    """)
    assert out.splitlines() == [
        " ".join(["attach"] * 7 + ["setAnchor"] * 3 + ["setAxis"]), "HingeJoint",
        " ".join(["attach"] * 6 + ["setXParam"] * 2 + ["attach"]), "Plane2DJoint"]


def gear(scene, mode):
    return next(j for j in scene["joints"] if isinstance(j, Kavrel.TransmissionJoint) and j.getMode() == mode)


def put(data, at, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, at, value)
    return bytes(data)


# A wheel state: a flag word, then the first axis (3 reals), the two frames
# (9 each), the phases, the radii, the ratio and the contact points.
REAL = [8 + 8 * i for i in range(32)]
WHEEL_STATES = [
    (Kavrel.TransmissionParallelAxes, 0, "<Q", 2, "unknown flags"),
    (Kavrel.TransmissionParallelAxes, REAL[21], "<d", math.nan, "not finite"),
    (Kavrel.TransmissionChainDrive, REAL[1], "<d", 0.5, "axis not of unit length"),
    (Kavrel.TransmissionIntersectingAxes, REAL[3], "<d", 0.5, "frame that is not one"),
    (Kavrel.TransmissionChainDrive, REAL[16], "<d", 0.999, "frame that is not one"),
    (Kavrel.TransmissionParallelAxes, REAL[22], "<d", 1e13, "phase out of range"),
    (Kavrel.TransmissionChainDrive, REAL[21], "<d", 1e8, "phase out of range"),
    (Kavrel.TransmissionParallelAxes, REAL[25], "<d", -2.0, "ratio that is not positive"),
]


@pytest.mark.parametrize("mode, at, fmt, value, message", WHEEL_STATES)
def test_crafted_wheel_states_are_refused(registry, mode, at, fmt, value, message):
    """In a pickle and in a snapshot alike, before anything changes."""
    scene = state_scene.build(1)
    state_scene.run(scene, "quickStep", 10)
    joint, world = gear(scene, mode), scene["world"]
    state = joint.__reduce__()[2]
    backlash, wheels = state[6]
    snapshot = world.saveState()
    start = snapshot.index(wheels)
    with pytest.raises(ValueError, match="the pickled joint 0 has a transmission's wheel state .*" + message):
        joint.__setstate__(state[:6] + ((backlash, put(wheels, at, fmt, value)),))
    with pytest.raises(ValueError, match="joint of the snapshot [0-9]+ has a transmission's wheel state .*" + message):
        world.restoreState(put(snapshot, start + at, fmt, value))
    assert joint.__reduce__()[2][1:] == state[1:] and world.saveState() == snapshot
    for item in [None, (backlash,), (math.inf, wheels), (backlash, wheels[:-1])]:
        with pytest.raises(ValueError, match="backlash and wheels|a transmission's wheels"):
            joint.__setstate__(state[:6] + (item,))
    with pytest.raises(ValueError, match="a transmission's wheels"):
        scene["joints"][0].__setstate__(scene["joints"][0].__reduce__()[2][:6] + ((backlash, wheels),))


def test_a_batch_pickles_as_what_made_it(registry):
    def pile(seed):
        world = Kavrel.World()
        world.setGravity((0, 0, -9.81))
        space = Kavrel.Space(1)
        Kavrel.GeomPlane(space, (0, 0, 1), 0)
        bodies = [state_scene.body(world, (0.01 * seed, 0.02 * i, 0.3 + 0.45 * i)) for i in range(3)]
        for b in bodies:
            Kavrel.GeomSphere(space, 0.2).setBody(b)
        return world, bodies, space, Kavrel.JointGroup()

    piles = [pile(seed) for seed in range(3)]
    contact = Kavrel.Contact()
    contact.setMode(Kavrel.ContactBounce | Kavrel.ContactSlip2)
    contact.setMu(0.6)
    contact.setSlip2(0.02)
    batch = Kavrel.WorldBatch(*[[p[k] for p in piles] for k in range(4)], contact, 4)
    batch.step(0.01, 5)
    for copied in (copy.deepcopy(batch), kavrel_loads(pickle.dumps(batch))):
        assert copied.__reduce__()[1][4].getSlip2() == 0.02 and copied.__reduce__()[1][5] == 4
        before = batch.getState()
        assert bytes(copied.getState()) == bytes(before)
        copied.step(0.01, 30)
        batch.step(0.01, 30)
        assert bytes(copied.getState()) == bytes(batch.getState())
        batch.setState(before)
    world = Kavrel.World()
    plain = Kavrel.WorldBatch([world], [[state_scene.body(world, (0, 0, 0))]])
    assert copy.copy(plain).__reduce__()[1][2:5] == (None, None, None)

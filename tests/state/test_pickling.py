"""Pickling and copying: a scene with every joint and geom kind continues
with the same bits after a round trip, in this process and in another;
references between objects survive; what cannot be rebuilt is refused, and
states that are not a pickle's are refused, changing nothing."""

import copy
import io
import os
import pickle

import pytest

import Kavrel
import state_scene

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


@pytest.fixture(params=[(0, False), (1, False), (1, True)], ids=["simple", "hash", "native"])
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
    with pytest.raises(ValueError, match="a geom is in one space only"):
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
    (Kavrel.Mass, lambda s: ((2,) + s[0][1:], s[1]), "another format or engine"),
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
        from prelude import mutate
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
                copy = KavrelOnly(io.BytesIO(mutate(good, seed))).load()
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

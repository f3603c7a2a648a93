"""World snapshots and the seed: bit-identical continuation with both
steppers, in the same world and in a fresh one built the same way (also in
another process), and snapshots refused, changing nothing."""

import struct

import pytest

import Kavrel
import state_scene
from state_scene import KINDS, KIND_IDS

STEPPERS = ["step", "quickStep"]


@pytest.fixture(params=KINDS, ids=KIND_IDS)
def scene(request, registry):
    space_type, native = request.param
    s = state_scene.build(space_type)
    s["native"] = native
    return s


def rebuilt(scene, **options):
    fresh = state_scene.build(scene["space_type"], **options)
    fresh["native"] = scene["native"]
    return fresh


@pytest.mark.parametrize("stepper", STEPPERS)
def test_the_same_world_continues_with_the_same_bits(scene, stepper):
    state_scene.run(scene, stepper, 40)
    saved = scene["world"].saveState()
    first = state_scene.run(scene, stepper, 80)
    scene["world"].restoreState(saved)
    assert state_scene.run(scene, stepper, 80) == first


@pytest.mark.parametrize("stepper", STEPPERS)
def test_a_fresh_world_continues_with_the_same_bits(scene, stepper):
    state_scene.run(scene, stepper, 40)
    saved = scene["world"].saveState()
    first = state_scene.run(scene, stepper, 80)
    fresh = rebuilt(scene)
    fresh["world"].restoreState(saved)
    assert state_scene.run(fresh, stepper, 80) == first
    assert fresh["world"].saveState() == scene["world"].saveState()


def test_another_process_continues_with_the_same_bits(isolated, tmp_path):
    scene = state_scene.build(1)
    state_scene.run(scene, "quickStep", 30)
    (tmp_path / "saved").write_bytes(scene["world"].saveState())
    expected = repr(state_scene.run(scene, "quickStep", 60))
    out = isolated(f"""
        import sys; sys.path.insert(0, {str(__import__('os').path.dirname(__file__))!r})
        import pathlib, state_scene
        scene = state_scene.build(1)
        scene["world"].restoreState(pathlib.Path({str(tmp_path / 'saved')!r}).read_bytes())
        print(repr(state_scene.run(scene, "quickStep", 60)))
    """)
    assert out.strip() == expected


def resting_boxes():
    """Boxes dropped onto a plane, which fall asleep once they rest."""
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setAutoDisableFlag(True)
    world.setAutoDisableSteps(10)
    world.setAutoDisableTime(0.05)
    world.setAutoDisableLinearThreshold(0.2)
    world.setAutoDisableAngularThreshold(0.2)
    space = Kavrel.Space(0)
    geoms = [Kavrel.GeomPlane(space, (0, 0, 1), 0)]
    bodies = []
    for i in range(3):
        b = state_scene.body(world, (i, 0, 0.16 + 0.02 * i))
        geoms.append(Kavrel.GeomBox(space, (0.3, 0.3, 0.3)))
        geoms[-1].setBody(b)
        bodies.append(b)
    surface = Kavrel.Contact()
    surface.setMu(1.0)
    return dict(world=world, space=space, bodies=bodies, joints=[], geoms=geoms, surface=surface,
                group=Kavrel.JointGroup(), native=True)


def test_auto_disable_counters_carry_over(registry):
    """Bodies part way through their idle steps fall asleep at the same step
    after a restore as they did before."""
    def settle(scene):
        asleep = []
        for _ in range(40):
            state_scene.frame(scene, "quickStep")
            asleep.append([b.isEnabled() for b in scene["bodies"]])
        return asleep, state_scene.state(scene)

    scene = resting_boxes()
    for _ in range(12):
        state_scene.frame(scene, "quickStep")
    saved = scene["world"].saveState()
    first = settle(scene)
    assert first[0][0] == [True] * 3 and first[0][-1] == [False] * 3, "the bodies must fall asleep meanwhile"
    fresh = resting_boxes()
    fresh["world"].restoreState(saved)
    assert settle(fresh) == first


def test_the_seed_repeats_quick_steps(registry):
    runs = []
    for _ in range(2):
        Kavrel.RandSetSeed(12345)
        scene = state_scene.build(1)
        runs.append(state_scene.run(scene, "quickStep", 40))
    assert runs[0] == runs[1]
    assert runs[0][-1] == Kavrel.RandGetSeed() != 12345


@pytest.mark.parametrize("seed, error", [(-1, ValueError), (2**32, ValueError), (1.0, TypeError), ("1", TypeError)])
def test_seeds_refused(seed, error):
    before = Kavrel.RandGetSeed()
    with pytest.raises(error):
        Kavrel.RandSetSeed(seed)
    assert Kavrel.RandGetSeed() == before
    Kavrel.RandSetSeed(2**32 - 1)
    assert Kavrel.RandGetSeed() == 2**32 - 1
    Kavrel.RandSetSeed(before)


# ---------------------------------------------------------------- refusals

HEADER = 8 + 2 + 2 + 1 + len("0.16.2") + 1
COUNTS = HEADER + 4  # after the seed: bodies, joints, native contacts
FIRST_BODY = COUNTS + 12 + 4  # the counts padded to a word


def patched(data, at, fmt, value):
    data = bytearray(data)
    struct.pack_into(fmt, data, at, value)
    return bytes(data)


@pytest.fixture
def saved(registry):
    scene = state_scene.build(1)
    state_scene.run(scene, "quickStep", 5)
    return scene, scene["world"].saveState()


@pytest.mark.parametrize("alter, message", [
    (lambda s: s[:-1], "truncated"),
    (lambda s: s + b"\0", "1 bytes past its end"),
    (lambda s: b"", "does not start as one does"),
    (lambda s: b"KVRLSNAQ" + s[8:], "does not start as one does"),
    (lambda s: patched(s, 8, "<H", 99), "format version 99; this Kavrel reads version 2"),
    (lambda s: patched(s, 10, "<H", 0x0201), "another byte order"),
    (lambda s: s[:13] + b"0.16.3" + s[19:], "another engine version"),
    (lambda s: patched(s, COUNTS, "<I", 2**32 - 1), "it has 4294967295 bodies"),
    (lambda s: patched(s, COUNTS + 4, "<I", 7), "7 joints"),
    (lambda s: patched(s, FIRST_BODY, "<d", float("nan")), "body 0 of the snapshot has a value that is not finite"),
    (lambda s: patched(s, FIRST_BODY + 8 * 3, "<d", 0.0), "not of unit length"),
    (lambda s: patched(s, FIRST_BODY + 8 * 7, "<d", 0.5), "not its quaternion's"),
    (lambda s: patched(s, FIRST_BODY + 8 * 31, "<Q", 0x80), "unknown flags"),
    (lambda s: patched(s, FIRST_BODY + 8 * 31, "<Q", 3), "auto-disable flag of body 0 does not match"),
])
def test_hostile_snapshots_are_refused_and_change_nothing(saved, alter, message):
    scene, data = saved
    before = state_scene.state(scene), scene["world"].saveState()
    with pytest.raises(ValueError, match=message):
        scene["world"].restoreState(alter(data))
    assert (state_scene.state(scene), scene["world"].saveState()) == before


def test_another_world_shape_is_refused(saved):
    scene, data = saved
    for change in (lambda s: s.update(extra=Kavrel.Body(s["world"])),
                   lambda s: s["joints"][0].attach(s["bodies"][2], s["bodies"][1]),
                   lambda s: s["joints"][3].setFeedback(True)):
        other = state_scene.build(1)
        change(other)
        before = other["world"].saveState()
        with pytest.raises(ValueError, match="of another world"):
            other["world"].restoreState(data)
        assert other["world"].saveState() == before


@pytest.mark.parametrize("value, error", [(None, TypeError), ("text", TypeError), (bytearray(3), ValueError),
                                          (memoryview(b"KVRLSNAP"), ValueError)])
def test_what_restore_takes(world, value, error):
    with pytest.raises(error):
        world.restoreState(value)
    world.restoreState(bytearray(world.saveState()))
    world.restoreState(memoryview(world.saveState()))


def test_mutated_snapshots_restore_or_are_refused(isolated):
    """Thousands of damaged snapshots of a scene: each is put back whole or
    refused with ValueError leaving the world as it was; none ends the
    process or makes the next steps fail."""
    out = isolated(f"""
        import sys; sys.path[:0] = [{str(__import__('os').path.dirname(__file__))!r},
                                    {str(__import__('os').path.join(__import__('os').path.dirname(__file__), '..', '..', 'fuzz'))!r}]
        import state_scene
        from prelude import mutate
        scene = state_scene.build(1)
        state_scene.run(scene, "quickStep", 20)
        world = scene["world"]
        good = world.saveState()
        taken = refused = 0
        for seed in range(3000):
            before = world.saveState()
            try:
                world.restoreState(mutate(good, seed))
                taken += 1
            except ValueError:
                assert world.saveState() == before
                refused += 1
            try:
                state_scene.frame(scene, "quickStep" if seed % 2 else "step")
            except ValueError:  # a step refused (a spin too fast, say) is fine
                scene["group"].empty()
            world.restoreState(good)
        print(taken, refused)
    """)
    taken, refused = map(int, out.split())
    assert refused > 2000 and taken > 0


def test_a_snapshot_restored_again_is_checked_against_the_world(saved):
    """The values of a bytes snapshot are checked once; what depends on the
    world, every time; bytes that can change, whole every time."""
    scene, data = saved
    world = scene["world"]
    world.restoreState(data)
    world.restoreState(data)
    sleepy = state_scene.build(1, auto_disable=True)
    before = sleepy["world"].saveState()
    with pytest.raises(ValueError, match="the auto-disable flag of body"):
        sleepy["world"].restoreState(data)
    assert sleepy["world"].saveState() == before
    mutable = bytearray(data)
    world.restoreState(mutable)
    struct.pack_into("<d", mutable, FIRST_BODY, float("nan"))
    before = world.saveState()
    with pytest.raises(ValueError, match="not finite"):
        world.restoreState(mutable)
    assert world.saveState() == before


def test_a_body_of_many_geoms_saves_and_restores(isolated):
    # The lookup of geoms and spaces was sized for the bodies alone: with
    # sixteen keys and more it searched for ever.
    out = isolated("""
        K = Kavrel
        w = K.World(); top = K.SimpleSpace(); inner = K.HashSpace(top)
        b = K.Body(w)
        for i in range(40):
            g = K.GeomSphere(top if i % 2 else inner, 0.1); g.setBody(b)
        saved = w.saveState()
        b.setPosition((1, 2, 3))
        w.restoreState(saved)
        print(b.getPosition(), w.saveState() == saved)
    """)
    assert out.split("\n")[0] == "(0.0, 0.0, 0.0) True"

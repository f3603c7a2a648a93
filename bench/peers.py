"""Two piles of 216 spheres in Kavrel beside the engines Python users pick
today, pybullet and MuJoCo, and beside the engine's own C++ loop
(bench/pile.cpp), all on one thread:

  bin   216 spheres of radius 0.05 (density 1000) dropped in a 6 x 6 x 6
        block, slightly sheared, into a square bin 0.9 m wide; 2000 steps
        of 1 ms from the drop.
  666   the 666 test as the benchmark literature defines it: 216 spheres of
        radius 0.1 and 10 kg in a 6 x 6 x 6 lattice of 0.21 m spacing with a
        small jitter, over a ground plane only; 1000 steps of 1 ms timed
        after 200 warm-up steps.

Both are frictionless and inelastic, under gravity, stepped by 1 ms.  Every
peer runs at its defaults but for what makes the physics match (MuJoCo:
condim 1; pybullet: no damping, no friction, no restitution), and every
solver it offers for such a scene is a row of its own: MuJoCo's Newton (its
default), PGS and CG; pybullet's multibodies (its default) and its maximal
coordinates.  Kavrel runs the native pass (Space.makeContactJoints,
quickStep, empty()) with the settings of a usual pile, and with the recipe
of docs/many.rst for the 666 test.

Each run is a process of its own, the rows in turn, ROUNDS times
(the machine is shared); every row prints its best and median steps per
second, the contacts of a step (sampled every 100 steps, outside the timed
stretches), where the pile ends: the mean and highest centre, the deepest
penetration into the ground (and the walls) and between two spheres; and
with valgrind, the instructions a step of Kavrel and of the C++ loop.  Ends
with `name: value` lines of the medians and their ratios.

pybullet and MuJoCo are not dependencies of the module: `./dev peers` makes
this benchmark's own environment (.venv/peers; pybullet ships wheels for
CPython 3.11 only), installs both and numpy there with Kavrel from this
checkout, and runs it.  `python bench/peers.py 666` runs one scene.
"""

import json
import math
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import sysconfig
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "bench-pile-" + sysconfig.get_config_var("SOABI"))
ROUNDS = 5
DT = 0.001
CHUNK = 100  # steps timed at a stretch; the contacts are counted between


def bin_start():
    side, spacing = 6, 0.12
    offset = (side - 1) * spacing / 2
    for i in range(side):
        for j in range(side):
            for k in range(side):
                # A slight shear, so that the layers do not stack exactly.
                yield (i * spacing - offset + 0.01 * k, j * spacing - offset + 0.005 * k, 0.3 + k * spacing)


def lattice_start():
    jitter = random.Random(666)
    for i in range(6):
        for j in range(6):
            for k in range(6):
                yield ((i - 2.5) * 0.21 + jitter.uniform(-0.002, 0.002),
                       (j - 2.5) * 0.21 + jitter.uniform(-0.002, 0.002),
                       0.105 + 0.21 * k + jitter.uniform(-0.002, 0.002))


SCENES = {
    "bin": dict(radius=0.05, density=1000.0, walls=0.45, warmup=0, steps=2000, start=list(bin_start())),
    "666": dict(radius=0.1, density=10 / (4 / 3 * math.pi * 0.1 ** 3), walls=0, warmup=200, steps=1000,
                start=list(lattice_start())),
}
for _scene in SCENES.values():
    _scene["mass"] = _scene["density"] * 4 / 3 * math.pi * _scene["radius"] ** 3

# The world of a usual pile, in Kavrel and in the C++ loop.
KAVREL_WORLD = dict(erp=0.2, cfm=1e-5, layer=0.001, iterations=20, contacts=4, space="hash")
# The recipe for a pile of a few hundred (docs/many.rst): the simple space,
# whose all-pairs test costs less than filing the geoms in the hash space's
# cells, and 10 iterations of the quick step.
KAVREL_RECIPE = dict(KAVREL_WORLD, space="simple", iterations=10)


def kavrel_pile(scene, settings=KAVREL_WORLD):
    import Kavrel

    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setERP(settings["erp"])
    world.setCFM(settings["cfm"])
    world.setContactSurfaceLayer(settings["layer"])
    world.setQuickStepNumIterations(settings["iterations"])
    space = Kavrel.Space(0 if settings["space"] == "simple" else 1)
    Kavrel.GeomPlane(space, (0, 0, 1), 0)
    if scene["walls"]:
        for normal in ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0)):
            Kavrel.GeomPlane(space, normal, -scene["walls"])
    bodies = []
    for position in scene["start"]:
        body = Kavrel.Body(world)
        mass = Kavrel.Mass()
        mass.setSphere(scene["density"], scene["radius"])
        body.setMass(mass)
        Kavrel.GeomSphere(space, scene["radius"]).setBody(body)
        body.setPosition(position)
        bodies.append(body)
    contacts = Kavrel.JointGroup()
    surface = Kavrel.Contact()
    surface.setMode(0)  # no friction directions, no bounce
    surface.setMu(0)
    made = [0]
    most = settings["contacts"]

    def step():
        made[0] = space.makeContactJoints(world, contacts, surface, most)
        world.quickStep(DT)
        contacts.empty()

    return step, lambda: made[0], lambda: world.getPositions(bodies)


def kavrel_recipe(scene):
    return kavrel_pile(scene, KAVREL_RECIPE)


def pybullet_pile(scene, maximal=False):
    import pybullet as p

    client = p.connect(p.DIRECT)
    options = dict(physicsClientId=client)
    p.setGravity(0, 0, -9.81, **options)
    p.setTimeStep(DT, **options)
    statics = [p.createMultiBody(0, p.createCollisionShape(p.GEOM_PLANE, **options), **options)]
    half = scene["walls"]
    if half:
        wall = p.createCollisionShape(p.GEOM_BOX, halfExtents=[0.05, half + 0.1, 0.5], **options)
        statics += [p.createMultiBody(0, wall, basePosition=[sx * (half + 0.05), 0, 0.5], **options)
                    for sx in (1, -1)]
        statics += [p.createMultiBody(0, wall, basePosition=[0, sy * (half + 0.05), 0.5],
                                      baseOrientation=p.getQuaternionFromEuler([0, 0, math.pi / 2]), **options)
                    for sy in (1, -1)]
    sphere = p.createCollisionShape(p.GEOM_SPHERE, radius=scene["radius"], **options)
    bodies = [p.createMultiBody(scene["mass"], sphere, basePosition=list(position),
                                useMaximalCoordinates=maximal, **options)
              for position in scene["start"]]
    for body in statics + bodies:
        p.changeDynamics(body, -1, lateralFriction=0, spinningFriction=0, rollingFriction=0, restitution=0,
                         linearDamping=0, angularDamping=0, **options)

    def step():
        p.stepSimulation(**options)

    def contacts():
        return len(p.getContactPoints(**options))

    def positions():
        return [p.getBasePositionAndOrientation(b, **options)[0] for b in bodies]

    return step, contacts, positions


def pybullet_maximal(scene):
    return pybullet_pile(scene, maximal=True)


def mujoco_pile(scene, solver=None):
    import mujoco

    half = scene["walls"]
    walls = "".join(
        f'<geom type="box" size="{sx} {sy} 0.5" pos="{px} {py} 0.5"/>'
        for sx, sy, px, py in ((0.05, half + 0.1, half + 0.05, 0), (0.05, half + 0.1, -half - 0.05, 0),
                               (half + 0.1, 0.05, 0, half + 0.05), (half + 0.1, 0.05, 0, -half - 0.05))) if half else ""
    spheres = "".join(
        f'<body pos="{x!r} {y!r} {z!r}"><freejoint/><geom type="sphere" size="{scene["radius"]}"/></body>'
        for x, y, z in scene["start"])
    chosen = f' solver="{solver}"' if solver else ""
    # condim 1: frictionless contacts; the default soft contacts are
    # critically damped, so inelastic.
    xml = f"""<mujoco>
      <option timestep="{DT}"{chosen}/>
      <default><geom condim="1" mass="{scene["mass"]!r}"/></default>
      <worldbody><geom type="plane" size="0 0 1"/>{walls}{spheres}</worldbody>
    </mujoco>"""
    model = mujoco.MjModel.from_xml_string(xml)
    data = mujoco.MjData(model)

    def step():
        mujoco.mj_step(model, data)

    return step, lambda: data.ncon, lambda: [tuple(data.xpos[i]) for i in range(1, model.nbody)]


ROWS = {
    "Kavrel": kavrel_pile,
    "Kavrel, recipe": kavrel_recipe,
    "engine, C++ loop": None,  # bench/pile.cpp
    "MuJoCo Newton (default)": mujoco_pile,
    "MuJoCo PGS": lambda scene: mujoco_pile(scene, "PGS"),
    "MuJoCo CG": lambda scene: mujoco_pile(scene, "CG"),
    "pybullet": pybullet_pile,
    "pybullet, maximal coordinates": pybullet_maximal,
}


def run_in_process(scene_name, row):
    scene = SCENES[scene_name]
    step, contacts, positions = ROWS[row](scene)
    for _ in range(scene["warmup"]):
        step()
    clock = time.perf_counter
    elapsed, counted = 0.0, []
    for done in range(0, scene["steps"], CHUNK):
        t0 = clock()
        for _ in range(min(CHUNK, scene["steps"] - done)):
            step()
        elapsed += clock() - t0
        counted.append(contacts())
    return {"rate": scene["steps"] / elapsed if elapsed else 0.0, "contacts": statistics.mean(counted or [0]),
            "positions": [list(map(float, p)) for p in positions()]}


def build_twin():
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", BUILD, "--target", "pile_bench"], check=True, capture_output=True)
    return os.path.join(BUILD, "pile_bench")


def twin_arguments(scene, settings=KAVREL_WORLD):
    given = dict(settings, radius=scene["radius"], density=scene["density"], walls=scene["walls"],
                 warmup=scene["warmup"], steps=scene["steps"])
    return [f"{key}={value if isinstance(value, str) else repr(value)}" for key, value in given.items()]


def run_twin(twin, scene_name, settings=KAVREL_WORLD):
    scene = SCENES[scene_name]
    start = "".join(f"{x!r} {y!r} {z!r}\n" for x, y, z in scene["start"])
    out = subprocess.run([twin, *twin_arguments(scene, settings)], input=start, capture_output=True, text=True,
                         check=True).stdout.splitlines()
    return {"rate": float(out[0].split()[1]), "contacts": float(out[1].split()[1]),
            "positions": [[float(v) for v in line.split()] for line in out[2:]]}


def run(twin, scene_name, row):
    if ROWS[row] is None:
        return run_twin(twin, scene_name)
    out = subprocess.run([sys.executable, __file__, "--one", scene_name, row], capture_output=True, text=True,
                         check=True).stdout
    return json.loads(out.splitlines()[-1])


def instructions(command, **options):
    """Instructions executed by `command`, counted by callgrind: the same on a
    loaded machine as on an idle one."""
    out = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", *command],
                         capture_output=True, text=True, check=True, **options).stderr
    return int(re.search(r"Collected : (\d+)", out).group(1))


def step_instructions(twin, scene_name, steps=100):
    """Instructions a step of Kavrel's row and of the C++ loop, each the
    difference of a run of the warm-up and `steps` more and one of the
    warm-up alone."""
    scene = SCENES[scene_name]
    start = "".join(f"{x!r} {y!r} {z!r}\n" for x, y, z in scene["start"])
    counts = []
    for n in (steps, 0):
        code = (f"import sys; sys.path.insert(0, {HERE!r}); import peers; "
                f"peers.SCENES[{scene_name!r}]['steps'] = {n}; peers.run_in_process({scene_name!r}, 'Kavrel')")
        ours = instructions([sys.executable, "-c", code])
        theirs = instructions([twin, *twin_arguments(dict(scene, steps=n))], input=start)
        counts.append((ours, theirs))
    (ours, theirs), (ours0, theirs0) = counts
    return (ours - ours0) / steps, (theirs - theirs0) / steps


def where_it_ends(scene, positions):
    """Mean and highest centre, deepest penetration into the ground or the
    walls and between two spheres (negative: none touch), in metres."""
    import numpy as np

    p = np.array(positions)
    r = scene["radius"]
    into_statics = r - p[:, 2]
    if scene["walls"]:
        into_statics = np.maximum(into_statics, np.abs(p[:, :2]).max(axis=1) + r - scene["walls"])
    gaps = np.linalg.norm(p[:, None, :] - p[None, :, :], axis=2)
    gaps[np.diag_indices(len(p))] = np.inf
    return {"mean": float(p[:, 2].mean()), "top": float(p[:, 2].max()), "statics": float(into_statics.max()),
            "pairs": float(2 * r - gaps.min())}


def main():
    chosen = [name for name in sys.argv[1:] if name in SCENES] or list(SCENES)
    twin = build_twin()
    print(f"Python {sys.version.split()[0]}, one thread each; every row {ROUNDS} runs, each in a process of its "
          "own, the rows in turn")
    results = {(s, row): [] for s in chosen for row in ROWS}
    for _ in range(ROUNDS):
        for s in chosen:
            for row in ROWS:
                results[s, row].append(run(twin, s, row))
    lines = []
    for s in chosen:
        scene = SCENES[s]
        print(f"\n{s}: {len(scene['start'])} spheres, {scene['steps']} steps of 1 ms timed"
              + (f" after {scene['warmup']} warm-up steps" if scene["warmup"] else ""))
        print(f"  {'':30s} {'best':>7s} {'median':>7s} {'contacts':>8s} {'mean z':>7s} {'top z':>7s} "
              f"{'ground' + ('/walls' if scene['walls'] else ''):>12s} {'sphere':>7s}")
        print(f"  {'':30s} {'steps/s':>7s} {'steps/s':>7s} {'a step':>8s} {'(m)':>7s} {'(m)':>7s} "
              f"{'depth (mm)':>12s} {'(mm)':>7s}")
        medians = {}
        for row in ROWS:
            runs = results[s, row]
            rates = [r["rate"] for r in runs]
            medians[row] = statistics.median(rates)
            end = where_it_ends(scene, runs[0]["positions"])
            print(f"  {row:30s} {max(rates):7.0f} {medians[row]:7.0f} {runs[0]['contacts']:8.1f} "
                  f"{end['mean']:7.4f} {end['top']:7.4f} {end['statics'] * 1e3:12.2f} {end['pairs'] * 1e3:7.2f}")
        same = results[s, "Kavrel"][0]["positions"] == results[s, "engine, C++ loop"][0]["positions"]
        print(f"  Kavrel ends in the C++ loop's state to the bit: {same}")
        peers = [row for row in ROWS if not row.startswith(("Kavrel", "engine"))]
        if shutil.which("valgrind"):
            ours, theirs = step_instructions(twin, s)
            print(f"  instructions a step (callgrind): Kavrel {ours / 1e6:.3f} M, the C++ loop {theirs / 1e6:.3f} M")
            lines.append(f"{s} native/C++ instructions: {ours / theirs:.3f}")
        lines.append(f"{s} native/C++ time: {medians['engine, C++ loop'] / medians['Kavrel']:.3f}")
        lines.append(f"{s} same state as C++: {int(same)}")
        for row in ROWS:
            lines.append(f"{s} {row} steps/s: {medians[row]:.0f}")
        for row in peers:
            lines.append(f"{s} Kavrel/{row} speed: {medians['Kavrel'] / medians[row]:.2f}")
            lines.append(f"{s} Kavrel recipe/{row} speed: {medians['Kavrel, recipe'] / medians[row]:.2f}")
        for row in ("Kavrel", "Kavrel, recipe"):
            lines.append(f"{s} {row} ahead of every peer row: {int(all(medians[row] > medians[p] for p in peers))}")
    print()
    print("\n".join(lines))


if __name__ == "__main__":
    if sys.argv[1:2] == ["--one"]:
        print(json.dumps(run_in_process(sys.argv[2], sys.argv[3])))
    else:
        main()

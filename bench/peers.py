"""The 666 pile beside the engines Python users pick today: 216 spheres
(6 x 6 x 6) dropped into a square bin, frictionless and inelastic, stepped
by 1 ms for two seconds, in Kavrel through its native contact pass, in
pybullet and in MuJoCo, each with its usual settings for such a scene.
Prints the steps per second of each, where each pile ends, and the speed
ratios as `name: value` lines.

pybullet and MuJoCo are not dependencies of the module: `./dev peers` makes
this benchmark's own environment (.venv/peers; pybullet ships wheels for
CPython 3.11 only), installs both and numpy there with Kavrel from this
checkout, and runs it.
"""

import sys
import time

SIDE = 6
RADIUS = 0.05
SPACING = 0.12
HALF_WIDTH = 0.45  # of the bin
DT = 0.001
STEPS = 2000
DENSITY = 1000.0


def start_positions():
    offset = (SIDE - 1) * SPACING / 2
    for i in range(SIDE):
        for j in range(SIDE):
            for k in range(SIDE):
                # A slight shear, so that the layers do not stack exactly.
                yield (i * SPACING - offset + 0.01 * k, j * SPACING - offset + 0.005 * k, 0.3 + k * SPACING)


def kavrel_pile(space=None):
    import Kavrel

    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    world.setERP(0.2)
    world.setCFM(1e-5)
    world.setContactSurfaceLayer(0.001)
    space = Kavrel.Space(1) if space is None else space
    Kavrel.GeomPlane(space, (0, 0, 1), 0)
    for normal in ((1, 0, 0), (-1, 0, 0), (0, 1, 0), (0, -1, 0)):
        Kavrel.GeomPlane(space, normal, -HALF_WIDTH)
    bodies, geoms = [], []
    for position in start_positions():
        body = Kavrel.Body(world)
        mass = Kavrel.Mass()
        mass.setSphere(DENSITY, RADIUS)
        body.setMass(mass)
        geom = Kavrel.GeomSphere(space, RADIUS)
        geom.setBody(body)
        body.setPosition(position)
        bodies.append(body)
        geoms.append(geom)
    contacts = Kavrel.JointGroup()
    surface = Kavrel.Contact()
    surface.setMode(0)  # no friction directions, no bounce
    surface.setMu(0)

    def step():
        space.makeContactJoints(world, contacts, surface, 4)
        world.quickStep(DT)
        contacts.empty()

    return step, lambda: [tuple(p) for p in world.getPositions(bodies)]


def pybullet_pile():
    import pybullet as p

    client = p.connect(p.DIRECT)
    p.setGravity(0, 0, -9.81, physicsClientId=client)
    p.setTimeStep(DT, physicsClientId=client)
    plane = p.createCollisionShape(p.GEOM_PLANE, physicsClientId=client)
    floor = p.createMultiBody(0, plane, physicsClientId=client)
    wall = p.createCollisionShape(p.GEOM_BOX, halfExtents=[0.05, HALF_WIDTH + 0.1, 0.5], physicsClientId=client)
    walls = [p.createMultiBody(0, wall, basePosition=[sx * (HALF_WIDTH + 0.05), 0, 0.5], physicsClientId=client)
             for sx in (1, -1)]
    walls += [p.createMultiBody(0, wall, basePosition=[0, sy * (HALF_WIDTH + 0.05), 0.5],
                                baseOrientation=p.getQuaternionFromEuler([0, 0, 1.5707963267948966]),
                                physicsClientId=client) for sy in (1, -1)]
    sphere = p.createCollisionShape(p.GEOM_SPHERE, radius=RADIUS, physicsClientId=client)
    mass = DENSITY * 4 / 3 * 3.141592653589793 * RADIUS ** 3
    bodies = [p.createMultiBody(mass, sphere, basePosition=list(position), physicsClientId=client)
              for position in start_positions()]
    for body in [floor, *walls, *bodies]:
        p.changeDynamics(body, -1, lateralFriction=0, spinningFriction=0, rollingFriction=0, restitution=0,
                         physicsClientId=client)

    def step():
        p.stepSimulation(physicsClientId=client)

    def positions():
        return [p.getBasePositionAndOrientation(b, physicsClientId=client)[0] for b in bodies]

    return step, positions


def mujoco_pile():
    import mujoco

    walls = "".join(
        f'<geom type="box" size="{sx} {sy} 0.5" pos="{px} {py} 0.5"/>'
        for sx, sy, px, py in ((0.05, HALF_WIDTH + 0.1, HALF_WIDTH + 0.05, 0),
                               (0.05, HALF_WIDTH + 0.1, -HALF_WIDTH - 0.05, 0),
                               (HALF_WIDTH + 0.1, 0.05, 0, HALF_WIDTH + 0.05),
                               (HALF_WIDTH + 0.1, 0.05, 0, -HALF_WIDTH - 0.05)))
    spheres = "".join(
        f'<body pos="{x} {y} {z}"><freejoint/><geom type="sphere" size="{RADIUS}"/></body>'
        for x, y, z in start_positions())
    # condim 1: frictionless contacts; the default soft contacts are
    # critically damped, so inelastic.
    xml = f"""<mujoco>
      <option timestep="{DT}"/>
      <default><geom condim="1" density="{DENSITY}"/></default>
      <worldbody><geom type="plane" size="2 2 0.1"/>{walls}{spheres}</worldbody>
    </mujoco>"""
    model = mujoco.MjModel.from_xml_string(xml)
    data = mujoco.MjData(model)

    def step():
        mujoco.mj_step(model, data)

    def positions():
        return [tuple(data.xpos[i]) for i in range(1, model.nbody)]

    return step, positions


def run(make):
    step, positions = make()
    t0 = time.perf_counter()
    for _ in range(STEPS):
        step()
    elapsed = time.perf_counter() - t0
    final = positions()
    inside = all(abs(x) < HALF_WIDTH and abs(y) < HALF_WIDTH and RADIUS * 0.5 < z < 1.2 for x, y, z in final)
    mean_height = sum(z for _, _, z in final) / len(final)
    return STEPS / elapsed, inside, mean_height


def main():
    engines = {"Kavrel": kavrel_pile, "pybullet": pybullet_pile, "MuJoCo": mujoco_pile}
    print(f"Python {sys.version.split()[0]}: {SIDE ** 3} spheres, {STEPS} steps of {DT * 1e3:g} ms, "
          "the fastest of 3 runs each")
    results = {}
    for name, make in engines.items():
        best = max((run(make) for _ in range(3)), key=lambda r: r[0])
        results[name] = best
        rate, inside, height = best
        print(f"  {name:8s} {rate:8.0f} steps/s; every sphere in the bin: {inside}; mean height {height:.3f} m")
    print()
    for name, (rate, _, _) in results.items():
        print(f"{name} steps/s: {rate:.0f}")
    for peer in ("pybullet", "MuJoCo"):
        print(f"Kavrel/{peer} speed: {results['Kavrel'][0] / results[peer][0]:.2f}")


if __name__ == "__main__":
    main()

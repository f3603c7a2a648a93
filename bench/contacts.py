"""Reading a frame's contacts, as a foot sensor or a reward does: a pile of
spheres on a floor collided by the native pass, then the contacts read

- with Kavrel.getContacts into numpy arrays (points, normals, depths and
  the geoms as indices into a list), one call a frame;
- beside the Python way to the same numbers: Space.collide with a near
  callback that calls collide() and reads getContactGeomParams() of each
  contact.

The ratio is that of the two readings alone (the native pass is timed
apart, and left out of both).  Each side is timed many times, interleaved,
at its fastest.  Needs numpy.

    .venv/py3.13/bin/python bench/contacts.py
"""

import time

import numpy as np

import Kavrel


def scene(n):
    world = Kavrel.World()
    space = Kavrel.Space(1)
    geoms = [Kavrel.GeomPlane(space, (0, 0, 1), 0)]
    side = int(n ** 0.5) + 1
    for i in range(n):
        body = Kavrel.Body(world)
        body.setPosition((i % side, i // side, 0.45))
        geom = Kavrel.GeomSphere(space, 0.5)
        geom.setBody(body)
        geoms.append(geom)
    return world, space, geoms


def main():
    world, space, geoms = scene(2000)
    group, surface = Kavrel.JointGroup(), Kavrel.Contact()
    n = space.makeContactJoints(world, group, surface, 4)
    out = np.empty((n, 7))
    pairs = np.empty((n, 2), dtype=np.int64)
    index = {g._id(): i for i, g in enumerate(geoms)}

    def native():
        Kavrel.getContacts(world, group, out, pairs, geoms)

    def python():
        rows = []

        def near(_, g1, g2):
            for contact in Kavrel.collide(g1, g2):
                pos, normal, depth, a, b = contact.getContactGeomParams()
                rows.append((*pos, *normal, depth, index[a._id()], index[b._id()]))

        space.collide(None, near)
        return np.array(rows)

    def native_pass():
        group.empty()
        space.makeContactJoints(world, group, surface, 4)

    best = {"getContacts": float("inf"), "python": float("inf"), "native pass": float("inf")}
    for _ in range(30):
        for name, call in (("getContacts", native), ("python", python), ("native pass", native_pass)):
            t0 = time.perf_counter()
            call()
            best[name] = min(best[name], time.perf_counter() - t0)
    assert Kavrel.getContacts(world, group, out, pairs, geoms) == n
    print(f"contacts: {n}")
    print(f"getContacts_us: {best['getContacts'] * 1e6:.1f}")
    print(f"python_reading_us: {best['python'] * 1e6:.1f}")
    print(f"native_pass_us: {best['native pass'] * 1e6:.1f}")
    print(f"python_over_getContacts: {best['python'] / best['getContacts']:.1f}")


if __name__ == "__main__":
    main()

"""State in bulk and meshes from arrays, each beside the cost of copying the
same bytes (and, for the mesh, the engine's own tree build), in one process:

- the positions of 10 000 bodies read into a numpy array with
  World.getPositions, beside a memcpy of the 240 000 bytes, and beside the
  floor of reading them from the engine at all: a C++ loop over the engine
  bodies (bench/bulk_floor.cpp, the CMake target bulk_floor), whose own
  ratio to a memcpy it prints too;
- TriMeshData.build of about a million triangles from numpy arrays, beside a
  memcpy of the vertex and index bytes plus the engine's build on the copy,
  made through ctypes on the engine library the module loaded.

Each side is timed many times, interleaved, at its fastest.  Needs numpy.

    .venv/py3.13/bin/python bench/bulk.py
"""

import ctypes
import ctypes.util
import os
import subprocess
import sys
import sysconfig
import time

import numpy as np

import Kavrel

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
BUILD = os.path.join(ROOT, "build", "bench-scene-" + sysconfig.get_config_var("SOABI"))


def fastest(runs, *calls):
    best = [float("inf")] * len(calls)
    for _ in range(runs):
        for i, call in enumerate(calls):
            t0 = time.perf_counter()
            call()
            best[i] = min(best[i], time.perf_counter() - t0)
    return best


def memcpy(dst, src):
    ctypes.memmove(dst.ctypes.data, src.ctypes.data, src.nbytes)


def positions(n=10_000):
    world = Kavrel.World()
    bodies = [Kavrel.Body(world) for _ in range(n)]
    world.setPositions(bodies, np.random.default_rng(1).normal(size=(n, 3)))
    out, copy = np.empty((n, 3)), np.empty((n, 3))
    source = world.getPositions(bodies, np.empty((n, 3)))
    ours, baseline = fastest(2000, lambda: world.getPositions(bodies, out), lambda: memcpy(copy, source))
    assert (out == source).all()
    return n, ours, baseline


def engine_floor(n=10_000):
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release",
                    f"-DPython_EXECUTABLE={sys.executable}"], check=True, capture_output=True)
    subprocess.run(["cmake", "--build", BUILD, "--target", "bulk_floor"], check=True, capture_output=True)
    out = subprocess.run([os.path.join(BUILD, "bulk_floor"), str(n)], capture_output=True, text=True,
                         check=True).stdout
    values = dict(line.split() for line in out.splitlines())
    return float(values["engine_us"]) * 1e-6, float(values["memcpy_us"]) * 1e-6


def engine_library():
    # The engine library this process loaded for the module.
    with open("/proc/self/maps") as maps:
        for line in maps:
            if "libode" in line:
                return ctypes.CDLL(line.split()[-1])
    return ctypes.CDLL(ctypes.util.find_library("ode"))


def grid(k):
    x, y = np.meshgrid(np.arange(k + 1, dtype=float), np.arange(k + 1, dtype=float), indexing="ij")
    verts = np.stack([x.ravel(), y.ravel(), np.sin(x.ravel() * 0.1) * np.cos(y.ravel() * 0.1)], axis=1)
    corner = (np.arange(k)[:, None] * (k + 1) + np.arange(k)[None, :]).ravel()
    faces = np.concatenate([np.stack([corner, corner + k + 1, corner + 1], axis=1),
                            np.stack([corner + 1, corner + k + 1, corner + k + 2], axis=1)]).astype(np.int32)
    return np.ascontiguousarray(verts), np.ascontiguousarray(faces)


def mesh(k=708):
    ode = engine_library()
    ode.dGeomTriMeshDataCreate.restype = ctypes.c_void_p
    ode.dGeomTriMeshDataDestroy.argtypes = [ctypes.c_void_p]
    ode.dGeomTriMeshDataBuildDouble.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                ctypes.c_void_p, ctypes.c_int, ctypes.c_int]
    verts, faces = grid(k)
    vcopy, fcopy = np.empty_like(verts), np.empty_like(faces)
    data = Kavrel.TriMeshData()

    def baseline():
        memcpy(vcopy, verts)
        memcpy(fcopy, faces)
        handle = ode.dGeomTriMeshDataCreate()
        ode.dGeomTriMeshDataBuildDouble(handle, vcopy.ctypes.data, 24, len(verts), fcopy.ctypes.data,
                                        faces.size, 12)
        ode.dGeomTriMeshDataDestroy(handle)

    ours, base = fastest(5, lambda: data.build(verts, faces), baseline)
    return len(faces), ours, base


def main():
    n, ours, baseline = positions()
    floor, floor_memcpy = engine_floor(n)
    print(f"getPositions of {n} bodies into numpy: {ours * 1e6:.1f} us; memcpy of the bytes: {baseline * 1e6:.1f} us")
    print(f"the engine floor, in C++: {floor * 1e6:.1f} us; memcpy there: {floor_memcpy * 1e6:.1f} us")
    triangles, built, base = mesh()
    print(f"TriMeshData.build of {triangles} triangles from numpy: {built * 1e3:.1f} ms; "
          f"memcpy plus the engine's build: {base * 1e3:.1f} ms")
    print()
    print(f"positions/memcpy N={n}: {ours / baseline:.2f}")
    print(f"engine floor/memcpy N={n}: {floor / floor_memcpy:.2f}")
    print(f"positions/engine floor N={n}: {ours / floor:.2f}")
    print(f"build/(memcpy+engine) {triangles} triangles: {built / base:.2f}")


if __name__ == "__main__":
    main()

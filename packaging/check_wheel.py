"""What ./dev test asks of the bundled wheel, run with the interpreter of a
fresh environment that has only the wheel (and the examples' drawing
packages) installed, usually with the system's engine library hidden:

1. the engine library of the system cannot be loaded (when hidden);
2. Kavrel comes from that environment, steps a scene, and the engine it
   runs on is the copy inside the wheel: /proc/self/maps lists that copy
   and no other engine library;
3. every example runs in its small size and writes a picture that opens
   as an image, and runs once more with --view (the live view, with no
   browser on its page), which says where its page is.

    python packaging/check_wheel.py [--hidden]
"""

from __future__ import annotations

import argparse
import ctypes
import os
import subprocess
import sys
import sysconfig
import tempfile
import time
from pathlib import Path

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"
# Each example with its small size; {out} is the picture it writes.
RUNS = [
    ("demo.py", ["{out}"], "demo.png"),
    ("pile.py", ["--size", "small", "--out", "{out}"], "pile.png"),
    ("rope.py", ["--frames", "12", "--out", "{out}"], "rope.gif"),
    ("car.py", ["--size", "small", "--out", "{out}"], "car.png"),
    ("ray_scan.py", ["--size", "small", "--out", "{out}"], "ray_scan.png"),
    ("terrain.py", ["--size", "small", "--out", "{out}"], "terrain.png"),
]


def engine_mappings() -> list[str]:
    paths = set()
    with open("/proc/self/maps") as maps:
        for line in maps:
            fields = line.split(None, 5)
            if len(fields) == 6 and "libode" in os.path.basename(fields[5].strip()):
                paths.add(fields[5].strip())
    return sorted(paths)


def check_module(hidden: bool) -> None:
    if hidden:
        try:
            ctypes.CDLL("libode.so.8")
        except OSError as error:
            print(f"system engine library hidden: {error}")
        else:
            sys.exit("the system's engine library still loads: it is not hidden")

    import Kavrel

    site = sysconfig.get_paths()["platlib"]
    if not Kavrel.__file__ or not Kavrel.__file__.startswith(site):
        sys.exit(f"Kavrel was imported from {Kavrel.__file__}, not from the environment at {site}")

    # A ball dropped on the floor comes to rest on it.
    world = Kavrel.World()
    world.setGravity((0, 0, -9.81))
    space = Kavrel.Space()
    Kavrel.GeomPlane(space, (0, 0, 1), 0)
    ball = Kavrel.Body(world)
    mass = Kavrel.Mass()
    mass.setSphere(1000, 0.1)
    ball.setMass(mass)
    ball.setPosition((0, 0, 1))
    Kavrel.GeomSphere(space, 0.1).setBody(ball)
    contacts = Kavrel.JointGroup()

    def near_callback(world: Kavrel.World, geom1: Kavrel.GeomObject, geom2: Kavrel.GeomObject) -> None:
        for contact in Kavrel.collide(geom1, geom2):
            Kavrel.ContactJoint(world, contacts, contact).attach(geom1.getBody(), geom2.getBody())

    for _ in range(300):
        space.collide(world, near_callback)
        world.step(0.01)
        contacts.empty()
    height = ball.getPosition()[2]
    if not 0.08 < height < 0.12:
        sys.exit(f"the ball did not come to rest on the floor: its centre is at {height}")

    bundled = Path(Kavrel.__file__).parent / "kavrel.libs"
    mapped = engine_mappings()
    print(f"Kavrel {Kavrel.__version__} from {Kavrel.__file__}; the ball rests at {height:.3f} m")
    print("engine libraries mapped:", *mapped, sep="\n  ")
    if not mapped or any(Path(path).parent != bundled for path in mapped):
        sys.exit(f"the engine library in use is not the copy bundled in {bundled}")


def check_examples() -> None:
    from PIL import Image

    with tempfile.TemporaryDirectory() as out:
        started = time.monotonic()
        running = []
        for view in (False, True):
            for script, args, picture in RUNS:
                if view:
                    picture = "viewed-" + picture
                command = [sys.executable, str(EXAMPLES / script)]
                command += [arg.format(out=Path(out) / picture) for arg in args]
                command += ["--view", "--port", "0"] if view else []
                running.append((script, picture, view, subprocess.Popen(
                    command, cwd=out, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.STDOUT, text=True)))
        failed = []
        for script, picture, view, process in running:
            output, _ = process.communicate()
            path = Path(out) / picture
            problem = None
            if process.returncode != 0:
                problem = f"exit status {process.returncode}"
            elif view and "the view is at http://" not in output:
                problem = "no address of its view printed"
            elif not path.is_file() or path.stat().st_size == 0:
                problem = f"no picture {picture}"
            else:
                try:
                    with Image.open(path) as image:
                        image.verify()
                    with Image.open(path) as image:
                        frames = getattr(image, "n_frames", 1)
                        size = image.size
                    if picture.endswith(".gif") and frames < 2:
                        problem = f"{picture} is not animated"
                except Exception as error:
                    problem = f"{picture} is not a valid image: {error}"
            if view:
                script += " --view"
            if problem:
                failed.append(script)
                print(f"{script}: {problem}\n{output}")
            else:
                print(f"{script}: {picture} {size[0]}x{size[1]}, {frames} frame(s), {path.stat().st_size} bytes")
        print(f"examples ran in {time.monotonic() - started:.1f} s")
        if failed:
            sys.exit(f"examples that failed: {', '.join(failed)}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--hidden", action="store_true", help="the system's engine library is hidden")
    options = parser.parse_args()
    check_module(options.hidden)
    check_examples()


if __name__ == "__main__":
    main()

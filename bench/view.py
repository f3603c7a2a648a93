"""What the live view costs a frame: the pile of examples/pile.py (90
pieces in a tray), its frame (the native collision pass, a step) beside the
view's update of the same frame (every geom's pose to the page, and each
overlay when it is on), interleaved, medians of many frames.  Needs the
view extra (pip install kavrel[view]); no browser is opened.

    .venv/view/bin/python bench/view.py [pieces]
"""

import os
import statistics
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))

import Kavrel  # noqa: E402
import pile  # noqa: E402
from kavrel_view.view import View  # noqa: E402

FRAMES = 300


def main() -> None:
    count = int(sys.argv[1]) if len(sys.argv) > 1 else 90
    world, space, pieces = pile.build(count)
    contacts = Kavrel.JointGroup()
    template = pile.surface()
    view = View(space, port=0)
    rows: dict[str, list[float]] = {"frame": [], "update": [], "update_contacts": [], "update_all_overlays": []}
    settings = {"update": (False, False, False), "update_contacts": (True, False, False),
                "update_all_overlays": (True, True, True)}
    try:
        for frame in range(FRAMES):
            started = time.perf_counter()
            space.makeContactJoints(world, contacts, template)
            world.quickStep(pile.DT)
            contacts.empty()
            rows["frame"].append(time.perf_counter() - started)
            # one view setting a frame, in turn
            name = list(settings)[frame % len(settings)]
            view.contacts, view.joints, view.boxes = settings[name]
            started = time.perf_counter()
            view.update()
            rows[name].append(time.perf_counter() - started)
    finally:
        view.close()
    medians = {name: statistics.median(times) for name, times in rows.items()}
    for name, value in medians.items():
        print(f"{name}_ms: {1000 * value:.3f}")
    for name in settings:
        print(f"{name}_per_frame: {medians[name] / medians['frame']:.2f}")


if __name__ == "__main__":
    main()

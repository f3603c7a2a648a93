"""A live 3-D view of a Kavrel scene in the browser, and recordings of it.

The view is an optional extra (``pip install kavrel[view]``): it runs on
viser, which serves its own web client, and writes GIF or MP4 files through
imageio.  The Kavrel module itself never imports it.

    view = kavrel_view.View(space)       # prints nothing; view.url is the page
    for _ in range(steps):
        ...                              # collide, step, empty
        view.update(dt)                  # the new poses, at most in real time

This module stays light so that a program can offer ``--view`` and
``--record`` (:func:`add_arguments`) without the viewer installed; viser is
imported when a view is opened.
"""

from __future__ import annotations

import argparse
from typing import TYPE_CHECKING, Any

import Kavrel

if TYPE_CHECKING:
    from .view import Camera, View

__all__ = ["View", "add_arguments", "from_arguments"]


def __getattr__(name: str) -> Any:
    if name == "View":
        from .view import View

        return View
    raise AttributeError(f"module 'kavrel_view' has no attribute {name!r}")


def add_arguments(parser: argparse.ArgumentParser) -> None:
    """The options of a program that can show or record its scene."""
    group = parser.add_argument_group("3-D view (the view extra: pip install kavrel[view])")
    group.add_argument("--view", action="store_true",
                       help="show the scene live in the browser while it runs (prints the page's address)")
    group.add_argument("--record", metavar="PATH",
                       help="record the scene to a GIF or MP4 file (rendered by a headless Chromium)")
    group.add_argument("--fps", type=float, default=20.0,
                       help="frames per second of simulated time in a recording (default 20)")
    group.add_argument("--frame-size", type=frame_size, default=(560, 420), metavar="WxH",
                       help="a recording's frame size in pixels (default 560x420)")
    group.add_argument("--port", type=int, default=8080, help="the view's port (default 8080, or the next free one)")


def frame_size(text: str) -> tuple[int, int]:
    """WIDTHxHEIGHT in pixels, as --frame-size takes it."""
    width, _, height = text.partition("x")
    if not (width.isdigit() and height.isdigit() and int(width) > 0 and int(height) > 0):
        raise argparse.ArgumentTypeError(f"a frame size is WIDTHxHEIGHT in pixels, like 560x420, not {text!r}")
    return int(width), int(height)


def from_arguments(options: argparse.Namespace, space: Kavrel.Space, *,
                   camera: Camera | None = None, colours: dict[Kavrel.GeomObject, Any] | None = None,
                   joints: bool = False) -> View | None:
    """The view the options of :func:`add_arguments` ask for, or None.

    ``--record`` starts a recording (written by :meth:`View.finish`);
    ``--view`` prints the page's address for a browser."""
    if not (options.view or options.record):
        return None
    from .view import View

    view = View(space, port=options.port, joints=joints, colours=colours)
    if camera is not None:
        view.camera(*camera)
    if options.record:
        view.start_recording(options.record, fps=options.fps, size=options.frame_size)
    if options.view:
        print(f"the view is at {view.url} (Ctrl-C to stop)", flush=True)
    return view

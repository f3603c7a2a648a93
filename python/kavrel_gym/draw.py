"""Pictures for render(): filled discs and thick segments on a numpy canvas."""

from __future__ import annotations

import numpy as np

WIDTH, HEIGHT = 400, 300


def canvas() -> np.ndarray:
    return np.full((HEIGHT, WIDTH, 3), 255, dtype=np.uint8)


def _pixels(x: float, y: float, scale: float, origin: tuple[float, float]) -> tuple[float, float]:
    return origin[0] + x * scale, origin[1] - y * scale


def segment(image: np.ndarray, a: tuple[float, float], b: tuple[float, float], width: float,
            colour: tuple[int, int, int], scale: float, origin: tuple[float, float]) -> None:
    """A segment from a to b (world units), `width` pixels thick."""
    (ax, ay), (bx, by) = _pixels(*a, scale, origin), _pixels(*b, scale, origin)
    rows, columns = np.mgrid[0:image.shape[0], 0:image.shape[1]]
    dx, dy = bx - ax, by - ay
    length2 = dx * dx + dy * dy or 1.0
    t = np.clip(((columns - ax) * dx + (rows - ay) * dy) / length2, 0.0, 1.0)
    near = (columns - ax - t * dx) ** 2 + (rows - ay - t * dy) ** 2 <= (width / 2) ** 2
    image[near] = colour


def disc(image: np.ndarray, centre: tuple[float, float], radius: float, colour: tuple[int, int, int],
         scale: float, origin: tuple[float, float]) -> None:
    segment(image, centre, centre, 2 * radius, colour, scale, origin)

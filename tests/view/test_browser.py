"""The view in a real browser: Debian's Chromium, headless, driven by its
chromedriver through selenium, on the page the view serves.  The pictures
are kept under build/view/ (KAVREL_SHOTS names another folder)."""

import io
import math
import os
import shutil
import time
from pathlib import Path

import numpy as np
import pytest
from conftest import need, step

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    need("selenium", False)

import Kavrel
from kavrel_view.browser import NAMES, chromium_flags, find_chromium
from kavrel_view.view import View

SHOTS = Path(os.environ.get("KAVREL_SHOTS", Path(__file__).resolve().parents[2] / "build" / "view"))
SIZE = (1024, 768)


def colours(picture):
    """Where the sphere's blue, the box's orange, the contacts' red and the
    plane's light grey are: boolean masks over the picture."""
    r, g, b = (picture[:, :, i].astype(int) for i in range(3))
    return {
        "sphere": (b > r + 50) & (b > g + 20),
        "box": (r > g + 50) & (g > b + 20) & (r > 120),
        "contacts": (r > 180) & (g < 80) & (b < 80) & ~gizmo(picture),
        "plane": (abs(r - g) < 12) & (r - b > 3) & (r > 150) & (r < 245),
    }


def kind_colours(picture):
    """Where the cylinder's purple, the hull's teal and the heightfield's
    olive are."""
    r, g, b = (picture[:, :, i].astype(int) for i in range(3))
    return {
        "cylinder": (b > g + 50) & (r > g + 30),
        "hull": (g > r + 60) & (b > r + 50) & (b < g + 25),
        "heightfield": (g > b + 25) & (r > b + 20) & (abs(r - g) < 25),
    }


def gizmo(picture):
    """The page's axes in the corner at the bottom left (red, green, blue)."""
    mask = np.zeros(picture.shape[:2], dtype=bool)
    mask[-90:, :90] = True
    return mask


def centre(mask):
    rows, columns = np.nonzero(mask)
    return columns.mean(), rows.mean()


def screenshot(driver, name):
    from PIL import Image

    png = driver.get_screenshot_as_png()
    SHOTS.mkdir(parents=True, exist_ok=True)
    (SHOTS / name).write_bytes(png)
    return np.asarray(Image.open(io.BytesIO(png)).convert("RGB"))


def until(driver, name, test, seconds=60):
    """A screenshot once the test holds (the page draws a moment after a
    change); the last one taken if it never does."""
    deadline = time.monotonic() + seconds
    while True:
        picture = screenshot(driver, name)
        if test(picture) or time.monotonic() > deadline:
            return picture
        time.sleep(0.3)


@pytest.fixture
def browser():
    need("Chromium (apt-get install chromium)", any(shutil.which(name) for name in NAMES))
    need("chromedriver (apt-get install chromium-driver)", shutil.which("chromedriver"))
    options = webdriver.ChromeOptions()
    options.binary_location = find_chromium()
    for flag in chromium_flags(SIZE):
        options.add_argument(flag)
    driver = webdriver.Chrome(options=options, service=Service(shutil.which("chromedriver")))
    driver.set_window_size(*SIZE)
    yield driver
    driver.quit()


def test_the_page_shows_the_scene_and_its_motion(resting, browser):
    world, space, geoms = resting
    with View(space, port=0) as view:
        view.camera((0.0, -3.0, 1.3), (0.0, 0.0, 0.3))
        browser.get(view.url)

        def drawn(picture):
            found = colours(picture)
            return found["sphere"].sum() > 2000 and found["box"].sum() > 2000

        until(browser, "loading.png", drawn)
        # The page says that WebGL is drawn in software, as it is here.
        for close in browser.find_elements(By.CSS_SELECTOR, "button.mantine-Notification-closeButton"):
            close.click()
        first = until(browser, "resting.png", drawn)
        assert first.std() > 10, "the page is blank"
        found = colours(first)
        assert drawn(first), f"sphere {found['sphere'].sum()} and box {found['box'].sum()} pixels"
        (sphere_x, sphere_y), (box_x, box_y) = centre(found["sphere"]), centre(found["box"])
        width, height = first.shape[1], first.shape[0]
        # the sphere left of the middle, the box right of it, both near
        # the middle's height, the plane below them
        assert sphere_x < width / 2 < box_x
        assert abs(sphere_y - height / 2) < height / 4 and abs(box_y - height / 2) < height / 4
        assert found["plane"][int(0.8 * height):].mean() > 0.5

        # the sphere rolls off to the left; the box stays
        geoms["sphere"].getBody().setLinearVel((-2.0, 0, 0))
        step(world, space, 40)
        view.update()

        def moved(picture):
            mask = colours(picture)["sphere"]
            return mask.sum() > 500 and centre(mask)[0] < sphere_x - 40

        second = until(browser, "moved.png", moved, 30)
        found = colours(second)
        assert moved(second), "the sphere did not move on the page"
        assert centre(found["box"])[0] == pytest.approx(box_x, abs=3)

        # the page's own toggle turns the contacts on: the view hears it
        # and draws them
        browser.find_element(By.XPATH, "//label[normalize-space()='Contacts']").click()
        third = until(browser, "contacts.png", lambda picture: colours(picture)["contacts"].sum() > 20, 30)
        assert view.contacts
        assert colours(third)["contacts"].sum() > 20, "no contact points on the page"


@pytest.mark.parametrize("suffix", [".gif", ".mp4"])
def test_a_recording_shows_the_fall(resting, suffix):
    import imageio.v3 as iio

    need("Chromium (apt-get install chromium)", any(shutil.which(name) for name in NAMES))
    world, space, geoms = resting
    geoms["box"].getBody().setPosition((0.6, 0, 1.2))
    path = SHOTS / f"fall{suffix}"
    with View(space, port=0) as view:
        view.camera((0.0, -3.0, 1.3), (0.0, 0.0, 0.5))
        with view.recording(path, fps=20, size=(320, 240)):
            for _ in range(50):
                step(world, space, 1)
                view.update(0.01)
    frames = iio.imread(path, index=None)
    assert frames.shape[0] == 1 + 50 * 20 // 100
    assert frames.shape[1:3] == (240, 320)
    # the box falls: its orange sits lower in the last frame than the first
    first, last = (colours(frames[i][:, :, :3])["box"] for i in (0, -1))
    assert first.sum() > 100 and last.sum() > 100
    assert centre(last)[1] > centre(first)[1] + 10


def prism(sides=6, radius=0.35, half=0.3):
    """A hexagonal prism along z as a convex hull: its points, planes and
    polygons."""
    turn = [2 * math.pi * k / sides for k in range(sides)]
    points = [(radius * math.cos(a), radius * math.sin(a), z) for a in turn for z in (-half, half)]
    planes = [(0, 0, -1, half), (0, 0, 1, half)] + [
        (math.cos(a + math.pi / sides), math.sin(a + math.pi / sides), 0, radius * math.cos(math.pi / sides))
        for a in turn]
    polygons = [tuple(range(2 * sides - 2, -1, -2)), tuple(range(1, 2 * sides, 2))] + [
        (2 * k, 2 * ((k + 1) % sides), 2 * ((k + 1) % sides) + 1, 2 * k + 1) for k in range(sides)]
    return points, planes, polygons


def test_cylinders_hulls_and_heightfields_are_drawn_as_their_shapes():
    need("Chromium (apt-get install chromium)", any(shutil.which(name) for name in NAMES))
    from PIL import Image

    world, space = Kavrel.World(), Kavrel.Space()
    heights = [[0.15 * math.sin(1.5 * i) * math.cos(j) for i in range(13)] for j in range(9)]
    ground = Kavrel.GeomHeightfield(heights, space, 4.0, 2.5, 1.0, 0.0, 0.3)
    ground.setRotation((1, 0, 0, 0, 0, -1, 0, 1, 0))  # its y up along z
    for geom, x in ((Kavrel.GeomCylinder(space, 0.3, 0.6), -0.8), (Kavrel.GeomConvex(*prism(), space), 0.8)):
        body = Kavrel.Body(world)
        body.setPosition((x, 0, 0.6))
        geom.setBody(body)
    with View(space, port=0) as view:
        view.camera((0.0, -3.2, 1.8), (0.0, 0.0, 0.3))
        picture = view.capture((640, 480))
    SHOTS.mkdir(parents=True, exist_ok=True)
    Image.fromarray(picture).save(SHOTS / "kinds.png")
    found = kind_colours(picture)
    assert found["cylinder"].sum() > 2000 and found["hull"].sum() > 2000, \
        f"cylinder {found['cylinder'].sum()} and hull {found['hull'].sum()} pixels"
    (cylinder_x, cylinder_y), (hull_x, hull_y) = centre(found["cylinder"]), centre(found["hull"])
    # the cylinder on the left, the hull on the right, both standing above
    # the ground, which fills the bottom of the picture
    assert cylinder_x < 320 < hull_x
    assert cylinder_y < 240 and hull_y < 240
    assert found["heightfield"][360:].mean() > 0.9

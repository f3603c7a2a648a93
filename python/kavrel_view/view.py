"""The view itself: a viser server showing the geoms of a space, with
toggles for contacts, joint anchors and axes, and bounding boxes."""

from __future__ import annotations

import contextlib
import gc
import itertools
import logging
import math
import sys
import threading
import time
from pathlib import Path
from typing import Any, Callable, Iterator, Sequence

import rich

import numpy as np
import trimesh
import viser
import viser.transforms

import Kavrel

from .browser import HeadlessPage

# A browser that opens a connection and drops it unused (Chromium does, on
# loading the page) is no error of the view's.
logging.getLogger("websockets.server").addFilter(
    lambda record: record.getMessage() != "opening handshake failed")

Vec3 = tuple[float, float, float]
Camera = tuple[Vec3, Vec3]  # where the eye is, the point it looks at
Rgb = tuple[int, int, int]

# Defaults by kind; a program names its own with View(colours=...) or
# View.colour.
KIND_COLOURS: dict[type, Rgb] = {
    Kavrel.GeomSphere: (64, 128, 217),
    Kavrel.GeomBox: (217, 115, 51),
    Kavrel.GeomCCylinder: (80, 170, 110),
    Kavrel.GeomCylinder: (150, 90, 190),
    Kavrel.GeomConvex: (40, 175, 160),
    Kavrel.GeomHeightfield: (150, 165, 110),
    Kavrel.GeomTriMesh: (170, 160, 140),
    Kavrel.GeomPlane: (225, 225, 215),
    Kavrel.GeomRay: (220, 40, 40),
}
STILL = (190, 190, 180)  # a solid with no body
LINE_COLOURS: dict[str, Rgb] = {"contacts": (250, 200, 0), "joints": (0, 160, 200), "boxes": (60, 60, 60)}
POINT_COLOURS: dict[str, Rgb] = {"contact_points": (230, 30, 30), "anchors": (140, 40, 200)}
PLANE_SIZE = 20.0
# A wrapped heightfield is drawn as this many tiles a side around its
# origin, or as one when they would come to more samples than this.
WRAP_TILES, MOST_WRAPPED_SAMPLES = 3, 250_000
# Per unit of a typical geom's size: the length of a contact normal, a
# joint axis, the size of a marker.
NORMAL_LENGTH, AXIS_LENGTH, MARKER = 0.6, 1.0, 0.15


def quaternion(rotation: Sequence[float]) -> tuple[float, float, float, float]:
    """The unit quaternion (w, x, y, z) of a row-major rotation matrix."""
    wxyz = viser.transforms.SO3.from_matrix(np.asarray(rotation, dtype=float).reshape(3, 3)).wxyz
    return (float(wxyz[0]), float(wxyz[1]), float(wxyz[2]), float(wxyz[3]))


def toward(direction: Vec3) -> tuple[float, float, float, float]:
    """A rotation that takes +z to the direction given."""
    z = np.asarray(direction, dtype=float)
    z /= np.linalg.norm(z)
    helper = np.array([1.0, 0.0, 0.0]) if abs(z[0]) < 0.9 else np.array([0.0, 1.0, 0.0])
    x = np.cross(helper, z)
    x /= np.linalg.norm(x)
    return quaternion(np.column_stack([x, np.cross(z, x), z]).ravel().tolist())


def mesh_vertices(geom: Kavrel.GeomTriMesh) -> tuple[np.ndarray, np.ndarray]:
    """The mesh's triangles in its own frame.  The engine hands them out in
    world coordinates, one by one, and says when the index runs out."""
    corners: list[Vec3] = []
    while True:
        try:
            corners.extend(geom.getTriangle(len(corners) // 3))
        except IndexError:
            break
    world = np.array(corners, dtype=np.float64).reshape(-1, 3)
    rotation = np.asarray(geom.getRotation(), dtype=float).reshape(3, 3)
    local = (world - np.asarray(geom.getPosition())) @ rotation
    return local, np.arange(len(local), dtype=np.uint32).reshape(-1, 3)


def cylinder_mesh(radius: float, length: float, sections: int = 40) -> tuple[np.ndarray, np.ndarray]:
    """A cylinder along z, centred: its side and its two flat ends, each
    with vertices of its own (shaded smooth, the ends stay flat)."""
    angles = 2 * np.pi * np.arange(sections) / sections
    ring = np.column_stack([radius * np.cos(angles), radius * np.sin(angles), np.zeros(sections)])
    half = np.array([0.0, 0.0, length / 2])
    rings = [ring - half, ring + half, ring - half, ring + half]  # side bottom, side top, end, end
    vertices = np.concatenate(rings + [[-half, half]])
    k = np.arange(sections)
    nxt = (k + 1) % sections
    bottom, top = 4 * sections, 4 * sections + 1
    faces = np.concatenate([
        np.column_stack([k, nxt, sections + nxt]), np.column_stack([k, sections + nxt, sections + k]),
        np.column_stack([np.full(sections, bottom), 2 * sections + nxt, 2 * sections + k]),
        np.column_stack([np.full(sections, top), 3 * sections + k, 3 * sections + nxt])])
    return vertices, faces.astype(np.uint32)


def heightfield_mesh(geom: Kavrel.GeomHeightfield) -> tuple[np.ndarray, np.ndarray]:
    """The heightfield in its own frame as the engine collides with it: the
    grid over x-z, each height scale * h + offset along y, each cell split
    along its diagonal from (i + 1, j) to (i, j + 1); its sides and bottom
    at the lowest height less the thickness (the engine's lowest, for a
    scale not negative).  Wrapped, the engine takes the first row and
    column for the last ones, and the grid is drawn over WRAP_TILES tiles
    a side."""
    width, depth, scale, offset, thickness, wrap = geom.getParams()
    heights: np.ndarray = np.asarray(geom.getHeights(), dtype=np.float64)  # rows x columns
    rows, columns = heights.shape
    lowest = float((scale * heights + offset).min()) - thickness
    tiles = 1
    if wrap:
        if WRAP_TILES ** 2 * heights.size <= MOST_WRAPPED_SAMPLES:
            tiles = WRAP_TILES
        # a tile is the grid less its last row and column, the next
        # tile's first
        heights = np.tile(heights[:-1, :-1], (tiles, tiles))
        heights = np.vstack([heights, heights[:1]])
        heights = np.hstack([heights, heights[:, :1]])
        rows, columns = heights.shape
    across, along = tiles * width, tiles * depth
    x = np.linspace(-across / 2, across / 2, columns)
    z = np.linspace(-along / 2, along / 2, rows)
    xs, zs = np.meshgrid(x, z)
    surface = np.column_stack([xs.ravel(), (scale * heights + offset).ravel(), zs.ravel()])
    index = np.arange(rows * columns).reshape(rows, columns)
    a, b = index[:-1, :-1].ravel(), index[:-1, 1:].ravel()
    c, d = index[1:, :-1].ravel(), index[1:, 1:].ravel()
    cells = [np.column_stack([a, c, b]), np.column_stack([d, b, c])]
    # The rim, going round toward +x first, then +z (clockwise seen from
    # +y), and the rim again at the lowest height; every face outward.
    rim = np.concatenate([index[0, :-1], index[:-1, -1], index[-1, :0:-1], index[:0:-1, 0]])
    below = surface[rim] * (1, 0, 1) + (0, lowest, 0)
    n, first = len(rim), len(surface)
    k = np.arange(n)
    nxt = (k + 1) % n
    sides = [np.column_stack([rim[k], rim[nxt], first + k]), np.column_stack([rim[nxt], first + nxt, first + k])]
    centre = first + n
    bottom = np.column_stack([np.full(n, centre), first + k, first + nxt])
    vertices = np.concatenate([surface, below, [[0.0, lowest, 0.0]]])
    return vertices, np.concatenate(cells + sides + [bottom]).astype(np.uint32)


def convex_mesh(geom: Kavrel.GeomConvex) -> tuple[np.ndarray, np.ndarray]:
    """The hull's polygons in its own frame, each as a fan of triangles."""
    faces = [(polygon[0], polygon[k], polygon[k + 1])
             for polygon in geom.getPolygons() for k in range(1, len(polygon) - 1)]
    return np.array(geom.getPoints(), dtype=np.float64), np.array(faces, dtype=np.uint32).reshape(-1, 3)


def box_edges(aabb: Sequence[float]) -> np.ndarray:
    """The twelve edges of an axis-aligned box (minx, maxx, miny, ...)."""
    lo, hi = np.array(aabb[0::2]), np.array(aabb[1::2])
    corners = np.array([[(hi if (i >> k) & 1 else lo)[k] for k in range(3)] for i in range(8)])
    pairs = [(i, i | 1 << k) for i in range(8) for k in range(3) if not (i >> k) & 1]
    edges: np.ndarray = corners[np.array(pairs)]
    return edges


def joint_markers(joint: Any) -> tuple[Vec3 | None, list[Vec3]]:
    """Where a joint's anchor is and which axes it has, in world
    coordinates; a slider or angular motor is drawn at its first body.
    (Kinds are told apart by what they can answer.)"""
    if isinstance(joint, Kavrel.AMotor):
        axes = [joint.getAxis(i) for i in range(joint.getNumAxes())]
    elif hasattr(joint, "getAxis1"):
        axes = [joint.getAxis1(), joint.getAxis2()]
    elif hasattr(joint, "getAxis"):
        axes = [joint.getAxis()]
    else:
        axes = []
    if hasattr(joint, "getAnchor"):
        return joint.getAnchor(), axes
    body = joint.getBody(0) or joint.getBody(1)
    return (body.getPosition() if body is not None else None), axes


def default_colour(geom: Kavrel.GeomObject, on_body: bool) -> Rgb:
    """A geom's colour by its kind; a solid with no body is scenery, grey.
    Planes, meshes, heightfields and rays keep theirs."""
    if on_body or isinstance(geom, (Kavrel.GeomPlane, Kavrel.GeomTriMesh, Kavrel.GeomHeightfield, Kavrel.GeomRay)):
        return KIND_COLOURS.get(type(geom), STILL)
    return STILL


def body_of(geom: Kavrel.GeomObject) -> Kavrel.Body | None:
    """The geom's body; a geom that cannot have one answers environment."""
    body = geom.getBody()
    return None if body is Kavrel.environment else body


class Shown:
    """One geom on the page: its scene node and the pose last sent."""

    def __init__(self, geom: Kavrel.GeomObject, node: Any, moves: bool):
        self.geom, self.node, self.moves = geom, node, moves
        self.pose: tuple[Vec3, tuple[float, float, float, float]] | None = None


def linear(colours: Any) -> np.ndarray:
    """sRGB colours (0..255) as the linear ones a batch's instances take
    (a single node's colour is taken as sRGB)."""
    c = np.asarray(colours, dtype=np.float64) / 255
    out: np.ndarray = np.round(255 * np.where(c <= 0.04045, c / 12.92, ((c + 0.055) / 1.055) ** 2.4)).astype(np.uint8)
    return out


class Batch:
    """The spheres, or the boxes, on bodies, in one scene node: their poses
    go to the page as two arrays a frame, however many there are (a node a
    geom costs the viewer a message each)."""

    def __init__(self, scene: Any, name: str, kind: type, geoms: Sequence[Kavrel.GeomObject], colours: list[Rgb]):
        self.geoms, self.colours = list(geoms), colours
        # only geoms on bodies are batched
        self.bodies = [body for body in (body_of(geom) for geom in self.geoms) if body is not None]
        if kind is Kavrel.GeomSphere:
            unit = trimesh.creation.icosphere(subdivisions=3, radius=1.0)
            scales = [(r, r, r) for r in (geom.getRadius() for geom in self.geoms)]
        else:
            unit = trimesh.creation.box(extents=(1.0, 1.0, 1.0))
            scales = [geom.getLengths() for geom in self.geoms]
        positions, wxyzs = self.poses()
        self.node = scene.add_batched_meshes_simple(
            name, unit.vertices, unit.faces, batched_wxyzs=wxyzs, batched_positions=positions,
            batched_scales=np.array(scales, dtype=np.float32), batched_colors=linear(colours),
            flat_shading=kind is Kavrel.GeomBox, lod="off")

    def paint(self, geom: Kavrel.GeomObject, colour: Rgb) -> None:
        self.colours[self.geoms.index(geom)] = colour
        self.node.batched_colors = linear(self.colours)

    def poses(self) -> tuple[np.ndarray, np.ndarray]:
        return (np.array([body.getPosition() for body in self.bodies], dtype=np.float32),
                np.array([body.getQuaternion() for body in self.bodies], dtype=np.float32))

    def send(self) -> None:
        self.node.batched_positions, self.node.batched_wxyzs = self.poses()


BATCHED = (Kavrel.GeomSphere, Kavrel.GeomBox)


class Toggle:
    """A checkbox on the page and a property of the view: either sets it,
    and the overlay follows."""

    def __init__(self, doc: str):
        self.__doc__ = doc

    def __set_name__(self, owner: type, name: str) -> None:
        self.name = name

    def __get__(self, view: View | None, owner: type | None = None) -> bool:
        if view is None:
            return self  # type: ignore[return-value]  # the class's own attribute, for help()
        return bool(view._toggles[self.name].value)

    def __set__(self, view: View, on: bool) -> None:
        view._toggles[self.name].value = on
        view._draw_overlays()


class View:
    """The geoms of a space on a web page, updated by :meth:`update`.

    Every geom in the space is drawn with its body's pose (a geom in a
    transform inside it, a mesh with its triangles, a heightfield as the
    surface the engine collides with, a plane as a large tile); three
    toggles on the page, and the properties of the same names, add the
    contact points and normals that the space's collision pass finds
    (``contacts``), the joints' anchors and axes (``joints``), and each
    geom's bounding box (``boxes``).  In a notebook, the view shows itself
    in the output cell.
    """

    def __init__(self, space: Kavrel.Space, *, port: int = 8080, host: str = "127.0.0.1",
                 colours: dict[Kavrel.GeomObject, Any] | None = None,
                 contacts: bool = False, joints: bool = False, boxes: bool = False,
                 title: str = "Kavrel"):
        self.space = space
        with _quiet():
            self.server = viser.ViserServer(host=host, port=port, label=title, verbose=False)
        self.server.scene.set_up_direction("+z")
        # The client's default environment light is a picture from the
        # network; a sky light that needs none lights the shaded sides.
        self.server.scene.configure_environment_map(None)
        self.server.scene.add_light_hemisphere("/light", sky_color=(255, 255, 255),
                                               ground_color=(120, 120, 110), intensity=1.6,
                                               position=(0.0, 0.0, 1.0))
        self.server.gui.configure_theme(control_width="small", show_share_button=False)
        self._colours = {geom: colour for geom, colour in (colours or {}).items()}
        self._geoms: list[Kavrel.GeomObject] = []
        self._shown: dict[Kavrel.GeomObject, Shown] = {}
        self._batches: list[Batch] = []
        self._joints: list[Kavrel.Joint] = []
        self._count = -1
        self._spaces: list[Kavrel.Space] = [space]
        self._scale = 1.0
        self._lock = threading.Lock()
        self._toggles: dict[str, Any] = {
            "contacts": self.server.gui.add_checkbox("Contacts", contacts),
            "joints": self.server.gui.add_checkbox("Joint anchors and axes", joints),
            "boxes": self.server.gui.add_checkbox("Bounding boxes", boxes),
        }
        for toggle in self._toggles.values():
            toggle.on_update(lambda _: self._draw_overlays())
        self._overlays: dict[str, Any] = {}
        self._camera: Camera | None = None
        self._fov = math.radians(45.0)
        self._recording: Recording | None = None
        self._page: HeadlessPage | None = None
        self._paced = self._sent = time.monotonic()
        self.refresh()

    # -- the page ------------------------------------------------------

    @property
    def url(self) -> str:
        host = self.server.get_host()
        return f"http://{'127.0.0.1' if host in ('0.0.0.0', '') else host}:{self.server.get_port()}/"

    def _repr_html_(self) -> str:
        return (f'<iframe src="{self.url}" width="100%" height="480" '
                'style="border: none" title="Kavrel view"></iframe>')

    contacts = Toggle("Whether the contact points and normals are drawn.")
    joints = Toggle("Whether the joints' anchors and axes are drawn.")
    boxes = Toggle("Whether the geoms' bounding boxes are drawn.")

    def camera(self, position: Vec3, look_at: Vec3, fov: float = 45.0) -> None:
        """Where a page that opens looks from, and where every open one
        looks from now; fov is the vertical field of view in degrees."""
        self._camera = (position, look_at)
        self._fov = math.radians(fov)
        cameras: list[Any] = [self.server.initial_camera, *(c.camera for c in self.server.get_clients().values())]
        for camera in cameras:
            camera.fov = self._fov
            camera.position = position
            camera.look_at = look_at

    def colour(self, geom: Kavrel.GeomObject, rgb: Any) -> None:
        """Paint a geom: (r, g, b) in 0..1 floats or 0..255 integers."""
        self._colours[geom] = rgb
        if geom in self._shown:
            self._shown[geom].node.color = _rgb(rgb)
        for batch in self._batches:
            if geom in batch.geoms:
                batch.paint(geom, _rgb(rgb))

    # -- the scene -----------------------------------------------------

    def refresh(self) -> None:
        """Read the space's geoms and the joints on their bodies anew.  An
        update does it by itself when the space's number of geoms changes;
        call it after adding or removing joints."""
        with self._lock:
            geoms = _geoms_of(self.space)
            self._geoms = geoms
            batched = {kind: [geom for geom in geoms if type(geom) is kind and body_of(geom) is not None]
                       for kind in BATCHED}
            in_batches = {id(geom) for group in batched.values() for geom in group}
            alone = [geom for geom in geoms if id(geom) not in in_batches]
            for geom in list(self._shown):
                if geom not in alone:
                    self._shown.pop(geom).node.remove()
            for geom in alone:
                if geom not in self._shown:
                    self._shown[geom] = self._add(f"/geoms/{id(geom):x}", geom, body_of(geom) is not None)
            for batch in self._batches:
                batch.node.remove()
            self._batches = [
                Batch(self.server.scene, f"/geoms/{kind.__name__}", kind, group,
                      [_rgb(self._colours.get(geom, default_colour(geom, True))) for geom in group])
                for kind, group in batched.items() if group]
            self._spaces = _spaces_under(self.space, geoms)
            self._count = _geom_count(self._spaces)
            self._joints = _joints_on({id(body_of(geom)) for geom in geoms if body_of(geom) is not None})
            self._scale = _typical_size(geoms)
            if self._camera is None:
                self._default_camera(geoms)
        self._send()

    def _add(self, name: str, geom: Kavrel.GeomObject, on_body: bool) -> Shown:
        """A geom's scene node; on_body says whether it (or the transform
        it is in) has a body."""
        scene = self.server.scene
        colour = _rgb(self._colours.get(geom, default_colour(geom, on_body)))
        node: Any
        if isinstance(geom, Kavrel.GeomSphere):
            node = scene.add_icosphere(name, radius=geom.getRadius(), color=colour, subdivisions=3)
        elif isinstance(geom, Kavrel.GeomBox):
            node = scene.add_box(name, dimensions=geom.getLengths(), color=colour)
        elif isinstance(geom, Kavrel.GeomCCylinder):
            radius, length = geom.getParams()
            capsule = trimesh.creation.capsule(height=length, radius=radius, count=[24, 24])
            node = scene.add_mesh_simple(name, capsule.vertices, capsule.faces, color=colour)
        elif isinstance(geom, Kavrel.GeomCylinder):
            vertices, faces = cylinder_mesh(*geom.getParams())
            node = scene.add_mesh_simple(name, vertices, faces, color=colour)
        elif isinstance(geom, Kavrel.GeomTriMesh):
            vertices, faces = mesh_vertices(geom)
            node = scene.add_mesh_simple(name, vertices, faces, color=colour, flat_shading=True,
                                         side="double")
        elif isinstance(geom, Kavrel.GeomHeightfield):
            vertices, faces = heightfield_mesh(geom)
            # (shadows on its gentle slopes come out as stripes)
            node = scene.add_mesh_simple(name, vertices, faces, color=colour, flat_shading=True,
                                         receive_shadow=False)
        elif isinstance(geom, Kavrel.GeomConvex):
            vertices, faces = convex_mesh(geom)
            node = scene.add_mesh_simple(name, vertices, faces, color=colour, flat_shading=True)
        elif isinstance(geom, Kavrel.GeomPlane):
            normal, dist = geom.getParams()
            centre = (normal[0] * dist, normal[1] * dist, normal[2] * dist)
            # The grid is the tile: its plane is opaque and takes shadows.
            node = scene.add_grid(name, PLANE_SIZE, PLANE_SIZE, position=centre, wxyz=toward(normal),
                                  plane_color=colour, plane_opacity=1.0, cell_size=0.25,
                                  section_size=1.0, fade_distance=4 * PLANE_SIZE, shadow_opacity=0.2)
            return Shown(geom, node, moves=False)
        elif isinstance(geom, Kavrel.GeomRay):
            node = scene.add_line_segments(name, np.array([[[0, 0, 0], [0, 0, geom.getLength()]]]),
                                           colour, thickness=2.0, thickness_units="screen")
        elif isinstance(geom, Kavrel.GeomTransform):
            node = scene.add_frame(name, show_axes=False)
            inner = geom.getGeom()
            if inner is not None:
                if geom in self._colours:
                    self._colours.setdefault(inner, self._colours[geom])
                shown = self._add(name + "/inner", inner, on_body)
                shown.node.position = inner.getPosition()
                shown.node.wxyz = quaternion(inner.getRotation())
        else:
            # A kind the view does not know: its bounding box.
            node = scene.add_frame(name, show_axes=False)
            lo = np.array(geom.getAABB()[0::2])
            hi = np.array(geom.getAABB()[1::2])
            scene.add_box(name + "/bounds", dimensions=tuple(hi - lo), color=colour, wireframe=True)
        return Shown(geom, node, moves=on_body or geom.placeable() or isinstance(geom, Kavrel.GeomRay))

    def update(self, elapsed: float | None = None) -> None:
        """Send the geoms' poses and the overlays that are on.

        With the simulated time since the last update, a live view waits
        so as to run no faster than real time, and sends at most 60 frames
        a second; a recording takes the frames that fall due (and sends
        only those)."""
        if _geom_count(self._spaces) != self._count:
            self.refresh()
        now = time.monotonic()
        if elapsed is None:
            self._send()
        elif self._recording is not None:
            if self._recording.advance(elapsed):
                self._send()
                self._recording.take()
        else:
            if now - self._sent >= 1 / 60:
                self._send()
                self._sent = now
            self._paced = max(self._paced + elapsed, now - 0.25)
            pause = self._paced - time.monotonic()
            if pause > 0:
                time.sleep(pause)

    def _send(self) -> None:
        with self._lock, self.server.atomic():
            for batch in self._batches:
                batch.send()
            for shown in self._shown.values():
                if not shown.moves:
                    continue
                geom = shown.geom
                body = body_of(geom)
                if body is not None:
                    pose = (body.getPosition(), body.getQuaternion())
                elif isinstance(geom, Kavrel.GeomRay):  # placed by its start and direction alone
                    start, direction = geom.get()
                    pose = (start, toward(direction))
                else:
                    pose = (geom.getPosition(), quaternion(geom.getRotation()))
                if pose != shown.pose:
                    shown.pose = pose
                    shown.node.position, shown.node.wxyz = pose
        self._draw_overlays()

    def _draw_overlays(self) -> None:
        """Each overlay drawn anew if its toggle is on, and removed if not."""
        scale = self._scale
        lines: dict[str, np.ndarray | None] = {"contacts": None, "joints": None, "boxes": None}
        points: dict[str, np.ndarray | None] = {"contact_points": None, "anchors": None}
        if self.contacts:
            at, normals = self.contact_points()
            lines["contacts"] = np.stack([at, at + NORMAL_LENGTH * scale * normals], axis=1)
            points["contact_points"] = at
        if self.joints:
            anchors: list[Vec3] = []
            axes: list[tuple[Vec3, Vec3]] = []
            for joint in self._joints:
                try:
                    anchor, directions = joint_markers(joint)
                except ValueError:  # its engine joint or its bodies are gone
                    continue
                if anchor is not None:
                    anchors.append(anchor)
                    axes += [(anchor, direction) for direction in directions]
            points["anchors"] = np.array(anchors, dtype=float).reshape(-1, 3)
            starts, directions_ = (np.array(column, dtype=float).reshape(-1, 3) for column in zip(*axes)) \
                if axes else (np.zeros((0, 3)), np.zeros((0, 3)))
            lines["joints"] = np.stack([starts, starts + AXIS_LENGTH * scale * directions_], axis=1)
        if self.boxes:
            # (a plane's and a wrapped heightfield's are infinite)
            edges = [box_edges(box) for box in (geom.getAABB() for geom in self._geoms)
                     if all(math.isfinite(v) for v in box)]
            lines["boxes"] = np.concatenate(edges) if edges else None
        # Each add runs at once, inside _overlay, with the loop's own name.
        scene = self.server.scene
        for name, segments in lines.items():
            self._overlay(name, segments, lambda path, data: scene.add_line_segments(
                path, data, LINE_COLOURS[name], thickness=2.0, thickness_units="screen"))
        for name, cloud in points.items():
            self._overlay(name, cloud, lambda path, data: scene.add_point_cloud(
                path, data, POINT_COLOURS[name], point_size=MARKER * scale, point_shape="circle"))

    def _overlay(self, name: str, data: np.ndarray | None, add: Callable[[str, np.ndarray], Any]) -> None:
        old = self._overlays.pop(name, None)
        if old is not None:
            old.remove()
        if data is not None and len(data):
            self._overlays[name] = add(f"/overlays/{name}", data)

    def contact_points(self) -> tuple[np.ndarray, np.ndarray]:
        """The contacts that the space's collision pass finds now: their
        points and normals, one row each.  (A mesh with temporal coherence
        keeps what this pass saw, as after any collision pass.)"""
        points: list[Vec3] = []
        normals: list[Vec3] = []

        def near(_data: None, geom1: Kavrel.GeomObject, geom2: Kavrel.GeomObject) -> None:
            for contact in Kavrel.collide(geom1, geom2):
                point, normal, _depth, _, _ = contact.getContactGeomParams()
                points.append(point)
                normals.append(normal)

        self.space.collide(None, near)
        return (np.array(points, dtype=float).reshape(-1, 3), np.array(normals, dtype=float).reshape(-1, 3))

    def _default_camera(self, geoms: list[Kavrel.GeomObject]) -> None:
        lo, hi = _bounds(geoms)
        centre = (lo + hi) / 2
        distance = max(1.0, 1.6 * float(np.linalg.norm(hi - lo)))
        eye = centre + distance * np.array([0.45, -0.75, 0.5])
        self.camera((float(eye[0]), float(eye[1]), float(eye[2])),
                    (float(centre[0]), float(centre[1]), float(centre[2])))

    # -- pictures and recordings ----------------------------------------

    def capture(self, size: tuple[int, int] = (640, 480)) -> np.ndarray:
        """The scene as a browser renders it, an RGB array of that size
        (width, height).  With no browser on the page, a headless Chromium
        opens one for this view and keeps it until :meth:`close`."""
        width, height = size
        client = self._client()
        if self._camera is not None:
            client.camera.fov = self._fov
            client.camera.position, client.camera.look_at = self._camera
        image = client.get_render(height, width, transport_format="png", timeout=60.0)
        # The page's background is transparent in a render: white, as on the page.
        alpha = image[:, :, 3:4].astype(np.float32) / 255
        picture: np.ndarray = (image[:, :, :3] * alpha + 255 * (1 - alpha)).round().astype(np.uint8)
        return picture

    def _client(self) -> Any:
        if self._page is None:
            before = set(self.server.get_clients())
            self._page = HeadlessPage(self.url)
            deadline = time.monotonic() + 60
            while not set(self.server.get_clients()) - before:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"no headless browser reached {self.url} within a minute")
                self._page.check()
                time.sleep(0.05)
            self._page_client = next(iter(set(self.server.get_clients()) - before))
        clients = self.server.get_clients()
        if self._page_client not in clients:
            raise RuntimeError("the headless browser left the page")
        return clients[self._page_client]

    def start_recording(self, path: str | Path, fps: float = 20.0, size: tuple[int, int] = (560, 420)) -> None:
        """Record from now on: each :meth:`update` given the simulated time
        takes the frames due, fps of them per simulated second, until
        :meth:`stop_recording` writes them (GIF or MP4 by the suffix)."""
        self._recording = Recording(self, Path(path), fps, size)
        self._send()
        self._recording.take()

    def stop_recording(self) -> Path | None:
        """Write the recording; returns its path (None if none was on)."""
        recording, self._recording = self._recording, None
        return recording.write() if recording is not None else None

    def recording(self, path: str | Path, fps: float = 20.0,
                  size: tuple[int, int] = (560, 420)) -> _RecordingContext:
        """``with view.recording("run.mp4"):`` records what the block's
        updates show."""
        return _RecordingContext(self, path, fps, size)

    # -- the end --------------------------------------------------------

    def finish(self) -> None:
        """The end of a program's run: write the recording, if one is on;
        keep a live page served until Ctrl-C when run from a terminal; then
        close."""
        written = self.stop_recording()
        if written is not None:
            print(f"wrote {written}", flush=True)
        elif sys.stdin is not None and sys.stdin.isatty():
            print(f"the run is over; the view stays at {self.url} until Ctrl-C", flush=True)
            try:
                while True:
                    time.sleep(0.5)
            except KeyboardInterrupt:
                pass
        self.close()

    def close(self) -> None:
        if self._page is not None:
            self._page.close()
            self._page = None
        with _quiet():
            self.server.stop()

    def __enter__(self) -> View:
        return self

    def __exit__(self, *_: object) -> None:
        self.close()


class Recording:
    """Frames taken at a fixed rate of simulated time, written by imageio."""

    def __init__(self, view: View, path: Path, fps: float, size: tuple[int, int]):
        if path.suffix.lower() not in (".gif", ".mp4"):
            raise ValueError(f"a recording is a .gif or an .mp4 file, not {path.name!r}")
        if not fps > 0:
            raise ValueError(f"frames per second must be positive, not {fps}")
        self.view, self.path, self.fps, self.size = view, path, fps, size
        self.frames: list[np.ndarray] = []
        self.due = 0.0

    def advance(self, elapsed: float) -> bool:
        """Whether a frame falls due after that much simulated time."""
        self.due += elapsed * self.fps
        if self.due < 1 - 1e-9:  # (steps of 1/fps add up to a hair under 1)
            return False
        self.due = max(0.0, self.due - math.floor(self.due + 1e-9))
        return True

    def take(self) -> None:
        self.frames.append(self.view.capture(self.size))

    def write(self) -> Path:
        self.path.parent.mkdir(parents=True, exist_ok=True)
        if self.path.suffix.lower() == ".gif":
            self._write_gif()
        else:
            import imageio.v3 as iio

            iio.imwrite(self.path, np.stack(self.frames), extension=".mp4", fps=self.fps,
                        codec="libx264", macro_block_size=2)
        return self.path

    def _write_gif(self) -> None:
        """Through Pillow (imageio's own GIF writer), with one palette for
        every frame: Pillow then stores only what changed from one frame
        to the next, and the file is a fraction of the size."""
        from PIL import Image

        frames = [Image.fromarray(frame) for frame in self.frames]
        sample = np.concatenate(self.frames[:: max(1, len(self.frames) // 8)], axis=0)
        palette = Image.fromarray(sample).quantize(colors=255, method=Image.Quantize.MEDIANCUT)
        indexed = [frame.quantize(palette=palette, dither=Image.Dither.NONE) for frame in frames]
        indexed[0].save(self.path, save_all=True, append_images=indexed[1:],
                        duration=round(1000 / self.fps), loop=0)


class _RecordingContext:
    def __init__(self, view: View, path: str | Path, fps: float, size: tuple[int, int]):
        self.view, self.args = view, (path, fps, size)

    def __enter__(self) -> View:
        self.view.start_recording(*self.args)
        return self.view

    def __exit__(self, *_: object) -> None:
        self.view.stop_recording()


@contextlib.contextmanager
def _quiet() -> Iterator[None]:
    """Without the banners that viser prints on starting and stopping a
    server: the view says where its page is when asked (View.url)."""
    console = rich.get_console()
    quiet, console.quiet = console.quiet, True
    try:
        yield
    finally:
        console.quiet = quiet


def _rgb(colour: Any) -> Rgb:
    values = tuple(colour)
    if all(isinstance(v, float) for v in values):
        return tuple(int(round(255 * min(1.0, max(0.0, v)))) for v in values)  # type: ignore[return-value]
    return tuple(int(v) for v in values)  # type: ignore[return-value]


def _alive(kind: type) -> Iterator[Any]:
    """The live Python objects of a kind: the module keeps a geom's object
    alive while the geom is in a space, and its objects are tracked by the
    collector."""
    return (thing for thing in gc.get_objects() if isinstance(thing, kind))


def _joints_on(bodies: set[int]) -> list[Kavrel.Joint]:
    """The live joints, contact joints left out, on any of those bodies
    (by id)."""
    found = []
    for joint in _alive(Kavrel.Joint):
        if isinstance(joint, Kavrel.ContactJoint):
            continue
        try:
            attached = (joint.getBody(0), joint.getBody(1))
        except ValueError:  # its engine joint is gone
            continue
        if any(id(body) in bodies for body in attached if body is not None):
            found.append(joint)
    return found


def _geoms_of(space: Kavrel.Space) -> list[Kavrel.GeomObject]:
    """The geoms in a space and in the spaces inside it, in a stable order."""
    geoms = [geom for geom in _alive(Kavrel.GeomObject) if space in _spaces_around(geom)]
    return sorted(geoms, key=lambda geom: geom._id())


def _spaces_around(geom: Kavrel.GeomObject) -> list[Kavrel.Space]:
    """The space a geom is in, the space that one is in, and so on."""
    found = []
    outer = geom.getSpace()
    while outer is not None:
        found.append(outer)
        outer = outer.getSpace()
    return found


def _spaces_under(space: Kavrel.Space, geoms: list[Kavrel.GeomObject]) -> list[Kavrel.Space]:
    """The space and the spaces inside it: those it lists, and those
    between it and the geoms (a quadtree space cannot list its own)."""
    pending = [space] + [outer for geom in geoms
                         for outer in itertools.takewhile(lambda o: o is not space, _spaces_around(geom))]
    found: dict[int, Kavrel.Space] = {}
    while pending:
        inner = pending.pop()
        if id(inner) in found:
            continue
        found[id(inner)] = inner
        if not isinstance(inner, Kavrel.QuadTreeSpace):
            listed = (inner.getGeom(i) for i in range(inner.getNumGeoms()))
            pending += [member for member in listed if isinstance(member, Kavrel.Space)]
    return list(found.values())


def _geom_count(spaces: list[Kavrel.Space]) -> int:
    """How many geoms the spaces hold between them, each inner space
    counted as a geom too: it changes when any of them gains or loses one."""
    return sum(space.getNumGeoms() for space in spaces)


def _bounds(geoms: list[Kavrel.GeomObject]) -> tuple[np.ndarray, np.ndarray]:
    boxes = [geom.getAABB() for geom in geoms if not isinstance(geom, Kavrel.GeomPlane)]
    finite = np.array([box for box in boxes if all(math.isfinite(v) for v in box)]).reshape(-1, 6)
    if not len(finite):
        return np.array([-1.0, -1.0, 0.0]), np.array([1.0, 1.0, 1.0])
    return finite[:, 0::2].min(axis=0), finite[:, 1::2].max(axis=0)


def _typical_size(geoms: list[Kavrel.GeomObject]) -> float:
    """The median of the geoms' largest extents (planes left out)."""
    sizes = [max(box[1] - box[0], box[3] - box[2], box[5] - box[4])
             for box in (geom.getAABB() for geom in geoms if not isinstance(geom, Kavrel.GeomPlane))]
    sizes = [size for size in sizes if math.isfinite(size) and size > 0]
    return float(np.median(sizes)) if sizes else 0.5

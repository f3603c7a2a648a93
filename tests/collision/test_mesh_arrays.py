"""TriMeshData.build from buffers (N x 3 float64 vertices, int32 or int64
faces): the same mesh, checks and messages as from sequences."""

import array

import pytest

import Kavrel

pytestmark = pytest.mark.usefixtures("registry")

VERTS = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0.5)]
FACES = [(0, 1, 2), (1, 3, 2)]


def rows(values, code):
    """A 2-D buffer of the standard library with the struct format `code`."""
    flat = array.array(code, [x for row in values for x in row])
    return memoryview(flat).cast("B").cast(code, (len(values), len(values[0]) if values else 3))


def triangles(data):
    geom = Kavrel.GeomTriMesh(data, None)
    count = 0
    found = []
    while True:
        try:
            found.append(geom.getTriangle(count))
        except IndexError:
            return found
        count += 1


@pytest.mark.parametrize("faces_code", ["i", "q", "l"])
@pytest.mark.parametrize("verts_from", ["buffer", "list"])
def test_buffers_build_the_same_mesh(faces_code, verts_from):
    expected, data = Kavrel.TriMeshData(), Kavrel.TriMeshData()
    expected.build(VERTS, FACES)
    data.build(rows(VERTS, "d") if verts_from == "buffer" else VERTS, rows(FACES, faces_code))
    assert triangles(data) == triangles(expected)


@pytest.mark.parametrize("verts, faces, error, words", [
    (VERTS, [(0, 1, 4)], ValueError, "Vertex index out of range"),
    (VERTS, [(0, -1, 2)], ValueError, "Vertex index out of range"),
    ([], FACES, ValueError, "at least one vertex and one face"),
    (VERTS, [], ValueError, "at least one vertex and one face"),
    # the engine's bounding box would pass over it, and its colliders miss
    # the triangles around it
    (VERTS[:3] + [(1, float("nan"), 0)], FACES, ValueError, "vertex 3 is not finite"),
    (VERTS[:3] + [(1, 1, float("inf"))], FACES, ValueError, "vertex 3 is not finite"),
])
def test_the_checks_of_sequences(verts, faces, error, words):
    data = Kavrel.TriMeshData()
    data.build(VERTS, [(0, 1, 2)])
    before = triangles(data)
    # (An empty memoryview cannot be shaped; numpy's empty arrays are below.)
    shaped = [(rows(verts, "d"), rows(faces, code)) for code in "iq"] if verts and faces else []
    for given in shaped + [(verts, faces)]:
        with pytest.raises(error, match=words):
            data.build(*given)
        assert triangles(data) == before


def test_numpy_arrays_when_installed(np):
    data = Kavrel.TriMeshData()
    data.build(np.array(VERTS, dtype=float), np.array(FACES, dtype=np.int64))
    assert len(triangles(data)) == 2
    with pytest.raises(ValueError, match="Vertex index out of range"):
        data.build(np.array(VERTS, dtype=float), np.array([(0, 1, 2**40)], dtype=np.int64))
    with pytest.raises(ValueError, match="at least one vertex"):
        data.build(np.empty((0, 3)), np.array(FACES, dtype=np.int32))
    # float32 vertices and int16 faces are no buffers the build reads
    # directly, but rows of numbers all the same.
    data.build(np.array(VERTS, dtype=np.float32), np.array(FACES, dtype=np.int16))
    assert triangles(data)[1] == ((1.0, 0.0, 0.0), (1.0, 1.0, 0.5), (0.0, 1.0, 0.0))
    # A flat array is a sequence of numbers, not of vertices.
    with pytest.raises((TypeError, IndexError)):
        data.build(np.array(VERTS, dtype=float).ravel(), FACES)

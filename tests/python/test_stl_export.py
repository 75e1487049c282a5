"""The library's ASCII STL export, read back with numpy-stl.

The export is written by the C++ tool of export_tool.py from a data-set file built
with the example's encoder; the module loads the same file as the reference.
"""
import numpy as np
import pytest
from stl import mesh

PIXEL, WORLD, DISPLACEMENT, CORRELATION = 0, 1, 3, 5


def surface_image(encoder, z, w=None):
    """One 3 x 4 stereo area, every point valid, with Z = z (and W = w) point by point."""
    rows, columns = 3, 4
    row, column = np.mgrid[0:rows, 0:columns].astype(np.float32)
    zeros = np.zeros(rows * columns, dtype=np.float32)
    variables = [("x", PIXEL, column), ("y", PIXEL, row), ("X", WORLD, 0.1 * column), ("Y", WORLD, 0.7 * row),
                 ("Z", WORLD, z), ("U", DISPLACEMENT, zeros + 0.25), ("V", DISPLACEMENT, zeros),
                 ("W", DISPLACEMENT, zeros if w is None else w), ("sigma", CORRELATION, zeros)]
    return encoder.encode_data_set([encoder.encode_area(rows, columns, [
        (name, name, code, np.asarray(values, dtype=np.float32).ravel()) for name, code, values in variables])])


F = np.float32
CASES = {
    "finite": (np.arange(12, dtype=F) / 3, None),
    "inf and nan at valid points": (np.array([0, 1, np.inf, 3, 4, 5, 6, 7, 8, 9, np.nan, 11], dtype=F), None),
    "-inf": (np.array([-np.inf] + [0] * 11, dtype=F), None),
    "sums that overflow": (np.full(12, 3e38, dtype=F), np.array([3e38] + [0] * 11, dtype=F)),
    "nothing finite": (np.full(12, np.nan, dtype=F), None),
}


# Near the float range's end the sums, and numpy-stl's own normals, overflow.
@pytest.mark.filterwarnings("ignore:overflow encountered:RuntimeWarning")
@pytest.mark.parametrize("deformed", [False, True])
@pytest.mark.parametrize("z, w", list(CASES.values()), ids=list(CASES))
def test_facets_are_the_finite_triangles(encoder, exporter, loader, z, w, deformed):
    image = surface_image(encoder, z, w)
    path, ok = exporter(image, "stl", *(["--deformed"] if deformed else []))
    values = loader(image).get_values(["X", "Y", "Z", "U", "V", "W"])
    corners = np.column_stack([values["X"], values["Y"], values["Z"]])
    if deformed:  # float sums, as the export forms them
        corners = corners + np.column_stack([values["U"], values["V"], values["W"]])
    triangles = corners[loader(image).triangulation()]
    expected = triangles[np.isfinite(triangles).all(axis=(1, 2))]
    assert ok == (len(expected) > 0)
    text = path.read_text()
    assert "nan" not in text and "inf" not in text
    if not ok:
        assert text == "solid export.stl\nendsolid export.stl\n"
        return
    surface = mesh.Mesh.from_file(str(path))
    assert surface.vectors.dtype == np.float32
    np.testing.assert_array_equal(surface.vectors, expected)

"""Times at_global_xy with the point-search tree, per call from Python, on plates seen
at a slant, beside scipy's LinearNDInterpolator, built once and asked for all the positions
of a set in one call.

A camera 1000 mm from a plate's centre, its view 20 degrees to each side, sees the plate
tilted away from it by 0 to 69.8 degrees: at 69 and 69.8 degrees the view's far edge lies
1 and 0.2 degrees short of the horizon, where the grid's cells grow long. The grid has one point per image
pixel, 300 x 300 and 1000 x 1000. Positions inside are the centres of cells drawn at
random (as many near as far cells), and points drawn at random over the plate's area
(mostly far, large cells); positions outside lie around the plate. LinearNDInterpolator
interpolates in the Delaunay triangles of the same points, on the 300 x 300 grids (its
triangulation of 10^6 points takes 10 to 20 s and 2 GB).
"""

import numpy as np
from scipy.interpolate import LinearNDInterpolator

import zelpyx.zelpy.zelpy as zelpy

from helpers import best_seconds, load_encoder, seconds

DISTANCE = 1000.0  # mm
HALF_VIEW = np.radians(20.0)
COUNT = 1000


def slanted_plate(side, tilt):
    """X, Y of the plate's points (mm, in the plate's plane) seen through a side x side
    pixel grid, the plate tilted by `tilt` degrees about the image's horizontal axis."""
    t = np.radians(tilt)
    focal = (side / 2) / np.tan(HALF_VIEW)
    row, column = np.mgrid[0:side, 0:side].astype(np.float64)
    u, v = (column - side / 2) / focal, (side / 2 - row) / focal
    # The ray (u, v, 1) meets the plane through (0, 0, DISTANCE) with normal (0, -sin t, cos t).
    s = DISTANCE * np.cos(t) / (np.cos(t) - v * np.sin(t))
    return s * u, (s * v) * np.cos(t) + (s - DISTANCE) * np.sin(t)


def cell_lengths(X, Y):
    along = np.hypot(np.diff(X, axis=1), np.diff(Y, axis=1))
    across = np.hypot(np.diff(X, axis=0), np.diff(Y, axis=0))
    return min(along.min(), across.min()), max(along.max(), across.max())


def plate_area(encoder, X, Y):
    """A data set of the plate, all points valid, and its area."""
    side = X.shape[0]
    zero = np.zeros_like(X)
    fields = [("X", 1, X), ("Y", 1, Y), ("Z", 1, zero), ("U", 3, 1e-3 * X), ("V", 3, zero), ("W", 3, zero),
              ("sigma", 5, zero)]
    area = encoder.encode_area(side, side, [(name, name, code, values) for name, code, values in fields])
    data_set = zelpy.ZelDataSet()
    data_set.load_from_data(encoder.encode_data_set([area]), "plate.out")
    return data_set, data_set.data(0)


def positions(area, X, Y, rng):
    """Cell centres, points over the plate's area and points around it."""
    side = X.shape[0]
    r, c = rng.integers(0, side - 1, (2, COUNT))
    centres = np.column_stack([(X[r, c] + X[r + 1, c + 1]) / 2, (Y[r, c] + Y[r + 1, c + 1]) / 2])
    box = np.array([[X.min(), Y.min()], [X.max(), Y.max()]])
    over, around = [], []
    while len(over) < COUNT or len(around) < COUNT:
        x, y = rng.uniform(box[0] - 0.05 * (box[1] - box[0]), box[1] + 0.05 * (box[1] - box[0]))
        (over if area.at_global_xy(x, y, ["U"], True) is not None else around).append((x, y))
    return {"cell centres": centres, "over the area": np.array(over[:COUNT]),
            "outside": np.array(around[:COUNT])}


def per_position_us(lookup_all, points):
    return best_seconds(lambda: lookup_all(points), repeat=3) / len(points) * 1e6


def each(lookup):
    """A lookup of all positions, one call per position."""
    def lookup_all(points):
        for x, y in points:
            lookup(x, y)
    return lookup_all


def main():
    encoder = load_encoder()
    rng = np.random.default_rng(5)
    print("us per position; cells: shortest .. longest edge")
    for side in (300, 1000):
        for tilt in (0, 45, 60, 69, 69.8):
            X, Y = slanted_plate(side, tilt)
            shortest, longest = cell_lengths(X, Y)
            data_set, area = plate_area(encoder, X, Y)
            build_ms = seconds(lambda: area.at_global_xy(0.0, 0.0, ["U"], True)) * 1e3
            line = (f"{side} x {side} at {tilt:g} deg, cells {shortest:.3g} .. {longest:.4g} mm, "
                    f"tree built in {build_ms:.0f} ms:")
            print(line)
            interpolate = None
            if side <= 300:
                interpolate = LinearNDInterpolator(np.column_stack([X.ravel(), Y.ravel()]), 1e-3 * X.ravel())
            for label, points in positions(area, X, Y, rng).items():
                tree = per_position_us(each(lambda x, y: area.at_global_xy(x, y, ["U"], True)), points)
                text = f"    {label:14s} tree {tree:7.1f} us"
                if interpolate is not None:
                    text += f"   LinearNDInterpolator {per_position_us(interpolate, points):7.1f} us"
                print(text)


if __name__ == "__main__":
    main()

"""The library's MAT version 4 export, read back with scipy.io.loadmat.

The C++ tool write_mat_sample (built with the C++ tests, found as export_tool.py finds it)
writes the export of a fixed synthetic data set; see tests/cpp/tools/write_mat_sample.cpp.
"""
import re
import subprocess

import numpy as np
import pandas as pd
import pytest
import scipy.io

NAMES = ["X", "Y", "Z", "U", "V", "W", "sigma"]


def area_values(area):
    """Variable name -> grid of the tool's area `area`, deformed positions appended."""
    rows, columns = 3 + area, 4 + area
    grid = np.add.outer(10 * np.arange(rows), np.arange(columns))
    values = {name: (area * 1000 + k * 100 + grid + 0.25).astype(np.float32) for k, name in enumerate(NAMES)}
    for position, displacement, added in (("X", "U", "Xp"), ("Y", "V", "Yp"), ("Z", "W", "Zp")):
        values[added] = values[position] + values[displacement]
    return values


def test_loadmat_reads_every_variable_with_its_grid(tmp_path, cpp_tools):
    path = tmp_path / "sample.mat"
    subprocess.run([str(cpp_tools / "write_mat_sample"), str(path)], check=True)

    loaded = scipy.io.loadmat(str(path))
    expected = dict(area_values(0))
    expected.update({f"{name}_0": values for name, values in area_values(1).items()})
    assert sorted(key for key in loaded if not key.startswith("__")) == sorted(expected)
    for name, values in expected.items():
        assert loaded[name].dtype == np.float32, name
        np.testing.assert_array_equal(loaded[name], values, err_msg=name)


# The library's MAT export of data-set files built with the example's encoder, written
# by the C++ tool of export_tool.py; the module loads the same files as the reference.

PIXEL, WORLD, DISPLACEMENT, CORRELATION, UNKNOWN = 0, 1, 3, 5, 6


def grid_area(encoder, rows, columns, variables):
    """variables: (name, type code) pairs; variable k holds 100 k + 0.25 p at point p."""
    return encoder.encode_area(rows, columns, [
        (name, name, code, 100 * k + 0.25 * np.arange(rows * columns)) for k, (name, code) in enumerate(variables)])


@pytest.mark.parametrize("system, positions", [
    ("2d", [("x_c", "u_c"), ("y_c", "v_c")]),
    ("3d", [("X", "U"), ("Y", "V"), ("Z", "W")]),
])
def test_deformed_positions_as_the_csv_export_computes_them(encoder, exporter, loader, system, positions):
    # Planar world and stereo variables in one area: the type chooses which are added.
    names = ["x", "y", "x_c", "y_c", "u_c", "v_c", "X", "Y", "Z", "U", "V", "W"]
    codes = [PIXEL, PIXEL, WORLD, WORLD, DISPLACEMENT, DISPLACEMENT, WORLD, WORLD, WORLD] + [DISPLACEMENT] * 3
    image = encoder.encode_data_set([grid_area(encoder, 3, 4, list(zip(names, codes)))])
    values = loader(image).get_values(names)
    mat_path, ok = exporter(image, "mat", "--deformed", "--type", system)
    assert ok
    loaded = scipy.io.loadmat(str(mat_path))
    csv_path, ok = exporter(image, "csv", "--deformed", "--type", system)
    assert ok
    table = pd.read_csv(csv_path, skipinitialspace=True)
    for added, (position, displacement) in zip(["Xp", "Yp", "Zp"], positions):
        expected = values[position] + values[displacement]
        assert expected.any()
        np.testing.assert_array_equal(loaded[added].ravel(order="C"), expected, err_msg=added)
        np.testing.assert_array_equal(table[added].to_numpy(np.float32), expected, err_msg=added)


MATLAB_NAME = re.compile(r"[A-Za-z][A-Za-z0-9_]{0,62}")
MATLAB_KEYWORDS = {"break", "case", "catch", "classdef", "continue", "else", "elseif", "end", "for", "function",
                   "global", "if", "otherwise", "parfor", "persistent", "return", "spmd", "switch", "try", "while"}
# Each name and the one written: characters a MATLAB name cannot hold (a UTF-8
# sequence counting as one) become "_", "x" goes in front of one that is empty, a
# keyword or does not start with a letter, the whole is cut to 63 characters, and a
# taken name gets "_0", "_1", ... within those 63.
DERIVED_NAMES = [("exx", "exx"), ("εxx", "x_xx"), ("1abc", "x1abc"), ("sp ace", "sp_ace"), ("a,b", "a_b"),
         ("a;b", "a_b_0"), ("", "x"), ("end", "xend"), ("_u", "x_u"), ("Δ€", "x__"),
         ("a" * 5002, "a" * 63), ("a" * 70, "a" * 61 + "_0")]


def test_names_matlab_reads_as_written(encoder, exporter):
    names = [name for name, _ in DERIVED_NAMES]
    image = encoder.encode_data_set([grid_area(encoder, 2, 3, [(name, UNKNOWN) for name in names]),
                                     grid_area(encoder, 1, 2, [("exx", UNKNOWN), ("εxx", UNKNOWN)])])
    path, ok = exporter(image, "mat")
    assert ok
    written = [name for name, _, _ in scipy.io.whosmat(str(path))]
    expected = [name for _, name in DERIVED_NAMES] + ["exx_0", "x_xx_0"]
    assert written == expected
    assert all(MATLAB_NAME.fullmatch(name) and name not in MATLAB_KEYWORDS for name in written)
    loaded = scipy.io.loadmat(str(path))
    for k, name in enumerate(written[:len(names)]):
        np.testing.assert_array_equal(loaded[name], (100 * k + 0.25 * np.arange(6, dtype=np.float32)).reshape(2, 3),
                                      err_msg=name)

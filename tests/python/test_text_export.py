"""The library's CSV, plain and Tecplot-style text exports, read back with Python's csv,
pandas and a small Tecplot ASCII reader written here from the format's public rules.

The exports are written by the C++ tool of export_tool.py from data-set files built
with the example's encoder; the module loads the same files as the reference.
"""
import csv
import re

import numpy as np
import pandas as pd
import pytest

PIXEL, WORLD, DISPLACEMENT, CORRELATION, UNKNOWN = 0, 1, 3, 5, 6


def area(encoder, rows, columns, variables, first=0.0):
    """An area whose variables (name, type) hold first + 10 k + 0.5 point by point, the
    variable given as (name, type, values) holding those values."""
    encoded = []
    for k, variable in enumerate(variables):
        name, type_code = variable[:2]
        values = variable[2] if len(variable) > 2 else first + 10 * k + 0.5 * np.arange(rows * columns)
        encoded.append((name, f"{name} [d]", type_code, values))
    return encoder.encode_area(rows, columns, encoded)


def names_of(zel_data):
    return [zel_data.variable_name(n) for n in range(zel_data.num_variables())]


def area_tables(data_set):
    """Per area: its variable names and their values, one row per point."""
    tables = []
    for i in range(data_set.num_data()):
        names = names_of(data_set.data(i))
        values = data_set.data(i).get_values(names)
        tables.append((names, np.column_stack([values[name] for name in names])))
    return tables


def read_csv_rows(path, delimiter):
    with open(path, newline="", encoding="utf-8") as file:
        return [row for row in csv.reader(file, delimiter=delimiter, skipinitialspace=True) if row]


# ---------------------------------------------------------------------------- CSV


@pytest.mark.parametrize("delimiter", [",", ";", "\t"])
def test_csv_columns_are_the_union_of_the_areas_variables(encoder, exporter, loader, delimiter):
    image = encoder.encode_data_set([
        area(encoder, 2, 3, [("x", PIXEL), ("y", PIXEL), ("X", WORLD), ("U", DISPLACEMENT), ("V", DISPLACEMENT),
                    ("sigma", CORRELATION, [0, 0, 1, 0, 0, 0])]),
        area(encoder, 1, 2, [("x", PIXEL), ("y", PIXEL), ("X", WORLD), ("W", DISPLACEMENT), ("sigma", CORRELATION, [-1, 0])],
             first=100),
    ])
    path, ok = exporter(image, "csv", "--delimiter", delimiter)
    assert ok
    tables = area_tables(loader(image))
    header = list(tables[0][0]) + [name for name in tables[1][0] if name not in tables[0][0]]
    rows = read_csv_rows(path, delimiter)
    assert rows[0] == header
    assert all(len(row) == len(header) for row in rows)

    frame = pd.read_csv(path, sep=delimiter, skipinitialspace=True)
    assert list(frame.columns) == header
    assert len(frame) == 6 + 2
    for (names, values), points in zip(tables, (slice(0, 6), slice(6, 8))):
        part = frame.iloc[points]
        for k, name in enumerate(names):
            np.testing.assert_array_equal(part[name].to_numpy(), values[:, k], err_msg=name)
        for name in set(header) - set(names):
            assert part[name].isna().all(), name


NAMES = ["a,b", 'say "hi"', "two\nlines", "c;d", "εxx", " lead", "tab\there"]


@pytest.mark.parametrize("delimiter", [",", ";"])
def test_csv_names_read_back_as_written(encoder, exporter, loader, delimiter):
    image = encoder.encode_data_set([area(encoder, 2, 2, [(name, UNKNOWN) for name in NAMES])])
    path, ok = exporter(image, "csv", "--delimiter", delimiter)
    assert ok
    (names, values), = area_tables(loader(image))
    rows = read_csv_rows(path, delimiter)
    assert rows[0] == names
    np.testing.assert_array_equal(np.array(rows[1:], dtype=np.float32), values)
    frame = pd.read_csv(path, sep=delimiter, skipinitialspace=True)
    assert list(frame.columns) == names
    np.testing.assert_array_equal(frame.to_numpy(np.float32), values)


# ---------------------------------------------------------------------- validity

INF = np.float32(np.inf)
NAN = np.float32(np.nan)
# Blanking values of a 3 x 4 area: valid (>= 0, +inf, -0) and invalid (negative, NaN, -inf).
BLANKING = np.array([0, NAN, 0.5, -1, INF, 0, -INF, 0, -0.0, 0, NAN, 0], dtype=np.float32)


def blanked_image(encoder):
    rows, columns = 3, 4
    row, column = np.mgrid[0:rows, 0:columns].astype(np.float32)
    X = (column * 2).ravel()
    X[BLANKING != BLANKING] = np.nan  # invalid points whose coordinates are lost too
    return encoder.encode_data_set([area(encoder, rows, columns, [
        ("x", PIXEL, 10 + 8 * column), ("y", PIXEL, 10 + 8 * row), ("X", WORLD, X), ("Y", WORLD, row * 2),
        ("Z", WORLD, np.zeros(rows * columns)), ("U", DISPLACEMENT, 100 * (1 + column.ravel() + 4 * row.ravel())),
        ("sigma", CORRELATION, BLANKING)])], deformed_image="def.tif")


def test_one_rule_for_validity(encoder, exporter, loader):
    """A point is valid where its blanking value is >= 0: blanked tables keep exactly
    those rows, written tables mark the others with a negative blanking value, and the
    triangulation, lookups and range of the same set agree."""
    image = blanked_image(encoder)
    data_set = loader(image)
    valid = BLANKING >= 0
    (names, values), = area_tables(data_set)

    def table(format, *options):
        path, ok = exporter(image, format, *options)
        assert ok
        if format == "csv":
            return pd.read_csv(path, skipinitialspace=True)
        return pd.read_csv(path, skipinitialspace=True, sep=" ", header=None, names=names)

    for format in ("csv", "plain"):
        np.testing.assert_array_equal(table(format, "--blank")["U"].to_numpy(), values[valid, names.index("U")],
                                      err_msg=format)
        np.testing.assert_array_equal(table(format)["sigma"].to_numpy() >= 0, valid, err_msg=format)

    tecplot = read_tecplot(exporter(image, "tecplot")[0])
    (zone,) = tecplot["zones"]
    np.testing.assert_array_equal(zone[..., tecplot["variables"].index("sigma [d]")].ravel() >= 0, valid)

    assert valid[data_set.triangulation()].all()
    u = values[:, names.index("U")]
    assert data_set.range("U") == (u[valid].min(), u[valid].max())
    x, y = values[:, names.index("x")], values[:, names.index("y")]
    # A lookup at a point's position answers its value, unless the point is invalid
    # (or valid but without a triangle of valid neighbours to lie in).
    found = [data_set.data(0).lookup_variables(float(x[p]), float(y[p]), ["U"]) for p in range(BLANKING.size)]
    assert all(found[p] is None for p in np.flatnonzero(~valid))
    answered = [p for p in range(BLANKING.size) if found[p] is not None]
    assert len(answered) >= 4 and all(found[p] == [u[p]] for p in answered)


# ----------------------------------------------------------------------- Tecplot

_STRING = r'"(?:[^"\\\n]|\\.)*"'
_RECORDS = {
    "TITLE": re.compile(rf"TITLE\s*=\s*({_STRING})\s*"),
    "VARIABLES": re.compile(rf"VARIABLES\s*=\s*({_STRING}(?:\s*,?\s*{_STRING})*)\s*"),
    "ZONE": re.compile(r"ZONE((?:\s*,?\s*\w+\s*=\s*\w+)*)\s*"),
}


def _unquoted(strings):
    """The texts of the quoted strings, each backslash taking the next character as it is."""
    return [re.sub(r"\\(.)", r"\1", text[1:-1]) for text in re.findall(_STRING, strings)]


def read_tecplot(path):
    """A Tecplot ASCII file of ordered POINT zones, by the format's public rules: each
    header and zone record is one line; TITLE = "text" and VARIABLES = "a" "b" ... (names
    separated by blanks or commas) make the header, which counts only before the first
    zone; ZONE I=imax, J=jmax, F=POINT is followed by imax · jmax points of one value per
    variable, numbers separated by blanks, commas or line ends; strings are in double
    quotes, a backslash taking the next character as it is; lines starting with "#" are
    comments. Returns title, variables and per zone a J x I x variables array."""
    lines = path.read_text(encoding="utf-8").split("\n")
    title, variables, zones = None, None, []
    at = 0
    while at < len(lines):
        line = lines[at].strip()
        at += 1
        if not line or line.startswith("#"):
            continue
        keyword = re.match(r"[A-Za-z]*", line).group(0).upper()
        match = _RECORDS[keyword].fullmatch(line) if keyword in _RECORDS else None
        if match is None:
            raise ValueError(f"line {at}: not a record: {line!r}")
        if keyword == "TITLE" and not zones:
            (title,) = _unquoted(match.group(1))
        elif keyword == "VARIABLES" and not zones:
            variables = _unquoted(match.group(1))
        elif keyword == "ZONE":
            parameters = {key.upper(): value for key, value in re.findall(r"(\w+)\s*=\s*(\w+)", match.group(1))}
            columns, rows = int(parameters["I"]), int(parameters["J"])
            if columns < 1 or rows < 1 or parameters.get("F", "POINT").upper() != "POINT" or not variables:
                raise ValueError(f"line {at}: not an ordered POINT zone of the file's variables: {line!r}")
            count, numbers = rows * columns * len(variables), []
            while len(numbers) < count:
                numbers += [float(token) for token in re.split(r"[\s,]+", lines[at].strip()) if token]
                at += 1
            if len(numbers) != count:
                raise ValueError(f"zone ending on line {at}: {len(numbers)} numbers for {count}")
            zones.append(np.array(numbers).reshape(rows, columns, len(variables)))
    return {"title": title, "variables": variables, "zones": zones}


def test_tecplot_strings_and_zones_read_back(encoder, exporter, loader):
    descriptions = ['X "mm"', "back\\slash", "two\nlines", "plain"]
    areas = [encoder.encode_area(2, 3, [(f"v{k}", description, UNKNOWN, 10 * k + first + np.arange(6))
                                          for k, description in enumerate(descriptions)])
             for first in (0, 1000)]
    image = encoder.encode_data_set(areas, deformed_image='/run/img_"quoted"\\\r\n.tif')
    # Areas without variables, which no file holds, come from the library alone.
    path, ok = exporter(image, "tecplot", "--empty-area", 0, 0, "--empty-area", 3, 2)
    assert ok
    tecplot = read_tecplot(path)
    assert tecplot["title"] == 'Zel-3D Data: img_"quoted"\\  .tif'
    assert tecplot["variables"] == [text.replace("\n", " ") for text in descriptions]
    tables = area_tables(loader(image))
    assert len(tecplot["zones"]) == 2
    for zone, (names, values) in zip(tecplot["zones"], tables):
        np.testing.assert_array_equal(zone.reshape(-1, len(names)), values)

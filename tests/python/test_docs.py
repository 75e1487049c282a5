"""The user documentation: README.md and the pages of docs/ link soundly, state the facts
that users looked for and that hold, and their Python examples run as written."""
import os
import re
import shutil
import subprocess
import sys
import threading
from itertools import dropwhile
from pathlib import Path

import numpy as np
import pytest

from zelpyx.zelpy.zelpy import (ProjectFile, RigidTransformation, Rotation, TensorType, ZelDataSet,
                                ZelDataSetIO)

ROOT = Path(__file__).resolve().parents[2]
README = ROOT / "README.md"
DOCS = ROOT / "docs"
PAGES = [README, *sorted(DOCS.glob("*.md"))]
EXAMPLE = ROOT / "examples" / "data" / "step-0001_0.out"

_FENCE = re.compile(r"^```(\w*)\n(.*?)^```", re.M | re.S)


def page_id(page):
    return page.relative_to(ROOT).as_posix()


def prose(page):
    """The page without its code blocks."""
    return _FENCE.sub("", page.read_text(encoding="utf-8"))


def anchor(heading):
    """The anchor that GitHub gives a heading."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(page):
    return {anchor(heading) for heading in re.findall(r"^#+ (.+)$", prose(page), re.M)}


def links(page):
    return re.findall(r"\]\(([^)\s]+)\)", prose(page))


def relative_links(page):
    """(target file, anchor) of each link that is not a web address."""
    for link in links(page):
        if re.match(r"\w+://", link):
            continue
        path, _, fragment = link.partition("#")
        yield (page.parent / path).resolve() if path else page, fragment


# ---------------------------------------------------------------------------------------
# Links and size.

@pytest.mark.parametrize("page", PAGES, ids=page_id)
def test_links_lead_to_files_and_headings(page):
    for target, fragment in relative_links(page):
        assert target.is_file(), f"{page_id(page)} links to {target}, which does not exist"
        assert ROOT in target.parents, f"{page_id(page)} links outside the repository: {target}"
        if fragment:
            assert fragment in anchors(target), f"{page_id(page)}: no heading #{fragment} in {page_id(target)}"


def test_readme_links_to_pages_of_docs_and_to_every_one():
    linked = {target for target, _ in relative_links(README) if target != README}
    assert linked <= set(DOCS.glob("*.md")), "README links outside docs/"
    assert linked == set(DOCS.glob("*.md")), f"pages the README does not link: {set(DOCS.glob('*.md')) - linked}"


def test_readme_is_read_in_minutes():
    assert README.stat().st_size < 12_000


# ---------------------------------------------------------------------------------------
# Facts the pages state, and that the module does as they say.

def paragraphs(page):
    """The page's paragraphs and list items, each on one line."""
    return [" ".join(part.split()) for part in re.split(r"\n\s*\n|\n(?=- )", prose(page))]


def stated(page, *patterns):
    """Whether one paragraph (or list item) of the page matches every pattern."""
    return any(all(re.search(p, paragraph) for p in patterns) for paragraph in paragraphs(page))


MINUS = "[-−]"


def commands(script):
    """The commands of a shell script's lines, each as its words without the variables
    set before it."""
    lines = [line.split("#")[0].split() for line in script.splitlines()]
    return [list(dropwhile(lambda word: re.match(r"\w+=", word), words)) for words in lines if words]


def test_quick_start_is_what_ci_runs():
    quick_start = README.read_text(encoding="utf-8").partition("\n## Quick start\n")[2].partition("\n## ")[0]
    assert commands("".join(block.group(2) for block in _FENCE.finditer(quick_start))) == [
        ["scripts/setup.sh"], ["scripts/test.sh"]]
    assert stated(README, r"CI \(`\.ci/run`\) runs the same `scripts/test\.sh` after a set-up from nothing")
    ci = commands((ROOT / ".ci" / "run").read_text(encoding="utf-8"))
    assert ci.index(["scripts/setup.sh"]) < ci.index(["scripts/test.sh"])


def test_series_order_is_stated_and_holds(tmp_path):
    series = DOCS / "series.md"
    assert stated(README, r"run-10", r"before", r"run-2")
    assert stated(series, r"`run-10_0\.out`, `run-1_0\.out`, `run-2_0\.out`")
    assert stated(series, r"`1`, `10`, `2`")
    assert stated(series, r"[Pp]ad", r"run-0001_0\.out")

    (tmp_path / "runs").mkdir()
    for step in (1, 2, 10):
        shutil.copy(EXAMPLE, tmp_path / "runs" / f"run-{step}_0.out")
    io = ZelDataSetIO(str(tmp_path / "runs"))
    assert [os.path.basename(name) for name in io.get_dataset_list()] == ["run-10_0.out", "run-1_0.out", "run-2_0.out"]
    io.set_output(str(tmp_path / "runs.h5"))
    for data_set in io:
        io.save(data_set)
    listed = ZelDataSetIO(str(tmp_path / "runs.h5")).get_dataset_list()
    assert [name.rsplit(":", 1)[1] for name in listed] == ["1", "10", "2"]


def test_fit_direction_is_stated_and_holds():
    page = DOCS / "transformations.md"
    assert stated(README, r"from_displacement", r"inverse")
    assert stated(page, rf"\(\+1, {MINUS}2, \+0\.5\)", rf"\({MINUS}1, 2, {MINUS}0\.5\)")
    assert stated(page, r"matrix\(\)", r"deformed", r"onto", r"reference")

    data_set = ZelDataSet()
    data_set.load(str(EXAMPLE))
    count = data_set.matrix_size()
    data_set.set_values({"U": np.full(count, 1.0), "V": np.full(count, -2.0), "W": np.full(count, 0.5)})
    fit = RigidTransformation()
    assert fit.from_displacement(data_set)[0]
    np.testing.assert_allclose(fit.translation(), (-1.0, 2.0, -0.5), atol=1e-9)
    np.testing.assert_allclose(fit.matrix() @ [11.0, 3.0, 0.5, 1.0], [10.0, 5.0, 0.0, 1.0], atol=1e-9)


@pytest.mark.parametrize("arguments", [("p.q3d", "images\x01"), ("p.zip",)], ids=["control-character", "zip"])
def test_refused_create_project_file_is_stated_and_empties_the_project(tmp_path, arguments):
    assert stated(README, r"create_project_file", r"empty")
    assert stated(DOCS / "project-documents.md", r"create_project_file", r"reset\(\)", r"empty")

    project = ProjectFile(str(tmp_path / "loaded.q3d"))
    project.set_data_files(["run-1_0.out"])
    project.save_project()
    project = ProjectFile(str(tmp_path / "loaded.q3d"))
    with pytest.raises(ValueError):
        project.create_project_file(str(tmp_path / arguments[0]), *arguments[1:])
    assert project.is_empty() and project.project_file is None


def test_listener_errors_and_the_example_encoder_are_stated():
    assert stated(README, r"running", r"false")
    assert stated(DOCS / "live-results.md", r"handler", r"`running`", r"false", r"excepthook")
    assert stated(README, r"[Nn]o call builds a data set from", r"arrays")
    assert stated(DOCS / "data-sets.md", r"examples/make_synthetic\.py", r"encode_area")


ANALYSES = DOCS / "analyses.md"
GLOBAL_COORDINATE, PIXEL_DISPLACEMENT, GLOBAL_DISPLACEMENT, CORRELATION = 1, 2, 3, 5


def grid_set(encoder, loader, *areas):
    """A data set of areas, each a dict name -> (type code, rows x columns values)."""
    blocks = []
    for fields in areas:
        rows, columns = np.shape(next(iter(fields.values()))[1])
        blocks.append(encoder.encode_area(rows, columns, [(name, name, code, values)
                                                          for name, (code, values) in fields.items()]))
    return loader(encoder.encode_data_set(blocks))


def flat_plate(X, Y, U=0.0, V=0.0, sigma=0.0, **more):
    """The fields of a stereo area in the X-Y plane, all displacements given or 0."""
    def field(value):
        return np.broadcast_to(np.asarray(value, np.float64), np.shape(X))
    fields = {"X": (GLOBAL_COORDINATE, X), "Y": (GLOBAL_COORDINATE, Y), "Z": (GLOBAL_COORDINATE, field(0.0)),
              "U": (GLOBAL_DISPLACEMENT, field(U)), "V": (GLOBAL_DISPLACEMENT, field(V)),
              "W": (GLOBAL_DISPLACEMENT, field(0.0)), "sigma": (CORRELATION, field(sigma))}
    fields.update(more)
    return {name: value for name, value in fields.items() if value is not None}


def test_hdf5_entries_hold_the_file_image_is_stated_and_holds(tmp_path):
    import h5py

    page = DOCS / "data-sets.md"
    assert stated(page, r"HDF5 entry holds the data set's file image", r"`uint8`", r"refuses the array")
    data_set = ZelDataSet()
    data_set.load(str(EXAMPLE))
    data_set.save(f"{tmp_path}/r.h5:out:0001")
    with h5py.File(tmp_path / "r.h5", "r") as h5:
        entry = h5["out/0001"]
        assert entry.dtype == np.uint8 and entry.ndim == 1
        array = entry[()]
    assert array.tobytes() == data_set.export_raw()
    with pytest.raises(TypeError):
        ZelDataSet().load_from_data(array, "r.h5:out:0001")


def test_transform_leaves_areas_without_a_blanking_variable_is_stated_and_holds(encoder, loader):
    assert stated(ANALYSES, r"`transform\(t\)` changes only the areas that hold X, Y, Z and a blanking variable",
                  r"keep every value")
    row, column = np.mgrid[0:4, 0:5].astype(np.float64)
    with_blanking = flat_plate(column, row, U=0.1)
    without = flat_plate(column, row, U=0.1, sigma=None)
    data_set = grid_set(encoder, loader, with_blanking, without)
    names = ["X", "Y", "Z", "U", "V", "W"]
    before = [data_set.data(n).get_values(names) for n in (0, 1)]
    data_set.transform(RigidTransformation(10, 20, 30, 1, 2, 3))
    assert not np.array_equal(data_set.data(0).get_values(names), before[0])
    assert np.array_equal(data_set.data(1).get_values(names), before[1])


@pytest.mark.parametrize("angles", [(10.0, 20.0, 30.0), (-75.0, 40.0, 160.0), (0.0, 90.0, 45.0)])
def test_rotation_angle_order_is_stated_and_holds(angles):
    assert stated(DOCS / "transformations.md", r"R = Rz\(gamma\)·Ry\(beta\)·Rx\(alpha\)")
    a, b, g = np.radians(angles)
    rx = np.array([[1, 0, 0], [0, np.cos(a), -np.sin(a)], [0, np.sin(a), np.cos(a)]])
    ry = np.array([[np.cos(b), 0, np.sin(b)], [0, 1, 0], [-np.sin(b), 0, np.cos(b)]])
    rz = np.array([[np.cos(g), -np.sin(g), 0], [np.sin(g), np.cos(g), 0], [0, 0, 1]])
    np.testing.assert_allclose(Rotation(*angles).matrix(), rz @ ry @ rx, rtol=0, atol=1e-15)


def test_strain_blanks_points_without_a_triangle_is_stated_and_holds(encoder, loader):
    assert stated(ANALYSES, r"`compute_strain` writes -1 into the data set's own blanking variable")
    # The valid point (3, 3) has no valid neighbour to form a triangle with; every other
    # valid point has.
    row, column = np.mgrid[0:8, 0:9].astype(np.float64)
    sigma = np.zeros_like(row)
    sigma[2:5, 2:5] = -1
    sigma[3, 3] = 0.25
    data_set = grid_set(encoder, loader, flat_plate(column, row, U=0.01 * column, sigma=sigma))
    data_set.compute_strain(window_size=3)
    expected = sigma.copy()
    expected[3, 3] = -1
    assert np.array_equal(data_set.get_values(["sigma"])["sigma"], expected.ravel())
    assert np.array_equal(loader(data_set.export_raw()).get_values(["sigma"])["sigma"], expected.ravel())


def frame_cases():
    """(X grows with the column, Y grows with the row, exy has the shear's sign) for each
    row of the frame's table."""
    rows = re.findall(r"^\s*\| (grows|falls) \| (grows|falls)[^|]* \| [^|]+ \| (opposite|same) sign \|$",
                      ANALYSES.read_text(encoding="utf-8"), re.M)
    return [(x == "grows", y == "grows", sign == "same") for x, y, sign in rows]


def test_strain_frame_table_covers_every_orientation():
    assert sorted(case[:2] for case in frame_cases()) == [(False, False), (False, True), (True, False), (True, True)]


@pytest.mark.parametrize("x_grows, y_grows, same_sign", frame_cases())
def test_strain_frame_signs_hold(encoder, loader, x_grows, y_grows, same_sign):
    row, column = np.mgrid[0:8, 0:9].astype(np.float64)
    X, Y = (1 if x_grows else -1) * 0.5 * column, (1 if y_grows else -1) * 0.5 * row
    # u = 0.01 Y: the shear in X-Y axes is 0.005; exx and eyy are its square's halves.
    data_set = grid_set(encoder, loader, flat_plate(X, Y, U=0.01 * Y))
    data_set.compute_strain(window_size=3)
    values = data_set.get_values(["exx", "eyy", "exy"])
    np.testing.assert_allclose(values["exy"], 0.005 if same_sign else -0.005, rtol=1e-5)
    np.testing.assert_allclose(values["exx"], 0.0, atol=1e-7)
    np.testing.assert_allclose(values["eyy"], 0.5 * 0.01**2, rtol=1e-3)


def test_strain_variables_of_stereo_sets_are_stated_and_hold(encoder, loader):
    assert stated(ANALYSES, r"stereo data set without W gives no strain", r"pixel displacements u and v",
                  r"two names are for planar sets")
    row, column = np.mgrid[0:6, 0:7].astype(np.float64)
    pixels = {"x": (0, 8 * column), "y": (0, 8 * row)}
    without_w = flat_plate(0.5 * column, 0.5 * row, U=0.005 * column, W=None, **pixels)
    with pytest.raises(ValueError, match="^Error in calculating strain"):
        grid_set(encoder, loader, without_w).compute_strain(window_size=3)
    # With u and v the pixel grid's strain: du/dx = 0.02.
    data_set = grid_set(encoder, loader, dict(without_w, u=(PIXEL_DISPLACEMENT, 0.16 * column),
                                              v=(PIXEL_DISPLACEMENT, 0 * row)))
    data_set.compute_strain(window_size=3, tensor_type=TensorType.EngineeringStrain)
    np.testing.assert_allclose(data_set.get_values(["exx"])["exx"], 0.02, rtol=1e-5)
    # Two names go with x, y: U (mm) over x (pixels), 0.0025 mm / 8 pixels.
    data_set = grid_set(encoder, loader, flat_plate(0.5 * column, 0.5 * row, U=0.005 * column, **pixels))
    data_set.compute_strain(window_size=3, tensor_type=TensorType.EngineeringStrain,
                            displacement_variables=["U", "V"])
    np.testing.assert_allclose(data_set.get_values(["exx"])["exx"], 0.005 / 8, rtol=1e-5)


def test_lookup_figures_name_their_benchmark():
    assert stated(DOCS / "lookups.md", r"µs", r"`bench/python/bench_lookups\.py`")
    assert (ROOT / "bench" / "python" / "bench_lookups.py").is_file()


# ---------------------------------------------------------------------------------------
# The examples run.

class ScriptedServer:
    """A real-time server for one connection on a thread: it waits for the commands given
    (all of them, in any order), then sends the example's data set and an analog text and
    closes; with no commands it only reads until the client goes away."""

    def __init__(self, fake_server, commands):
        self.server = fake_server.FakeServer(timeout=10.0)
        self.port = self.server.port
        self.commands = set(commands)
        self.frame = fake_server.frame
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            connection = self.server.accept()
            pending = set(self.commands)
            while pending or not self.commands:
                command = connection.recv(1).decode()
                if not command:
                    return
                pending.discard(command)
            connection.sendall(self.frame(3, EXAMPLE.read_bytes()) + self.frame(6, b'{"force": [1.5]}'))
        except OSError:
            pass
        finally:
            self.server.close()

    def stop(self):
        self.server.close()
        self.thread.join(15)


def python_blocks():
    """(page, first line, text) of every Python block of the pages."""
    for page in PAGES:
        text = page.read_text(encoding="utf-8")
        for block in _FENCE.finditer(text):
            if block.group(1) == "python":
                yield page, text.count("\n", 0, block.start(2)) + 1, block.group(2)


BLOCKS = list(python_blocks())


@pytest.mark.parametrize("page, line, source", BLOCKS, ids=[f"{page_id(p)}:{n}" for p, n, _ in BLOCKS])
def test_examples_run_as_written(page, line, source, tmp_path, fake_server):
    """Each Python block runs on its own, as a script in a fresh folder that holds a copy of
    examples/, as the README says. Live-results blocks talk to a scripted server, on the
    port it was given in place of 20020."""
    shutil.copytree(ROOT / "examples", tmp_path / "examples", ignore=shutil.ignore_patterns("__pycache__"))
    server = None
    if "RTClient(" in source:
        # Streaming blocks wait for the end of the stream; the others disconnect themselves.
        commands = set(re.findall(r"request_(start_data|analog_data)", source)) if "while client.running" in source else ()
        server = ScriptedServer(fake_server, [{"start_data": "S", "analog_data": "A"}[c] for c in commands])
        source = source.replace("20020", str(server.port))
    # Blank lines before the block, so that a traceback names the page's own line numbers.
    script = tmp_path / "example.py"
    script.write_text("\n" * (line - 1) + source, encoding="utf-8")
    try:
        result = subprocess.run([sys.executable, str(script)], cwd=tmp_path, capture_output=True, text=True,
                                timeout=120)
    finally:
        if server is not None:
            server.stop()
    assert result.returncode == 0, f"{page_id(page)}, block at line {line}:\n{result.stderr}"
    if "io.save(ds)" in source:
        assert (tmp_path / "strain" / "step-0001_0.out").is_file()

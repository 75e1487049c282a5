"""The user documentation: README.md and the pages of docs/ link soundly, state the facts
that users looked for and that hold, and their Python examples run as written."""
import os
import re
import shutil
import socket
import threading
from pathlib import Path

import numpy as np
import pytest

from zelpyx.zelpy.zelpy import ProjectCalibration, ProjectFile, RigidTransformation, ZelDataSet, ZelDataSetIO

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


# ---------------------------------------------------------------------------------------
# The examples run.

CALIBRATION = """<project><calibration lri="calibration">{}{}</calibration></project>"""
CAMERA = ('<camera id="{}" type="pinhole"><intrinsics>800 600 2400 2400 0</intrinsics>'
          '<distortion r="3" t="2" p="4">0 0 0 0 0 0 0 0 0 0 0</distortion>'
          '<orientation>{}</orientation></camera>')


def write_project(path):
    """A project whose document holds a stereo calibration, the second camera 300 mm aside."""
    import lxml.etree as etree

    calibration = ProjectCalibration()
    calibration.read_calibration(etree.fromstring(
        CALIBRATION.format(CAMERA.format(0, "0 0 0 0 0 0"), CAMERA.format(1, "0 -20 0 300 0 50"))))
    project = ProjectFile(str(path))
    project.set_project_calibration(calibration)
    project.save_project()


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


def python_source(page):
    """The page's Python blocks, each line at its line number in the page, the rest blank."""
    text = page.read_text(encoding="utf-8")
    lines = [""] * text.count("\n")
    for block in _FENCE.finditer(text):
        if block.group(1) == "python":
            first = text.count("\n", 0, block.start(2))
            for offset, line in enumerate(block.group(2).splitlines()):
                lines[first + offset] = line
    return "\n".join(lines)


@pytest.mark.parametrize("page", [page for page in PAGES if python_source(page).strip()], ids=page_id)
def test_examples_run(page, tmp_path, monkeypatch, fake_server, no_hang):
    """Each page's Python blocks run in order in one namespace, as a reader who has the
    README's data set `ds`, strain computed, at hand; the folder holds the example data set, a series in
    results/, an empty results-strain/ and a project with a calibration."""
    (tmp_path / "examples" / "data").mkdir(parents=True)
    shutil.copy(EXAMPLE, tmp_path / "examples" / "data")
    (tmp_path / "results").mkdir()
    (tmp_path / "results-strain").mkdir()
    for step in ("0007", "0008"):
        shutil.copy(EXAMPLE, tmp_path / "results" / f"run-{step}_0.out")
    write_project(tmp_path / "project.q3d")
    monkeypatch.chdir(tmp_path)
    monkeypatch.syspath_prepend(str(ROOT / "examples"))

    source = python_source(page)
    live = "RTClient(" in source
    if live:
        # Streaming pages wait for the end of the stream; the others disconnect themselves.
        commands = set(re.findall(r"request_(start_data|analog_data)", source)) if "while client.running" in source else ()
        server = ScriptedServer(fake_server, [{"start_data": "S", "analog_data": "A"}[c] for c in commands])
        source = source.replace("20020", str(server.port))
    data_set = ZelDataSet()
    data_set.load(str(EXAMPLE))
    data_set.compute_strain()
    try:
        exec(compile(source, page_id(page), "exec"), {"__name__": "docs_example", "ds": data_set})
    finally:
        if live:
            server.stop()
    if page == README:
        assert (tmp_path / "results-strain" / "run-0007_0.out").is_file()

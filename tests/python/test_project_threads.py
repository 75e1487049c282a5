"""A ProjectFile shared by threads: its methods take turns, so none crashes and a save
writes the document as one method left it. Every case runs in a child interpreter, so
that a crash fails its test instead of the whole run."""
import subprocess
import sys
import textwrap

import pytest

SETUP = """
import copy, gc, os, sys, tempfile, threading, time, zipfile
import lxml.etree as etree
from zelpyx.zelpy.zelpy import AOIPolygon, ProjectCalibration, ProjectFile
directory = tempfile.mkdtemp(dir={directory!r})
path = os.path.join(directory, "p.q3d")
project = ProjectFile(path)
LISTS = [[f"run-{{k}}-{{i}}.out" for i in range(200 + 50 * k)] for k in range(3)]
project.set_data_files(LISTS[0])

def saved_data_files(name):
    with zipfile.ZipFile(name) as archive:
        root = etree.fromstring(archive.read("project.xml"))
    return [element.text for element in root.iter("datafile")]

def in_thread(action):
    worker = threading.Thread(target=action, daemon=True)
    worker.start()
    return worker
"""

CASES = {
    "one thread sets the data files while another saves and a third reads them": """
        sys.setswitchinterval(1e-5)
        stop = time.monotonic() + 3
        def edit():
            k = 0
            while time.monotonic() < stop:
                project.set_data_files(LISTS[k % 3])
                k += 1
        read = []
        def look():
            while time.monotonic() < stop:
                read.append(project.get_data_files() in LISTS)
        workers = [in_thread(edit), in_thread(look)]
        saved = []
        while time.monotonic() < stop:
            project.save_project()
            saved.append(saved_data_files(path) in LISTS)
        for worker in workers:
            worker.join()
        assert all(saved) and all(read), (saved.count(False), read.count(False))
    """,
    "a calibration read into again while it writes itself": """
        intrinsics = "<intrinsics>{} {} 2400 2400 0</intrinsics>"
        camera = ('<camera id="{}" type="pinhole">' + intrinsics + '<distortion r="0" t="0" p="0">'
                  "0 0 0 0 0 0 0 0 0 0 0</distortion><orientation>0 0 0 0 0 0</orientation></camera>")
        def tree(*cameras):
            return etree.fromstring("<project><calibration>" + "".join(cameras) + "</calibration></project>")
        calibration = ProjectCalibration()
        calibration.read_calibration(tree(camera.format(0, 11.5, 11.5), camera.format(1, 12.5, 12.5)))
        other = tree(camera.format(0, 77.5, 77.5))
        # Every collection reads another calibration into the object, also while it is written.
        reread = lambda phase, info: calibration.read_calibration(other)
        gc.set_threshold(1)
        gc.callbacks.append(reread)
        project.set_project_calibration(calibration)
        gc.callbacks.remove(reread)
        gc.set_threshold(700)
        written = [camera.find("intrinsics").text.split()[0] for camera in project.root.find("calibration")]
        assert written in (["1.150000e+01", "1.250000e+01"], ["7.750000e+01"]), written
    """,
    "a child forked while another thread holds the turn": """
        entered, release = threading.Event(), threading.Event()
        class Holding(AOIPolygon):
            @property
            def outline(self):
                entered.set()
                release.wait()
                return [0, 0, 10, 0, 10, 10]
            @outline.setter
            def outline(self, value):
                pass
        project.set_reference_image("ref.tif")
        worker = in_thread(lambda: project.set_aoi_polygon_masks([Holding()], 20, 20))
        entered.wait()
        child = os.fork()
        if child == 0:
            project.set_data_files(LISTS[1])
            project.save_project()
            os._exit(0 if saved_data_files(path) == LISTS[1] else 1)
        release.set()
        worker.join()
        assert os.waitpid(child, 0)[1] == 0
        assert len(project.get_aoi_polygon_masks()) == 1
    """,
    "a deep copy takes turns of its own": """
        entered, release = threading.Event(), threading.Event()
        class Holding(float):
            def __format__(self, spec):
                entered.set()
                release.wait()
                return "1"
        project.set_reference_image("ref.tif")
        project.add_startpoint()
        worker = in_thread(lambda: project.set_startpoint_guess(
            project.get_startpoints()[0], "ref.tif", (Holding(), 1), (0, 0), (0, 0)))
        entered.wait()
        duplicate = copy.deepcopy(project)
        duplicate.set_data_files(LISTS[2])
        assert duplicate.get_data_files() == LISTS[2]
        release.set()
        worker.join()
        assert project.get_data_files() == LISTS[0]
    """,
}


@pytest.mark.parametrize("case", CASES)
def test_no_crash(case, tmp_path):
    code = SETUP.format(directory=str(tmp_path)) + textwrap.dedent(CASES[case]) + "\nprint('ok')\n"
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0 and result.stdout.strip() == "ok", result.stderr[-2000:]

"""Traceback entries name the file, line and function that raised, also where functions
of several .pxi files of the one unit raise at the same line number."""
import json
import os
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _run(*command, cwd):
    subprocess.run(command, cwd=cwd, check=True, capture_output=True, text=True)


@pytest.fixture(scope="module")
def two_file_unit(tmp_path_factory):
    """A Cython unit built as the module is, from two .pxi files that raise at line 2."""
    folder = tmp_path_factory.mktemp("unit")
    (folder / "unit.pyx").write_text('include "a.pxi"\ninclude "b.pxi"\n')
    for name in "ab":
        (folder / f"{name}.pxi").write_text(f'def from_{name}():\n    raise ValueError("{name}")\n')
    _run(sys.executable, "-m", "cython", "--cplus", "-3", "unit.pyx", "-o", "unit.cpp", cwd=folder)
    _run(shutil.which("cmake"), "-DSOURCE=unit.cpp", "-P", str(ROOT / "cmake" / "CythonTracebackCache.cmake"),
         cwd=folder)
    compiler = os.environ.get("CXX", "c++")
    _run(compiler, "-O0", "-shared", "-fPIC", "-w", "-I", sysconfig.get_paths()["include"], "unit.cpp",
         "-o", "unit" + sysconfig.get_config_var("EXT_SUFFIX"), cwd=folder)
    return folder


@pytest.mark.parametrize("order", ["ab", "ba"])
def test_same_line_in_two_files(two_file_unit, order):
    script = textwrap.dedent(f"""
        import traceback, unit
        for name in {order!r}:
            try:
                getattr(unit, "from_" + name)()
            except ValueError as error:
                entry = traceback.extract_tb(error.__traceback__)[-1]
                print(entry.filename, entry.lineno, entry.name)
    """)
    output = subprocess.run([sys.executable, "-c", script], cwd=two_file_unit, check=True,
                            capture_output=True, text=True).stdout
    assert output.splitlines() == [f"{name}.pxi 2 unit.from_{name}" for name in order]


# Failing calls through many .pxi files; each prints the module's traceback entries.
_CALLS = textwrap.dedent("""
    import json, os, sys, traceback
    from zelpyx.zelpy.zelpy import *

    def save_into_missing_folder():
        project = ProjectFile()
        project.create_project_file(os.path.join("missing", "p.q3d"))
        project.save_project()

    calls = [
        lambda: ZelDataSet().load("missing.out"),
        lambda: ZelDataSet().load_from_data(b"", "x"),
        lambda: ZelDataSet().save(),
        lambda: ZelDataSet().data(0),
        lambda: ZelData(),
        lambda: Rotation().apply("ab"),
        lambda: RigidTransformation().set_translation((1, 2)),
        lambda: ProjectCalibration().intrinsic_matrix(0),
        lambda: ProjectCalibration("missing.q3d"),
        lambda: ProjectFile("project.zip"),
        lambda: ProjectFile().get_data_files(),
        save_into_missing_folder,
        lambda: ZelDataSetReader("missing-folder/"),
        lambda: ZelDataSetWriter().save(ZelDataSet()),
        lambda: change_file_extension("", ".csv"),
        lambda: RTClient().request_start_data_streaming(),
    ]

    def entries(call):
        try:
            call()
        except Exception as error:
            return [(e.filename, e.lineno, e.name) for e in traceback.extract_tb(error.__traceback__)
                    if e.filename.startswith("zelpyx/zelpy/")]
        raise AssertionError("no exception")

    order = json.loads(sys.argv[1])
    if order is None:  # each call in a child that has raised nothing before
        found = []
        for call in calls:
            read, write = os.pipe()
            if os.fork() == 0:
                os.write(write, json.dumps(entries(call)).encode())
                os._exit(0)
            os.close(write)
            with os.fdopen(read) as pipe:
                found.append(json.loads(pipe.read()))
            os.wait()
    else:
        found = [None] * len(calls)
        for k in order:
            found[k] = entries(calls[k])
    print(json.dumps(found))
""")


def test_module_entries_do_not_depend_on_earlier_failures(tmp_path):
    def entries(order):
        output = subprocess.run([sys.executable, "-c", _CALLS, json.dumps(order)], cwd=tmp_path, check=True,
                                capture_output=True, text=True).stdout
        return json.loads(output)

    alone = entries(None)
    assert all(alone)
    count = len(alone)
    assert entries(list(range(count))) == alone
    assert entries(list(reversed(range(count)))) == alone

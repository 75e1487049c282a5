"""What Python's tools see of the module: reprs, the signatures that inspect gives, the
docstrings' argument lists, the type stubs as a type checker reads them, and the
package's version."""
import ast
import importlib.metadata
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import lxml.etree as etree
import numpy as np
import pytest

import zelpyx
import zelpyx.zelpy.zelpy as zelpy
from zelpyx.zelpy.zelpy import (ProjectCalibration, ProjectFile, RigidTransformation, Rotation, ZelData,
                                ZelDataSet)

ROOT = Path(__file__).resolve().parents[2]
STUB = ROOT / "zelpyx" / "zelpy" / "zelpy.pyi"
EXTENSION_TYPES = [ZelData, ZelDataSet, Rotation, RigidTransformation, ProjectCalibration]
CREATE = "yes_create_the_object_i_know_what_i_do"
PLATE_NAMES = "X, Y, Z, U, V, W, sigma, x, y"


# ---------------------------------------------------------------------------------------
# Reprs.

def calibration(encoder, *external):
    """A stereo calibration, with external cameras of the given ids."""
    cameras = [encoder.CAMERA.format(0, "0 0 0 0 0 0"), encoder.CAMERA.format(1, "0 -20 0 300 0 50")]
    cameras += [encoder.CAMERA.format(i, "0 0 0 0 0 0") for i in external]
    result = ProjectCalibration()
    result.read_calibration(etree.fromstring(encoder.CALIBRATION.format("".join(cameras), "")))
    return result


def reloaded_view(plate):
    view = plate.data(0)
    plate.load_from_data(plate.export_raw(), "again.out")
    return view


def many_areas(encoder, loader):
    return loader(encoder.encode_data_set([encoder.stretched_plate(2 + k, 3) for k in range(5)]), "five.out")


def many_variables(encoder, loader):
    names = [f"v{k}" for k in range(12)]
    return loader(encoder.encode_data_set([encoder.encode_area(1, 2, [(n, n, 6, [0, 0]) for n in names])]))


class Plain(ZelDataSet):
    pass


class Unfinished(ProjectFile):
    def __init__(self):
        pass


@pytest.mark.parametrize("make, expected", [
    (lambda f: ZelDataSet(), "<ZelDataSet: no areas>"),
    (lambda f: f["plate"], f"<ZelDataSet 'synthetic.out': 2 areas of 20 x 30, 16 x 24 points; {PLATE_NAMES}>"),
    (lambda f: Plain(f["plate"]), f"<Plain 'synthetic.out': 2 areas of 20 x 30, 16 x 24 points; {PLATE_NAMES}>"),
    (lambda f: many_areas(f["encoder"], f["loader"]),
     f"<ZelDataSet 'five.out': 5 areas of 2 x 3, 3 x 3, 4 x 3, ... points; {PLATE_NAMES}>"),
    (lambda f: many_variables(f["encoder"], f["loader"]),
     "<ZelDataSet 'synthetic.out': 1 area of 1 x 2 points; v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, ...>"),
    (lambda f: f["plate"].data(1), f"<ZelData: 16 x 24 points; {PLATE_NAMES}>"),
    (lambda f: f["plate"].data(1).copy(), f"<ZelData: 16 x 24 points; {PLATE_NAMES}>"),
    (lambda f: reloaded_view(f["plate"]), "<ZelData: a view of an area its data set has since replaced>"),
    (lambda f: ZelData(**{CREATE: True}), "<ZelData: no area>"),
    (lambda f: Rotation(), "Rotation(alpha=0, beta=0, gamma=0)"),
    (lambda f: Rotation(10, 20, 30), "Rotation(alpha=10, beta=20, gamma=30)"),
    (lambda f: Rotation(np.pi / 2, 0, 0, zelpy.AngleType.Rad), "Rotation(alpha=90, beta=0, gamma=0)"),
    (lambda f: RigidTransformation(0, 0, 90, 1, 2.5, -3), "RigidTransformation(alpha=0, beta=0, gamma=90, Tx=1, Ty=2.5, Tz=-3)"),
    (lambda f: ProjectCalibration(), "<ProjectCalibration: empty>"),
    (lambda f: calibration(f["encoder"]), "<ProjectCalibration: stereo cameras 0, 1>"),
    (lambda f: calibration(f["encoder"], 2, 5), "<ProjectCalibration: stereo cameras 0, 1; external cameras 2, 5>"),
    (lambda f: ProjectCalibration(str(f["project"])), "<ProjectCalibration {project}: stereo cameras 0, 1>"),
    (lambda f: ProjectFile(str(f["project"])).get_project_calibration(), "<ProjectCalibration: stereo cameras 0, 1>"),
    (lambda f: ProjectFile(), "<ProjectFile: empty>"),
    (lambda f: ProjectFile(str(f["project"])), "<ProjectFile {project}>"),
    (lambda f: Unfinished(), "<Unfinished: empty>"),
], ids=lambda case: case if isinstance(case, str) else None)
def test_reprs_show_what_is_checked_first(make, expected, plate, encoder, loader, tmp_path):
    project = tmp_path / "p.q3d"
    encoder.write_project(project, "step-0001_0.out")
    expected = expected.replace("{project}", repr(str(project)))
    fixtures = {"plate": plate, "encoder": encoder, "loader": loader, "project": project}
    assert repr(make(fixtures)) == expected


def test_rotation_reprs_build_the_same_rotation():
    for rotation in (Rotation(12.5, -40, 170), RigidTransformation(1, 2, 3, 4, 5, 6)):
        again = eval(repr(rotation), vars(zelpy))
        np.testing.assert_allclose(again.matrix(), rotation.matrix(), rtol=0, atol=1e-12)


def test_a_calibration_read_again_forgets_its_file(encoder, tmp_path):
    project = tmp_path / "p.q3d"
    encoder.write_project(project, "step-0001_0.out")
    read = ProjectCalibration(str(project))
    read.read_calibration(ProjectFile(str(project)).root)
    assert repr(read) == "<ProjectCalibration: stereo cameras 0, 1>"


# ---------------------------------------------------------------------------------------
# Signatures and docstrings.

def public_methods(cls):
    return [name for name, value in vars(cls).items()
            if callable(value) and (not name.startswith("_") or name == "__mul__")]


@pytest.mark.parametrize("cls, parameters", [
    (ZelData, "(other=None, **kwargs)"),
    (ZelDataSet, "(other=None)"),
    (Rotation, "(alpha=0, beta=0, gamma=0, angle_type=<AngleType.Deg: 1>)"),
    (RigidTransformation, "(alpha=0, beta=0, gamma=0, Tx=0, Ty=0, Tz=0, angle_type=<AngleType.Deg: 1>)"),
    (ProjectCalibration, "(project=None)"),
])
def test_constructors_have_signatures(cls, parameters):
    assert str(inspect.signature(cls)) == parameters


@pytest.mark.parametrize("cls", EXTENSION_TYPES, ids=lambda cls: cls.__name__)
def test_constructor_signatures_bind_as_the_constructors_do(cls):
    """The parameters shown are those the constructor takes: each by position and by name
    with its default, and no other."""
    parameters = inspect.signature(cls).parameters.values()
    named = {p.name: p.default for p in parameters if p.kind is p.POSITIONAL_OR_KEYWORD}
    keywords = {CREATE: True} if any(p.kind is p.VAR_KEYWORD for p in parameters) else {}
    cls(**named, **keywords)
    cls(*named.values(), **keywords)
    with pytest.raises(TypeError, match="positional argument"):
        cls(*named.values(), None, **keywords)
    if not keywords:
        with pytest.raises(TypeError, match="unexpected keyword argument 'unlisted'"):
            cls(**named, unlisted=None)


def test_subclasses_show_their_own_constructor():
    class Same(Rotation):
        pass

    class Own(Rotation):
        def __init__(self, turns):
            pass

    assert inspect.signature(Same) == inspect.signature(Rotation)
    assert str(inspect.signature(Own)) == "(turns)"
    assert not hasattr(Rotation(), "__signature__")


@pytest.mark.parametrize("cls", EXTENSION_TYPES, ids=lambda cls: cls.__name__)
def test_methods_have_signatures_that_name_their_documented_arguments(cls):
    for name in public_methods(cls):
        method = getattr(cls, name)
        parameters = list(inspect.signature(method).parameters)
        assert parameters[0] == "self", name
        documented = re.findall(r"^    (\w+): ", (method.__doc__ or "").partition("Args:\n")[2], re.M)
        assert set(documented) <= set(parameters), (name, documented, parameters)


def test_mul_signature_and_docstring():
    assert str(inspect.signature(Rotation.__mul__)) == "(self, point, /)"
    assert Rotation.__mul__.__doc__.startswith("Rotation.__mul__(self, point)\n\nApplies the rotation")


# ---------------------------------------------------------------------------------------
# Type stubs.

def stub_constructors():
    """Class name -> the parameters of its __new__ in the stub, as (name, has a default).
    The overloads of an overloaded __new__ count together: a parameter has a default where
    one of them gives it one, and keyword-only parameters stand for a ** parameter ("**")."""
    found = {}
    for node in ast.parse(STUB.read_text(encoding="utf-8")).body:
        if isinstance(node, ast.ClassDef):
            parameters = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name == "__new__":
                    arguments = item.args
                    plain = arguments.args[1:]
                    defaults = [False] * (len(plain) - len(arguments.defaults)) + [True] * len(arguments.defaults)
                    for argument, default in zip(plain, defaults):
                        parameters[argument.arg] = parameters.get(argument.arg, False) or default
                    if arguments.kwarg or arguments.kwonlyargs:
                        parameters["**"] = False
            if parameters:
                found[node.name] = list(parameters.items())
    return found


def test_stub_constructors_match_the_types():
    stubs = stub_constructors()
    for cls in EXTENSION_TYPES:
        runtime = [("**" if p.kind is p.VAR_KEYWORD else p.name, p.default is not p.empty)
                   for p in inspect.signature(cls).parameters.values()]
        assert stubs[cls.__name__] == runtime, cls.__name__


def test_the_package_is_typed():
    assert (ROOT / "zelpyx" / "py.typed").is_file()
    assert zelpyx.__version__ == importlib.metadata.version("zelpyx")


def run_mypy(tmp_path, *arguments):
    """Runs a mypy tool (a test extra, as scipy is) in tmp_path with no configuration but
    its own."""
    # The stubs are read from the source tree: the development install's import hook is
    # not one that mypy follows.
    return subprocess.run([sys.executable, "-m", *arguments], cwd=tmp_path,
                          env=dict(os.environ, MYPYPATH=str(ROOT)), capture_output=True, text=True)


def test_stubs_match_the_module(tmp_path):
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    result = run_mypy(tmp_path, "mypy.stubtest", "zelpyx.zelpy.zelpy", "--mypy-config-file", "mypy.ini",
                      "--allowlist", str(Path(__file__).with_name("stubtest_allowlist.txt")))
    assert result.returncode == 0, result.stdout + result.stderr


def test_readme_usage_type_checks(tmp_path):
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"^```python\n(.*?)^```", readme, re.M | re.S)
    assert len(blocks) >= 4
    for k, block in enumerate(blocks):
        (tmp_path / f"readme_{k}.py").write_text(block, encoding="utf-8")
    (tmp_path / "mypy.ini").write_text("[mypy]\n")
    result = run_mypy(tmp_path, "mypy", "--config-file", "mypy.ini", "--cache-dir", "cache", "--strict-equality",
                      *[f"readme_{k}.py" for k in range(len(blocks))])
    assert result.returncode == 0, result.stdout + result.stderr


TYPED_SCRIPTS = Path(__file__).with_name("typed_scripts")
REFUSED = "  # refused"


def strict_mypy(tmp_path, *files):
    """mypy --strict on files; modules without types of their own (h5py, scipy, the
    example's encoder) are taken as they come."""
    (tmp_path / "mypy.ini").write_text("[mypy]\nignore_missing_imports = True\n")
    return run_mypy(tmp_path, "mypy", "--strict", "--config-file", "mypy.ini", "--cache-dir", "cache", *map(str, files))


def test_user_script_type_checks_and_runs(tmp_path, encoder):
    """A script using every public class and method with numpy scalars and arrays, names
    as os.PathLike: the stubs take every call that the module takes."""
    script = TYPED_SCRIPTS / "user_script.py"
    result = strict_mypy(tmp_path, script)
    assert result.returncode == 0, result.stdout + result.stderr
    project = tmp_path / "calibrated.q3d"
    encoder.write_project(project, "step-0001_0.out")
    (tmp_path / "run").mkdir()
    ran = subprocess.run([sys.executable, str(script), str(ROOT / "examples" / "data" / "step-0001_0.out"),
                          str(project)], cwd=tmp_path / "run", capture_output=True, text=True)
    assert ran.returncode == 0, ran.stderr


def refused_calls():
    """The lines before the first refused call, and the refused calls."""
    lines = (TYPED_SCRIPTS / "refused_calls.py").read_text(encoding="utf-8").splitlines()
    first = next(k for k, line in enumerate(lines) if line.endswith(REFUSED))
    return "\n".join(lines[:first]), [(k + 1, line) for k, line in enumerate(lines) if line.endswith(REFUSED)]


def test_stubs_refuse_what_the_module_refuses(tmp_path):
    result = strict_mypy(tmp_path, TYPED_SCRIPTS / "refused_calls.py")
    flagged = {int(line) for line in re.findall(r"^[^:\n]*refused_calls\.py:(\d+): error:", result.stdout, re.M)}
    assert flagged == {number for number, _ in refused_calls()[1]}, result.stdout


@pytest.mark.parametrize("call", [line for _, line in refused_calls()[1]])
def test_calls_the_stubs_refuse_fail_at_run_time(call):
    setup, _ = refused_calls()
    namespace = {"__file__": str(TYPED_SCRIPTS / "refused_calls.py")}
    exec(setup, namespace)
    with pytest.raises((TypeError, AttributeError)):
        exec(call.removesuffix(REFUSED), namespace)


def test_docs_usage_type_checks_strictly(tmp_path):
    """Every Python block of the README and docs/, as a user who runs mypy --strict on it
    would copy it."""
    files = []
    for page in [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]:
        for k, block in enumerate(re.findall(r"^```python\n(.*?)^```", page.read_text(encoding="utf-8"), re.M | re.S)):
            files.append(tmp_path / f"{page.stem.replace('-', '_')}_{k}.py")
            files[-1].write_text(block, encoding="utf-8")
    assert len(files) >= 14
    result = strict_mypy(tmp_path, *(file.name for file in files))
    assert result.returncode == 0, result.stdout + result.stderr

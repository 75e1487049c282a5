"""Arguments in the forms a numpy user passes: file and folder names as os.PathLike,
points and vectors as numpy arrays and other sequences of real numbers, name lists as
any sequence of str; and what the cause of a refusal of another form says."""
import array
import fractions
import re
import shutil
import zipfile
from collections.abc import Sequence
from pathlib import Path, PurePosixPath

import lxml.etree as etree
import numpy as np
import pytest

from zelpyx.zelpy.zelpy import (ProjectCalibration, ProjectFile, RigidTransformation, Rotation, ZelDataSet,
                                ZelDataSetIO, ZelDataSetReader, ZelDataSetWriter, change_file_extension)

EXAMPLE = Path(__file__).resolve().parents[2] / "examples" / "data" / "step-0001_0.out"
CAMERA = ('<camera id="{}" type="pinhole"><intrinsics>800 600 2400 2400 0</intrinsics>'
          '<distortion r="3" t="2" p="4">0.1 0 0 0 0 0 0 0 0 0 0</distortion>'
          '<orientation>{}</orientation></camera>')
CALIBRATION = ('<calibration lri="calibration">' + CAMERA.format(0, "0 0 0 0 0 0") +
               CAMERA.format(1, "0 -20 0 300 0 50") + "</calibration>")
PROJECT = ('<project dir="{}"><files_3d><reference>ref_0.tif</reference><datafile>run-0001_0.out</datafile>'
           '<datafile>runs.h5:out:2</datafile></files_3d>' + CALIBRATION + "</project>")


class Text(str):
    pass


class Miscounted(Sequence):
    """A sequence whose len() says 3, whatever items it holds."""

    def __init__(self, *items):
        self.items = items

    def __len__(self):
        return 3

    def __getitem__(self, k):
        return self.items[k]


class BytesPath:
    def __fspath__(self):
        return b"run-0001_0.out"


def folder_of_files(folder):
    """Two data sets, an HDF5 file of them and a project with a calibration naming them."""
    folder.mkdir()
    for step in ("0001", "0002"):
        shutil.copy(EXAMPLE, folder / f"run-{step}_0.out")
    data_set = loaded(folder / "run-0001_0.out")
    for key in ("1", "2"):
        data_set.save(f"{folder}/runs.h5:out:{key}")
    with zipfile.ZipFile(folder / "p.q3d", "w") as archive:
        archive.writestr("project.xml", PROJECT.format(folder))
    return folder


def loaded(name):
    data_set = ZelDataSet()
    data_set.load(str(name))
    return data_set


def project(folder, as_path):
    return ProjectFile(as_path(folder / "p.q3d"))


def reader_of(folder, method, name):
    reader = ZelDataSetReader(str(folder))
    getattr(reader, method)(name)
    return reader.get_dataset_list()


def io_of(folder, method, name):
    io = ZelDataSetIO(str(folder))
    getattr(io, method)(name)
    return io.get_dataset_list()


def saved(data_set, name, read_back):
    data_set.save(name)
    return read_back()


def set_and_get(target, setter, getter, value):
    getattr(target, setter)(value)
    return getattr(target, getter)()


def written_by(writer, data_set):
    return writer.save(data_set)


def guess_attributes(folder, as_path):
    p = project(folder, as_path)
    p.set_startpoint_guess(p.add_startpoint(), as_path("image_1.tif"), (1, 2), (1, 0), (0, 1))
    return [dict(guess.attrib) for guess in p.root.iter("guess")]


# Each call takes the folder and a function that makes a path of a str (str itself, or
# pathlib.Path) and returns what it did; the two must agree.
PATH_CALLS = {
    "ZelDataSet.load": lambda f, P: (lambda d: (d.load(P(f / "run-0001_0.out")), d.file_name(), d.num_data()))(
        ZelDataSet()),
    "ZelDataSet.load HDF5 entry": lambda f, P: (lambda d: (d.load(P(f"{f}/runs.h5:out:2")), d.file_name()))(
        ZelDataSet()),
    "ZelDataSet.save": lambda f, P: saved(loaded(f / "run-0001_0.out"), P(f / "s-1_0.out"),
                                          (f / "s-1_0.out").read_bytes),
    "ZelDataSet.save HDF5 entry": lambda f, P: saved(loaded(f / "run-0001_0.out"), P(f"{f}/s.h5:out:7"),
                                                     lambda: loaded(f"{f}/s.h5:out:7").export_raw()),
    "ZelDataSet.load_from_data": lambda f, P: (lambda d: (d.load_from_data(EXAMPLE.read_bytes(), P("a-1_0.out")),
                                                          d.file_name()))(ZelDataSet()),
    "ZelDataSet.set_file_name": lambda f, P: set_and_get(ZelDataSet(), "set_file_name", "file_name", P(f / "a")),
    "ZelDataSet.set_reference_image": lambda f, P: set_and_get(ZelDataSet(), "set_reference_image",
                                                               "reference_image", P("images/ref_0.tif")),
    "ZelDataSet.set_deformed_image": lambda f, P: set_and_get(ZelDataSet(), "set_deformed_image",
                                                              "deformed_image", P("images/def_1.tif")),
    "change_file_extension": lambda f, P: change_file_extension(P(f"{f}/runs.h5:out:2"), ".csv"),
    "ProjectFile(existing)": lambda f, P: (lambda p: (p.project_file, p.get_data_files()))(project(f, P)),
    "ProjectFile(new)": lambda f, P: (lambda p: (p.project_file, p.root.get("dir")))(ProjectFile(P(f / "n.q3d"))),
    "ProjectFile.create_project_file": lambda f, P: (
        lambda p: (p.create_project_file(P(f / "c"), P(f / "images")), p.project_file, p.root.get("dir")))(
        ProjectFile()),
    "ProjectFile.set_project_file_name": lambda f, P: (
        lambda p: (p.set_project_file_name(P(f / "other")), p.project_file))(project(f, str)),
    "ProjectFile.load": lambda f, P: (lambda p: (p.load(P(f / "p.q3d")), p.get_reference_image()))(ProjectFile()),
    "ProjectFile.save_project": lambda f, P: (
        lambda p: (p.save_project(P(f / "saved")), zipfile.ZipFile(f / "saved.q3d").namelist()))(project(f, str)),
    "ProjectFile.set_reference_image": lambda f, P: set_and_get(project(f, str), "set_reference_image",
                                                                "get_reference_image", P("images/r_0.tif")),
    "ProjectFile.set_data_files": lambda f, P: set_and_get(project(f, str), "set_data_files", "get_data_files",
                                                           [P("a-1_0.out"), "b-2_0.out"]),
    "ProjectFile.set_deformed_images": lambda f, P: set_and_get(project(f, str), "set_deformed_images",
                                                                "get_deformed_images", (P("d_1.tif"),)),
    "ProjectFile.set_startpoint_guess": guess_attributes,
    "ProjectCalibration": lambda f, P: ProjectCalibration(P(f / "p.q3d")).intrinsic_matrix(1).tolist(),
    "ZelDataSetReader(folder)": lambda f, P: ZelDataSetReader(P(f)).get_dataset_list(),
    "ZelDataSetReader(HDF5 file)": lambda f, P: ZelDataSetReader(P(f / "runs.h5")).get_dataset_list(),
    "ZelDataSetReader(project)": lambda f, P: ZelDataSetReader(P(f / "p.q3d")).get_dataset_list(),
    "ZelDataSetReader(list)": lambda f, P: ZelDataSetReader([P(f / "run-0002_0.out"),
                                                             P(f / "run-0001_0.out")]).get_dataset_list(),
    "ZelDataSetReader.load_from_directory": lambda f, P: reader_of(f, "load_from_directory", P(f)),
    "ZelDataSetReader.load_from_hdf5": lambda f, P: reader_of(f, "load_from_hdf5", P(f / "runs.h5")),
    "ZelDataSetReader.load_from_project": lambda f, P: reader_of(f, "load_from_project", P(f / "p.q3d")),
    "ZelDataSetReader.dataset": lambda f, P: ZelDataSetReader(str(f)).dataset(P(f / "run-0002_0.out")).file_name(),
    "ZelDataSetWriter(output_dest)": lambda f, P: written_by(ZelDataSetWriter(output_dest=P(f / "w.h5")),
                                                             loaded(f / "run-0001_0.out")),
    "ZelDataSetWriter.set_output": lambda f, P: (
        lambda w: (w.set_output(P(f / "w.h5")), written_by(w, loaded(f / "run-0001_0.out"))))(ZelDataSetWriter()),
    "ZelDataSetIO": lambda f, P: ZelDataSetIO(P(f)).get_dataset_list(),
    "ZelDataSetIO.load_from_directory": lambda f, P: io_of(f, "load_from_directory", P(f)),
    "ZelDataSetIO.load_from_hdf5": lambda f, P: io_of(f, "load_from_hdf5", P(f / "runs.h5")),
    "ZelDataSetIO.load_from_project": lambda f, P: io_of(f, "load_from_project", P(f / "p.q3d")),
    "ZelDataSetIO.dataset": lambda f, P: ZelDataSetIO(str(f)).dataset(P(f"{f}/run-0001_0.out")).file_name(),
    "ZelDataSetIO.set_output": lambda f, P: (
        lambda io: (io.set_output(P(f / "o.h5")), io.save(loaded(f / "run-0002_0.out"))))(ZelDataSetIO(str(f))),
}


def _relative(value, folder):
    """value with the folder's path written as <folder>, in every str it holds."""
    if isinstance(value, str):
        return value.replace(str(folder), "<folder>")
    if isinstance(value, (list, tuple)):
        return [_relative(item, folder) for item in value]
    if isinstance(value, dict):
        return {key: _relative(item, folder) for key, item in value.items()}
    return value


@pytest.mark.parametrize("name", list(PATH_CALLS))
def test_paths_are_taken_as_os_pathlike(tmp_path, name):
    results = []
    for as_path in (str, Path, PurePosixPath):
        folder = folder_of_files(tmp_path / as_path.__name__)
        results.append(_relative(PATH_CALLS[name](folder, lambda text: as_path(str(text))), folder))
    assert results[1] == results[0] and results[2] == results[0]


@pytest.mark.parametrize("value, given", [
    (1, "given int"),
    (b"run-0001_0.out", "given bytes"),
    (Text("run-0001_0.out"), r"given a subclass of str \(Text\), which is refused"),
    (BytesPath(), "given an os.PathLike giving bytes"),
])
@pytest.mark.parametrize("call, parameter", [
    (lambda value: ZelDataSet().load(value), "file_name"),
    (lambda value: ZelDataSet().save(value), "file_name"),
    (lambda value: change_file_extension(value, ".csv"), "full_file_name"),
    (lambda value: ProjectFile(value), "source"),
    (lambda value: ZelDataSetReader(".").load_from_directory(value), "directory"),
    (lambda value: ZelDataSetIO(".").dataset(value), "dataset_id"),
], ids=["load", "save", "change_file_extension", "ProjectFile", "load_from_directory", "ZelDataSetIO.dataset"])
def test_refused_paths_keep_the_message_and_say_what_is_taken(tmp_path, monkeypatch, call, parameter, value, given):
    monkeypatch.chdir(folder_of_files(tmp_path / "f"))
    with pytest.raises(TypeError) as raised:
        call(value)
    assert str(raised.value) == f"Argument '{parameter}' has incorrect type (expected str, got {type(value).__name__})"
    reason = str(raised.value.__cause__)
    assert reason.startswith(f"{parameter} takes a str or an os.PathLike")
    assert re.search(given, reason)


# ---------------------------------------------------------------------------------------
# Points.

@pytest.fixture(scope="module")
def stereo():
    calibration = ProjectCalibration()
    calibration.read_calibration(etree.fromstring(PROJECT.format("/images")))
    return calibration


def new_project():
    """A project in memory only."""
    p = ProjectFile()
    p.create_project_file("p.q3d", "/images")
    return p


def startpoint_text(position, du, dv):
    p = new_project()
    p.set_reference_image("ref_0.tif")
    p.set_startpoint_guess(p.add_startpoint(), "ref_0.tif", position, du, dv)
    return [float(number) for number in next(p.root.iter("guess")).text.split()]


# Each call takes a point made by `form` from a list of numbers (all exact in float32) and
# the calibration; every form must give what the list gives.
POINT_CALLS = {
    "Rotation.apply": lambda form, stereo: Rotation(10, -20, 30).apply(form([1.5, -2, 0.25])),
    "Rotation *": lambda form, stereo: Rotation(10, -20, 30) * form([1.5, -2, 0.25]),
    "RigidTransformation.apply": lambda form, stereo: RigidTransformation(5, 6, 7, 1, 2, 3).apply(form([1.5, -2, 0.25])),
    "RigidTransformation *": lambda form, stereo: RigidTransformation(5, 6, 7, 1, 2, 3) * form([1.5, -2, 0.25]),
    "RigidTransformation.set_translation": lambda form, stereo: (
        lambda t: (t.set_translation(form([1.5, -2, 0.25])), t.translation())[1])(RigidTransformation()),
    "ProjectCalibration.project": lambda form, stereo: stereo.project(form([10, 20.5, 900])),
    "ProjectCalibration.triangulate": lambda form, stereo: stereo.triangulate(form([805.5, 655]), form([700, 640.25])),
    "ProjectCalibration.ray": lambda form, stereo: stereo.ray(1, form([805.5, 655])),
    "ProjectFile.set_startpoint_guess": lambda form, stereo: startpoint_text(form([10, 20.5]), form([1, 0]),
                                                                     form([0, 0.5])),
}
KEEP_THE_KIND = {"Rotation.apply", "Rotation *", "RigidTransformation.apply", "RigidTransformation *",
                 "ProjectCalibration.project", "ProjectCalibration.triangulate", "ProjectCalibration.ray"}
FORMS = {
    "float64 array": np.array,
    "float32 array": lambda values: np.array(values, dtype=np.float32),
    "tuple of numpy scalars": lambda values: tuple(np.float64(v) for v in values),
    "list of numpy float32 and int64": lambda values: [np.float32(v) if k % 2 else np.int64(v) if v == int(v)
                                                       else np.float64(v) for k, v in enumerate(values)],
    "array.array": lambda values: array.array("d", values),
    "fractions": lambda values: [fractions.Fraction(v) for v in values],
}

def _floats(value):
    if isinstance(value, (list, tuple)):
        return [_floats(item) for item in value]
    return value


@pytest.mark.parametrize("form", list(FORMS))
@pytest.mark.parametrize("name", list(POINT_CALLS))
def test_points_are_taken_as_sequences_of_real_numbers(stereo, name, form):
    expected = POINT_CALLS[name](list, stereo)
    result = POINT_CALLS[name](FORMS[form], stereo)
    assert _floats(result) == _floats(expected)
    if name in KEEP_THE_KIND:  # a list gives lists, any other form tuples
        assert type(result) is (list if isinstance(FORMS[form]([1]), list) else tuple)


@pytest.mark.parametrize("point, error, message, given", [
    (np.zeros((3, 1)), ValueError, "Expected a vector of size 3.", "an array of shape (3, 1)"),
    (np.zeros(4), ValueError, "Expected a vector of size 3.", "4 items"),
    (Miscounted(1.0, 2.0), ValueError, "Expected a vector of size 3.", "2 items"),
    (Miscounted(1.0, 2.0, 3.0, 4.0), ValueError, "Expected a vector of size 3.", "4 items"),
    (np.array(["1", "2", "3"]), TypeError, "Point coordinates must be numbers", "item 0 is str"),
    (np.float64(3), TypeError, "Expected a list or tuple of size 3.", "numpy.float64"),
    ("abc", TypeError, "Expected a list or tuple of size 3.", "given str"),
    ({1: 2}, TypeError, "Expected a list or tuple of size 3.", "given dict"),
    ([1, 2, 3j], TypeError, "Point coordinates must be numbers", "item 2 is complex"),
])
def test_refused_points_keep_the_message_and_say_what_is_taken(point, error, message, given):
    with pytest.raises(error) as raised:
        Rotation().apply(point)
    assert str(raised.value) == message
    reason = str(raised.value.__cause__)
    assert reason.startswith("point takes a sequence of 3 real numbers") and given in reason


@pytest.mark.parametrize("position, error, message", [
    (np.zeros(3), ValueError, "Position size should be 2."),
    (np.zeros((2, 2)), ValueError, "Position size should be 2."),
    ({"x": 1}, TypeError, "Expected array or tuple."),
    ("12", TypeError, "Expected array or tuple."),
])
def test_refused_positions_keep_the_message(stereo, position, error, message):
    with pytest.raises(error) as raised:
        stereo.ray(0, position)
    assert str(raised.value) == message
    assert str(raised.value.__cause__).startswith("pixel_position takes a sequence of 2 real numbers")


# ---------------------------------------------------------------------------------------
# Name lists.

NAME_FORMS = {"tuple": tuple, "numpy array": np.array, "list subclass": type("Names", (list,), {})}


@pytest.mark.parametrize("form", list(NAME_FORMS))
def test_name_lists_are_taken_as_sequences_of_str(plate, form):
    names = NAME_FORMS[form]
    np.testing.assert_array_equal(plate.get_values(names(["X", "U"])), plate.get_values(["X", "U"]))
    area = plate.data(1)
    np.testing.assert_array_equal(area.get_values(names(["Y"])), area.get_values(["Y"]))
    x, y = (float(area.value(7, area.variable_index(n))) for n in ("X", "Y"))
    assert plate.at_global_xy(x, y, names(["U", "V"])) == plate.at_global_xy(x, y, ["U", "V"]) is not None
    assert area.lookup_variables(108.0, 116.0, names(["U"])) == area.lookup_variables(108.0, 116.0, ["U"])
    strain = ZelDataSet(plate).compute_strain(displacement_variables=names(["U", "V", "W"]))
    assert strain == ZelDataSet(plate).compute_strain(displacement_variables=["U", "V", "W"])


def test_index_arrays_are_taken_by_at_global_xy(plate):
    area = plate.data(0)
    x, y = (float(area.value(3, area.variable_index(n))) for n in ("X", "Y"))
    assert area.at_global_xy(x, y, np.array([0, 2])) == area.at_global_xy(x, y, [0, 2])


@pytest.mark.parametrize("call, message", [
    (lambda ds: ds.data(0).get_values("X"), "variables must be a list of strings"),
    (lambda ds: ds.get_values({"X"}), "variables must be a list of strings"),
    (lambda ds: ds.data(0).at_global_xy(0, 0, "X"), "variable_list must be a list or tuple"),
    (lambda ds: ds.data(0).lookup_variables(0, 0, np.array([["X"]])), "variable_list must be a list or tuple"),
    (lambda ds: ds.compute_strain(displacement_variables="UV"),
     "Argument 'displacement_variables' has incorrect type (expected list, got str)"),
    (lambda ds: new_project().set_data_files("a.out"),
     "Argument 'data_files' has incorrect type (expected list, got str)"),
])
def test_refused_name_lists_keep_the_message_and_say_what_is_taken(plate, call, message):
    with pytest.raises(TypeError) as raised:
        call(plate)
    assert str(raised.value) == message
    assert "takes a sequence of names" in str(raised.value.__cause__)


def found_point(area):
    """Global X, Y of a grid point of the area: a lookup there finds the point."""
    return tuple(float(area.value(7, area.variable_index(n))) for n in ("X", "Y"))


NAMES_TAKEN = "{} takes a sequence of names (a list, tuple or 1-D numpy array of str); item {}"


@pytest.mark.parametrize("call, error, message, reason", [
    (lambda ds: ds.get_values([0, 1]), TypeError, "Each variable must be a string",
     NAMES_TAKEN.format("variables", "0 is int")),
    (lambda ds: ds.data(1).get_values(("X", None)), TypeError, "Each variable must be a string",
     NAMES_TAKEN.format("variables", "1 is NoneType")),
    (lambda ds: ds.data(0).lookup_variables(*found_point(ds.data(0)), [0]), TypeError,
     "Each variable in variable_list must be a string", NAMES_TAKEN.format("variable_list", "0 is int")),
    (lambda ds: ds.lookup_variables(0.0, 0.0, ["U", b"V"]), TypeError,
     "Each variable in variable_list must be a string", NAMES_TAKEN.format("variable_list", "1 is bytes")),
    (lambda ds: ds.data(0).at_global_xy(*found_point(ds.data(0)), ["U", 1.5]), TypeError,
     "Expected integer or string for variable", "variable_list takes variable names (str) or indexes (int); "
                                                "item 1 is float"),
    (lambda ds: ds.compute_strain(displacement_variables=["U", 2, "W"]), AttributeError,
     "'int' object has no attribute 'encode'", NAMES_TAKEN.format("displacement_variables", "1 is int")),
])
def test_refused_name_items_keep_the_message_and_name_the_first_such_item(plate, call, error, message, reason):
    before = plate.get_values(["U"])
    with pytest.raises(error) as raised:
        call(plate)
    assert str(raised.value) == message
    assert type(raised.value.__cause__) is error and str(raised.value.__cause__) == reason
    assert plate.data(0).variable_index("exx") < 0
    np.testing.assert_array_equal(plate.get_values(["U"]), before)

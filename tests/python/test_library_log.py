"""The reasons of failures: an exception keeps its message and carries, as its cause, what
the library logged on the calling thread during the failing call, or the error it
replaces; an even strain window is a warning."""
import traceback
import warnings
import zipfile

import lxml.etree as etree
import numpy as np
import pytest

from zelpyx.zelpy import zelpy
from zelpyx.zelpy.zelpy import (ProjectCalibration, ProjectFile, ZelDataSet, ZelDataSetReader, ZelDataSetWriter)

# The first bytes of a PNG image; its magic read big-endian as a data-set magic is 0x89504E47.
PNG = b"\x89PNG\r\n\x1a\n" + bytes(24)


def stereo_without_w(encoder, loader):
    row, column = np.mgrid[0:6, 0:7].astype(np.float32)
    fields = [("x", 0, column), ("y", 0, row), ("X", 1, column), ("Y", 1, row), ("Z", 1, 0 * row),
              ("U", 3, 0 * row), ("V", 3, 0 * row), ("sigma", 5, 0 * row)]
    return loader(encoder.encode_data_set([encoder.encode_area(6, 7, [(n, n, c, v) for n, c, v in fields])]))


def write_png(tmp_path):
    path = tmp_path / "image_0.out"
    path.write_bytes(PNG)
    return str(path)


def cleared_second_area(data_set):
    data_set.data(1).clear()
    return data_set


# (call on the example's data set, exception, message, the library's records)
FAILURES = {
    "strain window too small": (lambda ds, t, e, l: ds.compute_strain(window_size=2), ValueError,
                                "Error in calculating strain.", "Smoothing window too small in computeStrain()"),
    "strain without W": (lambda ds, t, e, l: stereo_without_w(e, l).compute_strain(), ValueError,
                         "Error in calculating strain.", "Could not find coordinates for strain computation."),
    "smooth window too small": (lambda ds, t, e, l: ds.smooth("U", window_size=-5), ValueError,
                                "Error in smooth variable.", "Smoothing window too small in smoothVariable()"),
    "load of no data set": (lambda ds, t, e, l: ds.load(write_png(t)), NameError,
                            "Unable to find file: {png} or file is corrupted", "Unknown file type. 2303741511"),
    "load_from_data of no data set": (lambda ds, t, e, l: ds.load_from_data(PNG, "x"), ValueError,
                                      "Unable to decode memory buffer", "Unknown file type. 2303741511"),
    "save of an empty area": (lambda ds, t, e, l: cleared_second_area(ds).save(str(t / "a-1_0.out")), OSError,
                              "Unable to save file: {folder}/a-1_0.out",
                              "Cannot write an area without variables, rows or columns."),
    "export_raw of an empty area": (lambda ds, t, e, l: cleared_second_area(ds).export_raw(), ValueError,
                                    "Unable to encode the data set",
                                    "Cannot write an area without variables, rows or columns."),
}


@pytest.mark.parametrize("name", list(FAILURES))
def test_failures_carry_the_library_records_as_their_cause(plate, tmp_path, encoder, loader, name):
    call, error, message, records = FAILURES[name]
    # A failure before leaves nothing in this call's reason.
    with pytest.raises(ValueError):
        ZelDataSet().load_from_data(b"\0" * 8, "earlier")
    with pytest.raises(error) as raised:
        call(plate, tmp_path, encoder, loader)
    assert str(raised.value) == message.format(png=tmp_path / "image_0.out", folder=tmp_path)
    cause = raised.value.__cause__
    assert type(cause) is RuntimeError and str(cause) == records
    assert records in "".join(traceback.format_exception(raised.value))


def test_a_successful_call_leaves_no_records_behind(plate):
    data_set = ZelDataSet(plate)
    with pytest.warns(UserWarning):
        data_set.compute_strain(window_size=14)  # logs the even window and succeeds
    with pytest.raises(ValueError) as raised:
        data_set.compute_strain(window_size=1)
    assert str(raised.value.__cause__) == "Smoothing window too small in computeStrain()"


def test_an_even_strain_window_warns_and_logs(plate, capfd):
    odd = ZelDataSet(plate)
    expected = odd.compute_strain(window_size=15, add_size_to_decription=False)
    capfd.readouterr()
    with pytest.warns(UserWarning, match="^window_size 14 is even: the strain is smoothed over 15 points$") as warned:
        result = plate.compute_strain(window_size=14, add_size_to_decription=False)
    assert warned[0].filename == __file__
    assert "Even smoothing window in computeStrain(). Proceeding with next valid size." in capfd.readouterr().err
    assert result == expected
    names = list(expected.values())
    np.testing.assert_array_equal(plate.get_values(names), odd.get_values(names))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        plate.compute_strain(window_size=15)


def not_a_zip(tmp_path, name="bad.q3d"):
    path = tmp_path / name
    path.write_bytes(b"not a zip archive")
    return str(path)


def project_without_calibration(tmp_path):
    path = tmp_path / "plain.q3d"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("project.xml", "<project/>")
    return str(path)


# (call, the exception's message, the class of its cause)
REPLACED = {
    "ProjectFile.load": (lambda t: ProjectFile().load(not_a_zip(t)), "Could not process {folder}/bad.q3d",
                         zipfile.BadZipFile),
    "ProjectFile(path)": (lambda t: ProjectFile(not_a_zip(t)), "Could not process {folder}/bad.q3d",
                          zipfile.BadZipFile),
    "ProjectCalibration(path)": (lambda t: ProjectCalibration(project_without_calibration(t)),
                                 "Could not process {folder}/plain.q3d", ValueError),
    "ProjectCalibration.read_calibration": (
        lambda t: ProjectCalibration().read_calibration(etree.fromstring("<project/>")),
        "Could not process project file", ValueError),
    "ZelDataSetReader.load_from_project": (lambda t: ZelDataSetReader(str(t)).load_from_project(not_a_zip(t)),
                                           "Could not process {folder}/bad.q3d", ValueError),
    "ZelDataSetReader.load_from_hdf5": (lambda t: ZelDataSetReader(str(t)).load_from_hdf5(not_a_zip(t, "bad.h5")),
                                        "Cannot open {folder}/bad.h5.", OSError),
    "ProjectFile.get_analog_data_csv": (lambda t: analog_csv_of(t), "Could not process {folder}/csv.q3d",
                                        KeyError),
    "ZelDataSetWriter.save": (lambda t: save_into_removed_folder(t), "Unable to save file: {folder}/gone/run-1_0.out",
                              OSError),
}


def analog_csv_of(tmp_path):
    path = tmp_path / "csv.q3d"
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("project.xml", '<project><files><csvfile type="tolvani">prj:/analog.csv</csvfile></files>'
                                        "</project>")
    return ProjectFile(str(path)).get_analog_data_csv()


def save_into_removed_folder(tmp_path):
    (tmp_path / "gone").mkdir()
    writer = ZelDataSetWriter(output_dest=str(tmp_path / "gone"))
    (tmp_path / "gone").rmdir()
    data_set = ZelDataSet()
    data_set.set_file_name("/d/run-1_0.out")
    writer.save(data_set)


@pytest.mark.parametrize("name", list(REPLACED))
def test_replaced_errors_are_the_cause(tmp_path, name):
    call, message, cause = REPLACED[name]
    with pytest.raises(Exception) as raised:
        call(tmp_path)
    assert str(raised.value) == message.format(folder=tmp_path)
    assert isinstance(raised.value.__cause__, cause)
    assert raised.value.__cause__ is raised.value.__context__


@pytest.mark.parametrize("source", ["nonexistent_dir/", ["nonexistent_dir/", "other-*.out"]])
def test_a_source_that_gives_nothing_is_named(tmp_path, monkeypatch, source):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(ValueError) as raised:
        ZelDataSetReader(source)
    assert str(raised.value) == "Cannot find any valid files"
    reason = str(raised.value.__cause__)
    assert f"'nonexistent_dir/' ({tmp_path}/nonexistent_dir)" in reason
    assert ("other-*.out" in reason) == isinstance(source, list)


@pytest.mark.parametrize("item, reason", [
    ("nope", "variable_list names 'nope', which is no variable's name in this area"),
    (99, "variable_list holds the index 99, and this area has 9 variables"),
])
def test_at_global_xy_names_what_is_no_variable(plate, item, reason):
    area = plate.data(0)
    x, y = (float(area.value(3, area.variable_index(n))) for n in ("X", "Y"))
    for lookup in (area.at_global_xy, plate.at_global_xy):
        with pytest.raises(IndexError) as raised:
            lookup(x, y, ["X", item])
        assert str(raised.value) == "Variable index out of range."
        assert str(raised.value.__cause__) == reason
    assert area.lookup_variables(108.0, 116.0, ["U", "nope"]) is None
    assert plate.lookup_variables(108.0, 116.0, ["nope"]) is None


def test_a_log_never_entered_holds_nothing_at_its_exit():
    log = zelpy._LibraryLog()
    assert log.__exit__(None, None, None) is False
    assert log.messages == []

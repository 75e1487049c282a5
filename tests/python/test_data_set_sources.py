"""What the series classes do with files (zelpyx.zelpy._data_set_sources), on plain objects
that stand for readers and writers and a namespace of the test's own: the module's names
are looked up there when the functions run."""
import glob
import os
import re
from types import SimpleNamespace

import h5py
import numpy as np
import pytest

from zelpyx.zelpy import _data_set_sources as sources
from zelpyx.zelpy._hdf5_entries.entries import split_entry_name
from zelpyx.zelpy._module_names import ModuleNames


def module_names(**replaced):
    return ModuleNames({"os": os, "glob": glob, "re": re, "h5py": h5py, **replaced})


class Reader:
    """Stands for a ZelDataSetReader: the listing methods record their calls."""

    def __init__(self):
        self.calls = []
        self._reset()

    def _reset(self):
        sources.reset_reader(self)

    def load_from_directory(self, path):
        self.calls.append(("directory", path))

    def load_from_project(self, path):
        self.calls.append(("project", path))

    def load_from_hdf5(self, path):
        self.calls.append(("hdf5", path))


class Writer:
    """Stands for a ZelDataSetWriter, its private methods under the names the class stores."""

    def __init__(self, names, output_dest=None, output_prefix=None, dest_is_h5=False):
        self._names = names
        self.output_dest, self.output_prefix, self.dest_is_h5 = output_dest, output_prefix, dest_is_h5

    def _ZelDataSetWriter__is_hdf5(self, file_name):
        return split_entry_name(file_name)

    def _ZelDataSetWriter__update_h5_destination(self):
        sources.prefix_h5_destination(self._names, self)


@pytest.fixture
def folder(tmp_path):
    for name in ("run-2_0.out", "run-10_0.out", "notes.txt", "p.q3d", "r.h5"):
        (tmp_path / name).write_bytes(b"")
    (tmp_path / "sub").mkdir()
    return tmp_path


@pytest.mark.parametrize("item, call", [
    ("sub", ("directory", "sub")),
    ("p.q3d", ("project", "p.q3d")),
    ("r.h5", ("hdf5", "r.h5")),
    ("run-2*", None),
], ids=["directory", "project", "hdf5", "one out file by pattern"])
def test_one_entry_is_listed_by_its_kind(folder, item, call):
    reader = Reader()
    sources.list_source(module_names(), reader, [str(folder / item)])
    if call is None:
        assert reader.calls == [] and reader.dataset_list == [str(folder / "run-2_0.out")]
    else:
        assert reader.calls == [(call[0], str(folder / call[1]))]


def test_several_entries_are_listed_as_given_and_sorted(folder, monkeypatch):
    monkeypatch.chdir(folder)
    reader = Reader()
    sources.list_source(module_names(), reader, ["run-*_0.out", "notes.txt", "sub"])
    assert reader.dataset_list == ["run-10_0.out", "run-2_0.out", "sub"] and reader.out_directory == ""
    assert reader.calls == []


def test_a_single_entry_of_another_extension_is_refused(tmp_path):
    with pytest.raises(NameError, match="^Unknown file type: .*data.bin$"):
        sources._load_single_source(module_names(), Reader(), str(tmp_path / "data.bin"))


def test_nothing_found_resets_the_reader_and_says_why(folder):
    reader = Reader()
    reader.dataset_list = ["left over"]
    with pytest.raises(ValueError, match="^Cannot find any valid files$") as raised:
        sources.list_source(module_names(), reader, [str(folder / "notes.txt"), str(folder / "none-*")])
    assert raised.value.__suppress_context__ and "no glob match of one at: " in str(raised.value.__cause__)
    assert reader.dataset_list == [] and reader.out_directory is None


def test_glob_and_the_project_class_are_the_namespace_own(folder):
    matched = []
    names = module_names(glob=SimpleNamespace(glob=lambda pattern: matched.append(pattern) or []))
    with pytest.raises(ValueError, match="^Cannot find any valid files$"):
        sources.list_source(names, Reader(), ["*.none"])
    assert matched == ["*.none"]
    with pytest.raises(ValueError, match="^Could not process p.q3d$") as raised:
        sources.list_project(names, Reader(), "p.q3d")
    assert type(raised.value.__context__) is NameError
    assert str(raised.value.__context__) == "name 'ProjectFile' is not defined"


class Project:
    """Stands for a ProjectFile listing the given data files."""
    data_files = []

    def __init__(self, path):
        self.path = path

    def get_data_files(self):
        return list(self.data_files)


@pytest.mark.parametrize("data_files, listed, call, kept", [
    (["run-2_0.out", "gone-1_0.out"], ["{d}/run-2_0.out", "{d}/run-10_0.out"], ("directory", "{d}"),
     ["{d}/run-2_0.out"]),
    (["r.h5:out:7", "r.h5:out:9", "r.h5:out:3"], ["{d}/r.h5:out:7", "{d}/r.h5:out:8", "{d}/r.h5:out:3"],
     ("hdf5", "{d}/r.h5"), ["{d}/r.h5:out:3", "{d}/r.h5:out:7"]),
    ([], ["{d}/untouched"], None, ["{d}/untouched"]),
], ids=["folder", "hdf5 file", "no data files"])
def test_project_narrows_what_its_folder_or_hdf5_file_lists(tmp_path, data_files, listed, call, kept):
    d = str(tmp_path)

    class Listing(Reader):
        def load_from_directory(self, path):
            self.calls.append(("directory", path))
            self.dataset_list = [name.format(d=d) for name in listed]

        def load_from_hdf5(self, path):
            self.calls.append(("hdf5", path))
            self.dataset_list = [name.format(d=d) for name in listed]

    reader = Listing()
    reader.dataset_list = [name.format(d=d) for name in listed]
    project = type("Listed", (Project,), {"data_files": data_files})
    sources.list_project(module_names(ProjectFile=project), reader, os.path.join(d, "p.q3d"))
    assert reader.calls == ([] if call is None else [(call[0], call[1].format(d=d))])
    assert reader.dataset_list == [name.format(d=d) for name in kept]


def test_hdf5_file_lists_its_out_entries_and_refuses_others(tmp_path):
    path = str(tmp_path / "r.h5")
    with h5py.File(path, "w") as made:
        for key in ("9", "10"):
            made.create_dataset(f"out/{key}", data=np.zeros(1, np.uint8))
    with h5py.File(str(tmp_path / "bare.h5"), "w") as made:
        made.create_group("in")
    reader = Reader()
    sources.list_hdf5_file(module_names(), reader, path)
    assert reader.h5_file_path == path and reader.dataset_list == [path + ":out:10", path + ":out:9"]
    with pytest.raises(ValueError, match="bare.h5 does not contain an 'out' group.$"):
        sources.list_hdf5_file(module_names(), reader, str(tmp_path / "bare.h5"))
    assert reader.dataset_list == [] and reader.h5_file_path is None
    with pytest.raises(NameError, match="^Cannot open .*none.h5.$") as raised:
        sources.list_hdf5_file(module_names(), reader, str(tmp_path / "none.h5"))
    assert raised.value.__context__ is not None


@pytest.mark.parametrize("source, destination, expected", [
    ("/data/run-12_0.out", dict(output_dest="/out"), "/out/run-12_0.out"),
    ("/data/run-12_0.out", dict(output_dest="/out", output_prefix="p"), "/out/p_run-12_0.out"),
    ("/d/exp_out.h5:out:5", dict(output_dest="/out"), "/out/exp_out-5_0.out"),
    ("/data/run-12_0.out", dict(output_dest="/o/r.h5", dest_is_h5=True), "/o/r.h5:out:12"),
])
def test_output_names_come_from_the_data_set_name(source, destination, expected):
    names = module_names()
    data = SimpleNamespace(file_name=lambda: source)
    assert sources.output_name(names, Writer(names, **destination), data) == expected


@pytest.mark.parametrize("source, output_dest, message", [
    (None, "/out", "A filename is required"),
    ("/d/run-1_0.out", None, "An output destination should have been set by now"),
    ("/home/my data/run-3_0.out", "/out", "Could not get index from name"),
])
def test_output_name_errors(source, output_dest, message):
    names = module_names()
    with pytest.raises(NameError, match=f"^{message}$") as raised:
        sources.output_name(names, Writer(names, output_dest), SimpleNamespace(file_name=lambda: source))
    assert (raised.value.__cause__ is not None) == (message == "Could not get index from name")


def test_the_index_pattern_is_looked_up_in_the_namespace():
    found = []
    names = module_names(re=SimpleNamespace(findall=lambda pattern, name: found.append(name) or []))
    with pytest.raises(NameError):
        sources.output_name(names, Writer(names, "/out"), SimpleNamespace(file_name=lambda: "/d/run-1_0.out"))
    assert found == ["/d/run-1_0.out"]


@pytest.mark.parametrize("error, errno", [(OSError(28, "No space left on device"), 28), (ValueError("bad"), None)])
def test_a_failed_save_names_the_output_and_keeps_its_cause(error, errno):
    def save(name):
        raise error
    with pytest.raises(OSError, match="^Unable to save file: /out/a-1_0.out$") as raised:
        sources.save_as(SimpleNamespace(save=save), "/out/a-1_0.out")
    assert raised.value.errno == errno and raised.value.__cause__ is error


def test_prefixes_accumulate_on_an_hdf5_destination_only():
    names = module_names()
    writer = Writer(names, "/d/res.h5", dest_is_h5=True)
    for prefix, expected in (("a", "/d/a_res.h5"), ("b", "/d/b_a_res.h5"), (None, "/d/b_a_res.h5")):
        sources.set_prefix(writer, prefix)
        assert writer.output_dest == expected
    folder_writer = Writer(names, "/d")
    sources.set_prefix(folder_writer, "p")
    assert folder_writer.output_dest == "/d" and folder_writer.output_prefix == "p"


@pytest.mark.parametrize("reader, expected", [
    (SimpleNamespace(out_directory="rel", h5_file_path=None), ("rel", False)),
    (SimpleNamespace(out_directory=None, h5_file_path="/d/r.h5"), ("/d/r.h5", True)),
])
def test_writer_takes_the_reader_source_unchanged(reader, expected):
    writer = Writer(module_names())
    sources.write_into_reader(writer, reader)
    assert (writer.output_dest, writer.dest_is_h5) == expected


def test_writer_refuses_a_reader_without_source_and_stays_as_it_was():
    writer = Writer(module_names(), "/kept")
    with pytest.raises(AttributeError, match="^ZelDatasetReader needs to be initialized$"):
        sources.write_into_reader(writer, SimpleNamespace(out_directory="", h5_file_path=None))
    with pytest.raises(AttributeError, match="^Only HDF5 files and directories can be used as output destination$"):
        sources.write_into(module_names(), writer, "/none/r.H5")
    assert writer.output_dest == "/kept" and not writer.dest_is_h5


def test_io_writer_classes_are_the_namespace_own(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    made = []

    class Recorded:
        def __init__(self, **kwargs):
            made.append(kwargs)
            self.output_dest = None
    names = module_names(ZelDataSetWriter=Recorded)
    reader = SimpleNamespace(out_directory="/d", h5_file_path=None, dataset_list=[])
    assert isinstance(sources.writer_back_into(names, reader), Recorded) and made == [{"reader": reader}]
    files_here = SimpleNamespace(out_directory="", h5_file_path=None, dataset_list=["a-1_0.out", "b-1_0.out"])
    assert sources.writer_back_into(names, files_here).output_dest == str(tmp_path) and made[-1] == {}


def test_positions_past_the_end_raise_index_error_and_negative_ones_count_back():
    reader = SimpleNamespace(dataset_list=["a", "b"], dataset=lambda name: name.upper())
    reader.get_dataset_list = lambda: reader.dataset_list
    io = SimpleNamespace(dataset_reader=reader)
    for at in (sources.data_set_at, sources.io_data_set_at):
        assert [at(reader if at is sources.data_set_at else io, k) for k in (0, 1, -1)] == ["A", "B", "B"]
        with pytest.raises(IndexError):
            at(reader if at is sources.data_set_at else io, 2)

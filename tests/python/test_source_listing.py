"""The series classes' work on names alone (zelpyx.zelpy._source_listing), on plain objects
that stand for readers and writers: no file is read or written."""
from types import SimpleNamespace

import pytest

from zelpyx.zelpy import _source_listing as listing


def reader(out_directory=None, h5_file_path=None, dataset_list=()):
    return SimpleNamespace(out_directory=out_directory, h5_file_path=h5_file_path, dataset_list=list(dataset_list))


def test_sorted_intersection_keeps_the_wanted_names_once_in_code_point_order():
    listed = ["/d/run-2_0.out", "/d/run-10_0.out", "/d/run-1_0.out", "/d/run-2_0.out"]
    assert listing.sorted_intersection({"/d/run-2_0.out", "/d/run-10_0.out", "/d/x.out"}, listed) == \
        ["/d/run-10_0.out", "/d/run-2_0.out"]


def test_is_listed_finds_names_in_any_order_and_follows_a_changed_list():
    names = ["a", "b", "c"]
    listed = reader(dataset_list=names)
    assert [listing.is_listed(listed, name) for name in ("a", "b", "c", "a", "c", "x")] == \
        [True, True, True, True, True, False]
    listed.dataset_list = ["c", "a"]
    assert listing.is_listed(listed, "a") and not listing.is_listed(listed, "b")
    assert listing.is_listed(reader(dataset_list=()), "a") is False
    assert listing.is_listed(SimpleNamespace(dataset_list=("a", "b")), "b")  # not a list: `in`


def test_nothing_found_names_each_item_and_where_it_was_looked_for(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    assert listing.nothing_found(["none-*.out", b"raw"]) == (
        "No directory, no file ending in .q3d, .q2d, .h5, .out and no glob match of one at: "
        f"'none-*.out' ({tmp_path / 'none-*.out'}); b'raw'")
    assert listing.nothing_found([]).endswith(": (an empty source)")


@pytest.mark.parametrize("made, folder", [
    (reader(out_directory="/d"), None),
    (reader(h5_file_path="/d/r.h5"), None),
    (reader(out_directory="", dataset_list=["run-1_0.out", "/e/run-2_0.out"]), ""),
    (reader(dataset_list=["/d/run-1_0.out"]), "/d"),
    (reader(dataset_list=["run-1_0.out"]), ""),
    (reader(dataset_list=["/d/p.q3d"]), None),
    (reader(dataset_list=["/d/a_0.out", "/d/b_0.out"]), None),
    (reader(), None),
])
def test_the_folder_of_files_that_name_none(made, folder):
    assert listing.folder_of_files(made) == folder


@pytest.mark.parametrize("made, text", [
    (reader(out_directory="/d", dataset_list=["/d/a", "/d/b"]), " '/d': 2 data sets"),
    (reader(h5_file_path="/d/r.h5", out_directory="/x", dataset_list=["/d/r.h5:out:1"]), " '/d/r.h5': 1 data set"),
    (reader(dataset_list=["/d/run-1_0.out"]), " '/d/run-1_0.out': 1 data set"),
    (reader(out_directory="", dataset_list=["a.out", "b.out"]), ": 2 data sets"),
    (reader(out_directory="/d"), " '/d': no data sets"),
    (SimpleNamespace(dataset_list="not a list"), ": no data sets"),
    (object(), ": no data sets"),
])
def test_source_text(made, text):
    assert listing.source_text(made) == text


@pytest.mark.parametrize("writer, text", [
    (SimpleNamespace(output_dest=None, output_prefix="p", dest_is_h5=False), "no destination"),
    (SimpleNamespace(output_dest="/o", output_prefix=None, dest_is_h5=False), "into the folder '/o'"),
    (SimpleNamespace(output_dest="/o", output_prefix="", dest_is_h5=False), "into the folder '/o', prefix ''"),
    (SimpleNamespace(output_dest="/o/p_r.h5", output_prefix="p", dest_is_h5=True), "into the HDF5 file '/o/p_r.h5'"),
    (object(), "no destination"),
])
def test_destination_text(writer, text):
    assert listing.destination_text(writer) == text


def test_no_index_reason_names_the_name():
    assert listing.no_index_reason("/home/my data/run-3_0.out").startswith("'/home/my data/run-3_0.out': ")


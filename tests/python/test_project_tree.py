"""The project tree's numbers and elements on small trees: texts that float() reads back,
the files element a write uses, and values lxml refuses judged before the tree changes."""
import re
import types

import lxml.etree as etree
import pytest

from zelpyx.zelpy import _project_tree as tree
from zelpyx.zelpy._module_names import ModuleNames

NAMES = ModuleNames({"etree": etree})


@pytest.mark.parametrize("value, text", [(True, "1"), (False, "0"), (10, "10"), (-3, "-3"), (0.1, "0.1"),
                                         (1e-05, "1e-05"), (10.0, "10.0")])
def test_numbers_are_written_as_float_reads_them_back(value, text):
    assert tree.number_text(value) == text
    assert tree.read_numbers(f" {text}\n\t{text} ") == [float(value)] * 2


@pytest.mark.parametrize("values, error, message", [
    ([0, 0, 1], ValueError, "The size of the list must be even (x, y pairs)"),
    ([0, "1", 2], ValueError, "The size of the list must be even (x, y pairs)"),
    ([0, "x"], TypeError, "Cutout coordinates must be numbers"),
    ([0, None], TypeError, "Cutout coordinates must be numbers"),
], ids=["odd", "odd before entries", "text", "None"])
def test_coordinates_are_refused_length_first(values, error, message):
    for check in (tree.check_coordinates, tree.coordinates_text):
        with pytest.raises(error, match=f"^{re.escape(message)}$"):
            check(values, "Cutout")


def test_coordinates_text_refuses_numbers_that_do_not_read_back():
    class Odd(float):
        def __format__(self, spec):
            return "one"
    # What reads back is written, whatever a script stored in the public attributes.
    assert tree.coordinates_text([True, 2, 0.25, float("inf"), "7", -1], "Outline") == "1 2 0.25 inf 7 -1"
    with pytest.raises(TypeError, match="^Outline coordinates must be numbers$"):
        tree.coordinates_text([Odd(1), 2], "Outline")
    with pytest.raises(TypeError, match="^Outline coordinates must be numbers$"):
        tree.check_coordinates([1, "7"], "Outline")


def test_polygon_sizes_are_checked_by_the_namespace_polygon():
    made = []

    class Polygon:
        def __init__(self):
            made.append(self)

        def set_subset_size(self, size):
            self.subset_size = size

        def set_step_size(self, size):
            if size > 30:
                raise ValueError("step")
            self.step_size = size
    names = ModuleNames({"AOIPolygon": Polygon})
    polygon = types.SimpleNamespace(subset_size=31, step_size=5, outline=[0, 1], cutouts=[[], [2, 3]])
    assert tree.polygon_texts(names, polygon) == ("5", "31", "0 1", ["2 3"])
    assert len(made) == 1
    with pytest.raises(ValueError, match="^step$"):
        tree.polygon_texts(names, types.SimpleNamespace(subset_size=31, step_size=31, outline=[], cutouts=[]))


@pytest.mark.parametrize("document, written", [
    ("<project/>", "files_3d"),
    ("<project><files_2d/></project>", "files_3d"),
    ("<project><files/></project>", "files"),
    ("<project><files/><files_3d/></project>", "files_3d"),
])
def test_entries_are_written_below_files_3d_then_files(document, written):
    root = etree.fromstring(document)
    tree.replace_files_entries(NAMES, root, "deformed", "./deformed", ["a.tif", "b.tif"])
    files = root.find(written)
    assert [element.text for element in files.iterchildren("deformed")] == ["a.tif", "b.tif"]
    assert tree.files_entries(root, "./deformed") == ["a.tif", "b.tif"]
    if document == "<project/>":
        assert files.get("lri") == "files"


def test_entries_replace_earlier_ones_and_keep_the_rest():
    root = etree.fromstring("<project><files><deformed>old</deformed><reference>r</reference>"
                            "<deformed>o<b>ld</b>er</deformed></files></project>")
    assert tree.files_entries(root, "./deformed") == ["old", "older"]
    tree.replace_files_entries(NAMES, root, "deformed", "./deformed", ["new"])
    assert etree.tostring(root) == b"<project><files><reference>r</reference><deformed>new</deformed></files></project>"


def test_a_refused_entry_leaves_the_tree_as_it_was():
    root = etree.fromstring("<project><files><deformed>old</deformed></files></project>")
    before = etree.tostring(root)
    with pytest.raises(ValueError):
        tree.replace_files_entries(NAMES, root, "deformed", "./deformed", ["new", "bad\x01"])
    assert etree.tostring(root) == before


@pytest.mark.parametrize("document, expected", [
    ("<project/>", None),
    ("<project><files_2d><reference>2d</reference></files_2d><files><reference>plain</reference></files></project>",
     "plain"),
    ("<project><files_3d><reference>3d</reference></files_3d></project>", "3d"),
])
def test_reference_text_takes_the_first_files_tag_that_has_one(document, expected):
    assert tree.reference_text(etree.fromstring(document)) == expected


def test_reference_without_text_is_an_index_error():
    with pytest.raises(IndexError):
        tree.reference_text(etree.fromstring("<project><files><reference/></files></project>"))


def test_child_is_found_or_made_through_the_namespace_etree():
    made = []

    def sub_element(parent, tag):
        made.append(tag)
        return etree.SubElement(parent, tag)
    names = ModuleNames({"etree": types.SimpleNamespace(SubElement=sub_element)})
    root = etree.fromstring("<project><projectaois lri='kept'/></project>")
    assert tree.child(names, root, "projectaois").get("lri") == "kept"
    assert tree.child(names, root, "other").get("lri") == "other"
    assert made == ["other"]

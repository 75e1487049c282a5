"""The project readers on small archives, with the extension module's namespace or its native
pieces replaced: the document read in the archive's chunk size through the entity watch, the
archive opened with the module's PyZipFile, libxml2's floor, and a save's document parsed
only where a walk of its tree does not show it within the bounds."""
import collections
import types
import zipfile

import lxml.etree as etree
import pytest

from zelpyx.zelpy import _native, _project_archive, zelpy
from zelpyx.zelpy import _project_reader as reader
from zelpyx.zelpy._module_names import ModuleNames

DOCUMENT = b'<project dir="d"><files><deformed>a.tif</deformed></files></project>'


def names_with(**replaced):
    """The module's namespace, with the names given replaced."""
    return ModuleNames(collections.ChainMap(replaced, vars(zelpy)))


def archive_of(path, document=DOCUMENT):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("project.xml", document)
        archive.writestr("pfs/other.bin", b"other")
    return str(path)


def test_the_document_goes_through_the_watch_in_chunks_of_the_archive_size(monkeypatch, tmp_path):
    sizes = []

    class Recording(zelpy._DocumentReader):
        def read(self, data, compressed):
            sizes.append(len(data))
            super().read(data, compressed)
    monkeypatch.setattr(_project_archive, "READ_CHUNK", 7)
    monkeypatch.setattr(_native, "document_reader", Recording)
    with zipfile.ZipFile(archive_of(tmp_path / "p.q3d")) as archive:
        root = reader.read_project_document(names_with(), archive)
    assert etree.tostring(root) == DOCUMENT
    assert sum(sizes) == len(DOCUMENT) and max(sizes) <= 7


def test_the_archive_is_read_unchanged_with_the_module_zip_class(monkeypatch, tmp_path):
    opened, reads = [], []

    class Recording(zipfile.PyZipFile):
        def __init__(self, *args, **kwargs):
            opened.append(args[1:])
            super().__init__(*args, **kwargs)

    def read_unchanged(path, read):
        reads.append(path)
        with open(path, "rb") as raw:
            return read(raw)
    path = archive_of(tmp_path / "p.q3d")
    monkeypatch.setattr(_native, "read_unchanged", read_unchanged)
    root = reader.read_project_archive(names_with(PyZipFile=Recording), path)
    assert root.find("files/deformed").text == "a.tif"
    assert reads == [path] and opened == [("r",)]


def test_entities_are_refused_before_the_document_is_parsed(tmp_path):
    def parse(*args):
        raise AssertionError("parsed")
    names = names_with(etree=types.SimpleNamespace(LIBXML_VERSION=etree.LIBXML_VERSION, fromstring=parse,
                                                   XMLParser=etree.XMLParser))
    with zipfile.ZipFile(archive_of(tmp_path / "p.q3d", b'<!DOCTYPE p [<!ENTITY a "x">]><p>&a;</p>')) as archive:
        with pytest.raises(etree.XMLSyntaxError, match="^Entities are not accepted in a project document"):
            reader.read_project_document(names, archive)


def test_libxml2_older_than_the_floor_reads_nothing_and_checks_no_save(monkeypatch, tmp_path):
    def refused(*args):
        raise AssertionError("used")
    monkeypatch.setattr(_native, "parse_limits", refused)
    names = names_with(etree=types.SimpleNamespace(LIBXML_VERSION=(2, 12, 8)))
    with zipfile.ZipFile(archive_of(tmp_path / "p.q3d")) as archive:
        with pytest.raises(RuntimeError, match="^lxml links libxml2 2.12.8; project documents are read with "):
            reader.read_project_document(names, archive)
    assert reader.check_saved_document(names, etree.fromstring(DOCUMENT), DOCUMENT) is None


def test_a_save_is_parsed_only_where_the_walk_does_not_tell(monkeypatch):
    made = []

    class Recording(zelpy._DocumentReader):
        def __init__(self, limits):
            made.append(limits)
    monkeypatch.setattr(_native, "document_reader", Recording)
    root = etree.fromstring(DOCUMENT)
    reader.check_saved_document(names_with(), root, DOCUMENT)
    assert made == []
    monkeypatch.setattr(_native, "tree_parse_bytes", lambda *args: None)
    reader.check_saved_document(names_with(), root, DOCUMENT)
    assert len(made) == 1


@pytest.mark.parametrize("estimate", [None, 1 << 62], ids=["untold", "past the bound"])
def test_a_save_the_walk_does_not_show_within_bounds_is_parsed_as_a_load(monkeypatch, estimate):
    document = b'<!DOCTYPE p [<!ENTITY a "x">]><p/>'
    monkeypatch.setattr(_native, "tree_parse_bytes", lambda *args: estimate)
    names = names_with()
    with pytest.raises(etree.XMLSyntaxError, match="^Entities are not accepted in a project document"):
        reader.check_saved_document(names, etree.fromstring(b"<p/>"), document)
    reader.check_saved_document(names, etree.fromstring(b"<p/>"), b"<p/>")

"""The project writer on small archives: project.xml first, then the members of the archive
the project comes from or of the one it replaces; a failure leaves the target as it was and
releases the library's replacement; a replacement refuses to be used while it writes, once
released, and to write twice."""
import zipfile

import pytest

from zelpyx.zelpy import _native, zelpy
from zelpyx.zelpy import _project_writer as writer

DOCUMENT = b"<project/>"


def archive_of(path, members):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return str(path)


def members_of(path):
    with zipfile.ZipFile(path) as archive:
        return {name: archive.read(name) for name in archive.namelist()}


@pytest.mark.parametrize("source", ["none", "replaced", "loaded"])
def test_members_come_after_the_document(tmp_path, source):
    target = str(tmp_path / "target.q3d")
    loaded = archive_of(tmp_path / "loaded.q3d", {"project.xml": b"<old/>", "pfs/a.csv": b"a"})
    if source == "replaced":
        archive_of(target, {"project.xml": b"<old/>", "pfs/b.csv": b"b"})
    assert writer.write_project_archive(target, DOCUMENT, loaded if source == "loaded" else None) is True
    expected = {"none": {}, "replaced": {"pfs/b.csv": b"b"}, "loaded": {"pfs/a.csv": b"a"}}[source]
    assert members_of(target) == {"project.xml": DOCUMENT, **expected}


def test_a_failed_write_leaves_the_target_and_releases_the_replacement(monkeypatch, tmp_path):
    released = []

    class Recording(zelpy._FileReplacement):
        def __exit__(self, *exception):
            released.append(exception[0])
            return super().__exit__(*exception)
    target = tmp_path / "target.q3d"
    target.write_bytes(b"kept")
    source = tmp_path / "loaded.q3d"
    source.write_bytes(b"not a zip archive")
    monkeypatch.setattr(_native, "file_replacement", Recording)
    with pytest.raises(zipfile.BadZipFile):
        writer.write_project_archive(str(target), DOCUMENT, str(source))
    assert target.read_bytes() == b"kept"
    assert released == [zipfile.BadZipFile]
    assert sorted(path.name for path in tmp_path.iterdir()) == ["loaded.q3d", "target.q3d"]


def test_a_released_replacement_refuses_every_use(tmp_path):
    with zelpy._FileReplacement(str(tmp_path / "target.q3d")) as replacement:
        assert replacement.open_target() is None
    for use in (replacement.open_target, replacement.writes_to_stream, lambda: replacement.write(print)):
        with pytest.raises(ValueError, match="^the file replacement is released$"):
            use()
    assert list(tmp_path.iterdir()) == []


def test_a_name_the_file_system_refuses_is_refused_on_creation(tmp_path):
    with pytest.raises(IsADirectoryError) as raised:
        zelpy._FileReplacement(str(tmp_path))
    assert raised.value.filename == str(tmp_path)


@pytest.mark.parametrize("use", ["open_target", "writes_to_stream", "write", "release"])
def test_a_replacement_refuses_calls_while_it_writes(tmp_path, use):
    target = tmp_path / "target.q3d"
    calls = {"open_target": lambda r: r.open_target(), "writes_to_stream": lambda r: r.writes_to_stream(),
             "write": lambda r: r.write(print), "release": lambda r: r.__exit__(None, None, None)}

    def fill(output):
        output.write(b"partial")
        calls[use](replacement)
    with zelpy._FileReplacement(str(target)) as replacement:
        with pytest.raises(ValueError, match="^the file replacement is busy$"):
            replacement.write(fill)
        assert replacement.writes_to_stream() is False
        with pytest.raises(ValueError, match="^the file replacement has written its target$"):
            replacement.write(lambda output: output.write(b"again"))
    assert not target.exists()
    with zelpy._FileReplacement(str(target)) as replacement:
        replacement.write(lambda output: output.write(b"whole"))
    assert target.read_bytes() == b"whole"

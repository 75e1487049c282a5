"""The project archive's zip reading and writing on small archives: a member read in pieces no
larger than asked, whatever its method, and refused as zipfile refuses it where it inflates
past or short of what it declares; members copied raw into a new archive that zipfile reads
back whole; members that share their bytes refused."""
import contextlib
import io
import os
import random
import struct
import zipfile

import pytest

from zelpyx.zelpy import _project_archive as project_archive

METHODS = [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA,
           *([zipfile.ZIP_ZSTANDARD] if hasattr(zipfile, "ZIP_ZSTANDARD") else [])]

# Member texts: empty, short, several pieces of repeated and of random bytes.
TEXTS = {
    "empty": b"",
    "short": b"<project/>",
    "repeated": b"<deformed>img_0000001_0.tif</deformed>\n" * 2_000,
    "random": random.Random(3).randbytes(50_000),
}


def archive_of(members, compression=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def read_in_pieces(data, name, size, limit=1 << 30):
    with zipfile.ZipFile(io.BytesIO(data)) as archive, project_archive.open_member(archive, name, limit) as member:
        pieces = list(iter(lambda: member.read(size), b""))
    return pieces


@pytest.mark.parametrize("compression", METHODS)
@pytest.mark.parametrize("text, size", [
    *[(text, size) for text in TEXTS for size in (4096, 1 << 20)], ("empty", 1), ("short", 1), ("short", 3)])
def test_member_is_read_whole_in_pieces_no_larger_than_asked(compression, text, size):
    """Pieces of a byte or a few: a decompressor that holds input may give nothing for a
    call, and the member goes on."""
    pieces = read_in_pieces(archive_of({"m": TEXTS[text]}, compression), "m", size)
    assert b"".join(pieces) == TEXTS[text] and all(0 < len(piece) <= size for piece in pieces)


def with_declared_size(data, name, size):
    """data with name's uncompressed size declared as size in its local and central headers."""
    data = bytearray(data)
    for signature, name_offset, size_offset in ((b"PK\x03\x04", 30, 22), (b"PK\x01\x02", 46, 24)):
        position = data.find(signature)
        while position >= 0:
            if data[position + name_offset:].startswith(name.encode()):
                struct.pack_into("<L", data, position + size_offset, size)
            position = data.find(signature, position + 4)
    return bytes(data)


def outcome(read):
    try:
        return read()
    except zipfile.BadZipFile as error:
        return str(error)


@pytest.mark.parametrize("compression", METHODS)
@pytest.mark.parametrize("declared", [1_000, 80_000, 200_000], ids=["fewer", "the same", "more"])
def test_member_that_inflates_to_other_than_it_declares_reads_as_zipfile_reads_it(compression, declared):
    """Fewer bytes declared than it inflates to: refused for its CRC; more: what it holds."""
    text = TEXTS["repeated"]
    data = with_declared_size(archive_of({"m": text}, compression), "m", declared)
    with zipfile.ZipFile(io.BytesIO(data)) as archive:
        expected = outcome(lambda: archive.read("m"))
    assert outcome(lambda: b"".join(read_in_pieces(data, "m", 4096))) == expected
    assert expected == (text if declared >= len(text) else "Bad CRC-32 for file 'm'")


def test_member_beyond_the_limit_is_refused_before_it_is_read():
    data = archive_of({"m": TEXTS["repeated"]})
    with pytest.raises(zipfile.BadZipFile, match=rf"^Member m is too large \({len(TEXTS['repeated'])} bytes\)$"):
        read_in_pieces(data, "m", 4096, limit=len(TEXTS["repeated"]) - 1)


def unseekable_archive(members):
    """An archive written to a pipe-like output, so that its members have data descriptors."""
    class Unseekable(io.RawIOBase):
        def __init__(self):
            self.data = bytearray()

        def writable(self):
            return True

        def write(self, data):
            self.data += data
            return len(data)
    output = Unseekable()
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            with archive.open(name, "w") as member:
                member.write(data)
    return bytes(output.data)


@pytest.mark.parametrize("source", [
    lambda: None,
    lambda: archive_of({"project.xml": b"<old/>", "images/a.tif": TEXTS["random"], "pfs/analog.csv": b"t\n1\n"}),
    lambda: unseekable_archive({"project.xml": b"<old/>", "images/a.tif": TEXTS["random"]}),
    lambda: archive_of({"images/a.tif": TEXTS["repeated"]}, zipfile.ZIP_BZIP2),
], ids=["no source", "deflated", "data descriptors", "bzip2 without a document"])
def test_written_archive_holds_the_document_then_the_source_members(tmp_path, source):
    source = source()
    output = io.BytesIO()
    with contextlib.ExitStack() as stack:
        members = None
        if source is not None:
            path = tmp_path / "source.q3d"
            path.write_bytes(source)
            members = project_archive.archive_members(stack, project_archive.open_regular_file(str(path)), False)
        project_archive.write_archive(output, b"<project/>", members)
    with zipfile.ZipFile(output) as written:
        assert written.testzip() is None
        expected = {"project.xml": b"<project/>"}
        if source is not None:
            with zipfile.ZipFile(io.BytesIO(source)) as original:
                expected |= {name: original.read(name) for name in original.namelist() if name != "project.xml"}
        assert written.namelist() == list(expected)
        assert {name: written.read(name) for name in written.namelist()} == expected


def test_members_that_share_their_bytes_are_refused(tmp_path, archives):
    path = tmp_path / "shared.q3d"
    path.write_bytes(archives.repeated_member(archive_of({"project.xml": b"<p/>", "data.bin": b"x" * 100}), 2))
    with contextlib.ExitStack() as stack, pytest.raises(zipfile.BadZipFile,
                                                        match="^Overlapping or misplaced zip members$"):
        project_archive.archive_members(stack, project_archive.open_regular_file(str(path)), False)


@pytest.mark.parametrize("make, only_archives, expected", [
    (lambda path: None, False, None),
    (lambda path: path.write_bytes(b"not a zip archive"), True, None),
    (lambda path: path.write_bytes(b"not a zip archive"), False, zipfile.BadZipFile),
    (lambda path: os.mkfifo(path), False, zipfile.BadZipFile),
], ids=["missing", "no archive, skipped", "no archive", "FIFO"])
def test_source_that_is_no_archive(tmp_path, make, only_archives, expected):
    path = tmp_path / "source.q3d"
    make(path)
    with contextlib.ExitStack() as stack:
        if expected is None:
            assert project_archive.archive_members(
                stack, project_archive.open_regular_file(str(path)), only_archives) is None
        else:
            with pytest.raises(expected):
                project_archive.archive_members(stack, project_archive.open_regular_file(str(path)), only_archives)

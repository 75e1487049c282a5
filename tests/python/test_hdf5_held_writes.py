"""The held-back writes of an HDF5 entry's save (zelpyx.zelpy._hdf5_entries.held_writes): what
h5py's file-object driver reads through them is the file with the writes so far laid over it,
past its end zeros, wherever the reads fall against the bytes read ahead; the file itself is
never written."""
import os

import pytest

import zelpyx.zelpy.zelpy  # noqa: F401  (the extension the entries call)
from zelpyx.zelpy._hdf5_entries.held_writes import READ_AHEAD, HeldBackWrites

FILE_SIZE = 3 * READ_AHEAD + 100


@pytest.fixture
def held(tmp_path):
    path = tmp_path / "f.bin"
    path.write_bytes(bytes(n * 7 % 251 for n in range(FILE_SIZE)))
    descriptor = os.open(path, os.O_RDONLY)
    yield HeldBackWrites(descriptor), bytearray(path.read_bytes())
    os.close(descriptor)


def write(held, model, offset, data):
    held.seek(offset)
    held.write(data)
    model.extend(bytes(max(0, offset + len(data) - len(model))))
    model[offset:offset + len(data)] = data


# (offset, size) of reads in turn: inside the bytes read ahead, across their end, one larger
# than they are, back before them, at the file's end, past it, and to the end (size -1).
READS = [(0, 8), (0, 48), (48, 48), (96, 512), (READ_AHEAD - 10, 20), (READ_AHEAD + 5, READ_AHEAD + 1),
         (17, 3), (FILE_SIZE - 30, 30), (FILE_SIZE - 10, 50), (FILE_SIZE + 40, 8), (FILE_SIZE - 5, -1), (5, 0)]


@pytest.mark.parametrize("writes", [
    [],
    [(20, b"abcdef"), (READ_AHEAD - 2, b"xyzw")],
    [(FILE_SIZE - 4, b"past the end"), (FILE_SIZE + 60, b"further")],
], ids=["unchanged", "changed in place", "grown"])
def test_reads_see_the_file_with_the_writes_so_far(held, writes):
    held, model = held
    for offset, data in writes:
        write(held, model, offset, data)
    size = len(model)
    for offset, length in READS:
        held.seek(offset)
        stop = size if length < 0 else min(size, offset + length)
        expected = bytes(model[offset:stop]) if offset < stop else b""
        assert held.read(length) == expected, (offset, length)
        assert held.tell() == max(offset, stop)


def test_the_file_as_it_was_stays_told_after_writes(held):
    held, model = held
    before = bytes(model)
    held.seek(96)
    held.read(512)
    write(held, model, 100, b"changed")
    assert held.original(96, 512) == before[96:608]  # as read, from the read's start
    assert held.original(100, 7) == before[100:107]  # inside a read
    assert held.original(2 * READ_AHEAD + 3, 9) == before[2 * READ_AHEAD + 3:2 * READ_AHEAD + 12]  # never read
    assert held.changes == [(100, b"changed")]


def test_seek_from_each_origin(held):
    held, _ = held
    assert held.seek(10) == 10
    assert held.seek(5, os.SEEK_CUR) == 15
    assert held.seek(-4, os.SEEK_END) == FILE_SIZE - 4

"""The analog-data CSV of a project: its columns read from the project archive's member
while the file stays unchanged, each record and the values kept bounded."""
import struct
from functools import partial
from io import BufferedReader

import zelpyx.zelpy._native as _native
from zelpyx.zelpy._project_archive import READ_CHUNK, open_member

# Larger members are refused before they are read.
MAX_CSV_BYTES = 1 << 30
# A record, the header included, may hold at most this many characters (with the blank
# lines before it) before the csv reader splits it, and the values kept may take at most
# this much memory (each value's size and its list slot).
MAX_CSV_RECORD = 1 << 20
MAX_CSV_KEPT = 1 << 30
_LIST_SLOT = struct.calcsize("P")


class RecordLines:
    """The lines of the analog CSV for the csv reader, refused as soon as the record in
    progress passes limit characters; characters counts them, and the caller resets it
    for each new record."""

    def __init__(self, text, limit):
        self._text = text
        self._limit = limit
        self.characters = 0

    def __iter__(self):
        return self

    def __next__(self):
        line = self._text.readline(self._limit + 1 - self.characters)
        if not line:
            raise StopIteration
        self.characters += len(line)
        if self.characters > self._limit:
            raise ValueError(f"A record of the analog data holds more than {self._limit} characters")
        return line


class MemoryMeter:
    """Meters the memory that the values kept of the analog CSV take (size_of each value
    and its list slot), refused beyond limit bytes."""

    def __init__(self, size_of, limit):
        self._size_of = size_of
        self._limit = limit
        self._size = 0

    def add(self, values):
        self._size += sum(map(self._size_of, values)) + _LIST_SLOT * len(values)
        if self._size > self._limit:
            raise ValueError(f"The analog data take more than {self._limit} bytes of memory")


def read_columns(names, path, member):
    """The CSV of the member of the project archive at path, read unchanged, as columns_of
    gives it."""
    return _native.read_unchanged(path, partial(columns_of, names, member=member))


def columns_of(names, raw, member):
    """The CSV of the member of the project archive in the open file raw, as a dictionary:
    "header" holds the names of its columns, and each name a list of the column's values."""
    result = {}
    with names.PyZipFile(raw, "r") as archive, \
            open_member(archive, member, MAX_CSV_BYTES) as stream, \
            names.TextIOWrapper(BufferedReader(stream, READ_CHUNK), "utf-8", newline="") as text:
        lines = RecordLines(text, MAX_CSV_RECORD)
        reader = names.csv.DictReader(lines)
        if reader.fieldnames is None:
            raise AttributeError("Expected the csv to have a header")
        columns_named = reader.fieldnames
        result["header"] = columns_named
        for name in columns_named:
            result[name] = []
        columns = [result[name] for name in columns_named]
        meter = MemoryMeter(names.sys.getsizeof, MAX_CSV_KEPT)
        meter.add(columns_named)
        lines.characters = 0
        for record in reader:
            lines.characters = 0
            values = [record[name] for name in columns_named]
            meter.add(values)
            for column, value in zip(columns, values):
                column.append(value)
    return result

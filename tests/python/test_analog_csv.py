"""The analog CSV's reading (zelpyx.zelpy._analog_csv) on small archives in memory, with
small bounds and a namespace of the test's own."""
import csv
import io
import sys
import zipfile

import pytest

from zelpyx.zelpy import _analog_csv as analog_csv
from zelpyx.zelpy import _native
from zelpyx.zelpy._module_names import ModuleNames


def module_names(**replaced):
    return ModuleNames({"PyZipFile": zipfile.PyZipFile, "TextIOWrapper": io.TextIOWrapper, "csv": csv, "sys": sys,
                        **replaced})


def archive(text, member="pfs/a.csv"):
    raw = io.BytesIO()
    with zipfile.ZipFile(raw, "w", zipfile.ZIP_DEFLATED) as made:
        made.writestr(member, text)
    raw.seek(0)
    return raw


@pytest.mark.parametrize("text, limit, lines", [
    ("ab\ncd\n", 3, ["ab\n", "cd\n"]),
    ("abc\n", 3, None),
    ("ab\ncd\n", 5, None),
], ids=["each line within", "one line over", "lines adding up over"])
def test_record_lines_count_what_the_caller_has_not_reset(text, limit, lines):
    source = analog_csv.RecordLines(io.StringIO(text), limit)
    if lines is None:
        with pytest.raises(ValueError, match=f"^A record of the analog data holds more than {limit} characters$"):
            list(source)
        return
    taken = []
    for line in source:
        taken.append(line)
        source.characters = 0
    assert taken == lines


def test_memory_meter_adds_values_and_list_slots():
    meter = analog_csv.MemoryMeter(len, 2 * 8 + 5)
    meter.add(["ab", "cde"])
    with pytest.raises(ValueError, match="^The analog data take more than 21 bytes of memory$"):
        meter.add([""])


def test_columns_in_header_order_with_none_for_short_records():
    result = analog_csv.columns_of(module_names(), archive("t,v\n0,1\n2\n"), "pfs/a.csv")
    assert list(result) == ["header", "t", "v"] and result == {"header": ["t", "v"], "t": ["0", "2"], "v": ["1", None]}


@pytest.mark.parametrize("bound, value, text, error, message", [
    ("MAX_CSV_KEPT", 200, "a\n" + "1\n" * 100, ValueError, "The analog data take more than 200 bytes of memory"),
    ("MAX_CSV_RECORD", 8, "a\n" + "1,2,3,4,5\n", ValueError, "A record of the analog data holds more than 8 characters"),
    ("MAX_CSV_BYTES", 8, "a\n" + "1\n" * 10, zipfile.BadZipFile, "Member pfs/a.csv is too large (22 bytes)"),
])
def test_bounds_are_read_when_the_csv_is(monkeypatch, bound, value, text, error, message):
    monkeypatch.setattr(analog_csv, bound, value)
    with pytest.raises(error) as raised:
        analog_csv.columns_of(module_names(), archive(text), "pfs/a.csv")
    assert str(raised.value) == message


def test_an_empty_member_has_no_header():
    with pytest.raises(AttributeError, match="^Expected the csv to have a header$"):
        analog_csv.columns_of(module_names(), archive(""), "pfs/a.csv")


def test_the_csv_module_is_the_namespace_own():
    made = []

    class Reader(csv.DictReader):
        def __init__(self, lines):
            made.append(self)
            super().__init__(lines)
    names = module_names(csv=type("Csv", (), {"DictReader": Reader}))
    assert analog_csv.columns_of(names, archive("a\n1\n"), "pfs/a.csv") == {"header": ["a"], "a": ["1"]} and made
    with pytest.raises(NameError, match="^name 'csv' is not defined$"):
        analog_csv.columns_of(ModuleNames({"PyZipFile": zipfile.PyZipFile, "TextIOWrapper": io.TextIOWrapper}),
                              archive("a\n1\n"), "pfs/a.csv")


def test_the_archive_at_a_path_is_read_unchanged(monkeypatch, tmp_path):
    reads = []

    def read_unchanged(path, read):
        reads.append(path)
        with open(path, "rb") as raw:
            return read(raw)
    path = tmp_path / "p.q3d"
    path.write_bytes(archive("a\n1\n").getvalue())
    monkeypatch.setattr(_native, "read_unchanged", read_unchanged)
    assert analog_csv.read_columns(module_names(), str(path), "pfs/a.csv") == {"header": ["a"], "a": ["1"]}
    assert reads == [str(path)]

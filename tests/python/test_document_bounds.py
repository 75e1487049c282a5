"""The bounds of a project document: its size for the bytes the archive holds of it, and what
its parse may allocate and how long it may run, growing with the document; and the memory
the process can get, which the parses running at once share."""
import contextlib
import re

import lxml.etree as etree
import pytest

from zelpyx.zelpy import _document_bounds, _process_memory, zelpy

MIB = 1 << 20


@pytest.fixture
def memory(monkeypatch):
    """Sets the memory the process can get: free bytes, or None where nothing bounds it."""
    def set_free(free):
        room = None if free is None else _process_memory.Headroom(free, "a limit of the test")
        monkeypatch.setattr(_process_memory, "headroom", lambda: room)
    set_free(None)
    return set_free


@pytest.mark.parametrize("size, compressed, limit", [
    (64 * MIB, 10, 64 * MIB),                      # small archives: documents of 64 MiB
    (128_000_000, 1_000_000, 128_000_000),         # 128 bytes for each byte in the archive
    (1, 0, 64 * MIB),
])
def test_document_size_is_bounded_by_its_bytes_in_the_archive(size, compressed, limit):
    assert _document_bounds.document_limit(compressed) == limit
    _document_bounds.check_document_size(size, compressed)
    with pytest.raises(ValueError) as refused:
        _document_bounds.check_document_size(limit + 1, compressed)
    assert str(refused.value) == (f"The project document holds more than {limit} bytes, the most that its "
                                  f"{compressed} bytes in the archive allow: {limit + 1}")


def test_bounds_are_looked_up_when_used(monkeypatch):
    monkeypatch.setattr(_document_bounds, "MAX_XML_BYTES", 100)
    with pytest.raises(ValueError, match="more than 100 bytes"):
        _document_bounds.check_document_size(101, 0)


@pytest.mark.parametrize("grown, expected_bytes, expected_seconds", [
    ([], 3 << 29, 10),
    # Stored: each byte of the document counts, 24 bytes and 200 ns each.
    ([(100_000_000, 100_000_000)], 2_400_000_000, 20),
    # Deflated 1000 times: only 128 bytes of document count for each of the archive's.
    ([(100_000_000, 100_000)], 3 << 29, 10),
    ([(200_000_000, 1_000_000)], 24 * 128_000_000, 25.6),
    # The bounds never shrink while the document is read.
    ([(100_000_000, 100_000_000), (1000, 1000)], 2_400_000_000, 20),
], ids=["small", "stored", "deflated past the factor", "deflated", "grown before"])
def test_parse_bounds_grow_with_the_document(memory, grown, expected_bytes, expected_seconds):
    bounds = _document_bounds.ParseBounds()
    for size, compressed in grown:
        bounds.grow(size, compressed)
    assert (bounds.bytes, bounds.seconds) == (expected_bytes, pytest.approx(expected_seconds))


def test_parse_bounds_reckon_a_share_of_the_memory_the_process_can_get(memory):
    memory(800 * MIB)
    bounds = _document_bounds.ParseBounds(held=100 * MIB)
    assert (bounds.room, bounds.bytes) == (700 * MIB, 3 << 29)
    bounds.shared(True)
    assert str(bounds.no_memory(bounds.room, 0, 700 * MIB)) == (
        f"Parsing the project document takes more than {600 * MIB} bytes, the memory this process can get (a "
        f"limit of the test) less {100 * MIB} bytes to hold the document: {700 * MIB} when stopped")
    assert str(bounds.no_memory(bounds.room, 50 * MIB, 600 * MIB)) == (
        f"Parsing the project document takes more than {550 * MIB} bytes, the memory this process can get (a "
        f"limit of the test) less {100 * MIB} bytes to hold the document and {50 * MIB} bytes that other parses of "
        f"this process take: {600 * MIB} when stopped")
    memory(None)
    assert _document_bounds.ParseBounds(held=100 * MIB).room is None


@contextlib.contextmanager
def parses():
    """Begins parses of held bytes of document (begin(held)) that end with the block."""
    begun = []

    def begin(held):
        begun.append(zelpy._ParseLimits(held))
        return begun[-1]
    try:
        yield begin
    finally:
        for limits in begun:
            limits.end()


def refused_to_hold(held, others=0):
    beside = f", beside {others} bytes that other parses of this process take" if others else ""
    return ("Reading the project document takes more than the memory this process can get (a limit of the test): "
            f"{held} bytes to hold the document{beside}")


# Steps of parses that begin (held MiB of document), end, or reckon free MiB (of which a
# parse may take 7/8), and the refusal each begin meets: what the process can get is
# reckoned when the first of the parses running at once begins, and lowered, never raised,
# by the later ones' reckonings.
@pytest.mark.parametrize("steps", [
    [("free", 800), ("begin", 100, None), ("begin", 500, None), ("begin", 200, 600), ("end", 0),
     ("begin", 200, None)],
    [("free", 0), ("begin", 100, 0)],
    [("free", 800), ("begin", 100, None), ("free", 2000), ("begin", 900, 100), ("end", 0), ("begin", 900, None)],
    [("free", 800), ("begin", 100, None), ("free", 160), ("begin", 40, None), ("begin", 101, 140)],
], ids=["shared", "nothing to get", "not raised while parses run", "lowered"])
def test_parses_at_once_share_the_memory_the_process_can_get(memory, steps):
    with parses() as begin:
        begun = []
        for step, figure, *refused in steps:
            if step == "free":
                memory(figure * MIB)
            elif step == "end":
                begun[figure].end()
            elif refused[0] is None:
                begun.append(begin(figure * MIB))
            else:
                with pytest.raises(ValueError) as refusal:
                    begin(figure * MIB)
                assert str(refusal.value) == refused_to_hold(figure * MIB, refused[0] * MIB)


def test_a_parse_past_what_the_others_leave_is_refused_and_gives_its_share_back(memory):
    """A parse of 2,000,000 elements (over 100 MB as lxml's tree) holding 2 MiB of document
    where the parses may take 42 MiB, of which another parse holds 30 MiB of its document."""
    memory(48 * MIB)
    with parses() as begin:
        begin(30 * MIB)
        parse = begin(2 * MIB)
        with pytest.raises(ValueError) as refused:
            with parse:
                etree.fromstring(b"<p>" + b"<a/>" * 2_000_000 + b"</p>")
        message = (rf"Parsing the project document takes more than {10 * MIB} bytes, the memory this process can get "
                   rf"\(a limit of the test\) less {2 * MIB} bytes to hold the document and {30 * MIB} bytes that "
                   r"other parses of this process take: (\d+) when stopped")
        assert (found := re.fullmatch(message, str(refused.value))), str(refused.value)
        assert int(found[1]) > 10 * MIB
        # What it took for its tree is the others' again; its document's bytes once it ends.
        with pytest.raises(ValueError) as refused:
            begin(10 * MIB + 1)
        assert str(refused.value) == refused_to_hold(10 * MIB + 1, 32 * MIB)
        begin(10 * MIB)
        parse.end()
        begin(2 * MIB)


def test_refusals_name_the_document_s_bound(memory):
    bounds = _document_bounds.ParseBounds()
    bounds.grow(5000, 400)
    assert str(bounds.too_large(bounds.bytes, bounds.bytes + 1)) == (
        f"Parsing the project document takes more than {3 << 29} bytes, the bound for 5000 bytes of document, "
        f"400 in the archive: {(3 << 29) + 1} when stopped")
    assert str(bounds.too_slow(bounds.seconds, 10.04)) == (
        "Parsing the project document takes more than 10 s, the bound for 5000 bytes of document, 400 in the "
        "archive: 10.0 s when stopped")


@pytest.mark.parametrize("version, accepted", [
    ((2, 9, 14), False), ((2, 12, 8), False), ((2, 12, 9), True), ((2, 13, 0), True), ((3, 0), True)])
def test_libxml2_releases_that_may_go_on_after_a_failed_allocation_are_refused(version, accepted):
    if accepted:
        _document_bounds.check_libxml2(version)
        return
    with pytest.raises(RuntimeError) as refused:
        _document_bounds.check_libxml2(version)
    assert str(refused.value) == (f"lxml links libxml2 {'.'.join(map(str, version))}; project documents are read "
                                  "with libxml2 2.12.9 or newer")

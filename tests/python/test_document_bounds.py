"""The bounds of a project document: its size for the bytes the archive holds of it, and what
its parse may allocate and how long it may run, growing with the document and stopping short
of the memory the process can get."""
import pytest

from zelpyx.zelpy import _document_bounds, _process_memory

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


def test_parse_bounds_stop_short_of_the_memory_the_process_can_get(memory):
    memory(800 * MIB)
    bounds = _document_bounds.ParseBounds(held=100 * MIB)
    assert bounds.bytes == 600 * MIB
    bounds.grow(1000, 1000)
    assert bounds.bytes == 600 * MIB
    assert str(bounds.too_large(bounds.bytes, 700 * MIB)) == (
        f"Parsing the project document takes more than {600 * MIB} bytes, the memory this process can get (a "
        f"limit of the test) less {100 * MIB} bytes to hold the document: {700 * MIB} when stopped")


@pytest.mark.parametrize("free", [0, 100 * MIB], ids=["none", "less than the document"])
def test_a_process_that_cannot_hold_the_document_is_refused(memory, free):
    memory(free)
    with pytest.raises(ValueError) as refused:
        _document_bounds.ParseBounds(held=100 * MIB)
    assert str(refused.value) == ("Reading the project document takes more than the memory this process can get "
                                  f"(a limit of the test): {100 * MIB} bytes to hold the document")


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

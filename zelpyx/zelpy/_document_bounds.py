"""The bounds of a project document: the size it may have for the bytes the archive holds of
it, and what libxml2 may allocate and how long it may run while it parses it.

The bounds grow with the bytes the archive holds of the document: its compressed size as
the archive declares it, capped by the archive file's size. The document may hold
MAX_XML_BYTES, or XML_PER_ARCHIVE_BYTE bytes for each of those, whichever is more. Deflated
at level 6 or 9 (zipfile, zip -9), image lists of bare names deflate 16 to 17 times, of full
paths (/data/measurements/2026-12-12/specimen_A/camera_0/img_0000001_0.tif) 32 to 33, of
network paths 35 to 36, of folder names of 150 characters 66 to 67 and of 250 characters
84, start-point guesses of zeros up to 72 with the longest of those, of measured
positions 4 to 16: deflate packs lines that differ in a counter no tighter than about 85
times, whatever their length. While it is read, what libxml2 allocates on the reading
thread grows by at most MAX_PARSE_BYTES or PARSE_BYTES_PER_BYTE for each byte of the
document that the archive accounts for, and libxml2 runs for at most MAX_PARSE_SECONDS
or PARSE_SECONDS_PER_BYTE for each, whichever is more: an allocation past either fails,
which stops libxml2, and the document is refused. The bytes bound stops short of the
memory the process can get (_process_memory), less what it holds of the document.
The module's and the correlation application's documents take 6 to 16 bytes (start-point
guesses of zeros, the densest) and 7 to 27 ns of CPU time a byte, at most 1.1 times that
with four opens at once, so the bounds leave room for a machine 3 times slower where four
opens take 2.4 times as long. Small archives are bounded as documents of 64 MiB.

Every figure is looked up when it is used."""
import zelpyx.zelpy._process_memory as _process_memory

MAX_XML_BYTES = 64 << 20
XML_PER_ARCHIVE_BYTE = 128
MAX_PARSE_BYTES = 3 << 29
MAX_PARSE_SECONDS = 10
PARSE_BYTES_PER_BYTE = 24
PARSE_SECONDS_PER_BYTE = 200e-9
# The share of the memory the process can get that a parse may take: malloc keeps some
# address space beside the blocks it hands out.
MEMORY_SHARE = 7 / 8
# The measurement needs a libxml2 that stops wherever an allocation fails: releases before
# 2.12 may go on with what they failed to build. 2.12.9 is the oldest that lxml bundles
# (lxml 5.3; none bundles 2.12.7 or 2.12.8), and the tests fail its allocations at random
# points of a parse.
LIBXML2_FLOOR = (2, 12, 9)


def document_limit(compressed):
    """The most bytes a document may hold, of which the archive holds compressed bytes."""
    return max(MAX_XML_BYTES, XML_PER_ARCHIVE_BYTE * compressed)


def check_document_size(size, compressed):
    limit = document_limit(compressed)
    if size > limit:
        raise ValueError(f"The project document holds more than {limit} bytes, the most that its {compressed} bytes "
                         f"in the archive allow: {size}")


def memory_cap(held):
    """What a parse may take of the memory the process can get, beside held bytes of
    document, and what says so; (None, None) where nothing bounds it. A process that cannot
    hold the document is refused."""
    room = _process_memory.headroom()
    if room is None:
        return None, None
    cap = int(room.free * MEMORY_SHARE) - held
    if cap <= 0:
        raise ValueError(f"Reading the project document takes more than the memory this process can get "
                         f"({room.reason}): {held} bytes to hold the document")
    return cap, f"the memory this process can get ({room.reason}) less {held} bytes to hold the document"


def check_libxml2(version):
    """Refuses a libxml2 release, a tuple of numbers, older than LIBXML2_FLOOR."""
    if tuple(version) < LIBXML2_FLOOR:
        raise RuntimeError(f"lxml links libxml2 {'.'.join(map(str, version))}; project documents are read with "
                           f"libxml2 {'.'.join(map(str, LIBXML2_FLOOR))} or newer")


class ParseBounds:
    """What libxml2 may allocate and how long it may run while it reads one project document:
    those of a small document until grow() tells its size, and never past what the process
    can get of its memory beside held bytes of document."""

    def __init__(self, held=0):
        self.cap, self.memory = memory_cap(held)
        self.size = self.compressed = 0
        self.bound = MAX_PARSE_BYTES
        self.seconds = MAX_PARSE_SECONDS

    @property
    def bytes(self):
        """The bound of what libxml2 allocates: the document's, or the memory's where less."""
        return self.bound if self.cap is None else min(self.bound, self.cap)

    def grow(self, size, compressed):
        """Raises the bounds to those of a document of size bytes, of which the archive holds
        compressed bytes."""
        credited = min(size, XML_PER_ARCHIVE_BYTE * compressed)
        self.size, self.compressed = size, compressed
        self.bound = max(self.bound, MAX_PARSE_BYTES, PARSE_BYTES_PER_BYTE * credited)
        self.seconds = max(self.seconds, MAX_PARSE_SECONDS, PARSE_SECONDS_PER_BYTE * credited)

    def too_large(self, bytes_bound, peak):
        """The refusal of a parse stopped past bytes_bound, holding peak bytes."""
        if bytes_bound < self.bound:
            return ValueError(f"Parsing the project document takes more than {bytes_bound} bytes, {self.memory}: "
                              f"{peak} when stopped")
        return ValueError(f"Parsing the project document takes more than {bytes_bound} bytes, {self._document()}: "
                          f"{peak} when stopped")

    def too_slow(self, seconds_bound, spent):
        """The refusal of a parse stopped past seconds_bound, having run spent seconds."""
        return ValueError(f"Parsing the project document takes more than {seconds_bound:g} s, {self._document()}: "
                          f"{spent:.1f} s when stopped")

    def _document(self):
        return f"the bound for {self.size} bytes of document, {self.compressed} in the archive"

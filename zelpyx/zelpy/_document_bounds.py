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
which stops libxml2, and the document is refused. The parses running at once in the
process share what it can get of its memory (_process_memory): each takes the bytes it
holds of its document and what libxml2 allocates for it, and an allocation past what is
left fails likewise.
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


def _credited(size, compressed):
    """The bytes of a document of size bytes that its compressed bytes in the archive account for."""
    return min(size, XML_PER_ARCHIVE_BYTE * compressed)


def parse_bytes(size, compressed):
    """The most libxml2 may allocate to parse a document of size bytes, of which the archive
    holds compressed bytes."""
    return max(MAX_PARSE_BYTES, PARSE_BYTES_PER_BYTE * _credited(size, compressed))


def parse_seconds(size, compressed):
    """The most CPU time libxml2 may take to parse such a document."""
    return max(MAX_PARSE_SECONDS, PARSE_SECONDS_PER_BYTE * _credited(size, compressed))


def check_libxml2(version):
    """Refuses a libxml2 release, a tuple of numbers, older than LIBXML2_FLOOR."""
    if tuple(version) < LIBXML2_FLOOR:
        raise RuntimeError(f"lxml links libxml2 {'.'.join(map(str, version))}; project documents are read with "
                           f"libxml2 {'.'.join(map(str, LIBXML2_FLOOR))} or newer")


class SharedRoom:
    """What the room that the parses running at once share was reckoned from: the reason of
    the reckoning that set it last."""
    reason = None


class ParseBounds:
    """What libxml2 may allocate and how long it may run while it reads one project document:
    those of a small document until grow() tells its size. room is the share of the memory
    the process can get as reckoned when the parse begins (None where nothing bounds it), of
    which it holds held bytes of document."""

    def __init__(self, held=0):
        reckoned = _process_memory.headroom()
        self.held = held
        self.room = None if reckoned is None else int(reckoned.free * MEMORY_SHARE)
        self._reason = None if reckoned is None else reckoned.reason
        self.size = self.compressed = 0
        self.bytes = MAX_PARSE_BYTES
        self.seconds = MAX_PARSE_SECONDS

    def grow(self, size, compressed):
        """Raises the bounds to those of a document of size bytes, of which the archive holds
        compressed bytes."""
        self.size, self.compressed = size, compressed
        self.bytes = max(self.bytes, parse_bytes(size, compressed))
        self.seconds = max(self.seconds, parse_seconds(size, compressed))

    def shared(self, reckoned):
        """Notes whether this parse's reckoning set the room that the parses running at once
        share."""
        if reckoned:
            SharedRoom.reason = self._reason

    def cannot_hold(self, others):
        """The refusal of a parse whose document does not fit beside others bytes that the
        other parses running took."""
        return ValueError(f"Reading the project document takes more than the memory this process can get "
                          f"({SharedRoom.reason}): {self.held} bytes to hold the document{self._beside(', beside', others)}")

    def too_large(self, bytes_bound, peak):
        """The refusal of a parse stopped past bytes_bound, holding peak bytes."""
        return ValueError(f"Parsing the project document takes more than {bytes_bound} bytes, {self._document()}: "
                          f"{peak} when stopped")

    def too_slow(self, seconds_bound, spent):
        """The refusal of a parse stopped past seconds_bound, having run spent seconds."""
        return ValueError(f"Parsing the project document takes more than {seconds_bound:g} s, {self._document()}: "
                          f"{spent:.1f} s when stopped")

    def no_memory(self, room, others, peak):
        """The refusal of a parse stopped past the room the parses running share, of which the
        others took others bytes, having asked to hold peak bytes."""
        return ValueError(f"Parsing the project document takes more than {room - others - self.held} bytes, the "
                          f"memory this process can get ({SharedRoom.reason}) less {self.held} bytes to hold the "
                          f"document{self._beside(' and', others)}: {peak} when stopped")

    def allocation_failed(self, peak):
        """The refusal of a parse stopped where the system refused an allocation."""
        return ValueError(f"Parsing the project document takes more than the memory this process can get: an "
                          f"allocation failed asking to hold {peak} bytes")

    def _document(self):
        return f"the bound for {self.size} bytes of document, {self.compressed} in the archive"

    @staticmethod
    def _beside(joint, others):
        return f"{joint} {others} bytes that other parses of this process take" if others else ""

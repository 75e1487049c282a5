"""HDF5's writes of one opening of a file, held back until h5py has closed it, then
written in the order of a plan."""
import os

from zelpyx.zelpy._hdf5_entries.layout import FILE_SIGNATURE, Signature
from zelpyx.zelpy._hdf5_entries.native import extension

# The largest read whose bytes are kept: HDF5 reads metadata in pieces of a few KiB.
KEPT_READ = 1 << 16
# The bytes read from the file at once where HDF5 reads fewer: the metadata it reads next
# often lies beside.
READ_AHEAD = 1 << 12


class HeldBackWrites:
    """A file for h5py's file-object driver: reads see the file as changed so far, and the
    changes are kept, in HDF5's order, until a plan writes them. The bytes of image that
    HDF5 writes are kept as views of it. Keeps what it read of the file as it was (the
    metadata HDF5 looked at, and beside), and notes where HDF5 read a local heap's header."""

    def __init__(self, descriptor, image=None):
        self.descriptor, self.image = descriptor, image
        self.held_bytes = extension()._held_bytes
        self.position = 0
        self.size = self.file_size = os.fstat(descriptor).st_size
        self.changes = []  # (offset, bytes)
        self.end = None  # where HDF5 asked the file to end
        self.heaps = set()
        self.free_at_open = []  # (start, end) of the room free when the file was opened
        self.originals = {}  # offset: the bytes of the file as it was, read there (the most)
        self.window = (0, b"")  # (offset, bytes) read last

    def seek(self, offset, whence=os.SEEK_SET):
        if whence == os.SEEK_CUR:
            offset += self.position
        elif whence == os.SEEK_END:
            offset += self.size
        self.position = offset
        return offset

    def tell(self):
        return self.position

    def read(self, size=-1):
        start = self.position
        stop = max(start, self.size if size < 0 else min(self.size, start + size))
        original = self._original_bytes(start, max(0, min(stop, self.file_size) - start))
        self.position = stop
        data = original
        if self.changes or len(original) < stop - start:
            data = self._changed(original, start, stop, [(offset, piece) for offset, piece in self.changes
                                                         if offset < stop and start < offset + len(piece)])
        found = data.find(Signature.LOCAL_HEAP)
        while found >= 0:
            self.heaps.add(start + found)
            found = data.find(Signature.LOCAL_HEAP, found + 1)
        return data

    def _original_bytes(self, start, length):
        """The file's length bytes from start, from the bytes read last where they lie
        there, else read with READ_AHEAD bytes at least, kept where no more than KEPT_READ."""
        window_start, window = self.window
        if window_start <= start and start + length <= window_start + len(window):
            return window[start - window_start:start - window_start + length]
        if not length:
            return b""
        data = os.pread(self.descriptor, max(length, READ_AHEAD), start)
        if len(data) <= KEPT_READ:
            self.window = (start, data)
            if len(data) > len(self.originals.get(start, b"")):
                self.originals[start] = data
        return data if len(data) <= length else data[:length]

    @staticmethod
    def _changed(original, start, stop, changes):
        """The bytes from start to stop: original, past the file's end zeros, with changes laid over."""
        if not changes and len(original) == stop - start:
            return original
        data = bytearray(original)
        data.extend(bytes(stop - start - len(data)))
        for offset, piece in changes:
            first, last = max(offset, start), min(offset + len(piece), stop)
            data[first - start:last - start] = piece[first - offset:last - offset]
        return bytes(data)

    def write(self, data):
        self.changes.append((self.position, self.held_bytes(data, self.image)))
        self.position += len(data)
        self.size = max(self.size, self.position)
        return len(data)

    def truncate(self, size=None):
        self.end = self.size = self.position if size is None else size
        return self.end

    def flush(self):
        pass

    def original(self, start, length):
        """The bytes the file held at start, as read before or read now."""
        data = self.originals.get(start)  # an object is read from its start
        if data is not None and length <= len(data):
            return data[:length]
        for offset, data in self.originals.items():
            if offset <= start and start + length <= offset + len(data):
                return data[start - offset:start - offset + length]
        return os.pread(self.descriptor, length, start)

    def base(self):
        """Where the superblock lies, as HDF5 found it; None where it read none."""
        for offset, data in self.originals.items():
            if data.startswith(FILE_SIGNATURE):
                return offset
        return None


class HDF5Order:
    """HDF5's writes of one opening in HDF5's own order, as h5py makes them: writes, a list of
    (offset, bytes), of which the first unused (the room past the file's end, which
    nothing names yet) go first; end, where HDF5 cut the file (None: nowhere)."""

    def __init__(self, held):
        size = held.file_size
        past, over = [], []
        for offset, data in held.changes:
            if offset >= size:
                past.append((offset, data))
            elif offset + len(data) <= size:
                over.append((offset, data))
            else:
                over.append((offset, data[:size - offset]))
                past.append((size, data[size - offset:]))
        self.writes, self.unused, self.end = past + over, len(past), held.end


def _write_all(descriptor, data, offset):
    view = memoryview(data)
    while view:
        written = os.pwrite(descriptor, view, offset)
        view, offset = view[written:], offset + written


def commit(target, held, plan):
    """Writes the changes of one opening of target's file in the order of plan (a
    WritePlan or HDF5Order). A failure while the plan writes to room the file does not
    use (a full disk) leaves the file as it was; an OSError names the file."""
    written = 0
    descriptor = held.descriptor
    size = held.file_size
    try:
        for offset, data in plan.writes:
            _write_all(descriptor, data, offset)
            size = max(size, offset + len(data))
            written += 1
        if plan.end is not None and plan.end != size:
            os.ftruncate(descriptor, plan.end)
    except OSError as error:
        if written < plan.unused:
            try:
                os.ftruncate(descriptor, held.file_size)
            except OSError:
                pass  # bytes past the end that nothing names: HDF5 reads the file as well
        raise OSError(error.errno, error.strerror, target.path) from None

# Changing an HDF5 file so that a process killed at any moment leaves a file that later
# saves can open and change. HDF5 writes a change as several pieces (the new bytes, object
# headers, group nodes, the superblock's end of file) in an order of its own, and cuts the
# file before it records its new end; the writer here holds back every piece until h5py
# has closed the file, then writes them in an order where each step leaves a file HDF5
# reads.
import errno as _errno
import fcntl as _fcntl


cdef bytes _HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
# Symbol table nodes and version 1 B-tree nodes: what names a group's links.
_NAMING_SIGNATURES = (b"SNOD", b"TREE")
# The data-set file image's magic: an entry whose first bytes are zeroed loads as no data set.
cdef Py_ssize_t _IMAGE_HEAD = 4


class _HDF5Turns:
    """HDF5 entries are read and written by one thread at a time (h5py lets other threads
    run between its calls, and they would see a group half changed), and by one call at a
    time in a thread: a call made while the thread is within another (from a signal
    handler) is refused before it opens the file. A forked child starts with no turn taken
    and without the files that its parent's threads were changing (whose locks it would
    otherwise hold for its life)."""

    lock = threading.RLock()
    state = threading.local()
    changing = set()  # the descriptors of files being changed
    changing_lock = threading.RLock()  # held while one is opened or closed, and over a fork

    def __enter__(self):
        turns = type(self)
        turns.lock.acquire()
        if getattr(turns.state, "busy", False):
            turns.lock.release()
            raise RuntimeError("An HDF5 entry is being read or written by this thread already; a load or "
                               "save started within it (from a signal handler) is refused.")
        turns.state.busy = True
        return self

    def __exit__(self, *exception):
        turns = type(self)
        turns.state.busy = False
        turns.lock.release()
        return False

    @classmethod
    def reset_in_child(cls):
        for descriptor in cls.changing:
            os.close(descriptor)
        cls.lock, cls.state, cls.changing = threading.RLock(), threading.local(), set()
        cls.changing_lock = threading.RLock()


os.register_at_fork(before=lambda: _HDF5Turns.changing_lock.acquire(),
                    after_in_parent=lambda: _HDF5Turns.changing_lock.release(),
                    after_in_child=_HDF5Turns.reset_in_child)


class _FileToChange:
    """The HDF5 file at path, open for a save and locked as HDF5 locks a file it writes. A
    file that does not exist yet is made without a name and named once whole, so that a
    killed save leaves none; where the file system cannot, it is made under its name and
    removed again unless named."""

    def __init__(self, str path):
        _checked_file_name(path)
        self.path, self.folder, self.new = path, None, False
        with _HDF5Turns.changing_lock:
            try:
                self.descriptor = os.open(path, os.O_RDWR | os.O_CLOEXEC)
            except FileNotFoundError:
                self._make()
            except OSError:
                raise OSError(f"Cannot open {path}.")
            else:
                self._lock()
            _HDF5Turns.changing.add(self.descriptor)

    def _make(self):
        self.new = True
        try:
            self.folder = os.open(os.path.dirname(self.path) or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                self.descriptor = os.open(".", os.O_TMPFILE | os.O_RDWR | os.O_CLOEXEC, 0o666, dir_fd=self.folder)
            except OSError as error:
                if error.errno not in (_errno.EOPNOTSUPP, _errno.EISDIR, _errno.EINVAL):
                    raise
                self.descriptor = os.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666)
                os.close(self.folder)
                self.folder = None
        except OSError:
            if self.folder is not None:
                os.close(self.folder)
            raise OSError(f"Cannot open {self.path}.")
        self.named = self.folder is None

    def _lock(self):
        self.named = True
        try:
            _fcntl.flock(self.descriptor, _fcntl.LOCK_EX | _fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(self.descriptor)
            raise OSError(f"Cannot open {self.path}.")
        except OSError:
            pass  # a file system without locks, where HDF5 writes as well

    def name(self):
        """Gives a new file its name; it is whole."""
        if not self.named:
            os.link(f"/proc/self/fd/{self.descriptor}", os.path.basename(self.path), dst_dir_fd=self.folder,
                    follow_symlinks=True)
        self.named = self.new = False

    def close(self):
        try:
            if self.new and self.named and _same_file(os.stat(self.path), os.fstat(self.descriptor)):
                os.unlink(self.path)  # made under its name for a save that failed
        except OSError:
            pass  # renamed or removed meanwhile: no longer ours to remove
        finally:
            with _HDF5Turns.changing_lock:
                _HDF5Turns.changing.discard(self.descriptor)
                os.close(self.descriptor)
                if self.folder is not None:
                    os.close(self.folder)


cdef bint _same_file(object first, object second):
    return (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino)


cdef object _superblock_end(bytes block):
    """The end-of-file address that an HDF5 superblock records, relative to its base."""
    cdef int version = block[8]
    cdef int size = block[13] if version < 2 else block[9]
    cdef int at = (24 if version == 0 else 28 if version == 1 else 12) + 2 * size
    return int.from_bytes(block[at:at + size], "little")


cdef bint _overlaps(tuple change, list rooms):
    """Whether the change (offset, bytes) writes into one of the file ranges rooms."""
    return any(change[0] < end and start < change[0] + len(change[1]) for start, end in rooms)


cdef _write_all(int descriptor, object data, object offset):
    view = memoryview(data)
    while view:
        written = os.pwrite(descriptor, view, offset)
        view, offset = view[written:], offset + written


cdef _write_changed(int descriptor, bytes data, object offset):
    """Writes data at offset where the file holds other bytes there."""
    if os.pread(descriptor, len(data), offset) != data:
        _write_all(descriptor, data, offset)


class _HeldBackWrites:
    """A file for h5py's file-object driver: reads see the file as changed so far, and the
    changes are kept in memory, in HDF5's order, until written by commit."""

    def __init__(self, int descriptor):
        self.descriptor = descriptor
        self.position = 0
        self.size = self.file_size = os.fstat(descriptor).st_size
        self.changes = []  # (offset, bytes)
        self.end = None  # where HDF5 asked the file to end

    def seek(self, offset, whence=os.SEEK_SET):
        self.position = offset + {os.SEEK_SET: 0, os.SEEK_CUR: self.position, os.SEEK_END: self.size}[whence]
        return self.position

    def tell(self):
        return self.position

    def read(self, size=-1):
        start = self.position
        stop = self.size if size < 0 else min(self.size, start + size)
        data = bytearray(os.pread(self.descriptor, max(0, min(stop, self.file_size) - start), start))
        data.extend(bytes(max(0, stop - start - len(data))))
        for offset, piece in self.changes:
            first, last = max(offset, start), min(offset + len(piece), stop)
            if first < last:
                data[first - start:last - start] = piece[first - offset:last - offset]
        self.position = max(start, stop)
        return bytes(data)

    def write(self, data):
        self.changes.append((self.position, bytes(data)))  # h5py hands over HDF5's own buffer
        self.position += len(data)
        self.size = max(self.size, self.position)
        return len(data)

    def truncate(self, size=None):
        self.end = self.size = self.position if size is None else size
        return self.end

    def flush(self):
        pass

    def commit(self, object base, list old_rooms, tuple new_room, object naming=None):
        """Writes the changes. In order: room beyond the file's end is taken (so that a full
        disk refuses the save before anything is changed); where a change lands in the room
        of the entry replaced, that entry's first bytes are zeroed; the new entry's bytes,
        its first ones held back where they land in the old room; the superblock, where the
        file grows; HDF5's objects in room that nothing on disk names yet, then its
        changes of objects in place, of which the nodes that name a group's links go
        "first" or "last" where naming says (a link only removed stops being named before
        its name in the group's heap is freed; a link only added is named once its name
        is there); the superblock, where the file keeps its size or shrinks; the held-back
        bytes; the file cut at its new end last."""
        if not self.changes:
            return
        blocks = [piece for offset, piece in self.changes if offset == base and piece.startswith(_HDF5_SIGNATURE)]
        pieces = [(offset, piece) for offset, piece in self.changes
                  if not (offset == base and piece.startswith(_HDF5_SIGNATURE))]
        self._take_room(max([self.end or 0] + [offset + len(piece) for offset, piece in self.changes]))
        lands = any(_overlaps(change, old_rooms) for change in pieces)
        if lands:
            _write_all(self.descriptor, bytes(min(_IMAGE_HEAD, old_rooms[0][1] - old_rooms[0][0])), old_rooms[0][0])
        held = self._write_entry(pieces, new_room, lands)
        old_end = base + _superblock_end(os.pread(self.descriptor, 128, base)) if self.file_size else 0
        block = blocks[-1] if blocks else None
        grows = block is not None and base + _superblock_end(block) > old_end
        if grows:
            _write_changed(self.descriptor, block, base)
        metadata = [(offset, piece) for offset, piece in pieces if new_room is None or not new_room[0] <= offset < new_room[1]]
        # Objects in room that nothing on disk names yet (past the old end, or in the
        # replaced entry's room) before the changes of objects in place that name them;
        # HDF5's order otherwise (the sort is stable).
        def order(change):
            in_place = change[0] < old_end and not _overlaps(change, old_rooms)
            naming_node = in_place and naming is not None and change[1][:4] in _NAMING_SIGNATURES
            return in_place, naming_node == (naming == "last")
        for offset, piece in sorted(metadata, key=order):
            _write_changed(self.descriptor, piece, offset)
        if block is not None and not grows:
            _write_changed(self.descriptor, block, base)
        if held is not None:
            _write_all(self.descriptor, held[1], held[0])
        if self.end is not None and self.end < os.fstat(self.descriptor).st_size:
            os.ftruncate(self.descriptor, self.end)

    def _take_room(self, end):
        if end > self.file_size:
            try:
                os.posix_fallocate(self.descriptor, self.file_size, end - self.file_size)
            except OSError:
                os.ftruncate(self.descriptor, self.file_size)
                raise

    def _write_entry(self, list pieces, tuple new_room, bint lands):
        """Writes the pieces of the new entry's bytes; returns its first bytes, (offset,
        bytes), where lands says to hold them back."""
        held = None
        for offset, piece in pieces:
            if new_room is None or not new_room[0] <= offset < new_room[1]:
                continue
            if lands and offset == new_room[0]:
                held = (offset, piece[:_IMAGE_HEAD])
                offset, piece = offset + len(held[1]), memoryview(piece)[len(held[1]):]
            _write_all(self.descriptor, piece, offset)
        return held


cdef list _entry_rooms(object group, str key):
    """The file range holding the bytes of the member key of group where it is a dataset of
    its own stored in one piece; none for another member."""
    if not _has_member(group, key) or not isinstance(group.get(key, getlink=True), h5py.HardLink):
        return []
    entry = group.get(key)
    offset = entry.id.get_offset() if isinstance(entry, h5py.Dataset) else None
    return [] if offset is None else [(offset, offset + entry.id.get_storage_size())]

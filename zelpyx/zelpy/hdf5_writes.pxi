# Reading and changing HDF5 files beside other processes and threads, and so that a
# process killed at any moment leaves a file that HDF5 reads and later saves change. A
# load or save takes the lock HDF5 takes (flock: shared to read, exclusive to write),
# waiting while another process holds the file. A save holds back every piece HDF5
# writes until h5py has closed the file, then writes them in the order _WritePlan gives.
import _signal  # signal's own functions, without its wrappers' conversions
import errno as _errno
import fcntl as _fcntl
import time as _time
from cpython.buffer cimport PyObject_GetBuffer, PyBuffer_Release, PyBUF_SIMPLE
from cpython.bytes cimport PyBytes_AS_STRING
from libc.stdint cimport int64_t, uint32_t
from libc.stdlib cimport malloc, free
from posix.dlfcn cimport dlopen, dlsym

from h5py._objects import phil as _h5py_lock


cdef bytes _HDF5_SIGNATURE = b"\x89HDF\r\n\x1a\n"
# The data-set file image's magic: an entry whose first bytes are zeroed loads as no data set.
cdef Py_ssize_t _IMAGE_HEAD = 4
# How long, in seconds, a load or save waits for a file that another process holds.
_HDF5_LOCK_WAIT = 60.0


class _HDF5Turns:
    """HDF5 entries are read and written by one thread at a time (h5py lets other threads
    run between its calls, and they would see a group half changed), and by one call at a
    time in a thread: a call made while the thread is within another (from a signal
    handler) is refused before it opens the file. A forked child starts with no turn taken
    and without the descriptors that its parent's threads were reading or changing through
    (whose locks it would otherwise hold for its life)."""

    lock = threading.RLock()
    state = threading.local()
    changing = set()  # the descriptors of files being read or changed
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
    def open(cls, str path, int flags, dir_fd=None):
        with cls.changing_lock:
            descriptor = os.open(path, flags | os.O_CLOEXEC, 0o666, dir_fd=dir_fd)
            cls.changing.add(descriptor)
            return descriptor

    @classmethod
    def close(cls, int descriptor):
        with cls.changing_lock:
            cls.changing.discard(descriptor)
            os.close(descriptor)

    @classmethod
    def pause(cls, double seconds):
        """Sleeps with this thread's turn left to the others meanwhile: a file that another
        process holds keeps no other file of this process waiting."""
        cls.lock.release()
        try:
            _time.sleep(seconds)
        finally:
            cls.lock.acquire()

    @classmethod
    def reset_in_child(cls):
        for descriptor in cls.changing:
            os.close(descriptor)
        cls.lock, cls.state, cls.changing = threading.RLock(), threading.local(), set()
        cls.changing_lock = threading.RLock()


os.register_at_fork(before=lambda: _HDF5Turns.changing_lock.acquire(),
                    after_in_parent=lambda: _HDF5Turns.changing_lock.release(),
                    after_in_child=_HDF5Turns.reset_in_child)


# ---------------------------------------------------------------- calls into HDF5

ctypedef struct _FreeSection:
    unsigned long long address
    unsigned long long size

ctypedef struct _GroupInfo:
    int storage_type
    unsigned long long nlinks
    int64_t max_corder
    bint mounted

ctypedef int (*_GroupInfoOf)(int64_t, _GroupInfo*) noexcept nogil
ctypedef Py_ssize_t (*_FreeSectionsOf)(int64_t, int, size_t, _FreeSection*) noexcept nogil
ctypedef int (*_LinkCountChange)(int64_t) noexcept nogil
ctypedef uint32_t (*_MetadataChecksum)(const void*, size_t, uint32_t) noexcept nogil


cdef class _HDF5Library:
    """Calls into the HDF5 library that h5py loaded, for what h5py does not offer: the free
    room HDF5 tracks in an open file, an object's hard link count, and the checksum of its
    metadata (where the library has it)."""
    cdef _FreeSectionsOf free_sections_of
    cdef _GroupInfoOf group_info_of
    cdef _LinkCountChange increment, decrement
    cdef _MetadataChecksum metadata_checksum

    def __cinit__(self):
        cdef void* library = dlopen(os.fsencode(h5py.h5f.__file__), os.RTLD_LAZY | os.RTLD_NOLOAD)
        if library == NULL:
            raise ImportError("h5py's HDF5 library is not loaded")
        self.free_sections_of = <_FreeSectionsOf>_hdf5_function(library, b"H5Fget_free_sections")
        self.group_info_of = <_GroupInfoOf>_hdf5_function(library, b"H5Gget_info")
        self.increment = <_LinkCountChange>_hdf5_function(library, b"H5Oincr_refcount")
        self.decrement = <_LinkCountChange>_hdf5_function(library, b"H5Odecr_refcount")
        # Not in HDF5's public interface: without it, nothing is copied that needs it, and a
        # killed save can break a file of the newer format.
        self.metadata_checksum = <_MetadataChecksum>dlsym(library, b"H5_checksum_metadata")

    def free_sections(self, file_id):
        """The (address, size) of each free section of the open file file_id."""
        cdef int64_t identifier = file_id.id
        cdef Py_ssize_t count
        cdef _FreeSection* sections = NULL
        with _h5py_lock:
            count = self.free_sections_of(identifier, 0, 0, NULL)
            if count > 0:
                sections = <_FreeSection*>malloc(count * sizeof(_FreeSection))
                if sections == NULL:
                    raise MemoryError()
                count = self.free_sections_of(identifier, 0, count, sections)
        try:
            if count < 0:
                raise RuntimeError("HDF5 does not tell the free room of the file")
            return [(sections[n].address, sections[n].size) for n in range(count)]
        finally:
            free(sections)

    def link_storage(self, group_id):
        """How the group group_id keeps its links (_SYMBOL_TABLE_STORAGE: the older format's
        name heap and B-tree; else in its object header, or in a heap of their own)."""
        cdef int64_t identifier = group_id.id
        cdef _GroupInfo info
        with _h5py_lock:
            done = self.group_info_of(identifier, &info)
        if done < 0:
            raise RuntimeError("HDF5 does not tell how the group keeps its links")
        return info.storage_type

    def change_link_count(self, object_id, int step):
        cdef int64_t identifier = object_id.id
        with _h5py_lock:
            done = (self.increment if step > 0 else self.decrement)(identifier)
        if done < 0:
            raise RuntimeError("HDF5 does not change the object's link count")

    @property
    def has_checksum(self):
        return self.metadata_checksum != NULL

    def checksum(self, data):
        """HDF5's checksum of the metadata bytes data."""
        if self.metadata_checksum == NULL:
            raise RuntimeError("h5py's HDF5 library has no H5_checksum_metadata")
        cdef bytes block = bytes(data)
        return self.metadata_checksum(PyBytes_AS_STRING(block), len(block), 0)


cdef void* _hdf5_function(void* library, const char* name) except NULL:
    cdef void* function = dlsym(library, name)
    if function == NULL:
        raise ImportError(f"h5py's HDF5 library has no {name.decode()}")
    return function


# H5G_STORAGE_TYPE_SYMBOL_TABLE: a group of the older format.
cdef int _SYMBOL_TABLE_STORAGE = 0

cdef _HDF5Library _hdf5_library = None


cdef _HDF5Library _hdf5():
    global _hdf5_library
    if _hdf5_library is None:
        _hdf5_library = _HDF5Library()
    return _hdf5_library


# ---------------------------------------------------------------- locks

cdef str _file_locking():
    """How HDF5 locks files by HDF5_USE_FILE_LOCKING: "none" for FALSE or 0, "strict" for
    TRUE or 1 (a file system without locks refuses the file), else "best effort" (it
    does not)."""
    setting = os.environ.get("HDF5_USE_FILE_LOCKING")
    return "none" if setting in ("FALSE", "0") else "strict" if setting in ("TRUE", "1") else "best effort"


# Read once, as HDF5 reads it once, when h5py (imported above) first called it.
cdef str _FILE_LOCKING = _file_locking()


cdef object _open_error(str path, object cause):
    """OSError "Cannot open <path>." with the errno of the failure, if it has one."""
    error = OSError(f"Cannot open {path}.")
    error.errno = getattr(cause, "errno", None)
    return error


cdef bint _same_file(object first, object second):
    return (first.st_dev, first.st_ino) == (second.st_dev, second.st_ino)


cdef object _holder_in_this_process(int descriptor):
    """The h5py file of this process open on the file of descriptor, from HDF5's list of
    its open files; None where there is none. HDF5 is asked only where this process has
    the file open through a descriptor of its own: a file whose close failed stays in
    HDF5's list without one, and asking HDF5 about it crashes the process."""
    status = os.fstat(descriptor)
    if not _open_elsewhere_here(descriptor, status):
        return None
    with _h5py_lock:
        files = h5py.h5f.get_obj_ids(types=h5py.h5f.OBJ_FILE)
    for file_id in files:
        try:
            other = os.fstat(file_id.get_vfd_handle())
        except Exception:
            try:
                other = os.stat(file_id.name)
            except Exception:
                continue
        if _same_file(status, other):
            return file_id
    return None


cdef bint _open_elsewhere_here(int descriptor, object status) except -1:
    """Whether this process has the file open through a descriptor that no load or save of
    the module opened (HDF5 keeps one for each file it holds open); True where the
    process's descriptors cannot be listed."""
    try:
        names = os.listdir("/proc/self/fd")
    except OSError:
        return True
    ours = _HDF5Turns.changing
    for name in names:
        other = int(name)
        if other == descriptor or other in ours:
            continue
        try:
            if _same_file(status, os.fstat(other)):
                return True
        except OSError:
            continue  # closed meanwhile (the listing's own)
    return False


cdef str _open_kind(object file_id):
    return "open for writing" if file_id.get_intent() == h5py.h5f.ACC_RDWR else "open for reading"


cdef list _flock_holders(int descriptor):
    """Who holds a flock lock on the file of descriptor, as /proc/locks tells: (pid, "writing"
    or "reading") each; empty where it does not tell."""
    status = os.fstat(descriptor)
    wanted = f"{os.major(status.st_dev):02x}:{os.minor(status.st_dev):02x}:{status.st_ino}"
    try:
        with open("/proc/locks") as locks:
            lines = locks.read().splitlines()
    except OSError:
        lines = []
    holders = []
    for line in lines:
        fields = line.split()  # "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters hold "->"
        if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == wanted:
            holders.append((fields[4], "writing" if fields[3] == "WRITE" else "reading"))
    return holders


cdef str _other_holder(int descriptor):
    """Who holds the file locked: "another process (pid <pid>) holds it open for writing"
    (or reading); without the pid and use where /proc/locks does not tell."""
    for pid, use in _flock_holders(descriptor):
        if pid != str(os.getpid()):
            return f"another process (pid {pid}) holds it open for {use}"
    return "another process holds it open"


cdef object _held_by_this_process(int descriptor, str path, bint exclusive):
    """OSError (EBUSY) where this process holds a lock on the file of descriptor, which it
    would otherwise wait for in vain (HDF5's, of an h5py.File that its list of open files
    does not name); None where it does not."""
    if all(pid != str(os.getpid()) for pid, _ in _flock_holders(descriptor)):
        return None
    error = OSError(f"{'Cannot save into' if exclusive else 'Cannot open'} {path}: this process holds a lock on it "
                    "(an h5py.File, or one whose close failed); close it first.")
    error.errno = _errno.EBUSY
    return error


cdef object _lock(int descriptor, str path, bint exclusive):
    """Takes HDF5's lock on the file of descriptor, waiting up to _HDF5_LOCK_WAIT seconds
    while another process holds it, with the turn left to other threads (Ctrl-C ends the
    wait). Returns the h5py file of this
    process that holds it, where one does, without taking the lock; else None."""
    setting = _FILE_LOCKING
    if setting == "none":
        return None
    cdef int operation = (_fcntl.LOCK_EX if exclusive else _fcntl.LOCK_SH) | _fcntl.LOCK_NB
    cdef double pause = 0.001
    deadline = None
    while True:
        try:
            _fcntl.flock(descriptor, operation)
            return None
        except BlockingIOError:
            pass
        except OSError as error:
            if error.errno == _errno.ENOSYS and setting == "best effort":
                return None  # a file system without locks, where HDF5 reads and writes as well
            raise _open_error(path, error)
        now = _time.monotonic()
        if deadline is None:
            holder = _holder_in_this_process(descriptor)
            if holder is not None:
                return holder
            own = _held_by_this_process(descriptor, path, exclusive)
            if own is not None:
                raise own
            deadline = now + _HDF5_LOCK_WAIT
        if now >= deadline:
            error = BlockingIOError(f"Cannot open {path}: {_other_holder(descriptor)} through HDF5 (an h5py.File, "
                                    f"or a load or save), past the {_HDF5_LOCK_WAIT:g} s a load or save waits for it.")
            error.errno = _errno.EAGAIN
            raise error
        _HDF5Turns.pause(min(pause, deadline - now))
        pause = min(2 * pause, 0.005)


cdef object _held_here(str path, object holder):
    error = OSError(f"Cannot save into {path}: an h5py.File of this process holds it ({_open_kind(holder)}); close "
                    f"it first, or write the entry through it.")
    error.errno = _errno.EBUSY
    return error


class _FileToRead:
    """The HDF5 file at path locked for reading as HDF5 locks it, waited for while
    another process writes it; not locked where an h5py.File of this process holds the
    lock (h5py then reads through that file). Tells whether the file changed while held."""

    def __init__(self, str path):
        self.path = path
        try:
            self.descriptor = _HDF5Turns.open(path, os.O_RDONLY)
        except OSError as error:
            raise _open_error(path, error)
        try:
            _lock(self.descriptor, path, False)
            self.before = self.status()
        except BaseException:
            self.close()
            raise

    def status(self):
        """What the kernel tells of the file at path: which file it is, its size and its
        last change; None where there is none."""
        try:
            status = os.stat(self.path)
        except OSError:
            return None
        return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns

    def unchanged(self):
        return self.status() == self.before

    def close(self):
        _HDF5Turns.close(self.descriptor)


class _FileToChange:
    """The HDF5 file at path, open for a save and locked as HDF5 locks a file it writes,
    waited for while another process holds it; refused where an h5py.File of this
    process holds it. A file that does not exist yet is made without a name and named
    once whole, so that a killed save leaves none; where the file system cannot, it is
    made under its name, locked, and removed again unless named."""

    def __init__(self, str path):
        _checked_file_name(path)
        self.path, self.folder, self.new, self.named = path, None, False, True
        with _HDF5Turns.changing_lock:
            try:
                self.descriptor = _HDF5Turns.open(path, os.O_RDWR)
            except FileNotFoundError:
                self._make()
            except OSError as error:
                raise _open_error(path, error)
        if not self.named:
            return  # no other process can open a file without a name
        try:
            holder = _holder_in_this_process(self.descriptor)
            if holder is None:
                holder = _lock(self.descriptor, path, True)
            if holder is not None:
                raise _held_here(path, holder)
        except BaseException:
            self.close()
            raise

    def _make(self):
        self.new = True
        try:
            self.folder = os.open(os.path.dirname(self.path) or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                self.descriptor = _HDF5Turns.open(".", os.O_TMPFILE | os.O_RDWR, dir_fd=self.folder)
            except OSError as error:
                if error.errno not in (_errno.EOPNOTSUPP, _errno.EISDIR, _errno.EINVAL):
                    raise
                self.descriptor = _HDF5Turns.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL)
                os.close(self.folder)
                self.folder = None
        except OSError as error:
            if self.folder is not None:
                os.close(self.folder)
            raise _open_error(self.path, error)
        self.named = self.folder is None

    def name(self):
        """Gives a new file its name, once whole; False where another process gave the
        name to a file meanwhile (the save is then made again, into that file)."""
        if not self.named:
            try:
                os.link(f"/proc/self/fd/{self.descriptor}", os.path.basename(self.path), dst_dir_fd=self.folder,
                        follow_symlinks=True)
            except FileExistsError:
                return False
            except OSError as error:
                raise OSError(error.errno, error.strerror, self.path) from None
        self.named, self.new = True, False
        return True

    def close(self):
        try:
            if self.new and self.named and _same_file(os.stat(self.path), os.fstat(self.descriptor)):
                os.unlink(self.path)  # made under its name for a save that failed
        except OSError:
            pass  # renamed or removed meanwhile: no longer ours to remove
        finally:
            _HDF5Turns.close(self.descriptor)
            if self.folder is not None:
                os.close(self.folder)


# ---------------------------------------------------------------- held-back writes

cdef object _held_bytes(object data, bytes image):
    """data, which h5py hands over from HDF5's buffer, as kept until the commit: a view of
    image where HDF5 writes the entry's bytes straight from it, else a copy."""
    cdef Py_buffer view
    PyObject_GetBuffer(data, &view, PyBUF_SIMPLE)
    cdef size_t start = <size_t>view.buf
    cdef Py_ssize_t length = view.len
    PyBuffer_Release(&view)
    cdef size_t first
    if image is not None and length > 0:
        first = <size_t>PyBytes_AS_STRING(image)
        if first <= start and start + length <= first + len(image):
            return memoryview(image)[start - first:start - first + length]
    return bytes(data)


cdef class _HeldBackWrites:
    """A file for h5py's file-object driver: reads see the file as changed so far, and the
    changes are kept, in HDF5's order, until a plan writes them. The bytes of image that
    HDF5 writes are kept as views of it. Keeps what HDF5 read of the file as it was (the
    metadata it looked at), and notes where it read a local heap's header."""
    cdef public int descriptor
    cdef public object image, end, file_size, size, position
    cdef public list changes, free_at_open, originals
    cdef public set heaps

    def __init__(self, int descriptor, bytes image=None):
        self.descriptor, self.image = descriptor, image
        self.position = 0
        self.size = self.file_size = os.fstat(descriptor).st_size
        self.changes = []  # (offset, bytes)
        self.end = None  # where HDF5 asked the file to end
        self.heaps = set()
        self.free_at_open = []  # (start, end) of the room free when the file was opened
        self.originals = []  # (offset, bytes) read from the file before any change

    def seek(self, offset, whence=os.SEEK_SET):
        self.position = offset + (0 if whence == os.SEEK_SET else self.position if whence == os.SEEK_CUR else self.size)
        return self.position

    def tell(self):
        return self.position

    def read(self, size=-1):
        start = self.position
        stop = self.size if size < 0 else min(self.size, start + size)
        original = os.pread(self.descriptor, max(0, min(stop, self.file_size) - start), start)
        if 0 < len(original) <= _KEPT_READ:
            self.originals.append((start, original))
        data = bytearray(original)
        data.extend(bytes(max(0, stop - start - len(data))))
        for offset, piece in self.changes:
            first, last = max(offset, start), min(offset + len(piece), stop)
            if first < last:
                data[first - start:last - start] = piece[first - offset:last - offset]
        self.position = max(start, stop)
        found = data.find(_LOCAL_HEAP)
        while found >= 0:
            self.heaps.add(start + found)
            found = data.find(_LOCAL_HEAP, found + 1)
        return bytes(data)

    def write(self, data):
        self.changes.append((self.position, _held_bytes(data, self.image)))
        self.position += len(data)
        self.size = max(self.size, self.position)
        return len(data)

    def truncate(self, size=None):
        self.end = self.size = self.position if size is None else size
        return self.end

    def flush(self):
        pass

    def original(self, start, Py_ssize_t length):
        """The bytes the file held at start, as HDF5 read them or read now."""
        for offset, data in self.originals:
            if offset <= start and start + length <= offset + len(data):
                return data[start - offset:start - offset + length]
        return os.pread(self.descriptor, length, start)

    def base(self):
        """Where the superblock lies, as HDF5 found it; None where it read none."""
        for offset, data in self.originals:
            if data.startswith(_HDF5_SIGNATURE):
                return offset
        return None


# The largest read whose bytes are kept: HDF5 reads metadata in pieces of a few KiB.
cdef Py_ssize_t _KEPT_READ = 1 << 16


cdef _write_all(int descriptor, object data, object offset):
    view = memoryview(data)
    while view:
        written = os.pwrite(descriptor, view, offset)
        view, offset = view[written:], offset + written


class _HDF5Order:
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


cdef _commit(object target, object held, object plan):
    """Writes the changes of one opening of target's file in the order of plan (a
    _WritePlan or _HDF5Order). A failure while the plan writes to room the file does not
    use (a full disk) leaves the file as it was; an OSError names the file."""
    cdef Py_ssize_t written = 0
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

# What the HDF5 entries (zelpyx.zelpy._hdf5_entries) need of the extension beside zeldataset.pxi's
# entry reads: the file a save's HDF5 writes through, and the laying back of its journal.
from cpython.buffer cimport PyObject_GetBuffer, PyBuffer_Release, PyBUF_SIMPLE, PyBUF_WRITABLE
from libc.errno cimport EINVAL
from libc.stdio cimport SEEK_CUR, SEEK_END, SEEK_SET
from libcpp cimport bool as cpp_bool
from libcpp.memory cimport shared_ptr

from zelpyx.zelpy._hdf5_entries.entries import (read_entry as _read_entry, split_entry_name as _split_hdf5_entry,
                                                write_entry as _write_entry)


cdef class _JournaledFile:
    """The file of a save, open as descriptor, for h5py's file-object driver, through the
    library's journaled file: changes held until commit() writes the old bytes they replace
    to the journal open as journal (-1: none), then them. Once let go, an HDF5 file left open
    writes nowhere, and can still close. The first failure of a write or cut is kept in
    failure (HDF5 reports an error of its own)."""
    cdef shared_ptr[files.JournaledFile] file
    cdef long long position
    cdef readonly object failure

    def __cinit__(self, int descriptor, int journal):
        self.file.reset(new files.JournaledFile(descriptor, journal))
        self._check(deref(self.file).error())

    def leave_unkept(self, start, end):
        """Journals no old bytes of [start, end) (an entry's old content): undone, its head is zeroed."""
        deref(self._open()).leaveUnkept(start, end)

    def seek(self, long long offset, int whence=SEEK_SET):
        if whence == SEEK_END:
            offset += deref(self._open()).length()
        elif whence == SEEK_CUR:
            offset += self.position
        if offset < 0:
            raise OSError(EINVAL, os.strerror(EINVAL))  # as lseek: no position before the start
        self.position = offset
        return offset

    def tell(self):
        return self.position

    def readinto(self, buffer):
        cdef Py_buffer view
        cdef size_t done = 0
        PyObject_GetBuffer(buffer, &view, PyBUF_SIMPLE | PyBUF_WRITABLE)
        try:
            self._check(self._open().read(self.position, <unsigned char*>view.buf, view.len, done))
        finally:
            PyBuffer_Release(&view)
        self.position += done
        return done

    def read(self, Py_ssize_t size=-1):  # h5py.File takes what has read() and seek() for a file object
        data = bytearray(size if size >= 0 else max(0, <long long>deref(self._open()).length() - self.position))
        return bytes(data[:self.readinto(data)])

    def write(self, data):
        cdef Py_buffer view
        cdef shared_ptr[files.JournaledFile] file = self.file  # held while the GIL is let go
        PyObject_GetBuffer(data, &view, PyBUF_SIMPLE)
        try:
            if file.get() != NULL:
                with nogil:
                    failure = file.get().write(self.position, <const unsigned char*>view.buf, view.len)
                self._check(failure)
            self.position += view.len
            return view.len
        finally:
            PyBuffer_Release(&view)

    def truncate(self, size=None):
        cdef long long length = self.position if size is None else size
        if self.file.get() != NULL:
            self._check(deref(self.file).truncate(length))
        return length

    def flush(self):
        pass

    def commit(self):
        """Writes the changes held: their old bytes to the journal first."""
        self._check(deref(self._open()).commit())

    def let_go(self):
        self.file.reset()

    cdef files.JournaledFile* _open(self) except NULL:
        if self.file.get() == NULL:
            raise ValueError("The file of a save that ended")
        return self.file.get()

    cdef int _check(self, files.error_code failure) except -1:
        if failure.value() and self.failure is None:
            self.failure = OSError(failure.value(), os.strerror(failure.value()))
        return _raise_failure(failure)


cdef int _raise_failure(files.error_code failure, path=None) except -1:
    """Raises the OSError of failure's errno, naming path; nothing where there is none."""
    if failure.value():
        raise OSError(failure.value(), os.strerror(failure.value()), path)
    return 0


def _lay_back(int journal, int descriptor, path):
    """Lays back into the file at path, open as descriptor, what the journal open as journal
    kept; whether the journal is done with: laid back, or a journal that lays nothing back
    (another file's, or cut short in its header), not a file of another kind (which begins
    as no journal does). A failure is the OSError of its errno, naming path."""
    cdef cpp_bool laid_back = False, journal_like = False
    cdef files.error_code failure
    with nogil:
        failure = files.layBack(journal, descriptor, laid_back)
    _raise_failure(failure, path)
    if not laid_back:
        _raise_failure(files.beginsAsJournal(journal, journal_like))
    return laid_back or journal_like

# What the HDF5 entries (zelpyx.zelpy._hdf5_entries) need of the extension beside the
# entry reads of zeldataset.pxi: the file a save's HDF5 writes through, and the laying
# back of its journal.
from cpython.buffer cimport PyObject_GetBuffer, PyBuffer_Release, PyBUF_SIMPLE, PyBUF_WRITABLE
from libc.errno cimport errno, EINTR
from libcpp cimport bool as cpp_bool
from posix.types cimport off_t
from posix.unistd cimport pread, pwrite, ftruncate

from zelpyx.zelpy._hdf5_entries.entries import (read_entry as _read_entry, split_entry_name as _split_hdf5_entry,
                                                write_entry as _write_entry)


cdef extern from "<sys/stat.h>" nogil:
    cdef struct stat:
        off_t st_size
    int fstat(int, stat*)


cdef class _JournaledFile:
    """The file of a save, open as descriptor, as h5py's file-object driver reads and
    writes it: at HDF5's offsets, each change within the file's old length kept by a
    rollback journal (open as journal, -1: none) first, until the save lets go of it (an
    h5py file left unclosed then reaches no descriptor). The first failure of a write
    or cut is kept in failure: HDF5 reports it as an error of its own."""
    cdef int descriptor
    cdef off_t position
    cdef off_t length  # the file's, as this object changes it: the save holds the file
    cdef unique_ptr[files.RollbackJournal] journal
    cdef readonly object failure

    def __cinit__(self, int descriptor, int journal):
        cdef stat status
        if fstat(descriptor, &status) != 0:
            raise OSError(errno, os.strerror(errno))
        self.descriptor, self.length = descriptor, status.st_size
        if journal >= 0:
            self.journal.reset(new files.RollbackJournal(descriptor, journal))
            _raise_failure(deref(self.journal).error())

    @property
    def journaled(self):
        return self.journal.get() != NULL

    @property
    def old_length(self):
        """The file's length when its journal began."""
        return deref(self.journal).oldLength() if self.journaled else None

    def leave_unkept(self, start, end):
        """Keeps no old bytes of the room from start to end (an entry's old content): a
        save undone zeroes its first bytes instead."""
        deref(self.journal).leaveUnkept(start, end)

    def seek(self, off_t offset, int whence=os.SEEK_SET):
        if whence == os.SEEK_END:
            offset += self.length
        elif whence == os.SEEK_CUR:
            offset += self.position
        self.position = offset
        return offset

    def tell(self):
        return self.position

    def readinto(self, buffer):
        cdef Py_buffer view
        cdef ssize_t done
        PyObject_GetBuffer(buffer, &view, PyBUF_SIMPLE | PyBUF_WRITABLE)
        try:
            while True:
                with nogil:
                    done = pread(self.descriptor, view.buf, view.len, self.position)
                if done >= 0:
                    break
                if errno != EINTR:
                    raise OSError(errno, os.strerror(errno))
        finally:
            PyBuffer_Release(&view)
        self.position += done
        return done

    def read(self, Py_ssize_t size=-1):
        if size < 0:
            size = max(0, self.length - self.position)
        data = bytearray(size)
        return bytes(data[:self.readinto(data)])

    def write(self, data):
        cdef Py_buffer view
        cdef ssize_t written
        cdef Py_ssize_t done = 0
        PyObject_GetBuffer(data, &view, PyBUF_SIMPLE)
        try:
            self._keep(self.position, self.position + view.len)
            while done < view.len:
                with nogil:
                    written = pwrite(self.descriptor, <char*>view.buf + done, view.len - done, self.position + done)
                if written < 0:
                    if errno != EINTR:
                        self._fail(errno)
                else:
                    done += written
        finally:
            PyBuffer_Release(&view)
        self.position += done
        self.length = max(self.length, self.position)
        return done

    def truncate(self, size=None):
        """Gives the file the length size, where it has another, as HDF5's own driver does."""
        cdef off_t length = self.position if size is None else size
        if self.length != length:
            self._keep(length, self.length)
            if ftruncate(self.descriptor, length) != 0:
                self._fail(errno)
            self.length = length
        return length

    def flush(self):
        pass

    def let_go(self):
        self.descriptor = -1
        self.journal.reset()

    cdef int _keep(self, off_t start, off_t end) except -1:
        if self.journal.get() != NULL and start < end:
            failure = deref(self.journal).keep(start, end)
            if failure.value():
                self._fail(failure.value())
        return 0

    cdef int _fail(self, int number) except -1:
        error = OSError(number, os.strerror(number))
        if self.failure is None:
            self.failure = error
        raise error


cdef int _raise_failure(files.error_code failure) except -1:
    if failure.value():
        raise OSError(failure.value(), os.strerror(failure.value()))
    return 0


def _lay_back(int journal, int descriptor):
    """Lays back into the file open as descriptor what the journal open as journal kept;
    whether it laid anything back (a journal of another file, or cut short in its header,
    changes nothing)."""
    cdef cpp_bool laid_back = False
    cdef files.error_code failure
    with nogil:
        failure = files.layBack(journal, descriptor, laid_back)
    _raise_failure(failure)
    return laid_back

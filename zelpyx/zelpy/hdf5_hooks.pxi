# What the HDF5 entries (zelpyx.zelpy._hdf5_entries) need natively: calls into the HDF5
# library that h5py loaded, the byte loops of their write plan, and where a buffer that
# HDF5 hands over lies.
from cpython.buffer cimport PyObject_GetBuffer, PyBuffer_Release, PyBUF_SIMPLE
from cpython.bytes cimport PyBytes_AS_STRING
from libc.stdint cimport int64_t, uint32_t, uint64_t
from libc.stdlib cimport malloc, free
from libc.string cimport memcmp
from libcpp cimport bool as cbool
from posix.dlfcn cimport dlopen, dlsym

from h5py._objects import phil as _h5py_lock

from zelpyx.zelpy._hdf5_entries.entries import (has_member as _has_member, read_entry as _read_entry,
                                                split_entry_name as _split_hdf5_entry, write_entry as _write_entry)
from zelpyx.zelpy._hdf5_entries.files import FileToRead as _FileToRead
from zelpyx.zelpy._hdf5_entries.turns import Turns as _HDF5Turns


# ---------------------------------------------------------------- calls into HDF5

ctypedef struct _FreeSection:
    unsigned long long address
    unsigned long long size

ctypedef struct _GroupInfo:
    int storage_type
    unsigned long long nlinks
    int64_t max_corder
    bint mounted

ctypedef struct _HeaderSpace:
    unsigned long long total
    unsigned long long meta
    unsigned long long mesg
    unsigned long long free

ctypedef struct _HeaderMessages:
    uint64_t present
    uint64_t shared

ctypedef struct _HeaderInfo:
    unsigned version
    unsigned nmesgs
    unsigned nchunks
    unsigned flags
    _HeaderSpace space
    _HeaderMessages mesg

ctypedef struct _IndexHeapSize:
    unsigned long long index_size
    unsigned long long heap_size

ctypedef struct _MetadataSize:
    _IndexHeapSize obj
    _IndexHeapSize attr

ctypedef struct _NativeInfo:
    _HeaderInfo hdr
    _MetadataSize meta_size

# The part of H5O_native_info_t asked for: the object header alone (H5O_NATIVE_INFO_HDR).
cdef unsigned _NATIVE_INFO_HEADER = 0x0008

ctypedef int (*_GroupInfoOf)(int64_t, _GroupInfo*) noexcept nogil
ctypedef int (*_NativeInfoOf)(int64_t, _NativeInfo*, unsigned) noexcept nogil
ctypedef Py_ssize_t (*_FreeSectionsOf)(int64_t, int, size_t, _FreeSection*) noexcept nogil
ctypedef int (*_LinkCountChange)(int64_t) noexcept nogil
ctypedef uint32_t (*_MetadataChecksum)(const void*, size_t, uint32_t) noexcept nogil
ctypedef int64_t (*_CreatePropertiesOf)(int64_t) noexcept nogil
ctypedef int (*_FileSpaceOf)(int64_t, int*, cbool*, unsigned long long*) noexcept nogil
ctypedef int (*_LinkOrderOf)(int64_t, unsigned*) noexcept nogil
ctypedef int (*_PropertiesClose)(int64_t) noexcept nogil


cdef class _HDF5Library:
    """Calls into the HDF5 library that h5py loaded, for what h5py does not offer: the free
    room HDF5 tracks in an open file, an object's hard link count, which messages its header
    holds, and the checksum of its metadata (where the library has it); and for settings
    h5py tells only through a copy of their property list wrapped for Python."""
    cdef _FreeSectionsOf free_sections_of
    cdef _GroupInfoOf group_info_of
    cdef _NativeInfoOf native_info_of
    cdef _LinkCountChange increment, decrement
    cdef _MetadataChecksum metadata_checksum
    cdef _CreatePropertiesOf file_properties_of, group_properties_of
    cdef _FileSpaceOf file_space_of
    cdef _LinkOrderOf link_order_of
    cdef _PropertiesClose close_properties

    def __cinit__(self):
        cdef void* library = dlopen(os.fsencode(h5py.h5f.__file__), os.RTLD_LAZY | os.RTLD_NOLOAD)
        if library == NULL:
            raise ImportError("h5py's HDF5 library is not loaded")
        self.free_sections_of = <_FreeSectionsOf>_hdf5_function(library, b"H5Fget_free_sections")
        self.group_info_of = <_GroupInfoOf>_hdf5_function(library, b"H5Gget_info")
        self.increment = <_LinkCountChange>_hdf5_function(library, b"H5Oincr_refcount")
        self.decrement = <_LinkCountChange>_hdf5_function(library, b"H5Odecr_refcount")
        self.file_properties_of = <_CreatePropertiesOf>_hdf5_function(library, b"H5Fget_create_plist")
        self.group_properties_of = <_CreatePropertiesOf>_hdf5_function(library, b"H5Gget_create_plist")
        self.file_space_of = <_FileSpaceOf>_hdf5_function(library, b"H5Pget_file_space_strategy")
        self.link_order_of = <_LinkOrderOf>_hdf5_function(library, b"H5Pget_link_creation_order")
        self.close_properties = <_PropertiesClose>_hdf5_function(library, b"H5Pclose")
        # Missing before HDF5 1.12: h5py's object info then tells the same, more slowly.
        self.native_info_of = <_NativeInfoOf>dlsym(library, b"H5Oget_native_info")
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
        """How the group group_id keeps its links, as H5G_storage_type_t tells."""
        cdef int64_t identifier = group_id.id
        cdef _GroupInfo info
        with _h5py_lock:
            done = self.group_info_of(identifier, &info)
        if done < 0:
            raise RuntimeError("HDF5 does not tell how the group keeps its links")
        return info.storage_type

    def header_messages(self, object_id):
        """The bits of the message types that the header of the object object_id holds
        (1 << type), read from the header alone: h5py's object info also measures a
        group's B-tree and heap, reading all of their nodes."""
        if self.native_info_of == NULL:
            return h5py.h5o.get_info(object_id).hdr.mesg.present
        cdef int64_t identifier = object_id.id
        cdef _NativeInfo info
        with _h5py_lock:
            done = self.native_info_of(identifier, &info, _NATIVE_INFO_HEADER)
        if done < 0:
            raise RuntimeError("HDF5 does not tell what the object's header holds")
        return info.hdr.mesg.present

    def file_space(self, file_id):
        """(strategy, persist): how the open file file_id manages its free space
        (h5py.h5f.FSPACE_STRATEGY_*), and whether it keeps it in the file."""
        cdef int64_t identifier = file_id.id, properties
        cdef int strategy = 0, done = -1
        cdef cbool persist = False
        cdef unsigned long long threshold = 0
        with _h5py_lock:
            properties = self.file_properties_of(identifier)
            if properties >= 0:
                done = self.file_space_of(properties, &strategy, &persist, &threshold)
                self.close_properties(properties)
        if done < 0:
            raise RuntimeError("HDF5 does not tell how the file manages its free space")
        return strategy, bool(persist)

    def tracks_link_order(self, group_id):
        """Whether the group group_id tracks the order in which its links were made."""
        cdef int64_t identifier = group_id.id, properties
        cdef unsigned flags = 0
        cdef int done = -1
        with _h5py_lock:
            properties = self.group_properties_of(identifier)
            if properties >= 0:
                done = self.link_order_of(properties, &flags)
                self.close_properties(properties)
        if done < 0:
            raise RuntimeError("HDF5 does not tell whether the group tracks the order of its links")
        return flags != 0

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


cdef _HDF5Library _hdf5_library_loaded = None


def _hdf5_library():
    """The calls into h5py's HDF5 library, loaded at the first."""
    global _hdf5_library_loaded
    if _hdf5_library_loaded is None:
        _hdf5_library_loaded = _HDF5Library()
    return _hdf5_library_loaded


# ---------------------------------------------------------------- byte loops

# Bytes compared at once while runs are equal.
cdef Py_ssize_t _COMPARED_AT_ONCE = 64


@cython.boundscheck(False)
@cython.wraparound(False)
def _changed_runs(const unsigned char[:] old, const unsigned char[:] new, object start):
    """The runs (first, end) of file offsets from start where new differs from old."""
    cdef Py_ssize_t size = min(old.shape[0], new.shape[0])
    cdef Py_ssize_t at = 0, first
    runs = []
    while True:
        at = _equal_until(&old[0], &new[0], at, size) if size else 0
        if at == size:
            break
        first = at
        while at < size and old[at] != new[at]:
            at += 1
        runs.append((start + first, start + at))
    if new.shape[0] > size:
        runs.append((start + size, start + new.shape[0]))
    return runs


cdef Py_ssize_t _equal_until(const unsigned char* old, const unsigned char* new, Py_ssize_t at,
                             Py_ssize_t size) noexcept nogil:
    """The first offset from at where old and new differ; size where none does."""
    while at + _COMPARED_AT_ONCE <= size and memcmp(old + at, new + at, _COMPARED_AT_ONCE) == 0:
        at += _COMPARED_AT_ONCE
    while at < size and old[at] == new[at]:
        at += 1
    return at


def _held_bytes(object data, bytes image):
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

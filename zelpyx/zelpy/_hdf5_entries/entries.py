"""Loads and saves of HDF5 entries "file.h5:out:key": the entry's image read whole, and
written in one opening of the file, as h5py writes it, with a journal that undoes a save
that fails or is killed."""
import errno
import os
import time

import h5py
import numpy as np

from zelpyx.zelpy._hdf5_entries.files import FileToChange, FileToRead
from zelpyx.zelpy._hdf5_entries.interrupts import HeldInterrupt
from zelpyx.zelpy._hdf5_entries.journal import Journal
from zelpyx.zelpy._hdf5_entries.locks import open_error
from zelpyx.zelpy._hdf5_entries.native import extension, journaled_file
from zelpyx.zelpy._hdf5_entries.turns import Turns

# How often a load reads an entry whose file changed while it was read.
READ_ATTEMPTS = 5
# The largest old content of an entry that a save over it keeps in its journal; a larger
# one costs as much to copy as the save itself, and a save killed while it writes into
# that room leaves the entry refused.
KEPT_ROOM = 1 << 20
# The superblock versions that mark a file open for writing (HDF5's SWMR files).
MARKED_OPEN = 3


def split_entry_name(name):
    """The HDF5 file and the key of an entry name "file.h5:out:key"; None otherwise."""
    parts = name.split(":out:")
    if len(parts) == 2 and parts[0].endswith(".h5"):
        return parts
    return None


def member_link_name(name):
    """The link name, as h5py writes it (UTF-8), of the one member of a group that name
    can name; None for what names none: "", ".", a path (with "/"), NUL, no UTF-8."""
    if not name or name == "." or "/" in name or "\0" in name:
        return None
    try:
        return name.encode("utf-8")
    except UnicodeEncodeError:
        return None  # keys() gives names that are no UTF-8 as bytes


def has_member(group, name):
    """Whether name is in the list of group's keys(), found by one lookup of the name."""
    if not isinstance(group, h5py.Group):
        return name in list(group.keys())  # h5py's own error for what is no group
    link_name = member_link_name(name)
    return link_name is not None and group.id.links.exists(link_name)


# ---------------------------------------------------------------- loads

def read_entry(path, key):
    """The data-set file image stored under out/key in the HDF5 file at path, read while
    HDF5's lock keeps other processes' saves out, and read again where the kernel tells
    that the file changed meanwhile (a writer that takes no lock)."""
    with Turns():
        for attempt in range(READ_ATTEMPTS):
            held = FileToRead(path)
            try:
                h5 = _open_to_read(path)
                try:
                    image = _read_member_image(h5, path, key)
                finally:
                    h5.close()
            except Exception:
                if held.unchanged():
                    raise
                continue
            finally:
                held.close()
            if held.unchanged():
                return image
            time.sleep(0.01 * (attempt + 1))
    raise OSError(errno.EAGAIN, f"The file changed while an entry was read from it, {READ_ATTEMPTS} times", path)


def _open_to_read(path):
    """The h5py file at path, open for reading; a failure to open it is reported as
    OSError "Cannot open <path>.", with its errno."""
    try:
        return h5py.File(path, "r")
    except Exception as error:
        raise open_error(path, error)


def _read_member_image(h5, path, key):
    if not has_member(h5, "out"):
        raise ValueError(path + " does not contain an 'out' group.")
    group = h5.get("out")
    if not has_member(group, key):
        raise ValueError(path + " does not contain 'out:" + key + "' dataset.")
    entry = group.get(key)
    if isinstance(entry, h5py.Dataset) and entry.dtype.hasobject and entry.shape:
        # Variable-length items read as references to their contents, whose bytes
        # never form an image; all of them may reference one large heap object.
        raise ValueError(extension()._UNDECODABLE)
    if not isinstance(entry, h5py.Dataset) or entry.shape is None or entry.dtype.hasobject:
        # A group, an empty entry or a single variable-length item: such values are
        # all in the file, so the entry cannot declare more than the file holds.
        return entry[()].tobytes()
    return extension()._read_entry_image(entry)


# ---------------------------------------------------------------- saves

def write_entry(path, key, image):
    """Stores a data-set file image as out/key in the HDF5 file at path, replacing it, in
    one opening of the file, as h5py does (the member deleted, the entry created). Each
    write within the file's old length is journaled first: a save that fails is undone,
    and one that is killed, by the next load or save of the file."""
    if member_link_name(key) is None:
        raise ValueError(f"The key '{key}' cannot name an HDF5 entry: a key is one name in "
                         "UTF-8, neither empty nor '.', and without '/'.")
    with Turns():
        while True:
            target = FileToChange(path)
            try:
                with HeldInterrupt():
                    if _write_member(target, path, key, image):
                        return
            finally:
                target.close()


def _write_member(target, path, key, image):
    """Writes the entry into target's file; False where the file was new and another
    process gave its name to a file meanwhile. A new file needs no journal: it is named
    only once whole."""
    journal = None if target.new else Journal(path, target.descriptor)
    stream = journaled_file(target.descriptor, -1) if journal is None else journal.file()
    try:
        try:
            _change(stream, target, path, key, image)
        finally:
            stream.let_go()
    except BaseException:
        if journal is not None:
            journal.undo()
        raise
    if journal is not None:
        journal.finish()
    return target.name()


def _change(stream, target, path, key, image):
    """h5py's change of one opening of the file of stream, by h5py's own calls below its
    high-level objects; a failed write of stream raised as the OSError of its errno,
    naming the file."""
    new = target.new
    try:
        file_id = h5py.File(stream, "w").id if new else _open_existing(stream)
    except Exception as error:
        raise open_error(path, stream.failure or error) from None
    try:
        try:
            if not new:
                _refuse_marked_open(file_id, path, target.descriptor)
            _replace_member(_entry_group(file_id, path, key), member_link_name(key), stream, image)
        except BaseException:
            h5py.File(file_id).close()  # with what of the file is left open, before the file lets go
            raise
        file_id.close()
        stream.commit()
    except Exception:
        if stream.failure is None:
            raise
    if stream.failure is not None:
        raise OSError(stream.failure.errno, stream.failure.strerror, path) from None


def _open_existing(stream):
    """The file of stream opened for writing, as h5py.File(stream, "r+") opens it."""
    access = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    access.set_libver_bounds(h5py.h5f.LIBVER_EARLIEST, h5py.h5f.LIBVER_LATEST)
    access.set_fileobj_driver(h5py.h5fd.fileobj_driver, stream)
    return h5py.h5f.open(repr(stream).encode("ascii", "replace"), h5py.h5f.ACC_RDWR, fapl=access)


def _replace_member(group, name, stream, image):
    """Deletes the member name of group where there is one and writes the entry there;
    closes group."""
    try:
        if group.links.exists(name):
            _leave_old_room_unkept(group, name, stream)
            group.unlink(name)
        _new_entry(group, name, np.frombuffer(image, dtype=np.uint8))
    finally:
        group.close()


class _EntryOptions:
    """The type and creation properties of an entry as h5py's create_dataset makes it with
    its defaults: unsigned bytes, stored in one piece, without times; made at the first use."""
    made = None

    @classmethod
    def get(cls):
        if cls.made is None:
            options = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
            options.set_obj_track_times(False)
            cls.made = (h5py.h5t.py_create(np.dtype(np.uint8), logical=1), options)
        return cls.made


def _new_entry(group, name, data):
    """The dataset of data that h5py's create_dataset(name, data=data) makes in group, by
    the same calls without their checks."""
    entry_type, options = _EntryOptions.get()
    entry = h5py.h5d.create(group, name, entry_type, h5py.h5s.create_simple(data.shape), dcpl=options)
    try:
        entry.write(h5py.h5s.ALL, h5py.h5s.ALL, data)
    finally:
        entry.close()


def _refuse_marked_open(file_id, path, descriptor):
    """Refuses, as h5py does, a file whose superblock marks it open for writing (by a live
    SWMR writer, or one that was killed): HDF5 checks the mark where it opens the file
    itself, not through a file object. It opens the file of descriptor, through the
    kernel's name for it."""
    if file_id.get_create_plist().get_version()[0] < MARKED_OPEN:
        return
    access = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    access.set_file_locking(False, True)  # this save holds the lock
    try:
        h5py.h5f.open(os.fsencode(f"/proc/self/fd/{descriptor}"), h5py.h5f.ACC_RDONLY, fapl=access).close()
    except Exception as error:
        raise open_error(path, error) from error


def _leave_old_room_unkept(group, name, stream):
    """Has the journal of stream keep no old bytes of the member name of group where it is
    a dataset stored in one piece, that this link alone names, larger than KEPT_ROOM."""
    if not stream.journaled or stream.old_length <= KEPT_ROOM:
        return
    if group.links.get_info(name).type != h5py.h5l.TYPE_HARD:
        return
    member = h5py.h5o.open(group, name)
    try:
        if isinstance(member, h5py.h5d.DatasetID):
            offset, size = member.get_offset(), member.get_storage_size()
            if offset is not None and size > KEPT_ROOM and h5py.h5o.get_info(member).rc == 1:
                stream.leave_unkept(offset, offset + size)
    finally:
        member.close()


def _entry_group(file_id, path, key):
    """The group "out" of the file, made where it is missing, as an identifier. One that
    lies in another file (through an external link) is refused: the save changes the file
    it names only. A member "out" that is no group, or a link to nothing, raises h5py's
    own error for the key's lookup, as the save's steps in h5py's high-level calls do."""
    if not file_id.links.exists(b"out"):
        return h5py.File(file_id).create_group("out").id
    kind = file_id.links.get_info(b"out").type
    found = None
    if kind == h5py.h5l.TYPE_HARD:
        found = h5py.h5o.open(file_id, b"out")
    elif kind == h5py.h5l.TYPE_SOFT:
        found = _follow_soft_link(file_id, path)
    else:
        raise _lies_elsewhere(path)
    if not isinstance(found, h5py.h5g.GroupID):
        has_member(_high_level(found), key)
    return found


def _follow_soft_link(file_id, path):
    """The object a soft link "out" names; None where it names none (h5py's get gives None)."""
    other_files = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    other_files.set_fapl_sec2()
    links = h5py.h5p.create(h5py.h5p.LINK_ACCESS)
    links.set_elink_fapl(other_files)
    links.set_elink_acc_flags(h5py.h5f.ACC_RDONLY)
    try:
        found = h5py.h5o.open(file_id, b"out", links)
    except KeyError:
        return None
    if found.fileno != file_id.fileno:
        raise _lies_elsewhere(path)
    return found


def _lies_elsewhere(path):
    return ValueError(f"Cannot save into {path}: its 'out' lies in another file, through an external link; a save "
                      "writes into the file it names only.")


def _high_level(found):
    """The h5py dataset of an object identifier; other objects as they are."""
    return h5py.Dataset(found) if isinstance(found, h5py.h5d.DatasetID) else found

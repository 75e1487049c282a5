"""Loads and saves of HDF5 entries "file.h5:out:key": the image read whole, and written in
one opening of the file as h5py writes it, journaled."""
import errno
import functools
import os

import h5py
import numpy as np

import zelpyx.zelpy._native as _native
from zelpyx.zelpy._hdf5_entries.files import FileToChange, FileToRead
from zelpyx.zelpy._hdf5_entries.journal import Journal
from zelpyx.zelpy._hdf5_entries.locks import open_error
from zelpyx.zelpy._hdf5_entries.turns import HeldInterrupt, Turns

# How often a load reads an entry whose file changed while it was read.
READ_ATTEMPTS = 5
# The largest old content of an entry a save over it journals (copying a larger one costs
# more than the save); a save killed while it writes into a larger one's room leaves the
# entry refused.
KEPT_ROOM = 1 << 16
# The superblock versions that mark a file open for writing (HDF5's SWMR files).
MARKED_OPEN = 3


def split_entry_name(name):
    """The HDF5 file and the key of an entry name "file.h5:out:key"; None otherwise."""
    parts = name.split(":out:")
    return parts if len(parts) == 2 and parts[0].endswith(".h5") else None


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


def read_entry(path, key):
    """The data-set file image of out/key in the HDF5 file at path, read under HDF5's lock,
    and again where the file changed meanwhile (a writer that takes no lock)."""
    with Turns():
        for attempt in range(READ_ATTEMPTS):
            held = FileToRead(path)
            try:
                image = _read_member_image(path, key)
            except Exception:
                if held.unchanged():
                    raise
                continue
            finally:
                held.close()
            if held.unchanged():
                return image
            Turns.pause(0.01 * (attempt + 1))
    raise OSError(errno.EAGAIN, f"The file changed while an entry was read from it, {READ_ATTEMPTS} times", path)


def _read_member_image(path, key):
    """The image of out/key in the file at path; a failure to open the file is OSError
    "Cannot open <path>.", with its errno."""
    try:
        h5 = h5py.File(path, "r")
    except Exception as error:
        raise open_error(path, error)
    with h5:
        if not has_member(h5, "out"):
            raise ValueError(path + " does not contain an 'out' group.")
        group = h5.get("out")
        if not has_member(group, key):
            raise ValueError(path + " does not contain 'out:" + key + "' dataset.")
        entry = group.get(key)
        if isinstance(entry, h5py.Dataset) and entry.dtype.hasobject and entry.shape:
            # Variable-length items read as references, never an image (all may name one large heap object).
            raise ValueError(_native.undecodable())
        if not isinstance(entry, h5py.Dataset) or entry.shape is None or entry.dtype.hasobject:
            # A group, an empty entry or a single variable-length item: all in the file, so no larger.
            return entry[()].tobytes()
        return _native.read_entry_image(entry)


def write_entry(path, key, image):
    """Stores a data-set file image as out/key in the HDF5 file at path, as h5py does (the
    member deleted, the entry created), journaled: undone where it fails, and where it is
    killed by the next load or save."""
    if member_link_name(key) is None:
        raise ValueError(f"The key '{key}' cannot name an HDF5 entry: a key is one name in "
                         "UTF-8, neither empty nor '.', and without '/'.")
    with Turns():
        while True:
            target = FileToChange(path)
            try:
                if target.replaced():
                    continue  # the file the name gives now is saved into
                with HeldInterrupt():
                    if _write_member(target, path, key, image):
                        return
            finally:
                target.close()


def _write_member(target, path, key, image):
    """Writes the entry into target's file; False where another process named a file as
    the new one meanwhile. A new file, named once whole, needs no journal."""
    journal = Journal(path, target.descriptor, target.journal)
    stream = journal.file()
    try:
        try:
            _change(stream, target, path, key, image)
        finally:
            stream.let_go()
    except BaseException:
        journal.undo()
        raise
    journal.finish()
    return target.name()


def _change(stream, target, path, key, image):
    """h5py's change through stream, by h5py's calls below its high-level objects; a failed
    write of stream is the OSError of its errno, naming the file."""
    new = target.new
    try:
        file_id = h5py.File(stream, "w").id if new else _open_existing(stream, path)
    except Exception as error:
        raise open_error(path, stream.failure or error) from error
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


def _open_existing(stream, path):
    """The file at path opened for writing through stream, as h5py.File(stream, "r+") opens
    it, under the file's own name (as h5py.File(path) names it)."""
    access = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    access.set_libver_bounds(h5py.h5f.LIBVER_EARLIEST, h5py.h5f.LIBVER_LATEST)
    access.set_fileobj_driver(h5py.h5fd.fileobj_driver, stream)
    return h5py.h5f.open(os.fsencode(os.path.abspath(path)), h5py.h5f.ACC_RDWR, fapl=access)


def _replace_member(group, name, stream, image):
    """Deletes the member name of group, if any, and writes the entry; closes group."""
    try:
        if group.links.exists(name):
            _leave_old_room_unkept(group, name, stream, len(image))
            group.unlink(name)
        _new_entry(group, name, np.frombuffer(image, dtype=np.uint8))
    finally:
        group.close()


@functools.lru_cache(maxsize=None)
def _entry_options():
    """The type and creation properties of an entry as h5py's create_dataset makes it with
    its defaults: unsigned bytes, stored in one piece, without times."""
    options = h5py.h5p.create(h5py.h5p.DATASET_CREATE)
    options.set_obj_track_times(False)
    return h5py.h5t.py_create(np.dtype(np.uint8), logical=1), options


def _new_entry(group, name, data):
    """The dataset of data that h5py's create_dataset(name, data=data) makes in group, by
    the same calls without their checks."""
    entry_type, options = _entry_options()
    entry = h5py.h5d.create(group, name, entry_type, h5py.h5s.create_simple(data.shape), dcpl=options)
    try:
        entry.write(h5py.h5s.ALL, h5py.h5s.ALL, data)
    finally:
        entry.close()


def _refuse_marked_open(file_id, path, descriptor):
    """Refuses, as h5py does, a file whose superblock marks it open for writing (a SWMR
    writer's, live or killed): HDF5 checks it where it opens the file itself, here through
    the kernel's name for descriptor, not through a file object."""
    if file_id.get_create_plist().get_version()[0] < MARKED_OPEN:
        return
    access = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    access.set_file_locking(False, True)  # this save holds the lock
    try:
        h5py.h5f.open(os.fsencode(f"/proc/self/fd/{descriptor}"), h5py.h5f.ACC_RDONLY, fapl=access).close()
    except Exception as error:
        raise open_error(path, error) from error


def _leave_old_room_unkept(group, name, stream, new_size):
    """Journals no old bytes of the member name of group where it is an image (a dataset of
    bytes in one piece, whose first bytes zeroed make it refused) larger than KEPT_ROOM, that
    this link alone names, and the new image of new_size bytes may take more than KEPT_ROOM
    of its room; any other member is kept whole."""
    if new_size <= KEPT_ROOM or group.links.get_info(name).type != h5py.h5l.TYPE_HARD:
        return
    member = h5py.h5o.open(group, name)
    try:
        if isinstance(member, h5py.h5d.DatasetID) and member.rank == 1 and member.dtype == np.uint8:
            offset, size = member.get_offset(), member.get_storage_size()
            if offset is not None and size > KEPT_ROOM and h5py.h5o.get_info(member).rc == 1:
                stream.leave_unkept(offset, offset + size)
    finally:
        member.close()


def _entry_group(file_id, path, key):
    """The group "out" of the file, made where missing; refused where it lies in another
    file. One that is no group, or a link to nothing, raises h5py's error for the key."""
    if not file_id.links.exists(b"out"):
        return h5py.File(file_id).create_group("out").id
    if file_id.links.get_info(b"out").type not in (h5py.h5l.TYPE_HARD, h5py.h5l.TYPE_SOFT):
        raise _lies_elsewhere(path)
    try:
        found = h5py.h5o.open(file_id, b"out", _link_access())
    except KeyError:
        found = None  # a soft link to nothing, which h5py's get gives as None
    if found is not None and found.fileno != file_id.fileno:
        raise _lies_elsewhere(path)
    if not isinstance(found, h5py.h5g.GroupID):  # h5py's error for the key in what is no group
        has_member(h5py.Dataset(found) if isinstance(found, h5py.h5d.DatasetID) else found, key)
    return found


@functools.lru_cache(maxsize=None)
def _link_access():
    """Link access that opens a file an external link names read-only, never through a save's stream."""
    other_files = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    other_files.set_fapl_sec2()
    links = h5py.h5p.create(h5py.h5p.LINK_ACCESS)
    links.set_elink_fapl(other_files)
    links.set_elink_acc_flags(h5py.h5f.ACC_RDONLY)
    return links


def _lies_elsewhere(path):
    return ValueError(f"Cannot save into {path}: its 'out' lies in another file, through an external link; a save "
                      "writes into the file it names only.")

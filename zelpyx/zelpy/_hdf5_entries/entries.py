"""Loads and saves of HDF5 entries "file.h5:out:key": the entry's image read whole, and
written in one opening of the file, as h5py would, with the file changed only once h5py
has closed it."""
import enum
import errno
import time

import h5py
import numpy as np

from zelpyx.zelpy._hdf5_entries.files import FileToChange, FileToRead
from zelpyx.zelpy._hdf5_entries.held_writes import HDF5Order, HeldBackWrites, commit
from zelpyx.zelpy._hdf5_entries.interrupts import HeldInterrupt
from zelpyx.zelpy._hdf5_entries.locks import open_error
from zelpyx.zelpy._hdf5_entries.native import extension, hdf5
from zelpyx.zelpy._hdf5_entries.plan import WritePlan
from zelpyx.zelpy._hdf5_entries.turns import Turns

# How often a load reads an entry whose file changed while it was read.
READ_ATTEMPTS = 5


class Outcome(enum.Enum):
    """What one opening of the file did with a member."""
    WRITTEN = "written"
    DELETED = "deleted"  # only deleted it
    UNCHANGED = "unchanged"  # nothing: its object could not be replaced in place


class LinkStorage(enum.IntEnum):
    """How a group keeps its links (H5G_storage_type_t)."""
    SYMBOL_TABLE = 0  # the older format's name heap and B-tree
    COMPACT = 1  # in its object header
    DENSE = 2  # in a heap of their own


# The bit of a symbol table message among those an object header holds (H5O_STAB_ID).
SYMBOL_TABLE_MESSAGE = 1 << 0x11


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
    """Stores a data-set file image as out/key in the HDF5 file at path, replacing it.

    The entry is written in one opening of the file, as h5py would, but nothing reaches
    the file before h5py has closed it: a failed write leaves the file as it was, and the
    changes are then written in the order of their plan (WritePlan), where a process
    killed at any moment leaves the entry with its old or its new bytes, missing or
    bytes that load as no data set, in a file that HDF5 lists and the next save changes.
    """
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
    process gave its name to a file meanwhile. A member whose object cannot be replaced
    in place (not a dataset stored in one piece, or named by other links too) is deleted
    in an opening of its own first: a kill between the two leaves the entry missing."""
    outcome = _change_member(target, path, key, image, True)
    if outcome is Outcome.UNCHANGED:
        outcome = _change_member(target, path, key, image, False)
    if outcome is Outcome.DELETED:
        _change_member(target, path, key, image, False)
    return target.name()


def _change_member(target, path, key, image, in_place):
    """One opening of the file (planned_change), its writes then made in their plan's order."""
    outcome, held, plan = planned_change(target, path, key, image, in_place)
    if plan is not None:
        commit(target, held, plan)
    return outcome


def planned_change(target, path, key, image, in_place):
    """One opening of target's file (its descriptor, and whether it is new) with nothing
    written to it: a new member key of "out" written, a member's object replaced in place
    (where in_place says to try), or a member deleted. Returns the Outcome, the writes held
    back and the plan that writes them (None where nothing changed). Where the save's own
    order is not shown safe for the file (_keeps_own_order), the opening does what h5py
    does (del, create_dataset) and HDF5's writes go in HDF5's order."""
    # h5py's objects go before the caller lets Ctrl-C through: a handler that runs while
    # they are freed raises into their clean-up, where the interpreter drops the error.
    held = HeldBackWrites(target.descriptor, image)
    try:
        h5 = h5py.File(held, "w") if target.new else _open_held(held)
    except Exception as error:
        raise open_error(path, error)
    entry_room, outcome = None, Outcome.WRITTEN
    try:
        base = 0 if target.new else held.base()
        if base is None:
            base = h5.userblock_size
        if not target.new:
            held.free_at_open = [(base + address, base + address + size)
                                 for address, size in hdf5().free_sections(h5.id)]
        group = _entry_group(h5, path)
        present = has_member(group, key)  # h5py's own error for an "out" that is no group
        storage = link_storage(group)
        member = _Member(group, key) if present else None
        try:
            own_order = target.new or _keeps_own_order(h5, group, storage, member)
            data = np.frombuffer(image, dtype=np.uint8)
            if not present:
                _new_entry_object(group, data, member_link_name(key)).close()
            elif not own_order:
                member.close()
                del group[key]
                _new_entry_object(group, data, member_link_name(key)).close()
            elif in_place:
                entry_room = _replace_in_place(group, member, data)
                outcome = Outcome.WRITTEN if entry_room is not None else Outcome.UNCHANGED
            else:
                member.close()
                del group[key]
                outcome = Outcome.DELETED
        finally:
            if member is not None:
                member.close()
        # A group's links moved between the object header and a heap of their own (a group of
        # the older format keeps its own storage).
        if own_order and storage is not LinkStorage.SYMBOL_TABLE:
            own_order = link_storage(group) == storage
    finally:
        h5.close()
    if outcome is Outcome.UNCHANGED:
        return outcome, held, None
    if not own_order:
        return outcome, held, HDF5Order(held)
    # Replacing an object in place frees the old one's room, as a delete does.
    return outcome, held, WritePlan(held, base, outcome is Outcome.DELETED or entry_room is not None, entry_room)


def _keeps_own_order(h5, group, storage, member):
    """Whether the save's own write order is shown safe for this file and member: not
    where the file keeps its free space in the file or in pages, nor where the group
    tracks the order of its links, nor for a save over a group, or over a member of a
    group of the newer format that is no dataset stored in one piece named by its link
    alone. storage: how the group keeps its links (link_storage); member: the _Member
    saved over, None where the key names none."""
    if _keeps_free_space_apart(h5) or hdf5().tracks_link_order(group.id):
        return False
    if member is None or member.object is None:
        return True
    if isinstance(member.object, h5py.h5g.GroupID):
        return False
    return storage is LinkStorage.SYMBOL_TABLE or member.in_one_piece()


def _keeps_free_space_apart(h5):
    """Whether the file keeps its free space in the file (fs_persist) or in pages, as HDF5
    tells."""
    strategy, persist = hdf5().file_space(h5.id)
    return persist or strategy == h5py.h5f.FSPACE_STRATEGY_PAGE


def link_storage(group):
    """How group keeps its links. A group of the older format is told by its header's
    symbol table message: HDF5 counts all of its links to tell it."""
    if hdf5().header_messages(group.id) & SYMBOL_TABLE_MESSAGE:
        return LinkStorage.SYMBOL_TABLE
    return LinkStorage(hdf5().link_storage(group.id))


class _Member:
    """The member key of a group that a save goes over: its object opened where a hard link
    names it (object None for other links), and told about once."""

    def __init__(self, group, key):
        name = member_link_name(key)
        hard = group.id.links.get_info(name).type == h5py.h5l.TYPE_HARD
        self.object = h5py.h5o.open(group.id, name) if hard else None
        self._info = None

    def info(self):
        """HDF5's object info (its address, its link count)."""
        if self._info is None:
            self._info = h5py.h5o.get_info(self.object)
        return self._info

    def offset(self):
        """Where a dataset stored in one piece keeps its bytes; None for other objects."""
        return self.object.get_offset() if isinstance(self.object, h5py.h5d.DatasetID) else None

    def in_one_piece(self):
        """Whether the member is a dataset stored in one piece that this link alone names."""
        return self.object is not None and self.offset() is not None and self.info().rc == 1

    def close(self):
        if self.object is not None:
            self.object.close()
            self.object = None


def _open_held(held):
    """An existing file opened for writing through held, with the access properties
    h5py.File(held, "r+") gives it."""
    access = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    access.set_libver_bounds(h5py.h5f.LIBVER_EARLIEST, h5py.h5f.LIBVER_LATEST)
    access.set_fileobj_driver(h5py.h5fd.fileobj_driver, held)
    return h5py.File(h5py.h5f.open(repr(held).encode("ascii", "replace"), h5py.h5f.ACC_RDWR, fapl=access))


def _replace_in_place(group, member, data):
    """Replaces the object of member (a _Member of group) by a new dataset of data at the
    same address, so that the link stays as it is: the old object's link count taken
    down (HDF5 frees its room), the new one made without a link and counted once.
    Returns the old entry's room (file offsets); None where the member is no dataset
    stored in one piece that this link alone names, or HDF5 placed the new object
    elsewhere. Closes member."""
    if not member.in_one_piece():
        return None
    old = member.object
    offset, address = member.offset(), member.info().addr
    room = (offset, offset + old.get_storage_size())
    library = hdf5()
    library.change_link_count(old, -1)
    member.close()
    new = _new_entry_object(group, data, None)
    library.change_link_count(new, 1)
    placed = h5py.h5o.get_info(new).addr
    new.close()
    return room if placed == address else None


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


def _new_entry_object(group, data, name):
    """The dataset of data that h5py's create_dataset(name, data=data) makes in group (by
    the same calls, without their checks), written; without a link where name is None."""
    entry_type, options = _EntryOptions.get()
    entry = h5py.h5d.create(group.id, name, entry_type, h5py.h5s.create_simple(data.shape), dcpl=options)
    entry.write(h5py.h5s.ALL, h5py.h5s.ALL, data)
    return entry


def _entry_group(h5, path):
    """The member "out" of h5, a group made where it is missing. One that lies in another
    file (through an external link) is refused: the save changes the file it names only."""
    if not has_member(h5, "out"):
        return h5.create_group("out")
    if h5.id.links.get_info(b"out").type == h5py.h5l.TYPE_HARD:
        return _high_level(h5py.h5o.open(h5.id, b"out"))
    other_files = h5py.h5p.create(h5py.h5p.FILE_ACCESS)
    other_files.set_fapl_sec2()
    links = h5py.h5p.create(h5py.h5p.LINK_ACCESS)
    links.set_elink_fapl(other_files)
    links.set_elink_acc_flags(h5py.h5f.ACC_RDONLY)
    found = h5py.h5o.open(h5.id, b"out", links)
    if found.fileno != h5.id.fileno:
        raise ValueError(f"Cannot save into {path}: its 'out' lies in another file, through an external "
                         "link; a save writes into the file it names only.")
    return _high_level(found)


def _high_level(found):
    """The h5py group or dataset of an object identifier; other objects as they are."""
    if isinstance(found, h5py.h5g.GroupID):
        return h5py.Group(found)
    return h5py.Dataset(found) if isinstance(found, h5py.h5d.DatasetID) else found

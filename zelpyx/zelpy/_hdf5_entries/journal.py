"""The rollback journal of a save into an HDF5 file, beside it: the file's old length and
the old bytes of every range the save changes within it, each written before the range
changes (by the extension's journaled file). A save that fails lays them back and removes
the journal; one that is killed leaves it, and the next load or save of the file, in any
process, lays them back first (recover)."""
import errno
import fcntl
import os

from zelpyx.zelpy._hdf5_entries.interrupts import HeldInterrupt
from zelpyx.zelpy._hdf5_entries.locks import same_file
from zelpyx.zelpy._hdf5_entries.native import begins_as_journal, journaled_file, lay_back
from zelpyx.zelpy._hdf5_entries.turns import Turns

SUFFIX = ".zelpy-journal"
# Where no journal can be made beside the file, a save goes on without one.
NO_JOURNAL = (errno.EACCES, errno.EPERM, errno.EROFS, errno.ENAMETOOLONG)


def journal_name(path, descriptor):
    """The journal's path beside the file at path, open as descriptor (through its links)."""
    try:
        return os.readlink(f"/proc/self/fd/{descriptor}") + SUFFIX
    except OSError:
        return os.path.realpath(path) + SUFFIX


def journal_left(path, descriptor):
    """Whether a journal lies beside the file at path, open as descriptor."""
    return os.path.lexists(journal_name(path, descriptor))


class Journal:
    """The journal of one save into the file at path, open as descriptor (and held as
    HDF5 holds a file it writes), laid back first where a killed save left one; journal
    is None where none can be made beside the file (a folder this process may not write)."""

    def __init__(self, path, descriptor):
        self.path, self.descriptor = path, descriptor
        self.name, self.journal = journal_name(path, descriptor), None
        for attempt in range(2):
            try:
                self.journal = Turns.open(self.name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
                return
            except FileExistsError:
                if not recover(path, descriptor, self.name):  # its saver still runs (files not locked)
                    raise OSError(errno.EEXIST, "Another save into it is under way", path) from None
                if attempt:
                    return  # an emptied journal its folder keeps: none can be made
            except OSError as error:
                if error.errno not in NO_JOURNAL:
                    raise OSError(error.errno, error.strerror, path) from None
                if os.path.lexists(self.name):
                    recover(path, descriptor, self.name)
                return

    def file(self):
        """The file for h5py's file-object driver, each change kept in the journal first."""
        try:
            return journaled_file(self.descriptor, -1 if self.journal is None else self.journal)
        except OSError as error:
            self.finish()
            raise OSError(error.errno, error.strerror, self.path) from None

    def undo(self):
        """Lays the old bytes back and removes the journal; where laying back fails, the
        journal stays for the next load or save."""
        if self.journal is None:
            return
        try:
            _lay_back(self.path, self.journal, self.descriptor)
        except BaseException:
            Turns.close(self.journal)
            raise
        self.finish()

    def finish(self):
        """Removes the journal: the save is whole, or undone."""
        if self.journal is not None:
            _remove(self.name, self.journal)


def _remove(name, journal):
    try:
        os.unlink(name)
    finally:
        Turns.close(journal)


class JournalRefused(OSError):
    """A journal that this process cannot lay back."""


def recover(path, descriptor, name=None):
    """Lays back the journal name (journal_name's) that a killed save into the file at path
    (open as descriptor, held as HDF5 holds a file it writes) left, and drops it, Ctrl-C
    held back meanwhile; False only where its saver still runs (files not locked). A
    process that may not read and write the journal, or write the file, is refused naming
    it, before anything is laid back: a journal left whole would undo later saves."""
    name = name or journal_name(path, descriptor)
    try:
        journal = Turns.open(name, os.O_RDWR | os.O_NOFOLLOW)
    except FileNotFoundError:
        return True
    except OSError as error:
        raise _refused(path, name, error) from None
    try:
        try:
            fcntl.flock(journal, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False  # its save is under way
        if _still_named(name, journal):
            with HeldInterrupt(), _Writable(path, descriptor, name) as file:
                if _lay_back(path, journal, file) or begins_as_journal(journal):
                    _drop(path, name, journal)
        return True  # a file of another kind under its name is left alone
    finally:
        Turns.close(journal)


def _lay_back(path, journal, descriptor):
    """lay_back, its failure an OSError that names the file."""
    try:
        return lay_back(journal, descriptor)
    except OSError as error:
        raise OSError(error.errno, error.strerror, path) from None


def _drop(path, name, journal):
    """Removes a journal laid back; where its folder keeps it (sticky, or not writable), empties
    it, as a journal cut short in its header is dropped without a change."""
    try:
        os.unlink(name)
    except OSError as error:
        try:
            os.ftruncate(journal, 0)
        except OSError:
            raise _refused(path, name, error) from None


def _still_named(name, journal):
    try:
        return same_file(os.stat(name, follow_symlinks=False), os.fstat(journal))
    except FileNotFoundError:
        return False


class _Writable:
    """The file of descriptor open for writing: descriptor itself, or the same file opened
    anew through it, as the kernel lets this process open it."""

    def __init__(self, path, descriptor, name):
        self.own = None
        self.descriptor = descriptor
        if fcntl.fcntl(descriptor, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDWR:
            return
        try:
            self.own = self.descriptor = Turns.open(f"/proc/self/fd/{descriptor}", os.O_RDWR)
        except OSError as error:
            raise _refused(path, name, error) from None

    def __enter__(self):
        return self.descriptor

    def __exit__(self, *exception):
        if self.own is not None:
            Turns.close(self.own)
        return False


def _refused(path, name, cause):
    error = JournalRefused(f"Cannot open {path}: a save into it was cut short, and its journal {name} must be laid "
                           f"back by a process that may write the file first ({cause.strerror or cause}).")
    error.errno = getattr(cause, "errno", None) or errno.EACCES
    return error

"""The rollback journal of a save into an HDF5 file, beside it: the file's old length and
the old bytes of each range the save changes, written first (by the extension's journaled
file). A save that fails lays them back; one killed leaves the journal, and the next load or
save of the file, in any process, lays them back first (recover)."""
import contextlib
import errno
import fcntl
import os

import zelpyx.zelpy._native as _native
from zelpyx.zelpy._hdf5_entries.locks import error_with, same_file
from zelpyx.zelpy._hdf5_entries.turns import HeldInterrupt, Turns

SUFFIX = ".zelpy-journal"
# Where no journal can be made beside the file, a save goes on without one.
NO_JOURNAL = (errno.EACCES, errno.EPERM, errno.EROFS, errno.ENAMETOOLONG)


def open_journaled(path, flags):
    """The file at path opened with flags, and its journal's path beside it: path's own where
    it is absolute and no symbolic link, else through the kernel's name of the file."""
    try:
        descriptor = Turns.open(path, flags | os.O_NOFOLLOW)
        if os.path.isabs(path):
            return descriptor, path + SUFFIX
    except OSError as error:
        if error.errno != errno.ELOOP:
            raise
        descriptor = Turns.open(path, flags)
    try:
        return descriptor, os.readlink(f"/proc/self/fd/{descriptor}") + SUFFIX
    except OSError:
        return descriptor, os.path.realpath(path) + SUFFIX


class Journal:
    """The journal, made as name, of one save into the file at path, open as descriptor and
    locked, one a killed save left laid back first; none for a new file (name None, the file
    named once whole) or where none can be made beside it (journal None)."""

    def __init__(self, path, descriptor, name):
        self.path, self.descriptor, self.name, self.journal = path, descriptor, name, None
        for attempt in range(0 if name is None else 2):
            try:
                self.journal = Turns.open(self.name, os.O_RDWR | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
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
            else:  # locked at once: a process that finds it leaves it to this save
                self._finished_on_failure(fcntl.flock, self.journal, fcntl.LOCK_EX | fcntl.LOCK_NB)
                return

    def file(self):
        """The file for h5py's file-object driver, each change kept in the journal first."""
        return self._finished_on_failure(_native.journaled_file, self.descriptor,
                                         -1 if self.journal is None else self.journal)

    def _finished_on_failure(self, call, *arguments):
        try:
            return call(*arguments)
        except OSError as error:
            self.finish()
            raise OSError(error.errno, error.strerror, self.path) from None

    def undo(self):
        """Lays the old bytes back and removes the journal (left for the next access where
        laying back fails)."""
        if self.journal is None:
            return
        try:
            _native.lay_back(self.journal, self.descriptor, self.path)
        except BaseException:
            Turns.close(self.journal)  # left for the next load or save
            self.journal = None
            raise
        self.finish()

    def finish(self):
        """Removes the journal: the save is whole, or undone."""
        if self.journal is not None:
            try:
                if _still_named(self.name, self.journal):  # else another process dropped it (files not locked)
                    os.unlink(self.name)
            finally:
                Turns.close(self.journal)
                self.journal = None


def recover(path, descriptor, name):
    """Lays back and drops the journal name that a killed save into the file at path (open
    as descriptor, locked for writing) left, Ctrl-C held back; False only where its saver
    still runs (files not locked). A process that may not write the journal and the file, or
    a journal of a user who owns neither the file nor this process, is refused naming it,
    before anything is laid back. An empty journal holds no change: nobody is refused."""
    try:
        journal = Turns.open(name, os.O_RDWR | os.O_NOFOLLOW)
    except FileNotFoundError:
        return True
    except OSError as error:
        if error.errno == errno.ELOOP or _empty(name):
            return True  # a link under its name is no journal
        raise _refused(path, name, error) from None
    try:
        try:
            fcntl.flock(journal, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False  # its save is under way
        if not _still_named(name, journal):
            return True
        with HeldInterrupt():
            if os.fstat(journal).st_size == 0:
                _drop(path, name, journal)
                return True
            _check_owner(path, name, journal, descriptor)
            with _writable(path, descriptor, name) as file:
                if _native.lay_back(journal, file, path):
                    _drop(path, name, journal)
        return True  # a file of another kind under its name is left alone
    finally:
        Turns.close(journal)


def _drop(path, name, journal):
    """Removes a journal laid back, or empties it where its folder keeps it (an empty one
    lays back nothing)."""
    try:
        os.unlink(name)
    except OSError as error:
        try:
            os.ftruncate(journal, 0)
        except OSError:
            raise _refused(path, name, error) from None


def _empty(name):
    try:
        return os.stat(name, follow_symlinks=False).st_size == 0
    except OSError:
        return False


def _check_owner(path, name, journal, descriptor):
    """Refuses a journal whose owner is neither the file's, nor this process's, nor root: a
    save gives its journal the file's owner, or keeps it its own where it may not; laying
    back another user's would write what that user may not into the file."""
    owner = os.fstat(journal).st_uid
    if owner not in (os.fstat(descriptor).st_uid, os.geteuid(), 0):
        raise error_with(errno.EPERM, f"Cannot open {path}: its journal {name} belongs to user {owner}, who owns "
                         "neither the file nor this process; only that user's loads and saves lay it back (remove "
                         "it where that user never saved into the file).")


def _still_named(name, journal):
    try:
        return same_file(os.stat(name, follow_symlinks=False), os.fstat(journal))
    except FileNotFoundError:
        return False


@contextlib.contextmanager
def _writable(path, descriptor, name):
    """The file of descriptor open for writing: descriptor, or the file opened anew through it."""
    if fcntl.fcntl(descriptor, fcntl.F_GETFL) & os.O_ACCMODE == os.O_RDWR:
        yield descriptor
        return
    try:
        own = Turns.open(f"/proc/self/fd/{descriptor}", os.O_RDWR)
    except OSError as error:
        raise _refused(path, name, error) from None
    try:
        yield own
    finally:
        Turns.close(own)


def _refused(path, name, cause):
    return error_with(getattr(cause, "errno", None) or errno.EACCES, f"Cannot open {path}: a save into it was cut "
                      f"short, and its journal {name} must be laid back by a process that may write the file first "
                      f"({cause.strerror or cause}).")

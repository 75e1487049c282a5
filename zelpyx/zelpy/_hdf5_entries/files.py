"""The HDF5 file of a load or a save: opened, locked as HDF5 locks it, and closed."""
import contextlib
import errno
import fcntl
import os

from zelpyx.zelpy._hdf5_entries.journal import open_journaled, recover
from zelpyx.zelpy._hdf5_entries.locks import held_here, holder_in_this_process, lock, open_error, same_file
from zelpyx.zelpy._hdf5_entries.turns import Turns


class FileToRead:
    """The HDF5 file at path locked for reading as HDF5 locks it, waited for while another
    process writes it (not where an h5py.File of this process holds it: h5py reads through
    that), a journal a killed save left laid back first. Tells whether the file changed."""

    def __init__(self, path):
        self.path = path
        try:
            self.descriptor, self.journal = open_journaled(path, os.O_RDONLY)
        except OSError as error:
            raise open_error(path, error)
        try:
            lock(self.descriptor, path, False)
            if os.path.lexists(self.journal):
                self._recover()
            self.before = self.status()
        except BaseException:
            self.close()
            raise

    def _recover(self):
        with contextlib.suppress(OSError):
            fcntl.flock(self.descriptor, fcntl.LOCK_UN)  # else the wait below would count it as this process's
        try:
            if lock(self.descriptor, self.path, True) is None:
                recover(self.path, self.descriptor, self.journal)
        finally:
            lock(self.descriptor, self.path, False)

    def status(self):
        """Which file is at path, its size and last change; None where there is none."""
        try:
            status = os.stat(self.path)
        except OSError:
            return None
        return status.st_dev, status.st_ino, status.st_size, status.st_mtime_ns, status.st_ctime_ns

    def unchanged(self):
        return self.status() == self.before

    def close(self):
        Turns.close(self.descriptor)


class FileToChange:
    """The HDF5 file at path, open for a save and locked as HDF5 locks a file it writes, waited
    for while another process holds it; refused where an h5py.File of this process holds it. A
    new file is made without a name and named once whole (else under its name, and removed
    unless named), so that a killed save leaves none."""

    def __init__(self, path):
        self.path, self.folder, self.new, self.named, self.journal = path, None, False, True, None
        with Turns.changing_lock:
            try:
                self.descriptor, self.journal = open_journaled(path, os.O_RDWR)
            except FileNotFoundError:
                self._make()
            except OSError as error:
                raise open_error(path, error)
        if not self.named:
            return  # no other process can open a file without a name
        try:
            holder = holder_in_this_process(self.descriptor)
            if holder is None:
                holder = lock(self.descriptor, path, True)
            if holder is not None:
                raise held_here(path, holder)
        except BaseException:
            self.close()
            raise

    def _make(self):
        self.new = True
        try:
            self.folder = os.open(os.path.dirname(self.path) or ".", os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
            try:
                self.descriptor = Turns.open(".", os.O_TMPFILE | os.O_RDWR, dir_fd=self.folder)
            except OSError as error:
                if error.errno not in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
                    raise
                self.descriptor = Turns.open(self.path, os.O_RDWR | os.O_CREAT | os.O_EXCL)
                os.close(self.folder)
                self.folder = None
        except OSError as error:
            if self.folder is not None:
                os.close(self.folder)
            raise open_error(self.path, error)
        self.named = self.folder is None

    def name(self):
        """Names a new file, once whole; False where another process gave that name to a file
        meanwhile (the save is made again, into it)."""
        if not self.named:
            try:
                os.link(f"/proc/self/fd/{self.descriptor}", os.path.basename(self.path), dst_dir_fd=self.folder,
                        follow_symlinks=True)
            except OSError as error:
                if isinstance(error, FileExistsError) and os.path.exists(self.path):
                    return False
                raise OSError(error.errno, error.strerror, self.path) from None  # a link to nothing: as h5py
        self.named, self.new = True, False
        return True

    def replaced(self):
        """Whether another file took the path while the save waited for this one's lock."""
        try:
            return self.named and not same_file(os.stat(self.path), os.fstat(self.descriptor))
        except FileNotFoundError:
            return True

    def close(self):
        try:
            with contextlib.suppress(OSError):  # renamed or removed meanwhile: no longer ours to remove
                if self.new and self.named and same_file(os.stat(self.path), os.fstat(self.descriptor)):
                    os.unlink(self.path)  # made under its name for a save that failed
        finally:
            Turns.close(self.descriptor)
            if self.folder is not None:
                os.close(self.folder)

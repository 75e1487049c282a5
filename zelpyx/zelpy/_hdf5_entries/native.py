"""What the entries need of the extension: its reads of entries, the file a save writes
through, and the laying back of a save's journal."""
import sys


def extension():
    """The extension module, looked up at each call: it imports this package."""
    return sys.modules["zelpyx.zelpy.zelpy"]


def journaled_file(descriptor, journal):
    """The file open as descriptor for h5py's file-object driver, each change within its
    old length kept first by the rollback journal open as journal (-1: none)."""
    return extension()._JournaledFile(descriptor, journal)


def lay_back(journal, descriptor):
    """Lays back into the file open as descriptor what the journal open as journal kept."""
    return extension()._lay_back(journal, descriptor)


def begins_as_journal(journal):
    """Whether the file open as journal begins as a rollback journal does."""
    return extension()._begins_as_journal(journal)

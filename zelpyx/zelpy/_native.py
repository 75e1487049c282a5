"""What the project readers and writer, the analog CSV, the calibration's XML and the HDF5
entries need of the extension's native code: reads of a file that stays unchanged, the
measured parse of a project document, the library's file replacement and the watch of the
archive a save copies from, the calibration's counts as the library sets them, the texts of
many floats, the image of an HDF5 entry, and the journaled file of an HDF5 save. Each is
looked up in the extension at each call: the extension imports the modules that use them."""
import sys
from importlib import import_module

_EXTENSION = "zelpyx.zelpy.zelpy"


def extension():
    """The extension module zelpyx.zelpy.zelpy, imported where it is not yet."""
    return sys.modules.get(_EXTENSION) or import_module(_EXTENSION)


def read_unchanged(path, read):
    """read(raw) of the file at path opened for reading, run again where the file changed
    meanwhile: the result or the exception of the run that saw it unchanged."""
    return extension()._read_unchanged(path, read)


def parse_limits(held):
    """The bounds of what libxml2 may take to parse a document of held bytes, measured in
    a `with` block."""
    return extension()._ParseLimits(held)


def document_reader(limits):
    """The reader that takes a document's bytes as they come, within limits, and refuses
    entities."""
    return extension()._DocumentReader(limits)


def tree_parse_bytes(root, document):
    """At least what libxml2 takes to parse the document lxml wrote of root; None where a
    walk of the tree does not tell."""
    return extension()._tree_parse_bytes(root, document)


def file_replacement(target):
    """The library's writer of target, whole or not at all."""
    return extension()._FileReplacement(target)


def source_watch():
    """The watch of the archive a save copies members from."""
    return extension()._SourceWatch()


def vro_counts(system_type):
    """The number of values of a VRO camera's first and second coefficient sets for its
    system type (0 to 2**32 - 1)."""
    return extension()._vro_counts(system_type)


def patch_counts(nx, ny):
    """The patch counts (nx, ny) as a spline takes them: a count that is not positive takes
    the other's."""
    return extension()._patch_counts(nx, ny)


def float_texts(values):
    """repr() of each of the floats values (a float64 array), as a list."""
    return extension()._float_texts(values)


def undecodable():
    """The message of a data-set file image that does not decode."""
    return extension()._UNDECODABLE


def read_entry_image(entry):
    """The bytes of an h5py dataset as a data-set file image, refused before they are read
    where they cannot be one."""
    return extension()._read_entry_image(entry)


def journaled_file(descriptor, journal):
    """The file open as descriptor for h5py's file-object driver, each change within its
    old length kept first by the rollback journal open as journal (-1: none)."""
    return extension()._JournaledFile(descriptor, journal)


def lay_back(journal, descriptor, path):
    """Lays back into the file at path, open as descriptor, what the journal open as journal
    kept; whether the journal is done with (laid back, or a journal that lays nothing back),
    not a file of another kind. A failure is an OSError naming path."""
    return extension()._lay_back(journal, descriptor, path)

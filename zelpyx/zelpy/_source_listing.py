"""What the series classes work out of names alone, without a file or the library: which
names a source lists and where, how a listed name is found again, the folder that files
without one are written back into, and the texts that describe a reader, a writer and a
source or name that gives nothing."""
import os

# Extensions of the files that a reader's source may name.
SOURCE_EXTENSIONS = (".q3d", ".q2d", ".h5", ".out")


def sorted_intersection(wanted, listed):
    """The names of listed that are in the set wanted, each once, sorted."""
    names = list(wanted.intersection(listed))
    names.sort()
    return names


def is_listed(reader, name):
    """Whether name is in the reader's dataset_list, as `in` says. The name after the last
    one found is looked at first, so a series asked for in list order is checked in
    constant time a name."""
    names = reader.dataset_list
    if type(names) is not list:
        return name in names
    position = reader.__dict__.get("_next_listed", 0)
    if not (position < len(names) and (names[position] is name or names[position] == name)):
        try:
            position = names.index(name)
        except ValueError:
            return False
    reader._next_listed = position + 1
    return True


def nothing_found(items):
    """What a reader's source named that gave no data: each item, and where it was looked for."""
    named = [f"{item!r} ({os.path.abspath(item)})" if isinstance(item, str) else repr(item) for item in items]
    return ("No directory, no file ending in " + ", ".join(SOURCE_EXTENSIONS) +
            " and no glob match of one at: " + ("; ".join(named) or "(an empty source)"))


def folder_of_files(reader):
    """The folder of a reader's data-set files where its out_directory does not give it:
    "" (the working directory) for files named without a folder, that of its one file for
    a one-file source; None where the reader has a folder or HDF5 file of its own, or
    lists no data-set file."""
    if reader.out_directory or reader.h5_file_path:
        return None
    if reader.out_directory == "":
        return ""
    names = getattr(reader, "dataset_list", None)
    if type(names) is list and len(names) == 1 and isinstance(names[0], str) and names[0].endswith(".out"):
        return os.path.dirname(names[0])
    return None


def source_text(reader):
    """What a reader's repr says after its class name: its source, where it has one, and
    how many data sets it lists. Attributes a reader lacks count as unset."""
    names = getattr(reader, "dataset_list", None)
    if not isinstance(names, list):
        names = []
    source = getattr(reader, "h5_file_path", None) or getattr(reader, "out_directory", None)
    if not source and len(names) == 1:
        source = names[0]
    count = f"{len(names)} data set{'' if len(names) == 1 else 's'}" if names else "no data sets"
    return (" " + repr(source) if source else "") + ": " + count


def destination_text(writer):
    """What a writer's repr says: where it writes, and the prefix of the names it writes
    into a folder (that of an HDF5 file is in the file's name)."""
    destination = getattr(writer, "output_dest", None)
    if destination is None:
        return "no destination"
    if getattr(writer, "dest_is_h5", False):
        return f"into the HDF5 file {destination!r}"
    prefix = getattr(writer, "output_prefix", None)
    return f"into the folder {destination!r}" + ("" if prefix is None else f", prefix {prefix!r}")


def no_index_reason(source_name):
    """Why a data set's name gives the writer no step index."""
    return (f"{source_name!r}: a name is read as a base, \"-\" or \"_\", the step index, \"_\" and a "
            "digit, without white space (run-0001_0.out), or as an HDF5 entry (results.h5:out:0001)")

"""What ZelDataSetReader, ZelDataSetWriter and ZelDataSetIO do with files: listing the
data sets of a directory, HDF5 file, project or glob pattern, loading them, and writing
them under names derived from their own.

Each function takes the extension module's names (ModuleNames) first: the modules and
classes it uses are looked up there when it runs. Arguments come converted: texts are
str, names free of NUL characters; the readers given to the listing functions were reset.
"""
from zelpyx.zelpy import _source_listing as listing
from zelpyx.zelpy._hdf5_entries.entries import has_member
from zelpyx.zelpy._hdf5_entries.files import FileToRead
from zelpyx.zelpy._hdf5_entries.turns import Turns as HDF5Turns

# A data-set name: the base name, a "-" or "_", the step index, "_" and one digit.
INDEXED_NAME = r"^([\S]+)[\-_]([0-9]+)_([0-9])"

# The private methods of the writer, as the class stores them.
_IS_HDF5 = "_ZelDataSetWriter__is_hdf5"
_UPDATE_H5_DESTINATION = "_ZelDataSetWriter__update_h5_destination"


# ---------------------------------------------------------------- reader

def list_source(names, reader, items):
    """Lists the data sets of a reader's source, given as its items (names or paths)."""
    os = names.os
    entries = []
    for item in items:
        if os.path.isfile(item):
            if os.path.splitext(item)[1] in listing.SOURCE_EXTENSIONS:
                entries.append(item)
        elif os.path.isdir(item):
            entries.append(item)
        else:
            entries.extend([match for match in names.glob.glob(item)
                            if os.path.splitext(match)[1] in listing.SOURCE_EXTENSIONS])
    if len(entries) == 1:
        _load_single_source(names, reader, os.path.abspath(entries[0]))
    elif entries:
        reader.out_directory = os.path.dirname(entries[0])
        reader.dataset_list = entries
        reader.dataset_list.sort()
    else:
        reader._reset()
        raise ValueError("Cannot find any valid files") from ValueError(listing.nothing_found(items))


def _load_single_source(names, reader, path):
    """Lists the data sets of the one source a reader was given: by kind of path."""
    os = names.os
    if os.path.isdir(path):
        reader.load_from_directory(path)
        return
    extension = os.path.splitext(path)[1]
    if extension in (".q3d", ".q2d"):
        reader.load_from_project(path)
    elif extension == ".h5":
        reader.load_from_hdf5(path)
    elif extension == ".out":
        reader.dataset_list.append(path)
    else:
        raise NameError("Unknown file type: " + path)


def reset_reader(reader):
    reader.out_directory = None
    reader.h5_file_path = None
    reader.dataset_list = []


def data_source(reader):
    """The HDF5 file or folder of the reader's data sets, its one data set, or None."""
    if reader.h5_file_path:
        return reader.h5_file_path
    if reader.out_directory:
        return reader.out_directory
    if len(reader.dataset_list) == 1:
        return reader.dataset_list[0]
    return None


def list_hdf5_file(names, reader, h5_file_name):
    """Lists the entries of the group "out" of an HDF5 file."""
    os = names.os
    with HDF5Turns():
        try:
            held = FileToRead(h5_file_name)  # waits while another process writes the file
            try:
                h5 = names.h5py.File(h5_file_name, "r")
            except BaseException:
                held.close()
                raise
        except Exception as error:
            reader._reset()
            raise NameError("Cannot open " + h5_file_name + ".") from error
        try:
            if not has_member(h5, "out"):
                reader._reset()
                raise ValueError(h5_file_name + " does not contain an 'out' group.")
            reader.h5_file_path = os.path.abspath(h5_file_name)
            for key in h5.get("out").keys():
                reader.dataset_list.append(reader.h5_file_path + ":out:" + key)
            reader.dataset_list.sort()
        finally:
            h5.close()
            held.close()


def list_directory(names, reader, directory):
    """Lists the .out files of a directory."""
    os = names.os
    if not os.path.exists(directory):
        reader._reset()
        raise NameError("Cannot find path '" + directory + "'.")
    reader.out_directory = os.path.abspath(directory)
    # os.path.join of the directory and each listed name, joined once.
    prefix = os.path.join(reader.out_directory, "")
    reader.dataset_list.extend([prefix + name for name in os.listdir(reader.out_directory)
                                if name.endswith(".out")])
    reader.dataset_list.sort()


def list_project(names, reader, project):
    """Lists the data files of a project found in its folder or in the HDF5 file it names."""
    os = names.os
    try:
        project_file = names.ProjectFile(project)
        project = os.path.abspath(project)
        data_files = project_file.get_data_files()
    except Exception as error:
        raise ValueError("Could not process " + project) from error
    if not data_files:
        return
    directory = os.path.dirname(project)
    if ".h5:out:" in data_files[0]:
        position = data_files[0].find(":out:")
        h5_path = os.path.abspath(os.path.join(directory, data_files[0][:position]))
        wanted = {h5_path + entry[position:] for entry in data_files}
        reader.load_from_hdf5(h5_path)
    else:
        wanted = {os.path.join(directory, entry) for entry in data_files}
        reader.load_from_directory(directory)
    reader.dataset_list = listing.sorted_intersection(wanted, reader.dataset_list)


def check_listed(reader, dataset_name):
    """ValueError where the reader does not list dataset_name."""
    if not listing.is_listed(reader, dataset_name):
        raise ValueError(dataset_name + " not in dataset")


def loaded_data_set(names, dataset_name):
    """A new ZelDataSet loaded from dataset_name."""
    data_set = names.ZelDataSet()
    data_set.load(dataset_name)
    return data_set


def data_set_at(reader, idx):
    """The data set at position idx of the reader's list; IndexError past its end."""
    if idx >= len(reader.dataset_list):
        raise IndexError()
    return reader.dataset(reader.dataset_list[idx])


def reader_repr(reader):
    return f"<{type(reader).__name__}{listing.source_text(reader)}>"


# ---------------------------------------------------------------- writer

def open_writer(writer, reader, output_dest, output_prefix):
    """Makes a new writer write into the reader's source, or else into output_dest."""
    writer._reset()
    if reader:
        writer.set_reader(reader)
    elif output_dest:
        writer.set_output(output_dest)
    writer.set_output_prefix(output_prefix)


def reset_writer(writer):
    writer.output_dest = None
    writer.output_prefix = None
    writer.dest_is_h5 = False


def prefix_h5_destination(names, writer):
    """Puts the prefix in front of the name of an HDF5 destination."""
    if writer.dest_is_h5 and writer.output_prefix is not None and writer.output_dest is not None:
        os = names.os
        writer.output_dest = os.path.join(os.path.dirname(writer.output_dest),
                                          f"{writer.output_prefix}_{os.path.basename(writer.output_dest)}")


def write_into_reader(writer, reader):
    """Makes the writer write into the reader's folder or HDF5 file."""
    if reader.out_directory:
        writer.output_dest = reader.out_directory
        writer.dest_is_h5 = False
    elif reader.h5_file_path:
        writer.output_dest = reader.h5_file_path
        writer.dest_is_h5 = True
        getattr(writer, _UPDATE_H5_DESTINATION)()
    else:
        raise AttributeError("ZelDatasetReader needs to be initialized")


def write_into(names, writer, output_dest):
    """Makes the writer write into an existing folder or an HDF5 file."""
    os = names.os
    if os.path.isdir(output_dest):
        writer.output_dest = os.path.abspath(output_dest)
        writer.dest_is_h5 = False
    elif os.path.splitext(output_dest)[1] == ".h5":
        writer.output_dest = os.path.abspath(output_dest)
        writer.dest_is_h5 = True
        getattr(writer, _UPDATE_H5_DESTINATION)()
    else:
        raise AttributeError("Only HDF5 files and directories can be used as output destination")


def set_prefix(writer, output_prefix):
    writer.output_prefix = output_prefix
    getattr(writer, _UPDATE_H5_DESTINATION)()


def output_name(names, writer, data):
    """The name under which the writer saves data: its destination and the base and step
    index of the data set's own name."""
    os = names.os
    source_name = data.file_name()
    if source_name is None:
        raise NameError("A filename is required")
    if writer.output_dest is None:
        raise NameError("An output destination should have been set by now")
    base = index = None
    entry = getattr(writer, _IS_HDF5)(source_name)
    if entry is not None:
        base = os.path.basename(os.path.splitext(entry[0])[0])
        index = entry[1]
    else:
        matches = names.re.findall(INDEXED_NAME, source_name)
        if len(matches) == 1 and len(matches[0]) == 3:
            base = os.path.basename(matches[0][0])
            index = matches[0][1]
    if index is None or base is None:
        raise NameError("Could not get index from name") from NameError(listing.no_index_reason(source_name))
    if writer.dest_is_h5:
        return writer.output_dest + ":out:" + index
    file_name = f"{base}-{index}_0.out"
    if writer.output_prefix is not None:
        file_name = f"{writer.output_prefix}_{file_name}"
    return os.path.join(writer.output_dest, file_name)


def save_as(data, name):
    """Saves data under name; OSError naming it (with the errno of the failure) otherwise."""
    try:
        data.save(name)
    except Exception as error:
        failure = OSError("Unable to save file: " + name)
        failure.errno = getattr(error, "errno", None)
        raise failure from error
    return name


def writer_repr(writer):
    return f"<{type(writer).__name__}: {listing.destination_text(writer)}>"


# ---------------------------------------------------------------- reader and writer

def open_io(names, io, source):
    """Pairs a reader of source with a writer back into it."""
    io.dataset_reader = names.ZelDataSetReader(source)
    io.dataset_writer = writer_back_into(names, io.dataset_reader)


def writer_back_into(names, reader):
    """The writer of ZelDataSetIO: ZelDataSetWriter(reader=reader), which writes into the
    reader's folder or HDF5 file; where the reader names no folder, its data sets being
    files in the working directory (out_directory "") or one file (its name listed alone),
    a writer into that folder."""
    folder = listing.folder_of_files(reader)
    if folder is None:
        return names.ZelDataSetWriter(reader=reader)
    writer = names.ZelDataSetWriter()
    writer.output_dest = names.os.path.abspath(folder)
    return writer


def io_data_set_at(io, idx):
    """The data set at position idx of what the IO's reader lists; IndexError past its end."""
    names = io.dataset_reader.get_dataset_list()
    if idx >= len(names):
        raise IndexError()
    return io.dataset_reader.dataset(names[idx])


def io_repr(io):
    reader = getattr(io, "dataset_reader", None)
    writer = getattr(io, "dataset_writer", None)
    source = listing.source_text(reader) if reader is not None else ": no reader"
    destination = listing.destination_text(writer) if writer is not None else "no writer"
    return f"<{type(io).__name__}{source}; {destination}>"

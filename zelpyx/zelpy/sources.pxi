# Data-set sources and outputs: listing and loading the data sets of a directory,
# HDF5 file, project or glob pattern, and writing them under names derived from their
# own. The classes convert their arguments; what they do is in _data_set_sources.py,
# what needs names alone in _source_listing.py.
from zelpyx.zelpy import _data_set_sources as _sources


cdef list _source_items(source):
    """The items of a reader's source (a name, or an iterable of names), each os.PathLike
    as its os.fspath, names holding NUL refused."""
    source = _os_path(source)
    if isinstance(source, str):
        source = [source]
    return [_checked_file_name(_os_path(item)) for item in source]


class ZelDataSetReader:
    """Holds a set of ZelDataSet from a source.

    Supported sources are directories with out files, HDF5 files, project files and glob
    patterns. For a project file, the source becomes the directory or HDF5 file holding
    its data. The class is iterable over all the datasets in the source.
    """
    out_directory: str | None
    h5_file_path: str | None
    dataset_list: list[str]

    def __init__(self, source):
        """Initializes the instance from a supported source.

        Args:
            source: A directory, an HDF5 file, a project file, an out file, a glob pattern,
                or a list or tuple of these; each a str or an os.PathLike.
        """
        self._reset()
        _sources.list_source(_names, self, _source_items(source))

    def __getitem__(self, idx: int) -> ZelDataSet:
        return _sources.data_set_at(self, idx)

    def _reset(self):
        _sources.reset_reader(self)

    def get_data_source(self) -> str | None:
        """Returns the dataset source.

        The HDF5 file or the directory of the datasets, or the one data file when the
        source is a single file; None otherwise.
        """
        return _sources.data_source(self)

    def get_dataset_list(self) -> list:
        """Returns the list of all dataset in the source."""
        return self.dataset_list

    def load_from_hdf5(self, h5_file_name: str | os.PathLike[str]) -> None:
        """Loads all available dataset in an HDF5 file.

        Args:
            h5_file_name: The HDF5 file whose group 'out' holds the datasets.
        """
        h5_file_name = _path_text(h5_file_name, "h5_file_name", False)
        self._reset()
        _checked_file_name(h5_file_name)
        _sources.list_hdf5_file(_names, self, h5_file_name)

    def load_from_directory(self, directory: str | os.PathLike[str]) -> None:
        """Loads all available dataset in a directory.

        Args:
            directory: The directory whose .out files are listed.
        """
        directory = _path_text(directory, "directory", False)
        self._reset()
        _checked_file_name(directory)
        _sources.list_directory(_names, self, directory)

    def load_from_project(self, project: str | os.PathLike[str]) -> None:
        """Loads all available dataset in a project.

        The datasets are the project's data files found in the project's directory or in
        the HDF5 file that the project names.

        Args:
            project: The project file.
        """
        project = _path_text(project, "project", False)
        self._reset()
        _checked_file_name(project)
        _sources.list_project(_names, self, project)

    def dataset(self, dataset_name: str | os.PathLike[str]) -> ZelDataSet:
        """Returns the ZelDataSet with the specified name.

        Args:
            dataset_name: A name of the list that get_dataset_list returns.
        """
        dataset_name = _path_text(dataset_name, "dataset_name", False)
        _sources.check_listed(self, dataset_name)
        _checked_file_name(dataset_name)
        return _sources.loaded_data_set(_names, dataset_name)

    def __repr__(self):
        return _sources.reader_repr(self)


class ZelDataSetWriter:
    """Writes ZelDataSet to a specified output.

    The output directory or HDF5 file set here applies to every ZelDataSet saved
    through this class.
    """
    output_dest: str | None
    output_prefix: str | None
    dest_is_h5: bool = False

    def __init__(self, reader=None, output_dest: str | os.PathLike[str] | None = None,
                 output_prefix: str | None = None):
        """Initializes the instance to a supported output.

        Args:
            reader: A ZelDataSetReader whose source becomes the output; output_dest is then ignored.
            output_dest: An output directory or HDF5 file.
            output_prefix: A prefix for the names of the saved datasets.
        """
        _sources.open_writer(self, reader, _path_text(output_dest, "output_dest"), output_prefix)

    def __is_hdf5(self, file_name: str):
        return _split_hdf5_entry(file_name)

    def __update_h5_destination(self):
        _sources.prefix_h5_destination(_names, self)

    def _reset(self) -> None:
        """Resets the state of the writer"""
        _sources.reset_writer(self)

    def set_reader(self, reader) -> None:
        """Sets a ZelDataSetReader.

        The ZelDataSetWriter will overwrite the data in the reader.
        """
        _sources.write_into_reader(self, reader)

    def set_output(self, output_dest: str | os.PathLike[str]) -> None:
        """Sets the output destination.

        Args:
            output_dest: An existing directory, or an HDF5 file (.h5) that is created when
                the first dataset is saved.
        """
        output_dest = _path_text(output_dest, "output_dest", False)
        _checked_file_name(output_dest)
        _sources.write_into(_names, self, output_dest)

    def set_output_prefix(self, output_prefix: str | None) -> None:
        """Sets a string to be used as prefix when saving data

        For an HDF5 destination the prefix goes in front of the HDF5 file's name at once;
        for a directory, in front of each saved file's name.
        """
        _sources.set_prefix(self, output_prefix)

    def save(self, data: ZelDataSet) -> str:
        """Saves a ZelDataSet

        The output name is derived from the dataset's file name (base-index_0.out, or the
        entry 'index' of an HDF5 destination).

        Returns:
            The name under which the dataset was saved.
        """
        output_name = _sources.output_name(_names, self, data)
        _checked_file_name(output_name)
        return _sources.save_as(data, output_name)

    def __repr__(self):
        return _sources.writer_repr(self)


class ZelDataSetIO:
    """Holds a pair of a ZelDataSetReader and a ZelDataSetWriter.

    By default, the writer overwrites the data in the reader's source.
    """
    dataset_reader: ZelDataSetReader
    dataset_writer: ZelDataSetWriter

    def __init__(self, source):
        """Initializes the instance from a supported source.

        Args:
            source: Any source that ZelDataSetReader accepts (str or os.PathLike names).
        """
        _sources.open_io(_names, self, source)

    def __getitem__(self, idx: int) -> ZelDataSet:
        return _sources.io_data_set_at(self, idx)

    def _reset(self) -> None:
        """Resets the state of the reader and writer."""
        self.dataset_reader._reset()
        self.dataset_writer._reset()

    def set_reader(self, reader):
        self.dataset_reader = reader
        self.dataset_writer = _sources.writer_back_into(_names, reader)

    def get_data_source(self) -> str | None:
        """Returns the data source."""
        return self.dataset_reader.get_data_source()

    def get_dataset_list(self) -> list:
        """Returns the list of all dataset in the source."""
        return self.dataset_reader.get_dataset_list()

    def load_from_hdf5(self, h5_file_name: str | os.PathLike[str]) -> None:
        """Loads all available dataset in an HDF5 file."""
        self.dataset_reader.load_from_hdf5(_path_text(h5_file_name, "h5_file_name", False))

    def load_from_directory(self, directory: str | os.PathLike[str]) -> None:
        """Loads all available dataset in a directory."""
        self.dataset_reader.load_from_directory(_path_text(directory, "directory", False))

    def load_from_project(self, project: str | os.PathLike[str]) -> None:
        """Loads all available dataset in a project."""
        self.dataset_reader.load_from_project(_path_text(project, "project", False))

    def dataset(self, dataset_id: str | os.PathLike[str]) -> ZelDataSet:
        """Returns the ZelDataSet with the specified name."""
        return self.dataset_reader.dataset(_path_text(dataset_id, "dataset_id", False))

    def set_output(self, output_dest: str | os.PathLike[str]) -> None:
        """Sets the output destination."""
        self.dataset_writer.set_output(_path_text(output_dest, "output_dest", False))

    def set_output_prefix(self, output_prefix: str) -> None:
        """Sets a string to be used as prefix when saving data"""
        self.dataset_writer.set_output_prefix(output_prefix)

    def save(self, data: ZelDataSet) -> str | None:
        """Saves a ZelDataSet"""
        return self.dataset_writer.save(data)

    def __repr__(self):
        return _sources.io_repr(self)

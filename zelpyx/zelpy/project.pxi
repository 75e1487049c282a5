# Project files: ".q3d" zip archives whose member "project.xml" holds the project
# document (image lists, start points, AOI polygon masks, the analog-data reference),
# and the AOI polygons stored in them. Here are the classes as Python sees them and the
# conversions of their arguments; what their methods do is _project_file's.
import zelpyx.zelpy._project_file as _project_file
from zelpyx.zelpy._project_tree import check_initialized as _check_initialized
from zelpyx.zelpy._project_turns import one_at_a_time as _one_at_a_time


cdef str _counted(values, str noun, int per_item):
    """"n nouns" for a sized value of n·per_item entries; the type's name otherwise."""
    if not isinstance(values, (list, tuple)):
        return f"{noun}s of {_type_name(values)}"
    count = len(values) // per_item
    return f"{count} {noun}{'' if count == 1 else 's'}"


cdef object _plain_number(value):
    """A real number as the Python int or float whose str() float() reads back."""
    if isinstance(value, (int, float)):
        return value
    return int(value) if isinstance(value, _Integral) else float(value)


cdef list _check_pair(values, str name):
    """The two numbers of a pair: a list, tuple, 1-D numpy array or other sequence."""
    wrong = name + " must be a tuple or list of size 2"
    return [_plain_number(value)
            for value in _real_items(values, 2, name, wrong, wrong, name + " coordinates must be numbers")]


cdef list _file_names(names, str parameter):
    """The entries of a file-name list (any sequence but a str), os.PathLike ones as text;
    lxml judges the others."""
    items = _name_items(names)
    if items is None:
        raise _refused_list(parameter, names)
    return [_os_path(name) for name in items]


# ---------------------------------------------------------------------------------------

class AOIPolygon:
    """Implements a polygon with cutouts used to define AOIs.

    This class is used to define an AOI polygon that can include holes. It also defines the subset and step
    sizes used during correlation.
    """
    outline: list[float] | None
    cutouts: list[list[float]]
    subset_size: int
    step_size: int

    def __init__(self, outline: list[float] | None = None):
        """Initializes the instance using a list of points that specify the outline.

        Args:
            outline: The outline as a flat list of coordinates x0, y0, x1, y1, ...
        """
        _project_file.init_polygon(self, outline)

    def __repr__(self):
        # The attributes are public: whatever a caller stored in them is shown, never refused.
        outline = getattr(self, "outline", None)
        cutouts = getattr(self, "cutouts", None)
        shape = "no outline" if outline is None else _counted(outline, "point", 2)
        holes = "no cutouts" if cutouts is None else _counted(cutouts, "cutout", 1)
        return (f"<{type(self).__name__}: {shape}, {holes}, subset size {getattr(self, 'subset_size', None)!r}, "
                f"step size {getattr(self, 'step_size', None)!r}>")

    def set_outline(self, outline: list[float]) -> None:
        """Sets the polygon outline.

        Args:
            outline: A flat list of coordinates x0, y0, x1, y1, ...
        """
        _project_file.set_outline(self, outline)

    def set_cutouts(self, cutouts: list) -> None:
        """Sets the polygon cutouts.

        Args:
            cutouts: A list of cutouts, each a flat list of coordinates like the outline.
        """
        _project_file.set_cutouts(self, cutouts)

    def add_cutout(self, cutout: list[float]) -> None:
        """Adds a cutout to the polygon.

        Args:
            cutout: A flat list of coordinates x0, y0, x1, y1, ...
        """
        _project_file.add_cutout(self, cutout)

    def set_subset_size(self, subset_size: int) -> None:
        """Sets the subset size for the AOI.

        Args:
            subset_size: An odd number from 9 to 151.
        """
        _project_file.set_subset_size(self, subset_size)

    def set_step_size(self, step_size: int) -> None:
        """Sets the step size for the AOI.

        Args:
            step_size: A number from 1 to 30.
        """
        _project_file.set_step_size(self, step_size)


class ProjectFile:
    """Implements reading and writing some basic components of a Zel-3D project."""
    root: etree._Element | None
    project_file: str | None
    startpoint_list: list[str] | None

    @_one_at_a_time
    def __init__(self, source: str | os.PathLike[str] | None = None):
        """Opens the project source when it exists, creates it in memory otherwise.

        Args:
            source: The project file (.q3d), or None for an empty object.
        """
        _project_file.init_project(_names, self, _path_text(source, "source"))

    @_one_at_a_time
    def reset(self) -> None:
        """Drops the project: the object becomes empty."""
        _project_file.reset(self)

    @_one_at_a_time
    def is_empty(self) -> bool:
        """Returns True when no project is loaded or created."""
        return self.root is None

    def __repr__(self):
        return _project_file.project_text(self)

    @_one_at_a_time
    def create_project_file(self, file_name: str | os.PathLike[str],
                            project_directory: str | os.PathLike[str] | None = None) -> None:
        """Creates a new project in memory; save_project writes it.

        Args:
            file_name: The project file name; .q3d is added when it has no extension.
            project_directory: The directory of the project's images; by default the directory
                of file_name.
        """
        file_name = _path_text(file_name, "file_name", False)
        project_directory = _path_text(project_directory, "project_directory")
        _project_file.create_project_file(_names, self, file_name, project_directory)

    @_one_at_a_time
    def set_project_file_name(self, file_name: str | os.PathLike[str]) -> None:
        """Sets the project file name that save_project writes by default.

        Args:
            file_name: The name; .q3d is added when it has no extension.
        """
        _project_file.set_project_file_name(_names, self, _path_text(file_name, "file_name", False))

    @_one_at_a_time
    def load(self, source: str | os.PathLike[str]) -> None:
        """Loads a project file.

        Args:
            source: The project file (.q3d).
        """
        _project_file.load(_names, self, _path_text(source, "source", False))

    @_one_at_a_time
    def save_project(self, file_name: str | os.PathLike[str] | None = None) -> None:
        """Saves the project.

        The other members of the archive the project was loaded from are kept, whatever the
        name written; a new project keeps those of a project file already at that name.
        A save to the project file makes it the archive the project comes from, unless it
        went into a FIFO or device.

        A document too large to load again is refused with a ValueError before anything is
        written.

        Args:
            file_name: The file to write (.q3d is added when missing); by default the project file.
        """
        _project_file.save_project(_names, self, _path_text(file_name, "file_name"))

    @_one_at_a_time
    def get_data_files(self) -> list[str]:
        """Returns the list of data files."""
        return _project_file.get_entries(self, "./datafile")

    @_one_at_a_time
    def set_data_files(self, data_files: Sequence[str | os.PathLike[str]]) -> None:
        """Replaces the list of data files.

        Args:
            data_files: The data file names.
        """
        _project_file.set_entries(_names, self, "datafile", _file_names(data_files, "data_files"))

    @_one_at_a_time
    def get_deformed_images(self) -> list[str]:
        """Returns the list of deformed images."""
        return _project_file.get_entries(self, "./deformed")

    @_one_at_a_time
    def set_deformed_images(self, deformed_images: Sequence[str | os.PathLike[str]]) -> None:
        """Replaces the list of deformed images.

        Args:
            deformed_images: The deformed image names.
        """
        _project_file.set_entries(_names, self, "deformed", _file_names(deformed_images, "deformed_images"))

    @_one_at_a_time
    def get_reference_image(self) -> str | None:
        """Returns the reference image, or None when the project has none."""
        return _project_file.get_reference_image(self)

    @_one_at_a_time
    def set_reference_image(self, reference_image: str | os.PathLike[str]) -> None:
        """Sets the reference image.

        Args:
            reference_image: The reference image name.
        """
        reference_image = _path_text(reference_image, "reference_image", False)
        _project_file.set_reference_image(_names, self, reference_image)

    @_one_at_a_time
    def get_project_calibration(self) -> ProjectCalibration:
        """Returns the project calibration."""
        return _project_file.get_project_calibration(_names, self)

    @_one_at_a_time
    def set_project_calibration(self, project_calibration: ProjectCalibration) -> None:
        """Sets the project calibration.

        The document in memory changes; save_project writes it.

        Args:
            project_calibration: The project calibration as a ProjectCalibration object.
        """
        _project_file.set_project_calibration(self, project_calibration)

    @_one_at_a_time
    def get_startpoints(self) -> list[str]:
        """Returns the list of startpoints."""
        return _project_file.get_startpoints(self)

    @_one_at_a_time
    def add_startpoint(self) -> str:
        """Adds a new startpoint.

        The name is kept in the startpoint list; it reaches the project with its first guess.

        Returns:
            The new startpoint's name.
        """
        return _project_file.add_startpoint(self)

    @_one_at_a_time
    def set_startpoint_guess(self, start_point: str, image_name: str | os.PathLike[str],
                             position: tuple[float, float] | list[float, float],
                             du: tuple[float, float] | list[float, float],
                             dv: tuple[float, float] | list[float, float]) -> None:
        """Sets a startpoint guess for the image

        Args:
            start_point: The startpoint's name, from get_startpoints or add_startpoint.
            image_name: The image the guess is for.
            position: The position in the image (x, y).
            du: The u derivatives (du/dx, du/dy).
            dv: The v derivatives (dv/dx, dv/dy).

        The pairs may be lists, tuples or other sequences of two numbers, such as 1-D numpy arrays.
        """
        image_name = _path_text(image_name, "image_name", False)
        _check_initialized(self)
        _project_file.set_startpoint_guess(_names, self, start_point, image_name, _check_pair(position, "position"),
                                           _check_pair(du, "du"), _check_pair(dv, "dv"))

    @_one_at_a_time
    def get_aoi_polygon_masks(self) -> list[AOIPolygon]:
        """Returns the list of AOIPolygon masks.

        Returns:
            One AOIPolygon per stored polygon, of every mask, in document order.
        """
        return _project_file.get_aoi_polygon_masks(_names, self)

    @_one_at_a_time
    def set_aoi_polygon_masks(self, masks: list[AOIPolygon], width: int, height: int) -> None:
        """Sets the AOIPolygon masks

        Adds one polygon mask of the reference image holding the masks; polygons without an
        outline are left out.

        Args:
            masks: The AOIPolygon masks.
            width: The image width.
            height: The image height.
        """
        _project_file.set_aoi_polygon_masks(_names, self, masks, width, height)

    @_one_at_a_time
    def get_analog_data_csv(self) -> dict | None:
        """Returns the analog data csv as a dictionary.

        The dictionary has a key 'header' that contains the csv header and then a key for each element
        in the header.
        """
        return _project_file.get_analog_data_csv(_names, self)

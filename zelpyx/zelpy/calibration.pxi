# ProjectCalibration: the stereo calibration of a project (an orvex::Calibration3D), built
# from and written as the values of the project document's "calibration" subtree, which
# _calibration_xml reads and writes, and the camera, projection, ray and triangulation
# queries on it.
#
# The object owns its calibration through a unique_ptr. A read releases the held
# calibration and installs a new one once the whole subtree has been read, so a failed
# read leaves the object without one; the writer takes its values from a copy of the
# calibration, and the queries convert their arguments before they touch the calibration.
from libc.math cimport isnan
from libc.stdint cimport int64_t
from libcpp.memory cimport unique_ptr
cimport zelpyx.zelpy.calibration as calib
import zelpyx.zelpy._calibration_xml as _calibration_xml

cdef extern from *:
    """
    // Camera records go in and out of a calibration by value: orvex::Camera has no
    // default constructor, so the binding never holds one.
    inline orvex::CameraData zelpy_camera_data(const orvex::Calibration3D& calibration, int id) {
        return calibration.camera(id).getRawData();
    }
    inline void zelpy_set_camera(orvex::Calibration3D& calibration, int id, const orvex::CameraData& record,
                                 const orvex::RigidTransform& orientation) {
        calibration.setCamera(id, orvex::Camera(record), orientation);
    }
    inline void zelpy_camera_ray(const orvex::Calibration3D& calibration, int id, const orvex::Vector2& pixel,
                                 orvex::Vector3& origin, orvex::Vector3& direction) {
        calibration.camera(id).ray(pixel, origin, direction);
    }
    """
    calib.CameraData zelpy_camera_data(calib.Calibration3D&, int) except +
    void zelpy_set_camera(calib.Calibration3D&, int, const calib.CameraData&, const core.RigidTransform&) except +
    void zelpy_camera_ray(calib.Calibration3D&, int, const core.Vector2&, core.Vector3&, core.Vector3&) except +

_NO_POSITION = "Expected array or tuple."


# ---------------------------------------------------------------------------------------
# The subtree's values (_calibration_xml) into a new calibration.

def _vro_counts(unsigned int system_type):
    cdef calib.VROSystemType cs = <calib.VROSystemType>system_type
    return calib.vroFirstSetCount(cs), calib.vroSecondSetCount(cs)


def _patch_counts(int nx, int ny):
    core.BSpline2.normalisePatchCounts(nx, ny)
    return nx, ny


cdef void _set_camera(calib.Calibration3D& calibration, camera) except *:
    # A fresh record for every camera: no coefficient carries over from another one.
    cdef calib.CameraData record
    cdef int k, first, second
    values = camera.distortion
    record.type = calib.CameraType.Pinhole if camera.pinhole else calib.CameraType.VRO
    record.cx, record.cy, record.fx, record.fy, record.skew = camera.intrinsics
    if camera.pinhole:
        record.numRadial, record.numTangential, record.numPrismatic = camera.counts
        for k in range(3):
            record.radial[k] = values[k]
        for k in range(4):
            record.tangential[k], record.prismatic[k] = values[3 + k], values[7 + k]
    else:
        record.csType = <calib.VROSystemType><unsigned int>camera.counts[0]
        first = calib.vroFirstSetCount(record.csType)
        second = calib.vroSecondSetCount(record.csType)
        for k in range(first):
            record.vroFirst[k] = values[k]
        for k in range(second):
            record.vroSecond[k] = values[first + k]
    o = camera.orientation
    zelpy_set_camera(calibration, camera.id, record, core.RigidTransform(
        core.Rotation(o[0], o[1], o[2], _DEGREES), core.Vector3(o[3], o[4], o[5])))


cdef void _fill_coefficients(core.Spline2& spline, values) except *:
    cdef core.Array2[double]* array = &spline.coefficients()
    if <int64_t>array.rows() * array.cols() != len(values):
        raise ValueError("Could not read horizontal spline coefficients.")
    cdef double* coefficients = array.data()
    cdef Py_ssize_t k
    for k in range(len(values)):
        coefficients[k] = values[k]


cdef core.SplineTransform _spline_transform(spline) except *:
    cdef core.SplineTransform transform
    if spline is not None:
        x0, y0, x1, y1 = spline.domain
        transform = core.SplineTransform(3, core.Rect(x0, y0, x1, y1), spline.nx, spline.ny)
        _fill_coefficients(transform.splineX(), spline.u)
        _fill_coefficients(transform.splineY(), spline.v)
    return transform


cdef void _fill_calibration(calib.Calibration3D& calibration, values) except *:
    for camera in values.cameras:
        _set_camera(calibration, camera)
    for camera_id, m in values.magnifications:
        calibration.setMagnification(camera_id, core.Vector3(m[0], m[1], m[2]))
    for camera_id, error in values.residual_errors:
        calibration.setResidualError(camera_id, error)
    slots = values.mappings
    if slots is not None:
        calibration.setInverseMapping0(_spline_transform(slots[0]), _spline_transform(slots[1]))
        calibration.setInverseMapping1(_spline_transform(slots[2]), _spline_transform(slots[3]))


# ---------------------------------------------------------------------------------------
# A calibration's values, for _calibration_xml to write.

def _float_texts(const double[::1] values):
    """repr() of each value: the texts of large inverse mappings, made natively."""
    cdef string text
    cdef Py_ssize_t k
    for k in range(values.shape[0]):
        text.push_back(b" ")
        core.appendShortest(text, values[k])
    return text.decode("ascii").split()


cdef object _camera_values(calib.Calibration3D& calibration, int camera_id):
    """The camera's values, or None for a camera that is not set."""
    cdef calib.CameraData record = zelpy_camera_data(calibration, camera_id)
    if isnan(record.cx) or isnan(record.cy) or isnan(record.fx) or isnan(record.fy):
        return None
    cdef int first, second
    if record.type == calib.CameraType.Pinhole:
        counts = (record.numRadial, record.numTangential, record.numPrismatic)
        values = [record.radial[k] for k in range(3)] + [record.tangential[k] for k in range(4)] + \
            [record.prismatic[k] for k in range(4)]
    else:
        counts = (<unsigned int>record.csType,)
        first = 0 if record.vroFirstOmitted else calib.vroFirstSetCount(record.csType)
        second = 0 if record.vroSecondOmitted else calib.vroSecondSetCount(record.csType)
        values = [record.vroFirst[k] for k in range(first)] + [record.vroSecond[k] for k in range(second)]
    cdef core.RigidTransform orientation = calibration.orientation(camera_id)
    cdef core.Vector3 angles, translation
    orientation_values = None
    if not orientation.isNull():
        angles = orientation.rotation().cardanBryant(_DEGREES)
        translation = orientation.translation()
        orientation_values = [angles.x, angles.y, angles.z, translation.x, translation.y, translation.z]
    return _calibration_xml.Camera(camera_id, record.type == calib.CameraType.Pinhole,
                                   [record.cx, record.cy, record.fx, record.fy, record.skew], counts, values,
                                   orientation_values)


cdef object _coefficients(core.Spline2& spline):
    cdef core.Array2[double]* array = &spline.coefficients()
    cdef Py_ssize_t count = <Py_ssize_t>array.rows() * array.cols()
    return np.array(<double[:count]>array.data()) if count else np.empty(0)


cdef object _spline_values(core.SplineTransform& transform):
    """A transform's values, or None for a null one: counts and domain are the x spline's."""
    if transform.isNull():
        return None
    cdef core.Spline2* x = &transform.splineX()
    cdef core.Rect domain = x.domain()
    return _calibration_xml.Spline(x.nx(), x.ny(), (domain.x0, domain.y0, domain.x1, domain.y1),
                                   _coefficients(transform.splineX()), _coefficients(transform.splineY()))


cdef object _calibration_values(calib.Calibration3D& calibration):
    values = _calibration_xml.Calibration()
    for camera_id in [0, 1] + list(calibration.externalCameraIds()):
        camera = _camera_values(calibration, camera_id)
        if camera is not None:
            values.cameras.append(camera)
    cdef core.Vector3 m
    for camera_id in calibration.magnificationKeys():
        m = calibration.magnification(camera_id)
        values.magnifications.append((camera_id, (m.x, m.y, m.z)))
    values.residual_errors = [(camera_id, <double>calibration.residualError(camera_id))
                              for camera_id in calibration.residualKeys()]
    cdef core.SplineTransform forward, reverse
    calibration.getInverseMapping0(forward, reverse)
    values.mappings = [_spline_values(forward), _spline_values(reverse)]
    calibration.getInverseMapping1(forward, reverse)
    values.mappings += [_spline_values(forward), _spline_values(reverse)]
    return values


# ---------------------------------------------------------------------------------------
# Query arguments.

cdef _check_camera_id(int camera_id):
    if camera_id != 0 and camera_id != 1:
        raise ValueError("camera_id should be either 0 or 1.")


cdef list _position_items(object position, Py_ssize_t size, str parameter):
    """The items of a position: a list, tuple, 1-D numpy array or other sequence of size
    items, converted to doubles by the caller."""
    return _real_items(position, size, parameter, _NO_POSITION, f"Position size should be {size}.", None)


cdef object _pair(const core.Vector2& p, bint as_list):
    return [p.x, p.y] if as_list else (p.x, p.y)


cdef object _triple(const core.Vector3& p, bint as_list):
    return [p.x, p.y, p.z] if as_list else (p.x, p.y, p.z)


cdef object _distortion(ProjectCalibration calibration, int camera_id, int kind):
    """Coefficients 0 radial, 1 tangential, 2 prismatic of a pinhole camera, as many as it uses."""
    calibration._ProjectCalibration__check_thisptr()
    _check_camera_id(camera_id)
    cdef calib.CameraData record = zelpy_camera_data(calibration._calibration()[0], camera_id)
    if record.type != calib.CameraType.Pinhole:
        raise AttributeError("This is only valid for pinhole camera models.")
    cdef const double* coefficients = record.radial
    cdef int count = min(record.numRadial, 3)
    if kind == 1:
        coefficients = record.tangential
        count = min(record.numTangential, 4)
    elif kind == 2:
        coefficients = record.prismatic
        count = min(record.numPrismatic, 4)
    count = max(count, 0)
    result = np.zeros(count)
    for k in range(count):
        result[k] = coefficients[k]
    return result


cdef class ProjectCalibration:
    """Holds a Zel-3D project's calibration data."""
    cdef unique_ptr[calib.Calibration3D] thisptr
    # The project file the calibration was read from by the constructor, or None.
    cdef object _project

    __signature__ = _ConstructorSignature(("project", None))

    def __cinit__(self, project=None):
        project = _os_path(project)
        if project is None:
            return
        if not os.path.exists(project):
            raise FileNotFoundError("Cannot find {}.".format(project))
        if not project.endswith(".q3d"):
            raise ValueError("{} is not a valid Zel3D project file.".format(project))
        try:
            self.read_calibration(_project_reader.read_project_archive(_names, project))
        except Exception as error:
            self.thisptr.reset()
            raise ValueError("Could not process {}".format(project)) from error
        self._project = project

    def __repr__(self):
        name = type(self).__name__
        if self._project is not None:
            name += " " + repr(self._project)
        if self.thisptr.get() == NULL:
            return f"<{name}: empty>"
        cdef vector[int] external = self.thisptr.get().externalCameraIds()
        if external.empty():
            return f"<{name}: stereo cameras 0, 1>"
        return f"<{name}: stereo cameras 0, 1; external cameras {_listed([str(i) for i in sorted(external)], 6)}>"

    cdef calib.Calibration3D* _calibration(self) except NULL:
        """The calibration held; the check above may be replaced by a subclass, so it is
        made again here."""
        if self.thisptr.get() == NULL:
            raise ValueError(_missing_object_message(self))
        return self.thisptr.get()

    def __check_thisptr(self):
        if self.thisptr.get() == NULL:
            raise ValueError(_missing_object_message(self))

    def read_calibration(self, project_file) -> None:
        """Reads the project calibration from an xml etree object 

        Args:
            project_file: The project file as an xml.etree.Element
        """
        _calibration_xml.check_element(_names, project_file)
        cdef unique_ptr[calib.Calibration3D] calibration
        calibration.reset(new calib.Calibration3D())
        self._project = None
        # The held calibration goes now, whatever the read's outcome. The new one stays
        # local until it is complete: Python code that runs during the read (the
        # element's own methods) may read into this object again or release it.
        self.thisptr.reset()
        try:
            _fill_calibration(calibration.get()[0], _calibration_xml.read_subtree(project_file))
        except Exception as error:
            raise ValueError("Could not process project file") from error
        self.thisptr.swap(calibration)

    def write_calibration(self, project_file) -> None:
        """Writes the project calibration to an xml etree object.

        Args:
            project_file: The project file as an xml.etree Element
        """
        self.__check_thisptr()
        _calibration_xml.check_element(_names, project_file)
        # The values are taken from a copy: Python code that runs meanwhile (a finalizer,
        # another thread) may read into this object again, which releases the calibration held.
        cdef calib.Calibration3D held = self._calibration()[0]
        _calibration_xml.write_subtree(_names, project_file, _calibration_values(held))

    def triangulate(self, position_left, position_right) -> tuple[double, double, double] | list[double] | None:
        """Triangulates a 3D point from its image coordinates

        Args:
            position_left: The pixel position (x, y) in camera 0: a list, tuple or other sequence of
                2 numbers, such as a 1-D numpy array.
            position_right: The pixel position (x, y) in camera 1, in the same forms.

        Returns:
            The world point (x, y, z), a list for a list position_left and a tuple for any
            other, or None when the point cannot be triangulated or lies behind either camera.
        """
        self.__check_thisptr()
        # Both kinds are tested before both sizes.
        for position, name in ((position_left, "position_left"), (position_right, "position_right")):
            if not _is_sequence(position):
                _position_items(position, 2, name)
        cdef list left_items = _position_items(position_left, 2, "position_left")
        cdef list right_items = _position_items(position_right, 2, "position_right")
        cdef core.Vector2 left = core.Vector2(left_items[0], left_items[1])
        cdef core.Vector2 right = core.Vector2(right_items[0], right_items[1])
        cdef core.Vector3 world
        if not self._calibration().triangulate(world, left, right):
            return None
        return _triple(world, isinstance(position_left, list))

    def project(self, world_position) -> tuple[tuple[double, double], tuple[double, double]] | list[list[double]] | None:
        """Computes the projection of a 3D point into the camera coordinate systems

        Args:
            world_position: The world point (x, y, z): a list, tuple or other sequence of 3 numbers,
                such as a 1-D numpy array.

        Returns:
            The pixel positions (x, y) in camera 0 and in camera 1: a list of two lists for a
            list, a tuple of two tuples for any other; None when the point cannot be projected
            or lies behind either camera (in its plane or beyond).
        """
        self.__check_thisptr()
        cdef list items = _position_items(world_position, 3, "world_position")
        cdef core.Vector3 world = core.Vector3(items[0], items[1], items[2])
        cdef core.Vector2 left, right
        if not self._calibration().reproject(left, right, world):
            return None
        as_list = isinstance(world_position, list)
        if as_list:
            return [_pair(left, True), _pair(right, True)]
        return (_pair(left, False), _pair(right, False))

    def ray(self, int camera_id, pixel_position) -> tuple[tuple[double, double, double], tuple[double, double, double]] | list[list[double]]:
        """Computes the ray for a specific pixel position and camera

        Args:
            camera_id: The camera, 0 or 1.
            pixel_position: The pixel position (x, y): a list, tuple or other sequence of 2 numbers,
                such as a 1-D numpy array.

        Returns:
            The ray's origin and direction (x, y, z) in the camera's own frame, the direction
            with z = 1: a list of two lists for a list, a tuple of two tuples for any other.
        """
        self.__check_thisptr()
        _check_camera_id(camera_id)
        cdef list items = _position_items(pixel_position, 2, "pixel_position")
        cdef core.Vector2 pixel = core.Vector2(items[0], items[1])
        cdef core.Vector3 origin, direction
        zelpy_camera_ray(self._calibration()[0], camera_id, pixel, origin, direction)
        if isinstance(pixel_position, list):
            return [_triple(origin, True), _triple(direction, True)]
        return (_triple(origin, False), _triple(direction, False))

    def intrinsic_matrix(self, int camera_id) -> np.ndarray:
        """Returns the intrinsic matrix for the selected camera

        K = [[fx, skew, cx], [0, fy, cy], [0, 0, 1]]: the pinhole pixel of a camera point
        (X, Y, Z) is K · (X/Z, Y/Z, 1) before lens distortion.

        Args:
            camera_id: The camera, 0 or 1.
        """
        self.__check_thisptr()
        _check_camera_id(camera_id)
        cdef calib.CameraData record = zelpy_camera_data(self._calibration()[0], camera_id)
        K = np.identity(3)
        K[0, 0] = record.fx
        K[0, 1] = record.skew
        K[1, 1] = record.fy
        K[0, 2] = record.cx
        K[1, 2] = record.cy
        return K

    def extrinsic_matrix(self, int camera_id) -> np.ndarray:
        """Returns the extrinsic matrix for the selected camera

        [R t; 0 0 0 1] of the camera's orientation: camera point = R · world point + t.

        Args:
            camera_id: The camera, 0 or 1.
        """
        self.__check_thisptr()
        _check_camera_id(camera_id)
        cdef core.Matrix4x4 m = self._calibration().orientation(camera_id).matrix4x4()
        return _square_array(m.data(), 4)

    def radial_distortion(self, int camera_id) -> np.ndarray:
        """Returns the radial distrortion coefficients for the selected camera.

        Only valid for pinhole camera models

        Args:
            camera_id: The camera, 0 or 1.
        """
        return _distortion(self, camera_id, 0)

    def tangential_distortion(self, int camera_id) -> np.ndarray:
        """Returns the tangential distrortion coefficients for the selected camera.

        Only valid for pinhole camera models

        Args:
            camera_id: The camera, 0 or 1.
        """
        return _distortion(self, camera_id, 1)

    def prismatic_distortion(self, int camera_id) -> np.ndarray:
        """Returns the prismatic distrortion coefficients for the selected camera.

        Only valid for pinhole camera models

        Args:
            camera_id: The camera, 0 or 1.
        """
        return _distortion(self, camera_id, 2)

"""The calibration subtree of a project document: its "calibration" element with the
cameras, magnifications, residual errors and inverse mappings, read into plain values
(Calibration) and written from them. The binding moves those values in and out of the
library's calibration; the rules the library sets (the VRO coefficient counts, the
spline's patch counts) and the texts of many floats are _native's."""
from dataclasses import dataclass, field

import zelpyx.zelpy._native as _native

ELEMENT_REFUSED = "The project_file must be an xml.etree.Element"
INT_MIN = -(1 << 31)
INT_MAX = (1 << 31) - 1
LONG_MIN = -(1 << 63)
LONG_MAX = (1 << 63) - 1
ENUM_MAX = (1 << 32) - 1
# The spline degree, which the subtree does not write.
DEGREE = 3


@dataclass(slots=True)
class Camera:
    """One camera element's values."""
    id: int
    pinhole: bool
    intrinsics: list        # cx, cy, fx, fy, skew
    counts: tuple           # pinhole: radial order, tangential and prismatic counts; VRO: the system type
    distortion: list        # pinhole: 3 radial, 4 tangential, 4 prismatic; VRO: the first set, then the second
    orientation: list | None  # Cardan-Bryant angles in degrees, then the translation; None: not written


@dataclass(slots=True)
class Spline:
    """One spline element: a cubic spline transform over domain, of nx by ny patches."""
    nx: int
    ny: int
    domain: tuple           # top-left x, y, bottom-right x, y
    u: list                 # the x spline's coefficients, row by row (a float64 array for a write)
    v: list                 # the y spline's


@dataclass(slots=True)
class Calibration:
    """The values of a calibration subtree. mappings holds the inverse mappings' transforms
    forward 0, reverse 0, forward 1, reverse 1 (None: none), or is None where a read
    found no "imap" element."""
    cameras: list = field(default_factory=list)
    magnifications: list = field(default_factory=list)     # (id, (x, y, z))
    residual_errors: list = field(default_factory=list)    # (id, value)
    mappings: list | None = None


def check_element(names, element):
    """Refuses anything but an lxml element (the module's etree)."""
    if not isinstance(element, names.etree._Element):
        raise TypeError(ELEMENT_REFUSED)


# ---------------------------------------------------------------------------------------
# Reading.

def numbers(element, path):
    """The numbers of the first text node that path selects below element (IndexError
    where there is none)."""
    return [float(token) for token in element.xpath(path)[0].split()]


def has_keys(element, names):
    keys = element.keys()
    return all(name in keys for name in names)


def int32(text):
    """The int of text, refused as the binding refuses an int beyond a C long or an int."""
    value = int(text)
    if not LONG_MIN <= value <= LONG_MAX:
        raise OverflowError("Python int too large to convert to C long")
    if not INT_MIN <= value <= INT_MAX:
        raise OverflowError("value too large to convert to int")
    return value


def read_subtree(root):
    """The values of the calibration elements of root's document: the presence checks look
    at root's "calibration" child, the elements are read wherever they are."""
    if root.find("calibration") is None:
        raise ValueError("The project does not contain a calibration")
    if root.find("calibration/camera") is None:
        raise ValueError("The project does not contain a valid calibration")
    calibration = Calibration(cameras=[read_camera(camera) for camera in root.xpath("//calibration/camera")])
    if root.find("calibration/magnification") is not None:
        calibration.magnifications = [read_magnification(e) for e in root.xpath("//calibration/magnification")]
    if root.find("calibration/residualerror") is not None:
        calibration.residual_errors = [read_residual_error(e) for e in root.xpath("//calibration/residualerror")]
    if root.find("calibration/imap") is not None:
        calibration.mappings = read_inverse_mappings(root)
    return calibration


def read_camera(camera):
    if not has_keys(camera, ("id", "type")):
        raise ValueError("The project contains an invalid camera type")
    camera_id = int32(camera.get("id"))
    pinhole = camera.get("type") in ("air", "pinhole")
    if camera.find("intrinsics") is None:
        raise ValueError("Missing required intrinsics element.")
    values = numbers(camera, "./intrinsics/text()")
    intrinsics = [values[0], values[1], values[2], values[3], values[4]]
    if camera.find("distortion") is None:
        raise ValueError("Missing required distortion element.")
    distortion = camera.xpath("./distortion")[0]
    counts, coefficients = (read_pinhole_distortion if pinhole else read_vro_distortion)(distortion)
    if camera.find("orientation") is None:
        raise ValueError("Could not read transformation parameters.")
    orientation = numbers(camera, "./orientation/text()")
    if len(orientation) != 6:
        raise ValueError("Could not read transformation parameters.")
    return Camera(camera_id, pinhole, intrinsics, counts, coefficients, orientation)


# The pinhole distortion's counts: attribute, the values it may take, and its messages.
PINHOLE_COUNTS = (("r", range(4), "Missing radial distortion parameters number.",
                   "Radial distortion parameters number is wrong."),
                  ("t", (0, 2, 4), "Missing tangential distortion parameters number",
                   "Tangential distortion parameters number is wrong."),
                  ("p", (0, 2, 4), "Missing prismatic distortion parameters number",
                   "Prismatic distortion parameters number is wrong."))


def read_pinhole_distortion(distortion):
    """(radial order, tangential count, prismatic count) and the 11 coefficients."""
    counts = []
    for name, allowed, missing, wrong in PINHOLE_COUNTS:
        if not has_keys(distortion, (name,)):
            raise ValueError(missing)
        count = int32(distortion.get(name))
        if count not in allowed:
            raise ValueError(wrong)
        counts.append(count)
    values = numbers(distortion, "./text()")
    if len(values) != 11:
        raise ValueError("Could not read distortion parameters.")
    return tuple(counts), values


def read_vro_distortion(distortion):
    """(system type,) and the coefficients of the first set, then of the second."""
    system_type = 0
    if has_keys(distortion, ("cs_type",)):
        system_type = int(distortion.get("cs_type"))
        if not 0 <= system_type <= ENUM_MAX:
            raise OverflowError("value too large to convert to enum orvex::VROSystemType")
    first, second = _native.vro_counts(system_type)
    # A system type without coefficients is written with an empty text, which a parsed
    # document holds as no text at all: it reads back as no values.
    values = [] if first + second == 0 and not distortion.xpath("./text()") else numbers(distortion, "./text()")
    if len(values) != first + second:
        raise ValueError("Could not read distortion parameters.")
    return (system_type,), values


def read_magnification(element):
    if not has_keys(element, ("id",)):
        raise ValueError("Missing camera id from magnification parameters.")
    camera_id = int32(element.get("id"))
    values = numbers(element, "./text()")
    if len(values) != 3:
        raise ValueError("Could not read magnification parameters.")
    return camera_id, tuple(values)


def read_residual_error(element):
    """(id, value): a negative id is -1."""
    if not has_keys(element, ("id", "value")):
        raise ValueError("Missing attribute in residual error.")
    camera_id = int32(element.get("id"))
    return max(camera_id, -1), float(element.get("value"))


def read_inverse_mappings(root):
    """The four transform slots: an imap of id 0 fills those of camera 0, any other id
    those of camera 1; a later spline replaces an earlier one of its slot."""
    slots = [None] * 4
    for imap in root.xpath("//calibration/imap"):
        if not has_keys(imap, ("id",)):
            raise ValueError("Missing camera id from magnification parameters.")
        mapping = 0 if int(imap.get("id")) == 0 else 1
        if imap.find("spline") is None:
            raise ValueError("Missing required spline element.")
        for spline in imap.xpath("./spline"):
            slots[2 * mapping + (1 if spline.get("dir") == "rev" else 0)] = read_spline(spline)
    return slots


def read_spline(spline):
    """A spline element's values, its counts checked against its coefficients."""
    if not has_keys(spline, ("dir",)):
        raise ValueError("Missing direction attribute.")
    if not has_keys(spline, ("nx", "ny")):
        raise ValueError("Missing number of coefficients for spline.")
    if not has_keys(spline, ("tlx", "tly")) or not has_keys(spline, ("brx", "bry")):
        raise ValueError("Missing definition domain for spline.")
    if spline.find("u_coeff") is None:
        raise ValueError("Missing spline u coefficients.")
    if spline.find("v_coeff") is None:
        raise ValueError("Missing spline v coefficients.")
    nx, ny = int32(spline.get("nx")), int32(spline.get("ny"))
    domain = tuple(float(spline.get(name)) for name in ("tlx", "tly", "brx", "bry"))
    nx, ny = _native.patch_counts(nx, ny)
    rows, columns = DEGREE + nx, DEGREE + ny
    if rows > INT_MAX or columns > INT_MAX:
        raise OverflowError("value too large to convert to int")
    u = numbers(spline, "./u_coeff/text()")
    if len(u) != rows * columns:
        raise ValueError("Could not read horizontal spline coefficients.")
    v = numbers(spline, "./v_coeff/text()")
    if len(v) != len(u):
        raise ValueError("Could not read vertical spline coefficients.")
    return Spline(nx, ny, domain, u, v)


# ---------------------------------------------------------------------------------------
# Writing: every text is made first; only then is the tree changed.

def e_text(values):
    return " ".join(["{:e}".format(value) for value in values])


def coefficient_text(values):
    """Eight values a line, each line led by a line feed and four blanks, one blank before
    every value."""
    texts = _native.float_texts(values)
    return "".join(["\n     " + " ".join(texts[k:k + 8]) for k in range(0, len(texts), 8)])


def camera_texts(camera):
    """(id, type, intrinsics, distortion attributes, distortion, orientation or None)."""
    names = ("r", "t", "p") if camera.pinhole else ("cs_type",)
    orientation = None if camera.orientation is None else e_text(camera.orientation)
    return (str(camera.id), "pinhole" if camera.pinhole else "VRO", e_text(camera.intrinsics),
            [(name, str(count)) for name, count in zip(names, camera.counts)], e_text(camera.distortion),
            orientation)


def spline_texts(spline, direction):
    """The attributes and the u and v texts of a spline element."""
    attributes = [("dir", direction), ("nx", str(spline.nx)), ("ny", str(spline.ny))]
    attributes += [(name, str(value)) for name, value in zip(("tlx", "tly", "brx", "bry"), spline.domain)]
    return attributes, coefficient_text(spline.u), coefficient_text(spline.v)


def mapping_texts(mappings):
    """(id, splines) of each inverse mapping that has a transform: forward first, and a
    mapping with only a reverse transform keeps it."""
    texts = []
    for mapping in range(2):
        forward, reverse = mappings[2 * mapping], mappings[2 * mapping + 1]
        splines = [spline_texts(spline, direction)
                   for spline, direction in ((forward, "fwd"), (reverse, "rev")) if spline is not None]
        if splines:
            texts.append((str(mapping), splines))
    return texts


def write_subtree(names, parent, calibration):
    """Removes every calibration element of parent's document and writes calibration as a
    new one, the last child of parent."""
    cameras = [camera_texts(camera) for camera in calibration.cameras]
    magnifications = [(str(camera_id), "{} {} {}".format(*m)) for camera_id, m in calibration.magnifications]
    residuals = [(str(camera_id), str(value)) for camera_id, value in calibration.residual_errors]
    mappings = mapping_texts(calibration.mappings or [None] * 4)
    for element in parent.xpath("//calibration"):
        element.getparent().remove(element)
    etree = names.etree
    subtree = etree.SubElement(parent, "calibration")
    subtree.set("lri", "calibration")
    for camera_id, camera_type, intrinsics, attributes, distortion_text, orientation in cameras:
        camera = etree.SubElement(subtree, "camera")
        camera.set("id", camera_id)
        camera.set("type", camera_type)
        etree.SubElement(camera, "intrinsics").text = intrinsics
        distortion = etree.SubElement(camera, "distortion")
        set_attributes(distortion, attributes)
        distortion.text = distortion_text
        if orientation is not None:
            etree.SubElement(camera, "orientation").text = orientation
    for camera_id, text in magnifications:
        magnification = etree.SubElement(subtree, "magnification")
        magnification.set("id", camera_id)
        magnification.text = text
    for camera_id, value in residuals:
        residual = etree.SubElement(subtree, "residualerror")
        residual.set("id", camera_id)
        residual.set("value", value)
    for mapping_id, splines in mappings:
        imap = etree.SubElement(subtree, "imap")
        imap.set("id", mapping_id)
        for attributes, u_text, v_text in splines:
            spline = etree.SubElement(imap, "spline")
            set_attributes(spline, attributes)
            etree.SubElement(spline, "u_coeff").text = u_text
            etree.SubElement(spline, "v_coeff").text = v_text


def set_attributes(element, attributes):
    for name, value in attributes:
        element.set(name, value)

"""The project document's tree as ProjectFile reads and writes it: the blank-separated
numbers that float() reads back, the files elements and their entries, and the elements
found or made on the way. `names` is the extension module's namespace (ModuleNames)."""
from zelpyx.zelpy._own_objects import own_object
from zelpyx.zelpy._tree_index import TreeIndex

# The files elements in reading order; writing uses files_3d, then files, never files_2d.
FILES_TAGS = ("files", "files_3d", "files_2d")
STARTPOINT_SOURCES = ("startpoint", "startpoint_3d", "startpoint_2d")

NOT_INITIALIZED = "ProjectFile is not initialized"
NO_REFERENCE_IMAGE = "The project does not have a reference image"
NOT_EVEN = "The size of the list must be even (x, y pairs)"


# ---------------------------------------------------------------------------------------
# Numbers in the document: blank-separated texts that float() reads back.

def number_text(value):
    # A bool is written as its number: "True" would not read back.
    if isinstance(value, bool):
        return "1" if value else "0"
    return "{}".format(value)


def read_numbers(text):
    return [float(part) for part in text.split()]


def all_numbers(values):
    for value in values:
        if not isinstance(value, (float, int)):
            return False
    return True


def check_coordinates(values, kind):
    if len(values) % 2:
        raise ValueError(NOT_EVEN)
    if not all_numbers(values):
        raise TypeError(kind + " coordinates must be numbers")


def coordinates_text(values, kind):
    """The text of a coordinate list; refuses one that would not read back."""
    if len(values) % 2:
        raise ValueError(NOT_EVEN)
    texts = [number_text(value) for value in values]
    try:
        for text in texts:
            float(text)
    except (TypeError, ValueError):
        raise TypeError(kind + " coordinates must be numbers")
    return " ".join(texts)


def polygon_texts(names, polygon):
    """The step size, subset size, outline and non-empty cutout texts of a polygon, checked
    as the AOIPolygon setters check them, so that everything written reads back."""
    sizes = names.AOIPolygon()
    sizes.set_subset_size(polygon.subset_size)
    sizes.set_step_size(polygon.step_size)
    return (str(sizes.step_size), str(sizes.subset_size), coordinates_text(polygon.outline, "Outline"),
            [coordinates_text(cut, "Cutout") for cut in polygon.cutouts if len(cut) > 0])


# ---------------------------------------------------------------------------------------
# Elements.

def check_initialized(project):
    if project.is_empty():
        raise AttributeError(NOT_INITIALIZED)


def startpoint_names(project):
    """The start-point name cache, read from the document when it is not filled yet."""
    if project.startpoint_list is None:
        project.get_startpoints()
    if project.startpoint_list is None:
        raise AttributeError("startpoint list should not be None at this point")
    return project.startpoint_list


def child(names, parent, tag):
    """The first child of that tag; a new one, with its lri attribute, when there is none."""
    element = parent.find(tag)
    if element is None:
        element = names.etree.SubElement(parent, tag)
        element.set("lri", tag)
    return element


def check_xml_values(names, texts=(), attributes=()):
    """Raises lxml's own exception for a value that it refuses as an element's text or as an
    attribute's value, judged on a detached element before the document changes: lxml
    drops an element's text before it refuses the new one."""
    scratch = names.etree.Element("value")
    for value in attributes:
        scratch.set("value", value)
    for text in texts:
        scratch.text = text


def files_entries(root, path):
    """The whole texts of the elements at path below the first files element of each tag."""
    entries = []
    for tag in FILES_TAGS:
        files = root.find(tag)
        if files is not None:
            entries.extend([whole_text(element) for element in files.xpath(path)])
    return entries


def whole_text(element):
    """All text below element, in document order."""
    if len(element) == 0:
        return element.text or ""
    return "".join(element.itertext())


def reference_text(root):
    """lxml's text result of the reference image, or None; IndexError for a reference
    element without text."""
    for tag in FILES_TAGS:
        if root.find(tag + "/reference") is not None:
            return root.xpath("//" + tag + "/reference/text()")[0]
    return None


def tree_index(project):
    """The project's TreeIndex: where its setters wrote."""
    return own_object(project, "_ProjectFile__index", TreeIndex)


def reference_image(project):
    return tree_index(project).reference_image(project.root, reference_text)


def files_for_writing(names, root):
    files = root.find("files_3d")
    if files is None:
        files = root.find("files")
    if files is None:
        files = names.etree.SubElement(root, "files_3d")
        files.set("lri", "files")
    return files


def replace_files_entries(names, root, tag, path, entries):
    check_xml_values(names, texts=entries)
    files = files_for_writing(names, root)
    if files.find(tag) is not None:
        for element in files.xpath(path):
            element.getparent().remove(element)
    for entry in entries:
        names.etree.SubElement(files, tag).text = entry

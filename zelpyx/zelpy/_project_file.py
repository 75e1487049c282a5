"""What the methods of AOIPolygon and ProjectFile do, once the extension module's surface
has bound and converted their arguments. `names` is that module's namespace (ModuleNames):
the module globals are looked up there when a method runs."""
from zelpyx.zelpy._analog_csv import read_columns
from zelpyx.zelpy._file_names import checked_file_name
from zelpyx.zelpy._project_reader import check_saved_document, read_project_archive
from zelpyx.zelpy._project_tree import (FILES_TAGS, NO_REFERENCE_IMAGE, NOT_INITIALIZED, STARTPOINT_SOURCES,
                                        check_coordinates, check_initialized, check_xml_values, child,
                                        files_entries, files_for_writing, number_text, polygon_texts,
                                        read_numbers, reference_image, reference_text, replace_files_entries,
                                        startpoint_names, tree_index)
from zelpyx.zelpy._project_writer import write_project_archive


# ---------------------------------------------------------------------------------------
# AOIPolygon

def init_polygon(polygon, outline):
    polygon.outline = None
    polygon.cutouts = []
    polygon.subset_size = 29
    polygon.step_size = 7
    if outline is not None:
        polygon.set_outline(outline)


def set_outline(polygon, outline):
    check_coordinates(outline, "Outline")
    polygon.outline = outline


def set_cutouts(polygon, cutouts):
    polygon.cutouts.clear()
    for cutout in cutouts:
        polygon.add_cutout(cutout)


def add_cutout(polygon, cutout):
    check_coordinates(cutout, "Cutout")
    polygon.cutouts.append(cutout)


def set_subset_size(polygon, subset_size):
    if subset_size % 2 == 0:
        raise ValueError("The subset size should be an odd number")
    if subset_size > 151 or subset_size < 9:
        raise ValueError("The subset size should be between 9 and 151")
    polygon.subset_size = subset_size


def set_step_size(polygon, step_size):
    if step_size > 30 or step_size < 1:
        raise ValueError("The step size should be between 1 and 30")
    polygon.step_size = step_size


# ---------------------------------------------------------------------------------------
# ProjectFile: the project document and its file

def init_project(names, project, source):
    project.root = None
    project.project_file = None
    project.startpoint_list = None
    # The absolute path of the archive the document comes from (its last load, or its last
    # save under project_file into a file), or None: a save carries over that archive's
    # other members, whatever name it writes to.
    project._source = None
    if source is None:
        return
    if not source.endswith(".q3d"):
        raise ValueError(source + " is not a valid Zel3D project file.")
    if names.os.path.exists(source):
        project.load(source)
    else:
        project.create_project_file(source)


def reset(project):
    project.root = None
    project.project_file = None
    project.startpoint_list = None
    project._source = None


def project_text(project):
    # Reads two attributes, without the turn: a repr never waits for another thread.
    name = type(project).__name__
    project_file = getattr(project, "project_file", None)
    if project_file is not None:
        name += " " + repr(project_file)
    return f"<{name}: empty>" if getattr(project, "root", None) is None else f"<{name}>"


def create_project_file(names, project, file_name, project_directory):
    project.reset()
    project.set_project_file_name(file_name)
    if project_directory is None:
        project_directory = names.os.path.dirname(names.os.path.abspath(file_name))
    try:
        check_xml_values(names, attributes=(project_directory,))
    except BaseException:
        project.project_file = None
        raise
    project.root = names.etree.Element("project")
    project.root.set("structure_version", "3")
    project.root.set("activeWorkspace", "main")
    project.root.set("dir", project_directory)


def set_project_file_name(names, project, file_name):
    extension = names.os.path.splitext(file_name)[1]
    if extension == "":
        file_name = file_name + ".q3d"
    elif extension != ".q3d":
        raise ValueError(file_name + " is not a valid Zel3D project file.")
    checked_file_name(file_name)
    project.project_file = file_name


def load(names, project, source):
    project.reset()
    if not source.endswith(".q3d"):
        raise ValueError(source + " is not a valid Zel3D project file.")
    try:
        root = read_project_archive(names, source)
        path = names.os.path.abspath(source)
    except Exception as error:
        raise ValueError("Could not process " + source) from error
    project.root = root
    project.project_file = source
    project._source = path


def save_project(names, project, file_name):
    check_initialized(project)
    if project.project_file is None:
        raise AttributeError(NOT_INITIALIZED)
    name = project.project_file if file_name is None else file_name
    if not name.endswith(".q3d"):
        name = name + ".q3d"
    checked_file_name(name)
    document = names.etree.tostring(project.root, encoding="utf-8", xml_declaration=True, pretty_print=True,
                                    doctype="<!DOCTYPE kdrx>")
    check_saved_document(names, project.root, document)
    # A new project keeps the members of an archive already at the target name.
    replaced = write_project_archive(name, document, getattr(project, "_source", None))
    if file_name is None and replaced:
        project._source = names.os.path.abspath(name)


# ---------------------------------------------------------------------------------------
# ProjectFile: image and data file lists

def get_entries(project, path):
    check_initialized(project)
    return files_entries(project.root, path)


def set_entries(names, project, tag, entries):
    check_initialized(project)
    replace_files_entries(names, project.root, tag, "./" + tag, entries)


def get_reference_image(project):
    check_initialized(project)
    text = reference_text(project.root)
    return None if text is None else str(text)


def set_reference_image(names, project, reference_image):
    check_initialized(project)
    files = files_for_writing(names, project.root)
    reference = files.find("reference")
    if reference is None:
        reference = names.etree.SubElement(files, "reference")
    check_xml_values(names, texts=(reference_image,))
    reference.text = reference_image


# ---------------------------------------------------------------------------------------
# ProjectFile: calibration, start points, AOI polygon masks and analog data

def get_project_calibration(names, project):
    check_initialized(project)
    calibration = names.ProjectCalibration()
    calibration.read_calibration(project.root)
    return calibration


def set_project_calibration(project, project_calibration):
    check_initialized(project)
    project_calibration.write_calibration(project.root)


def get_startpoints(project):
    check_initialized(project)
    if project.startpoint_list is not None:
        return project.startpoint_list
    project.startpoint_list = []
    for tag in STARTPOINT_SOURCES:
        if project.root.find("projectaois/" + tag) is not None:
            project.startpoint_list.extend(
                [element.get("lri") for element in project.root.xpath("//projectaois/" + tag)])
    return project.startpoint_list


def add_startpoint(project):
    check_initialized(project)
    known = startpoint_names(project)
    base = "startpoint_3d"
    if len(known) > 0 and "startpoint_3d" not in known[0]:
        base = "startpoint"
    return tree_index(project).new_startpoint_name(known, base)


def set_startpoint_guess(names, project, start_point, image_name, position, du, dv):
    """Of an initialized project, with position, du and dv checked."""
    ref_image = reference_image(project)
    if ref_image is None:
        raise AttributeError(NO_REFERENCE_IMAGE)
    index = tree_index(project)
    if not index.has_startpoint_name(startpoint_names(project), start_point):
        raise AttributeError("The startpoint is not in the project. Use add_startpoint first")
    root = project.root
    if "dir" not in root.keys():
        raise ValueError("Project does not contain directory parameter.")
    full_ref_image = names.os.path.join(root.get("dir"), ref_image)
    numbers = " ".join([number_text(value) for value in (*position, *du, *dv)])
    check_xml_values(names, texts=(numbers,), attributes=(start_point, full_ref_image, image_name))
    projectaois = child(names, root, "projectaois")
    # The first of its tag, of the last tag that has one.
    selected_startpoint = index.startpoint(root, projectaois, STARTPOINT_SOURCES, start_point)
    if selected_startpoint is None:
        selected_startpoint = names.etree.SubElement(projectaois, "startpoint")
        selected_startpoint.set("lri", start_point)
        selected_startpoint.set("ref_img", full_ref_image)
        index.added_startpoint(projectaois, selected_startpoint)
    selected_guess = index.guess(root, selected_startpoint, image_name)
    if selected_guess is None:
        selected_guess = names.etree.SubElement(selected_startpoint, "guess")
        selected_guess.set("img", image_name)
        index.added(selected_startpoint, selected_guess)
    selected_guess.set("score", "-1")
    selected_guess.set("type", "ref" if image_name == ref_image else "user")
    selected_guess.text = numbers


def get_aoi_polygon_masks(names, project):
    check_initialized(project)
    masks = []
    if project.root.find("projectaois/aoinode/polygonmask/polygon") is None:
        return masks
    for polygon in project.root.xpath("//projectaois/aoinode/polygonmask/polygon"):
        p = names.AOIPolygon()
        p.set_subset_size(int(polygon.get("subsetsize")))
        p.set_step_size(int(polygon.get("stepsize")))
        p.set_outline(read_numbers(polygon.xpath("./outline/text()")[0]))
        for cutout in polygon.iterchildren("cutout"):
            p.add_cutout(read_numbers(cutout.xpath("./text()")[0]))
        masks.append(p)
    return masks


def set_aoi_polygon_masks(names, project, masks, width, height):
    check_initialized(project)
    ref_image = reference_image(project)
    if ref_image is None:
        raise AttributeError(NO_REFERENCE_IMAGE)
    # An empty outline or cutout, or a value that the setters refuse, would not read back.
    polygons = [polygon_texts(names, p) for p in masks if p.outline is not None and len(p.outline) > 0]
    for step_size, subset_size, outline, cutouts in polygons:
        check_xml_values(names, texts=(outline, *cutouts))
    projectaois = child(names, project.root, "projectaois")
    aoinode = tree_index(project).first_child(project.root, projectaois, "aoinode")
    if aoinode is None:
        aoinode = child(names, projectaois, "aoinode")
        aoinode.set("img", ref_image)
    polygonmask = names.etree.SubElement(aoinode, "polygonmask")
    polygonmask.set("lri", "polygonmask")
    polygonmask.set("height", str(height))
    polygonmask.set("width", str(width))
    for step_size, subset_size, outline, cutouts in polygons:
        polygon = names.etree.SubElement(polygonmask, "polygon")
        polygon.set("stepsize", step_size)
        polygon.set("height", "7")
        polygon.set("selected", "false")
        polygon.set("subsetsize", subset_size)
        names.etree.SubElement(polygon, "outline").text = outline
        for cut in cutouts:
            names.etree.SubElement(polygon, "cutout").text = cut


def analog_csv_member(project):
    """The archive member of the project's analog data csv, or None where it has none."""
    check_initialized(project)
    if project.project_file is None:
        raise AttributeError("Project file is not initialized")
    reference = None
    for tag in FILES_TAGS:
        if project.root.find(tag + "/csvfile") is not None:
            for element in project.root.xpath("//" + tag + "/csvfile"):
                if "type" in element.keys() and element.get("type") == "tolvani":
                    reference = str(element.xpath("./text()")[0])
                    break
    if reference is None:
        return None
    return "pfs" + reference[4:] if reference.startswith("prj:") else reference


def get_analog_data_csv(names, project):
    member = analog_csv_member(project)
    if member is None:
        return None
    try:
        return read_columns(names, project.project_file, member)
    except Exception as error:
        raise ValueError("Could not process " + str(project.project_file)) from error

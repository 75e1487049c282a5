"""ProjectFile start points: the name cache, new names and guesses."""
import copy

import lxml.etree as etree
import pytest

from zelpyx.zelpy.zelpy import ProjectFile

REFERENCE = "<files_3d><reference>ref.tif</reference></files_3d>"


@pytest.fixture
def project(make_project):
    """A project with a directory and a reference image, and no start points."""
    return ProjectFile(make_project(f'<project dir="/data/run">{REFERENCE}</project>'))


@pytest.mark.parametrize("cache, expected", [
    ([], ["startpoint_3d", "startpoint_3d_0", "startpoint_3d_1"]),
    (["startpoint"], ["startpoint_0", "startpoint_1"]),
    (["other"], ["startpoint", "startpoint_0"]),
    (["my_startpoint_3d_x"], ["startpoint_3d", "startpoint_3d_0"]),
    (["startpoint_3d", "startpoint_3d_1"], ["startpoint_3d_0", "startpoint_3d_2"]),
])
def test_new_names(project, cache, expected):
    project.startpoint_list = cache
    assert [project.add_startpoint(), project.add_startpoint()] == expected[:2]
    assert project.startpoint_list is cache and cache[-2:] == expected[:2]


def test_names_are_read_once_in_tag_order(make_project):
    project = ProjectFile(make_project(
        "<project><projectaois><startpoint_2d lri='b'/><startpoint_2d lri='c'/><startpoint lri='a'/>"
        "</projectaois><deeper><projectaois><startpoint_3d lri='deep'/></projectaois></deeper></project>"))
    names = project.get_startpoints()
    assert names == ["a", "b", "c"]
    etree.SubElement(project.root.find("projectaois"), "startpoint").set("lri", "late")
    assert project.get_startpoints() is names and names == ["a", "b", "c"]
    project.startpoint_list = None
    assert project.get_startpoints() == ["a", "late", "b", "c"]
    project.startpoint_list = "text"
    with pytest.raises(TypeError, match="^Expected list, got str$"):
        project.get_startpoints()


def test_guesses_are_written_and_rewritten(project):
    name = project.add_startpoint()
    project.set_startpoint_guess(name, "def_1.tif", (10, 20.5), [1.0, 0.0], [0.0, 1.0])
    project.set_startpoint_guess(name, "ref.tif", [True, 0.1], (1e-05, 2), (0, -3.5))
    project.set_startpoint_guess(name, "def_1.tif", (11, 21), (1, 0), (0, 1))
    assert etree.tostring(project.root.find("projectaois")).decode() == (
        '<projectaois lri="projectaois">'
        '<startpoint lri="startpoint_3d" ref_img="/data/run/ref.tif">'
        '<guess img="def_1.tif" score="-1" type="user">11 21 1 0 0 1</guess>'
        '<guess img="ref.tif" score="-1" type="ref">1 0.1 1e-05 2 0 -3.5</guess>'
        "</startpoint></projectaois>")
    for guess in project.root.iter("guess"):
        assert len([float(value) for value in guess.text.split()]) == 6


def test_guess_goes_into_an_existing_element(make_project):
    project = ProjectFile(make_project(
        f"<project dir='/d'>{REFERENCE}<projectaois><startpoint_3d lri='s' ref_img='/x/ref.tif'>"
        "<guess img='i' score='0.9' type='user'>0 0 0 0 0 0</guess></startpoint_3d></projectaois></project>"))
    project.set_startpoint_guess("s", "i", (1, 2), (3, 4), (5, 6))
    assert etree.tostring(project.root.find("projectaois")).decode() == (
        '<projectaois><startpoint_3d lri="s" ref_img="/x/ref.tif">'
        '<guess img="i" score="-1" type="user">1 2 3 4 5 6</guess></startpoint_3d></projectaois>')


@pytest.mark.parametrize("xml, arguments, error, message", [
    (f"<project dir='/d'>{REFERENCE}</project>", ("s", "i", "12", (0, 0), (0, 0)),
     TypeError, "position must be a tuple or list of size 2"),
    (f"<project dir='/d'>{REFERENCE}</project>", ("s", "i", (1, 2, 3), (0, 0), (0, 0)),
     ValueError, "position must be a tuple or list of size 2"),
    (f"<project dir='/d'>{REFERENCE}</project>", ("s", "i", (1, "2"), (0, 0), (0, 0)),
     TypeError, "position coordinates must be numbers"),
    (f"<project dir='/d'>{REFERENCE}</project>", ("s", "i", (1, 2), None, (0, 0)),
     TypeError, "du must be a tuple or list of size 2"),
    (f"<project dir='/d'>{REFERENCE}</project>", ("s", "i", (1, 2), (0, 0), (0, None)),
     TypeError, "dv coordinates must be numbers"),
    ("<project dir='/d'/>", ("s", "i", (1, 2), (0, 0), (0, 0)),
     AttributeError, "The project does not have a reference image"),
    (f"<project dir='/d'>{REFERENCE}</project>", ("s", "i", (1, 2), (0, 0), (0, 0)),
     AttributeError, "The startpoint is not in the project. Use add_startpoint first"),
    (f"<project>{REFERENCE}<projectaois><startpoint lri='s'/></projectaois></project>",
     ("s", "i", (1, 2), (0, 0), (0, 0)), ValueError, "Project does not contain directory parameter."),
    (f"<project dir='/d'>{REFERENCE}</project>", (1, "i", (1, 2), (0, 0), (0, 0)),
     TypeError, "Argument 'start_point' has incorrect type (expected str, got int)"),
])
def test_refused_guesses_change_nothing(make_project, xml, arguments, error, message):
    project = ProjectFile(make_project(xml))
    before = etree.tostring(project.root)
    with pytest.raises(error) as raised:
        project.set_startpoint_guess(*arguments)
    assert str(raised.value) == message
    assert etree.tostring(project.root) == before


NO_START_POINT = f"<project dir='/d'>{REFERENCE}</project>"
START_POINT = (f"<project dir='/d'>{REFERENCE}"
               "<projectaois><startpoint lri='s' ref_img='/d/ref.tif'/></projectaois></project>")


@pytest.mark.parametrize("xml, arguments", [
    (NO_START_POINT, lambda bad, number: ("s", bad, (1, 2), (0, 0), (0, 0))),
    (START_POINT, lambda bad, number: ("s", bad, (1, 2), (0, 0), (0, 0))),
    (NO_START_POINT, lambda bad, number: (bad, "i", (1, 2), (0, 0), (0, 0))),
    (NO_START_POINT, lambda bad, number: ("s", "i", (number(bad), 2), (0, 0), (0, 0))),
], ids=["image-of-a-new-start-point", "image-of-a-stored-start-point", "start-point-name", "number-text"])
def test_guess_values_lxml_refuses_change_nothing(make_project, refused_name, number_written_as, xml, arguments):
    name = make_project(xml)
    project = ProjectFile(name)
    before = etree.tostring(project.root)
    bad, error, message = refused_name
    project.startpoint_list = ["s", bad]
    with pytest.raises(error) as raised:
        project.set_startpoint_guess(*arguments(bad, number_written_as))
    assert str(raised.value) == message
    assert etree.tostring(project.root) == before
    project.save_project()
    assert etree.tostring(ProjectFile(name).root) == before


def test_empty_project_refuses_start_points():
    for call in (lambda p: p.get_startpoints(), lambda p: p.add_startpoint(),
                 lambda p: p.set_startpoint_guess("s", "i", (0, 0), (0, 0), (0, 0))):
        with pytest.raises(AttributeError, match="^ProjectFile is not initialized$"):
            call(ProjectFile())


def test_created_project_takes_guesses_and_saves_them(tmp_path):
    name = str(tmp_path / "p.q3d")
    project = ProjectFile(name)
    project.set_reference_image("ref.tif")
    project.set_startpoint_guess(project.add_startpoint(), "a.tif", (1.5, 2), (0, 0), (0, 0))
    project.save_project()
    loaded = ProjectFile(name)
    assert loaded.get_startpoints() == ["startpoint_3d"]
    guess = loaded.root.find("projectaois/startpoint/guess")
    assert guess.text == "1.5 2 0 0 0 0"
    assert loaded.root.find("projectaois/startpoint").get("ref_img") == str(tmp_path / "ref.tif")


def guesses_of(project, tag="startpoint"):
    return [(guess.get("img"), guess.get("type"), guess.text)
            for guess in project.root.find("projectaois/" + tag).iterchildren("guess")]


def _hand_written_guess(project):
    guess = etree.SubElement(project.root.find("projectaois/startpoint"), "guess", img="a.tif")
    guess.text = "by hand"


def _start_point_written_anew(project):
    projectaois = project.root.find("projectaois")
    projectaois.remove(projectaois[0])
    etree.SubElement(etree.SubElement(projectaois, "startpoint", lri="startpoint_3d"), "guess", img="a.tif").text = "new"


def _root_copied(project):
    project.root = copy.deepcopy(project.root)


A, B = ("a.tif", "user", "1 1 0 0 0 0"), ("b.tif", "user", "2 2 0 0 0 0")
A_AGAIN = ("a.tif", "user", "9 9 0 0 0 0")


@pytest.mark.parametrize("edit, expected", [
    (lambda p: None, [A_AGAIN, B]),
    (lambda p: p.root.find("projectaois/startpoint").remove(p.root.find("projectaois/startpoint/guess")),
     [B, A_AGAIN]),
    (lambda p: p.root.find("projectaois/startpoint/guess").set("img", "c.tif"), [("c.tif", *A[1:]), B, A_AGAIN]),
    (_hand_written_guess, [A, B, A_AGAIN]),
    (lambda p: p.root.find("projectaois/startpoint").append(etree.Comment("c")), [A_AGAIN, B]),
    (_start_point_written_anew, [A_AGAIN]),
    (lambda p: setattr(p.root.find("files_3d/reference"), "text", "a.tif"), [("a.tif", "ref", "9 9 0 0 0 0"), B]),
    (_root_copied, [A_AGAIN, B]),
], ids=["none", "guess removed", "guess renamed", "guess added by hand", "comment appended",
        "start point written anew", "reference changed", "root copied"])
def test_guess_goes_where_the_tree_says_whatever_changed_it_since(project, edit, expected):
    """A guess is written into the tree as it is at the call, whatever changed it by hand
    after the calls before."""
    point = project.add_startpoint()
    project.set_startpoint_guess(point, "a.tif", (1, 1), (0, 0), (0, 0))
    project.set_startpoint_guess(point, "b.tif", (2, 2), (0, 0), (0, 0))
    before = project.root
    edit(project)
    project.set_startpoint_guess(point, "a.tif", (9, 9), (0, 0), (0, 0))
    assert guesses_of(project) == expected
    if project.root is not before:
        assert [guess.text for guess in before.iter("guess")] == [A[2], B[2]]


def test_guesses_of_a_copied_project_go_into_the_copy(project):
    point = project.add_startpoint()
    project.set_startpoint_guess(point, "a.tif", (1, 1), (0, 0), (0, 0))
    copied = copy.deepcopy(project)
    copied.set_startpoint_guess(point, "a.tif", (9, 9), (0, 0), (0, 0))
    copied.set_startpoint_guess(point, "b.tif", (2, 2), (0, 0), (0, 0))
    assert guesses_of(project) == [A] and guesses_of(copied) == [A_AGAIN, B]


def test_guess_for_each_of_many_images_keeps_their_order(project):
    point = project.add_startpoint()
    for n in [*range(3_000), 1_500, 0, 2_999]:
        project.set_startpoint_guess(point, f"/data/camera_0/img_{n:07d}_0.tif", (n, 0), (0, 0), (0, 0))
    assert guesses_of(project) == [(f"/data/camera_0/img_{n:07d}_0.tif", "user", f"{n} 0 0 0 0 0")
                                   for n in range(3_000)]


@pytest.mark.parametrize("edit, expected", [
    (lambda names: None, "startpoint_3d_1"),
    (lambda names: names.append("startpoint_3d_1"), "startpoint_3d_2"),
    (lambda names: names.pop(), "startpoint_3d_0"),
    (lambda names: names.clear(), "startpoint_3d"),
    (lambda names: names.__setitem__(-1, "other"), "startpoint_3d_0"),
], ids=["none", "name appended", "last name removed", "names cleared", "last name replaced"])
def test_new_name_follows_the_names_as_they_are(project, edit, expected):
    assert [project.add_startpoint(), project.add_startpoint()] == ["startpoint_3d", "startpoint_3d_0"]
    edit(project.startpoint_list)
    assert project.add_startpoint() == expected


def _start_point_moved(project):
    point = project.root.find("projectaois/startpoint[@lri='startpoint_3d_0']")
    etree.SubElement(project.root, "elsewhere").append(point)


def _projectaois_copied(project):
    projectaois = project.root.find("projectaois")
    project.root.replace(projectaois, copy.deepcopy(projectaois))


@pytest.mark.parametrize("edit, expected", [
    (lambda p: None,
     [("startpoint", "startpoint_3d", "a"), ("startpoint", "startpoint_3d_0", "az"), ("startpoint", "startpoint_3d_1", "a")]),
    (lambda p: p.root.find("projectaois").remove(p.root.find("projectaois")[1]),
     [("startpoint", "startpoint_3d", "a"), ("startpoint", "startpoint_3d_1", "a"), ("startpoint", "startpoint_3d_0", "z")]),
    (lambda p: p.root.find("projectaois")[1].set("lri", "other"),
     [("startpoint", "startpoint_3d", "a"), ("startpoint", "other", "a"), ("startpoint", "startpoint_3d_1", "a"),
      ("startpoint", "startpoint_3d_0", "z")]),
    (_start_point_moved,
     [("startpoint", "startpoint_3d", "a"), ("startpoint", "startpoint_3d_1", "a"), ("startpoint", "startpoint_3d_0", "z")]),
    (lambda p: etree.SubElement(p.root.find("projectaois"), "startpoint_2d", lri="startpoint_3d_0"),
     [("startpoint", "startpoint_3d", "a"), ("startpoint", "startpoint_3d_0", "a"), ("startpoint", "startpoint_3d_1", "a"),
      ("startpoint_2d", "startpoint_3d_0", "z")]),
    (lambda p: etree.SubElement(p.root.find("projectaois"), "startpoint", lri="startpoint_3d_0"),
     [("startpoint", "startpoint_3d", "a"), ("startpoint", "startpoint_3d_0", "az"), ("startpoint", "startpoint_3d_1", "a"),
      ("startpoint", "startpoint_3d_0", "")]),
    (lambda p: p.root.find("projectaois")[1].__setattr__("tag", "startpoint_3d"),
     [("startpoint", "startpoint_3d", "a"), ("startpoint_3d", "startpoint_3d_0", "az"),
      ("startpoint", "startpoint_3d_1", "a")]),
    (_projectaois_copied,
     [("startpoint", "startpoint_3d", "a"), ("startpoint", "startpoint_3d_0", "az"), ("startpoint", "startpoint_3d_1", "a")]),
], ids=["none", "start point removed", "start point renamed", "start point moved elsewhere",
        "a later tag's start point of that name appended", "a second start point of that name appended",
        "start point's tag changed", "projectaois copied"])
def test_guess_goes_into_the_start_point_the_tree_holds_whatever_changed_it_since(project, edit, expected):
    """Among start points set through the module, a guess goes into the start point of its
    name as the tree holds it at the call: of the last tag that has one, the first of that
    tag."""
    for _ in range(3):
        project.set_startpoint_guess(project.add_startpoint(), "a.tif", (1, 1), (0, 0), (0, 0))
    edit(project)
    project.set_startpoint_guess("startpoint_3d_0", "z.tif", (2, 2), (0, 0), (0, 0))
    assert [(point.tag, point.get("lri"), "".join(guess.get("img")[0] for guess in point.iterchildren("guess")))
            for point in project.root.find("projectaois")] == expected


def test_start_points_of_a_loaded_project_are_found_among_many(make_project):
    points = "".join(f"<startpoint_3d lri='s{n}' ref_img='r'><guess img='a.tif'>0 0 0 0 0 0</guess></startpoint_3d>"
                     for n in range(2_000))
    project = ProjectFile(make_project(f"<project dir='/d'>{REFERENCE}<projectaois>{points}"
                                       "<startpoint lri='s7'/></projectaois></project>"))
    for n in (1_999, 0, 7, 1_000):
        project.set_startpoint_guess(f"s{n}", "b.tif", (n, 0), (0, 0), (0, 0))
    projectaois = project.root.find("projectaois")
    assert len(projectaois) == 2_001 and len(projectaois[-1]) == 0
    for n in (1_999, 0, 7, 1_000):
        assert [guess.get("img") for guess in projectaois[n]] == ["a.tif", "b.tif"]
        assert projectaois[n][1].text == f"{n} 0 0 0 0 0"

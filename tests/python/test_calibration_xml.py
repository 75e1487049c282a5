"""The calibration subtree (zelpyx.zelpy._calibration_xml) read into plain values and written
from them, directly on lxml trees: element and attribute names and order, number formats,
the errors and the order of the checks that raise them."""
import xml.etree.ElementTree as ElementTree

import lxml.etree as etree
import numpy as np
import pytest

from zelpyx.zelpy import _calibration_xml as calibration_xml
from zelpyx.zelpy import _native
from zelpyx.zelpy._calibration_xml import Calibration, Camera, Spline
from zelpyx.zelpy._module_names import ModuleNames

NAMES = ModuleNames({"etree": etree})
PINHOLE = ('<camera id="0" type="pinhole"><intrinsics>801.5 598.25 2400 2395.5 0.5 99</intrinsics>'
           '<distortion r="3" t="2" p="4">1 2 3 4 5 6 7 8 9 10 11</distortion>'
           "<orientation>10 20 30 1 2 3</orientation></camera>")


def read(*children, root=None):
    document = root or f'<project><calibration lri="calibration">{"".join(children)}</calibration></project>'
    return calibration_xml.read_subtree(etree.fromstring(document))


def spline_xml(direction, nx, ny, count, first=0.0, extra=""):
    values = " ".join(str(first + k) for k in range(count))
    return (f'<spline dir="{direction}" nx="{nx}" ny="{ny}" tlx="0" tly="-1.5" brx="1600" bry="1200"{extra}>'
            f"<u_coeff>{values}</u_coeff><v_coeff>{values}</v_coeff></spline>")


def camera_with(distortion, camera_id="0", kind="VRO", orientation="0 0 0 0 0 0"):
    return (f'<camera id="{camera_id}" type="{kind}"><intrinsics>1 2 3 4 5</intrinsics>{distortion}'
            f"<orientation>{orientation}</orientation></camera>")


# ---------------------------------------------------------------------------------------
# What the subtree takes of the library: its counts, and the texts of many floats.

@pytest.mark.parametrize("system_type, counts", [(0, (11, 36)), (1, (11, 11)), (2, (11, 22)), (3, (9, 36)),
                                                 (4, (9, 9)), (5, (9, 22)), (6, (0, 0)), (2 ** 32 - 1, (0, 0))])
def test_vro_counts(system_type, counts):
    assert _native.vro_counts(system_type) == counts


@pytest.mark.parametrize("given, counts", [((2, 3), (2, 3)), ((4, 0), (4, 4)), ((-1, 5), (5, 5)), ((0, -2), (0, 0))])
def test_patch_counts_are_normalised(given, counts):
    assert _native.patch_counts(*given) == counts


def test_float_texts_are_reprs():
    values = [0.0, -0.0, 20.0, 1e15, 1e16, 1e-4, 1e-5, 5e-324, 1.7976931348623157e308, 1 / 3, float("nan"),
              float("-inf"), *np.random.default_rng(2).uniform(-1e6, 1e6, 100).tolist()]
    assert _native.float_texts(np.array(values)) == [repr(v) for v in values]
    assert _native.float_texts(np.empty(0)) == []


# ---------------------------------------------------------------------------------------
# Reading.

def test_a_subtree_reads_into_its_values():
    values = read(PINHOLE,
                  camera_with('<distortion cs_type="4">' + " ".join(["0.5"] * 18) + "</distortion>", "7", "Pinhole"),
                  '<magnification id="2">1 0.5 1e-05</magnification>', '<residualerror id="-5" value="0.25"/>',
                  f'<imap id="3">{spline_xml("rev", 4, 0, 49)}</imap>')
    pinhole, vro = values.cameras
    assert pinhole == Camera(0, True, [801.5, 598.25, 2400.0, 2395.5, 0.5], (3, 2, 4),
                             [float(k) for k in range(1, 12)], [10.0, 20.0, 30.0, 1.0, 2.0, 3.0])
    assert (vro.id, vro.pinhole, vro.counts, vro.distortion) == (7, False, (4,), [0.5] * 18)
    assert values.magnifications == [(2, (1.0, 0.5, 1e-05))]
    assert values.residual_errors == [(-1, 0.25)]
    # An imap id other than 0 fills camera 1's slots; ny 0 takes nx's count.
    assert values.mappings[:3] == [None, None, None]
    assert values.mappings[3] == Spline(4, 4, (0.0, -1.5, 1600.0, 1200.0), [float(k) for k in range(49)],
                                        [float(k) for k in range(49)])


def test_absent_parts_read_as_none_and_empty():
    values = read(PINHOLE)
    assert (values.magnifications, values.residual_errors, values.mappings) == ([], [], None)
    # A VRO system type without coefficients: its empty text is no text at all.
    assert read(camera_with('<distortion cs_type="6"/>')).cameras[0].distortion == []


def test_later_splines_replace_earlier_ones_of_their_slot():
    values = read(PINHOLE, f'<imap id="0">{spline_xml("fwd", 1, 1, 16)}{spline_xml("other", 1, 1, 16, 100)}</imap>',
                  f'<imap id="-1">{spline_xml("rev", 1, 1, 16, 200)}</imap>')
    assert [None if s is None else s.u[0] for s in values.mappings] == [100.0, None, None, 200.0]


@pytest.mark.parametrize("children, error, message", [
    # Each check comes before the next: an id out of range before a missing intrinsics element.
    ([camera_with("", f"{2 ** 31}").replace("<intrinsics>1 2 3 4 5</intrinsics>", "")], OverflowError,
     "value too large to convert to int"),
    ([camera_with("", f"{-2 ** 31 - 1}")], OverflowError, "value too large to convert to int"),
    ([camera_with("", f"{-2 ** 63 - 1}")], OverflowError, "Python int too large to convert to C long"),
    ([camera_with("").replace("1 2 3 4 5", "1 2 3 4")], IndexError, "list index out of range"),
    ([camera_with("", kind="pinhole")], ValueError, "Missing required distortion element."),
    # r is checked before t is looked for.
    ([camera_with('<distortion r="7">1</distortion>', kind="pinhole")], ValueError,
     "Radial distortion parameters number is wrong."),
    ([camera_with('<distortion r="3" t="1" p="9"/>', kind="air")], ValueError,
     "Tangential distortion parameters number is wrong."),
    ([camera_with('<distortion r="3" t="2" p="3"/>', kind="air")], ValueError,
     "Prismatic distortion parameters number is wrong."),
    ([camera_with('<distortion r="0" t="0" p="0">1 2</distortion>', kind="pinhole", orientation="1")], ValueError,
     "Could not read distortion parameters."),
    ([camera_with('<distortion cs_type="-1"/>')], OverflowError,
     "value too large to convert to enum orvex::VROSystemType"),
    ([camera_with(f'<distortion cs_type="{2 ** 32}"/>')], OverflowError,
     "value too large to convert to enum orvex::VROSystemType"),
    # Without cs_type a VRO camera is of system type 0: 47 values.
    ([camera_with("<distortion>" + " ".join(["1"] * 22) + "</distortion>")], ValueError,
     "Could not read distortion parameters."),
    ([camera_with('<distortion cs_type="6">1</distortion>')], ValueError, "Could not read distortion parameters."),
    ([camera_with('<distortion cs_type="6"/>', orientation="1 2 3 4 5 6 7")], ValueError,
     "Could not read transformation parameters."),
    ([PINHOLE, '<magnification id="0">1 2 x</magnification>'], ValueError, "could not convert string to float: 'x'"),
    ([PINHOLE, '<residualerror id="0" value="a"/>'], ValueError, "could not convert string to float: 'a'"),
    ([PINHOLE, f'<imap id="0">{spline_xml("fwd", 1, 1, 16)}</imap>'.replace(' ny="1"', "")],
     ValueError, "Missing number of coefficients for spline."),
    ([PINHOLE, f'<imap id="0">{spline_xml("fwd", 2 ** 31 - 3, 1, 1)}</imap>'], OverflowError,
     "value too large to convert to int"),
    ([PINHOLE, f'<imap id="0">{spline_xml("fwd", 1, 2, 16)}</imap>'], ValueError,
     "Could not read horizontal spline coefficients."),
], ids=["camera id first", "camera id below", "camera id beyond a long", "short intrinsics", "no distortion", "r before t",
        "t before p", "p", "pinhole count", "cs_type negative", "cs_type too large", "type 0 count",
        "type 6 count", "orientation count", "magnification number", "residual number", "spline counts",
        "spline rows", "coefficient count"])
def test_refusals_in_the_order_of_the_checks(children, error, message):
    with pytest.raises(error) as raised:
        read(*children)
    assert str(raised.value) == message


def test_imap_ids_are_compared_with_0_only():
    values = read(PINHOLE, f'<imap id="{2 ** 40}">{spline_xml("fwd", 1, 1, 16)}</imap>')
    assert values.mappings[2] is not None


@pytest.mark.parametrize("root, message", [
    ("<project/>", "The project does not contain a calibration"),
    ("<project><calibration/><x><calibration><camera/></calibration></x></project>",
     "The project does not contain a valid calibration"),
])
def test_the_presence_checks_look_at_the_calibration_child(root, message):
    with pytest.raises(ValueError, match=f"^{message}$"):
        read(root=root)


def test_only_lxml_elements_of_the_module_etree_are_taken():
    calibration_xml.check_element(NAMES, etree.Element("project"))
    with pytest.raises(TypeError, match="^The project_file must be an xml.etree.Element$"):
        calibration_xml.check_element(NAMES, ElementTree.Element("project"))

    class Other:
        _Element = ElementTree.Element
    calibration_xml.check_element(ModuleNames({"etree": Other}), ElementTree.Element("project"))


# ---------------------------------------------------------------------------------------
# Writing.

def written(values, root="<project><a/></project>"):
    tree = etree.fromstring(root)
    calibration_xml.write_subtree(NAMES, tree.find("a"), values)
    return tree


def test_the_subtree_written_element_by_element():
    values = Calibration(
        cameras=[Camera(1, True, [1000.5, 500.25, 2000.0, 2000.0, 0.0], (0, 2, 4), [0.0] * 10 + [-0.5],
                        [0.0] * 6),
                 Camera(3, False, [1.0, 2.0, 3.0, 4.0, 5.0], (7,), [], None)],
        magnifications=[(2, (1.0, 0.5, 1e-05))], residual_errors=[(-1, 0.10000000149011612)],
        mappings=[None, None, None, Spline(2, 3, (0.0, -1.5, 1600.0, 1e16), np.arange(30.0), np.zeros(30))])
    e0 = "0.000000e+00"
    assert etree.tostring(written(values).find("a/calibration"), encoding=str) == (
        '<calibration lri="calibration">'
        '<camera id="1" type="pinhole">'
        "<intrinsics>1.000500e+03 5.002500e+02 2.000000e+03 2.000000e+03 0.000000e+00</intrinsics>"
        f'<distortion r="0" t="2" p="4">{" ".join([e0] * 10)} -5.000000e-01</distortion>'
        f'<orientation>{" ".join([e0] * 6)}</orientation></camera>'
        '<camera id="3" type="VRO"><intrinsics>1.000000e+00 2.000000e+00 3.000000e+00 4.000000e+00 '
        '5.000000e+00</intrinsics><distortion cs_type="7"></distortion></camera>'
        '<magnification id="2">1.0 0.5 1e-05</magnification>'
        '<residualerror id="-1" value="0.10000000149011612"/>'
        '<imap id="1"><spline dir="rev" nx="2" ny="3" tlx="0.0" tly="-1.5" brx="1600.0" bry="1e+16">'
        "<u_coeff>\n     0.0 1.0 2.0 3.0 4.0 5.0 6.0 7.0\n     8.0 9.0 10.0 11.0 12.0 13.0 14.0 15.0"
        "\n     16.0 17.0 18.0 19.0 20.0 21.0 22.0 23.0\n     24.0 25.0 26.0 27.0 28.0 29.0</u_coeff>"
        f"<v_coeff>{''.join(chr(10) + '    ' + ' 0.0' * n for n in (8, 8, 8, 6))}</v_coeff>"
        "</spline></imap></calibration>")


@pytest.mark.parametrize("value, text", [(1234.5678, "1.234568e+03"), (-0.5, "-5.000000e-01"),
                                         (1e-300, "1.000000e-300"), (float("nan"), "nan"),
                                         (float("-inf"), "-inf")])
def test_camera_values_are_written_in_e_format(value, text):
    camera = Camera(0, True, [value] * 5, (0, 0, 0), [0.0] * 11, None)
    assert written(Calibration(cameras=[camera])).find("a/calibration/camera/intrinsics").text == " ".join([text] * 5)


def test_a_mapping_writes_its_forward_spline_first():
    spline = Spline(1, 1, (0.0, 0.0, 1.0, 1.0), np.zeros(16), np.zeros(16))
    root = written(Calibration(mappings=[spline, spline, None, None]))
    assert [(s.getparent().get("id"), s.get("dir")) for s in root.iter("spline")] == [("0", "fwd"), ("0", "rev")]


def test_every_calibration_of_the_document_is_replaced():
    root = written(Calibration(), "<project><calibration/><a><x/></a><b><calibration/></b></project>")
    assert [element.getparent().tag for element in root.iter("calibration")] == ["a"]
    assert [child.tag for child in root.find("a")] == ["x", "calibration"]


def test_the_tree_is_left_as_it_was_where_a_text_cannot_be_made():
    root = etree.fromstring("<project><calibration/><a/></project>")
    camera = Camera(0, True, ["x"] * 5, (0, 0, 0), [0.0] * 11, None)
    with pytest.raises(ValueError):
        calibration_xml.write_subtree(NAMES, root.find("a"), Calibration(cameras=[camera]))
    assert etree.tostring(root) == b"<project><calibration/><a/></project>"


def test_what_is_written_reads_back():
    rng = np.random.default_rng(3)
    values = Calibration(
        cameras=[Camera(0, True, [800.0, 600.0, 2400.0, 2400.0, 0.25], (3, 4, 2), [1e-3] * 11, [10.0, -20.0, 30.0, 1.0,
                                                                                               2.0, 3.0]),
                 Camera(1, False, [1.0, 2.0, 3.0, 4.0, 5.0], (2,), [0.5] * 33, [0.0] * 6)],
        magnifications=[(0, (0.1, 0.2, 0.30000000000000004))], residual_errors=[(1, 0.0625)],
        mappings=[Spline(2, 1, (0.0, 0.0, 1.0, 1.0), rng.uniform(-1, 1, 20), rng.uniform(-1, 1, 20)), None,
                  None, Spline(1, 1, (-1.0, -1.0, 1.0, 1.0), rng.uniform(-1, 1, 16), rng.uniform(-1, 1, 16))])
    back = calibration_xml.read_subtree(written(values).find("a"))
    assert back.cameras == values.cameras
    assert (back.magnifications, back.residual_errors) == (values.magnifications, values.residual_errors)
    for read_back, spline in zip(back.mappings, values.mappings):
        assert (read_back is None) == (spline is None)
        if spline is not None:
            assert (read_back.nx, read_back.ny, read_back.domain) == (spline.nx, spline.ny, spline.domain)
            assert read_back.u == spline.u.tolist() and read_back.v == spline.v.tolist()

"""Every public class and method of the module, used as a numpy user's script uses them:
numpy scalars and arrays where a number or a list is taken, os.PathLike names. It runs as
it is written (in an empty folder, with a data set file and a project holding a stereo
calibration as its arguments), and type-checks under mypy --strict.
"""
import sys
from pathlib import Path

import numpy as np
from numpy.typing import NDArray

from zelpyx.zelpy.zelpy import (AngleType, AOIPolygon, CsDataSystemType, ProjectCalibration, ProjectFile,
                                RigidTransformation, Rotation, RTClient, RTClientMessageType, TensorType,
                                ZelData, ZelDataSet, ZelDataSetIO, ZelDataSetReader, ZelDataSetWriter,
                                ZelDataVariableType, change_file_extension)


def areas(source: Path) -> ZelDataSet:
    data_set = ZelDataSet()
    data_set.load(source)
    assert data_set.current_data_type() in (CsDataSystemType.Type2d, CsDataSystemType.Type3d)
    assert data_set.file_name() == str(source)
    data_set.set_file_name(None)
    data_set.set_reference_image(Path("ref.tif"))
    data_set.set_deformed_image("def.tif")
    assert (data_set.reference_image(), data_set.deformed_image()) == ("ref.tif", "def.tif")
    again = ZelDataSet(data_set).copy()
    again.load_from_data(data_set.export_raw(), "again.out")
    names: list[str] = again.variables()
    descriptions: list[str] = again.variable_descriptions()
    types: list[ZelDataVariableType] = again.variable_types()
    assert len(names) == len(descriptions) == len(types)
    again.set_variable_description("U", "U [mm]")
    return data_set


def one_area(data_set: ZelDataSet) -> None:
    first = np.int64(0)
    area: ZelData = data_set.data(first)
    assert area is not data_set[first] and [a.num_rows() for a in data_set] == [a.num_rows() for a in data_set]
    copy = ZelData(area).copy()
    empty = ZelData(yes_create_the_object_i_know_what_i_do=True)
    assert copy.matrix_size() == copy.num_rows() * copy.num_columns() and empty is not copy
    u = area.variable_index("U")
    assert (area.variable_name(u), area.variable_type(np.int32(u))) == ("U", ZelDataVariableType.GlobalDisplacement)
    assert area.variable_description(u) and area.num_variables() > u
    assert area.current_data_type() in (CsDataSystemType.Type2d, CsDataSystemType.Type3d)
    low, where = area.find_minimum("U")
    high, _ = area.find_maximum(np.int64(u))
    assert low is not None and where is not None and high is not None and low <= high
    value: float = area.value(np.int64(where), u)
    assert value == low
    assert area.values(where, np.array([u, u])) == [low, low]
    area.set_value(np.int32(where), "U", np.float32(low))
    values = area.get_values(np.array(["U", "V"]))
    area.set_values(u, values["U"])
    area.set_values("V", values["V"].tolist())
    area.clear_search_trees()
    x, y = float(area.get_values(["X"])["X"][0]), float(area.get_values(("Y",))["Y"][0])
    area.at_global_xy(np.float32(x), np.float64(y), ["U", np.int64(u), 0], use_tree=True)
    area.lookup_variables(np.float32(10), 10, ("x", "y"))
    copy.clear()


def whole_set(data_set: ZelDataSet) -> None:
    values = data_set.get_values(["X", "Y", "U", "sigma"])
    valid = values[values["sigma"] >= 0]
    assert len(valid) <= data_set.matrix_size() == len(values) and data_set.num_data() == 2
    columns: dict[str, NDArray[np.float32]] = {"U": values["U"] * np.float32(2)}
    data_set.set_values(columns)
    data_set.set_values({"V": np.zeros(data_set.matrix_size()), "W": [0.0] * data_set.matrix_size()})
    data_set.set_values(values[["U"]])
    low, high = data_set.range("U")
    assert low <= high and data_set.sum_range("U", "V")[0] <= data_set.sum_range("U", "V")[1]
    triangles = data_set.triangulation(np.int64(2))
    assert triangles is None or triangles.shape[1] == 3
    assert data_set.get_values("U").dtype.names == ("U",)
    added = data_set.add_variable("extra", "extra [-]", ZelDataVariableType.Unknown, np.ones(data_set.matrix_size()))
    assert data_set.add_variables({"more": "more [-]"}) == ["more"]
    data_set.delete_variable(added)
    strains: dict[str, str] = data_set.compute_strain(np.int64(9), TensorType.HenckyStrainTensor,
                                                      displacement_variables=("U", "V", "W"), suffix="_h")
    assert strains
    data_set.compute_curvature(np.int64(9))
    data_set.smooth("U", window_size=5)
    data_set.clear_search_trees()
    found = data_set.at_global_xy(np.float32(5.25), 5.0, ["U", "V"])
    if found is not None:
        u, v = found
    found = data_set.lookup_variables(104.0, np.float32(108), ["x", "y", "U"])
    if found is not None:
        x, y, u = found


def transformations(data_set: ZelDataSet) -> None:
    rotation = Rotation(np.float32(10), 20, np.int64(30))
    rotation.set_angles(np.pi / 2, angle_type=AngleType.Rad)
    alpha, beta, gamma = rotation.angles(AngleType.Deg)
    rotation.set_matrix(rotation.matrix())
    rotation.load_identity()
    assert np.allclose(rotation.apply(np.array([1.0, 2.0, 3.0])), rotation * [np.float32(1), 2, 3.0])
    fit = RigidTransformation(Tx=np.float32(1.5))
    fit.set_rotation(fit.rotation())
    fit.set_translation((1, 2, np.float64(3)))
    moved: RigidTransformation = fit * RigidTransformation()
    assert fit.apply(moved).matrix().shape == (4, 4) and len(fit.translation()) == 3
    point = fit.apply([0.0, 0.0, 0.0])
    fit.invert()
    assert len(point) == 3 and isinstance(fit.plane_fit(data_set, ignore_displacement=True), bool)
    ok, residual = fit.from_displacement(data_set)
    data_set.transform(fit, displacement_only=False)


def calibration(project: Path) -> None:
    cameras = ProjectCalibration(project)
    cameras.read_calibration(ProjectFile(project).root)
    pixels = cameras.project(np.array([1.0, 2.0, 1000.0]))
    if pixels is not None:
        left, right = pixels
        found = cameras.triangulate(left, right)
        assert found is None or len(found) == 3
    start, direction = cameras.ray(np.int64(0), [np.float32(400), 300])
    for camera in (0, np.int32(1)):
        K = cameras.intrinsic_matrix(camera)
        assert K.shape == (3, 3) and cameras.extrinsic_matrix(camera).shape[1] == 4
        assert cameras.radial_distortion(camera).size + cameras.tangential_distortion(camera).size >= 0
        assert cameras.prismatic_distortion(camera).ndim == 1


def projects(folder: Path, data_file: Path, source: Path) -> None:
    project = ProjectFile()
    assert project.is_empty()
    project.create_project_file(folder / "new.q3d", folder)
    project.set_project_file_name(folder / "new.q3d")
    project.set_data_files([data_file])
    project.set_deformed_images(("def_0001.tif", Path("def_0002.tif")))
    project.set_reference_image(Path("ref.tif"))
    project.set_project_calibration(ProjectFile(source).get_project_calibration())
    name = project.add_startpoint()
    project.set_startpoint_guess(name, "def_0001.tif", np.array([10.0, 20.0]), (0, 0), [0.0, 0.0])
    polygon = AOIPolygon([0, 0, 100, 0, 100, 100])
    polygon.set_cutouts([[10, 10, 20, 10, 20, 20]])
    polygon.add_cutout([30.5, 30, 40, 30, 40, 40])
    polygon.set_subset_size(np.int64(31))
    polygon.set_step_size(9)
    project.set_aoi_polygon_masks([polygon], np.int64(800), 600)
    project.save_project()
    loaded = ProjectFile(folder / "new.q3d")
    assert loaded.get_data_files() and loaded.get_deformed_images() and loaded.get_reference_image() == "ref.tif"
    assert loaded.get_startpoints() and loaded.get_aoi_polygon_masks()[0].outline is not None
    assert loaded.get_analog_data_csv() is None and loaded.project_file is not None
    loaded.load(source)
    loaded.reset()


def series(folder: Path, data_file: Path) -> None:
    reader = ZelDataSetReader([data_file])
    assert reader.get_data_source() is not None and len(reader.get_dataset_list()) == 1
    writer = ZelDataSetWriter(output_dest=folder / "out.h5", output_prefix="run")
    written = writer.save(reader[np.int64(0)])
    io = ZelDataSetIO(data_file.parent)
    (folder / "copies").mkdir()
    io.set_output(folder / "copies")
    io.set_output_prefix("copy")
    for data_set in io:
        io.save(data_set)
    entries = ZelDataSetIO(written.partition(":")[0])
    first = entries.dataset(entries.get_dataset_list()[0])
    entries.set_reader(ZelDataSetReader(folder / "copies"))
    writer.set_reader(ZelDataSetReader(folder / "copies"))
    writer.set_output(folder / "more.h5")
    writer.set_output_prefix(None)
    reader.load_from_directory(folder / "copies")
    reader.load_from_hdf5(written.partition(":")[0])
    assert first.num_data() == reader.dataset(reader.get_dataset_list()[0]).num_data()
    assert change_file_extension(data_file, "h5").endswith(".h5")


def live_results() -> None:
    def on_data(index: int, data_set: ZelDataSet) -> None:
        print(index, data_set.file_name())

    def on_analog(index: int, text: str) -> None:
        print(index, text)

    with RTClient("127.0.0.1", 20020) as client:
        client.register_handler(RTClientMessageType.DATA, on_data)
        client.register_handler(RTClientMessageType.ANALOG_DATA, on_analog)
        assert not client.running
    client.disconnect()


def main(data_file: Path, project: Path) -> None:
    data_set = areas(data_file)
    one_area(data_set)
    whole_set(data_set)
    transformations(data_set)
    calibration(project)
    projects(Path.cwd(), data_file, project)
    series(Path.cwd(), data_file)
    live_results()


if __name__ == "__main__":
    main(Path(sys.argv[1]), Path(sys.argv[2]))

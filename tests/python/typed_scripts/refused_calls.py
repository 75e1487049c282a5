"""Calls that the module refuses, each on a line marked "refused": a type checker refuses
exactly those lines, and each raises when it runs after the lines before the first."""
import types
from pathlib import Path

import numpy as np

from zelpyx.zelpy.zelpy import AOIPolygon, ProjectFile, Rotation, ZelData, ZelDataSet

data_set = ZelDataSet()
data_set.load(Path(__file__).resolve().parents[3] / "examples" / "data" / "step-0001_0.out")
area = data_set.data(0)
ZelData()  # refused
ZelData(None)  # refused
ZelData(yes_create_the_object_i_know_what_i_do=False)  # refused
ZelData(data_set)  # refused
area.value(0, "U")  # refused
area.value("0", 0)  # refused
area.find_minimum(2.0)  # refused
area.set_value(0, None, 1.0)  # refused
area.lookup_variables(1.0, 2.0, [0])  # refused
data_set.set_values(types.MappingProxyType({"U": np.zeros(4)}))  # refused
data_set.set_values({"U": "text"})  # refused
data_set.set_values({0: [1.0]})  # refused
data_set.triangulation("2")  # refused
data_set.compute_strain(window_size="15")  # refused
data_set.load_from_data(bytearray(b"image"), "image.out")  # refused
Rotation("10")  # refused
Rotation().apply("xyz")  # refused
AOIPolygon((0, 0, 1, 0, 1, 1))  # refused
ProjectFile().set_aoi_polygon_masks((AOIPolygon(),), 800, 600)  # refused

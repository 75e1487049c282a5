# What Python's tools read of the extension types: the constructor signatures that
# inspect shows (_signatures.py), and the texts of their reprs.

from libcpp.utility cimport pair
from zelpyx.zelpy._signatures import ConstructorSignature as _ConstructorSignature


cdef str _shown_number(double value):
    """A number as a repr shows it: 12 significant digits, so that 29.999999999999996
    reads 30."""
    return format(value, ".12g")


cdef str _listed(list texts, int shown):
    """The first `shown` texts joined by commas, then "..." when there are more."""
    if len(texts) > shown:
        texts = texts[:shown] + ["..."]
    return ", ".join(texts)


cdef str _contents_text(const vector[data_model.ZelData*]& areas):
    """The grid sizes of the areas and the names of their variables, each name once:
    "20 x 30, 16 x 24 points; X, Y, Z, ...". Both are copied out before any Python object
    is made: a collection that an allocation starts may run code that replaces the areas."""
    cdef vector[pair[int, int]] grids
    cdef vector[string] variables
    cdef size_t i, k
    for i in range(areas.size()):
        if i < 4:
            grids.push_back(pair[int, int](areas[i].numRows(), areas[i].numColumns()))
        for k in range(areas[i].numVariables()):
            variables.push_back(areas[i].varName(k))
    cdef list sizes = [f"{grid.first} x {grid.second}" for grid in grids]
    cdef dict names = {}
    for variable in variables:
        if len(names) > 10:
            break
        names[variable.decode("utf-8", "backslashreplace")] = None
    text = _listed(sizes, 3) + " points"
    if names:
        text += "; " + _listed(list(names), 10)
    return text

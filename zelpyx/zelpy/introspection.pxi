# What Python's tools read of the extension types: the constructor signatures that
# inspect shows, and the texts of their reprs.

from inspect import Parameter as _Parameter, Signature as _Signature
from libcpp.utility cimport pair


class _ConstructorSignature:
    """The signature of an extension type's constructor, for inspect.signature: the
    arguments go to __cinit__, which inspect cannot see. Each parameter is a (name,
    default) pair, or a name "**name" for collected keywords. A subclass with an
    __init__ or __new__ of its own shows that instead."""

    def __init__(self, *parameters):
        self._signature = _Signature([
            _Parameter(p.lstrip("*"), _Parameter.VAR_KEYWORD) if isinstance(p, str)
            else _Parameter(p[0], _Parameter.POSITIONAL_OR_KEYWORD, default=p[1])
            for p in parameters])

    def __get__(self, instance, owner):
        if instance is not None:
            raise AttributeError("__signature__")
        for cls in owner.__mro__:
            if vars(cls).get("__signature__") is self:
                break
            if "__init__" in vars(cls) or "__new__" in vars(cls):
                raise AttributeError("__signature__")
        return self._signature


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

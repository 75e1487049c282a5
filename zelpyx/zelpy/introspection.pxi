# What Python's tools read of the extension types: the constructor signatures that
# inspect shows, and the texts of their reprs.

class _ConstructorSignature:
    """The signature of an extension type's constructor, for inspect.signature: the
    arguments go to __cinit__, which inspect cannot see. Each parameter is a (name,
    default) pair, or a name "**name" for collected keywords. A subclass with an
    __init__ or __new__ of its own shows that instead."""

    def __init__(self, *parameters):
        self._parameters = parameters
        self._signature = None

    def __get__(self, instance, owner):
        if instance is not None:
            raise AttributeError("__signature__")
        for cls in owner.__mro__:
            if vars(cls).get("__signature__") is self:
                break
            if "__init__" in vars(cls) or "__new__" in vars(cls):
                raise AttributeError("__signature__")
        if self._signature is None:
            self._signature = _signature_of(self._parameters)
        return self._signature


def _signature_of(parameters):
    from inspect import Parameter, Signature

    listed = []
    for parameter in parameters:
        if isinstance(parameter, str):
            listed.append(Parameter(parameter.lstrip("*"), Parameter.VAR_KEYWORD))
        else:
            listed.append(Parameter(parameter[0], Parameter.POSITIONAL_OR_KEYWORD, default=parameter[1]))
    return Signature(listed)


cdef str _shown_number(double value):
    """A number as a repr shows it: 12 significant digits, so that 29.999999999999996
    reads 30."""
    return format(value, ".12g")


cdef str _listed(list texts, int shown):
    """The first `shown` texts joined by commas, then "..." when there are more."""
    if len(texts) > shown:
        texts = texts[:shown] + ["..."]
    return ", ".join(texts)


cdef str _contents_text(const vector[orvex.ZelData*]& areas):
    """The grid sizes of the areas and the names of their variables, each name once:
    "20 x 30, 16 x 24 points; X, Y, Z, ..."."""
    cdef list sizes = [f"{areas[i].numRows()} x {areas[i].numColumns()}" for i in range(min(areas.size(), 4))]
    cdef dict names = {}
    cdef size_t i, k
    for i in range(areas.size()):
        k = 0
        while k < areas[i].numVariables() and len(names) <= 10:
            names[areas[i].varName(k).decode("utf-8", "backslashreplace")] = None
            k += 1
    text = _listed(sizes, 3) + " points"
    if names:
        text += "; " + _listed(list(names), 10)
    return text

"""The constructor signatures that inspect shows for the extension types."""
from inspect import Parameter, Signature


class ConstructorSignature:
    """The signature of an extension type's constructor, for inspect.signature: the
    arguments go to __cinit__, which inspect cannot see. Each parameter is a (name,
    default) pair, or a name "**name" for collected keywords. A subclass with an
    __init__ or __new__ of its own shows that instead."""

    def __init__(self, *parameters):
        self._signature = Signature([
            Parameter(p.lstrip("*"), Parameter.VAR_KEYWORD) if isinstance(p, str)
            else Parameter(p[0], Parameter.POSITIONAL_OR_KEYWORD, default=p[1])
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

"""The extension module's namespace as its plain classes reach it: each name looked up
when it is used, so that a replaced module attribute is used and a deleted one is missed."""
import builtins


class ModuleNames:
    """Attribute access to a module's globals, looked up at each use as the module's own
    code looks a global up: its namespace first, then the builtins; NameError "name 'x'
    is not defined" where neither holds the name."""
    __slots__ = ("_namespace",)

    def __init__(self, namespace):
        self._namespace = namespace

    def __getattr__(self, name):
        try:
            return self._namespace[name]
        except KeyError:
            pass
        try:
            return getattr(builtins, name)
        except AttributeError:
            raise NameError(f"name '{name}' is not defined") from None

"""The extension module's namespace as its plain classes reach it: each name looked up
when it is used, so that a replaced module attribute is used and a deleted one is missed.
It holds the module's public globals; the extension's own helpers are _native's."""
import builtins


class ModuleNames:
    """Attribute access to a module's globals, looked up at each use as the module's own
    code looks a global up: its namespace first, then the builtins; NameError "name 'x'
    is not defined" where neither holds the name. A private name (one leading underscore)
    is no attribute."""
    __slots__ = ("_namespace",)

    def __init__(self, namespace):
        self._namespace = namespace

    def __getattr__(self, name):
        if name.startswith("_") and not name.startswith("__"):
            raise AttributeError(f"ModuleNames holds the module's public globals, not {name!r}")
        try:
            return self._namespace[name]
        except KeyError:
            pass
        try:
            return getattr(builtins, name)
        except AttributeError:
            raise NameError(f"name '{name}' is not defined") from None

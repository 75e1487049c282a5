import types

import pytest

from zelpyx.zelpy import zelpy
from zelpyx.zelpy._module_names import ModuleNames


def test_names_are_looked_up_at_each_use():
    namespace = {"os": "first"}
    names = ModuleNames(namespace)
    assert names.os == "first"
    namespace["os"] = "replaced"
    assert names.os == "replaced"
    del namespace["os"]
    with pytest.raises(NameError, match="^name 'os' is not defined$") as raised:
        names.os
    assert raised.value.__context__ is None or raised.value.__suppress_context__


@pytest.mark.parametrize("namespace, expected", [({}, len), ({"len": "own"}, "own")], ids=["builtin", "shadowed"])
def test_builtins_come_after_the_namespace(namespace, expected):
    assert ModuleNames(namespace).len == expected


def test_the_module_namespace_is_seen_live(monkeypatch):
    names = ModuleNames(vars(zelpy))
    stand_in = types.SimpleNamespace()
    monkeypatch.setattr(zelpy, "os", stand_in)
    assert names.os is stand_in
    monkeypatch.delattr(zelpy, "os")
    with pytest.raises(NameError, match="^name 'os' is not defined$"):
        names.os


@pytest.mark.parametrize("name", ["_read_unchanged", "_ParseLimits", "_names"])
def test_private_names_are_no_attributes(name):
    """The extension's own helpers are reached through _native, never through the namespace."""
    names = ModuleNames(vars(zelpy))
    assert name in vars(zelpy)
    with pytest.raises(AttributeError):
        getattr(names, name)
    assert not hasattr(names, name)


def test_special_names_are_looked_up():
    assert ModuleNames(vars(zelpy)).__warn_deprecated__ is zelpy.__warn_deprecated__

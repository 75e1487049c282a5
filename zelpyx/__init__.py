"""Digital image correlation results from Python: see the module zelpyx.zelpy.zelpy."""


def __getattr__(name):
    # The version is the installed package's, read when first asked for and kept.
    if name == "__version__":
        from importlib.metadata import version

        globals()[name] = version(__name__)
        return globals()[name]
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")

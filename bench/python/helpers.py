"""What the benchmark scripts share: the repository's root and its helper modules."""
import importlib.util
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def load_module(name, path):
    """The Python file at path, loaded as a module called name."""
    spec = importlib.util.spec_from_file_location(name, path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def load_encoder():
    """examples/make_synthetic.py, which encodes data-set file images byte for byte."""
    return load_module("make_synthetic", ROOT / "examples" / "make_synthetic.py")

"""The library's exports, which no Python call reaches, written by the C++ tools of
tests/cpp/tools/ (export_data_set, write_mat_sample) for the tests that read them back with
readers of their own. The tools are those the installed module's build made with the C++
tests (build/test of the tree that the development install maps the package to), wherever
these tests run from; a build without them has them built once per run from the tests'
own tree."""
import importlib.util
import subprocess
from pathlib import Path

TOOLS = ("export_data_set", "write_mat_sample")
SUFFIXES = {"plain": "txt", "tecplot": "dat", "csv": "csv", "stl": "stl", "mat": "mat"}


def installed_tools():
    """The folder of the tools in the build of the installed module."""
    package = Path(importlib.util.find_spec("zelpyx").origin).resolve().parent
    return package.parent / "build" / "test" / "tests" / "cpp"


def find_or_build(folder):
    """The folder holding the tools: the installed module's build, else a build of the tests'
    own tree into folder."""
    installed = installed_tools()
    if all((installed / tool).is_file() for tool in TOOLS):
        return installed
    tree = Path(__file__).resolve().parents[2]
    for command in (["cmake", "-S", tree, "-B", folder, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                     "-DORVEX_BUILD_TESTS=ON"], ["cmake", "--build", folder, "--target", *TOOLS]):
        result = subprocess.run(list(map(str, command)), capture_output=True, text=True)
        assert result.returncode == 0, "the C++ tools could not be built:\n" + result.stdout[-3000:] + result.stderr[-3000:]
    return Path(folder) / "tests" / "cpp"


def export(tools, directory, image, format, *options):
    """Writes the data-set file image into directory and exports it as format ("plain",
    "tecplot", "csv", "stl" or "mat") with export_data_set of the folder tools and its
    options ("--blank", "--delimiter", ";", ...); the path of the export and whether the
    export reported success."""
    source = Path(directory) / "source.out"
    source.write_bytes(image)
    path = Path(directory) / f"export.{SUFFIXES[format]}"
    result = subprocess.run([str(Path(tools) / "export_data_set"), str(source), str(path), format, *map(str, options)],
                            capture_output=True, text=True)
    assert result.returncode in (0, 1), result.stderr
    return path, result.returncode == 0

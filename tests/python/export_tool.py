"""The library's exports, which no Python call reaches, written by the C++ tool
export_data_set (tests/cpp/tools/export_data_set.cpp, built with the C++ tests into
build/test) for the tests that read them back with readers of their own."""
import subprocess
from pathlib import Path

TOOL = Path(__file__).resolve().parents[2] / "build" / "test" / "tests" / "cpp" / "export_data_set"
SUFFIXES = {"plain": "txt", "tecplot": "dat", "csv": "csv", "stl": "stl", "mat": "mat"}


def export(directory, image, format, *options):
    """Writes the data-set file image into directory and exports it as format ("plain",
    "tecplot", "csv", "stl" or "mat") with the tool's options ("--blank", "--delimiter",
    ";", ...); the path of the export and whether the export reported success."""
    assert TOOL.is_file(), f"{TOOL} is missing: build the C++ tests (scripts/test.sh) first"
    source = Path(directory) / "source.out"
    source.write_bytes(image)
    path = Path(directory) / f"export.{SUFFIXES[format]}"
    result = subprocess.run([str(TOOL), str(source), str(path), format, *map(str, options)],
                            capture_output=True, text=True)
    assert result.returncode in (0, 1), result.stderr
    return path, result.returncode == 0

"""Opens the documents that cost old libxml2 releases most, costly trees (bench_project.py)
and small documents that cost libxml2 much memory or time, with each lxml release given,
and prints, for each, the time, the growth of peak resident memory and the outcome.

    .venv/bin/python bench/python/libxml2_versions.py [--python PYTHON] [--timeout S] LXML_VERSION...

Each lxml release is installed by pip into a temporary folder, which comes first on the
path of a child process of PYTHON (by default this interpreter, whose environment has the
module): the module built against one libxml2 runs with the libxml2 of that lxml. Each open
runs in a child process of its own, ended after --timeout seconds, whose address space may
grow by 4 GB. Not run by bench/run.sh: it downloads the releases it is given.
"""
import argparse
import os
import subprocess
import sys
import tempfile

from bench_project import COSTLIEST, archives, write_project_xml

LIBXML2 = "import lxml.etree as etree; print('.'.join(map(str, etree.LIBXML_VERSION)))"


def install(version, directory):
    target = os.path.join(directory, f"lxml-{version}")
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--target", target,
                    f"lxml=={version}"], check=True, capture_output=True)
    return target


def open_in_child(python, path, environment, timeout):
    try:
        result = subprocess.run([python, "-c", archives.OPEN_IN_CHILD, path, "ProjectFile", str(4 << 30)],
                                capture_output=True, text=True, timeout=timeout, env=environment)
    except subprocess.TimeoutExpired:
        return f"still running after {timeout} s"
    lines = result.stdout.splitlines()
    if result.returncode != 0 or len(lines) != 3:
        return f"failed: {result.stderr.strip()[-200:]}"
    seconds, growth, error = lines
    return f"{float(seconds):6.2f} s {int(growth) / 1e6:8.1f} MB  {'loads' if error == 'none' else error[:90]}"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("versions", nargs="+")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--timeout", type=float, default=90)
    options = parser.parse_args()
    print(f"nproc {os.cpu_count()}")
    with tempfile.TemporaryDirectory() as directory:
        documents = {}
        for name, build in {**archives.OLD_LIBXML2_COSTS, **archives.COSTLY_SMALL_DOCUMENTS}.items():
            documents[name] = os.path.join(directory, f"{len(documents)}.q3d")
            write_project_xml(documents[name], build())
        for name, build in COSTLIEST:
            documents[name] = os.path.join(directory, f"{len(documents)}.q3d")
            build(documents[name])
        for version in options.versions:
            environment = dict(os.environ, PYTHONPATH=install(version, directory))
            libxml2 = subprocess.run([options.python, "-c", LIBXML2], capture_output=True, text=True,
                                     env=environment).stdout.strip()
            for name, path in documents.items():
                figures = open_in_child(options.python, path, environment, options.timeout)
                print(f"lxml {version} (libxml2 {libxml2}), {name:80s} {figures}", flush=True)


if __name__ == "__main__":
    main()

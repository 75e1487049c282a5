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
import textwrap

from bench_project import COSTLIEST, archives, write_project_xml

OPEN = textwrap.dedent("""
    import resource, sys, time
    import lxml.etree as etree
    from zelpyx.zelpy.zelpy import ProjectFile

    def status(field):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith(field + ":")) << 10

    limit = status("VmSize") + (4 << 30)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    print("libxml2 " + ".".join(map(str, etree.LIBXML_VERSION)), flush=True)
    before = status("VmHWM")
    start = time.perf_counter()
    try:
        ProjectFile(sys.argv[1])
        outcome = "loads"
    except Exception as error:
        cause = error.__context__ or error
        outcome = f"refused ({type(cause).__name__}: {str(cause)[:70]})"
    print(f"{time.perf_counter() - start:6.2f} s {(status('VmHWM') - before) / 1e6:8.1f} MB  {outcome}")
""")


def install(version, directory):
    target = os.path.join(directory, f"lxml-{version}")
    subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--target", target,
                    f"lxml=={version}"], check=True, capture_output=True)
    return target


def open_in_child(python, path, lxml_path, timeout):
    environment = dict(os.environ, PYTHONPATH=lxml_path)
    try:
        result = subprocess.run([python, "-c", OPEN, path], capture_output=True, text=True, timeout=timeout,
                                env=environment)
    except subprocess.TimeoutExpired as expired:
        version = (expired.stdout or b"").decode().strip()
        return version, f"still running after {timeout} s"
    lines = result.stdout.splitlines()
    if result.returncode != 0 or len(lines) != 2:
        return (lines or ["?"])[0], f"failed: {result.stderr.strip()[-200:]}"
    return lines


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
            lxml_path = install(version, directory)
            for name, path in documents.items():
                libxml2, figures = open_in_child(options.python, path, lxml_path, options.timeout)
                print(f"lxml {version} ({libxml2}), {name:80s} {figures}", flush=True)


if __name__ == "__main__":
    main()

"""Project documents and the libxml2 release that lxml links: with one older than 2.12.9,
which parses some documents within the limits in quadratic time or keeps every error, a
project is refused before its document is read, with a message that names both releases;
the rest of the module works as before."""
import os
import subprocess
import sys
import textwrap
import zipfile

import lxml.etree as etree
import pytest

from zelpyx.zelpy.zelpy import ProjectCalibration, ProjectFile


def release(version):
    return ".".join(map(str, version))


def refusal(version):
    return f"lxml links libxml2 {release(version)}; project documents are read with libxml2 2.12.9 or newer"


@pytest.mark.parametrize("version, cause", [
    ((2, 9, 14), RuntimeError),
    ((2, 10, 3), RuntimeError),
    ((2, 11, 9), RuntimeError),
    ((2, 12, 8), RuntimeError),
    ((2, 12, 9), zipfile.BadZipFile),
    ((2, 14, 6), zipfile.BadZipFile),
    ((3, 0, 0), zipfile.BadZipFile),
], ids=lambda value: release(value) if isinstance(value, tuple) else value.__name__)
@pytest.mark.parametrize("reader", [ProjectFile, ProjectCalibration], ids=lambda reader: reader.__name__)
def test_older_libxml2_is_refused_before_the_document_is_read(monkeypatch, tmp_path, archives, reader, version, cause):
    """The document inflates beyond the size it declares: reading it fails otherwise."""
    path = archives.lying_member(tmp_path / "lying.q3d", "project.xml", 1 << 20)
    monkeypatch.setattr(etree, "LIBXML_VERSION", version)
    with pytest.raises(ValueError, match="^Could not process ") as raised:
        reader(path)
    assert type(raised.value.__context__) is cause
    if cause is RuntimeError:
        assert str(raised.value.__context__) == refusal(version)


def test_new_project_is_saved_with_an_older_libxml2(monkeypatch, tmp_path):
    monkeypatch.setattr(etree, "LIBXML_VERSION", (2, 9, 14))
    path = str(tmp_path / "new.q3d")
    project = ProjectFile()
    project.create_project_file(path)
    project.set_deformed_images(["def_1.tif", "def_2.tif"])
    project.save_project()
    with zipfile.ZipFile(path) as archive:
        root = etree.fromstring(archive.read("project.xml"))
    assert [element.text for element in root.iter("deformed")] == ["def_1.tif", "def_2.tif"]


@pytest.fixture(scope="module")
def lxml_4_9_2(tmp_path_factory, archives):
    """A folder holding lxml 4.9.2 (libxml2 2.9.14, as Debian 12's lxml links), installed
    from the package index."""
    target = tmp_path_factory.mktemp("lxml-4.9.2")
    if not archives.install_lxml("4.9.2", target):
        pytest.skip("the package index serves no lxml 4.9.2 here")
    return str(target)


# Opens each project given with either reader, then saves a new project, and prints libxml2's
# release, each outcome, and how much the peak resident memory grew.
OPEN_EACH = textwrap.dedent("""
    import os, sys, tempfile
    import lxml.etree as etree
    from zelpyx.zelpy.zelpy import ProjectCalibration, ProjectFile

    def peak():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) << 10

    print(".".join(map(str, etree.LIBXML_VERSION)))
    before = peak()
    for path in sys.argv[1:]:
        for reader in (ProjectFile, ProjectCalibration):
            try:
                reader(path)
                print("loads")
            except ValueError as error:
                print(type(error.__context__).__name__ + ": " + str(error.__context__))
    growth = peak() - before
    project = ProjectFile()
    project.create_project_file(os.path.join(os.path.dirname(sys.argv[1]), "new.q3d"))
    project.set_deformed_images(["def_1.tif"])
    project.save_project()
    print(growth)
""")


def test_documents_costly_to_old_libxml2_are_refused_at_once_with_lxml_4_9_2(tmp_path, archives, lxml_4_9_2):
    """Each is refused before it is read, not after the minutes libxml2 2.9.14 would spend."""
    paths = []
    for build in archives.OLD_LIBXML2_COSTS.values():
        paths.append(str(tmp_path / f"{len(paths)}.q3d"))
        with zipfile.ZipFile(paths[-1], "w", zipfile.ZIP_DEFLATED, compresslevel=1) as archive:
            archive.writestr("project.xml", build())
    result = subprocess.run([sys.executable, "-c", OPEN_EACH, *paths], capture_output=True, text=True, timeout=120,
                            env=dict(os.environ, PYTHONPATH=lxml_4_9_2))
    assert result.returncode == 0, result.stderr[-2000:]
    version, *outcomes, growth = result.stdout.splitlines()
    assert version == "2.9.14"
    assert outcomes == ["RuntimeError: " + refusal((2, 9, 14))] * (2 * len(paths))
    assert int(growth) < 16 << 20
    with zipfile.ZipFile(tmp_path / "new.q3d") as archive:
        assert b"def_1.tif" in archive.read("project.xml")

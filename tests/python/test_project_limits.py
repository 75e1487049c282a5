"""Hostile project archives: members that inflate beyond what they declare, whatever their
compression, documents of countless tiny nodes in any encoding or of nodes a document type
adds, small documents that cost libxml2 much memory or time, entity declarations, and
members that share their bytes. Each is refused with the reading method's own error, or
opens, within bounded memory and time, and a save writes nothing. Long strings and long
document types load. Every document the module writes up to the size limit loads back, and
a save refuses what a load would refuse."""
import io
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import textwrap
import threading
import tracemalloc
import zipfile
import zlib

import lxml.etree as etree
import pytest

from zelpyx.zelpy import _document_bounds, _process_memory, _project_archive, zelpy
from zelpyx.zelpy.zelpy import ProjectCalibration, ProjectFile

# Every compression method the interpreter's zipfile reads.
METHODS = [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED, zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA,
           *([zipfile.ZIP_ZSTANDARD] if hasattr(zipfile, "ZIP_ZSTANDARD") else [])]
METHOD_NAMES = {zipfile.ZIP_STORED: "stored", zipfile.ZIP_DEFLATED: "deflate", zipfile.ZIP_BZIP2: "bzip2",
                zipfile.ZIP_LZMA: "lzma", getattr(zipfile, "ZIP_ZSTANDARD", None): "zstandard"}
READERS = {"ProjectFile": ("project.xml", lambda path: ProjectFile(path)),
           "ProjectCalibration": ("project.xml", lambda path: ProjectCalibration(path)),
           "analog CSV": ("pfs/analog.csv", lambda path: ProjectFile(path).get_analog_data_csv())}


@pytest.fixture(scope="module")
def lying_archives(tmp_path_factory):
    """Builds, once per member and method, a project whose member declares 1,000 bytes and
    inflates to 64 MiB."""
    built = {}
    directory = tmp_path_factory.mktemp("lying")

    def lying(archives, member, compression):
        if (member, compression) not in built:
            path = directory / f"{METHOD_NAMES[compression]}-{member.replace('/', '-')}.q3d"
            built[member, compression] = archives.lying_member(path, member, 64 << 20, compression=compression)
        return built[member, compression]
    return lying


@pytest.mark.parametrize("compression", METHODS, ids=METHOD_NAMES.get)
@pytest.mark.parametrize("reader", READERS)
def test_member_inflating_beyond_its_declared_size(archives, lying_archives, reader, compression):
    member, read = READERS[reader]
    path = lying_archives(archives, member, compression)
    tracemalloc.start()
    try:
        with pytest.raises(ValueError) as raised:
            read(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert str(raised.value) == "Could not process " + path
    assert isinstance(raised.value.__context__, zipfile.BadZipFile)
    # A chunk or two, and the 8 MiB dictionary that zipfile's LZMA streams declare.
    assert peak < (8 << 20) + (8 << 20) * (compression == zipfile.ZIP_LZMA)


def numbered_project(count):
    return ("<project dir='/d'><files_3d><reference>r\u00e9f.tif</reference>"
            + "".join(f"<deformed>d\u00e9f_{n:06d}.tif</deformed>" for n in range(count))
            + "</files_3d></project>").encode()


@pytest.mark.parametrize("compression", METHODS, ids=METHOD_NAMES.get)
def test_members_of_every_method_are_read_whole(tmp_path, archives, compression):
    """Members of several chunks, of each method, read back as zipfile reads them."""
    xml = numbered_project(40_000)
    csv = b"t,v\n" + b"".join(b"%d,%d.5\n" % (n, n) for n in range(150_000))
    path = tmp_path / "methods.q3d"
    with zipfile.ZipFile(path, "w", compression) as archive:
        archive.writestr("project.xml", xml.replace(b"<files_3d>", archives.CSV_XML[9:-10].encode() + b"<files_3d>"))
        archive.writestr("pfs/analog.csv", csv)
    project = ProjectFile(str(path))
    assert project.get_deformed_images() == [f"d\u00e9f_{n:06d}.tif" for n in range(40_000)]
    analog = project.get_analog_data_csv()
    assert analog["t"] == [str(n) for n in range(150_000)] and analog["v"][-1] == "149999.5"


def with_header_fields(data, name, **fields):
    """The archive data with fields (flags, method: values) of member name set in its local
    header and its central record."""
    data = bytearray(data)
    for signature, name_offset, offsets in ((b"PK\x03\x04", 30, {"flags": 6, "method": 8}),
                                            (b"PK\x01\x02", 46, {"flags": 8, "method": 10})):
        position = data.find(signature)
        while position >= 0:
            if data[position + name_offset:].startswith(name.encode()):
                for field, value in fields.items():
                    struct.pack_into("<H", data, position + offsets[field], value)
            position = data.find(signature, position + 4)
    return bytes(data)


@pytest.mark.parametrize("fields, method", [({"flags": 0x1}, None), ({"flags": 0x20}, None), ({"flags": 0x41}, None),
                                            ({"method": 9}, "9 (deflate64)"), ({"method": 98}, "98 (ppmd)"),
                                            ({"method": 77}, "77 (unknown)")],
                         ids=["encrypted", "patched data", "strong encryption", "deflate64", "ppmd", "unknown method"])
@pytest.mark.parametrize("reader", READERS)
def test_members_zipfile_cannot_read_keep_its_exception(tmp_path, archives, reader, fields, method):
    """zipfile's exception, naming the member and the method that zipfile cannot read."""
    member, read = READERS[reader]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        archive.writestr("project.xml", archives.CSV_XML)
        archive.writestr("pfs/analog.csv", b"t\n1\n")
    path = tmp_path / "unreadable.q3d"
    path.write_bytes(with_header_fields(buffer.getvalue(), member, **fields))
    with zipfile.ZipFile(path) as archive, pytest.raises(Exception) as expected:
        archive.read(member)
    with pytest.raises(ValueError, match="^Could not process ") as raised:
        read(str(path))
    cause = raised.value.__context__
    message = str(expected.value) if method is None else (f"Member {member} is compressed by method {method}, which "
                                                          "zipfile cannot read")
    assert (type(cause), str(cause)) == (expected.type, message)


@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED], ids=METHOD_NAMES.get)
@pytest.mark.parametrize("reader", READERS)
def test_members_declaring_more_compressed_bytes_than_the_archive_holds_are_named(tmp_path, archives, reader,
                                                                                   compression):
    member, read = READERS[reader]
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", compression) as archive:
        archive.writestr("project.xml", archives.CSV_XML)
        archive.writestr("pfs/analog.csv", b"t\n1\n")
    path = tmp_path / "declared.q3d"
    path.write_bytes(archives.declared_compressed_size(buffer.getvalue(), member, 4 << 30))
    with pytest.raises(ValueError, match="^Could not process ") as raised:
        read(str(path))
    cause = raised.value.__context__
    assert (type(cause), str(cause)) == (zipfile.BadZipFile, f"Member {member} declares 4294967296 compressed bytes, "
                                                             "more than the archive holds")


def document_of(path, text, compression=zipfile.ZIP_DEFLATED):
    with zipfile.ZipFile(path, "w", compression) as archive:
        archive.writestr("project.xml", text)
    return str(path)


def refused_for_its_parse(error, bytes_bound=r"\d+", seconds_bound=r"[\d.]+"):
    """Whether error (the cause of "Could not process ...") refuses a document past what
    parsing it may take, with the figures."""
    refusal = (rf"Parsing the project document takes more than ({bytes_bound} bytes|{seconds_bound} s), the bound "
               r"for \d+ bytes of document, \d+ in the archive: [\d.]+( s)? when stopped")
    return re.fullmatch(refusal, error) is not None


WITHIN_BOUNDS = 2000 << 20
# What each reader's open ends with when the document opens: the calibration reader finds no
# calibration in these.
OPENED = {"ProjectFile": "none", "ProjectCalibration": "ValueError: Could not process project file"}

def files_element(entries):
    return b"<project><files_3d>" + entries + b"</files_3d></project>"


@pytest.mark.parametrize("lie", [False, True], ids=["declared", "beyond the file"])
def test_document_may_hold_128_times_its_bytes_in_the_archive(monkeypatch, tmp_path, lie):
    """200,000 empty entries (2.2 MB, hundreds of times their bytes deflated) past a size of
    1 MiB for small documents: stored, they open; deflated, they are refused by the size the
    archive declares, before a byte is read, against the compressed size it declares or,
    where that is more than the file holds, the file's size."""
    monkeypatch.setattr(_document_bounds, "MAX_XML_BYTES", 1 << 20)
    monkeypatch.setattr(_project_archive, "READ_CHUNK", 4096)
    text = files_element(b"<deformed/>" * 200_000)
    assert len(ProjectFile(document_of(tmp_path / "stored.q3d", text, zipfile.ZIP_STORED)).get_deformed_images()) \
        == 200_000
    path = tmp_path / "deflated.q3d"
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("project.xml", text)
        archive.writestr("padding.bin", os.urandom(2_000))
        compressed = archive.getinfo("project.xml").compress_size
    if lie:
        data = bytearray(path.read_bytes())
        struct.pack_into("<L", data, data.index(b"PK\x01\x02") + 20, 1 << 30)
        path.write_bytes(bytes(data))
        compressed = len(data)
    with pytest.raises(ValueError, match="^Could not process ") as raised:
        ProjectFile(str(path))
    assert str(raised.value.__context__) == (f"The project document holds more than 1048576 bytes, the most that "
                                             f"its {compressed} bytes in the archive allow: {len(text)}")


def full_path_images(count, guesses=False, folder="/data/measurements/2026-12-12/specimen_A"):
    """A project of count images of two cameras and as many data files named by full path,
    as acquisition software names them, with a start point of a guess of zeros for each
    image when guesses is true; built through the setters."""
    separator = "\\" if folder.startswith("\\") else "/"
    project = ProjectFile()
    project.create_project_file("p.q3d", folder)
    names = [separator.join((folder, f"camera_{camera}", f"img_{n:07d}_{camera}.tif"))
             for n in range(count) for camera in (0, 1)]
    project.set_reference_image(names[0])
    project.set_deformed_images(names[2:])
    project.set_data_files([separator.join((folder, "data", f"img_{n:07d}.zdf")) for n in range(count)])
    if guesses:
        point = project.add_startpoint()
        for name in names:
            project.set_startpoint_guess(point, name, (0, 0), (0, 0), (0, 0))
    return project


# Projects whose names deflate past 32 times: the folder of their images, and whether they hold
# a guess for each.
FULL_PATH_FOLDERS = {
    "network paths": ("\\\\fileserver\\measurements\\2026-12-12\\specimen_A", False),
    "long folder names": ("/data/measurements/2026-12-12/tensile_tests_at_room_temperature_series_0001/specimen_A",
                          False),
    "full paths, a guess of zeros for each image": ("/data/measurements/2026-12-12/specimen_A", True),
}


def rezipped(path, tool, level):
    """path's archive with its members written again by zipfile or `zip` at that level."""
    target = path.with_name(f"{tool}-{level}.q3d")
    with zipfile.ZipFile(path) as archive:
        if tool == "zipfile":
            with zipfile.ZipFile(target, "w", zipfile.ZIP_DEFLATED, compresslevel=level) as output:
                for info in archive.infolist():
                    output.writestr(info.filename, archive.read(info))
            return target
        folder = path.with_name("members")
        archive.extractall(folder)
    subprocess.run(["zip", f"-{level}", "-q", "-r", str(target), "."], cwd=folder, check=True)
    return target


@pytest.mark.parametrize("tool, level", [
    ("zipfile", 6), ("zipfile", 9),
    pytest.param("zip", 9, marks=pytest.mark.skipif(shutil.which("zip") is None, reason="no zip tool"))])
@pytest.mark.parametrize("project", FULL_PATH_FOLDERS)
def test_projects_named_by_full_path_open_rezipped(monkeypatch, tmp_path, project, tool, level):
    """Full-path names deflate 32 to 45 times, past the 32 of former releases; shown on
    projects beyond a size limit for small documents of 1 MiB. What the module wrote opens
    whatever the zip tool and level."""
    monkeypatch.setattr(_document_bounds, "MAX_XML_BYTES", 1 << 20)
    folder, guesses = FULL_PATH_FOLDERS[project]
    written = full_path_images(8_000, guesses, folder)
    path = tmp_path / "written.q3d"
    written.save_project(str(path))
    path = rezipped(path, tool, level)
    with zipfile.ZipFile(path) as archive:
        info = archive.getinfo("project.xml")
    assert info.file_size > 1 << 20 and info.file_size > 32 * info.compress_size
    loaded = ProjectFile(str(path))
    assert etree.tostring(loaded.root) == etree.tostring(written.root)


def test_bounds_follow_the_whole_member_not_its_first_part(monkeypatch, tmp_path):
    """2 MB of empty entries (hundreds of times their bytes deflated) followed by 2 MB of
    measured guesses (4 times): the first part alone passes the factor, the whole does not,
    and the document opens."""
    monkeypatch.setattr(_document_bounds, "MAX_XML_BYTES", 1 << 20)
    monkeypatch.setattr(_project_archive, "READ_CHUNK", 4096)
    rng = random.Random(5)
    guesses = "".join(f'<guess img="i{n}">{rng.uniform(0, 2048)!r} {rng.uniform(0, 2048)!r} {rng.gauss(0, 1)!r}'
                      f' {rng.gauss(0, 1)!r} 0 0</guess>' for n in range(24_000))
    text = (b"<project><files_3d>" + b"<deformed/>" * 200_000 + b"</files_3d><projectaois><startpoint lri='s'>"
            + guesses.encode() + b"</startpoint></projectaois></project>")
    path = document_of(tmp_path / "parts.q3d", text)
    with zipfile.ZipFile(path) as archive:
        compressed = archive.getinfo("project.xml").compress_size
    first_part = len(zlib.compress(text[:text.index(b"<projectaois>")], 6))
    assert 200_000 * len(b"<deformed/>") > _document_bounds.XML_PER_ARCHIVE_BYTE * first_part
    assert len(text) < _document_bounds.XML_PER_ARCHIVE_BYTE * compressed
    project = ProjectFile(path)
    assert len(project.get_deformed_images()) == 200_000 and len(project.root.find("projectaois")[0]) == 24_000


MEMORY_REFUSED = (r"ValueError: Parsing the project document takes more than (\d+) bytes, the memory this process "
                  r"can get \(its address-space limit of (\d+) bytes, (\d+) in use\) less (\d+) bytes to hold the "
                  r"document: (\d+) when stopped")


@pytest.mark.parametrize("allowance, refusal", [
    (512 << 20, MEMORY_REFUSED),
    (48 << 20, r"ValueError: Reading the project document takes more than the memory this process can get \(its "
               r"address-space limit of \d+ bytes, \d+ in use\): (\d+) bytes to hold the document")],
    ids=["while parsed", "before it is read"])
def test_parse_stops_short_of_the_memory_the_process_can_get(tmp_path, archives, allowance, refusal):
    """32 MiB of empty elements, stored: within the bounds (1.5 GiB), but taking libxml2
    about 750 MB, opened where the address space may grow by 512 MiB: refused once the parse
    takes what the process can get, naming it, and before it is read where the process
    cannot hold the document."""
    text = b"<p>" + b"<a/>" * (8 << 20) + b"</p>"
    path = document_of(tmp_path / "costly.q3d", text, zipfile.ZIP_STORED)
    seconds, growth, error = archives.open_in_child(path, allowance=allowance)
    refused = re.fullmatch(refusal, error)
    assert refused, error
    if refusal == MEMORY_REFUSED:
        cap, limit, used, held, peak = map(int, refused.groups())
        assert held == 2 * len(text) and cap == int((limit - used) * 7 / 8) - held and cap < peak
    else:
        assert int(refused[1]) == 2 * len(text)
    assert growth < allowance


# Opens a project in a number of threads started at once, in a child process whose address
# space may grow by the bytes given, with the module's reckoning of the memory it can get or,
# given "unreckoned", without; prints the outcome of each open: "opened", or the cause of
# "Could not process ...".
OPEN_AT_ONCE = textwrap.dedent("""
    import json, resource, sys, threading
    from zelpyx.zelpy import _process_memory
    from zelpyx.zelpy.zelpy import ProjectFile
    path, allowance, count, reckoned = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "reckoned"
    if not reckoned:
        _process_memory.headroom = lambda: None
    elif count == 1:  # the address space alone: what the rest of the machine does counts for nothing
        _process_memory.headroom = _process_memory.address_space
    with open("/proc/self/statm") as statm:
        limit = int(statm.read().split()[0]) * resource.getpagesize() + allowance
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    started = threading.Barrier(count)
    outcomes = [None] * count

    def open_project(k):
        started.wait()
        try:
            ProjectFile(path)
            outcomes[k] = "opened"
        except ValueError as error:
            outcomes[k] = f"{type(error.__context__).__name__}: {error.__context__}"
    threads = [threading.Thread(target=open_project, args=(k,)) for k in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps(outcomes))
""")
REFUSED_FOR_MEMORY = (
    r"ValueError: (Reading the project document takes more than the memory this process can get \(.+\): \d+ bytes "
    r"to hold the document(, beside \d+ bytes that other parses of this process take)?|Parsing the project document "
    r"takes more than \d+ bytes, the memory this process can get \(.+\) less \d+ bytes to hold the document( and "
    r"\d+ bytes that other parses of this process take)?: \d+ when stopped|Parsing the project document takes more "
    r"than the memory this process can get: an allocation failed asking to hold \d+ bytes)")


@pytest.fixture(scope="module")
def project_of_200000_images(tmp_path_factory):
    """40 MB of document as the correlation application writes it, 9 MB deflated."""
    import project_archives
    path = tmp_path_factory.mktemp("at_once") / "200000.q3d"
    return project_archives.write_project(path, project_archives.application_project(200_000, 10, 2))


@pytest.mark.parametrize("count, reckoned", [(1, "reckoned"), (2, "reckoned"), (2, "unreckoned")],
                         ids=["one alone", "two at once", "two at once, the memory not reckoned"])
def test_opens_at_once_open_or_are_refused_naming_memory(project_of_200000_images, count, reckoned):
    """Where the address space may grow by 600 MiB, the project opens alone; opened by two
    threads at once, each opens or is refused naming the memory, whether the parses share
    the module's reckoning or an allocation fails: never with lxml's "unknown error"."""
    result = subprocess.run([sys.executable, "-c", OPEN_AT_ONCE, project_of_200000_images, str(600 << 20),
                             str(count), reckoned], capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    outcomes = json.loads(result.stdout)
    if count == 1:
        assert outcomes == ["opened"]
    for outcome in outcomes:
        assert outcome == "opened" or re.fullmatch(REFUSED_FOR_MEMORY, outcome), outcome


@pytest.mark.parametrize("compression", [zipfile.ZIP_STORED, zipfile.ZIP_DEFLATED], ids=METHOD_NAMES.get)
def test_parse_may_take_24_bytes_for_each_byte_the_archive_accounts_for(monkeypatch, tmp_path, compression):
    """200,000 data files (9 MB, 55 MB as lxml's tree, 17 times their bytes deflated) past a
    parse of 8 MiB for small documents, with a document of 2 bytes counted for each byte in
    the archive: stored, each byte counts and they open; deflated, only 2 bytes of document
    count for each of the archive's, and they are refused."""
    monkeypatch.setattr(_document_bounds, "MAX_PARSE_BYTES", 8 << 20)
    monkeypatch.setattr(_document_bounds, "XML_PER_ARCHIVE_BYTE", 2)
    text = files_element(b"".join(b"    <datafile>run-%07d_0.out</datafile>\n" % n for n in range(200_000)))
    path = document_of(tmp_path / "project.q3d", text, compression)
    if compression == zipfile.ZIP_STORED:
        assert len(ProjectFile(path).get_data_files()) == 200_000
        return
    arrived = zipfile.ZipFile(path).getinfo("project.xml").compress_size
    with pytest.raises(ValueError, match="^Could not process ") as raised:
        ProjectFile(path)
    assert refused_for_its_parse(str(raised.value.__context__), bytes_bound=24 * 2 * arrived)
    assert f"the bound for {len(text)} bytes of document, {arrived} in the archive" in str(raised.value.__context__)


# Documents of countless tiny nodes, in any encoding, or of nodes a document type adds, each
# over 500 MB once parsed.
COUNTLESS = {
    "empty elements": lambda archives: b"<p>" + b"<a/>" * (12 << 20) + b"</p>",
    "elements and text": lambda archives: b"<p>" + b"<a/>x" * (6 << 20) + b"</p>",
    "attributes": lambda archives: b"<p>" + b"<a b='' c='' d='' e='' f=''/>" * (1 << 20) + b"</p>",
    "namespace defaults": lambda archives: archives.namespace_defaults(),
    "UTF-7 elements": lambda archives: archives.utf7_elements(6 << 20),
    "UTF-16 elements": lambda archives: archives.utf16_elements(6 << 20),
    "comments": lambda archives: b"<p>" + b"<!---->x" * (7 << 20) + b"</p>",
    "processing instructions": lambda archives: b"<p>" + b"<?a?>" * (12 << 20) + b"</p>",
    "content model": lambda archives: b"<!DOCTYPE p [<!ELEMENT p (a" + b"|a" * (6 << 20) + b")>]><p/>",
    "content model after a long comment":
        lambda archives: b"<!--" + b"c" * (30 << 20) + b"-->" + COUNTLESS["content model"](archives),
    "IDREF attributes": lambda archives: archives.references(107_500, "IDREF"),
    "IDREFS attributes": lambda archives: archives.references(107_500, "IDREFS"),
    "attributes the document type defaults": lambda archives: archives.defaulted_attributes(4_000_000),
    "namespace declarations and attributes of one start tag":
        lambda archives: archives.namespaces_and_attributes(1_950_000, 4_450_000, one_uri=True),
}


@pytest.mark.parametrize("document, reader", [
    *[(document, reader) for document in ("empty elements", "attributes", "namespace defaults")
      for reader in ("ProjectFile", "ProjectCalibration")],
    *[(document, "ProjectFile") for document in COUNTLESS
      if document not in ("empty elements", "attributes", "namespace defaults")]])
def test_document_of_countless_nodes_opens_or_is_refused_within_the_bounds(tmp_path, archives, document, reader):
    seconds, growth, error = archives.open_in_child(document_of(tmp_path / "many.q3d", COUNTLESS[document](archives)),
                                                    reader, allowance=WITHIN_BOUNDS)
    assert error == OPENED[reader] or refused_for_its_parse(error.removeprefix("ValueError: "),
                                                            bytes_bound=_document_bounds.MAX_PARSE_BYTES)
    assert growth < WITHIN_BOUNDS


@pytest.fixture(scope="module")
def lxml_5_3_0(tmp_path_factory, archives):
    """A folder holding lxml 5.3.0 (libxml2 2.12.9, the oldest release documents are read
    with), installed from the package index."""
    target = tmp_path_factory.mktemp("lxml-5.3.0")
    if not archives.install_lxml("5.3.0", target):
        pytest.skip("the package index serves no lxml 5.3.0 here")
    return str(target)


@pytest.fixture(scope="module")
def costly_archives(tmp_path_factory, archives):
    """Builds each small costly document's archive once, for every lxml it is opened with."""
    built = {}
    directory = tmp_path_factory.mktemp("costly")

    def costly(document):
        if document not in built:
            built[document] = directory / f"{len(built)}.q3d"
            with zipfile.ZipFile(built[document], "w") as archive:
                archive.writestr("project.xml", archives.COSTLY_SMALL_DOCUMENTS[document]())
        return built[document]
    return costly


@pytest.mark.parametrize("lxml", ["installed", "5.3.0"])
@pytest.mark.parametrize("document", [
    "3,200,000 tab attributes", "5,450,000 tab attributes", "3,300,000 tab attributes in UTF-16",
    "7,400,000 tab attributes", "150,000 ID attributes declared", "150,000 enumerated values"])
def test_small_costly_document_opens_or_is_refused_within_the_bounds(request, archives, costly_archives, lxml,
                                                                     document):
    """Documents that cost libxml2 about 300 bytes for each tab, or quadratic time, with the
    lxml installed and with lxml 5.3.0 (libxml2 2.12.9), whose costs differ."""
    lxml_path = request.getfixturevalue("lxml_5_3_0") if lxml == "5.3.0" else None
    path = costly_archives(document)
    seconds, growth, error = archives.open_in_child(path, allowance=WITHIN_BOUNDS, lxml_path=lxml_path)
    assert error == "none" or refused_for_its_parse(error.removeprefix("ValueError: "),
                                                    bytes_bound=_document_bounds.MAX_PARSE_BYTES)
    assert growth < WITHIN_BOUNDS and seconds < 30


def test_entity_declaration_is_refused_before_the_body_is_read(tmp_path, archives):
    """64 MB of references to one entity: refused once the document type is read."""
    seconds, growth, error = archives.open_in_child(document_of(tmp_path / "entity.q3d",
                                                                archives.entity_references(8_000_000)))
    assert error.startswith("XMLSyntaxError: Entities are not accepted in a project document")
    assert growth < 16 << 20


@pytest.mark.parametrize("encoding", ["utf-8", "utf-16", "utf-32"])
@pytest.mark.parametrize("chunk", [1, 2, 3, 5])
def test_entities_are_watched_across_chunks_of_any_size(monkeypatch, tmp_path, encoding, chunk):
    """Read a few bytes at a time, so that the head that tells the encoding and every
    declaration and reference is split: each entity form is refused by the watch, and a
    document without entities opens."""
    monkeypatch.setattr(_project_archive, "READ_CHUNK", chunk)
    for text in ('<!DOCTYPE p [<!ENTITY a "x">]><p/>', '<!DOCTYPE p [<!ENTITY % e "x">]><p/>',
                 '<!DOCTYPE p [%e;]><p/>', '<!DOCTYPE p SYSTEM "p.dtd"><p><q/>&e;</p>'):
        with pytest.raises(ValueError) as raised:
            ProjectFile(document_of(tmp_path / "entity.q3d", text.encode(encoding)))
        assert str(raised.value.__context__).startswith("Entities are not accepted in a project document")
    project = ProjectFile(document_of(tmp_path / "plain.q3d", '<p a="&amp;&#233;"/>'.encode(encoding)))
    assert project.root.get("a") == "&\u00e9"


def test_document_type_of_many_declarations_loads(tmp_path, archives):
    """100,000 attributes declared for one element (2.2 MB): each declaration is read once."""
    seconds, _, error = archives.open_in_child(document_of(tmp_path / "declarations.q3d",
                                                           archives.attribute_declarations(100_000)))
    assert error == "none" and seconds < 30


def module_created_project(path, make_project):
    project = ProjectFile()
    project.create_project_file(path, "/d" * 12_000_000)
    project.save_project()
    return path


@pytest.mark.parametrize("build, long_string, length", [
    (lambda path, make: make(b"<project dir='" + b"d" * (30 << 20) + b"'/>"), lambda root: root.get("dir"), 30 << 20),
    (lambda path, make: make(b"<!--" + b"c" * (30 << 20) + b"--><project/>"), lambda root: root.getprevious().text,
     30 << 20),
    (module_created_project, lambda root: root.get("dir"), 24_000_000),
], ids=["30 MiB attribute", "30 MiB comment before the root", "24 MB folder of a created project"])
def test_long_strings_load(tmp_path, make_project, build, long_string, length):
    """A string costs its bytes, not a node for each."""
    root = ProjectFile(build(str(tmp_path / "long.q3d"), make_project)).root
    assert len(long_string(root)) == length


def test_project_of_100000_images_loads(tmp_path):
    images = [f"def_{n:06d}_0.tif" for n in range(1, 100_000)]
    files = [f"run-{n:06d}_0.out" for n in range(100_000)]
    text = ("<?xml version='1.0' encoding='utf-8'?>\n<!DOCTYPE kdrx>\n<project dir='/data/run'>\n"
            '  <files_3d lri="files">\n    <reference>ref_000000_0.tif</reference>\n'
            + "".join(f"    <deformed>{name}</deformed>\n" for name in images)
            + "".join(f"    <datafile>{name}</datafile>\n" for name in files)
            + '  </files_3d>\n  <projectaois lri="projectaois">\n'
            + "".join(f'    <startpoint lri="startpoint_3d_0"><guess img="{name}" score="-1" type="user">'
                      "1 2 0 0 0 0</guess></startpoint>\n" for name in images[:1000])
            + "  </projectaois>\n</project>\n")
    project = ProjectFile(document_of(tmp_path / "large.q3d", text))
    assert project.get_deformed_images() == images
    assert project.get_data_files() == files
    assert project.get_reference_image() == "ref_000000_0.tif"


@pytest.mark.parametrize("declarations", [True, False], ids=["with declarations", "plain"])
def test_realistic_project_loads_as_lxml_parses_it(tmp_path, archives, declarations):
    """100,000 images, 3 start points of 100,000 guesses, a polygon mask and the analog CSV
    reference; with an ID declared, a namespace, an xml:id and comments, or without."""
    text = archives.realistic_project(100_000, declarations=declarations)
    project = ProjectFile(document_of(tmp_path / "realistic.q3d", text))
    assert len(project.get_deformed_images()) == 100_000 and len(project.get_startpoints()) == 3
    plain = etree.fromstring(text, etree.XMLParser(remove_blank_text=True))
    assert etree.tostring(project.root) == etree.tostring(plain)


# Loads each project given, within bounds drawn at random, so that libxml2's allocations
# fail at random points of the entity watch and of the parse; each load must open the whole
# tree or be refused for its bound, and lxml must parse as before afterwards. Prints the
# loads refused.
LOADS_WITHIN_RANDOM_BOUNDS = textwrap.dedent("""
    import random, sys
    import lxml.etree as etree
    from zelpyx.zelpy import _document_bounds
    from zelpyx.zelpy.zelpy import ProjectFile

    def load(path):
        try:
            return etree.tostring(ProjectFile(path).root)
        except ValueError as error:
            return str(error.__context__)

    rounds = int(sys.argv[1])
    refused = 0
    # The bounds drawn, whatever the document's size.
    _document_bounds.PARSE_BYTES_PER_BYTE = _document_bounds.PARSE_SECONDS_PER_BYTE = 0
    for path in sys.argv[2:]:
        whole = load(path)
        plain = etree.tostring(etree.fromstring(open(path + ".xml", "rb").read()))
        # The least bound that the document loads within, nearly.
        low, high = 0, 1 << 30
        while high - low > high // 100:
            _document_bounds.MAX_PARSE_BYTES = (low + high) // 2
            middle = _document_bounds.MAX_PARSE_BYTES
            low, high = (low, middle) if load(path) == whole else (middle, high)
        random.seed(0)
        for _ in range(rounds):
            _document_bounds.MAX_PARSE_BYTES = random.randrange(high * 5 // 4)
            _document_bounds.MAX_PARSE_SECONDS = 0 if random.random() < 0.05 else 10
            outcome = load(path)
            refusals = (f"Parsing the project document takes more than {_document_bounds.MAX_PARSE_BYTES} bytes, ",
                        f"Parsing the project document takes more than {_document_bounds.MAX_PARSE_SECONDS} s, ")
            assert outcome == whole or outcome.startswith(refusals), outcome
            refused += outcome != whole
            assert etree.tostring(etree.fromstring(open(path + ".xml", "rb").read())) == plain
        _document_bounds.MAX_PARSE_BYTES, _document_bounds.MAX_PARSE_SECONDS = 1 << 30, 10
        assert load(path) == whole
    print(refused)
""")


@pytest.mark.parametrize("lxml", ["installed", "5.3.0"])
def test_failed_allocations_refuse_the_document_and_leave_lxml_working(request, tmp_path, archives, lxml):
    """300 loads of each of two projects, one read through to its end by the entity watch
    (it names an external subset) in UTF-16."""
    lxml_path = request.getfixturevalue("lxml_5_3_0") if lxml == "5.3.0" else None
    realistic = archives.realistic_project(200, start_points=2)
    watched = realistic.replace(b"<!DOCTYPE kdrx [", b'<!DOCTYPE kdrx SYSTEM "kdrx.dtd" [').decode()
    watched = watched.replace("encoding='utf-8'", "encoding='utf-16'").encode("utf-16")
    paths = []
    for name, text in (("realistic", realistic), ("watched", watched)):
        paths.append(document_of(tmp_path / f"{name}.q3d", text))
        (tmp_path / f"{name}.q3d.xml").write_bytes(text)
    result = subprocess.run([sys.executable, "-c", LOADS_WITHIN_RANDOM_BOUNDS, "300", *paths], capture_output=True,
                            text=True, timeout=300, env=dict(os.environ, **({"PYTHONPATH": lxml_path} if lxml_path else {})))
    assert result.returncode == 0, result.stderr[-2000:]
    # About 4 in 5 fail, at points all over the watch and the parse.
    assert 300 < int(result.stdout) < 600


def test_other_threads_parse_as_before_while_a_load_is_refused(monkeypatch, tmp_path, archives):
    """Only the thread that reads a project document is measured."""
    text = archives.realistic_project(2_000, start_points=1)
    path = document_of(tmp_path / "realistic.q3d", text)
    parser = etree.XMLParser(remove_blank_text=True)
    expected = etree.tostring(etree.fromstring(text, parser))
    loading = threading.Event()
    parsed = []

    def parse():
        while not loading.is_set():
            pass
        while loading.is_set():
            parsed.append(etree.tostring(etree.fromstring(text, parser)) == expected)

    monkeypatch.setattr(_document_bounds, "MAX_PARSE_BYTES", 1 << 20)
    monkeypatch.setattr(_document_bounds, "PARSE_BYTES_PER_BYTE", 1)
    thread = threading.Thread(target=parse)
    thread.start()
    loading.set()
    try:
        for _ in range(50):
            with pytest.raises(ValueError, match="^Could not process "):
                ProjectFile(path)
    finally:
        loading.clear()
        thread.join()
    assert parsed and all(parsed)


# ---------------------------------------------------------------------------------------
# Members that share bytes.

def archive_bytes(members):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w") as archive:
        for name, data in members.items():
            archive.writestr(name, data)
    return buffer.getvalue()


def base_archive():
    """A stored archive of "project.xml" and "data.bin", whose bytes hold a whole local
    entry ("in.bin" with its header); and the archive "in.bin" comes from."""
    inner = archive_bytes({"in.bin": b"x" * 64})
    inner_entry = inner[:inner.index(b"PK\x01\x02")]
    return archive_bytes({"project.xml": "<project/>", "data.bin": b"head" + inner_entry + b"tail" * 1000}), inner


def same_bytes_many_times(archives, data, inner):
    return archives.repeated_member(data, 100)


def entry_inside_another(archives, data, inner):
    xml, member = archives.central_records(data)
    offset = struct.unpack_from("<L", member, 42)[0] + 30 + len(b"data.bin") + 4
    nested = archives.central_records(inner)[0]
    return archives.with_central_directory(data, [xml, member, nested[:42] + struct.pack("<L", offset) + nested[46:]])


def entry_into_the_directory(archives, data, inner):
    xml, member = archives.central_records(data)
    size = struct.unpack_from("<L", member, 20)[0] + 10
    longer = member[:20] + struct.pack("<2L", size, size) + member[28:]
    return archives.with_central_directory(data, [xml, longer])


@pytest.mark.parametrize("layout", [same_bytes_many_times, entry_inside_another, entry_into_the_directory])
@pytest.mark.parametrize("how", ["loaded", "created"])
def test_members_sharing_bytes_are_refused_before_anything_is_written(tmp_path, archives, layout, how):
    path = tmp_path / "shared.q3d"
    path.write_bytes(layout(archives, *base_archive()))
    before = path.read_bytes()
    if how == "loaded":
        project = ProjectFile(str(path))
        targets = [path, tmp_path / "copy.q3d"]
    else:
        project = ProjectFile()
        project.create_project_file(str(path))
        targets = [path]
    for target in targets:
        with pytest.raises(zipfile.BadZipFile):
            project.save_project(str(target))
    assert path.read_bytes() == before
    assert os.listdir(tmp_path) == ["shared.q3d"]


def test_member_bytes_that_look_like_an_entry_are_copied(tmp_path):
    data, _ = base_archive()
    path = tmp_path / "plain.q3d"
    path.write_bytes(data)
    ProjectFile(str(path)).save_project()
    with zipfile.ZipFile(path) as archive:
        assert archive.testzip() is None and archive.namelist() == ["project.xml", "data.bin"]


# ---------------------------------------------------------------------------------------
# Documents the module writes load back; a save refuses what a load would refuse.

# Empty deformed entries are among the densest markup the module writes (26 bytes, an
# element and the blanks before it): as many as fill the document up to the size limit.
DENSEST_ENTRIES = ((64 << 20) - 256) // 26


@pytest.mark.parametrize("entries", [
    lambda: [f"def_{n:07d}_0.tif" for n in range(1, 1_100_001)],
    lambda: [""] * DENSEST_ENTRIES,
], ids=["1,100,000 images", "empty entries up to the size limit"])
def test_large_projects_saved_by_the_module_load_back(tmp_path, entries):
    names = entries()
    path = str(tmp_path / "large.q3d")
    project = ProjectFile()
    # The document holds the project's folder: a fixed one keeps it within the margin.
    project.create_project_file(path, "/d")
    project.set_reference_image("ref.tif")
    project.set_deformed_images(names)
    project.save_project()
    del project
    with zipfile.ZipFile(path) as archive:
        assert archive.getinfo("project.xml").file_size > min(len(names) * 26, (64 << 20) - 512)
    assert ProjectFile(path).get_deformed_images() == names


def test_texts_of_markup_characters_load_back(tmp_path):
    """A text or attribute value of "<", "&", "=" and quotes counts no nodes, however long
    (the reference is 24 MB once escaped, in a text and again in an attribute; the image
    name 8.5 MB)."""
    text = "<&=\"'>" * 1_500_000
    image = "=<&\"'" * 500_000
    path = str(tmp_path / "text.q3d")
    project = ProjectFile(path)
    project.set_reference_image(text)
    project.set_startpoint_guess(project.add_startpoint(), image, (1, 2), (0, 0), (0, 0))
    project.save_project()
    loaded = ProjectFile(path)
    assert loaded.get_reference_image() == text
    assert loaded.root.find("projectaois/startpoint/guess").get("img") == image


def test_save_refuses_a_document_the_load_would_refuse(monkeypatch, tmp_path, make_project):
    """400,000 elements each followed by a character of text: 2 MB written, 96 MB as lxml's
    tree, past the bound of 24 bytes a byte (the small documents' bound lowered to 16 MiB)."""
    monkeypatch.setattr(_document_bounds, "MAX_PARSE_BYTES", 16 << 20)
    path = make_project("<project><files><reference>kept.tif</reference></files></project>")
    before = open(path, "rb").read()
    project = ProjectFile(path)
    root = project.root = etree.fromstring(b"<project>x" + b"<a/>x" * 400_000 + b"</project>")
    with pytest.raises(ValueError) as refused:
        project.save_project()
    assert refused_for_its_parse(str(refused.value), bytes_bound=24 * 2_000_076)
    assert open(path, "rb").read() == before and os.listdir(tmp_path) == ["project.q3d"]
    assert project.root is root and project.project_file == path
    by_hand = make_project(etree.tostring(root, encoding="utf-8", xml_declaration=True, pretty_print=True,
                                          doctype="<!DOCTYPE kdrx>"), name="by_hand.q3d", stored=True)
    with pytest.raises(ValueError, match="^Could not process ") as raised:
        ProjectFile(by_hand)
    assert str(raised.value.__context__).split(":")[0] == str(refused.value).split(":")[0]


def test_save_takes_no_reckoning_of_the_memory_where_the_walk_bounds_the_parse(monkeypatch, tmp_path, archives):
    """Where the process can get no memory, a project in memory saves, although a load of it
    is refused: the save reads nothing of the old document and parses nothing."""
    path = archives.write_project(tmp_path / "project.q3d", archives.application_project(20_000, 10, 2))
    project = ProjectFile(path)
    monkeypatch.setattr(_process_memory, "headroom", lambda: _process_memory.Headroom(0, "nothing left"))
    project.set_reference_image("other.tif")
    project.save_project()
    with pytest.raises(ValueError, match="^Could not process ") as refused:
        ProjectFile(path)
    assert str(refused.value.__context__).startswith("Reading the project document takes more than the memory this "
                                                     "process can get (nothing left)")
    monkeypatch.undo()
    assert ProjectFile(path).get_reference_image() == "other.tif"


def long_reference():
    """A document whose reference image of 64 MiB was set through the module."""
    project = ProjectFile()
    project.create_project_file("unused.q3d", "/d")
    project.set_reference_image("x" * (64 << 20))
    return etree.tostring(project.root)


@pytest.mark.parametrize("document", ["64.00 MiB of guesses without indentation", "a reference of 64 MiB"])
def test_documents_of_64_mib_and_more_save_unchanged(tmp_path, make_project, archives, document):
    """What opens saves and loads back, however much larger the save's indentation makes it."""
    if "guesses" in document:
        project = ProjectFile(make_project(archives.unindented_guesses(64 << 20)))
    else:
        project = ProjectFile(make_project(long_reference(), stored=True))
    expected = etree.tostring(project.root)
    saved = str(tmp_path / "saved.q3d")
    project.save_project(saved)
    del project
    with zipfile.ZipFile(saved) as archive:
        assert archive.getinfo("project.xml").file_size > 64 << 20
    assert etree.tostring(ProjectFile(saved).root) == expected


# Saves the tree of each document named (archives.DENSE_TREES) with the bound of every
# document lowered to what the save's walk bounds its parse by, so that the save writes it
# without parsing it; prints each name, archive and bound.
SAVE_WITHIN_THE_WALKS_BOUND = textwrap.dedent("""
    import os, sys
    import lxml.etree as etree
    from zelpyx.zelpy import _document_bounds, _process_memory, zelpy
    from zelpyx.zelpy.zelpy import ProjectFile
    sys.path.insert(0, sys.argv[1])
    import project_archives

    _document_bounds.PARSE_BYTES_PER_BYTE = 0
    for number, name in enumerate(sys.argv[3:]):
        project = ProjectFile()
        project.create_project_file(os.path.join(sys.argv[2], f"{number}.q3d"), "/d")
        project.root = etree.fromstring(project_archives.DENSE_TREES[name](), etree.XMLParser(remove_blank_text=True))
        document = etree.tostring(project.root, encoding="utf-8", xml_declaration=True, pretty_print=True,
                                  doctype="<!DOCTYPE kdrx>")
        _document_bounds.MAX_PARSE_BYTES = zelpy._tree_parse_bytes(project.root, document)
        project.save_project()
        print(name, project.project_file, _document_bounds.MAX_PARSE_BYTES, sep="|")
""")

# Opens the project at argv[1] within the bound argv[2], whatever its size.
LOAD_WITHIN = textwrap.dedent("""
    import sys
    from zelpyx.zelpy import _document_bounds
    from zelpyx.zelpy.zelpy import ProjectFile

    _document_bounds.PARSE_BYTES_PER_BYTE = 0
    _document_bounds.MAX_PARSE_BYTES = int(sys.argv[2])
    ProjectFile(sys.argv[1])
""")


@pytest.mark.parametrize("lxml", ["installed", "5.3.0"])
def test_documents_saved_without_a_parse_load_within_the_bound_the_walk_gave(request, tmp_path, archives, lxml):
    """Each opened in a fresh process, whose dictionary holds none of its names."""
    environment = dict(os.environ)
    if lxml == "5.3.0":
        environment["PYTHONPATH"] = request.getfixturevalue("lxml_5_3_0")
    saved = subprocess.run([sys.executable, "-c", SAVE_WITHIN_THE_WALKS_BOUND, os.path.dirname(archives.__file__),
                            str(tmp_path), *archives.DENSE_TREES], capture_output=True, text=True, timeout=300,
                           env=environment)
    assert saved.returncode == 0, saved.stderr[-2000:]
    for line in saved.stdout.splitlines():
        name, path, bound = line.split("|")
        loaded = subprocess.run([sys.executable, "-c", LOAD_WITHIN, path, bound], capture_output=True, text=True,
                                timeout=60, env=environment)
        assert loaded.returncode == 0, (name, loaded.stderr[-1000:])


def nested(depth):
    root = element = etree.Element("project")
    for _ in range(depth):
        element = etree.SubElement(element, "a")
    return root


def with_tail():
    root = etree.Element("project")
    root.tail = "x"
    return root


def with_entity():
    root = etree.Element("project")
    root.append(etree.Entity("e"))
    return root


def in_another_tree():
    """An element below another, which lxml writes with the namespaces its ancestors declare."""
    return etree.fromstring(b'<r xmlns:n="urn:n"><project/></r>')[0]


@pytest.mark.parametrize("tree", [lambda: nested(300), with_tail, with_entity, in_another_tree],
                         ids=["300 levels", "text after the root", "an entity reference", "an element of another tree"])
def test_trees_the_walk_does_not_bound_are_saved_as_a_load_reads_them(tmp_path, make_project, tree):
    """The save parses their document: it writes what a load opens and refuses what it refuses."""
    project = ProjectFile(str(tmp_path / "project.q3d"))
    project.root = tree()
    document = etree.tostring(project.root, encoding="utf-8", xml_declaration=True, pretty_print=True,
                              doctype="<!DOCTYPE kdrx>")
    assert zelpy._tree_parse_bytes(project.root, document) is None
    try:
        ProjectFile(make_project(document, name="by_hand.q3d", stored=True))
        refusal = None
    except ValueError as error:
        refusal = error.__context__
    if refusal is None:
        project.save_project()
        assert etree.tostring(ProjectFile(project.project_file).root) == etree.tostring(project.root)
    else:
        with pytest.raises(type(refusal), match=f"^{re.escape(str(refusal))}$"):
            project.save_project()
        assert not os.path.exists(project.project_file)

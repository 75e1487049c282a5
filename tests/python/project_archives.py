"""Damaged and hostile project archives, built by rewriting what zipfile writes, and
documents and analog CSVs that cost much to read; for the project tests and benchmark.
Archives here have no comment."""
import itertools
import os
import random
import string
import struct
import subprocess
import sys
import textwrap
import zipfile

CSV_XML = '<project><files><csvfile type="tolvani">prj:/analog.csv</csvfile></files></project>'


def directory_start(data):
    """The offset of the central directory, from the end record."""
    return struct.unpack_from("<L", data, len(data) - 6)[0]


def central_records(data):
    """The central directory records of an archive's bytes."""
    records, position = [], directory_start(data)
    while data.startswith(b"PK\x01\x02", position):
        name_length, extra_length, comment_length = struct.unpack_from("<3H", data, position + 28)
        end = position + 46 + name_length + extra_length + comment_length
        records.append(data[position:end])
        position = end
    return records


def with_central_directory(data, records):
    """data's members followed by a new central directory of records."""
    start = directory_start(data)
    directory = b"".join(records)
    return data[:start] + directory + struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, len(records), len(records),
                                                  len(directory), start, 0)


def repeated_member(data, count):
    """data, an archive whose last member has a name of 8 bytes, with count more entries
    over that member's bytes, named d000.bin, d001.bin, ..."""
    records = central_records(data)
    last = records[-1]
    return with_central_directory(data, records + [last[:46] + b"d%03d.bin" % n + last[54:] for n in range(count)])


def declared_compressed_size(data, name, size):
    """data, an archive, whose central record of the member name declares size compressed
    bytes (in a ZIP64 field, the record's own field at 0xFFFFFFFF)."""
    records = []
    for record in central_records(data):
        name_length = struct.unpack_from("<H", record, 28)[0]
        if record[46:46 + name_length] == name.encode():
            extra = struct.pack("<2HQ", 1, 8, size)
            record = (record[:20] + struct.pack("<L", 0xFFFFFFFF) + record[24:30] + struct.pack("<H", len(extra))
                      + record[32:46 + name_length] + extra)
        records.append(record)
    return with_central_directory(data, records)


def lying_member(path, name, inflated, declared=1000, compression=zipfile.ZIP_DEFLATED):
    """Writes a project whose member name declares `declared` bytes and inflates to
    `inflated` bytes (a "<project>" start tag, then spaces); other than "project.xml", the
    member is the analog CSV that CSV_XML names. Returns path as text."""
    with zipfile.ZipFile(path, "w", compression) as archive:
        if name != "project.xml":
            archive.writestr("project.xml", CSV_XML)
        with archive.open(name, "w", force_zip64=True) as member:
            member.write(b"<project>")
            block = b" " * (1 << 20)
            for _ in range(inflated >> 20):
                member.write(block)
        offset = archive.getinfo(name).header_offset
    with open(path, "rb") as raw:
        data = bytearray(raw.read())
    data[offset + 22:offset + 26] = struct.pack("<L", declared)
    records = [record[:24] + struct.pack("<L", declared) + record[28:]
               if record[46:46 + len(name)] == name.encode() else record
               for record in central_records(bytes(data))]
    with open(path, "wb") as output:
        output.write(with_central_directory(bytes(data), records))
    return str(path)


def project_document(path, text, compression=zipfile.ZIP_DEFLATED):
    """Writes a project whose "project.xml" holds text (bytes). Returns path as text."""
    with zipfile.ZipFile(path, "w", compression) as archive:
        archive.writestr("project.xml", text)
    return str(path)


def analog_csv(path, text):
    """Writes a project whose analog CSV (the member CSV_XML names, deflated) holds text (bytes,
    or an iterable of bytes pieces). Returns path as text."""
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("project.xml", CSV_XML)
        with archive.open("pfs/analog.csv", "w", force_zip64=True) as member:
            for piece in [text] if isinstance(text, bytes) else text:
                member.write(piece)
    return str(path)


def repeated(piece, size):
    """Pieces of 1 MiB or less made of piece repeated, size bytes in all."""
    block = piece * ((1 << 20) // len(piece))
    for _ in range(size // len(block)):
        yield block
    yield piece * ((size % len(block)) // len(piece))


# Documents whose markup does not show in their bytes, or costs more than it shows.

def utf7_elements(count):
    """count empty elements in UTF-7, each "<" written as "+ADw-", each followed by a
    character of text."""
    return b"<?xml version='1.0' encoding='utf-7'?><p>" + b"+ADw-a/>x" * count + b"</p>"


def utf16_elements(count):
    """count empty elements in UTF-16, each followed by a character of text."""
    return ("<p>" + "<a/>x" * count + "</p>").encode("utf-16")


def entity_references(count):
    """One entity declared, then referenced count times."""
    return b'<!DOCTYPE p [<!ENTITY a "">]><p>' + b"&a;xxxxx" * count + b"</p>"


def namespace_defaults():
    """A document type that defaults 400 namespace declarations on each element "a", of which
    27,374 follow 3,706,730 "<b>x</b>y" and blanks: nearly 64 MiB, about 100 KB deflated."""
    head = ("<!DOCTYPE r [<!ATTLIST a " + " ".join(f"xmlns:p{n} CDATA 'u'" for n in range(400)) + ">]><r>").encode()
    body = b"<b>x</b>y" * 3_706_730
    return head + body + b" " * ((64 << 20) - 200_000 - len(head) - len(body)) + b"<a/>" * 27_374 + b"</r>"


def references(count, kind):
    """A document type that declares 50 attributes of element "e" of type kind (IDREF or
    IDREFS), given on each of count elements, every value one of its own: 504 bytes an
    element."""
    names = [f"{letter}{digit}" for letter in "abcde" for digit in range(10)]
    characters = string.ascii_letters + string.digits + "_."
    pairs = [first + second for first in characters for second in characters]
    element = "<e" + "".join(f" {name}='%s%s'" for name in names) + "/>"
    head = "<!DOCTYPE r [<!ATTLIST e" + "".join(f" {name} {kind} #IMPLIED" for name in names) + ">]><r>"
    body = "".join(element % tuple(pair for value in range(50 * n, 50 * n + 50)
                                   for pair in (pairs[value >> 12], pairs[value & 4095])) for n in range(count))
    return (head + body + "</r>").encode()


def defaulted_attributes(count):
    """count empty elements, each with an attribute that the document type defaults."""
    return b"<!DOCTYPE r [<!ATTLIST ab x CDATA 'y'>]><r>" + b"<ab/>" * count + b"</r>"


def attribute_declarations(count):
    """A document type that declares count attributes of the root element, 22 bytes each."""
    return ("<!DOCTYPE project [<!ATTLIST project" + "".join(f" a{n:05d} CDATA #IMPLIED" for n in range(count))
            + ">]><project/>").encode()


def guesses_of_one_start_point(count, internal_subset=""):
    """count guesses of one start point, each for an image of its own, pretty-printed, under a
    document type of internal_subset (a string of declarations)."""
    doctype = f"<!DOCTYPE kdrx [{internal_subset}]>" if internal_subset else "<!DOCTYPE kdrx>"
    head = (f"<?xml version='1.0' encoding='utf-8'?>\n{doctype}\n<project dir='/d'>\n"
            '  <projectaois lri="projectaois">\n    <startpoint lri="startpoint_3d_0">\n').encode()
    line = b'      <guess img="def_%07d_0.tif" score="-1" type="user">1 2 0 0 0 0</guess>\n'
    return head + b"".join(line % n for n in range(count)) + b"    </startpoint>\n  </projectaois>\n</project>\n"


def distinct_names(count, length=4):
    """count distinct XML names of length characters, as bytes."""
    first = (string.ascii_letters + "_").encode()
    rest = (string.ascii_letters + string.digits + "_-.").encode()
    names = itertools.product(first, *[rest] * (length - 1))
    return [bytes(name) for name in itertools.islice(names, count)]


def namespaces_and_attributes(namespaces, attributes, one_uri=False):
    """One start tag: namespaces declarations of prefixes of their own, each of a URI of its
    own or all of one, then attributes of four-character names of their own."""
    prefixes = distinct_names(namespaces)
    uris = [b"u"] * namespaces if one_uri else [b"u" + prefix for prefix in prefixes]
    return (b"<p" + b"".join(b" xmlns:n%s='%s'" % pair for pair in zip(prefixes, uris))
            + b"".join(b" %s=''" % name for name in distinct_names(attributes)) + b"/>")


# Documents that libxml2 2.9 and 2.10 parse in quadratic time or keep every error of.
OLD_LIBXML2_COSTS = {
    "30,000 attributes defaulted by an ATTLIST, on 100 elements":
        lambda: ("<!DOCTYPE r [<!ATTLIST a" + "".join(f" a{n:05d} CDATA 'v'" for n in range(30_000)) + ">]><r>"
                 + "<a/>" * 100 + "</r>").encode(),
    "one start tag of 100,000 attributes": lambda: b"<p" + b"".join(b" a%06d=''" % n for n in range(100_000)) + b"/>",
    "11 M elements of an undeclared prefix, and one more warning":
        lambda: b"<r xmlns:w='relative'>" + b"<x:a/>" * 11_000_000 + b"</r>",
    "4.79 M elements with a relative namespace URI": lambda: b"<r>" + b"<a xmlns='u'/>" * 4_790_000 + b"</r>",
    "2.2 M attributes declared ID":
        lambda: (b"<!DOCTYPE r [<!ATTLIST a i ID #IMPLIED>]><r>"
                 + b"".join(b"<a i='%s'/>" % name for name in distinct_names(2_200_000, 7)) + b"</r>"),
    "9.58 M distinct four-character element names":
        lambda: b"<r>" + b"".join(b"<%s/>" % name for name in distinct_names(9_580_000)) + b"</r>",
}


def start_point_guesses(size):
    """Among the densest documents the module writes, of size bytes or a little less: guesses
    of one start point, each for an image of its own, as save_project writes them."""
    head = ("<?xml version='1.0' encoding='utf-8'?>\n<!DOCTYPE kdrx>\n"
            '<project structure_version="3" activeWorkspace="main" dir="/d">\n'
            '  <files_3d lri="files">\n    <reference>r</reference>\n  </files_3d>\n'
            '  <projectaois lri="projectaois">\n    <startpoint lri="startpoint_3d" ref_img="/d/r">\n').encode()
    tail = b"    </startpoint>\n  </projectaois>\n</project>\n"
    line = b'      <guess img="%06x" score="-1" type="user">0 0 0 0 0 0</guess>\n'
    count = (size - len(head) - len(tail)) // len(line % 0)
    return head + b"".join(line % n for n in range(count)) + tail


def unindented_guesses(size):
    """Guesses of one start point without indentation, as another writer may write them, of
    size bytes or a little less: 64 MiB hold 645,000 guesses, 1.8 MB deflated."""
    head = (b"<?xml version='1.0' encoding='utf-8'?><!DOCTYPE kdrx><project dir=\"/d\"><files_3d lri=\"files\">"
            b"<reference>r</reference></files_3d><projectaois lri=\"projectaois\">"
            b"<startpoint lri=\"startpoint_3d\" ref_img=\"/d/r\">")
    tail = b"</startpoint></projectaois></project>"
    line = b'<guess img="def_%07d_0.tif" score="-1" type="user">1024.5 768.25 0.0012 -0.0008 0.0004 0.0016</guess>'
    count = (size - len(head) - len(tail)) // len(line % 0)
    return head + b"".join(line % n for n in range(count)) + tail


# Small documents that cost libxml2 much memory or time: one start tag of attributes of
# names of their own, each value a tab, which libxml2 normalises at a cost of about 300
# bytes; a document type that declares many ID attributes of the root, which libxml2
# checks against each other in quadratic time; an attribute of an enumerated type of many
# values, whose duplicates libxml2 looks for in quadratic time.

def tab_attributes(count, encoding="utf-8"):
    """One start tag of count attributes of four-character names of their own, each value a
    tab: 9 characters an attribute."""
    return (b"<p" + b"".join(b" %s='\t'" % name for name in distinct_names(count)) + b"/>").decode().encode(encoding)


def declared_ids(count):
    """A document type that declares count ID attributes of the root element: 17 bytes
    each."""
    return (b"<!DOCTYPE r [<!ATTLIST r" + b"".join(b" %s ID #IMPLIED" % name for name in distinct_names(count))
            + b">]><r/>")


def enumerated_values(count):
    """An attribute of the root element whose type enumerates count values: 5 bytes each."""
    return b"<!DOCTYPE r [<!ATTLIST r a (" + b"|".join(distinct_names(count)) + b") #IMPLIED>]><r a='aaaa'/>"


COSTLY_SMALL_DOCUMENTS = {
    "3,200,000 tab attributes": lambda: tab_attributes(3_200_000),
    "5,450,000 tab attributes": lambda: tab_attributes(5_450_000),
    "3,300,000 tab attributes in UTF-16": lambda: tab_attributes(3_300_000, "utf-16"),
    "7,400,000 tab attributes": lambda: tab_attributes(7_400_000),
    "150,000 ID attributes declared": lambda: declared_ids(150_000),
    "150,000 enumerated values": lambda: enumerated_values(150_000),
}


# Opens a project in a child process whose address space may grow by the bytes given, and
# prints how much its peak resident memory grew, how long the open took, and the open's
# error with its cause.
OPEN_IN_CHILD = textwrap.dedent("""
    import resource, sys, time
    from zelpyx.zelpy.zelpy import ProjectCalibration, ProjectFile

    def status(field):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith(field + ":")) << 10

    limit = status("VmSize") + int(sys.argv[3])
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    reader = {"ProjectFile": ProjectFile, "ProjectCalibration": ProjectCalibration}[sys.argv[2]]
    before = status("VmHWM")
    start = time.process_time()
    try:
        reader(sys.argv[1])
        error = "none"
    except ValueError as exception:
        error = type(exception.__context__).__name__ + ": " + str(exception.__context__)
    print(time.process_time() - start)
    print(status("VmHWM") - before)
    print(error)
""")


def open_in_child(path, reader="ProjectFile", allowance=1 << 30, lxml_path=None, timeout=120):
    """(processor seconds, growth of peak resident memory, error) of an open of path by reader
    in a child process whose address space may grow by allowance bytes, with the lxml in the folder
    lxml_path when given; error is "none", or "ValueError: ..." for the cause of "Could not
    process ..."."""
    environment = dict(os.environ, **({"PYTHONPATH": lxml_path} if lxml_path else {}))
    result = subprocess.run([sys.executable, "-c", OPEN_IN_CHILD, str(path), reader, str(allowance)],
                            capture_output=True, text=True, timeout=timeout, env=environment)
    assert result.returncode == 0, result.stderr[-2000:]
    seconds, growth, error = result.stdout.splitlines()
    return float(seconds), int(growth), error


def install_lxml(version, target):
    """Installs lxml of that version into the folder target from the package index; False
    where the index does not serve it."""
    try:
        subprocess.run([sys.executable, "-m", "pip", "install", "-q", "--no-deps", "--no-cache-dir",
                        "--only-binary=:all:", "--target", str(target), f"lxml=={version}"],
                       check=True, capture_output=True, timeout=300)
    except (subprocess.CalledProcessError, subprocess.TimeoutExpired):
        return False
    return True


def realistic_project(images, start_points=3, declarations=True):
    """A project as the correlation application writes one: images deformed images and as
    many data files, start_points start points of a guess for each image, a polygon mask
    with a cutout, the analog CSV reference, pretty-printed. With declarations, the start
    points' lri declared ID in the internal subset, a namespace, an xml:id and comments."""
    names = [f"def_{n:06d}_0.tif" for n in range(1, images + 1)]
    doctype = "<!DOCTYPE kdrx [<!ATTLIST startpoint lri ID #IMPLIED>]>" if declarations else "<!DOCTYPE kdrx>"
    extra = ' xmlns:z="urn:zel" xml:id="project"' if declarations else ""
    comment = "  <!-- written by the correlation application -->\n" if declarations else ""
    points = "".join(
        f'    <startpoint lri="startpoint_3d_{point}" ref_img="/data/run/ref_000000_0.tif">\n'
        + "".join(f'      <guess img="{name}" score="-1" type="user">1 2 0 0 0 0</guess>\n' for name in names)
        + "    </startpoint>\n" for point in range(start_points))
    return (f"<?xml version='1.0' encoding='utf-8'?>\n{doctype}\n"
            f'<project structure_version="3" activeWorkspace="main" dir="/data/run"{extra}>\n{comment}'
            '  <files_3d lri="files">\n    <reference>ref_000000_0.tif</reference>\n'
            + "".join(f"    <deformed>{name}</deformed>\n" for name in names)
            + "".join(f"    <datafile>run-{n:06d}_0.out</datafile>\n" for n in range(images))
            + '    <csvfile type="tolvani">prj:/analog.csv</csvfile>\n  </files_3d>\n'
            + f'  <projectaois lri="projectaois">\n{comment}{points}'
            '    <aoinode lri="aoinode" img="ref_000000_0.tif">\n'
            '      <polygonmask lri="polygonmask" height="2048" width="2448">\n'
            '        <polygon stepsize="7" height="7" selected="false" subsetsize="29">\n'
            "          <outline>0 0 100 0 100 100 0 100</outline>\n          <cutout>10 10 20 10 20 20</cutout>\n"
            "        </polygon>\n      </polygonmask>\n    </aoinode>\n  </projectaois>\n"
            + ('  <z:calibration z:kind="stereo"/>\n' if declarations else "") + "</project>\n").encode()


def application_project(images, guess_every=1, cameras=1, start_points=3, seed=0):
    """Pieces (bytes) of a project as the correlation application writes one: images deformed
    images and as many data files, then start_points start points, each with a guess for
    every guess_every-th image of each of cameras cameras (images "_0", "_1", ...), its
    position and derivatives written at full precision (4,096 of them in turn, more than
    deflate's window holds), pretty-printed. 100,000 images with a guess for each make 67 MB;
    1,000,000 images with a guess every 10th image of both cameras make 203 MB."""
    width = max(6, len(str(images)))
    numbers = random.Random(seed)
    guesses = [f"{numbers.uniform(0, 2448)} {numbers.uniform(0, 2048)} {numbers.gauss(0, 1e-3)} "
               f"{numbers.gauss(0, 1e-3)} {numbers.gauss(0, 1e-3)} {numbers.gauss(0, 1e-3)}" for _ in range(4096)]
    yield ("<?xml version='1.0' encoding='utf-8'?>\n<!DOCTYPE kdrx>\n"
           '<project structure_version="3" activeWorkspace="main" dir="/data/run">\n  <files_3d lri="files">\n'
           f"    <reference>ref_{0:0{width}d}_0.tif</reference>\n").encode()
    for start in range(1, images + 1, 10_000):
        yield "".join(f"    <deformed>def_{n:0{width}d}_0.tif</deformed>\n"
                      for n in range(start, min(start + 10_000, images + 1))).encode()
    for start in range(0, images, 10_000):
        yield "".join(f"    <datafile>run-{n:0{width}d}_0.out</datafile>\n"
                      for n in range(start, min(start + 10_000, images))).encode()
    yield '  </files_3d>\n  <projectaois lri="projectaois">\n'.encode()
    guessed = [f"def_{n:0{width}d}_{camera}.tif" for n in range(guess_every, images + 1, guess_every)
               for camera in range(cameras)]
    for point in range(start_points):
        yield f'    <startpoint lri="startpoint_3d_{point}" ref_img="/data/run/ref_{0:0{width}d}_0.tif">\n'.encode()
        for start in range(0, len(guessed), 4096):
            yield "".join(f'      <guess img="{image}" score="-1" type="user">{guess}</guess>\n'
                          for image, guess in zip(guessed[start:start + 4096], guesses)).encode()
        yield b"    </startpoint>\n"
    yield b"  </projectaois>\n</project>\n"


def write_project(path, pieces, compression=zipfile.ZIP_DEFLATED):
    """Writes a project whose "project.xml" holds the pieces (bytes) one after another, deflated
    at the lowest level or stored. Returns path as text."""
    with zipfile.ZipFile(path, "w", compression, compresslevel=1) as archive:
        with archive.open("project.xml", "w", force_zip64=True) as member:
            for piece in pieces:
                member.write(piece)
    return str(path)


def numbered_names(count):
    """count distinct names of four characters, as text."""
    return [name.decode() for name in distinct_names(count)]


# Documents whose trees a save writes without parsing them: each markup that costs libxml2
# most for its bytes, 50,000 times.
DENSE_TREES = {
    "empty elements": lambda: b"<p>" + b"<e/>" * 50_000 + b"</p>",
    "empty elements under xml:space, whose indentation the parse keeps":
        lambda: b'<p xml:space="preserve">' + b"<e/>" * 50_000 + b"</p>",
    "elements with text": lambda: b"<p>" + b"<e>1 2 0 0 0 0</e>" * 50_000 + b"</p>",
    "start-point guesses": lambda: start_point_guesses(4 << 20),
    "a character of text between elements": lambda: b"<p>x" + b"<a/>x" * 50_000 + b"</p>",
    "comments": lambda: b"<p>" + b"<!--c-->" * 50_000 + b"</p>",
    "distinct element names": lambda: ("<p>" + "".join(f"<{n}/>" for n in numbered_names(50_000)) + "</p>").encode(),
    "one start tag of attributes":
        lambda: ("<e " + " ".join(f'{n}=""' for n in numbered_names(50_000)) + "/>").encode(),
    "one start tag of tabs": lambda: ("<e " + " ".join(f'{n}="&#9;"' for n in numbered_names(50_000)) + "/>").encode(),
    "tabs in small tags": lambda: b"<p>" + b'<e a="x&#9;y"/>' * 50_000 + b"</p>",
    "namespace declarations": lambda: ("<p>" + "".join(f'<{n}:e xmlns:{n}="u{n}"/>' for n in numbered_names(50_000))
                                       + "</p>").encode(),
    "xml:id attributes": lambda: b"<p>" + b"".join(b'<e xml:id="i%d"/>' % n for n in range(50_000)) + b"</p>",
    "references in text": lambda: b"<p>" + b"<e>a&amp;b&lt;c&gt;d&#13;e</e>" * 50_000 + b"</p>",
}

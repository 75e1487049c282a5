"""Times a project of 10,000 images and 1,000 start points (one guess each), whose archive
also holds a 64 MB deflated image member and an analog CSV:

- open (ProjectFile(path)) against zipfile.read + lxml parse of the same member;
- listing the deformed images, data files and start points against one plain walk of the tree;
- save_project over the source against zipfile rewriting the archive (every member read
  and written again) and against a plain file copy of the archive;
- 1,000 set_startpoint_guess calls on the loaded project.
Then the setters' time per call at 1,000 to 100,000 calls on one project, as a ratio to the
time per call at 1,000 (a call that searched what the calls before it wrote would grow with
their number): a guess of one start point for each of as many images, a start point added,
a polygon mask added, and the reference image, data files and deformed images set again;
beside a plain lxml append of the same guess element. `bench_project.py setters` runs only
these.
Peak Python memory of the save (tracemalloc) shows that the image is not decompressed.

Then the open of a project of 100,000 images, of realistic projects of 100,000 images with 3
start points of 100,000 guesses, a polygon mask and the analog CSV reference (with an ID
declared, a namespace, an xml:id and comments, and without), and of one of 680,000 images
and data files saved by the module (58 MB), against zipfile.read + lxml parse: medians of
runs taken in turn. Then the time and peak resident memory (growth of VmHWM, in a child
process) of hostile archives and of the largest projects:
- a "project.xml" (or an analog CSV) that declares 1,000 bytes and inflates to 1 GiB,
  deflated, bzip2- or LZMA-compressed, read by ProjectFile, ProjectCalibration or
  get_analog_data_csv;
- 16 MiB and 64 MiB of empty elements; elements with text in UTF-7 and in UTF-16; one
  entity referenced 8 million times;
- 400 namespace declarations that a document type defaults on 27,374 elements, after 33 MB
  of elements and text (64 MiB); 52,779 attributes declared for one element (1.2 MB);
- a deflated analog CSV of 96 MiB of "10,10" rows, of one 96 MiB line of commas after its
  header, and of a 96 MiB header;
- the save of an archive whose 100 entries share one 10 MB member, and of a tree of 6
  million empty elements;
- the load of a project of 1,100,000 images saved by the module, and of 64 MiB of
  start-point guesses;
- the load of costly trees: empty comments, namespace declarations that a document type
  defaults, namespace declarations and attributes of names of their own in one start tag,
  attributes of names of their own, IDREF attributes of values of their own;
- the load of 5,375,000 IDREF attributes (2.8 GB as lxml's tree), of 4,000,000 elements
  with an attribute that a document type defaults, which the tree leaves out, of 64 MB of
  start-point guesses under a document type that declares the start point's lri an ID, and
  of one start tag of namespace declarations and attributes over the budget;
- the load of the documents that libxml2 2.9 and 2.10 parse in quadratic time or whose
  every error they keep;
- the load of small documents that cost libxml2 much memory or time: one start tag of
  millions of attributes whose values are tabs, 150,000 ID attributes declared for one
  element, an attribute of 150,000 enumerated values.

Last, projects beyond 64 MiB of document, deflated: 100,000 images with 3 start points of a
guess for each image (67 MB), 1,000,000 images with a guess every 10th image of both cameras
(203 MB), as the correlation application writes them, and 2,000,000 images and data files set
through the module (172 MB). For each, in a child process of its own: the open against
zipfile.read + lxml parse, and save_project against lxml's tostring + zipfile writing it
(stored) and against those and an fsync (the save syncs), medians of runs taken in turn,
alternating which comes first, after a run of each; the growth of peak resident memory of a
save and of tostring + zipfile, each in a process of its own. Then the CPU time of the thread
that opens 64 MiB of start-point guesses, the densest document the module writes, alone and
with four threads opening it at once, for each byte, beside the time the bounds allow.
"""
import itertools
import os
import shutil
import string
import subprocess
import sys
import tempfile
import textwrap
import time
import tracemalloc
import zipfile

import lxml.etree as etree
import numpy as np

from zelpyx.zelpy import _document_bounds, zelpy
from zelpyx.zelpy.zelpy import ProjectFile

from helpers import ROOT, best_ms, load_module, seconds


archives = load_module("project_archives", ROOT / "tests" / "python" / "project_archives.py")

IMAGES = 10_000
START_POINTS = 1_000
IMAGE_BYTES = 64 << 20


def make_project(path):
    project = ProjectFile(path)
    project.set_reference_image("ref_00000_0.tif")
    project.set_deformed_images([f"def_{n:05d}_0.tif" for n in range(1, IMAGES)])
    project.set_data_files([f"run-{n:05d}_0.out" for n in range(IMAGES)])
    projectaois = etree.SubElement(project.root, "projectaois", lri="projectaois")
    for n in range(START_POINTS):
        point = etree.SubElement(projectaois, "startpoint", lri=f"startpoint_3d_{n}", ref_img="/d/ref.tif")
        etree.SubElement(point, "guess", img="def_00001_0.tif", score="-1", type="user").text = "1 2 0 0 0 0"
    project.save_project()
    # A 12-bit camera image: smooth rows with noise in the low bits.
    rng = np.random.default_rng(1)
    image = (np.arange(IMAGE_BYTES // 2, dtype=np.uint32) % 4096 + rng.integers(0, 16, IMAGE_BYTES // 2)
             ).astype(np.uint16).tobytes()
    with zipfile.ZipFile(path, "a", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("pfs/analog.csv", "time,volts\n" + "".join(f"{n},{n / 10}\n" for n in range(10_000)))
        archive.writestr("images/ref_00000_0.tif", image)


def rewrite_with_zipfile(source, target):
    with zipfile.ZipFile(source) as archive, zipfile.ZipFile(target, "w") as output:
        for info in archive.infolist():
            output.writestr(info, archive.read(info))


def main():
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "bench.q3d")
        make_project(path)
        print(f"nproc {os.cpu_count()}; archive {os.path.getsize(path) / 1e6:.1f} MB; "
              f"project.xml {zipfile.ZipFile(path).getinfo('project.xml').file_size / 1e6:.2f} MB")

        open_ms = best_ms(lambda: ProjectFile(path))
        plain_open_ms = best_ms(lambda: etree.fromstring(
            zipfile.ZipFile(path).read("project.xml"), etree.XMLParser(remove_blank_text=True)))
        print(f"open:                       {open_ms:8.2f} ms   zipfile.read + lxml parse {plain_open_ms:8.2f} ms")

        project = ProjectFile(path)

        def listing():
            project.startpoint_list = None
            return project.get_deformed_images(), project.get_data_files(), project.get_startpoints()
        images, files, points = listing()
        assert (len(images), len(files), len(points)) == (IMAGES - 1, IMAGES, START_POINTS)
        list_ms = best_ms(listing)
        plain_list_ms = best_ms(lambda: ([e.text for e in project.root.iter("deformed", "datafile")],
                                         [e.get("lri") for e in project.root.iter("startpoint")]))
        print(f"list images, files, points: {list_ms:8.2f} ms   one plain tree walk        {plain_list_ms:8.2f} ms")

        save_ms = best_ms(project.save_project)
        copy = os.path.join(directory, "copy.q3d")
        rewrite_ms = best_ms(lambda: rewrite_with_zipfile(path, copy), repeat=3)
        file_copy_ms = best_ms(lambda: shutil.copyfile(path, copy))
        print(f"save over the source:       {save_ms:8.2f} ms   zipfile rewrite {rewrite_ms:8.2f} ms, "
              f"file copy {file_copy_ms:8.2f} ms")
        tracemalloc.start()
        project.save_project()
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        print(f"save peak Python memory:    {peak / 1e6:8.2f} MB   (image member {IMAGE_BYTES / 1e6:.0f} MB)")

        guesses_ms = best_ms(lambda: [project.set_startpoint_guess(name, "def_00002_0.tif", (1, 2), (0, 0), (0, 0))
                                      for name in points], repeat=3)
        print(f"{START_POINTS} set_startpoint_guess:    {guesses_ms:8.2f} ms")


def write_project_xml(path, text, **options):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("project.xml", text, **options)


def large_project(path, images=100_000):
    write_project_xml(path, "<?xml version='1.0' encoding='utf-8'?>\n<!DOCTYPE kdrx>\n<project dir='/d'>\n"
                      '  <files_3d lri="files">\n    <reference>ref_000000_0.tif</reference>\n'
                      + "".join(f"    <deformed>def_{n:06d}_0.tif</deformed>\n" for n in range(1, images))
                      + "".join(f"    <datafile>run-{n:06d}_0.out</datafile>\n" for n in range(images))
                      + "  </files_3d>\n</project>\n")


def shared_member_project(path):
    """100 entries over the bytes of one stored 10 MB member."""
    with zipfile.ZipFile(path, "w") as archive:
        archive.writestr("project.xml", "<project/>")
        archive.writestr("data.bin", os.urandom(10 << 20))
    with open(path, "rb") as raw:
        data = archives.repeated_member(raw.read(), 100)
    with open(path, "wb") as output:
        output.write(data)


def module_built_project(path, images, data_files=0):
    project = ProjectFile(path)
    project.set_reference_image("ref_0000000_0.tif")
    project.set_deformed_images([f"def_{n:07d}_0.tif" for n in range(1, images + 1)])
    project.set_data_files([f"run-{n:07d}_0.out" for n in range(data_files)])
    project.save_project()


PEAK = textwrap.dedent("""
    import os, sys, time
    import lxml.etree as etree
    from zelpyx.zelpy.zelpy import ProjectCalibration, ProjectFile

    def peak():
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) << 10

    path, action = sys.argv[1:]
    saved = path + ".saved.q3d"
    before = peak()
    start = time.perf_counter()
    try:
        if action == "calibration":
            ProjectCalibration(path)
        elif action == "csv":
            ProjectFile(path).get_analog_data_csv()
        elif action == "save tree":
            project = ProjectFile(path)
            project.root.extend(etree.Element("a") for _ in range(6_000_000))
            before = peak()
            start = time.perf_counter()
            project.save_project(saved)
        else:
            project = ProjectFile(path)
            if action == "save":
                project.save_project(saved)
        outcome = "accepted"
    except Exception as error:
        cause = error.__context__ or error
        outcome = f"refused ({type(cause).__name__}: {str(cause)[:60]})"
    seconds = time.perf_counter() - start
    written = os.path.getsize(saved) if os.path.exists(saved) else 0
    print(f"{seconds:6.2f} s {(peak() - before) / 1e6:8.1f} MB, written {written / 1e6:.1f} MB, {outcome}")
""")


def own_attribute_names(count):
    """count empty attributes, each of a name of its own, ten to an element."""
    names = ("".join(letters) for letters in itertools.product(string.ascii_letters, repeat=5))
    elements = (b"<a" + "".join(f" {next(names)}=''" for _ in range(10)).encode() + b"/>" for _ in range(count // 10))
    return b"<p>" + b"".join(elements) + b"</p>"


def namespaces_defaulted(count):
    """A document type that defaults 400 namespace declarations on each of count elements "a",
    after blanks up to 64 MiB."""
    head = ("<!DOCTYPE r [<!ATTLIST a " + " ".join(f"xmlns:p{n} CDATA 'u'" for n in range(400)) + ">]><r>").encode()
    body = b"<a/>" * count
    return head + b" " * ((64 << 20) - 100 - len(head) - len(body)) + body + b"</r>"


def lying(name, compression):
    return lambda path: archives.lying_member(path, name, 1 << 30, compression=compression)


# Costly trees, within 64 MiB.
COSTLIEST = [
    ("9,586,000 empty comments", lambda path: write_project_xml(path, b"<p>" + b"<!---->" * 9_586_000 + b"</p>")),
    ("5,000,000 namespace declarations defaulted by a document type",
     lambda path: write_project_xml(path, namespaces_defaulted(12_500))),
    ("one start tag: 5,500,000 attributes of names of their own",
     lambda path: write_project_xml(path, archives.namespaces_and_attributes(0, 5_500_000))),
    ("one start tag: 1,400,000 namespace declarations, 4,000,000 attributes",
     lambda path: write_project_xml(path, archives.namespaces_and_attributes(1_400_000, 4_000_000))),
    ("one start tag: 1,950,000 namespace declarations of one URI, 3,450,000 attributes",
     lambda path: write_project_xml(path, archives.namespaces_and_attributes(1_950_000, 3_450_000, one_uri=True))),
    ("5,000,000 attributes of names of their own", lambda path: write_project_xml(path, own_attribute_names(5_000_000))),
    ("2,708,400 IDREF attributes, each value its own",
     lambda path: write_project_xml(path, archives.references(54_168, "IDREF"))),
]


HOSTILE = [
    ("1 GiB in 1,000 declared bytes", lying("project.xml", zipfile.ZIP_DEFLATED), "load"),
    ("1 GiB in 1,000 declared bytes, bzip2", lying("project.xml", zipfile.ZIP_BZIP2), "load"),
    ("1 GiB in 1,000 declared bytes, bzip2", lying("project.xml", zipfile.ZIP_BZIP2), "calibration"),
    ("1 GiB in 1,000 declared bytes, LZMA", lying("project.xml", zipfile.ZIP_LZMA), "load"),
    ("analog CSV, 1 GiB in 1,000 declared bytes, bzip2", lying("pfs/analog.csv", zipfile.ZIP_BZIP2), "csv"),
    ("16 MiB of empty elements", lambda path: write_project_xml(path, b"<p>" + b"<a/>" * (4 << 20) + b"</p>"),
     "load"),
    ("64 MiB of empty elements", lambda path: write_project_xml(path, b"<p>" + b"<a/>" * ((16 << 20) - 2) + b"</p>"),
     "load"),
    ("63 MiB of elements with text in UTF-7", lambda path: write_project_xml(path, archives.utf7_elements(7 << 20)),
     "load"),
    ("60 MiB of elements with text in UTF-16", lambda path: write_project_xml(path, archives.utf16_elements(6 << 20)),
     "load"),
    ("one entity referenced 8 million times",
     lambda path: write_project_xml(path, archives.entity_references(8_000_000)), "load"),
    ("400 namespace declarations defaulted on 27,374 elements",
     lambda path: write_project_xml(path, archives.namespace_defaults()), "load"),
    ("400 namespace declarations defaulted on 27,374 elements",
     lambda path: write_project_xml(path, archives.namespace_defaults()), "calibration"),
    ("52,779 attributes declared for one element",
     lambda path: write_project_xml(path, archives.attribute_declarations(52_779)), "load"),
    ("analog CSV, 96 MiB of 10,10 rows",
     lambda path: archives.analog_csv(path, [b"a,b\n", *archives.repeated(b"10,10\n", 96 << 20)]), "csv"),
    ("analog CSV, a 96 MiB line of commas",
     lambda path: archives.analog_csv(path, [b"a,b\n", *archives.repeated(b",", 96 << 20), b"\n"]), "csv"),
    ("analog CSV, a 96 MiB header",
     lambda path: archives.analog_csv(path, [*archives.repeated(b"a,", 96 << 20), b"\n1,2\n"]), "csv"),
    ("100 entries over one 10 MB member", shared_member_project, "save"),
    ("a tree of 6 million empty elements (12 million nodes)", lambda path: None, "save tree"),
    ("1,100,000 images saved by the module", lambda path: module_built_project(path, 1_100_000), "load"),
    ("64 MiB of start-point guesses",
     lambda path: write_project_xml(path, archives.start_point_guesses(64 << 20)), "load"),
    *[(name, build, "load") for name, build in COSTLIEST],
    # Trees of more nodes than their markup shows, and of fewer.
    ("5,375,000 IDREF attributes, each value its own",
     lambda path: write_project_xml(path, archives.references(107_500, "IDREF")), "load"),
    ("4,000,000 elements with an attribute the document type defaults",
     lambda path: write_project_xml(path, archives.defaulted_attributes(4_000_000)), "load"),
    ("800,000 start-point guesses, the start point's lri declared ID",
     lambda path: write_project_xml(path, archives.guesses_of_one_start_point(
         800_000, "<!ATTLIST startpoint lri ID #IMPLIED>")), "load"),
    ("one start tag: 1,400,000 namespace declarations, 4,750,000 attributes",
     lambda path: write_project_xml(path, archives.namespaces_and_attributes(1_400_000, 4_750_000)), "load"),
    ("one start tag: 1,950,000 namespace declarations of one URI, 4,450,000 attributes",
     lambda path: write_project_xml(path, archives.namespaces_and_attributes(1_950_000, 4_450_000, one_uri=True)),
     "load"),
    # Documents that libxml2 2.9 and 2.10 parse in quadratic time or whose every error they
    # keep (bench/python/libxml2_versions.py opens them with other lxml releases).
    *[(name, lambda path, build=build: write_project_xml(path, build()), "load")
      for name, build in archives.OLD_LIBXML2_COSTS.items()],
    *[(name, lambda path, build=build: write_project_xml(path, build()), "load")
      for name, build in archives.COSTLY_SMALL_DOCUMENTS.items()],
]


def hostile(directory):
    print("hostile archives and the largest projects, peak resident growth of a child process:")
    for name, build, action in HOSTILE:
        path = os.path.join(directory, "hostile.q3d")
        build(path)
        size = f"{os.path.getsize(path) / 1e6:6.2f} MB" if os.path.exists(path) else "     none"
        result = subprocess.run([sys.executable, "-c", PEAK, path, action], capture_output=True, text=True)
        print(f"  {name + ' (' + action + ')':66s} archive {size}: "
              f"{result.stdout.strip() or result.stderr[-300:]}")
        for leftover in (path, path + ".saved.q3d"):
            if os.path.exists(leftover):
                os.unlink(leftover)


def open_against_plain(name, path, runs=11):
    """The medians of the open of path and of zipfile.read + lxml parse, timed in turn."""
    def plain():
        etree.fromstring(zipfile.ZipFile(path).read("project.xml"),
                         etree.XMLParser(remove_blank_text=True, huge_tree=True))
    times = [(seconds(lambda: ProjectFile(path)), seconds(plain))
             for _ in range(runs)]
    open_ms, plain_open_ms = (np.median(column) * 1e3 for column in zip(*times))
    size = zipfile.ZipFile(path).getinfo("project.xml").file_size / 1e6
    print(f"open, {name} ({size:.1f} MB project.xml), medians of {runs}: {open_ms:8.2f} ms   "
          f"zipfile.read + lxml parse {plain_open_ms:8.2f} ms, ratio {open_ms / plain_open_ms:.2f}")


def large(directory):
    path = os.path.join(directory, "large.q3d")
    large_project(path)
    open_against_plain("100,000 images", path)
    realistic = os.path.join(directory, "realistic.q3d")
    for declarations in (True, False):
        write_project_xml(realistic, archives.realistic_project(100_000, declarations=declarations))
        open_against_plain(f"realistic, 300,000 guesses, {'with' if declarations else 'no'} declarations", realistic)
    module_built_project(path, 680_000, data_files=680_000)
    open_against_plain("680,000 images and data files saved by the module", path, runs=5)


# Times the open and the save of the project at argv[1] against zipfile + lxml, runs taken
# in turn, alternating which comes first; prints the medians and their ratios.
SAVE_AGAINST_PLAIN = textwrap.dedent("""
    import os, statistics, sys, time, zipfile
    import lxml.etree as etree
    from zelpyx.zelpy.zelpy import ProjectFile

    path, runs = sys.argv[1], int(sys.argv[2])
    project = ProjectFile(path)
    saved, plain = path + ".saved.q3d", path + ".plain.q3d"

    def tostring_zipfile(sync=False):
        text = etree.tostring(project.root, encoding="utf-8", xml_declaration=True, pretty_print=True,
                              doctype="<!DOCTYPE kdrx>")
        with zipfile.ZipFile(plain, "w") as archive:
            archive.writestr("project.xml", text)
            if sync:
                archive.fp.flush()
                os.fsync(archive.fp.fileno())

    def plain_open():
        etree.fromstring(zipfile.ZipFile(path).read("project.xml"), etree.XMLParser(remove_blank_text=True,
                                                                                    huge_tree=True))

    def in_turn(ours, theirs):
        first, second = (ours, theirs) if in_turn.odd else (theirs, ours)
        in_turn.odd = not in_turn.odd
        times = {first: seconds(first), second: seconds(second)}
        return times[ours], times[theirs]
    in_turn.odd = True

    pairs = {"save": (lambda: project.save_project(saved), tostring_zipfile),
             "save, synced plain": (lambda: project.save_project(saved), lambda: tostring_zipfile(True)),
             "open": (lambda: ProjectFile(path), plain_open)}
    for name, (ours, theirs) in pairs.items():
        # The first large allocations after the load cost more, whichever comes first.
        in_turn(ours, theirs)
        times = [in_turn(ours, theirs) for _ in range(runs)]
        mine, other = (statistics.median(column) for column in zip(*times))
        print(f"    {name:19s} {mine:7.3f} s   plain {other:7.3f} s   ratio {mine / other:.2f}")
""")

# The growth of peak resident memory while the project at argv[1], loaded, is saved by the
# module or by tostring + zipfile.
SAVE_PEAK = textwrap.dedent("""
    import sys, zipfile
    import lxml.etree as etree
    from zelpyx.zelpy.zelpy import ProjectFile

    def status(field):
        with open("/proc/self/status") as status:
            return next(int(line.split()[1]) for line in status if line.startswith(field + ":")) << 10

    path, how = sys.argv[1:]
    project = ProjectFile(path)
    with open("/proc/self/clear_refs", "w") as clear:
        clear.write("5")
    before = status("VmRSS")
    if how == "module":
        project.save_project(path + ".saved.q3d")
    else:
        text = etree.tostring(project.root, encoding="utf-8", xml_declaration=True, pretty_print=True,
                              doctype="<!DOCTYPE kdrx>")
        with zipfile.ZipFile(path + ".plain.q3d", "w") as archive:
            archive.writestr("project.xml", text)
    print(status("VmHWM") - before)
""")

# The CPU time of the slowest of argv[2] threads that open the project at argv[1] at once.
THREADS_OPENING = textwrap.dedent("""
    import sys, threading, time
    from zelpyx.zelpy.zelpy import ProjectFile

    path, count = sys.argv[1], int(sys.argv[2])
    go = threading.Barrier(count)
    spent = []

    def open_project():
        go.wait()
        start = time.thread_time()
        ProjectFile(path)
        spent.append(time.thread_time() - start)

    threads = [threading.Thread(target=open_project) for _ in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(max(spent))
""")


def run_child(script, *arguments):
    result = subprocess.run([sys.executable, "-c", script, *map(str, arguments)], capture_output=True, text=True)
    return result.stdout.rstrip() if result.returncode == 0 else f"failed: {result.stderr[-300:]}"


def module_set_project(path, images):
    """images deformed images and as many data files set through the module in a new project,
    saved, then deflated."""
    if os.path.exists(path):
        os.unlink(path)
    module_built_project(path, images, data_files=images)
    with zipfile.ZipFile(path) as archive:
        text = archive.read("project.xml")
    write_project_xml(path, text)


def beyond_64_mib(directory):
    print("projects beyond 64 MiB of document, deflated; medians of 7 runs after one:")
    path = os.path.join(directory, "beyond.q3d")
    for name, build in [
            ("100,000 images, 3 start points, a guess for each",
             lambda: archives.write_project(path, archives.application_project(100_000))),
            ("1,000,000 images, a guess every 10th of both cameras",
             lambda: archives.write_project(path, archives.application_project(1_000_000, 10, 2))),
            ("2,000,000 images and data files set through the module", lambda: module_set_project(path, 2_000_000))]:
        build()
        with zipfile.ZipFile(path) as archive:
            size = archive.getinfo("project.xml").file_size
        print(f"  {name}: project.xml {size / 1e6:.1f} MB, archive {os.path.getsize(path) / 1e6:.1f} MB")
        print(run_child(SAVE_AGAINST_PLAIN, path, 7))
        module, plain = (int(run_child(SAVE_PEAK, path, how)) for how in ("module", "plain"))
        print(f"    save peak growth {module / 1e6:7.1f} MB   tostring + zipfile {plain / 1e6:7.1f} MB   "
              f"ratio {module / plain:.2f}")
    write_project_xml(path, archives.start_point_guesses(64 << 20))
    alone, four = (float(run_child(THREADS_OPENING, path, count)) for count in (1, 4))
    print(f"  64 MiB of start-point guesses, CPU time of the opening thread for each byte: alone "
          f"{alone / (64 << 20) * 1e9:.1f} ns, the slowest of four at once {four / (64 << 20) * 1e9:.1f} ns "
          f"(the bounds: {_document_bounds.PARSE_SECONDS_PER_BYTE * 1e9:.0f} ns, "
          f"at least {_document_bounds.MAX_PARSE_SECONDS} s)")


SETTERS = {
    "set_startpoint_guess, a new image": lambda project, n: project.set_startpoint_guess(
        "startpoint_3d", f"/data/measurements/2026-12-12/specimen_A/camera_0/img_{n:07d}_0.tif", (n, 2), (0, 0), (0, 0)),
    "add_startpoint": lambda project, n: project.add_startpoint(),
    "set_aoi_polygon_masks, one mask": lambda project, n: project.set_aoi_polygon_masks(
        [zelpy.AOIPolygon([0, 0, 10, 0, 10, 10])], 100, 100),
    "set_reference_image": lambda project, n: project.set_reference_image(f"ref_{n}.tif"),
    "set_data_files, one file": lambda project, n: project.set_data_files([f"run_{n}.out"]),
    "set_deformed_images, one image": lambda project, n: project.set_deformed_images([f"def_{n}.tif"]),
}


def plain_guess(point, n):
    guess = etree.SubElement(point, "guess", img=f"/data/measurements/2026-12-12/specimen_A/camera_0/img_{n:07d}_0.tif",
                             score="-1", type="user")
    guess.text = f"{n} 2 0 0 0 0"


def setters(counts=(1_000, 4_000, 16_000, 100_000)):
    print(f"setters, time per call (nproc {os.cpu_count()}), ratio to the time per call at {counts[0]} calls:")
    def per_call_us(call, count):
        project = ProjectFile("bench.q3d")
        project.set_reference_image("/data/measurements/2026-12-12/specimen_A/camera_0/img_0000000_0.tif")
        project.add_startpoint()
        point = etree.SubElement(project.root, "startpoint")
        start = time.perf_counter()
        for n in range(count):
            if call is None:
                plain_guess(point, n)
            else:
                call(project, n)
        return (time.perf_counter() - start) / count * 1e6

    for name, call in [*SETTERS.items(), ("plain lxml guess append", None)]:
        per_call_us(call, counts[0])
        figures = [min(per_call_us(call, count) for _ in range(3 if count <= 16_000 else 1)) for count in counts]
        print(f"  {name:36}" + "".join(f"  {count:>7,}: {us:7.2f} us ({us / figures[0]:4.2f})"
                                         for count, us in zip(counts, figures)))


if __name__ == "__main__" and sys.argv[1:] == ["setters"]:
    setters()
elif __name__ == "__main__":
    main()
    setters()
    with tempfile.TemporaryDirectory() as scratch:
        large(scratch)
        hostile(scratch)
        beyond_64_mib(scratch)


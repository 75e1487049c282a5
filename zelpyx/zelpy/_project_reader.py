"""The project readers: the document of a project archive, read within the bounds of
_document_bounds, and the check of a save's document against the same bounds. The
native pieces (the limits' measurement, the entity watch, the tree's cost, the
unchanged read) are _native's; lxml, PyZipFile and os are reached through `names`, the
extension module's namespace (ModuleNames)."""
from functools import partial

import zelpyx.zelpy._document_bounds as _document_bounds
import zelpyx.zelpy._native as _native
import zelpyx.zelpy._project_archive as _project_archive

# Entities are neither expanded nor loaded, nothing is fetched. huge_tree lifts libxml2's
# bounds on one text or name, which the size limit and the measured bounds take over.
PARSER_OPTIONS = dict(remove_blank_text=True, resolve_entities=False, no_network=True, load_dtd=False,
                      huge_tree=True)


def read_project_archive(names, path):
    """The document of the project archive at path, read unchanged."""
    return _native.read_unchanged(path, partial(project_document_of, names))


def project_document_of(names, raw):
    """The document of the project archive in the open file raw."""
    with names.PyZipFile(raw, "r") as archive:
        return read_project_document(names, archive)


def read_project_document(names, archive):
    """The root element of the archive's "project.xml", refused when it passes a limit, and
    before it is read when lxml's libxml2 is too old."""
    _document_bounds.check_libxml2(names.etree.LIBXML_VERSION)
    info = archive.getinfo(_project_archive.PROJECT_XML)
    # The archive holds no more of the document than the file holds.
    compressed = min(info.compress_size, names.os.fstat(archive.fp.fileno()).st_size)
    _document_bounds.check_document_size(info.file_size, compressed)
    # The bytes read, then joined.
    limits = _native.parse_limits(2 * info.file_size)
    try:
        reader = _native.document_reader(limits)
        with _project_archive.MemberReader(archive, info) as member:
            while chunk := member.read(_project_archive.READ_CHUNK):
                reader.read(chunk, compressed)
        return parse_project_document(names, reader.document(), limits)
    finally:
        limits.end()


def parse_project_document(names, document, limits):
    """The root element of the document, parsed by lxml within the limits: refused too where
    lxml returns one after a failed allocation, which libxml2 may have got over by leaving
    something out."""
    with limits:
        return names.etree.fromstring(document, names.etree.XMLParser(**PARSER_OPTIONS))


def check_saved_document(names, root, document):
    """Refuses the document that lxml wrote of root for a save where a load of the archive,
    which stores it, would refuse it for its entities or what parsing it takes. A walk of the
    tree shows most documents within the bounds, without a parse or a look at the memory
    the process can get; the others are parsed as a load parses them. The walk bounds the
    memory, and with it the time: what lxml writes takes libxml2 at most 3 ns of CPU time for
    each byte it allocates, where the bounds give 6."""
    if tuple(names.etree.LIBXML_VERSION) < _document_bounds.LIBXML2_FLOOR:
        return
    estimate = _native.tree_parse_bytes(root, document)
    if estimate is not None and estimate <= _document_bounds.parse_bytes(len(document), len(document)):
        return
    limits = _native.parse_limits(len(document))
    try:
        limits.grow(len(document), len(document))
        reader = _native.document_reader(limits)
        reader.read(document, len(document))
        parse_project_document(names, reader.document(), limits)
    finally:
        limits.end()

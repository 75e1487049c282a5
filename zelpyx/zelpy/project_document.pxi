# The project document: read from its archive member within a size that grows with the bytes
# the archive holds of it, refused as soon as it declares or refers to entities, and parsed by
# lxml within what libxml2 may allocate and how long it may run, as measured while it parses,
# bounds that grow with the document and stop short of the memory the process can get
# (_document_bounds). A save's document is checked against the same bounds. The readers
# themselves are _project_reader's; here is what they need of native code.
import zelpyx.zelpy._document_bounds as _document_bounds
import zelpyx.zelpy._project_archive as _project_archive
import zelpyx.zelpy._project_reader as _project_reader
from libc.string cimport memcmp, memset
from libcpp cimport bool as cpp_bool
from posix.dlfcn cimport dlopen, dlsym, RTLD_LAZY

cdef extern from "<dlfcn.h>" nogil:
    enum:
        RTLD_NOLOAD

cdef extern from "libxml/parser.h" nogil:
    ctypedef unsigned char xmlChar
    ctypedef struct xmlDoc
    ctypedef struct xmlNode
    ctypedef struct xmlEntity
    ctypedef struct xmlError
    ctypedef void (*internalSubsetSAXFunc)(void* context, const xmlChar* name, const xmlChar* external_id,
                                           const xmlChar* system_id) noexcept nogil
    ctypedef xmlEntity* (*getParameterEntitySAXFunc)(void* context, const xmlChar* name) noexcept nogil
    ctypedef void (*entityDeclSAXFunc)(void* context, const xmlChar* name, int type, const xmlChar* public_id,
                                       const xmlChar* system_id, xmlChar* content) noexcept nogil
    ctypedef void (*unparsedEntityDeclSAXFunc)(void* context, const xmlChar* name, const xmlChar* public_id,
                                               const xmlChar* system_id, const xmlChar* notation) noexcept nogil
    ctypedef void (*referenceSAXFunc)(void* context, const xmlChar* name) noexcept nogil
    ctypedef void (*startElementNsSAX2Func)(void* context, const xmlChar* name, const xmlChar* prefix,
                                            const xmlChar* uri, int namespace_count, const xmlChar** namespaces,
                                            int attribute_count, int defaulted_count,
                                            const xmlChar** attributes) noexcept nogil
    ctypedef void (*xmlStructuredErrorFunc)(void* context, const xmlError* error) noexcept nogil
    ctypedef struct xmlSAXHandler:
        internalSubsetSAXFunc internalSubset
        getParameterEntitySAXFunc getParameterEntity
        entityDeclSAXFunc entityDecl
        unparsedEntityDeclSAXFunc unparsedEntityDecl
        referenceSAXFunc reference
        unsigned int initialized
        startElementNsSAX2Func startElementNs
        xmlStructuredErrorFunc serror
    ctypedef struct xmlParserCtxt:
        xmlSAXHandler* sax
        xmlDoc* myDoc
        void* _private
    enum:
        XML_SAX2_MAGIC
        XML_PARSE_NOBLANKS
        XML_PARSE_NONET
        XML_PARSE_NOCDATA
        XML_PARSE_COMPACT
        XML_PARSE_HUGE
        XML_PARSE_BIG_LINES
        XML_CHAR_ENCODING_UCS4LE
        XML_CHAR_ENCODING_UCS4BE

cdef extern from "orvex/xml/ParseShare.h" namespace "orvex" nogil:
    cdef long long _UNBOUNDED "orvex::ParseMemory::UNBOUNDED"
    cdef cppclass ParseShare:
        ParseShare()
        cpp_bool begin(long long room, long long held, cpp_bool& reckoned)
        void end(long long kept)
        long long room()
        long long others()

cdef extern from "orvex/xml/ParseBudget.h" namespace "orvex" nogil:
    enum _Refusal "orvex::ParseBudget::Refusal":
        _WITHIN "orvex::ParseBudget::WITHIN"
        _TOO_LARGE "orvex::ParseBudget::TOO_LARGE"
        _TOO_SLOW "orvex::ParseBudget::TOO_SLOW"
        _NO_MEMORY "orvex::ParseBudget::NO_MEMORY"
        _ALLOCATION_FAILED "orvex::ParseBudget::ALLOCATION_FAILED"
    cdef cppclass ParseBudget:
        ParseBudget()
        ParseBudget(long long bytes, double seconds)
        void share(ParseShare* share)
        void enter()
        void leave()
        void extend(long long bytes, double seconds)
        long long bytes()
        long long used()
        double seconds()
        _Refusal refusal()
        long long peak()
        double spent()

cdef extern from "orvex/xml/Libxml2Allocations.h" namespace "orvex" nogil:
    ctypedef int (*_GetAllocator "orvex::libxml2_allocator::GetFunctions")(void* free, void* malloc,
                                                                          void* malloc_atomic, void* realloc,
                                                                          void* strdup)
    ctypedef int (*_SetAllocator "orvex::libxml2_allocator::SetFunctions")(void* free, void* malloc,
                                                                          void* malloc_atomic, void* realloc,
                                                                          void* strdup)
    bint measureLibxml2Allocations(_GetAllocator get, _SetAllocator set)

cdef extern from "orvex/xml/TreeParseCost.h" namespace "orvex" nogil:
    cdef cppclass TreeParseCost:
        TreeParseCost(const xmlNode* root, const char* document, size_t size)
        bint bounded()
        long long bytes()

cdef extern from *:
    """
    // lxml's element object as its public C API declares it (struct LxmlElement, lxml.etree.h).
    struct zelpy_LxmlElement {
        PyObject_HEAD
        void* document;
        xmlNode* node;
    };

    static const xmlNode* zelpy_element_node(PyObject* element)
    {
        return ((struct zelpy_LxmlElement*)element)->node;
    }
    """
    const xmlNode* _element_node "zelpy_element_node"(object element)

_ENTITIES_REFUSED = "Entities are not accepted in a project document"
# The libxml2 options of lxml's XMLParser(**_project_reader.PARSER_OPTIONS).
cdef int _LIBXML2_OPTIONS = (XML_PARSE_NOCDATA | XML_PARSE_NONET | XML_PARSE_COMPACT | XML_PARSE_BIG_LINES
                             | XML_PARSE_NOBLANKS | XML_PARSE_HUGE)


# ---------------------------------------------------------------------------------------
# The libxml2 functions of the library lxml.etree parses with: its own extension module, or
# the libxml2 that module links.

ctypedef xmlParserCtxt* (*_NewContext)() noexcept nogil
ctypedef void (*_FreeContext)(xmlParserCtxt* context) noexcept nogil
ctypedef int (*_UseOptions)(xmlParserCtxt* context, int options) noexcept nogil
ctypedef int (*_ResetPush)(xmlParserCtxt* context, const char* chunk, int size, const char* url,
                           const char* encoding) noexcept nogil
ctypedef int (*_ParseChunk)(xmlParserCtxt* context, const char* chunk, int size, int terminate) noexcept nogil
ctypedef void (*_StopParser)(xmlParserCtxt* context) noexcept nogil
ctypedef void (*_FreeDocument)(xmlDoc* document) noexcept nogil
ctypedef int (*_DetectEncoding)(const xmlChar* text, int size) noexcept nogil

cdef struct _Libxml2:
    _NewContext new_context
    _FreeContext free_context
    _UseOptions use_options
    _ResetPush reset_push
    _ParseChunk parse_chunk
    _StopParser stop_parser
    _FreeDocument free_document
    _DetectEncoding detect_encoding
    _GetAllocator get_allocator
    _SetAllocator set_allocator

cdef _Libxml2 _libxml2


cdef void* _libxml2_function(void* library, const char* name) except NULL:
    cdef void* function = dlsym(library, name)
    if function == NULL:
        raise ImportError(f"lxml's libxml2 has no {name.decode()}")
    return function


cdef int _bind_libxml2() except -1:
    if _libxml2.set_allocator != NULL:
        return 0
    import lxml.etree
    cdef void* library = dlopen(os.fsencode(lxml.etree.__file__), RTLD_LAZY | RTLD_NOLOAD)
    if library == NULL:
        raise ImportError("lxml.etree is not loaded")
    _libxml2.new_context = <_NewContext>_libxml2_function(library, "xmlNewParserCtxt")
    _libxml2.free_context = <_FreeContext>_libxml2_function(library, "xmlFreeParserCtxt")
    _libxml2.use_options = <_UseOptions>_libxml2_function(library, "xmlCtxtUseOptions")
    _libxml2.reset_push = <_ResetPush>_libxml2_function(library, "xmlCtxtResetPush")
    _libxml2.parse_chunk = <_ParseChunk>_libxml2_function(library, "xmlParseChunk")
    _libxml2.stop_parser = <_StopParser>_libxml2_function(library, "xmlStopParser")
    _libxml2.free_document = <_FreeDocument>_libxml2_function(library, "xmlFreeDoc")
    _libxml2.detect_encoding = <_DetectEncoding>_libxml2_function(library, "xmlDetectCharEncoding")
    _libxml2.get_allocator = <_GetAllocator>_libxml2_function(library, "xmlGcMemGet")
    _libxml2.set_allocator = <_SetAllocator>_libxml2_function(library, "xmlGcMemSetup")
    return 0


# ---------------------------------------------------------------------------------------
# The measurement.

cdef class _ParseLimits:
    """What libxml2 may allocate and how long it may run while it reads one project document,
    in all (_document_bounds.ParseBounds), and its share of the memory that the parses
    running at once in the process share, from its start, where it takes held bytes of
    document, until end(): `with limits:` measures what it does on this thread meanwhile,
    and refuses the document once it has passed a bound, whether or not the block failed."""
    cdef ParseBudget budget
    cdef unique_ptr[ParseShare] share
    cdef object bounds

    def __cinit__(self, Py_ssize_t held=0):
        cdef cpp_bool reckoned = False
        _bind_libxml2()
        if not measureLibxml2Allocations(_libxml2.get_allocator, _libxml2.set_allocator):
            raise RuntimeError("lxml's libxml2 allocates through functions other than the C library's; project "
                               "documents are read only where what it allocates can be measured")
        self.bounds = _document_bounds.ParseBounds(held)
        self.budget = ParseBudget(self.bounds.bytes, self.bounds.seconds)
        self.share.reset(new ParseShare())
        room = _UNBOUNDED if self.bounds.room is None else max(self.bounds.room, 0)
        began = self.share.get().begin(room, held, reckoned)
        self.bounds.shared(reckoned)
        if not began:
            raise self.bounds.cannot_hold(self.share.get().others())
        self.budget.share(self.share.get())

    def grow(self, Py_ssize_t size, Py_ssize_t compressed):
        """Raises the bounds to those of a document of size bytes, of which the archive holds
        compressed bytes."""
        self.bounds.grow(size, compressed)
        self.budget.extend(self.bounds.bytes, self.bounds.seconds)

    def end(self):
        """Gives back the memory the parse took of the process's, less what its tree keeps while
        other parses run; the limits measure no more."""
        self.budget.share(NULL)
        self.share.get().end(self.budget.used())

    @property
    def bytes(self):
        """The bound of what libxml2 allocates, the memory the process can get aside."""
        return self.budget.bytes()

    def __enter__(self):
        self.budget.enter()

    def __exit__(self, *exception):
        self.budget.leave()
        refusal = self.budget.refusal()
        if refusal == _TOO_LARGE:
            raise self.bounds.too_large(self.budget.bytes(), self.budget.peak())
        if refusal == _TOO_SLOW:
            raise self.bounds.too_slow(self.budget.seconds(), self.budget.spent())
        if refusal == _NO_MEMORY:
            raise self.bounds.no_memory(self.share.get().room(), self.share.get().others(), self.budget.peak())
        if refusal == _ALLOCATION_FAILED:
            raise self.bounds.allocation_failed(self.budget.peak())


# ---------------------------------------------------------------------------------------
# The entity watch: a handler of libxml2's reports that builds nothing and stops the parser
# at the first entity declared or referred to. Only a document type with an external subset
# lets a document refer to entities it does not declare: otherwise the watch ends where the
# root element starts.

cdef struct _Watch:
    bint entities
    bint external_subset
    bint done


cdef inline _Watch* _watch_of(void* context) noexcept nogil:
    return <_Watch*>(<xmlParserCtxt*>context)._private


cdef void _stop(void* context) noexcept nogil:
    _watch_of(context).done = True
    _libxml2.stop_parser(<xmlParserCtxt*>context)


cdef void _refuse_entities(void* context) noexcept nogil:
    _watch_of(context).entities = True
    _stop(context)


cdef void _on_document_type(void* context, const xmlChar* name, const xmlChar* external_id,
                            const xmlChar* system_id) noexcept nogil:
    _watch_of(context).external_subset = external_id != NULL or system_id != NULL


cdef xmlEntity* _on_parameter_entity(void* context, const xmlChar* name) noexcept nogil:
    _refuse_entities(context)
    return NULL


cdef void _on_entity(void* context, const xmlChar* name, int type, const xmlChar* public_id,
                     const xmlChar* system_id, xmlChar* content) noexcept nogil:
    _refuse_entities(context)


cdef void _on_unparsed_entity(void* context, const xmlChar* name, const xmlChar* public_id,
                              const xmlChar* system_id, const xmlChar* notation) noexcept nogil:
    _refuse_entities(context)


cdef void _on_reference(void* context, const xmlChar* name) noexcept nogil:
    _refuse_entities(context)


cdef void _on_start(void* context, const xmlChar* name, const xmlChar* prefix, const xmlChar* uri,
                    int namespace_count, const xmlChar** namespaces, int attribute_count, int defaulted_count,
                    const xmlChar** attributes) noexcept nogil:
    if not _watch_of(context).external_subset:
        _stop(context)


cdef void _on_error(void* context, const xmlError* error) noexcept nogil:
    pass


cdef xmlSAXHandler _watching_handler():
    cdef xmlSAXHandler handler
    memset(&handler, 0, sizeof(handler))
    handler.initialized = XML_SAX2_MAGIC
    handler.internalSubset = _on_document_type
    handler.getParameterEntity = _on_parameter_entity
    handler.entityDecl = _on_entity
    handler.unparsedEntityDecl = _on_unparsed_entity
    handler.reference = _on_reference
    handler.startElementNs = _on_start
    # libxml2 declares the error const from 2.12 on, a change that leaves the call as it is.
    handler.serror = <xmlStructuredErrorFunc>_on_error
    return handler

cdef xmlSAXHandler _WATCHING_HANDLER = _watching_handler()


cdef const char* _fromstring_encoding(const xmlChar* text, Py_ssize_t size, Py_ssize_t* skipped) noexcept nogil:
    """The encoding that lxml's fromstring gives libxml2 for a document in bytes, and the bytes
    it skips: a UTF-32 document is named, its byte order mark left out. libxml2's functions
    are bound."""
    cdef int detected
    if size >= 4 and (memcmp(text, b"\xff\xfe\x00\x00", 4) == 0 or memcmp(text, b"\x00\x00\xfe\xff", 4) == 0):
        skipped[0] = 4
        return "UTF-32LE" if text[0] == 0xFF else "UTF-32BE"
    detected = _libxml2.detect_encoding(text, <int>min(size, 4))
    if detected == XML_CHAR_ENCODING_UCS4LE:
        return "UTF-32LE"
    if detected == XML_CHAR_ENCODING_UCS4BE:
        return "UTF-32BE"
    return NULL


cdef class _DocumentReader:
    """Takes the bytes of a project document as they are read, and refuses them as soon as
    they pass the size limit, or declare or refer to entities: libxml2 watches them as they
    come (see _Watch), within the limits."""
    cdef list chunks
    cdef Py_ssize_t size
    cdef bytes head             # the first bytes, until they tell the encoding; None once watched
    cdef xmlParserCtxt* watcher
    cdef _Watch watch
    cdef _ParseLimits limits

    def __cinit__(self, _ParseLimits limits not None):
        self.chunks = []
        self.head = b""
        self.limits = limits

    def __dealloc__(self):
        self._end_watch()

    def read(self, bytes data, Py_ssize_t compressed):
        """Takes data, the bytes that follow those read before, of a document of which the
        archive holds compressed bytes. The watch is given them a chunk at a time, so that it
        copies no more of them than it reads before it is done."""
        cdef Py_ssize_t start
        self.size += len(data)
        _document_bounds.check_document_size(self.size, compressed)
        self.limits.grow(self.size, compressed)
        self.chunks.append(data)
        cdef Py_ssize_t chunk = _project_archive.READ_CHUNK
        for start in range(0, len(data), chunk):
            if self.head is None and self.watcher == NULL:
                break
            self._watch(data[start:start + chunk], False)

    def document(self):
        """The bytes of the whole document, once every one is read."""
        self._watch(b"", True)
        document = b"".join(self.chunks)
        self.chunks = None
        return document

    cdef _watch(self, bytes data, bint last):
        """Gives the watching parser data, the last when last is true, and ends it once it is
        done."""
        if self.head is None and self.watcher == NULL:
            return
        with self.limits:
            self._parse(data, last)
            if self.watch.done:
                self._end_watch()
        if self.watch.entities:
            raise etree.XMLSyntaxError(_ENTITIES_REFUSED, None, 0, 0)

    cdef _parse(self, bytes data, bint last):
        """With the GIL: no other thread may use the parser meanwhile."""
        if self.watcher == NULL:
            # The encoding is told by the first four bytes.
            self.head += data
            if len(self.head) < 4 and not last:
                return
            self._start_watch()
            data, self.head = self.head, None
        _libxml2.parse_chunk(self.watcher, <char*>data, <int>len(data), last)
        if last:
            self.watch.done = True

    cdef _start_watch(self):
        cdef Py_ssize_t skipped = 0
        memset(&self.watch, 0, sizeof(self.watch))
        self.watcher = _libxml2.new_context()
        if self.watcher == NULL:
            raise MemoryError()
        self.watcher.sax[0] = _WATCHING_HANDLER
        self.watcher._private = &self.watch
        encoding = _fromstring_encoding(<const xmlChar*><char*>self.head, len(self.head), &skipped)
        _libxml2.use_options(self.watcher, _LIBXML2_OPTIONS)
        if _libxml2.reset_push(self.watcher, NULL, 0, NULL, encoding) != 0:
            raise MemoryError()
        self.head = self.head[skipped:]

    cdef _end_watch(self):
        if self.watcher != NULL:
            # An entity declaration makes libxml2 build a document of its own to hold it.
            if self.watcher.myDoc != NULL:
                _libxml2.free_document(self.watcher.myDoc)
            _libxml2.free_context(self.watcher)
            self.watcher = NULL


def _tree_parse_bytes(root, bytes document):
    """At least what libxml2 allocates to parse the document that lxml wrote of root for a
    save; None where a walk of the tree does not tell. With the GIL, so that no thread
    changes the tree meanwhile."""
    cdef unique_ptr[TreeParseCost] cost
    if not isinstance(root, etree._Element):
        return None
    cost.reset(new TreeParseCost(_element_node(root), document, len(document)))
    return cost.get().bytes() if cost.get().bounded() else None


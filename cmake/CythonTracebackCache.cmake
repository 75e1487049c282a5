# Makes the traceback entries of a Cython unit name the file and function that raised.
#
# Cython 3 keeps one code object per traceback entry in a cache keyed by the line number
# alone. A unit built from several .pxi files has many functions at each line number, and
# a raise at line N of one file takes the entry made for line N of another: the traceback
# names that file and function. Here a cached entry is taken only when it names the same
# function and file; otherwise a new one is made and replaces it in the cache.
#
#   cmake -DSOURCE=unit.cpp -P CythonTracebackCache.cmake
# fails when the generated code does not hold the lookup it changes exactly once.
if(NOT SOURCE)
  message(FATAL_ERROR "CythonTracebackCache: SOURCE is not set")
endif()
file(READ "${SOURCE}" code)

# Replaces `old` by `new` in `code`, where `old` occurs exactly once.
function(replace_once old new)
  string(FIND "${code}" "${old}" first)
  string(FIND "${code}" "${old}" last REVERSE)
  if(first EQUAL -1 OR NOT first EQUAL last)
    message(FATAL_ERROR "CythonTracebackCache: ${SOURCE} does not hold this exactly once:\n${old}\n"
                        "(Cython's AddTraceback changed: check its code-object cache again)")
  endif()
  string(REPLACE "${old}" "${new}" code "${code}")
  set(code "${code}" PARENT_SCOPE)
endfunction()

set(create [=[static PyCodeObject* __Pyx_CreateCodeObjectForTraceback(]=])
set(names [=[/* Whether a cached code object names this function and file (the cache is keyed by line). */
static int __zelpy_CodeNames(PyCodeObject *code, const char *funcname, const char *filename) {
    return PyUnicode_CompareWithASCIIString(code->co_name, funcname) == 0 &&
           PyUnicode_CompareWithASCIIString(code->co_filename, filename) == 0;
}
]=])
replace_once("${create}" "${names}${create}")

set(lookup [=[    py_code = __pyx_find_code_object(c_line ? -c_line : py_line);
]=])
set(check [=[    if (py_code && !c_line && !__zelpy_CodeNames(py_code, funcname, filename)) {
        Py_DECREF(py_code);
        py_code = NULL;
    }
]=])
replace_once("${lookup}" "${lookup}${check}")
file(WRITE "${SOURCE}" "${code}")

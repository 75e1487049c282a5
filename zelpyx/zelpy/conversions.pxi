# Library declarations and helpers shared by the extension types: conversions between
# Python and library values, and the block copies behind the numpy results.
from cython.operator cimport dereference as deref
from libc.limits cimport INT_MAX
from libc.stdint cimport uint64_t
from libc.string cimport memcpy
from libcpp.memory cimport unique_ptr
from libcpp.string cimport string
from libcpp.utility cimport pair
from libcpp.vector cimport vector

cimport zelpyx.zelpy.data as data_model
cimport zelpyx.zelpy.files as files
cimport zelpyx.zelpy.analysis as analysis

cdef str _missing_object_message(object instance):
    return f"C++ object pointer for {instance.__class__.__name__} has not been initialized properly."


cdef string _encoded(str text) except *:
    """Text as UTF-8; None fails as calling its encode would."""
    if text is None:
        raise AttributeError("'NoneType' object has no attribute 'encode'")
    return text.encode("utf-8")


cdef unsigned int _enum_code(object value, str enum_name) except? 0xFFFFFFFF:
    """The library enum code of an integer: an unsigned 32-bit number."""
    cdef long long code
    try:
        code = value
    except OverflowError:
        code = -1
    if code < 0 or code > 0xFFFFFFFF:
        raise OverflowError("value too large to convert to enum " + enum_name)
    return <unsigned int>code


cdef void _interleave(float* rows, const vector[const float*]& columns, Py_ssize_t count) noexcept nogil:
    """Writes count rows of len(columns) packed floats: rows[r * F + f] = columns[f][r].

    Works in blocks of rows so that every column is read sequentially while the
    block of output rows stays in cache.
    """
    cdef Py_ssize_t fields = columns.size()
    cdef Py_ssize_t start = 0
    cdef Py_ssize_t stop, r, f
    cdef const float* column
    cdef float* out
    while start < count:
        stop = min(start + 1024, count)
        for f in range(fields):
            column = columns[f]
            out = rows + f
            for r in range(start, stop):
                out[r * fields] = column[r]
        start = stop


# Item access of the array classes whose one-dimensional arrays yield the items of an
# ndarray (a memmap only changes the class of the sub-arrays it returns), and of masked
# arrays, which yield the masked constant (float() gives NaN) for a masked item.
cdef tuple _NDARRAY_ITEMS = (np.ndarray.__getitem__, np.memmap.__getitem__)
cdef tuple _MASKED_ITEMS = (np.ma.MaskedArray.__getitem__,)


cdef bint _iterates_with(object values, tuple item_access):
    """Whether iterating values runs ndarray's iteration over one of item_access."""
    cdef type kind = type(values)
    return kind.__iter__ is np.ndarray.__iter__ and kind.__getitem__ in item_access


cdef cnp.ndarray _numeric_vector(object values):
    """The data of values as a plain ndarray when values is a numpy array of one
    dimension whose items convert to float without Python; None otherwise."""
    if not isinstance(values, np.ndarray):
        return None
    cdef cnp.ndarray array = values if type(values) is np.ndarray else np.asarray(values)
    return array if array.ndim == 1 and array.dtype.kind in "biuf" else None


cdef vector[float] _as_floats(object values) except *:
    """Converts an iterable of numbers to 32-bit floats, each as a double first.

    Numeric one-dimensional numpy arrays are converted by numpy in C when their items
    are an ndarray's, or a masked array's, whose masked items become NaN; every other
    iterable goes through the item-by-item conversion and its errors.
    """
    cdef vector[float] result
    cdef cnp.ndarray doubles
    cdef cnp.ndarray array = _numeric_vector(values)
    if array is not None and (array is values or _iterates_with(values, _NDARRAY_ITEMS)):
        doubles = array.astype(np.float64, copy=False)
    elif array is not None and _iterates_with(values, _MASKED_ITEMS):
        doubles = array.astype(np.float64)
        doubles[np.ma.getmaskarray(values)] = np.nan
    else:
        result = values
        return result
    cdef cnp.ndarray contiguous
    # Narrowing saturates to infinity like the C conversion, without numpy's warning.
    with np.errstate(over="ignore"):
        contiguous = np.ascontiguousarray(doubles.astype(np.float32))
    result.resize(contiguous.shape[0])
    if result.size():
        memcpy(result.data(), cnp.PyArray_DATA(contiguous), result.size() * sizeof(float))
    return result

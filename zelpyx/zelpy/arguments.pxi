# Arguments taken in more forms than the first signatures named: file and folder names
# as any os.PathLike, points and vectors as any sequence of real numbers (1-D numpy
# arrays included), name lists as any sequence of str. A refusal keeps the message the
# call has always given; its cause, an error of the same class, says what the argument
# takes and what it was given.
from collections.abc import Sequence as _Sequence
from numbers import Integral as _Integral, Real as _Real
from warnings import warn as _warn

from cpython.object cimport Py_TYPE


cdef object _caused_by(object error, str reason):
    """error, caused by an error of its own class that says reason (as `raise error from`)."""
    error.__cause__ = type(error)(reason)
    error.__suppress_context__ = True
    return error


cdef str _type_name(object value):
    """The name of value's type as the interpreter's argument errors give it."""
    return Py_TYPE(value).tp_name.decode("utf-8")


cdef object _path_text(object path, str parameter, bint none_allowed=True):
    """path as the text a str parameter takes: a str as it is, an os.PathLike other than
    a str as os.fspath gives it (a str). None passes where none_allowed. Anything else is
    refused as a str parameter refuses it, subclasses of str included."""
    if type(path) is str or (path is None and none_allowed):
        return path
    if not isinstance(path, str) and isinstance(path, os.PathLike):
        text = os.fspath(path)
        if type(text) is str:
            return text
        given = f"an os.PathLike giving {_type_name(text)}"
    elif isinstance(path, str):
        given = f"a subclass of str ({_type_name(path)}), which is refused"
    else:
        given = _type_name(path)
    return _refused_path(parameter, path, given)


cdef object _os_path(object path):
    """An os.PathLike other than a str as its os.fspath; anything else as it is."""
    if not isinstance(path, str) and isinstance(path, os.PathLike):
        return os.fspath(path)
    return path


cdef object _refused_path(str parameter, object path, str given):
    raise _caused_by(TypeError(f"Argument '{parameter}' has incorrect type (expected str, got {_type_name(path)})"),
                     f"{parameter} takes a str or an os.PathLike whose os.fspath is a str; given {given}")


cdef bint _is_sequence(object values) except -1:
    """Whether values has the form of a sequence argument: a list or tuple, a numpy array
    of at least one dimension, or another sequence that is not text or bytes."""
    if isinstance(values, (list, tuple)):
        return True
    if isinstance(values, np.ndarray):
        return values.ndim > 0
    return isinstance(values, _Sequence) and not isinstance(values, (str, bytes, bytearray))


cdef list _sequence_items(object values):
    """The items of a sequence argument (those of a numpy array as Python objects, rows
    where it has more than one dimension); None for anything else."""
    if not _is_sequence(values):
        return None
    return values.tolist() if isinstance(values, np.ndarray) else list(values)


cdef str _item_count(Py_ssize_t count):
    return f"{count} item{'' if count == 1 else 's'}"


cdef list _real_items(object values, Py_ssize_t size, str parameter, str not_a_sequence, str wrong_size,
                      str not_a_number):
    """The items of a point or vector argument of size real numbers: a list, tuple, 1-D
    numpy array or other sequence. Anything else raises TypeError not_a_sequence, another
    size ValueError wrong_size, an item that is no real number TypeError not_a_number,
    each with its cause; with not_a_number None the items are left to the caller. An
    array's shape is checked before its items are taken, the count of the items taken
    (which a sequence's len() need not tell) before any item."""
    expected = f"{parameter} takes a sequence of {size} real numbers (a list, tuple or 1-D numpy array)"
    if not _is_sequence(values):
        raise _caused_by(TypeError(not_a_sequence), f"{expected}; given {_type_name(values)}")
    if isinstance(values, np.ndarray) and values.shape != (size,):
        given = f"an array of shape {values.shape}" if values.ndim != 1 else _item_count(len(values))
        raise _caused_by(ValueError(wrong_size), f"{expected}; given {given}")
    cdef list items = _sequence_items(values)
    if len(items) != size:
        raise _caused_by(ValueError(wrong_size), f"{expected}; given {_item_count(len(items))}")
    if not_a_number is not None:
        for k, item in enumerate(items):
            if not isinstance(item, _Real):
                raise _caused_by(TypeError(not_a_number), f"{expected}; item {k} is {_type_name(item)}")
    return items


cdef list _name_items(object names):
    """The items of a name-list argument: a list, tuple, 1-D numpy array or other
    sequence, but not a str itself; None for anything else. The items are not checked."""
    if isinstance(names, str) or (isinstance(names, np.ndarray) and names.ndim != 1):
        return None
    return _sequence_items(names)


cdef str _NAME_LIST_TAKES = "{} takes a sequence of names (a list, tuple or 1-D numpy array of str)"
cdef str _NAME_LIST_REASON = _NAME_LIST_TAKES + "; given {}"


cdef list _name_list(object names, str parameter, str not_a_list):
    """The items of a name-list argument; TypeError not_a_list, with its cause, otherwise."""
    cdef list items = _name_items(names)
    if items is None:
        raise _caused_by(TypeError(not_a_list), _NAME_LIST_REASON.format(parameter, _type_name(names)))
    return items


cdef object _refused_item(object error, str expected, Py_ssize_t index, object item):
    """error refusing an item of a list, caused by one that says what the list takes
    (expected) and names the item's index and type."""
    return _caused_by(error, f"{expected}; item {index} is {_type_name(item)}")


cdef int _check_names(list items, str parameter, str not_a_name) except -1:
    """TypeError not_a_name, with its cause, for the first item that is not a str."""
    for k, item in enumerate(items):
        if not isinstance(item, str):
            raise _refused_item(TypeError(not_a_name), _NAME_LIST_TAKES.format(parameter), k, item)
    return 0


cdef object _refused_list(str parameter, object names):
    """The refusal of a name-list argument declared as a list."""
    return _caused_by(TypeError(f"Argument '{parameter}' has incorrect type (expected list, got {_type_name(names)})"),
                      _NAME_LIST_REASON.format(parameter, _type_name(names)))

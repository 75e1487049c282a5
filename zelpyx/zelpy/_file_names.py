"""File names as the file system takes them."""


def checked_file_name(name):
    """name, refused with ValueError when it holds a NUL character: the file system
    would read only the part before it, another file."""
    if isinstance(name, str) and "\0" in name:
        raise ValueError("embedded null byte")
    return name

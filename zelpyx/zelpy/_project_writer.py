"""The project writer: a project archive written whole or not at all through the library's
file replacement, its other members carried over from the archive the project comes from.
The native pieces (the replacement, the watch of the source archive) are _native's."""
from contextlib import ExitStack

import zelpyx.zelpy._native as _native
from zelpyx.zelpy._project_archive import archive_members, open_regular_file, write_archive


def write_project_archive(target, document, source_path):
    """Writes target as "project.xml" holding document followed by the other members of
    the archive at source_path, or, where source_path is None, of the zip archive that
    target replaces, if any. The name is checked and the source opened before the target
    is touched, and the archive is complete before the target is truncated or replaced. On
    failure target is untouched, and the file system's OSError names it; a source archive
    that changed while it was read is refused with EAGAIN naming it. A symbolic link
    stays a link: the file it points to is written. True when the archive became a regular
    file, false when it went into a FIFO or device."""
    watch = _native.source_watch()
    with _native.file_replacement(target) as replacement, ExitStack() as stack:
        if source_path is None:
            raw = replacement.open_target()
        else:
            raw = open_regular_file(source_path)
        if raw is not None:
            stack.enter_context(raw)
            watch.begin(raw, target if source_path is None else source_path, replacement.interruption)
        source = archive_members(stack, raw, source_path is None)

        def fill(stream):
            write_archive(stream, document, source)
            watch.check()
        replacement.write(fill)
        return not replacement.writes_to_stream()

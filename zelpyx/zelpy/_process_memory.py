"""The memory this process can still get: the least of what its address-space limit, the
memory limits of its cgroup and the cgroup's ancestors, and the machine's available memory
leave. Linux tells all three; elsewhere the figures it does not tell are left out."""
import os
import resource

_CGROUP_ROOT = "/sys/fs/cgroup"


class Headroom:
    """How many bytes the process can still get, and what says so."""

    def __init__(self, free, reason):
        self.free = free
        self.reason = reason


def _read(path):
    try:
        with open(path) as file:
            return file.read()
    except OSError:
        return None


def address_space():
    """The headroom the soft RLIMIT_AS leaves beyond the address space in use, or None."""
    limit = resource.getrlimit(resource.RLIMIT_AS)[0]
    statm = _read("/proc/self/statm")
    if limit == resource.RLIM_INFINITY or statm is None:
        return None
    used = int(statm.split()[0]) * resource.getpagesize()
    return Headroom(limit - used, f"its address-space limit of {limit} bytes, {used} in use")


def _cgroup_folders(cgroups, root):
    """The folders, innermost first, of the cgroup (v2) that the text of /proc/self/cgroup
    names, and of its ancestors up to root."""
    for line in cgroups.splitlines():
        if line.startswith("0::"):
            path = line[3:].strip("/")
            parts = path.split("/") if path else []
            return [os.path.join(root, *parts[:depth]) for depth in range(len(parts), -1, -1)]
    return []


def cgroup(cgroups=None, root=_CGROUP_ROOT):
    """The least headroom that the memory.max of the process's cgroup and its ancestors
    leaves beyond their memory.current, or None where none is set."""
    if cgroups is None:
        cgroups = _read("/proc/self/cgroup") or ""
    least = None
    for folder in _cgroup_folders(cgroups, root):
        limit = (_read(os.path.join(folder, "memory.max")) or "max").strip()
        current = _read(os.path.join(folder, "memory.current"))
        if limit == "max" or current is None:
            continue
        limit, used = int(limit), int(current)
        if least is None or limit - used < least.free:
            least = Headroom(limit - used, f"its cgroup's memory limit of {limit} bytes, {used} in use")
    return least


def available(meminfo=None):
    """The machine's available memory (MemAvailable), or None."""
    if meminfo is None:
        meminfo = _read("/proc/meminfo") or ""
    for line in meminfo.splitlines():
        if line.startswith("MemAvailable:"):
            free = int(line.split()[1]) * 1024
            return Headroom(free, f"the machine's available memory of {free} bytes")
    return None


def headroom():
    """The least Headroom of the process, or None where nothing bounds it."""
    known = [room for room in (address_space(), cgroup(), available()) if room is not None]
    return min(known, key=lambda room: room.free, default=None)

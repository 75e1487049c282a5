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


# The files of a memory limit and its use: cgroup v2, then v1, whose limit is a number of
# 2**62 or more where none is set.
_V2_FILES = ("memory.max", "memory.current")
_V1_FILES = ("memory.limit_in_bytes", "memory.usage_in_bytes")
_V1_UNLIMITED = 1 << 62


def _cgroup_folders(cgroups, root):
    """(folder, its limit and use files) of the memory cgroups (v2, or v1's memory
    controller) that the text of /proc/self/cgroup names, innermost first, and of their
    ancestors up to root. Inside a container the ancestors include its own cgroup, mounted
    as the root."""
    for line in cgroups.splitlines():
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        if fields[0] == "0" and fields[1] == "":
            base, files = root, _V2_FILES
        elif "memory" in fields[1].split(","):
            base, files = os.path.join(root, "memory"), _V1_FILES
        else:
            continue
        parts = [part for part in fields[2].split("/") if part]
        for depth in range(len(parts), -1, -1):
            yield os.path.join(base, *parts[:depth]), files


def cgroup(cgroups=None, root=_CGROUP_ROOT):
    """The least headroom that the memory limits of the process's cgroups and their
    ancestors leave beyond their use, or None where none is set."""
    if cgroups is None:
        cgroups = _read("/proc/self/cgroup") or ""
    least = None
    for folder, (limit_file, use_file) in _cgroup_folders(cgroups, root):
        limit = (_read(os.path.join(folder, limit_file)) or "max").strip()
        current = _read(os.path.join(folder, use_file))
        if limit == "max" or current is None or int(limit) >= _V1_UNLIMITED:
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

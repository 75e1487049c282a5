"""The memory this process can still get: the least of what its address-space limit leaves
beyond the address space mapped, what the memory limits of its cgroup and the cgroup's
ancestors leave beyond what they cannot reclaim, and the machine's available memory. Linux
tells all three; elsewhere the figures it does not tell are left out."""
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


# The files of a memory limit, its use and the use's parts: cgroup v2, then v1, whose limit
# is a number of 2**62 or more where none is set.
_V2_FILES = ("memory.max", "memory.current", "memory.stat")
_V1_FILES = ("memory.limit_in_bytes", "memory.usage_in_bytes", "memory.stat")
_V1_UNLIMITED = 1 << 62
# The fields of memory.stat that tell the page cache the kernel gives back on demand: file
# pages (shared memory is not among them) less those mapped, dirty or under writeback. v1
# names them for the cgroup and its descendants with "total_", as its use counts them.
_V2_PAGE_CACHE = (("active_file", "inactive_file"), ("file_mapped", "file_dirty", "file_writeback"))
_V1_PAGE_CACHE = (("total_active_file", "total_inactive_file"),
                  ("total_mapped_file", "total_dirty", "total_writeback"))


def _cgroup_folders(cgroups, root):
    """(folder, its limit, use and stat files, its page cache fields) of the memory cgroups
    (v2, or v1's memory controller) that the text of /proc/self/cgroup names, innermost
    first, and of their ancestors up to root. Inside a container the ancestors include its
    own cgroup, mounted as the root."""
    for line in cgroups.splitlines():
        fields = line.split(":", 2)
        if len(fields) != 3:
            continue
        if fields[0] == "0" and fields[1] == "":
            base, files, page_cache = root, _V2_FILES, _V2_PAGE_CACHE
        elif "memory" in fields[1].split(","):
            base, files, page_cache = os.path.join(root, "memory"), _V1_FILES, _V1_PAGE_CACHE
        else:
            continue
        parts = [part for part in fields[2].split("/") if part]
        for depth in range(len(parts), -1, -1):
            yield os.path.join(base, *parts[:depth]), files, page_cache


def reclaimable(stat, page_cache):
    """The bytes of page cache that the text of a memory.stat file tells the kernel gives back
    on demand: the file pages of page_cache[0] less those of page_cache[1] (mapped, dirty or
    under writeback); 0 where it does not tell."""
    values = {}
    for line in (stat or "").splitlines():
        name, _, value = line.partition(" ")
        if value.strip().isdigit():
            values[name] = int(value)
    cached, kept = page_cache
    if not all(name in values for name in cached):
        return 0
    return max(0, sum(values[name] for name in cached) - sum(values.get(name, 0) for name in kept))


def cgroup(cgroups=None, root=_CGROUP_ROOT):
    """The least headroom that the memory limits of the process's cgroups and their
    ancestors leave beyond their use, or None where none is set. Page cache that the kernel
    gives back on demand is not counted as in use."""
    if cgroups is None:
        cgroups = _read("/proc/self/cgroup") or ""
    least = None
    for folder, (limit_file, use_file, stat_file), page_cache in _cgroup_folders(cgroups, root):
        limit = (_read(os.path.join(folder, limit_file)) or "max").strip()
        current = _read(os.path.join(folder, use_file))
        if limit == "max" or current is None or int(limit) >= _V1_UNLIMITED:
            continue
        limit = int(limit)
        used = max(0, int(current) - reclaimable(_read(os.path.join(folder, stat_file)), page_cache))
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

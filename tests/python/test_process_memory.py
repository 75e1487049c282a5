"""The memory the process can get: the cgroup limits of its folder and its ancestors, the
machine's available memory, the address-space limit, and the least of them."""
import resource
import subprocess
import sys
import textwrap

import pytest

from zelpyx.zelpy import _process_memory


def cgroup_tree(root, limits):
    """Writes the memory limit and use (limit, used) of root's folders: memory.max and
    memory.current, or, in the folder memory/, v1's files."""
    for folder, (limit, used) in limits.items():
        path = root / folder
        path.mkdir(parents=True, exist_ok=True)
        v1 = folder.startswith("memory")
        (path / ("memory.limit_in_bytes" if v1 else "memory.max")).write_text(f"{limit}\n")
        (path / ("memory.usage_in_bytes" if v1 else "memory.current")).write_text(f"{used}\n")


@pytest.mark.parametrize("cgroups, limits, expected", [
    ("0::/a/b\n", {"a": (1000, 900), "a/b": (5000, 100)}, (100, "1000 bytes, 900 in use")),
    ("0::/a/b\n", {"a": ("max", 900), "a/b": (5000, 100)}, (4900, "5000 bytes, 100 in use")),
    ("0::/\n", {".": (800, 200)}, (600, "800 bytes, 200 in use")),
    ("0::/a\n", {"a": ("max", 1)}, None),
    ("0::/missing\n", {}, None),
    ("12:memory:/a\n", {"a": (1000, 900)}, None),
    ("4:memory:/a/b\n0::/\n", {"memory/a": (9223372036854771712, 5), "memory/a/b": (3000, 1000)},
     (2000, "3000 bytes, 1000 in use")),
    ("4:cpu,memory:/a\n", {"memory": (700, 600), "memory/a": (9223372036854771712, 5)}, (100, "700 bytes, 600 in use")),
    ("4:cpu:/a\n", {"memory/a": (700, 600)}, None),
], ids=["ancestor tighter", "ancestor without limit", "root", "no limit", "no folder", "v1 line, v2 files",
        "v1", "v1 mounted as the root", "v1 without memory"])
def test_cgroup_headroom_is_the_least_of_the_folder_and_its_ancestors(tmp_path, cgroups, limits, expected):
    cgroup_tree(tmp_path, limits)
    room = _process_memory.cgroup(cgroups, str(tmp_path))
    if expected is None:
        assert room is None
    else:
        assert (room.free, room.reason) == (expected[0], f"its cgroup's memory limit of {expected[1]}")


@pytest.mark.parametrize("meminfo, expected", [
    ("MemTotal:       16000000 kB\nMemFree:  100 kB\nMemAvailable:   2000 kB\n", 2000 * 1024),
    ("MemTotal:       16000000 kB\nMemFree:  100 kB\n", None),
])
def test_available_memory_is_read_in_bytes(meminfo, expected):
    room = _process_memory.available(meminfo)
    assert (room and room.free) == expected
    if room:
        assert room.reason == f"the machine's available memory of {expected} bytes"


def test_address_space_limit_bounds_the_headroom_in_a_child():
    """Under an address-space limit of 256 MiB beyond what it uses, a process's headroom is
    that limit's, less what it uses when asked."""
    script = textwrap.dedent("""
        import resource
        from zelpyx.zelpy import _process_memory
        with open("/proc/self/statm") as statm:
            limit = int(statm.read().split()[0]) * resource.getpagesize() + (256 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
        room = _process_memory.headroom()
        print(room.free, room.reason, sep="|")
    """)
    free, reason = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                                  check=True).stdout.strip().split("|")
    assert 0 < int(free) <= 256 << 20 and reason.startswith("its address-space limit of ")


def test_headroom_without_limits_is_the_machine_or_cgroup():
    if resource.getrlimit(resource.RLIMIT_AS)[0] != resource.RLIM_INFINITY:
        pytest.skip("runs under an address-space limit")
    room = _process_memory.headroom()
    assert room is not None and room.free > 0
    assert room.reason.startswith(("the machine's available memory", "its cgroup's memory limit"))

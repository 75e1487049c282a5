"""The memory the process can get: the cgroup limits of its folder and its ancestors less
what they cannot reclaim (in a folder tree made for the test, and in a cgroup made where one
can be), the machine's available memory, the address-space limit, and the least of them."""
import os
import resource
import subprocess
import sys
import textwrap
import time

import pytest

from zelpyx.zelpy import _process_memory


def cgroup_tree(root, limits):
    """Writes the memory limit, use and memory.stat ((limit, used) or (limit, used, stat)) of
    root's folders: memory.max, memory.current and memory.stat, or, in the folder memory/,
    v1's files."""
    for folder, (limit, used, *stat) in limits.items():
        path = root / folder
        path.mkdir(parents=True, exist_ok=True)
        v1 = folder.startswith("memory")
        (path / ("memory.limit_in_bytes" if v1 else "memory.max")).write_text(f"{limit}\n")
        (path / ("memory.usage_in_bytes" if v1 else "memory.current")).write_text(f"{used}\n")
        if stat:
            (path / "memory.stat").write_text(stat[0])


# memory.stat of cgroup v2 and v1: file pages, of which some are mapped, dirty or under
# writeback; anonymous memory, shared memory and the v1 figures of the cgroup alone beside.
V2_STAT = ("anon 500\nfile 1300\nshmem 200\nfile_mapped 100\nfile_dirty 50\nfile_writeback 30\n"
           "active_anon 400\ninactive_anon 100\nactive_file 300\ninactive_file 800\n")
V1_STAT = ("cache 1300\nrss 500\nshmem 200\nmapped_file 1\ndirty 1\nwriteback 1\ninactive_file 1\n"
           "active_file 1\ntotal_cache 1300\ntotal_rss 500\ntotal_shmem 200\ntotal_mapped_file 100\n"
           "total_dirty 50\ntotal_writeback 30\ntotal_inactive_file 800\ntotal_active_file 300\n")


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
    # Page cache that is neither mapped, dirty nor under writeback is given back on demand.
    ("0::/a\n", {"a": (2000, 1800, V2_STAT)}, (1120, "2000 bytes, 880 in use")),
    ("4:memory:/a\n", {"memory/a": (2000, 1800, V1_STAT)}, (1120, "2000 bytes, 880 in use")),
    ("0::/a/b\n", {"a": (2000, 1800, V2_STAT), "a/b": (1500, 1200)}, (300, "1500 bytes, 1200 in use")),
    ("0::/a/b\n", {"a": (1500, 1400), "a/b": (5000, 1300, V2_STAT)}, (100, "1500 bytes, 1400 in use")),
    ("0::/a\n", {"a": (2000, 1800, "file_mapped 900\nactive_file 300\ninactive_file 500\n")},
     (200, "2000 bytes, 1800 in use")),
    ("0::/a\n", {"a": (2000, 300, V2_STAT)}, (2000, "2000 bytes, 0 in use")),
    ("4:memory:/a\n", {"memory/a": (2000, 1800, "inactive_file 800\nactive_file 300\n")},
     (200, "2000 bytes, 1800 in use")),
], ids=["ancestor tighter", "ancestor without limit", "root", "no limit", "no folder", "v1 line, v2 files",
        "v1", "v1 mounted as the root", "v1 without memory", "v2 page cache", "v1 page cache",
        "page cache of the ancestor", "ancestor without page cache", "page cache mapped", "page cache beyond use",
        "v1 without figures of its descendants"])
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


CGROUP_ROOT = "/sys/fs/cgroup"


def _cgroup_text(path):
    try:
        with open(path) as file:
            return file.read()
    except OSError:
        return ""


def _new_cgroup_folder():
    """(folder, its limit file, its use file) of a memory cgroup that can be made below this
    process's own, v1's memory controller first; None where there is none."""
    lines = [line.split(":", 2) for line in _cgroup_text("/proc/self/cgroup").splitlines()]
    for number, controllers, path in sorted(lines, key=lambda fields: fields[0] == "0"):
        if "memory" in controllers.split(","):
            parent = os.path.join(CGROUP_ROOT, "memory", path.lstrip("/"))
            if os.path.exists(os.path.join(parent, "memory.limit_in_bytes")):
                return os.path.join(parent, "zelpy-test-%d" % os.getpid()), "memory.limit_in_bytes", "memory.usage_in_bytes"
        elif number == "0" and controllers == "":
            parent = os.path.join(CGROUP_ROOT, path.lstrip("/"))
            if "memory" in _cgroup_text(os.path.join(parent, "cgroup.subtree_control")).split():
                return os.path.join(parent, "zelpy-test-%d" % os.getpid()), "memory.max", "memory.current"
    return None


@pytest.fixture
def memory_cgroup():
    """Makes a memory cgroup below this process's own, limited to limit bytes (make(limit)):
    its folder, limit file and use file; skips where none can be made here. It is removed
    once its processes have ended."""
    made = []

    def make(limit):
        found = _new_cgroup_folder()
        if found is None:
            pytest.skip("no memory cgroup of this process to make a cgroup in (cgroup v1's memory controller, or "
                        "v2 with memory in cgroup.subtree_control)")
        folder, limit_file, _ = found
        try:
            os.mkdir(folder)
        except OSError as error:
            pytest.skip(f"no cgroup can be made here: {error}")
        made.append(folder)
        with open(os.path.join(folder, limit_file), "w") as file:
            file.write(str(limit))
        return found
    yield make
    for folder in made:
        for attempt in range(100):  # its processes leave it as they end
            try:
                os.rmdir(folder)
                break
            except OSError as error:
                left = error
                time.sleep(0.05)
        else:
            raise AssertionError(f"the cgroup {folder} made for a test stays: {left}")


# Run in a new memory cgroup, which it enters first: writes and syncs 160 MiB of page cache,
# prints the room the cgroup's limit leaves beyond the cgroup's use and the headroom the
# module reckons, then opens a project and saves it under another name.
IN_A_CGROUP = textwrap.dedent("""
    import os, sys
    folder, use_file, scratch, project_path = sys.argv[1:]
    with open(os.path.join(folder, "cgroup.procs"), "w") as procs:
        procs.write(str(os.getpid()))
    from zelpyx.zelpy import _process_memory
    from zelpyx.zelpy.zelpy import ProjectFile
    block = os.urandom(1 << 20)
    with open(os.path.join(scratch, "cache.bin"), "wb") as cache:
        for _ in range(160):
            cache.write(block)
        cache.flush()
        os.fsync(cache.fileno())
    with open(os.path.join(folder, use_file)) as use:
        used = int(use.read())
    print(used, _process_memory.cgroup().free)
    project = ProjectFile(project_path)
    project.save_project(os.path.join(scratch, "saved.q3d"))
    print(len(ProjectFile(os.path.join(scratch, "saved.q3d")).get_deformed_images()))
""")


def test_page_cache_of_a_real_cgroup_is_not_in_use(tmp_path, memory_cgroup, archives):
    """A cgroup of 256 MiB, 160 MiB of it page cache: the module counts what the kernel gives
    back, and opens and saves a project of 6 MB (12 MB to hold, 50 MB of tree) there."""
    limit = 256 << 20
    kind = subprocess.run(["stat", "-f", "-c", "%T", str(tmp_path)], capture_output=True, text=True).stdout.strip()
    if kind == "tmpfs":
        pytest.skip("the temporary folder is in memory (tmpfs): its pages are no cache the kernel gives back")
    folder, _, use_file = memory_cgroup(limit)
    project = archives.write_project(tmp_path / "project.q3d", archives.application_project(30_000, 10, 2))
    result = subprocess.run([sys.executable, "-c", IN_A_CGROUP, folder, use_file, str(tmp_path), project],
                            capture_output=True, text=True, timeout=300)
    assert result.returncode == 0, result.stderr[-2000:]
    (used, free), opened = [line.split() for line in result.stdout.splitlines()]
    assert int(free) > limit - int(used) + (100 << 20)
    assert opened == ["30000"]

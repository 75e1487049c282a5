"""File systems that the save tests mount inside folders of their own (an image file on a
loop device, or memory) and unmount afterwards; each skips with the reason where the
machine cannot mount it (no root, no loop device, no module, no tools)."""
import contextlib
import itertools
import os
import shutil
import subprocess

import pytest


def mount(target, *arguments):
    """mount arguments... target; skips with mount's own reason where it is refused."""
    if os.geteuid() != 0:
        pytest.skip("mounting needs root")
    result = subprocess.run(["mount", *map(str, arguments), str(target)], capture_output=True, text=True)
    if result.returncode:
        pytest.skip(f"cannot mount here: {result.stderr.strip()}")


def unmount(target):
    """Unmounts target, lazily where it is still busy (a loop device goes with its last user)."""
    if subprocess.run(["umount", str(target)], capture_output=True).returncode:
        subprocess.run(["umount", "-l", str(target)], check=True)


@contextlib.contextmanager
def mounted(target, *arguments):
    """target, with mount arguments... mounted on it for the body."""
    target.mkdir(exist_ok=True)
    mount(target, *arguments)
    try:
        yield target
    finally:
        unmount(target)


@contextlib.contextmanager
def loop_file_system(folder, size, make):
    """A file system that the command make (its image's name added) makes in an image of size
    bytes in folder, mounted on a loop device at folder/"mounted" for the body."""
    if os.geteuid() != 0:
        pytest.skip("mounting needs root")
    if not shutil.which(make[0]):
        pytest.skip(f"{make[0]} is not installed")
    image = folder / "image"
    with open(image, "wb") as file:
        file.truncate(size)
    made = subprocess.run([*make, str(image)], capture_output=True, text=True)
    if made.returncode:
        pytest.skip(f"{make[0]} failed here: {made.stderr.strip()}")
    try:
        with mounted(folder / "mounted", "-o", "loop", image) as root:
            yield root
    finally:
        image.unlink()


def tmpfs(target, size="8m"):
    return mounted(target, "-t", "tmpfs", "-o", f"size={size}", "tmpfs")


_names = itertools.count()


def case_folder(parent):
    """A new folder in parent for one case."""
    folder = parent / f"case-{next(_names)}"
    folder.mkdir()
    return folder


FS_IOC_FSGETXATTR = 0x801C581F


@pytest.fixture(scope="module")
def xfs(tmp_path_factory):
    """A 300 MiB xfs, the least that mkfs.xfs makes."""
    with loop_file_system(tmp_path_factory.mktemp("xfs"), 300 << 20, ["mkfs.xfs", "-q"]) as root:
        if not shutil.which("xfs_io"):
            pytest.skip("xfs_io is not installed")
        yield root

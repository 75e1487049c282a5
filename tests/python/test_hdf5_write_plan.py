"""The HDF5 entries' write plan (zelpyx.zelpy._hdf5_entries) over small files made with
h5py: every state between the plan's writes is a file h5py lists, reads and adds to, and
the on-disk fields the plan reads are where HDF5 keeps them. No file is changed: the plan's
writes are laid over the file's bytes in memory."""
import io
import os
import types

import h5py
import numpy as np
import pytest

import zelpyx.zelpy.zelpy as zelpy
from zelpyx.zelpy._hdf5_entries.entries import (LinkStorage, Outcome, _keeps_free_space_apart, link_storage,
                                                planned_change)
from zelpyx.zelpy._hdf5_entries.held_writes import HDF5Order
from zelpyx.zelpy._hdf5_entries.layout import Signature, Superblock, TreeNode
from zelpyx.zelpy._hdf5_entries.plan import IMAGE_HEAD, WritePlan


def image_of(seed, size=300):
    return b"ZELD" + np.random.default_rng(seed).integers(0, 256, size, dtype=np.uint8).tobytes()


def made_file(path, libver, entries, userblock=0):
    """A file of h5py's whose group "out" holds the entries "e0".."e<n-1>" (image_of(n))."""
    with h5py.File(path, "w", libver=libver, userblock_size=userblock) as h5:
        group = h5.create_group("out")
        for n in range(entries):
            group.create_dataset(f"e{n}", data=np.frombuffer(image_of(n), dtype=np.uint8))
    return path


def planned(path, key, image, in_place):
    """The outcome and plan of one opening, the file's bytes untouched."""
    descriptor = os.open(path, os.O_RDONLY)
    try:
        target = types.SimpleNamespace(descriptor=descriptor, new=False)
        outcome, _, plan = planned_change(target, str(path), key, image, in_place)
    finally:
        os.close(descriptor)
    return outcome, plan


def states(original, plan):
    """The file's bytes after each of the plan's writes, the last cut where the plan ends it."""
    data = bytearray(original)
    for offset, piece in plan.writes:
        data.extend(bytes(max(0, offset + len(piece) - len(data))))
        data[offset:offset + len(piece)] = piece
        yield bytes(data)
    if plan.end is not None:
        del data[plan.end:]
        data.extend(bytes(plan.end - len(data)))
    yield bytes(data)


def entries_of(data):
    """Each member of "out" of the file image data, with its bytes; then adds a member."""
    with h5py.File(io.BytesIO(data), "r+") as h5:
        found = {key: h5["out"][key][()].tobytes() for key in h5["out"]}
        h5["out"].create_dataset("added", data=np.arange(5, dtype=np.uint8))
        assert h5["out"]["added"][()].tobytes() == bytes(range(5))
    return found


# (libver, entries in "out", the key saved, in place, the new image's size; the outcome, and
# whether the save keeps its own order): new keys where a group of the older format fills or
# splits its nodes, and where one of the newer format turns from compact to dense links
# (HDF5's order then); saves over an entry, in place (of another size, or of its own, where
# HDF5 changes nothing in place but the entry's bytes) and by a delete first.
CASES = [
    ("earliest", 0, "new", True, 500, Outcome.WRITTEN, True),
    ("earliest", 8, "new", True, 500, Outcome.WRITTEN, True),
    ("earliest", 16, "new", True, 500, Outcome.WRITTEN, True),
    ("earliest", 33, "new", True, 500, Outcome.WRITTEN, True),
    ("earliest", 5, "e2", True, 500, Outcome.WRITTEN, True),
    ("earliest", 5, "e2", True, 300, Outcome.WRITTEN, True),
    ("earliest", 17, "e9", True, 500, Outcome.WRITTEN, True),
    ("earliest", 5, "e2", False, 500, Outcome.DELETED, True),
    ("latest", 3, "new", True, 500, Outcome.WRITTEN, True),
    ("latest", 8, "new", True, 500, Outcome.WRITTEN, False),
    ("latest", 20, "new", True, 500, Outcome.WRITTEN, True),
    ("latest", 5, "e2", True, 500, Outcome.UNCHANGED, None),
    ("latest", 5, "e2", False, 500, Outcome.DELETED, True),
]


@pytest.mark.parametrize("userblock", [0, 512])
@pytest.mark.parametrize("libver, count, key, in_place, size, expected, own_order", CASES)
def test_every_state_of_the_plan_lists_reads_and_adds(tmp_path, libver, count, key, in_place, size, expected,
                                                      own_order, userblock):
    path = made_file(tmp_path / "e.h5", libver, count, userblock)
    original = path.read_bytes()
    old = {f"e{n}": image_of(n) for n in range(count)}
    new = image_of(1000, size)
    outcome, plan = planned(path, key, new, in_place)
    assert path.read_bytes() == original
    assert outcome is expected
    if own_order is None:
        assert plan is None  # nothing planned: the object could not be replaced in place
        return
    assert isinstance(plan, WritePlan if own_order else HDF5Order)
    if not own_order:
        return  # HDF5's own order, whose states are HDF5's
    seen = []
    for step, data in enumerate(states(original, plan)):
        found = entries_of(data)
        for other, image in old.items():
            if other != key:
                assert found[other] == image, (step, other)
        entry = found.get(key)
        allowed = (old.get(key), new, None) if outcome is Outcome.DELETED else (old.get(key), new)
        assert entry in allowed or entry[:IMAGE_HEAD] == bytes(IMAGE_HEAD), step
        if step < plan.unused:
            assert data[:len(original)] == original  # room the file does not use yet
        seen.append(entry)
    assert seen[-1] == (None if outcome is Outcome.DELETED else new)


@pytest.mark.parametrize("userblock", [0, 512])
def test_a_save_over_an_entry_of_its_size_writes_the_entry_alone(tmp_path, userblock):
    """HDF5 rewrites the entry's object header as it was: the plan writes the entry's bytes
    alone, its first bytes zeroed, then the rest, then its first bytes."""
    path = made_file(tmp_path / "e.h5", "earliest", 5, userblock)
    original = path.read_bytes()
    new = image_of(1000)
    outcome, plan = planned(path, "e2", new, True)
    room = original.find(image_of(2))
    assert outcome is Outcome.WRITTEN
    assert [(offset, bytes(data)) for offset, data in plan.writes] == [
        (room, bytes(IMAGE_HEAD)), (room + IMAGE_HEAD, new[IMAGE_HEAD:]), (room, new[:IMAGE_HEAD])]
    assert plan.unused == 0 and plan.end in (None, len(original))


@pytest.mark.parametrize("libver", ["earliest", "v108", "v110", "latest"])
@pytest.mark.parametrize("userblock", [0, 512, 4096])
def test_the_superblock_fields_are_where_hdf5_keeps_them(tmp_path, libver, userblock):
    path = made_file(tmp_path / "e.h5", libver, 2, userblock)
    data = path.read_bytes()
    block = data[userblock:userblock + 128]
    assert block[:8] == b"\x89HDF\r\n\x1a\n"
    layout = Superblock(block)
    assert (layout.offsets, layout.lengths) == (8, 8)
    assert layout.end(block) == len(data)  # an offset in the file, the user block included
    assert layout.with_end(block, layout.end(block)) == block
    if layout.checksum_at is not None:  # the checksum made again over a changed end
        moved = layout.with_end(block, layout.end(block) + 8)
        assert layout.end(moved) == layout.end(block) + 8
        assert moved[layout.checksum_at:layout.checksum_at + 4] != block[layout.checksum_at:layout.checksum_at + 4]
        assert layout.beside_end(moved) == layout.beside_end(block)


# (libver, whether "out" tracks the order of its links, its members; how it keeps its links)
GROUP_KINDS = [
    ("earliest", False, 0, LinkStorage.SYMBOL_TABLE),
    ("earliest", False, 40, LinkStorage.SYMBOL_TABLE),
    (None, True, 3, LinkStorage.COMPACT),
    (None, True, 20, LinkStorage.DENSE),
    ("v108", False, 0, LinkStorage.COMPACT),
    ("v110", True, 9, LinkStorage.DENSE),
    ("latest", False, 8, LinkStorage.COMPACT),
    ("latest", False, 9, LinkStorage.DENSE),
]


@pytest.mark.parametrize("libver, track_order, count, storage", GROUP_KINDS)
def test_the_header_messages_are_those_h5py_tells(tmp_path, libver, track_order, count, storage):
    path = tmp_path / "e.h5"
    with h5py.File(path, "w", libver=libver) as h5:
        group = h5.create_group("out", track_order=track_order)
        for n in range(count):
            group.create_dataset(f"e{n}", data=np.frombuffer(image_of(n), dtype=np.uint8))
        group.attrs["note"] = 1
    with h5py.File(path, "r") as h5:
        objects = [h5, h5["out"]] + [h5["out"][key] for key in list(h5["out"])[:2]]
        for found in objects:
            assert zelpy._hdf5_library().header_messages(found.id) == h5py.h5o.get_info(found.id).hdr.mesg.present
        assert link_storage(h5["out"]) is storage


@pytest.mark.parametrize("libver", [None, ("v108", "v110"), "latest"])
@pytest.mark.parametrize("space", [{}, dict(fs_strategy="fsm"), dict(fs_strategy="fsm", fs_persist=True),
                                   dict(fs_strategy="page"), dict(fs_strategy="aggregate"), dict(fs_strategy="none"),
                                   dict(fs_strategy="fsm", fs_threshold=2)])
def test_the_file_space_settings_are_those_h5py_tells(tmp_path, libver, space):
    """As HDF5 tells them through h5py."""
    path = tmp_path / "e.h5"
    with h5py.File(path, "w", libver=libver, **space) as h5:
        h5.create_group("out", track_order=True)
        h5.create_group("plain")
    with h5py.File(path, "r") as h5:
        strategy, persist, _ = h5.id.get_create_plist().get_file_space_strategy()
        assert zelpy._hdf5_library().file_space(h5.id) == (strategy, persist)
        apart = bool(persist) or strategy == h5py.h5f.FSPACE_STRATEGY_PAGE
        assert _keeps_free_space_apart(h5) is apart
        for name, tracked in (("out", True), ("plain", False)):
            assert zelpy._hdf5_library().tracks_link_order(h5[name].id) is tracked


def signatures_at(data, signature):
    found, at = [], data.find(signature)
    while at >= 0:
        found.append(at)
        at = data.find(signature, at + 1)
    return found


@pytest.mark.parametrize("count", [1, 5, 16, 40])
def test_the_older_format_nodes_name_the_group_members(tmp_path, count):
    """A group's symbol table nodes name the object headers of its members; its B-tree
    nodes name the symbol table nodes, and a single leaf has no siblings."""
    path = made_file(tmp_path / "e.h5", "earliest", count)
    data = path.read_bytes()
    layout = Superblock(data[:128])
    symbols = signatures_at(data, Signature.SYMBOL_NODE)
    trees = [at for at in signatures_at(data, Signature.TREE_NODE) if data[at + TreeNode.TYPE_AT] == 0]
    with h5py.File(path, "r") as h5:
        out = h5["out"].id
        members = {h5py.h5o.get_info(out, f"e{n}".encode()).addr for n in range(count)}
    named = set()
    for at in symbols:
        named.update(TreeNode(data[at:at + 4096], layout).children)
    assert members <= named
    tree_children = set()
    for at in trees:
        tree_children.update(TreeNode(data[at:at + 4096], layout).children)
    assert set(symbols) <= tree_children
    leaves = [TreeNode(data[at:at + 4096], layout) for at in trees]
    if len(symbols) == 2:  # the root group's node and out's: each tree a single leaf
        assert all(node.siblings() == (layout.undefined, layout.undefined) for node in leaves)


@pytest.mark.parametrize("old, new, start, runs", [
    (b"", b"", 0, []),
    (b"abc", b"abc", 10, []),
    (b"abc", b"abd", 10, [(12, 13)]),
    (b"abcdef", b"xbcdyf", 0, [(0, 1), (4, 5)]),
    (b"abc", b"xyz", 5, [(5, 8)]),
    (b"ab", b"abcd", 0, [(2, 4)]),
    (b"abcd", b"xb", 0, [(0, 1)]),
    # runs beside and across the stretches compared at once
    (bytes(200), bytes(63) + b"x" + bytes(136), 0, [(63, 64)]),
    (bytes(200), bytes(64) + b"xy" + bytes(62) + b"z" + bytes(71), 0, [(64, 66), (128, 129)]),
    (bytes(130), bytes(129) + b"x", 3, [(132, 133)]),
    (bytes(128), b"x" * 128, 7, [(7, 135)]),
    (bytes(100), bytes(90) + b"x" * 30, 0, [(90, 100), (100, 120)]),
])
def test_changed_runs(old, new, start, runs):
    assert zelpy._changed_runs(old, new, start) == runs

"""The order in which a save writes HDF5's changes of one opening of a file. HDF5 changes
several objects in place for one link (a group's name heap, its B-tree nodes, the
superblock's end of file) and names new objects by their address. The plan writes
first what the file on disk does not use yet: room past its old end or free when it
was opened (as HDF5 reports it), and copies of the B-tree nodes HDF5 changed below the
highest node it changed. Then the objects in place, in an order where every state in
between is a file HDF5 reads and changes: names before the B-tree change that names
them (after it, where names go), a local heap's free list emptied while its block
changes, and a B-tree's change made by one write of its highest node changed."""
import enum

from zelpyx.zelpy._hdf5_entries.layout import (CHECKSUM_SIZE, CHECKSUMMED, CHILD_BLOCKS, HEAP_RECORDS,
                                               SPACE_HEADER_AT, SPACE_MANAGER, SPACE_SECTIONS_AT, TREE_NODES,
                                               LocalHeap, Signature, Superblock, TreeNode, checksum_position,
                                               is_group_node, number, with_number)
from zelpyx.zelpy._hdf5_entries.native import extension, hdf5

# The data-set file image's magic: an entry whose first bytes are zeroed loads as no data set.
IMAGE_HEAD = 4


class Kind(enum.Enum):
    """What a piece HDF5 changed in place is."""
    HEAP = "heap"  # a local heap's header, and its block where they lie together
    HEAP_BLOCK = "heap block"
    TREE = "tree"  # the older format's group nodes
    NEWER_TREE = "newer tree"
    LINKS = "links"  # the records of groups in the newer format
    OTHER = "other"
    REUSED = "reused"  # a new object in room the file used for another
    WRITTEN = "written"  # a reused piece the plan already wrote

    __hash__ = object.__hash__  # members are singletons: hashed as objects, without a call into Python


class Piece:
    """A range of the file that HDF5 wrote: the bytes it ends with (data), those it held
    before (old, read for the objects changed in place) and its signature."""

    def __init__(self, start, data):
        self.start, self.data = start, data
        self.end = start + len(data)
        self.old = None
        self.signature = bytes(data[:4])


def _level(piece):
    """A B-tree node's level: 0 for a leaf."""
    return piece.data[TreeNode.LEVEL_AT]


def pieces_of(changes):
    """The ranges HDF5 wrote, overlapping writes joined, in the order of the file, each
    with the bytes the last writes left; a range written once keeps HDF5's buffer."""
    order = sorted(range(len(changes)), key=[offset for offset, _ in changes].__getitem__)
    groups = []  # [start, end, indexes of the writes]
    for n in order:
        offset, data = changes[n]
        if groups and offset < groups[-1][1]:
            groups[-1][1] = max(groups[-1][1], offset + len(data))
            groups[-1][2].append(n)
        else:
            groups.append([offset, offset + len(data), [n]])
    pieces = []
    for start, end, members in groups:
        if len(members) == 1:
            pieces.append(Piece(start, changes[members[0]][1]))
            continue
        joined = bytearray(end - start)
        for n in sorted(members):
            offset, data = changes[n]
            joined[offset - start:offset - start + len(data)] = data
        pieces.append(Piece(start, bytes(joined)))
    return pieces


class WritePlan:
    """The writes that take the file from what it held when the opening began to what
    HDF5 left, in order: writes, a list of (offset, bytes), of which the first unused go
    to room the file does not use; end, where the file is cut (None: nowhere). deleting
    says that the opening removed a link or replaced an object (names then go after the
    B-tree change); entry_room is the room of the entry whose object is replaced in
    place, or None."""

    def __init__(self, held, base, deleting, entry_room):
        self.held, self.base, self.deleting, self.entry_room = held, base, deleting, entry_room
        self.writes = []
        self.end = held.end
        pieces = pieces_of(held.changes)
        if not held.file_size:  # a new file, named once whole: any order
            self.writes = [(piece.start, piece.data) for piece in pieces]
            self.unused = len(self.writes)
        else:
            self._plan(pieces)

    def _plan(self, pieces):
        old_block = self.held.original(self.base, 128)
        self.layout = Superblock(old_block)
        self.old_block = old_block[:self.layout.size]
        self.old_end = self.layout.end(old_block)
        self.extension = self.base + self.layout.extension(old_block) if self.layout.extension_at else None
        blocks = [piece for piece in pieces if piece.start == self.base and piece.signature == Signature.SUPERBLOCK]
        self.new_block = bytes(blocks[0].data[:self.layout.size]) if blocks else self.old_block
        self.patched, self.copies, self.neighbours = {}, {}, []
        self._sort([piece for piece in pieces if piece not in blocks])
        nothing_else = not (self.in_place or self.fresh) and self.new_block == self.old_block
        if nothing_else and self.old_end <= self.held.file_size:
            self._order_entry_alone()
            return
        self.append_at = (max(self.layout.end(self.new_block), self.end or 0) + 7) // 8 * 8
        if hdf5().has_checksum or self.layout.checksum_at is None:
            self._copy_split_nodes()
        if hdf5().has_checksum:
            self._copy_newer_nodes()
        self._order()

    # ---------------------------------------------------------------- what each piece is

    def _sort(self, pieces):
        """Splits the pieces into the replaced entry's bytes, fresh ones (in room the file
        did not use) and those changed in place, and tells what each in place is."""
        room, free = self.entry_room, self.held.free_at_open
        self.entry, self.fresh, self.in_place = [], [], []
        for piece in pieces:
            if room is not None and piece.start < room[1] and room[0] < piece.end:
                self.entry.append(piece)
            elif piece.start >= self.old_end or any(a <= piece.start and piece.end <= b for a, b in free):
                self.fresh.append(piece)
            else:
                piece.old = self.held.original(piece.start, len(piece.data))
                if piece.old != piece.data:
                    self.in_place.append(piece)
        self.at = {piece.start: piece for piece in self.in_place + self.fresh}
        self.heaps = self._local_heaps()
        self.kinds = {}
        for piece in self.in_place:
            self.kinds.setdefault(self._kind(piece), []).append(piece)

    def _local_heaps(self):
        """The local heaps HDF5 read, as they were and as it left them; none where it changed
        nothing in place (nor a heap, then)."""
        at = self.at
        if not at:
            return []
        heaps = []
        size = LocalHeap.header_size(self.layout)
        for offset in sorted(self.held.heaps):
            old = self.held.original(offset, size) if offset < self.old_end else b""
            if old[:4] == Signature.LOCAL_HEAP:
                piece = at.get(offset)
                heaps.append(LocalHeap(offset, self.layout, old, bytes(piece.data[:size]) if piece else old,
                                        self.base))
        return heaps

    def _kind(self, piece):
        """The Kind of a piece changed in place; REUSED for a new object in room the file
        used for another (its old bytes hold another signature or none)."""
        for heap in self.heaps:
            if piece.start == heap.offset:
                return Kind.HEAP if piece.signature == Signature.LOCAL_HEAP else Kind.REUSED
            if piece.start == heap.old_block_at:
                return Kind.HEAP_BLOCK
            if piece.start == heap.new_block_at:
                return Kind.REUSED
        if is_group_node(piece.signature, piece.data):
            kind = Kind.TREE
        elif piece.signature == Signature.TREE_HEADER or piece.signature in TREE_NODES:
            kind = Kind.NEWER_TREE
        elif piece.signature in HEAP_RECORDS or piece.signature in SPACE_MANAGER:
            kind = Kind.LINKS
        elif piece.start == self.extension:
            return Kind.LINKS  # the superblock's extension: where the free-space managers lie
        else:
            return Kind.OTHER
        return kind if piece.old[:4] == piece.signature else Kind.REUSED

    def _of_kind(self, kind):
        return self.kinds.get(kind, [])

    def _change_kind(self, piece, old, new):
        self.kinds[old].remove(piece)
        self.kinds.setdefault(new, []).append(piece)

    def _current(self, offset):
        """A node's bytes as the plan writes them: patched, else as HDF5 left them; None
        for what HDF5 did not write."""
        if offset in self.patched:
            return self.patched[offset]
        piece = self.at.get(offset)
        return piece.data if piece is not None else None

    # ---------------------------------------------------------------- the order

    def _order_entry_alone(self):
        """_order's writes where HDF5 wrote nothing but the entry's bytes (no other piece,
        in place or in room the file does not use, nor the superblock): the entry's alone."""
        self._write_entry_past_end()
        self.unused = len(self.writes)
        self._write_entry_in_room()
        self._write_entry_head(False)

    def _order(self):
        size = self.held.file_size
        for piece in self.fresh:
            self._write(piece.start, self.patched.get(piece.start, piece.data))
        for offset, copy in self.copies.items():
            self._write(copy, self._current(offset))
        self._write_entry_past_end()
        end = max(self.append_at if self.copies else 0, self.layout.end(self.new_block))
        if end > max([size] + [start + len(data) for start, data in self.writes]):
            self._write(end - 1, b"\0")  # the file reaches its new end before anything names it
        self.unused = len(self.writes)
        self._write_entry_in_room()
        if self.copies:
            self.end = max(self.end or 0, end)
        # The superblock's end where it grows, before anything names the room past the
        # old one; the rest of what it changes (where its extension lies) with the names.
        block = self.layout.with_end(self.new_block, end)
        # HDF5's own block where it changes the end alone: its checksum made by HDF5.
        same = self.layout.beside_end(block) == self.layout.beside_end(self.old_block)
        end_only = block if same else self.layout.with_end(self.old_block, end)
        self.final_block = block if block != end_only else None
        grows = end > self.old_end
        if grows:
            self._write(self.base, end_only)
        if self.deleting:
            self._switch()
            moved = [self._heap_room(heap) for heap in self.heaps if heap.moved]
            self._write_reused(moved, False)  # in room the switch freed
            self._write_names()
            self._write_pieces(Kind.REUSED)
        else:
            self._write_names()
            self._switch()
            self._write_pieces(Kind.REUSED)
        self._write_heap_headers()
        for offset, data in self.neighbours:
            self._write(offset, data)
        if self.entry:
            self._write_entry_head(False)
        if not grows and self.final_block is None and end_only != self.old_block:
            self._write(self.base, end_only)

    def _write(self, start, data):
        self.writes.append((start, data))

    def _write_pieces(self, kind):
        self._write_current(self._of_kind(kind))

    def _write_current(self, pieces):
        """Each of pieces as the plan writes it, but those copied (their parent names the copy)."""
        for piece in pieces:
            if piece.start not in self.copies:
                self._write(piece.start, self._current(piece.start))

    def _write_names(self):
        """A group's names: each local heap's free list emptied while its block changes in
        place, the header naming a block moved or grown (its free list empty), the new
        objects placed in the old block's room; then the records of groups in the newer
        format, in HDF5's order."""
        self.headers = []
        for heap in self.heaps:
            piece = self.at.get(heap.offset)
            if piece is not None and len(piece.data) > heap.size:  # the header and its block in one write
                self._write(heap.offset, piece.data)
                continue
            block = self.at.get(heap.old_block_at)
            if block is not None:
                self._write(heap.offset, heap.without_free_list(heap.old))
                for first, last in extension()._changed_runs(block.old, block.data, block.start):
                    self._write(first, block.data[first - block.start:last - block.start])
            if heap.moved:
                self._write(heap.offset, heap.without_free_list(heap.new))
                self._write_reused([self._heap_room(heap)], True)
            if block is not None or heap.new != heap.old:
                self.headers.append((heap.offset, heap.new[:heap.size]))
        self._write_pieces(Kind.LINKS)
        if self.final_block is not None:
            self._write(self.base, self.final_block)

    def _write_heap_headers(self):
        """Each local heap's header as HDF5 left it, its free list back."""
        for offset, header in self.headers:
            self._write(offset, header)

    def _heap_room(self, heap):
        """The room of a local heap's block as it was."""
        return heap.old_block_at, heap.old_block_at + heap.old_block[1]

    def _write_reused(self, rooms, inside):
        """The new objects HDF5 placed in room that the writes so far stopped naming another
        object in: those inside the rooms, or outside all of them where inside is False."""
        for piece in list(self._of_kind(Kind.REUSED)):
            if any(first <= piece.start < last for first, last in rooms) == inside:
                self._write(piece.start, piece.data)
                self._change_kind(piece, Kind.REUSED, Kind.WRITTEN)

    def _switch(self):
        """The changes that name links and objects: the B-trees (an insert widens the keys
        of the older format's nodes from the root down before the node that gains the
        link; a delete takes the link out before the keys narrow upwards; nodes copied to
        the end of the file are named by one write of their parent, in the newer format of
        the header), then the object headers (a group's links in the newer format, an
        entry's object replaced in place)."""
        nodes = self._of_kind(Kind.TREE)
        symbols = [piece for piece in nodes if piece.signature == Signature.SYMBOL_NODE]
        trees = sorted([piece for piece in nodes if piece.signature == Signature.TREE_NODE], key=_level)
        newer = sorted(self._of_kind(Kind.NEWER_TREE), key=lambda piece: piece.signature == Signature.TREE_HEADER)
        self._write_current((symbols + trees if self.deleting else trees[::-1] + symbols) + newer)
        self._write_pieces(Kind.OTHER)

    # ---------------------------------------------------------------- copies of nodes

    def _copy(self, offset):
        """Gives the node at offset a copy at the end of the file; its address."""
        self.copies[offset] = self.append_at
        self.append_at += (len(self._current(offset)) + 7) // 8 * 8
        return self.copies[offset] - self.base

    def _copy_split_nodes(self):
        """Copies of the older format's nodes that HDF5 split in place, half of what they
        named moved to a new node: the copy takes the node's new content and its parent's
        one write names it, the node staying as it was until then."""
        moved = {child for piece in self.fresh if is_group_node(piece.signature, piece.data)
                 for child in TreeNode(piece.data, self.layout).children}
        if not moved:
            return  # no new node: nothing split
        tree = sorted(self._of_kind(Kind.TREE), key=lambda piece: -1 if piece.signature == Signature.SYMBOL_NODE
                      else _level(piece))
        for piece in tree:
            node = TreeNode(self._current(piece.start), self.layout)
            lost = set(TreeNode(piece.old, self.layout).children) - set(node.children)
            if not lost or not lost <= moved:
                continue
            parent = self._tree_parent(piece.start - self.base)
            if parent is None:
                continue
            address = self._copy(piece.start)
            self.patched[parent] = TreeNode(self._current(parent), self.layout).with_child(piece.start - self.base,
                                                                                            address)
            if piece.signature == Signature.TREE_NODE:
                self._name_copy_beside(node, address)

    def _tree_parent(self, address):
        for piece in self.in_place + self.fresh:
            if piece.signature == Signature.TREE_NODE and is_group_node(piece.signature, piece.data):
                if address in TreeNode(self._current(piece.start), self.layout).children:
                    return piece.start
        return None

    def _name_copy_beside(self, node, address):
        """The nodes beside a copied one name the copy as their neighbour (HDF5 follows
        these addresses when it changes a node, not when it reads)."""
        left, right = node.siblings()
        for side, neighbour in ((1, left), (0, right)):
            if neighbour == self.layout.undefined:
                continue
            offset = self.base + neighbour
            data = self._current(offset)
            if data is not None:
                self.patched[offset] = TreeNode(data, self.layout).with_sibling(side, address)
                continue
            data = self.held.original(offset, len(node.block))
            self.neighbours.append((offset, TreeNode(data, self.layout).with_sibling(side, address)))

    def _copy_newer_nodes(self):
        """Copies of the newer format's blocks (CHILD_BLOCKS) that HDF5 changed in place
        below a parent it changed too: each parent names the copy (its checksum, where it
        has one, made again by HDF5), and the parent's one write, or its own parent's,
        makes the change. The parent of a free-space manager is written with the names."""
        checksum = hdf5().checksum
        for signature in CHILD_BLOCKS:
            for piece in self._of_kind(Kind.NEWER_TREE) + self._of_kind(Kind.LINKS):
                if piece.signature == signature:
                    self._copy_below_parent(piece, checksum)

    def _copy_below_parent(self, piece, checksum):
        address = (piece.start - self.base).to_bytes(self.layout.offsets, "little")
        parents = [other for other in self.in_place if other is not piece and other not in self._of_kind(Kind.REUSED)
                   and bytes(self._current(other.start)).count(address) == 1]
        sections = self._sections_of(piece) if piece.signature == Signature.SPACE_HEADER else None
        patched = [parents[0].start] + ([sections] if sections else []) if len(parents) == 1 else []
        if not patched or sections is False or None in map(self._checksum_at, patched):
            return
        copy = self._copy(piece.start)
        parent = parents[0]
        self._set_checksummed(parent.start, bytes(self._current(parent.start)).replace(
            address, copy.to_bytes(self.layout.offsets, "little")), checksum)
        if sections is not None:  # the sections name their header: they name the copy
            self._set_checksummed(sections,
                                  with_number(self._current(sections), SPACE_HEADER_AT, self.layout.offsets, copy),
                                  checksum)
        if piece.signature in SPACE_MANAGER and parent in self._of_kind(Kind.OTHER):
            self._change_kind(parent, Kind.OTHER, Kind.LINKS)

    def _sections_of(self, header):
        """The offset of the sections a free-space manager's header names, where the plan
        writes them; None where it names none; False where they stay on disk as they are
        (they name their header, which then cannot move)."""
        named = number(self._current(header.start), SPACE_SECTIONS_AT + 5 * self.layout.lengths,
                       self.layout.offsets)
        if named == self.layout.undefined:
            return None
        return self.base + named if self._current(self.base + named) is not None else False

    def _checksum_at(self, offset):
        """Where the checksum of the block at offset lies; -1 for a block without one, None
        where one with a checksum shows none."""
        data = bytes(self._current(offset))
        return checksum_position(data) if data[:4] in CHECKSUMMED else -1

    def _set_checksummed(self, offset, data, checksum):
        """Patches the block at offset to data, its checksum made again where it has one."""
        at = self._checksum_at(offset)
        self.patched[offset] = data if at < 0 else with_number(data, at, CHECKSUM_SIZE, checksum(data[:at]))

    # ---------------------------------------------------------------- the entry replaced

    def _write_entry_past_end(self):
        """The new entry's bytes past the file's end."""
        for piece in self.entry:
            self._write_entry_piece(piece, self.held.file_size, piece.end)

    def _write_entry_in_room(self):
        """The new entry's bytes up to the file's end, its room's first bytes zeroed first."""
        if self.entry:
            self._write_entry_head(True)
        for piece in self.entry:
            self._write_entry_piece(piece, piece.start, self.held.file_size)

    def _write_entry_piece(self, piece, first, last):
        """The new entry's bytes of piece between the offsets first and last but where they
        land on the first bytes of the old entry's room (written last)."""
        first, last = max(first, piece.start), min(last, piece.end)
        head = self._entry_head(piece)
        view = memoryview(piece.data)
        for start, end in ((first, head[0]), (head[1], last)) if head is not None else ((first, last),):
            start, end = max(start, first), min(end, last)
            if start < end:
                self._write(start, view[start - piece.start:end - piece.start])

    def _entry_head(self, piece):
        first = max(self.entry_room[0], piece.start)
        last = min(self.entry_room[0] + IMAGE_HEAD, self.entry_room[1], piece.end)
        return (first, last) if first < last else None

    def _write_entry_head(self, zero):
        """The first bytes of the old entry's room: zero before its room is written (the
        entry then loads as no data set), the new bytes last."""
        start = self.entry_room[0]
        if zero:
            self._write(start, bytes(min(IMAGE_HEAD, self.entry_room[1] - start)))
            return
        for piece in self.entry:
            head = self._entry_head(piece)
            if head is not None:
                self._write(head[0], piece.data[head[0] - piece.start:head[1] - piece.start])

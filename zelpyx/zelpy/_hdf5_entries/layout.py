"""HDF5's on-disk structures, as far as a save's write plan reads and patches them: their
signatures and the fields it uses, by name. Addresses count from the superblock; sizes of
addresses ("offsets") and lengths are the superblock's."""
from zelpyx.zelpy._hdf5_entries.native import hdf5

FILE_SIGNATURE = b"\x89HDF\r\n\x1a\n"


class Signature:
    """The first four bytes of the structures the plan tells apart."""
    SUPERBLOCK = FILE_SIGNATURE[:4]
    LOCAL_HEAP = b"HEAP"  # a group's names in the older format
    SYMBOL_NODE = b"SNOD"  # a group's links in the older format
    TREE_NODE = b"TREE"  # a version 1 B-tree node
    TREE_HEADER = b"BTHD"  # a version 2 B-tree's header
    TREE_INTERNAL = b"BTIN"  # its nodes
    TREE_LEAF = b"BTLF"
    FRACTAL_HEAP = b"FRHP"  # a fractal heap's header and blocks: the links of a group in the newer format
    DIRECT_BLOCK = b"FHDB"
    INDIRECT_BLOCK = b"FHIB"
    SPACE_HEADER = b"FSHD"  # a free-space manager's header and sections (of a fractal heap, or of the file)
    SPACE_SECTIONS = b"FSSE"
    OBJECT_HEADER = b"OHDR"
    OBJECT_CONTINUATION = b"OCHK"


TREE_NODES = (Signature.TREE_INTERNAL, Signature.TREE_LEAF)
HEAP_RECORDS = (Signature.FRACTAL_HEAP, Signature.DIRECT_BLOCK, Signature.INDIRECT_BLOCK)
SPACE_MANAGER = (Signature.SPACE_HEADER, Signature.SPACE_SECTIONS)
# Blocks of the newer format changed in place that are copied and named by their
# parent's one write, children first: a B-tree node (its parent holds its size, hence
# where its checksum lies), a free-space manager's sections and header (the manager
# changes at once, from its parent: a fractal heap's header, or the file's free-space
# message in the superblock's extension).
CHILD_BLOCKS = (Signature.TREE_LEAF, Signature.TREE_INTERNAL, Signature.SPACE_SECTIONS, Signature.SPACE_HEADER)
# The blocks that end with a checksum.
CHECKSUMMED = (Signature.TREE_HEADER, Signature.TREE_INTERNAL, Signature.TREE_LEAF, Signature.SPACE_HEADER,
               Signature.SPACE_SECTIONS, Signature.FRACTAL_HEAP, Signature.INDIRECT_BLOCK,
               Signature.OBJECT_HEADER, Signature.OBJECT_CONTINUATION)
# Where a free-space manager's header names its sections, past 5 lengths.
SPACE_SECTIONS_AT = 14
# Where a free-space manager's sections name their header, past their version.
SPACE_HEADER_AT = 5
# The first position a checksum of a block of the newer format can take.
FIRST_CHECKSUM_AT = 6
CHECKSUM_SIZE = 4


def number(block, at, size):
    return int.from_bytes(block[at:at + size], "little")


def with_number(block, at, size, value):
    patched = bytearray(block)
    patched[at:at + size] = value.to_bytes(size, "little")
    return bytes(patched)


def checksum_position(block):
    """Where the checksum of a node of the newer format lies: the first position whose
    four bytes are HDF5's checksum of the bytes before them."""
    checksum = hdf5().checksum
    for at in range(FIRST_CHECKSUM_AT, len(block) - CHECKSUM_SIZE + 1):
        if checksum(block[:at]) == number(block, at, CHECKSUM_SIZE):
            return at
    return None


class Superblock:
    """Where a superblock (versions 0 to 3) keeps the file's end (an offset in the file,
    unlike the addresses, which count from the superblock), its size and the sizes of the
    file's addresses and lengths; versions 2 and 3 end with a checksum."""
    VERSION_AT = 8
    # Versions 0 and 1: the sizes of offsets and lengths, and where the base address
    # (then the free-space info, the end and the driver info) begins.
    OLD_OFFSETS_AT, OLD_LENGTHS_AT = 13, 14
    OLD_ADDRESSES_AT = {0: 24, 1: 28}
    # Versions 2 and 3: the sizes, then the base address, the extension's, the end, the
    # root group's object header and the checksum.
    OFFSETS_AT, LENGTHS_AT = 9, 10
    ADDRESSES_AT = 12
    # The root group's symbol table entry that ends versions 0 and 1: its link name and
    # object header addresses, a cache type and reserved word, and scratch space.
    ROOT_ENTRY_FIXED = 24

    def __init__(self, block):
        version = block[self.VERSION_AT]
        newer = version >= 2
        self.offsets = block[self.OFFSETS_AT if newer else self.OLD_OFFSETS_AT]
        self.lengths = block[self.LENGTHS_AT if newer else self.OLD_LENGTHS_AT]
        addresses = self.ADDRESSES_AT if newer else self.OLD_ADDRESSES_AT[version]
        self.end_at = addresses + 2 * self.offsets  # past the base and the extension's (or free space) address
        self.checksum_at = addresses + 4 * self.offsets if newer else None
        self.extension_at = addresses + self.offsets if newer else None
        self.undefined = (1 << (8 * self.offsets)) - 1  # the address of nothing
        # end, driver info and the root group's symbol table entry
        root_entry = 2 * self.offsets + self.ROOT_ENTRY_FIXED
        self.size = self.checksum_at + CHECKSUM_SIZE if newer else self.end_at + 2 * self.offsets + root_entry

    def end(self, block):
        return number(block, self.end_at, self.offsets)

    def extension(self, block):
        return number(block, self.extension_at, self.offsets)

    def beside_end(self, block):
        """The bytes of block but its end and checksum."""
        return bytes(block[:self.end_at]) + bytes(block[self.end_at + self.offsets:self.checksum_at or self.size])

    def with_end(self, block, end):
        if self.end(block) == end:
            return block
        patched = with_number(block, self.end_at, self.offsets, end)
        if self.checksum_at is not None:
            patched = with_number(patched, self.checksum_at, CHECKSUM_SIZE, hdf5().checksum(patched[:self.checksum_at]))
        return patched


class LocalHeap:
    """A local heap's header (a group's names in the older format): its signature,
    version and reserved bytes, then the size of its data block, the offset of the first
    free block in it and the block's address."""
    BLOCK_SIZE_AT = 8
    # What the free list holds when it holds no block.
    NO_FREE_BLOCK = 1

    @staticmethod
    def header_size(layout):
        return LocalHeap.BLOCK_SIZE_AT + 2 * layout.lengths + layout.offsets

    def __init__(self, offset, layout, old, new, base):
        """offset: the header's; old and new: the header as it was and as HDF5 left it."""
        self.offset, self.old, self.new = offset, old, new
        self.lengths, self.offsets = layout.lengths, layout.offsets
        self.size = self.header_size(layout)
        self.free_list_at = self.BLOCK_SIZE_AT + self.lengths
        self.block_at = self.BLOCK_SIZE_AT + 2 * self.lengths
        self.old_block, self.new_block = self.block(old), self.block(new)
        self.old_block_at, self.new_block_at = base + self.old_block[0], base + self.new_block[0]
        self.moved = self.new_block != self.old_block  # the block moved or grew

    def block(self, header):
        """(address of the data block, its size)."""
        return number(header, self.block_at, self.offsets), number(header, self.BLOCK_SIZE_AT, self.lengths)

    def without_free_list(self, header):
        return with_number(header, self.free_list_at, self.lengths, self.NO_FREE_BLOCK)


def is_group_node(signature, data):
    """Whether data is a group's node of the older format: a symbol table node, or a
    version 1 B-tree node of type 0 (group nodes)."""
    return signature == Signature.SYMBOL_NODE or (signature == Signature.TREE_NODE and data[TreeNode.TYPE_AT] == 0)


class TreeNode:
    """A group's version 1 B-tree node (type 0) or symbol table node: the nodes or objects
    it names (children) and where their addresses and its siblings' lie."""
    TYPE_AT, LEVEL_AT, COUNT_AT = 4, 5, 6
    SIBLINGS_AT = 8
    SYMBOLS_AT = 8  # a symbol table node's entries
    SYMBOL_FIXED = 24  # an entry's cache type, reserved word and scratch space

    def __init__(self, block, layout):
        self.block, self.offsets = block, layout.offsets
        count = number(block, self.COUNT_AT, 2)
        if block[:4] == Signature.SYMBOL_NODE:
            entry = 2 * layout.offsets + self.SYMBOL_FIXED  # the link name's offset, then the object's address
            self.child_at = [self.SYMBOLS_AT + n * entry + layout.offsets for n in range(count)]
        else:
            first = self.SIBLINGS_AT + 2 * layout.offsets + layout.lengths  # past the siblings and the first key
            self.child_at = [first + n * (layout.lengths + layout.offsets) for n in range(count)]
        self.children = [number(block, at, layout.offsets) for at in self.child_at]

    def siblings(self):
        """(left, right) of a B-tree node."""
        return (number(self.block, self.SIBLINGS_AT, self.offsets),
                number(self.block, self.SIBLINGS_AT + self.offsets, self.offsets))

    def with_child(self, old, new):
        return with_number(self.block, self.child_at[self.children.index(old)], self.offsets, new)

    def with_sibling(self, side, address):
        return with_number(self.block, self.SIBLINGS_AT + side * self.offsets, self.offsets, address)

"""What the entries need of the extension: its calls into HDF5, byte loops and buffers."""
import sys


def extension():
    """The extension module, looked up at each call: it imports this package."""
    return sys.modules["zelpyx.zelpy.zelpy"]


def hdf5():
    """The calls into the HDF5 library that h5py loaded (free sections, link storage,
    link counts, metadata checksums)."""
    return extension()._hdf5_library()

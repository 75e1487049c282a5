"""HDF5 entries "file.h5:out:key": read and written beside other processes and threads.
A load or save takes the lock HDF5 takes (flock: shared to read, exclusive to write),
waiting while another process holds the file. A save makes h5py's own change through a
file that journals the old bytes of what it changes, so that a save that fails or is
killed is undone."""

"""HDF5 entries "file.h5:out:key": read and written beside other processes and threads,
and so that a process killed at any moment leaves a file that HDF5 reads and later saves
change. A load or save takes the lock HDF5 takes (flock: shared to read, exclusive to
write), waiting while another process holds the file. A save holds back every piece HDF5
writes until h5py has closed the file, then writes them in the order of a write plan."""

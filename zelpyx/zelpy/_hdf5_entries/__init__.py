"""HDF5 entries "file.h5:out:key", read and written under HDF5's own lock; a save makes h5py's
change through a file that journals the old bytes it changes, undone where it fails or is killed."""

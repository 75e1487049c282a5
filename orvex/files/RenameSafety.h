#pragma once
// What renaming a new file over an existing one would lose that a write into the file
// keeps: the questions asked of the target and its folder before a replacement by rename.

#include <sys/stat.h>

#include <string>

namespace orvex {

// Whether the kernel resolves `path` without a magic link of /proc (such as
// /proc/self/fd/N, whose text may name the file it leads to) to the file of `status`.
// False where the kernel cannot resolve that way.
bool resolvesWithoutMagicLinks(const std::string& path, const struct stat& status);

// Whether the open file is the root of a mount: a file bind-mounted onto its name.
bool isMountRoot(int descriptor);

// Whether another open file description holds a lock on the open file by fcntl (a POSIX or
// an open file description lock), asked of the kernel without taking one.
bool isRecordLocked(int descriptor);

// Whether another open file description holds a flock lock on the open file: found out by
// taking an exclusive lock without waiting and letting it go at once, so that another
// process's attempt without waiting can be refused for that instant.
bool isFlockLocked(int descriptor);

// Whether the open file carries extended attributes besides its access ACL.
bool hasOtherAttributes(int descriptor);

// Whether the folder open as `folder` lets its names be replaced and removed: neither
// append-only nor immutable.
bool allowsRenames(int folder);

// Gives the open file `file` the attributes of the open file `model` that FS_IOC_FSGETXATTR
// reports (project id, extent size hints, flags such as no-defrag), where they differ and
// the kernel lets it; before `file` holds data, for a file takes an extent size hint only then.
void takeFileAttributes(int file, int model);

// Whether two open files carry the same attribute flags that chattr sets (nodump, noatime,
// ...) and the same attributes of FS_IOC_FSGETXATTR (project id, extent size hints, flags),
// as far as their file systems keep them; those the kernel keeps of its own (preallocated
// extents, extended attributes present) left out.
bool sameAttributes(int file, int other);

} // namespace orvex

#pragma once
// Which file a status describes.

#include <sys/stat.h>

namespace orvex {

// Whether two statuses describe the same file: the same inode on the same device.
inline bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

} // namespace orvex

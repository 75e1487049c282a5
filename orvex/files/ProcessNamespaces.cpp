#include "orvex/files/ProcessNamespaces.h"

#include <sys/stat.h>

namespace orvex {

namespace {

// The inode number that the kernel gives its initial user namespace (PROC_USER_INIT_INO),
// whatever else it numbers.
constexpr ino_t kInitialUserNamespace = 0xEFFFFFFDU;

bool namespaceIs(const char* path, ino_t inode) {
    struct stat status {};
    return ::stat(path, &status) == 0 && status.st_ino == inode;
}

} // namespace

bool inInitialUserNamespace() { return namespaceIs("/proc/self/ns/user", kInitialUserNamespace); }

} // namespace orvex

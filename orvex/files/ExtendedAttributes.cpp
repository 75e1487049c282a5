/*
 * Reads an extended attribute of an open file into an optional string, first asking for its size
 * and then for its bytes. A missing attribute, or a filesystem without attribute support, gives an
 * empty value and no error. Any other failure returns the error from lastError.
 */
#include "orvex/files/ExtendedAttributes.h"

#include "orvex/files/SystemError.h"

#include <sys/types.h>
#include <sys/xattr.h>

#include <cerrno>
#include <utility>

namespace orvex {

namespace {

// fgetxattr, through /proc for an O_PATH descriptor where the kernel refuses those.
ssize_t getAttribute(int descriptor, const char* name, void* value, std::size_t size) {
    const ssize_t length = ::fgetxattr(descriptor, name, value, size);
    if (length >= 0 || errno != EBADF)
        return length;
    // The /proc link names the same file, so getxattr on that path reads the attribute that
    // fgetxattr refused with EBADF.
    const std::string path = "/proc/self/fd/" + std::to_string(descriptor);
    return ::getxattr(path.c_str(), name, value, size);
}

} // namespace

bool attributeAbsent(int error) { return error == ENODATA || error == ENOTSUP || error == EOPNOTSUPP; }

std::error_code readAttribute(int descriptor, const char* name, std::optional<std::string>& value) {
    value.reset();
    for (;;) {
        const ssize_t size = getAttribute(descriptor, name, nullptr, 0);
        if (size < 0)
            return attributeAbsent(errno) ? std::error_code() : lastError();
        std::string bytes(static_cast<std::size_t>(size), '\0');
        const ssize_t length = getAttribute(descriptor, name, bytes.data(), bytes.size());
        if (length >= 0) {
            bytes.resize(static_cast<std::size_t>(length));
            value = std::move(bytes);
            return {};
        }
        // On ERANGE the loop asks for the size again and retries with a larger string.
        if (errno != ERANGE) // ERANGE: the value grew meanwhile
            return attributeAbsent(errno) ? std::error_code() : lastError();
    }
}

} // namespace orvex

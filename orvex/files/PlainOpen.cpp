/*
 * Opens with O_NONBLOCK first, so that a FIFO without its other end is refused or opened at once.
 * The open is repeated blocking only on EWOULDBLOCK, and O_NONBLOCK is turned off before the
 * descriptor is returned.
 */
#include "orvex/files/PlainOpen.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace orvex {

namespace {

constexpr mode_t kCreateMode = 0666;

} // namespace

int openAsAPlainOpen(const std::string& path, int flags, const InterruptionCheck& interrupted) {
    int descriptor = ::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, kCreateMode);
    // A non-blocking open meets EWOULDBLOCK when a lease is held elsewhere; the blocking retry
    // then waits as a plain open would.
    if (descriptor < 0 && errno == EWOULDBLOCK) {
        while ((descriptor = ::open(path.c_str(), flags | O_NOCTTY | O_CLOEXEC, kCreateMode)) < 0 && errno == EINTR)
            if (interrupted && interrupted()) {
                errno = EINTR;
                return -1;
            }
    }
    if (descriptor < 0)
        return -1;
    const int status = ::fcntl(descriptor, F_GETFL);
    if (status < 0 || ::fcntl(descriptor, F_SETFL, status & ~O_NONBLOCK) != 0) {
        const int error = errno;
        ::close(descriptor);
        errno = error;
        return -1;
    }
    return descriptor;
}

} // namespace orvex

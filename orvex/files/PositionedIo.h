#pragma once
// Reads and writes at an offset of a file, whole: taken up again after short or
// interrupted (EINTR) calls.

#include "orvex/files/SystemError.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <system_error>

namespace orvex {

// Reads up to `length` bytes from `offset` into `into`; `done` tells how many (fewer only
// where the file ends).
inline std::error_code readAt(int file, unsigned char* into, std::size_t length, std::uint64_t offset,
                              std::size_t& done) {
    done = 0;
    while (done < length) {
        const ssize_t read = ::pread(file, into + done, length - done, static_cast<off_t>(offset + done));
        if (read < 0 && errno == EINTR)
            continue;
        if (read < 0)
            return lastError();
        if (read == 0)
            break;
        done += static_cast<std::size_t>(read);
    }
    return {};
}

// Writes the `length` bytes of `data` at `offset`.
inline std::error_code writeAt(int file, const unsigned char* data, std::size_t length, std::uint64_t offset) {
    for (std::size_t done = 0; done < length;) {
        const ssize_t written = ::pwrite(file, data + done, length - done, static_cast<off_t>(offset + done));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0)
            return lastError();
        done += static_cast<std::size_t>(written);
    }
    return {};
}

} // namespace orvex

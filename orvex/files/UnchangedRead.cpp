#include "orvex/files/UnchangedRead.h"

#include "orvex/core/FileDescriptor.h"
#include "orvex/files/FileChangeCheck.h"
#include "orvex/files/Pause.h"
#include "orvex/files/PlainOpen.h"
#include "orvex/files/SystemError.h"

#include <fcntl.h>

#include <chrono>

namespace orvex {

namespace {

// Whether the file showed no change across a run of `read`.
bool readOnce(const UnchangedReadFunction& read, int descriptor, const FileChangeCheck& check) {
    try {
        read(descriptor, check.status());
    } catch (...) {
        if (check.unchanged())
            throw;
        return false;
    }
    return check.unchanged();
}

// A run of `read` on a new descriptor of `fileName`, closed when it returns: empty where the
// file showed no change across it, EAGAIN where it changed, the errno where it cannot be
// opened or looked at, EINTR where `interrupted` ended it.
std::error_code openAndReadOnce(const std::string& fileName, const UnchangedReadFunction& read,
                                const InterruptionCheck& interrupted) {
    const FileDescriptor file(openAsAPlainOpen(fileName, O_RDONLY, interrupted));
    if (!file.valid())
        return lastError();
    FileChangeCheck check;
    if (const std::error_code error = check.begin(file.get(), interrupted))
        return error;
    return readOnce(read, file.get(), check) ? std::error_code() : errorOf(EAGAIN);
}

} // namespace

std::error_code readUnchanged(const std::string& fileName, const UnchangedReadFunction& read,
                              const InterruptionCheck& interrupted) {
    for (int attempt = 1;; ++attempt) {
        const std::error_code error = openAndReadOnce(fileName, read, interrupted);
        if (error != errorOf(EAGAIN) || attempt == kUnchangedReadAttempts)
            return error;
        if ((interrupted && interrupted()) || !pauseFor(std::chrono::milliseconds(1L << (attempt - 1)), interrupted))
            return errorOf(EINTR);
    }
}

} // namespace orvex

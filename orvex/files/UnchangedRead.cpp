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

} // namespace

std::error_code readUnchanged(const std::string& fileName, const UnchangedReadFunction& read,
                              const InterruptionCheck& interrupted) {
    for (int attempt = 1;; ++attempt) {
        const FileDescriptor file(openAsAPlainOpen(fileName, O_RDONLY, interrupted));
        if (!file.valid())
            return lastError();
        FileChangeCheck check;
        const std::error_code error = check.begin(file.get(), fileName, interrupted);
        if (error && error != errorOf(EAGAIN))
            return error;
        if (!error && readOnce(read, file.get(), check))
            return {};
        if (attempt == kUnchangedReadAttempts)
            return errorOf(EAGAIN);
        if ((interrupted && interrupted()) || !pauseFor(std::chrono::milliseconds(1L << (attempt - 1)), interrupted))
            return errorOf(EINTR);
    }
}

} // namespace orvex

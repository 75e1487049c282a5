#pragma once
// Whether a file changed while it was read, as the kernel tells it: the file open for the
// read, and the file its name leads to, looked at before and after the read. No content is
// compared.

#include "orvex/files/InterruptionCheck.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

namespace orvex {

class FileChangeCheck {
public:
    // What counts as a change.
    enum class Scope {
        // Of the open file: its inode, size, change or modification time (a change of its
        // mode, owner or links too); or the name leading to another file.
        FileAndName,
        // Of the open file's content, as its size and modification time show it: a change of
        // its mode, owner or links alone does not count, nor a write whose writer sets the
        // modification time back to what it was.
        Content,
    };

    explicit FileChangeCheck(Scope scope = Scope::FileAndName) : scope_(scope) {}

    // Looks at the file open as `descriptor`, opened by the name `fileName`. A time compared
    // comes from a coarse clock (cut to the step of the file system's timestamps, where
    // coarser), so a change within the tick that stamped it leaves it as it is: where that
    // tick is not over, waits until it is, asking `interrupted` when a signal ends the wait.
    // The errno where the file cannot be looked at, EAGAIN where it changed during the wait
    // or the name leads to another file, EINTR where `interrupted` ended the wait. A file
    // that is not a regular file is taken as it is.
    std::error_code begin(int descriptor, const std::string& fileName, const InterruptionCheck& interrupted = {});

    // What begin saw of the file.
    const struct stat& status() const { return status_; }

    // Whether the file shows no change since begin; false where it cannot be looked at.
    // Always true for a file that is not a regular file.
    bool unchanged() const;

private:
    bool same(const struct stat& now) const;
    const timespec& stamp() const;

    Scope scope_;
    int descriptor_ = -1;
    std::string fileName_;
    struct stat status_ {};
};

} // namespace orvex

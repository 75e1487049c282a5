#pragma once
// Whether a file changed while it was read, as the kernel tells it: the file open for the
// read, looked at before and after the read. What its name leads to meanwhile does not
// count: a file replaced by a rename over its name is whole. No content is compared.

#include "orvex/files/InterruptionCheck.h"

#include <sys/stat.h>

#include <system_error>

namespace orvex {

class FileChangeCheck {
public:
    // What counts as a change.
    enum class Scope {
        // Of the open file: its inode, size, change or modification time (a change of its
        // mode, owner or a new link too), but not a change time moved by a link it lost
        // alone (its name removed, or another file renamed over it).
        OpenFile,
        // Of the open file's content, as its size and modification time show it: a change of
        // its mode, owner or links alone does not count, nor a write whose writer sets the
        // modification time back to what it was.
        Content,
    };

    explicit FileChangeCheck(Scope scope = Scope::OpenFile) : scope_(scope) {}

    // Looks at the file open as `descriptor`. A time compared comes from a coarse clock (cut
    // to the step of the file system's timestamps, where coarser), so a change within the
    // tick that stamped it leaves it as it is: where that tick is not over, waits until it
    // is, asking `interrupted` when a signal ends the wait.
    // The errno where the file cannot be looked at, EAGAIN where it changed during the wait,
    // EINTR where `interrupted` ended the wait. A file that is not a regular file is taken
    // as it is.
    std::error_code begin(int descriptor, const InterruptionCheck& interrupted = {});

    // What begin saw of the file.
    const struct stat& status() const { return status_; }

    // Whether the file shows no change since begin; false where it cannot be looked at.
    // Always true for a file that is not a regular file.
    bool unchanged() const;

private:
    bool same(const struct stat& now) const;
    bool onlyLinksLost(const struct stat& now) const;
    const timespec& stamp() const;

    Scope scope_;
    int descriptor_ = -1;
    struct stat status_ {};
};

} // namespace orvex

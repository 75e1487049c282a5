#pragma once
// Opening a file as a plain open does, without waiting where a plain open need not.

#include "orvex/files/InterruptionCheck.h"

#include <string>

namespace orvex {

// Opens `path` with `flags` (O_CREAT makes a file of mode 0666 less the umask), but a FIFO
// without its other end is refused at once, or, read-only, opened at once. A lease holder is
// told to let go and waited for, as by a plain open; `interrupted` is asked when a signal
// ends the wait. -1 with errno set where it fails, EINTR where `interrupted` ended it. The
// descriptor is left blocking.
int openAsAPlainOpen(const std::string& path, int flags, const InterruptionCheck& interrupted);

} // namespace orvex

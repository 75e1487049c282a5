#pragma once
// Reading a file that another process may be writing at the same time: a read is taken only
// where the kernel shows the file unchanged across it (FileChangeCheck), and runs again
// otherwise.

#include "orvex/files/InterruptionCheck.h"

#include <sys/stat.h>

#include <functional>
#include <string>
#include <system_error>

namespace orvex {

// Reads the file open as the descriptor, whose status is given; it keeps what it read and
// its own verdict on it, which only the last run's counts.
using UnchangedReadFunction = std::function<void(int descriptor, const struct stat& status)>;

// How many times a read runs before a file that changed during each run is given up.
constexpr int kUnchangedReadAttempts = 10;

// Runs `read` on a new read-only descriptor of `fileName` (through links; a FIFO is opened
// without waiting for a writer, a lease holder is waited for) until the open file shows no
// change across a run (another file put at the name meanwhile leaves it whole); before each
// further run it waits, from 1 ms on, twice as long each time. A file that is not a regular
// file is read once. An exception from `read` propagates where the file did not change;
// otherwise it is dropped and the read runs again. `interrupted` is asked before each
// further run and when a signal ends a wait; true ends the read.
// Returns: empty where the last run saw the file unchanged; the errno where the file cannot
// be opened or looked at; EAGAIN where it changed during each of kUnchangedReadAttempts
// runs; EINTR where `interrupted` ended the read.
std::error_code readUnchanged(const std::string& fileName, const UnchangedReadFunction& read,
                              const InterruptionCheck& interrupted = {});

} // namespace orvex

/*
 * Sleeps on the monotonic clock and, after each signal, sleeps again for the time still left
 * unless the check asks to give up.
 */
#include "orvex/files/Pause.h"

#include <time.h>

#include <cerrno>

namespace orvex {

bool pauseFor(std::chrono::nanoseconds duration, const InterruptionCheck& interrupted) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
    timespec left {static_cast<time_t>(seconds.count()), static_cast<long>((duration - seconds).count())};
    // clock_nanosleep returns the error number itself rather than -1, and writes the time still
    // left back into `left` for the next round.
    while (::clock_nanosleep(CLOCK_MONOTONIC, 0, &left, &left) == EINTR)
        if (interrupted && interrupted())
            return false;
    return true;
}

} // namespace orvex

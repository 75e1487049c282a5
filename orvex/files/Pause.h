#pragma once
// Waiting for a while, as long as nobody asks to give up.

#include "orvex/files/InterruptionCheck.h"

#include <chrono>

namespace orvex {

// Waits `duration`; `interrupted` is asked when a signal ends the wait early, and false
// returned where it says to give up.
bool pauseFor(std::chrono::nanoseconds duration, const InterruptionCheck& interrupted);

} // namespace orvex

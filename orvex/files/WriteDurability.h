#pragma once
// Whether a write waits for its data to reach the disk before it takes effect.

namespace orvex {

enum class WriteDurability { Cached, Synced };

} // namespace orvex

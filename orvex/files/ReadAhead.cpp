/*
 * Serves reads from cached windows keyed by their start offset. On a miss it reads a fresh window
 * if the byte budget allows. Writes and truncations go to the file, and the windows they touch are
 * patched or dropped so that the cache keeps matching the disk.
 */
#include "orvex/files/ReadAhead.h"

#include "orvex/files/PositionedIo.h"
#include "orvex/files/SystemError.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>

namespace orvex {

std::error_code ReadAhead::read(std::uint64_t offset, unsigned char* into, std::size_t length, std::size_t& done) {
    std::uint64_t start = 0;
    if (const Window* window = windowHolding(offset, length, start)) {
        // A to-the-end window may stop before offset + length, so `done` is cut at its end, which
        // is the file's end.
        done = std::min<std::uint64_t>(length, start + window->bytes.size() - offset);
        std::memcpy(into, window->bytes.data() + (offset - start), done);
        return {};
    }
    // Large reads, and reads that would push kept_ past kKeptLimit, go straight to the file and
    // leave nothing cached.
    if (length >= kWindow || kept_ + kWindow > kKeptLimit)
        return readAt(file_, into, length, offset, done);
    UninitializedBytes bytes(kWindow);
    std::size_t read = 0;
    if (auto failure = readAt(file_, bytes.data(), kWindow, offset, read))
        return failure;
    bytes.resize(read);
    done = std::min(length, read);
    std::memcpy(into, bytes.data(), done);
    // A window already starting here could not serve this read, so it is replaced, its bytes taken
    // off kept_ first.
    const auto old = windows_.find(offset);
    if (old != windows_.end())
        forget(old);
    kept_ += read;
    windows_.emplace(offset, Window{std::move(bytes), read < kWindow});
    return {};
}

// The window that holds `length` bytes from `offset`, or all the file holds from there;
// `start` its offset.
const ReadAhead::Window* ReadAhead::windowHolding(std::uint64_t offset, std::size_t length,
                                                  std::uint64_t& start) const {
    auto window = windows_.upper_bound(offset);
    if (window == windows_.begin())
        return nullptr;
    --window;
    const std::uint64_t end = window->first + window->second.bytes.size();
    // Only the nearest window starting at or before offset is tried. E.g. a to-the-end window [0,
    // 100) serves a read of 50 at 80 with 20 bytes.
    if (offset <= end && (length <= end - offset || window->second.toTheEnd)) {
        start = window->first;
        return &window->second;
    }
    return nullptr;
}

std::error_code ReadAhead::write(std::uint64_t offset, const unsigned char* data, std::size_t length) {
    if (auto failure = writeAt(file_, data, length, offset))
        return failure;
    const std::uint64_t end = offset + length;
    for (auto window = windows_.begin(); window != windows_.end();) {
        auto& bytes = window->second.bytes;
        const std::uint64_t windowEnd = window->first + bytes.size();
        // Kept, it would claim the file ends where it no longer does.
        if (window->second.toTheEnd && end > windowEnd) { // the file grew past what it holds
            forget(window++);
            continue;
        }
        const std::uint64_t first = std::max(offset, window->first), last = std::min(end, windowEnd);
        if (first < last)
            std::memcpy(bytes.data() + (first - window->first), data + (first - offset), last - first);
        ++window;
    }
    return {};
}

std::error_code ReadAhead::truncate(std::uint64_t length) {
    if (::ftruncate(file_, static_cast<off_t>(length)) != 0)
        return lastError();
    for (auto window = windows_.begin(); window != windows_.end();) {
        // To-the-end windows are dropped because the file's end has moved, and so is any window
        // that reaches past the new length.
        if (window->second.toTheEnd || window->first + window->second.bytes.size() > length)
            forget(window++);
        else
            ++window;
    }
    return {};
}

void ReadAhead::forget(std::map<std::uint64_t, Window>::iterator window) {
    kept_ -= window->second.bytes.size();
    windows_.erase(window);
}

} // namespace orvex

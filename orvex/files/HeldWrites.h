#pragma once
// Writes to a file held in memory until they are written out, newer over older: what a
// reader of the file sees laid over the bytes it reads there.

#include "orvex/files/UninitializedBytes.h"

#include <cstddef>
#include <cstdint>
#include <map>

namespace orvex {

class HeldWrites {
public:
    using Ranges = std::map<std::uint64_t, UninitializedBytes>; // offset: bytes; disjoint, not adjacent

    // Holds `length` bytes of `data` for the file's range from `offset`, over what it held.
    void hold(std::uint64_t offset, const unsigned char* data, std::size_t length);

    // Forgets what it held in [start, end): the file holds newer bytes there.
    void forget(std::uint64_t start, std::uint64_t end);

    // Lays what it holds over `bytes`, the file's `length` bytes from `offset`.
    void layOver(std::uint64_t offset, unsigned char* bytes, std::size_t length) const;

    // The end of the last range held; 0 where none is.
    std::uint64_t end() const;

    const Ranges& ranges() const { return ranges_; }
    bool empty() const { return ranges_.empty(); }
    void clear() { ranges_.clear(); }

private:
    Ranges ranges_;
};

} // namespace orvex

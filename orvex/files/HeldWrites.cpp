/*
 * Keeps held writes in a map from start offset to bytes whose ranges stay disjoint and never
 * touch: hold grows one range in place or merges all it overlaps or touches into a new buffer,
 * forget splits ranges around a span, and layOver copies each range's overlap onto a caller's
 * buffer.
 */
#include "orvex/files/HeldWrites.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace orvex {

namespace {

std::uint64_t endOf(const HeldWrites::Ranges::value_type& range) { return range.first + range.second.size(); }

// The first range that ends at or after `offset` (touching it or past it).
HeldWrites::Ranges::iterator firstReaching(HeldWrites::Ranges& ranges, std::uint64_t offset) {
    // The range before upper_bound counts if it ends at or after offset: a range 10..15 is found
    // for offset 15.
    auto range = ranges.upper_bound(offset);
    if (range != ranges.begin() && endOf(*std::prev(range)) >= offset)
        --range;
    return range;
}

// Whether `range` alone reaches a write ending at `end`: the next range starts past it.
bool takesAlone(HeldWrites::Ranges& ranges, HeldWrites::Ranges::iterator range, std::uint64_t end) {
    const auto next = std::next(range);
    // A next range starting exactly at end would touch the grown one, so that case merges instead.
    return next == ranges.end() || next->first > end;
}

} // namespace

void HeldWrites::hold(std::uint64_t offset, const unsigned char* data, std::size_t length) {
    if (length == 0)
        return;
    std::uint64_t start = offset, end = offset + length;
    auto range = firstReaching(ranges_, offset);
    if (range != ranges_.end() && range->first <= offset && takesAlone(ranges_, range, end)) {
        auto& bytes = range->second; // written over in place, or grown at its end
        // Range 10..15 and a hold of 6 bytes at 12: end 18, bytes grow to 8, data copied from
        // index 2.
        if (end > endOf(*range))
            bytes.resize(end - range->first);
        std::memcpy(bytes.data() + (offset - range->first), data, length);
        return;
    }
    auto last = range;
    while (last != ranges_.end() && last->first <= end) {
        start = std::min(start, last->first);
        end = std::max(end, endOf(*last));
        ++last;
    }
    UninitializedBytes bytes(end - start);
    for (auto older = range; older != last; ++older)
        std::memcpy(bytes.data() + (older->first - start), older->second.data(), older->second.size());
    // Copied after the older ranges so the new bytes win where they overlap.
    std::memcpy(bytes.data() + (offset - start), data, length);
    ranges_.erase(range, last);
    ranges_.emplace(start, std::move(bytes));
}

void HeldWrites::forget(std::uint64_t start, std::uint64_t end) {
    if (start >= end)
        return;
    // start + 1 skips a range ending exactly at start, which holds nothing to forget.
    auto range = firstReaching(ranges_, start + 1);
    while (range != ranges_.end() && range->first < end) {
        const std::uint64_t first = range->first, last = endOf(*range);
        UninitializedBytes bytes = std::move(range->second);
        range = ranges_.erase(range);
        if (first < start)
            ranges_.emplace(first, UninitializedBytes(bytes.begin(), bytes.begin() + (start - first)));
        // Range 10..20 forgetting [12,15) leaves 10..12 and 15..20; the tail starts at end, so the
        // loop stops.
        if (end < last)
            range = ranges_.emplace(end, UninitializedBytes(bytes.begin() + (end - first), bytes.end())).first,
            ++range;
    }
}

void HeldWrites::layOver(std::uint64_t offset, unsigned char* bytes, std::size_t length) const {
    const std::uint64_t end = offset + length;
    auto range = ranges_.upper_bound(offset);
    if (range != ranges_.begin())
        --range;
    for (; range != ranges_.end() && range->first < end; ++range) {
        const std::uint64_t first = std::max(offset, range->first), last = std::min(end, endOf(*range));
        if (first < last)
            std::memcpy(bytes + (first - offset), range->second.data() + (first - range->first), last - first);
    }
}

std::uint64_t HeldWrites::end() const { return ranges_.empty() ? 0 : endOf(*ranges_.rbegin()); }

} // namespace orvex

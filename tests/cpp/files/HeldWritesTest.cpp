#include "orvex/files/HeldWrites.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

using namespace orvex;

namespace {

// A hold of `bytes` at `start`, or (bytes empty, `end` given) a forget of [start, end).
struct Step {
    std::uint64_t start;
    std::string bytes;
    std::uint64_t end = 0;
};

Step hold(std::uint64_t offset, std::string bytes) { return {offset, std::move(bytes)}; }
Step forget(std::uint64_t start, std::uint64_t end) { return {start, "", end}; }

void take(HeldWrites& held, const Step& step) {
    if (step.end == 0)
        held.hold(step.start, reinterpret_cast<const unsigned char*>(step.bytes.data()), step.bytes.size());
    else
        held.forget(step.start, step.end);
}

std::map<std::uint64_t, std::string> rangesOf(const HeldWrites& held) {
    std::map<std::uint64_t, std::string> ranges;
    for (const auto& [offset, bytes] : held.ranges())
        ranges.emplace(offset, std::string(bytes.begin(), bytes.end()));
    return ranges;
}

// The file's bytes in [offset, offset + length) that a reader of `held` sees where the file
// holds `background`.
std::string seen(const HeldWrites& held, std::uint64_t offset, std::size_t length, char background = '.') {
    std::string bytes(length, background);
    held.layOver(offset, reinterpret_cast<unsigned char*>(bytes.data()), length);
    return bytes;
}

} // namespace

// Writes overlapping, adjacent, nested and apart, and forgets of parts: the ranges held, as
// disjoint runs that do not touch, newer bytes over older.
TEST(HeldWrites, HoldsNewerOverOlderAndForgetsParts) {
    const struct {
        const char* what;
        std::vector<Step> steps;
        std::map<std::uint64_t, std::string> ranges;
    } cases[] = {
        {"overlapping", {hold(0, "aaaa"), hold(2, "bbbb")}, {{0, "aabbbb"}}},
        {"overlapping from before", {hold(4, "aaaa"), hold(2, "bbbb")}, {{2, "bbbbaa"}}},
        {"adjacent after", {hold(0, "aa"), hold(2, "bb")}, {{0, "aabb"}}},
        {"adjacent before", {hold(2, "aa"), hold(0, "bb")}, {{0, "bbaa"}}},
        {"nested", {hold(0, "aaaaaa"), hold(2, "bb")}, {{0, "aabbaa"}}},
        {"covering", {hold(2, "aa"), hold(0, "bbbbbb")}, {{0, "bbbbbb"}}},
        {"joining several", {hold(0, "aa"), hold(4, "bb"), hold(8, "cc"), hold(1, "xxxxxxxx")}, {{0, "axxxxxxxxc"}}},
        {"filling a gap", {hold(0, "aa"), hold(4, "bb"), hold(2, "xx")}, {{0, "aaxxbb"}}},
        {"apart", {hold(0, "aa"), hold(3, "bb")}, {{0, "aa"}, {3, "bb"}}},
        {"nothing", {hold(3, "")}, {}},
        {"forget within splits", {hold(0, "abcdef"), forget(2, 4)}, {{0, "ab"}, {4, "ef"}}},
        {"forget across ranges", {hold(0, "ab"), hold(4, "cd"), hold(8, "ef"), forget(1, 9)}, {{0, "a"}, {9, "f"}}},
        {"forget of neighbours", {hold(2, "ab"), forget(0, 2), forget(4, 6)}, {{2, "ab"}}},
        {"forget of one byte at each end", {hold(2, "abcd"), forget(1, 3), forget(5, 9)}, {{3, "bc"}}},
        {"forget of all", {hold(2, "ab"), hold(6, "cd"), forget(2, 8)}, {}},
        {"forget of nothing", {hold(0, "abcd"), forget(2, 2)}, {{0, "abcd"}}},
        {"held again after a forget", {hold(0, "abcd"), forget(1, 3), hold(2, "x")}, {{0, "a"}, {2, "xd"}}},
    };
    for (const auto& [what, steps, ranges] : cases) {
        SCOPED_TRACE(what);
        HeldWrites held;
        for (const Step& step : steps)
            take(held, step);
        EXPECT_EQ(rangesOf(held), ranges);
        EXPECT_EQ(held.empty(), ranges.empty());
        EXPECT_EQ(held.end(), ranges.empty() ? 0 : ranges.rbegin()->first + ranges.rbegin()->second.size());
    }
}

// A seeded random run of holds and forgets against a model of each byte's newest write:
// every read window sees the model, and the ranges stay disjoint, apart and not empty.
TEST(HeldWrites, ARandomRunMatchesAModelOfEachByte) {
    constexpr std::uint64_t kRoom = 64;
    std::mt19937 random(76);
    HeldWrites held;
    std::string model(kRoom + 16, '.'); // '.' where nothing is held
    const auto below = [&random](std::uint64_t bound) {
        return std::uniform_int_distribution<std::uint64_t>(0, bound)(random);
    };
    for (int step = 0; step < 3000; ++step) {
        const std::uint64_t start = below(kRoom), length = below(12);
        if (below(3) > 0) {
            std::string bytes(length, '\0');
            for (char& byte : bytes)
                byte = static_cast<char>('a' + below(25));
            take(held, hold(start, bytes));
            model.replace(start, length, bytes);
        } else {
            held.forget(start, start + length);
            model.replace(start, length, length, '.');
        }
        SCOPED_TRACE("step " + std::to_string(step));
        ASSERT_EQ(seen(held, 0, model.size()), model);
        const std::uint64_t offset = below(model.size() - 1), window = below(model.size() - offset);
        ASSERT_EQ(seen(held, offset, window), model.substr(offset, window)) << offset << "+" << window;

        std::uint64_t previousEnd = 0;
        bool first = true;
        for (const auto& [at, bytes] : held.ranges()) {
            ASSERT_FALSE(bytes.empty());
            ASSERT_TRUE(first || at > previousEnd) << "ranges at " << previousEnd << " and " << at << " touch";
            previousEnd = at + bytes.size();
            first = false;
        }
        ASSERT_EQ(held.end(), previousEnd);
    }
}

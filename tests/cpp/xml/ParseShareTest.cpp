/*
 * Tests ParseShare, one parse's part of a ParseMemory. begin takes the document's bytes. covers(n)
 * makes sure the share holds at least n bytes for allocations, taking a mebibyte at a time, or
 * exactly what is needed when that is more. A refused share gives back what it took for
 * allocations and reports room and others. end gives the rest back, or keeps the size of the
 * finished tree out of the room left to the parses still running.
 */
#include "orvex/xml/ParseShare.h"

#include <gtest/gtest.h>

using orvex::ParseMemory;
using orvex::ParseShare;

namespace {

constexpr long long MIB = 1LL << 20;

} // namespace

TEST(ParseShare, TakesItsDocumentThenAllocationsAMebibyteOrMoreAtATime) {
    ParseMemory memory;
    ParseShare share(memory);
    bool reckoned = false;
    // Room 10 MiB; the 1 MiB document is taken at once.
    ASSERT_TRUE(share.begin(10 * MIB, MIB, reckoned));
    EXPECT_EQ(memory.taken(), MIB);
    // 100 bytes take a whole mebibyte.
    EXPECT_TRUE(share.covers(100));
    EXPECT_EQ(memory.taken(), 2 * MIB);
    // The argument is the total held, not an increase: 1 MiB is already covered.
    EXPECT_TRUE(share.covers(MIB));
    EXPECT_EQ(memory.taken(), 2 * MIB);
    // Growing from 1 MiB to 3 MiB plus 1 needs more than a mebibyte, so exactly that is taken.
    EXPECT_TRUE(share.covers(3 * MIB + 1));
    EXPECT_EQ(memory.taken(), 4 * MIB + 1);
    share.end();
    EXPECT_EQ(memory.taken(), 0);
    // Ended, it takes nothing more.
    EXPECT_TRUE(share.covers(100 * MIB));
    EXPECT_EQ(memory.taken(), 0);
}

TEST(ParseShare, RefusedItGivesItsAllocationsBackAndTellsOfTheOthers) {
    ParseMemory memory;
    ParseShare first(memory), second(memory);
    bool reckoned = false;
    ASSERT_TRUE(first.begin(4 * MIB, MIB, reckoned));
    // 4 plus the 1 already taken would raise the room, so it stays 4 MiB, with 2 MiB taken.
    ASSERT_TRUE(second.begin(4 * MIB, MIB, reckoned));
    ASSERT_TRUE(second.covers(MIB / 2));
    ASSERT_TRUE(first.covers(MIB / 2));
    EXPECT_EQ(memory.taken(), 4 * MIB);
    // The last bytes go to whichever asks for them first, exactly.
    EXPECT_FALSE(first.covers(MIB + 1));
    EXPECT_EQ(first.room(), 4 * MIB);
    // The second share holds 2 MiB: its document and its allocations.
    EXPECT_EQ(first.others(), 2 * MIB);
    EXPECT_EQ(memory.taken(), 3 * MIB);
    // The mebibyte first gave back now goes to second.
    EXPECT_TRUE(second.covers(2 * MIB));
    EXPECT_EQ(memory.taken(), 4 * MIB);
}

// A parse that ends keeps its tree: the parses still running no longer have its room; once
// none runs, the next one's reckoning counts it.
TEST(ParseShare, WhatAnEndedParseKeepsStaysOutOfTheRoomOfThoseStillRunning) {
    ParseMemory memory;
    ParseShare first(memory), second(memory);
    bool reckoned = false;
    ASSERT_TRUE(first.begin(40 * MIB, MIB, reckoned));
    ASSERT_TRUE(second.begin(40 * MIB, MIB, reckoned));
    ASSERT_TRUE(first.covers(30 * MIB));
    // The 30 MiB tree it keeps leaves 10 MiB of room for second, whose 1 MiB document already
    // counts against it.
    first.end(30 * MIB);
    EXPECT_EQ(memory.room(), 10 * MIB);
    EXPECT_FALSE(second.covers(30 * MIB));
    // 1 plus 8 fits in 10.
    EXPECT_TRUE(second.covers(8 * MIB));
    second.end(8 * MIB);
    ParseShare third(memory);
    // With none running, the reckoning passed in sets the room by itself.
    ASSERT_TRUE(third.begin(2 * MIB, MIB, reckoned));
    EXPECT_TRUE(reckoned);
    EXPECT_EQ(memory.room(), 2 * MIB);
}

TEST(ParseShare, ADocumentThatDoesNotFitBeginsNothing) {
    ParseMemory memory;
    ParseShare first(memory);
    bool reckoned = false;
    ASSERT_TRUE(first.begin(4 * MIB, 3 * MIB, reckoned));
    {
        ParseShare second(memory);
        // 3 MiB taken plus 2 passes the 4 MiB room.
        EXPECT_FALSE(second.begin(4 * MIB, 2 * MIB, reckoned));
        EXPECT_EQ(second.others(), 3 * MIB);
        EXPECT_EQ(second.room(), 4 * MIB);
    }
    EXPECT_EQ(memory.taken(), 3 * MIB);
    {
        ParseShare third(memory);
        // The 1 MiB fills the room exactly; the destructor gives it back.
        ASSERT_TRUE(third.begin(4 * MIB, MIB, reckoned));
        EXPECT_EQ(memory.taken(), 4 * MIB);
    }
    // Its end, with the share, gave back its document.
    EXPECT_EQ(memory.taken(), 3 * MIB);
}

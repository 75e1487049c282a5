/*
 * Tests ParseMemory, the room shared by parses that run together. begin(room, bytes, reckoned)
 * starts a parse that takes bytes. When none runs, or when the new room plus what is taken is
 * lower, it sets the room, telling through reckoned whether it did. It returns false when the
 * bytes do not fit. take and give move the taken count within the room, and end gives back what a
 * parse took. ofProcess is the process's own, and a forked child starts it empty.
 */
#include "orvex/xml/ParseMemory.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

using orvex::ParseMemory;

// The first begin sets the room outright and takes its 60.
TEST(ParseMemory, TheFirstParseReckonsTheRoomTheOthersShare) {
    ParseMemory memory;
    bool reckoned = false;
    ASSERT_TRUE(memory.begin(100, 60, reckoned));
    EXPECT_TRUE(reckoned);
    EXPECT_EQ(memory.room(), 100);
    // A later reckoning finds the room less what the running parse took: 1000 beside its
    // 60 would raise it, which it does not.
    EXPECT_FALSE(memory.begin(1000, 50, reckoned));
    // 1000 plus the 60 taken would raise the room, so it is not reckoned, and 60 plus 50 passes
    // 100.
    EXPECT_FALSE(reckoned);
    EXPECT_EQ(memory.room(), 100);
    // 60 plus 40 fills the room exactly.
    EXPECT_TRUE(memory.begin(1000, 40, reckoned));
    EXPECT_EQ(memory.taken(), 100);
}

TEST(ParseMemory, ALaterReckoningLowersTheRoom) {
    ParseMemory memory;
    bool reckoned = false;
    ASSERT_TRUE(memory.begin(100, 10, reckoned));
    // 20 beside the 10 taken: the room is 30.
    ASSERT_TRUE(memory.begin(20, 10, reckoned));
    EXPECT_TRUE(reckoned);
    EXPECT_EQ(memory.room(), 30);
    // 31 would pass 30; 10 fills it exactly.
    EXPECT_FALSE(memory.take(11));
    EXPECT_TRUE(memory.take(10));
    EXPECT_EQ(memory.taken(), 30);
    memory.give(5);
    EXPECT_EQ(memory.taken(), 25);
}

TEST(ParseMemory, OnceNoneRunsTheNextReckonsAfresh) {
    ParseMemory memory;
    bool reckoned = false;
    ASSERT_TRUE(memory.begin(100, 10, reckoned));
    ASSERT_TRUE(memory.take(50));
    // Gives back all 60 taken, so no parse runs any more.
    memory.end(60);
    EXPECT_EQ(memory.taken(), 0);
    EXPECT_TRUE(memory.begin(1000, 500, reckoned));
    EXPECT_TRUE(reckoned);
    EXPECT_EQ(memory.room(), 1000);
}

TEST(ParseMemory, AnUnboundedRoomTakesTheFirstBound) {
    ParseMemory memory;
    bool reckoned = false;
    // The first bound found is a room without limit; it takes 2^40.
    ASSERT_TRUE(memory.begin(ParseMemory::UNBOUNDED, 1LL << 40, reckoned));
    EXPECT_TRUE(memory.take(1LL << 50));
    // An unbounded reckoning later leaves the room as it was.
    ASSERT_TRUE(memory.begin(ParseMemory::UNBOUNDED, 1, reckoned));
    EXPECT_FALSE(reckoned);
    // 100 plus everything taken (2^40 + 2^50 + 1) is finite, so it becomes the room, leaving 99
    // once this parse's 1 is taken.
    ASSERT_TRUE(memory.begin(100, 1, reckoned));
    EXPECT_TRUE(reckoned);
    EXPECT_EQ(memory.room(), 100 + (1LL << 40) + (1LL << 50) + 1);
    EXPECT_FALSE(memory.take(100));
}

TEST(ParseMemory, AForkedChildStartsWithNoneRunning) {
    ParseMemory& memory = ParseMemory::ofProcess();
    bool reckoned = false;
    ASSERT_TRUE(memory.begin(100, 90, reckoned));
    const pid_t child = fork();
    if (child == 0) {
        bool fresh = false;
        // The child finds no parse running: it reckons afresh and holds only its own 90.
        _exit(memory.begin(100, 90, fresh) && fresh && memory.taken() == 90 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The child's begin did not touch the parent's count.
    EXPECT_EQ(memory.taken(), 90);
    memory.end(90);
}

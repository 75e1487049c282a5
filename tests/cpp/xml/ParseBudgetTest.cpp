/*
 * Tests ParseBudget, which bounds one parse by the bytes it holds and the CPU seconds it spends.
 * charge moves the held count by a signed change, and admits tells whether a change may go ahead.
 * The first refusal (too large, too slow, no memory or allocation failed) sticks, and peak keeps
 * the amount the refused change would have reached. enter and leave make a budget the current one
 * of this thread, nest like a stack, and bound the time that spent counts. A budget can also draw
 * on a ParseShare of the process's memory.
 */
#include "orvex/xml/ParseBudget.h"

#include <gtest/gtest.h>

#include <ctime>
#include <thread>

using orvex::ParseBudget;

namespace {

// Enters the budget for the test's scope.
class Entered {
public:
    // leave runs in the destructor, so even a failed ASSERT leaves the budget, and later tests
    // find no current one.
    explicit Entered(ParseBudget& budget) : budget_(budget) { budget_.enter(); }
    ~Entered() { budget_.leave(); }

private:
    ParseBudget& budget_;
};

// CPU time used by this thread so far, in seconds, with nanoseconds scaled by 1e-9.
double threadCpuSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Runs until the thread has spent this much CPU time.
void burnCpu(double seconds)
{
    // A busy loop, not a sleep: spent counts CPU time, which does not advance while the thread
    // waits.
    const double start = threadCpuSeconds();
    while (threadCpuSeconds() < start + seconds) {
    }
}

} // namespace

TEST(ParseBudget, AdmitsGrowthUpToItsBytes) {
    // The bound is inclusive: 60 then 40 reaches exactly 100 and is still admitted.
    ParseBudget budget(100, 60);
    Entered entered(budget);
    EXPECT_TRUE(budget.admits(60));
    budget.charge(60);
    EXPECT_TRUE(budget.admits(40));
    budget.charge(40);
    EXPECT_EQ(budget.peak(), 100);
    EXPECT_EQ(budget.refusal(), ParseBudget::WITHIN);
    // Freeing makes room again.
    budget.charge(-50);
    EXPECT_TRUE(budget.admits(50));
    // The peak keeps the highest amount held, not the current one.
    EXPECT_EQ(budget.peak(), 100);
}

TEST(ParseBudget, RefusesPastItsBytesAndFromThenOn) {
    ParseBudget budget(100, 60);
    Entered entered(budget);
    // 90 held plus 11 makes 101, one past the bound of 100.
    budget.charge(90);
    EXPECT_FALSE(budget.admits(11));
    EXPECT_EQ(budget.refusal(), ParseBudget::TOO_LARGE);
    // The peak tells what the refused allocation asked to hold.
    EXPECT_EQ(budget.peak(), 101);
    // Nothing is admitted after a refusal, not even a shrinking block, and raising the
    // bounds does not lift it.
    EXPECT_FALSE(budget.admits(1));
    EXPECT_FALSE(budget.admits(-10));
    budget.extend(1000, 60);
    EXPECT_FALSE(budget.admits(1));
    EXPECT_EQ(budget.refusal(), ParseBudget::TOO_LARGE);
}

// A change of zero or less is admitted even while 50 is held over a bound of 10.
TEST(ParseBudget, ShrinkingNeverRefuses) {
    ParseBudget budget(10, 60);
    Entered entered(budget);
    budget.charge(50); // blocks charged past the bound do not stop a shrink
    EXPECT_TRUE(budget.admits(-20));
    EXPECT_TRUE(budget.admits(0));
}

TEST(ParseBudget, BlocksOlderThanTheBudgetFreedMakeNoRoom) {
    ParseBudget budget(100, 60);
    Entered entered(budget);
    // The held count does not go below zero, so 101 is still one too many, and the peak counts
    // from zero.
    budget.charge(-1000);
    EXPECT_FALSE(budget.admits(101));
    EXPECT_EQ(budget.peak(), 101);
}

TEST(ParseBudget, ExtendRaisesOnly) {
    // extend keeps the larger of each bound; the 50 and the 1 lower nothing.
    ParseBudget budget(100, 5);
    budget.extend(50, 1);
    EXPECT_EQ(budget.bytes(), 100);
    EXPECT_EQ(budget.seconds(), 5);
    budget.extend(200, 7);
    EXPECT_EQ(budget.bytes(), 200);
    EXPECT_EQ(budget.seconds(), 7);
    // 150 plus 50 reaches exactly the raised bound of 200.
    budget.charge(150);
    EXPECT_TRUE(budget.admits(50));
}

// Leaving makes current the budget that was entered before, down to none.
TEST(ParseBudget, EnterAndLeaveNest) {
    ParseBudget outer(100, 60), inner(100, 60);
    EXPECT_EQ(ParseBudget::current(), nullptr);
    outer.enter();
    EXPECT_EQ(ParseBudget::current(), &outer);
    inner.enter();
    EXPECT_EQ(ParseBudget::current(), &inner);
    inner.leave();
    EXPECT_EQ(ParseBudget::current(), &outer);
    outer.leave();
    EXPECT_EQ(ParseBudget::current(), nullptr);
}

TEST(ParseBudget, EachThreadEntersItsOwn) {
    ParseBudget budget(100, 60);
    Entered entered(budget);
    ParseBudget* seen = &budget;
    // The new thread has entered nothing, so it sees no current budget.
    std::thread([&seen] { seen = ParseBudget::current(); }).join();
    EXPECT_EQ(seen, nullptr);
}

TEST(ParseBudget, RefusesOnceItsCpuTimeIsSpent) {
    ParseBudget budget(1 << 30, 0);
    Entered entered(budget);
    // The clock is read every few allocations: any CPU time passes a bound of none.
    long long calls = 0;
    // The count bound keeps the loop finite should the clock never trip the bound.
    while (budget.admits(1) && ++calls < 1000000000LL)
        budget.charge(1);
    EXPECT_EQ(budget.refusal(), ParseBudget::TOO_SLOW);
    EXPECT_FALSE(budget.admits(0));
}

TEST(ParseBudget, SpendsOnlyWhileEntered) {
    ParseBudget budget(100, 60);
    // Nothing is spent before the first enter.
    EXPECT_EQ(budget.spent(), 0);
    budget.enter();
    burnCpu(1e-3);
    budget.leave();
    const double spent = budget.spent();
    EXPECT_GE(spent, 1e-3);
    // Time outside it is not charged.
    burnCpu(1e-3);
    // Exact equality: time after leave adds nothing.
    EXPECT_EQ(budget.spent(), spent);
}

TEST(ParseBudget, RefusesPastWhatItsShareOfTheMemoryCovers) {
    // The share's room is 1 MiB plus 100, and its 1 MiB document leaves 100 bytes. The budget's
    // own gibibyte never binds, so 60 fits, while 60 plus 41 fails as NO_MEMORY with a peak of
    // 101.
    orvex::ParseMemory memory;
    orvex::ParseShare share(memory);
    bool reckoned = false;
    ASSERT_TRUE(share.begin((1 << 20) + 100, 1 << 20, reckoned));
    ParseBudget budget(1 << 30, 60);
    budget.share(&share);
    Entered entered(budget);
    EXPECT_TRUE(budget.admits(60));
    budget.charge(60);
    EXPECT_FALSE(budget.admits(41));
    EXPECT_EQ(budget.refusal(), ParseBudget::NO_MEMORY);
    EXPECT_EQ(budget.peak(), 101);
    EXPECT_FALSE(budget.admits(1));
}

TEST(ParseBudget, AFailedAllocationRefusesFromThenOn) {
    ParseBudget budget(1 << 30, 60);
    Entered entered(budget);
    budget.charge(100);
    // Admitted, but the allocation itself failed: failed records 100 plus 1000 as the peak.
    ASSERT_TRUE(budget.admits(1000));
    budget.failed(1000);
    EXPECT_EQ(budget.refusal(), ParseBudget::ALLOCATION_FAILED);
    EXPECT_EQ(budget.peak(), 1100);
    EXPECT_FALSE(budget.admits(1));
    // The first refusal stands.
    budget.failed(5000);
    EXPECT_EQ(budget.peak(), 1100);
}

/*
 * Tests the counting functions that take the place of libxml2's allocator. Outside an entered
 * ParseBudget they allocate as the C library does. Inside one, each block's usable size is
 * charged, and after the first refusal every allocation fails. FakeLibxml2 plays libxml2's getter
 * and setter through static pointers, so the last tests can check when measureLibxml2Allocations
 * installs the counting functions and how often. The statics outlive each test, so each of those
 * tests calls reset first.
 */
#include "orvex/xml/Libxml2Allocations.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <malloc.h>

using orvex::ParseBudget;
namespace allocator = orvex::libxml2_allocator;

namespace {

// The size the budget is charged for a block: what malloc_usable_size reports, which can exceed
// the size asked for.
long long usable(void* block)
{
    return static_cast<long long>(malloc_usable_size(block));
}

// What a libxml2 reports and is given for its allocator.
struct FakeLibxml2 {
    // What get returns; any nonzero value stands for the getter failing, and then nothing is
    // installed.
    static int failure;
    static allocator::Free free;
    static allocator::Malloc malloc;
    static allocator::Malloc mallocAtomic;
    static allocator::Realloc realloc;
    static allocator::Strdup strdup;
    // Counts calls to set, so a test can tell whether anything was installed and how often.
    static int sets;

    // malloc and mallocAtomic get the same function, so a fake holding the C library's malloc
    // holds it in both.
    static void reset(allocator::Free f, allocator::Malloc m, allocator::Realloc r, allocator::Strdup s)
    {
        failure = 0;
        free = f;
        malloc = mallocAtomic = m;
        realloc = r;
        strdup = s;
        sets = 0;
    }

    // Reports the five pointers the way libxml2's getter does, through out parameters.
    static int get(allocator::Free* f, allocator::Malloc* m, allocator::Malloc* ma, allocator::Realloc* r,
                   allocator::Strdup* s)
    {
        *f = free;
        *m = malloc;
        *ma = mallocAtomic;
        *r = realloc;
        *s = strdup;
        return failure;
    }

    // Records what is installed and always reports success.
    static int set(allocator::Free f, allocator::Malloc m, allocator::Malloc ma, allocator::Realloc r,
                   allocator::Strdup s)
    {
        ++sets;
        free = f;
        malloc = m;
        mallocAtomic = ma;
        realloc = r;
        strdup = s;
        return 0;
    }
};

// Out-of-class definitions of the statics; they keep their values from one test to the next.
int FakeLibxml2::failure = 0;
allocator::Free FakeLibxml2::free = nullptr;
allocator::Malloc FakeLibxml2::malloc = nullptr;
allocator::Malloc FakeLibxml2::mallocAtomic = nullptr;
allocator::Realloc FakeLibxml2::realloc = nullptr;
allocator::Strdup FakeLibxml2::strdup = nullptr;
int FakeLibxml2::sets = 0;

// A strdup that is not the C library's; it is only compared, never called.
char* ownStrdup(const char*)
{
    return nullptr;
}

// A malloc that is not the C library's; its presence alone stops the install.
void* ownMalloc(size_t)
{
    return nullptr;
}

} // namespace

TEST(Libxml2Allocations, OutsideABudgetAllocatesAsTheCLibrary) {
    ASSERT_EQ(ParseBudget::current(), nullptr);
    void* block = allocator::countedMalloc(100);
    ASSERT_NE(block, nullptr);
    block = allocator::countedRealloc(block, 1000);
    ASSERT_NE(block, nullptr);
    allocator::countedFree(block);
    // Freeing null must do nothing, as free does.
    allocator::countedFree(nullptr);
}

TEST(Libxml2Allocations, ChargesUsableSizesToTheEnteredBudget) {
    // One mebibyte and a minute. The reallocation charges only the change, so the 10-byte block it
    // grew from leaves no trace: the peak equals the usable sizes of the three live blocks.
    ParseBudget budget(1 << 20, 60);
    budget.enter();
    void* first = allocator::countedMalloc(100);
    char* copy = allocator::countedStrdup("a copy");
    void* grown = allocator::countedRealloc(allocator::countedMalloc(10), 5000);
    budget.leave();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(grown, nullptr);
    ASSERT_STREQ(copy, "a copy");
    const long long held = usable(first) + usable(copy) + usable(grown);
    EXPECT_EQ(budget.peak(), held);

    budget.enter();
    allocator::countedFree(first);
    allocator::countedFree(copy);
    allocator::countedFree(grown);
    // Nothing is held any more: all the bytes are there again.
    void* whole = allocator::countedMalloc(1 << 20);
    budget.leave();
    EXPECT_NE(whole, nullptr);
    // Freed after leave, outside the budget, so the refusal read next comes only from the
    // allocations made while it was entered.
    std::free(whole);
    EXPECT_EQ(budget.refusal(), ParseBudget::WITHIN);
}

TEST(Libxml2Allocations, FailsAnAllocationPastTheBudgetAndEveryOneAfter) {
    // The 64-byte block is allocated before the budget is entered and is never charged to it.
    ParseBudget budget(4096, 60);
    void* older = std::malloc(64);
    budget.enter();
    void* kept = allocator::countedMalloc(1000);
    // 1000 held plus 5000 asked for passes 4096, and this first refusal holds for every later
    // request, even one of a single byte.
    EXPECT_EQ(allocator::countedMalloc(5000), nullptr);
    // A failed reallocation keeps the block as it was.
    EXPECT_EQ(allocator::countedRealloc(kept, 8000), nullptr);
    EXPECT_EQ(allocator::countedMalloc(1), nullptr);
    EXPECT_EQ(allocator::countedStrdup("x"), nullptr);
    // Blocks older than the budget are freed through it too.
    allocator::countedFree(older);
    // The failed reallocation left kept whole, so it is still freed here.
    allocator::countedFree(kept);
    budget.leave();
    EXPECT_EQ(budget.refusal(), ParseBudget::TOO_LARGE);
    // The peak counts the refused 5000 as if it had been held.
    EXPECT_GE(budget.peak(), 5000);
}

TEST(Libxml2Allocations, InstallsCountingFunctionsInPlaceOfTheCLibrarys) {
    FakeLibxml2::reset(std::free, std::malloc, std::realloc, ownStrdup);
    // True once the counting functions are in place.
    EXPECT_TRUE(orvex::measureLibxml2Allocations(FakeLibxml2::get, FakeLibxml2::set));
    EXPECT_EQ(FakeLibxml2::sets, 1);
    EXPECT_EQ(FakeLibxml2::malloc, allocator::countedMalloc);
    EXPECT_EQ(FakeLibxml2::mallocAtomic, allocator::countedMalloc);
    EXPECT_EQ(FakeLibxml2::realloc, allocator::countedRealloc);
    EXPECT_EQ(FakeLibxml2::free, allocator::countedFree);
    EXPECT_EQ(FakeLibxml2::strdup, allocator::countedStrdup);
    // Once is enough.
    EXPECT_TRUE(orvex::measureLibxml2Allocations(FakeLibxml2::get, FakeLibxml2::set));
    // They already are the counting functions, so set is not called again.
    EXPECT_EQ(FakeLibxml2::sets, 1);
}

TEST(Libxml2Allocations, LeavesAnAllocatorOfItsOwnAlone) {
    FakeLibxml2::reset(std::free, ownMalloc, std::realloc, ownStrdup);
    EXPECT_FALSE(orvex::measureLibxml2Allocations(FakeLibxml2::get, FakeLibxml2::set));
    EXPECT_EQ(FakeLibxml2::sets, 0);
    EXPECT_EQ(FakeLibxml2::malloc, ownMalloc);

    FakeLibxml2::reset(std::free, std::malloc, std::realloc, ownStrdup);
    // The getter fails: nothing is read, so nothing is replaced.
    FakeLibxml2::failure = -1;
    EXPECT_FALSE(orvex::measureLibxml2Allocations(FakeLibxml2::get, FakeLibxml2::set));
    EXPECT_EQ(FakeLibxml2::sets, 0);
}

#pragma once
// What libxml2 may allocate, and how long it may run, while it parses a document on the
// thread that measures it: the counting allocator (Libxml2Allocations.h) charges the budget
// that the calling thread has entered with the usable size of each block allocated or freed.
// An allocation past either bound fails, and so does every one after it: libxml2 stops.
// So does one past the memory the parse may share with the others running at once
// (ParseShare), and one that the system refuses. Other threads, and this one outside its
// budget, allocate as before. The time is the thread's CPU time: waiting for a core or the
// GIL is not charged.

#include "orvex/xml/ParseShare.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <ctime>

namespace orvex {

class ParseBudget {
public:
    enum Refusal { WITHIN, TOO_LARGE, TOO_SLOW, NO_MEMORY, ALLOCATION_FAILED };

    ParseBudget() = default;
    ParseBudget(long long bytes, double seconds) : bytes_(bytes), seconds_(seconds) {}

    // Raises the bounds to these, where they are higher; a refusal stands.
    void extend(long long bytes, double seconds) noexcept
    {
        bytes_ = std::max(bytes_, bytes);
        seconds_ = std::max(seconds_, seconds);
    }

    // Charges what the budget admits to `share` as well, where not null; a refusal stands.
    void share(ParseShare* share) noexcept { share_ = share; }

    long long bytes() const noexcept { return bytes_; }
    double seconds() const noexcept { return seconds_; }

    // Charges this thread's libxml2 allocations to the budget until leave(), which returns
    // to the budget entered before, if any.
    void enter() noexcept
    {
        outer_ = current();
        entered_ = cpuTime();
        current() = this;
    }

    void leave() noexcept
    {
        spent_ += cpuTime() - entered_;
        current() = outer_;
    }

    Refusal refusal() const noexcept { return refusal_; }

    // The most the parse held, or asked to hold when it was refused for its size or memory.
    long long peak() const noexcept { return peak_; }

    // What the parse holds now (bytes allocated less freed while entered).
    long long used() const noexcept { return used_; }

    // The CPU time spent within the budget, up to the last leave().
    double spent() const noexcept { return std::chrono::duration<double>(spent_).count(); }

    // Whether the bytes allocated may grow by growth; false from the first refusal on. The
    // time is read every CLOCK_PERIOD allocations.
    bool admits(long long growth) noexcept
    {
        if (refusal_ == WITHIN && growth > 0 && used_ + growth > bytes_)
            refuse(TOO_LARGE, growth);
        if (refusal_ == WITHIN && growth > 0 && share_ != nullptr && !share_->covers(used_ + growth))
            refuse(NO_MEMORY, growth);
        if (refusal_ == WITHIN && ++allocations_ % CLOCK_PERIOD == 0
            && spent_ + (cpuTime() - entered_) > std::chrono::duration<double>(seconds_))
            refusal_ = TOO_SLOW;
        return refusal_ == WITHIN;
    }

    // An allocation of growth bytes that the budget admitted failed.
    void failed(long long growth) noexcept
    {
        if (refusal_ == WITHIN)
            refuse(ALLOCATION_FAILED, growth);
    }

    // Blocks older than the budget may be freed meanwhile: they make no room for the document.
    void charge(long long bytes) noexcept
    {
        used_ = std::max(used_ + bytes, 0LL);
        peak_ = std::max(peak_, used_);
    }

    // The budget the calling thread has entered, or null.
    static ParseBudget*& current() noexcept
    {
        static thread_local ParseBudget* budget = nullptr;
        return budget;
    }

private:
    static constexpr unsigned CLOCK_PERIOD = 64;

    void refuse(Refusal refusal, long long growth) noexcept
    {
        refusal_ = refusal;
        peak_ = std::max(peak_, used_ + growth);
    }

    static std::chrono::nanoseconds cpuTime() noexcept
    {
        timespec now{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
        return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
    }

    long long bytes_ = 0;
    double seconds_ = 0;
    // Bytes allocated less bytes freed, while entered, never below zero: blocks older than
    // the budget freed meanwhile may make it smaller than what the document holds.
    long long used_ = 0;
    long long peak_ = 0;
    unsigned allocations_ = 0;
    std::chrono::nanoseconds spent_{};
    std::chrono::nanoseconds entered_{};
    Refusal refusal_ = WITHIN;
    ParseBudget* outer_ = nullptr;
    ParseShare* share_ = nullptr;
};

} // namespace orvex

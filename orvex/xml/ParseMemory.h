#pragma once
// The memory that the parses running at once in this process share: the room, what the
// process could get as reckoned when the first of them began, lowered (never raised) by
// what each later one reckons, and what they have taken of it (ParseShare). Once none runs,
// the next one reckons the room afresh. A child forked meanwhile starts with none running.

#include <pthread.h>

#include <algorithm>
#include <mutex>

namespace orvex {

class ParseMemory {
public:
    // A room without a bound.
    static constexpr long long UNBOUNDED = -1;

    // The one of this process.
    static ParseMemory& ofProcess() noexcept
    {
        static ParseMemory* memory = [] {
            static ParseMemory process;
            pthread_atfork(lockProcess, unlockProcess, forgetInChild);
            return &process;
        }();
        return *memory;
    }

    // A parse begins and takes `held` bytes, unless they do not fit. `room` is what the
    // process can get as reckoned now, beside what the running parses took (UNBOUNDED where
    // nothing bounds it); `reckoned` tells whether that reckoning set the room.
    bool begin(long long room, long long held, bool& reckoned) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const long long shared = room == UNBOUNDED ? UNBOUNDED : room + taken_;
        reckoned = parses_ == 0 || (shared != UNBOUNDED && (room_ == UNBOUNDED || shared < room_));
        if (reckoned)
            room_ = shared;
        if (!fits(held))
            return false;
        ++parses_;
        taken_ += held;
        return true;
    }

    // Takes bytes more for a running parse, unless they do not fit.
    bool take(long long bytes) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!fits(bytes))
            return false;
        taken_ += bytes;
        return true;
    }

    // A running parse gives back bytes it took.
    void give(long long bytes) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_ = std::max(taken_ - bytes, 0LL);
    }

    // A running parse that took `taken` bytes in all ends, keeping `kept` of them (its tree):
    // while others run, the room shrinks by those, which the reckoning they began with
    // counted as free; once none runs, the next parse reckons them.
    void end(long long taken, long long kept = 0) noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        taken_ = std::max(taken_ - taken, 0LL);
        parses_ = std::max(parses_ - 1, 0);
        if (parses_ > 0 && room_ != UNBOUNDED)
            room_ = std::max(room_ - std::max(kept, 0LL), 0LL);
    }

    long long room() const noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return room_;
    }

    long long taken() const noexcept
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return taken_;
    }

private:
    bool fits(long long bytes) const noexcept { return room_ == UNBOUNDED || taken_ + bytes <= room_; }

    static void lockProcess() { ofProcess().mutex_.lock(); }
    static void unlockProcess() { ofProcess().mutex_.unlock(); }

    // The parses of the parent's other threads do not run in the child.
    static void forgetInChild()
    {
        ParseMemory& memory = ofProcess();
        memory.taken_ = 0;
        memory.parses_ = 0;
        memory.mutex_.unlock();
    }

    mutable std::mutex mutex_;
    long long room_ = UNBOUNDED;
    long long taken_ = 0;
    int parses_ = 0;
};

} // namespace orvex

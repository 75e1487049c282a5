#pragma once
// One parse's part of the memory that the parses running at once share (ParseMemory): the
// bytes it holds of its document, taken when it begins, and what libxml2 allocates for it,
// taken a mebibyte or more at a time as that grows (ParseBudget). All of it is given back
// when the parse ends; what the parse keeps then stays out of the room of the parses still
// running.

#include "orvex/xml/ParseMemory.h"

#include <algorithm>

namespace orvex {

class ParseShare {
public:
    explicit ParseShare(ParseMemory& memory = ParseMemory::ofProcess()) noexcept : memory_(memory) {}
    ~ParseShare() { end(); }
    ParseShare(const ParseShare&) = delete;
    ParseShare& operator=(const ParseShare&) = delete;

    // Begins the parse with `held` bytes of document (ParseMemory::begin); false where they
    // do not fit, which others() and room() then tell of.
    bool begin(long long room, long long held, bool& reckoned) noexcept
    {
        end();
        if (!memory_.begin(room, held, reckoned)) {
            noteRefusal();
            return false;
        }
        running_ = true;
        held_ = taken_ = held;
        return true;
    }

    // Whether libxml2's allocations for the parse may reach `allocated` bytes in all.
    bool covers(long long allocated) noexcept
    {
        const long long needed = allocated - (taken_ - held_);
        if (!running_ || needed <= 0)
            return true;
        long long step = std::max(needed, STEP);
        if (!memory_.take(step)) {
            step = needed;
            if (!memory_.take(step)) {
                noteRefusal();
                giveBackAllocations();
                return false;
            }
        }
        taken_ += step;
        return true;
    }

    // Gives back what the parse took, of which it keeps `kept` bytes; nothing once it has ended.
    void end(long long kept = 0) noexcept
    {
        if (running_)
            memory_.end(taken_, kept);
        running_ = false;
        held_ = taken_ = 0;
    }

    // At the last refusal: the room, and what the other parses running then had taken.
    long long room() const noexcept { return room_; }
    long long others() const noexcept { return others_; }

private:
    static constexpr long long STEP = 1LL << 20;

    // A refused parse allocates no more, and frees what it allocated as it stops: the others
    // may go on with its room.
    void giveBackAllocations() noexcept
    {
        memory_.give(taken_ - held_);
        taken_ = held_;
    }

    void noteRefusal() noexcept
    {
        room_ = memory_.room();
        others_ = std::max(memory_.taken() - taken_, 0LL);
    }

    ParseMemory& memory_;
    bool running_ = false;
    long long held_ = 0;
    long long taken_ = 0;
    long long room_ = ParseMemory::UNBOUNDED;
    long long others_ = 0;
};

} // namespace orvex

#pragma once
// A file changed in place through a rollback journal (RollbackJournal.h): changes are
// held in memory, and reads see them, until commit() writes the old bytes they replace to
// the journal, in one write, and then the changes to the file. Writes larger than
// kHeldLimit, and those that reach a room left unkept, go to the file at once, the journal
// written first. Nothing changes in the file before the journal's header, which holds the
// file's old length. Without a journal every change goes to the file at once.

#include "orvex/files/HeldWrites.h"
#include "orvex/files/ReadAhead.h"
#include "orvex/files/RollbackJournal.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

namespace orvex {

class JournaledFile {
public:
    // The largest write held in memory.
    static constexpr std::size_t kHeldLimit = std::size_t{1} << 16;

    // The file open as `file`; `journal`, an empty file that the caller made and keeps, or
    // -1 for none.
    JournaledFile(int file, int journal);

    // Why the file could not be asked; empty where it could.
    std::error_code error() const { return error_; }

    bool journaled() const { return journal_.has_value(); }

    // The file's length as changed so far.
    std::uint64_t length() const { return length_; }

    // The file's length when it was opened.
    std::uint64_t oldLength() const { return oldLength_; }

    // Keeps no old bytes of [start, end) (RollbackJournal::leaveUnkept).
    void leaveUnkept(std::uint64_t start, std::uint64_t end);

    // Reads up to `length` bytes from `offset` into `into`, as changed so far; `done` tells
    // how many (fewer past the file's end).
    std::error_code read(std::uint64_t offset, unsigned char* into, std::size_t length, std::size_t& done);

    std::error_code write(std::uint64_t offset, const unsigned char* data, std::size_t length);

    // Gives the file the length `length` (the changes held written first).
    std::error_code truncate(std::uint64_t length);

    // Writes the changes held: their old bytes to the journal first.
    std::error_code commit();

private:
    std::error_code keep(std::uint64_t start, std::uint64_t end);
    std::error_code oldBytes(std::uint64_t offset, unsigned char* into, std::size_t length);

    std::optional<RollbackJournal> journal_;
    HeldWrites held_;
    ReadAhead disk_; // the file's bytes on disk
    std::uint64_t length_ = 0;
    std::uint64_t oldLength_ = 0;
    std::error_code error_;
};

} // namespace orvex

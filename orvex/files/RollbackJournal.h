#pragma once
// A rollback journal of changes made in place to a file: before a range of the file
// changes, its old bytes are appended to the journal, so that changes cut short (by a
// failure or a kill) are undone by laying them back (JournalLayBack.h). Layout:
// JournalFormat.h.

#include <cstdint>
#include <map>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

namespace orvex {

class RollbackJournal {
public:
    // The first bytes of a range left unkept that laying back zeroes.
    static constexpr std::uint64_t kUnkeptHead = 4096;

    // Begins the journal open as `journal` (an empty file that the caller made and keeps)
    // of changes to the file open as `file`: the journal takes the file's owner, group,
    // mode and access ACL (where this process cannot give them, it stays its creator's,
    // readable by it alone), a flock lock held while it stays open, and its header: the
    // file's device, inode and length.
    RollbackJournal(int file, int journal);

    // Why the journal could not begin; empty where it did.
    std::error_code error() const { return error_; }

    // The file's length when the journal began.
    std::uint64_t oldLength() const { return oldLength_; }

    // Keeps no old bytes of [start, end) (an old content too large to copy): where a change
    // reaches it, the journal records that laying back zeroes its first kUnkeptHead bytes.
    void leaveUnkept(std::uint64_t start, std::uint64_t end);

    // Appends the old bytes of [start, end), as far as they lie within the old length and
    // are not kept yet, before the range changes.
    std::error_code keep(std::uint64_t start, std::uint64_t end);

private:
    std::error_code keepOld(std::uint64_t start, std::uint64_t end);
    std::error_code recordUnkept();
    std::error_code append(std::uint64_t offset, std::uint64_t length, bool oldBytes);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> missing(std::uint64_t start, std::uint64_t end) const;
    void markKept(std::uint64_t start, std::uint64_t end);

    int file_;
    int journal_;
    std::uint64_t oldLength_ = 0;
    std::map<std::uint64_t, std::uint64_t> kept_; // start: end, disjoint, not adjacent
    std::optional<std::pair<std::uint64_t, std::uint64_t>> unkept_;
    bool unkeptRecorded_ = false;
    std::vector<unsigned char> bytes_; // a record's old bytes, reused
    std::error_code error_;
};

} // namespace orvex

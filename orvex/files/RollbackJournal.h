#pragma once
// A rollback journal of changes made in place to a file: before a range of the file
// changes, its old bytes go to the journal, so that changes cut short (by a failure or a
// kill) are undone by laying them back (JournalLayBack.h). Layout: JournalFormat.h.

#include "orvex/files/JournalFormat.h"
#include "orvex/files/UninitializedBytes.h"

#include <sys/stat.h>

#include <cstdint>
#include <functional>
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

    // Reads the file's old bytes of [offset, offset + length) into `into`.
    using OldBytes = std::function<std::error_code(std::uint64_t offset, unsigned char* into, std::size_t length)>;

    // A journal, open as `journal` (an empty file that the caller made and keeps), of
    // changes to the file open as `file`, whose status (device, inode, length, owner, group
    // and mode) is `status`.
    RollbackJournal(int file, int journal, const struct stat& status);

    // Keeps no old bytes of [start, end) (an old content too large to copy): where a change
    // reaches it, the journal records that laying back zeroes its first kUnkeptHead bytes.
    void leaveUnkept(std::uint64_t start, std::uint64_t end) { unkept_.emplace(start, end); }

    // Whether [start, end) reaches the range left unkept.
    bool reachesUnkept(std::uint64_t start, std::uint64_t end) const {
        return unkept_ && start < unkept_->second && unkept_->first < end;
    }

    // Queues the old bytes of [start, end), as far as they lie within the old length and are
    // not kept yet, as read by `oldBytes`; they are kept once written (write(), which runs
    // meanwhile once kRecordLimit bytes are queued).
    std::error_code keep(std::uint64_t start, std::uint64_t end, const OldBytes& oldBytes);

    // Writes what is queued at the journal's end, in one write; the first write gives the
    // journal the file's owner, group and mode (and access ACL), or leaves it to its
    // creator alone where this process cannot give them, locks it (flock) while it stays
    // open, and puts the header first: nothing may change in the file before it. Once a
    // write failed, every later one fails so: nothing after a record cut short is laid back.
    std::error_code write();

private:
    std::error_code begin();
    std::error_code queueOld(std::uint64_t start, std::uint64_t end, const OldBytes& oldBytes);
    std::size_t openRecord(std::uint64_t dataLength);
    void closeRecord(std::size_t headAt, std::uint64_t offset, std::uint64_t length, journal::RecordKind kind);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> missing(std::uint64_t start, std::uint64_t end) const;
    void markKept(std::uint64_t start, std::uint64_t end);

    int file_;
    int journal_;
    struct stat status_;
    std::uint64_t oldLength_;
    bool begun_ = false;
    std::map<std::uint64_t, std::uint64_t> kept_; // start: end of the ranges kept or queued
    std::optional<std::pair<std::uint64_t, std::uint64_t>> unkept_;
    bool unkeptRecorded_ = false;
    UninitializedBytes queued_; // records not written yet
    std::uint64_t written_ = 0;         // the journal's length
    std::error_code failed_;            // the failure of a write
};

} // namespace orvex

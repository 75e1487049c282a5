/*
 * Builds a rollback journal of a file's old bytes. keep() finds the parts of a range not saved yet
 * and leaves out the unkept room, which it notes once in a Zeroed record. Each part goes into the
 * queue as checksummed OldBytes records placed behind room left for a header. On its first call,
 * write() runs begin(), which gives the journal the file's owner and permissions, takes an
 * exclusive flock and fills the header; the queue is then appended at written_. kept_ holds
 * disjoint saved ranges so no byte is journaled twice, and the first write failure is kept in
 * failed_.
 */
#include "orvex/files/RollbackJournal.h"

#include "orvex/files/ExtendedAttributes.h"
#include "orvex/files/JournalFormat.h"
#include "orvex/files/PosixAcl.h"
#include "orvex/files/PositionedIo.h"
#include "orvex/files/SystemError.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <string>

namespace orvex {

namespace {

// The journal takes the file's owner and group, then its access ACL (which sets the mode
// bits with it) or, where the file has none, loses the one its folder's default ACL gave it
// and takes the file's mode: its readers are the file's, and at no moment others. Where
// this process cannot give the owner or group, the journal stays its creator's, readable
// by it alone (as it was made). What the journal has already is not given again.
std::error_code givePermissions(int file, int journal, const struct stat& status) {
    std::optional<std::string> acl, inherited;
    struct stat own {};
    if (auto failure = readAttribute(file, kAccessAclAttribute, acl))
        return failure;
    if (::fstat(journal, &own) != 0)
        return lastError();
    // Returning here, even with no error on EPERM, skips the ACL and mode steps below, so the
    // journal keeps the mode it was made with.
    if ((own.st_uid != status.st_uid || own.st_gid != status.st_gid) &&
        ::fchown(journal, status.st_uid, status.st_gid) != 0)
        return errno == EPERM ? std::error_code() : lastError();
    if (acl)
        return ::fsetxattr(journal, kAccessAclAttribute, acl->data(), acl->size(), 0) == 0 ? std::error_code()
                                                                                           : lastError();
    if (auto failure = readAttribute(journal, kAccessAclAttribute, inherited))
        return failure;
    if (inherited && ::fremovexattr(journal, kAccessAclAttribute) != 0 && !attributeAbsent(errno))
        return lastError();
    // Only the read and write bits are copied, and the file type bits are dropped; e.g. mode 0755
    // gives 0644.
    return ::fchmod(journal, status.st_mode & 0666) == 0 ? std::error_code() : lastError();
}

} // namespace

RollbackJournal::RollbackJournal(int file, int journal, const struct stat& status)
    : file_(file), journal_(journal), status_(status), oldLength_(static_cast<std::uint64_t>(status.st_size)) {}

std::error_code RollbackJournal::keep(std::uint64_t start, std::uint64_t end, const OldBytes& oldBytes) {
    // Bytes at or past the old length held nothing before, so e.g. keep(90, 120) of a 100-byte
    // file keeps only [90, 100).
    end = std::min(end, oldLength_);
    if (start >= end)
        return {};
    for (const auto& [first, last] : missing(start, end)) {
        if (reachesUnkept(first, last)) {
            if (!unkeptRecorded_) {
                // The Zeroed record covers at most kUnkeptHead bytes from the room's start, cut at
                // the room's end and at the old length; it carries no data.
                const std::uint64_t zeroed =
                    std::min({kUnkeptHead, unkept_->second - unkept_->first, oldLength_ - unkept_->first});
                closeRecord(openRecord(0), unkept_->first, zeroed, journal::RecordKind::Zeroed);
                unkeptRecorded_ = true;
            }
            // The two calls clip the part to each side of the room; an empty side gives start >=
            // end, and queueOld queues nothing for it.
            if (auto failure = queueOld(first, std::min(last, unkept_->first), oldBytes))
                return failure;
            if (auto failure = queueOld(std::max(first, unkept_->second), last, oldBytes))
                return failure;
        } else if (auto failure = queueOld(first, last, oldBytes)) {
            return failure;
        }
        // The whole part is marked, the unkept stretch included, so that later calls skip it.
        markKept(first, last);
    }
    return {};
}

std::error_code RollbackJournal::queueOld(std::uint64_t start, std::uint64_t end, const OldBytes& oldBytes) {
    for (std::uint64_t at = start; at < end; at += journal::kRecordLimit) {
        const std::uint64_t length = std::min(journal::kRecordLimit, end - at);
        const std::size_t headAt = openRecord(length);
        // The old bytes are read straight into the queue between the record's head and its
        // checksum; on failure the half-built record is cut off again.
        if (auto failure = oldBytes(at, queued_.data() + headAt + journal::kRecordHeadLength, length)) {
            queued_.resize(headAt);
            return failure;
        }
        closeRecord(headAt, at, length, journal::RecordKind::OldBytes);
        if (queued_.size() >= journal::kRecordLimit) { // written at once: the queue stays small
            if (auto failure = write())
                return failure;
        }
    }
    return {};
}

std::size_t RollbackJournal::openRecord(std::uint64_t dataLength) {
    // Before begin() the first record must sit behind the header's room, because begin() writes
    // the header at the front of queued_.
    if (!begun_ && queued_.empty())
        queued_.resize(journal::kHeaderLength); // the header's room: begin() fills it
    const std::size_t headAt = queued_.size();
    queued_.resize(headAt + journal::kRecordHeadLength + dataLength + journal::kCheckLength);
    return headAt;
}

void RollbackJournal::closeRecord(std::size_t headAt, std::uint64_t offset, std::uint64_t length,
                                  journal::RecordKind kind) {
    unsigned char* head = queued_.data() + headAt;
    // A Zeroed record has no data, so its checksum follows the head at once, while its length
    // field still gives the size of the range.
    const std::size_t dataLength = kind == journal::RecordKind::OldBytes ? length : 0;
    journal::putLittleEndian(head, offset, 8);
    journal::putLittleEndian(head + 8, length, 8);
    head[16] = static_cast<unsigned char>(kind);
    // The CRC covers the head, with the offset at 0, the length at 8 and the kind at 16, followed
    // by the data.
    const std::uint32_t crc = journal::crc32(head, journal::kRecordHeadLength + dataLength);
    journal::putLittleEndian(head + journal::kRecordHeadLength + dataLength, crc, journal::kCheckLength);
}

std::error_code RollbackJournal::write() {
    // Once a write fails, every later call returns that same failure and writes nothing.
    if (failed_)
        return failed_;
    // The header is made only on the first write, so nothing reaches the journal before its
    // permissions and lock are set.
    if (!begun_) {
        if (auto failure = begin())
            return failure;
    }
    if (queued_.empty())
        return {};
    failed_ = writeAt(journal_, queued_.data(), queued_.size(), written_);
    written_ += queued_.size();
    queued_.clear();
    return failed_;
}

std::error_code RollbackJournal::begin() {
    if (auto failure = givePermissions(file_, journal_, status_))
        return failure;
    // Because of LOCK_NB, a journal already flocked through another open description makes begin()
    // fail at once instead of waiting.
    if (::flock(journal_, LOCK_EX | LOCK_NB) != 0)
        return lastError();
    // With nothing queued yet, the header's room is made here, so write() still writes a header
    // with no records.
    if (queued_.empty())
        queued_.resize(journal::kHeaderLength);
    unsigned char* header = queued_.data();
    std::memcpy(header, journal::kMagic.data(), journal::kMagic.size());
    // The magic comes first, then the device at 16, the inode at 24, the old length at 32 and a
    // CRC of the first 40 bytes at 40.
    journal::putLittleEndian(header + 16, static_cast<std::uint64_t>(status_.st_dev), 8);
    journal::putLittleEndian(header + 24, static_cast<std::uint64_t>(status_.st_ino), 8);
    journal::putLittleEndian(header + 32, oldLength_, 8);
    journal::putLittleEndian(header + 40, journal::crc32(header, 40), 4);
    begun_ = true;
    return {};
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> RollbackJournal::missing(std::uint64_t start,
                                                                              std::uint64_t end) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
    // E.g. with kept ranges [10, 20) and [30, 40), missing(0, 50) gives [0, 10), [20, 30) and [40,
    // 50).
    auto range = kept_.upper_bound(start);
    // The earlier range is taken only if it reaches past start; one ending exactly at start leaves
    // start missing.
    if (range != kept_.begin() && std::prev(range)->second > start)
        --range;
    for (; range != kept_.end() && range->first < end; ++range) {
        if (range->first > start)
            parts.emplace_back(start, range->first);
        start = std::max(start, range->second);
    }
    if (start < end)
        parts.emplace_back(start, end);
    return parts;
}

void RollbackJournal::markKept(std::uint64_t start, std::uint64_t end) {
    auto range = kept_.upper_bound(start);
    // Here a range ending exactly at start counts too, so ranges that touch are merged; e.g. [10,
    // 20) with markKept(20, 30) becomes [10, 30).
    if (range != kept_.begin() && std::prev(range)->second >= start)
        --range;
    // Every range starting at or before end overlaps or touches the new one and is folded into it
    // before it is put back.
    while (range != kept_.end() && range->first <= end) {
        start = std::min(start, range->first);
        end = std::max(end, range->second);
        range = kept_.erase(range);
    }
    kept_.emplace(start, end);
}

} // namespace orvex

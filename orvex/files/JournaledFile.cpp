/*
 * With a journal, small writes that reach no unkept range are held in memory, while other writes,
 * commit and a shortening truncate first have the journal keep the old bytes they change and write
 * itself out, and only then change the disk. Without one, writes go straight to disk. length_
 * counts held writes past the disk's end, and reads lay held bytes over what the disk returns.
 */
#include "orvex/files/JournaledFile.h"

#include "orvex/files/SystemError.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace orvex {

namespace {

// Whether [offset, offset + length) lies where a file offset reaches: EINVAL where it does not.
std::error_code addressable(std::uint64_t offset, std::uint64_t length) {
    constexpr auto kLast = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    return offset <= kLast && length <= kLast - offset ? std::error_code()
                                                        : std::error_code(EINVAL, std::generic_category());
}

} // namespace

JournaledFile::JournaledFile(int file, int journal) : disk_(file) {
    struct stat status {};
    if (::fstat(file, &status) != 0) {
        error_ = lastError();
        return;
    }
    length_ = oldLength_ = static_cast<std::uint64_t>(status.st_size);
    if (journal >= 0)
        journal_.emplace(file, journal, status);
}

void JournaledFile::leaveUnkept(std::uint64_t start, std::uint64_t end) {
    if (journal_)
        journal_->leaveUnkept(start, end);
}

std::error_code JournaledFile::read(std::uint64_t offset, unsigned char* into, std::size_t length,
                                    std::size_t& done) {
    done = 0;
    if (auto failure = addressable(offset, length))
        return failure;
    if (auto failure = disk_.read(offset, into, length, done))
        return failure;
    if (!held_.empty()) {
        const std::uint64_t reach = std::min<std::uint64_t>(offset + length, length_);
        // A write held at 120..130 over 100 bytes on disk: a read of 40 at 110 that the disk fills
        // none of becomes 20 bytes, zeros with the held bytes laid over.
        if (reach > offset + done) { // bytes held past the file's end on disk
            std::memset(into + done, 0, reach - offset - done);
            done = reach - offset;
        }
        held_.layOver(offset, into, done);
    }
    return {};
}

std::error_code JournaledFile::write(std::uint64_t offset, const unsigned char* data, std::size_t length) {
    if (length == 0)
        return {}; // as a plain write: the file keeps its length
    if (auto failure = addressable(offset, length))
        return failure;
    const std::uint64_t end = offset + length;
    length_ = std::max(length_, end);
    if (!journal_)
        return disk_.write(offset, data, length);
    // Larger writes, and those reaching a range left unkept, take the journal path at once.
    if (length <= kHeldLimit && !journal_->reachesUnkept(offset, end)) {
        held_.hold(offset, data, length);
        return {};
    }
    if (auto failure = keep(offset, end))
        return failure;
    // The journal is written before the disk changes, so the old bytes can be laid back.
    if (auto failure = journal_->write())
        return failure;
    // Held bytes here are older than this write; left held, they would be laid over reads and
    // written over it by commit.
    held_.forget(offset, end);
    return disk_.write(offset, data, length);
}

std::error_code JournaledFile::truncate(std::uint64_t length) {
    if (auto failure = addressable(0, length))
        return failure;
    if (length == length_)
        return {}; // as HDF5's own driver does
    // Held writes go out first, so none past a shorter end grows the file again later.
    if (auto failure = commit())
        return failure;
    // Only bytes below the opened length have old content; laying back cuts the file to that
    // length.
    if (journal_ && length < oldLength_) {
        if (auto failure = keep(length, oldLength_))
            return failure;
        if (auto failure = journal_->write())
            return failure;
    }
    if (auto failure = disk_.truncate(length))
        return failure;
    length_ = length;
    return {};
}

std::error_code JournaledFile::commit() {
    if (!journal_)
        return {};
    // Every held range is kept and the journal written once before any of them reaches disk.
    for (const auto& [offset, bytes] : held_.ranges())
        if (auto failure = keep(offset, offset + bytes.size()))
            return failure;
    if (auto failure = journal_->write())
        return failure;
    for (const auto& [offset, bytes] : held_.ranges())
        if (auto failure = disk_.write(offset, bytes.data(), bytes.size()))
            return failure;
    // Cleared only after every write succeeded, so a failed commit leaves them held.
    held_.clear();
    return {};
}

std::error_code JournaledFile::keep(std::uint64_t start, std::uint64_t end) {
    return journal_->keep(start, end, [this](std::uint64_t offset, unsigned char* into, std::size_t length) {
        return oldBytes(offset, into, length);
    });
}

// The file's old bytes: those on disk, where the journal keeps none yet (no change reached
// them), zeros past the file's end.
std::error_code JournaledFile::oldBytes(std::uint64_t offset, unsigned char* into, std::size_t length) {
    std::size_t done = 0;
    auto failure = disk_.read(offset, into, length, done);
    // Bytes the disk did not return lie past its end and count as zeros, filled even where the
    // read failed.
    std::memset(into + done, 0, length - done);
    return failure;
}

} // namespace orvex

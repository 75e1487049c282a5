#include "orvex/files/RollbackJournal.h"

#include "orvex/files/FilePermissions.h"
#include "orvex/files/JournalFormat.h"
#include "orvex/files/SystemError.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace orvex {

namespace {

// Writes the pieces whole at the journal's end, taking up after short writes.
std::error_code writeAll(int descriptor, iovec* pieces, int count) {
    while (count > 0) {
        const ssize_t written = ::writev(descriptor, pieces, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        auto left = static_cast<std::size_t>(written);
        while (count > 0 && left >= pieces->iov_len) {
            left -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
            pieces->iov_len -= left;
        }
    }
    return {};
}

// Reads `length` bytes from `offset`; zeros where the file ends before.
std::error_code readAll(int descriptor, unsigned char* into, std::size_t length, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t read = ::pread(descriptor, into + done, length - done, static_cast<off_t>(offset + done));
        if (read < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        if (read == 0)
            break;
        done += static_cast<std::size_t>(read);
    }
    std::memset(into + done, 0, length - done);
    return {};
}

// The journal takes the file's permissions, or stays its creator's alone.
std::error_code givePermissions(int file, int journal) {
    FilePermissions permissions;
    struct stat status {};
    std::error_code failure = FilePermissions::ofFile(file, permissions, status);
    if (!failure)
        failure = permissions.applyTo(journal);
    if (failure == errorOf(EPERM))
        return ::fchmod(journal, S_IRUSR | S_IWUSR) == 0 ? std::error_code() : lastError();
    return failure;
}

} // namespace

RollbackJournal::RollbackJournal(int file, int journal) : file_(file), journal_(journal) {
    struct stat status {};
    if (::fstat(file, &status) != 0) {
        error_ = lastError();
        return;
    }
    oldLength_ = static_cast<std::uint64_t>(status.st_size);
    if ((error_ = givePermissions(file, journal)))
        return;
    if (::flock(journal, LOCK_EX | LOCK_NB) != 0) {
        error_ = lastError();
        return;
    }
    unsigned char header[journal::kHeaderLength];
    std::memcpy(header, journal::kMagic.data(), journal::kMagic.size());
    journal::putLittleEndian(header + 16, static_cast<std::uint64_t>(status.st_dev), 8);
    journal::putLittleEndian(header + 24, static_cast<std::uint64_t>(status.st_ino), 8);
    journal::putLittleEndian(header + 32, oldLength_, 8);
    journal::putLittleEndian(header + 40, journal::crc32(header, 40), 4);
    iovec piece{header, sizeof header};
    error_ = writeAll(journal, &piece, 1);
}

void RollbackJournal::leaveUnkept(std::uint64_t start, std::uint64_t end) { unkept_.emplace(start, end); }

std::error_code RollbackJournal::keep(std::uint64_t start, std::uint64_t end) {
    end = std::min(end, oldLength_);
    if (start >= end)
        return {};
    for (const auto& [first, last] : missing(start, end)) {
        std::error_code failure;
        if (unkept_ && first < unkept_->second && unkept_->first < last) {
            failure = recordUnkept();
            if (!failure && first < unkept_->first)
                failure = keepOld(first, unkept_->first);
            if (!failure && unkept_->second < last)
                failure = keepOld(unkept_->second, last);
        } else {
            failure = keepOld(first, last);
        }
        if (failure)
            return failure;
        markKept(first, last);
    }
    return {};
}

std::error_code RollbackJournal::keepOld(std::uint64_t start, std::uint64_t end) {
    for (std::uint64_t at = start; at < end; at += journal::kRecordLimit) {
        const std::uint64_t length = std::min(journal::kRecordLimit, end - at);
        bytes_.resize(length);
        if (auto failure = readAll(file_, bytes_.data(), length, at))
            return failure;
        if (auto failure = append(at, length, true))
            return failure;
    }
    return {};
}

std::error_code RollbackJournal::recordUnkept() {
    if (unkeptRecorded_)
        return {};
    const std::uint64_t length = std::min(kUnkeptHead, unkept_->second - unkept_->first);
    if (auto failure = append(unkept_->first, length, false))
        return failure;
    unkeptRecorded_ = true;
    return {};
}

std::error_code RollbackJournal::append(std::uint64_t offset, std::uint64_t length, bool oldBytes) {
    unsigned char head[journal::kRecordHeadLength];
    journal::putLittleEndian(head, offset, 8);
    journal::putLittleEndian(head + 8, length, 8);
    head[16] = static_cast<unsigned char>(oldBytes ? journal::RecordKind::OldBytes : journal::RecordKind::Zeroed);
    std::uint32_t crc = journal::crc32(head, sizeof head);
    if (oldBytes)
        crc = journal::crc32(bytes_.data(), length, crc);
    unsigned char check[journal::kCheckLength];
    journal::putLittleEndian(check, crc, journal::kCheckLength);
    iovec pieces[3] = {{head, sizeof head}, {bytes_.data(), oldBytes ? length : 0}, {check, sizeof check}};
    return writeAll(journal_, pieces, 3);
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> RollbackJournal::missing(std::uint64_t start,
                                                                              std::uint64_t end) const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> parts;
    auto range = kept_.upper_bound(start);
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
    if (range != kept_.begin() && std::prev(range)->second >= start)
        --range;
    while (range != kept_.end() && range->first <= end) {
        start = std::min(start, range->first);
        end = std::max(end, range->second);
        range = kept_.erase(range);
    }
    kept_.emplace(start, end);
}

} // namespace orvex

#include "orvex/files/InPlaceCopy.h"

#include "orvex/files/SystemError.h"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace orvex {

namespace {

constexpr std::size_t kCopyChunk = 64 << 20;
constexpr std::size_t kZeroChunk = 64 << 10;
const char kZeros[kZeroChunk] = {};

// Copies the bytes of `content` from `offset` to `end` into `target` at the same places;
// the kernel copies them.
std::error_code copyRange(int content, int target, off_t offset, off_t end, const InterruptionCheck& interrupted) {
    if (::lseek(target, offset, SEEK_SET) < 0)
        return lastError();
    while (offset < end) {
        const ssize_t count =
            ::sendfile(target, content, &offset, static_cast<std::size_t>(std::min<off_t>(end - offset, kCopyChunk)));
        if (count == 0)
            return errorOf(EIO); // the content ended early
        if (count < 0 && errno != EINTR)
            return lastError();
        if (count < 0 && interrupted && interrupted())
            return errorOf(EINTR);
    }
    return {};
}

std::error_code writeZeros(int target, off_t from, off_t to, const InterruptionCheck& interrupted) {
    while (from < to) {
        const std::size_t length = static_cast<std::size_t>(std::min<off_t>(to - from, kZeroChunk));
        const ssize_t count = ::pwrite(target, kZeros, length, from);
        if (count < 0 && errno == EINTR) {
            if (interrupted && interrupted())
                return errorOf(EINTR);
            continue;
        }
        if (count <= 0)
            return count < 0 ? lastError() : errorOf(EIO);
        from += count;
    }
    return {};
}

bool punchHole(int target, off_t from, off_t to) {
    return ::fallocate(target, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, from, to - from) == 0;
}

std::error_code syncData(int target, WriteDurability durability) {
    return durability == WriteDurability::Synced && ::fdatasync(target) != 0 ? lastError() : std::error_code();
}

} // namespace

InPlaceCopy::InPlaceCopy(int content, int target, InterruptionCheck interrupted)
    : content_(content), target_(target), interrupted_(std::move(interrupted)) {}

std::error_code InPlaceCopy::run(WriteDurability durability) {
    struct stat content {}, target {};
    if (::fstat(content_, &content) != 0 || ::fstat(target_, &target) != 0)
        return lastError();
    oldLength_ = target.st_size;
    newLength_ = content.st_size;
    headLength_ = std::min(kHeadLength, newLength_);
    std::error_code error;
    if ((error = reserve()) || (error = copyPastTheEnd()) || (error = zeroHead())) {
        letGoOfTheRoom();
        return error;
    }
    error = copyOverTheOldBytes(durability);
    if (outOfSpace(error))
        return rewriteWhole(durability);
    if (error || (error = cut(durability)))
        return error;
    return writeHead();
}

// The holes that the file system reports within the old bytes to be written over; none
// where it cannot tell.
std::error_code InPlaceCopy::reserve() {
    const off_t end = std::min(oldLength_, newLength_);
    for (off_t at = 0; at < end;) {
        const off_t hole = ::lseek(target_, at, SEEK_HOLE);
        if (hole < 0 || hole >= end)
            return {};
        const off_t data = ::lseek(target_, hole, SEEK_DATA);
        at = data < 0 ? end : std::min(data, end); // ENXIO: a hole to the end
        if (const std::error_code error = fillHole(hole, at))
            return error;
    }
    return {};
}

// Zeros take the hole's room and leave the content as it is. Punching a hole where one is
// changes nothing and tells whether the file system can give the room back.
std::error_code InPlaceCopy::fillHole(off_t from, off_t to) {
    if (!punchHole(target_, from, to))
        return {};
    filledHoles_.emplace_back(from, to);
    return writeZeros(target_, from, to, interrupted_);
}

// Written, not reserved with fallocate, which may ask for room the file already holds (xfs)
// and leave the file marked as preallocated.
std::error_code InPlaceCopy::copyPastTheEnd() {
    if (newLength_ <= oldLength_)
        return {};
    const off_t zerosEnd = overwrittenEnd();
    if (const std::error_code error = writeZeros(target_, oldLength_, zerosEnd, interrupted_))
        return error;
    return copyRange(content_, target_, zerosEnd, newLength_, interrupted_);
}

// Past the head, the old bytes and, where the file grows, the first kHeadLength bytes past
// the old end: until the head is zero, the old content stands before zeros, never before
// new bytes that a reader could take for more of it (a data-set file's metadata trailer).
off_t InPlaceCopy::overwrittenEnd() const {
    return newLength_ > oldLength_ ? std::min(newLength_, oldLength_ + kHeadLength) : newLength_;
}

// A write within one page is whole or not at all, also where the process is killed.
std::error_code InPlaceCopy::zeroHead() { return writeZeros(target_, 0, std::min(headLength_, oldLength_), {}); }

std::error_code InPlaceCopy::copyOverTheOldBytes(WriteDurability durability) {
    if (const std::error_code error = syncData(target_, durability))
        return error;
    return copyRange(content_, target_, headLength_, overwrittenEnd(), {});
}

std::error_code InPlaceCopy::cut(WriteDurability durability) {
    if (newLength_ < oldLength_ && ::ftruncate(target_, newLength_) != 0)
        return lastError();
    return syncData(target_, durability);
}

std::error_code InPlaceCopy::writeHead() { return copyRange(content_, target_, 0, headLength_, {}); }

std::error_code InPlaceCopy::rewriteWhole(WriteDurability durability) {
    if (::ftruncate(target_, 0) != 0)
        return lastError();
    if (const std::error_code error = copyRange(content_, target_, headLength_, newLength_, {}))
        return error;
    if (const std::error_code error = syncData(target_, durability))
        return error;
    return writeHead();
}

void InPlaceCopy::letGoOfTheRoom() {
    if (newLength_ > oldLength_)
        (void)::ftruncate(target_, oldLength_);
    for (const auto& [from, to] : filledHoles_)
        (void)punchHole(target_, from, to);
}

} // namespace orvex

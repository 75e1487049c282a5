#include "orvex/files/FileChangeCheck.h"

#include "orvex/files/FileIdentity.h"
#include "orvex/files/Pause.h"
#include "orvex/files/SystemError.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace orvex {

namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t nanoseconds(const timespec& time) { return time.tv_sec * kSecond + time.tv_nsec; }

// The length of a tick of the coarse clock that stamps change times.
std::int64_t tickLength() {
    static const std::int64_t length = [] {
        timespec resolution {};
        return ::clock_getres(CLOCK_REALTIME_COARSE, &resolution) == 0 ? nanoseconds(resolution) : kSecond / 100;
    }();
    return length;
}

// The step of the file system's timestamps as far as a change time shows it: whole seconds
// (FAT keeps two), hundredths (exFAT), or no step beyond the clock's tick.
std::int64_t timestampStep(const timespec& changed) {
    if (changed.tv_nsec == 0)
        return 2 * kSecond;
    return changed.tv_nsec % (kSecond / 100) == 0 ? kSecond / 100 : 0;
}

// How long until a change of the file would give it another time than `stamp`: until the
// coarse clock has passed it by a tick. A stamp may lie ahead of that clock (it is the
// latest fine-grained time handed out, where file systems with multigrain timestamps are
// mounted), but not ahead of the time itself, unless the clock was set back: no wait then.
std::int64_t unsettledFor(const timespec& stamp) {
    timespec coarse {}, now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    ::clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t window = std::max(tickLength(), timestampStep(stamp));
    const std::int64_t changed = nanoseconds(stamp);
    if (changed > nanoseconds(now) || nanoseconds(coarse) - changed >= window)
        return 0;
    return std::max<std::int64_t>(changed + window - nanoseconds(now), kSecond / 10'000);
}

bool sameTime(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

} // namespace

std::error_code FileChangeCheck::begin(int descriptor, const InterruptionCheck& interrupted) {
    descriptor_ = descriptor;
    if (::fstat(descriptor, &status_) != 0)
        return lastError();
    if (!S_ISREG(status_.st_mode))
        return {};
    for (std::int64_t wait; (wait = unsettledFor(stamp())) > 0;) {
        if (!pauseFor(std::chrono::nanoseconds(wait), interrupted))
            return errorOf(EINTR);
        struct stat now {};
        if (::fstat(descriptor, &now) != 0)
            return lastError();
        if (!same(now))
            return errorOf(EAGAIN);
    }
    return {};
}

bool FileChangeCheck::unchanged() const {
    if (!S_ISREG(status_.st_mode))
        return true;
    struct stat now {};
    return ::fstat(descriptor_, &now) == 0 && same(now);
}

bool FileChangeCheck::same(const struct stat& now) const {
    return sameFile(now, status_) && now.st_size == status_.st_size && sameTime(now.st_mtim, status_.st_mtim) &&
           (scope_ == Scope::Content || sameTime(now.st_ctim, status_.st_ctim) || onlyLinksLost(now));
}

// Whether a moved change time can be told by a link the file lost, its mode and owner kept.
bool FileChangeCheck::onlyLinksLost(const struct stat& now) const {
    return now.st_nlink < status_.st_nlink && now.st_mode == status_.st_mode && now.st_uid == status_.st_uid &&
           now.st_gid == status_.st_gid;
}

// The time whose tick begin waits out: the one that a change within it would leave as it is.
const timespec& FileChangeCheck::stamp() const {
    return scope_ == Scope::Content ? status_.st_mtim : status_.st_ctim;
}

} // namespace orvex

/*
 * Buffers stream output in a fixed array and passes it to a file descriptor with write, looping
 * until every byte is out. overflow and sync empty the buffer through flush, while xsputn sends
 * pieces at least as large as the buffer straight to the descriptor after flushing what is held.
 * After an interrupted or partial write, the optional check decides whether to go on, and a
 * failure leaves its errno for error().
 */
#include "orvex/files/DescriptorStreamBuffer.h"

#include <unistd.h>

#include <cerrno>
#include <utility>

namespace orvex {

DescriptorStreamBuffer::DescriptorStreamBuffer(int descriptor, InterruptionCheck interrupted)
    : descriptor_(descriptor), interrupted_(std::move(interrupted)) {
    // The whole array becomes the put area; flush resets it the same way once its bytes are
    // written.
    setp(buffer_, buffer_ + sizeof buffer_);
}

int DescriptorStreamBuffer::overflow(int c) {
    if (!flush())
        return traits_type::eof();
    // An eof argument only asks for a flush, so nothing is stored.
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

int DescriptorStreamBuffer::sync() { return flush() ? 0 : -1; }

std::streamsize DescriptorStreamBuffer::xsputn(const char* data, std::streamsize count) {
    // Smaller pieces are copied into the buffer; a larger one would only fill it several times
    // over.
    if (count < static_cast<std::streamsize>(sizeof buffer_))
        return std::streambuf::xsputn(data, count);
    return writeDirectly(data, static_cast<std::size_t>(count)) ? count : 0;
}

bool DescriptorStreamBuffer::flush() {
    if (!writeAll(pbase(), static_cast<std::size_t>(pptr() - pbase())))
        return false;
    setp(buffer_, buffer_ + sizeof buffer_);
    return true;
}

// After an interrupted or short write, as a signal leaves them, the check decides.
bool DescriptorStreamBuffer::writeAll(const char* next, std::size_t count) {
    while (count > 0) {
        const ssize_t written = ::write(descriptor_, next, count);
        // Interrupted before writing anything: the same bytes are tried again unless the check
        // stops it.
        if (written < 0 && errno == EINTR) {
            if (!goesOn())
                return false;
            continue;
        }
        if (written <= 0) {
            // A write of nothing would repeat forever.
            error_ = written < 0 ? errno : EIO;
            return false;
        }
        next += written;
        count -= static_cast<std::size_t>(written);
        if (count > 0 && !goesOn())
            return false;
    }
    return true;
}

bool DescriptorStreamBuffer::goesOn() {
    if (interrupted_ && interrupted_()) {
        error_ = EINTR;
        return false;
    }
    return true;
}

} // namespace orvex

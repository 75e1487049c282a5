#pragma once
// Collects the messages that the library's logger writes on one thread while a capture
// lives, so that a caller can report why a call failed. Records still reach the appenders.
//
//   ThreadLogCapture capture;        // on the calling thread
//   if (!load(...)) report(capture.messages());

#include "orvex/core/Logging.h"

#include <cstddef>
#include <string>
#include <vector>

namespace orvex {

class ThreadLogCapture {
public:
    // The most messages one capture keeps; later ones are only counted.
    static constexpr std::size_t kMaxMessages = 16;

    // Starts capturing on the calling thread; the latest live capture of a thread
    // receives its records. It must be destroyed on the thread that made it.
    ThreadLogCapture();
    ~ThreadLogCapture();
    ThreadLogCapture(const ThreadLogCapture&) = delete;
    ThreadLogCapture& operator=(const ThreadLogCapture&) = delete;

    // The messages captured, in logging order, at most kMaxMessages.
    const std::vector<std::string>& messages() const { return messages_; }
    // How many messages arrived after kMaxMessages were kept.
    std::size_t dropped() const { return dropped_; }

    // Hands a record that the logger writes to the calling thread's capture, if any.
    static void offer(const plog::Record& record);

private:
    ThreadLogCapture* outer_;
    std::vector<std::string> messages_;
    std::size_t dropped_ = 0;
};

} // namespace orvex

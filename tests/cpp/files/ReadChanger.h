#pragma once
// Changes a file while this process reads it: fanotify holds each read of the file until the
// change for that read is made, so that the change falls between two reads for certain.

#include <fcntl.h>
#include <poll.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <thread>
#include <utility>

namespace orvex::testing {

class ReadChanger {
public:
    // Runs change(n) on a thread of its own before the n-th read of `path` (from 1) goes on.
    ReadChanger(const std::filesystem::path& path, std::function<void(int read)> change)
        : change_(std::move(change)) {
        group_ = ::fanotify_init(FAN_CLOEXEC | FAN_NONBLOCK | FAN_CLASS_CONTENT, O_RDONLY);
        if (group_ < 0 || ::fanotify_mark(group_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0 ||
            ::pipe2(stop_, O_CLOEXEC) != 0) {
            error_ = errno;
            return;
        }
        thread_ = std::thread([this] { answer(); });
    }
    ReadChanger(const ReadChanger&) = delete;
    ReadChanger& operator=(const ReadChanger&) = delete;
    ~ReadChanger() {
        if (thread_.joinable()) {
            ::close(stop_[1]);
            thread_.join();
            ::close(stop_[0]);
        }
        if (group_ >= 0)
            ::close(group_);
    }

    // 0 where the reads are watched; otherwise the errno of why not (no CAP_SYS_ADMIN).
    int error() const { return error_; }

private:
    void answer() {
        alignas(fanotify_event_metadata) char events[4096];
        pollfd waits[2] = {{group_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        int reads = 0;
        while ((::poll(waits, 2, -1) >= 0 || errno == EINTR) && waits[1].revents == 0) {
            ssize_t left = waits[0].revents != 0 ? ::read(group_, events, sizeof events) : 0;
            for (auto* event = reinterpret_cast<const fanotify_event_metadata*>(events); FAN_EVENT_OK(event, left);
                 event = FAN_EVENT_NEXT(event, left)) {
                change_(++reads);
                const fanotify_response allow {event->fd, FAN_ALLOW};
                (void)!::write(group_, &allow, sizeof allow);
                ::close(event->fd);
            }
        }
    }

    std::function<void(int)> change_;
    int group_ = -1;
    int stop_[2] = {-1, -1};
    int error_ = 0;
    std::thread thread_;
};

} // namespace orvex::testing

#include "orvex/files/FileChangeCheck.h"

#include "orvex/core/FileDescriptor.h"
#include "files/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

using namespace orvex;
using namespace orvex::testing;
namespace fs = std::filesystem;

namespace {

using Scope = FileChangeCheck::Scope;

std::int64_t nanoseconds(const timespec& time) { return time.tv_sec * 1'000'000'000LL + time.tv_nsec; }

std::int64_t coarseNow() {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return nanoseconds(now);
}

std::int64_t tick() {
    timespec resolution {};
    ::clock_getres(CLOCK_REALTIME_COARSE, &resolution);
    return nanoseconds(resolution);
}

struct WatchedFile {
    TemporaryDirectory directory;
    fs::path path = directory.path / "file.out";
    FileDescriptor file;

    WatchedFile() {
        std::ofstream(path) << "content";
        file.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    }
};

void overwrite(const fs::path& path) {
    const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_EQ(::pwrite(file.get(), "CONTENT", 7, 0), 7);
}

} // namespace

// A change time from the coarse clock, of a file written just now, changes only once the
// clock has ticked: begin waits until it has, so that a write right after it is seen.
TEST(FileChangeCheck, BeginWaitsOutTheTickOfTheLastChange) {
    for (int round = 0; round < 20; ++round) {
        WatchedFile watched;
        FileChangeCheck check;
        ASSERT_FALSE(check.begin(watched.file.get()));
        EXPECT_GE(coarseNow() - nanoseconds(check.status().st_ctim), tick());
        overwrite(watched.path);
        EXPECT_FALSE(check.unchanged());
    }
    // A modification time stamped by the coarse clock just now.
    WatchedFile watched;
    timespec coarse {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &coarse);
    const timespec times[2] = {{0, UTIME_OMIT}, coarse};
    ASSERT_EQ(::utimensat(AT_FDCWD, watched.path.c_str(), times, 0), 0);
    FileChangeCheck check(Scope::Content);
    ASSERT_FALSE(check.begin(watched.file.get()));
    EXPECT_GE(coarseNow() - nanoseconds(coarse), tick());
}

// What counts as a change in each scope.
TEST(FileChangeCheck, ChangesOfEachScope) {
    const struct {
        const char* what;
        std::function<void(const fs::path&)> change;
        bool openFile, content;
    } cases[] = {
        {"nothing", [](const fs::path&) {}, true, true},
        {"same size written", overwrite, false, false},
        {"appended", [](const fs::path& path) { std::ofstream(path, std::ios::app) << "more"; }, false, false},
        {"chmod", [](const fs::path& path) { fs::permissions(path, fs::perms::owner_read); }, false, true},
        {"second name", [](const fs::path& path) { fs::create_hard_link(path, path.string() + ".2"); }, false, true},
        {"replaced by rename",
         [](const fs::path& path) {
             std::ofstream(path.string() + ".new") << "other";
             fs::rename(path.string() + ".new", path);
         },
         true, true},
        {"removed", [](const fs::path& path) { fs::remove(path); }, true, true},
        {"removed and written",
         [](const fs::path& path) {
             std::ofstream(path, std::ios::app) << "more";
             fs::remove(path);
         },
         false, false},
        {"removed and chmod",
         [](const fs::path& path) {
             fs::permissions(path, fs::perms::owner_read);
             fs::remove(path);
         },
         false, true},
    };
    for (const auto& cs : cases) {
        for (const Scope scope : {Scope::OpenFile, Scope::Content}) {
            SCOPED_TRACE(cs.what);
            WatchedFile watched;
            FileChangeCheck check(scope);
            ASSERT_FALSE(check.begin(watched.file.get()));
            cs.change(watched.path);
            EXPECT_EQ(check.unchanged(), scope == Scope::OpenFile ? cs.openFile : cs.content);
        }
    }
}

// The open file is what is read: another file put at its name before begin does not count.
TEST(FileChangeCheck, AnotherFileAtTheNameBeforeBegin) {
    WatchedFile watched;
    fs::remove(watched.path);
    std::ofstream(watched.path) << "other";
    for (const Scope scope : {Scope::OpenFile, Scope::Content}) {
        FileChangeCheck check(scope);
        EXPECT_FALSE(check.begin(watched.file.get()));
        EXPECT_TRUE(check.unchanged());
    }
}

TEST(FileChangeCheck, AFileThatIsNotRegularIsTakenAsItIs) {
    TemporaryDirectory directory;
    const fs::path fifo = directory.path / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const FileDescriptor file(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    FileChangeCheck check;
    EXPECT_FALSE(check.begin(file.get()));
    fs::remove(fifo);
    EXPECT_TRUE(check.unchanged());
}

// Timestamps in whole seconds (FAT, ext4 with small inodes) stamp changes within the same
// second alike: begin waits the step out, and a signal that ends the wait asks whether to go on.
// The signal comes every 20 ms, so that one falls within the wait however late it begins.
TEST(FileChangeCheck, TheWaitForACoarseTimestampAsksWhenASignalEndsIt) {
    WatchedFile watched;
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const timespec times[2] = {{0, UTIME_OMIT}, {now.tv_sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, watched.path.c_str(), times, 0), 0);
    struct sigaction action {}, previous {};
    action.sa_handler = [](int) {};
    ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
    itimerval timer {};
    timer.it_value.tv_usec = timer.it_interval.tv_usec = 20'000;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    int asked = 0;
    FileChangeCheck check(Scope::Content);
    EXPECT_EQ(check.begin(watched.file.get(), [&] { return ++asked > 0; }),
              std::errc::interrupted);
    EXPECT_EQ(asked, 1);
    const itimerval stopped {};
    ::setitimer(ITIMER_REAL, &stopped, nullptr);
    ::sigaction(SIGALRM, &previous, nullptr);
}

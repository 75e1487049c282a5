/*
 * Tests writeFileReplacing, which hands a callback an output stream and puts the written text at
 * the target path only when the callback returns true. Each test starts from a fresh
 * TemporaryDirectory holding a target with "previous" and then checks the target's content, its
 * mode and the number of directory entries. A forked watcher process scans the directory during a
 * 64 MiB write and reports through its exit status whether any file beside the target had group or
 * other permission bits.
 */
#include "orvex/files/FileReplace.h"

#include "files/TestFiles.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>

using namespace orvex;
using orvex::testing::fileContent;
using orvex::testing::ScopedFileSizeLimit;
using orvex::testing::ScopedUmask;
using orvex::testing::TemporaryDirectory;
namespace fs = std::filesystem;

namespace {

// Used to show that no temporary file is left: 1 means only the target remains, 2 the target plus
// a symbolic link.
std::ptrdiff_t entryCount(const fs::path& directory) {
    return std::distance(fs::directory_iterator(directory), {});
}

// Masking with 07777 drops the file-type bits so the result compares directly with modes like
// 0600; a failed stat fails the test and yields 0.
mode_t modeOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Returns whether the stream is still good after the write, so a failure under a file size limit
// shows up as false.
bool writeText(std::ostream& file, const std::string& text) { return static_cast<bool>(file << text); }

// What a watcher process saw of the files beside the target while a write ran.
enum WatchResult { SawOnlyPrivateFiles = 0, SawAReadableFile = 1, SawNoTemporaryFile = 2 };

// Polls `directory` until `done` reaches its end, checking every entry other than
// `target` for permissions beyond its owner's; reports the first temporary file seen
// by writing a byte to `seen`. Runs in a child process, so it uses plain system calls.
int watchDirectory(const char* directory, const char* target, int seen, int done) {
    bool sawTemporary = false, sawReadable = false;
    pollfd end{done, POLLIN, 0};
    // With a zero timeout poll returns 0 while the parent keeps the write end of `done` open;
    // closing it reports a hang-up and ends the loop.
    while (::poll(&end, 1, 0) == 0) {
        DIR* listing = ::opendir(directory);
        if (!listing)
            return SawNoTemporaryFile;
        while (const dirent* entry = ::readdir(listing)) {
            if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0 ||
                std::strcmp(entry->d_name, target) == 0)
                continue;
            struct stat status {};
            if (::fstatat(::dirfd(listing), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0)
                continue; // renamed or removed meanwhile
            // 077 selects the group and other bits, so any of them set counts as readable by
            // others, even on a file seen after an earlier private one.
            sawReadable = sawReadable || (status.st_mode & 077) != 0;
            // The byte is written once, on the first entry seen, to wake the parent that waits
            // halfway through its write.
            if (!sawTemporary && ::write(seen, "x", 1) == 1)
                sawTemporary = true;
        }
        ::closedir(listing);
    }
    // A readable file outranks having seen a temporary file, so exit status 1 wins over 0.
    return sawReadable ? SawAReadableFile : sawTemporary ? SawOnlyPrivateFiles : SawNoTemporaryFile;
}

} // namespace

TEST(FileReplace, ReplacesOnlyWhenTheWriteSucceeds) {
    TemporaryDirectory directory;
    const std::filesystem::path path = directory.path / "file.txt";
    std::ofstream(path) << "previous";

    // The stream is still good, so the callback returns false and writeFileReplacing must report
    // failure and leave "previous" in place.
    EXPECT_FALSE(writeFileReplacing(path.string(), [](std::ostream& file) { return !(file << "partial"); }));
    EXPECT_EQ(fileContent(path), "previous");
    EXPECT_THROW(writeFileReplacing(path.string(),
                                    [](std::ostream& file) -> bool {
                                        file << "partial";
                                        throw std::runtime_error("stop");
                                    }),
                 std::runtime_error);
    EXPECT_EQ(fileContent(path), "previous");
    // One entry after both failures means the temporary file was removed on the return path and on
    // the exception path alike.
    EXPECT_EQ(entryCount(directory.path), 1);

    EXPECT_TRUE(writeFileReplacing(path.string(), [](std::ostream& file) { return static_cast<bool>(file << "new"); }));
    EXPECT_EQ(fileContent(path), "new");
    EXPECT_EQ(entryCount(directory.path), 1);
}

// However the write fails, the temporary file goes and the target stays as it was.
TEST(FileReplace, NoTemporaryFileIsLeftAfterAFailure) {
    // 1048576 bytes, well beyond the 65536-byte limit set inside the callback.
    const std::string large(1 << 20, 'x');
    struct Case {
        const char* name;
        std::function<bool(std::ostream&, const fs::path& target)> write;
        bool throws;
    } cases[] = {
        {"the callback fails", [](std::ostream& file, const fs::path&) { return !writeText(file, "partial"); },
         false},
        {"the callback throws",
         [](std::ostream& file, const fs::path&) -> bool {
             writeText(file, "partial");
             throw std::runtime_error("stop");
         },
         true},
        {"a write fails beyond the file size limit",
         [&large](std::ostream& file, const fs::path&) {
             ScopedFileSizeLimit limit(1 << 16);
             // flush pushes the buffered bytes to the file, so a write refused by the limit shows
             // on the stream before the callback returns.
             return writeText(file, large) && static_cast<bool>(file.flush());
         },
         false},
        {"the rename fails: a directory took the target's place",
         [](std::ostream& file, const fs::path& target) {
             // The callback still reports success; only the final rename onto a non-empty
             // directory can fail, and the single entry left is that directory.
             fs::remove(target);
             fs::create_directories(target / "inside");
             return writeText(file, "complete");
         },
         false},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        TemporaryDirectory directory;
        const fs::path target = directory.path / "file.txt";
        std::ofstream(target) << "previous";
        auto write = [&](std::ostream& file) { return cs.write(file, target); };
        if (cs.throws)
            EXPECT_THROW(writeFileReplacing(target.string(), write), std::runtime_error);
        else
            EXPECT_FALSE(writeFileReplacing(target.string(), write));
        EXPECT_EQ(entryCount(directory.path), 1);
        // In the directory case the target is no longer a regular file, so its content is checked
        // only when it is.
        if (fs::is_regular_file(target)) {
            EXPECT_EQ(fileContent(target), "previous");
        }
    }
}

// The replaced file keeps the target's mode, also through a symbolic link; a new file
// gets 0666 less the umask.
TEST(FileReplace, FinalMode) {
    struct Case {
        const char* name;
        int existingMode; // -1: no target yet
        mode_t umask;
        bool throughLink;
        mode_t expected;
    } cases[] = {
        {"private target", 0600, 022, false, 0600},
        {"group-readable target", 0640, 077, false, 0640},
        {"target readable by all", 0644, 077, false, 0644},
        {"executable target", 0755, 022, false, 0755},
        {"private target through a link", 0600, 022, true, 0600},
        {"new file, umask 022", -1, 022, false, 0644},
        {"new file, umask 027", -1, 027, false, 0640},
        {"new file, umask 077", -1, 077, false, 0600},
        {"new file, umask 0", -1, 0, false, 0666},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        TemporaryDirectory directory;
        const fs::path target = directory.path / "file.txt";
        if (cs.existingMode >= 0) {
            std::ofstream(target) << "previous";
            // The mode is set after creation because the stream creates the file with a mode that
            // depends on the current umask.
            fs::permissions(target, static_cast<fs::perms>(cs.existingMode));
        }
        const fs::path link = directory.path / "link.txt";
        if (cs.throughLink)
            fs::create_symlink(target, link);
        {
            // The umask holds only during the write; for a new file 0666 less the mask is
            // expected, e.g. 0666 with mask 027 gives 0640.
            ScopedUmask mask(cs.umask);
            ASSERT_TRUE(writeFileReplacing((cs.throughLink ? link : target).string(),
                                           [](std::ostream& file) { return writeText(file, "new"); }));
        }
        EXPECT_EQ(modeOf(target), cs.expected);
        EXPECT_EQ(fileContent(target), "new");
        EXPECT_EQ(fs::is_symlink(link), cs.throughLink);
        // Through a link the link itself stays and the file it points to is replaced, so two
        // entries remain.
        EXPECT_EQ(entryCount(directory.path), cs.throughLink ? 2 : 1);
    }
}

// Another process that watches the directory while a large write runs never finds a
// file beside a private target that others could read.
TEST(FileReplace, TemporaryFileIsPrivateWhileTheWriteRuns) {
    TemporaryDirectory directory;
    const fs::path target = directory.path / "private.out";
    std::ofstream(target) << "previous";
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    // With umask 022 a plainly created file would get 0644, so only a temporary file made private
    // lets the watcher report SawOnlyPrivateFiles.
    ScopedUmask mask(022);

    // `seen` carries the watcher's single report to the parent; closing the write end of `done`
    // tells the watcher to stop.
    int seen[2], done[2];
    ASSERT_EQ(::pipe(seen), 0);
    ASSERT_EQ(::pipe(done), 0);
    const pid_t watcher = ::fork();
    ASSERT_GE(watcher, 0);
    // The child closes the pipe ends it does not use and leaves with _exit so none of the test
    // process's exit handlers run in the copy.
    if (watcher == 0) {
        ::close(seen[0]);
        ::close(done[1]);
        ::_exit(watchDirectory(directory.path.c_str(), "private.out", seen[1], done[0]));
    }
    ::close(seen[1]);
    ::close(done[0]);

    // 64 blocks of 1 MiB make a write long enough for the watcher to scan the directory while it
    // runs.
    const std::string block(1 << 20, 'x');
    const int blocks = 64;
    const bool written = writeFileReplacing(target.string(), [&](std::ostream& file) {
        for (int i = 0; i < blocks; ++i) {
            file << block;
            if (i == blocks / 2) {
                // Halfway, the watcher must have seen the temporary file.
                file.flush();
                pollfd report{seen[0], POLLIN, 0};
                char byte;
                // Waits up to 20 seconds for the report; if none comes, the write goes on and the
                // exit status then tells what the watcher saw.
                if (::poll(&report, 1, 20000) == 1)
                    (void)::read(seen[0], &byte, 1);
            }
        }
        return static_cast<bool>(file);
    });
    ::close(done[1]);
    int status = 0;
    ASSERT_EQ(::waitpid(watcher, &status, 0), watcher);
    ::close(seen[0]);
    EXPECT_TRUE(written);
    ASSERT_TRUE(WIFEXITED(status));
    // SawOnlyPrivateFiles means the watcher saw a temporary file and found none readable by
    // others.
    EXPECT_EQ(WEXITSTATUS(status), SawOnlyPrivateFiles);
    EXPECT_EQ(modeOf(target), 0600u);
    EXPECT_EQ(fs::file_size(target), block.size() * blocks);
    EXPECT_EQ(entryCount(directory.path), 1);
}

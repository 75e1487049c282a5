#include "orvex/files/UnchangedRead.h"

#include "files/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

using namespace orvex;
using namespace orvex::testing;
namespace fs = std::filesystem;

namespace {

std::string contentOf(int descriptor, const struct stat& status) {
    std::string content(static_cast<std::size_t>(status.st_size), '\0');
    EXPECT_EQ(::pread(descriptor, content.data(), content.size(), 0), status.st_size);
    return content;
}

// A file of `text`, in a folder of its own.
struct TextFile {
    TemporaryDirectory directory;
    fs::path path = directory.path / "file.out";

    explicit TextFile(const std::string& text) { std::ofstream(path) << text; }
};

} // namespace

TEST(UnchangedRead, AnUnchangedFileIsReadOnce) {
    TextFile file("content");
    int runs = 0;
    std::string read;
    EXPECT_FALSE(readUnchanged(file.path.string(), [&](int descriptor, const struct stat& status) {
        ++runs;
        read = contentOf(descriptor, status);
    }));
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(read, "content");
}

// A write into the file during a read: the read runs again and gets what was written.
// Another file renamed over its name leaves the open file whole: the read counts, and gets
// what the file held when it was opened.
TEST(UnchangedRead, AReadThatAChangeOverlapsRunsAgainUnlessTheFileWasReplaced) {
    const struct {
        const char* what;
        bool rename;
        int runs;
        const char* read;
    } cases[] = {{"written into", false, 2, "other"}, {"replaced by rename", true, 1, "first"}};
    for (const auto& cs : cases) {
        SCOPED_TRACE(cs.what);
        TextFile file("first");
        int runs = 0;
        std::string read;
        EXPECT_FALSE(readUnchanged(file.path.string(), [&](int descriptor, const struct stat& status) {
            if (runs++ == 0) {
                const fs::path next = cs.rename ? file.directory.path / "next" : file.path;
                std::ofstream(next, std::ios::in | std::ios::out | (cs.rename ? std::ios::trunc : std::ios::openmode()))
                    << "other";
                if (cs.rename)
                    fs::rename(next, file.path);
            }
            read = contentOf(descriptor, status);
        }));
        EXPECT_EQ(runs, cs.runs);
        EXPECT_EQ(read, cs.read);
    }
}

TEST(UnchangedRead, AFileChangedDuringEveryReadIsGivenUp) {
    TextFile file("0");
    int runs = 0;
    EXPECT_EQ(readUnchanged(file.path.string(),
                            [&](int, const struct stat&) { std::ofstream(file.path) << ++runs; }),
              std::errc::resource_unavailable_try_again);
    EXPECT_EQ(runs, kUnchangedReadAttempts);
}

// An exception over a changed file is dropped with its read; over an unchanged one it
// reaches the caller.
TEST(UnchangedRead, ExceptionsOfTheReadThatCounts) {
    TextFile file("0");
    int runs = 0;
    EXPECT_THROW(readUnchanged(file.path.string(),
                               [&](int, const struct stat&) {
                                   if (runs++ == 0)
                                       std::ofstream(file.path) << "1";
                                   throw std::runtime_error("refused");
                               }),
                 std::runtime_error);
    EXPECT_EQ(runs, 2);
}

// Asked before the wait for the next run, the file no longer open.
TEST(UnchangedRead, InterruptedBeforeTheNextRun) {
    TextFile file("0");
    int runs = 0, asked = 0, descriptor = -1;
    EXPECT_EQ(readUnchanged(
                  file.path.string(),
                  [&](int opened, const struct stat&) {
                      descriptor = opened;
                      std::ofstream(file.path) << ++runs;
                  },
                  [&] {
                      EXPECT_EQ(::fcntl(descriptor, F_GETFD), -1);
                      return ++asked > 0;
                  }),
              std::errc::interrupted);
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(asked, 1);
}

TEST(UnchangedRead, WhatCannotBeOpenedIsNotRead) {
    TextFile file("content");
    int runs = 0;
    const auto read = [&](int, const struct stat&) { ++runs; };
    EXPECT_EQ(readUnchanged((file.directory.path / "missing").string(), read), std::errc::no_such_file_or_directory);
    EXPECT_EQ(readUnchanged((file.path / "below").string(), read), std::errc::not_a_directory);
    EXPECT_EQ(runs, 0);
}

// A FIFO is opened without waiting for a writer and read once, unchecked.
TEST(UnchangedRead, AFifoIsReadOnce) {
    TemporaryDirectory directory;
    const fs::path fifo = directory.path / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    int runs = 0;
    EXPECT_FALSE(readUnchanged(fifo.string(), [&](int, const struct stat& status) {
        ++runs;
        EXPECT_TRUE(S_ISFIFO(status.st_mode));
    }));
    EXPECT_EQ(runs, 1);
}

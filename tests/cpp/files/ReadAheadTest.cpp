#include "orvex/files/ReadAhead.h"

#include "orvex/core/FileDescriptor.h"
#include "files/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

using namespace orvex;
using namespace orvex::testing;

namespace {

constexpr std::uint64_t W = ReadAhead::kWindow;

// The file's bytes as a second descriptor reads them.
std::string onDisk(int file) {
    struct stat status {};
    EXPECT_EQ(::fstat(file, &status), 0);
    std::string bytes(static_cast<std::size_t>(status.st_size), '\0');
    EXPECT_EQ(::pread(file, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
}

std::string readThrough(ReadAhead& ahead, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t done = 0;
    EXPECT_FALSE(ahead.read(offset, reinterpret_cast<unsigned char*>(bytes.data()), length, done));
    bytes.resize(done);
    return bytes;
}

struct Opened {
    TemporaryDirectory folder;
    FileDescriptor file;
    explicit Opened(std::size_t length) {
        file = FileDescriptor(::open((folder.path / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        std::string bytes(length, '\0');
        for (std::size_t n = 0; n < length; ++n)
            bytes[n] = static_cast<char>(n * 7 + 3);
        EXPECT_EQ(::pwrite(file.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(length));
    }
};

} // namespace

TEST(ReadAhead, ReadsGiveTheFileAsItIsThroughWritesAndCuts) {
    // A seeded run of reads, writes and cuts near each other and across window edges: every
    // read gives what a plain read of the file gives at that moment.
    Opened opened(3 * W + 123);
    const int file = opened.file.get();
    ReadAhead ahead(file);
    std::mt19937_64 random(7);
    for (int step = 0; step < 3000; ++step) {
        const std::uint64_t length = onDisk(file).size();
        const std::uint64_t offset = random() % (length + W / 2);
        const std::size_t size = random() % 4 == 0 ? W + random() % W : random() % 700;
        switch (random() % 6) {
        case 0: {
            const std::string bytes(size, static_cast<char>('a' + step % 26));
            ASSERT_FALSE(ahead.write(offset, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
            break;
        }
        case 1:
            if (random() % 8 == 0) {
                ASSERT_FALSE(ahead.truncate(std::max<std::uint64_t>(W / 4, offset)));
            }
            break;
        default: {
            const std::string disk = onDisk(file);
            const std::string expected = offset < disk.size() ? disk.substr(offset, size) : std::string();
            ASSERT_TRUE(readThrough(ahead, offset, size) == expected) << "step " << step << " at " << offset;
        }
        }
    }
}

TEST(ReadAhead, SmallReadsNearByAreServedFromOneWindow) {
    Opened opened(W / 2);
    ReadAhead ahead(opened.file.get());
    EXPECT_EQ(readThrough(ahead, 0, 8).size(), 8u);
    // The window holds the file to its end: what a second descriptor changes behind the
    // reader's back is not seen (the file's writer holds it locked, so none does).
    EXPECT_EQ(::pwrite(opened.file.get(), "zz", 2, 100), 2);
    EXPECT_NE(readThrough(ahead, 100, 2), "zz");
    EXPECT_EQ(readThrough(ahead, W / 2 - 4, 10).size(), 4u); // fewer at the end
}

TEST(ReadAhead, AFileGrownThroughItIsReadToItsNewEnd) {
    Opened opened(100);
    ReadAhead ahead(opened.file.get());
    EXPECT_EQ(readThrough(ahead, 0, 200).size(), 100u);
    const std::string tail(50, 't');
    ASSERT_FALSE(ahead.write(100, reinterpret_cast<const unsigned char*>(tail.data()), tail.size()));
    EXPECT_EQ(readThrough(ahead, 90, 100).size(), 60u);
    EXPECT_EQ(readThrough(ahead, 100, 50), tail);
    ASSERT_FALSE(ahead.truncate(120));
    EXPECT_EQ(readThrough(ahead, 100, 50), tail.substr(0, 20));
}

#include "orvex/files/InPlaceCopy.h"

#include "orvex/core/FileDescriptor.h"
#include "files/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace orvex;
using namespace orvex::testing;
namespace fs = std::filesystem;

namespace {

constexpr off_t kHead = InPlaceCopy::kHeadLength;

// `length` bytes that differ from those of another `seed`.
std::string bytesOf(std::size_t length, char seed) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(seed + i % 251);
    return bytes;
}

// A file holding `data`, then a hole of `hole` bytes, then `data` again.
fs::path makeFile(const fs::path& path, const std::string& data, off_t hole = 0) {
    {
        std::ofstream(path, std::ios::binary) << data;
    }
    if (hole) {
        const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
        EXPECT_EQ(::pwrite(file.get(), data.data(), data.size(), static_cast<off_t>(data.size()) + hole),
                  static_cast<ssize_t>(data.size()));
    }
    return path;
}

std::error_code copyInto(const fs::path& content, const fs::path& target) {
    const FileDescriptor source(::open(content.c_str(), O_RDONLY | O_CLOEXEC));
    const FileDescriptor file(::open(target.c_str(), O_WRONLY | O_CLOEXEC));
    return InPlaceCopy(source.get(), file.get(), {}).run(WriteDurability::Cached);
}

blkcnt_t blocksOf(const fs::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    return status.st_blocks;
}

} // namespace

// Lengths about the head's end, shorter and longer than the file, over a file with a hole:
// the file holds the content exactly.
TEST(InPlaceCopy, CopiesAnyLengthOverAnyFile) {
    const std::size_t lengths[] = {0, 1, kHead - 1, kHead, kHead + 1, 100000};
    for (const std::size_t oldLength : lengths) {
        for (const off_t hole : {off_t{0}, off_t{1} << 20}) {
            for (const std::size_t newLength : lengths) {
                SCOPED_TRACE(std::to_string(newLength) + " bytes over " + std::to_string(oldLength) +
                             " bytes with a hole of " + std::to_string(hole));
                TemporaryDirectory directory;
                const std::string content = bytesOf(newLength, 'n');
                const fs::path target = makeFile(directory.path / "target", bytesOf(oldLength, 'o'), hole);
                EXPECT_FALSE(copyInto(makeFile(directory.path / "content", content), target));
                EXPECT_EQ(fileContent(target), content);
            }
        }
    }
}

// The part past the end cannot be written (the file-size limit): the file keeps its content
// and gives back the room taken in its hole and past its end.
TEST(InPlaceCopy, AFailedCopyPastTheEndLeavesTheFileAsItWas) {
    TemporaryDirectory directory;
    const fs::path content = makeFile(directory.path / "content", bytesOf(3 << 20, 'n'));
    const fs::path target = makeFile(directory.path / "target", bytesOf(256 << 10, 'o'), 1 << 20);
    const std::string old = fileContent(target);
    const blkcnt_t blocks = blocksOf(target);
    {
        const ScopedFileSizeLimit limit(2 << 20);
        EXPECT_EQ(copyInto(content, target), std::error_code(EFBIG, std::generic_category()));
    }
    EXPECT_EQ(fileContent(target), old);
    EXPECT_EQ(blocksOf(target), blocks);
}

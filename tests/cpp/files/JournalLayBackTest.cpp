#include "orvex/files/JournalLayBack.h"

#include "orvex/files/JournalFormat.h"
#include "files/JournalFixtures.h"
#include "files/KilledChild.h"
#include "files/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using namespace orvex;
using namespace orvex::testing;

namespace {

constexpr std::uint64_t L = 6000;

// A scene whose file was changed through its journal: records of old bytes before and after
// a Zeroed one, and of a cut.
struct ChangedScene : JournaledScene {
    std::string old = bytesOf(L, 'o'), changed, journalBytes;

    ChangedScene() : JournaledScene(bytesOf(L, 'o')) {
        EXPECT_FALSE(applyAll(*this, {leftUnkept(1000, 5800), written(100, 10, 'a'), committed(),
                                      written(2000, 10, 'b'), written(5900, 30, 'c'), written(L + 10, 5, 'd'),
                                      committed(), cutTo(50), written(20, 5, 'e'), committed()}));
        changed = content();
        journalBytes = journalContent();
    }

    // Lays back `bytes` as its journal over the changed file.
    std::error_code layBackOver(const std::string& bytes, bool& laidBack) {
        renewJournal();
        holdContent(journal.get(), bytes);
        holdContent(file.get(), changed);
        return layBack(journal.get(), file.get(), laidBack);
    }

    // What the journal's first `cut` bytes lay back.
    std::string laidBackBy(std::size_t cut) const { return laidBackOver(changed, old, journalBytes, cut); }
};

// The journal with its header changed by `edit`, its check made anew.
std::string withHeader(std::string journal, const std::function<void(unsigned char*)>& edit) {
    auto* header = reinterpret_cast<unsigned char*>(journal.data());
    edit(header);
    journal::putLittleEndian(header + 40, journal::crc32(header, 40), journal::kCheckLength);
    return journal;
}

// A record as the journal's layout has it, its check right.
std::string recordOf(std::uint64_t offset, std::uint64_t length, std::uint8_t kind, const std::string& bytes = "") {
    std::string record(journal::kRecordHeadLength, '\0');
    auto* head = reinterpret_cast<unsigned char*>(record.data());
    journal::putLittleEndian(head, offset, 8);
    journal::putLittleEndian(head + 8, length, 8);
    head[16] = kind;
    record += bytes;
    unsigned char check[journal::kCheckLength];
    journal::putLittleEndian(check, journal::crc32(record.data(), record.size()), journal::kCheckLength);
    return record.append(reinterpret_cast<char*>(check), sizeof check);
}

constexpr std::uint8_t kOldBytes = static_cast<std::uint8_t>(journal::RecordKind::OldBytes);
constexpr std::uint8_t kZeroed = static_cast<std::uint8_t>(journal::RecordKind::Zeroed);

} // namespace

TEST(JournalLayBack, AWholeJournalLaysBackEachRecordAndTheOldLength) {
    ChangedScene scene;
    ASSERT_GE(recordsOf(scene.journalBytes).size(), 5u);
    bool laidBack = false;
    ASSERT_FALSE(scene.layBackOver(scene.journalBytes, laidBack));
    EXPECT_TRUE(laidBack);
    EXPECT_EQ(scene.content().size(), L);
    EXPECT_TRUE(sameBytes(scene.content(), scene.laidBackBy(scene.journalBytes.size())));
}

// Any one byte of the journal damaged: in the header, nothing is laid back; in a record, the
// records before it are, and the file has its old length.
TEST(JournalLayBack, ADamagedByteStopsTheLayBackAtItsRecord) {
    ChangedScene scene;
    for (std::size_t at = 0; at < scene.journalBytes.size(); ++at) {
        std::string damaged = scene.journalBytes;
        damaged[at] = static_cast<char>(damaged[at] ^ (1 << at % 8));
        bool laidBack = true;
        ASSERT_FALSE(scene.layBackOver(damaged, laidBack));
        ASSERT_EQ(laidBack, at >= journal::kHeaderLength) << "damaged at " << at;
        ASSERT_TRUE(sameBytes(scene.content(), scene.laidBackBy(at))) << "damaged at " << at;
    }
}

// A journal that is not this file's, or no journal at all, changes nothing.
TEST(JournalLayBack, AJournalOfAnotherFileChangesNothing) {
    ChangedScene scene;
    struct stat status {};
    ASSERT_EQ(::fstat(scene.file.get(), &status), 0);
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"another device", withHeader(scene.journalBytes, [&](unsigned char* header) {
             journal::putLittleEndian(header + 16, status.st_dev + 1, 8);
         })},
        {"another inode", withHeader(scene.journalBytes, [&](unsigned char* header) {
             journal::putLittleEndian(header + 24, status.st_ino + 1, 8);
         })},
        {"another magic", withHeader(scene.journalBytes, [](unsigned char* header) { header[1] = 'Z'; })},
        {"empty", ""},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        bool laidBack = true;
        ASSERT_FALSE(scene.layBackOver(bytes, laidBack));
        EXPECT_FALSE(laidBack);
        EXPECT_TRUE(sameBytes(scene.content(), scene.changed));
    }

    ChangedScene other; // the same changes to another file
    bool laidBack = true;
    ASSERT_FALSE(scene.layBackOver(other.journalBytes, laidBack));
    EXPECT_FALSE(laidBack);
    EXPECT_TRUE(sameBytes(scene.content(), scene.changed));
}

// A file made after the journal, which took the inode of the journal's file once that was
// removed: the journal is not its own, whatever its header names.
TEST(JournalLayBack, AFileMadeAfterTheJournalIsAnotherFile) {
    ChangedScene scene;
    scene.renewJournal();
    struct statx journalBorn {};
    ASSERT_EQ(::statx(scene.journal.get(), "", AT_EMPTY_PATH, STATX_BTIME, &journalBorn), 0);
    if (!(journalBorn.stx_mask & STATX_BTIME))
        GTEST_SKIP() << "no birth times on this file system";
    const std::filesystem::path later = scene.directory.path / "later.h5";
    FileDescriptor file;
    struct statx born {};
    do { // made again until the clock of births has moved on
        std::filesystem::remove(later);
        file.reset(::open(later.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        ASSERT_EQ(::statx(file.get(), "", AT_EMPTY_PATH, STATX_BTIME, &born), 0);
    } while (born.stx_btime.tv_sec == journalBorn.stx_btime.tv_sec &&
             born.stx_btime.tv_nsec == journalBorn.stx_btime.tv_nsec);
    holdContent(file.get(), scene.changed);
    struct stat status {};
    ASSERT_EQ(::fstat(file.get(), &status), 0);
    holdContent(scene.journal.get(), withHeader(scene.journalBytes, [&](unsigned char* header) {
                    journal::putLittleEndian(header + 16, status.st_dev, 8);
                    journal::putLittleEndian(header + 24, status.st_ino, 8);
                }));
    bool laidBack = true;
    ASSERT_FALSE(layBack(scene.journal.get(), file.get(), laidBack));
    EXPECT_FALSE(laidBack);
    EXPECT_TRUE(sameBytes(contentOf(file.get()), scene.changed));
}

// A record whose check holds but which lays back what no journal of the file holds stops the
// lay back there: the record before it is laid back, the one after it is not.
TEST(JournalLayBack, ARecordOutsideTheOldFileStopsTheLayBack) {
    const struct {
        const char* what;
        std::uint64_t oldLength;
        std::string record;
    } cases[] = {
        {"reaching past the old length", L, recordOf(L - 5, 10, kOldBytes, std::string(10, 'z'))},
        {"starting past the old length", L, recordOf(L + 1, 0, kZeroed)},
        {"zeroing past the old length", L, recordOf(L - 5, 10, kZeroed)},
        {"of no known kind", L, recordOf(30, 10, 2, std::string(10, 'z'))},
        {"longer than any record", journal::kRecordLimit + 2, recordOf(0, journal::kRecordLimit + 1, kZeroed)},
    };
    for (const auto& [what, oldLength, bad] : cases) {
        SCOPED_TRACE(what);
        const std::string changed = bytesOf(L + 100, 'x');
        JournaledScene scene(changed);
        struct stat status {};
        ASSERT_EQ(::fstat(scene.file.get(), &status), 0);
        std::string bytes = withHeader(std::string(journal::kHeaderLength, '\0'), [&](unsigned char* header) {
            std::copy(journal::kMagic.begin(), journal::kMagic.end(), header);
            journal::putLittleEndian(header + 16, status.st_dev, 8);
            journal::putLittleEndian(header + 24, status.st_ino, 8);
            journal::putLittleEndian(header + 32, oldLength, 8);
        });
        bytes += recordOf(0, 10, kOldBytes, "0123456789") + bad + recordOf(20, 10, kOldBytes, "abcdefghij");
        holdContent(scene.journal.get(), bytes);

        bool laidBack = false;
        ASSERT_FALSE(layBack(scene.journal.get(), scene.file.get(), laidBack));
        EXPECT_TRUE(laidBack);
        std::string expected = changed;
        expected.resize(oldLength, '\0');
        expected.replace(0, 10, "0123456789");
        EXPECT_TRUE(sameBytes(scene.content(), expected));
    }
}

// A lay back killed before its n-th write to the file, for every n, then laid back again:
// the file is as one lay back leaves it.
TEST(JournalLayBack, ALayBackKilledAtAnyWriteIsDoneAgain) {
    ChangedScene scene;
    const std::string whole = scene.laidBackBy(scene.journalBytes.size());
    for (int n = 1;; ++n) {
        SCOPED_TRACE("killed before write " + std::to_string(n));
        holdContent(scene.file.get(), scene.changed);
        const ChildEnd end = runKilledBeforeWrite(n, {scene.file.get()}, [&] {
            bool laidBack = false;
            return !layBack(scene.journal.get(), scene.file.get(), laidBack) && laidBack;
        });
        if (end == ChildEnd::Untraceable)
            GTEST_SKIP() << "no process may be traced here";
        ASSERT_NE(end, ChildEnd::Failed);
        bool laidBack = false;
        ASSERT_FALSE(layBack(scene.journal.get(), scene.file.get(), laidBack));
        EXPECT_TRUE(laidBack);
        ASSERT_TRUE(sameBytes(scene.content(), whole));
        if (end == ChildEnd::Finished) {
            EXPECT_GT(n, 5);
            break;
        }
    }
}

// A file that may not be written: the failure is reported, and nothing is said laid back.
TEST(JournalLayBack, AFileThatCannotBeWrittenIsReported) {
    ChangedScene scene;
    const FileDescriptor readOnly(::open(scene.path.c_str(), O_RDONLY | O_CLOEXEC));
    bool laidBack = true;
    EXPECT_EQ(layBack(scene.journal.get(), readOnly.get(), laidBack),
              std::error_code(EBADF, std::generic_category()));
    EXPECT_FALSE(laidBack);
    EXPECT_TRUE(sameBytes(scene.content(), scene.changed));
}

TEST(JournalLayBack, AFileOfAnotherKindUnderAJournalsNameIsNoJournal) {
    const std::string magic(journal::kMagic);
    const struct {
        std::string content;
        bool journalLike;
    } cases[] = {
        {"", true},
        {magic.substr(0, 5), true},
        {magic, true},
        {magic + "anything after the magic", true},
        {"a user's notes", false},
        {magic.substr(0, 5) + "x", false},
    };
    TemporaryDirectory folder;
    for (const auto& [content, journalLike] : cases) {
        const auto path = folder.path / "e.h5.zelpy-journal";
        const int file = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(file, 0);
        ASSERT_EQ(::write(file, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        bool found = !journalLike;
        EXPECT_FALSE(beginsAsJournal(file, found));
        EXPECT_EQ(found, journalLike) << content;
        ::close(file);
    }
}

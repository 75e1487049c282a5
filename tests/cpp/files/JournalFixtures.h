#pragma once
// Changes made to a file through a journaled file, the plain writes they stand for, and
// what laying back its journal, whole or cut short, gives.

#include "orvex/core/FileDescriptor.h"
#include "orvex/files/JournalFormat.h"
#include "orvex/files/JournaledFile.h"
#include "files/TestFiles.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace orvex::testing {

// `length` bytes, which differ from those of another `seed`.
inline std::string bytesOf(std::size_t length, char seed) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i)
        bytes[i] = static_cast<char>(seed + i % 251);
    return bytes;
}

struct Change {
    enum Kind { Write, Cut, Commit, Unkept, Read } kind;
    std::uint64_t start = 0; // Write, Unkept, Read
    std::uint64_t end = 0;   // Write, Unkept, Read; Cut: the new length
    char seed = 0;           // Write
};

inline Change written(std::uint64_t offset, std::uint64_t length, char seed) {
    return {Change::Write, offset, offset + length, seed};
}
inline Change cutTo(std::uint64_t length) { return {Change::Cut, 0, length}; }
inline Change committed() { return {Change::Commit}; }
inline Change leftUnkept(std::uint64_t start, std::uint64_t end) { return {Change::Unkept, start, end}; }
inline Change readOf(std::uint64_t offset, std::uint64_t length) { return {Change::Read, offset, offset + length}; }

// The bytes read through `file` from `offset`, up to `length`.
inline std::string readThrough(JournaledFile& file, std::uint64_t offset, std::size_t length) {
    std::string bytes(length, '\0');
    std::size_t done = 0;
    EXPECT_FALSE(file.read(offset, reinterpret_cast<unsigned char*>(bytes.data()), length, done));
    bytes.resize(done);
    return bytes;
}

inline std::error_code apply(JournaledFile& file, const Change& change) {
    switch (change.kind) {
    case Change::Read:
        readThrough(file, change.start, change.end - change.start);
        break;
    case Change::Write: {
        const std::string bytes = bytesOf(change.end - change.start, change.seed);
        return file.write(change.start, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    }
    case Change::Cut:
        return file.truncate(change.end);
    case Change::Commit:
        return file.commit();
    case Change::Unkept:
        file.leaveUnkept(change.start, change.end);
    }
    return {};
}

// The change made as plain writes (pwrite, ftruncate) to a file holding `bytes`; a read changes nothing.
inline void applyPlainly(std::string& bytes, const Change& change) {
    if (change.kind == Change::Cut)
        bytes.resize(change.end, '\0');
    if (change.kind != Change::Write || change.start == change.end)
        return;
    if (bytes.size() < change.end)
        bytes.resize(change.end, '\0');
    bytes.replace(change.start, change.end - change.start, bytesOf(change.end - change.start, change.seed));
}

// Whether two files' bytes are the same; where not, their lengths and the first difference.
inline ::testing::AssertionResult sameBytes(const std::string& actual, const std::string& expected) {
    const auto difference = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end());
    if (difference.first == actual.end() && difference.second == expected.end())
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << actual.size() << " bytes where " << expected.size()
                                         << " were expected, the first different at "
                                         << (difference.first - actual.begin());
}

// Gives the file open as `descriptor` the bytes `content`, its inode kept.
inline void holdContent(int descriptor, const std::string& content) {
    ASSERT_EQ(::pwrite(descriptor, content.data(), content.size(), 0), static_cast<ssize_t>(content.size()));
    ASSERT_EQ(::ftruncate(descriptor, static_cast<off_t>(content.size())), 0);
}

// The bytes of the file open as `descriptor`.
inline std::string contentOf(int descriptor) {
    struct stat status {};
    EXPECT_EQ(::fstat(descriptor, &status), 0);
    std::string content(static_cast<std::size_t>(status.st_size), '\0');
    EXPECT_EQ(::pread(descriptor, content.data(), content.size(), 0), status.st_size);
    return content;
}

// A file holding `old` and an empty journal beside it, both open for reading and writing;
// the file in memory (memfd) for a test that lays back thousands of times.
struct JournaledScene {
    enum Backing { OnDisk, InMemory };

    TemporaryDirectory directory;
    std::filesystem::path path = directory.path / "file.h5";
    std::filesystem::path journalPath = directory.path / "file.h5.journal";
    FileDescriptor file, journal;

    explicit JournaledScene(const std::string& old, Backing backing = OnDisk)
        : file(backing == InMemory ? ::memfd_create("file.h5", MFD_CLOEXEC)
                                   : ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
        holdContent(file.get(), old);
        renewJournal();
    }

    // The file holds `content` again, and the journal is a new, empty one.
    void reset(const std::string& content) {
        holdContent(file.get(), content);
        renewJournal();
    }

    void renewJournal() {
        journal.reset();
        std::filesystem::remove(journalPath);
        journal.reset(::open(journalPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    }

    std::string content() const { return contentOf(file.get()); }
    std::string journalContent() const { return contentOf(journal.get()); }
};

// Makes `changes` through a journaled file of the scene.
inline std::error_code applyAll(JournaledScene& scene, const std::vector<Change>& changes) {
    JournaledFile file(scene.file.get(), scene.journal.get());
    for (const Change& change : changes)
        if (auto failure = apply(file, change))
            return failure;
    return file.error();
}

// A record of a journal: where it ends in the journal, and the range it lays back.
struct JournalRecord {
    std::size_t end;
    std::uint64_t offset, length;
    journal::RecordKind kind;
};

// The whole records of a journal, as its layout places them (their checks unread).
inline std::vector<JournalRecord> recordsOf(const std::string& bytes) {
    std::vector<JournalRecord> records;
    const auto* at = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t start = journal::kHeaderLength; start + journal::kRecordHeadLength <= bytes.size();) {
        JournalRecord record{0, journal::getLittleEndian(at + start, 8), journal::getLittleEndian(at + start + 8, 8),
                             static_cast<journal::RecordKind>(at[start + 16])};
        const std::uint64_t kept = record.kind == journal::RecordKind::OldBytes ? record.length : 0;
        record.end = start + journal::kRecordHeadLength + kept + journal::kCheckLength;
        if (record.end > bytes.size())
            break;
        records.push_back(record);
        start = record.end;
    }
    return records;
}

// The file that laying back the first `cut` bytes of `journal` over a file holding `file`
// gives, where the file held `old` when the journal began: the ranges of the whole records
// hold the old bytes (zeros for a Zeroed record), and the file its old length; a cut in the
// header leaves the file as it is.
inline std::string laidBackOver(std::string file, const std::string& old, const std::string& journal,
                                std::size_t cut) {
    if (cut < journal::kHeaderLength)
        return file;
    file.resize(old.size(), '\0');
    for (const JournalRecord& record : recordsOf(journal.substr(0, cut))) {
        EXPECT_LE(record.offset + record.length, old.size()) << "a record past the old length";
        if (record.offset + record.length > old.size())
            break;
        if (record.kind == journal::RecordKind::Zeroed)
            file.replace(record.offset, record.length, record.length, '\0');
        else
            file.replace(record.offset, record.length, old, record.offset, record.length);
    }
    return file;
}

} // namespace orvex::testing

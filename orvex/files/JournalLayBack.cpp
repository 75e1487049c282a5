#include "orvex/files/JournalLayBack.h"

#include "orvex/files/JournalFormat.h"
#include "orvex/files/PositionedIo.h"
#include "orvex/files/SystemError.h"
#include "orvex/files/UninitializedBytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

namespace orvex {

namespace {

// Reads a journal from its start.
class JournalReader {
public:
    explicit JournalReader(int journal) : journal_(journal) {
        struct stat status {};
        if (::fstat(journal, &status) == 0)
            length_ = static_cast<std::uint64_t>(status.st_size);
        else
            error_ = lastError();
    }

    // Why the journal could not be asked its length; empty where it could.
    std::error_code lengthError() const { return error_; }

    // Whether the journal holds `length` more bytes.
    bool holds(std::uint64_t length) const { return length <= length_ - std::min(at_, length_); }

    // Reads the next `length` bytes; false where the journal ends before (or a read fails:
    // error()).
    bool take(unsigned char* into, std::size_t length) {
        std::size_t done = 0;
        error_ = readAt(journal_, into, length, at_, done);
        if (error_ || done < length)
            return false;
        at_ += length;
        return true;
    }

    std::error_code error() const { return error_; }

private:
    int journal_;
    std::uint64_t at_ = 0;
    std::uint64_t length_ = 0;
    std::error_code error_;
};

bool checked(const unsigned char* check, std::uint32_t crc) {
    return journal::getLittleEndian(check, journal::kCheckLength) == crc;
}

// Lays back the journal's whole records after its header, in order; the file's old length
// bounds where they lie.
std::error_code layBackRecords(JournalReader& reader, int file, std::uint64_t oldLength) {
    UninitializedBytes bytes;
    unsigned char head[journal::kRecordHeadLength];
    unsigned char check[journal::kCheckLength];
    while (reader.take(head, sizeof head)) {
        const std::uint64_t offset = journal::getLittleEndian(head, 8);
        const std::uint64_t length = journal::getLittleEndian(head + 8, 8);
        const auto kind = static_cast<journal::RecordKind>(head[16]);
        const bool oldBytes = kind == journal::RecordKind::OldBytes;
        if ((!oldBytes && kind != journal::RecordKind::Zeroed) || length > journal::kRecordLimit ||
            offset > oldLength || length > oldLength - offset || (oldBytes && !reader.holds(length)))
            break; // nothing is allocated for bytes the journal does not hold
        bytes.resize(length);
        if (!oldBytes)
            std::fill(bytes.begin(), bytes.end(), 0);
        if ((oldBytes && !reader.take(bytes.data(), length)) || !reader.take(check, sizeof check))
            break;
        std::uint32_t crc = journal::crc32(head, sizeof head);
        if (oldBytes)
            crc = journal::crc32(bytes.data(), length, crc);
        if (!checked(check, crc))
            break;
        if (auto failure = writeAt(file, bytes.data(), length, offset))
            return failure;
    }
    return reader.error();
}

// Whether the file was made after the journal, where the file system tells both births: then
// it is another file, which took the inode of the journal's once that was removed.
bool bornAfter(int file, int journal) {
    struct statx fileStatus {}, journalStatus {};
    if (::statx(file, "", AT_EMPTY_PATH, STATX_BTIME, &fileStatus) != 0 ||
        ::statx(journal, "", AT_EMPTY_PATH, STATX_BTIME, &journalStatus) != 0 ||
        !(fileStatus.stx_mask & journalStatus.stx_mask & STATX_BTIME))
        return false;
    const auto& born = fileStatus.stx_btime;
    const auto& journalBorn = journalStatus.stx_btime;
    return born.tv_sec != journalBorn.tv_sec ? born.tv_sec > journalBorn.tv_sec : born.tv_nsec > journalBorn.tv_nsec;
}

} // namespace

std::error_code layBack(int journal, int file, bool& laidBack) {
    laidBack = false;
    JournalReader reader(journal);
    if (auto failure = reader.lengthError())
        return failure;
    unsigned char header[journal::kHeaderLength];
    if (!reader.take(header, sizeof header))
        return reader.error();
    struct stat status {};
    if (::fstat(file, &status) != 0)
        return lastError();
    if (journal::kMagic != std::string_view(reinterpret_cast<const char*>(header), journal::kMagic.size()) ||
        !checked(header + 40, journal::crc32(header, 40)) ||
        journal::getLittleEndian(header + 16, 8) != static_cast<std::uint64_t>(status.st_dev) ||
        journal::getLittleEndian(header + 24, 8) != static_cast<std::uint64_t>(status.st_ino) ||
        bornAfter(file, journal))
        return {};
    const std::uint64_t oldLength = journal::getLittleEndian(header + 32, 8);
    if (auto failure = layBackRecords(reader, file, oldLength))
        return failure;
    if (::ftruncate(file, static_cast<off_t>(oldLength)) != 0)
        return lastError();
    laidBack = true;
    return {};
}

std::error_code beginsAsJournal(int journal, bool& journalLike) {
    unsigned char head[journal::kMagic.size()];
    std::size_t done = 0;
    const std::error_code failure = readAt(journal, head, sizeof head, 0, done);
    journalLike = !failure && journal::kMagic.substr(0, done) == std::string_view(reinterpret_cast<char*>(head), done);
    return failure;
}

} // namespace orvex

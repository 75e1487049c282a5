#pragma once
// The layout of a rollback journal (RollbackJournal writes it, layBack reads it), all
// numbers little-endian:
//
//     header: magic (16 bytes), device, inode, old length (u64 each), CRC-32 of those
//     record: offset, length (u64 each), kind (u8), the old bytes (kOldBytes only), CRC-32
//
// The CRC-32 of a record covers its head and its bytes. A record is written whole before
// the change it guards begins, so a record that a kill cut short is the journal's last,
// and its change never began.

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvex::journal {

inline constexpr std::string_view kMagic{"\x89zelpy journal\r\n", 16};
inline constexpr std::size_t kHeaderLength = 16 + 3 * 8 + 4;
inline constexpr std::size_t kRecordHeadLength = 2 * 8 + 1;
inline constexpr std::size_t kCheckLength = 4;

enum class RecordKind : std::uint8_t {
    OldBytes = 0, // the bytes a range held before the save
    Zeroed = 1,   // a range whose old bytes were not kept: laid back as zeros
};

// The most old bytes one record holds: laying back reads no more at once.
inline constexpr std::uint64_t kRecordLimit = std::uint64_t{1} << 24;

/// CRC-32 (zlib's) of `length` bytes at `data`, continuing from `crc` (0 to start).
inline std::uint32_t crc32(const void* data, std::size_t length, std::uint32_t crc = 0) {
    const auto* bytes = static_cast<const Bytef*>(data);
    while (length > 0) { // zlib takes lengths of 32 bits
        const auto part = static_cast<uInt>(std::min<std::size_t>(length, 1u << 30));
        crc = static_cast<std::uint32_t>(::crc32(crc, bytes, part));
        bytes += part;
        length -= part;
    }
    return crc;
}

inline void putLittleEndian(unsigned char* at, std::uint64_t value, std::size_t bytes) {
    for (std::size_t n = 0; n < bytes; ++n)
        at[n] = static_cast<unsigned char>(value >> (8 * n));
}

inline std::uint64_t getLittleEndian(const unsigned char* at, std::size_t bytes) {
    std::uint64_t value = 0;
    for (std::size_t n = 0; n < bytes; ++n)
        value |= std::uint64_t{at[n]} << (8 * n);
    return value;
}

} // namespace orvex::journal

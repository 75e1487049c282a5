/*
 * Checks the journal format's helpers: that its CRC-32 matches fixed values, both whole and
 * resumed from a prefix's checksum, and that numbers are stored and read back little-endian.
 */
#include "orvex/files/JournalFormat.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

using namespace orvex;

// zlib's CRC-32 of known texts, whole and continued from every point where it is split.
TEST(JournalFormat, Crc32OfKnownTextsInAnyPieces) {
    const struct {
        std::string text;
        std::uint32_t crc;
    } cases[] = {{"", 0},
                 {"a", 0xE8B7BE43},
                 {"123456789", 0xCBF43926},
                 {"The quick brown fox jumps over the lazy dog", 0x414FA339},
                 {std::string(3, '\0'), 0xFF41D912}};
    for (const auto& [text, crc] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(journal::crc32(text.data(), text.size()), crc);
        // Splits run from 0 to the full length, so an empty prefix and an empty rest are both
        // covered; the prefix's checksum is passed in as the starting value for the remainder.
        for (std::size_t split = 0; split <= text.size(); ++split)
            EXPECT_EQ(journal::crc32(text.data() + split, text.size() - split, journal::crc32(text.data(), split)), crc)
                << "split at " << split;
    }
}

TEST(JournalFormat, NumbersAreLittleEndian) {
    unsigned char bytes[8] = {};
    journal::putLittleEndian(bytes, 0x0102030405060708, 8);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 8), "\x08\x07\x06\x05\x04\x03\x02\x01");
    EXPECT_EQ(journal::getLittleEndian(bytes, 8), 0x0102030405060708u);
    // A four-byte read takes only the first four bytes in memory, which hold the low-order half.
    EXPECT_EQ(journal::getLittleEndian(bytes, 4), 0x05060708u);
}

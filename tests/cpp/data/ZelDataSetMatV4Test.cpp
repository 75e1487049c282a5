/*
 * Tests ZelDataSet's MatV4 encoding against bytes built by hand and against records read back from
 * encoded images. The helper encoded() checks that a null-stream dry run reports the same size
 * that a real encode then writes. records() walks the image header by header, so each test that
 * uses it also checks that the records exactly fill the image. The cases cover byte layout with
 * column-major values, partial writes into a short stream, unique and MATLAB-readable record
 * names, added deformed positions, empty sets, first-only output and a failing export.
 */
#include "orvex/data/ZelDataSet.h"

#include "data/AreaFixtures.h"
#include "files/TestFiles.h"
#include "orvex/data/MemStream.h"
#include "orvex/data/ZelData.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

using namespace orvex;
using orvex::testing::fileContent;
using orvex::testing::makeArea;
using orvex::testing::TemporaryDirectory;
using orvex::testing::VariableSpec;

namespace {

// 2 rows x 3 columns of X (1 .. 6 row by row) and Y.
ZelData* twoByThree() {
    return new ZelData(makeArea(2, 3, {{GlobalCoordinate, "X", "X", {1, 2, 3, 4, 5, 6}},
                                       {GlobalCoordinate, "Y", "Y", {-1, -2, -3, -4, -5, -6}}}));
}

// Encodes twice: with a null stream encodeMatV4 only counts bytes, and that count sizes a buffer
// that the second call must fill exactly while returning the same count; the fixed false is the
// first-only flag, so all areas are encoded.
std::vector<char> encoded(const ZelDataSet& set, bool addDeformed = false, CsDataSystemType type = Type3d) {
    const int size = set.encodeMatV4(nullptr, addDeformed, false, type);
    std::vector<char> image(static_cast<std::size_t>(size));
    MemStream stream(image.data(), size);
    EXPECT_EQ(set.encodeMatV4(&stream, addDeformed, false, type), size);
    EXPECT_EQ(stream.position(), size);
    return image;
}

// The little-endian bytes of one record.
std::vector<char> record(int rows, int columns, const std::string& name, const std::vector<float>& values) {
    std::vector<char> bytes;
    // The header is five 32-bit fields written lowest byte first: the fixed 10, rows, columns, 0
    // and the name length counting its NUL, so for "X" 20 + 2 bytes come before the values.
    for (std::int32_t field : {10, rows, columns, 0, static_cast<std::int32_t>(name.size() + 1)})
        for (int shift = 0; shift < 32; shift += 8)
            bytes.push_back(static_cast<char>((static_cast<std::uint32_t>(field) >> shift) & 0xFF));
    bytes.insert(bytes.end(), name.begin(), name.end());
    bytes.push_back('\0');
    // Values are copied in the order given, so callers pass them column by column; 2 x 3 floats
    // add 24 bytes, making one record 46.
    for (float value : values) {
        char raw[4];
        std::memcpy(raw, &value, 4);
        bytes.insert(bytes.end(), raw, raw + 4);
    }
    return bytes;
}

// The records of an image in order: name and values, read back by their header fields.
std::vector<std::pair<std::string, std::vector<float>>> records(const std::vector<char>& image) {
    std::vector<std::pair<std::string, std::vector<float>>> found;
    std::size_t at = 0;
    // Each pass reads one 20-byte header, takes the value count from the row and column fields and
    // skips the name by the length field; a trailing fragment shorter than a header ends the loop
    // and fails the check below.
    while (at + 20 <= image.size()) {
        std::int32_t fields[5];
        std::memcpy(fields, image.data() + at, sizeof fields);
        const std::size_t count = static_cast<std::size_t>(fields[1]) * static_cast<std::size_t>(fields[2]);
        const std::size_t valuesAt = at + 20 + static_cast<std::size_t>(fields[4]);
        std::vector<float> values(count);
        std::memcpy(values.data(), image.data() + valuesAt, 4 * count);
        // The name is read up to its NUL, starting just after the header.
        found.emplace_back(image.data() + at + 20, std::move(values));
        at = valuesAt + 4 * count;
    }
    // Ending exactly on the image size shows that the header lengths account for every byte.
    EXPECT_EQ(at, image.size());
    return found;
}

std::vector<std::string> recordNames(const std::vector<char>& image) {
    std::vector<std::string> names;
    for (const auto& record : records(image))
        names.push_back(record.first);
    return names;
}

std::vector<float> recordValues(const std::vector<char>& image, const std::string& name) {
    for (const auto& record : records(image))
        if (record.first == name)
            return record.second;
    return {};
}

} // namespace

TEST(MatV4, RecordLayoutAndColumnMajorValues) {
    ZelDataSet set;
    set.addData(twoByThree());
    // Rows 1 2 3 and 4 5 6 are stored column by column as 1 4 2 5 3 6; two 46-byte records make
    // 92.
    std::vector<char> expected = record(2, 3, "X", {1, 4, 2, 5, 3, 6});
    const std::vector<char> y = record(2, 3, "Y", {-1, -4, -2, -5, -3, -6});
    expected.insert(expected.end(), y.begin(), y.end());
    ASSERT_EQ(expected.size(), 92u);
    EXPECT_EQ(encoded(set), expected);

    TemporaryDirectory directory;
    const std::filesystem::path path = directory.path / "set.mat";
    // Exporting to a file, directly or through exportAs with the MatV4 format, must write the same
    // bytes as the stream encoding.
    EXPECT_TRUE(set.exportMatV4(path.string(), false, false, Type3d));
    EXPECT_EQ(fileContent(path), std::string(expected.begin(), expected.end()));
    int progress = -1;
    EXPECT_TRUE(set.exportAs(path.string(), ZelDataSet::MatV4, progress, Type3d, nullptr, true, false, false));
    EXPECT_EQ(fileContent(path), std::string(expected.begin(), expected.end()));
}

TEST(MatV4, SmallStreamReceivesTheItemsThatFit) {
    ZelDataSet set;
    set.addData(twoByThree());
    std::vector<char> buffer(30, '\x7F');
    MemStream stream(buffer.data(), 30);
    // The return is the full 92 although only 30 bytes fit, and items are written whole or
    // skipped: X header and name fit (22), X values would reach 46, Y header would reach 42, Y
    // name fits, ending at 24.
    EXPECT_EQ(set.encodeMatV4(&stream, false, false, Type3d), 92);
    EXPECT_EQ(stream.position(), 24);
    const std::vector<char> full = encoded(set);
    // First header and name, then the second name (header and values skipped).
    EXPECT_EQ(std::vector<char>(buffer.begin(), buffer.begin() + 22), std::vector<char>(full.begin(), full.begin() + 22));
    EXPECT_EQ(std::string(buffer.data() + 22, 2), std::string("Y\0", 2));
}

TEST(MatV4, NamesAreUniqueOverTheFile) {
    const std::vector<VariableSpec> xyz = {{Unknown, "X", "X", {}}, {Unknown, "Y", "Y", {}}, {Unknown, "Z", "Z", {}}};
    ZelDataSet set;
    for (int i = 0; i < 3; ++i)
        set.addData(new ZelData(makeArea(1, 1, i < 2 ? xyz : std::vector<VariableSpec>{xyz[0]})));
    EXPECT_EQ(recordNames(encoded(set)), (std::vector<std::string>{"X", "Y", "Z", "X_0", "Y_0", "Z_0", "X_1"}));

    ZelDataSet taken;
    // Area 0 already owns X_0, so area 1's X moves on to X_1, and area 1's own X_1 then collides
    // and becomes X_1_0.
    taken.addData(new ZelData(makeArea(1, 1, {{Unknown, "X", "a", {}}, {Unknown, "X_0", "b", {}}})));
    taken.addData(new ZelData(makeArea(1, 1, {{Unknown, "X", "a", {}}, {Unknown, "X_1", "c", {}}})));
    EXPECT_EQ(recordNames(encoded(taken)), (std::vector<std::string>{"X", "X_0", "X_1", "X_1_0"}));
    // Names with other case are other names.
    ZelDataSet cased;
    cased.addData(new ZelData(makeArea(1, 1, {{Unknown, "x", "x", {}}, {Unknown, "X", "X", {}}})));
    EXPECT_EQ(recordNames(encoded(cased)), (std::vector<std::string>{"x", "X"}));
}

TEST(MatV4, DeformedPositions) {
    ZelDataSet stereo;
    stereo.addData(new ZelData(makeArea(1, 2, {{GlobalCoordinate, "X", "X", {1, 2}}, {GlobalCoordinate, "Y", "Y", {3, 4}},
                                               {GlobalCoordinate, "Z", "Z", {5, 6}}, {GlobalDisplacement, "U", "U", {0.5f, 0.5f}},
                                               {GlobalDisplacement, "V", "V", {1, 1}}})));
    // Without W the added positions stay zero.
    std::vector<char> image = encoded(stereo, true, Type3d);
    // Xp, Yp and Zp follow the area's own variables, while the area itself keeps its five
    // variables, so the added records exist only in the output.
    EXPECT_EQ(recordNames(image), (std::vector<std::string>{"X", "Y", "Z", "U", "V", "Xp", "Yp", "Zp"}));
    EXPECT_EQ(recordValues(image, "Xp"), (std::vector<float>{0, 0}));
    EXPECT_EQ(stereo.data(0)->numVariables(), 5u);

    // Planar sets add x_c + u_c and y_c + v_c, as the text tables do; an existing Xp
    // keeps its values.
    ZelDataSet planar;
    planar.addData(new ZelData(makeArea(1, 2, {{GlobalCoordinate, "x_c", "x_c", {1, 2}},
                                               {GlobalCoordinate, "y_c", "y_c", {3, 4}},
                                               {GlobalDisplacement, "u_c", "u_c", {0.5f, 0.5f}},
                                               {GlobalDisplacement, "v_c", "v_c", {1, 1}},
                                               {GlobalCoordinate, "X", "X", {7, 7}},
                                               {GlobalDisplacement, "U", "U", {8, 8}},
                                               {Unknown, "Xp", "Xp", {9, 9}}})));
    image = encoded(planar, true, Type2d);
    // Type2d adds only Xp and Yp; the area's own Xp keeps its name and values, so the added one
    // takes a suffixed name.
    EXPECT_EQ(recordNames(image), (std::vector<std::string>{"x_c", "y_c", "u_c", "v_c", "X", "U", "Xp", "Xp_1", "Yp"}));
    EXPECT_EQ(recordValues(image, "Xp"), (std::vector<float>{9, 9}));
    // 1 + 0.5 and 2 + 0.5 give 1.5 and 2.5, and 3 + 1 and 4 + 1 give 4 and 5, so the sums come
    // from x_c, y_c, u_c and v_c, not X and U.
    EXPECT_EQ(recordValues(image, "Xp_1"), (std::vector<float>{1.5f, 2.5f}));
    EXPECT_EQ(recordValues(image, "Yp"), (std::vector<float>{4, 5}));
}

// Names as MATLAB takes them: ASCII letters, digits and "_", a letter first, no
// keyword, at most 63 characters; then unique over the file.
TEST(MatV4, NamesThatMatlabReadsAsWritten) {
    const std::string long63(63, 'a');
    const struct {
        std::vector<std::string> names;
        std::vector<std::string> expected;
    } cases[] = {
        {{"exx", "x_c", "e1", "Xp"}, {"exx", "x_c", "e1", "Xp"}},
        {{"\xce\xb5xx", "a\xe2\x82\xac" "b", "\xff\xfez"}, {"x_xx", "a_b", "x__z"}},
        {{"1abc", "_a", "", "end", "End", "sp ace", "a,b", "a\nb"},
         {"x1abc", "x_a", "x", "xend", "End", "sp_ace", "a_b", "a_b_0"}},
        {{std::string(5002, 'a'), long63, "9" + long63}, {long63, long63.substr(0, 61) + "_0", "x9" + long63.substr(0, 61)}},
    };
    // A leading digit, a leading underscore, the empty name and the keyword end get an x prefix,
    // while End does not; spaces, commas, newlines and other bytes outside ASCII become _, and the
    // second a_b then becomes a_b_0.
    for (const auto& c : cases) {
        std::vector<VariableSpec> variables;
        for (const std::string& name : c.names)
            variables.push_back({Unknown, name, "d" + std::to_string(variables.size()), {}});
        ZelDataSet set;
        // A 5002-character name is cut to 63; the second 63-character name is cut to 61 before _0
        // so it stays at 63, and the leading 9 gets its x before the cut.
        set.addData(new ZelData(makeArea(1, 1, variables)));
        // The first name of the case labels a failure.
        EXPECT_EQ(recordNames(encoded(set)), c.expected) << c.names[0];
    }
}

// Each area's names take constant time however many areas share them.
TEST(MatV4, ManyAreasOfTheSameNames) {
    ZelDataSet set;
    constexpr int Areas = 3000;
    for (int i = 0; i < Areas; ++i)
        set.addData(new ZelData(makeArea(1, 1, {{Unknown, "X", "X", {}}, {Unknown, "X_5", "Y", {}}})));
    // Areas 1 to 5 take X_0 to X_4, area 6 finds X_5 already taken by area 0 and takes X_6, and
    // from then on area k takes X_k, ending at X_2999; each area's X_5 gets the next free suffix,
    // so names[3] is X_5_0.
    const std::vector<std::string> names = recordNames(encoded(set));
    ASSERT_EQ(names.size(), 2u * Areas);
    EXPECT_EQ(names[0], "X");
    EXPECT_EQ(names[1], "X_5");
    EXPECT_EQ(names[2], "X_0");
    EXPECT_EQ(names[3], "X_5_0");
    EXPECT_EQ(names[12], "X_6"); // X_5 is taken
    EXPECT_EQ(names[2 * Areas - 2], "X_" + std::to_string(Areas - 1));
}

TEST(MatV4, EmptySetsAndFirstOnly) {
    TemporaryDirectory directory;
    const std::filesystem::path path = directory.path / "empty.mat";
    ZelDataSet set;
    for (const bool firstOnly : {false, true}) {
        // An empty set encodes to zero bytes and exports an empty file, with or without first-only
        // and added positions.
        EXPECT_EQ(set.encodeMatV4(nullptr, true, firstOnly, Type3d), 0);
        EXPECT_TRUE(set.exportMatV4(path.string(), true, firstOnly, Type3d));
        EXPECT_EQ(fileContent(path), "");
    }
    set.addData(twoByThree());
    set.addData(twoByThree());
    // First-only writes area 0 alone, 92 bytes; all areas add area 1, whose X_0 and Y_0 names are
    // two bytes longer each, giving 48 + 48 = 96.
    EXPECT_EQ(set.encodeMatV4(nullptr, false, true, Type3d), 92);
    EXPECT_EQ(set.encodeMatV4(nullptr, false, false, Type3d), 92 + 96); // X_0 and Y_0 in area 1
    // Exporting into a directory that does not exist returns false.
    EXPECT_FALSE(set.exportMatV4((directory.path / "missing" / "set.mat").string(), false, false, Type3d));
}

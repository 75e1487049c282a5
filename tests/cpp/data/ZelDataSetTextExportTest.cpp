/*
 * Checks the tables that ZelDataSet::exportAs writes as CSV, plain text or Tecplot: headers and
 * quoting, delimiters, blanking of invalid points, number format, added deformed positions,
 * threaded formatting and failures. The TextExport fixture writes each export to one file in a
 * temporary directory and reads it back, expecting success and a final progress of 100.
 * expectExports runs a list of option sets against one data set. Expected strings are the exact
 * bytes of the file.
 */
#include "orvex/data/ZelDataSet.h"

#include "files/AclFixtures.h"
#include "data/AreaFixtures.h"
#include "files/TestFiles.h"
#include "orvex/core/CPUInfo.h"
#include "orvex/data/ZelData.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

using namespace orvex;
using orvex::testing::fileContent;
using orvex::testing::makeArea;
using orvex::testing::permissionsOf;
using orvex::testing::plainlyCreated;
using orvex::testing::ScopedFileSizeLimit;
using orvex::testing::TemporaryDirectory;
using orvex::testing::valuesOf;

namespace {

// One row of two columns: X and a blanking variable with one invalid point.
ZelData* blankedArea() {
    // Point 0 has sigma -1 and is invalid; point 1 is valid.
    return new ZelData(makeArea(1, 2, {{GlobalCoordinate, "X", "X[mm]", {1.5f, 2.0f}},
                                       {Correlation, "sigma", "sigma[px]", {-1.0f, 0.0f}}}));
}

// Holds the options in the order exportAs takes them after path, format and progress, except type,
// which comes last here. Brace lists fill the fields in this order, so {Csv, nullptr, false, true}
// sets addDeformed.
struct Export {
    ZelDataSet::Format format;
    const char* delimiter = nullptr;
    bool blank = false;
    bool addDeformed = false;
    bool firstOnly = false;
    CsDataSystemType type = Type3d;
};

// An export and the text it writes.
struct ExportCase {
    Export options;
    const char* expected;
};

class TextExport : public ::testing::Test {
protected:
    // The exported text; the export is expected to succeed with progress 100.
    std::string exported(const ZelDataSet& set, const Export& e) {
        // Starts at -1 so that a call which never reports progress fails the check.
        int progress = -1;
        EXPECT_TRUE(set.exportAs(path().string(), e.format, progress, e.type, e.delimiter, e.blank, e.addDeformed,
                                 e.firstOnly));
        EXPECT_EQ(progress, 100);
        return fileContent(path());
    }

    // Each case's export of `set` writes its expected text.
    void expectExports(const ZelDataSet& set, std::initializer_list<ExportCase> cases) {
        // Numbers the cases so that a failing comparison names which one failed.
        int index = 0;
        for (const ExportCase& c : cases)
            EXPECT_EQ(exported(set, c.options), c.expected) << "case " << index++;
    }

    std::filesystem::path path() const { return directory.path / "table.txt"; }

    TemporaryDirectory directory;
};

} // namespace

TEST_F(TextExport, HeadersSeparatorsAndBlanking) {
    ZelDataSet set;
    set.addData(blankedArea());
    // Only the last part of this path, img_0005.tif, reaches the Tecplot title.
    set.setDeformed("/data/run/img_0005.tif");
    // Only CSV writes a header of variable names, while Tecplot writes descriptions; every table
    // ends with an empty line. A null delimiter gives ',' for CSV and ' ' for plain text, an empty
    // one also gives ' ', and format 9 is written as plain text. Tecplot ignores both the ';'
    // delimiter and blanking, keeping the invalid row. Its title is "Zel-3D Data: " with a space,
    // or "Zel-2D Data:" without one.
    expectExports(set, {
        {{ZelDataSet::Csv}, " \"X\",  \"sigma\"\n1.5,-1\n2,0\n\n"},
        {{ZelDataSet::Csv, nullptr, true}, " \"X\",  \"sigma\"\n2,0\n\n"},
        {{ZelDataSet::Csv, ";"}, " \"X\";  \"sigma\"\n1.5;-1\n2;0\n\n"},
        {{ZelDataSet::PlainText}, "1.5 -1\n2 0\n\n"},
        {{ZelDataSet::PlainText, "\t", true}, "2\t0\n\n"},
        {{ZelDataSet::PlainText, ""}, "1.5 -1\n2 0\n\n"},
        {{static_cast<ZelDataSet::Format>(9)}, "1.5 -1\n2 0\n\n"},
        {{ZelDataSet::Tecplot, ";", true},
         "TITLE = \"Zel-3D Data: img_0005.tif\"\nVARIABLES =  \"X[mm]\",  \"sigma[px]\"\nZONE I=2, J=1, F=POINT\n"
         "1.5,-1\n2,0\n\n"},
        {{ZelDataSet::Tecplot, nullptr, false, false, false, Type2d},
         "TITLE = \"Zel-2D Data:img_0005.tif\"\nVARIABLES =  \"X[mm]\",  \"sigma[px]\"\nZONE I=2, J=1, F=POINT\n"
         "1.5,-1\n2,0\n\n"},
    });
}

TEST_F(TextExport, TecplotZonePerAreaWithoutTitleForAnEmptyDeformedName) {
    ZelDataSet set;
    set.addData(new ZelData(makeArea(2, 3, {{Unknown, "a", "A", {1, 2, 3, 4, 5, 6}}})));
    set.addData(new ZelData(makeArea(1, 1, {{Unknown, "b", "B", {7}}})));
    // There is one zone per area, with I = columns and J = rows. With no deformed name there is no
    // TITLE line, and firstOnly keeps only area 0.
    EXPECT_EQ(exported(set, {ZelDataSet::Tecplot}),
              "VARIABLES =  \"A\"\nZONE I=3, J=2, F=POINT\n1\n2\n3\n4\n5\n6\n\n"
              "VARIABLES =  \"B\"\nZONE I=1, J=1, F=POINT\n7\n\n");
    EXPECT_EQ(exported(set, {ZelDataSet::Tecplot, nullptr, false, false, true}),
              "VARIABLES =  \"A\"\nZONE I=3, J=2, F=POINT\n1\n2\n3\n4\n5\n6\n\n");
}

// One rule for validity: a NaN (or -infinity) blanking value is invalid, left out of
// blanked tables and written as -1 where the point is written.
TEST_F(TextExport, NonFiniteBlankingValuesMarkInvalidPoints) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    ZelDataSet set;
    set.addData(new ZelData(makeArea(1, 5, {{GlobalCoordinate, "X", "X", {1, std::nanf(""), 3, 4, 5}},
                                            {Correlation, "s", "s", {std::nanf(""), 0.5f, -inf, inf, -0.0f}}})));
    set.setDeformed("d.tif");
    // Other non-finite values are written as 0, so X's NaN at point 1 reads 0. A blanking value of
    // +infinity is valid and written as 0, and -0 stays valid and prints as -0.
    expectExports(set, {
        {{ZelDataSet::Csv}, " \"X\",  \"s\"\n1,-1\n0,0.5\n3,-1\n4,0\n5,-0\n\n"},
        {{ZelDataSet::Csv, nullptr, true}, " \"X\",  \"s\"\n0,0.5\n4,0\n5,-0\n\n"},
        {{ZelDataSet::PlainText, nullptr, true}, "0 0.5\n4 0\n5 -0\n\n"},
        {{ZelDataSet::Tecplot},
         "TITLE = \"Zel-3D Data: d.tif\"\nVARIABLES =  \"X\",  \"s\"\nZONE I=5, J=1, F=POINT\n"
         "1,-1\n0,0.5\n3,-1\n4,0\n5,-0\n\n"},
    });
}

// The CSV header names every area's variables; each row fills its area's columns.
TEST_F(TextExport, CsvColumnsAreTheUnionOfTheAreasVariables) {
    ZelDataSet set;
    set.addData(new ZelData(makeArea(1, 1, {{Unknown, "x", "x", {1}}, {Unknown, "U", "U", {2}},
                                            {Correlation, "s", "s", {0}}})));
    set.addData(new ZelData(makeArea(1, 1, {{Unknown, "s", "s", {-1}}, {Unknown, "x", "x", {3}}})));
    set.addData(new ZelData(makeArea(1, 1, {{Unknown, "W", "W", {4}}, {Unknown, "x", "x", {5}},
                                            {Unknown, "x2", "x2", {6}}})));
    set.data(2)->setVarAttributes(2, "x", "x2", Unknown); // a name used twice, as a file may hold
    // Columns follow the first appearance of each name: area 0 gives x, U and s, area 1 reuses s
    // and x, and area 2 adds W and a second x. Row 3 is 5,,,4,6: x goes into the first x column, W
    // = 4, the repeated x = 6 goes into the last column, and the other fields stay empty.
    // firstOnly limits the header to area 0's columns.
    EXPECT_EQ(exported(set, {ZelDataSet::Csv}),
              " \"x\",  \"U\",  \"s\",  \"W\",  \"x\"\n1,2,0,,\n\n3,,-1,,\n\n5,,,4,6\n\n");
    EXPECT_EQ(exported(set, {ZelDataSet::Csv, nullptr, false, false, true}), " \"x\",  \"U\",  \"s\"\n1,2,0\n\n");
}

// Names holding the separator, quotes or line ends are quoted as CSV readers expect.
TEST_F(TextExport, CsvNamesAreQuoted) {
    ZelDataSet set;
    set.addData(new ZelData(makeArea(1, 1, {{Unknown, "a,b", "1", {1}}, {Unknown, "say \"hi\"", "2", {2}},
                                            {Unknown, "two\nlines", "3", {3}}, {Unknown, "c;d", "4", {4}}})));
    // Every name is wrapped in quotes whatever it holds; inner quotes are doubled, and the line
    // end is written as it is inside the quotes.
    EXPECT_EQ(exported(set, {ZelDataSet::Csv, ";"}),
              " \"a,b\";  \"say \"\"hi\"\"\";  \"two\nlines\";  \"c;d\"\n1;2;3;4\n\n");
}

// Tecplot strings escape quotes and backslashes; areas without points or variables
// get no zone.
TEST_F(TextExport, TecplotStringsAndZones) {
    ZelDataSet set;
    set.setDeformed("/images/img_\"quoted\"\\\n.tif");
    set.addData(new ZelData(makeArea(0, 0, {})));
    set.addData(new ZelData(makeArea(1, 1, {{Unknown, "a", "a \"b\"\r\nc\\", {7}}})));
    set.addData(new ZelData(makeArea(2, 3, {})));
    set.addData(new ZelData(makeArea(0, 4, {{Unknown, "a", "a", {}}})));
    // Areas with no points, no variables or zero rows get no zone, so only the 1 x 1 area is
    // written. In strings a quote becomes \" and a backslash becomes \\, while each line-end
    // character becomes a space: \r\n turns into two spaces and the title's \n into one.
    EXPECT_EQ(exported(set, {ZelDataSet::Tecplot, nullptr, false, false, false, Type2d}),
              "TITLE = \"Zel-2D Data:img_\\\"quoted\\\"\\\\ .tif\"\n"
              "VARIABLES =  \"a \\\"b\\\"  c\\\\\"\nZONE I=1, J=1, F=POINT\n7\n\n");
}

TEST_F(TextExport, SpecialValuesAndNumberFormat) {
    ZelDataSet set;
    set.addData(new ZelData(makeArea(1, 1, {{Unknown, "v", "v", {std::numeric_limits<float>::infinity()}},
                                            {Unknown, "w", "w", {-std::numeric_limits<float>::infinity()}},
                                            {Unknown, "n", "n", {std::nanf("")}},
                                            {Unknown, "m", "m", {3.4028235e38f}},
                                            {Unknown, "e", "e", {0.00001f}},
                                            {Unknown, "g", "g", {123456789.0f}}})));
    // Infinite and NaN values are written as 0. Finite values get six significant digits, as
    // default stream output does: 3.4028235e38 becomes 3.40282e+38 and 123456789 becomes
    // 1.23457e+08.
    EXPECT_EQ(exported(set, {ZelDataSet::PlainText}), "0 0 0 3.40282e+38 1e-05 1.23457e+08\n\n");
}

TEST_F(TextExport, EmptySets) {
    ZelDataSet set;
    // With no areas there is no CSV header either, so the file is empty.
    EXPECT_EQ(exported(set, {ZelDataSet::Csv}), "");
    EXPECT_EQ(exported(set, {ZelDataSet::PlainText}), "");
    EXPECT_EQ(exported(set, {ZelDataSet::Tecplot}), "");
    // Area 0 alone of a set without areas is an empty export as well.
    EXPECT_EQ(exported(set, {ZelDataSet::Csv, nullptr, false, true, true}), "");
    set.setDeformed("dir/def.tif");
    // Tecplot writes its title line once a deformed name is set, even with no areas.
    EXPECT_EQ(exported(set, {ZelDataSet::Tecplot, nullptr, false, false, true}), "TITLE = \"Zel-3D Data: def.tif\"\n");
}

TEST_F(TextExport, DeformedPositions) {
    const std::vector<float> one = {1.0f};
    const std::vector<float> half = {0.5f};
    // Xp, Yp and Zp are X + U, Y + V and Z + W: 1 + 0.5 = 1.5, 2 + 0.25 = 2.25 and 3 - 1 = 2.
    // Without W, all three added columns are written as 0. Type2d data gets only Xp = x_c + u_c
    // and Yp = y_c + v_c.
    const struct {
        const char* label;
        ZelData area;
        CsDataSystemType type;
        const char* expected;
    } cases[] = {
        {"stereo",
         makeArea(1, 1,
                  {{GlobalCoordinate, "X", "X", one}, {GlobalCoordinate, "Y", "Y", {2}},
                   {GlobalCoordinate, "Z", "Z", {3}}, {GlobalDisplacement, "U", "U", half},
                   {GlobalDisplacement, "V", "V", {0.25f}}, {GlobalDisplacement, "W", "W", {-1}}}),
         Type3d, " \"X\",  \"Y\",  \"Z\",  \"U\",  \"V\",  \"W\",  \"Xp\",  \"Yp\",  \"Zp\"\n1,2,3,0.5,0.25,-1,1.5,2.25,2\n\n"},
        {"stereo without W",
         makeArea(1, 1, {{GlobalCoordinate, "X", "X", one}, {GlobalCoordinate, "Y", "Y", one},
                         {GlobalCoordinate, "Z", "Z", one}, {GlobalDisplacement, "U", "U", half},
                         {GlobalDisplacement, "V", "V", half}}),
         Type3d, " \"X\",  \"Y\",  \"Z\",  \"U\",  \"V\",  \"Xp\",  \"Yp\",  \"Zp\"\n1,1,1,0.5,0.5,0,0,0\n\n"},
        {"planar world",
         makeArea(1, 1, {{GlobalCoordinate, "x_c", "x_c", one}, {GlobalCoordinate, "y_c", "y_c", {2}},
                         {GlobalDisplacement, "u_c", "u_c", half}, {GlobalDisplacement, "v_c", "v_c", half}}),
         Type2d, " \"x_c\",  \"y_c\",  \"u_c\",  \"v_c\",  \"Xp\",  \"Yp\"\n1,2,0.5,0.5,1.5,2.5\n\n"},
        // An existing Xp keeps its value; the sums go into the added Xp_1.
        {"existing Xp",
         makeArea(1, 1, {{GlobalCoordinate, "x_c", "x_c", one}, {GlobalCoordinate, "y_c", "y_c", one},
                         {GlobalDisplacement, "u_c", "u_c", half}, {GlobalDisplacement, "v_c", "v_c", half},
                         {Unknown, "Xp", "measured", {7}}}),
         Type2d, " \"x_c\",  \"y_c\",  \"u_c\",  \"v_c\",  \"Xp\",  \"Xp_1\",  \"Yp\"\n1,1,0.5,0.5,7,1.5,1.5\n\n"},
    };
    for (const auto& c : cases) {
        ZelDataSet set;
        set.addData(new ZelData(c.area));
        EXPECT_EQ(exported(set, {ZelDataSet::Csv, nullptr, false, true, false, c.type}), c.expected) << c.label;
        // The set itself is unchanged.
        EXPECT_EQ(set.data(0)->numVariables(), c.area.numVariables()) << c.label;
    }
}

TEST_F(TextExport, DeformedDescriptionsInTecplot) {
    ZelDataSet set;
    set.addData(new ZelData(makeArea(1, 1, {{GlobalCoordinate, "X", "X[mm]", {1}}})));
    // Each added column's description ends with X's unit, [mm]. With no displacement variables,
    // all three positions are 0.
    EXPECT_EQ(exported(set, {ZelDataSet::Tecplot, nullptr, false, true}),
              "VARIABLES =  \"X[mm]\",  \"Xp[mm]\",  \"Yp[mm]\",  \"Zp[mm]\"\nZONE I=1, J=1, F=POINT\n1,0,0,0\n\n");
}

// Blocks of rows formatted on several threads give the bytes of one thread.
TEST_F(TextExport, ThreadCountDoesNotChangeTheBytes) {
    const int rows = 300, columns = 700;
    std::vector<float> a(rows * columns), sigma(rows * columns);
    for (int p = 0; p < rows * columns; ++p) {
        a[p] = std::sin(static_cast<float>(p)) * static_cast<float>(p);
        sigma[p] = p % 5 == 0 ? -1.0f : 0.5f;
    }
    ZelDataSet set;
    set.addData(new ZelData(makeArea(rows, columns, {{Unknown, "a", "a", a}, {Correlation, "s", "s", sigma}})));
    CPUInfo::forceThreads(1);
    const std::string single = exported(set, {ZelDataSet::Csv, nullptr, true});
    CPUInfo::forceThreads(5);
    const std::string parallel = exported(set, {ZelDataSet::Csv, nullptr, true});
    // The count is set back to 0 before the checks, so a failed expectation cannot leave a forced
    // count for later tests.
    CPUInfo::forceThreads(0);
    EXPECT_EQ(parallel, single);
    // There are 210000 points, and every fifth has sigma -1, so 42000 are blanked and 168000 rows
    // remain. With the header and the closing empty line, the file has 168002 line ends.
    EXPECT_EQ(std::count(single.begin(), single.end(), '\n'), 1 + rows * columns * 4 / 5 + 1);
}

TEST_F(TextExport, FailuresLeaveAnExistingFileAndNoTemporary) {
    ZelDataSet set;
    std::vector<float> values(100000, 1.25f);
    set.addData(new ZelData(makeArea(100, 1000, {{Unknown, "a", "a", values}})));
    std::ofstream(path()) << "previous";
    int progress = -1;
    {
        // 1000 bytes is far below the output of 100000 rows, so the write cannot finish.
        const ScopedFileSizeLimit limit(1000);
        EXPECT_FALSE(set.exportAs(path().string(), ZelDataSet::Csv, progress, Type3d, nullptr, false, false, false));
    }
    EXPECT_NE(progress, 100);
    // The earlier file keeps its text and the folder holds only that one entry, so no partly
    // written file is left beside it.
    EXPECT_EQ(fileContent(path()), "previous");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory.path), {}), 1);

    progress = -1;
    const std::string missing = (directory.path / "missing" / "table.txt").string();
    // Its folder does not exist, so exportAs fails before reporting any progress.
    EXPECT_FALSE(set.exportAs(missing, ZelDataSet::PlainText, progress, Type3d, nullptr, false, false, false));
    EXPECT_EQ(progress, -1);
}

// In a folder with a default ACL, the export gets the mode and ACL that a plain open gives.
TEST_F(TextExport, NewFileInADefaultAclFolderGetsWhatAPlainOpenGets) {
    using namespace orvex::testing;
    // These are default ACL entries for owner, user 1, group, mask and others. The export's mode
    // and ACL must match what plainlyCreated reports for a file opened plainly in this folder.
    const std::string defaultAcl =
        aclBytes({{AclUserObj, 6}, {AclUser, 6, 1}, {AclGroupObj, 6}, {AclMask, 6}, {AclOther, 0}});
    if (!setAcl(directory.path, kDefaultAclAttribute, defaultAcl))
        GTEST_SKIP() << "no POSIX ACLs on this file system";
    ZelDataSet set;
    set.addData(blankedArea());
    exported(set, {ZelDataSet::Csv});
    EXPECT_EQ(permissionsOf(path()), plainlyCreated(directory.path));
}

/*
 * Tests the text helpers: ASCII trimming, literal replacement, shortest round-trip formatting of
 * doubles, splitting, number parsing that warns on failure, splitting of names of the form
 * file:group:key, and file-name and extension changes. Most tests run a table of cases through one
 * function and report the failing input. The parsing and extension tests read the shared log
 * capture and check each warning's message, severity and the function signature recorded with it,
 * emptying the capture between groups.
 */
#include "orvex/core/TextUtils.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using Strings = std::vector<std::string>;

using orvex::testing::LogCapture;

// The library's log capture, emptied.
LogCapture& recordWarnings() {
    // take() throws away whatever earlier tests left in the capture.
    LogCapture& capture = LogCapture::instance();
    capture.take();
    return capture;
}

// The full signatures the log records as each warning's function; they must match character for
// character.
const std::string stoiFunction = "std::optional<int> orvex::stoi_maybe(const std::string&)";
const std::string stodFunction = "std::optional<double> orvex::stod_maybe(const std::string&)";
const std::string stolFunction = "std::optional<long int> orvex::stol_maybe(const std::string&)";
const std::string changeExtensionFunction =
    "std::optional<std::__cxx11::basic_string<char> > orvex::changeFileExtension(const std::string&, const "
    "std::string&)";

TEST(TextUtils, TrimsAsciiWhiteSpaceOnly) {
    struct Case {
        std::string text;
        std::string expected;
    } const cases[] = {
        {"\t a b \r\n", "a b"},
        {"   ", ""},
        {"", ""},
        {"\v\fx\v\f", "x"},
        {"\xA0x\xA0", "\xA0x\xA0"},
        {"x", "x"},
        {std::string("\0x\0", 3), std::string("\0x\0", 3)},
    };
    // Only ASCII space, tab, newline, carriage return, vertical tab and form feed are trimmed;
    // byte 0xA0 and NUL are kept.
    for (const Case& c : cases)
        EXPECT_EQ(orvex::trimmed(c.text), c.expected) << testing::PrintToString(c.text);
}

TEST(TextUtils, ReplacesWithoutRescanningInsertedText) {
    struct Case {
        std::string text, from, to, expected;
    } const cases[] = {
        {"x.y.z", ".", "::", "x::y::z"},
        {"aaa", "aa", "a", "aa"},
        {"abc", "x", "y", "abc"},
        {"aa", "a", "aa", "aaaa"},
        {"abab", "ab", "", ""},
        {"", "a", "b", ""},
        {"abc", "", "x", "abc"},
    };
    // Scanning resumes after each inserted text and matches do not overlap. So "aa" → "aaaa" ends,
    // and "aaa" with "aa" → "a" gives "a" + "a". An empty pattern leaves the text unchanged.
    for (const Case& c : cases)
        EXPECT_EQ(orvex::replace(c.text, c.from, c.to), c.expected)
            << "'" << c.text << "' '" << c.from << "' -> '" << c.to << "'";
}

std::string shortest(double value) {
    // Starting with a non-empty string makes appendShortest append after existing text; substr(1)
    // then drops the marker.
    std::string text = "<";
    orvex::appendShortest(text, value);
    return text.substr(1);
}

TEST(TextUtils, ShortestTextIsLaidOutAsPythonWritesFloats) {
    const struct Case {
        double value;
        const char* expected;
    } cases[] = {
        {0.0, "0.0"}, {-0.0, "-0.0"}, {1.0, "1.0"}, {-2.5, "-2.5"}, {20.0, "20.0"}, {0.1, "0.1"},
        {1234.5, "1234.5"}, {1.0 / 3, "0.3333333333333333"}, {1e-4, "0.0001"}, {0.00012345, "0.00012345"},
        {1e-5, "1e-05"}, {1e-7, "1e-07"}, {1e15, "1000000000000000.0"}, {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e+16"}, {123456789012345678.0, "1.2345678901234568e+17"}, {1e22, "1e+22"},
        {5e-324, "5e-324"}, {2.2250738585072014e-308, "2.2250738585072014e-308"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"}, {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    // Integers keep ".0", and exponents have a sign and at least two digits. Plain notation holds
    // from 1e-4 up to below 1e16: 1e-5 gives "1e-05" and 1e16 gives "1e+16".
    for (const Case& c : cases)
        EXPECT_EQ(shortest(c.value), c.expected) << c.expected;
}

TEST(TextUtils, ShortestTextReadsBackToItsValue) {
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> mantissa(1, 10), exponent(-300, 300);
    std::string text;
    for (int k = 0; k < 2000; ++k) {
        // Mantissas in [1, 10) times a whole power of ten from 1e-300 to 1e299, with alternating
        // signs. strtod of the text must give back the identical double.
        const double value = (k % 2 ? -1 : 1) * mantissa(random) * std::pow(10.0, std::floor(exponent(random)));
        text.clear();
        orvex::appendShortest(text, value);
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    }
}

TEST(TextUtils, SplitsKeepingEmptySegments) {
    struct Case {
        std::string text, separator;
        Strings expected;
    } const cases[] = {
        {"a,,b,", ",", {"a", "", "b", ""}},
        {",a", ",", {"", "a"}},
        {"", ",", {""}},
        {"ab", "ab", {"", ""}},
        {"a::b::c", "::", {"a", "b", "c"}},
        {"a:::b", "::", {"a", ":b"}},
        {"abc", "x", {"abc"}},
        {"a,b", "", {"a,b"}},
        {"", "", {""}},
    };
    // Empty segments are kept. Empty text gives one empty segment, an empty separator returns the
    // text whole, and "a:::b" splits at the first "::", leaving ":b".
    for (const Case& c : cases)
        EXPECT_EQ(orvex::split(c.text, c.separator), c.expected) << "'" << c.text << "' at '" << c.separator << "'";
}

// Checks that exactly `count` warnings were logged, each with `message` from `function`.
void expectWarnings(LogCapture& warnings, std::size_t count, const std::string& message,
                    const std::string& function) {
    ASSERT_EQ(warnings.messages.size(), count);
    for (std::size_t i = 0; i < count; ++i) {
        EXPECT_EQ(warnings.messages[i], message);
        EXPECT_EQ(warnings.severities[i], plog::warning);
        EXPECT_EQ(warnings.functions[i], function);
    }
    // Emptying the capture here means the next call counts only new warnings.
    warnings.take();
}

TEST(TextUtils, ParsesNumbersOrWarns) {
    LogCapture& warnings = recordWarnings();
    struct IntCase {
        std::string text;
        std::optional<int> expected;
    } const intCases[] = {
        {" 42", 42}, {"12abc", 12}, {"-7", -7}, {"abc", std::nullopt}, {"99999999999", std::nullopt}, {"", std::nullopt},
    };
    // Leading spaces are skipped and trailing characters ignored. Values beyond int, and text with
    // no leading number, give nullopt.
    for (const IntCase& c : intCases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(orvex::stoi_maybe(c.text), c.expected);
        // One warning for each failed parse and none for a success.
        expectWarnings(warnings, c.expected ? 0 : 1, "stoi", stoiFunction);
    }

    EXPECT_EQ(orvex::stod_maybe(" 2.5e3x"), 2500.0);
    // Results too small or too large for a double both fail, with the same warning.
    EXPECT_EQ(orvex::stod_maybe("1e-400"), std::nullopt);
    EXPECT_EQ(orvex::stod_maybe("1e400"), std::nullopt);
    EXPECT_EQ(orvex::stod_maybe("e5"), std::nullopt);
    expectWarnings(warnings, 3, "stod", stodFunction);

    // The value needs more than 32 bits and must still parse.
    EXPECT_EQ(orvex::stol_maybe("-9000000000"), -9000000000L);
    EXPECT_EQ(orvex::stol_maybe(""), std::nullopt);
    EXPECT_EQ(orvex::stol_maybe("99999999999999999999"), std::nullopt);
    expectWarnings(warnings, 2, "stol", stolFunction);

    // Below warning severity nothing is recorded.
    plog::get<0>()->setMaxSeverity(plog::error);
    EXPECT_EQ(orvex::stoi_maybe("abc"), std::nullopt);
    expectWarnings(warnings, 0, "", "");
}

TEST(TextUtils, SplitsHdf5EntryNames) {
    struct Case {
        std::string name;
        bool isEntry;
        Strings parts; // file, group, key
    } const cases[] = {
        {"/d/run.h5:out:7", true, {"/d/run.h5", "out", "7"}},
        {"D:/d/run.h5:out:7", true, {"D:/d/run.h5", "out", "7"}},
        {"/d/12:30:00.h5:out:7", true, {"/d/12:30:00.h5", "out", "7"}},
        {"run.h5::", true, {"run.h5", "", ""}},
        {"/d/run.out", false, {}},
        {"p:q:r:s:t", false, {}},
        {"/d/2024-05-01T12:30:00.out", false, {}},
        {"/d/a:b:c", false, {}},
        {"/d/run.H5:out:7", false, {}},
        {"/d/run.h5:out", false, {}},
        {"::", false, {}},
        {"", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string file = "f", group = "g", key = "k";
        // The last two colons separate group and key, so colons inside the path, such as a drive
        // letter or a time, stay in the file. The file must end in lower-case ".h5".
        EXPECT_EQ(orvex::splitH5FileName(c.name, file, group, key), c.isEntry);
        // A name that is not an entry leaves all three outputs at their "f", "g" and "k" starting
        // values.
        EXPECT_EQ(Strings({file, group, key}), c.isEntry ? c.parts : Strings({"f", "g", "k"}));
    }
}

TEST(TextUtils, FileNameDropsDirectories) {
    struct Case {
        std::string name, expected;
    } const cases[] = {
        {"/d/x/run-3_0.out", "run-3_0.out"},
        {"/d/run.h5:out:7", "run.h5:out:7"},
        {"/d/x/", ""},
        {"run.out", "run.out"},
        {"/d/12:30:00.out", "12:30:00.out"},
        {"C:\\d\\run.out", "C:\\d\\run.out"},
    };
    // Only "/" separates directories, so a backslash path is returned whole and a trailing slash
    // gives an empty name.
    for (const Case& c : cases)
        EXPECT_EQ(orvex::fileName(c.name), c.expected) << c.name;
}

TEST(TextUtils, ChangesFileExtension) {
    struct Case {
        std::string name, extension, expected;
    } const cases[] = {
        {"/d/run-3_0.out", "csv", "/d/run-3_0.csv"},
        {"/d/run-3_0.out", ".csv", "/d/run-3_0.csv"},
        {"/d/run", "out", "/d/run.out"},
        {"/d/.hidden", "out", "/d/.hidden.out"},
        {"/d/a.b.out", "csv", "/d/a.b.csv"},
        {"/d/2024-05-01T12:30:00.out", "csv", "/d/2024-05-01T12:30:00.csv"},
        {"/d/a:b:c.out", "csv", "/d/a:b:c.csv"},
        {"/d/run.h5:out:7", ".out", "/d/run-7_0.out"},
        {"/d/run_out.h5:out:7", ".out", "/d/run-7_0.out"},
        {"/d/_out.h5:out:7", ".out", "/d/-7_0.out"},
        {"run.h5:out:7", "out", "run-7_0.out"},
        {"D:/d/run.h5:out:7", "csv", "D:/d/run-7_0.csv"},
        {"/d/12:30:00.h5:out:7", "csv", "/d/12:30:00-7_0.csv"},
    };
    LogCapture& warnings = recordWarnings();
    for (const Case& c : cases)
        EXPECT_EQ(orvex::changeFileExtension(c.name, c.extension), c.expected) << c.name << " " << c.extension;
    EXPECT_TRUE(warnings.messages.empty());
}

TEST(TextUtils, ChangeFileExtensionRefusesEmptyArguments) {
    LogCapture& warnings = recordWarnings();
    // An empty name or empty extension gives nullopt, with one warning each.
    EXPECT_EQ(orvex::changeFileExtension("", ".csv"), std::nullopt);
    EXPECT_EQ(orvex::changeFileExtension("/d/run.out", ""), std::nullopt);
    expectWarnings(warnings, 2, "File and extension should not be empty", changeExtensionFunction);
}

} // namespace

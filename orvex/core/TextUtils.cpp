/*
 * Implements the header's text helpers and data-set name helpers. The three number parsers pass
 * their std::sto* call through convertOrWarn, which turns any std::exception into an empty
 * optional and a warning logged under the public function's signature. fileName and
 * changeFileExtension both try splitH5FileName first and otherwise treat the name as a plain path;
 * for an HDF5 entry, changeFileExtension works on the sibling data-set file that entryDataSetPath
 * builds. appendShortest takes the shortest round-trip digits from std::to_chars in scientific
 * form and lays them out again.
 */
#include "orvex/core/TextUtils.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "orvex/core/Logging.h"

namespace orvex {

namespace {

bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Logs a warning under the name of the public function that failed.
void warnAs(const char* function, const char* message) {
    // Writes the record straight to logger 0 instead of using PLOGW, so that it carries the
    // caller's name rather than warnAs.
    plog::Logger<0>* logger = plog::get<0>();
    if (logger && logger->checkSeverity(plog::warning))
        *logger += plog::Record(plog::warning, function, __LINE__) << message;
}

// Runs `convert` on `text`; a thrown exception gives nothing and a warning with
// its message, logged as coming from `caller`.
template <typename Convert>
auto convertOrWarn(Convert convert, const std::string& text, const char* caller)
    -> std::optional<decltype(convert(text))> {
    try {
        return convert(text);
    } catch (const std::exception& exception) {
        warnAs(caller, exception.what());
        return std::nullopt;
    }
}

// The data-set file beside an HDF5 file for one of its entries: "<dir>/<stem>-<key>_0".
std::filesystem::path entryDataSetPath(const std::string& h5File, const std::string& key) {
    const std::filesystem::path h5Path(h5File);
    std::string stem = h5Path.stem().string();
    // Example: "/d/run_out.h5" with key "7" gives stem "run_out", cut to "run", and the path
    // "/d/run-7_0".
    if (endsWith(stem, "_out"))
        stem.resize(stem.size() - 4);
    return h5Path.parent_path() / (stem + "-" + key + "_0");
}

} // namespace

std::string trimmed(const std::string& text) {
    static const char* const whiteSpace = "\t\n\v\f\r ";
    const std::size_t first = text.find_first_not_of(whiteSpace);
    // When every character is white space, `first` is npos and the result is empty. Otherwise
    // `last` can't fall before `first`. Example: "  ab " gives first 2, last 3, "ab".
    if (first == std::string::npos)
        return {};
    const std::size_t last = text.find_last_not_of(whiteSpace);
    return text.substr(first, last - first + 1);
}

std::string replace(std::string text, const std::string& from, const std::string& to) {
    if (from.empty())
        return text;
    // The search resumes after the inserted text, so a `to` that contains `from` can't loop.
    // Example: "aa" with "a" to "aa" gives "aaaa".
    for (std::size_t position = text.find(from); position != std::string::npos;
         position = text.find(from, position + to.size()))
        text.replace(position, from.size(), to);
    return text;
}

std::optional<int> stoi_maybe(const std::string& text) {
    // __PRETTY_FUNCTION__ (GCC/Clang) names stoi_maybe's full signature in the warning.
    return convertOrWarn([](const std::string& s) { return std::stoi(s); }, text, __PRETTY_FUNCTION__);
}

std::optional<double> stod_maybe(const std::string& text) {
    return convertOrWarn([](const std::string& s) { return std::stod(s); }, text, __PRETTY_FUNCTION__);
}

std::optional<long> stol_maybe(const std::string& text) {
    return convertOrWarn([](const std::string& s) { return std::stol(s); }, text, __PRETTY_FUNCTION__);
}

void appendShortest(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "nan";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    char buffer[32];
    // With no precision given, to_chars writes the shortest digits that read back exactly.
    // Example: 0.001 gives "1e-03".
    const char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific).ptr;
    const char* p = buffer;
    if (*p == '-')
        out += *p++;
    std::string digits;
    for (; p != end && *p != 'e'; ++p)
        if (*p != '.')
            digits += *p;
    // `p` stands on the 'e'. atoi reads the signed exponent after it, e.g. "-03" gives -3.
    const int exponent = std::atoi(std::string(p + 1, end).c_str());
    const int point = exponent + 1; // digits before the decimal point
    // Fixed notation applies for decimal exponents -4..15. 123.0 gives digits "123" and point 3,
    // so "123.0". 0.001 gives point -2, so "0.001". 1e16 gives point 17 and falls through to
    // scientific.
    if (point > -4 && point <= 16) {
        if (point <= 0)
            out += "0." + std::string(static_cast<size_t>(-point), '0') + digits;
        else if (static_cast<size_t>(point) >= digits.size())
            out += digits + std::string(point - digits.size(), '0') + ".0";
        else
            out += digits.substr(0, point) + "." + digits.substr(point);
        return;
    }
    // Example: 1.5e-7 gives "1.5e-07", with the exponent padded to two digits.
    out += digits.substr(0, 1);
    if (digits.size() > 1)
        out += "." + digits.substr(1);
    const int magnitude = std::abs(exponent);
    out += exponent < 0 ? "e-" : "e+";
    if (magnitude < 10)
        out += '0';
    out += std::to_string(magnitude);
}

std::vector<std::string> split(const std::string& text, const std::string& separator) {
    // An empty separator is returned early because find("") matches at every position and would
    // never advance.
    if (separator.empty())
        return {text};
    std::vector<std::string> segments;
    std::size_t start = 0;
    for (std::size_t found = text.find(separator); found != std::string::npos;
         found = text.find(separator, start)) {
        segments.push_back(text.substr(start, found - start));
        start = found + separator.size();
    }
    // The tail after the last separator is always pushed. So "a,,b" on "," gives "a", "", "b", and
    // an empty text gives one empty segment.
    segments.push_back(text.substr(start));
    return segments;
}

bool hasEmbeddedNul(const std::string& name) { return name.find('\0') != std::string::npos; }

bool splitH5FileName(const std::string& name, std::string& file, std::string& group, std::string& key) {
    const std::size_t keyColon = name.rfind(':');
    // A colon at 0 is refused so that keyColon - 1 can't wrap around.
    if (keyColon == std::string::npos || keyColon == 0)
        return false;
    const std::size_t groupColon = name.rfind(':', keyColon - 1);
    if (groupColon == std::string::npos || !endsWith(name.substr(0, groupColon), ".h5"))
        return false;
    // The outputs are written only after both checks pass. Example: "/d/run.h5:out:7" gives
    // "/d/run.h5", "out" and "7".
    file = name.substr(0, groupColon);
    group = name.substr(groupColon + 1, keyColon - groupColon - 1);
    key = name.substr(keyColon + 1);
    return true;
}

std::string fileName(const std::string& name) {
    std::string file, group, key;
    if (splitH5FileName(name, file, group, key))
        return std::filesystem::path(file).filename().string() + ":" + group + ":" + key;
    return std::filesystem::path(name).filename().string();
}

std::optional<std::string> changeFileExtension(const std::string& name, const std::string& extension) {
    if (name.empty() || extension.empty()) {
        PLOGW << "File and extension should not be empty";
        return std::nullopt;
    }
    std::string file, group, key;
    std::filesystem::path path =
        splitH5FileName(name, file, group, key) ? entryDataSetPath(file, key) : std::filesystem::path(name);
    path.replace_extension(std::filesystem::path(extension));
    return path.string();
}

} // namespace orvex

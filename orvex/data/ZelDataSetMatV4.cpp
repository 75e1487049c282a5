// MAT version 4 image: one record per variable of every exported area, each a
// 20-byte header (type, rows, columns, imaginary flag, name length + 1), the
// NUL-terminated name and the values as little-endian 32-bit floats in
// column-major order. The record fields are 32-bit ints, so the image stays
// below 2 GiB.

#include "orvex/core/LargeBuffer.h"
#include "orvex/core/Logging.h"
#include "orvex/data/DeformedPositions.h"
#include "orvex/files/FileReplace.h"
#include "orvex/data/MemStream.h"
#include "orvex/data/ZelData.h"
#include "orvex/data/ZelDataSet.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace orvex {

namespace {

// Little-endian IEEE numbers, single-precision data, full numeric matrix.
constexpr std::int32_t MatrixType = 10;
constexpr std::uint64_t HeaderSize = 20;
constexpr std::uint64_t MaxImageSize = INT_MAX;

// MATLAB's variable names: an ASCII letter, then ASCII letters, digits and
// underscores, at most 63 characters, no keyword.
constexpr std::size_t MaxNameLength = 63;
const std::unordered_set<std::string> Keywords = {"break",  "case",   "catch",      "classdef", "continue",
                                                  "else",   "elseif", "end",        "for",      "function",
                                                  "global", "if",     "otherwise",  "parfor",   "persistent",
                                                  "return", "spmd",   "switch",     "try",      "while"};

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isNameCharacter(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; }
bool isUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// The MATLAB name of a variable: every character that a name cannot hold (a UTF-8
// sequence counting as one) becomes "_"; "x" goes in front of a result that is
// empty, a keyword or does not start with a letter; the whole is cut to 63 characters.
std::string matlabName(const std::string& name) {
    std::string result;
    for (std::size_t i = 0; i < name.size() && result.size() < MaxNameLength; ++i) {
        if (isNameCharacter(name[i])) {
            result += name[i];
            continue;
        }
        result += '_';
        if (static_cast<unsigned char>(name[i]) >= 0xC0)
            while (i + 1 < name.size() && isUtf8Continuation(name[i + 1]))
                ++i;
    }
    if (result.empty() || !isAsciiLetter(result[0]) || Keywords.count(result))
        result = ("x" + result).substr(0, MaxNameLength);
    return result;
}

// Names unique in one file: the first use of a name keeps it, each later one gets
// "_" and the smallest k from 0 whose result is not taken, the name cut so that the
// whole stays within 63 characters. The smallest free k of a name only grows, so
// each search resumes where the last one for that name ended.
class UniqueNames {
public:
    std::string take(const std::string& name) {
        if (used_.insert(name).second)
            return name;
        for (int& k = nextSuffix_[name];; ++k) {
            const std::string suffix = "_" + std::to_string(k);
            std::string candidate = name.substr(0, MaxNameLength - suffix.size()) + suffix;
            if (used_.insert(candidate).second) {
                ++k;
                return candidate;
            }
        }
    }

private:
    std::unordered_set<std::string> used_;
    std::unordered_map<std::string, int> nextSuffix_;
};

// The exported areas' deformed positions (null for none), the record names of every
// exported area and the size of the whole image.
struct MatLayout {
    const std::vector<DeformedAxis>* axes = nullptr;
    std::vector<std::vector<std::string>> names; // per area, per variable
    std::uint64_t size = 0;
};

MatLayout matLayout(const ZelDataSet& set, int areaCount, const std::vector<DeformedAxis>* axes) {
    MatLayout layout;
    layout.axes = axes;
    UniqueNames unique;
    for (int i = 0; i < areaCount; ++i) {
        const ZelData& area = *set.data(i);
        const std::uint64_t valueBytes = 4 * static_cast<std::uint64_t>(area.matrixSize());
        std::vector<std::string>& names = layout.names.emplace_back();
        for (const std::string& name : exportedVariableNames(area, axes)) {
            names.push_back(unique.take(matlabName(name)));
            layout.size += HeaderSize + names.back().size() + 1 + valueBytes;
        }
    }
    return layout;
}

void appendInt32(std::vector<char>& bytes, std::int32_t value) {
    const auto bits = static_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8)
        bytes.push_back(static_cast<char>((bits >> shift) & 0xFF));
}

// Writes the header, the name and the values of variable v, each only when it
// fits whole in the stream.
void writeRecord(MemStream& stream, const ZelData& area, std::size_t v, const std::string& name,
                 std::vector<char>& header, std::vector<float>& columnMajor) {
    const int rows = area.numRows();
    const int columns = area.numColumns();
    header.clear();
    for (std::int32_t field : {MatrixType, rows, columns, 0, static_cast<std::int32_t>(name.size() + 1)})
        appendInt32(header, field);
    stream.push_bytes(header.data(), header.size());
    stream.push_bytes(name.c_str(), name.size() + 1);

    const float* values = area.data(v);
    columnMajor.resize(static_cast<std::size_t>(area.matrixSize()));
    for (int r = 0; r < rows && values; ++r)
        for (int k = 0; k < columns; ++k)
            columnMajor[static_cast<std::size_t>(k) * rows + r] = values[static_cast<std::size_t>(r) * columns + k];
    stream.push_bytes(columnMajor.data(), columnMajor.size() * sizeof(float));
}

// The layout of the export, or nothing (with an error record) when the image would
// not fit the format's 32-bit sizes.
std::optional<MatLayout> checkedLayout(const ZelDataSet& set, bool addDeformed, bool firstOnly,
                                       CsDataSystemType type) {
    const int areaCount = firstOnly ? std::min(set.numData(), 1) : set.numData();
    MatLayout layout = matLayout(set, areaCount, addDeformed ? &deformedAxes(type) : nullptr);
    if (layout.size > MaxImageSize) {
        PLOGE << "Data set of " << layout.size << " bytes is too large for a MAT file.";
        return std::nullopt;
    }
    return layout;
}

void writeImage(MemStream& stream, const ZelDataSet& set, const MatLayout& layout) {
    std::vector<char> header;
    std::vector<float> columnMajor;
    for (std::size_t i = 0; i < layout.names.size(); ++i) {
        const ExportedArea area(*set.data(static_cast<int>(i)), layout.axes);
        for (std::size_t v = 0; v < area->numVariables(); ++v)
            writeRecord(stream, *area, v, layout.names[i][v], header, columnMajor);
    }
}

} // namespace

int ZelDataSet::encodeMatV4(MemStream* stream, bool addDeformed, bool firstOnly, CsDataSystemType type) const {
    const std::optional<MatLayout> layout = checkedLayout(*this, addDeformed, firstOnly, type);
    if (!layout)
        return -1;
    if (stream)
        writeImage(*stream, *this, *layout);
    return static_cast<int>(layout->size);
}

bool ZelDataSet::exportMatV4(const std::string& path, bool addDeformed, bool firstOnly, CsDataSystemType type) const {
    const std::optional<MatLayout> layout = checkedLayout(*this, addDeformed, firstOnly, type);
    if (!layout)
        return false;
    const auto size = static_cast<int>(layout->size);
    const LargeBuffer<char> image = makeLargeBuffer<char>(static_cast<std::size_t>(size));
    MemStream stream(image.get(), size);
    writeImage(stream, *this, *layout);
    return writeFileReplacing(path, [&](std::ostream& file) {
        return static_cast<bool>(file.write(image.get(), size));
    });
}

} // namespace orvex

// Text tables of a data set: plain, Tecplot-style (POINT layout) and CSV.

#include "orvex/core/CPUInfo.h"
#include "orvex/core/ParallelRows.h"
#include "orvex/data/DeformedPositions.h"
#include "orvex/data/ExportProgress.h"
#include "orvex/files/FileReplace.h"
#include "orvex/data/TableNumber.h"
#include "orvex/data/ZelData.h"
#include "orvex/data/ZelDataSet.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <numeric>
#include <ostream>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvex {

namespace {

struct TableOptions {
    char separator;
    bool blank; // leave out invalid points
};

TableOptions tableOptions(ZelDataSet::Format format, const char* delimiter, bool blank) {
    TableOptions options{format == ZelDataSet::Csv ? ',' : ' ', blank && format != ZelDataSet::Tecplot};
    // An empty delimiter would put NUL bytes between the values; it keeps the default.
    if (delimiter && *delimiter)
        options.separator = *delimiter;
    if (format == ZelDataSet::Tecplot)
        options.separator = ',';
    return options;
}

// `text` as a CSV field: in quotes, each quote doubled, so that a reader skipping
// the blanks after a separator reads back any name whole.
std::string csvField(const std::string& text) {
    std::string field = "\"";
    for (char c : text) {
        if (c == '"')
            field += '"';
        field += c;
    }
    return field + '"';
}

// `text` as a Tecplot string: quotes and backslashes behind a backslash; line ends,
// which would end the record, as blanks.
std::string tecplotString(const std::string& text) {
    std::string string = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\')
            string += '\\';
        string += c == '\n' || c == '\r' ? ' ' : c;
    }
    return string + '"';
}

// The quoted texts, each after a blank, joined by `separator` and a blank.
std::string quotedList(const std::vector<std::string>& quoted, char separator) {
    std::string line;
    for (std::size_t i = 0; i < quoted.size(); ++i) {
        if (i > 0)
            line += std::string{separator, ' '};
        line += " " + quoted[i];
    }
    return line;
}

std::string titleLine(const std::string& deformedImage, CsDataSystemType type) {
    const std::string fileName = std::filesystem::path(deformedImage).filename().string();
    return "TITLE = " + tecplotString((type == Type3d ? "Zel-3D Data: " : "Zel-2D Data:") + fileName) + "\n";
}

// A Tecplot zone needs points and variables.
bool hasZone(const ZelData& area) { return area.matrixSize() > 0 && area.numVariables() > 0; }

std::string zoneHeader(const ZelData& area) {
    std::vector<std::string> descriptions;
    for (const ZelDataVarInfo& info : area.variables())
        descriptions.push_back(tecplotString(info.description));
    return "VARIABLES = " + quotedList(descriptions, ',') + "\nZONE I=" + std::to_string(area.numColumns()) +
           ", J=" + std::to_string(area.numRows()) + ", F=POINT\n";
}

// The columns of a CSV table: the union of the exported areas' variables, area 0's
// in order, then each name that earlier areas lack (or hold fewer times) in the
// order met. column[i][v] is the column of area i's variable v; a column that an
// area lacks stays empty in its rows.
struct CsvColumns {
    std::vector<std::string> header;
    std::vector<std::vector<int>> column;
};

CsvColumns csvColumns(const ZelDataSet& set, int areaCount, const std::vector<DeformedAxis>* axes) {
    CsvColumns columns;
    std::unordered_map<std::string, std::vector<int>> columnsOfName;
    for (int i = 0; i < areaCount; ++i) {
        std::unordered_map<std::string, std::size_t> uses;
        std::vector<int>& areaColumns = columns.column.emplace_back();
        for (const std::string& name : exportedVariableNames(*set.data(i), axes)) {
            std::vector<int>& held = columnsOfName[name];
            const std::size_t use = uses[name]++;
            if (use == held.size()) {
                held.push_back(static_cast<int>(columns.header.size()));
                columns.header.push_back(name);
            }
            areaColumns.push_back(held[use]);
        }
    }
    return columns;
}

std::string csvHeader(const std::vector<std::string>& names, char separator) {
    std::vector<std::string> fields;
    for (const std::string& name : names)
        fields.push_back(csvField(name));
    return quotedList(fields, separator) + "\n";
}

// The blanking value as written: an invalid one that the table would write as 0
// (NaN, -infinity) becomes -1, so that the file marks the point invalid.
float writtenBlanking(float value) { return isValidPoint(value) || std::isfinite(value) ? value : -1.0f; }

// The rows of one area's table.
struct TableRows {
    std::vector<const float*> columns; // null for a column the area lacks: the field stays empty
    const float* blanking;             // invalid points are left out; null writes every point
    int blankingColumn;                // the column of the blanking variable, or -1
    char separator;
    int pointCount;

    // Bytes one row takes at most.
    std::size_t maxRowSize() const { return columns.size() * (TableValueMaxChars + 1) + 1; }

    // Formats the rows of points [begin, end) at `out`; returns the end and adds
    // the number of rows written to `written`.
    char* format(int begin, int end, char* out, std::int64_t& written) const {
        for (int i = begin; i < end; ++i) {
            if (blanking && !isValidPoint(blanking[i]))
                continue;
            for (std::size_t v = 0; v < columns.size(); ++v) {
                if (v > 0)
                    *out++ = separator;
                if (columns[v])
                    out = formatTableValue(out, static_cast<int>(v) == blankingColumn ? writtenBlanking(columns[v][i])
                                                                                      : columns[v][i]);
            }
            *out++ = '\n';
            ++written;
        }
        return out;
    }
};

// The rows of `area` with its variable v in column columnOf[v] of `columnCount`.
TableRows tableRows(const ZelData& area, const std::vector<int>& columnOf, std::size_t columnCount,
                    const TableOptions& options) {
    TableRows rows{std::vector<const float*>(columnCount, nullptr), nullptr, -1, options.separator,
                   area.matrixSize()};
    float* blanking = nullptr;
    const bool blanked = area.findBlankingVariable(blanking);
    for (std::size_t v = 0; v < area.numVariables(); ++v) {
        const int column = columnOf[v];
        rows.columns[static_cast<std::size_t>(column)] = area.data(v);
        if (blanked && area.data(v) == blanking && rows.blankingColumn < 0)
            rows.blankingColumn = column;
    }
    if (options.blank && blanked)
        rows.blanking = blanking;
    return rows;
}

// The rows of `area` with its own variables as columns.
TableRows tableRows(const ZelData& area, const TableOptions& options) {
    std::vector<int> columnOf(area.numVariables());
    std::iota(columnOf.begin(), columnOf.end(), 0);
    return tableRows(area, columnOf, columnOf.size(), options);
}

// Formatted blocks of rows, reused from area to area: several blocks are
// formatted at once on worker threads, then written in order, so the bytes are
// those of a one-thread run.
class RowBlocks {
public:
    // One block per worker thread, at most MaxBlocks.
    RowBlocks() : blocks_(static_cast<std::size_t>(std::clamp(CPUInfo::numCPU(), 1, MaxBlocks))) {}

    // Writes `rows`, then an empty line.
    bool write(std::ostream& file, const TableRows& rows, ExportProgress& progress) {
        constexpr std::size_t BlockBytes = std::size_t{1} << 20;
        const int pointCount = rows.pointCount;
        const int blockPoints = static_cast<int>(std::max<std::size_t>(1, BlockBytes / rows.maxRowSize()));
        for (Block& block : blocks_)
            block.text.resize(static_cast<std::size_t>(blockPoints) * rows.maxRowSize());
        progress.startArea();
        const std::int64_t windowPoints = std::int64_t{blockPoints} * static_cast<std::int64_t>(blocks_.size());
        for (std::int64_t start = 0; start < pointCount; start += windowPoints) {
            const auto blockCount =
                static_cast<int>((std::min(pointCount - start, windowPoints) + blockPoints - 1) / blockPoints);
            parallelForRows(blockCount, [&](int first, int last) {
                for (int b = first; b < last; ++b)
                    formatBlock(b, rows, start + std::int64_t{b} * blockPoints, blockPoints, pointCount);
            });
            for (int b = 0; b < blockCount; ++b) {
                const Block& block = blocks_[static_cast<std::size_t>(b)];
                if (!file.write(block.text.data(), block.end - block.text.data()))
                    return false;
                progress.pointsWritten(block.written);
            }
        }
        return static_cast<bool>(file << '\n');
    }

private:
    static constexpr int MaxBlocks = 64;

    struct Block {
        std::vector<char> text;
        const char* end = nullptr;
        std::int64_t written = 0; // rows
    };

    // Formats the rows of points [begin, begin + count) below pointCount into block b.
    void formatBlock(int b, const TableRows& rows, std::int64_t begin, int count, int pointCount) {
        Block& block = blocks_[static_cast<std::size_t>(b)];
        block.written = 0;
        const auto end = static_cast<int>(std::min<std::int64_t>(pointCount, begin + count));
        block.end = rows.format(static_cast<int>(begin), end, block.text.data(), block.written);
    }

    std::vector<Block> blocks_;
};

} // namespace

bool ZelDataSet::exportAs(const std::string& path, Format format, int& progress, CsDataSystemType type,
                          const char* delimiter, bool blank, bool addDeformed, bool firstOnly) const {
    if (format == Stl)
        return exportSTL(path, addDeformed, firstOnly);
    if (format == MatV4)
        return exportMatV4(path, addDeformed, firstOnly, type);

    const TableOptions options = tableOptions(format, delimiter, blank);
    const int areaCount = firstOnly ? std::min(numData(), 1) : numData();
    std::int64_t totalPoints = 0;
    for (int i = 0; i < areaCount; ++i)
        totalPoints += data(i)->matrixSize();
    const std::vector<DeformedAxis>* axes = addDeformed ? &deformedAxes(type) : nullptr;
    const CsvColumns csv = format == Csv ? csvColumns(*this, areaCount, axes) : CsvColumns{};

    const bool written = writeFileReplacing(path, [&](std::ostream& file) {
        ExportProgress tracker(progress, totalPoints);
        if (format == Tecplot && !deformedImage().empty())
            file << titleLine(deformedImage(), type);
        if (format == Csv && areaCount > 0)
            file << csvHeader(csv.header, options.separator);
        RowBlocks blocks;
        for (int i = 0; i < areaCount; ++i) {
            const ExportedArea area(*data(i), axes);
            if (format == Tecplot) {
                if (!hasZone(*area))
                    continue;
                file << zoneHeader(*area);
            }
            const TableRows rows =
                format == Csv ? tableRows(*area, csv.column[static_cast<std::size_t>(i)], csv.header.size(), options)
                              : tableRows(*area, options);
            if (!blocks.write(file, rows, tracker))
                return false;
        }
        return static_cast<bool>(file);
    });
    if (written)
        progress = 100;
    return written;
}

} // namespace orvex

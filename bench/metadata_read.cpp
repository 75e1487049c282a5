// Reading data-set metadata: 32 MB of area records and 300,000 transformations (the
// writer's densest transformation list, 7.8 MB) against one plain parse of the same
// text with nlohmann-json, also as the load of a data-set file that holds them;
// 50,000 empty members; and 32 MB of empty arrays and of empty strings (whose parsed
// forms would take 16 and 21 times the text), skipped in an unused member and refused
// in the calibration, which is kept whole. Times are the best of several runs; peak
// memory is the growth of the resident set during one read.
#include "BestOf.h"
#include "PeakMemory.h"
#include "orvex/data/MetaData.h"
#include "orvex/data/ZelDataSet.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

using MetaData = orvex::ZelDataSet::Private::MetaData;

namespace {

constexpr std::size_t kTextSize = std::size_t{32} << 20;
constexpr int kTransformations = 300000;
constexpr int kRuns = 3;

std::string areaRecords() {
    std::string text = R"({"aois":{)";
    for (int i = 0; text.size() < kTextSize; ++i)
        text += "\"" + std::to_string(i) +
                R"(":{"step_size":5,"subset_size":29,"vars":{"exx":{"strain_filter_size":15,"strain_tensor_type":"lagrange"}}},)";
    return text + R"("-1":{"step_size":1}}})";
}

orvex::RigidTransform identity() {
    return orvex::RigidTransform(orvex::Rotation(0.0, 0.0, 0.0, orvex::Rotation::Deg), orvex::Vector3(0.0, 0.0, 0.0));
}

std::string transformations() {
    MetaData metaData;
    metaData.transformations.assign(kTransformations, identity());
    return metaData.serialise();
}

std::string repeated(const std::string& open, const std::string& element, std::size_t size, const std::string& close) {
    std::string text = open;
    while (text.size() < size)
        text += element;
    return text + close;
}

std::string whatWasRead(const MetaData& metaData) {
    if (!metaData.transformations.empty())
        return std::to_string(metaData.transformations.size()) + " transformations";
    if (!metaData.aois.empty())
        return std::to_string(metaData.aois.size()) + " area records";
    return metaData.userData.empty() && !metaData.calibration ? "nothing read" : "read";
}

void report(const char* label, const std::string& text) {
    std::string read;
    const double ms = bestMilliseconds(kRuns, [&] {
        MetaData metaData;
        metaData.deserialize(text);
        read = whatWasRead(metaData);
    });
    const double peak = peakGrowth([&] { MetaData().deserialize(text); });
    std::printf("%-34s %6.1f MB: %8.1f ms, %s, peak +%.0f MB (%.2fx the text)\n", label, text.size() / 1e6, ms,
                read.c_str(), peak / 1e6, peak / text.size());
}

void reportPlainParse(const std::string& text) {
    bool parsed = false;
    const double ms = bestMilliseconds(kRuns, [&] { parsed = nlohmann::json::parse(text, nullptr, false).is_object(); });
    const double peak = peakGrowth([&] { parsed = nlohmann::json::parse(text, nullptr, false).is_object() && parsed; });
    std::printf("%-34s %6.1f MB: %8.1f ms, peak +%.0f MB (%.2fx the text)%s\n", "  plain nlohmann::json::parse",
                text.size() / 1e6, ms, peak / 1e6, peak / text.size(), parsed ? "" : " (failed)");
}

// The set saved as a data-set file, whose metadata is nearly all of it, and loaded whole.
void reportFileLoad(const char* label, orvex::ZelDataSet& set) {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench_metadata_read-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        return;
    const std::filesystem::path path = std::filesystem::path(pattern) / "metadata.out";
    if (set.save(path.string())) {
        const double size = static_cast<double>(std::filesystem::file_size(path));
        orvex::ZelDataSet loaded;
        bool ok = true;
        const double peak = peakGrowth([&] { ok = loaded.load(path.string()); });
        const double ms = bestMilliseconds(kRuns, [&] { ok = loaded.load(path.string()) && ok; });
        std::printf("%-34s %6.1f MB: %8.1f ms%s, peak +%.0f MB (%.2fx the file)\n", label, size / 1e6, ms,
                    ok ? "" : " (failed)", peak / 1e6, peak / size);
    }
    std::filesystem::remove_all(pattern);
}

} // namespace

int main() {
    const std::string records = areaRecords();
    report("read of area records", records);
    reportPlainParse(records);
    orvex::ZelDataSet recordSet;
    for (int area = 0; area < 780000; ++area) { // about 32 MB of records
        recordSet.setStepSizeForAoi(area, 5);
        recordSet.setSubsetSizeForAoi(area, 29);
    }
    reportFileLoad("  load of a file of such records", recordSet);

    const std::string transformationList = transformations();
    report("read of 300,000 transformations", transformationList);
    reportPlainParse(transformationList);
    orvex::ZelDataSet transformedSet;
    for (int k = 0; k < kTransformations; ++k)
        transformedSet.addTransformation(identity());
    reportFileLoad("  load of a file of them", transformedSet);

    std::string emptyMembers = R"({"x":{)";
    for (int i = 0; i < 50000; ++i)
        emptyMembers += "\"m" + std::to_string(i) + "\":{},";
    report("read of 50,000 empty members", emptyMembers + R"("end":{}}})");
    report("empty arrays, unused member", repeated(R"({"x":[)", "[],", kTextSize, "[]]}"));
    report("empty arrays, calibration", repeated(R"({"calibration":[)", "[],", kTextSize, "[]]}"));
    report("empty strings, calibration", repeated(R"({"calibration":[)", "\"\",", kTextSize, "\"\"]}"));
    return 0;
}

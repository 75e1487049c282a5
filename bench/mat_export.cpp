// Times the MAT version 4 export of sets of many small areas that share their
// variable names (X, Y, Z, U, V, W, sigma in 1,000 to 8,000 areas of 4 x 4 points):
// measuring the image alone (naming every record), the whole export, and a plain
// write(2) of the same bytes.
#include "BestOf.h"
#include "PlainFileIO.h"
#include "orvex/data/MemStream.h"
#include "orvex/data/ZelData.h"
#include "orvex/data/ZelDataSet.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

orvex::ZelDataSet benchSet(int areas) {
    static const char* const Names[] = {"X", "Y", "Z", "U", "V", "W", "sigma"};
    orvex::ZelDataSet set;
    for (int a = 0; a < areas; ++a) {
        auto* area = new orvex::ZelData(4, 4, 0, "");
        set.addData(area);
        for (int k = 0; k < 7; ++k) {
            float* values = area->allocateVariable(k == 6 ? orvex::Correlation : orvex::GlobalCoordinate, Names[k],
                                                   Names[k]);
            for (int p = 0; p < 16; ++p)
                values[p] = static_cast<float>(a + k * 0.5 + p);
        }
    }
    return set;
}

} // namespace

int main() {
    std::string pattern = (std::filesystem::temp_directory_path() / "bench_mat_export-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 1;
    const std::filesystem::path directory = pattern;
    const std::string path = (directory / "set.mat").string();
    bool ok = true;
    for (const int areas : {1000, 2000, 4000, 8000}) {
        const orvex::ZelDataSet set = benchSet(areas);
        int size = 0;
        const double measure = bestMilliseconds(3, [&] { size = set.encodeMatV4(nullptr, false, false, orvex::Type3d); });
        const double exported = bestMilliseconds(3, [&] { ok = set.exportMatV4(path, false, false, orvex::Type3d) && ok; });
        std::vector<char> image(static_cast<std::size_t>(size));
        orvex::MemStream stream(image.data(), size);
        set.encodeMatV4(&stream, false, false, orvex::Type3d);
        const double plain = bestMilliseconds(3, [&] { ok = plainWrite(path, image.data(), image.size()) && ok; });
        std::printf("MAT export of %5d areas x 7 variables (%.1f MB): names and size %7.2f ms, export %7.2f ms, "
                    "plain write of the image %6.2f ms\n",
                    areas, size / 1e6, measure, exported, plain);
    }
    std::filesystem::remove_all(directory);
    return ok ? 0 : 1;
}

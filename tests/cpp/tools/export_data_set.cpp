// Loads a data-set file and writes one export of it, for the Python tests that read
// the exports back with readers of their own (csv, pandas, numpy-stl, scipy).
//
//   export_data_set INPUT.out OUTPUT FORMAT [--type 2d|3d] [--delimiter TEXT]
//                   [--blank] [--deformed] [--first] [--empty-area ROWS COLUMNS]...
//
// FORMAT is plain, tecplot, csv, stl or mat; the options are exportAs's arguments
// (type 3d, no delimiter and every flag off by default). --empty-area appends an area
// without variables, which no data-set file holds. Exits with 0 when the export
// reports success, 1 when it reports failure and 2 for a bad command or input.

#include "orvex/data/ZelData.h"
#include "orvex/data/ZelDataSet.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

int main(int argc, char** argv) {
    static const std::map<std::string, orvex::ZelDataSet::Format> formats = {
        {"plain", orvex::ZelDataSet::PlainText}, {"tecplot", orvex::ZelDataSet::Tecplot},
        {"csv", orvex::ZelDataSet::Csv},         {"stl", orvex::ZelDataSet::Stl},
        {"mat", orvex::ZelDataSet::MatV4}};
    const auto usage = [&] {
        std::fprintf(stderr, "usage: %s INPUT.out OUTPUT plain|tecplot|csv|stl|mat [--type 2d|3d] "
                             "[--delimiter TEXT] [--blank] [--deformed] [--first] [--empty-area ROWS COLUMNS]...\n",
                     argv[0]);
        return 2;
    };
    if (argc < 4 || !formats.count(argv[3]))
        return usage();
    orvex::CsDataSystemType type = orvex::Type3d;
    const char* delimiter = nullptr;
    bool blank = false;
    bool deformed = false;
    bool first = false;
    std::vector<std::pair<int, int>> emptyAreas;
    for (int i = 4; i < argc; ++i) {
        const std::string option = argv[i];
        const bool hasValue = i + 1 < argc;
        if (option == "--type" && hasValue)
            type = std::strcmp(argv[++i], "2d") == 0 ? orvex::Type2d : orvex::Type3d;
        else if (option == "--delimiter" && hasValue)
            delimiter = argv[++i];
        else if (option == "--blank")
            blank = true;
        else if (option == "--deformed")
            deformed = true;
        else if (option == "--first")
            first = true;
        else if (option == "--empty-area" && i + 2 < argc) {
            emptyAreas.emplace_back(std::atoi(argv[i + 1]), std::atoi(argv[i + 2]));
            i += 2;
        } else
            return usage();
    }
    orvex::ZelDataSet set;
    if (!set.load(argv[1])) {
        std::fprintf(stderr, "%s: cannot load %s\n", argv[0], argv[1]);
        return 2;
    }
    for (const auto& [rows, columns] : emptyAreas)
        set.addData(new orvex::ZelData(columns, rows, 0, ""));
    int progress = 0;
    return set.exportAs(argv[2], formats.at(argv[3]), progress, type, delimiter, blank, deformed, first) ? 0 : 1;
}

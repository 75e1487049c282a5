// Point search at world positions with orvex::ZelData::extractGlobalPoint: the KD-tree
// build and 10^5 tree queries on a 1000 x 1000 area; then, on 300 x 300 areas whose
// cells are slanted parallelograms, the time per query with the tree inside and outside
// the area beside the cell scan (the way without a tree), and the inside positions the
// scan finds but the tree does not. Best of several runs.
#include "BestOf.h"
#include "data/SlantedGrid.h"
#include "orvex/data/ZelData.h"

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace orvex;
using orvex::testing::SlantedGrid;
using orvex::testing::slanted;

namespace {

constexpr int kRuns = 5;

// A stereo area on the grid, every point valid, with e = X + 2 Y.
ZelData makeArea(const SlantedGrid& grid, int side) {
    ZelData area(side, side, 0, "bench");
    const char* names[] = {"X", "Y", "Z", "U", "V", "W", "sigma", "e"};
    const ZelDataVariableType types[] = {GlobalCoordinate,   GlobalCoordinate,   GlobalCoordinate,
                                         GlobalDisplacement, GlobalDisplacement, GlobalDisplacement,
                                         Correlation,        Strain};
    for (int v = 0; v < 8; ++v) {
        float* values = area.allocateVariable(types[v], names[v], names[v]);
        for (int p = 0; p < side * side; ++p) {
            const Vector2 position = grid.at(p / side, p % side);
            const double fields[] = {position.x, position.y, 0.01 * position.x, 0.5, 0.25, 0.0, 0.0,
                                     position.x + 2 * position.y};
            values[p] = static_cast<float>(fields[v]);
        }
    }
    return area;
}

// Random positions in the interior cells, or in a band of 30 rows and columns around the area.
std::vector<Vector2> randomPositions(const SlantedGrid& grid, int side, int count, bool inside) {
    std::mt19937 random(7);
    std::uniform_real_distribution<double> within(1.0, side - 2.0), around(-30.0, side + 29.0);
    std::vector<Vector2> positions;
    while (static_cast<int>(positions.size()) < count) {
        const double row = inside ? within(random) : around(random);
        const double column = inside ? within(random) : around(random);
        if (inside || row < 0 || column < 0 || row > side - 1 || column > side - 1)
            positions.push_back(grid.at(row, column));
    }
    return positions;
}

// Microseconds per search of every position.
double microsecondsEach(const ZelData& area, const std::vector<Vector2>& positions, bool useTree, int runs) {
    const double ms = bestMilliseconds(runs, [&] {
        for (const Vector2& position : positions)
            area.extractGlobalPoint(position, false, useTree);
    });
    return ms * 1e3 / static_cast<double>(positions.size());
}

int missesOfTheTree(const ZelData& area, const std::vector<Vector2>& positions) {
    int misses = 0;
    for (const Vector2& position : positions)
        if (area.extractGlobalPoint(position, false, false).first >= 0 &&
            area.extractGlobalPoint(position, false, true).first < 0)
            ++misses;
    return misses;
}

} // namespace

int main() {
    const SlantedGrid sheared = {"1 x 1 mm, sheared by 0.1", {1.0, 0.0}, {0.1, 1.0}};
    ZelData large = makeArea(sheared, 1000);
    const std::vector<Vector2> positions = randomPositions(sheared, 1000, 100000, true);
    const double build = bestMilliseconds(kRuns, [&] { large.extractGlobalPoint(positions[0], false, true); },
                                          [&] { large.clearSearchTrees(); });
    std::printf("1000 x 1000 area (%s): tree build %.2f ms, tree query %.3f us\n\n", sheared.name, build,
                microsecondsEach(large, positions, true, kRuns));

    constexpr int kSide = 300;
    constexpr int kInside = 2000;
    std::printf("%d x %d areas, us per query     tree inside  tree outside      scan   tree misses\n", kSide,
                kSide);
    for (const SlantedGrid& grid : {sheared, slanted("1 x 1 mm at 45 deg", 1.0, 1.0, 45.0),
                                    slanted("1 x 2 mm at 30 deg", 1.0, 2.0, 30.0),
                                    slanted("1 x 4 mm at 45 deg", 1.0, 4.0, 45.0),
                                    slanted("0.1 x 5 mm at 60 deg", 0.1, 5.0, 60.0)}) {
        const ZelData area = makeArea(grid, kSide);
        const std::vector<Vector2> inside = randomPositions(grid, kSide, kInside, true);
        const std::vector<Vector2> outside = randomPositions(grid, kSide, kInside, false);
        const std::vector<Vector2> fewer(inside.begin(), inside.begin() + 200);
        std::printf("%-30s %12.3f %13.3f %9.2f %7d of %d\n", grid.name, microsecondsEach(area, inside, true, kRuns),
                    microsecondsEach(area, outside, true, kRuns), microsecondsEach(area, fewer, false, 3),
                    missesOfTheTree(area, inside), kInside);
    }
    return 0;
}

// Values at world positions, found by a cell scan or through cached KD-trees.
#include "orvex/data/ZelDataPrivate.h"

#include "orvex/core/Logging.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <limits>

namespace orvex {

namespace {

using GlobalPoint = std::pair<int, std::vector<float>>;

const GlobalPoint kNoPoint{-1, {}};

// World positions X, Y and displacements U, V of the area's coordinate set.
bool worldArrays(const ZelData& area, CellArrays& arrays) {
    float *x = nullptr, *y = nullptr, *u = nullptr, *v = nullptr;
    auto find = [&](ZelDataVariableType positionType, ZelDataVariableType displacementType, const char* xName,
                    const char* yName, const char* uName, const char* vName) {
        return area.findVariable(positionType, xName, x) && area.findVariable(positionType, yName, y) &&
               area.findVariable(displacementType, uName, u) && area.findVariable(displacementType, vName, v);
    };
    const bool found = area.currentDataType() == Type3d
                           ? find(GlobalCoordinate, GlobalDisplacement, "X", "Y", "U", "V")
                           : find(GlobalCoordinate, GlobalDisplacement, "x_c", "y_c", "u_c", "v_c") ||
                                 find(PixelCoordinate, PixelDisplacement, "x_c", "y_c", "u_c", "v_c");
    arrays.x = x;
    arrays.y = y;
    arrays.u = u;
    arrays.v = v;
    return found;
}

// The corners top-left, top-right, bottom-left, bottom-right of the cell with top-left corner tl.
std::array<int, 4> cellCorners(int tl, int columns) { return {tl, tl + 1, tl + columns, tl + columns + 1}; }

// The valid corner nearest to `position` by reference coordinates, or -1.
int nearestValidCorner(const std::array<int, 4>& corners, const Vector2& position, const CellArrays& arrays) {
    double best = std::numeric_limits<double>::max();
    int nearest = -1;
    for (int corner : corners) {
        if (!isValidPoint(arrays.blanking[corner]))
            continue;
        const double distance = std::hypot(position.x - arrays.x[corner], position.y - arrays.y[corner]);
        if (distance < best) {
            best = distance;
            nearest = corner;
        }
    }
    return nearest;
}

GlobalPoint scanCells(const ZelData& area, const Vector2& position, bool deformed, const CellArrays& arrays) {
    std::vector<float> values;
    const int tl = interpolateFirstCell(area, values, deformed, static_cast<float>(position.x),
                                        static_cast<float>(position.y), arrays);
    if (tl < 0)
        return kNoPoint;
    return {nearestValidCorner(cellCorners(tl, area.numColumns()), position, arrays), std::move(values)};
}

// The square of the longest distance between two valid corners of the cell with
// top-left corner tl: no position that the cell interpolates lies farther from any of
// its valid corners, since it lies in a triangle of them.
float cellSpanSquared(int tl, int columns, bool deformed, const CellArrays& arrays) {
    const std::array<int, 4> corners = cellCorners(tl, columns);
    float longest = 0.0f;
    for (std::size_t a = 0; a < 4; ++a) {
        for (std::size_t b = a + 1; b < 4; ++b) {
            if (!isValidPoint(arrays.blanking[corners[a]]) || !isValidPoint(arrays.blanking[corners[b]]))
                continue;
            const float dx = arrays.positionX(corners[a], deformed) - arrays.positionX(corners[b], deformed);
            const float dy = arrays.positionY(corners[a], deformed) - arrays.positionY(corners[b], deformed);
            longest = std::max(longest, dx * dx + dy * dy); // a span that is not a number counts for nothing
        }
    }
    return longest;
}

// The top-left corners of the four cells around interior grid point g.
std::array<int, 4> cellsAround(int g, int columns) { return {g - columns - 1, g - columns, g - 1, g}; }

// How far from interior grid point g a position can lie in one of the cells around
// it, with a margin for the rounding of the triangle test.
float reachOf(int g, int columns, bool deformed, const CellArrays& arrays) {
    float longest = 0.0f;
    for (int tl : cellsAround(g, columns))
        longest = std::max(longest, cellSpanSquared(tl, columns, deformed, arrays));
    return 1.01f * std::sqrt(longest);
}

// A tree over the interior valid points (rows and columns 1 .. n - 2), row by row,
// at their reference or deformed positions; `gridIndex` maps point numbers to grid
// indexes, `reach` becomes the tree's subtreeReach.
std::unique_ptr<KDTree<float>> buildTree(const ZelData& area, bool deformed, const CellArrays& arrays,
                                         std::vector<int>& gridIndex, std::vector<float>& reach) {
    gridIndex.clear();
    std::vector<KDPoint<float>> points;
    std::vector<float> pointReach;
    const int columns = area.numColumns();
    for (int r = 1; r + 1 < area.numRows(); ++r) {
        for (int c = 1; c + 1 < columns; ++c) {
            const int p = r * columns + c;
            if (!isValidPoint(arrays.blanking[p]))
                continue;
            gridIndex.push_back(p);
            points.push_back({{arrays.positionX(p, deformed), arrays.positionY(p, deformed)}});
            pointReach.push_back(reachOf(p, columns, deformed, arrays));
        }
    }
    auto tree = std::make_unique<KDTree<float>>(new KDPointStorage<float>(std::move(points), 2));
    reach = subtreeReach(*tree, pointReach);
    return tree;
}

// The corner of the cell that the tree search found nearest to (x, y) among `found`
// (tree point numbers), or -1 when the tree holds none of its corners.
int nearestFoundCorner(const std::array<int, 4>& corners, const KDTree<float>& tree,
                       const std::vector<std::size_t>& found, const std::vector<int>& gridIndex, float x, float y) {
    float best = std::numeric_limits<float>::infinity();
    int nearest = -1;
    for (std::size_t point : found) {
        const int g = gridIndex.at(point);
        if (std::find(corners.begin(), corners.end(), g) == corners.end())
            continue;
        const float dx = tree.storage->coordinate(point, 0) - x, dy = tree.storage->coordinate(point, 1) - y;
        if (dx * dx + dy * dy < best) {
            best = dx * dx + dy * dy;
            nearest = g;
        }
    }
    return nearest;
}

// Whether the tree search can find grid point p: an interior valid point at a position
// that is a number.
bool findableInTree(int p, int rows, int columns, bool deformed, const CellArrays& arrays) {
    const int row = p / columns, column = p % columns;
    return row >= 1 && row + 1 < rows && column >= 1 && column + 1 < columns && isValidPoint(arrays.blanking[p]) &&
           !std::isnan(arrays.positionX(p, deformed)) && !std::isnan(arrays.positionY(p, deformed));
}

// Of the cells tried, the one that interpolates (x, y) with the lowest top-left index:
// the one that the scan, row by row and left to right, finds.
struct FirstCell {
    FirstCell(const ZelData& area, const CellArrays& arrays, const Vector2& position, bool deformed)
        : area(area), arrays(arrays), x(static_cast<float>(position.x)), y(static_cast<float>(position.y)),
          deformed(deformed) {}

    const ZelData& area;
    const CellArrays& arrays;
    const float x, y;
    const bool deformed;
    int topLeft = std::numeric_limits<int>::max();
    std::vector<float> values;

    bool found() const { return topLeft != std::numeric_limits<int>::max(); }
    // Cells at or after the one found so far, and cells outside the grid, are passed over.
    void tryCell(int tl) {
        const std::array<int, 4> corners = cellCorners(tl, area.numColumns());
        if (tl < topLeft && tl >= 0 && corners[3] < area.matrixSize() &&
            interpolateCell(area, values, deformed, corners[0], corners[1], corners[2], corners[3], x, y, arrays))
            topLeft = tl;
    }
};

// Interpolates in the first cell, as the scan goes, that holds the position: a cell
// that holds it lies around a tree point within reach of it, or is one of the grid's
// corner cells, whose only interior corner the tree may lack. The index is the tree
// point nearest to the position among the cell's corners.
GlobalPoint searchTree(const ZelData& area, const KDTree<float>& tree, const std::vector<float>& reach,
                       const std::vector<int>& gridIndex, const Vector2& position, bool deformed,
                       const CellArrays& arrays) {
    FirstCell cell(area, arrays, position, deformed);
    thread_local std::vector<std::size_t> found; // kept between searches: no allocation per search
    found.clear();
    const float query[2] = {cell.x, cell.y};
    findWithinReach(tree, reach, query, found);

    // Every corner of a cell that holds the position is within its reach, so each cell
    // is tried from the first of its corners, in corner order, that the search can find.
    // The nearer points come first: later cells are mostly passed over by their index alone.
    const int rows = area.numRows(), columns = area.numColumns();
    const auto findable = [&](int p) { return findableInTree(p, rows, columns, deformed, arrays); };
    for (std::size_t point : found) {
        const std::array<int, 4> around = cellsAround(gridIndex.at(point), columns);
        for (std::size_t k = 0; k < 4; ++k) { // the point is corner 3 - k of cell around[k]
            const int tl = around[k];
            const std::array<int, 3> before = {tl, tl + 1, tl + columns};
            if (tl < cell.topLeft && std::none_of(before.begin(), before.begin() + (3 - k), findable))
                cell.tryCell(tl);
        }
    }
    const int lastCell = area.matrixSize() - columns - 2;
    for (int tl : {0, columns - 2, lastCell - columns + 2, lastCell})
        cell.tryCell(tl);
    if (!cell.found())
        return kNoPoint;
    const std::array<int, 4> corners = cellCorners(cell.topLeft, columns);
    const int nearest = nearestFoundCorner(corners, tree, found, gridIndex, cell.x, cell.y);
    return {nearest >= 0 ? nearest : nearestValidCorner(corners, position, arrays), std::move(cell.values)};
}

} // namespace

GlobalPoint ZelData::extractGlobalPoint(const Vector2& position, bool deformed, bool useTree) const {
    CellArrays arrays{d->blanking(), nullptr, nullptr, nullptr, nullptr};
    if (!arrays.blanking || !worldArrays(*this, arrays))
        return kNoPoint;
    if (!useTree || d->rows <= 2 || d->columns <= 2)
        return scanCells(*this, position, deformed, arrays);

    std::unique_ptr<KDTree<float>>& tree = deformed ? d->deformedTree : d->referenceTree;
    std::vector<int>& gridIndex = deformed ? d->deformedGridIndex : d->referenceGridIndex;
    std::vector<float>& reach = deformed ? d->deformedReach : d->referenceReach;
    if (!tree) {
        try {
            tree = buildTree(*this, deformed, arrays, gridIndex, reach);
        } catch (const std::exception& e) {
            PLOGE << (deformed ? "Caught an exception while building deformed tree: "
                               : "Caught an exception while building tree: ")
                  << e.what();
        }
        if (!tree) {
            PLOGE << "There should be a tree at this point";
            return kNoPoint;
        }
    }
    try {
        return searchTree(*this, *tree, reach, gridIndex, position, deformed, arrays);
    } catch (const std::exception& e) {
        PLOGE << "Caught an exception while searching tree: " << e.what();
        return kNoPoint;
    }
}

void ZelData::clearSearchTrees() {
    d->deformedTree.reset();
    d->referenceTree.reset();
}

} // namespace orvex

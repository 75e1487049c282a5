#pragma once
// Grids whose cells, seen in world X-Y, are parallelograms, as a grid in image space
// becomes on a surface tilted to the cameras (the tree search tests and benchmark).

#include "orvex/core/Vector.h"

#include <cmath>

namespace orvex::testing {

// Point (row r, column c) at c * columnStep + r * rowStep (mm).
struct SlantedGrid {
    const char* name;
    double columnStep[2];
    double rowStep[2];

    Vector2 at(double row, double column) const {
        return Vector2(column * columnStep[0] + row * rowStep[0], column * columnStep[1] + row * rowStep[1]);
    }
};

// Column step (columnStep, 0) and a row step of `length` mm at `degrees` to the X axis.
inline SlantedGrid slanted(const char* name, double columnStep, double length, double degrees) {
    const double radians = degrees * std::acos(-1.0) / 180.0;
    return {name, {columnStep, 0.0}, {length * std::cos(radians), length * std::sin(radians)}};
}

} // namespace orvex::testing

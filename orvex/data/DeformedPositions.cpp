/*
 * Makes the extra deformed-position variables that exports write. deformedAxes chooses an axis
 * table by data-system type. addDeformedPositions appends one variable per axis and fills it with
 * position plus displacement. exportedVariableNames lists those names without copying the area.
 * ExportedArea copies the area only when axes are given, so the caller's area is never changed.
 */
#include "orvex/data/DeformedPositions.h"

#include "orvex/data/ZelData.h"

#include <utility>

namespace orvex {

namespace {

// Each entry holds the added name, the added description, then the position and displacement
// inputs looked up by findVariable.
const std::vector<DeformedAxis> StereoAxes = {
    {"Xp", "Xp[mm]", "X", "U"}, {"Yp", "Yp[mm]", "Y", "V"}, {"Zp", "Zp[mm]", "Z", "W"}};
const std::vector<DeformedAxis> PlanarWorldAxes = {{"Xp", "Xp", "x_c", "u_c"}, {"Yp", "Yp", "y_c", "v_c"}};

} // namespace

const std::vector<DeformedAxis>& deformedAxes(CsDataSystemType type) {
    // Every type other than Type3d gets the planar world axes.
    return type == Type3d ? StereoAxes : PlanarWorldAxes;
}

void addDeformedPositions(ZelData& area, const std::vector<DeformedAxis>& axes) {
    std::vector<int> added;
    for (const DeformedAxis& axis : axes)
        added.push_back(area.addVariable(GlobalCoordinate, axis.name, axis.description));
    std::vector<std::pair<const float*, const float*>> inputs;
    for (const DeformedAxis& axis : axes) {
        float* position = nullptr;
        float* displacement = nullptr;
        // A missing input ends the call. Variables already appended stay in the area without sums.
        if (!area.findVariable(axis.position, position) || !area.findVariable(axis.displacement, displacement))
            return;
        inputs.emplace_back(position, displacement);
    }
    const int pointCount = area.matrixSize();
    for (std::size_t k = 0; k < axes.size(); ++k) {
        // The indices returned by addVariable select the written variables, so existing ones are
        // never touched.
        float* sums = area.data(static_cast<std::size_t>(added[k]));
        const auto [position, displacement] = inputs[k];
        for (int i = 0; i < pointCount; ++i)
            sums[i] = position[i] + displacement[i];
    }
}

std::vector<std::string> exportedVariableNames(const ZelData& area, const std::vector<DeformedAxis>* axes) {
    std::vector<std::string> names;
    for (const ZelDataVarInfo& info : area.variables())
        names.push_back(info.name);
    if (axes) {
        // Each added name is unique among the area's own: the added ones differ from each other.
        for (const DeformedAxis& axis : *axes)
            names.push_back(area.findUniqueNameAndDescription(axis.name, axis.description).first);
    }
    return names;
}

ExportedArea::ExportedArea(const ZelData& area, const std::vector<DeformedAxis>* axes) : area_(&area) {
    if (!axes)
        return;
    // The copy is owned by copy_, so area_ stays valid for this object's lifetime. Without axes,
    // the caller's area must outlive it.
    copy_ = std::make_unique<ZelData>(area);
    addDeformedPositions(*copy_, *axes);
    area_ = copy_.get();
}

} // namespace orvex

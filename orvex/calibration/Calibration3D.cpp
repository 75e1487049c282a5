/*
 * Holds a stereo calibration behind a private pointer. Cameras 0 and 1 and the further cameras
 * each keep an orientation together with its inverse. Beside them sit per-id magnifications and
 * residual errors, the forward and reverse image mappings of cameras 0 and 1, and a cached
 * fundamental matrix. Setters that change camera 0 or 1, their orientations or their mappings
 * clear the cache flag, and fundamentalMatrix refills it on its next call. Reprojection goes from
 * the world point to camera 0's frame, then through the rig's stereo transformation to camera 1's
 * frame, then to virtual pixels and on to real ones; triangulation runs the same path backwards,
 * and computeConfidence repeats triangulation with nudged pixels.
 */
#include "orvex/calibration/Calibration3D.h"

#include "orvex/calibration/Calibration3DPrivate.h"
#include "orvex/calibration/Homography.h"
#include "orvex/core/Decompositions.h"
#include "orvex/core/Logging.h"

#include <cmath>
#include <utility>

namespace orvex {

namespace {

bool isFinite(const Vector3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// A camera sees a point of its frame only in front of its plane z = 0.
bool inFront(const Vector3& cameraPoint) { return cameraPoint.z > 0.0; }

// Keys come out in the map's own iteration order, so callers get whatever order the map type
// keeps.
template <class Map>
std::vector<int> keysOf(const Map& map) {
    std::vector<int> keys;
    keys.reserve(map.size());
    for (const auto& entry : map)
        keys.push_back(entry.first);
    return keys;
}

// Through a mapping; a null mapping leaves the point as it is.
bool mapThrough(const SplineTransform& mapping, Vector2& out, const Vector2& in) {
    // A null mapping acts as the identity and always succeeds, so an uncalibrated inverse mapping
    // never blocks reprojection or triangulation.
    if (mapping.isNull()) {
        out = in;
        return true;
    }
    bool inside = false;
    const Vector2 mapped = mapping.eval(in, &inside);
    if (!inside)
        return false;
    out = mapped;
    return true;
}

// The homography that maps the transform's images of a 33 × 33 grid over its domain
// (less a margin of 0.001) back onto the grid; the identity with a warning when the
// fit fails.
Matrix3x3 fitHomography(const SplineTransform& transform) {
    constexpr int kSteps = 32;
    const Rect& domain = transform.splineX().domain();
    // The 32 steps span the domain less 0.001 at each side, so the grid stays strictly inside: a
    // domain 100 wide gives steps of (100 − 0.002) / 32 ≈ 3.1249, running from x0 + 0.001 to x0 +
    // 99.999.
    const double stepX = (domain.width() - 0.002) / kSteps;
    const double stepY = (domain.height() - 0.002) / kSteps;
    PointPairs pairs;
    pairs.reserve((kSteps + 1) * (kSteps + 1));
    for (int j = 0; j <= kSteps; ++j)
        for (int i = 0; i <= kSteps; ++i) {
            const Vector2 grid(domain.x0 + 0.001 + i * stepX, domain.y0 + 0.001 + j * stepY);
            bool inside = false;
            const Vector2 mapped = transform.eval(grid, &inside);
            // Grid points the mapping cannot evaluate are dropped, so the fit may rest on fewer
            // than 1089 pairs.
            if (inside)
                pairs.emplace_back(mapped, grid);
        }
    Matrix3x3 homography;
    // With the identity as fallback, the fundamental matrix is still formed as if this mapping
    // were absent.
    if (!homographyEstimation(homography, pairs)) {
        PLOGW << "Homography estimation failed.";
        return Matrix3x3::identity();
    }
    return homography;
}

// K = [fx skew cx; 0 fy cy; 0 0 1], the upper-triangular matrix taking normalised camera
// coordinates to virtual pixels.
Matrix3x3 intrinsicMatrix(const Camera& camera) {
    const CameraData& d = camera.getRawData();
    return {d.fx, d.skew, d.cx, 0.0, d.fy, d.cy, 0.0, 0.0, 1.0};
}

} // namespace

void Calibration3D::Private::CameraTransforms::setOrientation(const RigidTransform& transform) {
    orientation = transform;
    // The inverse is stored beside the orientation so that triangulation and stereoTransformation
    // need not invert on each call; every orientation change goes through here to keep the pair in
    // step.
    inverseOrientation = transform.isNull() ? RigidTransform() : RigidTransform::inverse(transform);
}

Calibration3D::Calibration3D() : d_(std::make_unique<Private>()) {}

Calibration3D::Calibration3D(const Calibration3D& other) : d_(std::make_unique<Private>(*other.d_)) {
    // The cache copied from the other calibration is discarded and recomputed on demand.
    d_->fundamentalValid = false;
}

Calibration3D& Calibration3D::operator=(const Calibration3D& other) {
    if (this != &other) {
        *d_ = *other.d_;
        d_->fundamentalValid = false;
    }
    return *this;
}

// The moved-from object receives a fresh Private, so its d_ is never null and later calls on it
// still find state.
Calibration3D::Calibration3D(Calibration3D&& other) : d_(std::exchange(other.d_, std::make_unique<Private>())) {}

Calibration3D& Calibration3D::operator=(Calibration3D&& other) {
    if (this != &other) {
        auto fresh = std::make_unique<Private>();
        // This object's former Private is released when d_ takes over the other's.
        d_ = std::exchange(other.d_, std::move(fresh));
    }
    return *this;
}

Calibration3D::~Calibration3D() = default;

void Calibration3D::setStereoTransformation(const RigidTransform& stereo, bool keep) {
    d_->fundamentalValid = false;
    // Keeping camera 0 needs an existing orientation; with keep set but camera 0 unoriented, both
    // orientations are rebuilt.
    const bool keepCamera0 = keep && !d_->cam0.orientation.isNull();
    if (stereo.isNull()) {
        if (!keepCamera0)
            d_->cam0.setOrientation(RigidTransform());
        d_->cam1.setOrientation(RigidTransform());
        return;
    }
    if (!keepCamera0) {
        Rotation middle = stereo.rotation();
        // Halving the rotation vector halves the turn about the same axis; together with half the
        // translation this places camera 0 relative to a frame between the two cameras.
        middle.setVector(middle.vector() * 0.5);
        // The half-turn built from (180, 0, 0) degrees is applied after the half rotation.
        middle.setMatrix(Rotation(180.0, 0.0, 0.0, Rotation::Deg).matrix() * middle.matrix());
        d_->cam0.setOrientation(RigidTransform::inverse(RigidTransform(middle, stereo.translation() * 0.5)));
    }
    // Defining camera 1 as stereo after camera 0 makes stereoTransformation(), cam1 · cam0⁻¹, give
    // back the stereo transformation passed in, up to rounding.
    d_->cam1.setOrientation(stereo * d_->cam0.orientation);
}

void Calibration3D::setCoordinateTransformation(const RigidTransform& transform) {
    if (transform.isNull())
        return;
    // Each orientation O becomes O · T⁻¹, so the point T·X lands where X did before; the stereo
    // transformation (O1·T⁻¹)·(O0·T⁻¹)⁻¹ = O1·O0⁻¹ is unchanged, which is why the fundamental
    // matrix cache is left valid.
    const RigidTransform inverse = RigidTransform::inverse(transform);
    const auto move = [&inverse](Private::CameraTransforms& camera) {
        if (!camera.orientation.isNull())
            camera.setOrientation(camera.orientation * inverse);
    };
    move(d_->cam0);
    move(d_->cam1);
    // Further cameras move with the same transform, so they stay consistent with the stereo pair.
    for (auto& entry : d_->externalCameras)
        move(entry.second);
}

void Calibration3D::setCamera0(const Camera& camera, const RigidTransform& orientation) {
    d_->cam0.camera = camera;
    d_->cam0.setOrientation(orientation);
    d_->fundamentalValid = false;
}

void Calibration3D::setCamera1(const Camera& camera, const RigidTransform& orientation) {
    d_->cam1.camera = camera;
    d_->cam1.setOrientation(orientation);
    d_->fundamentalValid = false;
}

void Calibration3D::setCamera(int id, const Camera& camera, const RigidTransform& orientation) {
    if (id == 0) {
        setCamera0(camera, orientation);
    } else if (id == 1) {
        setCamera1(camera, orientation);
    } else {
        // operator[] creates the entry for a new id; further cameras do not enter the fundamental
        // matrix, so the cache flag is left as it is.
        Private::CameraTransforms& entry = d_->externalCameras[id];
        entry.camera = camera;
        entry.setOrientation(orientation);
    }
}

void Calibration3D::setMagnification(int id, const Vector3& magnification) { d_->magnifications[id] = magnification; }

// Every negative id shares the key -1, so setting id -3 overwrites what id -1 set.
void Calibration3D::setResidualError(int id, float error) { d_->residualErrors[id < 0 ? -1 : id] = error; }

void Calibration3D::setInverseMapping0(const SplineTransform& forward, const SplineTransform& reverse) {
    d_->forward0 = forward;
    d_->reverse0 = reverse;
    d_->fundamentalValid = false;
}

void Calibration3D::setInverseMapping1(const SplineTransform& forward, const SplineTransform& reverse) {
    d_->forward1 = forward;
    d_->reverse1 = reverse;
    d_->fundamentalValid = false;
}

void Calibration3D::clear() {
    d_->cam0 = Private::CameraTransforms();
    d_->cam1 = Private::CameraTransforms();
    // Magnifications, residual errors and further cameras are kept; clearMagnifications and
    // clearResiduals empty the first two.
    d_->forward0 = d_->reverse0 = d_->forward1 = d_->reverse1 = SplineTransform();
    d_->fundamentalValid = false;
}

void Calibration3D::clearMagnifications() { d_->magnifications.clear(); }

void Calibration3D::clearResiduals() { d_->residualErrors.clear(); }

Camera Calibration3D::camera(int id) const {
    if (id == 0 || id == 1)
        return id == 0 ? camera0() : camera1();
    const auto found = d_->externalCameras.find(id);
    // An id with no stored camera gets a newly built pinhole camera instead of a failure.
    return found == d_->externalCameras.end() ? Camera(CameraType::Pinhole) : found->second.camera;
}

Camera Calibration3D::camera0() const { return d_->cam0.camera; }

Camera Calibration3D::camera1() const { return d_->cam1.camera; }

RigidTransform Calibration3D::orientation(int id) const {
    if (id == 0 || id == 1)
        return id == 0 ? transformation0() : transformation1();
    const auto found = d_->externalCameras.find(id);
    return found == d_->externalCameras.end() ? RigidTransform() : found->second.orientation;
}

RigidTransform Calibration3D::transformation0() const { return d_->cam0.orientation; }

RigidTransform Calibration3D::transformation1() const { return d_->cam1.orientation; }

RigidTransform Calibration3D::stereoTransformation() const {
    if (d_->cam0.orientation.isNull() || d_->cam1.orientation.isNull())
        return RigidTransform();
    // cam1 · cam0⁻¹ maps camera 0's frame into camera 1's, using the stored inverse.
    return d_->cam1.orientation * d_->cam0.inverseOrientation;
}

StereoRig Calibration3D::rig() const { return StereoRig{d_->cam0.camera, d_->cam1.camera, stereoTransformation()}; }

Vector3 Calibration3D::magnification(int id) const {
    const auto found = d_->magnifications.find(id);
    return found == d_->magnifications.end() ? Vector3(-1.0, -1.0, -1.0) : found->second;
}

float Calibration3D::residualError(int id) const {
    const auto found = d_->residualErrors.find(id < 0 ? -1 : id);
    return found == d_->residualErrors.end() ? -1.0f : found->second;
}

std::vector<int> Calibration3D::externalCameraIds() const { return keysOf(d_->externalCameras); }

std::vector<int> Calibration3D::magnificationKeys() const { return keysOf(d_->magnifications); }

std::vector<int> Calibration3D::residualKeys() const { return keysOf(d_->residualErrors); }

bool Calibration3D::isComplete() const {
    return !d_->cam0.camera.isNull() && !d_->cam1.camera.isNull() && !stereoTransformation().isNull();
}

void Calibration3D::getInverseMapping0(SplineTransform& forward, SplineTransform& reverse) const {
    forward = d_->forward0;
    reverse = d_->reverse0;
}

void Calibration3D::getInverseMapping1(SplineTransform& forward, SplineTransform& reverse) const {
    forward = d_->forward1;
    reverse = d_->reverse1;
}

// Only the forward mappings count here; the reverse ones are not checked.
bool Calibration3D::inverseMappingCalibrated() const { return !d_->forward0.isNull() && !d_->forward1.isNull(); }

bool Calibration3D::realToVirtual0(Vector2& out, const Vector2& in) const { return mapThrough(d_->forward0, out, in); }

bool Calibration3D::realToVirtual1(Vector2& out, const Vector2& in) const { return mapThrough(d_->forward1, out, in); }

bool Calibration3D::virtualToReal0(Vector2& out, const Vector2& in) const { return mapThrough(d_->reverse0, out, in); }

bool Calibration3D::virtualToReal1(Vector2& out, const Vector2& in) const { return mapThrough(d_->reverse1, out, in); }

bool Calibration3D::reproject(Vector2& out0, Vector2& out1, const Vector3& world) const {
    const StereoRig stereo = rig();
    const Vector3 point0 = d_->cam0.orientation * world;
    // point1 is reached through camera 0's frame with the rig's stereo transformation, the same
    // path triangulate uses.
    const Vector3 point1 = stereo.stereoTransformation * point0;
    // The depth test comes before projection because a point behind a camera can still project to
    // a finite pixel.
    if (!inFront(point0) || !inFront(point1))
        return false;
    Vector2 virtual0;
    if (!stereo.camera0.tryProject(virtual0, point0) || !virtualToReal0(out0, virtual0))
        return false;
    Vector2 virtual1;
    return stereo.camera1.tryProject(virtual1, point1) && virtualToReal1(out1, virtual1);
}

bool Calibration3D::triangulate(Vector3& world, const Vector2& image0, const Vector2& image1, double* error0,
                                double* error1) const {
    Vector2 virtual0;
    Vector2 virtual1;
    if (!realToVirtual0(virtual0, image0) || !realToVirtual1(virtual1, image1))
        return false;
    const StereoRig stereo = rig();
    Vector3 point;
    if (!stereo.triangulNonLinearLS(point, virtual0, virtual1) || !inFront(point) ||
        !inFront(stereo.stereoTransformation * point))
        return false;
    // The rig works in camera 0's frame; camera 0's inverse orientation takes the point back to
    // world coordinates.
    const Vector3 result = d_->cam0.inverseOrientation * point;
    if (!isFinite(result))
        return false;
    if (error0 && error1) {
        // The squared distance of a reprojected pixel from the given one; 0 where the
        // projection or its mapping back fails.
        const auto squaredError = [](bool projected, const Vector2& real, const Vector2& given) {
            const Vector2 r = real - given;
            return projected ? dot(r, r) : 0.0;
        };
        // These buffers are reused for camera 1; each error is formed before they are overwritten.
        Vector2 projected;
        Vector2 real;
        const bool ok0 = stereo.camera0.tryProject(projected, point) && virtualToReal0(real, projected);
        *error0 = squaredError(ok0, real, image0);
        const bool ok1 = stereo.camera1.tryProject(projected, stereo.stereoTransformation * point) &&
                         virtualToReal1(real, projected);
        *error1 = squaredError(ok1, real, image1);
    }
    world = result;
    return true;
}

bool Calibration3D::computeConfidence(Vector3& out, const Vector2& image0, const Vector2& image1,
                                      const Matrix4x4& covariance) {
    // One thousandth of a pixel; multiplying the differences by 1000 below divides by this step,
    // giving derivatives in world units per pixel.
    constexpr double step = 0.001;
    const Vector2 dx(step, 0.0);
    const Vector2 dy(0.0, step);
    Vector3 points[5];
    if (!triangulate(points[0], image0, image1) || !triangulate(points[1], image0 + dx, image1) ||
        !triangulate(points[2], image0 + dy, image1) || !triangulate(points[3], image0, image1 + dx) ||
        !triangulate(points[4], image0, image1 + dy))
        return false;
    Matrix4x3 jacobian;
    for (int k = 0; k < 4; ++k) {
        // Row k holds the derivative of the world point with respect to x0, y0, x1 or y1 in turn;
        // all five triangulations must succeed before any row is formed.
        const Vector3 row = points[k + 1] * 1000.0 - points[0] * 1000.0;
        for (int c = 0; c < 3; ++c)
            jacobian(k, c) = row[c];
    }
    Vector3 deviation;
    // Only the diagonal of Jᵀ·C·J is formed, one variance per world coordinate with correlations
    // ignored: for a Jacobian column (1, 0, 0, 0) and C(0,0) = 0.04, the deviation is 0.2.
    for (int c = 0; c < 3; ++c) {
        double variance = 0.0;
        for (int i = 0; i < 4; ++i)
            for (int j = 0; j < 4; ++j)
                variance += jacobian(i, c) * covariance(i, j) * jacobian(j, c);
        deviation[c] = std::sqrt(variance);
    }
    if (!isFinite(deviation))
        return false;
    out = deviation;
    return true;
}

Matrix3x3 Calibration3D::fundamentalMatrix() const {
    if (d_->fundamentalValid)
        return d_->fundamental;
    const StereoRig stereo = rig();
    if (stereo.isNull())
        return Matrix3x3();
    // A null forward mapping contributes the identity, so real and virtual pixels coincide for
    // that camera.
    const Matrix3x3 h0 = d_->forward0.isNull() ? Matrix3x3::identity() : fitHomography(d_->forward0);
    const Matrix3x3 h1 = d_->forward1.isNull() ? Matrix3x3::identity() : fitHomography(d_->forward1);
    Matrix3x3 inverse0;
    Matrix3x3 inverse1;
    // H·K takes normalised coordinates to real pixels, and its inverse takes real pixels back,
    // which F needs on each side.
    if (!invertMatrix(inverse0, h0 * intrinsicMatrix(stereo.camera0)) ||
        !invertMatrix(inverse1, h1 * intrinsicMatrix(stereo.camera1))) {
        PLOGW << "Fundamental matrix not computed: a camera matrix is singular.";
        return Matrix3x3();
    }
    // F = (H1·K1)⁻ᵀ·E·(H0·K0)⁻¹ expresses the essential matrix in real pixels of both images; only
    // this path sets the cache flag.
    d_->fundamental = inverse1.transpose() * stereo.essentialMatrix() * inverse0;
    d_->fundamentalValid = true;
    return d_->fundamental;
}

} // namespace orvex

/*
 * Tests Calibration3D, a two-camera rig that also holds external cameras, per-id magnifications
 * and residual errors, and optional real-to-virtual pixel mappings. Rigs come from the calibration
 * and camera fixtures, and failures are checked through return values, untouched outputs and
 * captured log messages. The tests cover the empty state and how the stereo transformation places
 * both cameras. They check that copies and moves carry the whole content, compared through toJson,
 * and that world points go to pixels and back for every camera kind. They also cover the
 * fundamental matrix, including its cache and recomputation after a camera change, the refused
 * geometries (parallel rays, points in or behind a camera plane, a singular camera matrix), a
 * world-frame change and confidence from an image covariance.
 */
#include "orvex/calibration/Calibration3D.h"

#include "LogCapture.h"
#include "calibration/CalibrationFixtures.h"
#include "calibration/CameraFixtures.h"
#include "core/GeometryExpect.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <utility>

using namespace orvex;
using orvex::testing::affineMappings;
using orvex::testing::convergentStereoTransformation;
using orvex::testing::pinholeCamera;
using orvex::testing::pinholeDistortions;
using orvex::testing::stereoCalibration;
using orvex::testing::vroCamera;

namespace {

// Three world points, the origin among them, with positive and negative z; every round-trip and
// epipolar check runs over all of them.
const Vector3 kWorldPoints[] = {{0.0, 0.0, 0.0}, {35.5, -20.25, 12.0}, {-60.0, 45.0, -30.0}};

// A pinhole camera built from the first entry of the distortion sets.
Camera plainCamera() { return pinholeCamera(pinholeDistortions()[0]); }

// An ASSERT inside a void helper only leaves the helper, so a null transform skips the comparisons
// while the calling test goes on. Rotation matrix and translation are compared separately with the
// same tolerance.
void expectSameTransform(const RigidTransform& actual, const RigidTransform& expected, double tolerance) {
    ASSERT_FALSE(actual.isNull());
    expectNear(actual.rotation().matrix(), expected.rotation().matrix(), tolerance);
    expectNear(actual.translation(), expected.translation(), tolerance);
}

// World point to both real pixels and back, with the squared reprojection errors.
void expectRoundTrip(const Calibration3D& calibration, const Vector3& world, double tolerance,
                     const std::string& name) {
    // Reprojects into both cameras, triangulates the two pixels back, and requires the original
    // point and near-zero reprojection errors.
    Vector2 pixel0, pixel1;
    ASSERT_TRUE(calibration.reproject(pixel0, pixel1, world)) << name;
    Vector3 back;
    // The errors start at -1 because the LT checks alone would pass on -1. The final GE check
    // catches an error0 that triangulate never wrote.
    double error0 = -1.0, error1 = -1.0;
    ASSERT_TRUE(calibration.triangulate(back, pixel0, pixel1, &error0, &error1)) << name;
    expectNear(back, world, tolerance);
    EXPECT_LT(error0, 1e-10) << name;
    EXPECT_LT(error1, 1e-10) << name;
    EXPECT_GE(error0, 0.0) << name;
}

} // namespace

// A default-constructed calibration reports its sentinel values: null cameras and orientations for
// any id, a zero fundamental matrix, and -1 for a missing magnification or residual.
TEST(Calibration3D, DefaultIsEmpty) {
    const Calibration3D calibration;
    EXPECT_FALSE(calibration.isComplete());
    EXPECT_TRUE(calibration.stereoTransformation().isNull());
    expectNear(calibration.fundamentalMatrix(), Matrix3x3(), 0.0);
    EXPECT_TRUE(calibration.camera(0).isNull());
    // Even a null camera reports the Pinhole type in its raw data.
    EXPECT_EQ(calibration.camera(0).getRawData().type, CameraType::Pinhole);
    EXPECT_TRUE(calibration.camera(5).isNull());
    EXPECT_TRUE(calibration.orientation(1).isNull());
    EXPECT_TRUE(calibration.orientation(-3).isNull());
    EXPECT_TRUE(calibration.externalCameraIds().empty());
    EXPECT_TRUE(calibration.magnificationKeys().empty());
    EXPECT_TRUE(calibration.residualKeys().empty());
    expectNear(calibration.magnification(0), Vector3(-1.0, -1.0, -1.0), 0.0);
    EXPECT_EQ(calibration.residualError(0), -1.0f);
    EXPECT_FALSE(calibration.inverseMappingCalibrated());
    Vector2 out;
    // With no inverse mapping set, realToVirtual0 succeeds and passes the pixel through unchanged.
    EXPECT_TRUE(calibration.realToVirtual0(out, {3.0, 4.0}));
    EXPECT_EQ(out.x, 3.0);
    EXPECT_EQ(out.y, 4.0);
}

// Setting the stereo transformation without keep also resets camera 0's orientation. With an
// identity stereo transformation, the inverse of transformation0 flips y and z and has zero
// translation.
TEST(Calibration3D, StereoTransformationPlacesBothCameras) {
    Calibration3D calibration;
    calibration.setStereoTransformation(convergentStereoTransformation(), false);
    expectSameTransform(calibration.stereoTransformation(), convergentStereoTransformation(), 1e-12);

    calibration.setStereoTransformation(RigidTransform::identity(), false);
    const RigidTransform inverse0 = RigidTransform::inverse(calibration.transformation0());
    expectNear(inverse0.rotation().matrix(), Matrix3x3{1, 0, 0, 0, -1, 0, 0, 0, -1}, 1e-12);
    expectNear(inverse0.translation(), Vector3(), 1e-12);
    EXPECT_FALSE(calibration.isComplete());  // the cameras are still unset

    // keep: a set camera-0 orientation stays; only camera 1 moves.
    const RigidTransform own(Rotation(1.0, 2.0, 3.0, Rotation::Deg), Vector3(4.0, 5.0, 6.0));
    // An own camera-0 orientation is set first, so that the keep call below can be seen to leave
    // it exactly unchanged (tolerance 0).
    calibration.setCamera0(plainCamera(), own);
    calibration.setStereoTransformation(convergentStereoTransformation(), true);
    expectSameTransform(calibration.transformation0(), own, 0.0);
    expectSameTransform(calibration.stereoTransformation(), convergentStereoTransformation(), 1e-12);
    // keep with a null camera-0 orientation acts as without it.
    Calibration3D fresh;
    // A rig whose camera 0 has no orientation must give the same transformation0 with keep as a
    // rig set without it.
    fresh.setStereoTransformation(convergentStereoTransformation(), true);
    Calibration3D plain;
    plain.setStereoTransformation(convergentStereoTransformation(), false);
    expectSameTransform(fresh.transformation0(), plain.transformation0(), 0.0);
}

// A null stereo transformation with keep leaves transformation0 in place but clears
// transformation1, so the rig becomes incomplete. Without keep, both transformation0 and the
// stereo transformation become null.
TEST(Calibration3D, ANullStereoTransformationLeavesTheRigIncomplete) {
    Calibration3D calibration = stereoCalibration(plainCamera(), plainCamera());
    ASSERT_TRUE(calibration.isComplete());
    calibration.setStereoTransformation(RigidTransform(), true);
    EXPECT_FALSE(calibration.transformation0().isNull());  // kept
    EXPECT_TRUE(calibration.transformation1().isNull());
    EXPECT_FALSE(calibration.isComplete());
    calibration.setStereoTransformation(RigidTransform(), false);
    EXPECT_TRUE(calibration.transformation0().isNull());
    EXPECT_TRUE(calibration.stereoTransformation().isNull());
}

// Residual errors fold every negative id onto key -1: set at -5, the value is read back at -1 and
// -9. Magnifications keep -5 as their key.
TEST(Calibration3D, IdsAndKeys) {
    Calibration3D calibration;
    calibration.setResidualError(-5, 0.3f);
    EXPECT_EQ(calibration.residualError(-1), 0.3f);
    EXPECT_EQ(calibration.residualError(-9), 0.3f);
    EXPECT_EQ(calibration.residualKeys(), std::vector<int>{-1});
    calibration.setMagnification(-5, {1.0, 2.0, 3.0});
    EXPECT_EQ(calibration.magnificationKeys(), std::vector<int>{-5});
    expectNear(calibration.magnification(-5), Vector3(1.0, 2.0, 3.0), 0.0);

    const Camera external = vroCamera(2);
    const RigidTransform orientation(Rotation(0.0, 0.0, 0.0, Rotation::Deg), Vector3(1.0, 0.0, 0.0));
    // Only id 7 appears among the external ids; id 1 is one of the two stereo cameras.
    calibration.setCamera(7, external, orientation);
    calibration.setCamera(1, plainCamera(), orientation);
    EXPECT_EQ(calibration.externalCameraIds(), std::vector<int>{7});
    EXPECT_EQ(calibration.camera(7).getRawData().type, CameraType::VRO);
    EXPECT_EQ(calibration.camera(1).getRawData().fx, plainCamera().getRawData().fx);
    expectSameTransform(calibration.orientation(7), orientation, 0.0);

    // clear() resets the stereo cameras but keeps external camera 7. Magnifications and residuals
    // need their own clear calls.
    calibration.clear();
    EXPECT_TRUE(calibration.camera(1).isNull());
    EXPECT_EQ(calibration.externalCameraIds(), std::vector<int>{7});
    calibration.clearMagnifications();
    calibration.clearResiduals();
    EXPECT_TRUE(calibration.magnificationKeys().empty());
    EXPECT_TRUE(calibration.residualKeys().empty());
}

// The copy-constructed and copy-assigned objects must match the source's JSON and fundamental
// matrix exactly. Later changes to the copy must not reach the source.
TEST(Calibration3D, CopiesAreDeepAndIndependent) {
    Calibration3D source = stereoCalibration(plainCamera(), vroCamera(1));
    source.setCamera(-2, vroCamera(0), convergentStereoTransformation());
    source.setMagnification(0, {1.0, 2.0, 3.0});
    source.setResidualError(1, 0.5f);
    const auto [forward, reverse] = affineMappings();
    source.setInverseMapping1(forward, reverse);
    const Matrix3x3 f = source.fundamentalMatrix();

    Calibration3D copy(source);
    Calibration3D assigned;
    assigned = source;
    for (const Calibration3D* c : {&copy, &assigned}) {
        EXPECT_EQ(c->toJson(), source.toJson());
        expectNear(c->fundamentalMatrix(), f, 0.0);
    }
    copy.setMagnification(0, {9.0, 9.0, 9.0});
    copy.setCamera(-2, plainCamera(), RigidTransform());
    expectNear(source.magnification(0), Vector3(1.0, 2.0, 3.0), 0.0);
    EXPECT_EQ(source.camera(-2).getRawData().type, CameraType::VRO);

    // Self-assignment through a reference must leave the content intact.
    Calibration3D& self = assigned;
    assigned = self;
    EXPECT_EQ(assigned.toJson(), source.toJson());
}

// After a move, the target holds the source's JSON and fundamental matrix. Each moved-from object
// serializes like a default calibration and is incomplete.
TEST(Calibration3D, MovesTakeTheContentAndLeaveADefaultCalibration) {
    Calibration3D source = stereoCalibration(plainCamera(), vroCamera(1));
    source.setMagnification(0, {1.0, 2.0, 3.0});
    const auto [forward, reverse] = affineMappings();
    source.setInverseMapping0(forward, reverse);
    const nlohmann::json content = source.toJson();
    const Matrix3x3 f = source.fundamentalMatrix();
    const nlohmann::json empty = Calibration3D().toJson();

    Calibration3D moved(std::move(source));
    // The assignment target starts with a different rig, so the check below proves that its
    // content is replaced, not merged.
    Calibration3D assigned = stereoCalibration(vroCamera(2), plainCamera());
    assigned = std::move(moved);
    EXPECT_EQ(assigned.toJson(), content);
    expectNear(assigned.fundamentalMatrix(), f, 0.0);
    for (const Calibration3D* left : {&source, &moved}) {
        EXPECT_EQ(left->toJson(), empty);
        EXPECT_FALSE(left->isComplete());
    }
    Calibration3D& self = assigned;
    // Self move-assignment must keep the content.
    assigned = std::move(self);
    EXPECT_EQ(assigned.toJson(), content);
}

// World point to both pixels and back, for pinhole cameras with each distortion set
// and VRO cameras of every system type.
TEST(Calibration3D, KnownStereoCaseEndToEnd) {
    // Each pinhole distortion set is used in both cameras. The second camera is built with an
    // extra 0.0 argument.
    for (const auto& set : pinholeDistortions()) {
        const Calibration3D calibration = stereoCalibration(pinholeCamera(set), pinholeCamera(set, 0.0));
        ASSERT_TRUE(calibration.isComplete());
        for (const Vector3& world : kWorldPoints)
            expectRoundTrip(calibration, world, 1e-5, "pinhole " + set.name);
    }
    // VRO system types 0 to 6, with a looser tolerance of 1e-4.
    for (unsigned type = 0; type < 7; ++type) {
        const Calibration3D calibration = stereoCalibration(vroCamera(type), vroCamera(type));
        for (const Vector3& world : kWorldPoints)
            expectRoundTrip(calibration, world, 1e-4, "VRO " + std::to_string(type));
    }
}

// With the affine mappings, (800, 600) maps to (800.1, 600.8), since 1.002·800 − 1.5 = 800.1 and
// 0.998·600 + 2 = 600.8.
TEST(Calibration3D, InverseMappingsTakePixelsBetweenRealAndVirtual) {
    Calibration3D calibration = stereoCalibration(pinholeCamera(pinholeDistortions()[4]), plainCamera());
    const auto [forward, reverse] = affineMappings();
    calibration.setInverseMapping0(forward, reverse);
    calibration.setInverseMapping1(forward, reverse);
    EXPECT_TRUE(calibration.inverseMappingCalibrated());

    Vector2 out(-7.0, -7.0);
    ASSERT_TRUE(calibration.realToVirtual0(out, {800.0, 600.0}));
    EXPECT_NEAR(out.x, 1.002 * 800.0 - 1.5, 1e-8);
    EXPECT_NEAR(out.y, 0.998 * 600.0 + 2.0, 1e-8);
    out = Vector2(-7.0, -7.0);
    // x = -10 is refused by camera 1's mapping, and the output keeps its preset -7.
    EXPECT_FALSE(calibration.realToVirtual1(out, {-10.0, 600.0}));
    EXPECT_EQ(out.x, -7.0);

    for (const Vector3& world : kWorldPoints)
        expectRoundTrip(calibration, world, 1e-5, "mapped");
    Vector3 world(1.0, 2.0, 3.0);
    // The same refused pixel makes triangulation fail, and the world point stays untouched.
    EXPECT_FALSE(calibration.triangulate(world, {-10.0, 600.0}, {800.0, 600.0}));
    expectNear(world, Vector3(1.0, 2.0, 3.0), 0.0);

    // The fundamental matrix is cached.
    const Matrix3x3 f = calibration.fundamentalMatrix();
    // A second request must return exactly the same matrix.
    expectNear(calibration.fundamentalMatrix(), f, 0.0);
}

// Each reprojected pair must satisfy the epipolar constraint p1ᵀ·F·p0 ≈ 0, scaled by the norm of
// the line F·p0 so that the tolerance does not depend on the scale of F.
TEST(Calibration3D, FundamentalMatrixOfAffineMappings) {
    Calibration3D calibration = stereoCalibration(plainCamera(), pinholeCamera(pinholeDistortions()[0], 0.0));
    const auto [forward, reverse] = affineMappings();
    calibration.setInverseMapping0(forward, reverse);
    calibration.setInverseMapping1(forward, reverse);
    const Matrix3x3 f = calibration.fundamentalMatrix();
    for (const Vector3& point : kWorldPoints) {
        Vector2 p0, p1;
        ASSERT_TRUE(calibration.reproject(p0, p1, point));
        const Vector3 line = f * Vector3(p0.x, p0.y, 1.0);
        EXPECT_NEAR(dot(line, Vector3(p1.x, p1.y, 1.0)) / norm(line), 0.0, 1e-6);
    }
    // A change of camera 0 is seen at the next request.
    calibration.setCamera0(pinholeCamera(pinholeDistortions()[0], 25.0), calibration.transformation0());
    EXPECT_NE(calibration.fundamentalMatrix()(0, 0), f(0, 0));
}

// The homography fitted to an identity mapping is the identity.
TEST(Calibration3D, IdentityMappingsLeaveTheFundamentalMatrix) {
    // An identity mapping fitted over a 1600 × 1200 image must leave F unchanged.
    Calibration3D calibration = stereoCalibration(plainCamera(), pinholeCamera(pinholeDistortions()[0], 0.0));
    const Matrix3x3 plain = calibration.fundamentalMatrix();
    const SplineTransform identity =
        orvex::testing::fittedMapping([](const Vector2& p) { return p; }, 0.0, 0.0, 1600.0, 1200.0);
    calibration.setInverseMapping0(identity, identity);
    calibration.setInverseMapping1(identity, identity);
    const Matrix3x3 mapped = calibration.fundamentalMatrix();
    // A relative tolerance of 1e-9 plus an absolute 1e-15 lets entries that are exactly zero pass
    // too.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(mapped(r, c), plain(r, c), 1e-9 * std::abs(plain(r, c)) + 1e-15);
}

// fx = 0 leaves the camera set but makes its matrix singular. F comes out as the zero matrix and a
// message is logged. A valid camera 0 gives a non-zero F again.
TEST(Calibration3D, SingularCameraMatrixGivesNoFundamentalMatrix) {
    CameraData flat = plainCamera().getRawData();
    flat.fx = 0.0;  // set, but K is singular
    Calibration3D calibration = stereoCalibration(Camera(flat), plainCamera());
    auto& log = orvex::testing::LogCapture::emptied();
    expectNear(calibration.fundamentalMatrix(), Matrix3x3(), 0.0);
    EXPECT_FALSE(log.take().empty());
    calibration.setCamera0(plainCamera(), calibration.transformation0());
    EXPECT_NE(calibration.fundamentalMatrix()(0, 1), 0.0);
}

// Both cameras share one orientation and stand 100 apart along x, so the same pixel in both gives
// parallel rays.
TEST(Calibration3D, ParallelRaysAreAFailedTriangulation) {
    // Identical cameras side by side see the same pixel along parallel rays.
    Calibration3D calibration;
    calibration.setCamera(0, plainCamera(), RigidTransform::identity());
    calibration.setCamera(1, plainCamera(), RigidTransform(Rotation(0.0, 0.0, 0.0, Rotation::Deg), Vector3(-100, 0, 0)));
    Vector3 world(1.0, 2.0, 3.0);
    double e0 = 5.0, e1 = 5.0;
    // On failure, both the world point and the error outputs must keep their preset values.
    EXPECT_FALSE(calibration.triangulate(world, {900.0, 700.0}, {900.0, 700.0}, &e0, &e1));
    expectNear(world, Vector3(1.0, 2.0, 3.0), 0.0);
    EXPECT_EQ(e0, 5.0);
}

// Camera 1 stands 100 along z from camera 0. A point with z = 0 lies in camera 0's plane and one
// with z = -100 lies in camera 1's plane; each must make reproject fail and leave the pixels
// untouched.
TEST(Calibration3D, ReprojectingAPointInTheCameraPlaneFails) {
    Calibration3D calibration;
    calibration.setCamera(0, plainCamera(), RigidTransform::identity());
    calibration.setCamera(1, plainCamera(), RigidTransform(Rotation(0.0, 0.0, 0.0, Rotation::Deg), Vector3(0, 0, 100)));
    Vector2 p0(-1.0, -1.0), p1(-1.0, -1.0);
    EXPECT_FALSE(calibration.reproject(p0, p1, {10.0, 10.0, 0.0}));
    EXPECT_EQ(p0.x, -1.0);
    EXPECT_FALSE(calibration.reproject(p0, p1, {10.0, 10.0, -100.0}));  // camera 1's plane
    EXPECT_EQ(p1.x, -1.0);
}

// Neither reproject nor triangulate answers for a point that a camera cannot see, though
// each camera projects it (as from in front, through its centre) and the rays of those
// pixels meet there.
TEST(Calibration3D, PointsBehindACameraNeitherReprojectNorTriangulate) {
    Calibration3D calibration;
    calibration.setCamera(0, plainCamera(), RigidTransform::identity());
    // Camera 1 is turned -22° about y and shifted, so the table below can put a point behind one
    // camera only.
    calibration.setCamera(1, plainCamera(), RigidTransform(Rotation(0.0, -22.0, 0.0, Rotation::Deg), Vector3(310, -4, 60)));
    const RigidTransform stereo = calibration.stereoTransformation();
    struct Case {
        const char* name;
        Vector3 world;  // camera 0's frame
        bool behind0, behind1;
    };
    const Case cases[] = {
        {"in front of both", {10.0, 20.0, 1000.0}, false, false},
        {"behind both", {-10.0, -50.0, -1000.0}, true, true},
        {"behind camera 0", {1000.0, 0.0, -100.0}, true, false},
        {"behind camera 1", {-1000.0, 0.0, 100.0}, false, true},
    };
    for (const Case& c : cases) {
        // The point in camera 1's frame; its z sign says whether the point lies behind camera 1.
        const Vector3 in1 = stereo * c.world;
        // These checks guard the case table itself: each case's behind flags must match the z
        // signs.
        ASSERT_EQ(c.world.z < 0.0, c.behind0) << c.name;
        ASSERT_EQ(in1.z < 0.0, c.behind1) << c.name;
        const bool seen = !c.behind0 && !c.behind1;

        Vector2 p0(-1.0, -1.0), p1(-1.0, -1.0);
        EXPECT_EQ(calibration.reproject(p0, p1, c.world), seen) << c.name;
        if (!seen) {
            EXPECT_EQ(p0.x, -1.0) << c.name;
            EXPECT_EQ(p1.x, -1.0) << c.name;
        }

        Vector3 world(7.0, 7.0, 7.0);
        double error0 = -1.0, error1 = -1.0;
        // The pixels come straight from each camera's project. For a point behind a camera,
        // project still gives a pixel, yet triangulate must refuse it.
        const bool found = calibration.triangulate(world, calibration.camera0().project(c.world),
                                                   calibration.camera1().project(in1), &error0, &error1);
        EXPECT_EQ(found, seen) << c.name;
        if (seen)
            expectNear(world, c.world, 1e-6);
        else
            expectNear(world, Vector3(7.0, 7.0, 7.0), 0.0);
    }
}

// With only error0 passed, triangulate succeeds but leaves error0 at its preset value, so both
// pointers are needed for the errors to be written.
TEST(Calibration3D, ErrorsNeedBothOutputs) {
    const Calibration3D calibration = stereoCalibration(plainCamera(), plainCamera());
    Vector2 p0, p1;
    ASSERT_TRUE(calibration.reproject(p0, p1, kWorldPoints[1]));
    Vector3 world;
    double error0 = 7.0;
    ASSERT_TRUE(calibration.triangulate(world, p0 + Vector2(0.5, 0.0), p1, &error0, nullptr));
    EXPECT_EQ(error0, 7.0);
    double error1 = 7.0;
    // Camera 0's pixel is shifted by 0.5 px, so both errors become positive. Their sum, being
    // squared errors, stays under 0.5.
    ASSERT_TRUE(calibration.triangulate(world, p0 + Vector2(0.5, 0.0), p1, &error0, &error1));
    EXPECT_GT(error0, 0.0);
    EXPECT_GT(error1, 0.0);
    EXPECT_LT(error0 + error1, 0.5);
}

// setCoordinateTransformation moves triangulated points by the given motion. The stereo
// transformation and F stay the same, since both cameras move together.
TEST(Calibration3D, CoordinateTransformationMovesTheWorld) {
    Calibration3D calibration = stereoCalibration(plainCamera(), plainCamera());
    Vector2 p0, p1;
    ASSERT_TRUE(calibration.reproject(p0, p1, kWorldPoints[1]));
    Vector3 before;
    ASSERT_TRUE(calibration.triangulate(before, p0, p1));
    const RigidTransform stereo = calibration.stereoTransformation();
    const Matrix3x3 f = calibration.fundamentalMatrix();
    const RigidTransform move(Rotation(30.0, -10.0, 5.0, Rotation::Deg), Vector3(1.0, 2.0, 3.0));
    calibration.setCoordinateTransformation(move);
    Vector3 after;
    ASSERT_TRUE(calibration.triangulate(after, p0, p1));
    expectNear(after, move * before, 1e-9);
    expectSameTransform(calibration.stereoTransformation(), stereo, 1e-12);
    expectNear(calibration.fundamentalMatrix(), f, 0.0);

    // An unset orientation stays unset.
    Calibration3D partial;
    // Camera 3 gets a null orientation, and camera 0 never gets one. Both must stay null after the
    // world moves.
    partial.setCamera(3, plainCamera(), RigidTransform());
    partial.setCoordinateTransformation(move);
    EXPECT_TRUE(partial.orientation(3).isNull());
    EXPECT_TRUE(partial.orientation(0).isNull());
}

// A diagonal covariance of 0.01 per pixel coordinate (0.1 px standard deviation) must give a
// positive deviation below 1 on each axis.
TEST(Calibration3D, ConfidenceFromImageCovariance) {
    Calibration3D calibration = stereoCalibration(plainCamera(), plainCamera());
    Vector2 p0, p1;
    ASSERT_TRUE(calibration.reproject(p0, p1, kWorldPoints[1]));
    Matrix4x4 covariance;
    for (int i = 0; i < 4; ++i) covariance(i, i) = 0.01;
    Vector3 deviation;
    ASSERT_TRUE(calibration.computeConfidence(deviation, p0, p1, covariance));
    for (int i = 0; i < 3; ++i) {
        EXPECT_GT(deviation[i], 0.0);
        EXPECT_LT(deviation[i], 1.0);
    }
    // Depth is the least certain direction of a stereo pair; in the moved world frame
    // that is no axis in particular, so only compare the norm with a scaled covariance.
    Matrix4x4 four = covariance * 4.0;
    Vector3 doubled;
    ASSERT_TRUE(calibration.computeConfidence(doubled, p0, p1, four));
    expectNear(doubled, deviation * 2.0, 1e-6);

    // A covariance that is not one gives no deviation rather than NaN.
    Matrix4x4 negative = covariance * -1.0;
    Vector3 untouched(-1.0, -1.0, -1.0);
    EXPECT_FALSE(calibration.computeConfidence(untouched, p0, p1, negative));
    expectNear(untouched, Vector3(-1.0, -1.0, -1.0), 0.0);
    // Nor does a pair that does not triangulate.
    Calibration3D empty;
    // A calibration without cameras cannot triangulate, so computeConfidence returns false.
    EXPECT_FALSE(empty.computeConfidence(untouched, p0, p1, covariance));
}

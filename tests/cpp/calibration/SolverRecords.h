/*
 * Holds the expected outputs that SolversGiveTheirRecordedResults replays through
 * Camera::undistortR3D2P2 and Camera::tryProject, compared with EXPECT_EQ field by field. An
 * undistortion row gives a distortion set index, a distorted position and a tolerance, then the
 * flag and position the search returned. A VRO row gives a camera index and a camera-frame point,
 * then the flag and pixel tryProject returned. Rows that recorded failure are kept too, so the
 * state a failing search leaves behind is also pinned.
 */
#pragma once
// Results of Camera's two Levenberg-Marquardt searches, recorded from the solver as it
// stood when the table was made (hexadecimal literals: every bit counts). A change of
// the solver that alters any of them fails CameraTest.SolversGiveTheirRecordedResults.

namespace orvex::testing {

// Undistortion: distortion set (pinholeDistortions(), then index 5: x' = x + r²),
// distorted position x y, tolerance, result, undistorted position x y.
struct UndistortionRecord {
    // Looked up with std::vector::at, so an index beyond the test's list throws std::out_of_range
    // instead of reading another set.
    int set;
    // The tolerance is passed unchanged as undistortR3D2P2's last argument. Each position appears
    // in two consecutive rows, one per tolerance, so the table also pins how the result depends on
    // the tolerance.
    double x, y, tolerance;
    // Compared with the bool undistortR3D2P2 returns. The position fields are still checked when
    // this is false.
    bool converged;
    // The position after the call, whether or not the search converged.
    double undistortedX, undistortedY;
};

// 60 rows: six sets, each with the same five positions in the same order, each at two tolerances.
// Set 0 gives back every input unchanged, and the all-zero position comes back unchanged in every
// set. In set 5, two positions fail, and both of their tolerance rows hold identical outputs.
constexpr UndistortionRecord kUndistortionRecords[] = {
    {0, 0x1.3333333333333p-2, -0x1.999999999999ap-3, 0x1.12e0be826d695p-30, true, 0x1.3333333333333p-2, -0x1.999999999999ap-3},
    {0, 0x1.3333333333333p-2, -0x1.999999999999ap-3, 0x1.a36e2eb1c432dp-14, true, 0x1.3333333333333p-2, -0x1.999999999999ap-3},
    {0, -0x1.51eb851eb851fp-2, 0x1p-2, 0x1.12e0be826d695p-30, true, -0x1.51eb851eb851fp-2, 0x1p-2},
    {0, -0x1.51eb851eb851fp-2, 0x1p-2, 0x1.a36e2eb1c432dp-14, true, -0x1.51eb851eb851fp-2, 0x1p-2},
    {0, 0x0p+0, 0x0p+0, 0x1.12e0be826d695p-30, true, 0x0p+0, 0x0p+0},
    {0, 0x0p+0, 0x0p+0, 0x1.a36e2eb1c432dp-14, true, 0x0p+0, 0x0p+0},
    {0, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1, 0x1.12e0be826d695p-30, true, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1},
    {0, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1, 0x1.a36e2eb1c432dp-14, true, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1},
    {0, -0x1p+0, 0x0p+0, 0x1.12e0be826d695p-30, true, -0x1p+0, 0x0p+0},
    {0, -0x1p+0, 0x0p+0, 0x1.a36e2eb1c432dp-14, true, -0x1p+0, 0x0p+0},
    {1, 0x1.3333333333333p-2, -0x1.999999999999ap-3, 0x1.12e0be826d695p-30, true, 0x1.3bd8864b17846p-2, -0x1.a520b30eb7ee9p-3},
    {1, 0x1.3333333333333p-2, -0x1.999999999999ap-3, 0x1.a36e2eb1c432dp-14, true, 0x1.3bd87f9f67f8fp-2, -0x1.a520a95fdfb4cp-3},
    {1, -0x1.51eb851eb851fp-2, 0x1p-2, 0x1.12e0be826d695p-30, true, -0x1.5e917a0aae0e2p-2, 0x1.0994ff5d7703ap-2},
    {1, -0x1.51eb851eb851fp-2, 0x1p-2, 0x1.a36e2eb1c432dp-14, true, -0x1.5e916e235d753p-2, 0x1.0994f6153a645p-2},
    {1, 0x0p+0, 0x0p+0, 0x1.12e0be826d695p-30, true, 0x0p+0, 0x0p+0},
    {1, 0x0p+0, 0x0p+0, 0x1.a36e2eb1c432dp-14, true, 0x0p+0, 0x0p+0},
    {1, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1, 0x1.12e0be826d695p-30, true, 0x1.18b30a3c9a23p+0, 0x1.b4a4ba9728a9p-1},
    {1, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1, 0x1.a36e2eb1c432dp-14, true, 0x1.18b4019f25cd6p+0, 0x1.b4a63cf13858cp-1},
    {1, -0x1p+0, 0x0p+0, 0x1.12e0be826d695p-30, true, -0x1.3312b04aad435p+0, -0x1.51d7014f7p-49},
    {1, -0x1p+0, 0x0p+0, 0x1.a36e2eb1c432dp-14, true, -0x1.33129f5b148abp+0, -0x1.96e2521d5acp-36},
    {2, 0x1.3333333333333p-2, -0x1.999999999999ap-3, 0x1.12e0be826d695p-30, true, 0x1.339e4664aa37ap-2, -0x1.9a55fc809b682p-3},
    {2, 0x1.3333333333333p-2, -0x1.999999999999ap-3, 0x1.a36e2eb1c432dp-14, true, 0x1.339d36664cef3p-2, -0x1.9a541da6d04b2p-3},
    {2, -0x1.51eb851eb851fp-2, 0x1p-2, 0x1.12e0be826d695p-30, true, -0x1.515fc63fb097fp-2, 0x1.fef78ee3d5f87p-3},
    {2, -0x1.51eb851eb851fp-2, 0x1p-2, 0x1.a36e2eb1c432dp-14, true, -0x1.516127b67af91p-2, 0x1.fefa2b9cd4121p-3},
    {2, 0x0p+0, 0x0p+0, 0x1.12e0be826d695p-30, true, 0x0p+0, 0x0p+0},
    {2, 0x0p+0, 0x0p+0, 0x1.a36e2eb1c432dp-14, true, 0x0p+0, 0x0p+0},
    {2, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1, 0x1.12e0be826d695p-30, true, 0x1.cda457171c3c7p-1, 0x1.65775b13e76dbp-1},
    {2, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1, 0x1.a36e2eb1c432dp-14, true, 0x1.cda2332afa4dcp-1, 0x1.6579ba7df7e7ep-1},
    {2, -0x1p+0, 0x0p+0, 0x1.12e0be826d695p-30, true, -0x1.fe538e800926dp-1, -0x1.6b790eeafb745p-10},
    {2, -0x1p+0, 0x0p+0, 0x1.a36e2eb1c432dp-14, true, -0x1.fe57cd1d2f4ebp-1, -0x1.67e96a038b622p-10},
    {3, 0x1.3333333333333p-2, -0x1.999999999999ap-3, 0x1.12e0be826d695p-30, true, 0x1.32ecf18b56233p-2, -0x1.995bbbec2c23cp-3},
    {3, 0x1.3333333333333p-2, -0x1.999999999999ap-3, 0x1.a36e2eb1c432dp-14, true, 0x1.32eda38841f66p-2, -0x1.995c58439cfbp-3},
    {3, -0x1.51eb851eb851fp-2, 0x1p-2, 0x1.12e0be826d695p-30, true, -0x1.524969475011ep-2, 0x1.00279a4ea9e3p-2},
    {3, -0x1.51eb851eb851fp-2, 0x1p-2, 0x1.a36e2eb1c432dp-14, true, -0x1.52487b1c15efdp-2, 0x1.0027358cdaeb1p-2},
    {3, 0x0p+0, 0x0p+0, 0x1.12e0be826d695p-30, true, 0x0p+0, 0x0p+0},
    {3, 0x0p+0, 0x0p+0, 0x1.a36e2eb1c432dp-14, true, 0x0p+0, 0x0p+0},
    {3, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1, 0x1.12e0be826d695p-30, true, 0x1.cb0bd7b060a35p-1, 0x1.6676600d0484fp-1},
    {3, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1, 0x1.a36e2eb1c432dp-14, true, 0x1.cb104bd82e9c3p-1, 0x1.667631dab1a7ep-1},
    {3, -0x1p+0, 0x0p+0, 0x1.12e0be826d695p-30, true, -0x1.00a4d4c194196p+0, 0x1.3871100fc9687p-12},
    {3, -0x1p+0, 0x0p+0, 0x1.a36e2eb1c432dp-14, true, -0x1.00a33273ed52ap+0, 0x1.35640a77af229p-12},
    {4, 0x1.3333333333333p-2, -0x1.999999999999ap-3, 0x1.12e0be826d695p-30, true, 0x1.2e751f725b923p-2, -0x1.936aa0f2b9cbep-3},
    {4, 0x1.3333333333333p-2, -0x1.999999999999ap-3, 0x1.a36e2eb1c432dp-14, true, 0x1.2e81a7ddb943fp-2, -0x1.937a9419ea869p-3},
    {4, -0x1.51eb851eb851fp-2, 0x1p-2, 0x1.12e0be826d695p-30, true, -0x1.4c4557a73505dp-2, 0x1.f736f662ba87dp-3},
    {4, -0x1.51eb851eb851fp-2, 0x1p-2, 0x1.a36e2eb1c432dp-14, true, -0x1.4c5466a63c778p-2, 0x1.f74e0af05911p-3},
    {4, 0x0p+0, 0x0p+0, 0x1.12e0be826d695p-30, true, 0x0p+0, 0x0p+0},
    {4, 0x0p+0, 0x0p+0, 0x1.a36e2eb1c432dp-14, true, 0x0p+0, 0x0p+0},
    {4, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1, 0x1.12e0be826d695p-30, true, 0x1.a87b7e543120ap-1, 0x1.4a795609cc2e1p-1},
    {4, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1, 0x1.a36e2eb1c432dp-14, true, 0x1.a87b9d3146684p-1, 0x1.4a796d3e05734p-1},
    {4, -0x1p+0, 0x0p+0, 0x1.12e0be826d695p-30, true, -0x1.ddcfb0f9f7c78p-1, 0x1.02419cee67b5fp-13},
    {4, -0x1p+0, 0x0p+0, 0x1.a36e2eb1c432dp-14, true, -0x1.ddcfcfb78bf31p-1, 0x1.0245ee3b57ae9p-13},
    {5, 0x1.3333333333333p-2, -0x1.999999999999ap-3, 0x1.12e0be826d695p-30, true, 0x1.b69085d5df393p-3, -0x1.9999999999442p-3},
    {5, 0x1.3333333333333p-2, -0x1.999999999999ap-3, 0x1.a36e2eb1c432dp-14, true, 0x1.b69f2624e79d6p-3, -0x1.9997cfe499e9dp-3},
    {5, -0x1.51eb851eb851fp-2, 0x1p-2, 0x1.12e0be826d695p-30, false, -0x1.ff77dbe843097p-2, 0x1.cbb5a7bcdcb2p-3},
    {5, -0x1.51eb851eb851fp-2, 0x1p-2, 0x1.a36e2eb1c432dp-14, false, -0x1.ff77dbe843097p-2, 0x1.cbb5a7bcdcb2p-3},
    {5, 0x0p+0, 0x0p+0, 0x1.12e0be826d695p-30, true, 0x0p+0, 0x0p+0},
    {5, 0x0p+0, 0x0p+0, 0x1.a36e2eb1c432dp-14, true, 0x0p+0, 0x0p+0},
    {5, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1, 0x1.12e0be826d695p-30, true, 0x1.3fe6cad7c075fp-2, 0x1.66666666665d9p-1},
    {5, 0x1.ccccccccccccdp-1, 0x1.6666666666666p-1, 0x1.a36e2eb1c432dp-14, true, 0x1.3fe6cb6956c88p-2, 0x1.6666665c03693p-1},
    {5, -0x1p+0, 0x0p+0, 0x1.12e0be826d695p-30, false, -0x1.feec3975e0605p-2, -0x1.a918fbca38e61p-16},
    {5, -0x1p+0, 0x0p+0, 0x1.a36e2eb1c432dp-14, false, -0x1.feec3975e0605p-2, -0x1.a918fbca38e61p-16},
};

// VRO projection: vroCamera(system type), index 7 being type 1 with fx = fy = 0 (no
// solution); camera-frame point X Y Z, result of tryProject, pixel u v.
struct VroProjectionRecord {
    // 0 to 6 are passed to vroCamera as system types. 7 is rebuilt in the test from type 1 with
    // zero focal lengths.
    int camera;
    // A camera-frame point handed to tryProject.
    double x, y, z;
    // The bool tryProject returned for the point.
    bool projected;
    // The pixel tryProject left. It is checked even when projected is false.
    double u, v;
};

// 32 rows: eight camera indices, each with the same four points in the same order. The first point
// has X = Y = 0 and yields the same pixel for cameras 0 to 6. Every index 7 row holds false with a
// zero pixel, matching VroWithoutSolutionProjectsToZeroAndSaysSo.
constexpr VroProjectionRecord kVroProjectionRecords[] = {
    {0, 0x0p+0, 0x0p+0, 0x1.5ep+9, true, 0x1.4p+9, 0x1p+9},
    {0, 0x1.2cp+7, -0x1.b8p+6, 0x1.4p+9, true, 0x1.090e5f021522ap+10, 0x1.9743d4abd359p+7},
    {0, -0x1.9p+7, 0x1.4p+7, 0x1.c2p+9, true, 0x1.e34d705a07d24p+7, 0x1.9f69aef82d768p+9},
    {0, 0x1.2cp+9, 0x1.f4p+8, 0x1.2cp+8, true, 0x1.c235f09fb5061p+11, 0x1.74a1d7f7b7fb7p+11},
    {1, 0x0p+0, 0x0p+0, 0x1.5ep+9, true, 0x1.4p+9, 0x1p+9},
    {1, 0x1.2cp+7, -0x1.b8p+6, 0x1.4p+9, true, 0x1.090e5a015ed4dp+10, 0x1.9743c4df170b9p+7},
    {1, -0x1.9p+7, 0x1.4p+7, 0x1.c2p+9, true, 0x1.e34d4571a20b6p+7, 0x1.9f69aff84c866p+9},
    {1, 0x1.2cp+9, 0x1.f4p+8, 0x1.2cp+8, true, 0x1.c2389d665b7f6p+11, 0x1.74a652f739826p+11},
    {2, 0x0p+0, 0x0p+0, 0x1.5ep+9, true, 0x1.4p+9, 0x1p+9},
    {2, 0x1.2cp+7, -0x1.b8p+6, 0x1.4p+9, true, 0x1.090e5f02497b6p+10, 0x1.9743d2dc19512p+7},
    {2, -0x1.9p+7, 0x1.4p+7, 0x1.c2p+9, true, 0x1.e34d7055e8886p+7, 0x1.9f69ae89b0026p+9},
    {2, 0x1.2cp+9, 0x1.f4p+8, 0x1.2cp+8, true, 0x1.c23608a753d93p+11, 0x1.74a1bea7fbfdap+11},
    {3, 0x0p+0, 0x0p+0, 0x1.5ep+9, true, 0x1.4p+9, 0x1p+9},
    {3, 0x1.2cp+7, -0x1.b8p+6, 0x1.4p+9, true, 0x1.090e6b4c206fdp+10, 0x1.9743932091fb2p+7},
    {3, -0x1.9p+7, 0x1.4p+7, 0x1.c2p+9, true, 0x1.e34dca9da30fp+7, 0x1.9f699ff15871bp+9},
    {3, 0x1.2cp+9, 0x1.f4p+8, 0x1.2cp+8, true, 0x1.c26bb876ef6c5p+11, 0x1.7474c888b8bf4p+11},
    {4, 0x0p+0, 0x0p+0, 0x1.5ep+9, true, 0x1.4p+9, 0x1p+9},
    {4, 0x1.2cp+7, -0x1.b8p+6, 0x1.4p+9, true, 0x1.090e665bc70afp+10, 0x1.974382dc7e251p+7},
    {4, -0x1.9p+7, 0x1.4p+7, 0x1.c2p+9, true, 0x1.e34da00ad551fp+7, 0x1.9f69a0ddff663p+9},
    {4, 0x1.2cp+9, 0x1.f4p+8, 0x1.2cp+8, true, 0x1.c26f092dc12c7p+11, 0x1.74789e49f477ep+11},
    {5, 0x0p+0, 0x0p+0, 0x1.5ep+9, true, 0x1.4p+9, 0x1p+9},
    {5, 0x1.2cp+7, -0x1.b8p+6, 0x1.4p+9, true, 0x1.090e6b4c54d5bp+10, 0x1.97439150d74a6p+7},
    {5, -0x1.9p+7, 0x1.4p+7, 0x1.c2p+9, true, 0x1.e34dca998366bp+7, 0x1.9f699f82db245p+9},
    {5, 0x1.2cp+9, 0x1.f4p+8, 0x1.2cp+8, true, 0x1.c26bd09e54cb3p+11, 0x1.7474af0863c63p+11},
    {6, 0x0p+0, 0x0p+0, 0x1.5ep+9, true, 0x1.4p+9, 0x1p+9},
    {6, 0x1.2cp+7, -0x1.b8p+6, 0x1.4p+9, true, 0x1.0978p+10, 0x1.94e8p+7},
    {6, -0x1.9p+7, 0x1.4p+7, 0x1.c2p+9, true, 0x1.ep+7, 0x1.a016c16c16c16p+9},
    {6, 0x1.2cp+9, 0x1.f4p+8, 0x1.2cp+8, true, 0x1.09p+12, 0x1.b735555555557p+11},
    {7, 0x0p+0, 0x0p+0, 0x1.5ep+9, false, 0x0p+0, 0x0p+0},
    {7, 0x1.2cp+7, -0x1.b8p+6, 0x1.4p+9, false, 0x0p+0, 0x0p+0},
    {7, -0x1.9p+7, 0x1.4p+7, 0x1.c2p+9, false, 0x0p+0, 0x0p+0},
    {7, 0x1.2cp+9, 0x1.f4p+8, 0x1.2cp+8, false, 0x0p+0, 0x0p+0},
};

} // namespace orvex::testing

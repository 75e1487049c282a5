/*
 * Tests the two-dimensional B-spline layout and the spline built on it. It checks basis values
 * against a recursive reference, patch-count normalisation and patch lookup at borders, and kernel
 * products with flat coefficient indexes. It also covers evaluation inside and outside the domain,
 * least-squares and constrained fitting, resampling onto other grids, and equality. Helpers build
 * grids of samples from known surfaces and measure the largest deviation over a dense grid, so a
 * test can compare a spline with the function it should reproduce. Tests that fit or approximate
 * also check what the library logs, through a log capture emptied at their start.
 */
#include "orvex/core/Spline2.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <utility>
#include <vector>

using orvex::Array1;
using orvex::BSpline2;
using orvex::Rect;
using orvex::Spline2;
using orvex::Vector2;
using orvex::Vector3;
using orvex::testing::LogCapture;

namespace {

// The centred cardinal B-spline by its recursion, as an independent reference.
double cardinal(int degree, double x) {
    // Degree 0 is the box of width 1, half-open so that two neighbouring boxes never both count a
    // point on their shared edge.
    if (degree == 0)
        return (x >= -0.5 && x < 0.5) ? 1.0 : 0.0;
    // half is half the support's width, so degree d covers [−half, half); for degree 3 that is
    // [−2, 2).
    const double half = (degree + 1) / 2.0;
    // Each degree is a linearly weighted blend of two half-shifted copies of the degree below. For
    // example, degree 1 at x = 0 gives (1·cardinal(0, 0.5) + 1·cardinal(0, −0.5)) / 1 = (0 + 1) /
    // 1 = 1, the peak of the hat.
    return ((x + half) * cardinal(degree - 1, x + 0.5) + (half - x) * cardinal(degree - 1, x - 0.5)) / degree;
}

// A polynomial of degree 3 in x and in y, which a cubic spline holds exactly.
double cubicSurface(double x, double y) {
    // No term has a power above 3 in x or in y, so a cubic tensor-product spline represents it
    // with no approximation error.
    return 1.0 + 2.0 * x - y + 0.5 * x * y + 0.1 * x * x * y - 0.02 * x * x * x + 0.003 * x * y * y * y;
}
// Term-by-term partial derivative of cubicSurface in x, used to check DerivativeX evaluation.
double cubicSurfaceDx(double x, double y) {
    return 2.0 + 0.5 * y + 0.2 * x * y - 0.06 * x * x + 0.003 * y * y * y;
}

// n × n points over (0, 0)–(width, height), height = width unless given.
Array1<Vector3> gridPoints(int n, double width, const std::function<double(double, double)>& f,
                           double height = 0.0) {
    // A height of exactly 0 stands for "not given" and gives a square grid.
    if (height == 0.0)
        height = width;
    Array1<Vector3> points;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Dividing by n − 1 puts the first and last samples exactly on 0 and on width, so n
            // must be at least 2.
            const double x = width * i / (n - 1);
            const double y = height * j / (n - 1);
            // y varies fastest; n = 15 gives 225 points.
            points.emplace_back(x, y, f(x, y));
        }
    return points;
}

// Shared 10 × 10 domain from the origin, given as x0, y0, x1, y1.
const Rect kSquare(0, 0, 10, 10);

// Largest |spline − f| on a grid of 129 × 97 points over the spline's domain, its
// border included; infinity where the spline reports a point outside.
double largestDifference(const Spline2& spline, const std::function<double(double, double)>& f) {
    // The domain is read from the spline, so a fit or approximation is measured over whatever
    // domain it chose.
    const Rect& r = spline.domain();
    double largest = 0.0;
    for (int i = 0; i <= 128; ++i)
        for (int j = 0; j <= 96; ++j) {
            // The last index takes the border coordinate directly, so the upper edge is sampled
            // exactly rather than through rounded arithmetic.
            const Vector2 p(i == 128 ? r.x1 : r.x0 + (r.x1 - r.x0) * i / 128,
                            j == 96 ? r.y1 : r.y0 + (r.y1 - r.y0) * j / 96);
            bool inside = false;
            const double value = spline.eval(p, &inside);
            // A point reported outside scores infinity, so any EXPECT_LT on the result fails if a
            // border point is wrongly rejected.
            largest = std::fmax(largest, inside ? std::fabs(value - f(p.x, p.y)) : INFINITY);
        }
    return largest;
}

// u = x exactly: the coefficients of a uniform spline of odd degree d = 2h + 1 are the
// knots they centre on, x0 + (i − h)·patchWidth.
Spline2 identityX(int degree, const Rect& domain, int nx, int ny) {
    Spline2 spline(degree, domain, nx, ny);
    // Every column of a row gets the same value, so the surface does not depend on y. For degree 3
    // (h = 1), patch width 2 and x0 = 0, row i gets 2·(i − 1), giving −2, 0, 2, and so on. For
    // degree 1 (h = 0), row i sits on the knot x0 + i·width.
    for (int i = 0; i < spline.coefficients().rows(); ++i)
        for (int j = 0; j < spline.coefficients().cols(); ++j)
            spline.coefficients()[i][j] = domain.x0 + (i - degree / 2) * spline.patchWidth();
    return spline;
}

} // namespace

TEST(BSpline2, BasisMatchesTheCardinalSplineAndSumsToOne) {
    // segments fills degree + 1 weights for the local position t in [0, 1) of a patch, either
    // values or slopes.
    for (int d = 0; d <= 5; ++d) {
        for (double t : {0.0, 0.125, 0.3, 0.5, 0.77, 0.999}) {
            double values[6];
            double slopes[6];
            ASSERT_TRUE(orvex::bspline::segments(d, t, values, false));
            ASSERT_TRUE(orvex::bspline::segments(d, t, slopes, true));
            double sum = 0.0;
            double slopeSum = 0.0;
            for (int i = 0; i <= d; ++i) {
                // Weight i is the cardinal spline shifted by i − (d − 1)/2. For d = 3 and t = 0,
                // the arguments are 1, 0, −1 and −2, giving 1/6, 2/3, 1/6 and 0.
                EXPECT_NEAR(values[i], cardinal(d, t - i + (d - 1) / 2.0), 1e-14) << d << " " << i << " " << t;
                const double h = 1e-6;
                const double numeric =
                    (cardinal(d, t + h - i + (d - 1) / 2.0) - cardinal(d, t - h - i + (d - 1) / 2.0)) / (2 * h);
                // Degrees 0 and 1 are not differentiable at t = 0, where a central difference
                // straddles a jump or kink, so slopes are compared only from degree 2.
                if (d > 1) {
                    EXPECT_NEAR(slopes[i], numeric, 1e-6) << d << " " << i << " " << t;
                }
                sum += values[i];
                slopeSum += slopes[i];
            }
            // The weights form a partition of unity, so they sum to 1 and their slopes sum to 0
            // for every t.
            EXPECT_NEAR(sum, 1.0, 1e-15) << d;
            EXPECT_NEAR(slopeSum, 0.0, 1e-15) << d;
        }
    }
    // Seven entries are enough for degree 6, so the refusal below comes from the degree alone.
    double values[7];
    EXPECT_FALSE(orvex::bspline::segments(6, 0.5, values, false));
}

TEST(BSpline2, ConstructionNormalisesPatchCounts) {
    struct Case {
        int nx, ny, expectedX, expectedY;
    };
    // A zero or negative count takes the other count when that is positive and becomes 0
    // otherwise. For example, (4, 0) gives 4 × 4 and (−2, −1) gives 0 × 0.
    for (const Case& c : {Case{4, 0, 4, 4}, Case{0, 0, 0, 0}, Case{0, 3, 3, 3}, Case{-2, -1, 0, 0},
                          Case{2, 5, 2, 5}}) {
        const Spline2 spline(3, kSquare, c.nx, c.ny);
        EXPECT_EQ(spline.nx(), c.expectedX) << c.nx << "," << c.ny;
        EXPECT_EQ(spline.ny(), c.expectedY) << c.nx << "," << c.ny;
        // The coefficient array has degree + patches in each direction; 4 patches of degree 3 give
        // 7.
        EXPECT_EQ(spline.coefficients().rows(), 3 + c.expectedX);
        EXPECT_EQ(spline.coefficients().cols(), 3 + c.expectedY);
    }
    const BSpline2 none;
    EXPECT_TRUE(none.isNull());
    EXPECT_EQ(none.patchWidth(), 0.0);
    // A layout given only a degree is still null, but reports a patch width of 1, whereas the
    // default layout reports 0.
    const BSpline2 degreeOnly(3);
    EXPECT_TRUE(degreeOnly.isNull());
    EXPECT_EQ(degreeOnly.patchWidth(), 1.0);
    const BSpline2 layout(3, Rect(0, 0, 10, 8), 5, 4);
    EXPECT_FALSE(layout.isNull());
    // Patch sizes are 10 / 5 along x and 8 / 4 along y.
    EXPECT_EQ(layout.patchWidth(), 2.0);
    EXPECT_EQ(layout.patchHeight(), 2.0);
}

TEST(BSpline2, PatchInfoAtThePatchBorders) {
    const BSpline2 layout(3, kSquare, 5, 5);
    struct Case {
        Vector2 p;
        bool found;
        int px, py;
        double u, v;
    };
    // With patches of width 2, (3, 9.5) lies in patch (1, 4) at u = 0.5, v = 0.75. A point on an
    // inner border, such as (2, 4), starts the next patch at 0, while the upper border 10 stays in
    // the last patch at 1. Points a little below 0, beyond 10 or NaN are not found.
    const Case cases[] = {
        {{0, 0}, true, 0, 0, 0, 0},      {{10, 10}, true, 4, 4, 1, 1},   {{2, 4}, true, 1, 2, 0, 0},
        {{3, 9.5}, true, 1, 4, 0.5, 0.75}, {{10, 0}, true, 4, 0, 1, 0},  {{10.5, 3}, false, 0, 0, 0, 0},
        {{-1e-9, 3}, false, 0, 0, 0, 0}, {{NAN, 3}, false, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Sentinels show that a failed lookup leaves its outputs unwritten.
        int px = -7;
        int py = -7;
        double u = -7;
        double v = -7;
        ASSERT_EQ(layout.patchInfo(px, py, u, v, c.p), c.found) << c.p.x << "," << c.p.y;
        if (!c.found) {
            EXPECT_EQ(px, -7);
            continue;
        }
        EXPECT_EQ(px, c.px) << c.p.x;
        EXPECT_EQ(py, c.py) << c.p.y;
        EXPECT_DOUBLE_EQ(u, c.u) << c.p.x;
        EXPECT_DOUBLE_EQ(v, c.v) << c.p.y;
    }
    Vector2 centre;
    // The centre of patch (4, 0) is (4.5·2, 0.5·2) = (9, 1).
    EXPECT_TRUE(layout.patchCenter(centre, 4, 0));
    EXPECT_EQ(centre.x, 9.0);
    EXPECT_EQ(centre.y, 1.0);
    EXPECT_FALSE(layout.patchCenter(centre, 5, 0));
    EXPECT_FALSE(layout.patchCenter(centre, 0, -1));

    // A zero-width domain makes patchInfo report false rather than dividing by zero.
    const BSpline2 flat(3, Rect(0, 0, 0, 10), 5, 5);  // zero patch width
    int px;
    int py;
    double u;
    double v;
    EXPECT_FALSE(flat.patchInfo(px, py, u, v, Vector2(0, 5)));
}

TEST(BSpline2, KernelGivesProductsAndFlatIndexes) {
    // The point (3, 5) lies in patch (1, 2) at u = v = 0.5. The 3 × 3 kernel covers coefficient
    // rows 1 to 3 and columns 2 to 4, each flattened as row·5 + column.
    const BSpline2 layout(2, Rect(0, 0, 4, 6), 2, 3);  // stride d + ny = 5
    double values[BSpline2::kMaxKernelSize];
    int indexes[BSpline2::kMaxKernelSize];
    int px;
    int py;
    ASSERT_TRUE(layout.kernel(values, px, py, indexes, Vector2(3, 5), BSpline2::Value));
    EXPECT_EQ(px, 1);
    EXPECT_EQ(py, 2);
    double sum = 0.0;
    // The kernel has (d + 1)² = 9 products.
    for (int k = 0; k < 9; ++k)
        sum += values[k];
    EXPECT_NEAR(sum, 1.0, 1e-15);
    EXPECT_EQ(indexes[0], 1 * 5 + 2);
    EXPECT_EQ(indexes[8], 3 * 5 + 4);
    // u = v = 0.5: B = (1/8, 3/4, 1/8) on both axes.
    EXPECT_DOUBLE_EQ(values[4], 0.75 * 0.75);
    // Entry k is the product of the x weight k / 3 and the y weight k % 3, so entry 1 is
    // Bx[0]·By[1].
    EXPECT_DOUBLE_EQ(values[1], 0.125 * 0.75);

    ASSERT_TRUE(layout.kernel(values, px, py, indexes, Vector2(3, 5), BSpline2::DerivativeX));
    // B′ = (−1/2, 0, 1/2) along x, per patch width 2.
    EXPECT_DOUBLE_EQ(values[0], -0.25 * 0.125);
    EXPECT_DOUBLE_EQ(values[4], 0.0);

    const BSpline2 tooHigh(6, Rect(0, 0, 4, 4), 2, 2);
    px = py = -1;
    EXPECT_FALSE(tooHigh.kernel(values, px, py, indexes, Vector2(3, 1), BSpline2::Value));
    // With patch width 2, the point (3, 1) falls in patch (1, 0).
    EXPECT_EQ(px, 1);  // written before the degree is refused
    EXPECT_EQ(py, 0);
}

TEST(Spline2, EvalInsideAndOutside) {
    Spline2 spline(3, kSquare, 5, 5);
    // All coefficients equal and weights that sum to 1 give a constant surface with zero
    // derivatives.
    spline.coefficients().fill(2.5);
    bool inside = false;
    int px;
    int py;
    // The far corner counts as inside and belongs to the last patch (4, 4).
    EXPECT_DOUBLE_EQ(spline.eval(Vector2(10, 10), px, py, &inside), 2.5);
    EXPECT_TRUE(inside);
    EXPECT_EQ(px, 4);
    EXPECT_EQ(py, 4);
    // Outside, eval returns 0 and clears the flag.
    EXPECT_EQ(spline.eval(Vector2(10.5, 3), &inside), 0.0);
    EXPECT_FALSE(inside);
    EXPECT_NEAR(spline.eval(Vector2(3, 3), &inside, BSpline2::DerivativeY), 0.0, 1e-15);
    EXPECT_TRUE(inside);
    EXPECT_DOUBLE_EQ(spline.eval(Vector2(1, 1)), 2.5);  // inside may be null

    // Degrees beyond the tables, shapes the array does not hold and zero patches are
    // outside, never a read past the coefficients or a division by zero columns.
    Spline2 high(7, kSquare, 2, 2);
    EXPECT_TRUE(high.coefficients().empty());
    EXPECT_EQ(high.eval(Vector2(5, 5), &inside), 0.0);
    // 2147483647 is the largest int, so adding patch counts to it cannot be held in int; the array
    // must still come out empty.
    EXPECT_TRUE(Spline2(2147483647, kSquare, 2, 2).coefficients().empty());
    // This still checks the flag set by the evaluation of high, because the line above does not
    // touch it.
    EXPECT_FALSE(inside);
    Spline2 noPatches(3, kSquare, 0, 0);
    EXPECT_EQ(noPatches.eval(Vector2(5, 5), &inside), 0.0);
    EXPECT_FALSE(inside);
    // Unlike the constructor, setNPatch keeps a zero count as it is.
    noPatches.setNPatch(4, 0);  // unnormalised: no patches along y
    EXPECT_EQ(noPatches.eval(Vector2(5, 5), &inside), 0.0);
    EXPECT_FALSE(inside);
    Spline2 shrunk(3, kSquare, 5, 5);
    // 4 × 4 is smaller than the 8 × 8 that degree 3 with 5 × 5 patches needs, so eval must treat
    // every point as outside.
    shrunk.coefficients().allocData(4, 4);
    EXPECT_EQ(shrunk.eval(Vector2(9, 9), &inside), 0.0);
    EXPECT_FALSE(inside);
}

TEST(Spline2, SetNPatchAndResizeZeroTheCoefficients) {
    Spline2 spline(3, kSquare, 4, 4);
    spline.coefficients().fill(1.0);
    // Even unchanged counts clear the coefficients.
    spline.setNPatch(4, 4);
    EXPECT_EQ(spline.coefficients()[3][3], 0.0);
    spline.coefficients().fill(1.0);
    spline.resizeCoefficients();
    // Column 6 is the last of the 7 columns.
    EXPECT_EQ(spline.coefficients()[0][6], 0.0);
    spline.setNPatch(2, 3);
    // Two and three patches of degree 3 give 5 rows and 6 columns, and the patch width becomes 10
    // / 2.
    EXPECT_EQ(spline.coefficients().rows(), 5);
    EXPECT_EQ(spline.coefficients().cols(), 6);
    EXPECT_EQ(spline.patchWidth(), 5.0);
    spline.setDegree(1);
    EXPECT_EQ(spline.coefficients().rows(), 3);
    EXPECT_EQ(spline.coefficients().cols(), 4);
}

TEST(Spline2, FitRecoversACubicSurface) {
    // An empty Rect lets fit take the domain from the points. The fit uses 225 samples for 7 × 6 =
    // 42 coefficients.
    Spline2 spline(3, Rect(), 4, 3);
    ASSERT_TRUE(spline.fit(gridPoints(15, 10.0, cubicSurface)));
    EXPECT_EQ(spline.domain().x1, 10.0);
    for (const Vector2& p : {Vector2(0, 0), Vector2(3.3, 7.1), Vector2(10, 4.4), Vector2(9.9, 10)}) {
        EXPECT_NEAR(spline.eval(p), cubicSurface(p.x, p.y), 1e-9) << p.x << "," << p.y;
        EXPECT_NEAR(spline.eval(p, nullptr, BSpline2::DerivativeX), cubicSurfaceDx(p.x, p.y), 1e-8);
    }
}

TEST(Spline2, FitNeedsEnoughPointsAndSpread) {
    LogCapture& log = LogCapture::emptied();
    Spline2 spline(3, kSquare, 4, 4);
    spline.coefficients().fill(1.0);
    // Degree 3 with 4 × 4 patches has 7 × 7 coefficients, so one point fewer than 49 is refused
    // without logging and without touching the coefficients.
    Array1<Vector3> points = gridPoints(7, 10.0, cubicSurface);  // 49 points for 49 coefficients
    points.pop_back();
    EXPECT_FALSE(spline.fit(points));
    EXPECT_EQ(spline.coefficients()[0][0], 1.0);
    EXPECT_TRUE(log.take().empty());

    Array1<Vector3> line;
    // The points span no width in x: the fit fails and logs, but the coefficients are cleared and
    // the domain is set from the points anyway.
    for (int i = 0; i < 60; ++i)
        line.emplace_back(2.0, i * 0.1, 1.0);
    EXPECT_FALSE(spline.fit(line));
    EXPECT_EQ(log.take(), std::vector<std::string>{"0 number of points for spline fit."});
    EXPECT_EQ(spline.coefficients()[0][0], 0.0);
    EXPECT_EQ(spline.domain().x0, 2.0);
    EXPECT_EQ(spline.domain().x1, 2.0);
}

TEST(Spline2, ConstraintFitPassesThroughInvariants) {
    LogCapture& log = LogCapture::emptied();
    // Rough data: a cubic spline cannot follow it, but must meet the invariants.
    const auto rough = [](double x, double y) { return std::sin(1.3 * x) * std::cos(0.9 * y); };
    // 144 samples for 6 × 6 coefficients. The invariants are held to 1e-9 even though the rough
    // surface is only approximated.
    const Array1<Vector3> points = gridPoints(12, 10.0, rough);
    const Array1<Vector3> invariants = {{2.5, 2.5, 7.0}, {8.0, 1.0, -3.0}};
    Spline2 spline(3, Rect(), 3, 3);
    ASSERT_TRUE(spline.constraintFit(points, invariants));
    for (const Vector3& q : invariants)
        EXPECT_NEAR(spline.eval(Vector2(q.x, q.y)), q.z, 1e-9);
    EXPECT_TRUE(log.take().empty());

    // x = 11 lies outside the 0 to 10 domain of the data.
    EXPECT_FALSE(spline.constraintFit(points, Array1<Vector3>{{11.0, 5.0, 0.0}}));
    EXPECT_EQ(log.take(), std::vector<std::string>{"Invariant point not in the domain."});

    // Two invariants at one place with different values: no solution.
    EXPECT_FALSE(spline.constraintFit(points, Array1<Vector3>{{5, 5, 0}, {5, 5, 1}}));
    EXPECT_EQ(log.take(), std::vector<std::string>{"AtA inversion failed."});
}

TEST(Spline2, ApproximateCopiesOrResamples) {
    Spline2 source(3, Rect(), 4, 4);
    ASSERT_TRUE(source.fit(gridPoints(20, 10.0, cubicSurface)));

    // With equal patch counts, approximate copies the source outright, including its degree and
    // domain, whatever the target had.
    Spline2 same(1, Rect(0, 0, 1, 1), 4, 4);
    same.approximate(source);
    EXPECT_TRUE(same == source);
    EXPECT_EQ(same.degree(), 3);

    Spline2 finer(1, Rect(), 10, 8);
    finer.approximate(source);
    EXPECT_EQ(finer.degree(), 3);
    EXPECT_EQ(finer.nx(), 10);
    // The source's degree 3 plus 10 and 8 patches gives 13 rows and 11 columns.
    EXPECT_EQ(finer.coefficients().rows(), 13);
    EXPECT_EQ(finer.coefficients().cols(), 11);
    EXPECT_EQ(finer.domain().x1, source.domain().x1);
    EXPECT_LT(largestDifference(finer, cubicSurface), 1e-9);

    Spline2 self = source;
    // Approximating from itself must leave the spline unchanged.
    self.approximate(self);
    EXPECT_TRUE(self == source);
}

// A camera-sized domain: the identity and polynomials of the degree, resampled from
// 8 × 6 patches onto coarser, finer and unrelated grids, come back to 1e-9 of the
// domain's size everywhere, the border included.
TEST(Spline2, ApproximateReproducesPolynomialsOfItsDegree) {
    const Rect image(0, 0, 2048, 1536);
    const auto identity = [](double x, double) { return x; };
    // Values of the domain's size, in pixels as the identity's.
    const auto cubic = [](double x, double y) {
        // Scaling by the domain keeps s and t in [0, 1], so values stay of the order of 2048.
        const double s = x / 2048.0;
        const double t = y / 1536.0;
        return 2048.0 * (0.3 + 0.5 * s - 0.2 * t + 0.4 * s * t + 0.3 * s * s * t - 0.25 * s * s * s +
                         0.2 * s * t * t * t);
    };
    const auto quintic = [](double x, double y) {
        const double s = x / 2048.0;
        const double t = y / 1536.0;
        return 2048.0 * (s * s * s * s * s - 0.5 * t * t * t * t * t + s * s * t * t * t + 0.3 * s);
    };
    struct Source {
        const char* what;
        std::function<double(double, double)> f;
        Spline2 spline;
    };
    std::vector<Source> sources;
    for (int degree : {1, 3, 5})
        sources.push_back({"identity", identity, identityX(degree, image, 8, 6)});
    for (int degree : {3, 5}) {
        Spline2 fitted(degree, Rect(), 8, 6);
        // 61 × 61 = 3721 samples.
        ASSERT_TRUE(fitted.fit(gridPoints(61, 2048.0, cubic, 1536.0)));
        sources.push_back({"cubic", cubic, fitted});
    }
    Spline2 fitted(5, Rect(), 8, 6);
    ASSERT_TRUE(fitted.fit(gridPoints(61, 2048.0, quintic, 1536.0)));
    sources.push_back({"quintic", quintic, fitted});

    // 1e-9 relative to the 2048 width, about 2e-6 in absolute terms.
    const double tolerance = 1e-9 * 2048;
    for (const Source& source : sources) {
        // Each source must be ten times tighter than the tolerance, so whatever error remains
        // comes from the resampling.
        ASSERT_LT(largestDifference(source.spline, source.f), tolerance / 10) << source.what;
        // The grids include a single patch, the source's own 8 × 6 refined, and 5 × 13, whose
        // patch borders do not line up with 8 × 6.
        for (const auto& [nx, ny] : {std::pair{1, 1}, {4, 3}, {8, 7}, {16, 12}, {32, 24}, {5, 13}}) {
            // The target is built with degree 3, but approximate gives it the source's degree, as
            // checked next.
            Spline2 target(3, Rect(), nx, ny);
            target.approximate(source.spline);
            EXPECT_EQ(target.degree(), source.spline.degree());
            EXPECT_LT(largestDifference(target, source.f), tolerance)
                << source.what << ", degree " << source.spline.degree() << ", " << nx << " x " << ny;
        }
    }
}

// Any spline the target's grid holds comes back, not only polynomials: coefficients
// drawn at random on 4 × 3 patches, resampled onto refinements of that grid.
TEST(Spline2, ApproximateReproducesSplinesOfItsSpace) {
    std::mt19937 random(7);
    // The fixed seed makes the drawn coefficients the same on every run.
    std::uniform_real_distribution<double> coefficient(-100.0, 100.0);
    for (int degree : {1, 3, 5}) {
        // The domain is 40 × 30, so the source has 10 × 10 patches.
        Spline2 source(degree, Rect(-3, 10, 37, 40), 4, 3);
        for (int i = 0; i < source.coefficients().rows(); ++i)
            for (int j = 0; j < source.coefficients().cols(); ++j)
                source.coefficients()[i][j] = coefficient(random);
        // The reference is the source spline's own evaluation, captured by reference.
        const auto f = [&](double x, double y) { return source.eval(Vector2(x, y)); };
        // Each target grid divides the source's 10-unit patches evenly (by 2, 4, 3, 1, and 8 in y
        // for 16 × 24), so every source knot is also a target knot.
        for (const auto& [nx, ny] : {std::pair{8, 6}, {12, 3}, {4, 9}, {16, 24}}) {
            Spline2 target(degree, Rect(), nx, ny);
            target.approximate(source);
            // The tolerance is 1e-9 of the 40-unit domain width.
            EXPECT_LT(largestDifference(target, f), 1e-9 * 40) << degree << ", " << nx << " x " << ny;
        }
    }
}

TEST(Spline2, ApproximateRefusesWhatItCannotHold) {
    LogCapture& log = LogCapture::emptied();
    Spline2 quadratic(2, kSquare, 4, 4);
    Spline2 target(3, kSquare, 3, 3);
    target.coefficients().fill(1.0);
    const Spline2 before = target;
    // From a degree 2 source, the target is left exactly as it was and one message is logged.
    target.approximate(quadratic);
    EXPECT_TRUE(target == before);
    ASSERT_EQ(log.take().size(), 1u);

    Spline2 noPatches(3, kSquare, 4, 4);
    // Zero patches along x in the target are also refused with one message.
    noPatches.setNPatch(0, 2);
    const Spline2 unchanged = noPatches;
    noPatches.approximate(Spline2(3, kSquare, 5, 5));
    EXPECT_TRUE(noPatches == unchanged);
    EXPECT_EQ(log.take().size(), 1u);

    Spline2 septic(7, kSquare, 4, 4);
    // A degree 7 source is refused in the same way.
    target.approximate(septic);
    EXPECT_TRUE(target == before);
    EXPECT_EQ(log.take().size(), 1u);
}

TEST(Spline2, Equality) {
    Spline2 a(3, kSquare, 2, 2);
    a.coefficients().fill(0.5);
    Spline2 b = a;
    EXPECT_TRUE(a == b);
    b.coefficients()[4][1] = 0.25;
    EXPECT_TRUE(a != b);

    // Only the domain's y1 differs from a.
    Spline2 corner(3, Rect(0, 0, 10, 10.5), 2, 2);
    corner.coefficients().fill(0.5);
    EXPECT_TRUE(a != corner);

    Spline2 flagCleared = a;
    Rect domain = a.domain();
    // Clearing y1Set alone, with equal coordinates, already makes the splines differ.
    domain.y1Set = false;
    flagCleared.setDefinitionDomain(domain);
    EXPECT_TRUE(a != flagCleared);

    // Degrees and counts compare as at least 0.
    EXPECT_TRUE(Spline2(-1) == Spline2(0));
    EXPECT_TRUE(Spline2(3) != Spline2(1));
}

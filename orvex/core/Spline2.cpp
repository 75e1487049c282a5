#include "orvex/core/Spline2.h"

#include "orvex/core/Decompositions.h"
#include "orvex/core/Logging.h"

#include <Eigen/Core>
#include <Eigen/SparseLU>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <new>
#include <vector>

namespace orvex {

namespace {

int nonNegative(int n) { return n > 0 ? n : 0; }

using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Where the resampling takes other's values along an axis of n patches from a to b:
// the n + 1 knots, and h points inside each end patch at m/(2h + 1) of a patch from
// the edge (m = 1..h), in increasing order. With the d + n = 2h + 1 + n basis
// functions of the axis they meet the Schoenberg–Whitney condition, so the
// interpolation is unique for every n >= 1.
std::vector<double> samplePositions(double a, double b, int n, int h) {
    const double step = (b - a) / n / (2 * h + 1);
    std::vector<double> t;
    t.reserve(static_cast<std::size_t>(n + 1 + 2 * h));
    for (int m = 0; m <= h; ++m)
        t.push_back(a + m * step);
    for (int i = 1; i < n; ++i)
        t.push_back(a + (b - a) * i / n);
    for (int m = h; m >= 0; --m)
        t.push_back(m == 0 ? b : b - m * step);
    return t;
}

// Factorises the matrix whose row k holds the layout's basis functions of one axis
// at t[k] (x when alongX, else y); false when a position cannot be located or the
// factorisation fails.
bool collocate(Eigen::SparseLU<Eigen::SparseMatrix<double>>& lu, const BSpline2& layout,
               const std::vector<double>& t, bool alongX) {
    const int d = layout.effectiveDegree();
    const auto n = static_cast<int>(t.size());
    std::vector<Eigen::Triplet<double>> entries;
    entries.reserve(t.size() * static_cast<std::size_t>(d + 1));
    for (int k = 0; k < n; ++k) {
        BSpline2::Basis b;
        const Vector2 p = alongX ? Vector2(t[k], layout.domain().y0) : Vector2(layout.domain().x0, t[k]);
        if (!layout.basis(b, p, BSpline2::Value))
            return false;
        const int first = alongX ? b.px : b.py;
        const double* values = alongX ? b.x : b.y;
        for (int i = 0; i <= d; ++i)
            entries.emplace_back(k, first + i, values[i]);
    }
    Eigen::SparseMatrix<double> matrix(n, n);
    matrix.setFromTriplets(entries.begin(), entries.end());
    lu.compute(matrix);
    return lu.info() == Eigen::Success;
}

} // namespace

Spline2::Spline2(int degree) : BSpline2(degree) {}

Spline2::Spline2(int degree, const Rect& domain, int nx, int ny) : BSpline2(degree, domain, nx, ny) {
    resizeCoefficients();
}

void Spline2::setNPatch(int nx, int ny) {
    BSpline2::setNPatch(nx, ny);
    resizeCoefficients();
}

void Spline2::setDegree(int degree) {
    degree_ = degree;
    updatePatchSize();
    resizeCoefficients();
}

void Spline2::reset() { coefficients_.fill(0.0); }

void Spline2::resizeCoefficients() {
    if (degree_ > bspline::kMaxDegree) {  // no basis to weigh coefficients with
        coefficients_.allocData(0, 0);
        return;
    }
    const std::int64_t d = effectiveDegree();
    const std::int64_t rows = d + nonNegative(nx_);
    const std::int64_t cols = d + nonNegative(ny_);
    if (rows > std::numeric_limits<int>::max() || cols > std::numeric_limits<int>::max())
        throw std::bad_alloc();
    coefficients_.allocData(static_cast<int>(rows), static_cast<int>(cols));
    reset();
}

std::size_t Spline2::coefficientCount() const { return coefficients_.byteSize() / sizeof(double); }

template <class F>
void Spline2::forEachEntry(const Basis& b, F f) const {
    const int d = effectiveDegree();
    const int cols = coefficients_.cols();
    for (int i = 0; i <= d; ++i)
        for (int j = 0; j <= d; ++j)
            f((b.px + i) * cols + b.py + j, b.x[i] * b.y[j]);
}

double Spline2::eval(const Vector2& p, int& px, int& py, bool* inside, Operation op) const {
    Basis b;
    double value = 0.0;
    const bool found = basis(b, p, op) && combine(value, b);
    if (found) {
        px = b.px;
        py = b.py;
    }
    if (inside)
        *inside = found;
    return value;
}

double Spline2::eval(const Vector2& p, bool* inside, Operation op) const {
    int px;
    int py;
    return eval(p, px, py, inside, op);
}

void Spline2::prepareFit(const Array1<Vector3>& points) {
    reset();
    Rect bounds;
    bounds.boundsTo(points);
    setDefinitionDomain(bounds);
}

int Spline2::accumulate(Matrix& a, Vector& rhs, const Array1<Vector3>& points, int extra) const {
    const int size = static_cast<int>(coefficientCount()) + extra;
    a.allocData(size, size);
    a.setZero();
    rhs.assign(static_cast<std::size_t>(size), 0.0);
    int counted = 0;
    for (const Vector3& point : points) {
        Basis b;
        if (!basis(b, Vector2(point.x, point.y), Value) || !inArray(b))
            continue;
        ++counted;
        forEachEntry(b, [&](int k, double vk) {
            forEachEntry(b, [&](int l, double vl) { a[k][l] += vk * vl; });
            rhs[k] += vk * point.z;
        });
    }
    return counted;
}

void Spline2::solveInto(const Matrix& inverse, const Vector& rhs) {
    const int cols = coefficients_.cols();
    const int count = static_cast<int>(coefficientCount());
    for (int r = 0; r < count; ++r) {
        double sum = 0.0;
        for (int s = 0; s < inverse.cols(); ++s)
            sum += inverse[r][s] * rhs[s];
        coefficients_[r / cols][r % cols] = sum;
    }
}

bool Spline2::fit(const Array1<Vector3>& points) {
    if (points.size() < coefficientCount())
        return false;
    prepareFit(points);
    Matrix a;
    Vector rhs;
    const int counted = accumulate(a, rhs, points, 0);
    PLOGI << counted << " number of points for spline fit.";
    if (!invertSymmetricMatrix(a))
        return false;
    solveInto(a, rhs);
    return true;
}

// Minimises the squared residuals of the points subject to S(q) = z at each invariant
// q: the normal equations bordered by one row and column of basis values per
// invariant, with a zero lower-right block.
bool Spline2::constraintFit(const Array1<Vector3>& points, const Array1<Vector3>& invariants) {
    if (points.size() < coefficientCount())
        return false;
    prepareFit(points);
    const int count = static_cast<int>(coefficientCount());
    Matrix a;
    Vector rhs;
    accumulate(a, rhs, points, static_cast<int>(invariants.size()));
    for (std::size_t k = 0; k < invariants.size(); ++k) {
        const Vector3& q = invariants[k];
        Basis b;
        if (!basis(b, Vector2(q.x, q.y), Value) || !inArray(b)) {
            PLOGW << "Invariant point not in the domain.";
            return false;
        }
        const int row = count + static_cast<int>(k);
        forEachEntry(b, [&](int index, double value) {
            a[index][row] += value;
            a[row][index] += value;
        });
        rhs[static_cast<std::size_t>(row)] = q.z;
    }
    if (!invertSymmetricMatrix(a)) {
        PLOGW << "AtA inversion failed.";
        return false;
    }
    solveInto(a, rhs);
    return true;
}

void Spline2::approximate(const Spline2& other) {
    if (&other == this)
        return;
    if (nonNegative(nx_) == nonNegative(other.nx_) && nonNegative(ny_) == nonNegative(other.ny_)) {
        *this = other;
        return;
    }
    const int d = other.effectiveDegree();
    if (d % 2 == 0 || d > bspline::kMaxDegree || nx_ < 1 || ny_ < 1) {
        PLOGW << "Spline resampling needs an odd degree up to " << bspline::kMaxDegree
              << " and at least one patch along each axis.";
        return;
    }
    resampleFrom(other);
}

// Coefficients of the spline of this layout that takes other's values at the tensor
// grid of samplePositions along x and y: C = Ax⁻¹·S·Ay⁻ᵀ, with Ax and Ay the banded
// collocation matrices of the two axes. A spline of this layout, every polynomial of
// degree d among them, is reproduced to rounding, at the borders as inside.
void Spline2::resampleFrom(const Spline2& other) {
    degree_ = other.effectiveDegree();
    domain_ = other.domain_;
    updatePatchSize();
    resizeCoefficients();
    const int h = degree_ / 2;
    const std::vector<double> tx = samplePositions(domain_.x0, domain_.x1, nx_, h);
    const std::vector<double> ty = samplePositions(domain_.y0, domain_.y1, ny_, h);
    Eigen::SparseLU<Eigen::SparseMatrix<double>> alongX;
    Eigen::SparseLU<Eigen::SparseMatrix<double>> alongY;
    if (!collocate(alongX, *this, tx, true) || !collocate(alongY, *this, ty, false))
        return;  // a domain other cannot be evaluated on either: the coefficients stay 0
    Eigen::MatrixXd samples(tx.size(), ty.size());
    for (std::size_t i = 0; i < tx.size(); ++i)
        for (std::size_t j = 0; j < ty.size(); ++j)
            samples(i, j) = other.eval(Vector2(tx[i], ty[j]));
    const Eigen::MatrixXd alongYFirst = alongX.solve(samples).transpose();
    Eigen::Map<RowMajorMatrix>(coefficients_.data(), coefficients_.rows(), coefficients_.cols()) =
        alongY.solve(alongYFirst).transpose();
}

bool operator==(const Spline2& a, const Spline2& b) {
    const Array2<double>& ca = a.coefficients_;
    const Array2<double>& cb = b.coefficients_;
    if (a.effectiveDegree() != b.effectiveDegree() || nonNegative(a.nx_) != nonNegative(b.nx_)
        || nonNegative(a.ny_) != nonNegative(b.ny_) || !sameDomain(a.domain_, b.domain_)
        || ca.rows() != cb.rows() || ca.cols() != cb.cols())
        return false;
    return std::equal(ca.data(), ca.data() + a.coefficientCount(), cb.data());
}

} // namespace orvex

/*
 * Fits a rigid transform that carries given points onto per-axis target coordinates, where each
 * point may set any of its three axes, by least squares over six parameters. fitRigidTransform
 * checks the input and turns every set target into one observation. It then finds a start: the
 * closed-form SVD rotation when at least three points have all three targets, otherwise a rotation
 * built from groups of points that share one target on one axis (planes or lines), plus mean
 * per-axis translations. refine runs Levenberg–Marquardt steps on the normal equations from
 * evaluate. Translations along axes with no targets are then fixed by centring the transformed
 * points, and the root-mean-square residual over all observations goes to rms.
 */
#include "orvex/analysis/AxisConstrainedFit.h"

#include "orvex/core/Logging.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace orvex {

namespace {

constexpr double Pi = 3.141592653589793;
// Targets on one axis within this distance count as the same plane in targetGroups.
constexpr double SameTarget = 1e-6;
// Threshold below which a length, a spread or a relative eigenvalue is treated as zero.
constexpr double Negligible = 1e-10;
// Upper bound on refine's iterations; the loop may stop earlier on a tiny step or when the damping
// saturates.
constexpr int MaxIterations = 100;

using Vector6 = Eigen::Matrix<double, 6, 1>;
using Matrix6 = Eigen::Matrix<double, 6, 6>;

// One set target coordinate of one point: the transformed point's coordinate on axis should equal
// target. A point with all three targets yields three observations.
struct Observation {
    Vector3 point;
    int axis;
    double target;
};

// The points of one axis that share one target value (a plane normal to that axis).
struct Group {
    int axis;
    double target;
    Eigen::Vector3d direction;  // of largest spread
    Eigen::Vector3d normal;     // of least spread
    double score;               // second singular value: how well it spans a plane
    double spread;              // largest singular value
};

Eigen::Vector3d toEigen(const Vector3& v) { return Eigen::Vector3d(v.x, v.y, v.z); }
Eigen::Vector3d unit(int axis) { return Eigen::Vector3d::Unit(axis); }

// Whether every point and every set target of the points is a finite number.
bool allFinite(const std::vector<Vector3>& points, const std::vector<AxisTargets>& targets) {
    // Indexes targets by point, so it relies on targets having at least as many entries as points.
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Vector3& p = points[i];
        if (!(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)))
            return false;
        for (const std::optional<double>& target : targets[i])
            if (target && !std::isfinite(*target))
                return false;
    }
    return true;
}

// The closed-form rotation and translation taking the points onto their complete
// targets: H = sum (p - c_p)(t - c_t)^T = U S V^T, R = V diag(1, 1, det(V U^T)) U^T.
Eigen::Matrix4d completeStart(const std::vector<Eigen::Vector3d>& from, const std::vector<Eigen::Vector3d>& to) {
    Eigen::Vector3d fromCentre = Eigen::Vector3d::Zero(), toCentre = Eigen::Vector3d::Zero();
    for (std::size_t i = 0; i < from.size(); ++i) {
        fromCentre += from[i];
        toCentre += to[i];
    }
    fromCentre /= double(from.size());
    toCentre /= double(to.size());
    Eigen::Matrix3d h = Eigen::Matrix3d::Zero();
    for (std::size_t i = 0; i < from.size(); ++i)
        h += (from[i] - fromCentre) * (to[i] - toCentre).transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(h, Eigen::ComputeFullU | Eigen::ComputeFullV);
    // d is +1 or -1; putting it in the last diagonal entry turns a reflection into a proper
    // rotation, so r always has determinant +1.
    const double d = (svd.matrixV() * svd.matrixU().transpose()).determinant();
    const Eigen::Matrix3d r = svd.matrixV() * Eigen::Vector3d(1.0, 1.0, d).asDiagonal() * svd.matrixU().transpose();
    Eigen::Matrix4d start = Eigen::Matrix4d::Identity();
    start.topLeftCorner<3, 3>() = r;
    // Maps the source centroid onto the target centroid: with r the identity and centroids (1,0,0)
    // and (3,2,0) the translation is (2,2,0).
    start.topRightCorner<3, 1>() = toCentre - r * fromCentre;
    return start;
}

std::vector<Group> targetGroups(const std::vector<Observation>& observations) {
    std::vector<Group> groups;
    // For each axis the distinct target values are collected in first-seen order; a value joins an
    // earlier one if within SameTarget of it.
    for (int axis = 0; axis < 3; ++axis) {
        std::vector<double> values;
        for (const Observation& o : observations) {
            if (o.axis != axis)
                continue;
            bool listed = false;
            for (double v : values)
                listed = listed || std::abs(o.target - v) <= SameTarget;
            if (!listed)
                values.push_back(o.target);
        }
        for (double value : values) {
            std::vector<Eigen::Vector3d> members;
            for (const Observation& o : observations)
                if (o.axis == axis && std::abs(o.target - value) <= SameTarget)
                    members.push_back(toEigen(o.point));
            // One point gives no direction, so a group needs two. Two points score zero because
            // their centred rows are opposite, which makes them a line rather than a plane.
            if (members.size() < 2)
                continue;
            Eigen::MatrixX3d centred(Eigen::Index(members.size()), 3);
            for (std::size_t i = 0; i < members.size(); ++i)
                centred.row(Eigen::Index(i)) = members[i].transpose();
            centred.rowwise() -= centred.colwise().mean();
            // Columns of V are the principal directions: column 0 has the largest spread, and
            // column 2 the least, which is the plane normal when the points span a plane.
            const Eigen::JacobiSVD<Eigen::MatrixX3d> svd(centred, Eigen::ComputeFullV);
            const Group group{axis, value, svd.matrixV().col(0), svd.matrixV().col(2), svd.singularValues()(1),
                              svd.singularValues()(0)};
            PLOGD << "Axis " << axis << " target " << value << " score: " << group.score
                  << " spread: " << group.spread;
            groups.push_back(group);
        }
    }
    return groups;
}

// The first group of the largest measure among those that pass.
template <typename Measure, typename Passes>
const Group* bestGroup(const std::vector<Group>& groups, Measure measure, Passes passes) {
    // The strict comparison keeps the earliest group on ties, so order follows targetGroups (axis
    // 0 first, then first-seen targets); null when none passes.
    const Group* best = nullptr;
    for (const Group& g : groups)
        if (passes(g) && (!best || measure(g) > measure(*best)))
            best = &g;
    return best;
}

// The turn about e_a that brings the second group into place: its plane normal into
// the plane of e_a and e_b, or, for a line, the line perpendicular to e_b.
double secondaryAngle(const std::vector<Group>& groups, int primaryAxis, const Eigen::Matrix3d& r1) {
    const Eigen::Vector3d ea = unit(primaryAxis);
    const Group* plane = bestGroup(
        groups, [](const Group& g) { return g.score; },
        [&](const Group& g) { return g.axis != primaryAxis && g.score > 0.0; });
    if (plane) {
        const Eigen::Vector3d eb = unit(plane->axis);
        Eigen::Vector3d m = r1 * plane->normal;
        // The SVD gives the normal with an arbitrary sign; pointing it along positive e_b makes
        // the angle independent of that sign.
        if (m.dot(eb) < 0.0)
            m = -m;
        // Only the part perpendicular to e_a can be turned about e_a; if m lies along e_a no angle
        // is defined and alpha stays 0.
        Eigen::Vector3d q = m - m.dot(ea) * ea;
        double alpha = 0.0;
        if (q.norm() > Negligible) {
            q.normalize();
            // Signed angle from q to e_b measured about e_a, so turning q by alpha about e_a lands
            // it on e_b.
            alpha = std::atan2(q.cross(eb).dot(ea), q.dot(eb));
        }
        PLOGD << "Plane secondary axis: " << plane->axis << "  alpha: " << alpha * 180.0 / Pi << " deg";
        return alpha;
    }
    // Without a second plane, the collinear group of largest spread on another axis is used.
    const Group* line = bestGroup(
        groups, [](const Group& g) { return g.spread; },
        [&](const Group& g) { return g.axis != primaryAxis && g.spread > Negligible; });
    // Returning 0 leaves the turn about e_a to the refinement.
    if (!line)
        return 0.0;
    const Eigen::Vector3d eb = unit(line->axis);
    const Eigen::Vector3d d = r1 * line->direction;
    // With d_b = e_b . d and d_c = (e_a x e_b) . d, alpha = atan2(d_b, d_c) and a turn by alpha
    // about e_a makes the b-component zero: d_b = d_c = 1 gives 45 degrees.
    const double alpha = std::atan2(eb.dot(d), ea.cross(eb).dot(d));
    PLOGD << "Line secondary axis: " << line->axis << "  alpha: " << alpha * 180.0 / Pi << " deg";
    return alpha;
}

// The start rotation from the groups: turn the best plane's normal onto its axis,
// then about that axis by the secondary angle. Empty without groups.
std::optional<Eigen::Matrix3d> groupRotation(const std::vector<Observation>& observations) {
    const std::vector<Group> groups = targetGroups(observations);
    if (groups.empty()) {
        PLOGD << "No enough constraints to define a plane.";
        return std::nullopt;
    }
    // Dereferencing is valid because groups is not empty and the filter passes every group.
    const Group& primary = *bestGroup(
        groups, [](const Group& g) { return g.score; }, [](const Group&) { return true; });
    const Eigen::Vector3d ea = unit(primary.axis);
    const Eigen::Vector3d n = primary.normal.dot(ea) < 0.0 ? Eigen::Vector3d(-primary.normal) : primary.normal;
    const Eigen::Vector3d w = n.cross(ea);
    const double s = w.norm();
    Eigen::Matrix3d r1 = Eigen::Matrix3d::Identity();
    // When n already lies along e_a the cross product vanishes and r1 stays the identity;
    // otherwise the turn of atan2(|n x e_a|, n . e_a) about n x e_a carries n onto e_a.
    if (s >= Negligible)
        r1 = Eigen::AngleAxisd(std::atan2(s, n.dot(ea)), w / s).toRotationMatrix();
    const double alpha = secondaryAngle(groups, primary.axis, r1);
    // The secondary turn comes after r1 and is about the primary axis, so the primary normal stays
    // on e_a.
    return Eigen::Matrix3d(Eigen::AngleAxisd(alpha, ea).toRotationMatrix() * r1);
}

// Per axis the mean of target - (R p)[axis] over its observations; 0 without any.
Eigen::Vector3d meanTranslation(const std::vector<Observation>& observations, const Eigen::Matrix3d& r) {
    Eigen::Vector3d sum = Eigen::Vector3d::Zero(), count = Eigen::Vector3d::Zero();
    for (const Observation& o : observations) {
        // With r the identity, observations on axis 2 with targets 5 and 7 for points of z 1 and 3
        // give a z translation of 4.
        sum(o.axis) += o.target - (r * toEigen(o.point))(o.axis);
        count(o.axis) += 1.0;
    }
    for (int k = 0; k < 3; ++k)
        if (count(k) > 0.0)
            sum(k) /= count(k);
    return sum;
}

std::optional<RigidTransform> startTransform(const std::vector<Observation>& observations,
                                             const std::vector<Vector3>& points,
                                             const std::vector<AxisTargets>& targets) {
    std::vector<Eigen::Vector3d> from, to;
    for (std::size_t i = 0; i < points.size(); ++i)
        if (targets[i][0] && targets[i][1] && targets[i][2]) {
            from.push_back(toEigen(points[i]));
            to.emplace_back(*targets[i][0], *targets[i][1], *targets[i][2]);
        }
    Eigen::Matrix3d r;
    Eigen::Vector3d t;
    // The closed-form start needs three complete points; fewer fall back to the group rotation
    // however many single targets there are.
    if (from.size() >= 3) {
        const Eigen::Matrix4d start = completeStart(from, to);
        r = start.topLeftCorner<3, 3>();
        t = start.topRightCorner<3, 1>();
    } else {
        const std::optional<Eigen::Matrix3d> rotation = groupRotation(observations);
        if (!rotation)
            return std::nullopt;
        r = *rotation;
        t = meanTranslation(observations, r);
    }
    Matrix3x3 m;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j)
            m(i, j) = r(i, j);
    return RigidTransform(Rotation(m), Vector3(t(0), t(1), t(2)));
}

// The first three parameters go to Rotation::setVector and the last three are the translation, the
// order in which fitRigidTransform fills p from parameterValue.
RigidTransform transformOf(const Vector6& p) {
    Rotation rotation;
    rotation.setVector(Vector3(p(0), p(1), p(2)));
    return RigidTransform(rotation, Vector3(p(3), p(4), p(5)));
}

// Sum of squared residuals, J^T J and J^T e, with one row of J per observation.
struct NormalEquations {
    double error = 0.0;
    Matrix6 normal = Matrix6::Zero();
    Vector6 gradient = Vector6::Zero();
};

// Error and normal equations at p. Free translations get a unit diagonal; rotation
// directions the targets do not determine (eigenvalues below 1e-10 of the largest) get
// eigenvalue 1 and no gradient, so the steps leave them as they are.
NormalEquations evaluate(const Vector6& p, const std::vector<Observation>& observations, const bool freeAxis[3]) {
    const RigidTransform transform = transformOf(p);
    NormalEquations out;
    Vector3 q;
    Matrix3x3 derivative;
    for (const Observation& o : observations) {
        transform.evaluate(q, derivative, o.point);
        const double e = q[o.axis] - o.target;
        Vector6 j;
        // Each row holds the derivative of the observed coordinate by the three rotation
        // parameters and a 1 in the translation slot of the observed axis only.
        j << derivative(o.axis, 0), derivative(o.axis, 1), derivative(o.axis, 2), 0.0, 0.0, 0.0;
        j(3 + o.axis) = 1.0;
        out.error += e * e;
        out.normal += j * j.transpose();
        out.gradient += j * e;
    }
    // An axis without observations has an all-zero row and column in the normal matrix; without
    // the unit diagonal the LDLT solve would face a singular system.
    for (int k = 0; k < 3; ++k)
        if (freeAxis[k]) {
            out.normal(3 + k, 3 + k) = 1.0;
            out.gradient(3 + k) = 0.0;
        }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> eigen(out.normal.topLeftCorner<3, 3>());
    const double largest = eigen.eigenvalues()(2);
    if (largest > 0.0)
        for (int i = 0; i < 3; ++i) {
            const double value = eigen.eigenvalues()(i);
            if (value >= Negligible * largest)
                continue;
            const Eigen::Vector3d v = eigen.eigenvectors().col(i);
            // Adding (1 - value) v v^T sets that eigenvalue to exactly 1 and leaves the other
            // eigenpairs unchanged.
            out.normal.topLeftCorner<3, 3>() += (1.0 - value) * v * v.transpose();
            const Eigen::Vector3d g = out.gradient.head<3>();
            out.gradient.head<3>() = g - v.dot(g) * v;
        }
    return out;
}

Vector6 refine(Vector6 p, const std::vector<Observation>& observations, const bool freeAxis[3]) {
    NormalEquations current = evaluate(p, observations, freeAxis);
    double lambda = 0.001;
    for (int iteration = 0; iteration < MaxIterations; ++iteration) {
        PLOGD << "iteration " << iteration << " error: " << current.error;
        Matrix6 damped = current.normal;
        // Marquardt damping scales the diagonal, so a large lambda gives a shorter step closer to
        // scaled gradient descent.
        damped.diagonal() *= 1.0 + lambda;
        const Vector6 delta = damped.ldlt().solve(-current.gradient);
        if (delta.norm() < 1e-12)
            break;
        const Vector6 next = p + delta;
        NormalEquations trial = evaluate(next, observations, freeAxis);
        // Only a strictly smaller error is accepted; acceptance relaxes the damping tenfold down
        // to 1e-10, rejection stiffens it tenfold.
        if (trial.error < current.error) {
            p = next;
            current = trial;
            lambda = std::max(lambda / 10.0, 1e-10);
        } else {
            lambda = std::min(lambda * 10.0, 1e10);
            // From the starting 0.001, thirteen rejections in a row reach 1e10 and end the search
            // with the last accepted parameters.
            if (lambda >= 1e10)
                break;
        }
    }
    return p;
}

} // namespace

std::optional<RigidTransform> fitRigidTransform(double& rms, const std::vector<Vector3>& points,
                                                const std::vector<AxisTargets>& targets) {
    // Extra targets are ignored. This check must precede allFinite, which indexes targets by
    // point.
    if (targets.size() < points.size()) {
        PLOGE << "Fewer targets than points for rigid body fit: " << targets.size() << " for " << points.size()
              << " points.";
        return std::nullopt;
    }
    if (!allFinite(points, targets)) {
        PLOGE << "Non-finite point or target for rigid body fit.";
        return std::nullopt;
    }
    std::vector<Observation> observations;
    for (std::size_t i = 0; i < points.size(); ++i)
        for (int axis = 0; axis < 3; ++axis)
            if (targets[i][axis])
                observations.push_back({points[i], axis, *targets[i][axis]});
    // Six parameters need at least six observations: two points with all three targets give six
    // and pass, five single targets are refused. The empty check also guards the division by
    // points.size() below.
    if (points.empty() || observations.size() <= 5) {
        PLOGD << "Not enough observations for rigid body fit.";
        return std::nullopt;
    }
    bool freeAxis[3] = {true, true, true};
    for (const Observation& o : observations)
        freeAxis[o.axis] = false;

    const std::optional<RigidTransform> start = startTransform(observations, points, targets);
    if (!start)
        return std::nullopt;
    // The start's angles and shift are only logged.
    const Vector3 angles = start->rotation().cardanBryant(Rotation::Deg);
    const Vector3& shift = start->translation();
    PLOGD << "Initial angles: " << angles.x << " " << angles.y << " " << angles.z << ", trans: " << shift.x << " "
          << shift.y << " " << shift.z;
    Vector6 p;
    for (int k = 0; k < 6; ++k)
        p(k) = start->parameterValue(k);
    p = refine(p, observations, freeAxis);

    RigidTransform transform = transformOf(p);
    // A translation that no observation constrains is set so the transformed points have mean zero
    // on that axis; the parameter shifts every coordinate on axis k equally.
    for (int k = 0; k < 3; ++k) {
        if (!freeAxis[k])
            continue;
        double mean = 0.0;
        for (const Vector3& x : points)
            mean += (transform * x)[k];
        p(3 + k) -= mean / double(points.size());
    }
    transform = transformOf(p);
    double sum = 0.0;
    for (const Observation& o : observations) {
        const double e = (transform * o.point)[o.axis] - o.target;
        sum += e * e;
    }
    // rms is written only here; every earlier return leaves it unchanged.
    rms = std::sqrt(sum / double(observations.size()));
    PLOGI << "Final coordinate system fit residuals: " << rms;
    return transform;
}

} // namespace orvex

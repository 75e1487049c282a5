/*
 * Tests a k-d tree over float points: the checks in the storage constructor, the shape the builder
 * gives, nearest-point queries and reach queries. Each tree takes a heap-allocated KDPointStorage,
 * and the tests then read tree.root and tree.storage directly. Some tests clear or reset those
 * members to reach the error paths of findNearest and findWithinReach. The two brute-force tests
 * check every answer against a linear scan over 600 random points, once with spread-out
 * coordinates and once on a 21 by 21 integer grid, where many points coincide.
 */
#include "orvex/data/KDTree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

using namespace orvex;

namespace {

// Keeps the input order, so an index returned by the tree is also an index into the coordinate
// list it came from.
std::vector<KDPoint<float>> pointsOf(const std::vector<std::vector<float>>& coordinates) {
    std::vector<KDPoint<float>> points;
    for (const std::vector<float>& c : coordinates)
        points.push_back({c});
    return points;
}

std::size_t nearestOf(const KDTree<float>& tree, const std::vector<float>& query) {
    // 999 lies outside every tree here, which hold at most 600 points, so a findNearest that
    // returned without setting the index fails the comparison instead of matching by chance.
    std::size_t nearest = 999;
    findNearest(tree, query, nearest);
    return nearest;
}

} // namespace

TEST(KDTree, StorageRejectsBadInputInOrder) {
    struct Case {
        std::vector<std::vector<float>> points;
        std::size_t dimension;
        std::string message;
    };
    // Each case passes the checks that come before its own: the zero dimension comes with no
    // points, and the mixed-length points come with a valid dimension and a non-empty list, so the
    // message shows which check fired.
    const Case cases[] = {
        {{}, 0, "points dimension should be > 0"},
        {{}, 2, "point storage must have at least one point"},
        {{{1, 2}, {1, 2, 3}}, 2, "point storage has different dimesion than some points"},
    };
    for (const Case& c : cases) {
        try {
            KDPointStorage<float> storage(pointsOf(c.points), c.dimension);
            // Reached only when construction did not throw.
            ADD_FAILURE() << c.message;
        } catch (const std::domain_error& e) {
            EXPECT_EQ(e.what(), c.message);
        }
    }
}

TEST(KDTree, SinglePointIsALeaf) {
    // One point gives a leaf that covers the order range [0, 1), and any 2-D query returns it,
    // however far away.
    KDTree<float> tree(new KDPointStorage<float>(pointsOf({{5, 5}}), 2));
    const auto* leaf = dynamic_cast<const KDTreeLeafNode*>(tree.root.get());
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->first, 0u);
    EXPECT_EQ(leaf->last, 1u);
    EXPECT_EQ(nearestOf(tree, {-100, 7}), 0u);
    std::size_t nearest = 0;
    // A query with three coordinates against 2-D points throws length_error, even when the tree
    // has one point.
    EXPECT_THROW(findNearest(tree, {1, 2, 3}, nearest), std::length_error);
}

TEST(KDTree, NearestRejectsBadTreesAndQueries) {
    // Returns the exception text or "no exception", so each check shows which message fired and
    // not only that something threw.
    auto messageOf = [](const KDTree<float>& tree, const std::vector<float>& query) -> std::string {
        std::size_t nearest = 0;
        try {
            findNearest(tree, query, nearest);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no exception";
    };
    KDTree<float> tree(new KDPointStorage<float>(pointsOf({{0, 0}, {1, 1}, {2, 2}, {3, 3}}), 2));
    // A query longer than the points fails the size check with this message, while a shorter one
    // gets past it and throws out_of_range instead.
    EXPECT_EQ(messageOf(tree, {1, 0, 0}), "size of points are not the same");
    EXPECT_THROW(nearestOf(tree, {2.5f}), std::out_of_range); // the descent reads the missing y
    // An empty point list is caught while the root still exists, and a missing root gives the same
    // message.
    tree.storage->points.clear();
    EXPECT_EQ(messageOf(tree, {1, 0}), "tree or points storage is invalid");
    tree.root.reset();
    EXPECT_EQ(messageOf(tree, {1, 0}), "tree or points storage is invalid");
}

TEST(KDTree, MedianSplitOnAlternatingAxes) {
    // The x values 3, 0, 2, 1 sit at indices 0 to 3, so sorted they are 0, 1, 2, 3, and the median
    // split on axis 0 falls at 2.
    KDTree<float> tree(new KDPointStorage<float>(pointsOf({{3, 0}, {0, 0}, {2, 0}, {1, 0}}), 2));
    const auto* root = dynamic_cast<const KDTreeIntermediateNode<float>*>(tree.root.get());
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->axis, 0u);
    EXPECT_EQ(root->splitValue, 2.0f);
    // The left half holds the points below 2 (numbers 1 and 3), the right half the others.
    std::vector<std::size_t> left(tree.storage->order.begin(), tree.storage->order.begin() + 2);
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::size_t>{1, 3}));
    // For the query (2.4, 0) the distance to x=2 is 0.4 and to x=3 is 0.6, so index 2 wins; the
    // query (-5, 3) is closest in x to x=0, which is index 1.
    EXPECT_EQ(nearestOf(tree, {2.4f, 0}), 2u);
    EXPECT_EQ(nearestOf(tree, {-5, 3}), 1u);
}

TEST(KDTree, EqualPointsFormOneLeaf) {
    // Five equal points cannot be told apart by value, so the builder keeps them in one leaf that
    // spans all five order slots.
    KDTree<float> tree(new KDPointStorage<float>(pointsOf({{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}), 2));
    const auto* leaf = dynamic_cast<const KDTreeLeafNode*>(tree.root.get());
    ASSERT_NE(leaf, nullptr);
    EXPECT_EQ(leaf->last - leaf->first, 5u);
    // The expected index is read from order[0] instead of being a fixed number, because the order
    // array, not the input list, decides which equal point is scanned first.
    EXPECT_EQ(nearestOf(tree, {0, 0}), tree.storage->order[0]); // the first one scanned wins the tie
}

TEST(KDTree, NearestMatchesBruteForce) {
    // The fixed seed makes the points and queries the same on every run.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> coordinate(-100, 100);
    std::uniform_int_distribution<int> grid(0, 20); // many repeated coordinates
    for (bool repeated : {false, true}) {
        std::vector<std::vector<float>> coordinates;
        for (int i = 0; i < 600; ++i)
            coordinates.push_back(repeated ? std::vector<float>{float(grid(random)), float(grid(random))}
                                           : std::vector<float>{coordinate(random), coordinate(random)});
        KDTree<float> tree(new KDPointStorage<float>(pointsOf(coordinates), 2));
        for (int q = 0; q < 300; ++q) {
            // Dividing by 4 keeps queries within [-25, 25], inside the spread-out data and
            // overlapping the 0 to 20 grid.
            const std::vector<float> query{coordinate(random) / 4, coordinate(random) / 4};
            // Squared distances are compared instead of indices, because equal or equally distant
            // points may return a different but equally good index. 1e30 is larger than any
            // squared distance here, which is at most 2 times 200 squared, or 80000.
            float best = 1e30f;
            for (const std::vector<float>& c : coordinates)
                best = std::min(best, (c[0] - query[0]) * (c[0] - query[0]) + (c[1] - query[1]) * (c[1] - query[1]));
            const std::vector<float>& found = coordinates[nearestOf(tree, query)];
            // Exact float equality holds because both sides evaluate the same expression on the
            // same values.
            EXPECT_EQ((found[0] - query[0]) * (found[0] - query[0]) + (found[1] - query[1]) * (found[1] - query[1]),
                      best);
        }
    }
}

TEST(KDTree, WithinReachMatchesBruteForce) {
    std::mt19937 random(5);
    std::uniform_real_distribution<float> coordinate(-100, 100), reachOf(0, 30);
    std::uniform_int_distribution<int> grid(0, 20); // many repeated coordinates
    for (bool repeated : {false, true}) {
        std::vector<std::vector<float>> coordinates;
        std::vector<float> reach;
        for (int i = 0; i < 600; ++i) {
            coordinates.push_back(repeated ? std::vector<float>{float(grid(random)), float(grid(random))}
                                           : std::vector<float>{coordinate(random), coordinate(random)});
            // Each point gets a reach of up to 30.
            reach.push_back(i == 17 ? 1e30f : reachOf(random)); // one point reaches everywhere
        }
        KDTree<float> tree(new KDPointStorage<float>(pointsOf(coordinates), 2));
        // subtreeReach turns the per-point reach into the per-node values that findWithinReach
        // needs, and it requires exactly one reach per point.
        const std::vector<float> nodeReach = subtreeReach(tree, reach);
        std::vector<std::size_t> found;
        for (int q = 0; q < 300; ++q) {
            const float query[2] = {coordinate(random) / 2, coordinate(random) / 2};
            found.clear();
            findWithinReach(tree, nodeReach, query, found);
            std::vector<std::size_t> sorted = found;
            std::sort(sorted.begin(), sorted.end());
            EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()); // each once
            for (std::size_t i = 0; i < coordinates.size(); ++i) {
                const float dx = coordinates[i][0] - query[0], dy = coordinates[i][1] - query[1];
                // Comparing squared values avoids a square root; for point 17, 1e30f squared
                // overflows to float infinity, which still counts as within.
                const bool within = dx * dx + dy * dy <= reach[i] * reach[i];
                const bool reported = std::binary_search(sorted.begin(), sorted.end(), i);
                // Every point whose reach covers the query must be reported.
                EXPECT_TRUE(reported || !within) << i;
                EXPECT_TRUE(within || repeated || !reported) << i; // others only from shared leaves
            }
        }
    }
}

TEST(KDTree, WithinReachRejectsBadTreesAndQueries) {
    KDTree<float> tree(new KDPointStorage<float>(pointsOf({{0, 0}, {1, 1}, {2, 2}}), 2));
    // Two reach values for three points are rejected.
    EXPECT_THROW(subtreeReach(tree, {1, 1}), std::length_error);
    const std::vector<float> nodeReach = subtreeReach(tree, {1, 1, 1});
    std::vector<std::size_t> found;
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    // A NaN or infinite query coordinate is rejected with out_of_range.
    for (const std::vector<float>& query : {std::vector<float>{nan, 0}, std::vector<float>{0, inf}})
        EXPECT_THROW(findWithinReach(tree, nodeReach, query.data(), found), std::out_of_range);
    // A node-reach vector whose size does not fit the tree throws domain_error, and none of the
    // failed calls adds anything to found.
    EXPECT_THROW(findWithinReach(tree, {1}, std::vector<float>{0, 0}.data(), found), std::domain_error);
    EXPECT_TRUE(found.empty());
    tree.root.reset();
    // Without a root the call throws domain_error, even with a valid node-reach vector.
    EXPECT_THROW(findWithinReach(tree, nodeReach, std::vector<float>{0, 0}.data(), found), std::domain_error);
}

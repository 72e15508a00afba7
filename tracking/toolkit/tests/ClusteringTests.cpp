// Tract clustering: the voxel-overlap clusterer's merge rules, the learners (eigen solver, mixture
// stopping and degenerate components, k-means ties) and bundles recovered as sets.
#include "FeatureClustering.h"
#include "TractClustering.h"
#include "TractMl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

using namespace tractkit;

namespace {

using Coords = std::vector<float>;

// A tract along x at y = z = 2 through the given x positions (one point each).
Coords AlongX(std::initializer_list<float> xs) {
    Coords c;
    for (float x : xs) {
        c.push_back(x);
        c.push_back(2);
        c.push_back(2);
    }
    return c;
}

void Add(BasicCluster& b, const Coords& c) { b.AddTract(c.data(), uint32_t(c.size())); }

std::vector<std::vector<uint32_t>> Members(const BasicCluster& b) {
    std::vector<std::vector<uint32_t>> out;
    for (const auto& e : b.clusters)
        out.push_back(e->members);
    return out;
}

TEST(TractCluster, FirstTractsAndIdenticalPairs) {
    TractCluster c(10, 10, 10, 1);
    EXPECT_EQ(c.cellGrid.width, 11);
    Add(c, AlongX({1, 2, 3}));
    EXPECT_EQ(c.tractCluster[0], nullptr);
    EXPECT_TRUE(c.Run());
    EXPECT_TRUE(c.clusters.empty());
    Add(c, AlongX({1, 2, 3}));
    c.Run();
    EXPECT_EQ(Members(c), (std::vector<std::vector<uint32_t>>{{0, 1}}));
    // Two tracts in one and the same cell: a cell is not its own neighbour.
    TractCluster one(10, 10, 10, 1);
    Add(one, AlongX({5, 5.2f}));
    Add(one, AlongX({5, 4.8f}));
    one.Run();
    EXPECT_TRUE(one.clusters.empty());
    // Points outside the grid are ignored; a tract wholly outside is never a candidate.
    TractCluster out(10, 10, 10, 1);
    Add(out, AlongX({-3, -2, -1}));
    Add(out, AlongX({-3, -2, -1}));
    out.Run();
    EXPECT_TRUE(out.clusters.empty());
    EXPECT_TRUE(out.tractCells[0].empty());
}

TEST(TractCluster, LengthRatio) {
    struct Case {
        uint32_t a, b;
        bool merged;
    };
    // 80 and 100: the quotient 0.2 in single precision lies above the double 0.2.
    for (const Case& k : {Case{80, 100, false}, Case{75, 90, true}, Case{90, 90, true}, Case{100, 81, true}}) {
        TractCluster c(10, 10, 10, 1);
        for (uint32_t n : {k.a, k.b}) {
            Coords t(n);
            for (uint32_t p = 0; p + 3 <= n; p += 3) {
                t[p] = 5.0f * float(p) / float(n);
                t[p + 1] = t[p + 2] = 2;
            }
            Add(c, t);
        }
        c.Run();
        EXPECT_EQ(c.clusters.size(), k.merged ? 1u : 0u) << k.a << "/" << k.b;
    }
}

TEST(TractCluster, EqualCountMergeKeepsTheAddedTractsCluster) {
    TractCluster c(12, 12, 12, 1);
    for (const Coords& t : {AlongX({1, 2, 3, 3}), AlongX({1, 2, 3, 3}),                         // 0, 1
                            AlongX({2, 3, 4, 4}), AlongX({2, 3, 4, 4}), AlongX({2, 3, 4, 4}),   // 2, 3, 4
                            AlongX({8, 9, 9, 9}), AlongX({8, 9, 9, 9})})                       // 5, 6
        Add(c, t);
    ASSERT_EQ(Members(c), (std::vector<std::vector<uint32_t>>{{0, 1}, {2, 3, 4}, {5, 6}}));
    // Tract 7 joins {0, 1} (now 3 members), then meets {2, 3, 4} (3 members): its own cluster
    // survives, and the last entry takes the removed entry's place and id.
    Add(c, AlongX({1, 2, 3, 4}));
    ASSERT_EQ(c.clusters.size(), 2u);
    EXPECT_EQ(c.clusters[0]->members, (std::vector<uint32_t>{0, 1, 7, 2, 3, 4}));
    EXPECT_EQ(c.clusters[1]->members, (std::vector<uint32_t>{5, 6}));
    EXPECT_EQ(c.clusters[1]->id, 1u);
    for (uint32_t t : {0u, 2u, 4u, 7u})
        EXPECT_EQ(c.tractCluster[t], c.clusters[0].get());
    c.Run();
    EXPECT_EQ(c.clusters[0]->members.size(), 6u);
    EXPECT_EQ(c.clusters[0]->id, 0u);
}

TEST(TractCluster, CellsAboveSixteenBitsStayApart) {
    // 300 × 300 cells: cell (10, 0) and cell (146, 218) are 65,536 apart.
    TractCluster c(299, 299, 0, 1);
    ASSERT_EQ(c.cellGrid.voxelCount, 90000u);
    Coords a = {10, 0, 0, 11, 0, 0}, b = {146, 218, 0, 147, 218, 0};
    Add(c, a);
    Add(c, b);
    c.Run();
    EXPECT_TRUE(c.clusters.empty());
    EXPECT_EQ(c.tractCells[1], (std::vector<uint32_t>{65546, 65547}));
    TractCluster bad(10, 10, 10, 0);  // no cell size: an empty grid
    Add(bad, a);
    EXPECT_TRUE(bad.tractCells[0].empty());
}

TEST(GridCellNeighbours, InsideTheGrid) {
    VolumeGeometry g(4, 3, 2);
    std::vector<GridCell> n;
    GridCell::Neighbours({0, 0, 0, 0}, g, n);
    EXPECT_EQ(n.size(), 7u);
    GridCell::Neighbours({1, 1, 0, 5}, g, n);
    EXPECT_EQ(n.size(), 17u);
    VolumeGeometry big(5, 5, 5);
    GridCell::Neighbours({2, 2, 2, 62}, big, n);
    ASSERT_EQ(n.size(), 26u);
    for (const GridCell& c : n)
        EXPECT_EQ(c.index, c.x + 5 * (c.y + 5 * c.z));
}

TEST(SymmetricEigenSolver, DecomposesAndSorts) {
    const double m[9] = {4, 1, 2, 1, 3, 0.5, 2, 0.5, 5};
    double v[9], l[3];
    tractml::SymmetricEigen(m, 3, v, l);
    EXPECT_GE(l[0], l[1]);
    EXPECT_GE(l[1], l[2]);
    EXPECT_NEAR(l[0] + l[1] + l[2], 12, 1e-9);
    for (int j = 0; j < 3; ++j) {
        for (int r = 0; r < 3; ++r) {
            double mv = 0;
            for (int c = 0; c < 3; ++c)
                mv += m[r * 3 + c] * v[j * 3 + c];
            EXPECT_NEAR(mv, l[j] * v[j * 3 + r], 1e-9);
        }
        EXPECT_NEAR(v[j * 3] * v[j * 3] + v[j * 3 + 1] * v[j * 3 + 1] + v[j * 3 + 2] * v[j * 3 + 2], 1, 1e-9);
    }
    const double diag[4] = {1, 0, 0, 7};
    double v2[4], l2[2];
    tractml::SymmetricEigen(diag, 2, v2, l2);
    EXPECT_EQ(l2[0], 7);
    EXPECT_EQ(l2[1], 1);
    EXPECT_EQ(std::fabs(v2[1]), 1);
}

TEST(GaussianMixture, ModelsAndStopping) {
    // A covariance of all zeros: every direction discarded, density 1 everywhere.
    std::vector<std::array<double, 2>> same(4, {3, 4});
    tractml::GaussianModel g;
    ASSERT_TRUE(g.Estimate(same.begin(), same.end(), 2));
    EXPECT_EQ(g.normaliser, 1);
    EXPECT_EQ(g.Density(std::array<double, 2>{100, -5}), 1);
    // A unit normal in one dimension.
    std::vector<std::array<double, 1>> pm = {{{-1}}, {{1}}};
    ASSERT_TRUE(g.Estimate(pm.begin(), pm.end(), 1));
    EXPECT_NEAR(g.Density(std::array<double, 1>{0}), 1 / std::sqrt(2 * M_PI), 1e-12);

    struct Rule {
        uint32_t stable, iterations;
        bool stops;
    };
    for (const Rule& r : {Rule{1, 1, true}, Rule{1, 19, true}, Rule{1, 20, false}, Rule{2, 21, true},
                          Rule{2, 40, false}, Rule{3, 40, true}, Rule{0, 5, false}})
        EXPECT_EQ(tractml::ExpectationMaximizationStops(r.stable, r.iterations), r.stops) << r.stable << "/"
                                                                                          << r.iterations;
}

TEST(GaussianMixture, DegenerateComponentsAndTies) {
    // Component 1 starts from samples spread so wide that its density is 0 everywhere: every label
    // stays 0, the run ends after one iteration, and component 1 is re-estimated from all samples.
    std::vector<std::array<double, 2>> s = {{0, 0}, {1, 0}, {0, 1}, {1e150, -1e150}, {-1e150, 1e150}, {1e150, 1e150}};
    tractml::expectation_maximization<> em(2);
    std::vector<uint8_t> labels(6, 9);
    ASSERT_TRUE(em(s.begin(), s.end(), 2, labels.begin()));
    EXPECT_EQ(em.lastIterations, 1u);
    EXPECT_EQ(labels, std::vector<uint8_t>(6, 0));
    EXPECT_NEAR(em.models[1].mean[0], (1 + 1e150) / 6, 1e136);
    EXPECT_NEAR(em.models[1].mean[1], (1 + 1e150) / 6, 1e136);

    // Equal posteriors go to the lower component.
    std::vector<std::array<double, 1>> twins = {{{0}}, {{2}}, {{0}}, {{2}}};
    tractml::expectation_maximization<> tie(2);
    std::vector<uint8_t> t(4, 9);
    ASSERT_TRUE(tie(twins.begin(), twins.end(), 1, t.begin()));
    EXPECT_EQ(t, std::vector<uint8_t>(4, 0));
    EXPECT_EQ(tie.lastIterations, 1u);

    // Refused: no component, fewer samples than components, more components than labels.
    for (uint32_t k : {0u, 5u, 257u}) {
        tractml::expectation_maximization<> r(k);
        std::vector<uint8_t> l(4, 9);
        EXPECT_FALSE(r(twins.begin(), twins.end(), 1, l.begin())) << k;
        EXPECT_EQ(l, std::vector<uint8_t>(4, 9));
    }
}

TEST(KMeans, TiesScalesAndRefusals) {
    std::vector<std::array<double, 2>> s = {{1, 5}, {1, 5}};
    tractml::k_means<> km(s.begin(), s.end(), 2);
    EXPECT_EQ(km.scales, (std::vector<double>{1, 1}));  // no spread: scale 1
    std::vector<uint8_t> l(2, 9);
    ASSERT_TRUE(km(l.begin(), 2));
    EXPECT_EQ(l, (std::vector<uint8_t>{0, 0}));  // equal distances: the lower centroid
    std::vector<std::array<double, 1>> three = {{{0}}, {{10}}, {{20}}};
    tractml::k_means<> k3(three.begin(), three.end(), 1);
    EXPECT_NEAR(k3.scales[0], std::sqrt(200.0 / 3), 1e-12);
    std::vector<uint8_t> l3(3, 9);
    ASSERT_TRUE(k3(l3.begin(), 5));  // more clusters than samples: one each
    EXPECT_EQ(l3, (std::vector<uint8_t>{0, 1, 2}));
    for (uint64_t k : {0ull, 257ull}) {
        std::vector<uint8_t> r(3, 9);
        EXPECT_FALSE(k3(r.begin(), k));
        EXPECT_EQ(r, std::vector<uint8_t>(3, 9));
    }
}

TEST(FeatureClustering, FeaturesOfShortTracts) {
    const float two[6] = {1, 2, 3, 4, 5, 6};
    TractFeatures f = ComputeTractFeatures(two, 6);
    EXPECT_EQ(f, (TractFeatures{1, 2, 3, 4, 5, 6, 1, 2, 3, 3}));
    const float three[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    f = ComputeTractFeatures(three, 9);
    EXPECT_EQ(f, (TractFeatures{1, 2, 3, 7, 8, 9, 1, 2, 3, 3}));
    const float four[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(ComputeTractFeatures(four, 12), (TractFeatures{1, 2, 3, 10, 11, 12, 4, 5, 6, 6}));
    EXPECT_EQ(ComputeTractFeatures(two, 3), (TractFeatures{1, 2, 3, 1, 2, 3, 1, 2, 3, 0}));
    EXPECT_EQ(ComputeTractFeatures(two, 0), TractFeatures{});
}

// Three bundles of straight tracts (jittered ends), sizes 30, 40 and 50, handed over bundle by
// bundle or shuffled; each clusterer must give back the bundles as sets.
struct Bundles {
    std::vector<Coords> tracts;
    std::vector<int> bundle;
    enum Order { ByBundle, Interleaved, Shuffled };
    explicit Bundles(Order order) {
        std::mt19937 gen(21);
        std::normal_distribution<float> jitter(0, 0.4f);
        const float from[3][3] = {{10, 10, 10}, {10, 40, 10}, {40, 10, 40}};
        const float to[3][3] = {{40, 10, 10}, {10, 40, 40}, {40, 40, 40}};
        const int sizes[3] = {30, 40, 50};
        for (int b = 0; b < 3; ++b)
            for (int i = 0; i < sizes[b]; ++i) {
                Coords t;
                float a[3], z[3];
                for (int k = 0; k < 3; ++k) {
                    a[k] = from[b][k] + jitter(gen);
                    z[k] = to[b][k] + jitter(gen);
                }
                for (int p = 0; p <= 30; ++p)
                    for (int k = 0; k < 3; ++k)
                        t.push_back(a[k] + (z[k] - a[k]) * float(p) / 30);
                tracts.push_back(t);
                bundle.push_back(b);
            }
        if (order != ByBundle) {
            std::vector<size_t> pos(tracts.size());
            for (size_t i = 0; i < pos.size(); ++i)
                pos[i] = i;
            if (order == Shuffled) {
                std::shuffle(pos.begin(), pos.end(), gen);
            } else {
                // Bundle by bundle in turn (a, b, c, a, b, c, ...), with a few pairs out of turn.
                std::vector<size_t> turn;
                const size_t start[3] = {0, 30, 70}, size[3] = {30, 40, 50};
                for (size_t i = 0; i < 50; ++i)
                    for (int b = 0; b < 3; ++b)
                        if (i < size[b])
                            turn.push_back(start[b] + i);
                std::uniform_int_distribution<size_t> any(0, turn.size() - 1);
                for (int k = 0; k < 12; ++k)
                    std::swap(turn[any(gen)], turn[any(gen)]);
                pos = turn;
            }
            std::vector<size_t> order2 = pos;
            std::vector<Coords> t2;
            std::vector<int> b2;
            for (size_t i : order2) {
                t2.push_back(tracts[i]);
                b2.push_back(bundle[i]);
            }
            tracts.swap(t2);
            bundle.swap(b2);
        }
    }
    std::set<std::set<uint32_t>> Expected() const {
        std::set<uint32_t> sets[3];
        for (uint32_t i = 0; i < bundle.size(); ++i)
            sets[bundle[i]].insert(i);
        return {sets[0], sets[1], sets[2]};
    }
};

std::set<std::set<uint32_t>> AsSets(const BasicCluster& c) {
    std::set<std::set<uint32_t>> out;
    for (const auto& e : c.clusters)
        out.insert(std::set<uint32_t>(e->members.begin(), e->members.end()));
    return out;
}

TEST(FeatureClustering, BundlesRecovered) {
    // k-means starts from the labels i mod 3 and has no restart: tracts mostly in turn.
    const Bundles turns(Bundles::Interleaved);
    FeatureBasedClustering<KMeansLearner> km(3);
    for (const Coords& t : turns.tracts)
        Add(km, t);
    ASSERT_TRUE(km.Run());
    EXPECT_EQ(AsSets(km), turns.Expected());
    ASSERT_EQ(km.clusters.size(), 3u);
    EXPECT_EQ(km.clusters[0]->members.size(), 50u);  // largest first
    EXPECT_EQ(km.clusters[2]->id, 2u);

    // The mixture starts each component from a block of 40 tracts, which straddle the bundles.
    const Bundles ordered(Bundles::ByBundle);
    FeatureBasedClustering<MixtureLearner> em(3);
    for (const Coords& t : ordered.tracts)
        Add(em, t);
    ASSERT_TRUE(em.Run());
    EXPECT_EQ(AsSets(em), ordered.Expected());

    const Bundles mixed(Bundles::Shuffled);
    TractCluster overlap(50, 50, 50, 5);  // the bundle ends lie at cell centres
    for (const Coords& t : mixed.tracts)
        Add(overlap, t);
    overlap.Run();
    EXPECT_EQ(AsSets(overlap), mixed.Expected());
}

TEST(FeatureClustering, RefusalsAndEmptyRuns) {
    FeatureBasedClustering<KMeansLearner> none(3);
    EXPECT_TRUE(none.Run());
    EXPECT_TRUE(none.clusters.empty());
    for (uint64_t k : {0ull, 300ull}) {
        FeatureBasedClustering<KMeansLearner> km(k);
        Add(km, AlongX({1, 2, 3}));
        EXPECT_FALSE(km.Run()) << k;
        EXPECT_TRUE(km.clusters.empty());
    }
    FeatureBasedClustering<MixtureLearner> em(4);
    Add(em, AlongX({1, 2, 3}));
    Add(em, AlongX({4, 5, 6}));
    EXPECT_FALSE(em.Run());  // fewer tracts than components
    EXPECT_TRUE(em.clusters.empty());
    // k above the number of tracts for k-means: one cluster per tract, ids in order of size.
    FeatureBasedClustering<KMeansLearner> many(5);
    Add(many, AlongX({1, 2, 3}));
    Add(many, AlongX({7, 8, 9}));
    ASSERT_TRUE(many.Run());
    ASSERT_EQ(many.clusters.size(), 2u);
    EXPECT_EQ(many.clusters[0]->id, 0u);
    EXPECT_EQ(many.clusters[1]->id, 1u);
}

}  // namespace

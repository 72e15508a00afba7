// Sampling and measures on a synthetic fibre volume with known directions: trilinear and tricubic
// sampling, anisotropy along tracts, statistics, profiles, density, connectivity, aligned anisotropy,
// the direction colour image and lattice samples.
#include "TractSet.h"
#include "ToolkitTestUtil.h"
#include "VolumeSampling.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace tractkit;
using namespace tktest;

namespace {

// 10³ voxels of 2 mm. Slot 0 runs along x with anisotropy 0.8, slot 1 along y with 0.4 (through the
// vertex table); both are 0 for x >= 7. Index images: "qa0", "qa1", "color" (the leading three),
// then "md" = 1 + x + 2y + 3z.
struct SyntheticFib : MemoryFib {
    SyntheticFib() {
        SetGrid(VolumeGeometry(10, 10, 10), 2);
        SetAxisDirections();
        std::vector<float> fa0(1000), fa1(1000), md(1000);
        for (int z = 0; z < 10; ++z)
            for (int y = 0; y < 10; ++y)
                for (int x = 0; x < 10; ++x) {
                    const size_t i = size_t(x + 10 * (y + 10 * z));
                    fa0[i] = x < 7 ? 0.8f : 0;
                    fa1[i] = x < 7 ? 0.4f : 0;
                    md[i] = float(1 + x + 2 * y + 3 * z);
                }
        SetFibres({fa0, fa1}, {std::vector<int16_t>(1000, 0), std::vector<int16_t>(1000, 1)});
        AddIndexImage("qa0", fa[0]);
        AddIndexImage("qa1", fa[1]);
        AddIndexImage("color", Keep(std::vector<float>(1000, 0)));
        AddIndexImage("md", Keep(md));
        v.baseEntryCount = 3;
    }
    std::unique_ptr<TractSet> Set(TractList tracts) {
        auto s = std::make_unique<TractSet>(&v, v.geometry, v.voxelSize);
        s->directionField->faThreshold = 0.2f;
        s->directionField->turningCosine = 0.5f;
        s->tracts = std::move(tracts);
        s->tractColors.assign(s->tracts.size(), 0);
        return s;
    }
};

TEST(Sampling, AnisotropyAlongTracts) {
    SyntheticFib f;
    auto s = f.Set({
        {1, 1, 1, 2, 1, 1, 3, 1, 1},        // along x: slot 0
        {1, 1, 1, 1, 2, 1, 1, 3, 1},        // along y: slot 1
        {1, 1, 1, 1, 1, 2, 1, 1, 3},        // along z: no fibre within 60 degrees
        {1, 1, 1, -1, 1, 1},                // the second point is outside
        {6.4f, 1, 1, 6.45f, 1, 1},          // corners x = 6 and 7: over half the weight qualifies
        {6.6f, 2, 2, 6.7f, 2, 2},           // only 0.4 of the weight qualifies: the threshold
        {5, 5, 5},                          // one point: zero tangent, no slot beats the cosine
    });
    const std::vector<std::vector<float>> expected = {
        {0.8f, 0.8f, 0.8f}, {0.4f, 0.4f, 0.4f}, {0.2f, 0.2f, 0.2f}, {0.8f, 0.2f}, {0.8f, 0.8f}, {0.2f, 0.2f}, {0.2f}};
    for (uint32_t t = 0; t < expected.size(); ++t) {
        std::vector<float> out = {9, 9, 9, 9, 9};
        s->GetTractAnisotropy(t, out);
        ASSERT_EQ(out.size(), expected[t].size()) << t;
        for (size_t k = 0; k < out.size(); ++k)
            EXPECT_NEAR(out[k], expected[t][k], 1e-6f) << "tract " << t << " point " << k;
    }
    // Below the threshold everywhere: the threshold itself, not 0.
    s->directionField->faThreshold = 0.9f;
    std::vector<float> out;
    s->GetTractAnisotropy(0, out);
    EXPECT_EQ(out, (std::vector<float>{0.9f, 0.9f, 0.9f}));
}

TEST(Sampling, IndexValues) {
    SyntheticFib f;
    auto s = f.Set({{1, 2, 3, 1.5f, 2.5f, 3.5f, 9, 1, 1}, {2, 2, 2, 3, 3, 3}});
    std::vector<float> out = {7};
    s->GetTractIndexValues(0, 3, out);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_FLOAT_EQ(out[0], 15);
    EXPECT_FLOAT_EQ(out[1], 18);
    EXPECT_EQ(out[2], 0);  // the last slab never samples
    s->GetTractIndexValues(0, 4, out);
    EXPECT_TRUE(out.empty());
    std::vector<std::vector<float>> all;
    s->GetIndexValuesByName("md", all);
    ASSERT_EQ(all.size(), 2u);
    EXPECT_FLOAT_EQ(all[1][1], 19);
    s->GetIndexValuesByName("m", all);
    EXPECT_TRUE(all.empty());
    s->GetIndexValuesByName("md ", all);
    EXPECT_TRUE(all.empty());
}

TEST(Sampling, StatisticsAndReport) {
    SyntheticFib f;
    // 10 mm and 20 mm along x (2 mm voxels), sharing their first voxels.
    auto s = f.Set({{1, 1, 1, 6, 1, 1}, {1, 1, 1, 2, 1, 1, 3, 1, 1, 6, 1, 1, 11, 1, 1}});
    std::vector<float> stats = {-1};
    s->ComputeStatistics(stats);
    ASSERT_EQ(stats.size(), 1u + 4 + 2 * 2);
    EXPECT_EQ(stats[1], 2);
    EXPECT_FLOAT_EQ(stats[2], 15);
    EXPECT_FLOAT_EQ(stats[3], 5);
    // Distinct voxels: x = 1, 2, 3, 6 and 11 (outside the grid, still counted), times 8 mm³.
    EXPECT_EQ(stats[4], 5 * 8.0f);
    EXPECT_GT(stats[5], 0.2f);  // anisotropy along x: 0.8 inside, the threshold at x = 11
    EXPECT_FLOAT_EQ(stats[7], 55.0f / 7);  // md = x + 6 at x = 1, 6 | 1, 2, 3, 6, and 0 outside

    auto one = f.Set({{1, 1, 1, 6, 1, 1}});
    stats.clear();
    one->ComputeStatistics(stats);
    EXPECT_FLOAT_EQ(stats[1], 10);
    EXPECT_FLOAT_EQ(stats[2], 0);

    auto three = f.Set({{1, 1, 1, 2, 1, 1}, {1, 1, 1, 2, 1, 1}, {1, 1, 1, 1, 2, 1}});
    std::string report = "old";
    three->GetStatisticsReport(report);
    EXPECT_EQ(report, "number of tracts\t3\ntract length mean(mm)\t2\ntract length sd(mm)\t0\ntracts volume (mm^3)\t24\n");
    auto none = f.Set({});
    report = "kept";
    none->GetStatisticsReport(report);
    EXPECT_EQ(report, "kept");
    stats.clear();
    none->ComputeStatistics(stats);
    EXPECT_TRUE(stats.empty());
}

TEST(Profile, BinsKernelAndTypes) {
    const float unit[3] = {1, 1, 1};
    TractSet wide(VolumeGeometry(100, 5, 5), unit);
    wide.tracts = {{1, 1, 1, 2, 1, 1}};
    wide.tractColors = {0};
    std::vector<float> pos, val;
    wide.ComputeProfile(0, 1.0f, "qa", pos, val);
    ASSERT_EQ(pos.size(), 202u);
    EXPECT_EQ(pos[1], 0.5f);
    EXPECT_EQ(pos[201], 100.5f);

    SyntheticFib f;
    // Point values 0 at bin 2 (x = 1) and 1 at bin 3 (x = 1.5): the kernel shows in the mix.
    auto s = f.Set({{1, 1, 1, 1.5f, 1, 1}});
    f.images[1].assign(1000, 0.0f);
    f.images[1][size_t(2 + 10 * (1 + 10 * 1))] = 2;  // md at (2, 1, 1): 1.5 samples 1
    pos.clear();
    val.clear();
    s->ComputeProfile(0, 1.0f, "md", pos, val);
    ASSERT_EQ(val.size(), 22u);
    const float k1 = std::exp(-0.5f), k2 = std::exp(-2.0f);
    EXPECT_FLOAT_EQ(val[2], k1 / (1 + k1));
    EXPECT_FLOAT_EQ(val[3], 1 / (1 + k1));
    EXPECT_FLOAT_EQ(val[6], 1.0f);   // reached by the second point only (l = 3)
    EXPECT_EQ(val[7], 0.0f);         // four taps: l = 4 is not made
    EXPECT_FLOAT_EQ(val[1], k2 / (k1 + k2));
    EXPECT_EQ(val[0], 0.0f);         // bin 0: no spread reaches it

    // The last bin receives spread from its left neighbours; bin 0 only centre contributions.
    auto edge = f.Set({{0.2f, 1, 1, 0.4f, 1, 1}, {9.9f, 1, 1, 9.9f, 2, 1}});
    pos.clear();
    val.clear();
    edge->ComputeProfile(0, 2.0f, "qa", pos, val);
    EXPECT_EQ(val.size(), 22u);
    EXPECT_NE(val[21], 0.0f);
    EXPECT_NE(val[0], 0.0f);  // the first point's centre bin is 0 (x = 0.2 → d = 0)

    // Per tract: the plain mean, at positions 0, 1, 2.
    auto per = f.Set({{1, 1, 1, 2, 1, 1}, {1, 1, 1, 1, 1, 2}, {3, 3, 3, 4, 3, 3, 5, 3, 3}});
    pos.clear();
    val.clear();
    per->ComputeProfile(4, 1.0f, "fa", pos, val);
    ASSERT_EQ(val.size(), 3u);
    EXPECT_FLOAT_EQ(val[0], 0.8f);
    EXPECT_FLOAT_EQ(val[1], 0.2f);
    EXPECT_EQ(pos, (std::vector<float>{0, 1, 2}));

    // Along the tract: bins from the first tract's floats (1.5 per point).
    pos.clear();
    val.clear();
    per->ComputeProfile(3, 1.0f, "fa", pos, val);
    EXPECT_EQ(val.size(), 3u);
    EXPECT_EQ(pos, (std::vector<float>{0, 1, 2}));

    // An unknown name: zeros, or no values per tract.
    for (uint32_t type : {0u, 3u}) {
        pos.clear();
        val.clear();
        per->ComputeProfile(type, 1.0f, "unknown", pos, val);
        EXPECT_FALSE(val.empty());
        EXPECT_TRUE(std::all_of(val.begin(), val.end(), [](float v) { return v == 0; }));
    }
    pos.clear();
    val.clear();
    per->ComputeProfile(4, 1.0f, "unknown", pos, val);
    EXPECT_TRUE(val.empty());

    // A huge bandwidth makes no more taps than there are bins.
    pos.clear();
    val.clear();
    per->ComputeProfile(0, 1e30f, "fa", pos, val);
    EXPECT_EQ(val.size(), 22u);
    auto empty = f.Set({});
    pos = {5};
    empty->ComputeProfile(0, 1.0f, "fa", pos, val);
    EXPECT_EQ(pos, (std::vector<float>{5}));
}

TEST(Connectivity, RegionPairsAndBounds) {
    SyntheticFib f;
    std::vector<std::vector<VoxelPoint>> regions(8);
    regions[2] = {{1, 1, 1}, {5, 5, 5}};
    regions[5] = {{2, 1, 1}};
    regions[7] = {{3, 1, 1}, {3, 1, 1}};
    regions[3] = {{8, 8, 8}, {-1, 0, 0}, {0, 0, 12}};  // points outside the grid are ignored
    regions[4] = {{8, 8, 8}};                          // shares a voxel with region 3
    auto s = f.Set({
        {3, 1, 1, 1, 1, 1, 2, 1, 1, 1.2f, 1, 1},  // regions 7, 2, 5, 2 again
        {8, 8, 8},                                // one voxel of regions 3 and 4
        {-5, 0, 0, 40, 40, 40, 1, 1, 1},          // outside points, then region 2 only
    });
    std::vector<std::vector<int32_t>> m = {{9}};
    s->ComputeConnectivityMatrix(regions, m);
    ASSERT_EQ(m.size(), 8u);
    std::vector<std::vector<int32_t>> expected(8, std::vector<int32_t>(8, 0));
    for (auto [a, b] : {std::pair{2, 5}, {2, 7}, {5, 7}, {3, 4}}) {
        expected[size_t(a)][size_t(b)] = 1;
        expected[size_t(b)][size_t(a)] = 1;
    }
    EXPECT_EQ(m, expected);
}

TEST(Density, DirectionColours) {
    SyntheticFib f;
    const float identity[12] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0};
    auto s = f.Set({{1, 1, 1, 2, 1, 1, 3, 1, 1, 4, 1, 1, 5, 1, 1},  // along x
                    {2, 1, 1, 3, 1, 1},                             // once more into (3, 1, 1)
                    {1, 5, 5, 2, 6, 5}});                           // diagonal in x and y
    RgbVolume img{VolumeGeometry(10, 10, 10), {}};
    s->ComputeDirectionDensity(img, identity, false);
    ASSERT_EQ(img.colors.size(), 1000u);
    EXPECT_EQ(img.colors[3 + 10 + 100], 0xFF0000u);  // the densest voxel, along x only: full red
    EXPECT_EQ(img.colors[2 + 10 + 100], 0x7F0000u);  // half as dense
    const uint32_t diag = img.colors[2 + 60 + 500];
    EXPECT_EQ(diag >> 16, (diag >> 8) & 0xFF);
    EXPECT_EQ(diag & 0xFF, 0u);
    EXPECT_EQ(img.colors[1 + 10 + 100], 0u);  // a first point gets nothing

    RgbVolume ends{VolumeGeometry(10, 10, 10), std::vector<uint32_t>(1000, 7)};
    s->ComputeDirectionDensity(ends, identity, true);
    // The five-point tract adds its first and last segments only.
    EXPECT_NE(ends.colors[2 + 10 + 100], 0u);
    EXPECT_EQ(ends.colors[4 + 10 + 100], 0u);
    EXPECT_NE(ends.colors[5 + 10 + 100], 0u);
    RgbVolume none{VolumeGeometry(10, 10, 10), std::vector<uint32_t>(1000, 7)};
    f.Set({{1, 1, 1}})->ComputeDirectionDensity(none, identity, false);
    EXPECT_TRUE(std::all_of(none.colors.begin(), none.colors.end(), [](uint32_t c) { return c == 0; }));
}

TEST(Density, AlignedAnisotropy) {
    SyntheticFib f;
    EXPECT_NEAR(f.Set({{1, 1, 1, 2, 1, 1, 3, 1, 1}})->SumAlignedAnisotropy(), 3 * 0.8, 1e-6);
    EXPECT_NEAR(f.Set({{1, 1, 1, 1, 2, 1}})->SumAlignedAnisotropy(), 2 * 0.4, 1e-6);
    // Opposite directions through the same voxels cancel there.
    EXPECT_NEAR(f.Set({{1, 1, 1, 2, 1, 1}, {2, 1, 1, 1, 1, 1}})->SumAlignedAnisotropy(), 0, 1e-6);
    // A point outside the grid counts nothing, even where its linear index would land inside.
    EXPECT_NEAR(f.Set({{-1, 2, 1, 0, 2, 1}})->SumAlignedAnisotropy(), 0.8, 1e-6);
    EXPECT_NEAR(f.Set({{10, 2, 1, 9, 2, 1}})->SumAlignedAnisotropy(), 0, 1e-6);  // x = 9: no fibre there
}

TEST(Tricubic, ExactOnQuadraticsAndClamped) {
    VolumeGeometry g(8, 7, 6);
    auto poly = [](double x, double y, double z) { return 2 + 0.5 * x * x - 0.25 * y + 0.1 * y * z + 0.2 * z * z; };
    std::vector<float> img(8 * 7 * 6);
    for (int z = 0; z < 6; ++z)
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 8; ++x)
                img[size_t(x + 8 * (y + 7 * z))] = float(poly(x, y, z));
    for (const auto& p : {std::array<float, 3>{2.5f, 3.25f, 1.75f}, {1, 1, 1}, {4.9f, 1.1f, 2.5f}, {3, 4, 2}}) {
        TricubicWeights w;
        ASSERT_TRUE(w.Compute(g, p.data()));
        float out = -1;
        EXPECT_NEAR(TricubicEstimate(w, img.data(), &out), poly(p[0], p[1], p[2]), 1e-4);
        EXPECT_EQ(out, TricubicEstimate(w, img.data()));
    }
    TricubicWeights w;
    const float centre[3] = {3, 2, 1};
    ASSERT_TRUE(w.Compute(g, centre));
    EXPECT_EQ(TricubicEstimate(w, img.data()), img[3 + 8 * (2 + 7 * 1)]);
    const float edge[3] = {8, 0, 0};  // x = width is allowed: every x offset is width - 1
    ASSERT_TRUE(w.Compute(g, edge));
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(w.index[16 * i] % 8, 7u);
    for (const auto& p : {std::array<float, 3>{8.01f, 0, 0}, {0, -0.5f, 0}, {0, 0, 6.5f}, {NAN, 1, 1}})
        EXPECT_FALSE(w.Compute(g, p.data()));

    // An overshoot below 0 gives 0.
    std::vector<float> spike(8 * 7 * 6, 0);
    spike[size_t(3 + 8 * (3 + 7 * 3))] = 100;
    const float beside[3] = {3.5f, 4.5f, 3};
    ASSERT_TRUE(w.Compute(g, beside));
    EXPECT_EQ(TricubicEstimate(w, spike.data()), 0.0f);

    VolumeGeometry thin(5, 5, 1);
    const float p[3] = {2, 2, 0.5f};
    ASSERT_TRUE(w.Compute(thin, p));
    for (uint32_t idx : w.index)
        EXPECT_LT(idx, 25u);  // every plane offset clamps to 0
}

TEST(DirectionImage, Colours) {
    SyntheticFib f;
    FibVolume& v = f.v;
    f.fa[0][0] = 1.0f;
    f.fa[0][1] = 0.0f;
    f.fa[0][2] = 2.0f;
    f.index[0][3] = 3;    // (-1, 0, 0)
    f.index[0][4] = 40;   // outside the vertex table
    f.index[0][5] = -2;
    std::vector<uint32_t> out(1000, 7);
    GetDirectionColorImage(v, 0, out.data());
    EXPECT_EQ(out[0], 0xFF0000u);
    EXPECT_EQ(out[1], 0u);
    EXPECT_EQ(out[2], 0xFE0000u);  // 510 keeps its low 8 bits
    EXPECT_EQ(out[3], uint32_t(int(0.8f * 255)) << 16);  // the sign does not matter
    EXPECT_EQ(out[4], 0u);
    EXPECT_EQ(out[5], 0u);
    GetDirectionColorImage(v, 1, out.data());
    EXPECT_EQ(out[0], uint32_t(int(0.4f * 255)) << 8);
    GetDirectionColorImage(v, 2, out.data());  // no anisotropy image for that level
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint32_t c) { return c == 0; }));
    std::vector<float> dirs(3000, 0);
    dirs[2] = -1;  // voxel 0 along z
    v.fib.dirImages = {dirs.data()};
    GetDirectionColorImage(v, 0, out.data());
    EXPECT_EQ(out[0], 0x0000FFu);
    GetDirectionColorImage(v, 1, out.data());  // no direction image for level 1: the index route
    EXPECT_EQ(out[0], uint32_t(int(0.4f * 255)) << 8);
}

TEST(Lattice, SamplesAndWrapping) {
    LatticeSample a(3, 0.5f, 0, 0, 1);
    EXPECT_EQ(a.indices[0], 0);
    EXPECT_EQ(a.indices[1], 1);
    EXPECT_EQ(a.weights[0], 0.5f);
    EXPECT_EQ(a.weights[1], 0.5f);
    for (int k = 2; k < 8; ++k)
        EXPECT_EQ(a.weights[k], 0.0f);
    LatticeSample b(0, -0.5f, 0, 0, 1);
    EXPECT_EQ(b.indices[0], 15);
    EXPECT_EQ(b.indices[1], 0);

    std::vector<float> lattice(4096);
    for (size_t i = 0; i < lattice.size(); ++i)
        lattice[i] = float(i % 97);
    // Beyond [-16, 15) the lattice keeps wrapping: every index stays inside it.
    struct Case {
        float c;
        float same;
    };
    for (const Case& k : {Case{15.5f, -0.5f}, Case{40.25f, 8.25f}, Case{-20.75f, 11.25f}, Case{1e9f, 0.0f}}) {
        LatticeSample far(0, k.c, k.c, k.c, 2);
        LatticeSample near(0, k.same, k.same, k.same, 2);
        for (int j = 0; j < 8; ++j) {
            EXPECT_GE(far.indices[j], 0);
            EXPECT_LT(far.indices[j], 4096);
            EXPECT_EQ(far.indices[j], near.indices[j]) << k.c;
        }
    }
    float out[4] = {1, 1, 1, 1};
    LatticeSample s(2, 1.25f, 2, 3, 2);
    const float expect = 1 + 2 * (0.75f * lattice[1 + 32 + 768] + 0.25f * lattice[2 + 32 + 768]);
    EXPECT_FLOAT_EQ(s.Accumulate(lattice.data(), out), expect);
    EXPECT_FLOAT_EQ(out[2], expect);
    LatticeSample nan(1, NAN, 0, 0, 1);
    EXPECT_EQ(nan.Accumulate(lattice.data(), out), 1.0f);
}

}  // namespace

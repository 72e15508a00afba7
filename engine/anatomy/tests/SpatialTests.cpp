// The brain model's spatial services on hand-made geometry: voxel listing, the area-weighted
// triangle draw, bounding spheres, segment tests and tract tests.
#include "CorticalLayers.h"
#include "LogCapture.h"
#include "HandModel.h"
#include "anatomy/BrainGeometry.h"
#include "anatomy/BrainModel.h"
#include "anatomy/TractTests.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

u32 Cell(u32 i, u32 j, u32 k) { return i + 160 * j + 25600 * k; }

/// The triangles listed for a cell of the block's grid.
std::vector<u32> Listed(const SBrainVoxelGrid& grid, u32 cell) {
    const SVoxelCell& c = grid.voxelCellRecords[cell];
    return std::vector<u32>(grid.voxelTriangles + c.start, grid.voxelTriangles + c.start + c.count);
}

class SpatialTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        block = MakeTestBlock();
        model = std::make_unique<CBrainModel>();
    }
    void TearDown() override {
        model->Clear();
        geometry.Release();
        LogCaptureTest::TearDown();
    }
    /// Builds the model from the surfaces, joins the geometry and voxelises.
    void Build(const SHandSurface (&surfaces)[5], bool voxelise = true) {
        BuildHandModel(*model, surfaces, block.get());
        geometry.Join(*model, 1);
        if (voxelise) {
            ASSERT_TRUE(model->VoxelizeBrain()) << log;
        }
    }

    std::unique_ptr<SSimulationBlock> block;
    std::unique_ptr<CBrainModel> model;
    STestGeometry geometry;
};

// ---- Voxel coordinates and the voxel grid ------------------------------------------------

TEST(VoxelCoordinate, ClampsToTheGrid) {
    struct Case {
        f32 c;
        u32 voxel;
    } cases[] = {{0.0f, 0},     {0.3f, 1},   {16.05f, 80},      {31.99f, 159}, {32.0f, 159}, {1e30f, 159},
                 {-0.01f, 0},   {-5.0f, 0},  {-1e30f, 0},       {-0.0f, 0},    {NAN, 0},     {INFINITY, 159},
                 {-INFINITY, 0}};
    for (const Case& c : cases) EXPECT_EQ(VoxelCoordinate(c.c, 5.0f, 160), c.voxel) << c.c;
}

TEST_F(SpatialTest, EachTriangleListedOncePerDistinctVertexVoxel) {
    SHandSurface s[5];
    // 0: all three vertices in voxel (10, 10, 10).
    s[0].Triangle({2.05f, 2.05f, 2.05f}, {2.15f, 2.05f, 2.05f}, {2.05f, 2.15f, 2.05f});
    // 1: three voxels, one shared with triangle 0.
    s[0].Triangle({2.05f, 2.05f, 2.05f}, {2.45f, 2.05f, 2.05f}, {2.05f, 2.45f, 2.05f});
    // 2: first and third vertex share voxel (20, 20, 20), the second lies in (22, 20, 20).
    s[0].Triangle({4.05f, 4.05f, 4.05f}, {4.45f, 4.05f, 4.05f}, {4.1f, 4.1f, 4.1f});
    // 3: below 0 on x and y, beyond the volume on x.
    s[0].Triangle({-0.5f, 3.05f, 3.05f}, {40.0f, 3.05f, 3.05f}, {3.05f, -0.01f, 3.05f});
    // 4: made invalid below: never listed.
    s[0].Triangle({6.05f, 6.05f, 6.05f}, {6.15f, 6.05f, 6.05f}, {6.05f, 6.15f, 6.05f});
    s[2].Triangle({8.05f, 8.05f, 8.05f}, {8.5f, 8.05f, 8.05f}, {8.05f, 8.5f, 8.3f});
    s[3].Triangle({20.05f, 8.05f, 8.05f}, {20.5f, 8.05f, 8.05f}, {20.05f, 8.5f, 8.3f});
    s[4].Triangle({-1.0f, 1.05f, -2.0f}, {1.05f, 1.05f, 1.05f}, {1.05f, 1.45f, 1.05f});
    BuildHandModel(*model, s, block.get());
    model->validFlags[4] = 0;
    geometry.Join(*model, 1);
    const u64 claimedBefore = block->claimedMemory;
    ASSERT_TRUE(model->VoxelizeBrain());
    EXPECT_TRUE(Logged("Voxelizing brain 3D data")) << log;
    EXPECT_TRUE(Logged("Brain geometry voxelization complete.")) << log;
    const SBrainVoxelGrid& g = block->brainVoxelGrid;

    EXPECT_EQ(Listed(g, Cell(10, 10, 10)), (std::vector<u32>{0, 1}));  // ascending within a voxel
    EXPECT_EQ(Listed(g, Cell(12, 10, 10)), (std::vector<u32>{1}));
    EXPECT_EQ(Listed(g, Cell(10, 12, 10)), (std::vector<u32>{1}));
    EXPECT_EQ(Listed(g, Cell(20, 20, 20)), (std::vector<u32>{2}));
    EXPECT_EQ(Listed(g, Cell(22, 20, 20)), (std::vector<u32>{2}));
    // Negative coordinates land in voxel 0 of their axis, not in the far voxel 159.
    EXPECT_EQ(Listed(g, Cell(0, 15, 15)), (std::vector<u32>{3}));
    EXPECT_EQ(Listed(g, Cell(159, 15, 15)), (std::vector<u32>{3}));
    EXPECT_EQ(Listed(g, Cell(15, 0, 15)), (std::vector<u32>{3}));
    EXPECT_TRUE(Listed(g, Cell(30, 30, 30)).empty());
    // The brainstem vertex (-1, 1.05, -2) lies in voxel (0, 5, 0).
    EXPECT_EQ(Listed(g, Cell(0, 5, 0)), (std::vector<u32>{7}));

    // Every valid triangle once per distinct voxel of its vertices, nothing else.
    std::map<u32, u32> listings;
    u32 pairs = 0;
    u32 expectedStart = 0;
    for (u32 c = 0; c < g.voxelTotal; ++c) {
        const SVoxelCell& cell = g.voxelCellRecords[c];
        if (!cell.count) continue;
        EXPECT_EQ(cell.start, expectedStart) << c;  // prefix sums in cell order
        expectedStart += cell.count;
        for (u32 t : Listed(g, c)) ++listings[t];
        pairs += cell.count;
    }
    EXPECT_EQ((std::map<u32, u32>(listings)),
              (std::map<u32, u32>{{0, 1}, {1, 3}, {2, 2}, {3, 3}, {5, 3}, {6, 3}, {7, 3}}));
    EXPECT_EQ(g.voxelTriangleCount, pairs);
    EXPECT_EQ(block->claimedMemory - claimedBefore, u64(pairs) * 4);

    // Voxel boxes of the thalami and the brainstem.
    EXPECT_EQ((std::vector<u32>(model->Surface(2).voxelBoxMin, model->Surface(2).voxelBoxMin + 3)),
              (std::vector<u32>{40, 40, 40}));
    EXPECT_EQ((std::vector<u32>(model->Surface(2).voxelBoxMax, model->Surface(2).voxelBoxMax + 3)),
              (std::vector<u32>{42, 42, 41}));
    EXPECT_EQ((std::vector<u32>(model->Surface(4).voxelBoxMin, model->Surface(4).voxelBoxMin + 3)),
              (std::vector<u32>{0, 5, 0}));

    // A second call reports completion and leaves the grid as it was.
    const u32* list = g.voxelTriangles;
    log.clear();
    ASSERT_TRUE(model->VoxelizeBrain());
    EXPECT_TRUE(Logged("Brain geometry voxelization complete.")) << log;
    EXPECT_FALSE(Logged("Voxelizing brain 3D data")) << log;
    EXPECT_EQ(g.voxelTriangles, list);
    EXPECT_EQ(g.voxelTriangleCount, pairs);

    // Clearing the model takes its arrays back from the block's grid.
    model->Clear();
    EXPECT_EQ(g.voxelCellRecords, nullptr);
    EXPECT_EQ(g.voxelTriangles, nullptr);
    EXPECT_EQ(g.voxelTriangleCount, 0u);
}

TEST_F(SpatialTest, VoxelisationNeedsTheJoinedGeometry) {
    SHandSurface s[5];
    s[0].Triangle({1, 1, 1}, {2, 1, 1}, {1, 2, 1});
    BuildHandModel(*model, s, block.get());
    EXPECT_FALSE(model->VoxelizeBrain());
    EXPECT_TRUE(Logged("cannot be voxelized")) << log;
    EXPECT_FALSE(model->voxelised);
}

// ---- The area-weighted draw --------------------------------------------------------------

class SamplerTest : public SpatialTest {
protected:
    /// Left cortex: triangle 0 of area 1, triangle 1 of area 2 (invalid), triangle 2 of area 3.
    void BuildOneToThree() {
        SHandSurface s[5];
        s[0].Triangle({0, 0, 0}, {1, 0, 0}, {0, 2, 0});
        s[0].Triangle({0, 0, 2}, {2, 0, 2}, {0, 2, 2});
        s[0].Triangle({0, 0, 1}, {2, 0, 1}, {0, 3, 1});
        Build(s, false);
        model->validFlags[1] = 0;
        model->leftValidFlags[1] = 0;
        model->BuildCorticalAreaTable();
    }
    /// A state whose next draw is `value` (no stream advance on draws 1 to 3 of 4).
    static SMwcRandomState StateDrawing(u32 value) {
        SMwcRandomState s = {};
        const u32 init[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        InitializeMwcRandomState(&s, init);
        s.counter = 1;
        s.output[1] = value;
        return s;
    }
};

TEST_F(SamplerTest, AreaTableTilesTheValidCortex) {
    BuildOneToThree();
    EXPECT_FLOAT_EQ(model->totalArea, 4.0f);
    EXPECT_FLOAT_EQ(model->bucketWidth, 4.0f / 65536.0f);
    const STriangleArea* a = model->triangleAreas;
    EXPECT_EQ(a[0].area, 1.0f);
    EXPECT_EQ(a[0].before, 0.0f);
    EXPECT_EQ(a[0].after, 1.0f);
    EXPECT_EQ(a[1].area, 0.0f);  // invalid: zeros
    EXPECT_EQ(a[1].after, 0.0f);
    EXPECT_EQ(a[2].before, 1.0f);
    EXPECT_EQ(a[2].after, 4.0f);
    const SAreaBucket* b = model->areaBuckets;
    EXPECT_EQ(b[0].firstTriangle, 0u);
    EXPECT_EQ(b[0].lastTriangle, 0u);
    EXPECT_EQ(b[16384].firstTriangle, 2u);
    EXPECT_EQ(b[16384].minBefore, 1.0f);
    EXPECT_EQ(b[1].firstTriangle, 0xFFFFFFFFu);  // empty
    EXPECT_EQ(b[1].minBefore, 1e21f);
    EXPECT_EQ(b[1].maxBefore, 0.0f);
    EXPECT_FLOAT_EQ(b[3].low, 3 * model->bucketWidth);
    EXPECT_FLOAT_EQ(b[3].high, 4 * model->bucketWidth);
}

TEST_F(SamplerTest, DrawsFollowTriangleAreas) {
    BuildOneToThree();
    SMwcRandomState state;
    const u32 init[8] = {0x12345678, 0x9abcdef0, 0x0badf00d, 0xdeadbeef, 0x13572468, 0x24681357, 0xcafef00d, 0x31415926};
    InitializeMwcRandomState(&state, init);
    const u32 draws = 1000000;
    u64 counts[3] = {0, 0, 0};
    for (u32 i = 0; i < draws; ++i) {
        const u32 t = model->GenerateRandomCorticalTriIdx(&state);
        ASSERT_LT(t, 3u);
        ++counts[t];
    }
    EXPECT_EQ(counts[1], 0u);  // the invalid triangle is never drawn
    // Chi-square with one degree of freedom against 1:3; 10.83 is the 0.1 % point.
    const double e0 = draws * 0.25, e2 = draws * 0.75;
    const double chi2 = (counts[0] - e0) * (counts[0] - e0) / e0 + (counts[2] - e2) * (counts[2] - e2) / e2;
    EXPECT_LT(chi2, 10.83) << counts[0] << " : " << counts[2];
    EXPECT_EQ(state.counter, draws);
}

TEST_F(SamplerTest, DrawRuleAdvancesTheStreamsEveryFourthDraw) {
    BuildOneToThree();
    SMwcRandomState s;
    const u32 init[8] = {1, 2, 0x10000, 3, 0xFFFFFFFF, 0xFFFFFFFF, 0x12345678, 0x9ABCDEF0};
    InitializeMwcRandomState(&s, init);
    model->GenerateRandomCorticalTriIdx(&s);
    EXPECT_EQ(s.z[0], 18000u);
    EXPECT_EQ(s.w[0], 61806u);
    EXPECT_EQ(s.output[0], (18000u << 16) + 61806u);
    EXPECT_EQ(s.z[1], 1u);  // 18000 * 0 + 1
    EXPECT_EQ(s.z[2], 18000u * 0xFFFFu + 0xFFFFu);
    const u32 z3 = s.z[3];
    for (int i = 0; i < 3; ++i) model->GenerateRandomCorticalTriIdx(&s);
    EXPECT_EQ(s.z[3], z3);  // draws 2 to 4 use the outputs of the first advance
    model->GenerateRandomCorticalTriIdx(&s);
    EXPECT_NE(s.z[3], z3);
    EXPECT_EQ(s.counter, 5u);
}

TEST_F(SamplerTest, EdgesOfTheRange) {
    BuildOneToThree();
    struct Case {
        const char* name;
        u32 value;
        u32 triangle;
    } cases[] = {
        {"b = 0", 0u, 0},
        {"b = A: the last valid triangle", 0xFFFFFFFFu, 2},
        {"b just past the boundary", 1073742848u, 2},
        {"b in a later empty bin of a large triangle", 3221225471u, 2},
    };
    for (const Case& c : cases) {
        SMwcRandomState s = StateDrawing(c.value);
        EXPECT_EQ(model->GenerateRandomCorticalTriIdx(&s), c.triangle) << c.name;
    }
    EXPECT_EQ(model->FindAreaBucket(0.0f), 0u);
    EXPECT_LE(model->FindAreaBucket(1.0f), 16385u);
}

TEST_F(SamplerTest, BoundaryBetweenNeighbouringTrianglesGoesToTheEarlier) {
    // Areas 1, 1 and 65534: bucket width 1, the first two triangles in buckets 0 and 1.
    SHandSurface s[5];
    s[0].Triangle({0, 0, 0}, {1, 0, 0}, {0, 2, 0});
    s[1].Triangle({0, 0, 1}, {1, 0, 1}, {0, 2, 1});
    s[1].Triangle({0, 0, 2}, {2, 0, 2}, {0, 65534, 2});
    Build(s, false);
    model->BuildCorticalAreaTable();
    ASSERT_EQ(model->totalArea, 65536.0f);
    ASSERT_EQ(model->bucketWidth, 1.0f);
    struct Case {
        u32 value;
        u32 triangle;
    } cases[] = {{65536u, 0}, {131072u, 1}, {0xFFFFFFFFu, 2}, {200000u, 2}, {40000u, 0}, {100000u, 1}};
    for (const Case& c : cases) {
        SMwcRandomState st = StateDrawing(c.value);
        EXPECT_EQ(model->GenerateRandomCorticalTriIdx(&st), c.triangle) << c.value;
    }
}

TEST_F(SamplerTest, LastTriangleTooSmallForTheRunningSumStaysInTheTable) {
    // An area of 1 after one of 1e8 leaves the float running sum where it was: the last start
    // equals the total, and start / width rounds to 65536, one past the last bucket.
    SHandSurface s[5];
    s[0].Triangle({0, 0, 0}, {10000, 0, 0}, {0, 20000, 0});
    s[0].Triangle({0, 0, 1}, {1, 0, 1}, {0, 2, 1});
    Build(s, false);
    model->BuildCorticalAreaTable();
    ASSERT_EQ(model->triangleAreas[1].before, model->totalArea);
    EXPECT_EQ(model->areaBuckets[kAreaBucketCount - 1].lastTriangle, 1u);
    SMwcRandomState st = StateDrawing(0xFFFFFFFFu);
    EXPECT_EQ(model->GenerateRandomCorticalTriIdx(&st), 0u);
}

TEST_F(SamplerTest, CortexWithoutValidTrianglesHasNoArea) {
    BuildOneToThree();
    for (u32 t = 0; t < 3; ++t) model->validFlags[t] = 0;
    log.clear();
    model->BuildCorticalAreaTable();
    EXPECT_EQ(model->totalArea, 0.0f);
    for (u32 k = 0; k < kAreaBucketCount; ++k) ASSERT_EQ(model->areaBuckets[k].firstTriangle, 0xFFFFFFFFu) << k;
    EXPECT_TRUE(Logged("no valid triangle")) << log;
    SMwcRandomState s = StateDrawing(12345);
    EXPECT_EQ(model->GenerateRandomCorticalTriIdx(&s), 0xFFFFFFFFu);
}

// ---- Bounding spheres --------------------------------------------------------------------

bool Contains(const SBoundingSphere& s, const SVertex4& p) {
    const f32 d[3] = {p.x - s.centre[0], p.y - s.centre[1], p.z - s.centre[2]};
    return s.radiusSquared >= d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

TEST(BoundingSphere, HoldsEveryPoint) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
    for (int cloud = 0; cloud < 20; ++cloud) {
        const f32 axes[3] = {1.0f + cloud * 0.3f, 0.5f + (cloud % 3), 0.2f + 0.1f * cloud};
        const f32 centre[3] = {16.0f + cloud, 10.0f, -3.0f};
        std::vector<SVertex4> points;
        for (int i = 0; i < 500 + 37 * cloud; ++i)
            points.push_back({centre[0] + axes[0] * unit(rng), centre[1] + axes[1] * unit(rng),
                              centre[2] + axes[2] * unit(rng), 99.0f});
        const SBoundingSphere s = ComputeRitterEigenSphere(points.data(), u32(points.size()));
        for (const SVertex4& p : points) ASSERT_TRUE(Contains(s, p)) << cloud;
        // Not much larger than needed: within 20 % of the box's half diagonal.
        const f32 half = std::sqrt(axes[0] * axes[0] + axes[1] * axes[1] + axes[2] * axes[2]);
        EXPECT_LT(s.radius, 1.2f * half) << cloud;
        EXPECT_FLOAT_EQ(s.radiusSquared, s.radius * s.radius);
    }
}

TEST(BoundingSphere, SmallSets) {
    const SVertex4 one = {3, 4, 5, 0};
    SBoundingSphere s = ComputeRitterEigenSphere(&one, 1);
    EXPECT_EQ(s.centre[0], 3.0f);
    EXPECT_EQ(s.centre[1], 4.0f);
    EXPECT_EQ(s.centre[2], 5.0f);
    EXPECT_EQ(s.radius, 0.0f);
    EXPECT_EQ(s.radiusSquared, 0.0f);
    // Points on a line: the diameter is the segment between the two ends.
    const SVertex4 line[4] = {{0, 0, 0, 0}, {1, 0, 0, 0}, {4, 0, 0, 0}, {2, 0, 0, 0}};
    s = ComputeRitterEigenSphere(line, 4);
    EXPECT_FLOAT_EQ(s.centre[0], 2.0f);
    EXPECT_FLOAT_EQ(s.radius, 2.0f);
    s = ComputeRitterEigenSphere(nullptr, 0);
    EXPECT_EQ(s.radius, 0.0f);
}

// ---- Segment tests -----------------------------------------------------------------------

TEST(SegmentTriangle, Cases) {
    // The triangle (0,0,0), (1,0,0), (0,1,0) in the z = 0 plane, in both windings.
    const STriangleEdgeRecord up = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
    const STriangleEdgeRecord down = {{0, 0, 0, 0}, {0, 1, 0, 0}, {1, 0, 0, 0}};
    struct Case {
        const char* name;
        const STriangleEdgeRecord* r;
        f32 p0[3], p1[3];
        bool hit;
        f32 u, v;
    } cases[] = {
        {"straight through", &up, {0.2f, 0.3f, 1}, {0.2f, 0.3f, -1}, true, 0.2f, 0.3f},
        {"straight through, other winding", &down, {0.2f, 0.3f, 1}, {0.2f, 0.3f, -1}, true, 0.3f, 0.2f},
        {"from below", &up, {0.2f, 0.3f, -1}, {0.2f, 0.3f, 1}, true, 0.2f, 0.3f},
        {"ends on the triangle (t = 1)", &up, {0.2f, 0.3f, 1}, {0.2f, 0.3f, 0}, true, 0.2f, 0.3f},
        {"starts on the triangle (t = 0)", &up, {0.2f, 0.3f, 0}, {0.2f, 0.3f, -1}, false, 0, 0},
        {"stops short (t > 1)", &up, {0.2f, 0.3f, 1}, {0.2f, 0.3f, 0.5f}, false, 0, 0},
        {"parallel above", &up, {0.2f, 0.3f, 0.5f}, {0.6f, 0.3f, 0.5f}, false, 0, 0},
        {"parallel inside the plane", &up, {-1, 0.2f, 0}, {2, 0.2f, 0}, false, 0, 0},
        {"zero length on the triangle", &up, {0.2f, 0.3f, 0}, {0.2f, 0.3f, 0}, false, 0, 0},
        {"zero length off the triangle", &up, {0.2f, 0.3f, 1}, {0.2f, 0.3f, 1}, false, 0, 0},
        {"beside the triangle", &up, {0.8f, 0.8f, 1}, {0.8f, 0.8f, -1}, false, 0, 0},
        {"outside on the negative side", &up, {-0.1f, 0.5f, 1}, {-0.1f, 0.5f, -1}, false, 0, 0},
        {"slanted", &up, {0, 0, 1}, {0.5f, 0.5f, -1}, true, 0.25f, 0.25f},
    };
    for (const Case& c : cases) {
        f32 u = -1, v = -1;
        EXPECT_EQ(SegmentHitsTriangle(*c.r, c.p0, c.p1, &u, &v), c.hit) << c.name;
        if (c.hit) {
            EXPECT_NEAR(u, c.u, 1e-6f) << c.name;
            EXPECT_NEAR(v, c.v, 1e-6f) << c.name;
        }
    }
}

TEST(SegmentVoxel, SeparatingAxes) {
    const f32 lo[3] = {1.0f, 1.0f, 1.0f};
    const f32 edge = 0.2f;
    struct Case {
        const char* name;
        f32 p0[3], p1[3];
        bool overlap;
    } cases[] = {
        {"inside", {1.05f, 1.05f, 1.05f}, {1.15f, 1.15f, 1.15f}, true},
        {"through", {0.0f, 1.1f, 1.1f}, {2.0f, 1.1f, 1.1f}, true},
        {"beside on x", {1.3f, 1.1f, 0.0f}, {1.3f, 1.1f, 2.0f}, false},
        {"ends before", {0.0f, 1.1f, 1.1f}, {0.9f, 1.1f, 1.1f}, false},
        {"ends inside", {0.0f, 1.1f, 1.1f}, {1.05f, 1.1f, 1.1f}, true},
        // Passes the corner diagonally: no axis of the box separates it, a cross axis does.
        {"past the corner", {1.0f, 1.45f, 1.1f}, {1.45f, 1.0f, 1.1f}, false},
        {"cuts the corner", {1.0f, 1.25f, 1.1f}, {1.25f, 1.0f, 1.1f}, true},
        {"a point inside", {1.1f, 1.1f, 1.1f}, {1.1f, 1.1f, 1.1f}, true},
        {"a point outside", {1.5f, 1.1f, 1.1f}, {1.5f, 1.1f, 1.1f}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(SegmentOverlapsVoxel(lo, edge, c.p0, c.p1), c.overlap) << c.name;
}

// ---- Tract tests on plates ---------------------------------------------------------------

/// Plates of two triangles, each inside one voxel column: left cortex at (3.1, 3.1, 20.1), right
/// cortex at (6.1, 3.1, 20.1), three left thalamus plates at (3.1, 8.1) at z 10.11, 10.51,
/// 10.91, a right thalamus plate at (8.1, 8.1, 10.11) and a brainstem plate at (12.1, 3.1, 5.11).
class TractTest : public SpatialTest {
protected:
    void SetUp() override {
        SpatialTest::SetUp();
        SHandSurface s[5];
        s[0].Plate(3.02f, 3.18f, 3.02f, 3.18f, 20.1f);
        s[1].Plate(6.02f, 6.18f, 3.02f, 3.18f, 20.1f);
        for (f32 z : {10.11f, 10.51f, 10.91f}) s[2].Plate(3.02f, 3.18f, 8.02f, 8.18f, z);
        s[3].Plate(8.02f, 8.18f, 8.02f, 8.18f, 10.11f);
        s[4].Plate(12.02f, 12.18f, 3.02f, 3.18f, 5.11f);
        Build(s);
        leftThalamus = model->firstTriangle[StructureLeftThalamus];
    }
    /// A tract through the points (x, y, z_i).
    static std::vector<f32> Vertical(f32 x, f32 y, std::initializer_list<f32> zs) {
        std::vector<f32> p;
        for (f32 z : zs) p.insert(p.end(), {x, y, z});
        return p;
    }
    u32 leftThalamus = 0;
};

TEST_F(TractTest, OnePointTouchesAndCrossesNothing) {
    const f32 p[3] = {3.12f, 8.06f, 10.11f};
    const u32 box[3] = {0, 0, 0}, boxMax[3] = {159, 159, 159};
    u8 side = 9;
    u32 tris[2], segs[2];
    f32 uv[4];
    EXPECT_FALSE(model->TractTouchesVoxelBox(p, 1, box, boxMax));
    EXPECT_FALSE(model->TractCrossesStructure(p, 1, 0, model->totalTriangleCount));
    EXPECT_FALSE(model->FindTractCorticalSide(p, 1, &side));
    EXPECT_FALSE(model->FindTractStructureCrossings(p, 1, 2, tris, segs, uv));
    EXPECT_EQ(tris[0], 0xFFFFFFFFu);
    EXPECT_EQ(tris[1], 0xFFFFFFFFu);
    EXPECT_FALSE(model->FindTractThalamicEnd(p, 1, &side, tris, segs, uv));
}

TEST_F(TractTest, CrossingsOfAThalamus) {
    u32 tris[2], segs[2];
    f32 uv[4];
    // Three segments, one plate each: the first two are reported.
    std::vector<f32> t = Vertical(3.12f, 8.06f, {9.9f, 10.3f, 10.7f, 11.1f});
    ASSERT_TRUE(model->FindTractStructureCrossings(t.data(), 4, 2, tris, segs, uv));
    EXPECT_EQ(tris[0], leftThalamus + 0);
    EXPECT_EQ(tris[1], leftThalamus + 2);
    EXPECT_EQ(segs[0], 0u);
    EXPECT_EQ(segs[1], 1u);
    // (3.12, 8.06) in the plate's first triangle (x0,y0), (x1,y0), (x1,y1): u = 0.375, v = 0.25.
    EXPECT_NEAR(uv[0], 0.375f, 1e-4f);
    EXPECT_NEAR(uv[1], 0.25f, 1e-4f);
    // One segment through all three plates is one crossing: the first in the voxel walk.
    t = Vertical(3.12f, 8.06f, {9.9f, 11.1f});
    ASSERT_TRUE(model->FindTractStructureCrossings(t.data(), 2, 2, tris, segs, uv));
    EXPECT_EQ(tris[0], leftThalamus + 0);
    EXPECT_EQ(tris[1], 0xFFFFFFFFu);
    EXPECT_EQ(segs[0], 0u);
    // The other thalamus is not crossed; the thalamic end is on the left.
    EXPECT_FALSE(model->FindTractStructureCrossings(t.data(), 2, 3, tris, segs, uv));
    u8 side = 9;
    ASSERT_TRUE(model->FindTractThalamicEnd(t.data(), 2, &side, tris, segs, uv));
    EXPECT_EQ(side, 0);
    t = Vertical(8.12f, 8.06f, {9.9f, 11.0f});
    ASSERT_TRUE(model->FindTractThalamicEnd(t.data(), 2, &side, tris, segs, uv));
    EXPECT_EQ(side, 1);
    EXPECT_EQ(tris[0], model->firstTriangle[StructureRightThalamus]);
    // Only structures 2 to 4 have crossings.
    EXPECT_FALSE(model->FindTractStructureCrossings(t.data(), 2, 1, tris, segs, uv));
}

TEST_F(TractTest, SegmentNumbersBeyond255) {
    // 401 points 0.02 apart from z = 4: the plates at 10.11 and 10.51 lie in segments 305 and 325,
    // which an 8-bit segment number would report as 49 and 69.
    std::vector<f32> t;
    for (int i = 0; i <= 400; ++i) t.insert(t.end(), {3.12f, 8.06f, f32(4.0 + 0.02 * i)});
    u32 tris[2], segs[2];
    f32 uv[4];
    ASSERT_TRUE(model->FindTractStructureCrossings(t.data(), 401, 2, tris, segs, uv));
    EXPECT_EQ(segs[0], 305u);
    EXPECT_EQ(segs[1], 325u);
    EXPECT_EQ(tris[1], leftThalamus + 2);
}

TEST_F(TractTest, CorticalSide) {
    u8 side = 9;
    std::vector<f32> right = Vertical(6.12f, 3.06f, {19.0f, 21.0f});
    ASSERT_TRUE(model->FindTractCorticalSide(right.data(), 2, &side));
    EXPECT_EQ(side, 1);
    // Through both hemispheres: left wins.
    const std::vector<f32> both = {6.12f, 3.06f, 19.0f, 6.12f, 3.06f, 21.0f, 3.12f, 3.06f, 21.0f, 3.12f, 3.06f, 19.0f};
    ASSERT_TRUE(model->FindTractCorticalSide(both.data(), 4, &side));
    EXPECT_EQ(side, 0);
    const std::vector<f32> none = Vertical(4.5f, 3.06f, {19.0f, 21.0f});
    side = 9;
    EXPECT_FALSE(model->FindTractCorticalSide(none.data(), 2, &side));
    EXPECT_EQ(side, 9);
    // The same range query directly: the brainstem plate.
    const std::vector<f32> stem = Vertical(12.12f, 3.06f, {4.0f, 6.0f});
    const SBrainStructure& b = model->Surface(StructureBrainstem);
    EXPECT_TRUE(model->TractCrossesStructure(stem.data(), 2, b.firstTriangle, b.endTriangle));
    EXPECT_FALSE(model->TractCrossesStructure(stem.data(), 2, 0, b.firstTriangle));
}

TEST_F(TractTest, TouchesVoxelBox) {
    const SBrainStructure& lt = model->Surface(StructureLeftThalamus);
    EXPECT_EQ((std::vector<u32>(lt.voxelBoxMin, lt.voxelBoxMin + 3)), (std::vector<u32>{15, 40, 50}));
    EXPECT_EQ((std::vector<u32>(lt.voxelBoxMax, lt.voxelBoxMax + 3)), (std::vector<u32>{15, 40, 54}));
    // Its voxel range overlaps the box although the segment does not meet a plate.
    std::vector<f32> near = {2.0f, 8.1f, 10.3f, 3.1f, 8.1f, 10.3f};
    EXPECT_TRUE(model->TractTouchesVoxelBox(near.data(), 2, lt.voxelBoxMin, lt.voxelBoxMax));
    std::vector<f32> far = {2.0f, 8.1f, 12.0f, 5.0f, 8.1f, 12.0f, 5.0f, 9.0f, 12.0f};
    EXPECT_FALSE(model->TractTouchesVoxelBox(far.data(), 3, lt.voxelBoxMin, lt.voxelBoxMax));
}

TEST_F(TractTest, SegmentHitsStructureOfTheGlobalModel) {
    // The grid query reads the one global model: build the plates into it.
    SHandSurface s[5];
    s[0].Plate(3.02f, 3.18f, 3.02f, 3.18f, 20.1f);
    s[1].Plate(6.02f, 6.18f, 3.02f, 3.18f, 20.1f);
    s[2].Plate(3.02f, 3.18f, 8.02f, 8.18f, 10.11f);
    s[3].Plate(8.02f, 8.18f, 8.02f, 8.18f, 10.11f);
    s[4].Plate(12.02f, 12.18f, 3.02f, 3.18f, 5.11f);
    auto globalBlock = MakeTestBlock();
    BuildHandModel(theBrainModel, s, globalBlock.get());
    STestGeometry joined;
    joined.Join(theBrainModel, 2);
    ASSERT_TRUE(theBrainModel.VoxelizeBrain());
    const SBrainVoxelGrid& g = globalBlock->brainVoxelGrid;
    const auto hits = [&](f32 x, f32 y, f32 z0, f32 z1, u8 group, u8 structure, u8 node) {
        const f32 a[4] = {x, y, z0, 0}, b[4] = {x, y, z1, 0};
        u32 lo[3], hi[3];
        SegmentVoxelRange(g, a, b, lo, hi);
        return g.SegmentHitsStructure(lo, hi, a, b, group, structure, node);
    };
    EXPECT_TRUE(hits(3.12f, 8.06f, 10.0f, 10.2f, GroupThalamus, 0, 0));   // structure 0, group 1: both thalami
    EXPECT_TRUE(hits(8.12f, 8.06f, 10.0f, 10.2f, GroupThalamus, 0, 1));
    EXPECT_TRUE(hits(8.12f, 8.06f, 10.0f, 10.2f, 0, 3, 0));               // the right thalamus alone
    EXPECT_FALSE(hits(8.12f, 8.06f, 10.0f, 10.2f, 0, 2, 0));              // not the left one
    EXPECT_TRUE(hits(6.12f, 3.06f, 20.0f, 20.2f, 0, 1, 0));               // right pial
    EXPECT_TRUE(hits(3.12f, 3.06f, 20.0f, 20.2f, GroupCortex, 0, 0));     // left pial through the cortex group
    EXPECT_TRUE(hits(12.12f, 3.06f, 5.0f, 5.2f, 0, 4, 0));                // brainstem
    EXPECT_FALSE(hits(3.12f, 8.06f, 10.2f, 10.4f, GroupThalamus, 0, 0));  // ends short of the plate
    // A box the segment lies entirely outside of: nothing is tested.
    const f32 a[4] = {3.12f, 8.06f, 10.0f, 0}, b[4] = {3.12f, 8.06f, 10.2f, 0};
    const u32 boxMin[3] = {100, 100, 100}, boxMax[3] = {101, 101, 101};
    EXPECT_FALSE(g.SegmentHitsStructure(boxMin, boxMax, a, b, GroupThalamus, 0, 0));
    // A box reaching past the grid is cut to it.
    const u32 wideMin[3] = {0, 0, 0}, wideMax[3] = {255, 255, 255}, outsideMin[3] = {200, 0, 0};
    EXPECT_TRUE(g.SegmentHitsStructure(wideMin, wideMax, a, b, GroupThalamus, 0, 0));
    EXPECT_FALSE(g.SegmentHitsStructure(outsideMin, wideMax, a, b, GroupThalamus, 0, 0));
    theBrainModel.Clear();
}

// ---- Layer bounds ------------------------------------------------------------------------

TEST(LayerBounds, RunFromTheTopOfLayerOneDown) {
    SAnatomyParams anatomy{};
    anatomy.layerCount = 6;
    SLayerThicknessMap uniform{}, thin{};
    for (f32& h : uniform.heights) h = 1.0f / 6.0f;
    const f32 heights[6] = {0.1f, 0.25f, 0.15f, 0.2f, 0.2f, 0.1f};
    memcpy(thin.heights, heights, sizeof heights);
    thin.regionId = 21;
    anatomy.layerMaps = {uniform, thin};
    CBrainModel model;
    model.anatomy = &anatomy;
    model.ComputeLayerBoundaries();
    for (const SLayerThicknessMap& m : anatomy.layerMaps) {
        EXPECT_EQ(m.layerBounds[0][0], 1.0f);
        for (u32 j = 0; j < 6; ++j) {
            EXPECT_FLOAT_EQ(m.layerBounds[j][0] - m.layerBounds[j][1], m.heights[j]) << j;
            if (j) {
                EXPECT_EQ(m.layerBounds[j][0], m.layerBounds[j - 1][1]) << j;
            }
        }
        EXPECT_NEAR(m.layerBounds[5][1], 0.0f, 1e-6f);
    }
    EXPECT_FLOAT_EQ(anatomy.layerMaps[1].layerBounds[1][0], 0.9f);
    EXPECT_FLOAT_EQ(anatomy.layerMaps[1].layerBounds[1][1], 0.65f);
    // A layer count beyond the six layers of a map touches only those six.
    anatomy.layerCount = 200;
    anatomy.layerMaps[0].regionId = 0x5A5A;
    model.ComputeLayerBoundaries();
    EXPECT_EQ(anatomy.layerMaps[0].regionId, 0x5A5A);
    model.anatomy = nullptr;
    model.ComputeLayerBoundaries();  // no anatomy block: nothing to do
}

}  // namespace

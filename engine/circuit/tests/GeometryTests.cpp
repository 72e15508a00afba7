// The joined geometry, the segment and surface tests, the surface measurement, the triangle
// clustering, the sort keys and the grid sizes, on hand-made geometry.
#include "testsupport/circuit/CircuitWorld.h"
#include "HandCortex.h"
#include "LogCapture.h"
#include "circuit/NeuronSort.h"
#include "circuit/NeuronVoxelGrid.h"
#include "circuit/TriangleClusters.h"
#include "circuit/brainMesh.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <numeric>
#include <set>
#include <tuple>
#include <vector>

namespace {

class GeometryTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // These surfaces replace the process's brain model: the shared world's goes first (a
        // later case makes it again).
        DropSharedWorld();
        net = std::make_unique<STestNetwork>(0);
    }
    void TearDown() override {
        FreeBrainGeometry();
        theBrainModel.Clear();
        LogCaptureTest::TearDown();
    }
    /// The surfaces into the process's brain model, with cortex data, then joined.
    void Build(const SHandSurface (&surfaces)[5], f32 thickness = 2.0f) {
        BuildHandModel(theBrainModel, surfaces, net->block.get());
        AddCortexData(theBrainModel, thickness, 1, &anatomy.params);
        TransformBrainGeometry(net->block.get());
    }
    std::unique_ptr<STestNetwork> net;
    STestAnatomy anatomy;
};

// ---- Joining -------------------------------------------------------------------------------

TEST_F(GeometryTest, JoinedInGlobalOrderWithOneCopyPerNode) {
    SHandSurface s[5];
    s[0].Triangle({1, 2, 3}, {4, 2, 3}, {1, 6, 3});
    s[1].Triangle({9, 9, 9}, {10, 9, 9}, {9, 10, 9});
    s[4].Plate(5, 6, 5, 6, 2);
    net->block->nodeCount = 2;
    net->Resize(3);
    net->block->nodeCount = 2;
    Build(s);
    const SCircuitGeometry& g = BrainGeometry;
    EXPECT_TRUE(Logged("Transforming brain geometry data...")) << log;
    EXPECT_TRUE(Logged("Vertices: 12, tris: 4")) << log;
    EXPECT_EQ(g.TriangleCount, 4u);
    EXPECT_EQ(g.CorticalTriangleCount, 2u);
    EXPECT_EQ(g.ThalamicTriangleCount, 0u);
    EXPECT_EQ(g.BrainstemTriangleCount, 2u);
    EXPECT_EQ(g.BrainstemVertexCount, 6u);
    // Left pial, right pial, then the brainstem (its second triangle is corners n, n+2, n+3).
    EXPECT_EQ(g.Positions[3].x, 9.0f);
    EXPECT_EQ(g.Positions[3 * 3 + 2].y, 6.0f);
    const STriangleFrame& f = g.NodeTriangles[0][0];
    EXPECT_EQ(f.origin.x, 1.0f);
    EXPECT_EQ(f.edge1.x, 3.0f);
    EXPECT_EQ(f.edge2.y, 4.0f);
    ASSERT_NE(g.NodeTriangles[1], nullptr);
    EXPECT_NE(g.NodeTriangles[1], g.NodeTriangles[0]);
    EXPECT_EQ(memcmp(g.NodeTriangles[0], g.NodeTriangles[1], 4 * sizeof(STriangleFrame)), 0);
    EXPECT_EQ(memcmp(g.NodeInnerTriangles[0], g.NodeInnerTriangles[1], 2 * sizeof(STriangleFrame)), 0);
    EXPECT_EQ(g.NodeTriangles[2], nullptr);
    // The brain model reads the same triangles.
    EXPECT_EQ(theBrainModel.geometry, &theBrainGeometry);
    EXPECT_EQ(theBrainGeometry.edgeTables[1], g.NodeTriangles[1]);
    EXPECT_EQ(theBrainGeometry.triangleVertices, g.Positions);
    // Normals, centroids and the geometry's box in the block.
    EXPECT_FLOAT_EQ(g.FaceNormals[0].z, 1.0f);
    EXPECT_FLOAT_EQ(g.Centroids[0].x, 2.0f);
    EXPECT_FLOAT_EQ(g.Centroids[0].y, 10.0f / 3.0f);
    EXPECT_EQ(net->block->geometryMin[0], 1.0f);
    EXPECT_EQ(net->block->geometryMax[1], 10.0f);
    EXPECT_EQ(net->block->geometryExtent[2], 7.0f);
    // One zeroed element per neuron in every placement array.
    EXPECT_EQ(g.NeuronCount, 3u);
    EXPECT_EQ(g.AxonTargetPlacement[8].BaryW, 0.0f);
    EXPECT_EQ(g.NeuronGroup[2], 0);
}

TEST_F(GeometryTest, InnerCortexAndBarycentricTerms) {
    SHandSurface s[5];
    s[0].Triangle({0, 0, 10}, {4, 0, 10}, {0, 4, 10});   // valid, normal +z
    s[0].Triangle({0, 0, 12}, {4, 0, 12}, {0, 4, 12});   // made invalid
    s[0].Triangle({5, 5, 5}, {6, 6, 6}, {7, 7, 7});      // degenerate
    s[2].Triangle({1, 1, 1}, {2, 1, 1}, {1, 2, 1});      // thalamus
    BuildHandModel(theBrainModel, s, net->block.get());
    AddCortexData(theBrainModel, 2.0f, 1, &anatomy.params);
    theBrainModel.validFlags[1] = 0;
    theBrainModel.leftThickness[0] = 1.0f;  // the corners keep their own thickness
    theBrainModel.maxThickness[0] = 3.0f;   // the inner copy takes the maximum
    TransformBrainGeometry(net->block.get());
    const SCircuitGeometry& g = BrainGeometry;

    EXPECT_FLOAT_EQ(g.InnerPositions[0].z, 9.0f);
    EXPECT_FLOAT_EQ(g.InnerPositions[1].z, 8.0f);
    const STriangleFrame& inner = g.NodeInnerTriangles[0][0];
    EXPECT_FLOAT_EQ(inner.origin.z, 7.0f);
    EXPECT_FLOAT_EQ(inner.edge1.x, 4.0f);
    EXPECT_FLOAT_EQ(inner.edge1.z, 0.0f);
    EXPECT_FLOAT_EQ(g.InnerCentroids[0].z, 7.0f);
    const STriangleBary& b = g.InnerBary[0];
    EXPECT_FLOAT_EQ(b.Dot11, 16.0f + 1.0f);
    EXPECT_FLOAT_EQ(b.Dot12, 1.0f);
    EXPECT_FLOAT_EQ(b.InvDenominator, 1.0f / (b.Dot11 * b.Dot22 - b.Dot12 * b.Dot12));

    // An invalid cortical triangle has no bottom: all zero, and an infinite denominator.
    const STriangleFrame zero = {};
    EXPECT_EQ(memcmp(&g.NodeInnerTriangles[0][1], &zero, sizeof zero), 0);
    EXPECT_EQ(g.InnerPositions[3].z, 0.0f);
    EXPECT_EQ(g.InnerCentroids[1].z, 0.0f);
    EXPECT_EQ(g.InnerBary[1].Dot11, 0.0f);
    EXPECT_TRUE(std::isinf(g.InnerBary[1].InvDenominator));
    // A degenerate triangle has normal 0, so its inner corners are its corners.
    EXPECT_EQ(g.FaceNormals[2].x, 0.0f);
    EXPECT_EQ(g.FaceNormals[2].z, 0.0f);
    EXPECT_EQ(g.InnerPositions[6].x, 5.0f);
    // Outside the cortex the corners stay and the centroid moves a hair inward.
    EXPECT_EQ(g.InnerPositions[9].z, 1.0f);
    EXPECT_FLOAT_EQ(g.InnerCentroids[3].z, 1.0f - 1e-4f);
}

TEST_F(GeometryTest, EmptySurfaceShiftsTheRangesAndFreeingTwiceIsHarmless) {
    SHandSurface s[5];
    s[0].Triangle({1, 1, 1}, {2, 1, 1}, {1, 2, 1});
    s[3].Triangle({3, 3, 3}, {4, 3, 3}, {3, 4, 3});  // no right pial, no left thalamus
    Build(s);
    EXPECT_EQ(BrainGeometry.TriangleCount, 2u);
    EXPECT_EQ(BrainGeometry.CorticalTriangleCount, 1u);
    EXPECT_EQ(BrainGeometry.ThalamicTriangleCount, 1u);
    EXPECT_EQ(BrainGeometry.Positions[3].x, 3.0f);
    FreeNodeTriangleCopies(net->block.get());
    EXPECT_EQ(BrainGeometry.NodeTriangles[0], nullptr);
    EXPECT_EQ(theBrainGeometry.edgeTables[0], nullptr);
    FreeBrainGeometry();
    FreeBrainGeometry();
    EXPECT_EQ(BrainGeometry.Positions, nullptr);
    EXPECT_EQ(BrainGeometry.TriangleCount, 0u);
    EXPECT_EQ(theBrainModel.geometry, nullptr);
}

TEST_F(GeometryTest, SetupVoxelGridsFollowsTheVolume) {
    net->block->volumeEdge[0] = 40.0f;
    SetupVoxelGrids(net->block.get());
    const SBrainVoxelGrid& g = net->block->brainVoxelGrid;
    EXPECT_EQ(g.voxelCells[0], 160u);
    EXPECT_EQ(g.voxelCells[2], 160u);
    EXPECT_EQ(g.voxelTotal, 4096000u);
    EXPECT_EQ(g.voxelZStride, 25600u);
    EXPECT_EQ(g.voxelYStride, 160u);
    EXPECT_FLOAT_EQ(g.voxelEdge, 0.25f);
    EXPECT_FLOAT_EQ(g.voxelsPerUnit, 4.0f);
}

// ---- Segment tests -------------------------------------------------------------------------

TEST(SegmentHitsTriangle, Cases) {
    // The triangle (0,0,0), (1,0,0), (0,1,0) in the plane z = 0.
    const STriangleFrame t = {{0, 0, 0, 0}, {1, 0, 0, 0}, {0, 1, 0, 0}};
    struct Case {
        const char* what;
        f32 start[3];
        f32 direction[3];
        bool hit;
    } cases[] = {
        {"through the middle, downwards", {0.2f, 0.2f, 1.0f}, {0, 0, -2.0f}, true},
        {"through the middle, upwards", {0.2f, 0.2f, -1.0f}, {0, 0, 2.0f}, true},
        {"ends exactly on it", {0.2f, 0.2f, 1.0f}, {0, 0, -1.0f}, true},
        {"starts exactly on it", {0.2f, 0.2f, 0.0f}, {0, 0, 1.0f}, false},
        {"stops short", {0.2f, 0.2f, 1.0f}, {0, 0, -0.5f}, false},
        {"parallel above", {0.2f, 0.2f, 0.5f}, {0.3f, 0.1f, 0.0f}, false},
        {"parallel inside its plane", {-0.5f, 0.2f, 0.0f}, {1.0f, 0.0f, 0.0f}, false},
        {"zero length on it", {0.2f, 0.2f, 0.0f}, {0, 0, 0}, false},
        {"zero length off it", {0.2f, 0.2f, 0.5f}, {0, 0, 0}, false},
        {"beside the hypotenuse", {0.6f, 0.6f, 1.0f}, {0, 0, -2.0f}, false},
        {"beside edge 1", {0.5f, -0.1f, 1.0f}, {0, 0, -2.0f}, false},
        {"slanted through", {-1.0f, 0.25f, 1.0f}, {2.0f, 0.0f, -2.0f}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(SegmentHitsTriangle(c.start, c.direction, t), c.hit) << c.what;
}

class SegmentClearTest : public GeometryTest {
protected:
    /// A left pial plate at z = 20.15 with its bottom 0.1 below (both inside the grid's z layer
    /// [20, 20.2), where the plate's triangles are listed), and a thalamic plate at z = 10.15;
    /// both of squares 0.1 wide in the middle of the grid's cells (0.2 wide), so that every
    /// triangle lies inside the cell of its corners: the grid then misses no crossing.
    void BuildPlates() {
        SHandSurface s[5];
        for (u32 i = 0; i < 10; ++i)
            for (u32 j = 0; j < 10; ++j) {
                const f32 x = 3.05f + 0.2f * f32(i), y = 3.05f + 0.2f * f32(j);
                s[0].Plate(x, x + 0.1f, y, y + 0.1f, 20.15f);
                s[2].Plate(x, x + 0.1f, y, y + 0.1f, 10.15f);
            }
        Build(s, 0.1f);
        ASSERT_TRUE(theBrainModel.VoxelizeBrain()) << log;
    }
    const SBrainVoxelGrid* Grid() const { return &net->block->brainVoxelGrid; }
};

TEST_F(SegmentClearTest, CortexAndItsBottom) {
    BuildPlates();
    struct Case {
        const char* what;
        f32 a[3], b[3];
        bool clearOfCortex, clearOfSurface;
    } cases[] = {
        {"through the pial plate", {4.1f, 4.1f, 21.0f}, {4.1f, 4.1f, 19.0f}, false, false},
        {"between surface and bottom", {4.1f, 4.1f, 20.12f}, {4.15f, 4.1f, 20.08f}, true, true},
        {"through the bottom only", {4.1f, 4.1f, 20.1f}, {4.1f, 4.1f, 20.01f}, false, true},
        {"through the thalamus", {4.1f, 4.1f, 11.0f}, {4.1f, 4.1f, 9.0f}, false, false},
        {"beside the plates", {8.1f, 8.1f, 22.0f}, {8.1f, 8.1f, 8.0f}, true, true},
        {"ends on the surface", {4.1f, 4.1f, 21.0f}, {4.1f, 4.1f, 20.15f}, false, false},
        {"starts on the surface", {4.1f, 4.1f, 20.15f}, {4.1f, 4.1f, 20.1f}, true, true},
        {"zero length", {4.1f, 4.1f, 20.15f}, {4.1f, 4.1f, 20.15f}, true, true},
        {"long diagonal through both plates", {3.1f, 3.1f, 25.0f}, {4.9f, 4.9f, 5.0f}, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsSegmentClearOfCortex(Grid(), c.a, c.b, 0), c.clearOfCortex) << c.what;
        EXPECT_EQ(IsSegmentClearOfSurface(Grid(), c.a, c.b, 0), c.clearOfSurface) << c.what;
    }
}

TEST_F(SegmentClearTest, EveryTriangleCrossedIsFound) {
    // Against a test of every triangle, for segments all over the plates.
    BuildPlates();
    const SCircuitGeometry& g = BrainGeometry;
    u32 lcgState = 12345;
    const auto next = [&] {
        lcgState = lcgState * 1103515245u + 12345u;
        return f32((lcgState >> 8) & 0xFFFF) / 65536.0f;
    };
    u32 crossings = 0;
    for (int n = 0; n < 4000; ++n) {
        // Steep segments, then long ones in any direction (the walk narrows each layer and row
        // of a long segment's cell box to the cells near the segment).
        const f32 a[3] = {2.5f + 3 * next(), 2.5f + 3 * next(), 8 + 14 * next()};
        const f32 b[3] = {n < 2000 ? a[0] + next() - 0.5f : 1.5f + 5 * next(),
                          n < 2000 ? a[1] + next() - 0.5f : 1.5f + 5 * next(), 8 + 14 * next()};
        const f32 d[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        bool surface = false, cortex = false;
        for (u32 t = 0; t < g.TriangleCount; ++t) {
            const bool hit = SegmentHitsTriangle(a, d, g.NodeTriangles[0][t]);
            surface |= hit;
            cortex |= hit || (t < g.CorticalTriangleCount && SegmentHitsTriangle(a, d, g.NodeInnerTriangles[0][t]));
        }
        crossings += cortex;
        ASSERT_EQ(IsSegmentClearOfSurface(Grid(), a, b, 0), !surface) << n;
        ASSERT_EQ(IsSegmentClearOfCortex(Grid(), a, b, 0), !cortex) << n;
    }
    EXPECT_GT(crossings, 100u);
}

// ---- Surface measurement -------------------------------------------------------------------

TEST_F(GeometryTest, MeasuredSphereMatchesItsArea) {
    // A fine sphere of radius 6 as the left cortex: 4 pi r^2, within 1 %.
    std::vector<std::array<f32, 3>> points;
    std::vector<std::array<u32, 3>> tris;
    Icosphere(5, &points, &tris);
    const f32 r = 6.0f;
    SHandSurface s[5];
    for (const auto& p : points) s[0].vertices.push_back({16 + r * p[0], 16 + r * p[1], 16 + r * p[2]});
    s[0].triangles = tris;
    Build(s, 0.5f);
    f32 area = 0, volume = 0, shares[7] = {};
    MeasureCorticalSurface(net->block.get(), &area, shares, &volume);
    const double expected = 4.0 * M_PI * double(r) * r;
    EXPECT_NEAR(area, expected, 0.01 * expected);
    EXPECT_NEAR(volume, 0.5 * area, 1e-3 * area);
    // The shares split the area by the layers' relative heights.
    const f32 heights[6] = {0.1f, 0.2f, 0.2f, 0.2f, 0.2f, 0.1f};
    f32 sum = 0;
    for (u32 j = 0; j < 6; ++j) {
        EXPECT_NEAR(shares[j], heights[j] * area, 1e-4 * area) << j;
        sum += shares[j];
    }
    EXPECT_EQ(shares[6], 0.0f);
    EXPECT_NEAR(sum, area, 1e-4 * area);
}

TEST_F(GeometryTest, MeasurementSkipsInvalidAndStopsAtUnlabelled) {
    SHandSurface s[5];
    s[0].Triangle({0, 0, 0}, {2, 0, 0}, {0, 2, 0});  // area 2
    s[0].Triangle({0, 0, 1}, {4, 0, 1}, {0, 4, 1});  // area 8, made invalid
    Build(s, 1.0f);
    theBrainModel.validFlags[1] = 0;
    f32 area = 0, volume = 0, shares[7] = {1, 1, 1, 1, 1, 1, 1};
    MeasureCorticalSurface(net->block.get(), &area, shares, &volume);
    EXPECT_FLOAT_EQ(area, 2.0f);
    EXPECT_FLOAT_EQ(shares[0], 1.0f + 0.2f);  // added to what the caller had
    // A valid triangle whose vertices carry no label ends the build.
    theBrainModel.validFlags[1] = 1;
    for (u32 v = 3; v < 6; ++v) theBrainModel.vertexLabels[0][v] = 0;
    EXPECT_THROW(MeasureCorticalSurface(net->block.get(), &area, shares, &volume), FatalExit);
    EXPECT_TRUE(Logged("Internal error occurred (file: brainMesh, line: 2628)")) << log;
}

// ---- Triangle clustering -------------------------------------------------------------------

/// A strip of `n` triangles, each sharing an edge with the next.
std::vector<u32> Strip(u32 n) {
    std::vector<u32> idx;
    for (u32 t = 0; t < n; ++t) idx.insert(idx.end(), {t, t + 1, t + 2});
    return idx;
}

struct SClusterRun {
    STriangleClusters c = {};
    explicit SClusterRun(const std::vector<u32>& indices, u32 vertices, u32 size = kTargetClusterSize, u32 start = 7) {
        const u32 init[8] = {start, start + 1, start + 2, start + 3, start + 4, start + 5, start + 6, start + 7};
        c.Random.SeedFrom(init);
        BuildTriangleClustersOfMesh(&c, size, indices.data(), u32(indices.size()), vertices);
    }
    ~SClusterRun() { FreeTriangleClusters(&c); }
};

TEST(TriangleClusters, CountsAndNumbering) {
    const std::vector<u32> strip = Strip(1000);
    SClusterRun run(strip, 1002);
    const STriangleClusters& c = run.c;
    EXPECT_EQ(c.ClusterCount, 62u);
    EXPECT_EQ(c.TriangleCount, 1000u);
    // Start triangles all differ, every member is counted once, and numbering follows the keys.
    std::set<u32> starts;
    u32 members = 0;
    for (u32 k = 0; k < c.ClusterCount; ++k) {
        starts.insert(c.Clusters[k].Seed);
        members += c.Clusters[k].MemberCount;
        EXPECT_EQ(c.Clusters[k].Members[0], c.Clusters[k].Seed);
        if (k) {
            EXPECT_LE(c.Clusters[k - 1].Key, c.Clusters[k].Key);
        }
        for (u32 m = 0; m < c.Clusters[k].MemberCount; ++m) EXPECT_EQ(c.ClusterOfTriangle[c.Clusters[k].Members[m]], k);
    }
    EXPECT_EQ(starts.size(), 62u);
    EXPECT_EQ(members, c.AssignedCount);
    u32 unassigned = 0;
    for (u32 t = 0; t < 1000; ++t) {
        unassigned += c.ClusterOfTriangle[t] == 0xFFFFFFFFu;
        EXPECT_EQ(c.Assigned[t] != 0, c.ClusterOfTriangle[t] != 0xFFFFFFFFu) << t;
    }
    EXPECT_EQ(unassigned, 1000u - c.AssignedCount);
    // Each member's key share: the mean of its members' indices.
    double sum = 0;
    for (u32 m = 0; m < c.Clusters[0].MemberCount; ++m) sum += c.Clusters[0].Members[m];
    EXPECT_FLOAT_EQ(c.Clusters[0].Key, f32(sum / c.Clusters[0].MemberCount));
}

TEST(TriangleClusters, FewerTrianglesThanTheSizeMakeNoCluster) {
    SClusterRun run(Strip(15), 17);
    EXPECT_EQ(run.c.ClusterCount, 0u);
    for (u32 t = 0; t < 15; ++t) EXPECT_EQ(run.c.ClusterOfTriangle[t], 0xFFFFFFFFu);
}

TEST(TriangleClusters, RoomDoublesBeforeTheMemberThatWouldFillIt) {
    // A fan of `fan` triangles around vertex 0, then three lone triangles that take the first
    // three start triangles, so that the fourth cluster grows over the whole fan. The room starts
    // at 4 x the size (16 here, as 64 for the size of 16) and doubles before the member that
    // would fill it joins.
    for (const auto& [fan, members, capacity] : {std::tuple{16u, 16u, 32u}, std::tuple{15u, 15u, 16u}}) {
        std::vector<u32> idx;
        for (u32 t = 0; t < fan; ++t) idx.insert(idx.end(), {0, t + 1, t + 2});
        for (u32 k = 0; k < 3; ++k) idx.insert(idx.end(), {100 + 3 * k, 101 + 3 * k, 102 + 3 * k});
        STriangleClusters c = {};
        const u32 init[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        c.Random.SeedFrom(init);
        c.Random.counter = 1;
        for (u32 k = 0; k < 3; ++k) c.Random.output[1 + k] = fan + k;
        BuildTriangleClustersOfMesh(&c, 4, idx.data(), u32(idx.size()), 110);
        ASSERT_EQ(c.ClusterCount, 4u);
        const STriangleCluster* big = nullptr;
        for (u32 k = 0; k < 4; ++k)
            if (c.Clusters[k].Seed < fan) big = &c.Clusters[k];
        ASSERT_NE(big, nullptr);
        EXPECT_EQ(big->MemberCount, members) << fan;
        EXPECT_EQ(big->Capacity, capacity) << fan;
        for (u32 k = 0; k < 4; ++k) {
            if (&c.Clusters[k] != big) {
                EXPECT_EQ(c.Clusters[k].MemberCount, 1u);
            }
        }
        FreeTriangleClusters(&c);
        EXPECT_EQ(c.Clusters, nullptr);
        EXPECT_EQ(c.ClusterOfTriangle, nullptr);
    }
}

TEST(TriangleClusters, AnIsolatedPatchWithoutAStartStaysOut) {
    // Two strips that share no vertex; with one cluster its start lies in one of them.
    std::vector<u32> idx = Strip(20);
    for (u32 t = 0; t < 12; ++t) idx.insert(idx.end(), {100 + t, 101 + t, 102 + t});
    SClusterRun run(idx, 120, 32);
    ASSERT_EQ(run.c.ClusterCount, 1u);
    const bool startInFirst = run.c.Clusters[0].Seed < 20;
    for (u32 t = 0; t < 32; ++t) {
        if ((t < 20) != startInFirst) {
            EXPECT_EQ(run.c.ClusterOfTriangle[t], 0xFFFFFFFFu) << t;
        }
    }
}

// ---- Sort keys -----------------------------------------------------------------------------

TEST(NeuronSortKey, CoarseCellsAndFields) {
    coarseCells = kSortCoarseCells;
    struct Case {
        f32 p[3];
        u32 cell;
    } cells[] = {{{0, 0, 0}, 0},        {{7.99f, 7.99f, 7.99f}, 0}, {{8, 0, 0}, 1},
                 {{0, 8, 0}, 8},        {{0, 0, 8}, 64},            {{31.9f, 31.9f, 31.9f}, 3 + 24 + 192}};
    for (const Case& c : cells) EXPECT_EQ(NeuronSortKey(c.p, 0, 0, 0, 0) >> 54, c.cell) << c.p[0];
    const f32 origin[3] = {0, 0, 0};
    EXPECT_EQ(NeuronSortKey(origin, 1, 0, 0, 0), 1ull << 63);
    EXPECT_EQ(NeuronSortKey(origin, 0, 0x1234, 0, 0), 0x34ull << 46);
    EXPECT_EQ(NeuronSortKey(origin, 0, 0xFFFF, 0, 0), 0xFFull << 46);  // no region
    EXPECT_EQ(NeuronSortKey(origin, 0, 0, 0xFFFFFFFFu, 0), 0x3FFFFFull << 24);
    EXPECT_EQ(NeuronSortKey(origin, 0, 0, 0, 0x12345678u), 0x345678ull);
    // Cell bit 9 lands on bit 63: a right neuron sorts after every left one below cell 512.
    const f32 far[3] = {0, 0, 8 * 8};  // cell 512
    EXPECT_EQ(NeuronSortKey(far, 0, 0, 0, 0), 1ull << 63);
    const f32 high[3] = {7, 7, 7 * 8};  // cell 448
    EXPECT_LT(NeuronSortKey(high, 0, 0xFF, 0x3FFFFF, 0xFFFFFF), NeuronSortKey(origin, 1, 0, 0, 0));
    EXPECT_EQ(CompareNeuronPlacement(5, 5, 1, 2, 9, 0), -1);
    EXPECT_EQ(CompareNeuronPlacement(5, 5, 2, 2, 9, 0), 1);
    EXPECT_EQ(CompareNeuronPlacement(5, 5, 2, 2, 3, 3), 0);
    EXPECT_EQ(CompareNeuronPlacement(4, 5, 6, 0, 9, 0), -1);
}

// ---- The generator ------------------------------------------------------------------------

TEST(MwcRandom4, DrawsTheStreamsInTurn) {
    // Values worked out apart from the engine: streams (1, 2), (3, 4), (5, 6), (7, 8).
    SMwcRandom4 r;
    const u32 init[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    r.SeedFrom(init);
    const u32 expected[10] = {0x4650f16e, 0xd2f0e2dc, 0x5f90d44a, 0xec30c5b8, 0xd90025a2,
                              0x8b004b45, 0x3d0170e8, 0xef01968b, 0xe34f48a6, 0xa9ef914c};
    for (u32 k = 0; k < 10; ++k) EXPECT_EQ(r.Draw(), expected[k]) << k;
    EXPECT_EQ(r.counter, 10u);
    // Stepping advances all four streams without moving the counter; peeking draws nothing.
    SMwcRandom4 a = r, b = r;
    a.Step();
    EXPECT_EQ(a.counter, r.counter);
    EXPECT_NE(a.output[0], r.output[0]);
    f32 u, v;
    b.Peek(&u, &v);
    EXPECT_EQ(memcmp(&b, &r, sizeof r), 0);
    EXPECT_FLOAT_EQ(u, f32(double(r.output[0]) / 4294967295.0));
    EXPECT_FLOAT_EQ(v, f32(double(r.output[1]) / 4294967295.0));
    // The largest draw is the uniform value 1.
    SMwcRandom4 top = r;
    top.counter = 1;
    top.output[1] = 0xFFFFFFFFu;
    EXPECT_EQ(top.Uniform(), 1.0f);
}

TEST(MwcRandom4, TheReplacementSourceMakesBuildsRepeat) {
    u32 start = 5;
    SetInitialStateSource(CountingInitialStateSource, &start);
    SMwcRandom4 a, b;
    a.Seed();
    start = 5;
    b.Seed();
    SetInitialStateSource(nullptr, nullptr);
    for (int k = 0; k < 16; ++k) EXPECT_EQ(a.Draw(), b.Draw());
    // From the system's source, two generators differ.
    SMwcRandom4 c, d;
    c.Seed();
    d.Seed();
    bool differ = false;
    for (int k = 0; k < 16; ++k) differ |= c.Draw() != d.Draw();
    EXPECT_TRUE(differ);
}

// ---- Grid sizes ----------------------------------------------------------------------------

TEST(NeuronVoxelGrid, Edges) {
    struct Case {
        u32 neurons, edge, activity;
    } cases[] = {{1, 16, 16},           {1024, 16, 16},       {1727, 16, 16},       {1728, 16, 32},
                 {4096, 32, 48},        {32767, 48, 48},      {32768, 48, 64},      {110592, 64, 72},
                 {262144, 96, 112},     {1404928, 144, 128},  {2097151, 176, 128},  {2097152, 176, 144},
                 {2985984, 192, 160},   {4096000, 208, 192},  {20000000, 240, 192}};
    for (const Case& c : cases) {
        EXPECT_EQ(NeuronGridEdge(c.neurons), c.edge) << c.neurons;
        EXPECT_EQ(ActivityGridEdge(c.neurons), c.activity) << c.neurons;
    }
}

}  // namespace

// The brain model's services on the synthetic data set: visual pathway maps, map slots, the
// cortical area table, bounding volumes and point tests, tract tests against a reference walk,
// and the brain summary file.
#include "LogCapture.h"
#include "HandModel.h"
#include "testsupport/anatomy/SyntheticBrain.h"
#include "anatomy/BrainGeometry.h"
#include "anatomy/BrainModel.h"
#include "anatomy/ThalamicNuclei.h"
#include "anatomy/TractTests.h"
#include "anatomy/WhiteMatterTract.h"
#include "TextCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

const char* const kSide[2] = {"lh", "rh"};

// One generated data set serves the whole suite, while each test gets its own block and model,
// loaded from disk in SetUp. A test may therefore overwrite model arrays freely, but must work on
// a copy when it changes files of the data set.
class BrainServicesTest : public LogCaptureTest {
protected:
    // GoogleTest runs this once per suite, not per test. SummaryXmlTest inherits it and so
    // generates its own data set, while DenseBrainTest hides it with its own version, which leaves
    // brain null during that suite.
    static void SetUpTestSuite() { brain = new CSyntheticBrain("services"); }
    static void TearDownTestSuite() {
        delete brain;
        brain = nullptr;
    }
    void SetUp() override {
        LogCaptureTest::SetUp();
        // Brain() is virtual, so a derived suite loads its own data set through this same SetUp. A
        // fatal failure here makes GoogleTest skip the test body.
        ASSERT_TRUE(Brain()->ok) << "the generator failed";
        block = MakeTestBlock();
        model = std::make_unique<CBrainModel>();
        ASSERT_TRUE(LoadAndPlace(Brain()->dir)) << log;
    }
    /// The data set of the suite.
    virtual CSyntheticBrain* Brain() const { return brain; }
    void TearDown() override {
        model->Clear();
        geometry.Release();
        LogCaptureTest::TearDown();
    }
    /// Loads, places, reads the V1 map, joins the geometry and voxelises, as the project load and
    /// network construction do.
    bool LoadAndPlace(const std::string& dir) {
        // The model is handed addresses inside the block, not values of its own, so later changes
        // to the block's grid or search settings reach the loaded model without another load.
        SBrainLoadSettings settings;
        settings.brainDataDirectory = dir.c_str();
        settings.voxelGrid = &block->brainVoxelGrid;
        settings.nearestTriangleSettings = block->nearestTriangleSettings;
        settings.claimedMemory = &block->claimedMemory;
        if (!model->Load(settings)) return false;
        model->ComputeExtents(32.0f);
        // The target is the middle of a cube with side 32, the extent passed one line above: 32 /
        // 2 = 16 on each axis.
        model->CenterAt(16, 16, 16);
        model->ComputeBoundingVolumes();
        if (!model->LoadSupplementaryUvMap()) return false;
        // The joined vertices and edge records are what the reference searches of the tests read.
        // They are compared with results in placed coordinates, so the model has to be scaled and
        // centred before this call.
        geometry.Join(*model, 1);
        if (!model->VoxelizeBrain()) return false;
        model->BuildCorticalAreaTable();
        return true;
    }
    // The generator's own record of what it wrote. Tests take expected counts and areas from here,
    // so that they do not check the model against itself.
    const SManifestData& Manifest() const { return Brain()->manifest; }

    static CSyntheticBrain* brain;
    // Declared before the model, so it is destroyed after it: the model's settings point into this
    // block.
    std::unique_ptr<SSimulationBlock> block;
    std::unique_ptr<CBrainModel> model;
    STestGeometry geometry;
};
CSyntheticBrain* BrainServicesTest::brain = nullptr;

// The squared distance ranks points in the same order as the distance itself and needs no square
// root.
f32 Distance2(const SMapUv& a, f32 u, f32 v) { return (a.u - u) * (a.u - u) + (a.v - v) * (a.v - v); }

// ---- Visual pathway maps -----------------------------------------------------------------

TEST_F(BrainServicesTest, VisualPathwayCountsListsAndCentroids) {
    // With no tracts passed, the LGN and V1 counts have to equal those in the manifest exactly.
    ASSERT_TRUE(model->LoadVisualPathwayMaps(nullptr, 0)) << log;
    const u64 lgn[2] = {Manifest().U("lgn.lh.triangles"), Manifest().U("lgn.rh.triangles")};
    const u64 v1[2] = {Manifest().U("v1.lh.triangles"), Manifest().U("v1.rh.triangles")};
    char line[160];
    // The text must match the log to the character, including the two spaces before "r:". The
    // casts make the arguments fit %llu whatever type u64 is on the platform.
    snprintf(line, sizeof line, "Lateral Geniculate Nucleus tri count: %llu (l: %llu  r: %llu)",
             (unsigned long long)(lgn[0] + lgn[1]), (unsigned long long)lgn[0], (unsigned long long)lgn[1]);
    EXPECT_TRUE(Logged(line)) << log;
    snprintf(line, sizeof line, "V1 Cortex tri count: %llu (l: %llu  r: %llu)", (unsigned long long)(v1[0] + v1[1]),
             (unsigned long long)v1[0], (unsigned long long)v1[1]);
    EXPECT_TRUE(Logged(line)) << log;
    for (u32 h = 0; h < 2; ++h) {
        // This has to be an ASSERT: the count sets how far the list is read below, and a wrong one
        // would run past its end.
        ASSERT_EQ(model->v1TriangleCount[h], v1[h]);
        std::vector<u32> expected;
        for (u32 t = 0; t < model->triangleCount[h]; ++t)
            if (u16(model->triangleV1Codes[h][t]) == kV1Code) expected.push_back(t);
        // The list must hold indices local to the hemisphere in ascending order. The tie rule of
        // the nearest search depends on that order.
        EXPECT_EQ(std::vector<u32>(model->v1Triangles[h], model->v1Triangles[h] + model->v1TriangleCount[h]), expected);
        for (u32 t : expected) {
            const u32* tri = model->indices[h] + 3 * t;
            const SMapUv* uv = model->v1Uv[h];
            // Compared without tolerance, so the expected value repeats the same arithmetic: the
            // sum in vertex order, times 0.33333334f. Dividing by 3 could differ in the last bit.
            EXPECT_EQ(model->mapCentroids[h][t].u, (uv[tri[0]].u + uv[tri[1]].u + uv[tri[2]].u) * 0.33333334f);
            EXPECT_EQ(model->mapCentroids[h][t].v, (uv[tri[0]].v + uv[tri[1]].v + uv[tri[2]].v) * 0.33333334f);
        }
        // LGN centroids from the LGN map of each LGN triangle; the others stay at (0, 0).
        const u32 s = StructureLeftThalamus + h;
        u64 lgnTriangles = 0;
        for (u32 t = 0; t < model->Surface(s).triangleCount; ++t) {
            const SMapUv& c = model->mapCentroids[s][t];
            if (u16(model->triangleNucleusCodes[h][t]) != NucleusLateralGeniculate) {
                EXPECT_TRUE(c.u == 0 && c.v == 0);
                continue;
            }
            ++lgnTriangles;
            const u32* tri = model->indices[s] + 3 * t;
            const SMapUv* uv = model->lgnUv[h];
            EXPECT_EQ(c.u, (uv[tri[0]].u + uv[tri[1]].u + uv[tri[2]].u) * 0.33333334f);
        }
        EXPECT_EQ(lgnTriangles, lgn[h]);
    }
}

// Checks the two nearest-centroid searches against a full scan, for 200 random map points. The
// generator has a fixed seed, so a failure can be repeated.
TEST_F(BrainServicesTest, NearestMapTriangles) {
    ASSERT_TRUE(model->LoadVisualPathwayMaps(nullptr, 0)) << log;
    std::mt19937 rng(3);
    std::uniform_real_distribution<f32> unit(0.0f, 1.0f);
    for (int i = 0; i < 200; ++i) {
        const f32 u = unit(rng), v = unit(rng);
        // Maps 0 and 1 are the left and right V1, 2 and 3 the left and right LGN. The 9 covers a
        // number outside that range, which is expected to be answered from the right V1.
        for (u8 map : {0, 1, 2, 3, 9}) {
            // Brute force: the strictly nearest centroid, the first on equal distances.
            i32 expected = -1;
            f32 best = 0;
            if (map == 2 || map == 3) {
                // For the LGN maps the map number is also the structure index of the thalamus,
                // while the nucleus codes are indexed by side: map 3 reads Surface(3) and
                // triangleNucleusCodes[1].
                const u32 s = map;
                for (u32 t = 0; t < model->Surface(s).triangleCount; ++t) {
                    if (u16(model->triangleNucleusCodes[map - 2][t]) != NucleusLateralGeniculate) continue;
                    const f32 d = Distance2(model->mapCentroids[s][t], u, v);
                    // The first candidate is accepted whatever its distance, because expected is
                    // still -1. The strict comparison afterwards keeps the earlier triangle on a
                    // tie. The stored index is global: the structure's first triangle plus the
                    // local one.
                    if (expected < 0 || d < best) expected = i32(model->firstTriangle[s] + t), best = d;
                }
            } else {
                const u32 h = map == 0 ? 0 : 1;
                for (u32 k = 0; k < model->v1TriangleCount[h]; ++k) {
                    const u32 t = model->v1Triangles[h][k];
                    const f32 d = Distance2(model->mapCentroids[h][t], u, v);
                    if (expected < 0 || d < best) expected = i32(model->firstTriangle[h] + t), best = d;
                }
            }
            i32 found = -2;
            model->FindVisualMapTriangle(map, u, v, &found);
            ASSERT_EQ(found, expected) << int(map) << " " << u << " " << v;
            // Guards the conversion to u32 below, where -1 would turn into a huge index and pass
            // the comparison.
            ASSERT_GE(found, 0);
            if (map == 1 || map == 9) {
                EXPECT_GE(u32(found), model->firstTriangle[StructureRightPial]);
            }
            if (map == 2 || map == 3) {
                i32 local = -2;
                // The same search by structure and nucleus answers with a local index, where
                // FindVisualMapTriangle gives a global one. Subtracting the structure's first
                // triangle makes the two comparable.
                model->FindNearestRegionPoint({u, v}, map, NucleusLateralGeniculate, &local);
                EXPECT_EQ(local, found - i32(model->firstTriangle[map]));
            }
        }
    }
    // The V1 (u, v) of a right pial triangle's vertices, in vertex order.
    const u32 t = model->v1Triangles[1][0];
    SMapUv out[3];
    // The triangle is passed by its global index, whereas the arrays it is checked against are
    // read with the local index t and hemisphere 1.
    model->GetTriangleMapUv(out, model->firstTriangle[StructureRightPial] + t, true);
    for (u32 k = 0; k < 3; ++k) {
        EXPECT_EQ(out[k].u, model->v1Uv[1][model->indices[1][3 * t + k]].u);
        EXPECT_EQ(out[k].v, model->v1Uv[1][model->indices[1][3 * t + k]].v);
    }
    // Structures without map coordinates answer -1.
    i32 none = 5;
    // The variable starts at 5, so -1 can come only from the call having written it.
    model->FindNearestRegionPoint({0.5f, 0.5f}, StructureBrainstem, NucleusLateralGeniculate, &none);
    EXPECT_EQ(none, -1);
    model->FindNearestRegionPoint({0.5f, 0.5f}, StructureLeftThalamus, NucleusMedialGeniculate, &none);
    EXPECT_EQ(none, -1);  // no triangle carries that nucleus
}

TEST_F(BrainServicesTest, EqualDistancesAndEmptyMaps) {
    ASSERT_TRUE(model->LoadVisualPathwayMaps(nullptr, 0)) << log;
    // Two V1 triangles with the same centroid: the earlier in the list wins.
    ASSERT_GE(model->v1TriangleCount[0], 3u);
    // Both come from the V1 list, a from the earlier position, so a is the answer the tie rule
    // demands.
    const u32 a = model->v1Triangles[0][1], b = model->v1Triangles[0][2];
    // Moves the whole left map out of the way first. From the query point (0.3, 0.3) the squared
    // distance to (5, 5) is about 44.2, but to (0.25, 0.25) it is 0.005, so the choice is between
    // a and b alone.
    for (u32 k = 0; k < model->v1TriangleCount[0]; ++k) model->mapCentroids[0][model->v1Triangles[0][k]] = {5.0f, 5.0f};
    model->mapCentroids[0][a] = {0.25f, 0.25f};
    model->mapCentroids[0][b] = {0.25f, 0.25f};
    i32 found = -2;
    model->FindVisualMapTriangle(0, 0.3f, 0.3f, &found);
    // The search returns a global index, and a is local. They may be compared directly because the
    // left pial surface comes first, with its triangles starting at 0.
    EXPECT_EQ(found, i32(a));
    // A hemisphere without V1 triangles.
    for (u32 t = 0; t < model->triangleCount[1]; ++t) model->triangleV1Codes[1][t] = 0;
    // Drops the messages of the first count, so the match below can come only from the recount.
    log.clear();
    // The V1 list and its count are derived from the triangle codes. After the codes change, they
    // are stale until this call rebuilds them.
    model->CountVisualPathwayTriangles();
    EXPECT_TRUE(Logged(" r: 0)")) << log;
    EXPECT_EQ(model->v1TriangleCount[1], 0u);
    model->FindVisualMapTriangle(1, 0.3f, 0.3f, &found);
    // found still held the index from the left map, so this also proves that an empty list writes
    // -1 and does not leave the output untouched.
    EXPECT_EQ(found, -1);
}

TEST_F(BrainServicesTest, EmptyLgnListAndReplacedDerivedLgn) {
    // A left LGN list of no triangles, and a left LGN map of no bytes: nothing is read from it.
    const std::string dir = brain->Copy("no-left-lgn");
    {
        // The inner scope closes both streams, which flushes them before the model reads the
        // files. A triangle list starts with a u32 count followed by that many u32 indices, so a
        // lone zero is a complete, empty list.
        std::ofstream list(dir + "/lh.lgn.tris", std::ios::binary | std::ios::trunc);
        const u32 zero = 0;
        list.write(reinterpret_cast<const char*>(&zero), 4);
        // Opening with trunc and writing nothing leaves a file of zero bytes.
        std::ofstream map(dir + "/lh.lgnuv.bin", std::ios::binary | std::ios::trunc);
    }
    // SetUp has already loaded the unaltered set, so the model and geometry are emptied before the
    // copy is loaded in their place.
    model->Clear();
    geometry.Release();
    ASSERT_TRUE(LoadAndPlace(dir)) << log;
    // A tract made triangle 0 of the right thalamus LGN; the right file does not list it.
    std::vector<SWhiteMatterTract> tracts;
    // Becomes the first left pial triangle that has both the V1 code and a region code, to serve
    // as the cortical end of the tract. It is used as local and global index alike, which holds
    // for the left pial surface because its triangles start at 0.
    u32 v1 = 0;
    while (u16(model->triangleV1Codes[0][v1]) != kV1Code || model->GetTriangleRegionCode(v1) == kNoRegionCode) ++v1;
    const SBrainStructure& right = model->Surface(StructureRightThalamus);
    std::ifstream rl(dir + "/rh.lgn.tris", std::ios::binary);
    u32 count = 0;
    rl.read(reinterpret_cast<char*>(&count), 4);
    // The list file is read back independently of the model, to learn which triangles of the right
    // thalamus it names.
    std::set<u32> listed;
    for (u32 i = 0; i < count; ++i) {
        u32 t;
        rl.read(reinterpret_cast<char*>(&t), 4);
        listed.insert(t);
    }
    // Ends as the lowest index that the file does not name: with 0, 1 and 3 listed it would be 2.
    u32 unlisted = 0;
    while (listed.count(unlisted)) ++unlisted;
    // Both ends are global triangle indices, hence the thalamus's first triangle is added to the
    // local one.
    tracts.push_back(TractBetween(v1, right.firstTriangle + unlisted));
    ASSERT_TRUE(model->LoadVisualPathwayMaps(tracts.data(), u32(tracts.size()))) << log;
    // The list file has the last word over the tract: a triangle that the file does not name must
    // end with another nucleus, even though a tract from V1 reaches it. The logged count below is
    // therefore exactly the file's count, without this triangle.
    const u16 code = model->GetTriangleRegionCode(right.firstTriangle + unlisted);
    EXPECT_NE(code, NucleusLateralGeniculate);
    EXPECT_TRUE(code == NucleusLateralPulvinar || code == NucleusMediodorsal) << std::hex << code;
    EXPECT_TRUE(Logged("Lateral Geniculate Nucleus tri count: " + std::to_string(count) + " (l: 0  r: " +
                       std::to_string(count) + ")"))
        << log;
    for (u32 v = 0; v < model->vertexCount[StructureLeftThalamus]; ++v)
        ASSERT_TRUE(model->lgnUv[0][v].u == 0 && model->lgnUv[0][v].v == 0);
    // Starts at a value that is neither -1 nor left over from a search, so the check shows that
    // the call wrote its answer.
    i32 found = 7;
    model->FindVisualMapTriangle(2, 0.5f, 0.5f, &found);
    EXPECT_EQ(found, -1);
    model->FindNearestRegionPoint({0.5f, 0.5f}, StructureLeftThalamus, NucleusLateralGeniculate, &found);
    EXPECT_EQ(found, -1);
    model->FindVisualMapTriangle(3, 0.5f, 0.5f, &found);
    // The empty left side must not disturb the right one, which still answers with a triangle of
    // the right thalamus.
    EXPECT_GE(found, i32(right.firstTriangle));
    std::filesystem::remove_all(dir);
}

TEST_F(BrainServicesTest, MapSlotsAndThalamicMapTriangles) {
    ASSERT_TRUE(model->LoadVisualPathwayMaps(nullptr, 0)) << log;
    // Retinal map of 64 x 48 and LGN map of 32 x 24, per eye. The model keeps the address of this
    // struct, as checked below, so it has to live until the model is cleared at the end of the
    // test.
    const SVisualPathwaySettings settings = {64, 48, 32, 24};
    const u64 claimed = block->claimedMemory;
    log.clear();
    model->AllocateVisualMapSlots(&settings);
    EXPECT_TRUE(Logged("Allocating 64x48 retinal map slots (per eye)")) << log;
    EXPECT_TRUE(Logged("Allocating 32x24 LGN map slots (per eye)")) << log;
    EXPECT_EQ(model->visualSettings, &settings);
    // A slot takes 32 bytes, so a retinal map needs 64 * 48 * 32 = 98304 bytes and an LGN map 32 *
    // 24 * 32 = 24576. Entries 0 and 1 are the retinal maps, 2 and 3 the LGN maps.
    const u64 sizes[4] = {64 * 48 * 32, 64 * 48 * 32, 32 * 24 * 32, 32 * 24 * 32};
    for (u32 i = 0; i < 4; ++i) {
        ASSERT_NE(model->mapSlots[i], nullptr);
        EXPECT_EQ(model->mapSlotBytes[i], sizes[i]);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(model->mapSlots[i]) % 16, 0u);
        const u8* bytes = static_cast<const u8*>(model->mapSlots[i]);
        EXPECT_TRUE(std::all_of(bytes, bytes + sizes[i], [](u8 b) { return b == 0; }));
    }
    // A lower bound, because the claim may also cover other memory. The four maps alone come to 2
    // * (98304 + 24576) = 245760 bytes.
    EXPECT_GE(block->claimedMemory - claimed, 2 * (sizes[0] + sizes[2]));
    for (u32 side = 0; side < 2; ++side) {
        const SBrainStructure& r = model->Surface(StructureLeftThalamus + side);
        const auto* records = static_cast<const STriangleEdgeRecord*>(model->lgnEdgeRecords[side]);
        // Room for one record per triangle of the thalamus, which is what GetRegionTriangleEdges
        // fills on the next line.
        std::vector<STriangleEdgeRecord> direct(r.triangleCount);
        model->GetRegionTriangleEdges(u8(StructureLeftThalamus + side), direct.data());
        for (u32 t = 0; t < r.triangleCount; ++t) {
            const u32* tri = r.indices + 3 * t;
            const SMapUv &a = model->lgnUv[side][tri[0]], &b = model->lgnUv[side][tri[1]], &c = model->lgnUv[side][tri[2]];
            // These records lie in map space, not in the brain: the first corner's (u, v) with z =
            // 0 is the origin, and the edges lead from it to the second and third corners.
            ASSERT_EQ(records[t].origin.x, a.u);
            ASSERT_EQ(records[t].origin.y, a.v);
            ASSERT_EQ(records[t].origin.z, 0.0f);
            ASSERT_EQ(records[t].edge1.x, b.u - a.u);
            ASSERT_EQ(records[t].edge2.y, c.v - a.v);
            // Compares whole records byte by byte, so it also covers the components not checked
            // above. The stored records and the directly computed ones must agree in each bit.
            ASSERT_EQ(memcmp(&records[t], &direct[t], sizeof records[t]), 0);
        }
    }
    // Released with the model.
    model->Clear();
    for (void* slot : model->mapSlots) EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(model->lgnEdgeRecords[0], nullptr);
}

TEST(ThalamicGroups, GroupBIsTheRest) {
    const std::vector<u16> groupB = {0x8001, 0x8002, 0x8006, 0x8007, 0x8008, 0x8009, 0x800E};
    // Runs from two codes below the range 0x8001 to 0x800E to two above it, to catch a bound that
    // is off by one. The counter is wider than u16 and is cast for the calls.
    for (u32 c = 0x7FFF; c <= 0x8010; ++c) {
        EXPECT_EQ(IsThalamicGroupBNucleus(u16(c)), std::count(groupB.begin(), groupB.end(), c) == 1) << std::hex << c;
        if (c >= 0x8001 && c <= 0x800E) {
            // Two bools that differ mean exactly one group holds the code. Of the 14 codes, 7 are
            // in group B, so the other 7 have to be in group A.
            EXPECT_NE(IsThalamicGroupANucleus(u16(c)), IsThalamicGroupBNucleus(u16(c)));
        }
    }
    EXPECT_FALSE(IsThalamicGroupBNucleus(0x800D));
    EXPECT_TRUE(IsThalamicGroupBNucleus(0x800E));
    EXPECT_FALSE(IsThalamicGroupBNucleus(0xFFFF));
}

// ---- Area table and sampler on the synthetic cortex ----------------------------------------

TEST_F(BrainServicesTest, AreaTableAndDrawsOverTheCortex) {
    // Entry 2 is used here as the number of cortical triangles of both hemispheres together:
    // indices below triangleCount[0] are left, the rest right. The thalamic counts are taken from
    // Surface(s) instead.
    const u32 cortical = model->triangleCount[2];
    f32 sum = 0;
    u32 lastValid = 0;
    for (u32 t = 0; t < cortical; ++t) {
        const STriangleArea& a = model->triangleAreas[t];
        if (!model->validFlags[t]) {
            ASSERT_EQ(a.area, 0.0f);
            continue;
        }
        // Exact equality works because this sum adds the same f32 values in the same order as the
        // table. Another order or type would round differently.
        ASSERT_EQ(a.before, sum) << t;
        sum += a.area;
        ASSERT_EQ(a.after, sum) << t;
        lastValid = t;
        // The bucket is where the triangle's range starts, in units of the bucket width: with a
        // width of 0.5, a start of 1.2 falls into bucket 2. The clamp keeps a start at the very
        // end of the total inside the last bucket.
        const u32 k = std::min(u32(std::floor(a.before / model->bucketWidth)), kAreaBucketCount - 1);
        const SAreaBucket& b = model->areaBuckets[k];
        // A draw narrows its search by bucket, so a bucket has to span the index and the start of
        // each valid triangle that falls into it.
        ASSERT_TRUE(b.firstTriangle <= t && t <= b.lastTriangle && b.minBefore <= a.before && a.before <= b.maxBefore);
    }
    EXPECT_EQ(model->totalArea, sum);
    EXPECT_GT(sum, 0.0f);
    // Draws land on valid cortical triangles; each hemisphere gets its share of the area.
    SMwcRandomState state;
    const u32 init[8] = {11, 22, 33, 44, 55, 66, 77, 88};
    InitializeMwcRandomState(&state, init);
    // Summed in f64, since the share is compared with a tolerance. Invalid triangles need no test
    // here because their area is 0.
    f64 leftArea = 0;
    for (u32 t = 0; t < model->triangleCount[0]; ++t) leftArea += model->triangleAreas[t].area;
    u32 left = 0;
    const u32 draws = 200000;
    for (u32 i = 0; i < draws; ++i) {
        const u32 t = model->GenerateRandomCorticalTriIdx(&state);
        ASSERT_LT(t, cortical);
        ASSERT_TRUE(model->validFlags[t]);
        left += t < model->triangleCount[0];
    }
    // With 200000 draws the standard deviation of the share is at most sqrt(0.25 / 200000), about
    // 0.0011, so 0.005 leaves over four deviations of room.
    EXPECT_NEAR(f64(left) / draws, leftArea / sum, 0.005);
    // The last valid triangle is reached by the largest draw.
    SMwcRandomState top = state;
    // Works on a copy of the generator, with its buffered output set so that the next draw is
    // 0xFFFFFFFF. Trailing invalid triangles must not be returned for it.
    top.counter = 1;
    top.output[1] = 0xFFFFFFFFu;
    EXPECT_EQ(model->GenerateRandomCorticalTriIdx(&top), lastValid);
}

// ---- Bounding volumes and point tests ------------------------------------------------------

TEST_F(BrainServicesTest, SpheresHoldTheirStructures) {
    EXPECT_TRUE(Logged("Computing bounding volumes of brain structures...")) << log;
    for (u32 s = StructureLeftThalamus; s < StructureCount; ++s) {
        // The spheres start at the left thalamus, so the structure index is shifted. The two pial
        // surfaces have none.
        const SBoundingSphere& sphere = model->boundingSpheres[s - StructureLeftThalamus];
        EXPECT_GT(sphere.radius, 0.0f);
        for (u32 v = 0; v < model->vertexCount[s]; ++v) {
            const SVertex4& p = model->vertices[s][v];
            const f32 d[3] = {p.x - sphere.centre[0], p.y - sphere.centre[1], p.z - sphere.centre[2]};
            // No tolerance is allowed: a vertex outside by a rounding error would make the quick
            // bounds test reject points that belong to the structure.
            ASSERT_GE(sphere.radiusSquared, d[0] * d[0] + d[1] * d[1] + d[2] * d[2]) << s << " " << v;
            const f32 point[3] = {p.x, p.y, p.z};
            ASSERT_TRUE(model->IsPointInStructureBounds(point, s));
        }
    }
    const SVertex4& v0 = model->vertices[StructureLeftThalamus][0];
    const f32 p[3] = {v0.x, v0.y, v0.z};
    // The point is a vertex of the left thalamus. Indices 0 and 1 are the pial surfaces and 5 and
    // 200 lie beyond the brainstem, so the answer must be false without reading a sphere for them.
    for (u32 s : {0u, 1u, 5u, 200u}) EXPECT_FALSE(model->IsPointInStructureBounds(p, s)) << s;
    // The corner of the thalamus's box lies in the box but outside the sphere.
    const SBrainStructure& lt = model->Surface(StructureLeftThalamus);
    const f32 corner[3] = {lt.boxMax[0], lt.boxMax[1], lt.boxMax[2]};
    EXPECT_FALSE(model->IsPointInStructureBounds(corner, StructureLeftThalamus));
}

// Compares the inside test with the equation of an ellipsoid for random points around the two
// thalami. The brainstem takes part with its centre and with the check on the marks.
TEST_F(BrainServicesTest, PointsInsideAThalamus) {
    SNearestTriangleSettings search = {};
    search.searchRadius = 4.0f;
    // The block holds these settings as raw storage whose address the model was given at load, so
    // copying over it changes the next search.
    memcpy(block->nearestTriangleSettings, &search, sizeof search);
    const SBrainVoxelGrid& g = block->brainVoxelGrid;
    // Scratch space with one byte per triangle of the whole brain, reused by successive calls. A
    // search has to leave it zeroed, or the next one would start with triangles already marked.
    std::vector<u8> marks(model->totalTriangleCount, 0);
    std::mt19937 rng(5);
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
    u32 inside = 0, outside = 0;
    for (u32 s : {2u, 3u, 4u}) {
        const SBrainStructure& r = model->Surface(s);
        f32 centre[3], half[3];
        for (int a = 0; a < 3; ++a) centre[a] = 0.5f * (r.boxMin[a] + r.boxMax[a]), half[a] = 0.5f * (r.boxMax[a] - r.boxMin[a]);
        for (int i = 0; i < 400; ++i) {
            f32 p[3];
            // Samples a box 1.3 times as large as the structure's own, so that points fall on both
            // sides of the surface.
            for (int a = 0; a < 3; ++a) p[a] = centre[a] + 1.3f * half[a] * unit(rng);
            i32 voxel[3];
            for (int a = 0; a < 3; ++a) voxel[a] = i32(VoxelCoordinate(p[a], g.voxelsPerUnit, g.voxelCells[a]));
            const bool in = model->IsPointInsideStructure(p, voxel, s, marks.data(), 0);
            ASSERT_TRUE(std::all_of(marks.begin(), marks.end(), [](u8 m) { return m == 0; }));
            if (s == StructureBrainstem) continue;  // a tube: no simple closed form
            // The thalami are ellipsoids: clear cases on either side of the surface.
            f32 e = 0;
            // Squared distance from the centre in units of the half axes: 0 at the centre, 1 on
            // the surface, 0.25 halfway along an axis. The mesh is made of flat triangles and only
            // approximates the ellipsoid, so points between 0.7 and 1.3 are not judged.
            for (int a = 0; a < 3; ++a) e += (p[a] - centre[a]) * (p[a] - centre[a]) / (half[a] * half[a]);
            if (e < 0.7f) {
                EXPECT_TRUE(in) << s << " e=" << e;
                ++inside;
            } else if (e > 1.3f) {
                EXPECT_FALSE(in) << s << " e=" << e;
                ++outside;
            }
        }
        const f32 middle[3] = {centre[0], centre[1], centre[2]};
        i32 voxel[3];
        for (int a = 0; a < 3; ++a) voxel[a] = i32(VoxelCoordinate(middle[a], g.voxelsPerUnit, g.voxelCells[a]));
        EXPECT_TRUE(model->IsPointInsideStructure(middle, voxel, s, marks.data(), 0)) << s;
    }
    // Makes sure that the loop judged enough points on both sides and did not pass by skipping
    // them.
    EXPECT_GT(inside, 100u);
    EXPECT_GT(outside, 100u);
    // Nothing within the search radius: not inside.
    search.searchRadius = 0.01f;
    // Same storage as before, now with a radius far smaller than the distance from the centre to
    // the surface. The point is the same kind of centre that was inside above, so the radius alone
    // changes the answer.
    memcpy(block->nearestTriangleSettings, &search, sizeof search);
    const SBrainStructure& lt = model->Surface(StructureLeftThalamus);
    const f32 middle[3] = {0.5f * (lt.boxMin[0] + lt.boxMax[0]), 0.5f * (lt.boxMin[1] + lt.boxMax[1]),
                           0.5f * (lt.boxMin[2] + lt.boxMax[2])};
    i32 voxel[3];
    for (int a = 0; a < 3; ++a) voxel[a] = i32(VoxelCoordinate(middle[a], g.voxelsPerUnit, g.voxelCells[a]));
    EXPECT_FALSE(model->IsPointInsideStructure(middle, voxel, StructureLeftThalamus, marks.data(), 0));
}

// Checks the voxel-based search against a scan over the structure's triangles. The scan measures
// distance by sampling points on a triangle, so the comparison allows for a small error.
TEST_F(BrainServicesTest, NearestTriangleSearch) {
    const SBrainVoxelGrid& g = block->brainVoxelGrid;
    std::vector<u8> marks(model->totalTriangleCount, 0);
    SNearestTriangleSettings search = {};
    search.searchRadius = 1.0f;
    // Voxels to look at in each direction, rounded up so that the radius is covered: at 4.2 voxels
    // per unit a radius of 1 reaches 5 voxels.
    const i32 reach = i32(std::ceil(search.searchRadius * g.voxelsPerUnit));
    std::mt19937 rng(9);
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
    u32 compared = 0;
    for (int i = 0; i < 300; ++i) {
        // Cycles through the left thalamus (2), the right thalamus (3) and the brainstem (4).
        const u32 s = 2 + i % 3;
        const SBrainStructure& r = model->Surface(s);
        f32 p[3];
        i32 voxel[3];
        for (int a = 0; a < 3; ++a) {
            // Up to 0.7 of the full box size from the centre, which is 1.4 half sizes, so some
            // points lie outside the box.
            p[a] = 0.5f * (r.boxMin[a] + r.boxMax[a]) + 0.7f * (r.boxMax[a] - r.boxMin[a]) * unit(rng);
            voxel[a] = i32(VoxelCoordinate(p[a], g.voxelsPerUnit, g.voxelCells[a]));
        }
        const u8 kind = s == StructureBrainstem ? NearestBrainstem : NearestThalamus;
        // For the thalami the side is 0 or 1, derived from the structure index. The brainstem has
        // no sides.
        const u8 side = s == StructureBrainstem ? kAnySide : u8(s - 2);
        i32 found = -2;
        FindNearestTriangle(*model, &search, voxel, p, &g, marks.data(), &found, kind, side, 0);
        ASSERT_TRUE(std::all_of(marks.begin(), marks.end(), [](u8 m) { return m == 0; }));
        // Brute force over the structure's triangles that have a vertex in the searched voxels.
        i32 expected = -1;
        // Starting from the squared radius means that a triangle farther away than the radius is
        // not accepted.
        f32 best = search.searchRadius * search.searchRadius;
        for (u32 t = r.firstTriangle; t < r.endTriangle; ++t) {
            // The voxel lists name a triangle by the voxels of its vertices. The reference must
            // leave out a triangle with no vertex in reach, even if its surface passes close by,
            // because the search cannot see it either.
            bool listed = false;
            for (u32 k = 0; k < 3; ++k) {
                const SVertex4& v = geometry.triangleVertices[3 * t + k];
                const f32 c[3] = {v.x, v.y, v.z};
                bool within = true;
                for (int a = 0; a < 3; ++a)
                    within &= std::abs(i32(VoxelCoordinate(c[a], g.voxelsPerUnit, g.voxelCells[a])) - voxel[a]) <= reach;
                listed |= within;
            }
            if (!listed) continue;
            // Distance by dense sampling of the triangle is enough to rank clear cases.
            const STriangleEdgeRecord& e = geometry.edgeTables[0][t];
            f32 d = 1e30f;
            for (int a = 0; a <= 20; ++a)
                for (int b = 0; a + b <= 20; ++b) {
                    // Steps of 1/20 along both edges, with a + b <= 20 to stay on the triangle,
                    // give 231 points. A sampled minimum can be larger than the true distance but,
                    // apart from rounding, not smaller.
                    const f32 u = a / 20.0f, w = b / 20.0f;
                    const f32 q[3] = {e.origin.x + u * e.edge1.x + w * e.edge2.x - p[0],
                                      e.origin.y + u * e.edge1.y + w * e.edge2.y - p[1],
                                      e.origin.z + u * e.edge1.z + w * e.edge2.z - p[2]};
                    d = std::min(d, q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
                }
            if (d <= best) best = d, expected = i32(t);
        }
        if (expected < 0) {
            // Nothing near (sampling overestimates distances slightly): found must be near the edge.
            if (found >= 0) {
                const STriangleEdgeRecord& e = geometry.edgeTables[0][found];
                const f32 q[3] = {e.origin.x - p[0], e.origin.y - p[1], e.origin.z - p[2]};
                // Measures to one corner, which may be farther away than the nearest point of the
                // triangle, hence the extra 0.5.
                EXPECT_LT(std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]), search.searchRadius + 0.5f);
            }
            continue;
        }
        ASSERT_GE(found, i32(r.firstTriangle));
        ASSERT_LT(found, i32(r.endTriangle));
        if (found != expected) {
            // Another triangle may be as near within the sampling error.
            const STriangleEdgeRecord& e = geometry.edgeTables[0][found];
            // Measures the triangle that was found with a finer grid of 861 points, to keep the
            // sampling error small in the comparison with the reference.
            f32 d = 1e30f;
            for (int a = 0; a <= 40; ++a)
                for (int b = 0; a + b <= 40; ++b) {
                    const f32 u = a / 40.0f, w = b / 40.0f;
                    const f32 q[3] = {e.origin.x + u * e.edge1.x + w * e.edge2.x - p[0],
                                      e.origin.y + u * e.edge1.y + w * e.edge2.y - p[1],
                                      e.origin.z + u * e.edge1.z + w * e.edge2.z - p[2]};
                    d = std::min(d, q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
                }
            // Compared as distances, not squares, so that 0.02 means the same near the surface and
            // far from it.
            EXPECT_LE(std::sqrt(d), std::sqrt(best) + 0.02f) << i;
        }
        ++compared;
    }
    EXPECT_GT(compared, 100u);
}

// ---- Tract tests against a reference walk ----------------------------------------------------

/// The first triangle of [first, end) that the segment crosses in the order of the voxel walk:
/// among the crossed triangles, the one listed in the lowest-numbered voxel that the segment
/// overlaps (cells ascend in walk order inside a box), then the lowest index. -1 for none.
i64 ReferenceFirstCrossing(const CBrainModel& model, const SBrainGeometry& geometry, const SBrainVoxelGrid& g,
                           u32 first, u32 end, const f32 p0[3], const f32 p1[3]) {
    u32 lo[3], hi[3];
    // Gives the box of voxels around the segment as inclusive bounds, the same box that the walk
    // goes through.
    SegmentVoxelRange(g, p0, p1, lo, hi);
    i64 bestCell = -1, bestTriangle = -1;
    for (u32 t = first; t < end; ++t) {
        // Triangles with a cleared valid flag do not count as crossings, even where the segment
        // passes through them.
        if (!model.validFlags[t]) continue;
        f32 u, v;
        if (!SegmentHitsTriangle(geometry.edgeTables[0][t], p0, p1, &u, &v)) continue;
        // A triangle is considered through the voxels of its three vertices. If the segment
        // crosses it but overlaps none of those voxels, it is not found, which matches the limit
        // of the voxel lists.
        for (u32 k = 0; k < 3; ++k) {
            const SVertex4& vx = geometry.triangleVertices[3 * t + k];
            const u32 c[3] = {VoxelCoordinate(vx.x, g.voxelsPerUnit, 160), VoxelCoordinate(vx.y, g.voxelsPerUnit, 160),
                              VoxelCoordinate(vx.z, g.voxelsPerUnit, 160)};
            bool inRange = true;
            for (int a = 0; a < 3; ++a) inRange &= c[a] >= lo[a] && c[a] <= hi[a];
            if (!inRange) continue;
            const f32 corner[3] = {f32(c[0]) * g.voxelEdge, f32(c[1]) * g.voxelEdge, f32(c[2]) * g.voxelEdge};
            if (!SegmentOverlapsVoxel(corner, g.voxelEdge, p0, p1)) continue;
            // Numbers the voxels with x running fastest, 160 per axis and 160 * 160 = 25600 per
            // layer: voxel (3, 2, 1) is 3 + 320 + 25600 = 25923. Lower numbers come earlier in the
            // walk.
            const i64 cell = c[0] + 160 * c[1] + 25600 * i64(c[2]);
            if (bestCell < 0 || cell < bestCell || (cell == bestCell && t < bestTriangle)) bestCell = cell, bestTriangle = t;
        }
    }
    return bestTriangle;
}

// Random tracts are tested segment by segment, and the triangle, the segment and the yes/no answer
// all have to agree with the reference.
TEST_F(BrainServicesTest, TractTestsMatchTheReferenceWalk) {
    const SBrainVoxelGrid& g = block->brainVoxelGrid;
    std::mt19937 rng(11);
    std::uniform_real_distribution<f32> unit(-1.0f, 1.0f);
    u32 crossingTracts = 0;
    for (int n = 0; n < 300; ++n) {
        // A tract of 6 points that wanders through the box of a thalamus.
        const u32 s = 2 + n % 2;
        const SBrainStructure& r = model->Surface(s);
        std::vector<f32> points;
        for (int i = 0; i < 6; ++i)
            for (int a = 0; a < 3; ++a)
                points.push_back(0.5f * (r.boxMin[a] + r.boxMax[a]) + 0.9f * (r.boxMax[a] - r.boxMin[a]) * unit(rng));
        u32 tris[2], segs[2];
        f32 uv[4];
        const bool crossed = model->FindTractStructureCrossings(points.data(), 6, s, tris, segs, uv);
        u32 expectedCount = 0;
        // Six points make five segments. A segment yields at most one crossing, even if it goes in
        // and out of the structure, and the search stops after two.
        for (u32 seg = 0; seg < 5 && expectedCount < 2; ++seg) {
            const i64 t = ReferenceFirstCrossing(*model, geometry, g, r.firstTriangle, r.endTriangle, &points[3 * seg],
                                                 &points[3 * seg + 3]);
            if (t < 0) continue;
            ASSERT_EQ(tris[expectedCount], u32(t)) << n << " segment " << seg;
            ASSERT_EQ(segs[expectedCount], seg) << n;
            ++expectedCount;
        }
        ASSERT_EQ(crossed, expectedCount > 0) << n;
        if (expectedCount < 2) {
            // An unused second entry has to hold this marker, both when there is one crossing and
            // when there is none.
            ASSERT_EQ(tris[1], 0xFFFFFFFFu) << n;
        }
        // The yes/no variant takes a range of global triangle indices instead of a structure and
        // must reach the same verdict.
        ASSERT_EQ(model->TractCrossesStructure(points.data(), 6, r.firstTriangle, r.endTriangle), crossed) << n;
        crossingTracts += crossed;
    }
    // Without enough tracts that really cross, the comparisons above would mostly confirm empty
    // answers.
    EXPECT_GT(crossingTracts, 100u);
}

/// A finer data set, whose triangles are about a voxel wide as measured surfaces are: the voxel
/// lists find a crossing only where the crossed triangle has a vertex in a voxel the segment
/// overlaps.
class DenseBrainTest : public BrainServicesTest {
protected:
    // Hides the base version, so the coarse data set is not generated for this suite. Code shared
    // with the base must therefore go through Brain() and not use the brain pointer.
    static void SetUpTestSuite() { dense = new CSyntheticBrain("dense", 6); }
    static void TearDownTestSuite() {
        delete dense;
        dense = nullptr;
    }
    CSyntheticBrain* Brain() const override { return dense; }
    static CSyntheticBrain* dense;
};
CSyntheticBrain* DenseBrainTest::dense = nullptr;

TEST_F(DenseBrainTest, TractsFromThalamusToCortex) {
    // Straight tracts of 30 points from a thalamus centre out through the cortex above it.
    u32 thalamicEnds[2] = {0, 0}, corticalSides[2] = {0, 0};
    for (u32 side = 0; side < 2; ++side) {
        const SBrainStructure& r = model->Surface(StructureLeftThalamus + side);
        const f32 c[3] = {0.5f * (r.boxMin[0] + r.boxMax[0]), 0.5f * (r.boxMin[1] + r.boxMax[1]),
                          0.5f * (r.boxMin[2] + r.boxMax[2])};
        for (int k = 0; k < 20; ++k) {
            // Twenty directions that lean outwards, to negative x on the left and positive x on
            // the right. The sideways slope runs from 0.3 to 0.87 and the y slope from 0.2 to
            // -0.18, while z rises by 1.
            const f32 dir[3] = {(side ? 1.0f : -1.0f) * (0.3f + 0.03f * k), 0.2f - 0.02f * k, 1.0f};
            std::vector<f32> points;
            for (int i = 0; i < 30; ++i)
                for (int a = 0; a < 3; ++a) points.push_back(c[a] + dir[a] * 0.6f * i);
            // Starts at 9, which is neither side, so the comparisons below cannot pass on an
            // output that was left unwritten.
            u8 end = 9, cortical = 9;
            u32 tris[2], segs[2];
            f32 uv[4];
            if (model->FindTractThalamicEnd(points.data(), 30, &end, tris, segs, uv)) {
                EXPECT_EQ(end, side);
                // The first pair places the crossing within its triangle, as fractions along the
                // two edges: neither is negative and together they do not exceed 1, apart from
                // rounding.
                EXPECT_TRUE(uv[0] >= 0 && uv[1] >= 0 && uv[0] + uv[1] <= 1.0001f);
                ++thalamicEnds[side];
            }
            if (model->FindTractCorticalSide(points.data(), 30, &cortical)) {
                EXPECT_EQ(cortical, side);
                ++corticalSides[side];
            }
        }
    }
    // A crossing is found where the crossed triangle has a vertex in a voxel the segment
    // overlaps: a few of the twenty slip through between the listed triangles.
    for (u32 side = 0; side < 2; ++side) {
        EXPECT_GE(thalamicEnds[side], 18u) << side;
        EXPECT_GE(corticalSides[side], 16u) << side;
    }
}

// ---- The brain summary file ----------------------------------------------------------------

class SummaryXmlTest : public BrainServicesTest {
protected:
    void SetUp() override {
        // Has to come first, because it creates the model whose settings are changed below. The
        // model was loaded without a home directory and gets one only for writing the summary.
        BrainServicesTest::SetUp();
        // The running number gives each test a directory of its own, so a temp.xml from an earlier
        // test cannot be mistaken for a new one.
        outDir = brain->root / ("summary-" + std::to_string(counter++));
        std::filesystem::create_directories(outDir);
        ASSERT_NE(SetHomeDirectory(&home, outDir.c_str()), nullptr);
        model->settings.home = &home;
    }
    void TearDown() override {
        // Detaches the model before the base class clears it: home belongs to this derived fixture
        // and is destroyed before the model is.
        model->settings.home = nullptr;
        std::filesystem::remove_all(outDir);
        BrainServicesTest::TearDown();
    }
    std::string Text() const {
        std::ifstream in(outDir / "temp.xml", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    /// Whether xmllint finds the file well-formed.
    bool WellFormed() const {
        // Needs xmllint on the path. If the tool is absent, the command also returns a nonzero
        // status and the test fails.
        const std::string command = "xmllint --noout '" + (outDir / "temp.xml").string() + "' 2>&1";
        return std::system(command.c_str()) == 0;
    }
    /// The region block of a label.
    static std::string RegionBlock(const std::string& text, u32 label) {
        char key[64];
        // The label is written in hexadecimal without padding, so 21 is found as 0x15 and 30 as
        // 0x1e.
        snprintf(key, sizeof key, "<RegionIdx>0x%x</RegionIdx>", label);
        const size_t at = text.find(key);
        if (at == std::string::npos) return "";
        // Searches backwards twice, from the index to the opening tag and from there to the
        // comment line above it, so that the block starts with that comment.
        const size_t begin = text.rfind("    <!--", text.rfind("<Region name", at));
        // The 9 is the length of "</Region>", which is included in the block.
        return text.substr(begin, text.find("</Region>", at) + 9 - begin);
    }

    static inline int counter = 0;
    std::filesystem::path outDir;
    SHomeDirectory home{};
};

TEST_F(SummaryXmlTest, OneWellFormedRegionPerLabel) {
    ASSERT_TRUE(model->WriteSummaryXml()) << log;
    const std::string text = Text();
    ASSERT_TRUE(WellFormed()) << text.substr(0, 400);
    // The space after "<Region" keeps "<RegionIdx>" out of the count.
    EXPECT_EQ(Occurrences(text, "<Region "), Manifest().U("regions.present"));
    EXPECT_EQ(text.rfind("\n\n<BrainModel>\n\n", 0), 0u);
    // The closing tag has 13 characters and the line break before it makes 14, so this also proves
    // that nothing follows the tag.
    EXPECT_EQ(text.substr(text.size() - 14), "\n</BrainModel>");
    // Each region as its block of fixed lines; label 21 (pericalcarine) lies on both sides.
    const u64 l21 = Manifest().U("region.lh.21.triangles"), r21 = Manifest().U("region.rh.21.triangles");
    ASSERT_GT(l21, 0u);
    ASSERT_GT(r21, 0u);
    // The fixture has placed the model: areas follow its scale.
    const double area = (Manifest().D("region.lh.21.area") + Manifest().D("region.rh.21.area")) * model->scale * model->scale;
    // The fixed text ends right before the area value, which is compared separately with a
    // tolerance. A label on both sides is described as right.
    const std::string expected = std::string("    <!-- RIGHT PERICALCARINE -->\n") + "    <Region name=\"pericalcarine\">\n" +
                                 "        <Hemisphere>right</Hemisphere>                <!-- Hemisphere (left/right/empty) -->\n" +
                                 "        <Structure>cortex</Structure>                <!-- Structure (cortex/thalamus) -->\n" +
                                 "        <RegionIdx>0x15</RegionIdx>                    <!-- Region Index (freesurfer label idx.) -->\n" +
                                 "        <NumTris>" + std::to_string(l21 + r21) +
                                 "</NumTris>                    <!-- Region 3D Model, # of triangles -->\n" +
                                 "        <Area>";
    const std::string block21 = RegionBlock(text, 21);
    EXPECT_EQ(block21.substr(0, expected.size()), expected) << block21;
    // stod stops at the first character that is not part of a number, here the closing tag.
    const double written = std::stod(block21.substr(expected.size()));
    // One part in a thousand for the f32 sums, plus a fixed 0.002 that matters for small areas,
    // where the rounding of the printed digits weighs more.
    EXPECT_NEAR(written, area, area * 1e-3 + 0.002);
    EXPECT_NE(block21.find("</Area>                        <!-- Region Surface Area (in mm^2) -->\n    </Region>"),
              std::string::npos);
}

TEST_F(SummaryXmlTest, LabelOnTheLeftOnly) {
    // Take label 30 away from the right cortex: it is written once, as left.
    for (u32 t = 0; t < model->triangleCount[1]; ++t)
        if (model->triangleLabels[1][t] == 30) model->rightValidFlags[t] = 0;
    ASSERT_TRUE(model->WriteSummaryXml());
    const std::string b = RegionBlock(Text(), 30);
    EXPECT_NE(b.find("<!-- LEFT SUPERIOR TEMPORAL -->"), std::string::npos) << b;
    EXPECT_NE(b.find("<Hemisphere>left</Hemisphere>"), std::string::npos) << b;
    // With the right triangles no longer valid, the count must be the left hemisphere's alone and
    // not the sum of both.
    EXPECT_NE(b.find("<NumTris>" + std::to_string(Manifest().U("region.lh.30.triangles")) + "</NumTris>"),
              std::string::npos)
        << b;
    EXPECT_EQ(Occurrences(Text(), "<RegionIdx>0x1e</RegionIdx>"), 1u);
}

TEST_F(SummaryXmlTest, HostileRegionNamesAreEscaped) {
    // Names straight from an annotation file: markup, a comment terminator, control and broken
    // UTF-8 bytes, and a name that ends in '-'.
    strcpy(model->colorTables[1]->entries[21]->name, "a\"b<c>&d'e -- f\x01g\xff\xc3(h-");
    // The right colour table is the one to change, because a label found on both sides is written
    // as right and takes its name from there. The two bytes c3 a9 form one valid UTF-8 character.
    strcpy(model->colorTables[1]->entries[30]->name, "caf\xc3\xa9--");
    ASSERT_TRUE(model->WriteSummaryXml());
    const std::string text = Text();
    ASSERT_TRUE(WellFormed()) << text;
    const std::string b = RegionBlock(text, 21);
    EXPECT_NE(b.find("<Region name=\"a&quot;b&lt;c&gt;&amp;d&apos;e -- f?g?\?(h-\">"), std::string::npos) << b;
    // XML does not allow "--" inside a comment, nor a '-' right before its end. The upper-case
    // name therefore gets a space between the dashes and one after the last dash, while quotes and
    // angle brackets may stay as they are.
    EXPECT_NE(b.find("<!-- RIGHT A\"B<C>&D'E - - F?G?\?(H-  -->"), std::string::npos) << b;
    // Valid UTF-8 passes through unchanged, and "--" needs no treatment in an attribute.
    EXPECT_NE(text.find("<Region name=\"caf\xc3\xa9--\">"), std::string::npos);
    EXPECT_EQ(Occurrences(text, "<Region "), Manifest().U("regions.present"));
}

TEST_F(SummaryXmlTest, WriteErrorsAreReported) {
    // temp.xml leads to a device that is always full.
    std::filesystem::create_symlink("/dev/full", outDir / "temp.xml");
    log.clear();
    // Opening the device succeeds and writing to it fails, so the error appears after the file is
    // open. It has to be both returned and logged.
    EXPECT_FALSE(model->WriteSummaryXml());
    EXPECT_TRUE(Logged("Unable to write the brain summary file temp.xml")) << log;
    // A file that cannot be opened is skipped without a message.
    std::filesystem::remove(outDir / "temp.xml");
    // A directory of the same name makes opening for writing fail. The line before removed only
    // the symbolic link, not the device.
    std::filesystem::create_directory(outDir / "temp.xml");
    log.clear();
    EXPECT_FALSE(model->WriteSummaryXml());
    EXPECT_FALSE(Logged("temp.xml")) << log;
}

TEST_F(SummaryXmlTest, WrittenAtTheEndOfALoadWhenAsked) {
    model->Clear();
    geometry.Release();
    // The data set and the summary file both open below the home directory.
    std::filesystem::copy(brain->dir, outDir / "brain");
    // A global switch that makes Load write the summary itself. WriteSummaryXml is not called in
    // this test.
    dumpBrainSwitch = 1;
    SBrainLoadSettings settings;
    settings.brainDataDirectory = "brain";
    settings.home = &home;
    const bool loaded = model->Load(settings);
    // Reset before the result is asserted, since a failed ASSERT leaves the test at once and the
    // switch would stay on for the tests that follow.
    dumpBrainSwitch = 0;
    ASSERT_TRUE(loaded) << log;
    EXPECT_TRUE(WellFormed());
    EXPECT_EQ(Occurrences(Text(), "<Region "), Manifest().U("regions.present"));
}

// ---- Loading from the simulation block ------------------------------------------------------

TEST_F(BrainServicesTest, LoadFromTheSimulationBlock) {
    model->Clear();
    geometry.Release();
    // The block's home directory ends in '/', the data directory is relative to it.
    snprintf(block->homeDirectory, sizeof block->homeDirectory, "%s/", brain->root.c_str());
    // Zeroed so that the lower bound checked below counts this load alone and not the one made by
    // SetUp.
    block->claimedMemory = 0;
    block->brainScaleRatio[1] = 0.15f;
    ASSERT_TRUE(model->Load(block.get(), "brain", nullptr)) << log;
    EXPECT_EQ(model->totalTriangleCount, Manifest().U("total.triangles"));
    // The index data alone takes 4 bytes per index, and the vertices and other arrays come on top
    // of it.
    EXPECT_GT(block->claimedMemory, u64(model->totalIndexCount) * 4);
    // This form of Load fills in the settings itself, with addresses inside the block, where the
    // fixture's LoadAndPlace sets them by hand.
    EXPECT_EQ(model->settings.voxelGrid, &block->brainVoxelGrid);
    EXPECT_EQ(model->settings.nearestTriangleSettings, block->nearestTriangleSettings);
    model->ComputeExtents(32.0f);
    // ComputeExtents writes its results back to the block: both ratio entries, including the one
    // preset to 0.15 above, end up equal to the model's ratio.
    EXPECT_EQ(block->brainScaleRatio[0], model->scaleRatio);
    EXPECT_EQ(block->brainScaleRatio[1], model->scaleRatio);
    EXPECT_EQ(block->brainScaleFactor, model->scale);
    // A home directory too long for the data file paths is refused, not cut.
    model->Clear();
    std::string longHome(300, 'h');
    snprintf(block->homeDirectory, sizeof block->homeDirectory, "/%s/", longHome.c_str());
    log.clear();
    // A path that is too long is an ordinary failure, with false as the result and a message in
    // the log. The missing data set below ends in FatalExit instead.
    EXPECT_FALSE(model->Load(block.get(), "brain", nullptr));
    EXPECT_TRUE(Logged("Home directory path is too long for the brain data files")) << log;
    // A home directory that does not hold the data set.
    model->Clear();
    snprintf(block->homeDirectory, sizeof block->homeDirectory, "/nonexistent/");
    EXPECT_THROW(model->Load(block.get(), "brain", nullptr), FatalExit);
}

}  // namespace

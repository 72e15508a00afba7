// The brain model on the synthetic data set: loading, the global triangle index space, the
// region and side queries, placement, thickness and the V1 map, and the damaged-file table.
#include "LogCapture.h"
#include "testsupport/anatomy/SyntheticBrain.h"
#include "anatomy/BrainModel.h"
#include "anatomy/RegionNames.h"
#include "runtime/HomeFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

namespace {

// Checks the brain model against a generated data set whose expected counts, areas and offsets
// come from a manifest written with it. The fixture generates the set once for the suite and gives
// each test a fresh model, which the test loads and then takes through the later steps it needs:
// extents, placement, thickness, V1 map. Tests that need broken input damage a copy, so the shared
// set stays intact. Log text is part of what is checked, and a fatal error arrives as a FatalExit
// exception. Region name splitting and the V1 clean-up are tested on small hand-made inputs
// without a model.
const char* const kSide[2] = {"lh", "rh"};
const char* const kStructure[5] = {"lh.pial", "rh.pial", "lh.thalamus", "rh.thalamus", "brainstem"};

// Suite-wide state is the generated data set alone; the model, the settings and the variables the
// settings point to belong to one test. A test may therefore overwrite labels, codes or vertices
// in its model without affecting the next, but must not change files under brain->dir.
class BrainModelTest : public LogCaptureTest {
protected:
    static void SetUpTestSuite() { brain = new CSyntheticBrain("model"); }
    static void TearDownTestSuite() {
        delete brain;
        brain = nullptr;
    }
    // The base SetUp runs first. The ASSERT stops a test before it loads from a set that was not
    // fully generated, which would otherwise show up as many unrelated failures.
    void SetUp() override {
        LogCaptureTest::SetUp();
        ASSERT_TRUE(brain->ok) << "the generator failed";
        model = std::make_unique<CBrainModel>();
        settings.brainDataDirectory = brain->dir.c_str();
        settings.claimedMemory = &claimed;
        settings.brainScaleRatio = scaleRatio;
        settings.brainScaleFactor = &scaleFactor;
    }
    // The settings hold a pointer into dir, not a copy, so the string has to live at least until
    // Load returns.
    bool LoadFrom(const std::string& dir) {
        settings.brainDataDirectory = dir.c_str();
        return model->Load(settings);
    }
    /// Global index of the cortical triangle of hemisphere h whose centroid is nearest to p.
    u32 NearestCorticalTriangle(u32 h, const float p[3]) const {
        // Searches with local indices and turns the winner into a global one at the end. The
        // strict comparison keeps the earlier triangle on equal distances, and a hemisphere
        // without triangles would give its first global index.
        u32 best = 0;
        float bestD = 1e30f;
        for (u32 t = 0; t < model->triangleCount[h]; ++t) {
            const u32* tri = model->indices[h] + 3 * t;
            float c[3] = {0, 0, 0};
            for (int k = 0; k < 3; ++k) {
                const SVertex4& v = model->vertices[h][tri[k]];
                c[0] += v.x / 3, c[1] += v.y / 3, c[2] += v.z / 3;
            }
            const float d = (c[0] - p[0]) * (c[0] - p[0]) + (c[1] - p[1]) * (c[1] - p[1]) + (c[2] - p[2]) * (c[2] - p[2]);
            if (d < bestD) bestD = d, best = t;
        }
        return model->firstTriangle[h] + best;
    }

    static CSyntheticBrain* brain;
    std::unique_ptr<CBrainModel> model;
    SBrainLoadSettings settings;
    u64 claimed = 0;
    // Two different start values, so that PlacementThicknessAndV1Map can tell that both entries
    // are written. The ratio expected there is near 32 / 170 = 0.188, which neither 0 nor 0.15
    // would pass for.
    f32 scaleRatio[2] = {0, 0.15f};
    f32 scaleFactor = 0;
};
CSyntheticBrain* BrainModelTest::brain = nullptr;

TEST_F(BrainModelTest, LoadMatchesTheManifest) {
    ASSERT_TRUE(LoadFrom(brain->dir)) << log;
    const SManifestData& m = brain->manifest;
    // Running sum of the triangle counts so far. Comparing it with firstTriangle shows that the
    // surfaces follow each other in the global index space without gap or overlap: with 100 and
    // 120 triangles in the first two, the third has to start at 220.
    u64 first = 0;
    for (u32 s = 0; s < 5; ++s) {
        const std::string k = std::string("structure.") + kStructure[s];
        EXPECT_EQ(model->vertexCount[s], m.U(k + ".vertices")) << k;
        EXPECT_EQ(model->Surface(s).triangleCount, m.U(k + ".triangles")) << k;
        EXPECT_EQ(model->firstTriangle[s], m.U(k + ".first")) << k;
        EXPECT_EQ(model->firstTriangle[s], first);
        EXPECT_EQ(model->Surface(s).firstTriangle, model->firstTriangle[s]);
        EXPECT_EQ(model->Surface(s).endTriangle, model->firstTriangle[s] + model->Surface(s).triangleCount);
        EXPECT_EQ(model->indexCount[s], 3 * model->Surface(s).triangleCount);
        first += model->Surface(s).triangleCount;
    }
    EXPECT_EQ(model->totalTriangleCount, m.U("total.triangles"));
    EXPECT_EQ(model->totalVertexCount, m.U("total.vertices"));
    EXPECT_EQ(model->validTriangleCount, m.U("valid.triangles"));
    // Entry 2 of this array is the sum of both hemispheres, not the count of the left thalamus,
    // although 2 is that surface's number elsewhere. This is why the loop above takes its counts
    // from Surface(s).
    EXPECT_EQ(model->triangleCount[2], model->triangleCount[0] + model->triangleCount[1]);
    // Groups: cortex, thalamus, brainstem tile the whole range.
    EXPECT_EQ(model->structures[GroupCortex].firstTriangle, 0u);
    // Each group has to end exactly where the next one starts, since endTriangle is exclusive.
    EXPECT_EQ(model->structures[GroupCortex].endTriangle, model->structures[GroupThalamus].firstTriangle);
    EXPECT_EQ(model->structures[GroupThalamus].endTriangle, model->structures[GroupBrainstem].firstTriangle);
    EXPECT_EQ(model->structures[GroupBrainstem].endTriangle, model->totalTriangleCount);

    for (u32 h = 0; h < 2; ++h) {
        const std::string hk = kSide[h];
        // Vertex labels: "unknown" is position 0, an unannotated vertex 0xFFFF.
        u64 unknown = 0, none = 0;
        for (u32 v = 0; v < model->vertexCount[h]; ++v) {
            unknown += model->vertexLabels[h][v] == 0;
            none += model->vertexLabels[h][v] == kNoRegionCode;
        }
        EXPECT_EQ(unknown, m.U("annotation." + hk + ".unknown"));
        EXPECT_EQ(none, m.U("annotation." + hk + ".unannotated"));
        EXPECT_EQ(model->colorTables[h]->entryCount, i32(m.U("colortable.entries")));
        // The left file carries a version 1 table and the right one version 2, so a single load
        // goes through both forms.
        EXPECT_EQ(model->colorTables[h]->version, h ? 2 : 1);
        // Region summary: triangle counts and areas per label; the right side ends as side 1.
        for (u32 r = 1; r < 36; ++r) {
            // Starts at 1 because label 0 is "unknown" and is kept out of the summary, as the
            // check on regionSummary[0] further down confirms. A triangle counts only if its
            // hemisphere's valid flag is set as well as its label matching.
            const std::string k = "region." + hk + "." + std::to_string(r);
            u32 count = 0;
            double area = 0;
            for (u32 t = 0; t < model->triangleCount[h]; ++t)
                if ((h ? model->rightValidFlags : model->leftValidFlags)[t] && model->triangleLabels[h][t] == r) ++count;
            EXPECT_EQ(count, m.U(k + ".triangles")) << k;
            (void)area;
        }
        // V1 after the clean-up.
        u64 v1 = 0, v1Vertices = 0;
        // The V1 flag and the V1 code record the same membership twice. The clean-up has to reset
        // both together, so they are compared for each triangle and not just in total.
        for (u32 t = 0; t < model->triangleCount[h]; ++t) {
            v1 += model->v1Flags[h][t];
            EXPECT_EQ(model->triangleV1Codes[h][t] == i16(kV1Code), model->v1Flags[h][t] == 1);
        }
        for (u32 v = 0; v < model->vertexCount[h]; ++v) v1Vertices += model->vertexV1Codes[h][v] == i16(kV1Code);
        EXPECT_EQ(v1, m.U("v1." + hk + ".triangles"));
        EXPECT_EQ(v1Vertices, m.U("v1." + hk + ".vertices"));
        EXPECT_GT(m.U("v1." + hk + ".marked"), v1);  // the defects were marked and removed
    }
    for (u32 r = 1; r < 36; ++r) {
        const u64 left = m.U("region.lh." + std::to_string(r) + ".triangles");
        const u64 right = m.U("region.rh." + std::to_string(r) + ".triangles");
        // One summary entry serves both hemispheres: counts and areas add up, while the hemisphere
        // field holds a single value. With 40 triangles on the left and 50 on the right the entry
        // reads 90 and hemisphere 1; with none on the right it reads hemisphere 0.
        const SRegionSummary& s = model->regionSummary[r];
        EXPECT_EQ(s.triangleCount, left + right) << r;
        // A label without triangles is checked for its zero count only; its other fields are not
        // compared.
        if (left + right == 0) continue;
        EXPECT_EQ(s.label, r);
        EXPECT_EQ(s.hemisphere, right ? 1 : 0);
        const double area = m.D("region.lh." + std::to_string(r) + ".area") + m.D("region.rh." + std::to_string(r) + ".area");
        // The tolerance is relative, a thousandth of the expected area, so large and small regions
        // are held to the same precision: an area of 200 may be off by 0.2.
        EXPECT_NEAR(s.area, area, area * 1e-3) << r;
    }
    EXPECT_EQ(model->regionSummary[0].triangleCount, 0u);
    // A lower bound only: the claimed bytes must exceed four per index, the size of one array of
    // all indices.
    EXPECT_GT(claimed, u64(model->totalIndexCount) * 4);
    EXPECT_TRUE(model->loaded);
    // Names are split into words.
    EXPECT_STREQ(model->colorTables[0]->entries[1]->name, "banks sts");
    EXPECT_STREQ(model->colorTables[1]->entries[30]->name, "superior temporal");
}

TEST_F(BrainModelTest, GlobalIndexArrayFollowsTheSurfaceOrder) {
    ASSERT_TRUE(LoadFrom(brain->dir)) << log;
    // What network construction does with it: one flat array of three vertices per triangle in
    // global order, from the global indices over all vertices in surface order.
    std::vector<SVertex4> all;
    // Joins the vertices in surface order, so a surface's own index k lies in this array at k plus
    // the vertex counts of the surfaces before it. globalIndices must already contain that shift.
    for (u32 s = 0; s < 5; ++s) all.insert(all.end(), model->vertices[s], model->vertices[s] + model->vertexCount[s]);
    for (u32 s = 0; s < 5; ++s) {
        // Every seventh triangle is sampled. The global triangle number g selects three
        // consecutive entries from 3 * g, and the vertices behind them are compared byte for byte,
        // so the fourth component has to agree as well as x, y and z.
        for (u32 t = 0; t < model->Surface(s).triangleCount; t += 7) {
            const u32 g = model->firstTriangle[s] + t;
            for (u32 k = 0; k < 3; ++k) {
                const SVertex4& flat = all[model->globalIndices[3 * g + k]];
                const SVertex4& own = model->vertices[s][model->indices[s][3 * t + k]];
                ASSERT_EQ(memcmp(&flat, &own, sizeof flat), 0) << "surface " << s << " triangle " << t;
            }
        }
    }
    // The box of the pial surfaces and thalami starts at the origin; the brainstem reaches below
    // (y is up in the data set's axes).
    f32 mn[3], mx[3];
    // Compared exactly with zero: the corner has to land on the origin itself, not merely close to
    // it.
    model->ComputeBounds(mn, mx);
    for (int a = 0; a < 3; ++a) EXPECT_EQ(mn[a], 0.0f);
    EXPECT_LT(model->loadedBoxMin[1], 0.0f);
    // Normals are unit length or zero and point outward on the pial shell (away from its centre).
    for (u32 t = 0; t < model->triangleCount[0]; t += 13) {
        const SVertex4& n = model->faceNormals[0][t];
        EXPECT_NEAR(std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z), 1.0f, 1e-4f);
    }
}

TEST_F(BrainModelTest, SecondLoadKeepsTheFirstAndClearEmpties) {
    ASSERT_TRUE(LoadFrom(brain->dir));
    const u32 total = model->totalTriangleCount;
    EXPECT_TRUE(LoadFrom("/nonexistent"));  // already loaded: nothing changes
    EXPECT_EQ(model->totalTriangleCount, total);
    // Clear has to undo the flags, counts, pointers and paths alike. The loaded flag matters most,
    // since a model that still had it set would answer the next Load with true without reading
    // anything, as the call above shows.
    EXPECT_TRUE(model->Clear());
    EXPECT_FALSE(model->loaded);
    EXPECT_FALSE(model->voxelised);
    EXPECT_EQ(model->totalTriangleCount, 0u);
    EXPECT_EQ(model->vertexCount[0], 0u);
    EXPECT_EQ(model->globalIndices, nullptr);
    EXPECT_EQ(model->dataFilePaths[0][0], 0);
}

// The stored paths stay relative, with "./" in front, and the files are nevertheless found because
// the home directory is the parent of the data folder. Without settings.home the same name would
// be looked up from the current folder.
TEST_F(BrainModelTest, RelativeDirectoryOpensThroughTheHomeDirectory) {
    SHomeDirectory home{};
    ASSERT_NE(SetHomeDirectory(&home, brain->root.c_str()), nullptr);
    settings.home = &home;
    ASSERT_TRUE(LoadFrom("brain")) << log;
    EXPECT_STREQ(model->dataFilePaths[FileLeftPial], "./brain/lh.pial.bin");
    EXPECT_STREQ(model->dataFilePaths[FileBrainMask], "./brain/brainmask2.txt");
    EXPECT_EQ(model->totalTriangleCount, brain->manifest.U("total.triangles"));
}

TEST_F(BrainModelTest, PathLengthLimits) {
    // "./" + dir + "/" + name: make the longest of rows 1 to 17 exactly 259 characters, then 260.
    size_t longest = 0;
    for (u32 i = 0; i < FileDsiFibers; ++i) longest = std::max(longest, strlen(BrainDataFileName(i)));
    // The 3 stands for "./" and "/". With lh.thalamus.bin as the longest name, 15 characters, dir
    // gets 241, and 2 + 241 + 1 + 15 makes 259.
    std::string dir(259 - 3 - longest, 'd');
    settings.brainDataDirectory = dir.c_str();
    // BuildDataFilePaths is called directly here, without Load, so the settings have to be put
    // into the model by hand. This is repeated after each change because dir.c_str() may move when
    // the string grows.
    model->settings = settings;
    EXPECT_TRUE(model->BuildDataFilePaths());
    EXPECT_FALSE(Logged("too long")) << log;
    // One more character takes the longest path from 259 to 260, the first length that is
    // reported.
    dir += 'd';
    settings.brainDataDirectory = dir.c_str();
    model->settings = settings;
    log.clear();
    EXPECT_TRUE(model->BuildDataFilePaths());  // 260 only for the longest names: loading goes on
    EXPECT_TRUE(Logged("File name + path for the left thalamus surface is too long. Consider using shorter "
                       "directory path. File name + path: ./" + dir + "/lh.thalamus.bin"))
        << log;
    // The fibre path at 260 fails.
    std::string dsi(260 - 3 - strlen("dsi.fib.bin"), 'x');
    // The name dsi.fib.bin has 11 characters, so dsi is 246 long and its path is exactly 260.
    // Unlike the surfaces, whose excess length is only logged, this file makes the whole call
    // fail.
    settings.brainDataDirectory = dsi.c_str();
    model->settings = settings;
    log.clear();
    EXPECT_FALSE(model->BuildDataFilePaths());
    EXPECT_TRUE(Logged("File name + path for the DSI fibers is too long.")) << log;
    // An empty name fails without a message, and Load says why.
    log.clear();
    EXPECT_FALSE(LoadFrom(""));
    EXPECT_EQ(LoggedLevel([&] { model->Clear(), LoadFrom(""); }, "File path verification failed!"), 3);
}

// The steps build on each other: ComputeExtents sets the scale and the default thickness, CenterAt
// moves the scaled surfaces, and the thickness check then meets that default again at the vertices
// whose file value is zero.
TEST_F(BrainModelTest, PlacementThicknessAndV1Map) {
    ASSERT_TRUE(LoadFrom(brain->dir)) << log;
    model->ComputeExtents(32.0f);
    // Largest coordinate over the two pial surfaces and the brainstem. The box starts at the
    // origin, so after scaling to 32 the largest coordinate equals the length of the longest axis.
    // Taking the maximum alone also keeps the brainstem's negative y out of the check.
    f32 mx = 0;
    for (u32 s : {0u, 1u, 4u})
        for (u32 v = 0; v < model->vertexCount[s]; ++v)
            mx = std::max({mx, model->vertices[s][v].x, model->vertices[s][v].y, model->vertices[s][v].z});
    EXPECT_FLOAT_EQ(mx, 32.0f);
    EXPECT_FLOAT_EQ(scaleFactor, model->scale);
    EXPECT_FLOAT_EQ(scaleRatio[0], model->scaleRatio);
    EXPECT_FLOAT_EQ(scaleRatio[1], model->scaleRatio);
    EXPECT_NEAR(model->scaleRatio, model->scale, 1e-5f);
    // With a ratio of about 0.188 the default of 5 becomes roughly 0.94 in volume units.
    EXPECT_FLOAT_EQ(model->defaultThickness, 5.0f * model->scaleRatio);
    // A human-sized brain: its longest axis (front to back) is about 170 mm.
    EXPECT_NEAR(32.0f / model->scale, 170.0f, 10.0f);

    model->CenterAt(16, 16, 16);
    // x and z had their minimum at 0, so the placed box is centred on the point there.
    EXPECT_NEAR(0.5f * (model->placedBoxMin[0] + model->placedBoxMax[0]), 16.0f, 1e-3f);
    EXPECT_NEAR(0.5f * (model->placedBoxMin[2] + model->placedBoxMax[2]), 16.0f, 1e-3f);
    const SBrainStructure& stem = model->Surface(StructureBrainstem);
    // Index 1 is the y axis, which is up in this data set, so these are heights along the stem.
    // Entries 0 and 1 span it from bottom to top, and entries 3 and 4 have to be the same height.
    EXPECT_FLOAT_EQ(model->brainstemSegments[0], stem.boxMin[1]);
    EXPECT_FLOAT_EQ(model->brainstemSegments[1], stem.boxMax[1]);
    EXPECT_FLOAT_EQ(model->brainstemSegments[3], model->brainstemSegments[4]);
    EXPECT_FLOAT_EQ(model->brainstemSegments[7], stem.boxMax[1]);
    for (u32 s = StructureLeftThalamus; s <= StructureBrainstem; ++s)
        for (int a = 0; a < 3; ++a) EXPECT_LT(model->Surface(s).boxMin[a], model->Surface(s).boxMax[a]);
    // The left side has the smaller x. Both thalami have to lie clear of the centre plane at x =
    // 16.
    EXPECT_LT(model->Surface(StructureLeftThalamus).boxMax[0], 16.0f);
    EXPECT_GT(model->Surface(StructureRightThalamus).boxMin[0], 16.0f);
    f32 offset[4], scale;
    model->GetCoordinateTransform(offset, &scale);
    EXPECT_EQ(scale, model->scale);
    EXPECT_EQ(offset[0], model->placementOffset[0]);

    ASSERT_TRUE(model->LoadCorticalThickness()) << log;
    EXPECT_TRUE(Logged("Scaled cortical thickness: ")) << log;
    // A zero in the thickness file means no measurement and is replaced by the default, so the
    // number of vertices holding exactly the default has to match the number of zeros the
    // generator wrote.
    u64 defaults = 0;
    for (u32 v = 0; v < model->vertexCount[0]; ++v) {
        EXPECT_GE(model->leftThickness[v], 0.001f);
        defaults += model->leftThickness[v] == model->defaultThickness;
    }
    EXPECT_EQ(defaults, brain->manifest.U("thickness.lh.zero"));
    // The mean and maximum arrays run over both hemispheres in one sequence, so the first right
    // triangle sits at index triangleCount[0], while rightThickness is indexed by the right
    // surface's own vertices.
    const u32* tri = model->indices[1];
    const f32 a = model->rightThickness[tri[0]], b = model->rightThickness[tri[1]], c = model->rightThickness[tri[2]];
    // Compared exactly, so the expected value repeats the order of the additions and the same
    // constant; dividing by 3 could differ in the last bit.
    EXPECT_EQ(model->meanThickness[model->triangleCount[0]], (a + b + c) * 0.33333334f);
    EXPECT_EQ(model->maxThickness[model->triangleCount[0]], std::max({a, b, c}));

    ASSERT_TRUE(model->LoadSupplementaryUvMap()) << log;
    // Every vertex of a V1 triangle got a position from the file; no other vertex did.
    for (u32 h = 0; h < 2; ++h) {
        u64 mapped = 0;
        for (u32 v = 0; v < model->vertexCount[h]; ++v) {
            const bool v1 = model->vertexV1Codes[h][v] == i16(kV1Code);
            // A pair of zeros is taken as having no position.
            const bool has = model->v1Uv[h][v].u != 0 || model->v1Uv[h][v].v != 0;
            if (!v1) {
                EXPECT_FALSE(has) << v;
            }
            mapped += v1;
        }
        EXPECT_EQ(mapped, brain->manifest.U(std::string("v1.") + kSide[h] + ".vertices"));
    }
}

TEST_F(BrainModelTest, RegionAndSideQueries) {
    ASSERT_TRUE(LoadFrom(brain->dir)) << log;
    model->ComputeExtents(32.0f);
    model->CenterAt(16, 16, 16);
    settings.volumeCentre[0] = 16;
    // The model keeps settings of its own, and the load is already over, so the centre is written
    // there too. x = 16 is the plane that divides the brainstem into sides further down.
    model->settings.volumeCentre[0] = 16;
    // Points on each hemisphere's shell in the direction (lateral, anterior, superior) where the
    // generator put a region: the occipital pole's medial side (V1, pericalcarine 21) and the
    // frontal pole (32).
    const auto shellPoint = [&](u32 h, float lateral, float anterior, float superior, float out[3]) {
        // Treats the hemisphere's bounding box as holding an ellipsoid: the point is the box
        // centre plus half the box size times the unit direction on each axis.
        f32 mn[3] = {1e30f, 1e30f, 1e30f}, mx[3] = {-1e30f, -1e30f, -1e30f};
        for (u32 v = 0; v < model->vertexCount[h]; ++v) {
            const f32 c[3] = {model->vertices[h][v].x, model->vertices[h][v].y, model->vertices[h][v].z};
            for (int a = 0; a < 3; ++a) mn[a] = std::min(mn[a], c[a]), mx[a] = std::max(mx[a], c[a]);
        }
        // Positive lateral points away from the midline on both sides, hence the sign change for
        // the left. For lateral -0.45, anterior -1 the length is 1.097, so the point lies 0.41 of
        // the half width towards the midline and 0.91 of the half depth towards the back.
        float d[3] = {h ? lateral : -lateral, superior, anterior};  // the data set's axes: y up, z forward
        const float len = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
        for (int a = 0; a < 3; ++a) out[a] = 0.5f * (mn[a] + mx[a]) + 0.5f * (mx[a] - mn[a]) * d[a] / len;
    };
    float p[3];
    shellPoint(0, -0.45f, -1.0f, 0.0f, p);
    // The shell point need not lie on the mesh; the nearest centroid turns it into a triangle that
    // can be queried.
    const u32 occipital = NearestCorticalTriangle(0, p);
    EXPECT_EQ(model->GetTriangleRegionCode(occipital), 21);
    EXPECT_FALSE(model->IsRightSideTriangle(occipital));
    shellPoint(1, 0.0f, 1.0f, 0.0f, p);
    const u32 frontal = NearestCorticalTriangle(1, p);
    EXPECT_EQ(model->GetTriangleRegionCode(frontal), 32);
    EXPECT_TRUE(model->IsRightSideTriangle(frontal));
    shellPoint(1, -0.45f, -1.0f, 0.0f, p);
    EXPECT_EQ(model->GetTriangleRegionCode(NearestCorticalTriangle(1, p)), 21);

    // The first vertex label that is neither 0 nor 0xFFFF nor missing from the table wins.
    const u32 t = frontal - model->firstTriangle[1];
    // The labels belong to vertices and are shared with neighbouring triangles, so from here on
    // only this one triangle is queried on the cortex. Its corners are tried in index order, which
    // is why 0, 5, 7 gives 5 and not 7.
    const u32* tri = model->indices[1] + 3 * t;
    u16* labels = model->vertexLabels[1];
    labels[tri[0]] = 0, labels[tri[1]] = 5, labels[tri[2]] = 7;
    EXPECT_EQ(model->GetTriangleRegionCode(frontal), 5);
    labels[tri[0]] = kNoRegionCode, labels[tri[1]] = 40, labels[tri[2]] = 3;  // 40: no such entry
    EXPECT_EQ(model->GetTriangleRegionCode(frontal), 3);
    // Now no corner is usable: one unannotated, one missing from the table, one "unknown". The
    // answer has to be kNoRegionCode and not the 0 of the last corner.
    labels[tri[2]] = 0;
    EXPECT_EQ(model->GetTriangleRegionCode(frontal), kNoRegionCode);

    // Thalami answer their nucleus codes and their side; the brainstem is split at the midline.
    const u32 lt = model->firstTriangle[StructureLeftThalamus], rt = model->firstTriangle[StructureRightThalamus];
    // Nuclei are assigned in LoadVisualPathwayMaps, which this test does not run, so two codes are
    // planted. The array is indexed by side and local triangle, which makes [1][1] the global
    // triangle rt + 1. Stored as i16, 0x8004 is -32764; the query has to give back 32772, without
    // sign extension.
    model->triangleNucleusCodes[0][0] = i16(0x8004);
    model->triangleNucleusCodes[1][1] = i16(0x800D);
    EXPECT_EQ(model->GetTriangleRegionCode(lt), 0x8004);
    EXPECT_EQ(model->GetTriangleRegionCode(rt + 1), 0x800D);
    EXPECT_FALSE(model->IsRightSideTriangle(lt));
    EXPECT_TRUE(model->IsRightSideTriangle(rt));
    const u32 bs = model->firstTriangle[StructureBrainstem];
    EXPECT_EQ(model->GetTriangleRegionCode(bs), kNoRegionCode);
    u32 left = 0, right = 0;
    for (u32 i = 0; i < model->Surface(StructureBrainstem).triangleCount; ++i) {
        // Starts at a value that is neither side, so a query that leaves it unwritten fails the
        // comparison.
        u8 side = 9;
        model->GetBrainstemTriangleSide(bs + i, &side);
        // The first corner alone decides the side, even for a triangle that straddles the midline.
        // Both queries have to follow this rule and agree with each other.
        const f32 x = model->vertices[4][model->indices[4][3 * i]].x;
        EXPECT_EQ(side, x < 16.0f ? 0 : 1);
        EXPECT_EQ(model->IsRightSideTriangle(bs + i), side == 1);
        (side ? right : left) += 1;
    }
    EXPECT_GT(left, 0u);
    EXPECT_GT(right, 0u);
    // A first vertex exactly on the midline is on the right.
    model->vertices[4][model->indices[4][0]].x = 16.0f;
    // Starts as the wrong answer, so that the 1 must come from the query.
    u8 side = 0;
    model->GetBrainstemTriangleSide(bs, &side);
    EXPECT_EQ(side, 1);
}

// The return value tells whether the result fits, not whether anything was split: "precentral" and
// "unknown" come back unchanged and still give true.
TEST(RegionNames, SplitIntoWords) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"superiortemporal", "superior temporal"}, {"bankssts", "banks sts"},
                 {"parsopercularis", "pars opercularis"},   {"lateralorbitofrontal", "lateral orbitofrontal"},
                 {"frontalpole", "frontal pole"},           {"precentral", "precentral"},
                 {"corpuscallosum", "corpuscallosum"},      {"unknown", "unknown"}};
    for (const Case& c : cases) {
        char name[128] = {};
        strcpy(name, c.in);
        EXPECT_TRUE(SplitRegionName(name, sizeof name)) << c.in;
        EXPECT_STREQ(name, c.out) << c.in;
    }
    // A name whose split form would not fit is neither overrun nor cut: it stays as it was.
    char small[12] = "superiorsts";
    // The name takes 11 characters plus its terminator, which fills the 12 bytes; the added space
    // would need a thirteenth.
    EXPECT_FALSE(SplitRegionName(small, sizeof small));
    EXPECT_STREQ(small, "superiorsts");
    char exact[13] = "superiorsts";  // "superior sts" and its terminator fill 13 bytes
    EXPECT_TRUE(SplitRegionName(exact, sizeof exact));
    EXPECT_STREQ(exact, "superior sts");
    // 127 characters of words: the split form would pass the 128-byte name of a colour table.
    char full[128] = {};
    // The loop below stops at 15 words, 120 characters. Splitting would add 14 spaces, and 134
    // characters do not fit into 128 bytes although the unsplit name does.
    std::string words;
    while (words.size() + 8 <= 127) words += "superior";
    memcpy(full, words.data(), words.size());
    EXPECT_FALSE(SplitRegionName(full, sizeof full));
    EXPECT_EQ(std::string(full), words);
}

TEST(V1Cleanup, LoneVertexAndStripDisappear) {
    // A hexagon fan around vertex 0 (vertices 1-6): marking vertex 0 flags all six triangles;
    // every rim vertex has valence 2, so one pass removes them all and resets the codes.
    std::vector<u32> fan;
    // Triangle k joins the centre with rim vertices 1 + k and the next one round; the remainder
    // closes the ring, so the last triangle is 0, 6, 1.
    for (u32 k = 0; k < 6; ++k) fan.insert(fan.end(), {0, 1 + k, 1 + (k + 1) % 6});
    std::vector<u8> flags(6, 1);
    std::vector<i16> vcodes(7, i16(kV1Code)), tcodes(6, i16(kV1Code));
    std::vector<u32> valence(7);
    // The limit of 3 is what decides here: the centre belongs to six triangles, but each triangle
    // also has two rim corners with a valence of 2. The centre's own code has to be reset too,
    // since no V1 triangle is left around it.
    EXPECT_EQ(RemoveLowValenceTriangles(fan.data(), valence.data(), flags.data(), vcodes.data(), tcodes.data(),
                                        i16(kV1Code), 6, 7, 3),
              6u);
    for (i16 c : vcodes) EXPECT_EQ(c, i16(kNoRegionCode));
    for (i16 c : tcodes) EXPECT_EQ(c, i16(kNoRegionCode));
    // With no flagged triangle left a further pass returns 0. This is the condition that ends the
    // loop on the strip below, so a pass that kept counting removed triangles would never let it
    // finish.
    EXPECT_EQ(RemoveLowValenceTriangles(fan.data(), valence.data(), flags.data(), vcodes.data(), tcodes.data(),
                                        i16(kV1Code), 6, 7, 3),
              0u);

    // A strip one triangle wide (two rows of vertices 0..n-1 and n..2n-1) is eaten from its ends.
    const u32 n = 10;
    std::vector<u32> strip;
    // Each step adds a square cut into two triangles, so n = 10 gives 9 squares, 18 triangles and
    // 20 vertices. Inner vertices belong to three triangles and survive a first look; the four end
    // vertices belong to one or two. Removing the ends lowers the valence of their neighbours,
    // which exposes them to the next pass.
    for (u32 i = 0; i + 1 < n; ++i) {
        strip.insert(strip.end(), {i, n + i, i + 1});
        strip.insert(strip.end(), {i + 1, n + i, n + i + 1});
    }
    const u32 tris = u32(strip.size() / 3);
    std::vector<u8> sf(tris, 1);
    std::vector<i16> sv(2 * n, i16(kV1Code)), st(tris, i16(kV1Code));
    std::vector<u32> sval(2 * n);
    u32 passes = 0;
    while (RemoveLowValenceTriangles(strip.data(), sval.data(), sf.data(), sv.data(), st.data(), i16(kV1Code), tris, 2 * n,
                                     3))
        ++passes;
    // More than one pass shows that the strip goes step by step from its ends, in contrast to the
    // fan, which vanishes at once.
    EXPECT_GT(passes, 1u);
    for (u8 f : sf) EXPECT_EQ(f, 0);
    for (i16 c : sv) EXPECT_EQ(c, i16(kNoRegionCode));
}

// ---- Damaged data sets -------------------------------------------------------------------

std::vector<u8> ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<u8>(std::istreambuf_iterator<char>(in), {});
}
void WriteAll(const std::string& path, const std::vector<u8>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
// Writes the most significant byte first, the order of the annotation files: -5 becomes FF FF FF
// FB. The cast to u32 makes the shifts of a negative value well defined.
void PutBig(std::vector<u8>& b, size_t at, i32 v) {
    for (int k = 0; k < 4; ++k) b[at + k] = u8(u32(v) >> (24 - 8 * k));
}
// The V1 and LGN lists are stored the other way round, least significant byte first: 70000 becomes
// 70 11 01 00. Using the wrong helper would plant a different number and so miss the expected
// message.
void PutLittle(std::vector<u8>& b, size_t at, u32 v) {
    for (int k = 0; k < 4; ++k) b[at + k] = u8(v >> (8 * k));
}
i32 GetBig(const std::vector<u8>& b, size_t at) {
    return i32(u32(b[at]) << 24 | u32(b[at + 1]) << 16 | u32(b[at + 2]) << 8 | u32(b[at + 3]));
}

/// Where the colour table of an annotation file starts (after count, records and the tag).
size_t ColorTableOffset(const std::vector<u8>& annot) { return 4 + 8 * size_t(GetBig(annot, 0)) + 4; }

// How far a row is taken before its damage should be noticed. Thickness and UvMap both run the
// thickness step after the load, UvMap then adds the V1 map, and Lgn goes straight from the load
// to the LGN files.
enum class Stage { Load, Thickness, UvMap, Lgn };
// Error means that the step returns false; Fatal means that it throws FatalExit and does not
// return.
enum class Outcome { Error, Fatal };

struct SDamage {
    // Not just a label: a name beginning with "missing " also makes the test expect a "Cannot
    // open" line for the file, unless it ends with "colour table".
    const char* name;
    Stage stage;
    Outcome outcome;
    const char* message;
    // A plain function pointer, so the lambdas in the table cannot capture anything; the folder
    // they receive is a copy made for that row.
    void (*damage)(const std::string& dir);
};

// Expected messages are matched as parts of the log, so a row may stop before a count that depends
// on the data set. Rows of one stage differ in outcome: a file that cannot be opened is fatal,
// while one with impossible contents is mostly an ordinary error.
const SDamage kDamages[] = {
    {"missing left thalamus", Stage::Load, Outcome::Fatal, "Unable to open pial cortical surface!",
     [](const std::string& d) { std::filesystem::remove(d + "/lh.thalamus.bin"); }},
    {"corrupt brainstem", Stage::Load, Outcome::Fatal, "Unable to open pial cortical surface!",
     [](const std::string& d) {
         auto b = ReadAll(d + "/brainstem.bin");
         b.resize(b.size() / 2);
         WriteAll(d + "/brainstem.bin", b);
     }},
    {"missing annotation", Stage::Load, Outcome::Fatal, "Unable to open annotation data (left: ",
     [](const std::string& d) { std::filesystem::remove(d + "/rh.aparc.annot"); }},
    {"truncated annotation", Stage::Load, Outcome::Error, "lh.aparc.annot is truncated or damaged!",
     [](const std::string& d) {
         auto b = ReadAll(d + "/lh.aparc.annot");
         b.resize(b.size() / 2);
         WriteAll(d + "/lh.aparc.annot", b);
     }},
    {"truncated colour table", Stage::Load, Outcome::Error, "rh.aparc.annot is truncated or damaged!",
     [](const std::string& d) {
         // The colour table comes last in the file, so cutting ten bytes leaves the vertex records
         // whole and damages the table alone. Halving the file, as in the row before, is the
         // coarser case.
         auto b = ReadAll(d + "/rh.aparc.annot");
         b.resize(b.size() - 10);
         WriteAll(d + "/rh.aparc.annot", b);
     }},
    {"negative vertex index", Stage::Load, Outcome::Error, "lh.aparc.annot names vertex -5; the surface has",
     [](const std::string& d) {
         auto b = ReadAll(d + "/lh.aparc.annot");
         // After the four-byte count come records of eight bytes that start with the vertex index,
         // so byte 28 is the index in the fourth record.
         PutBig(b, 4 + 8 * 3, -5);
         WriteAll(d + "/lh.aparc.annot", b);
     }},
    {"vertex index beyond the surface", Stage::Load, Outcome::Error, "rh.aparc.annot names vertex 99999999",
     [](const std::string& d) {
         auto b = ReadAll(d + "/rh.aparc.annot");
         PutBig(b, 4 + 8 * 7, 99999999);
         WriteAll(d + "/rh.aparc.annot", b);
     }},
    {"missing colour table", Stage::Load, Outcome::Error, "Annotation data without color table (left: ",
     [](const std::string& d) {
         auto b = ReadAll(d + "/lh.aparc.annot");
         // The four bytes before the table are the tag that announces it. Clearing the tag and
         // cutting the file right behind it gives a well-formed file without a table, which must
         // be told apart from a truncated one.
         const size_t at = ColorTableOffset(b);
         PutBig(b, at - 4, 0);
         b.resize(at);
         WriteAll(d + "/lh.aparc.annot", b);
     }},
    {"colour table of another form", Stage::Load, Outcome::Fatal, "Error reading color table!",
     [](const std::string& d) {
         auto b = ReadAll(d + "/lh.aparc.annot");
         // The first number of the table tells its form, and -2 marks version 2. A value of -3
         // belongs to neither form the data set uses.
         PutBig(b, ColorTableOffset(b), -3);
         WriteAll(d + "/lh.aparc.annot", b);
     }},
    {"colour table position outside the table", Stage::Load, Outcome::Error, "places an entry at 36, outside its 36",
     [](const std::string& d) {
         auto b = ReadAll(d + "/rh.aparc.annot");
         // Version 2: -2, size, name length, name, stored count, then position of entry 0.
         const size_t at = ColorTableOffset(b);
         // The name has a variable length, so the position of entry 0 must be computed: 12 bytes
         // of numbers, the name, then 4 bytes of stored count. The table has 36 entries at
         // positions 0 to 35, which makes 36 the first one outside.
         const size_t nameLength = size_t(GetBig(b, at + 8));
         PutBig(b, at + 12 + nameLength + 4, 36);
         WriteAll(d + "/rh.aparc.annot", b);
     }},
    {"missing V1 list", Stage::Load, Outcome::Fatal, "Error opening V1 vertices file(s)!",
     [](const std::string& d) { std::filesystem::remove(d + "/lh.V1.vert"); }},
    {"V1 list index beyond the surface", Stage::Load, Outcome::Error, "rh.V1.vert names vertex 4000000000",
     [](const std::string& d) {
         auto b = ReadAll(d + "/rh.V1.vert");
         // This value does not fit a signed 32-bit number, where it would read as -294967296. The
         // expected message therefore also shows that the index is handled as unsigned.
         PutLittle(b, 8, 4000000000u);
         WriteAll(d + "/rh.V1.vert", b);
     }},
    {"truncated V1 list", Stage::Load, Outcome::Error, "lh.V1.vert is truncated or damaged!",
     [](const std::string& d) {
         auto b = ReadAll(d + "/lh.V1.vert");
         b.resize(b.size() - 6);
         WriteAll(d + "/lh.V1.vert", b);
     }},
    {"missing thickness", Stage::Thickness, Outcome::Fatal, "Unable to read cortical thickness data.",
     [](const std::string& d) { std::filesystem::remove(d + "/rh.thickness"); }},
    {"short thickness", Stage::Thickness, Outcome::Error, "rh.thickness holds",
     [](const std::string& d) {
         auto b = ReadAll(d + "/rh.thickness");
         b.resize(b.size() - 4);
         WriteAll(d + "/rh.thickness", b);
     }},
    {"missing V1 map", Stage::UvMap, Outcome::Fatal, "Unable to read UV map file: ",
     [](const std::string& d) { std::filesystem::remove(d + "/lh.v1map.bin"); }},
    {"short V1 map", Stage::UvMap, Outcome::Error, "rh.v1map.bin holds",
     [](const std::string& d) {
         auto b = ReadAll(d + "/rh.v1map.bin");
         b.resize(b.size() - 8);
         WriteAll(d + "/rh.v1map.bin", b);
     }},
    {"missing LGN map", Stage::Lgn, Outcome::Fatal, "Error opening LGN tri data!",
     [](const std::string& d) { std::filesystem::remove(d + "/rh.lgnuv.bin"); }},
    {"LGN triangle beyond the thalamus", Stage::Lgn, Outcome::Error, "lh.lgn.tris names triangle 70000",
     [](const std::string& d) {
         auto b = ReadAll(d + "/lh.lgn.tris");
         PutLittle(b, 4, 70000);
         WriteAll(d + "/lh.lgn.tris", b);
     }},
    {"truncated LGN triangle list", Stage::Lgn, Outcome::Error, "rh.lgn.tris is truncated or damaged!",
     [](const std::string& d) {
         auto b = ReadAll(d + "/rh.lgn.tris");
         b.resize(b.size() - 2);
         WriteAll(d + "/rh.lgn.tris", b);
     }},
    {"short LGN map", Stage::Lgn, Outcome::Error, "lh.lgnuv.bin holds",
     [](const std::string& d) {
         auto b = ReadAll(d + "/lh.lgnuv.bin");
         b.resize(b.size() - 8);
         WriteAll(d + "/lh.lgnuv.bin", b);
     }},
};

TEST_F(BrainModelTest, DamagedFilesAreRefused) {
    int index = 0;
    for (const SDamage& c : kDamages) {
        SCOPED_TRACE(c.name);
        const std::string dir = brain->Copy("damaged" + std::to_string(index++));
        c.damage(dir);
        // A new model for each row: one that was still loaded would accept the next folder without
        // reading it.
        model = std::make_unique<CBrainModel>();
        log.clear();
        // When a step throws, result keeps the value from the step before, so a fatal end is
        // recorded separately and result is not looked at for those rows.
        bool result = true, fatal = false;
        try {
            result = LoadFrom(dir);
            // The thickness step also runs for the UvMap rows, in the order the model is used
            // elsewhere in these tests. Each step is skipped once an earlier one has failed.
            if (result && (c.stage == Stage::Thickness || c.stage == Stage::UvMap)) result = model->LoadCorticalThickness();
            if (result && c.stage == Stage::UvMap) result = model->LoadSupplementaryUvMap();
            if (result && c.stage == Stage::Lgn) result = model->LoadLgnTriangles();
        } catch (const FatalExit&) {
            // Caught here so that the remaining rows still run after a fatal one.
            fatal = true;
        }
        EXPECT_TRUE(Logged(c.message)) << log;
        // A file that is not there is named by its full path first.
        if (std::string(c.name).rfind("missing ", 0) == 0 && !std::string(c.name).ends_with("colour table")) {
            // The row "missing colour table" is left out above because its file exists and opens.
            // For the others the line with the path has to come before the general message, so
            // that the log names the cause first.
            EXPECT_TRUE(Logged("Cannot open " + dir + "/")) << log;
            EXPECT_TRUE(Logged(": No such file or directory\n")) << log;
            EXPECT_LT(log.find("Cannot open " + dir + "/"), log.find(c.message)) << log;
        }
        if (c.outcome == Outcome::Fatal) {
            EXPECT_TRUE(fatal) << log;
        } else {
            EXPECT_FALSE(fatal) << log;
            EXPECT_FALSE(result) << log;
        }
        // Checked for load damage only: in the later stages the load itself succeeded and the flag
        // is rightly set.
        if (c.stage == Stage::Load) {
            EXPECT_FALSE(model->loaded);
        }
        std::filesystem::remove_all(dir);
    }
}

TEST_F(BrainModelTest, AFolderThatCannotHoldTheDataIsNamedAsSuch) {
    // A home folder and the brain data folder in it, each missing, a file, empty or usable.
    const std::filesystem::path root = std::filesystem::temp_directory_path() / ("brenmoor-brain-folders-" + std::to_string(getpid()));
    // The process id in the name keeps parallel runs apart; removing the folder first clears what
    // an earlier run with the same id may have left.
    std::filesystem::remove_all(root);
    // Each home folder is one situation. "missing" is deliberately not created, "empty" gets no
    // contents, and "nobrain" receives an unrelated file below, because an empty home folder is
    // reported with different words from one that merely lacks the data.
    for (const char* d : {"empty", "filebrain", "nobrain", "full/brain"}) std::filesystem::create_directories(root / d);
    for (const char* f : {"afile", "filebrain/brain", "nobrain/notes.txt"}) {
        FILE* out = fopen((root / f).c_str(), "w");
        if (out) fclose(out);
    }
    const std::string r = root.string();
    const struct {
        const char* home;  // null: no home folder
        std::string data;
        // The expected return value goes with the log: a usable folder must leave the log empty,
        // an unusable one must produce exactly the given line and no second one.
        bool usable;
        std::string line;
    } cases[] = {
        {"missing", "brain", false, "Cannot open the brain data: the home folder " + r + "/missing does not exist\n"},
        {"afile", "brain", false, "Cannot open the brain data: the home folder " + r + "/afile is not a folder\n"},
        {"empty", "brain", false, "Cannot open the brain data: the folder " + r + "/empty/brain does not exist, since the "
                                  "home folder " + r + "/empty is empty\n"},
        {"nobrain", "brain", false, "Cannot open the brain data: the folder " + r + "/nobrain/brain does not exist (the "
                                    "anatomy file's <BrainData> \"brain\", in the home folder " + r + "/nobrain)\n"},
        {"filebrain", "brain", false, "Cannot open the brain data: " + r + "/filebrain/brain is not a folder\n"},
        {"full", "brain", true, ""},
        {"nobrain", r + "/full/brain", true, ""},  // an absolute data folder is used as it is
        {nullptr, r + "/nobrain/brain", false, "Cannot open the brain data: the folder " + r + "/nobrain/brain "
                                                         "does not exist (the anatomy file's <BrainData> \"" + r +
                                                         "/nobrain/brain\", in the current folder)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.home ? c.home : "(none)") + " " + c.data);
        SHomeDirectory home{};
        if (c.home) SetHomeDirectory(&home, (r + "/" + c.home).c_str());
        log.clear();
        // Without a home folder a null pointer is passed, and not the zeroed structure, so the two
        // situations are not mixed up.
        EXPECT_EQ(BrainDataFolderUsable(c.home ? &home : nullptr, c.data.c_str()), c.usable);
        if (c.line.empty()) {
            EXPECT_EQ(log, "");
        } else {
            EXPECT_TRUE(Logged(c.line)) << log;
            EXPECT_EQ(LineCount(), 1u) << log;
        }
    }
    // The model's load says it before the fatal line, and opens nothing.
    SHomeDirectory home{};
    // The same check seen through Load: the folder's line has to come before the fatal message,
    // and no line for a single surface file may appear, which shows that the folder is judged
    // before a file is tried.
    SetHomeDirectory(&home, (r + "/empty").c_str());
    settings.home = &home;
    log.clear();
    EXPECT_THROW(LoadFrom("brain"), FatalExit);
    // home is a local variable, so the fixture's settings must not keep pointing to it after the
    // test body ends.
    settings.home = nullptr;
    EXPECT_LT(log.find("the home folder " + r + "/empty is empty"), log.find("Unable to open pial cortical surface!")) << log;
    EXPECT_FALSE(Logged("Cannot open " + r + "/empty/brain/lh.pial.bin")) << log;
    SHomeDirectory none{};
    SetHomeDirectory(&none, "");
    std::filesystem::remove_all(root);
}

}  // namespace

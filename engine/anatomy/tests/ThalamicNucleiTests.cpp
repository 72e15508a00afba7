// Thalamic nucleus tables, layer slots, and the nucleus assignment from straight synthetic
// cortico-thalamic tracts on the synthetic brain.
#include "LogCapture.h"
#include "testsupport/anatomy/SyntheticBrain.h"
#include "anatomy/BrainModel.h"
#include "anatomy/ThalamicNuclei.h"
#include "anatomy/WhiteMatterTract.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

namespace {

TEST(ThalamicTables, ColoursNamesGroupsAndSlots) {
    u8 r, g, b;
    GetThalamicNucleusColor(0x800D, &r, &g, &b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{255, 255, 192}));
    GetThalamicNucleusColor(0x8000, &r, &g, &b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{128, 128, 128}));
    GetThalamicNucleusColor(0x1234, &r, &g, &b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{128, 128, 128}));
    GetThalamicNucleusColor(0x8002, &r, &g, &b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{32, 32, 255}));

    EXPECT_STREQ(GetThalamicNucleusName(0x8001), "anterior thalamic nuclei");
    EXPECT_STREQ(GetThalamicNucleusName(0x800D), "lateral geniculate thalamic nucleus");
    EXPECT_EQ(GetThalamicNucleusName(0x8000), nullptr);
    EXPECT_EQ(GetThalamicNucleusName(0xFFFF), nullptr);

    const std::vector<u16> groupA = {0x8003, 0x8004, 0x8005, 0x800A, 0x800B, 0x800C, 0x800D};
    for (u16 c = 0x8000; c <= 0x800F; ++c)
        EXPECT_EQ(IsThalamicGroupANucleus(c), std::count(groupA.begin(), groupA.end(), c) == 1) << std::hex << c;

    struct SlotCase {
        u8 home, layer, slot;
    } slots[] = {{1, 3, 6}, {2, 0, 6}, {3, 0, 255}, {0, 6, 255}, {0, 2, 2}, {0, 0, 0}, {0, 5, 5}, {9, 0, 255}};
    for (const SlotCase& c : slots) EXPECT_EQ(LayerSlotFromRegionLayer(c.home, c.layer), c.slot) << int(c.home) << "," << int(c.layer);

    EXPECT_EQ(NucleusOfCorticalLabel(4), 0xFFFF);
    EXPECT_EQ(NucleusOfCorticalLabel(47), 0x800D);
    EXPECT_EQ(NucleusOfCorticalLabel(21), 0x800D);
    EXPECT_EQ(NucleusOfCorticalLabel(24), 0x8005);
    EXPECT_EQ(NucleusOfCorticalLabel(30), 0x800B);
    EXPECT_EQ(NucleusOfCorticalLabel(0), 0xFFFF);
}

class ThalamicAssignmentTest : public LogCaptureTest {
protected:
    static void SetUpTestSuite() { brain = new CSyntheticBrain("nuclei"); }
    static void TearDownTestSuite() {
        delete brain;
        brain = nullptr;
    }
    void SetUp() override {
        LogCaptureTest::SetUp();
        ASSERT_TRUE(brain->ok);
        model = std::make_unique<CBrainModel>();
        SBrainLoadSettings settings;
        settings.brainDataDirectory = brain->dir.c_str();
        ASSERT_TRUE(model->Load(settings)) << log;
        model->ComputeExtents(32.0f);
        model->CenterAt(16, 16, 16);
    }
    /// The first left cortical triangle with this region code that is (or is not) in V1.
    u32 Cortical(u16 code, bool v1 = false) const {
        for (u32 t = 0; t < model->triangleCount[0]; ++t)
            if (model->GetTriangleRegionCode(t) == code && (model->triangleV1Codes[0][t] == i16(kV1Code)) == v1) return t;
        ADD_FAILURE() << "no triangle with code " << code;
        return 0;
    }
    /// The first left V1 triangle with a label.
    u32 AnyV1() const {
        for (u32 t = 0; t < model->triangleCount[0]; ++t)
            if (model->triangleV1Codes[0][t] == i16(kV1Code) && model->GetTriangleRegionCode(t) != kNoRegionCode) return t;
        ADD_FAILURE() << "no V1 triangle";
        return 0;
    }
    struct SCentroid {
        f32 x, z;
    };
    SCentroid Centroid(u32 side, u32 t) const {
        const SBrainStructure& r = model->Surface(StructureLeftThalamus + side);
        const u32* tri = r.indices + 3 * t;
        const SVertex4 &a = r.vertices[tri[0]], &b = r.vertices[tri[1]], &c = r.vertices[tri[2]];
        return {(a.x + b.x + c.x) / 3.0f, (a.z + b.z + c.z) / 3.0f};
    }
    /// Distinct local thalamic triangles of `side` meeting `where`, not yet taken.
    u32 Pick(u32 side, const std::function<bool(f32 x, f32 z, f32 midX, f32 midZ, f32 thirdZ)>& where) {
        const SBrainStructure& r = model->Surface(StructureLeftThalamus + side);
        const f32 midZ = r.boxMin[2] + 0.5f * (r.boxMax[2] - r.boxMin[2]);
        const f32 thirdZ = r.boxMin[2] + 0.33333334f * (r.boxMax[2] - r.boxMin[2]);
        const f32 midX = (r.boxMin[0] + r.boxMax[0]) * 0.5f;
        for (u32 t = 0; t < r.triangleCount; ++t) {
            const SCentroid c = Centroid(side, t);
            // Keep clear of the boundaries so that rounding cannot move a triangle across.
            if (std::fabs(c.z - midZ) < 1e-3f || std::fabs(c.z - thirdZ) < 1e-3f || std::fabs(c.x - midX) < 1e-3f) continue;
            if (taken[side].count(t) || !where(c.x, c.z, midX, midZ, thirdZ)) continue;
            taken[side].insert(t);
            return r.firstTriangle + t;
        }
        ADD_FAILURE() << "no thalamic triangle found";
        return 0;
    }
    void Add(u32 cortical, u32 thalamic, u32 times = 1) {
        for (u32 i = 0; i < times; ++i) tracts.push_back(TractBetween(cortical, thalamic));
    }
    u16 Code(u32 global) const { return model->GetTriangleRegionCode(global); }

    static CSyntheticBrain* brain;
    std::unique_ptr<CBrainModel> model;
    std::vector<SWhiteMatterTract> tracts;
    std::set<u32> taken[2];
};
CSyntheticBrain* ThalamicAssignmentTest::brain = nullptr;

TEST_F(ThalamicAssignmentTest, NucleiFromTractsWithPositionCorrections) {
    const auto above = [](f32, f32 z, f32, f32 mid, f32) { return z > mid; };
    const auto below = [](f32, f32 z, f32, f32 mid, f32) { return z < mid; };
    const auto belowThird = [](f32, f32 z, f32, f32, f32 third) { return z < third; };
    const auto between = [](f32, f32 z, f32, f32 mid, f32 third) { return z > third && z < mid; };
    const u32 v1 = AnyV1();
    const u32 l24 = Cortical(24), l13 = Cortical(13), l4 = Cortical(4), l10 = Cortical(10), l12 = Cortical(12),
              l3 = Cortical(3);

    // One V1 tract outweighs 99 from label 24 (100 > 99): the lateral geniculate nucleus, which
    // becomes mediodorsal above the middle of the thalamus.
    const u32 a = Pick(0, above), b = Pick(0, below);
    for (u32 h : {a, b}) {
        Add(v1, h);
        Add(l24, h, 99);
    }
    // Equal counts for 13 and 24: the lower slot wins (lateral pulvinar).
    const u32 c = Pick(0, below);
    Add(l13, c, 3);
    Add(l24, c, 3);
    // A label without a nucleus row.
    const u32 d = Pick(0, below);
    Add(l4, d, 5);
    // Anterior nuclei: low -> lateral pulvinar; high and outer -> ventral anterior; high, inner -> anterior.
    const u32 e = Pick(0, [](f32 x, f32 z, f32 midX, f32 midZ, f32) { return z > midZ && x < midX; });
    const u32 f = Pick(0, [](f32 x, f32 z, f32 midX, f32 midZ, f32) { return z > midZ && x > midX; });
    const u32 g = Pick(0, below);
    const u32 eRight = Pick(1, [](f32 x, f32 z, f32 midX, f32 midZ, f32) { return z > midZ && x > midX; });
    for (u32 h : {e, f, g, eRight}) Add(l10, h);
    // Mediodorsal: below a third -> medial pulvinar; below the middle -> ventral posterior.
    const u32 h1 = Pick(0, belowThird), h2 = Pick(0, between), h3 = Pick(0, above);
    for (u32 h : {h1, h2, h3}) Add(l12, h, 2);
    // Ventral anterior: below the middle -> lateral pulvinar.
    const u32 i1 = Pick(0, below), i2 = Pick(0, above);
    Add(l3, i1), Add(l3, i2);
    // A V1 triangle that has lost its label does not count, even from V1.
    const u32 k = Pick(0, below);
    u32 unlabelled = v1 + 1;
    while (model->triangleV1Codes[0][unlabelled] != i16(kV1Code) || model->GetTriangleRegionCode(unlabelled) == kNoRegionCode)
        ++unlabelled;
    Add(l24, k);
    // Tracts that are not cortico-thalamic, or have an unresolved end, change nothing.
    const u32 untouched = Pick(0, below);
    tracts.push_back(TractBetween(kUnresolvedTriangle, untouched));
    tracts.push_back(TractBetween(l24, kUnresolvedTriangle));
    tracts.push_back(TractBetween(l24, l13));
    tracts.push_back(TractBetween(model->firstTriangle[StructureBrainstem], untouched));
    // The reverse direction (thalamic start, cortical end) counts as well.
    const u32 reversed = Pick(1, below);
    tracts.push_back(TractBetween(reversed, l24));

    const u32* tri = model->indices[0] + 3 * unlabelled;
    for (u32 n = 0; n < 3; ++n) model->vertexLabels[0][tri[n]] = kNoRegionCode;
    Add(unlabelled, k, 10);
    ASSERT_EQ(model->GetTriangleRegionCode(unlabelled), kNoRegionCode);

    model->AssignThalamicNuclei(tracts.data(), u32(tracts.size()));
    EXPECT_EQ(Code(a), 0x8002);
    EXPECT_EQ(Code(b), 0x800D);
    EXPECT_EQ(Code(c), 0x800C);
    EXPECT_EQ(Code(d), kNoRegionCode);
    EXPECT_EQ(Code(e), 0x8003);  // left thalamus: outer is x below the middle
    EXPECT_EQ(Code(f), 0x8001);
    EXPECT_EQ(Code(g), 0x800C);
    EXPECT_EQ(Code(eRight), 0x8003);  // right thalamus: outer is x above the middle
    EXPECT_EQ(Code(h1), 0x800B);
    EXPECT_EQ(Code(h2), 0x8005);
    EXPECT_EQ(Code(h3), 0x8002);
    EXPECT_EQ(Code(i1), 0x800C);
    EXPECT_EQ(Code(i2), 0x8003);
    EXPECT_EQ(Code(k), 0x8005);
    EXPECT_EQ(Code(untouched), kNoRegionCode);
    EXPECT_EQ(Code(reversed), 0x8005);
    // Every triangle was written, and a vertex carries the code of the last triangle using it.
    const SBrainStructure& right = model->Surface(StructureRightThalamus);
    const u32 last = right.triangleCount - 1;
    for (u32 n = 0; n < 3; ++n)
        EXPECT_EQ(model->vertexNucleusCodes[1][right.indices[3 * last + n]], model->triangleNucleusCodes[1][last]);

    // Tract ends: each labelled thalamic end once, in order of first appearance.
    model->CollectThalamicTractEnds(tracts.data(), u32(tracts.size()));
    std::vector<u32> expected;
    for (const SWhiteMatterTract& t : tracts) {
        for (u32 h : {t.startTriangle, t.endTriangle}) {
            if (h < model->structures[GroupThalamus].firstTriangle || h >= model->structures[GroupThalamus].endTriangle) continue;
            const u32 other = h == t.startTriangle ? t.endTriangle : t.startTriangle;
            if (other >= model->structures[GroupCortex].endTriangle) continue;
            const u16 code = Code(h);
            if (code != 0 && code != kNoRegionCode && std::find(expected.begin(), expected.end(), h) == expected.end())
                expected.push_back(h);
        }
    }
    ASSERT_EQ(model->thalamicTractEndCount, expected.size());
    EXPECT_EQ(std::vector<u32>(model->thalamicTractEnds, model->thalamicTractEnds + model->thalamicTractEndCount), expected);
    EXPECT_EQ(expected.front(), a);
    EXPECT_EQ(std::count(expected.begin(), expected.end(), d), 0);

    // The LGN from the files replaces the derived one: triangle b (made LGN by its V1 tract)
    // becomes lateral pulvinar unless the file lists it.
    ASSERT_TRUE(model->LoadLgnTriangles()) << log;
    for (u32 side = 0; side < 2; ++side) {
        const SBrainStructure& r = model->Surface(StructureLeftThalamus + side);
        u64 lgn = 0, lgnVertices = 0;
        for (u32 t = 0; t < r.triangleCount; ++t) lgn += u16(model->triangleNucleusCodes[side][t]) == 0x800D;
        for (u32 v = 0; v < r.vertexCount; ++v) {
            const bool isLgn = u16(model->vertexNucleusCodes[side][v]) == 0x800D;
            lgnVertices += isLgn;
            if (!isLgn) {
                EXPECT_TRUE(model->lgnUv[side][v].u == 0 && model->lgnUv[side][v].v == 0);
            }
        }
        EXPECT_EQ(lgn, brain->manifest.U(std::string("lgn.") + (side ? "rh" : "lh") + ".triangles"));
        EXPECT_EQ(lgnVertices, brain->manifest.U(std::string("lgn.") + (side ? "rh" : "lh") + ".vertices"));
    }
    EXPECT_TRUE(Code(b) == 0x800C || Code(b) == 0x800D);
}

TEST_F(ThalamicAssignmentTest, LabelsTooLargeForTheTablesAreSkippedWithAWarning) {
    // A colour table of 130 entries, as an annotation with more regions would bring.
    SAnnotColorTable* table = model->colorTables[0];
    auto** entries = static_cast<SAnnotColorEntry**>(calloc(130, sizeof(SAnnotColorEntry*)));
    memcpy(entries, table->entries, sizeof(SAnnotColorEntry*) * size_t(table->entryCount));
    for (u32 p : {50u, 129u}) {
        entries[p] = static_cast<SAnnotColorEntry*>(calloc(1, sizeof(SAnnotColorEntry)));
        snprintf(entries[p]->name, sizeof entries[p]->name, "extra %u", p);
    }
    free(table->entries);
    table->entries = entries;
    table->entryCount = 130;
    const u32 t50 = Cortical(24), t129 = Cortical(13);
    for (u32 n = 0; n < 3; ++n) {
        model->vertexLabels[0][model->indices[0][3 * t50 + n]] = 50;
        model->vertexLabels[0][model->indices[0][3 * t129 + n]] = 129;
    }
    ASSERT_EQ(model->GetTriangleRegionCode(t50), 50);
    ASSERT_EQ(model->GetTriangleRegionCode(t129), 129);

    const u32 h = Pick(0, [](f32, f32 z, f32, f32 mid, f32) { return z < mid; });
    Add(t50, h, 3);
    model->AssignThalamicNuclei(tracts.data(), u32(tracts.size()));
    EXPECT_EQ(Code(h), kNoRegionCode);
    EXPECT_TRUE(Logged("Cortical label 50 is too large for the thalamic nucleus assignment")) << log;

    log.clear();
    model->Clear();  // a fresh load resets the once-per-load warning
    SBrainLoadSettings settings;
    settings.brainDataDirectory = brain->dir.c_str();
    ASSERT_TRUE(model->Load(settings));
    model->triangleLabels[0][0] = 129;
    model->leftValidFlags[0] = 1;
    model->BuildRegionSummary();
    EXPECT_TRUE(Logged("Cortical label 129 is too large for the region summary")) << log;
    u32 total = 0, expected = 0;
    for (const SRegionSummary& r : model->regionSummary) total += r.triangleCount;
    for (u32 side = 0; side < 2; ++side)
        for (u32 t = 0; t < model->triangleCount[side]; ++t)
            expected += (side ? model->rightValidFlags : model->leftValidFlags)[t] && model->triangleLabels[side][t] < 128;
    EXPECT_EQ(total, expected);
}

}  // namespace

// The tract end-point grids, the tract search for axons, the visual tract lookup and axon
// creation on the synthetic brain with stand-in tracts.
#include "WorldTest.h"
#include "NeuroProject/TypeTables.h"
#include "circuit/BuilderWorkers.h"
#include "circuit/CircuitBuilder.h"
#include "circuit/NeuronClassification.h"
#include "circuit/TractEndpoints.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

namespace {

class AxonTest : public CWorldTest {
protected:
    void SetUp() override {
        CWorldTest::SetUp();
        if (HasFatalFailure()) return;
        const u32 init[8] = {5, 6, 7, 8, 9, 10, 11, 12};
        random.SeedFrom(init);
        state = SBuilderWorkerState{};
        state.Random.SeedFrom(init);
        args = SBuilderThreadArgs{};
        args.Block = block;
        shape = ReadBuildShape(block);
        args.Shape = &shape;
        args.State = &state;
        args.AxonRandom.SeedFrom(init);
    }
    void TearDown() override {
        if (world) {
            for (SWhiteMatterTract& t : world->records) t.Flags &= ~u32(TractUsedByAxon);
        }
        CWorldTest::TearDown();
    }
    /// `n` neurons placed, with the build's provisional somata.
    void Place(u32 n) {
        CWorldTest::Place(n);
        MakeProvisionalSomata();
        shape = ReadBuildShape(block);
    }

    SBuilderWorkerState state;
    SBuildShape shape{};
    SBuilderThreadArgs args;
};

/// While it lives, the tract data holds only `records` (with grids of their own), in the groups
/// given; then the world's tract data comes back.
class CTractSwap {
public:
    CTractSwap(SSimulationBlock* block, SWhiteMatterTract* records, u32 count,
               std::initializer_list<std::pair<u8, STractGroup>> groups)
        : saved_(TractData) {
        TractData.EndpointGrid = nullptr;
        for (auto& g : TractData.EndpointGridsByKind) g = nullptr;
        TractData.Records = records;
        TractData.RecordCount = count;
        for (auto& g : TractData.Groups) g = STractGroup{0, 0};
        for (const auto& [slot, group] : groups) TractData.Groups[slot] = group;
        BuildTractEndpointGrids(block);
    }
    ~CTractSwap() {
        FreeTractEndpointGrids();
        TractData = saved_;
    }

private:
    STractData saved_;
};

// ---- Grids and filters ---------------------------------------------------------------------

TEST_F(AxonTest, GridEdgesAndEntries) {
    EXPECT_EQ(DynamicVoxelEdge(0), 16u);
    EXPECT_EQ(DynamicVoxelEdge(4097), 32u);
    EXPECT_EQ(DynamicVoxelEdge(1000000000u), 512u);
    CDynamicVoxel fixed(0, 100, block->volumeEdge[0]);
    EXPECT_EQ(fixed.Header->EdgeX, 100u);
    EXPECT_EQ(fixed.Header->CellCount, 1000000u);
    EXPECT_FLOAT_EQ(fixed.Header->VoxelsPerUnit, 100.0f / 32.0f);
    EXPECT_EQ(fixed.Header->VoxelSize, 0u);
    // Every record of a group grid is listed under both ends (once when they share a cell).
    const STractData& d = TractData;
    const u32 filters[4] = {kFilterIpsilateralCortical, kFilterContralateralCortical, kFilterThalamocortical,
                            kFilterBrainstem};
    const u8 slots[4] = {GroupIpsilateralCortical, GroupContralateralCortical, GroupThalamocortical, GroupBrainstemTracts};
    for (u32 k = 0; k < 4; ++k) {
        const CDynamicVoxel* g = d.EndpointGridsByKind[k];
        ASSERT_NE(g, nullptr);
        std::vector<u32> seen(d.RecordCount, 0);
        for (u32 c = 0; c < g->Header->CellCount; ++c)
            for (u32 e = 0; e < g->Cells[c].count; ++e) ++seen[g->Entries[g->Cells[c].start + e]];
        u32 listed = 0;
        for (u32 i = 0; i < d.RecordCount; ++i) {
            const SWhiteMatterTract& r = d.Records[i];
            const bool member = TractPassesFilter(r, filters[k]);
            const bool inGroup = i >= d.Groups[slots[k]].First && i < d.Groups[slots[k]].First + d.Groups[slots[k]].Count;
            EXPECT_EQ(member, inGroup) << k << " " << i;
            const u32 expected = member ? (g->CellOf(r.Start) == g->CellOf(r.End) ? 1 : 2) : 0;
            EXPECT_EQ(seen[i], expected) << k << " " << i;
            listed += seen[i];
        }
        EXPECT_EQ(g->EntryCount, listed);
    }
    EXPECT_EQ(GetConnectionKind(TractBetween(kUnresolvedTriangle, 0)), 0u);
}

// ---- The tract search -----------------------------------------------------------------------

TEST_F(AxonTest, SearchFindsTheNearestSuitableEndOnTheWantedSide) {
    const STractData& d = TractData;
    // From the start point of every ipsilateral tract of the left side: a record is found whose
    // near end is no farther than that start, with its far triangle in the cortex.
    u32 found = 0, tried = 0;
    for (u32 i = d.Groups[GroupIpsilateralCortical].First; i < d.Groups[GroupIpsilateralCortical].First + 40; ++i) {
        const SWhiteMatterTract& r = d.Records[i];
        const u8 side = TriangleSide(theBrainModel, r.startTriangle);
        // A source below the tract's start (the search refuses ends above the source triangle).
        const u32 source = r.startTriangle;
        u32 far = 0;
        u8 farEnd = 9;
        const i32 k = FindTractForAxon(block, source, r.Start, &far, &farEnd, side, kFilterIpsilateralCortical, 0, 0);
        ++tried;
        if (k < 0) {
            EXPECT_EQ(far, kUnresolvedTriangle);
            continue;
        }
        ++found;
        const SWhiteMatterTract& hit = d.Records[k];
        const f32* nearPoint = farEnd == 0 ? hit.End : hit.Start;
        EXPECT_EQ(far, farEnd == 0 ? hit.startTriangle : hit.endTriangle);
        EXPECT_LT(far, BrainGeometry.CorticalTriangleCount);
        EXPECT_EQ(TriangleSide(theBrainModel, farEnd == 0 ? hit.endTriangle : hit.startTriangle), side);
        const f32 nd = Distance(r.Start, nearPoint);
        EXPECT_LT(nd * nd, d.MaxEndDistanceSq);
        EXPECT_FALSE(IsPointAboveTriangle(source, nearPoint));
    }
    EXPECT_GT(tried, 0u);
    EXPECT_GT(found, 0u);
    // A point far from every tract end finds nothing in a limited search.
    const f32 outside[3] = {0.5f, 0.5f, 0.5f};
    u32 far = 0;
    u8 farEnd = 0;
    EXPECT_EQ(FindTractForAxon(block, d.Records[0].startTriangle, outside, &far, &farEnd, 0, kFilterIpsilateralCortical, 0, 0), -1);
    EXPECT_EQ(far, kUnresolvedTriangle);
}

TEST_F(AxonTest, SearchOfAHandMadeGroup) {
    // One ipsilateral record, its start 0.5 below a left cortical triangle and its end far away.
    const CBrainModel& m = theBrainModel;
    u32 t = 0;
    while (!m.validFlags[t]) ++t;
    u32 other = t + 1;
    while (!m.validFlags[other] || TriangleSide(m, other) != 0) ++other;
    const SVertex4& c = BrainGeometry.Centroids[t];
    const SVertex4& n = BrainGeometry.FaceNormals[t];
    SWhiteMatterTract r = TractBetween(other, t);
    const f32 below[3] = {c.x - 0.5f * n.x, c.y - 0.5f * n.y, c.z - 0.5f * n.z};
    const SVertex4& far = BrainGeometry.Centroids[other];
    memcpy(r.End, below, sizeof below);
    r.Start[0] = far.x, r.Start[1] = far.y, r.Start[2] = far.z;
    r.Length = 5;
    CTractSwap swap(block, &r, 1, {{GroupIpsilateralCortical, STractGroup{1, 0}}});
    u32 farTriangle = 0;
    u8 farEnd = 9;
    // Near the end, on its side: found, the far triangle is the start's.
    EXPECT_EQ(FindTractForAxon(block, t, below, &farTriangle, &farEnd, 0, kFilterIpsilateralCortical, 0, 0), 0);
    EXPECT_EQ(farTriangle, other);
    EXPECT_EQ(farEnd, 0);
    // The other side is wanted: nothing.
    EXPECT_EQ(FindTractForAxon(block, t, below, &farTriangle, &farEnd, 1, kFilterIpsilateralCortical, 0, 0), -1);
    EXPECT_EQ(farTriangle, kUnresolvedTriangle);
    // Only the thalamus may receive the axon: nothing.
    EXPECT_EQ(FindTractForAxon(block, t, below, &farTriangle, &farEnd, 0, kFilterIpsilateralCortical, 0, 1), -1);
    // An end above the source triangle is refused.
    const f32 above[3] = {c.x + 0.5f * n.x, c.y + 0.5f * n.y, c.z + 0.5f * n.z};
    memcpy(r.End, above, sizeof above);
    BuildTractEndpointGrids(block);
    EXPECT_EQ(FindTractForAxon(block, t, above, &farTriangle, &farEnd, 0, kFilterIpsilateralCortical, 0, 0), -1);
    // A limited search ignores ends at the distance limit or beyond.
    memcpy(r.End, below, sizeof below);
    BuildTractEndpointGrids(block);
    const f32 step = std::sqrt(TractData.MaxEndDistanceSq) * 1.01f;
    const f32 away[3] = {below[0] - step * n.x, below[1] - step * n.y, below[2] - step * n.z};
    EXPECT_EQ(FindTractForAxon(block, t, away, &farTriangle, &farEnd, 0, kFilterIpsilateralCortical, 0, 0), -1);
}

TEST_F(AxonTest, VisualTractLookupAndItsAbsence) {
    const STractData& d = TractData;
    ASSERT_GT(d.VisualTractCount + d.CrossingVisualTractCount, 0u) << "the stand-in tracts have visual tracts";
    for (u32 k = 0; k < d.VisualTractCount; ++k) {
        const SWhiteMatterTract& r = d.Records[d.VisualTracts[k]];
        const u32 cortex = r.startTriangle < theBrainModel.triangleCount[2] ? r.startTriangle : r.endTriangle;
        const u32 h = TriangleSide(theBrainModel, cortex);
        EXPECT_EQ(u16(theBrainModel.triangleV1Codes[h][h ? cortex - theBrainModel.triangleCount[0] : cortex]), kV1Code);
        EXPECT_EQ(TriangleSide(theBrainModel, r.startTriangle), TriangleSide(theBrainModel, r.endTriangle));
        EXPECT_LT(cortex, theBrainModel.triangleCount[2]);
    }
    if (d.VisualTractCount) {
        // From the centre of a visual tract's start triangle: that tract, its far end the end.
        const SWhiteMatterTract& r = d.Records[d.VisualTracts[0]];
        const SVertex4& c = BrainGeometry.Centroids[r.startTriangle];
        const f32 at[3] = {c.x, c.y, c.z};
        u32 far = 0;
        u8 farEnd = 9;
        const i32 k = FindVisualTract(block, at, &far, &farEnd);
        ASSERT_GE(k, 0);
        const SWhiteMatterTract& hit = d.Records[k];
        EXPECT_EQ(far, farEnd == 0 ? hit.startTriangle : hit.endTriangle);
        const SVertex4& hs = BrainGeometry.Centroids[hit.startTriangle];
        const SVertex4& he = BrainGeometry.Centroids[hit.endTriangle];
        const f32 hsp[3] = {hs.x, hs.y, hs.z}, hep[3] = {he.x, he.y, he.z};
        EXPECT_LE(std::min(Distance(at, hsp), Distance(at, hep)), 1e-6f);
    }
    // No visual tract: the lookup ends the build with its message.
    const u32 count = TractData.VisualTractCount;
    TractData.VisualTractCount = 0;
    u32 far;
    u8 farEnd;
    const f32 p[3] = {16, 16, 16};
    EXPECT_THROW(FindVisualTract(block, p, &far, &farEnd), FatalExit);
    TractData.VisualTractCount = count;
    EXPECT_TRUE(Logged("Internal error encountered while creating axons - FindVisualTract()")) << log;
}

// ---- Axon creation --------------------------------------------------------------------------

TEST_F(AxonTest, TargetsLieOnTheTrianglesTheyName) {
    const u32 n = 1500;
    Place(n);
    u32 used[3] = {}, local = 0, tract = 0;
    for (u32 i = 0; i < n; ++i) {
        ASSERT_TRUE(CreateNeuronAxons(&args, i, &args.AxonRandom));
        const SNeuronRecord& r = world->pool[i];
        const SNeuron* type = TypeOf(i);
        const SAxonTargets& targets = BrainGeometry.AxonTargets[i];
        EXPECT_NE(r.flags & NeuronAxonsBuilt, 0);
        u32 slots = 0;
        while (slots < 3 && targets.PathLength[slots] >= 0.0f) ++slots;
        EXPECT_EQ((r.flags & NeuronTarget2Valid) != 0, slots >= 2) << i;
        EXPECT_EQ((r.flags & NeuronTarget3Valid) != 0, slots >= 3) << i;
        EXPECT_LE(slots, type->projectionCount ? u32(type->projectionCount) : 1u) << i;
        for (u32 s = 0; s < slots; ++s) {
            ++used[s];
            const u32 t = targets.Triangle[s];
            ASSERT_LT(t, BrainGeometry.TriangleCount) << i;
            const SNeuronPlacement& p = BrainGeometry.AxonTargetPlacement[3 * i + s];
            EXPECT_NEAR(p.BaryU + p.BaryV + p.BaryW, 1.0f, 1e-5f) << i;
            EXPECT_GE(p.BaryU, -1e-6f);
            EXPECT_GE(p.BaryV, -1e-6f);
            EXPECT_GE(p.BaryW, -1e-5f);
            const f32* point = &r.axonTargets[s].x;
            if (targets.PathLength[s] == 0.0f) {
                // Local: the soma's own surface point.
                ++local;
                EXPECT_EQ(t, BrainGeometry.NeuronTriangle[i]);
                EXPECT_EQ(targets.Tract[s], -1);
                EXPECT_EQ(memcmp(point, &BrainGeometry.NeuronSurfacePoint[i], 3 * sizeof(f32)), 0);
                continue;
            }
            ++tract;
            ASSERT_GE(targets.Tract[s], 0);
            const SWhiteMatterTract* record = nullptr;
            for (const SWhiteMatterTract& w : world->records)
                if (i32(w.TractIndex) == targets.Tract[s]) record = &w;
            ASSERT_NE(record, nullptr);
            EXPECT_NE(record->Flags & TractUsedByAxon, 0u);
            EXPECT_FLOAT_EQ(targets.PathLength[s], record->Length);
            EXPECT_TRUE(t == record->startTriangle || t == record->endTriangle) << i;
            // The point at its weights on the triangle, a hair below (cortex), or scattered
            // around the tract's far end (thalamus).
            const SVertex4* P = BrainGeometry.Positions + 3 * size_t(t);
            const f32 on[3] = {p.BaryU * P[0].x + p.BaryV * P[1].x + p.BaryW * P[2].x,
                               p.BaryU * P[0].y + p.BaryV * P[1].y + p.BaryW * P[2].y,
                               p.BaryU * P[0].z + p.BaryV * P[1].z + p.BaryW * P[2].z};
            if (t < BrainGeometry.CorticalTriangleCount) {
                for (int a = 0; a < 3; ++a) EXPECT_NEAR(point[a], on[a] - 1e-4f * (&p.Normal.x)[a], 1e-5f) << i;
            } else {
                const f32* anchor = t == record->startTriangle ? record->Start : record->End;
                EXPECT_LE(Distance(point, anchor), 0.166f * 0.4f + 1e-5f) << i;
            }
        }
    }
    EXPECT_GT(local, 0u);
    EXPECT_GT(tract, 0u);
    EXPECT_GT(used[1], 0u);
    EXPECT_GT(used[2], 0u);
}

TEST_F(AxonTest, LocalOnlyAndSkippedProjections) {
    Place(400);
    // A type without projections: one local target.
    u32 stellate = 0;
    while (TypeOf(stellate)->name != "L4SpinyStellate") ++stellate;
    SNeuron* type = world->project.neuronTypes[world->pool[stellate].typeIndex];
    const u8 savedCount = type->projectionCount;
    type->projectionCount = 0;
    CreateNeuronAxons(&args, stellate, &args.AxonRandom);
    type->projectionCount = savedCount;
    const SNeuronRecord& r = world->pool[stellate];
    EXPECT_EQ(r.flags & (NeuronAxonsBuilt | NeuronTarget2Valid | NeuronTarget3Valid), NeuronAxonsBuilt);
    EXPECT_EQ(BrainGeometry.AxonTargets[stellate].PathLength[0], 0.0f);
    EXPECT_EQ(BrainGeometry.AxonTargets[stellate].PathLength[1], -1.0f);
    EXPECT_EQ(memcmp(&r.axonTargets[0].x, &BrainGeometry.NeuronSurfacePoint[stellate], 3 * sizeof(f32)), 0);

    // A projection that finds no tract, and no other: the axon stays at home (slot 0 local)
    // rather than at the volume's corner.
    {
        const u8 count = type->projectionCount;
        const AxonProjection first = type->projections[0];
        type->projectionCount = 1;
        type->projections[0] = AxonProjection{TargetCortex, HemiContralateral, 0};
        memset(&world->pool[stellate].axonTargets[0], 0, sizeof world->pool[stellate].axonTargets[0]);
        {
            CTractSwap none(block, nullptr, 0, {});
            CreateNeuronAxons(&args, stellate, &args.AxonRandom);
        }
        type->projections[0] = first;
        type->projectionCount = count;
        EXPECT_EQ(r.flags & (NeuronAxonsBuilt | NeuronTarget2Valid | NeuronTarget3Valid), NeuronAxonsBuilt);
        EXPECT_EQ(BrainGeometry.AxonTargets[stellate].PathLength[0], 0.0f);
        EXPECT_EQ(BrainGeometry.AxonTargets[stellate].Tract[0], -1);
        EXPECT_EQ(BrainGeometry.AxonTargets[stellate].Triangle[0], BrainGeometry.NeuronTriangle[stellate]);
        EXPECT_EQ(memcmp(&r.axonTargets[0].x, &BrainGeometry.NeuronSurfacePoint[stellate], 3 * sizeof(f32)), 0);
    }

    // {cortex (no tract), thalamus (a tract)}: one target, in slot 0. The tracts: one brainstem
    // record whose start lies at the bottom of the cortex below the neuron, its end in the
    // thalamus; no cortical tract at all.
    u32 l6 = 0;
    while (TypeOf(l6)->name != "L6Pyramidal") ++l6;
    SNeuron* l6Type = world->project.neuronTypes[world->pool[l6].typeIndex];
    const u8 l6Count = l6Type->projectionCount;
    const AxonProjection savedProjections[3] = {l6Type->projections[0], l6Type->projections[1], l6Type->projections[2]};
    l6Type->projectionCount = 2;
    l6Type->projections[0] = AxonProjection{TargetCortex, HemiContralateral, 0};
    l6Type->projections[1] = AxonProjection{TargetThalamus, HemiIpsilateral, 0};
    const CBrainModel& m = theBrainModel;
    const u32 t = BrainGeometry.NeuronTriangle[l6];
    const u8 side = TriangleSide(m, t);
    u32 stem = m.structures[GroupBrainstem].firstTriangle;
    while (TriangleSide(m, stem) != side) ++stem;
    const u32 thalamic = m.Surface(StructureLeftThalamus + side).firstTriangle;
    const SNeuronPlacement& p = BrainGeometry.Placement[l6];
    const f32 thickness = CorticalThicknessAt(m, t, p.BaryU, p.BaryV, p.BaryW);
    const SVertex4& surface = BrainGeometry.NeuronSurfacePoint[l6];
    SWhiteMatterTract only = TractBetween(stem, thalamic);
    only.Start[0] = surface.x - thickness * p.Normal.x;
    only.Start[1] = surface.y - thickness * p.Normal.y;
    only.Start[2] = surface.z - thickness * p.Normal.z;
    const SVertex4& end = BrainGeometry.Centroids[thalamic];
    only.End[0] = end.x, only.End[1] = end.y, only.End[2] = end.z;
    only.Length = 7.0f;
    only.Flags = TractReachesMedulla | TractReachesPons | TractReachesMidbrain | TractThalamicEnd;
    {
        CTractSwap swap(block, &only, 1, {{GroupBrainstemTracts, STractGroup{1, 0}}});
        CreateNeuronAxons(&args, l6, &args.AxonRandom);
    }
    for (u32 k = 0; k < 3; ++k) l6Type->projections[k] = savedProjections[k];
    l6Type->projectionCount = l6Count;
    const SAxonTargets& targets = BrainGeometry.AxonTargets[l6];
    EXPECT_FLOAT_EQ(targets.PathLength[0], 7.0f);
    EXPECT_EQ(targets.Triangle[0], thalamic);
    EXPECT_EQ(targets.PathLength[1], -1.0f);
    EXPECT_EQ(world->pool[l6].flags & NeuronTarget2Valid, 0);
    EXPECT_NE(only.Flags & TractUsedByAxon, 0u);
}

TEST_F(AxonTest, ThalamicHomeProjectingToTheThalamusStaysLocal) {
    Place(400);
    u32 tc = 0;
    while (TypeOf(tc)->name != "TCRelay") ++tc;
    SNeuron* type = world->project.neuronTypes[world->pool[tc].typeIndex];
    const AxonProjection saved = type->projections[0];
    type->projections[0] = AxonProjection{TargetThalamus, HemiIpsilateral, 0};
    CreateNeuronAxons(&args, tc, &args.AxonRandom);
    EXPECT_EQ(type->projections[0].target, TargetLocal);  // written back into the type
    EXPECT_EQ(BrainGeometry.AxonTargets[tc].PathLength[0], 0.0f);
    EXPECT_EQ(BrainGeometry.AxonTargets[tc].Triangle[0], BrainGeometry.NeuronTriangle[tc]);
    type->projections[0] = saved;
}

TEST_F(AxonTest, BrainstemCellFollowsItsOwnTract) {
    Place(8);
    // The reticular type stands in for a brainstem cell of category 64.
    u8 rtn = 0;
    ASSERT_TRUE(world->project.FindNeuronTypeByCategory(CategoryThalamicReticular, &rtn));
    SBaseNeuron* base = world->project.baseTypes[world->project.neuronTypes[rtn]->baseIndex];
    base->category = CategoryBrainstemPpt;
    world->project.BuildTypeTables();
    SNeuronRecord& r = world->pool[0];
    r.typeIndex = rtn;
    // Weights cached at the tract ends: the end that the axon goes to forgets them.
    for (SWhiteMatterTract& t : world->records)
        t.StartMatch[0] = t.StartMatch[1] = t.EndMatch[0] = t.EndMatch[1] = 0.3f;
    f32 p[4];
    ASSERT_TRUE(PlaceBrainstemSomaNearTract(block, p, &r, &random));
    memcpy(somata[0].position, p, 3 * sizeof(f32));
    CreateNeuronAxons(&args, 0, &args.AxonRandom);
    base->category = CategoryThalamicReticular;
    world->project.BuildTypeTables();
    const SNeuronTractLink& link = BrainGeometry.NeuronTractLink[0];
    const SWhiteMatterTract& tract = world->records[link.Tract];
    const SAxonTargets& targets = BrainGeometry.AxonTargets[0];
    // From the soma's point (3) back to the first thalamic hit (segment 1): two segments.
    const std::vector<f32>& line = world->polylines[tract.TractIndex];
    const f32 expected = Distance(&line[3], &line[6]) + Distance(&line[6], &line[9]);
    EXPECT_NEAR(targets.PathLength[0], expected, 1e-5f);
    EXPECT_EQ(link.SecondPoint, 1);
    EXPECT_NE(tract.Flags & TractUsedByAxon, 0u);
    // The target: a candidate thalamic triangle on the soma's side; the tract end's weights unset.
    const CBrainModel& m = theBrainModel;
    EXPECT_NE(std::find(m.thalamicTractEnds, m.thalamicTractEnds + m.thalamicTractEndCount, targets.Triangle[0]),
              m.thalamicTractEnds + m.thalamicTractEndCount);
    EXPECT_EQ(TriangleSide(m, targets.Triangle[0]), p[0] >= block->volumeCentre[0] ? 1 : 0);
    // The tract starts in the brainstem: its other, thalamic end is the one taken (its weights
    // forgotten), and the target point lies beside the triangle it is recorded on, not at the
    // tract's end: the brainstem cells' thalamic synapses spread over the thalamus.
    ASSERT_TRUE(m.structures[GroupBrainstem].Contains(tract.startTriangle));
    EXPECT_EQ(tract.EndMatch[0], -1.0f);
    EXPECT_EQ(tract.StartMatch[0], 0.3f);
    const SVertex4& centroid = BrainGeometry.Centroids[targets.Triangle[0]];
    const f32 at[3] = {centroid.x, centroid.y, centroid.z};
    EXPECT_LE(Distance(&r.axonTargets[0].x, at), 0.166f * 0.4f + 1e-5f);
    for (SWhiteMatterTract& t : world->records)
        t.StartMatch[0] = t.StartMatch[1] = t.EndMatch[0] = t.EndMatch[1] = -1.0f;
}

TEST_F(AxonTest, LgnRelayCellsProjectToTheirV1Place) {
    // An LGN relay cell with the visual pathway: the V1 triangle nearest its map position.
    Place(50);
    u8 relay = 0;
    ASSERT_TRUE(world->project.FindNeuronTypeByCategory(CategoryThalamicRelay, &relay));
    SNeuronRecord& r = world->pool[0];
    r.typeIndex = relay;
    SNeuronPlacement& p = BrainGeometry.Placement[0];
    p.MapKind = kMapKindRelayOn;
    p.MapU = 0.3f;
    p.MapV = 0.6f;
    block->RetinalInput = 1;
    shape = ReadBuildShape(block);
    CreateNeuronAxons(&args, 0, &args.AxonRandom);
    const u8 h = TriangleSide(theBrainModel, BrainGeometry.NeuronTriangle[0]);
    i32 v1 = -1;
    theBrainModel.FindVisualMapTriangle(h, 0.3f, 0.6f, &v1);
    ASSERT_GE(v1, 0);
    EXPECT_EQ(BrainGeometry.AxonTargets[0].Triangle[0], u32(v1));
    EXPECT_GT(BrainGeometry.AxonTargets[0].PathLength[0], 0.0f);
    // Without it the same cell searches the tract grids.
    block->RetinalInput = 0;
    shape = ReadBuildShape(block);
    CreateNeuronAxons(&args, 0, &args.AxonRandom);
    EXPECT_NE(BrainGeometry.AxonTargets[0].Triangle[0], u32(v1));
    p.MapKind = 0;
}

TEST_F(AxonTest, AProjectionToAnotherStructureIsAnInternalError) {
    Place(50);
    u32 l23 = 0;
    while (TypeOf(l23)->name != "L23Pyramidal") ++l23;
    SNeuron* type = world->project.neuronTypes[world->pool[l23].typeIndex];
    const AxonProjection saved = type->projections[1];
    type->projections[1] = AxonProjection{2, HemiIpsilateral, 0};  // the reticular nucleus
    EXPECT_THROW(CreateNeuronAxons(&args, l23, &args.AxonRandom), FatalExit);
    type->projections[1] = saved;
    EXPECT_TRUE(Logged("Internal error has occurred while creating axons (1)!")) << log;
}

}  // namespace

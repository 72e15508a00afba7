// Soma placement, the neuron sort, the voxel grids, the arbor limits and the classification
// queries on the synthetic brain with the small test cell library.
#include "WorldTest.h"
#include "HandCortex.h"
#include "anatomy/ThalamicNuclei.h"
#include "NeuroProject/TypeTables.h"
#include "LogCapture.h"
#include "circuit/CircuitBuilder.h"
#include "circuit/NeuronClassification.h"
#include "circuit/NeuronSort.h"
#include "circuit/ThalamocorticalSystem.h"
#include "compute/MeasureNetwork.h"
#include "circuit/geoUtils.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <vector>

namespace {

using PlacementTest = CWorldTest;

/// The point at the neuron's weights on its triangle.
SVertex4 PointOnTriangle(u32 triangle, const SNeuronPlacement& p) {
    // Each triangle owns three consecutive entries in Positions, so triangle t starts at entry 3 *
    // t. The cast to size_t comes first, so the product is not formed in 32 bits.
    const SVertex4* P = BrainGeometry.Positions + 3 * size_t(triangle);
    return {p.BaryU * P[0].x + p.BaryV * P[1].x + p.BaryW * P[2].x, p.BaryU * P[0].y + p.BaryV * P[1].y + p.BaryW * P[2].y,
            p.BaryU * P[0].z + p.BaryV * P[1].z + p.BaryW * P[2].z, 0};
}

// ---- Placement ----------------------------------------------------------------------------

TEST_F(PlacementTest, SomataLieInTheirLayerOnTheTrianglesTheyName) {
    const u32 n = 4000;
    Place(n);
    EXPECT_TRUE(Logged("Number of neurons to be created: 4000 (general pool)")) << log;
    EXPECT_TRUE(Logged("Cortical surface area (scaled): ")) << log;
    EXPECT_TRUE(Logged("  L3: vol=")) << log;
    const CBrainModel& m = theBrainModel;
    // The groups tile the pool; group 6 takes the remainder.
    EXPECT_EQ(LayerGroupTable[0].First, 0u);
    // Each group must begin exactly where the one before ends. A gap would leave neurons without a
    // layer, and an overlap would put some in two.
    for (u32 g = 1; g < kLayerGroups; ++g) EXPECT_EQ(LayerGroupTable[g].First, LayerGroupTable[g - 1].End);
    EXPECT_EQ(LayerGroupTable[6].End, n);
    u32 cortical = 0, thalamic = 0, nearTract = 0;
    for (u32 i = 0; i < n; ++i) {
        const SNeuronPlacement& p = BrainGeometry.Placement[i];
        const u32 t = BrainGeometry.NeuronTriangle[i];
        const u8 g = BrainGeometry.NeuronGroup[i];
        ASSERT_LT(t, BrainGeometry.TriangleCount) << i;
        EXPECT_EQ(TypeOf(i)->homeSlot, g) << i;
        EXPECT_GE(p.BaryU, 0.0f);
        EXPECT_GE(p.BaryV, 0.0f);
        // The third weight gets a little slack below zero because the three must sum to 1 and
        // float rounding can push the last one slightly negative. The other two get none.
        EXPECT_GE(p.BaryW, -1e-6f);
        EXPECT_NEAR(p.BaryU + p.BaryV + p.BaryW, 1.0f, 1e-6f) << i;
        // After placement the soma position is found in the first axon target of the record. The
        // loop below reads x, y and z as three consecutive floats.
        const f32* soma = &Record(i).axonTargets[0].x;
        for (int a = 0; a < 3; ++a) {
            EXPECT_GT(soma[a], 0.0f) << i;
            EXPECT_LT(soma[a], 32.0f) << i;
        }
        const bool excitatory = world->project.baseTypes[TypeOf(i)->baseIndex]->extype == ExTypeExcitatory;
        EXPECT_EQ((Record(i).flags & NeuronExtendedType) != 0, excitatory) << i;
        const SVertex4 on = PointOnTriangle(t, p);
        const SVertex4& surface = BrainGeometry.NeuronSurfacePoint[i];
        if (g < 6) {
            // On a valid cortical triangle, at the depth of its layer below the surface point.
            ++cortical;
            ASSERT_LT(t, BrainGeometry.CorticalTriangleCount);
            EXPECT_TRUE(m.validFlags[t]);
            // The stored surface point is not on the triangle itself but 1e-4 inwards along the
            // normal, hence the subtraction.
            EXPECT_NEAR(surface.x, on.x - 1e-4f * p.Normal.x, 1e-4f);
            EXPECT_NEAR(surface.z, on.z - 1e-4f * p.Normal.z, 1e-4f);
            // Depth counts from the triangle, not from the shifted surface point, so it already
            // contains the 1e-4 offset.
            for (int a = 0; a < 3; ++a) EXPECT_NEAR(soma[a], (&on.x)[a] - p.Depth * (&p.Normal.x)[a], 2e-4f) << i;
            const f32 thickness = CorticalThicknessAt(m, t, p.BaryU, p.BaryV, p.BaryW);
            const SLayerThicknessMap* map = RegionLayerMap(m, m.GetTriangleRegionCode(t));
            ASSERT_NE(map, nullptr);
            // Layer bounds are fractions of the cortical thickness counted upwards from the
            // bottom, so 1 is the surface and the top bound is the larger one. With a thickness of
            // 2, bounds of 0.8 and 0.6 mean depths from 0.4 to 0.8, plus the 1e-4 offset.
            const f32 top = map->layerBounds[g][0], bottom = map->layerBounds[g][1];
            // A top bound above 1 is cut to 1, as it would otherwise ask for a depth above the
            // surface. The last 1e-4 is the tolerance of the test, not part of the depth.
            EXPECT_GE(p.Depth, 1e-4f + thickness * (1.0f - std::min(top, 1.0f)) - 1e-4f) << i;
            EXPECT_LE(p.Depth, 1e-4f + thickness * (1.0f - bottom) + 1e-4f) << i;
        } else {
            ++thalamic;
            // Thalamic somata beside a thalamocortical tract end, or on the thalamic surface.
            f32 nearest = 1e30f;
            // The distance is taken to the end point of each record, whatever its group, so the
            // result is the closest tract end of all.
            for (const SWhiteMatterTract& r : world->records) nearest = std::min(nearest, Distance(soma, r.End));
            // The allowed distance is 0.05 * 0.4 = 0.02, with 1e-4 added for rounding.
            if (nearest <= 0.05f * 0.4f + 1e-4f) {
                ++nearTract;
            } else {
                EXPECT_NEAR(p.Depth, 1e-4f, 1e-7f);
            }
            EXPECT_GE(t, m.structures[GroupThalamus].firstTriangle);
            EXPECT_LT(t, m.structures[GroupThalamus].endTriangle);
        }
    }
    // Groups 0 to 5 fill the pool from index 0 up to the start of group 6, so that start is also
    // the number of cortical neurons.
    EXPECT_EQ(cortical, LayerGroupTable[6].First);
    EXPECT_EQ(thalamic, LayerGroupTable[6].Count);
    EXPECT_EQ(nearTract, thalamic);  // with a tract group, every thalamic soma takes a tract end
    // The statistics count every neuron once per table.
    u32 perType = 0, perCategory = 0;
    // A neuron missed or counted twice in either table would move its sum away from n.
    for (u32 c : BuildStatistics.NeuronsPerType) perType += c;
    for (u32 c : BuildStatistics.NeuronsPerCategory) perCategory += c;
    EXPECT_EQ(perType, n);
    EXPECT_EQ(perCategory, n);
}

TEST_F(PlacementTest, FlattenedThalamusSitsOnItsSurface) {
    // The flag has to be set before Place, because the placement reads it while it positions the
    // thalamic somata.
    block->FlattenSubcorticalRegions = 1;
    Place(2000);
    const CBrainModel& m = theBrainModel;
    for (u32 i = LayerGroupTable[6].First; i < LayerGroupTable[6].End; ++i) {
        const u32 t = BrainGeometry.NeuronTriangle[i];
        EXPECT_GE(t, m.structures[GroupThalamus].firstTriangle);
        EXPECT_LT(t, m.structures[GroupThalamus].endTriangle);
        // The flattened somata all share the constant 1e-4 offset, so none of them lies deeper
        // inside the nucleus.
        EXPECT_FLOAT_EQ(BrainGeometry.Placement[i].Depth, 1e-4f);
        // A candidate triangle: a thalamic end of the tracts.
        EXPECT_NE(std::find(m.thalamicTractEnds, m.thalamicTractEnds + m.thalamicTractEndCount, t),
                  m.thalamicTractEnds + m.thalamicTractEndCount);
    }
}

// Calls the tract placement directly on one record and swaps the thalamocortical group under it.
// The three groups cover no tract, a tract the cell type must refuse and the same tract with a
// type that accepts it.
TEST_F(PlacementTest, ThalamicPlacementWithoutASuitableTractGivesUp) {
    world->Network(4);
    SNeuronRecord& r = Record(0);
    u8 rtn = 0;
    ASSERT_TRUE(world->project.FindNeuronTypeByCategory(CategoryThalamicReticular, &rtn));
    r.typeIndex = rtn;
    f32 p[4];
    // TractData is global, so the real group is kept here and put back at the end for whatever
    // runs next.
    const STractGroup saved = TractData.Groups[GroupThalamocortical];
    // An empty group: no draw can succeed (and no modulo by zero).
    TractData.Groups[GroupThalamocortical] = STractGroup{0, 0};
    EXPECT_FALSE(PlaceThalamicSomaNearTract(block, p, &r, &random));
    // A group of one tract whose thalamic end is no nucleus of the first group: a reticular cell
    // never takes it, and the draws end.
    u32 other = world->thalamocorticalFirst;
    while (IsThalamicGroupANucleus(theBrainModel.GetTriangleRegionCode(world->records[other].endTriangle))) ++other;
    // The tract found must still belong to the thalamocortical run of records, since the group
    // below is built from its index.
    ASSERT_LT(other, world->thalamocorticalFirst + world->thalamocorticalCount);
    // The fields are the count and then the first record, so this group holds the record `other`
    // and nothing else.
    TractData.Groups[GroupThalamocortical] = STractGroup{1, other};
    EXPECT_FALSE(PlaceThalamicSomaNearTract(block, p, &r, &random));
    // Any other thalamic cell takes it.
    u8 relay = 0;
    ASSERT_TRUE(world->project.FindNeuronTypeByCategory(CategoryThalamicRelay, &relay));
    // Just the type changes between the refused call and this one, so the difference in result
    // comes from the cell type and not from the tract.
    r.typeIndex = relay;
    EXPECT_TRUE(PlaceThalamicSomaNearTract(block, p, &r, &random));
    // The neuron is filed under the triangle at the thalamic end of the tract, and the soma lies
    // at most 0.05 * 0.4 = 0.02 from that end.
    EXPECT_EQ(BrainGeometry.NeuronTriangle[0], world->records[other].endTriangle);
    EXPECT_LE(Distance(p, world->records[other].End), 0.05f * 0.4f + 1e-5f);
    TractData.Groups[GroupThalamocortical] = saved;
}

TEST_F(PlacementTest, ReticularCellsWithoutFirstGroupCandidatesStillEnd) {
    world->Network(4);
    SNeuronRecord& r = Record(1);
    u8 rtn = 0;
    ASSERT_TRUE(world->project.FindNeuronTypeByCategory(CategoryThalamicReticular, &rtn));
    r.typeIndex = rtn;
    // A candidate list without a nucleus of the first group: the redraws are bounded.
    u32 other = 0;
    const SBrainStructure& th = theBrainModel.structures[GroupThalamus];
    for (other = th.firstTriangle; other < th.endTriangle; ++other)
        if (!IsThalamicGroupANucleus(theBrainModel.GetTriangleRegionCode(other))) break;
    // Both entries name the same unsuitable triangle, so no redraw can ever turn up a better one.
    const u32 list[2] = {other, other};
    f32 p[4];
    PlaceSomaOnSurface(block, p, &r, 6, &random, 2, list);
    // Unlike the tract placement, this one does not report failure: when the redraws run out, the
    // reticular cell keeps a triangle of the wrong nucleus.
    EXPECT_EQ(BrainGeometry.NeuronTriangle[1], other);
    // With one such triangle in the list, it is found.
    u32 groupA = th.firstTriangle;
    while (!IsThalamicGroupANucleus(theBrainModel.GetTriangleRegionCode(groupA))) ++groupA;
    // One suitable entry among 5000 is hit by a single draw with a chance of 1 in 5000, so the
    // search has to go well beyond a few draws to find it.
    std::vector<u32> mostlyOther(5000, other);
    mostlyOther[4321] = groupA;
    PlaceSomaOnSurface(block, p, &r, 6, &random, u32(mostlyOther.size()), mostlyOther.data());
    EXPECT_EQ(BrainGeometry.NeuronTriangle[1], groupA);
    // No candidate at all ends the build with a message instead of a division by zero.
    EXPECT_THROW(PlaceSomaOnSurface(block, p, &r, 6, &random, 0, nullptr), FatalExit);
    EXPECT_TRUE(Logged("no thalamic triangle to place a soma on")) << log;
}

// Checks both sources of the candidate list: the triangles where tracts end, and the whole
// thalamus when there are no such ends.
TEST_F(PlacementTest, CandidatesWithoutTractEndsSpreadOverTheThalamus) {
    CBrainModel& m = theBrainModel;
    const u32 ends = m.thalamicTractEndCount;
    // The list comes back as plain heap memory that the caller owns and releases with free.
    u32* list = BuildThalamicCandidates(&random, 300);
    for (u32 i = 0; i < 300; ++i)
        EXPECT_NE(std::find(m.thalamicTractEnds, m.thalamicTractEnds + ends, list[i]), m.thalamicTractEnds + ends);
    free(list);
    EXPECT_EQ(BuildThalamicCandidates(&random, 0), nullptr);
    // Setting the count to zero is enough to hide the tract ends, and the array stays as it is.
    // The count is put back straight after the call, before any check can leave the test.
    m.thalamicTractEndCount = 0;
    list = BuildThalamicCandidates(&random, 300);
    m.thalamicTractEndCount = ends;
    EXPECT_TRUE(Logged("No white matter tract ends in the thalamus")) << log;
    const SBrainStructure& th = m.structures[GroupThalamus];
    std::set<u32> distinct;
    for (u32 i = 0; i < 300; ++i) {
        EXPECT_GE(list[i], th.firstTriangle);
        EXPECT_LT(list[i], th.endTriangle);
        distinct.insert(list[i]);
    }
    // The range checks alone would pass if the fallback returned one triangle 300 times, so this
    // asks for a real spread.
    EXPECT_GT(distinct.size(), 100u);
    free(list);
}

TEST_F(PlacementTest, BrainstemSomataBesideTheMidbrainPoint) {
    world->Network(8);
    for (u32 i = 0; i < 8; ++i) {
        f32 p[4];
        ASSERT_TRUE(PlaceBrainstemSomaNearTract(block, p, &Record(i), &random)) << i;
        const SNeuronTractLink& link = BrainGeometry.NeuronTractLink[i];
        EXPECT_EQ(link.Linked, 1);
        // Point is an index into the polyline of the tract, and the test expects the midbrain to
        // be point 3.
        EXPECT_EQ(link.Point, 3);
        const SWhiteMatterTract& tract = world->records[link.Tract];
        ASSERT_NE(tract.Flags & TractThalamicEnd, 0u);
        // The polyline stores three floats per point, so offset 9 is the x of point 3, the same
        // point the link names.
        const f32* midbrain = world->polylines[tract.TractIndex].data() + 9;
        // The limit is 0.25 * 0.4 = 0.1 around the midbrain point, five times the 0.02 allowed
        // around a thalamic tract end.
        EXPECT_LE(Distance(p, midbrain), 0.25f * 0.4f + 1e-5f);
        // A brainstem soma is filed under the start triangle of its tract, whereas a thalamic soma
        // takes the end triangle.
        EXPECT_EQ(BrainGeometry.NeuronTriangle[i], tract.startTriangle);
        // Depth is here the straight distance from the stored surface point to the soma, not a
        // depth along the normal within a layer.
        EXPECT_NEAR(BrainGeometry.Placement[i].Depth, Distance(&BrainGeometry.NeuronSurfacePoint[i].x, p), 1e-5f);
    }
    // Tracts whose midbrain point lies too high are never taken; the draws end with false.
    std::vector<std::vector<f32>> saved = world->polylines;
    for (u32 k = 0; k < world->polylines.size(); ++k) {
        // Float 11 is the z of point 3 (3 * 3 + 2). Raising it to 25 in the five-point polylines
        // leaves the group full of tracts but with none that qualifies.
        if (world->polylineCounts[k] == 5) const_cast<f32*>(world->polylinePoints[k])[11] = 25.0f;
    }
    f32 p[4];
    EXPECT_FALSE(PlaceBrainstemSomaNearTract(block, p, &Record(0), &random));
    // Just values were changed and no sizes, so copying the saved floats back restores the
    // polylines for the brainstem case below.
    for (u32 k = 0; k < saved.size(); ++k) world->polylines[k] = saved[k];
    // An empty brainstem group.
    const STractGroup group = TractData.Groups[GroupBrainstemTracts];
    TractData.Groups[GroupBrainstemTracts] = STractGroup{0, 0};
    EXPECT_FALSE(PlaceBrainstemSomaNearTract(block, p, &Record(0), &random));
    TractData.Groups[GroupBrainstemTracts] = group;
}

TEST_F(PlacementTest, FullCellsKeepTheLastCandidate) {
    // Somata a hundred millimetres across in one cell of the exclusion grid (a volume a hundred
    // times as wide as the brain): after the first, every soma finds its cell full. The
    // placement still ends.
    std::vector<f32> sizes;
    // The field holds the squared size, so 1e4 stands for a size of 100. The old values are kept
    // in the order of neuronTypes, which the restoring loop relies on.
    for (SNeuron* t : world->project.neuronTypes) sizes.push_back(t->somaSizeSq), t->somaSizeSq = 1e4f;
    world->Network(60);
    block->volumeEdge[0] = 3200.0f;
    // The two zeros are the width and height of the LGN map, so no sensory pool is created.
    PlaceNeuronSomata(block, &random, 0, 0);
    // The edge and the sizes are put back before the checks, so the shared state is whole again
    // even when one of them fails.
    block->volumeEdge[0] = 32.0f;
    for (size_t k = 0; k < sizes.size(); ++k) world->project.neuronTypes[k]->somaSizeSq = sizes[k];
    // The start of group 6 equals the number of cortical somata. The first of them finds an empty
    // cell and all the others count as crowded, while thalamic somata do not enter the count.
    EXPECT_EQ(CrowdedSomaCount, LayerGroupTable[6].First - 1);
    EXPECT_TRUE(Logged("could not be placed apart from their neighbours")) << log;
}

TEST_F(PlacementTest, LayerGroupsNeverReachPastThePool) {
    // Groups 0 to 5 get the floor of fraction times pool, cut to what is still free, and group 6
    // ends up with the rest. For 0.333 of 10 the floor is 3, so two such groups leave 4 for the
    // last. With three halves of 10, the third group and group 6 both get 0.
    struct Case {
        f32 fractions[7];
        u32 general;
        u32 counts[7];
    } cases[] = {
        {{0.1f, 0.2f, 0.2f, 0.2f, 0.1f, 0.1f, 0.1f}, 1000, {100, 200, 200, 200, 100, 100, 100}},
        {{0.333f, 0.333f, 0, 0, 0, 0, 0.333f}, 10, {3, 3, 0, 0, 0, 0, 4}},  // the floors leave one over
        {{0.5f, 0.5f, 0.5f, 0, 0, 0, 0.2f}, 10, {5, 5, 0, 0, 0, 0, 0}},    // more than the whole
        {{0, 0, 0, 0, 0, 0, 0}, 7, {0, 0, 0, 0, 0, 0, 7}},
    };
    for (const Case& c : cases) {
        SLayerGroup groups[7];
        ComputeLayerGroups(c.fractions, c.general, groups);
        for (u32 g = 0; g < 7; ++g) {
            // Checking the count, the span and the end together catches a group whose count is
            // right but which starts in the wrong place.
            EXPECT_EQ(groups[g].Count, c.counts[g]) << g;
            EXPECT_EQ(groups[g].End - groups[g].First, groups[g].Count);
            EXPECT_LE(groups[g].End, c.general);
        }
    }
    // The edge grows far more slowly than the neuron count: from 1000 to 20000000 neurons, a
    // factor of 20000, it goes from 16 to 240, a factor of 15.
    EXPECT_EQ(ExclusionGridEdge(1000), 16u);
    EXPECT_EQ(ExclusionGridEdge(3000000), 160u);
    EXPECT_EQ(ExclusionGridEdge(20000000), 240u);
    // An entry holds a type index and the range of draws that selects it, with the lower bound
    // included and the upper one excluded. A draw of 0.25 therefore gives type 9 and not type 4.
    // When no entry matches, the result is index 0.
    STypeChoiceGroup g = {};
    g.Count = 2;
    g.Entries[0] = {4, 0.0f, 0.25f};
    g.Entries[1] = {9, 0.25f, 1.0f};
    EXPECT_EQ(ChooseNeuronType(g, 0.0f), 4);
    EXPECT_EQ(ChooseNeuronType(g, 0.25f), 9);
    EXPECT_EQ(ChooseNeuronType(g, 1.0f), 0);  // a draw of exactly 1 falls outside
    EXPECT_EQ(ChooseNeuronType(STypeChoiceGroup{}, 0.5f), 0);
}

// ---- The neuron sort ----------------------------------------------------------------------

TEST_F(PlacementTest, SortKeepsEveryNeuronWithItsSideData) {
    const u32 n = 3000;
    Place(n);
    struct SSnapshot {
        u32 triangle;
        u8 group;
        SVertex4 surface;
        SNeuronPlacement placement;
        SNeuronRecord record;
    };
    std::vector<SSnapshot> before(n);
    for (u32 i = 0; i < n; ++i) {
        memcpy(Record(i).spare, &i, sizeof i);  // a tag that moves with the record
        // The snapshot is taken after the tag is written, so the record comparison below can cover
        // the whole record, spare bytes included.
        before[i] = {BrainGeometry.NeuronTriangle[i], BrainGeometry.NeuronGroup[i], BrainGeometry.NeuronSurfacePoint[i],
                     BrainGeometry.Placement[i], Record(i)};
        // The tract link gets the old index as a tag of its own, which shows whether this array
        // moves along with the records.
        BrainGeometry.NeuronTractLink[i].Tract = i;
    }
    SortNeurons(block);
    EXPECT_TRUE(Logged("Sorting neurons in order to maximize clustering...")) << log;
    std::vector<u8> seen(n, 0);
    for (u32 i = 0; i < n; ++i) {
        u32 tag;
        memcpy(&tag, Record(i).spare, sizeof tag);
        // Each of the n tags must be below n and not seen before, which together prove that the
        // sort is a permutation: nothing lost, nothing doubled.
        ASSERT_LT(tag, n);
        EXPECT_FALSE(seen[tag]);
        seen[tag] = 1;
        EXPECT_EQ(BrainGeometry.NeuronTriangle[i], before[tag].triangle) << i;
        EXPECT_EQ(BrainGeometry.NeuronGroup[i], before[tag].group) << i;
        // The bytes are compared rather than the values, because the sort has to move the data and
        // not recompute it.
        EXPECT_EQ(memcmp(&BrainGeometry.NeuronSurfacePoint[i], &before[tag].surface, sizeof(SVertex4)), 0) << i;
        EXPECT_EQ(memcmp(&BrainGeometry.Placement[i], &before[tag].placement, sizeof(SNeuronPlacement)), 0) << i;
        EXPECT_EQ(memcmp(&Record(i), &before[tag].record, sizeof(SNeuronRecord)), 0) << i;
        EXPECT_EQ(BrainGeometry.NeuronTractLink[i].Tract, tag) << i;
    }
    // The order: hemisphere and coarse cell first.
    u32 descents = 0;
    for (u32 i = 1; i < n; ++i) {
        const f32 *a = &Record(i - 1).axonTargets[0].x, *b = &Record(i).axonTargets[0].x;
        // The coarse cell is 8 units wide, so a volume of 32 has 4 per axis. A soma at (9, 17, 25)
        // gives 1 + 8 * 2 + 64 * 3 = 209.
        const auto cell = [](const f32* p) { return u32(p[0] / 8) + 8 * u32(p[1] / 8) + 64 * u32(p[2] / 8); };
        // The hemisphere goes into the top bit and the cell right below it. The largest cell
        // number is 3 + 24 + 192 = 219, which fits in the nine bits from 54 to 62 and cannot spill
        // into the hemisphere bit.
        const u64 ka = (u64(TriangleSide(theBrainModel, BrainGeometry.NeuronTriangle[i - 1])) << 63) | (u64(cell(a)) << 54);
        const u64 kb = (u64(TriangleSide(theBrainModel, BrainGeometry.NeuronTriangle[i])) << 63) | (u64(cell(b)) << 54);
        // Equal keys are not descents, so the order inside one coarse cell is left open here.
        descents += ka > kb;
    }
    EXPECT_EQ(descents, 0u);
}

// ---- Voxel grids ---------------------------------------------------------------------------

TEST(NeuronVoxelGridBuild, SomaTargetAndActivityCells) {
    // The grids are the process's: the shared world's go first (a later case makes them again).
    DropSharedWorld();
    STestNetwork net(5);
    SSimulationBlock* block = net.block.get();
    std::vector<SCompartment> somata(5);
    // Neuron 1 lies exactly on the upper faces of the volume and neuron 4 outside it on two axes.
    // Neurons 0 and 2 share a cell, with neuron 1 between them in index order.
    const f32 at[5][3] = {{0.1f, 0.1f, 0.1f}, {32.0f, 32.0f, 32.0f}, {0.2f, 0.1f, 0.1f}, {16, 16, 16}, {-1, 40, 5}};
    for (u32 i = 0; i < 5; ++i) {
        memcpy(somata[i].position, at[i], sizeof at[i]);
        net.records[i].compartments = &somata[i];
        net.records[i].axonTargets[0] = {5, 5, 5, 0};
    }
    // Neuron 3 has all three targets in one cell; neuron 4 only its first.
    net.records[3].axonTargets[1] = {5.1f, 5.1f, 5.1f, 0};
    net.records[3].axonTargets[2] = {5.2f, 5.0f, 5.0f, 0};
    net.records[3].flags = NeuronTarget2Valid | NeuronTarget3Valid;
    net.records[4].axonTargets[2] = {30, 30, 30, 0};  // not valid: not listed
    SetupNeuronVoxelGrid(block);
    ASSERT_EQ(block->neuronVoxelGrid.neuronVoxelCells[0], 16u);
    // Sixteen cells across 32 units give 0.5 cells per unit, so a coordinate is halved and floored
    // to get its cell.
    EXPECT_FLOAT_EQ(block->neuronVoxelGrid.neuronVoxelsPerUnit, 0.5f);
    EXPECT_FLOAT_EQ(block->brainVoxelGrid.voxelsPerUnit, 5.0f);
    u64 allocated = 0;
    EXPECT_EQ(BuildNeuronVoxelGrid(block, &allocated), 1u);
    EXPECT_GT(allocated, 16u * 16 * 16 * 8);
    const SNeuronVoxelGrid& g = block->neuronVoxelGrid;
    // All cells share one list of neuron indices. A cell record holds just the start and the
    // length of its stretch in it.
    const auto members = [](const SNeuronVoxelGrid& grid, u32 cell) {
        const SNeuronVoxel& v = grid.neuronVoxelRecords[cell];
        return std::vector<u32>(grid.neuronVoxelList + v.start, grid.neuronVoxelList + v.start + v.count);
    };
    EXPECT_EQ(block->somaIndexCount, 5u);
    EXPECT_EQ(members(g, 0), (std::vector<u32>{0, 2}));  // ascending within a cell
    EXPECT_EQ(members(g, 16 * 16 * 16 - 1), (std::vector<u32>{1}));  // the upper faces: the last cell
    // The position 16 * 0.5 falls in cell 8 on each axis, and the cell index is x + 16 * y + 256 *
    // z.
    EXPECT_EQ(members(g, 8 + 16 * 8 + 256 * 8), (std::vector<u32>{3}));
    // For (-1, 40, 5) the x is clamped to cell 0, the y to cell 15, and z gives 5 * 0.5 = 2.5, so
    // cell 2.
    EXPECT_EQ(members(g, 0 + 16 * 15 + 256 * 2), (std::vector<u32>{4}));  // below 0 and beyond: clamped
    const SActivityGrid& a = block->activityGrid;
    EXPECT_EQ(a.cells[0], 16u);
    EXPECT_EQ(a.cells[2], 32u);
    EXPECT_EQ(a.indexCount, 5u);
    EXPECT_EQ(a.ready[0], kVoxelDataReady);
    EXPECT_EQ(a.ready[1], kVoxelDataReady);
    const SNeuronVoxel& top = a.cellRecords[a.cellCount - 1];
    EXPECT_EQ(top.count, 1u);
    EXPECT_EQ(a.neuronList[top.start], 1u);

    EXPECT_EQ(BuildTargetVoxelLists(block, &allocated), 1u);
    const SNeuronVoxelGrid& t = block->targetVoxelGrid;
    // Five first targets plus the two valid extra ones of neuron 3 make seven entries.
    EXPECT_EQ(block->targetIndexCount, 7u);
    // The list has one entry per target and not per neuron, so neuron 3 appears three times. All
    // the targets are near 5, which gives cell 2 on each axis.
    EXPECT_EQ(members(t, 2 + 16 * 2 + 256 * 2), (std::vector<u32>{0, 1, 2, 3, 3, 3, 4}));
    FreeNeuronVoxelGrid(block);
    // g, t and a refer to the grids inside the block, so they show the pointers as the release
    // left them.
    EXPECT_EQ(g.neuronVoxelRecords, nullptr);
    EXPECT_EQ(t.neuronVoxelList, nullptr);
    EXPECT_EQ(a.values, nullptr);
    // A second release of the same block has to find null pointers and do nothing.
    FreeNeuronVoxelGrid(block);
}

TEST(NeuronVoxelGridBuild, WithoutTheActivityCellsTheBuildGoesOnWithoutTheActivityMap) {
    DropSharedWorld();
    STestNetwork net(64);
    std::vector<SCompartment> somata(64);
    for (u32 i = 0; i < 64; ++i) {
        somata[i].position[0] = somata[i].position[1] = somata[i].position[2] = f32(i % 16);
        net.records[i].compartments = &somata[i];
    }
    SSimulationBlock* block = net.block.get();
    SetupNeuronVoxelGrid(block);
    std::string log;
    SetLogConsoleSink([](void* out, const char* text, size_t n) { static_cast<std::string*>(out)->append(text, n); }, &log);
    u64 allocated = 0;
    // The last argument replaces the allocator of the activity cells. It fails at once, yet the
    // build must still return 1 because the soma grid does not depend on it.
    EXPECT_EQ(BuildNeuronVoxelGrid(block, &allocated, [](size_t) -> void* { return nullptr; }), 1u);
    // The sink writes into the local string, so it has to be detached before that string goes out
    // of scope.
    SetLogConsoleSink(nullptr, nullptr);
    // The text as it stands, at level 3; the soma grid is whole, the activity map is not.
    EXPECT_NE(log.find("] Error allocating memory for the voxel data\n"), std::string::npos) << log;
    const SActivityGrid& a = block->activityGrid;
    EXPECT_EQ(a.cellRecords, nullptr);
    EXPECT_EQ(a.neuronList, nullptr);
    // With the cells missing, the ready mark has to stay 0, so that a reader does not take the
    // activity map for usable.
    EXPECT_EQ(a.ready[0], 0u);
    EXPECT_EQ(block->somaIndexCount, 64u);
    // A second build (a new network) and the release are whole again.
    EXPECT_EQ(BuildNeuronVoxelGrid(block, &allocated), 1u);
    EXPECT_EQ(block->activityGrid.ready[0], kVoxelDataReady);
    FreeNeuronVoxelGrid(block);
    FreeNeuronVoxelGrid(block);
}

TEST(NeuronVoxelGridBuild, DefaultNetworkSizes) {
    DropSharedWorld();
    STestNetwork net(32768);
    std::vector<SCompartment> somata(32768);
    for (u32 i = 0; i < 32768; ++i) {
        // The index is split into x + 32 * y + 1024 * z, so one soma sits on each whole-number
        // point of the volume. Neuron 1057, for example, lands on (1, 1, 1).
        somata[i].position[0] = f32(i % 32), somata[i].position[1] = f32((i / 32) % 32), somata[i].position[2] = f32(i / 1024);
        net.records[i].compartments = &somata[i];
    }
    SetupNeuronVoxelGrid(net.block.get());
    // The grid resolution follows the network size: 48 cells per axis here against 16 for the
    // network of five neurons.
    EXPECT_EQ(net.block->neuronVoxelGrid.neuronVoxelCells[2], 48u);
    u64 allocated = 0;
    BuildNeuronVoxelGrid(net.block.get(), &allocated);
    EXPECT_EQ(net.block->activityGrid.cells[0], 64u);
    EXPECT_EQ(net.block->activityGrid.cells[1], 64u);
    EXPECT_EQ(net.block->activityGrid.cells[2], 32u);
    EXPECT_EQ(net.block->activityGrid.cellCount, 64u * 64 * 32);
    EXPECT_EQ(net.block->somaIndexCount, 32768u);
    FreeNeuronVoxelGrid(net.block.get());
}

// ---- Arbor limits --------------------------------------------------------------------------

TEST_F(PlacementTest, ArborLimitsFollowTheLayersAlongTheNormal) {
    Place(200);
    std::vector<SCompartment> somata(200);
    for (u32 i = 0; i < 200; ++i) {
        memcpy(somata[i].position, &Record(i).axonTargets[0].x, 3 * sizeof(f32));
        Record(i).compartments = &somata[i];
        // The first axon target is the soma position here, so its triangle and placement are
        // copied from the soma. AxonTargetPlacement holds three entries per neuron, hence the
        // index 3 * i.
        BrainGeometry.AxonTargets[i].Triangle[0] = BrainGeometry.NeuronTriangle[i];
        BrainGeometry.AxonTargetPlacement[3 * i] = BrainGeometry.Placement[i];
    }
    // A cortical neuron: its vertices 2 thick and the layer of slot 2 from 0.8 to 0.6.
    u32 i = 0;
    while (BrainGeometry.NeuronGroup[i] != 2) ++i;
    const u32 t = BrainGeometry.NeuronTriangle[i];
    CBrainModel& m = theBrainModel;
    u32 h;
    // The vertex indices belong to one hemisphere, and h tells which, so it also selects the
    // thickness array to edit.
    const u32* corner = CorticalTriangleVertices(m, t, &h);
    f32* thickness = h ? m.rightThickness : m.leftThickness;
    const f32 savedThickness[3] = {thickness[corner[0]], thickness[corner[1]], thickness[corner[2]]};
    // With the same thickness at all three corners, the interpolated value is 2 whatever the
    // weights of the soma are.
    for (u32 k = 0; k < 3; ++k) thickness[corner[k]] = 2.0f;
    // The map belongs to the whole region and not to this neuron, so the two bounds changed below
    // are saved and put back.
    SLayerThicknessMap* map = const_cast<SLayerThicknessMap*>(RegionLayerMap(m, m.GetTriangleRegionCode(t)));
    const f32 savedBounds[2] = {map->layerBounds[2][0], map->layerBounds[2][1]};
    map->layerBounds[2][0] = 0.8f;
    map->layerBounds[2][1] = 0.6f;
    Record(i).flags &= u8(~(NeuronTarget2Valid | NeuronTarget3Valid));
    SNeuronArborLimits limits;
    // The memory is cleared first, so that the later zero checks prove that the absent targets
    // were skipped.
    memset(&limits, 0, sizeof limits);
    ComputeArborLimits(block, *ProjectOf(block), &Record(i), &limits);
    const SArborLimit& l = limits.Points[0][2];
    const SNeuronPlacement& p = BrainGeometry.Placement[i];
    const f32 n[3] = {p.Normal.x, p.Normal.y, p.Normal.z};
    for (int a = 0; a < 3; ++a) {
        // The top offset is 2 * (1 - 0.8) = 0.4 and the bottom one 2 * (1 - 0.6) = 0.8, both along
        // the normal from the position given for the point.
        EXPECT_NEAR(l.Top[a], somata[i].position[a] - 0.4f * n[a], 1e-5f);
        EXPECT_NEAR(l.Bottom[a], somata[i].position[a] - 0.8f * n[a], 1e-5f);
    }
    const f32 normalLength = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // The length is the distance between the two end points, so it scales with the stored normal,
    // whose length need not be exactly 1.
    EXPECT_NEAR(l.Length, 0.4f * normalLength, 1e-5f);
    EXPECT_NEAR(l.LengthSquared, l.Length * l.Length, 1e-6f);
    const SNeuron* type = TypeOf(i);
    EXPECT_EQ(l.Spread, type->dendSpreadBySlot[2]);
    EXPECT_EQ(l.SpreadSquared, type->dendSpreadSqBySlot[2]);
    // Slot 6: a point; the absent targets 1 and 2 stay zero.
    EXPECT_EQ(limits.Points[0][6].Length, 0.0f);
    EXPECT_EQ(limits.Points[0][6].Top[0], somata[i].position[0]);
    const SArborLimit zero = {};
    EXPECT_EQ(memcmp(&limits.Points[2][0], &zero, sizeof zero), 0);
    EXPECT_EQ(memcmp(&limits.Points[3][6], &zero, sizeof zero), 0);
    for (u32 k = 0; k < 3; ++k) thickness[corner[k]] = savedThickness[k];
    map->layerBounds[2][0] = savedBounds[0];
    map->layerBounds[2][1] = savedBounds[1];

    // A thalamic soma: seven points at the soma, with the dendritic spreads.
    u32 th = 0;
    while (BrainGeometry.NeuronGroup[th] != 6) ++th;
    ComputeArborLimits(block, *ProjectOf(block), &Record(th), &limits);
    for (u32 s = 0; s < 7; ++s) {
        EXPECT_EQ(limits.Points[0][s].Length, 0.0f);
        EXPECT_EQ(limits.Points[0][s].Bottom[2], somata[th].position[2]);
        EXPECT_EQ(limits.Points[0][s].Spread, TypeOf(th)->dendSpreadBySlot[s]);
    }
    // The compartments live in a local vector, so the records must let go of them before it is
    // destroyed.
    for (u32 k = 0; k < 200; ++k) Record(k).compartments = nullptr;
}

TEST_F(PlacementTest, ArborLimitsOfATriangleWithoutRegionAreFatal) {
    Place(100);
    u32 i = 0;
    while (BrainGeometry.NeuronGroup[i] >= 6) ++i;
    const u32 t = BrainGeometry.NeuronTriangle[i];
    u32 h;
    const u32* corner = CorticalTriangleVertices(theBrainModel, t, &h);
    u16 saved[3];
    // The region of a triangle comes from the labels of its vertices. Clearing all three leaves it
    // without a region, and therefore without a layer map.
    for (u32 k = 0; k < 3; ++k) saved[k] = theBrainModel.vertexLabels[h][corner[k]], theBrainModel.vertexLabels[h][corner[k]] = 0;
    SArborLimit limits[7];
    EXPECT_THROW(ComputePointArborLimits(block, *ProjectOf(block), i, t, &Record(i).axonTargets[0].x, kSomaPoint, limits), FatalExit);
    // The file name and number are part of the literal text expected here, so a change to that
    // message has to be made in both places.
    EXPECT_TRUE(Logged("Internal error occurred while calculating axonal/dendritic arbor bounding limits (file: "
                       "geoUtils, line: 90)"))
        << log;
    for (u32 k = 0; k < 3; ++k) theBrainModel.vertexLabels[h][corner[k]] = saved[k];
}

// ---- The LGN pool and the classification queries --------------------------------------------

class LgnTest : public PlacementTest {
protected:
    void SetUp() override {
        PlacementTest::SetUp();
        // The small library has no thalamic interneuron: its basket cells stand in for one.
        for (SBaseNeuron* b : world->project.baseTypes)
            if (b->category == CategoryCorticalBasket) basket = b;
        ASSERT_NE(basket, nullptr);
        // The category is changed in the shared project, so the type tables must be built again
        // for lookups by category to see it. TearDown does the same in reverse.
        basket->category = CategoryThalamicInterneuron;
        world->project.BuildTypeTables();
    }
    void TearDown() override {
        // The pointer is still null if SetUp stopped before it found a basket cell, hence the
        // check.
        if (basket) basket->category = CategoryCorticalBasket;
        world->project.BuildTypeTables();
        FreeLgnRelayLists(block);
        PlacementTest::TearDown();
    }
    /// The general pool of `general` neurons and the LGN pool of a `w` x `h` map.
    void Build(u32 general, u32 w, u32 h) {
        // Each pixel has six cells, and two more where x * y is a multiple of 4. A 3 x 2 map has
        // four such pixels, so it needs 36 + 8 = 44.
        u32 pool = 6 * w * h;
        for (u32 y = 0; y < h; ++y)
            for (u32 x = 0; x < w; ++x) pool += (x * y) % 4 == 0 ? 2 : 0;
        // The first argument is the total, with the pool included. The pool takes the indices
        // after the general neurons.
        world->Network(general + pool, pool);
        block->RetinalInput = 1;
        PlaceNeuronSomata(block, &random, w, h);
    }
    SBaseNeuron* basket = nullptr;
};

TEST_F(LgnTest, PoolOfTwoByOneMapAndItsRelayLists) {
    Build(100, 2, 1);
    EXPECT_TRUE(Logged("Creating sensory pool neurons...")) << log;
    const u32 first = 100;
    // Pixel (0, 0) then (1, 0): eight cells each (x y = 0 on both).
    const u32 kinds[8] = {kMapKindRelayOn, kMapKindRelayOff, kMapKindRelayOn, kMapKindRelayOff,
                          kMapKindReticular, kMapKindReticular, kMapKindInterneuron, kMapKindInterneuron};
    // Within a pixel the relay cells come first, ON and OFF for the left side and then for the
    // right. The two reticular cells and the two interneurons follow, each pair left before right.
    const u8 sides[8] = {0, 0, 1, 1, 0, 1, 0, 1};
    const CBrainModel& m = theBrainModel;
    for (u32 px = 0; px < 2; ++px)
        for (u32 c = 0; c < 8; ++c) {
            const u32 i = first + 8 * px + c;
            const SNeuronPlacement& p = BrainGeometry.Placement[i];
            EXPECT_EQ(p.MapKind, kinds[c]) << i;
            EXPECT_EQ(NeuronHemisphere(block, i), sides[c]) << i;
            EXPECT_EQ(m.GetTriangleRegionCode(BrainGeometry.NeuronTriangle[i]), NucleusLateralGeniculate) << i;
            // The left side fills the lower half of the u range and the right side the upper half,
            // so u is px / (2 * 2), plus 0.5 on the right. Pixel 1 gives 0.25 and 0.75.
            EXPECT_FLOAT_EQ(p.MapU, sides[c] ? f32(px) / 4.0f + 0.5f : f32(px) / 4.0f) << i;
            EXPECT_EQ(p.MapV, 0.0f);
            if (c < 4) {
                EXPECT_EQ(p.MapX, sides[c] ? px + 2 : px) << i;
            }
            // The start value 9 is not a valid side, so the check below also proves that the call
            // wrote its result.
            u8 side = 9;
            EXPECT_TRUE(GetNeuronMapSide(block, i, &side)) << i;
            EXPECT_EQ(side, kinds[c] == kMapKindRelayOff ? 0 : 1) << i;
            u8 relaySide = 9;
            EXPECT_EQ(IsMappedThalamicRelayNeuron(block, i, &relaySide), c < 4 || c >= 6) << i;  // not the reticular
            // Pool cells carry group 0 although they sit in the thalamus, so the group alone does
            // not tell where such a neuron lies.
            EXPECT_EQ(BrainGeometry.NeuronGroup[i], 0);
        }
    // The placement already fills these counts. Building the lists afterwards must arrive at the
    // same numbers.
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(block->lgnRelayCounts[k], 2u) << k;

    BuildLgnRelayLists(block, 2);
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(block->lgnRelayCounts[k], 2u) << k;
    EXPECT_EQ(LgnOnRelayCount(block), 4u);
    // All ON: left (0,0), left (1,0), right (0,0), right (1,0) - keys 0, 1, 2, 3.
    const i32 allOn[4] = {i32(first), i32(first + 8), i32(first + 2), i32(first + 10)};
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(block->lgnOnRelays[k], allOn[k]) << k;
    const i32 allOff[4] = {i32(first + 1), i32(first + 9), i32(first + 3), i32(first + 11)};
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(block->lgnOffRelays[k], allOff[k]) << k;
    EXPECT_EQ(block->lgnSideRelays[RelaysLeftOn][1], i32(first + 8));
    EXPECT_EQ(block->lgnSideRelays[RelaysRightOff][0], i32(first + 3));

    // Without the visual pathway every visual query says no; the layer name still answers.
    block->RetinalInput = 0;
    u8 side;
    EXPECT_FALSE(GetNeuronMapSide(block, first, &side));
    EXPECT_FALSE(IsMappedThalamicRelayNeuron(block, first, &side));
    f32 u, v;
    EXPECT_FALSE(GetNeuronMapUv(block, first, &side, &u, &v));
    const wchar_t* name = nullptr;
    GetNeuronLayerName(block, &Record(first), &name);
    EXPECT_STREQ(name, L"Thalamus");
    // Slots count from 0 and layers from 1, so slot 2 is the one that reads as layer 3.
    ASSERT_EQ(TypeOf(0)->homeSlot, 2);  // the first group with neurons: layer 3
    GetNeuronLayerName(block, &Record(0), &name);
    EXPECT_STREQ(name, L"Cortex Layer 3");
}

TEST_F(LgnTest, TheMeasuresAskThePathwayThroughTheNetworkViewTheBuildFills) {
    Build(100, 2, 1);
    SNetworkView view;
    FillNetworkView(&view);
    ASSERT_NE(view.isV1SensoryNeuron, nullptr);
    ASSERT_NE(view.getNeuronMapUv, nullptr);
    ASSERT_NE(view.getV1VisualFieldPos, nullptr);
    ASSERT_NE(view.isMappedThalamicRelayNeuron, nullptr);
    ASSERT_NE(view.getMapCell, nullptr);
    // Pixel (1, 0): its right OFF relay cell, its reticular cell and a cell of the general pool.
    const u32 relay = 100 + 8 + 3, reticular = 100 + 8 + 4;
    u16 a = 0, b = 9;
    EXPECT_TRUE(view.getMapCell(block, relay, &a, &b));
    EXPECT_EQ(a, 1 + 2);  // right cells sit beyond the left half of the map
    EXPECT_EQ(b, 0);
    EXPECT_TRUE(view.isMappedThalamicRelayNeuron(block, relay));
    EXPECT_FALSE(view.isMappedThalamicRelayNeuron(block, reticular));
    EXPECT_FALSE(view.isMappedThalamicRelayNeuron(block, 0));
    EXPECT_FALSE(view.getMapCell(block, 0, &a, &b));
    // The visual-field position is the one the printouts and dumps print for a V1 cell.
    f32 u1 = -1, v1 = -1, u2 = -2, v2 = -2;
    GetV1VisualFieldPos(block, &Record(0), &u1, &v1);
    view.getV1VisualFieldPos(block, 0, &Record(0), &u2, &v2);
    EXPECT_EQ(u1, u2);
    EXPECT_EQ(v1, v2);
}

TEST_F(LgnTest, RelayListsSurviveTheSortSortedByPixel) {
    Build(300, 4, 3);
    SortNeurons(block);
    // The lists hold neuron indices, which the sort changes, so they have to be built after it.
    // The second argument is the width of the map.
    BuildLgnRelayLists(block, 4);
    for (u32 k = 0; k < 4; ++k) EXPECT_EQ(block->lgnRelayCounts[k], 12u) << k;
    for (const auto& [list, count] : {std::pair{block->lgnOnRelays, LgnOnRelayCount(block)},
                                      std::pair{block->lgnOffRelays, LgnOffRelayCount(block)}}) {
        ASSERT_EQ(count, 24u);
        for (u32 k = 1; k < count; ++k) {
            const SNeuronPlacement &a = BrainGeometry.Placement[list[k - 1]], &b = BrainGeometry.Placement[list[k]];
            // A row of the combined map is 2 * 4 = 8 wide, left and right halves side by side. The
            // strict comparison also rules out two cells of one kind on the same pixel.
            EXPECT_LT(a.MapY * 8u + a.MapX, b.MapY * 8u + b.MapX) << k;
        }
    }
    for (u32 l = 0; l < 4; ++l)
        for (u32 k = 0; k < 12; ++k) {
            const u32 i = u32(block->lgnSideRelays[l][k]);
            // The four side lists run left ON, left OFF, right ON, right OFF, so l / 2 is the
            // hemisphere and l % 2 tells OFF from ON.
            EXPECT_EQ(NeuronHemisphere(block, i), l / 2) << l;
            EXPECT_EQ(BrainGeometry.Placement[i].MapKind, l % 2 ? kMapKindRelayOff : kMapKindRelayOn) << l;
        }
}

TEST_F(LgnTest, MapAndPoolThatDisagreeStopTheBuild) {
    world->Network(100 + 40, 40);  // a 3 x 2 map needs 6 x 6 + 2 x 4 = 44
    block->RetinalInput = 1;
    EXPECT_THROW(PlaceNeuronSomata(block, &random, 3, 2), FatalExit);
    EXPECT_TRUE(Logged("the pool holds 40 neurons, an LGN map of 3 x 2 pixels needs 44")) << log;
}

TEST_F(PlacementTest, V1QueriesAndTheVisualFieldPosition) {
    world->Network(4);
    block->RetinalInput = 1;
    // Triangle indices run through the left hemisphere and then the right, while the V1 codes are
    // stored per hemisphere. The right index is therefore reduced by the left count before the
    // lookup, and the code is compared in its low 16 bits.
    const CBrainModel& m = theBrainModel;
    // A left and a right V1 triangle with their map.
    u32 left = 0, right = m.triangleCount[0];
    while (u16(m.triangleV1Codes[0][left]) != kV1Code) ++left;
    while (u16(m.triangleV1Codes[1][right - m.triangleCount[0]]) != kV1Code) ++right;
    u8 stellate = 0, l23 = 0;
    for (u8 k = 0; k < world->project.neuronTypes.size(); ++k) {
        if (world->project.neuronTypes[k]->name == "L4SpinyStellate") stellate = k;
        if (world->project.neuronTypes[k]->name == "L23Pyramidal") l23 = k;
    }
    // Neuron 2 differs from neuron 0 just in its type, which separates the test for the area from
    // the test for the layer. Triangle 0 may or may not belong to V1, so the check on neuron 3
    // asks the model.
    const u32 triangles[4] = {left, right, left, 0};
    const u8 types[4] = {stellate, stellate, l23, stellate};
    for (u32 i = 0; i < 4; ++i) {
        Record(i).typeIndex = types[i];
        BrainGeometry.NeuronTriangle[i] = triangles[i];
        // Three different weights make a mix-up of the corners visible in the interpolated
        // position.
        BrainGeometry.Placement[i].BaryU = 0.2f;
        BrainGeometry.Placement[i].BaryV = 0.3f;
        BrainGeometry.Placement[i].BaryW = 0.5f;
    }
    EXPECT_TRUE(IsOnV1Triangle(block, 0));
    EXPECT_TRUE(IsV1SensoryNeuron(block, 0));   // layer 4 spiny stellate on V1
    EXPECT_TRUE(IsV1SensoryNeuron(block, 1));
    EXPECT_TRUE(IsOnV1Triangle(block, 2));
    EXPECT_FALSE(IsV1SensoryNeuron(block, 2));  // layer 3 (slot 2)
    EXPECT_EQ(IsOnV1Triangle(block, 3), u16(m.triangleV1Codes[0][0]) == kV1Code);
    // The visual field: half the interpolated map u, mirrored on the right.
    for (u32 i = 0; i < 2; ++i) {
        SMapUv map[3];
        m.GetTriangleMapUv(map, triangles[i], i == 1);
        // Each hemisphere covers half of the visual field. An interpolated u of 0.6 becomes 0.3 on
        // the left and 1 - 0.3 = 0.7 on the right, while v is used as it is.
        const f32 U = 0.5f * (map[0].u * 0.2f + map[1].u * 0.3f + map[2].u * 0.5f);
        const f32 V = map[0].v * 0.2f + map[1].v * 0.3f + map[2].v * 0.5f;
        f32 u = -1, v = -1;
        ASSERT_TRUE(GetNeuronVisualFieldPos(block, i, &u, &v));
        EXPECT_FLOAT_EQ(u, i == 1 ? 1.0f - U : U);
        EXPECT_FLOAT_EQ(v, V);
    }
    // The neurons are still on V1 triangles, so the refusals below come from the switch alone.
    block->RetinalInput = 0;
    f32 u, v;
    EXPECT_FALSE(IsOnV1Triangle(block, 0));
    EXPECT_FALSE(IsV1SensoryNeuron(block, 0));
    EXPECT_FALSE(GetNeuronVisualFieldPos(block, 0, &u, &v));
}

}  // namespace

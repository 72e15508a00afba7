// The compartment tree shaper, the pyramidal and spiny stellate cell builders, and the synapse
// geometry routines.
#include "WorldTest.h"
#include "NeuroProject/TypeTables.h"
#include "circuit/CircuitBuilder.h"
#include "circuit/CompartmentTreeShaper.h"
#include "circuit/Model_PyramidalCell.h"
#include "circuit/geoUtils.h"
#include "runtime/cachedMalloc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// ---- Compartment tree growth ---------------------------------------------------------------

/// A neuron record with `n` zeroed compartments of its own.
struct STreeNeuron {
    // The record borrows the vector's storage, so it is good only while this object lives; a copy
    // of the struct would still point into the original's vector. The count is narrowed to u8, so
    // n may be at most 255.
    explicit STreeNeuron(u32 n) : compartments(n) {
        record.compartments = compartments.data();
        record.compartmentCount = u8(n);
    }
    SNeuronRecord record = {};
    std::vector<SCompartment> compartments;
    const SCompartment& operator[](u32 i) const { return compartments[i]; }
};

// Builds the eight seed words from one number in steps of 11: Generator(3) seeds with 3, 14, 25
// and so on up to 80. A fixed start gives the same stream on each run, so a failing tree can be
// reproduced.
SMwcRandom4 Generator(u32 start) {
    SMwcRandom4 r;
    const u32 init[8] = {start, start + 11, start + 22, start + 33, start + 44, start + 55, start + 66, start + 77};
    r.SeedFrom(init);
    return r;
}

// With a branching probability of 0 each compartment gets one child, the next index, until the
// last. A child link of 0 can mean "no child" because compartment 0 is the root and so is no one's
// child; the root's missing parent needs another mark, 255, since 0 is a real parent.
TEST(CompartmentTreeShaper, ChainWithoutBranching) {
    STreeNeuron n(5);
    SMwcRandom4 r = Generator(3);
    CompartmentTreeShaper shaper(&n.record, &r, 0.0f, 0);
    EXPECT_EQ(shaper.Placed(), 5u);
    EXPECT_EQ(ParentOf(n[0]), 255);
    for (u32 i = 0; i < 4; ++i) {
        EXPECT_EQ(FirstChild(n[i]), i + 1) << i;
        EXPECT_EQ(SecondChild(n[i]), 0) << i;
        EXPECT_EQ(ParentOf(n[i + 1]), i) << i;
    }
    EXPECT_EQ(FirstChild(n[4]), 0);
}

// A probability of 1 gives a compartment two children for as long as compartments remain, and
// seven fill exactly three levels.
TEST(CompartmentTreeShaper, FullTreeOfSeven) {
    STreeNeuron n(7);
    SMwcRandom4 r = Generator(5);
    CompartmentTreeShaper shaper(&n.record, &r, 1.0f, 0);
    // Level by level, each level taken last in first out: 0:{1,2}, 2:{3,4}, 1:{5,6}.
    const u8 children[7][2] = {{1, 2}, {5, 6}, {3, 4}, {0, 0}, {0, 0}, {0, 0}, {0, 0}};
    for (u32 i = 0; i < 7; ++i) {
        EXPECT_EQ(FirstChild(n[i]), children[i][0]) << i;
        EXPECT_EQ(SecondChild(n[i]), children[i][1]) << i;
    }
    // The same tree read upward, to show that both directions of the links agree: 2 has the
    // children 3 and 4, so entries 3 and 4 both hold 2.
    const u8 parents[7] = {255, 0, 0, 2, 2, 1, 1};
    for (u32 i = 0; i < 7; ++i) EXPECT_EQ(ParentOf(n[i]), parents[i]) << i;
}

// One or two compartments leave nothing to decide: the second can only be the first child of the
// root. The probability of 0.5 makes the outcome a real choice if the shaper did consult the
// generator.
TEST(CompartmentTreeShaper, OneAndTwoCompartmentsDrawNothing) {
    for (u32 count : {1u, 2u}) {
        STreeNeuron n(count);
        SMwcRandom4 r = Generator(9);
        // The copy must be taken before the shaper is constructed, because the constructor itself
        // grows the tree and advances the generator through the pointer. Comparing the whole state
        // shows that no number was drawn.
        const SMwcRandom4 before = r;
        CompartmentTreeShaper shaper(&n.record, &r, 0.5f, 0);
        EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << count;
        EXPECT_EQ(ParentOf(n[0]), 255);
        EXPECT_EQ(SecondChild(n[0]), 0);
        EXPECT_EQ(FirstChild(n[0]), count == 2 ? 1 : 0);
    }
}

TEST(CompartmentTreeShaper, EveryRandomTreeIsValid) {
    // Thousands of trees of every size and branching probability, with the builder's own stack.
    SMwcRandom4 r = Generator(17);
    std::mt19937 pick(23);
    // One stack serves all the trees, so this also checks that nothing left over from one tree
    // disturbs the next, whatever their sizes.
    CompartmentStack* stack = CompartmentStack::Create(0);
    ASSERT_NE(stack, nullptr);
    u32 branched = 0;
    for (u32 k = 0; k < 4000; ++k) {
        // Sizes run from 1 to 255, so the highest index is 254 and 255 stays free to mark the
        // root's missing parent.
        const u32 count = 1 + pick() % 255;
        const f32 p = f32(pick() % 101) / 100.0f;
        STreeNeuron n(count);
        CompartmentTreeShaper shaper(&n.record, &r, p, 0, stack);
        ASSERT_EQ(shaper.Placed(), count);
        const char* why = "";
        // The assertion stops at the first bad tree and prints its size and probability along with
        // the reason, since later trees would add little.
        ASSERT_TRUE(IsValidCompartmentTree(n.compartments.data(), count, &why)) << why << " n=" << count << " p=" << p;
        for (u32 i = 0; i < count; ++i) {
            // A child must have a higher index than its parent, so a single pass in index order
            // meets each parent before its children.
            ASSERT_TRUE(FirstChild(n[i]) == 0 || FirstChild(n[i]) > i);
            ASSERT_TRUE(SecondChild(n[i]) == 0 || SecondChild(n[i]) > i);
            branched += SecondChild(n[i]) != 0;
        }
    }
    CompartmentStack::Destroy(stack);
    // Chains alone would pass all the checks above. Counting second children proves that the run
    // really exercised branching.
    EXPECT_GT(branched, 10000u);
    // The check itself catches broken trees.
    STreeNeuron bad(3);
    // The links are first child, second child, parent. These three make the chain 0, 1, 2, with
    // one wrong entry in compartment 2.
    bad.compartments[0].links = MakeCompartmentLinks(1, 0, 255);
    bad.compartments[1].links = MakeCompartmentLinks(2, 0, 0);
    bad.compartments[2].links = MakeCompartmentLinks(0, 0, 0);  // names 0, but 1 names it
    EXPECT_FALSE(IsValidCompartmentTree(bad.compartments.data(), 3));
    // Correcting that one parent makes the tree valid, which shows that the rejection above came
    // from that link and not from something else in the set-up.
    bad.compartments[2].links = MakeCompartmentLinks(0, 0, 1);
    EXPECT_TRUE(IsValidCompartmentTree(bad.compartments.data(), 3));
    // Compartment 2 as the parent of the root closes the chain into a ring, so there is no root
    // marked 255 any more.
    bad.compartments[0].links = MakeCompartmentLinks(1, 0, 2);
    EXPECT_FALSE(IsValidCompartmentTree(bad.compartments.data(), 3));
}

// ---- The cell builders ---------------------------------------------------------------------

class BuilderTest : public CWorldTest {
protected:
    void SetUp() override {
        CWorldTest::SetUp();
        // A fatal assertion in the base SetUp returns from that function alone, so without this
        // test the code below would run on a world that was not set up.
        if (HasFatalFailure()) return;
        random = Generator(31);
        Place(600);
        MakeProvisionalSomata();
        // Entry i belongs to neuron i and holds its soma position before any build; the tests
        // compare the built cells with it. The pointer goes stale if somata is ever resized.
        provisional = somata.data();
        block->cachedMalloc = CachedMallocInit(&block->claimedMemory, 1, 16, 1 << 20);
    }
    void TearDown() override {
        // The block can be missing when SetUp stopped early. The allocator is shut down before the
        // base class takes the world apart, and the pointer is cleared so that nothing later sees
        // a released one.
        if (block) {
            CachedMallocShutdown(block->cachedMalloc);
            block->cachedMalloc = nullptr;
        }
        CWorldTest::TearDown();
    }
    /// The first neuron of the type called `name`.
    u32 NeuronOf(const char* name) {
        // The bound must match the number placed in SetUp.
        for (u32 i = 0; i < 600; ++i)
            if (world->project.neuronTypes[world->pool[i].typeIndex]->name == name) return i;
        // ADD_FAILURE marks the test as failed without ending it, so the caller still needs a
        // usable index and gets 0.
        ADD_FAILURE() << "no neuron of type " << name;
        return 0;
    }
    const SCompartment* provisional = nullptr;
};

TEST_F(BuilderTest, PyramidalChainSplitsStepsAndRunsAlongTheNormal) {
    CPyramidalCellBuilder builder(0);
    EXPECT_EQ(builder.Attach(block), 1u);
    const u32 i = NeuronOf("L23Pyramidal");  // layer 3 (slot 2), reaching up to layer 1 (slot 0)
    SNeuronRecord& r = world->pool[i];
    // Taken by value before the build, so the expected positions do not depend on what the builder
    // does with the provisional compartment.
    const f32 soma[3] = {provisional[i].position[0], provisional[i].position[1], provisional[i].position[2]};
    EXPECT_EQ(builder.BeginNeuron(&r), 1u);
    const u16 counts[7] = {0, 0, 100, 0, 0, 0, 0};
    builder.SetSynapseCounts(counts);
    builder.Build(0, 0);
    ASSERT_EQ(r.compartmentCount, 3);
    // After the build the record must refer to compartments of its own and no longer to the shared
    // provisional array.
    ASSERT_NE(r.compartments, provisional + i);
    // A compartment takes up to 40 synapses and the last one takes the rest: 100 becomes 40, 40
    // and 20. The plan is stored as the excitatory count, while synapseCount stays 0.
    const u16 planned[3] = {40, 40, 20};
    for (u32 k = 0; k < 3; ++k) {
        const SCompartment& c = r.compartments[k];
        EXPECT_EQ(c.excitatorySynapseCount, planned[k]) << k;
        EXPECT_EQ(c.synapseCount, 0) << k;
        EXPECT_EQ(c.layer, 2) << k;
        EXPECT_EQ(ParentOf(c), k == 0 ? 255 : k - 1) << k;
        EXPECT_EQ(FirstChild(c), k == 2 ? 0 : k + 1) << k;
        EXPECT_EQ(SecondChild(c), 0) << k;
    }
    EXPECT_TRUE(IsValidCompartmentTree(r.compartments, 3));
    // Compartment k lies k + 1 equal steps from the soma along the surface normal.
    const SNeuronPlacement& p = BrainGeometry.Placement[i];
    const f32 n[3] = {p.Normal.x, p.Normal.y, p.Normal.z};
    const f32* top = r.compartments[2].position;
    f32 v[3];
    // The top compartment is three steps from the soma, so a third of its offset is one step. The
    // loop below then holds the lower two to the same spacing.
    for (int a = 0; a < 3; ++a) v[a] = (top[a] - soma[a]) / 3.0f;
    for (u32 k = 0; k < 3; ++k)
        for (int a = 0; a < 3; ++a) EXPECT_NEAR(r.compartments[k].position[a], soma[a] + f32(k + 1) * v[a], 1e-5f) << k;
    // The cross product of parallel vectors is zero. Its squared length is tested, so the
    // direction may be up or down the normal here; the depth check below settles which.
    const f32 cross[3] = {v[1] * n[2] - v[2] * n[1], v[2] * n[0] - v[0] * n[2], v[0] * n[1] - v[1] * n[0]};
    EXPECT_NEAR(cross[0] * cross[0] + cross[1] * cross[1] + cross[2] * cross[2], 0.0f, 1e-10f);
    // The apical top lies in layer 1: between the top of the cortex and the bottom of layer 1.
    const CBrainModel& m = theBrainModel;
    const u32 t = BrainGeometry.NeuronTriangle[i];
    const f32 thickness = CorticalThicknessAt(m, t, p.BaryU, p.BaryV, p.BaryW);
    const SLayerThicknessMap* map = RegionLayerMap(m, m.GetTriangleRegionCode(t));
    // Dividing by the squared length of the normal gives the multiple of n that was travelled, so
    // the result does not rely on n being exactly of unit length. If the whole offset is L times
    // n, its dot product with n is L times nn.
    const f32 nn = n[0] * n[0] + n[1] * n[1] + n[2] * n[2];
    const f32 along = (3.0f * (v[0] * n[0] + v[1] * n[1] + v[2] * n[2])) / nn;  // the length L
    const f32 depthOfTop = p.Depth - 1e-4f - along;                           // (1 - d) T
    // One minus depth over thickness is 1 at the top of the cortex and falls going down. The lower
    // limit adds two thirds of heights[0] to layerBounds[0][1], less a small slack, so it is
    // stricter than the layer bound by itself.
    EXPECT_GE(1.0f - depthOfTop / thickness, map->layerBounds[0][1] + (2.0f / 3.0f - 1e-3f) * map->heights[0] - 1e-3f);
    EXPECT_LE(1.0f - depthOfTop / thickness, 1.0f + 1e-4f);
    // The builder initialised the membrane state.
    EXPECT_NE(r.compartments[1].v, 0.0f);
}

TEST_F(BuilderTest, PyramidalPlansByStepAndKeepsALoneSomaInPlace) {
    CPyramidalCellBuilder builder(0);
    builder.Attach(block);
    const u32 i = NeuronOf("L23Pyramidal");
    SNeuronRecord& r = world->pool[i];
    // Only a higher layer has synapses: compartment 0 is made by that step and lies in its slot.
    builder.BeginNeuron(&r);
    // The steps for slots 2 and 1 get no synapses and so make no compartments. The 30 in slot 0
    // fit in one compartment, which therefore becomes number 0 although the cell's home is lower.
    const u16 high[7] = {30, 0, 0, 0, 0, 0, 0};
    builder.SetSynapseCounts(high);
    builder.Build(0, 0);
    ASSERT_EQ(r.compartmentCount, 1);
    EXPECT_EQ(r.compartments[0].layer, 0);
    EXPECT_EQ(r.compartments[0].excitatorySynapseCount, 30);
    // No synapses at all: the soma alone, not moved.
    const u32 j = [&] {
        for (u32 k = i + 1; k < 600; ++k)
            if (world->pool[k].typeIndex == r.typeIndex) return k;
        return i;
    }();
    // The search returns i itself when no second neuron of the type exists, so this stops the test
    // before it would reuse the cell already built.
    ASSERT_NE(j, i);
    const f32 before[3] = {provisional[j].position[0], provisional[j].position[1], provisional[j].position[2]};
    builder.BeginNeuron(&world->pool[j]);
    const u16 none[7] = {};
    builder.SetSynapseCounts(none);
    builder.Build(0, 0);
    ASSERT_EQ(world->pool[j].compartmentCount, 1);
    // A bytewise comparison, without tolerance: the position has to be carried over untouched, not
    // computed again with a rounding error.
    EXPECT_EQ(memcmp(world->pool[j].compartments[0].position, before, sizeof before), 0);
    EXPECT_EQ(world->pool[j].compartments[0].excitatorySynapseCount, 0);
    // Without counts the type's segments plan: slots 2, 1, 0 from home upward.
    const SNeuron* type = world->project.neuronTypes[r.typeIndex];
    u16 count = 0;
    // A fresh builder that is given no counts, so the plan has to come from the type instead of
    // from an earlier call.
    CPyramidalCellBuilder planner(0);
    planner.Attach(block);
    planner.BeginNeuron(&r);
    planner.PlanCompartments(&count);
    ASSERT_EQ(planner.stepCount, 3);
    u32 expected = 0;
    for (u32 s = 0; s < 3; ++s) {
        const u32 slot = 2 - s;
        const u32 synapses = type->segments[type->segmentBySlot[slot]].synapseCount;
        EXPECT_EQ(planner.stepSynapses[s], synapses) << s;
        // Adding 39 before dividing by 40 rounds up: 0 synapses need 0 compartments, 40 need 1 and
        // 41 need 2. Each step rounds by itself, so the total can exceed what the pooled synapses
        // would need.
        EXPECT_EQ(planner.stepCompartments[s], (synapses + 39) / 40) << s;
        expected += (synapses + 39) / 40;
    }
    EXPECT_EQ(count, expected);
    // A single compartment when the project asks for it (read when the builder is attached).
    block->ForceSingleCompartmentNeurons = 1;
    planner.Attach(block);
    planner.BeginNeuron(&r);
    planner.PlanCompartments(&count);
    EXPECT_EQ(count, 1);
}

// Both builders must stop in the planning stage, before anything is built, and the message must
// name the type and the number it needs. The two totals differ in kind: the pyramidal plan limits
// each step, while the stellate one reports the full 60000 / 40.
TEST_F(BuilderTest, TooManyCompartmentsAreRefusedByName) {
    const u16 huge[7] = {0, 60000, 60000, 0, 0, 0, 0};  // 254 per step, 508 in all
    CPyramidalCellBuilder pyramidal(0);
    pyramidal.Attach(block);
    pyramidal.BeginNeuron(&world->pool[NeuronOf("L23Pyramidal")]);
    pyramidal.SetSynapseCounts(huge);
    u16 count = 0;
    EXPECT_THROW(pyramidal.PlanCompartments(&count), FatalExit);
    EXPECT_TRUE(Logged("Neuron type L23Pyramidal needs 508 compartments")) << log;
    // Emptied so that the second check cannot be met by text from the first failure.
    log.clear();
    CSpinyStellateCellBuilder stellate(0);
    stellate.Attach(block);
    stellate.BeginNeuron(&world->pool[NeuronOf("L4SpinyStellate")]);
    const u16 many[7] = {0, 0, 0, 60000, 0, 0, 0};  // 1500 compartments of 40
    stellate.SetSynapseCounts(many);
    EXPECT_THROW(stellate.PlanCompartments(&count), FatalExit);
    EXPECT_TRUE(Logged("Neuron type L4SpinyStellate needs 1500 compartments")) << log;
}

// The two types tested have their home in different slots, so the same counts must come out in a
// different order, with the tree still valid and inside the spread of the home slot.
TEST_F(BuilderTest, StellateTreeStaysWithinItsSpread) {
    CSpinyStellateCellBuilder builder(0);
    builder.Attach(block);
    u32 built = 0;
    for (u32 i = 0; i < 600 && built < 40; ++i) {
        SNeuronRecord& r = world->pool[i];
        const SNeuron* type = world->project.neuronTypes[r.typeIndex];
        if (type->name != "L4SpinyStellate" && type->name != "L23Basket") continue;
        ++built;
        const f32 soma[3] = {provisional[i].position[0], provisional[i].position[1], provisional[i].position[2]};
        builder.BeginNeuron(&r);
        const u16 counts[7] = {0, 0, 100, 300, 0, 0, 0};
        builder.SetSynapseCounts(counts);
        builder.Build(0, 0);
        // Each slot's synapses in compartments of 40 of their own, the home slot's first: 100 in
        // 3 and 300 in 8.
        ASSERT_EQ(r.compartmentCount, 11);
        ASSERT_TRUE(IsValidCompartmentTree(r.compartments, 11));
        const f32 spread = type->dendSpreadBySlot[type->homeSlot];
        // The home slot's share comes first: a type at home in slot 3 starts with the 8
        // compartments for its 300 synapses, one at home in slot 2 with the 3 for its 100.
        const u32 homeCompartments = counts[type->homeSlot] == 300 ? 8 : 3;
        u32 planned = 0, plannedBySlot[7] = {};
        for (u32 k = 0; k < 11; ++k) {
            const SCompartment& c = r.compartments[k];
            EXPECT_EQ(c.kind, k == 0 ? CompartmentKindSoma : CompartmentKindDendrite) << k;
            // The comparison works both ways: the leading compartments must lie in the home layer
            // and none of the later ones may.
            EXPECT_EQ(c.layer == type->homeSlot, k < homeCompartments) << k;
            ASSERT_TRUE(c.layer == 2 || c.layer == 3) << k;
            plannedBySlot[c.layer] += c.excitatorySynapseCount;
            planned += c.excitatorySynapseCount;
            const f32 d[3] = {c.position[0] - soma[0], c.position[1] - soma[1], c.position[2] - soma[2]};
            // The distance is measured straight from the soma, not along the branches. The slack
            // is relative, to allow for rounding at the very edge of the spread.
            EXPECT_LE(std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]), spread * (1 + 1e-5f)) << i << " " << k;
        }
        EXPECT_EQ(planned, 400u);
        EXPECT_EQ(plannedBySlot[2], 100u);
        EXPECT_EQ(plannedBySlot[3], 300u);
        EXPECT_EQ(memcmp(r.compartments[0].position, soma, sizeof soma), 0);
    }
    // Without this the test would pass even if the loop had found no cell of either type.
    EXPECT_EQ(built, 40u);
}

TEST_F(BuilderTest, TangentialDendritesRunAlongTheSurface) {
    CSpinyStellateCellBuilder builder(0);
    builder.Attach(block);
    const u32 i = NeuronOf("TCRelay");
    SNeuronRecord& r = world->pool[i];
    builder.BeginNeuron(&r);
    // The options are set between BeginNeuron and Build, and the return value of 1 shows that they
    // were accepted.
    const u8 options[2] = {1, 0};
    EXPECT_EQ(builder.SetOptions(options, 2), 1u);
    const u16 counts[7] = {0, 0, 0, 0, 0, 0, 240};
    builder.SetSynapseCounts(counts);
    builder.Build(0, 0);
    ASSERT_EQ(r.compartmentCount, 6);
    const SVertex4& n = BrainGeometry.Placement[i].Normal;
    // Starts at 1 because the root's parent is 255, which is not an index into the compartments.
    for (u32 k = 1; k < 6; ++k) {
        const f32* a = r.compartments[ParentOf(r.compartments[k])].position;
        const f32* b = r.compartments[k].position;
        // The step from parent to child has no component along the normal, so it lies in the plane
        // tangent to the surface at this cell.
        EXPECT_NEAR((b[0] - a[0]) * n.x + (b[1] - a[1]) * n.y + (b[2] - a[2]) * n.z, 0.0f, 1e-5f) << k;
    }
}

TEST_F(BuilderTest, StellatePlans) {
    CSpinyStellateCellBuilder builder(0);
    builder.Attach(block);
    SNeuronRecord& r = world->pool[NeuronOf("L4SpinyStellate")];
    // Each slot is rounded up alone: 50 and 100 synapses need 2 and 3 compartments, 5 in all,
    // where 150 pooled would need 4. Counts set to zero still leave one compartment, whereas
    // counts that were not set fall back on the type. When a single compartment is forced, the
    // synapses are cut to what it holds, so 500 become 40.
    struct Case {
        const char* what;
        bool setCounts;
        u16 counts[7];
        u8 single;
        u32 compartments, synapses;
    } cases[] = {
        {"100 with 40 each", true, {0, 0, 0, 100, 0, 0, 0}, 0, 3, 100},
        {"two slots, each in compartments of its own", true, {0, 0, 50, 100, 0, 0, 0}, 0, 5, 150},
        {"counts set to nothing", true, {}, 0, 1, 0},
        {"one compartment asked for", true, {0, 0, 0, 500, 0, 0, 0}, 1, 1, 40},
        {"the type's own synapses", false, {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        block->ForceSingleCompartmentNeurons = c.single;
        // Attaching again for each case is what makes the builder pick up the changed flag. The
        // final case also shows that counts from earlier cases are not carried over.
        builder.Attach(block);
        builder.BeginNeuron(&r);
        if (c.setCounts) builder.SetSynapseCounts(c.counts);
        u16 count = 0;
        builder.PlanCompartments(&count);
        const u32 typeTotal = world->project.neuronTypes[r.typeIndex]->synapseSlots;
        const u32 wantSynapses = c.setCounts ? c.synapses : typeTotal;
        // A type without synapses still needs its soma, hence the minimum of one.
        const u32 wantCompartments = c.setCounts ? c.compartments : std::max<u32>(1, (typeTotal + 39) / 40);
        EXPECT_EQ(builder.planSynapses, wantSynapses) << c.what;
        EXPECT_EQ(count, wantCompartments) << c.what;
        EXPECT_EQ(builder.planCompartments, wantCompartments) << c.what;
    }
}

// ---- Synapse geometry ----------------------------------------------------------------------

/// The squared distance of two segments by sampling both finely (the oracle).
f32 SampledDistanceSq(const f32 a0[3], const f32 a1[3], const f32 b0[3], const f32 b1[3]) {
    f32 best = 1e30f;
    constexpr int kSteps = 400;
    for (int i = 0; i <= kSteps; ++i) {
        const f32 s = f32(i) / kSteps;
        f32 p[3];
        for (int a = 0; a < 3; ++a) p[a] = a0[a] + s * (a1[a] - a0[a]);
        // For a point the nearest point of the other segment is found exactly by projection.
        f32 d[3], w[3];
        for (int a = 0; a < 3; ++a) d[a] = b1[a] - b0[a], w[a] = p[a] - b0[a];
        const f32 dd = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
        // A second segment of zero length has no direction; t = 0 then uses its one point and
        // avoids dividing by zero.
        f32 t = dd > 0 ? (w[0] * d[0] + w[1] * d[1] + w[2] * d[2]) / dd : 0;
        // The projection may fall beyond an end of the segment, where the nearest point is the end
        // itself.
        t = std::clamp(t, 0.0f, 1.0f);
        f32 g = 0;
        for (int a = 0; a < 3; ++a) g += (p[a] - b0[a] - t * d[a]) * (p[a] - b0[a] - t * d[a]);
        best = std::min(best, g);
    }
    return best;
}

TEST(SegmentDistanceSq, AgainstSampling) {
    // The zero-length and parallel cases are those where a closed formula would divide by zero.
    // The results are squared: for the parallel pair set apart, the ends (1,0,0) and (2,1,0) give
    // 1 + 1 = 2.
    struct Case {
        f32 a0[3], a1[3], b0[3], b1[3];
    } cases[] = {
        {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}},          // parallel
        {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {3, 1, 0}},          // parallel, apart
        {{0, 0, 0}, {1, 0, 0}, {0.5f, -1, 1}, {0.5f, 1, 1}},   // crossing above
        {{0, 0, 0}, {0, 0, 0}, {1, 1, 1}, {1, 1, 1}},          // two points
        {{0, 0, 0}, {0, 0, 0}, {-1, 2, 0}, {3, 2, 0}},         // a point and a segment
        {{-1, 2, 0}, {3, 2, 0}, {0.5f, 0.5f, 0}, {0.5f, 0.5f, 0}},  // a segment and a point
        {{0, 0, 0}, {1, 1, 1}, {1, 0, 0}, {0, 1, 1}},          // skew, touching in the middle
    };
    for (const Case& c : cases) EXPECT_NEAR(SegmentDistanceSq(c.a0, c.a1, c.b0, c.b1), SampledDistanceSq(c.a0, c.a1, c.b0, c.b1), 1e-4f);
    std::mt19937 rng(7);
    std::uniform_real_distribution<f32> u(-2.0f, 2.0f);
    for (int k = 0; k < 2000; ++k) {
        f32 p[4][3];
        for (auto& q : p)
            for (f32& x : q) x = u(rng);
        const f32 got = SegmentDistanceSq(p[0], p[1], p[2], p[3]);
        const f32 want = SampledDistanceSq(p[0], p[1], p[2], p[3]);
        ASSERT_GE(got, -1e-6f) << k;
        ASSERT_LE(got, want + 1e-4f) << k;          // never farther than any sampled pair
        // Looser than the upper bound, because here the sampling error of the reference counts
        // too; part of the tolerance grows with the distance.
        ASSERT_NEAR(got, want, 2e-3f + 0.01f * want) << k;
    }
}

// The routine sorts the distances in place and moves the indices along with them. Sizes from empty
// to 100000 are each run with nearly distinct distances and again with just seven values, which
// forces many ties.
TEST(SortByDistance, AgainstStdSort) {
    std::mt19937 rng(11);
    for (u32 count : {0u, 1u, 2u, 3u, 8u, 9u, 10u, 17u, 100u, 1000u, 100000u}) {
        for (int duplicates = 0; duplicates < 2; ++duplicates) {
            std::vector<u32> idx(count);
            std::vector<f32> dist(count);
            for (u32 i = 0; i < count; ++i) {
                idx[i] = i;
                dist[i] = duplicates ? f32(rng() % 7) : f32(rng() % 1000000) / 1000.0f;
            }
            std::vector<std::pair<f32, u32>> want;
            // The pairs are recorded before the call, since sorting overwrites both arrays.
            for (u32 i = 0; i < count; ++i) want.push_back({dist[i], idx[i]});
            SortByDistance(idx.data(), dist.data(), count);
            std::vector<f32> sorted = dist;
            std::vector<f32> reference;
            for (auto& w : want) reference.push_back(w.first);
            std::sort(reference.begin(), reference.end());
            EXPECT_EQ(sorted, reference) << count;
            // Every index kept its own distance.
            std::vector<std::pair<f32, u32>> got;
            for (u32 i = 0; i < count; ++i) got.push_back({dist[i], idx[i]});
            // Both lists are put in the same full order before comparing, so equal distances may
            // leave their indices in any order: the sort need not be stable.
            std::sort(got.begin(), got.end());
            std::sort(want.begin(), want.end());
            EXPECT_EQ(got, want) << count;
        }
    }
    // Already sorted and reversed inputs.
    std::vector<u32> idx(5000);
    std::vector<f32> dist(5000);
    // Distances fall from 5000 to 1, so the smallest belongs to the last index and position i must
    // end up holding 4999 - i.
    for (u32 i = 0; i < 5000; ++i) idx[i] = i, dist[i] = f32(5000 - i);
    SortByDistance(idx.data(), dist.data(), 5000);
    for (u32 i = 0; i < 5000; ++i) ASSERT_EQ(idx[i], 4999 - i);
    // The distances are now ascending, so a second call has to leave the indices exactly as they
    // are.
    SortByDistance(idx.data(), dist.data(), 5000);
    for (u32 i = 0; i < 5000; ++i) ASSERT_EQ(idx[i], 4999 - i);
}

TEST(CompareSynapseCandidates, Order) {
    // The first value tells whether the candidate has a map distance, the third is that distance,
    // and the second is the one compared otherwise. mapNear beats mapFar on 1 against 2 despite
    // its 9 against 0.5, and mapTie beats mapNear on 8 against 9 because their map distances are
    // equal.
    const SSynapseCandidate mapNear = {1, 9.0f, 1.0f}, mapFar = {1, 0.5f, 2.0f}, plainNear = {0, 0.1f, 0.0f},
                            plainFar = {0, 3.0f, 0.0f}, mapTie = {1, 8.0f, 1.0f};
    EXPECT_EQ(CompareSynapseCandidates(&mapFar, &plainNear), -1);  // a map distance comes first
    EXPECT_EQ(CompareSynapseCandidates(&plainNear, &mapFar), 1);
    EXPECT_EQ(CompareSynapseCandidates(&mapNear, &mapFar), -1);
    EXPECT_EQ(CompareSynapseCandidates(&plainNear, &plainFar), -1);
    EXPECT_EQ(CompareSynapseCandidates(&mapTie, &mapNear), -1);  // equal map distances: the weighted one
    EXPECT_EQ(CompareSynapseCandidates(&plainFar, &plainFar), 0);
    // The form with a leading context pointer must give the same order, and the null passed here
    // shows that it does not need the context.
    EXPECT_EQ(CompareSynapseCandidates(nullptr, &mapNear, &mapFar), -1);
}

TEST_F(BuilderTest, AxonDistanceQueryChoosesTheTargetAndMeasures) {
    // Neuron j with three targets: its arbor records hand-made per slot.
    const u32 j = NeuronOf("L23Pyramidal");
    SNeuronRecord& r = world->pool[j];
    std::vector<SNeuronArborLimits> limits(600);
    memset(limits.data(), 0, sizeof(SNeuronArborLimits) * limits.size());
    // The query reads the limits through this global, which now points into a local vector; it has
    // to be cleared before the test returns.
    NeuronArborLimits = limits.data();
    r.flags |= NeuronTarget2Valid | NeuronTarget3Valid;
    const f32 targets[3][3] = {{10, 10, 10}, {12, 10, 10}, {20, 10, 10}};
    const u32 leftTriangle = theBrainModel.Surface(StructureLeftPial).firstTriangle;
    const u32 rightTriangle = theBrainModel.Surface(StructureRightPial).firstTriangle;
    for (u32 t = 0; t < 3; ++t) {
        r.axonTargets[t] = {targets[t][0], targets[t][1], targets[t][2], 0};
        BrainGeometry.AxonTargets[j].Triangle[t] = leftTriangle;
        // Entry 1 + t belongs to target t. Top and bottom lie one unit above and below the target
        // in z, so each axon segment is two units long and its ends are easy to work out by hand.
        SArborLimit& l = limits[j].Points[1 + t][2];
        const f32 top[4] = {targets[t][0], targets[t][1], targets[t][2] + 1, 0};
        const f32 bottom[4] = {targets[t][0], targets[t][1], targets[t][2] - 1, 0};
        memcpy(l.Top, top, sizeof top);
        memcpy(l.Bottom, bottom, sizeof bottom);
    }
    const SNeuron* type = world->project.neuronTypes[r.typeIndex];
    // Slot 2 must be one the axon reaches, or each query below would report no reach instead of a
    // distance.
    ASSERT_GT(type->axonSpreadBySlot[2], 0.0f);
    f32 Y;
    u8 chosen;
    struct Case {
        f32 P[3];
        u8 chosen;
        f32 Y;
    } cases[] = {
        {{10, 10, 10.5f}, 0, 0.0f},      // on target 0's segment
        {{11, 10, 10}, 0, 1.0f},         // equal to targets 0 and 1: target 0
        {{12.5f, 10, 12}, 1, 0.25f + 1}, // beyond the top of target 1's segment: |P - top|^2
        {{19, 10, 0}, 2, 1 + 81},        // below target 2's bottom
    };
    for (const Case& c : cases) {
        // The distance returned is squared. Passing the same point twice with the flag at 1
        // measures from a point; the later call with 0 uses the whole segment.
        AxonDistanceQuery(block, *ProjectOf(block), j, 0, 0, 2, c.P, c.P, 1, &Y, &chosen);
        EXPECT_EQ(chosen, c.chosen) << c.P[0];
        EXPECT_NEAR(Y, c.Y, 1e-5f) << c.P[0];
    }
    // Segment form: the distance of the segment Q-P to the axon segment.
    const f32 P[3] = {9, 10, 10}, Q[3] = {9, 12, 10};
    AxonDistanceQuery(block, *ProjectOf(block), j, 0, 0, 2, P, Q, 0, &Y, &chosen);
    EXPECT_NEAR(Y, 1.0f, 1e-5f);
    // Target 1 in the other hemisphere: 1000 farther, unless its projection may cross (the type's
    // second projection is ipsilateral, its third contralateral).
    BrainGeometry.AxonTargets[j].Triangle[1] = rightTriangle;
    // The point sits on target 1, with target 0 just 2 away. The added 1000 outweighs that, so
    // target 0 wins unless the projection is contralateral. The expectation reads the type's own
    // table and so follows it.
    const f32 nearOne[3] = {12, 10, 10};
    AxonDistanceQuery(block, *ProjectOf(block), j, 0, 0, 2, nearOne, nearOne, 1, &Y, &chosen);
    EXPECT_EQ(chosen, type->projections[1].hemisphere == HemiContralateral ? 1 : 0);
    BrainGeometry.AxonTargets[j].Triangle[2] = rightTriangle;
    const f32 nearTwo[3] = {20, 10, 10};
    AxonDistanceQuery(block, *ProjectOf(block), j, 0, 0, 2, nearTwo, nearTwo, 1, &Y, &chosen);
    EXPECT_EQ(chosen, type->projections[2].hemisphere == HemiContralateral ? 2 : 0);
    // Without target 1, target 2 is not looked at.
    r.flags &= u8(~NeuronTarget2Valid);
    BrainGeometry.AxonTargets[j].Triangle[2] = leftTriangle;
    AxonDistanceQuery(block, *ProjectOf(block), j, 0, 0, 2, nearTwo, nearTwo, 1, &Y, &chosen);
    EXPECT_EQ(chosen, 0);
    // A slot the type's axon does not reach.
    u32 slot = 0;
    while (type->axonSpreadBySlot[slot] != 0.0f) ++slot;
    AxonDistanceQuery(block, *ProjectOf(block), j, 0, 0, u8(slot), P, P, 1, &Y, &chosen);
    // A squared distance cannot be negative, so -1 is free to mark a slot without axon, and the
    // chosen target is then 0. Callers have to test for it before comparing distances.
    EXPECT_EQ(Y, -1.0f);
    EXPECT_EQ(chosen, 0);
    // Cleared while the vector still exists, so that no later test follows a dangling pointer.
    NeuronArborLimits = nullptr;
    r.flags &= u8(~(NeuronTarget2Valid | NeuronTarget3Valid));
}

}  // namespace

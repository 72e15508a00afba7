/*
 * Checks how a project turns per-type shares and per-segment synapse numbers into whole cells,
 * synapse slots, connection counts, axon reach and inhibitory shares, and which input it refuses.
 * The first fixture builds tiny projects by hand, sets the fields a step reads and calls that step
 * directly, so plain assignments stand in for the steps a full load would have run before it. The
 * second starts from the loaded test library and compares its derived values with hand
 * calculations. Where a refusal goes through LoggedLevel, the step must return false and its
 * message must come with level 3.
 */
#include "NeuroProject/NeuroProject.h"
#include "LoadedFixtureTest.h"
#include "LogCapture.h"

#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

namespace {

// GoogleTest builds a new fixture object for each test, so every test starts with an empty
// project. A test that needs a second setup calls ResetTypeState, after which the names given by
// AddType start again at N0.
class CellAllocationTest : public LogCaptureTest {
protected:
    // Adds a type that lives entirely in layer slot 6, with one segment per entry of
    // segmentSynapses. The project keeps the pointer once AddNeuronType accepts it, so tests use
    // the returned pointer without freeing it.
    SNeuron* AddType(f32 share, std::vector<f32> segmentSynapses = {1.0f}) {
        auto* type = new SNeuron;
        type->name = "N" + std::to_string(project.neuronTypes.size());
        // The ids differ in their first byte, which starts at 1 and reaches 128 for the last type
        // the project accepts, so it still fits in a u8.
        type->id[0] = u8(project.neuronTypes.size() + 1);
        type->NumNeuronsRel = share;
        type->homeSlot = 6;
        type->topSlot = type->bottomSlot = 6;
        for (f32 n : segmentSynapses) {
            NeuronSegment segment{};
            segment.NumSynapses = n;
            segment.slot = 6;
            type->segments.push_back(segment);
        }
        // Slot 6 leads to the first segment even when several segments are given, since a slot
        // holds a single segment index.
        type->segmentBySlot[6] = 0;
        EXPECT_TRUE(project.AddNeuronType(type));
        return type;
    }
    // Lists the cell counts in the order the types were added, which is also the order in which
    // leftover cells are handed out.
    std::vector<u32> Counts() const {
        std::vector<u32> counts;
        for (const SNeuron* t : project.neuronTypes) counts.push_back(t->cellCount);
        return counts;
    }

    CNeuroProject project;
};

// Shares of 0.6 and 0.6 sum to 1.2, so each is divided by 1.2 and becomes 0.5. Both types have
// home slot 6, which therefore collects the whole fraction of 1.
TEST_F(CellAllocationTest, SharesAreRescaledOnlyWhenTheyDoNotSumToOne) {
    SNeuron* a = AddType(0.6f);
    SNeuron* b = AddType(0.6f);
    ASSERT_TRUE(project.NormalizeCellShares());
    EXPECT_FLOAT_EQ(a->NumNeuronsRel, 0.5f);
    EXPECT_FLOAT_EQ(b->NumNeuronsRel, 0.5f);
    EXPECT_FLOAT_EQ(project.layerFraction[6], 1.0f);

    project.ResetTypeState();
    SNeuron* c = AddType(0.25f);
    SNeuron* d = AddType(0.75f);
    // A different home slot shows that layerFraction adds up shares by homeSlot: 0.25 stays in
    // slot 6 and 0.75 goes to slot 2.
    d->homeSlot = 2;
    ASSERT_TRUE(project.NormalizeCellShares());
    // The comparison is exact on purpose: 0.25 + 0.75 is exactly 1 in floating point, so the
    // shares must come through without any rescaling.
    EXPECT_EQ(c->NumNeuronsRel, 0.25f);
    EXPECT_EQ(d->NumNeuronsRel, 0.75f);
    EXPECT_EQ(project.layerFraction[6], 0.25f);
    EXPECT_EQ(project.layerFraction[2], 0.75f);
}

// A share of 0 is legal for a single type, but a sum of 0 leaves nothing to divide by. A negative
// share stands for a missing allocation and is refused by name, even though the other type has a
// share of 1.
TEST_F(CellAllocationTest, AllSharesZeroOrMissingAreRefused) {
    AddType(0.0f);
    AddType(0.0f);
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.NormalizeCellShares()); },
                          "Every neuron type has a cell share (NumNeuronsRel) of 0 in the brain anatomy data; at least "
                          "one type needs a share above 0!"),
              3);
    project.ResetTypeState();
    AddType(1.0f);
    AddType(-1.0f);
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.NormalizeCellShares()); },
                          "Neuron N1 has no cell allocation (NumNeuronsRel) in the brain anatomy data!"),
              3);
}

// Each count is floor(share x total), and the cells still missing go out one at a time in type
// order. For 10 cells with shares 0.55 and 0.45 the floors are 5 and 4, so the first type gets the
// tenth cell and the result is 6 and 4. For 7 cells with shares 0.2, 0.2 and 0.6 the floors are 1,
// 1 and 4, and again the first type with a share gets the extra one.
TEST_F(CellAllocationTest, CellCountsFloorThenHandTheRemainderRound) {
    const struct {
        i32 total;
        std::vector<f32> shares;
        std::vector<u32> counts;
    } cases[] = {
        {10, {0.55f, 0.45f}, {6, 4}},
        {10, {0.95f, 0.05f, 0.0f}, {10, 0, 0}},
        // The remainder skips types without a share (they would get 1 of 4096 otherwise).
        {4096, {0.0f, 0.55f, 0.45f}, {0, 2253, 1843}},
        {7, {0.0f, 0.2f, 0.0f, 0.2f, 0.6f}, {0, 2, 0, 1, 4}},
        {32768, {1.0f}, {32768}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.total);
        // Without the reset, the types of the previous case would stay in the project and take
        // part in the sum of shares.
        project.ResetTypeState();
        for (f32 share : c.shares) AddType(share);
        project.params.NumNeurons = c.total;
        ASSERT_TRUE(project.NormalizeCellShares());
        project.ComputeCellCounts();
        EXPECT_EQ(Counts(), c.counts);
        const std::vector<u32> counts = Counts();
        // The sum is checked apart from the single counts, because it is the rule that must hold
        // for any input: no cell is lost to rounding or added by it.
        EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0u), u32(c.total));
    }
}

// The count is ceil(SynCountMax / maxSynapseCount x NumSynapses). With 400 / 3000 the segment of
// 1000 gives 133.33 and so 134, the one of 3000 gives exactly 400, and 0 stays 0.
TEST_F(CellAllocationTest, SynapseCountsScaleToTheBusiestSegment) {
    SNeuron* a = AddType(1.0f, {1000.0f, 3000.0f, 0.0f});
    project.params.SynCountMax = 400;
    // Set by hand because ComputeSynapseCounts scales by this value and no anatomy is read in this
    // test.
    project.maxSynapseCount = 3000.0f;
    ASSERT_TRUE(project.ComputeSynapseCounts());
    EXPECT_EQ(a->segments[0].synapseCount, 134);
    EXPECT_EQ(a->segments[1].synapseCount, 400);
    EXPECT_EQ(a->segments[2].synapseCount, 0);
    // synapseSlots adds the scaled counts (134 + 400 + 0), while synapseSum adds the unscaled
    // numbers from the anatomy (1000 + 3000 + 0).
    EXPECT_EQ(a->synapseSlots, 534u);
    EXPECT_EQ(a->synapseSum, 4000.0f);

    // A default rule has index 0, so here the type is its own source and the rule counts as bound.
    a->segments[0].rules.push_back(PreSynRule{});
    a->segments[0].rules[0].ConnRatio = 0.25f;
    ASSERT_TRUE(project.ComputeConnectionCounts());
    // The ratio applies to the rounded count: 0.25 x 134 = 33.5. The fraction is kept in
    // connCountF, and connCount is cut down to 33.
    EXPECT_EQ(a->segments[0].rules[0].connCountF, 33.5f);
    EXPECT_EQ(a->segments[0].rules[0].connCount, 33);
}

TEST_F(CellAllocationTest, SynapseCountsAreLimitedBeforeTheyCouldWrapInSixteenBits) {
    // The listed counts are all far below the default 1.0 of an unlisted segment: that segment's
    // scaled count exceeds 65535 and must end at SynCountMax, not at its low 16 bits.
    SNeuron* a = AddType(1.0f, {1.0f, 512.0f / 65636.0f});
    project.params.SynCountMax = 512;
    project.maxSynapseCount = 512.0f / 65636.0f;
    ASSERT_TRUE(project.ComputeSynapseCounts());
    EXPECT_EQ(a->segments[0].synapseCount, 512);
    EXPECT_EQ(a->segments[1].synapseCount, 512);
}

// With a maximum of 0 the scale SynCountMax / maxSynapseCount would divide by zero, so the step
// has to stop before it scales anything.
TEST_F(CellAllocationTest, NoSynapsesAnywhereIsRefused) {
    AddType(1.0f, {0.0f});
    project.params.SynCountMax = 512;
    project.maxSynapseCount = 0.0f;
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.ComputeSynapseCounts()); },
                          "Every dendritic segment has a synapse count (NumSynapses) of 0 in the brain anatomy data; at "
                          "least one segment needs a count above 0!"),
              3);
}

// Rule indices and segmentBySlot entries are used to index arrays, so each step must check them
// itself and return false instead of reading out of range.
TEST_F(CellAllocationTest, UnboundRulesAndMissingSegmentsAreRefusedNotIndexed) {
    SNeuron* a = AddType(1.0f);
    PreSynRule rule{};
    rule.index = 7;  // no such type
    rule.ConnRatio = 1.0f;
    a->segments[0].rules.push_back(rule);
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.ComputeConnectionCounts()); },
                          "Neuron N0 connectivity params refer to a neuron type that is not loaded!"),
              3);
    // These two steps are called even though the previous one failed, to show that neither relies
    // on ComputeConnectionCounts having caught the bad index.
    EXPECT_FALSE(project.ComputePresynapticSpreads());
    EXPECT_FALSE(project.ComputeInhibitoryShares());

    // An any-type rule names no single type: it is counted without an index.
    a->segments[0].rules[0].wildcard = 1;
    // ComputeSynapseCounts is not run in this test, so the count is set by hand; with a ratio of 1
    // all 10 synapses become connections.
    a->segments[0].synapseCount = 10;
    EXPECT_TRUE(project.ComputeConnectionCounts());
    EXPECT_EQ(a->segments[0].rules[0].connCount, 10);
    EXPECT_TRUE(project.ComputePresynapticSpreads());

    // 255 marks a slot without a segment. The type's extent, from topSlot to bottomSlot, is slot 6
    // alone, so this one missing entry is enough for a refusal.
    a->segmentBySlot[6] = 255;
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.ComputePresynapticSpreads()); },
                          "Neuron N0 has no connectivity params for layer slot 6 of its extent!"),
              3);
}

// Types are numbered in the order they are added: target 0, excitatory 1, inhibitory 2. The rule
// indices and the synapseTypeByTarget entries below depend on that order.
TEST_F(CellAllocationTest, PresynapticReachAndInhibitorySharesFollowTheSourceTypes) {
    SNeuron* target = AddType(0.5f);
    SNeuron* excitatory = AddType(0.3f);
    SNeuron* inhibitory = AddType(0.2f);
    excitatory->axonSpreadBySlot[6] = 1.5f;
    inhibitory->axonSpreadBySlot[6] = 2.5f;
    // If the reach were taken over all slots of the source, the result would be 9 instead of 2.5.
    inhibitory->axonSpreadBySlot[2] = 9.0f;  // not the target's home slot
    for (u8 source : {1, 2}) {
        PreSynRule rule{};
        rule.index = source;
        rule.connCountF = source == 1 ? 30.0f : 10.0f;
        target->segments[0].rules.push_back(rule);
    }
    // The sources' own input: one excitatory connection each from the target.
    for (SNeuron* source : {excitatory, inhibitory}) {
        PreSynRule rule{};
        rule.connCountF = 1.0f;
        source->segments[0].rules.push_back(rule);
    }
    project.synapseTypes.resize(2);
    project.synapseTypes[0].excitation = ExTypeExcitatory;
    project.synapseTypes[1].excitation = ExTypeInhibitory;
    // The source decides which synapse type it forms, looked up by the index of the target; entry
    // 0 belongs to the target type.
    excitatory->synapseTypeByTarget[0] = 0;
    inhibitory->synapseTypeByTarget[0] = 1;

    ASSERT_TRUE(project.ComputePresynapticSpreads());
    EXPECT_EQ(target->maxPresynAxonSpread, 2.5f);
    EXPECT_EQ(target->maxPresynAxonSpreadSq, 6.25f);
    ASSERT_TRUE(project.ComputeInhibitoryShares());
    // 10 of the 30 + 10 connections come from the inhibitory source, which gives 0.25.
    EXPECT_EQ(target->segments[0].inhibitoryShare, 0.25f);

    // A segment whose input carries no connections has no share; it is refused, never 0 / 0.
    for (PreSynRule& rule : target->segments[0].rules) rule.connCountF = 0;
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.ComputeInhibitoryShares()); },
                          "The dendritic segment of neuron N0 in layer slot 6 receives no connections from known "
                          "neuron types"),
              3);

    inhibitory->synapseTypeByTarget[0] = 5;  // beyond the synapse library
    // One connection makes the sum nonzero again, so the refusal can't be the one about missing
    // connections. The rule for the inhibitory source still carries 0, yet its synapse type is
    // checked all the same.
    target->segments[0].rules[0].connCountF = 1;
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.ComputeInhibitoryShares()); },
                          "Neuron type N2 forms synapses of a synapse type that is not loaded!"),
              3);
}

// An any-type rule spreads its connections over the types it covers in proportion to their share
// of cells. The test gives a far larger reach to the two types that must be left out, so counting
// either by mistake would show at once.
TEST_F(CellAllocationTest, AnAnyTypeRuleDrawsOnEveryTypeWithCellsThatIsNotBlacklisted) {
    SNeuron* target = AddType(0.4f);
    SNeuron* excitatory = AddType(0.3f);
    SNeuron* inhibitory = AddType(0.2f);
    SNeuron* empty = AddType(0.0f);       // no cells: supplies nothing
    SNeuron* blacklisted = AddType(0.1f);  // never a partner of the target
    // The blacklist entry below holds just an id. ResolveAllBlacklists is not called here, and
    // LoadInto calls it after the reach and the shares are computed, so both steps must honour
    // entries whose index is not yet resolved.
    ASSERT_TRUE(project.BuildTypeIdTables());
    BlacklistEntry entry{};
    memcpy(entry.id, blacklisted->id, 16);
    target->connBlacklist.push_back(entry);
    target->axonSpreadBySlot[6] = 0.5f;
    excitatory->axonSpreadBySlot[6] = 1.5f;
    inhibitory->axonSpreadBySlot[6] = 1.0f;
    empty->axonSpreadBySlot[6] = 7.0f;
    blacklisted->axonSpreadBySlot[6] = 9.0f;
    PreSynRule any{};
    any.wildcard = 1;
    // An any-type rule has no single source, and using this value as an array index would be an
    // error.
    any.index = kNoTypeIndex;
    any.connCountF = 36.0f;
    target->segments[0].rules.push_back(any);
    for (SNeuron* type : {excitatory, inhibitory, empty, blacklisted}) {
        PreSynRule rule{};
        rule.connCountF = 1.0f;
        type->segments[0].rules.push_back(rule);  // one excitatory connection from the target
    }
    project.synapseTypes.resize(2);
    project.synapseTypes[0].excitation = ExTypeExcitatory;
    project.synapseTypes[1].excitation = ExTypeInhibitory;
    // The two excluded types are made inhibitory too. If the blacklisted one were counted, the
    // share would be (0.2 + 0.1) / 1.0 = 0.3 instead of 2/9.
    for (SNeuron* source : {inhibitory, empty, blacklisted}) source->synapseTypeByTarget[0] = 1;

    ASSERT_TRUE(project.ComputePresynapticSpreads());
    EXPECT_EQ(target->maxPresynAxonSpread, 1.5f);
    ASSERT_TRUE(project.ComputeInhibitoryShares());
    // Covered cells 0.4 + 0.3 + 0.2, of which 0.2 inhibitory: 36 x 2/9 = 8 of 36 connections.
    EXPECT_NEAR(target->segments[0].inhibitoryShare, 2.0f / 9.0f, 1e-6);

    // Together with a named rule, each rule counts on its own side.
    PreSynRule named{};
    // The named rule adds 12 purely inhibitory connections. It does not take type 2 out of the
    // any-type rule, which still contributes its 8 of 36, so the share is 20 / 48.
    named.index = 2;
    named.connCountF = 12.0f;
    target->segments[0].rules.push_back(named);
    ASSERT_TRUE(project.ComputeInhibitoryShares());
    EXPECT_NEAR(target->segments[0].inhibitoryShare, (8.0f + 12.0f) / 48.0f, 1e-6);

    // A covered type whose synapse type is not loaded is refused like one of a named rule.
    excitatory->synapseTypeByTarget[0] = 5;
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.ComputeInhibitoryShares()); },
                          "Neuron type N1 forms synapses of a synapse type that is not loaded!"),
              3);
}

// Type indices are stored in a u8, and the limit holds separately for base types and neuron types,
// so the loop fills both lists.
TEST_F(CellAllocationTest, MoreThan128TypesAreRefused) {
    for (u32 i = 0; i < kMaxNeuronTypes; ++i) {
        ASSERT_TRUE(project.AddBaseType(new SBaseNeuron));
        AddType(1.0f);
    }
    EXPECT_EQ(project.baseTypeCount, 128);
    EXPECT_EQ(project.neuronTypeCount, 128);
    EXPECT_EQ(project.baseTypes[127]->runtimeIndex, 127);

    // A refused type is not taken over by the project, so the unique_ptr keeps it and frees it at
    // the end of the test.
    auto extraBase = std::make_unique<SBaseNeuron>();
    extraBase->name = "B128";
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.AddBaseType(extraBase.get())); },
                          "Too many base neuron types: base neuron type B128 exceeds the limit of 128 types!"),
              3);
    auto extra = std::make_unique<SNeuron>();
    extra->name = "N128";
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.AddNeuronType(extra.get())); },
                          "Too many neuron types: neuron type N128 exceeds the limit of 128 types!"),
              3);
    // A refusal must leave the count as it was, or later steps would run past the last accepted
    // type.
    EXPECT_EQ(project.neuronTypeCount, 128);

    ASSERT_TRUE(project.BuildTypeIdTables());
    u8 index = 0;
    EXPECT_TRUE(project.LookupNeuronTypeIndex(project.neuronTypes[127]->id, &index));
    EXPECT_EQ(index, 127);
    // The ids are 16 bytes each, and the table must start on a 16-byte boundary.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(project.neuronTypeIds) % 16, 0u);

    // Types pushed past the limit some other way still never reach the tables.
    project.neuronTypes.push_back(extra.release());
    EXPECT_FALSE(project.BuildTypeIdTables());
    EXPECT_TRUE(Logged("Too many neuron types: 128 base and 129 neuron types exceed the limit of 128 each!"));
}

// When two types share an id, the one added first wins. The output index may be null when the
// caller only wants to know whether the id exists.
TEST_F(CellAllocationTest, LookupsTakeTheFirstEqualId) {
    SNeuron* a = AddType(0.5f);
    SNeuron* b = AddType(0.5f);
    memcpy(b->id, a->id, 16);
    ASSERT_TRUE(project.BuildTypeIdTables());
    u8 index = 9;
    EXPECT_TRUE(project.LookupNeuronTypeIndex(b->id, &index));
    EXPECT_EQ(index, 0);
    EXPECT_TRUE(project.LookupNeuronTypeIndex(b->id, nullptr));
    const u8 unknown[16] = {0xee};
    // 9 is a marker value: a failed lookup must leave the caller's index untouched.
    index = 9;
    EXPECT_FALSE(project.LookupNeuronTypeIndex(unknown, &index));
    EXPECT_EQ(index, 9);
    EXPECT_FALSE(project.LookupBaseTypeIndex(unknown, &index));
}

// The three factors are filled in from the start, so the first refusal rests on hasStdpParams
// alone. Once the flag is set, invTPlus is the reciprocal of StdpTPlusFac, 1 / 4 = 0.25.
TEST_F(CellAllocationTest, StdpIsCheckedAndDerivedPerBaseType) {
    auto* plastic = new SBaseNeuron;
    plastic->name = "Plastic";
    plastic->stdpCapable = 1;
    plastic->StdpTPlusFac = 4;
    plastic->StdpTMinusFac = 5;
    plastic->StdpTXFac = 15;
    ASSERT_TRUE(project.AddBaseType(plastic));
    EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(project.PrepareStdp()); },
                          "Base neuron type Plastic has STDP-capable synapses but no defined STDP params!"),
              3);
    plastic->hasStdpParams = 1;
    EXPECT_TRUE(project.PrepareStdp());
    EXPECT_EQ(plastic->invTPlus, 0.25f);
}

// The whole test library: counts and radii worked out by hand.
class FixtureDerivedTest : public LoadedFixtureTest {};

TEST_F(FixtureDerivedTest, CellCountsSumToTheRequestedNeuronCount) {
    EXPECT_EQ(project.params.NumNeurons, 32768);
    // floor(share x 32768) = 11468, 6553, 4915, 6553, 2293, 983 leaves 3 cells for the first three.
    const std::vector<u32> expected = {11469, 6554, 4916, 6553, 2293, 983};
    std::vector<u32> counts;
    for (const SNeuron* t : project.neuronTypes) counts.push_back(t->cellCount);
    EXPECT_EQ(counts, expected);
    EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0u), 32768u);

    EXPECT_FLOAT_EQ(project.layerFraction[2], 0.5f);   // layer 3: L23Pyramidal and L23Basket
    EXPECT_FLOAT_EQ(project.layerFraction[3], 0.2f);   // layer 4
    EXPECT_FLOAT_EQ(project.layerFraction[5], 0.2f);   // layer 6
    EXPECT_FLOAT_EQ(project.layerFraction[6], 0.1f);   // thalamus and reticular nucleus
}

TEST_F(FixtureDerivedTest, SynapseAndConnectionCountsFollowTheAnatomy) {
    EXPECT_EQ(project.maxSynapseCount, 3000.0f);
    const SNeuron* pyramidal = Type("L23Pyramidal");
    ASSERT_EQ(pyramidal->segments.size(), 3u);
    EXPECT_EQ(pyramidal->segments[0].synapseCount, 256);  // ceil(512 / 3000 x 1500)
    EXPECT_EQ(pyramidal->segments[1].synapseCount, 427);  // ceil(426.67)
    EXPECT_EQ(pyramidal->segments[2].synapseCount, 512);  // the busiest segment
    EXPECT_EQ(pyramidal->synapseSlots, 256u + 427u + 512u);
    // Half of the rounded 427, not of 426.67, so the rounding of the segment carries over into its
    // connections.
    EXPECT_FLOAT_EQ(pyramidal->segments[1].rules[0].connCountF, 213.5f);
    EXPECT_EQ(pyramidal->segments[1].rules[0].connCount, 213);
    EXPECT_EQ(Type("RTNCell")->segments[0].synapseCount, 137);  // ceil(136.53)
}

TEST_F(FixtureDerivedTest, InhibitorySharesComeFromTheSourcesSynapseTypes) {
    // Layer 1 of the pyramidal cell: 0.2 from basket cells, and 0.1 from any type but the
    // blacklisted reticular cells, whose cells are 0.15 basket out of 0.97.
    EXPECT_NEAR(Type("L23Pyramidal")->segments[0].inhibitoryShare, 0.2f + 0.1f * 0.15f / 0.97f, 1e-5);
    // Layer 2: 0.2 of its input from basket cells.
    EXPECT_NEAR(Type("L23Pyramidal")->segments[1].inhibitoryShare, 0.2f, 1e-5);
    EXPECT_NEAR(Type("L23Basket")->segments[0].inhibitoryShare, 0.4f, 1e-5);
    // Exactly 0, because none of the sources of this segment is inhibitory and nothing is added to
    // the sum.
    EXPECT_EQ(Type("L6Pyramidal")->segments[0].inhibitoryShare, 0.0f);
    EXPECT_NEAR(Type("TCRelay")->segments[0].inhibitoryShare, 0.4f, 1e-5);
    // Relay cells excite the reticular nucleus through their own rule for it.
    EXPECT_NEAR(Type("RTNCell")->segments[0].inhibitoryShare, 0.1f, 1e-5);
    // A formation rule that names its target wins over the default rule of the same source, which
    // covers the remaining targets.
    EXPECT_EQ(Type("TCRelay")->synapseTypeByTarget[5], 0u);  // AMPA_NMDA onto RTNCell
    EXPECT_EQ(Type("TCRelay")->synapseTypeByTarget[4], 3u);  // Thalamocortical otherwise
    EXPECT_EQ(Type("L23Pyramidal")->synapseTypeByTarget[2], 1u);  // AMPA_Fast onto L23Basket
}

// Several spread entries can land in the same slot; the largest is kept. In slot 6 the lengths
// carry a further factor of 1.5 that the layer 4 value lacks.
TEST_F(FixtureDerivedTest, SpreadsAndTheirMaximaPerSlot) {
    const SNeuron* l6 = Type("L6Pyramidal");
    EXPECT_FLOAT_EQ(l6->axonSpreadBySlot[6], 0.5f * 2.5f * 1.5f);  // thalamus beats rtn
    EXPECT_FLOAT_EQ(project.maxAxonalSpread[6], 0.6f * 2.5f * 1.5f);  // RTNCell's thalamic arbor
    EXPECT_FLOAT_EQ(project.maxAxonalSpread[3], 0.4f * 2.5f);       // relay cells into layer 4
    EXPECT_FLOAT_EQ(project.maxAxonalSpreadAll, 2.25f);
    EXPECT_FLOAT_EQ(project.maxDendriticSpread[5], 0.2f);
    EXPECT_FLOAT_EQ(project.maxDendriticSpreadAll, 0.25f);
    EXPECT_FLOAT_EQ(Type("TCRelay")->maxPresynAxonSpread, 2.25f);
    // Of the sources of layer-4 cells, relay axons reach farthest into layer 4 (0.4 mm x 2.5).
    EXPECT_FLOAT_EQ(Type("L4SpinyStellate")->maxPresynAxonSpread, 1.0f);
    // Loading puts the two limits in order and turns layer numbers that start at 1 into indices
    // that start at 0, so 3 and 2 become 1 and 2.
    EXPECT_EQ(Type("L23Basket")->LayerTop, 1);  // the file gives top 3, bottom 2
    EXPECT_EQ(Type("L23Basket")->LayerBottom, 2);
}

TEST_F(FixtureDerivedTest, ASegmentFedOnlyByTheAnyTypeRuleLoadsWithTheMixOfItsSources) {
    // The spiny stellate cell's one segment takes 0.8 of its synapses from any type.
    const auto onlyAnyType = [](CFixtureLibrary& edited, const char* blacklisted) {
        tinyxml2::XMLDocument* doc = edited.Doc("models/L4SpinyStellate.xml");
        tinyxml2::XMLElement* params = doc->RootElement()->FirstChildElement("ConnectivityParams");
        tinyxml2::XMLElement* list = params->FirstChildElement("TargetRule")->FirstChildElement("RuleList");
        list->DeleteChildren();
        tinyxml2::XMLElement* rule = list->InsertNewChildElement("PreSynType");
        rule->InsertNewChildElement("id")->SetText("ffffffff-ffff-ffff-ffff-ffffffffffff");
        rule->InsertNewChildElement("ConnRatio")->SetText("0.8");
        if (blacklisted) {
            tinyxml2::XMLElement* blacklist = params->InsertNewChildElement("ConnBlacklist");
            blacklist->InsertNewChildElement("BlackListId")->SetText(blacklisted);
        }
    };
    const struct {
        const char* blacklisted;
        f32 share;  // inhibitory cells (basket 0.15, reticular 0.03) over the covered cells
        f32 reach;  // the farthest covered axon into layer 4
    } cases[] = {
        {nullptr, 0.18f, 0.4f * 2.5f},  // relay axons
        // Without relay cells (0.07 of all): the stellate cells' own 0.3 mm.
        {"82084cb0-67e8-45fc-ae82-95b86c5fd048", 0.18f / 0.93f, 0.3f * 2.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.blacklisted ? c.blacklisted : "no blacklist");
        // Each case opens its own library, so the edits of one case can't leak into the next.
        CFixtureLibrary edited;
        ASSERT_TRUE(edited.Open());
        onlyAnyType(edited, c.blacklisted);
        CNeuroProject loaded;
        // The log is emptied first and compared with the empty string afterwards, so the edited
        // library must load without a single captured line.
        log.clear();
        logThreshold = 0;
        ASSERT_EQ(LoadStepName(edited.LoadInto(loaded)), std::string("Ok")) << log;
        EXPECT_EQ(log, "");
        const SNeuron* stellate = loaded.neuronTypes[1];
        ASSERT_EQ(stellate->name, "L4SpinyStellate");
        ASSERT_EQ(stellate->segments[0].rules.size(), 1u);
        EXPECT_EQ(stellate->segments[0].rules[0].index, kNoTypeIndex);
        EXPECT_FLOAT_EQ(stellate->segments[0].rules[0].connCountF, 0.8f * 342.0f);  // ceil(512 / 3000 x 2000)
        EXPECT_NEAR(stellate->segments[0].inhibitoryShare, c.share, 1e-6);
        EXPECT_FLOAT_EQ(stellate->maxPresynAxonSpread, c.reach);
    }
    logThreshold = 1;
}

TEST_F(FixtureDerivedTest, InterneuronAxonsLoseTheirLaminarLimitsOnRequest) {
    CFixtureLibrary lifted;
    ASSERT_TRUE(lifted.Open());
    // The setting has to be changed before LoadInto, which parses the project parameters from this
    // document as its first step.
    lifted.Doc("Project.xml")
        ->RootElement()
        ->FirstChildElement("BaseSimulationParams")
        ->FirstChildElement("IgnoreAxonLaminarLimitsInh")
        ->SetText("1");
    CNeuroProject liftedProject;
    ASSERT_EQ(lifted.LoadInto(liftedProject), LoadStep::Ok) << log;
    const SNeuron* basket = liftedProject.neuronTypes[2];
    ASSERT_EQ(basket->name, "L23Basket");
    // All slots are checked, because lifting the limits also opens those that the cell's own
    // spread entries don't cover.
    for (u32 slot = 0; slot < LayerSlotCount; ++slot) {
        EXPECT_EQ(basket->axonSpreadBySlot[slot], 1000.0f);
        EXPECT_EQ(basket->axonSpreadSqBySlot[slot], 1000.0f);
    }
    for (const SpreadEntry& e : basket->axonalSpreads) EXPECT_EQ(e.Spread, 1000.0f);
    // The maxima and the presynaptic reach were taken before the limits were lifted.
    EXPECT_FLOAT_EQ(liftedProject.maxAxonalSpread[2], project.maxAxonalSpread[2]);
    EXPECT_FLOAT_EQ(liftedProject.maxAxonalSpreadAll, 2.25f);
    // Pyramidal cells are not interneurons.
    EXPECT_FLOAT_EQ(liftedProject.neuronTypes[0]->axonSpreadBySlot[0], 0.5f);
}

TEST_F(FixtureDerivedTest, WeightRulesStdpAndBlacklistsAreBound) {
    const SBaseNeuron* pyramidal = project.baseTypes[0];
    // Base type 1 has a rule of its own and gets 12; base type 3 has none and falls back to the
    // default rule with 10.
    EXPECT_EQ(pyramidal->FindSynWeightRule(1).SynWeightMax, 12.0f);  // onto BasketFS
    EXPECT_EQ(pyramidal->FindSynWeightRule(3).SynWeightMax, 10.0f);  // default
    EXPECT_EQ(pyramidal->invTPlus, 0.125f);
    EXPECT_EQ(pyramidal->thetaMinusSq, 3025.0f);
    const SNeuron* l23 = Type("L23Pyramidal");
    EXPECT_EQ(l23->hasBlacklist, 1);
    ASSERT_EQ(l23->connBlacklist.size(), 1u);
    // Loading has turned the blacklisted id into a type index; 5 is RTNCell, the last type of the
    // library.
    EXPECT_EQ(l23->connBlacklist[0].index, 5);
    EXPECT_EQ(Type("TCRelay")->hasBlacklist, 0);
    EXPECT_EQ(l23->metaplasticityEnabled, 1);
    EXPECT_EQ(Type("L4SpinyStellate")->FillStrategy, FillRandom);
    EXPECT_EQ(l23->projectionCount, 3);
}

}  // namespace

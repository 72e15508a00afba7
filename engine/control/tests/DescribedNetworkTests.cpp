// The network description of the tests: the counts, the rules' synapses and their draws, the
// given weights and delays under the build's limits, and the build's own order of what it made.
#include "DescribedNetwork.h"
#include "LogCapture.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronIndex.h"
#include "SynapseLookup.h"
#include "circuit/NetworkBuild.h"
#include "circuit/SynapseWiring.h"
#include "compute/SynapticDelivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// Neuron indices follow the order of the populations: 0 to 29 are pyramidal and 30 to 39 basket
// cells, 40 in all. The log check in the first test spells that 40 out, so changing a count here
// means changing that text too.
constexpr u32 kPyramidal = 30;
constexpr u32 kBasket = 10;

/// Pyramidal cells with two compartments and basket cells: 5 pyramidal synapses on every
/// pyramidal dendrite (weight 2, delays 3 to 5), basket synapses with probability one half on
/// every pyramidal soma (weight 4, delay 1), and 3 pyramidal synapses on every basket soma with
/// the build's weight and delay.
SNetworkDescription TwoTypes(u64 start) {
    SNetworkDescription d;
    d.types = {InlineCellType("Pyr", CategoryCorticalPyramidal, true, -70.0f), InlineCellType("Bas", CategoryCorticalBasket, false)};
    d.populations = {{"Pyr", kPyramidal, 2, LayerSlotIII}, {"Bas", kBasket, 1, LayerSlotIV}};
    // Read as source, target, compartment 1 (the dendrite), probability 0, count 5, weight 2,
    // delay 3. With the spread of 2 below, a synapse's delay falls on 3, 4 or 5.
    SConnectionRule pp{"Pyr", "Pyr", 1, 0.0f, 5, 2.0f, u16(3)};
    pp.delaySpread = 2;
    // The basket rule draws by probability and leaves its count at 0; the last rule fixes a count
    // of 3 and leaves weight and delay empty, which hands both to the build.
    d.rules = {pp, {"Bas", "Pyr", 0, 0.5f, 0, 4.0f, u16(1)}, {"Pyr", "Bas", 0, 0.0f, 3, {}, {}}};
    d.randomStart = start;
    // Two nodes split the 40 neurons at 20, so pyramidal cells lie on both and basket cells on the
    // second alone. Terminals therefore have to name synapses on a node other than their source's.
    d.nodes = 2;
    return d;
}

// Holds only while the pyramidal population is described first, since it tests nothing but the
// index.
bool IsPyramidal(u32 n) { return n < kPyramidal; }

// The log capture base supplies the text that the statistics check at the end of the first test
// searches.
class DescribedNetworkTest : public LogCaptureTest {
protected:
    /// Every compartment's synapse sources in pool order.
    static std::vector<std::vector<u32>> Sources(const CDescribedNetwork& net) {
        // One entry per compartment, neuron by neuron, and an empty one where nothing was drawn,
        // so two results are equal only if every compartment has the same sources in the same
        // order.
        std::vector<std::vector<u32>> all;
        for (u32 n = 0; n < net.Count(); ++n)
            for (u32 k = 0; k < net.Record(n)->compartmentCount; ++k) {
                all.emplace_back();
                for (const SSynapse& s : net.Synapses(n, k)) all.back().push_back(s.source);
            }
        return all;
    }
};

// The network is walked twice, from opposite ends: first by compartment, tallying how many
// synapses name each source, then by source through its terminals. The tally of the first walk is
// what the second must find.
TEST_F(DescribedNetworkTest, PopulationsAndRulesGiveTheirNeuronsAndSynapses) {
    CDescribedNetwork net(TwoTypes(7));
    ASSERT_TRUE(net.Ok()) << net.Error();
    SSimulationBlock* block = net.Block();
    ASSERT_EQ(block->NumNeurons, kPyramidal + kBasket);
    EXPECT_EQ(block->nodeCount, 2u);
    EXPECT_EQ(block->nodeRanges[1].firstNeuron, (kPyramidal + kBasket) / 2);
    EXPECT_EQ(net.Population(0).size(), kPyramidal);
    EXPECT_EQ(net.Population(1).front(), kPyramidal);

    u64 synapses = 0, neuronSynapses = 0;
    std::vector<u32> expectedTerminals(block->NumNeurons, 0);
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        const SNeuronRecord* r = net.Record(n);
        const bool pyramidal = IsPyramidal(n);
        // Stops the test on a mismatch, because the lines below index the second compartment of a
        // pyramidal cell.
        ASSERT_EQ(r->compartmentCount, pyramidal ? 2 : 1) << "neuron " << n;
        EXPECT_EQ(net.Project().neuronTypes[r->typeIndex]->name, pyramidal ? "Pyr" : "Bas");
        // The flag and the -70 follow the values given to InlineCellType for "Pyr"; "Bas" gives no
        // potential and starts at -65.
        EXPECT_EQ((r->flags & NeuronExtendedType) != 0, pyramidal) << "the type's initial state";
        EXPECT_EQ(r->compartments[0].v, pyramidal ? -70.0f : -65.0f);
        EXPECT_EQ(r->compartments[0].layer, pyramidal ? LayerSlotIII : LayerSlotIV);
        EXPECT_EQ(r->compartments[0].kind, CompartmentKindSoma);
        if (pyramidal) {
            EXPECT_EQ(ParentOf(r->compartments[1]), 0);
            EXPECT_EQ(r->compartments[1].kind, CompartmentKindDendrite);
        }
        for (u32 k = 0; k < r->compartmentCount; ++k) {
            const SCompartment& c = r->compartments[k];
            const std::vector<SSynapse> s = net.Synapses(n, k);
            synapses += s.size();
            if (pyramidal && k == 1) {
                // Five pyramidal synapses, none from the neuron itself, in the excitatory run.
                ASSERT_EQ(s.size(), 5u);
                EXPECT_EQ(c.excitatorySynapseCount, 5);
                for (u32 j = 0; j < 5; ++j) {
                    EXPECT_TRUE(IsPyramidal(SourceNeuron(s[j])));
                    EXPECT_NE(SourceNeuron(s[j]), n);
                    EXPECT_EQ(net.Weight(n, k, j), 2.0f);
                }
            } else if (pyramidal) {
                // About half of the basket cells, inhibitory: the second run only.
                EXPECT_EQ(c.excitatorySynapseCount, 0);
                // The probability is drawn once per basket cell, so ten is the most a soma can
                // get. There is no lower bound here, as a single soma may draw none; the total is
                // bounded after the loop.
                EXPECT_LE(s.size(), kBasket);
                for (u32 j = 0; j < s.size(); ++j) {
                    EXPECT_FALSE(IsPyramidal(SourceNeuron(s[j])));
                    EXPECT_EQ(net.Weight(n, k, j), 4.0f);
                }
            } else {
                // The build's weight: no weight rule in a project without a cell library.
                ASSERT_EQ(s.size(), 3u);
                for (u32 j = 0; j < 3; ++j) EXPECT_EQ(net.Weight(n, k, j), 0.0f);
            }
            for (u32 j = 0; j < s.size(); ++j) {
                EXPECT_EQ(CompartmentOfSynapse(s[j]).neuron, n);
                EXPECT_EQ(CompartmentOfSynapse(s[j]).compartment, k);
                // The order starts afresh at the first inhibitory synapse, so that pair is left
                // out: sources 8, 9 and then 3 are in order if the excitatory run has two. Equal
                // neighbours pass.
                if (j && j != c.excitatorySynapseCount) {
                    EXPECT_LE(s[j - 1].source, s[j].source) << "each run by source";
                }
                ++expectedTerminals[SourceNeuron(s[j])];
                ++neuronSynapses;
            }
        }
    }
    // About half of 10 x 30 possible basket synapses.
    const u64 basketSynapses = synapses - kPyramidal * 5 - kBasket * 3;
    // 300 pairs at one half give 150 on average with a standard deviation of about 8.7, so both
    // bounds lie more than five deviations away. The start value is fixed as well, so the outcome
    // repeats from run to run.
    EXPECT_GT(basketSynapses, 100u);
    EXPECT_LT(basketSynapses, 200u);
    EXPECT_EQ(block->networkTotalB, synapses);
    // Compartments: 30 x 2 + 10 = 70.
    EXPECT_EQ(block->networkTotalC, kPyramidal * 2 + kBasket);
    std::string problem;
    EXPECT_TRUE(CheckCompartmentSynapseRuns(block, &problem)) << problem;

    // Every synapse is a terminal of its source, with the rule's delay.
    u64 terminals = 0;
    u16 longest = 0;
    // Indexed by delay; slots 0 to 7 leave room above the longest delay described, which is 5.
    std::vector<u64> histogram(8, 0);
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        const SNeuronRecord* r = net.Record(n);
        ASSERT_EQ(r->axonTerminalCount, expectedTerminals[n]) << "neuron " << n;
        for (u32 t = 0; t < r->axonTerminalCount; ++t) {
            const SAxonTerminal& a = r->axonTerminals[t];
            // A terminal finds its synapse by node and index together, and the node is the
            // target's, not the source's, as the check below confirms.
            const SSynapse* s = SynapseFromIndex(block, a.node, a.synapse);
            ASSERT_EQ(SourceNeuron(*s), n);
            const u32 target = CompartmentOfSynapse(*s).neuron;
            EXPECT_EQ(a.node, NodeOfNeuron(block, target));
            // Only the rule between pyramidal cells has a spread; the other two give one fixed
            // delay each.
            if (IsPyramidal(n) && IsPyramidal(target)) {
                EXPECT_GE(a.delay, 3);
                EXPECT_LE(a.delay, 5);
            } else {
                EXPECT_EQ(a.delay, 1);  // given, or the build's lower limit without geometry
            }
            longest = std::max(longest, a.delay);
            ++histogram[a.delay];
        }
        terminals += r->axonTerminalCount;
    }
    EXPECT_EQ(terminals, neuronSynapses);
    EXPECT_EQ(block->totalAxonTerminals, terminals);
    EXPECT_EQ(longest, 5) << "150 draws of three delays";
    // Delays 0 to 5 need six slots, one more than the longest delay.
    EXPECT_EQ(block->delayRingLength, longest + 1);
    // Must hold before the loop below reads that many entries of the block's histogram.
    ASSERT_EQ(block->delayHistogramSize, longest + 1);
    for (u32 d = 0; d <= longest; ++d) EXPECT_EQ(block->delayHistogram[d], histogram[d]) << "delay " << d;
    EXPECT_TRUE(Logged("Created simulation with 40 neurons and " + std::to_string(synapses) + " synapses")) << log;
}

TEST_F(DescribedNetworkTest, TheRandomStartValueDecidesTheNetwork) {
    CDescribedNetwork a(TwoTypes(7));
    CDescribedNetwork b(TwoTypes(7));
    CDescribedNetwork c(TwoTypes(8));
    ASSERT_TRUE(a.Ok() && b.Ok() && c.Ok());
    EXPECT_EQ(Sources(a), Sources(b));
    EXPECT_NE(Sources(a), Sources(c));
    // Sources() leaves the delays out, and those are drawn too because of the spread, so they are
    // compared on their own. Equal sources mean equal terminal counts, which lets one index serve
    // both networks.
    for (u32 n = 0; n < a.Count(); ++n)
        for (u32 t = 0; t < a.Record(n)->axonTerminalCount; ++t)
            ASSERT_EQ(a.Record(n)->axonTerminals[t].delay, b.Record(n)->axonTerminals[t].delay);
}

TEST_F(DescribedNetworkTest, ProbabilitiesZeroAndOneAndEveryCompartment) {
    SNetworkDescription d;
    d.types = {InlineCellType("A", CategoryCorticalPyramidal, true)};
    d.populations = {{"A", 6, 3}};
    // Compartment 255 stands for every compartment of the target. The second rule has neither
    // probability nor count and must add nothing; if it did, the somas would exceed five synapses.
    d.rules = {{"A", "A", 255, 1.0f, 0, 1.0f, u16(2)}, {"A", "A", 0, 0.0f, 0, 1.0f, u16(2)}};
    CDescribedNetwork net(d);
    ASSERT_TRUE(net.Ok()) << net.Error();
    for (u32 n = 0; n < 6; ++n)
        for (u32 k = 0; k < 3; ++k) {
            // Five synapses, five distinct sources and none of them the neuron itself leave just
            // one possibility among six cells: each other neuron once.
            std::set<u32> from;
            for (const SSynapse& s : net.Synapses(n, k)) from.insert(SourceNeuron(s));
            EXPECT_EQ(net.Synapses(n, k).size(), 5u) << "every other neuron once, on every compartment";
            EXPECT_EQ(from.size(), 5u);
            EXPECT_EQ(from.count(n), 0u);
        }
    EXPECT_EQ(net.Block()->networkTotalB, 6u * 3 * 5);
}

TEST_F(DescribedNetworkTest, GivenDelaysPassTheBuildsLimits) {
    SNetworkDescription d;
    d.types = {InlineCellType("A", CategoryCorticalPyramidal, true)};
    d.populations = {{"A", 3}};
    // Each entry is target neuron, compartment, source, weight, delay. Neuron 0 gets a delay below
    // the limits and one far above them, neuron 1 an ordinary 7, and the last synapse has no
    // source neuron.
    d.synapses = {{1, 0, MakeSynapseSource(0, SourceNetworkNeuron), 1.0f, u16(0)},
                  {2, 0, MakeSynapseSource(0, SourceNetworkNeuron), 1.0f, u16(5000)},
                  {2, 0, MakeSynapseSource(1, SourceNetworkNeuron), 1.0f, u16(7)},
                  {0, 0, MakeSynapseSource(0, SourceUnconnected), {}, {}}};
    CDescribedNetwork net(d);
    ASSERT_TRUE(net.Ok()) << net.Error();
    SSimulationBlock* block = net.Block();
    // Keyed by target so that the order of the terminals does not matter; neuron 0 has one synapse
    // on each target, so no entry overwrites another.
    std::map<u32, u16> delayOnto;
    for (u32 t = 0; t < net.Record(0)->axonTerminalCount; ++t) {
        const SAxonTerminal& a = net.Record(0)->axonTerminals[t];
        delayOnto[CompartmentOfSynapse(*SynapseFromIndex(block, a.node, a.synapse)).neuron] = a.delay;
    }
    EXPECT_EQ(delayOnto[1], LimitAxonalDelay(0, block->maxAxonalDelaySteps));
    EXPECT_EQ(delayOnto[2], LimitAxonalDelay(5000, block->maxAxonalDelaySteps));
    // The comparison above uses the build's own limit function and would follow any change in it;
    // this pins the lower end to a number, a given 0 becoming 1.
    EXPECT_EQ(delayOnto[1], 1);
    EXPECT_LE(delayOnto[2], kAxonalDelayOverflow);
    ASSERT_EQ(net.Record(1)->axonTerminalCount, 1u);
    EXPECT_EQ(net.Record(1)->axonTerminals[0].delay, 7);
    EXPECT_EQ(block->unconnectedSynapses, 1u);
    EXPECT_EQ(net.Record(0)->compartments[0].excitatorySynapseCount, 0) << "an unconnected synapse is in the second run";
    // The ring is sized by the delay after limiting, not by the 5000 that was asked for.
    EXPECT_EQ(block->delayRingLength, std::max<u16>(delayOnto[2], 7) + 1);
}

TEST_F(DescribedNetworkTest, ADescriptionOutsideTheNetworkIsRefusedWithItsReason) {
    struct Case {
        const char* what;
        std::function<void(SNetworkDescription&)> change;
        const char* reason;
    };
    // Each case changes one thing in a valid description and names the full reason expected, so
    // rewording a message in the builder means changing it here. Valid neurons are 0 to 39, which
    // puts 99 and 41 outside.
    const Case cases[] = {
        {"unknown population type", [](SNetworkDescription& d) { d.populations[0].type = "X"; }, "no cell type \"X\""},
        {"unknown rule type", [](SNetworkDescription& d) { d.rules[0].source = "Y"; }, "no cell type \"Y\""},
        {"compartment beyond the cells'", [](SNetworkDescription& d) { d.rules[0].compartment = 4; },
         "a rule onto compartment 4 of \"Pyr\", whose neurons have 2"},
        {"synapse onto a missing neuron", [](SNetworkDescription& d) { d.synapses = {{99, 0, 0, {}, {}}}; },
         "a synapse onto neuron 99 compartment 0, which the network does not have"},
        {"synapse from a missing neuron", [](SNetworkDescription& d) { d.synapses = {{0, 0, 41, {}, {}}}; },
         "a synapse from neuron 41, which the network does not have"},
        {"no neurons", [](SNetworkDescription& d) { d.populations.clear(); }, "the description has no neurons"},
        {"a release state given", [](SNetworkDescription& d) { d.synapses = {{1, 0, 0, {}, {}}}, d.synapses[0].releaseU = 0.5f; },
         "a synapse with a release state given by hand (the build starts every synapse at the reset)"},
        {"a type twice", [](SNetworkDescription& d) { d.types.push_back(d.types[0]); }, "the cell type \"Pyr\" exists already"},
        {"a synapse table", [](SNetworkDescription& d) { d.table.counts = {1}, d.table.sources = {0}; },
         "a synapse table, which only the record filler reads"},
    };
    for (const Case& c : cases) {
        // A fresh description for each case keeps one change from reaching the next.
        SNetworkDescription d = TwoTypes(1);
        c.change(d);
        CDescribedNetwork net(d);
        EXPECT_FALSE(net.Ok()) << c.what;
        EXPECT_EQ(net.Error(), c.reason) << c.what;
    }
}

}  // namespace

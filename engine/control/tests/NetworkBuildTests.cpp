// The network build's sequence on a hand-built network (pools, final pass, synapse order and
// weights, terminals and delays, statistics) and its pieces on their own: delay limits and
// formula, the weight-limit order, the derived constants, the node reservations.
#include "HandBuiltNetwork.h"
#include "LogCapture.h"
#include "NeuroProject/NeuronRegistry.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronIndex.h"
#include "SynapseLookup.h"
#include "circuit/NetworkBuild.h"
#include "circuit/SynapseWiring.h"
#include "compute/ActivitySpectrum.h"
#include "compute/SynapseCounting.h"
#include "compute/SynapticDelivery.h"
#include "runtime/RandomStreams.h"
#include "runtime/memoryManager.h"
#include "testsupport/compute/RunSettingsOf.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// ---- Delays ----------------------------------------------------------------------------------

TEST(AxonalDelay, LimitsApplyInOrder) {
    // A cap of 0 means no cap of its own, so 5000 still stops at the ceiling of 1024. A cap can
    // lower that ceiling but not raise it: 5000 with cap 300 gives 300, with cap 2000 it gives
    // 1024.
    const struct {
        u64 delay;
        u16 cap;
        u16 expected;
    } cases[] = {
        {0, 0, 1},        {1, 0, 1},       {1023, 0, 1023}, {1024, 0, 1024}, {5000, 0, 1024},
        {5000, 300, 300}, {300, 300, 300}, {299, 300, 299}, {0, 300, 1},     {5000, 2000, 1024},
    };
    for (const auto& c : cases)
        EXPECT_EQ(LimitAxonalDelay(c.delay, c.cap), c.expected) << "delay " << c.delay << " cap " << c.cap;
}

// The arguments are grey-matter distance, path length, the velocity for each, and the step length
// in ms. The two terms are truncated separately before they are added: 7.67 and 2.5 give 7 + 2 =
// 9, where truncating the sum 10.17 would give 10.
TEST(AxonalDelay, GreyMatterTimesFactorPlusWhiteMatterPath) {
    // 1 mm at 0.15 mm/ms is 6.67 steps of 1 ms; x 1.15 = 7.67: 7.
    EXPECT_EQ(AxonalDelaySteps(1.0f, 0.0f, 0.15f, 1.0f, 1.0f), 7u);
    // The path term is truncated on its own: 2.5 mm at 1 mm/ms adds 2.
    EXPECT_EQ(AxonalDelaySteps(1.0f, 2.5f, 0.15f, 1.0f, 1.0f), 9u);
    // A path at or below 2^-23 adds nothing; a shorter step counts more steps.
    EXPECT_EQ(AxonalDelaySteps(1.0f, 1.0e-8f, 0.15f, 1.0f, 1.0f), 7u);
    // At half the step length each term doubles before it is truncated: 15.33 gives 15, not twice
    // the 7 above.
    EXPECT_EQ(AxonalDelaySteps(1.0f, 2.5f, 0.15f, 1.0f, 0.5f), 15u + 5u);
    // No distance and no path: 0 steps, which the limits make 1.
    EXPECT_EQ(LimitAxonalDelay(AxonalDelaySteps(0.0f, 0.0f, 0.15f, 1.0f, 1.0f), 0), 1);
    // A velocity of 0 (or a path that is not a number) gives an infinite time, which must land
    // above every cap instead of converting an infinity to an integer.
    EXPECT_EQ(LimitAxonalDelay(AxonalDelaySteps(1.0f, 0.0f, 0.0f, 1.0f, 1.0f), 0), 1024);
    EXPECT_EQ(LimitAxonalDelay(AxonalDelaySteps(0.0f, 5.0f, 0.15f, 0.0f, 1.0f), 0), 1024);
    // A path that is not a number is told apart from an infinite time: it ends at the lower limit
    // of 1, while the two lines above end at 1024.
    EXPECT_EQ(LimitAxonalDelay(AxonalDelaySteps(0.0f, std::nanf(""), 0.15f, 1.0f, 1.0f), 0), 1);
}

// ---- Derived constants -----------------------------------------------------------------------

TEST(NetworkBuild, WeightLimitGroupsAreOrdered) {
    // Expected order: value 0 is the smallest of the first three, value 1 the largest and value 2
    // the one between; values 3 and 4 are sorted as a pair of their own. In the last row 1 and 5
    // change places, as do 7 and 3, and the 7 stays although it exceeds the 5.
    const struct {
        f32 in[5];
        f32 out[5];
    } cases[] = {
        {{10, 0, 12, 5, 2}, {0, 12, 10, 2, 5}},
        {{0, 10, 5, 3, 7}, {0, 10, 5, 3, 7}},
        {{0, 1, 5, 7, 3}, {0, 5, 1, 3, 7}},
    };
    for (const auto& c : cases) {
        f32 g[5];
        std::copy(c.in, c.in + 5, g);
        OrderWeightLimits(g);
        for (int i = 0; i < 5; ++i) EXPECT_EQ(g[i], c.out[i]) << "value " << i;
    }
    // All four ordered groups of the block, none of the fifth.
    auto block = std::make_unique<SSimulationBlock>();
    memset(block.get(), 0, sizeof(SSimulationBlock));
    block->stepLength = 1.0f;
    // The first two groups are reached through the address of their first field, so the five f32
    // values of each must lie next to each other in SSimulationBlock. Inserting a field there
    // would send the copy below into the wrong members.
    f32* groups[] = {&block->SynWeightMinE, &block->SynWeightMinTC, block->synWeightsInhibitory, block->synWeightsGroup4,
                     block->synWeightsGroup5};
    for (f32* g : groups) std::copy(cases[0].in, cases[0].in + 5, g);
    DeriveBuildConstants(block.get());
    for (int k = 0; k < 4; ++k)
        for (int i = 0; i < 5; ++i) EXPECT_EQ(groups[k][i], cases[0].out[i]) << "group " << k;
    EXPECT_EQ(groups[4][0], 10.0f);
    // DeriveBuildConstants allocates the spectrum buffers, and the unique_ptr releases only the
    // block itself, so they are released here while the block still holds their pointers.
    FreeSpectrumBuffers(block.get());
}

TEST(NetworkBuild, HalfMillisecondStepsGiveTheirSpectrumBins) {
    auto block = std::make_unique<SSimulationBlock>();
    memset(block.get(), 0, sizeof(SSimulationBlock));
    block->stepLength = 0.5f;
    block->NumNeurons = 4;
    block->TauAMPA = 5.0f, block->TauNMDA = 150.0f, block->TauGABAa = 6.0f, block->TauGABAb = 150.0f;
    block->GmTractMaxDist = 3.0f;
    block->TractEndRadius = 0.4f;
    DeriveBuildConstants(block.get());
    EXPECT_EQ(block->stepsPerMs, 2.0f);
    EXPECT_EQ(block->stepsPerMsInt, 2u);
    EXPECT_NEAR(block->spectrumBinWidth, 0.977, 0.001);
    EXPECT_EQ(block->spectrumBins, 102u);
    EXPECT_NE(block->spikeHistory, nullptr);
    EXPECT_NE(block->fftConfig, nullptr);
    // The decay factor covers one step, not one millisecond: exp(-0.5 / 5) is about 0.905, while a
    // whole millisecond would give 0.819.
    EXPECT_FLOAT_EQ(block->conductanceDecay[0], std::exp(-0.5f / 5.0f));
    EXPECT_FLOAT_EQ(block->inverseNeuronCount, 0.25f);
    FreeSpectrumBuffers(block.get());
}

// ---- The hand-built network ------------------------------------------------------------------

std::mutex retinaLock;
// Keyed by retina cell and shared by the whole test program, so SetUp empties it before each test;
// otherwise terminals of an earlier build would be counted again.
std::map<u32, std::vector<SAxonTerminal>> retinaTerminals;

// Takes the place of the installed terminal hook during a test. The lock is needed because wiring
// runs on worker threads, and both the map lookup, which may insert, and the push_back change
// shared state.
void RecordRetinaTerminal(SSimulationBlock*, u32 cell, const SAxonTerminal& terminal) {
    std::lock_guard<std::mutex> guard(retinaLock);
    retinaTerminals[cell].push_back(terminal);
}

// Gives each test a fresh hand-built network whose last build stages are still to run. A test may
// change the block first, then calls Complete and inspects the result. TearDown puts back the
// retina wiring and clears the initial-state source, which are global.
class HandBuiltNetworkTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        ASSERT_TRUE(net.ok);
        block = net.Block();
        retinaTerminals.clear();
        installedWiring = retinaWiring;
        retinaWiring.addTerminal = RecordRetinaTerminal;
        SetInitialStateSource(CountingInitialStateSource, &sourceStart);
        SeedNetworkRandom();
        delete net.project.neuronRegistry;
        net.project.neuronRegistry = new NeuronRegistry(&net.project);
    }
    void TearDown() override {
        retinaWiring = installedWiring;
        SetInitialStateSource(nullptr, nullptr);
        LogCaptureTest::TearDown();
    }
    /// The build from the grown network on (its statistics printed once more into `statistics`).
    void Complete() {
        FILE* out = tmpfile();
        ASSERT_NE(out, nullptr);
        SRunSettings settings = RunSettingsOf(block);
        settings.warmupNoise = false;
        CompleteNetworkBuild(block, settings);
        PrintCreatedNeuronStatistics(block, out);
        rewind(out);
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, out)) > 0) statistics.append(buffer, n);
        fclose(out);
    }
    // The top byte of a source holds its kind. For a network neuron that byte is 0, so the tests
    // use the whole word as the neuron index without masking it.
    bool IsNeuron(u32 source) const { return u8(source >> 24) == SourceNetworkNeuron; }
    u8 BaseOf(u32 neuron) const { return NeuronTypeTables.typeBase[NeuronRecordFromIndex(block, neuron)->typeIndex]; }

    CHandBuiltNetwork net;
    SSimulationBlock* block = nullptr;
    SRetinaWiring installedWiring{};
    u32 sourceStart = 77;
    std::string statistics;
};

// Each compartment stores its excitatory synapses first, excitatorySynapseCount of them, and the
// rest after them. The expected sources come from the hand-built plan, and three things are
// checked: nothing was lost or added, each synapse is in the right run, and each run is sorted by
// source.
TEST_F(HandBuiltNetworkTest, SynapsesAreOrderedIntoTheirTwoRuns) {
    Complete();
    for (u32 n = 0; n < CHandBuiltNetwork::kNeurons; ++n) {
        const SNeuronRecord* r = NeuronRecordFromIndex(block, n);
        const u8 postBase = BaseOf(n);
        for (u32 k = 0; k < r->compartmentCount; ++k) {
            const std::vector<SSynapse> s = net.Synapses(n, k);
            const u32 E = r->compartments[k].excitatorySynapseCount;
            ASSERT_EQ(s.size(), CHandBuiltNetwork::SourcesOf(n, k).size());
            // The same synapses, rearranged.
            std::vector<u32> listed = CHandBuiltNetwork::SourcesOf(n, k), now;
            for (const SSynapse& x : s) now.push_back(x.source);
            std::sort(listed.begin(), listed.end());
            std::sort(now.begin(), now.end());
            EXPECT_EQ(listed, now);
            for (u32 j = 0; j < s.size(); ++j) {
                const u32 source = s[j].source;
                // A retina source counts as excitatory by its kind alone; for a neuron the table
                // decides by the base types of both ends, source first. An unconnected source
                // matches neither and so belongs to the second run.
                const bool excitatory = u8(source >> 24) == SourceExternalExcitatory ||
                                        (IsNeuron(source) && NeuronTypeTables.baseExcitation[BaseOf(source)][postBase] == 1);
                EXPECT_EQ(excitatory, j < E) << "neuron " << n << " compartment " << k << " synapse " << j;
                EXPECT_EQ(CompartmentOfSynapse(s[j]).neuron, n);
            }
            // Each run by source: the retina first, the unconnected last.
            const auto key = [](u32 source) { return u8(source >> 24) == SourceExternalExcitatory ? 0u : source; };
            // The comparison skips j == E, where the second run starts again from low sources.
            // Neuron 0 shares the key 0 with the retina, hence the separate check below that a
            // retina synapse really stands first. An unconnected source needs no special key: its
            // top byte 0xFF already makes it the largest.
            for (u32 j = 1; j < s.size(); ++j)
                if (j != E) {
                    EXPECT_LE(key(s[j - 1].source), key(s[j].source)) << "neuron " << n << " synapse " << j;
                }
            if (n % 4 == 0 && E > 0) {
                EXPECT_EQ(u8(s[0].source >> 24), SourceExternalExcitatory);
            }
            if (n % 5 == 0 && k == 0) {
                EXPECT_EQ(u8(s.back().source >> 24), 0xFF);
            }
        }
    }
    std::string problem;
    EXPECT_TRUE(CheckCompartmentSynapseRuns(block, &problem)) << problem;
}

// Finds each synapse's state through its compartment and run, then derives the expected weight and
// type from the source: the rule of the two base types for neurons, the retinal constants for
// retina input, weight 0 and the dummy type for unconnected ones.
TEST_F(HandBuiltNetworkTest, WeightsAndTypesComeFromTheirSources) {
    Complete();
    const CNeuroProject& p = net.project;
    const u32 bases = p.baseTypeCount;
    for (u32 n = 0; n < CHandBuiltNetwork::kNeurons; ++n) {
        const SNeuronRecord* r = NeuronRecordFromIndex(block, n);
        for (u32 k = 0; k < r->compartmentCount; ++k) {
            const SCompartment& c = r->compartments[k];
            const std::vector<SSynapse> s = net.Synapses(n, k);
            for (u32 j = 0; j < s.size(); ++j) {
                const bool first = j < c.excitatorySynapseCount;
                // State is kept in groups of four and numbered from 0 in each run. With 6
                // excitatory synapses, synapse 11 is element 5 of the second run: place 1 in that
                // run's second group.
                const u32 element = first ? j : j - c.excitatorySynapseCount;
                const SSynapseStateGroup* g = SynapseStateGroupOf(c, first, element);
                const f32 w = g->weight[element % 4];
                const u8 type = g->type[element % 4];
                const u32 source = s[j].source;
                if (IsNeuron(source)) {
                    const SSynapseParamRecord& rule = p.synapseParams[BaseOf(source) * bases + BaseOf(n)];
                    if (rule.SynWeightRandomize) {
                        EXPECT_GE(w, rule.SynWeightMinRandom);
                        EXPECT_LE(w, rule.SynWeightMaxRandom);
                    } else {
                        EXPECT_EQ(w, rule.SynWeightDefault);
                    }
                    const u32 expectedType = p.neuronTypes[NeuronRecordFromIndex(block, source)->typeIndex]->synapseTypeByTarget[r->typeIndex];
                    EXPECT_EQ(type, u8(expectedType) > p.synapseTypes.size() ? 0 : u8(expectedType));
                } else if (u8(source >> 24) == SourceExternalExcitatory) {
                    EXPECT_EQ(w, p.retinalGmax);
                    EXPECT_EQ(type, u8(p.retinalSynapseIndex));
                } else {
                    EXPECT_EQ(w, 0.0f);
                    EXPECT_EQ(type, u8(p.dummySynapseIndex));
                }
            }
            // The release state is ready.
            const SSynapseReleaseGroup* release = SynapseReleaseGroupOf(c, true, 0);
            if (c.excitatorySynapseCount) {
                EXPECT_EQ(release->x[0], 1.0f);
            }
        }
    }
}

// Compares two independent views: the sources in the hand-built plan give the number of terminals
// each neuron should have, and each terminal made by the build must lead back to a synapse that
// names this neuron as its source.
TEST_F(HandBuiltNetworkTest, EveryNeuronSynapseHasItsTerminal) {
    block->sortAxonTerminals = 1;
    Complete();
    u64 terminals = 0, neuronSynapses = 0;
    std::vector<u32> expected(CHandBuiltNetwork::kNeurons, 0);
    for (u32 n = 0; n < CHandBuiltNetwork::kNeurons; ++n)
        for (u32 k = 0; k < CHandBuiltNetwork::CompartmentsOf(n); ++k)
            for (u32 s : CHandBuiltNetwork::SourcesOf(n, k))
                if (IsNeuron(s)) ++expected[s], ++neuronSynapses;
    for (u32 n = 0; n < CHandBuiltNetwork::kNeurons; ++n) {
        const SNeuronRecord* r = NeuronRecordFromIndex(block, n);
        ASSERT_EQ(r->axonTerminalCount, expected[n]) << "neuron " << n;
        terminals += r->axonTerminalCount;
        for (u32 t = 0; t < r->axonTerminalCount; ++t) {
            const SAxonTerminal& a = r->axonTerminals[t];
            const SSynapse* s = SynapseFromIndex(block, a.node, a.synapse);
            EXPECT_EQ(s->source, n) << "terminal " << t << " of neuron " << n;
            // A terminal carries the node of the receiving neuron, because the synapse index is
            // looked up within that node.
            EXPECT_EQ(a.node, NodeOfNeuron(block, CompartmentOfSynapse(*s).neuron));
            // No geometry: every distance is 0, every delay its lower limit.
            EXPECT_EQ(a.delay, 1);
            if (t) {
                EXPECT_LT(r->axonTerminals[t - 1].synapse, a.synapse) << "sorted terminals of neuron " << n;
            }
        }
    }
    EXPECT_EQ(terminals, neuronSynapses);
    EXPECT_EQ(block->totalAxonTerminals, neuronSynapses);
    // The histogram has one entry for each delay from 0 to the largest one: a maximum of 1 gives 2
    // entries, and entry 0 stays empty because the lower limit is 1.
    EXPECT_EQ(block->delayHistogramSize, 2);
    ASSERT_NE(block->delayHistogram, nullptr);
    EXPECT_EQ(block->delayHistogram[0], 0u);
    EXPECT_EQ(block->delayHistogram[1], neuronSynapses);
    EXPECT_TRUE(Logged("Maximum axonal delay: 1 time steps (1.0 ms)")) << log;
    // The retina cells of every fourth neuron got their terminals, 10 steps long.
    for (u32 n = 0; n < CHandBuiltNetwork::kNeurons; n += 4) {
        // Retina cell 40 + n feeds neuron n once in each compartment. Looking up a cell the hook
        // never saw makes an empty list, so such a cell fails this count.
        ASSERT_EQ(retinaTerminals[40 + n].size(), CHandBuiltNetwork::CompartmentsOf(n)) << "cell " << 40 + n;
        for (const SAxonTerminal& a : retinaTerminals[40 + n]) {
            EXPECT_EQ(a.delay, kRetinaTerminalDelay);
            EXPECT_EQ(CompartmentOfSynapse(*SynapseFromIndex(block, a.node, a.synapse)).neuron, n);
        }
    }
}

TEST_F(HandBuiltNetworkTest, CountsStatisticsAndTablesDescribeTheNetwork) {
    Complete();
    u64 synapses = 0, compartments = 0;
    for (u32 n = 0; n < CHandBuiltNetwork::kNeurons; ++n)
        for (u32 k = 0; k < CHandBuiltNetwork::CompartmentsOf(n); ++k) synapses += CHandBuiltNetwork::SourcesOf(n, k).size(), ++compartments;
    EXPECT_EQ(block->networkTotalB, synapses);
    EXPECT_EQ(block->networkTotalC, compartments);
    EXPECT_EQ(block->networkStateBytes, compartments * 48 + synapses * 28);
    EXPECT_EQ(block->maxAxonTerminals, block->maxNeuronAxonTerminals);
    // The injected-current index is the running compartment count.
    u32 sum = 0;
    for (u32 n = 0; n < CHandBuiltNetwork::kNeurons; ++n) {
        // Compared before the neuron's own compartments are added, so each entry is the number of
        // compartments in the neurons before it: counts of 2, 3 and 1 give 0, 2 and 5.
        EXPECT_EQ(block->injectedCurrentIndex[n], sum);
        sum += CHandBuiltNetwork::CompartmentsOf(n);
    }
    EXPECT_TRUE(Logged("Created simulation with 20 neurons and " + std::to_string(synapses) + " synapses")) << log;
    EXPECT_TRUE(Logged("Performing final neuron initialization...")) << log;
    EXPECT_FALSE(Logged("Warmup:")) << log;

    // Read as binary because the comparison is byte for byte; a change to the statistics text or
    // to the hand-built network needs a new golden file.
    std::ifstream golden(std::string(BRENMOOR_SOURCE_DIR) + "/engine/control/tests/data/hand_built_statistics.txt",
                         std::ios::binary);
    ASSERT_TRUE(golden.good());
    std::stringstream expected;
    expected << golden.rdbuf();
    EXPECT_EQ(statistics, expected.str());
    // The connected synapses and the unconnected ones add up to all of them, whichever run of its
    // compartment an unconnected synapse sits in.
    u64 e = 0, i = 0;
    CountSynapses(block, &e, &i);
    EXPECT_EQ(e + i + block->unconnectedSynapses, synapses);
}

// For a network this small the reservation is twice the bytes the neurons need on each node. The
// sizes are computed from the planned records before the build, and afterwards the amount used
// must still fit.
TEST_F(HandBuiltNetworkTest, NodeReservationsHoldEveryAllocationBelowSixtyFourNeurons) {
    u64 perNode[2] = {0, 0};
    ComputeNodePoolSizes(block, perNode);
    u64 need[2] = {0, 0};
    for (u32 n = 0; n < CHandBuiltNetwork::kNeurons; ++n) need[NodeOfNeuron(block, n)] += NeuronNodeBytes(*NeuronRecordFromIndex(block, n));
    for (int d = 0; d < 2; ++d) {
        EXPECT_GT(need[d], 0u);
        EXPECT_EQ(perNode[d], 2 * need[d]) << "node " << d;
    }
    Complete();
    for (u8 d = 0; d < 2; ++d) EXPECT_LE(block->memoryManager->reservations[d].used, block->memoryManager->reservations[d].size);
}

// Overwrites three types after the build and runs the clean-up alone. The limit is inclusive: a
// type equal to the type count stays, while count + 1 and 0xFF become 0.
TEST_F(HandBuiltNetworkTest, TypesAboveTheTypeCountAreCleared) {
    Complete();
    const u8 count = u8(net.project.synapseTypes.size());
    SNeuronRecord* r = NeuronRecordFromIndex(block, 1);
    SCompartment& c = r->compartments[0];
    SSynapseStateGroup* first = SynapseStateGroupOf(c, true, 0);
    SSynapseStateGroup* second = SynapseStateGroupOf(c, false, 0);
    first->type[0] = count;
    first->type[1] = u8(count + 1);
    second->type[0] = 0xFF;
    SanitizeSynapseTypes(block);
    EXPECT_EQ(first->type[0], count);
    EXPECT_EQ(first->type[1], 0);
    EXPECT_EQ(second->type[0], 0);
}

// The back half reads the run's settings it is handed: what it says and what it leaves out follow
// the record, whatever the block holds.
struct SBuildSettingsCase {
    const char* name;
    void (*change)(SRunSettings& settings);
    std::vector<std::string> said;     ///< lines the build logs
    std::vector<std::string> unsaid;   ///< lines it does not
    bool tablesAndStatistics;          ///< the injected-current tables and the statistics are made
};

void PrintTo(const SBuildSettingsCase& c, std::ostream* out) { *out << c.name; }

class BuildSettingsTest : public HandBuiltNetworkTest, public ::testing::WithParamInterface<SBuildSettingsCase> {};

// Calls CompleteNetworkBuild directly, because Complete turns the warm-up noise off and prints the
// statistics itself, which would hide what the settings do. Each case starts from the block's own
// settings and changes only what it is about.
TEST_P(BuildSettingsTest, TheBackHalfDoesWhatTheRecordSays) {
    const SBuildSettingsCase& c = GetParam();
    SRunSettings settings = RunSettingsOf(block);
    c.change(settings);
    CompleteNetworkBuild(block, settings);
    for (const std::string& line : c.said) EXPECT_TRUE(Logged(line)) << line << "\n" << log;
    for (const std::string& line : c.unsaid) EXPECT_FALSE(Logged(line)) << line << "\n" << log;
    EXPECT_TRUE(Logged("Created simulation with 20 neurons")) << log;
    EXPECT_EQ(block->injectedCurrentIndex != nullptr, c.tablesAndStatistics);
    EXPECT_EQ(Logged("Created neuron statistics:"), c.tablesAndStatistics) << log;
}

const SBuildSettingsCase kBuildSettingsCases[] = {
    {"Defaults", [](SRunSettings&) {}, {"Warmup: will inject noise (mPSPs) during first 100 frames."},
     {"Benchmark results"}, true},
    {"WarmupLength", [](SRunSettings& s) { s.warmupSamples = 37; },
     {"Warmup: will inject noise (mPSPs) during first 37 frames."}, {}, true},
    {"NoWarmupNoise", [](SRunSettings& s) { s.warmupNoise = false; }, {}, {"Warmup:"}, true},
    {"BenchmarkHasNoWarmupNoise", [](SRunSettings& s) { s.benchmark = true; }, {}, {"Warmup:"}, true},
    {"BenchmarkReport",
     [](SRunSettings& s) {
         s.writeBenchmarkReport = true;
         s.benchmarkReportPath = "/tmp/report-of-the-settings-test.txt";
         s.warmupSamples = 10;
         s.benchmarkSamples = 5;
     },
     {"Benchmark results will be written to /tmp/report-of-the-settings-test.txt after 15 simulation frames"}, {}, true},
    {"EndAfterTheNetworkIsAnnounced", [](SRunSettings& s) { s.endBuildAfterStatistics = true; }, {}, {}, false},
};

INSTANTIATE_TEST_SUITE_P(RunSettings, BuildSettingsTest, ::testing::ValuesIn(kBuildSettingsCases),
                         [](const ::testing::TestParamInfo<SBuildSettingsCase>& info) { return std::string(info.param.name); });

// The exit hook in the test below captures nothing, so the fixture's log reaches it through this
// pointer.
std::string* deathLog = nullptr;

TEST_F(HandBuiltNetworkTest, AMissingTerminalSlotIsRefusedNotWritten) {
    // A source whose plan was one short: its last terminal has no slot. The wiring worker that
    // meets it ends the process with the reason instead of writing past the array.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Neuron 7 had 5 terminals planned; with 4 the fifth one finds no slot, which is the 4 in the
    // expected message.
    NeuronRecordFromIndex(block, 7)->axonTerminalCount -= 1;
    deathLog = &log;
    // In the threadsafe style the child process runs the test again from its start up to this
    // statement, so the shortened plan and deathLog are set there too.
    EXPECT_DEATH(
        {
            SetFatalExitHook([](int) {
                // EXPECT_DEATH matches what the child writes to stderr, and the message is held in
                // the captured log, so it is copied there. _exit then ends the process at once,
                // without the exit handlers and static destructors that could meet worker threads
                // still running.
                fputs(deathLog->c_str(), stderr);
                _exit(3);
            });
            Complete();
        },
        "Neuron 7 has more axon terminals than the 4 planned for it!");
}

class NodeMemoryTest : public LogCaptureTest {};

TEST_F(NodeMemoryTest, TakingMoreThanTheReservationIsTheOutOfMemoryError) {
    u64 claimed = 0;
    SMemoryManager* mm = CreateMemoryManager(&claimed, 1);
    // Of 4096 bytes the first request takes 4000, a multiple of 16, which leaves 96: too few for
    // the next 200.
    ReserveNodeMemory(mm, 0, 4096, false);
    EXPECT_NE(AllocateNodeMemoryAligned(mm, 0, 4000, 16), nullptr);
    EXPECT_THROW(AllocateNodeMemoryAligned(mm, 0, 200, 16), FatalExit);
    EXPECT_NE(log.find("Out of memory error"), std::string::npos) << log;
    EXPECT_NE(log.find("File: memoryManager, line:"), std::string::npos) << log;
    DestroyMemoryManager(mm);
}

}  // namespace

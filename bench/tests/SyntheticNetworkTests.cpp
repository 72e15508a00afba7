// The synthetic network of the benchmark: what it builds (counts, sections, delays, terminals)
// and that the CPU compute node steps it at a plausible rate.
#include "ComparisonNetwork.h"
#include "SyntheticNetwork.h"

#include "SynapseLookup.h"
#include "compute/EngineWords.h"
#include "compute/SynapticDelivery.h"
#include "testsupport/compute/FixedStartValues.h"
#include "NeuronIndex.h"
#include "runtime/ProcessSetup.h"
#include "runtime/memoryManager.h"
#include "runtime/NumaMemoryPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <utility>
#include <vector>

namespace {

SSyntheticNetworkOptions Small() {
    SSyntheticNetworkOptions o;
    o.neurons = 1000;
    o.synapsesPerNeuron = 50;
    o.delayMin = 2;
    o.delayMax = 7;
    o.threads = 2;
    return o;
}

class SyntheticNetworkTest : public ::testing::Test {
protected:
    void SetUp() override { InitializeEngineProcess(); }
};

TEST_F(SyntheticNetworkTest, BuildsTheCountsSectionsAndDelaysAsked) {
    for (u32 compartments : {1u, 3u}) {
        SCOPED_TRACE(compartments);
        SSyntheticNetworkOptions o = Small();
        o.compartments = compartments;
        CSyntheticNetwork net(o);
        EXPECT_EQ(net.synapseCount, 50'000u);
        EXPECT_EQ(net.inhibitoryCount, 200u);
        EXPECT_EQ(net.block->totalAxonTerminals, 50'000u);
        EXPECT_EQ(net.block->delayRingLength, 8u);
        EXPECT_EQ(net.block->memoryManager->nodes[0].synapsesUsed, 50'000u);

        u64 terminals = 0;
        std::set<u32> delays;
        std::vector<u32> incoming(o.neurons, 0);
        for (u32 n = 0; n < o.neurons; ++n) {
            const SNeuronRecord* r = net.Record(n);
            ASSERT_EQ(r->compartmentCount, compartments);
            EXPECT_EQ(r->typeIndex, net.IsInhibitory(n) ? 1 : 0);
            u32 synapses = 0;
            for (u32 k = 0; k < compartments; ++k) {
                const SCompartment& c = r->compartments[k];
                synapses += c.synapseCount;
                ASSERT_NE(c.synapseState, nullptr);
                EXPECT_EQ(ParentOf(c), k == 0 ? kNoParentCompartment : k - 1);
                // Excitatory sources first, then inhibitory ones; every synapse names this compartment.
                for (u32 j = 0; j < c.synapseCount; ++j) {
                    const SSynapse& s = *SynapseFromIndex(net.block, 0, c.firstSynapse + j);
                    EXPECT_EQ(net.IsInhibitory(SourceNeuron(s)), j >= c.excitatorySynapseCount);
                    EXPECT_NE(SourceNeuron(s), n);
                    const SSynapseTarget t = CompartmentOfSynapse(s);
                    ASSERT_EQ(t.neuron, n);
                    ASSERT_EQ(t.compartment, k);
                }
            }
            EXPECT_EQ(synapses, 50u);
            for (u32 i = 0; i < r->axonTerminalCount; ++i) {
                const SAxonTerminal& t = r->axonTerminals[i];
                delays.insert(t.delay);
                ASSERT_GE(t.delay, 2u);
                ASSERT_LE(t.delay, 7u);
                // The terminal reaches a synapse whose source is this neuron.
                ASSERT_EQ(SourceNeuron(*SynapseFromIndex(net.block, 0, t.synapse)), n);
                ++incoming[CompartmentOfSynapse(*SynapseFromIndex(net.block, 0, t.synapse)).neuron];
            }
            terminals += r->axonTerminalCount;
        }
        EXPECT_EQ(terminals, 50'000u);
        EXPECT_EQ(delays, (std::set<u32>{2, 3, 4, 5, 6, 7}));
        for (u32 n = 0; n < o.neurons; ++n) ASSERT_EQ(incoming[n], 50u) << n;
        EXPECT_GT(net.ClaimedBytes(), 50'000u * (sizeof(SSynapse) + 16 + sizeof(SAxonTerminal)));
    }
}

// The delivery's condition on the pools: each compartment's synapses one run of its own, every
// synapse of a run targeting its compartment. A built network keeps it; each way of breaking it
// is found.
TEST_F(SyntheticNetworkTest, EachCompartmentsSynapsesAreOneRunOfItsOwn) {
    SSyntheticNetworkOptions o = Small();
    o.compartments = 3;
    CSyntheticNetwork net(o);
    std::string problem;
    ASSERT_TRUE(CheckCompartmentSynapseRuns(net.block, &problem)) << problem;

    SCompartment& a = net.Record(10)->compartments[1];
    SCompartment& b = net.Record(11)->compartments[0];
    SSynapse& inside = *SynapseFromIndex(net.block, 0, u64(a.firstSynapse) + 2);
    const u32 target = inside.target;
    inside.target = (u32(2) << 24) | 10;  // compartment 2 of the same neuron
    EXPECT_FALSE(CheckCompartmentSynapseRuns(net.block, &problem));
    EXPECT_NE(problem.find("lies in the run of neuron 10, compartment 1 but targets neuron 10, compartment 2"),
              std::string::npos) << problem;
    inside.target = target;

    const u32 firstOfB = b.firstSynapse;
    b.firstSynapse = a.firstSynapse + 1;  // starts inside another compartment's run
    EXPECT_FALSE(CheckCompartmentSynapseRuns(net.block, &problem));
    EXPECT_NE(problem.find("overlap"), std::string::npos) << problem;
    b.firstSynapse = firstOfB;

    const u32 count = b.synapseCount;
    b.synapseCount = u32(net.block->memoryManager->nodes[0].synapsesUsed);  // runs past the pool
    EXPECT_FALSE(CheckCompartmentSynapseRuns(net.block, &problem));
    EXPECT_NE(problem.find("beyond"), std::string::npos) << problem;
    b.synapseCount = count;
    EXPECT_TRUE(CheckCompartmentSynapseRuns(net.block, &problem)) << problem;
}

TEST_F(SyntheticNetworkTest, SameInitialStateSameNetwork) {
    SSyntheticNetworkOptions o = Small();
    CSyntheticNetwork a(o), b(o);
    o.streamInit = 2;
    CSyntheticNetwork c(o);
    bool allSame = true, anyDifferent = false;
    for (u32 i = 0; i < 50'000; i += 7) {
        const u32 source = SynapseFromIndex(a.block, 0, i)->source;
        allSame = allSame && source == SynapseFromIndex(b.block, 0, i)->source;
        anyDifferent = anyDifferent || source != SynapseFromIndex(c.block, 0, i)->source;
    }
    EXPECT_TRUE(allSame);
    EXPECT_TRUE(anyDifferent);
}

TEST_F(SyntheticNetworkTest, SteppingFiresAtAPlausibleRate) {
    SSyntheticNetworkOptions o = Small();
    o.neurons = 2000;
    o.synapsesPerNeuron = 100;
    o.delayMin = 1;
    o.delayMax = 20;
    CSyntheticNetwork net(o);
    SSyntheticRunFigures f;
    std::vector<u64> reported;
    ASSERT_TRUE(RunSyntheticNetwork(net, 600, &f, [&](u64 step, f64, u64) { reported.push_back(step); }, 200));
    EXPECT_EQ(f.steps, 600u);
    EXPECT_EQ(net.block->stepCounter, 600u);
    EXPECT_FALSE(reported.empty());
    // Driven but not saturated: between 0.5 and 100 spikes per neuron per second.
    EXPECT_GT(f.meanRateHz, 0.5);
    EXPECT_LT(f.meanRateHz, 100.0);
    EXPECT_EQ(f.spikes, net.SomaticSpikes());
    EXPECT_GT(f.events, f.spikes);
    EXPECT_GT(f.bytesPerSynapse, f64(sizeof(SSynapse) + 16 + sizeof(SAxonTerminal)));

    // A second run goes on from where the first stopped.
    ASSERT_TRUE(RunSyntheticNetwork(net, 100, &f));
    EXPECT_EQ(net.block->stepCounter, 700u);
    EXPECT_EQ(f.steps, 100u);
}

// The step's sums do not depend on how many threads make them: each compartment gets its
// synaptic adds in one order whatever thread delivers them, so every thread count leaves the
// same state, with plasticity too.
TEST_F(SyntheticNetworkTest, EveryThreadCountLeavesTheSameState) {
    struct SCase {
        u32 compartments;
        bool stdp;
    };
    for (const SCase c : {SCase{1, false}, SCase{3, false}, SCase{1, true}}) {
        SCOPED_TRACE(testing::Message() << c.compartments << " compartments, STDP " << c.stdp);
        u64 expected = 0, expectedSpikes = 0;
        std::vector<std::pair<u32, u64>> expectedCells;  // spike count and last spike step per neuron
        for (u32 threads : {1u, 2u, 3u, 7u, 16u}) {
            SCOPED_TRACE(threads);
            CSyntheticNetwork net(ComparisonNetwork(c.compartments, c.stdp, threads));
            SSyntheticRunFigures f;
            ASSERT_TRUE(RunSyntheticNetwork(net, 400, &f));
            ASSERT_EQ(f.steps, 400u);
            // Alive, so that the comparison has something to compare.
            EXPECT_GT(f.spikes, 3000u);
            if (threads == 1) {
                expected = SyntheticStateFingerprint(net);
                expectedSpikes = f.spikes;
                expectedCells.clear();
                for (u32 n = 0; n < net.options.neurons; ++n)
                    expectedCells.emplace_back(net.Record(n)->spikeCount, net.Record(n)->compartments[0].lastSpikeStep);
                continue;
            }
            EXPECT_EQ(f.spikes, expectedSpikes);
            EXPECT_EQ(SyntheticStateFingerprint(net), expected);
            // A rare difference names its cells and when they last fired: where it began.
            for (u32 n = 0, shown = 0; f.spikes != expectedSpikes && n < net.options.neurons && shown < 20; ++n) {
                const SNeuronRecord* r = net.Record(n);
                if (r->spikeCount == expectedCells[n].first) continue;
                ++shown;
                ADD_FAILURE() << "neuron " << n << (net.IsInhibitory(n) ? " (inhibitory)" : "") << ": "
                              << r->spikeCount << " spikes, last at step " << r->compartments[0].lastSpikeStep
                              << "; on 1 thread " << expectedCells[n].first << ", last at step "
                              << expectedCells[n].second;
            }
        }
    }
}

// What a run leaves does not depend on the start values drawn for it. The synthetic network's
// spontaneous-release rate is nought, and a silent neuron releases nothing even where its release
// draw comes out exactly 0. Such a draw, at one of the 300,000 draws of the first hundred steps
// (about one run in 14,000), once released that neuron's terminals: the thread-count comparison
// above then split by a spike or two in whichever run had it, only fast-spiking cells differing.
// Each case makes the start value whose draw is 0 at a neuron and step; the same run with a
// threshold of 1, which lets that draw through, shows that a release there would change the state.
TEST_F(SyntheticNetworkTest, ARunsStartValuesChangeNothingItLeaves) {
    struct SCase {
        const char* what;
        u32 neuron;
        u64 step;
        bool inhibitory;
    };
    const SCase cases[] = {
        {"an excitatory cell at step 19", 1326, 19, false},
        {"an inhibitory cell at step 4", 879, 4, true},
    };
    // The synthetic run keeps the warm-up noise of the run's settings: the first hundred steps'
    // draws are made for every neuron.
    SSyntheticRunFigures f;
    CSyntheticNetwork reference(ComparisonNetwork(1, false, 1));
    ASSERT_TRUE(RunSyntheticNetwork(reference, 400, &f));
    const u64 expected = SyntheticStateFingerprint(reference), expectedSpikes = f.spikes;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(reference.IsInhibitory(c.neuron), c.inhibitory);
        const u64 start = StartWithADrawOfZero(c.neuron, c.step);
        ASSERT_EQ(KeyedDraw(start, c.neuron, c.step), 0u);
        const CFixedStartValues fixed(start);
        for (u32 threads : {1u, 3u}) {
            SCOPED_TRACE(testing::Message() << threads << " threads");
            CSyntheticNetwork net(ComparisonNetwork(1, false, threads));
            ASSERT_EQ(net.block->mpspThreshold, 0u);
            ASSERT_TRUE(RunSyntheticNetwork(net, 400, &f));
            EXPECT_EQ(f.spikes, expectedSpikes);
            EXPECT_EQ(SyntheticStateFingerprint(net), expected);
        }
        CSyntheticNetwork releasing(ComparisonNetwork(1, false, 1));
        releasing.block->mpspThreshold = 1;
        ASSERT_TRUE(RunSyntheticNetwork(releasing, 400, &f));
        EXPECT_NE(SyntheticStateFingerprint(releasing), expected) << "a threshold of 1 let the draw of 0 release nothing";
    }
}

// The plasticity of the benchmark is dominated by depression: uncorrelated firing weakens the
// synapses between excitatory cells a little, the others do not learn, every weight stays within
// its limits, and the rate stays within 1.5 times that of the same network without plasticity.
TEST_F(SyntheticNetworkTest, PlasticityWeakensSlowlyAndKeepsTheRate) {
    SSyntheticNetworkOptions o = Small();
    o.neurons = 4000;
    o.synapsesPerNeuron = 200;
    o.delayMin = 1;
    o.delayMax = 20;
    o.threads = 4;
    SSyntheticRunFigures plain, learning;
    {
        CSyntheticNetwork net(o);
        ASSERT_TRUE(RunSyntheticNetwork(net, 1500, &plain));
    }
    o.stdp = true;
    CSyntheticNetwork net(o);
    const SSyntheticWeights before = ExcitatoryWeights(net);
    ASSERT_TRUE(RunSyntheticNetwork(net, 1500, &learning));
    const SSyntheticWeights after = ExcitatoryWeights(net);

    EXPECT_GT(plain.meanRateHz, 1.0);
    EXPECT_LT(learning.meanRateHz, 1.5 * plain.meanRateHz);
    EXPECT_GT(learning.meanRateHz, plain.meanRateHz / 1.5);
    EXPECT_LT(after.meanOnto[0], before.meanOnto[0] * 0.99);
    EXPECT_GT(after.meanOnto[0], before.meanOnto[0] * 0.5);
    EXPECT_EQ(after.meanOnto[1], before.meanOnto[1]);
    for (u32 n = 0; n < o.neurons; ++n) {
        const SCompartment& c = net.Record(n)->compartments[0];
        for (u32 j = 0; j < c.excitatorySynapseCount; ++j) {
            const f32 w = SynapseStateGroupOf(c, true, j)->weight[j % 4];
            ASSERT_GE(w, 0.0f);
            ASSERT_LE(w, net.WeightLimit());
        }
    }
}

TEST_F(SyntheticNetworkTest, RefusesWhatTheRecordsCannotHold) {
    struct SCase {
        const char* what;
        void (*change)(SSyntheticNetworkOptions&);
    };
    const SCase cases[] = {
        {"one neuron", [](SSyntheticNetworkOptions& o) { o.neurons = 1; }},
        {"too many neurons", [](SSyntheticNetworkOptions& o) { o.neurons = kSyntheticMaxNeurons + 1; }},
        {"no compartment", [](SSyntheticNetworkOptions& o) { o.compartments = 0; }},
        {"256 compartments", [](SSyntheticNetworkOptions& o) { o.compartments = 256; }},
        {"65,536 synapses on a compartment", [](SSyntheticNetworkOptions& o) { o.synapsesPerNeuron = 65536; }},
        {"delays reversed", [](SSyntheticNetworkOptions& o) { o.delayMin = 5, o.delayMax = 4; }},
        {"delay too long", [](SSyntheticNetworkOptions& o) { o.delayMax = 65535; }},
        {"share above 1", [](SSyntheticNetworkOptions& o) { o.inhibitoryShare = 1.5f; }},
        {"share not a number", [](SSyntheticNetworkOptions& o) { o.inhibitoryShare = NAN; }},
        {"too many threads", [](SSyntheticNetworkOptions& o) { o.threads = 65; }},
        {"more memory than the machine", [](SSyntheticNetworkOptions& o) { o.neurons = 1u << 24, o.synapsesPerNeuron = 255; }},
    };
    for (const SCase& c : cases) {
        SSyntheticNetworkOptions o = Small();
        c.change(o);
        std::string error;
        EXPECT_FALSE(ValidateSyntheticOptions(o, &error)) << c.what;
        EXPECT_FALSE(error.empty()) << c.what;
    }
    std::string error;
    EXPECT_TRUE(ValidateSyntheticOptions(Small(), &error)) << error;
}

}  // namespace

// Networks grown from the test library on the synthetic brain by the whole network build (cells,
// synapses, terminals, delays) and stepped by the CPU compute node: the built network's
// invariants, its activity, the same spikes on one and on sixteen compute threads, and the
// sensory stimulator's drive.
#include "Eventually.h"
#include "LogCapture.h"
#include "testsupport/circuit/CircuitWorld.h"
#include "testsupport/compute/UnitStepBlock.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronIndex.h"
#include "SynapseLookup.h"
#include "circuit/NetworkBuild.h"
#include "circuit/SensoryStimulator.h"
#include "compute/ComputeMgr.h"
#include "compute/CpuComputeNode.h"
#include "compute/EngineWords.h"
#include "compute/SynapticDelivery.h"
#include "control/EngineContext.h"
#include "control/simulationControl.h"
#include "runtime/ProcessSetup.h"
#include "runtime/RandomStreams.h"
#include "runtime/memoryManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "compute/tests/ManagerStop.h"
#include "testsupport/compute/RunSettingsOf.h"

namespace {

std::atomic<u32> stopsDone{0};
void CountStop(int) { stopsDone.fetch_add(1); }

/// The somatic spikes of a run: (step, neuron) in the order the serial end saw them.
using Raster = std::vector<std::pair<u64, u32>>;

/// Everything stepping changes in a built network, to step it again from the same start.
struct SNetworkState {
    std::vector<SNeuronRecord> records;
    std::vector<SCompartment> compartments;
    std::vector<std::vector<u8>> storage;
    std::vector<std::vector<u8>> pools;
    u64 stepCounter = 0, cumulativeSpikes = 0;
};

class GrownNetworkTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        InitializeEngineProcess();
        SetInitialStateSource(CountingInitialStateSource, &initialStates);
        // Every case grows its network in a world of its own: the world's tract records are made
        // once (the tract phase is left out of these builds), and a build writes into them (the
        // brainstem cells clear the end weights of the tracts they rise along), so a later build on
        // the same records would differ. The product's builds make the tract records afresh.
        DropSharedWorld();
        world = SharedWorld();
        ASSERT_TRUE(world->ok) << log;
        block = world->block.get();
        hostedMode.store(true);
        // The shared world owns its tract records and its geometry: a stop releases the
        // network's own data only.
        SSimulationServices& services = EngineContextOf(block).services;
        services.releaseNetworkData = [](SSimulationBlock* b) { FreeNeuronVoxelGrid(b); };
        services.releaseGeometry = [](SSimulationBlock*) {};
    }
    void TearDown() override {
        if (built) {
            logThreshold = 255;
            StopSimulation(block);
            logThreshold = 1;
        }
        EngineContextOf(block).services = ProductionSimulationServices();
        hostedMode.store(false);
        SetStopAtStepExitHook(nullptr);
        SetInitialStateSource(nullptr, nullptr);
        LogCaptureTest::TearDown();
    }

    /// Builds the project's network of `neurons` with `workers` build workers over `nodes` nodes.
    void Build(u32 neurons, u32 workers, u32 nodes = 1) {
        if (!lockReady) InitializeStateLock(block);
        lockReady = true;
        SetBlockDefaults(block, false);
        world->project.ApplyToSimulation();
        block->NumNeurons = neurons;
        block->visualizationEnabled = 0;
        // As a start leaves a block that an earlier simulation ran in.
        block->stopFlag = 0;
        block->stepCounter = 0;
        block->cumulativeSpikes = 0;
        block->threadLayout = new SThreadLayout{};
        FillEvenThreadLayout(block, *block->threadLayout, neurons, workers, nodes);
        BuildNetworkWith(block, RunSettingsOf(block), world->phases);
        built = true;
        this->nodes = nodes;
    }

    /// Steps the built network `steps` times on `threads` compute threads; the raster of the run.
    Raster Run(u64 steps, u32 threads) {
        const u32 neurons = block->NumNeurons;
        FillEvenThreadLayout(block, *block->threadLayout, neurons, threads, nodes);
        struct SRecorder {
            SSimulationBlock* block;
            Raster raster;
            std::vector<u32> seen;
        } recorder{block, {}, std::vector<u32>(neurons, 0)};
        for (u32 n = 0; n < neurons; ++n) recorder.seen[n] = NeuronRecordFromIndex(block, n)->spikeCount;
        const SManagerStopsAlone managerStops;
        auto mgr = std::make_unique<CComputeMgr>();
        SRunSettings settings = RunSettingsOf(block);
        settings.warmupNoise = warmupNoise;
        settings.stopAtStep = u32(StepCounterOf(block) + steps);
        mgr->AttachSimulationData(block, settings);
        mgr->AddStepObserver(StepObserverPlace::SerialEnd, {
            [](const SStepEnd& end, void* context) {
                auto* r = static_cast<SRecorder*>(context);
                for (u32 n = 0; n < r->seen.size(); ++n) {
                    const u32 count = NeuronRecordFromIndex(r->block, n)->spikeCount;
                    if (count != r->seen[n]) r->raster.emplace_back(end.step - 1, n);
                    r->seen[n] = count;
                }
            },
            &recorder});
        const u32 before = stopsDone.load();
        SetStopAtStepExitHook(&CountStop);
        mgr->DiscoverComputeNodes();
        mgr->RunSimulation();
        EXPECT_TRUE(Eventually([&] { return stopsDone.load() != before; }));
        EXPECT_EQ(StepCounterOf(block), steps);
        mgr.reset();
        std::atomic_ref<u8>(block->stopFlag).store(0);
        return std::move(recorder.raster);
    }

    SNetworkState Save() {
        SNetworkState s;
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
            s.records.push_back(r);
            for (u32 k = 0; k < r.compartmentCount; ++k) {
                const SCompartment& c = r.compartments[k];
                s.compartments.push_back(c);
                const u8* bytes = static_cast<const u8*>(c.synapseState);
                s.storage.emplace_back(bytes, bytes + (bytes ? kSynapseStorageOps.size(&c) : 0));
            }
        }
        for (u32 d = 0; d < std::max<u32>(block->nodeCount, 1); ++d) {
            const u8* base = SynapsePoolBase(block->memoryManager, u8(d));
            s.pools.emplace_back(base, base + block->memoryManager->nodes[d].synapsesUsed * sizeof(SSynapse));
        }
        s.stepCounter = block->stepCounter;
        s.cumulativeSpikes = block->cumulativeSpikes;
        return s;
    }

    void Restore(const SNetworkState& s) {
        size_t c = 0;
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
            r = s.records[n];
            for (u32 k = 0; k < r.compartmentCount; ++k, ++c) {
                r.compartments[k] = s.compartments[c];
                if (!s.storage[c].empty()) memcpy(r.compartments[k].synapseState, s.storage[c].data(), s.storage[c].size());
            }
        }
        for (u32 d = 0; d < s.pools.size(); ++d)
            memcpy(SynapsePoolBase(block->memoryManager, u8(d)), s.pools[d].data(), s.pools[d].size());
        block->stepCounter = s.stepCounter;
        block->cumulativeSpikes = s.cumulativeSpikes;
    }

    /// Mean somatic rate (Hz) per neuron category over `steps` steps of `raster`.
    std::map<u8, f64> RatesByCategory(const Raster& raster, u64 steps, f64* mean) {
        std::map<u8, u64> spikes, cells;
        for (u32 n = 0; n < block->NumNeurons; ++n) ++cells[NeuronTypeTables.typeCategory[NeuronRecordFromIndex(block, n)->typeIndex]];
        for (const auto& [step, n] : raster) ++spikes[NeuronTypeTables.typeCategory[NeuronRecordFromIndex(block, n)->typeIndex]];
        const f64 seconds = f64(steps) * block->stepLength * 1e-3;
        std::map<u8, f64> rates;
        for (const auto& [category, count] : cells) rates[category] = f64(spikes[category]) / f64(count) / seconds;
        *mean = f64(raster.size()) / f64(block->NumNeurons) / seconds;
        return rates;
    }

    CCircuitWorld* world = nullptr;
    SSimulationBlock* block = nullptr;
    u32 initialStates = 1;
    u32 nodes = 1;
    bool warmupNoise = true;  ///< the runs' settings: the spontaneous release of the first steps
    bool built = false;
    bool lockReady = false;
};

TEST_F(GrownNetworkTest, TheBuiltNetworkWiresEverySynapseToATerminalOfItsSource) {
    Build(8000, 8, 2);
    EXPECT_TRUE(Logged("Thalamocortical system successfully generated in")) << log;
    EXPECT_TRUE(Logged("Created simulation with 8000 neurons and ")) << log;
    const u32 N = block->NumNeurons;
    std::vector<u64> fromNeuron(N, 0);
    u64 synapses = 0, connected = 0;
    for (u32 n = 0; n < N; ++n) {
        const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
        for (u32 k = 0; k < r.compartmentCount; ++k) {
            const SCompartment& c = r.compartments[k];
            synapses += c.synapseCount;
            const SSynapse* s = c.synapseCount ? SynapseFromIndex(block, NodeOfNeuron(block, n), c.firstSynapse) : nullptr;
            for (u32 i = 0; i < c.synapseCount; ++i)
                if (SourceKind(s[i]) == SourceNetworkNeuron) ++fromNeuron[SourceNeuron(s[i])], ++connected;
        }
    }
    EXPECT_EQ(synapses, block->networkTotalB);
    EXPECT_GT(connected, u64(N));
    u64 terminals = 0;
    for (u32 n = 0; n < N; ++n) {
        const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
        ASSERT_EQ(r.axonTerminalCount, fromNeuron[n]) << "neuron " << n;
        for (u32 t = 0; t < r.axonTerminalCount; ++t) {
            const SAxonTerminal& a = r.axonTerminals[t];
            const SSynapse& s = *SynapseFromIndex(block, a.node, a.synapse);
            ASSERT_EQ(s.source, n) << "terminal " << t << " of neuron " << n;
            EXPECT_GE(a.delay, 1);
        }
        terminals += r.axonTerminalCount;
    }
    EXPECT_EQ(terminals, block->totalAxonTerminals);
    std::string problem;
    EXPECT_TRUE(CheckCompartmentSynapseRuns(block, &problem)) << problem;
    // Grown on eight workers, every node's compartments still lie one neuron after the other.
    for (u32 d = 0; d < 2; ++d) {
        const SCompartment* next = nullptr;
        for (u32 n = block->nodeRanges[d].firstNeuron; n < block->nodeRanges[d].endNeuron; ++n) {
            const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
            if (!r.compartments) continue;
            if (next) {
                ASSERT_EQ(r.compartments, next) << "neuron " << n;
            }
            next = r.compartments + r.compartmentCount;
        }
        EXPECT_NE(next, nullptr);
    }
    ASSERT_NE(SensoryStimulatorOf(block), nullptr);
    EXPECT_EQ(SensoryStimulatorOf(block)->brainstemCount, 0u);
}

TEST_F(GrownNetworkTest, TheProjectsNetworkStepsOnSixteenThreadsAtALivelyRate) {
    Build(32768, 16);
    // The drive a user gives a network: a background current and spontaneous release.
    block->InjectCurrent = block->InjectCurrentTha = 60.0f;
    block->corticalMpspInsertion = block->thalamicMpspInsertion = 1;
    const u64 steps = 1000;
    const Raster raster = Run(steps, 16);
    f64 mean = 0;
    const std::map<u8, f64> rates = RatesByCategory(raster, steps, &mean);
    for (const auto& [category, rate] : rates) printf("category %3u: %7.2f Hz\n", category, rate);
    printf("mean: %.2f Hz\n", mean);
    EXPECT_GE(mean, 0.5);
    EXPECT_LE(mean, 50.0);
}

TEST_F(GrownNetworkTest, OneBuiltNetworkSpikesAlikeOnOneAndOnSixteenThreads) {
    Build(8000, 16);
    // The only drive is a steady current: no draw of any thread's generator.
    warmupNoise = false;
    block->corticalMpspInsertion = block->thalamicMpspInsertion = 0;
    block->InjectCurrent = block->InjectCurrentTha = 120.0f;
    const SNetworkState start = Save();
    const Raster one = Run(300, 1);
    std::vector<f32> v1;
    for (u32 n = 0; n < block->NumNeurons; ++n) v1.push_back(NeuronRecordFromIndex(block, n)->compartments[0].v);
    Restore(start);
    const Raster sixteen = Run(300, 16);
    ASSERT_GT(one.size(), 1000u);
    EXPECT_EQ(one, sixteen);
    for (u32 n = 0; n < block->NumNeurons; ++n) ASSERT_EQ(NeuronRecordFromIndex(block, n)->compartments[0].v, v1[n]) << n;
}

TEST_F(GrownNetworkTest, TheMonitorFiresTheStimulatorsPopulationsIntoTheNetwork) {
    Build(8000, 4);
    warmupNoise = false;  // no spontaneous release: the stimulator is the only drive
    CSensoryStimulator& s = *SensoryStimulatorOf(block);
    ASSERT_GT(s.auditoryCount + s.visualCount + s.somatosensoryCount, 0u);
    for (StimulusPopulation p : {StimulusPopulation::Visual, StimulusPopulation::Auditory,
                                 StimulusPopulation::Somatosensory, StimulusPopulation::Brainstem})
        s.SetRate(p, 1000.0f);  // every step
    std::set<u32> driven(s.auditoryCells, s.auditoryCells + s.auditoryCount);
    driven.insert(s.visualCells, s.visualCells + s.visualCount);
    driven.insert(s.somatosensoryCells, s.somatosensoryCells + s.somatosensoryCount);
    Run(150, 4);
    u32 reached = 0, quiet = 0;
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        const SNeuronRecord& r = *NeuronRecordFromIndex(block, n);
        u32 arrivals = 0;
        for (u32 t = 0; t < r.axonTerminalCount; ++t)
            arrivals += SynapseFromIndex(block, r.axonTerminals[t].node, r.axonTerminals[t].synapse)->lastArrival > 0;
        if (driven.count(n)) {
            EXPECT_EQ(r.spikeCount, 0u) << n;  // submitted spikes reach the targets, not the soma
            EXPECT_EQ(arrivals, r.axonTerminalCount) << n;
            reached += r.axonTerminalCount ? 1 : 0;
        } else if (r.spikeCount == 0) {
            quiet += arrivals == 0;
        }
    }
    EXPECT_GT(reached, 0u);
    EXPECT_GT(quiet, 1000u);
}

}  // namespace

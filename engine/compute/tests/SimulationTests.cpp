// The simulation object over a block: what it tells a node, and the description of the network.
#include "anatomy/ThalamicNuclei.h"
#include "compute/Simulation.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "anatomy/BrainModel.h"
#include "testsupport/anatomy/SyntheticBrain.h"
#include "compute/CpuComputeThread.h"
#include "compute/EngineWords.h"

#include "SimulationBlock.h"
#include "neuronData.h"
#include "runtime/RandomStreams.h"
#include "runtime/memoryManager.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// The block comes from aligned_alloc, so it has to go back through free. A plain delete would
// mismatch the allocation. No destructor of the block runs either, so whatever a test hangs on it,
// such as a memory manager, the test releases itself.
struct BlockDeleter {
    void operator()(SSimulationBlock* b) const { free(b); }
};

// Six neurons of one compartment each on one node, over a zeroed block. Tests change the block's
// fields directly and then ask sim, which reads them through the pointer given in SetUp. sim is
// declared last and so is destroyed first, while the block and the arrays behind it still exist.
class SimulationTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        block.reset(static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock))));
        // The memory is raw and no constructor runs, so this is what gives every field its start
        // value. Tests rely on it: a switch, count or pointer they do not set is 0 or null.
        memset(block.get(), 0, sizeof(SSimulationBlock));
        block->stepLength = 1.0f;
        block->NumNeurons = 6;
        block->nodeCount = 1;
        // The range is half open: first neuron 0, end 6, the end itself not included. It must
        // agree with NumNeurons and with the size of the neuron array.
        block->nodeRanges[0] = SNeuronIndexRange{0, 6};
        neurons.resize(6);
        somas.resize(6);
        memset(neurons.data(), 0, sizeof(SNeuronRecord) * neurons.size());
        memset(somas.data(), 0, sizeof(SCompartment) * somas.size());
        for (u32 i = 0; i < 6; ++i) {
            // These pointers lead into the somas vector, so it must keep its size from here on. A
            // resize could move the storage and leave all six records dangling.
            neurons[i].compartments = &somas[i];
            neurons[i].compartmentCount = 1;
        }
        block->singleNeuronPool = neurons.data();
        sim.SetBlock(block.get());
    }
    void TearDown() override { LogCaptureTest::TearDown(); }

    std::unique_ptr<SSimulationBlock, BlockDeleter> block;
    std::vector<SNeuronRecord> neurons;
    std::vector<SCompartment> somas;
    CSimulation sim;
};

// The plain getters: each writes through its pointer and returns a status. The values are set
// after SetBlock, so the test also shows that they are read from the block at the time of the
// call.
TEST_F(SimulationTest, StepFiguresComeFromTheBlock) {
    block->stepCounter = 12345;
    u64 step = 0;
    EXPECT_EQ(sim.GetStep(&step), StatusOk);
    EXPECT_EQ(step, 12345u);
    // Cleared so that the second getter cannot pass on the value the first one left behind.
    step = 0;
    EXPECT_EQ(sim.GetStepUnchecked(&step), StatusOk);
    EXPECT_EQ(step, 12345u);

    struct Case {
        f32 stepLength;
        u16 perSecond;
    };
    // The rate is 1000 / step length in ms, cut to a whole number and held within 16 bits: 1000 /
    // 0.3 = 3333.3 gives 3333, and 1000 / 0.001 = 1,000,000 gives 65535. A zero or negative length
    // gives 0 instead of a division.
    for (const Case& c : {Case{1.0f, 1000}, Case{0.5f, 2000}, Case{0.3f, 3333}, Case{0.0f, 0}, Case{-1.0f, 0},
                          Case{0.001f, 65535}}) {
        block->stepLength = c.stepLength;
        // Starts at 1, so the cases that expect 0 prove that 0 was really written.
        u16 rate = 1;
        EXPECT_EQ(sim.GetStepsPerSecond(&rate), StatusOk);
        EXPECT_EQ(rate, c.perSecond) << c.stepLength;
        f32 length = 0;
        EXPECT_EQ(sim.GetStepLength(&length), StatusOk);
        EXPECT_EQ(length, c.stepLength);
    }

    // Four different values, so that two constants swapped on the way to the record would show.
    block->TauAMPA = 5;
    block->TauNMDA = 150;
    block->TauGABAa = 6;
    block->TauGABAb = 151;
    SReceptorTimeConstants tau{};
    EXPECT_EQ(sim.GetReceptorTimeConstants(&tau), StatusOk);
    EXPECT_EQ(tau.ampa, 5.0f);
    EXPECT_EQ(tau.nmda, 150.0f);
    EXPECT_EQ(tau.gabaA, 6.0f);
    EXPECT_EQ(tau.gabaB, 151.0f);

    // Reserved slots and an object without a block.
    EXPECT_EQ(sim.Reserved4(), StatusNotImplemented);
    EXPECT_EQ(sim.Reserved5(), StatusNotImplemented);
    CSimulation empty;
    EXPECT_EQ(empty.GetStep(&step), StatusNotReady);
    // There is no block here either, yet the answer is the one for a bad argument: the pointer is
    // checked before the block is.
    EXPECT_EQ(empty.GetStepsPerSecond(nullptr), StatusInvalidArgument);
    EXPECT_EQ(empty.GetReceptorTimeConstants(&tau), StatusNotReady);
    // This query returns a bool and has no status to give, so a missing block simply reads as not
    // enabled.
    EXPECT_FALSE(empty.IsNeuronExperimentEnabled(0));
}

// Pins the byte layout of the status record: the step at 0, three floats from 8, single-byte
// switches at 20 to 22, two 32-bit thresholds at 24 and 28, more switches at 32, 33 and 35, and
// the interval at 36. Moving a field breaks whoever reads the record by offset.
TEST_F(SimulationTest, StatusRecordWritesItsFieldsOnly) {
    block->stepCounter = 0x1122334455667788ull;
    block->InjectCurrent = 1.5f;
    block->InjectCurrentTha = 2.5f;
    block->InjectCurrentV1 = 3.5f;
    block->corticalMpspInsertion = 1;
    block->thalamicMpspInsertion = 2;
    block->eegEnabled = 3;
    block->brainstemModulationThreshold = 0xAABBCCDD;
    block->mpspThreshold = 0x01020304;
    block->experimentsEnabled = 4;
    block->RetinalInput = 5;
    block->dumpV1Tuning = 6;
    block->dumpV1Interval = 20000;
    u8 bytes[sizeof(SSimulationStatus)];
    // The fill value marks bytes the call leaves alone. Bytes 23 and 34 must still hold 0x5A
    // afterwards, so the call may not clear or copy the record as a whole.
    memset(bytes, 0x5A, sizeof bytes);
    EXPECT_EQ(sim.GetStatus(reinterpret_cast<SSimulationStatus*>(bytes)), StatusOk);
    u64 step;
    memcpy(&step, bytes, 8);
    EXPECT_EQ(step, 0x1122334455667788ull);
    f32 f;
    memcpy(&f, bytes + 8, 4);
    EXPECT_EQ(f, 1.5f);
    memcpy(&f, bytes + 12, 4);
    EXPECT_EQ(f, 2.5f);
    memcpy(&f, bytes + 16, 4);
    EXPECT_EQ(f, 3.5f);
    EXPECT_EQ(bytes[20], 1);
    EXPECT_EQ(bytes[21], 2);
    EXPECT_EQ(bytes[22], 3);
    EXPECT_EQ(bytes[23], 0x5A);  // never written
    // Only the lowest byte of each threshold is checked. On a little-endian machine it comes
    // first: 0xAABBCCDD starts with 0xDD, and 0x01020304 at offset 28 starts with 0x04.
    EXPECT_EQ(bytes[24], 0xDD);
    EXPECT_EQ(bytes[28], 0x04);
    EXPECT_EQ(bytes[32], 4);
    EXPECT_EQ(bytes[33], 5);
    EXPECT_EQ(bytes[34], 0x5A);  // never written
    EXPECT_EQ(bytes[35], 6);
    u32 interval;
    memcpy(&interval, bytes + 36, 4);
    EXPECT_EQ(interval, 20000u);
}

TEST_F(SimulationTest, WeightHistogramAndLogGoToTheBlockAndTheReporter) {
    const u32 bins[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    EXPECT_EQ(sim.SetWeightHistogram(bins), StatusOk);
    for (int b = 0; b < 10; ++b) EXPECT_EQ(block->weightHistogram[b], u32(b + 1));
    // The total is summed from the bins by the setter: 1 + 2 + ... + 10 = 55. The caller does not
    // pass it.
    EXPECT_EQ(block->weightHistogramTotal, 55u);

    // The first argument is the level: 1 and 2 get through here, 0 is dropped. A normal line gets
    // a prefix ending in "] " and a newline, so only its tail is compared.
    sim.Log(1, 0, "GPU node: %u devices, %s", 2u, "ready");
    EXPECT_TRUE(Logged("] GPU node: 2 devices, ready\n")) << log;
    log.clear();
    sim.Log(0, 0, "dropped below the threshold");
    EXPECT_EQ(log, "");
    const std::string longText(3000, 'x');
    // Without the timestamp there is no prefix, and the whole log can be compared exactly. The bar
    // after the 3000 characters shows that long text is neither cut nor loses what follows it; the
    // newline is still added.
    sim.Log(2, LogNoTimestamp, "%s|", longText.c_str());
    EXPECT_EQ(log, longText + "|\n");
}

// A neuron takes part if the switch for its side and part of the brain is on and, in the cortex,
// the switch for its layer too. The hemisphere switches are 0 left cortex, 1 right cortex, 2 left
// subcortex, 3 right subcortex. Layer codes 0 to 5 here are cortical, 6 and 9 subcortical.
TEST_F(SimulationTest, ExperimentSwitchesDecidePerNeuron) {
    block->volumeCentre[0] = 0.0f;
    const u8 layers[6] = {0, 1, 3, 5, 6, 9};
    for (u32 i = 0; i < 6; ++i) {
        somas[i].layer = layers[i];
        // The side follows from x against the block's volume centre, which is 0 here: -1 is left,
        // 1 is right.
        somas[i].position[0] = (i % 2) ? 1.0f : -1.0f;  // odd neurons on the right
    }
    memset(block->experimentHemisphere, 1, 4);
    memset(block->experimentLayer, 1, 5);
    for (u32 i = 0; i < 6; ++i) EXPECT_TRUE(sim.IsNeuronExperimentEnabled(i)) << i;
    EXPECT_FALSE(sim.IsNeuronExperimentEnabled(6));  // the neuron count itself is outside

    // Five switches serve six layer codes, because codes 1 and 2 share switch 1. Code 1 (neuron 1)
    // goes off with it, while code 3 (neuron 2) belongs to the next switch and stays on.
    block->experimentLayer[1] = 0;  // layers II and III
    EXPECT_TRUE(sim.IsNeuronExperimentEnabled(0));
    EXPECT_FALSE(sim.IsNeuronExperimentEnabled(1));
    EXPECT_TRUE(sim.IsNeuronExperimentEnabled(2));  // layer IV
    EXPECT_TRUE(sim.IsNeuronExperimentEnabled(4));  // subcortical: no layer switch
    // Switched on again so that the checks below depend on the hemisphere switches alone.
    block->experimentLayer[1] = 1;

    block->experimentHemisphere[3] = 0;  // right subcortex
    EXPECT_TRUE(sim.IsNeuronExperimentEnabled(4));   // left
    EXPECT_FALSE(sim.IsNeuronExperimentEnabled(5));  // right
    EXPECT_TRUE(sim.IsNeuronExperimentEnabled(3));   // right cortex
    block->experimentHemisphere[1] = 0;
    EXPECT_FALSE(sim.IsNeuronExperimentEnabled(3));
}

// One node, no project, no brain model and no visual pathway. The test separates the fields the
// call fills, those it sets to zero or null, and those it leaves as the caller had them.
TEST_F(SimulationTest, NetworkDescriptionFromTheBlockKeepsWhatItDoesNotWrite) {
    block->RetinalInput = 0;
    block->NumNeurons = 6;
    block->totalAxonTerminals = 999;
    block->networkTotalB = 77;
    block->delayRingLength = 21;
    block->networkMaxB = 3;
    block->enableMultiDevice = 1;
    block->forceCudaDevice = 1;
    block->forcedCudaDeviceId = 2;
    u32 eeg[2] = {4, 5};
    block->eegNeurons = eeg;
    block->eegNeuronCount = 2;
    block->externalSourceCount = 9;  // not reported without a visual pathway
    block->NoiseCurrentTha = 125.0f;
    u64 claimed = 0;
    // Gives the node a synapse pool, so that the description has a pool base to report.
    SMemoryManager* mm = CreateMemoryManager(&claimed, 1);
    SetSynapseCapacity(mm, 1000, 0);
    AllocateSynapses(mm, 40, 0);
    block->memoryManager = mm;

    auto data = std::make_unique<SNodeSimulationData>();
    // A non-zero fill tells the two kinds of empty field apart: one that reads 0 afterwards was
    // written, one that still reads 0xCD was not touched.
    memset(data.get(), 0xCD, sizeof(SNodeSimulationData));
    EXPECT_EQ(sim.FillRegionStatistics(data.get()), StatusOk);
    EXPECT_EQ(data->nodeCount, 1);
    EXPECT_EQ(data->multiDevice, 1);
    EXPECT_EQ(data->forceDevice, 1);
    EXPECT_EQ(data->forcedDeviceId, 2);
    EXPECT_EQ(data->neuronCount, 6u);
    EXPECT_EQ(data->totalAxonTerminals, 999u);
    EXPECT_EQ(data->networkTotalB, 77u);
    EXPECT_EQ(data->delayRingLength, 21);
    EXPECT_EQ(data->networkMaxB, 3);
    // With one node the pool base comes from singleNeuronPool; the per-node pool pointers are null
    // in this block. The test with two nodes below covers those.
    EXPECT_EQ(data->neuronPoolBase[0], neurons.data());
    EXPECT_EQ(data->synapsePoolBase[0], mm->nodes[0].synapsePool->base);
    EXPECT_EQ(data->synapseElementSize, 12u);
    EXPECT_EQ(data->thalamicNoiseCurrent, 125.0f);
    // The block's own range is 0 to 6, but it is not passed on for a single node. A reader of the
    // description has to use neuronCount there.
    EXPECT_EQ(data->nodeRanges[0].firstNeuron, 0u);  // one node: both 0
    EXPECT_EQ(data->nodeRanges[0].endNeuron, 0u);
    EXPECT_EQ(data->nodeSynapseOffsets[0], 0u);
    // The pointer itself is handed over, not a copy of the list, so the list must outlive the
    // description.
    EXPECT_EQ(data->eegNeurons, eeg);
    EXPECT_EQ(data->eegNeuronCount, 2u);
    EXPECT_EQ(data->externalSources, nullptr);
    EXPECT_EQ(data->lgnOnRelayCount, 0u);
    EXPECT_EQ(data->retinaWidthTwice, 0u);
    EXPECT_EQ(data->externalSourceCount, 0u);
    ASSERT_NE(data->neuronClass, nullptr);
    ASSERT_NE(data->neuronRegion, nullptr);
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(data->neuronClass[i], 255);  // no brain model, a type of no thalamic category
        EXPECT_EQ(data->neuronRegion[i], 0xFFFF);
    }
    // The engine's type tables are copied; the project's part is left as the caller put it while
    // there is no project.
    EXPECT_EQ(data->typeBase[0], NeuronTypeTables.typeBase[0]);
    EXPECT_EQ(data->typeModel[5], 0);  // beyond the project's types
    EXPECT_EQ(data->neuronTypeCount, 0xCD);
    EXPECT_EQ(data->synapseTypeCount, 0xCD);
    EXPECT_EQ(data->reserved2, 0xCD);
    EXPECT_EQ(reinterpret_cast<const u8*>(data->xDecayTable)[0], 0xCD);

    // A second call reuses the per-neuron arrays.
    u8* classes = data->neuronClass;
    EXPECT_EQ(sim.FillRegionStatistics(data.get()), StatusOk);
    EXPECT_EQ(data->neuronClass, classes);
    DestroyMemoryManager(mm);
    // The block lives on until the fixture is destroyed, so it must not keep a pointer to the
    // destroyed manager.
    block->memoryManager = nullptr;
}

TEST_F(SimulationTest, APlugInNodesNoiseKeyComesFromTheRunsSourceOncePerBlock) {
    auto data = std::make_unique<SNodeSimulationData>();
    // The record is cleared before each call, so a key that comes back was written by that call
    // and is not left over from the one before.
    const auto keyOf = [&](CSimulation& simulation) {
        memset(data.get(), 0, sizeof(SNodeSimulationData));
        EXPECT_EQ(simulation.FillRegionStatistics(data.get()), StatusOk);
        return data->thalamicNoiseKey;
    };
    u32 calls = 0;
    SetInitialStateSource(CountingInitialStateSource, &calls);
    // Puts the default source back however the test is left. The installed source holds the
    // address of calls, a local; this guard is declared after it and so is destroyed before it.
    struct SSourceBack {
        ~SSourceBack() { SetInitialStateSource(nullptr, nullptr); }
    } back;
    // Drawn once from the run's source when a node first asks: every node of the run gets it.
    const u32 key = keyOf(sim);
    EXPECT_NE(key, 0u);  // 0 would tell the node to draw its own
    EXPECT_EQ(calls, 1u);
    EXPECT_EQ(keyOf(sim), key);
    EXPECT_EQ(calls, 1u);
    // The same source gives the same key (a -fixrand run repeats on the node) ...
    calls = 0;
    // The counter is the whole state of the source, so setting it to 0 replays the sequence: a new
    // object drawing first gets the first key again.
    CSimulation other;
    other.SetBlock(block.get());
    EXPECT_EQ(keyOf(other), key);
    // ... and the next block (the next run) its own.
    sim.SetBlock(block.get());
    // The block is the same one as before, so it is the call to SetBlock that discards the old
    // key, not a change of address.
    const u32 next = keyOf(sim);
    EXPECT_NE(next, 0u);
    EXPECT_NE(next, key);
    // One draw for the other object and one for the renewed block; asking again within a run would
    // have added more.
    EXPECT_EQ(calls, 2u);
    SetInitialStateSource(nullptr, nullptr);
    // From the system's source as well.
    CSimulation unkeyed;
    unkeyed.SetBlock(block.get());
    EXPECT_NE(keyOf(unkeyed), 0u);
}

// Follows neuron to typeIndex to typeCategory to class. Neuron 4 has type 14, category 64 and so
// class 3; categories 33, 34 and 40 give class 1; 16 and 1 give 255, which stands for no class.
// The region stays 0xFFFF throughout.
TEST_F(SimulationTest, NeuronsWithoutACorticalTriangleAreClassedByCategory) {
    // No brain model is loaded: the class comes from the category of the neuron's type.
    const u8 categories[6] = {16, 33, 34, 40, 64, 1};
    const u8 classes[6] = {255, 1, 1, 1, 3, 255};
    for (u32 i = 0; i < 6; ++i) {
        neurons[i].typeIndex = u8(10 + i);
        NeuronTypeTables.typeCategory[10 + i] = categories[i];
    }
    auto data = std::make_unique<SNodeSimulationData>();
    EXPECT_EQ(sim.FillRegionStatistics(data.get()), StatusOk);
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(data->neuronClass[i], classes[i]) << i;
        EXPECT_EQ(data->neuronRegion[i], 0xFFFF) << i;
    }
    // The type tables are global, so they are zeroed again. The test without a project, for one,
    // expects type 0 to have no thalamic category.
    memset(&NeuronTypeTables, 0, sizeof NeuronTypeTables);
}

// The opposite of the bare description above: two nodes, a visual pathway, a describer callback
// and a project, each filling its own part of the record.
TEST_F(SimulationTest, VisualPathwayAndDescribersFillTheirParts) {
    block->RetinalInput = 1;
    block->retinaWidth = 64;
    block->retinaHeight = 48;
    i32 on[3] = {1, 2, 3}, off[2] = {4, 5};
    block->lgnOnRelays = on;
    block->lgnOffRelays = off;
    // The four counts alternate between the two lists: entries 0 and 2 add up to the length of the
    // On list, 2 + 1 = 3, and entries 1 and 3 to that of the Off list, 1 + 1 = 2.
    block->lgnRelayCounts[0] = 2;
    block->lgnRelayCounts[2] = 1;
    block->lgnRelayCounts[1] = 1;
    block->lgnRelayCounts[3] = 1;
    SExternalSource sources[1] = {};
    block->externalSources = sources;
    block->externalSourceCount = 1;
    block->nodeCount = 2;
    block->nodeRanges[0] = SNeuronIndexRange{0, 4};
    block->nodeRanges[1] = SNeuronIndexRange{4, 6};
    block->nodeNeuronPools[0] = neurons.data();
    block->nodeNeuronPools[1] = neurons.data() + 4;
    // The describer supplies class and region per neuron in place of the brain model: neurons 0 to
    // 2 get class 0, the rest class 1, and neuron 5 gets region 105.
    CSimulation described([](const SSimulationBlock*, u32 n, u8* c, u16* r) {
        *c = n < 3 ? 0 : 1;
        *r = u16(100 + n);
    });
    described.SetBlock(block.get());
    // A project of one base type and two neuron types of it, with a two-type synapse library.
    CNeuroProject project;
    auto* base = new SBaseNeuron();
    base->StdpTPlusFac = 10;
    base->StdpTMinusFac = 30;
    base->StdpThetaMinus = -60;
    base->StdpThetaPlus = -45;
    base->StdpTXFac = 20;
    // Has to follow the factors set above, since values worked out in advance can only reflect
    // what is already stored.
    base->PrecomputeStdp();
    ASSERT_TRUE(project.AddBaseType(base));
    auto* second = new SBaseNeuron();
    ASSERT_TRUE(project.AddBaseType(second));
    for (int t = 0; t < 2; ++t) {
        auto* type = new SNeuron();
        // Only type 1 has metaplasticity on. Type 0 carries the same target rate of 5 but must be
        // described with 0, and the scaling factor of type 1 is 2 + 1 = 3.
        type->metaplasticityEnabled = u8(t);
        type->MetaTargetFiringRate = 5.0f;
        type->MetaScalingFactor = 2.0f + f32(t);
        type->MetaMinSynWeightThresh = 0.1f;
        type->MetaMaxSynWeightThresh = 9.0f;
        ASSERT_TRUE(project.AddNeuronType(type));
    }
    // The pair matrix of the two base types: (source 0, target 1) learns.
    std::vector<SSynapseParamRecord> pairs(4);
    memset(pairs.data(), 0, pairs.size() * sizeof(SSynapseParamRecord));
    // The matrix is stored by rows, source x 2 + target, so 0 onto 1 is entry 1 and 1 onto 0 is
    // entry 2. Their different weights would expose a swap of source and target.
    pairs[0 * 2 + 1].SynWeightMax = 7.5f;
    pairs[0 * 2 + 1].EnableSTDP = 1;
    pairs[0 * 2 + 1].StdpAPlusFac = 0.25f;
    pairs[1 * 2 + 0].SynWeightMax = 3.0f;
    project.synapseParams = pairs.data();
    // Each type has two entries here, soma then dendrite, at type x 2 and type x 2 + 1. The
    // description joins them in one row with the dendrite starting at 12: soma value 2 lands at
    // [1][2], dendrite value 0 at [1][12].
    project.typeModelParams[2].values[2] = 30.0f;  // type 1, soma, Vp
    project.typeModelParams[3].values[0] = -61.0f;  // type 1, dendrite, Vr
    project.synapseTypes.resize(2);
    project.synapseTypes[1].U = 0.5f;
    project.synapseTypes[1].F = 1000;
    project.synapseTypes[1].D = 800;
    project.synapseTypes[1].FastRatio = 1;
    project.synapseTypes[1].SlowRatio = 0.25f;
    SetProjectOf(block.get(), &project);
    NeuronTypeTables.typeBase[1] = 1;
    NeuronTypeTables.typeModel[0] = 1;
    NeuronTypeTables.typeModel[1] = 2;
    // The project has types 0 and 1 only, so this entry must be described as 0 although the table
    // holds 1.
    NeuronTypeTables.typeModel[2] = 1;  // not a type of the project
    NeuronTypeTables.typeCategory[1] = 40;
    NeuronTypeTables.baseExcitation[0][0] = 1;
    auto data = std::make_unique<SNodeSimulationData>();
    memset(data.get(), 0, sizeof(SNodeSimulationData));
    EXPECT_EQ(described.FillRegionStatistics(data.get()), StatusOk);
    EXPECT_EQ(data->nodeCount, 2);
    EXPECT_EQ(data->nodeRanges[1].firstNeuron, 4u);
    EXPECT_EQ(data->nodeRanges[1].endNeuron, 6u);
    EXPECT_EQ(data->neuronPoolBase[1], neurons.data() + 4);
    EXPECT_EQ(data->lgnOnRelays, on);
    EXPECT_EQ(data->lgnOnRelayCount, 3u);
    EXPECT_EQ(data->lgnOffRelays, off);
    EXPECT_EQ(data->lgnOffRelayCount, 2u);
    EXPECT_EQ(data->retinaWidthTwice, 128u);
    EXPECT_EQ(data->retinaWidth, 64u);
    EXPECT_EQ(data->retinaHeight, 48u);
    EXPECT_EQ(data->externalSources, sources);
    EXPECT_EQ(data->externalSourceCount, 1u);
    EXPECT_EQ(data->neuronTypeCount, 2);
    EXPECT_EQ(data->synapseTypeCount, 2);
    EXPECT_EQ(data->synapseTypes[1].U, 0.5f);
    EXPECT_EQ(data->synapseTypes[1].D, 800.0f);
    EXPECT_EQ(data->synapseTypes[1].slowRatio, 0.25f);
    EXPECT_EQ(data->typeModel[0], 1);
    EXPECT_EQ(data->typeModel[1], 2);
    EXPECT_EQ(data->typeModel[2], 0);
    EXPECT_EQ(data->typeCategory[1], 40);
    EXPECT_EQ(data->baseExcitation[0], 1);
    EXPECT_EQ(data->stdpParams[0].stdpThetaMinus, -60.0f);
    EXPECT_EQ(data->stdpParams[0].invTPlus, 0.1f);
    EXPECT_EQ(data->stdpParams[0].stdpTXFac, 20.0f);
    EXPECT_EQ(data->xDecayTable[0][20], base->xDecayTable[20]);
    EXPECT_EQ(data->metaTargetFiringRate[0], 0.0f);  // metaplasticity off
    EXPECT_EQ(data->metaTargetFiringRate[1], 5.0f);
    EXPECT_EQ(data->metaScalingFactor[1], 3.0f);
    EXPECT_EQ(data->synapseParams[0][1].weightMax, 7.5f);  // base 0 onto base 1
    EXPECT_EQ(data->synapseParams[0][1].enableStdp, 1);
    EXPECT_EQ(data->synapseParams[0][1].stdpAPlusFac, 0.25f);
    EXPECT_EQ(data->synapseParams[1][0].weightMax, 3.0f);
    EXPECT_EQ(data->typeModelParams[1][2], 30.0f);
    EXPECT_EQ(data->typeModelParams[1][12], -61.0f);
    project.synapseParams = nullptr;  // the test's matrix, not the project's
    // The project is a local while the block belongs to the fixture and outlives it, so the link
    // is cut before the project is destroyed.
    SetProjectOf(block.get(), nullptr);
    memset(&NeuronTypeTables, 0, sizeof NeuronTypeTables);
    EXPECT_EQ(data->neuronClass[2], 0);
    EXPECT_EQ(data->neuronClass[3], 1);
    EXPECT_EQ(data->neuronRegion[5], 105);
}

}  // namespace

// ---- Neuron classes and release geometry from a loaded brain -------------------------------------

namespace {

/// The synthetic brain data set, loaded once.
struct SBrainFixture : SLoadedSyntheticBrain {
    SBrainFixture() : SLoadedSyntheticBrain("compute", 4) {}
    /// Label of the first corner of cortical triangle t, read from the model's own arrays.
    u16 FirstCornerLabel(u32 t) const {
        // Triangles are numbered through both hemispheres, first all of 0, then those of 1, while
        // the arrays are kept per hemisphere. With 100 triangles in hemisphere 0, triangle 103 is
        // number 3 of hemisphere 1, and its first corner is index entry 9.
        const u32 h = t < model.triangleCount[0] ? 0 : 1;
        const u32 local = h ? t - model.triangleCount[0] : t;
        return model.vertexLabels[h][model.indices[h][3 * size_t(local)]];
    }
};

// With a brain loaded, a neuron's class and region come from the triangle it is placed on, with
// the category of its type as the fallback. The free functions that answer for a triangle read the
// same global network view.
TEST_F(SimulationTest, LoadedBrainClassesNeuronsAndAnswersTheReleaseQuestions) {
    SBrainFixture brain;
    ASSERT_TRUE(brain.ok) << "the synthetic brain did not load";
    const CBrainModel& m = brain.model;
    const u32 cortexEnd = m.triangleCount[0] + m.triangleCount[1];
    // A cortical triangle whose first corner is labelled, one whose first corner is not.
    u32 labelled = 0xFFFFFFFFu, unlabelled = 0xFFFFFFFFu;
    // Labels 0 and 0xFFFF both count as unlabelled. The search ends as soon as one triangle of
    // each kind is found.
    for (u32 t = 0; t < cortexEnd && (labelled == 0xFFFFFFFFu || unlabelled == 0xFFFFFFFFu); ++t) {
        const u16 l = brain.FirstCornerLabel(t);
        if (l != 0 && l != 0xFFFF && labelled == 0xFFFFFFFFu) labelled = t;
        if ((l == 0 || l == 0xFFFF) && unlabelled == 0xFFFFFFFFu) unlabelled = t;
    }
    // The start value must be gone before either number is used as a triangle index.
    ASSERT_NE(labelled, 0xFFFFFFFFu);
    ASSERT_NE(unlabelled, 0xFFFFFFFFu);
    // A thalamic triangle made part of the LGN (nuclei come from the tracts, which this load has
    // none of), and a brainstem triangle.
    const u32 lgn = m.Surface(StructureLeftThalamus).firstTriangle + 3;
    ASSERT_NE(brain.model.triangleNucleusCodes[0], nullptr);
    // The codes are indexed within the structure, so entry 3 is the triangle at firstTriangle + 3.
    // The next check confirms that the model's lookup by global number finds it.
    brain.model.triangleNucleusCodes[0][3] = i16(NucleusLateralGeniculate);
    ASSERT_EQ(m.GetTriangleRegionCode(lgn), u16(NucleusLateralGeniculate));
    const u32 brainstem = m.Surface(StructureBrainstem).firstTriangle;

    EXPECT_EQ(CorticalRegionOfTriangle(labelled), 0xFFFF);  // no network view yet: no brain
    networkView.brain = &m;
    // One triangle per neuron. The last two are the edge cases: neuron 4 has none, and neuron 5
    // has the total count, one past the last valid triangle.
    const u32 placement[6] = {labelled, unlabelled, lgn, brainstem, 0xFFFFFFFFu, m.totalTriangleCount};
    networkView.placementTriangle = placement;
    EXPECT_EQ(CorticalRegionOfTriangle(labelled), brain.FirstCornerLabel(labelled));
    // Each question has its own answer for "not mine": 0xFFFF for a triangle without a cortical
    // region, 0 for one without a thalamic nucleus or out of range.
    EXPECT_EQ(CorticalRegionOfTriangle(lgn), 0xFFFF);
    EXPECT_EQ(ThalamicNucleusOfTriangle(lgn), u16(NucleusLateralGeniculate));
    EXPECT_EQ(ThalamicNucleusOfTriangle(labelled), 0);
    EXPECT_EQ(ThalamicNucleusOfTriangle(m.totalTriangleCount), 0);

    const u8 categories[6] = {16, 16, 40, 64, 34, 16};
    for (u32 i = 0; i < 6; ++i) {
        neurons[i].typeIndex = u8(20 + i);
        NeuronTypeTables.typeCategory[20 + i] = categories[i];
    }
    // Neurons 0, 1 and 5 share category 16, yet only the one on a labelled cortical triangle gets
    // class 0. Neuron 4 has no triangle and still gets class 1 from its category 34.
    const u8 classes[6] = {0, 255, 1, 3, 1, 255};
    const u16 regions[6] = {m.GetTriangleRegionCode(labelled), m.GetTriangleRegionCode(unlabelled), u16(NucleusLateralGeniculate),
                            0xFFFF, 0xFFFF, 0xFFFF};
    auto data = std::make_unique<SNodeSimulationData>();
    EXPECT_EQ(sim.FillRegionStatistics(data.get()), StatusOk);
    for (u32 i = 0; i < 6; ++i) {
        EXPECT_EQ(data->neuronClass[i], classes[i]) << i;
        EXPECT_EQ(data->neuronRegion[i], regions[i]) << i;
    }
    // The view is global and points at the local brain and placement array, so it is emptied
    // before they go out of scope. Other tests here also count on there being no brain.
    networkView = SNetworkView{};
    memset(&NeuronTypeTables, 0, sizeof NeuronTypeTables);
}

}  // namespace

/*
 * Checks how a simulation block gets its defaults, how start values are derived from its fields,
 * and how its state lock behaves between threads. Block tests create a BlockHolder, run
 * SetBlockDefaults or DeriveStartValues on it and compare fields; two table tests call the
 * calculating functions directly, without a block. SetBlockDefaults also reads two process-wide
 * objects, simulationDefaultsContext and processInfo, so a test must change them before the call
 * and they must be put back afterwards.
 */
#include "SimulationBlock.h"

#include "platform/Module.h"
#include "platform/SysInfo.h"
#include "runtime/ProcessSetup.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

/// A zero-filled, 16-byte aligned block as the controller allocates it.
struct BlockHolder {
    BlockHolder() {
        // aligned_alloc returns uninitialised memory and runs no constructor, so the fill below is
        // what gives the fields a known value.
        block = static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock)));
        memset(block, 0, sizeof(SSimulationBlock));
        // The lock lives inside the block, so it is set up after the fill; the other order would
        // overwrite it with zeros.
        InitializeStateLock(block);
    }
    ~BlockHolder() {
        // The lock goes first, while the memory that holds it still exists. The memory came from
        // aligned_alloc, so it is returned with free and not delete.
        DeleteStateLock(block);
        free(block);
    }
    SSimulationBlock* block;
};

class BlockDefaults : public ::testing::Test {
protected:
    // The context is global: without this reset, the switches set by one test would change the
    // defaults seen by the next.
    void TearDown() override { simulationDefaultsContext = SDefaultsContext{}; }
};

TEST_F(BlockDefaults, FieldsTakeTheirDefaults) {
    // The logical processor count is replaced by a fixed 12 to make workerCount predictable on any
    // machine. The old value is put back further down, and since EXPECT macros do not leave the
    // test, a failed check in between does not skip that.
    const u32 counted = processInfo.cpuSummary.logicalCount;
    processInfo.cpuSummary.logicalCount = 12;
    BlockHolder h;
    SSimulationBlock* b = h.block;
    // Dirty two fields first, so that the zero checks below prove the fill took place.
    memset(b->projectPath, 'x', 16);
    b->stepCounter = 99;
    SetBlockDefaults(b, true);

    EXPECT_EQ(b->projectPath[0], 0);  // zero-filled first
    EXPECT_EQ(b->stepCounter, 0u);
    EXPECT_EQ(b->stepLength, 1.0f);
    EXPECT_EQ(b->stepsPerMs, 1.0f);
    EXPECT_EQ(b->stepsPerMsInt, 1u);
    EXPECT_EQ(b->TauAMPA, 5.0f);
    EXPECT_FLOAT_EQ(b->TauAMPAInverse, 0.2f);
    // The step form is step length over time constant: 1 / 5 = 0.2, equal to the plain inverse
    // only because the step is 1 ms.
    EXPECT_FLOAT_EQ(b->TauAMPAStep, 0.2f);
    EXPECT_EQ(b->TauNMDA, 150.0f);
    EXPECT_FLOAT_EQ(b->TauNMDAInverse, 1.0f / 150.0f);
    EXPECT_EQ(b->TauGABAa, 6.0f);
    EXPECT_FLOAT_EQ(b->TauGABAaStep, 1.0f / 6.0f);
    EXPECT_EQ(b->TauGABAb, 150.0f);
    EXPECT_EQ(b->NumNeurons, 32768u);
    EXPECT_EQ(b->retinaPopulations, 1);
    EXPECT_EQ(b->retinaPopulationScale, 0.5f);
    EXPECT_EQ(b->brainScaleRatio[0], 0.0f);
    EXPECT_EQ(b->brainScaleRatio[1], 0.15f);
    // The bounds start inverted, minimum at the largest float and maximum at the lowest, which
    // describes an empty box.
    EXPECT_EQ(b->boundsMin[2], FLT_MAX);
    EXPECT_EQ(b->boundsMax[0], -FLT_MAX);
    EXPECT_EQ(b->volumeSize[1], 32u);
    EXPECT_EQ(b->volumeEdge[2], 32.0f);
    EXPECT_EQ(b->process, platform::CurrentProcessId());
    EXPECT_EQ(b->autoWorkerCount, 1);
    EXPECT_EQ(b->workerCount, 12u);  // the count of process set-up
    processInfo.cpuSummary.logicalCount = counted;
    EXPECT_EQ(b->wireframe, 0u);
    EXPECT_FLOAT_EQ(b->neuronTransparency, 0.4f);
    EXPECT_EQ(b->SpikeVelocityFastAxon, 1.0f);
    EXPECT_FLOAT_EQ(b->SpikeVelocitySlowAxon, 0.15f);
    EXPECT_EQ(b->TractCount, 163840u);
    EXPECT_EQ(b->DsiStepLength, -0.5f);
    EXPECT_EQ(b->DsiTurningAngle, 60.0f);
    EXPECT_EQ(b->DsiFaThreshold, 1.5f);
    EXPECT_EQ(b->DsiTractMinLength, 25.0f);
    EXPECT_EQ(b->DsiTractMaxLength, 250.0f);
    EXPECT_EQ(b->GmTractMaxDist, 3.0f);
    EXPECT_EQ(b->SynsPerCompMax, 40);
    EXPECT_EQ(b->SynCountMax, 512u);
    // The grid values depend on each other: 160 cells per axis give a row stride of 160, a slice
    // stride of 160 x 160 = 25600 and a total of 160 x 25600 = 4096000. An edge of 0.2 gives 1 /
    // 0.2 = 5 voxels per unit.
    EXPECT_EQ(b->brainVoxelGrid.voxelCells[2], 160u);
    EXPECT_EQ(b->brainVoxelGrid.voxelTotal, 4096000u);
    EXPECT_EQ(b->brainVoxelGrid.voxelZStride, 25600u);
    EXPECT_EQ(b->brainVoxelGrid.voxelYStride, 160u);
    EXPECT_FLOAT_EQ(b->brainVoxelGrid.voxelEdge, 0.2f);
    EXPECT_FLOAT_EQ(b->brainVoxelGrid.voxelsPerUnit, 5.0f);
    EXPECT_EQ(b->eegEnabled, 1);
    EXPECT_EQ(b->experimentsEnabled, 0);
    for (u8 s : b->experimentHemisphere) EXPECT_EQ(s, 1);
    for (u8 s : b->experimentLayer) EXPECT_EQ(s, 1);
    for (u8 s : b->experimentReceptor) EXPECT_EQ(s, 1);
    EXPECT_EQ(b->corpusCallosumEnabled, 1);  // an experiment switch like the others
    EXPECT_EQ(b->mpspRate, 1.0f);
    // Still 0 although the rate is 1: the threshold is filled in by DeriveStartValues, not by the
    // defaults.
    EXPECT_EQ(b->mpspThreshold, 0u);
    EXPECT_EQ(b->retinaWidth, 320u);
    EXPECT_EQ(b->retinaHeight, 240u);
    EXPECT_EQ(b->retinaChannels, 2u);
    EXPECT_EQ(b->dumpV1Interval, 20000u);
    EXPECT_EQ(b->pmuEnabled, 0);
    EXPECT_EQ(b->visualizationEnabled, 1);
    EXPECT_FLOAT_EQ(b->sizeFactor, 0.4f);
    EXPECT_EQ(std::string(b->homeDirectory), platform::ExecutableDir() + "/");
}

TEST_F(BlockDefaults, SynapseWeightGroups) {
    BlockHolder h;
    SSimulationBlock* b = h.block;
    SetBlockDefaults(b, true);
    // The first two groups are ten consecutive floats (the project copies them in this order).
    const f32 firstTwo[10] = {0, 10, 6, 0, 10, 0, 20, 15, 10, 20};
    // Comparing 40 bytes from the first field on checks the values and also that the ten fields
    // are adjacent and in this order. Moving one of them or putting another between them fails
    // here.
    EXPECT_EQ(memcmp(&b->SynWeightMinE, firstTwo, sizeof firstTwo), 0);
    EXPECT_EQ(b->SynWeightDefaultTC, 15.0f);
    const f32 inhibitory[5] = {0, 6, 6, 6, 6}, fourth[5] = {0, 4, 4, 4, 4}, fifth[5] = {0, 5, 5, 5, 5};
    EXPECT_EQ(memcmp(b->synWeightsInhibitory, inhibitory, sizeof inhibitory), 0);
    EXPECT_EQ(memcmp(b->synWeightsGroup4, fourth, sizeof fourth), 0);
    EXPECT_EQ(memcmp(b->synWeightsGroup5, fifth, sizeof fifth), 0);
    EXPECT_EQ(b->SynWeightRandomizeE, 1);
    const u8 flags[4] = {0, 1, 0, 1};
    EXPECT_EQ(memcmp(b->synWeightRandomize, flags, 4), 0);
}

TEST_F(BlockDefaults, SwitchesOfTheFrontEnd) {
    // The switches are read during SetBlockDefaults, so they have to be set before it is called.
    simulationDefaultsContext.highPrecision = 1;
    simulationDefaultsContext.wireframe = 1;
    simulationDefaultsContext.pmu = 1;
    BlockHolder h;
    SSimulationBlock* b = h.block;
    SetBlockDefaults(b, true);
    EXPECT_EQ(b->stepLength, 0.5f);
    EXPECT_EQ(b->stepsPerMs, 2.0f);
    EXPECT_EQ(b->stepsPerMsInt, 2u);
    // High precision halves the step, so the value is 0.5 / 5 = 0.1 instead of 0.2.
    EXPECT_FLOAT_EQ(b->TauAMPAStep, 0.1f);
    EXPECT_EQ(b->wireframe, 1u);
    EXPECT_FLOAT_EQ(b->neuronTransparency, 0.1f);  // 32,768 neurons
    EXPECT_EQ(b->pmuEnabled, 1);
}

TEST_F(BlockDefaults, WorkerCountFromTheSystemBeforeSetUpCounted) {
    const u32 counted = processInfo.cpuSummary.logicalCount;
    // A count of 0 stands for process set-up not having run yet; the worker count then comes from
    // the platform query.
    processInfo.cpuSummary.logicalCount = 0;
    BlockHolder h;
    SetBlockDefaults(h.block, true);
    EXPECT_EQ(h.block->workerCount, platform::OnlineProcessorCount());
    processInfo.cpuSummary.logicalCount = counted;
}

TEST_F(BlockDefaults, WithoutZeroFillOtherFieldsStay) {
    BlockHolder h;
    SSimulationBlock* b = h.block;
    // The first two fields are left alone when the fill is off, while NumNeurons has a default of
    // its own and is overwritten either way.
    b->stepCounter = 1234;
    b->totalAxonTerminals = 99;
    b->NumNeurons = 5;
    SetBlockDefaults(b, false);
    EXPECT_EQ(b->stepCounter, 1234u);
    EXPECT_EQ(b->totalAxonTerminals, 99u);
    EXPECT_EQ(b->NumNeurons, 32768u);
}

TEST_F(BlockDefaults, ZeroFillKeepsAHeldStateLock) {
    BlockHolder h;
    SSimulationBlock* b = h.block;
    SetSimulationState(b, SimulationRunning);
    LockSimulationState(b);
    SetBlockDefaults(b, true);  // must not wipe the lock while it is held
    // The field is read directly because this thread already holds the lock. The state has gone
    // from running to stopped, so the block was reset around the lock.
    EXPECT_EQ(b->simulationState, u32(SimulationStopped));
    // The second thread may ask for the lock before or after the unlock below; the final state is
    // paused in both cases. A lock damaged by the fill could leave join waiting.
    std::thread other([b] { SetSimulationState(b, SimulationPaused); });
    UnlockSimulationState(b);
    other.join();
    EXPECT_EQ(GetSimulationState(b), u32(SimulationPaused));
}

TEST(BlockStateLock, GuardsTheStateAcrossThreads) {
    BlockHolder h;
    SSimulationBlock* b = h.block;
    constexpr int kRounds = 20000;
    // Each thread moves the state through a read-modify-write under the lock; lost updates
    // would show as a wrong count.
    u64 counter = 0;
    // The counter is an ordinary variable, so the state lock is its sole protection. Three threads
    // of 20000 rounds must bring it to exactly 60000.
    auto work = [&] {
        for (int i = 0; i < kRounds; ++i) {
            LockSimulationState(b);
            b->simulationState = (b->simulationState + 1) % 3;
            ++counter;
            UnlockSimulationState(b);
        }
    };
    std::thread t1(work), t2(work), t3(work);
    t1.join();
    t2.join();
    t3.join();
    EXPECT_EQ(counter, u64(3 * kRounds));
    // The state starts at 0 from the zero fill and steps through 0, 1, 2, so after 60000 steps it
    // is back at 60000 mod 3 = 0.
    EXPECT_EQ(GetSimulationState(b), u32((3 * kRounds) % 3));
}

TEST(BlockFields, LgnRelayCountsAreInterleaved) {
    BlockHolder h;
    const u32 counts[4] = {3, 5, 7, 11};  // ON, OFF, ON, OFF
    memcpy(h.block->lgnRelayCounts, counts, sizeof counts);
    // Even entries are summed for ON, 3 + 7 = 10, and odd entries for OFF, 5 + 11 = 16.
    EXPECT_EQ(LgnOnRelayCount(h.block), 10u);
    EXPECT_EQ(LgnOffRelayCount(h.block), 16u);
}

struct TransparencyCase {
    u32 neurons;
    bool wireframe;
    f32 expected;
};

TEST(BlockDefaultsTables, NeuronTransparency) {
    // Without wireframe the value stays at 0.4 even for 2000000 neurons. With it, the pairs sit on
    // both sides of the limits 40000, 100000 and 200000, and the limit itself belongs to the
    // higher range.
    const TransparencyCase cases[] = {
        {32768, false, 0.4f},     {2000000, false, 0.4f},  {39999, true, 0.1f},  {40000, true, 0.065f},
        {99999, true, 0.065f},    {100000, true, 0.035f},  {199999, true, 0.035f}, {200000, true, 0.025f},
    };
    for (const TransparencyCase& c : cases)
        EXPECT_FLOAT_EQ(DefaultNeuronTransparency(c.neurons, c.wireframe), c.expected) << c.neurons;
}

struct ThresholdCase {
    f32 rate, step;
    u32 expected;
};

TEST(BlockDefaultsTables, SpontaneousReleaseThreshold) {
    // One Hz at a 1 ms step is 4294967.295, cut to 4294967. The 999 Hz result, 4290672327, needs
    // more bits than a 32-bit float holds, so the product has to be formed in a wider type. From a
    // probability of 1 upwards the result stays at the maximum (5000 Hz x 0.5 ms would be 2.5),
    // and negative or NaN rates give 0.
    const ThresholdCase cases[] = {
        {1.0f, 1.0f, 4294967u},          // truncate(1 x 1 x 4294967295 / 1000)
        {1.0f, 0.5f, 2147483u},
        {10.0f, 1.0f, 42949672u},
        {0.0f, 1.0f, 0u},
        {-3.0f, 1.0f, 0u},
        {999.0f, 1.0f, 4290672327u},
        {1000.0f, 1.0f, 0xFFFFFFFFu},    // release every step; 32-bit arithmetic wraps here
        {5000.0f, 0.5f, 0xFFFFFFFFu},
        {NAN, 1.0f, 0u},
    };
    for (const ThresholdCase& c : cases)
        EXPECT_EQ(SpontaneousReleaseThreshold(c.rate, c.step), c.expected) << c.rate << " Hz, " << c.step << " ms";
}

TEST_F(BlockDefaults, StartValues) {
    BlockHolder h;
    SSimulationBlock* b = h.block;
    SetBlockDefaults(b, true);
    // Both inputs change after the defaults were set, so the values derived from them are stale
    // until DeriveStartValues runs.
    b->TauAMPA = 2.0f;
    b->mpspRate = 2.0f;
    DeriveStartValues(b);
    EXPECT_FLOAT_EQ(b->TauAMPAInverse, 0.5f);
    EXPECT_FLOAT_EQ(b->TauAMPAStep, 0.5f);
    // Decay per step is exp(-step / tau), here exp(-1 / 2); the other two still use the default
    // constants 150 and 6.
    EXPECT_FLOAT_EQ(b->conductanceDecay[0], std::exp(-0.5f));
    EXPECT_FLOAT_EQ(b->conductanceDecay[1], std::exp(-1.0f / 150.0f));
    EXPECT_FLOAT_EQ(b->conductanceDecay[2], std::exp(-1.0f / 6.0f));
    EXPECT_FLOAT_EQ(b->volumeCentre[0], 16.0f);
    EXPECT_FLOAT_EQ(b->spectrumBinWidth, 1000.0f / 2048.0f);
    // With bins 1000 / 2048 = 0.488 wide, 204 of them reach about 99.6.
    EXPECT_EQ(b->spectrumBins, 204u);
    // 2 x 4294967.295 = 8589934.59, cut to a whole number.
    EXPECT_EQ(b->mpspThreshold, 8589934u);

    b->stepLength = 0.5f;
    // Deriving again on the same block replaces the earlier results: half the step gives half the
    // bins, 102 instead of 204.
    DeriveStartValues(b);
    EXPECT_EQ(b->spectrumBins, 102u);
    b->stepLength = 4.0f;  // longer steps ask for more bins than the peak flags hold
    DeriveStartValues(b);
    // The bin count grows with the step length, so it is capped at the capacity to keep indices
    // within the peak flags.
    EXPECT_EQ(b->spectrumBins, kSpectrumPeakCapacity);
}

}  // namespace

// The simulation block's defaults, its state lock and the values derived at start.
#include "SimulationBlock.h"

#include "platform/Module.h"
#include "platform/SysInfo.h"
#include "runtime/ProcessSetup.h"
#include "runtime/Topology.h"
#include "varnel/VarnelLog.h"

#include <cfloat>
#include <cmath>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

// Fills a simulation block with its defaults, computes the values that depend on them, and guards
// the run state with a mutex kept in the block's raw bytes. SetBlockDefaults reads the switches in
// simulationDefaultsContext, so these must be set before it runs. DeriveStartValues later
// recomputes whatever follows from the step length, time constants, volume and release rate, which
// may have changed in between. The lock has a lifetime of its own: InitializeStateLock comes
// before any locking or state access, DeleteStateLock after the last, and clearing the block
// leaves the lock's bytes alone.
SDefaultsContext simulationDefaultsContext = {};

namespace {

// The mutex is built inside the block's 40-byte array, which is aligned to 8. A platform with a
// larger or more strictly aligned mutex must fail here, not overwrite the fields behind it.
static_assert(sizeof(std::mutex) <= sizeof(SSimulationBlock::stateLock));
static_assert(alignof(std::mutex) <= 8);

// Valid only between InitializeStateLock and DeleteStateLock. The launder is needed because the
// storage is declared as bytes while a mutex object lives in it.
std::mutex* StateLock(SSimulationBlock* block) {
    return std::launder(reinterpret_cast<std::mutex*>(block->stateLock));
}

void SetKinetics(f32 tau, f32 stepLength, f32* inverse, f32* stepFraction) {
    *inverse = 1.0f / tau;
    *stepFraction = stepLength / tau;
}

void ReadHomeDirectory(SSimulationBlock* block) {
    const std::string dir = platform::ExecutableDir() + "/";
    // The size counts the added slash but not the terminating zero, so 519 bytes is the longest
    // text that fits the 520-byte field.
    if (dir.size() >= sizeof block->homeDirectory) {
        // A cut path would name another directory: leave it empty and say so.
        block->homeDirectory[0] = 0;
        LogMessage(LogWarning, 0, "Host program path is too long for the home directory (%zu bytes).", dir.size());
        return;
    }
    // The extra byte copies the terminating zero, which is needed when the block was not cleared
    // first.
    memcpy(block->homeDirectory, dir.c_str(), dir.size() + 1);
}

// The program's own folder, without a trailing '/': where captures go unless told otherwise.
void ReadCaptureFolder(SSimulationBlock* block) {
    const std::string dir = platform::ExecutableDir();
    if (dir.size() >= sizeof block->captureFolder) {
        block->captureFolder[0] = 0;
        LogMessage(LogWarning, 0, "Host program path is too long for the capture folder (%zu bytes).", dir.size());
        return;
    }
    memcpy(block->captureFolder, dir.c_str(), dir.size() + 1);
}

}  // namespace

// Constructs the mutex in place and allocates nothing. Calling it again on a live lock would
// replace a mutex that a thread may hold.
void InitializeStateLock(SSimulationBlock* block) { new (block->stateLock) std::mutex(); }

// Runs the destructor only; the storage belongs to the block. No thread may hold the lock at this
// point.
void DeleteStateLock(SSimulationBlock* block) { StateLock(block)->~mutex(); }

void LockSimulationState(SSimulationBlock* block) { StateLock(block)->lock(); }

void UnlockSimulationState(SSimulationBlock* block) { StateLock(block)->unlock(); }

// The mutex is not recursive, so a thread that already holds it through LockSimulationState must
// not call this or GetSimulationState.
void SetSimulationState(SSimulationBlock* block, u32 state) {
    std::lock_guard<std::mutex> guard(*StateLock(block));
    block->simulationState = state;
}

u32 GetSimulationState(SSimulationBlock* block) {
    std::lock_guard<std::mutex> guard(*StateLock(block));
    return block->simulationState;
}

void AdoptNodeRanges(SSimulationBlock* block, const SThreadLayout* layout) {
    static_assert(kMaxLayoutNodes == kMaxNumaNodes);
    // Limits the count to the table's 128 entries, so that the loop below cannot write past
    // nodeRanges.
    const u32 count = layout->nodeCount < kMaxNumaNodes ? layout->nodeCount : kMaxNumaNodes;
    block->nodeCount = count;
    for (u32 n = 0; n < count; ++n) {
        block->nodeRanges[n] = SNeuronIndexRange{layout->nodes[n].firstNeuron, layout->nodes[n].endNeuron};
    }
    // Empties the unused entries, so ranges of an earlier layout with more nodes do not remain.
    for (u32 n = count; n < kMaxNumaNodes; ++n) block->nodeRanges[n] = SNeuronIndexRange{0, 0};
}

// The first matching limit wins, so the tests must stay in ascending order. With wireframe, 32768
// neurons give 0.1 and exactly 40000 give 0.065; without it the count has no effect.
f32 DefaultNeuronTransparency(u32 neuronCount, bool wireframe) {
    if (!wireframe) return 0.4f;
    if (neuronCount < 40000) return 0.1f;
    if (neuronCount < 100000) return 0.065f;
    if (neuronCount < 200000) return 0.035f;
    return 0.025f;
}

u32 SpontaneousReleaseThreshold(f32 rateHz, f32 stepLengthMs) {
    // In 32-bit arithmetic rate x step >= 1000 wraps to a small threshold and silences the
    // release it should saturate; compute in double and clamp.
    const double v = double(rateHz) * double(stepLengthMs) * 4294967295.0 / 1000.0;
    // Written as a negation so that NaN, for which every comparison is false, also ends here.
    if (!(v > 0.0)) return 0;
    // Must precede the cast, because converting a double beyond the 32-bit range is undefined. For
    // example, 1 Hz at 1 ms gives 4294967.295 and is cut to 4294967, while 1000 Hz at 1 ms reaches
    // the limit.
    if (v >= 4294967295.0) return 0xFFFFFFFFu;
    return u32(v);
}

void SetBlockDefaults(SSimulationBlock* block, bool zeroFill) {
    if (!block) return;
    const SDefaultsContext& ctx = simulationDefaultsContext;
    if (zeroFill) {
        // The lock may be held or in use by the controller: clear around it.
        const size_t lockAt = offsetof(SSimulationBlock, stateLock);
        // Two clears cover the bytes before and after the lock. Pointer fields are overwritten and
        // nothing they refer to is freed. Without zeroFill, fields not assigned below keep their
        // values.
        const size_t lockEnd = lockAt + sizeof block->stateLock;
        u8* bytes = reinterpret_cast<u8*>(block);
        memset(bytes, 0, lockAt);
        memset(bytes + lockEnd, 0, sizeof(SSimulationBlock) - lockEnd);
    }

    // The step length comes first because the kinetics below divide it by each time constant. All
    // three fields must agree: 0.5 ms goes with 2 steps per ms.
    block->stepLength = ctx.highPrecision ? 0.5f : 1.0f;
    block->stepsPerMs = ctx.highPrecision ? 2.0f : 1.0f;
    block->stepsPerMsInt = ctx.highPrecision ? 2 : 1;

    block->TauAMPA = 5.0f;
    block->TauNMDA = 150.0f;
    block->TauGABAa = 6.0f;
    block->TauGABAb = 150.0f;
    // With TauAMPA at 5 ms, a 1 ms step gives an inverse of 0.2 and a step fraction of 0.2; a 0.5
    // ms step halves the fraction to 0.1.
    SetKinetics(block->TauAMPA, block->stepLength, &block->TauAMPAInverse, &block->TauAMPAStep);
    SetKinetics(block->TauNMDA, block->stepLength, &block->TauNMDAInverse, &block->TauNMDAStep);
    SetKinetics(block->TauGABAa, block->stepLength, &block->TauGABAaInverse, &block->TauGABAaStep);
    SetKinetics(block->TauGABAb, block->stepLength, &block->TauGABAbInverse, &block->TauGABAbStep);
    block->InjectCurrent = 0.0f;
    block->InjectCurrentTha = 0.0f;
    block->InjectCurrentV1 = 0.0f;
    block->NoiseCurrentTha = 0.0f;

    block->NumNeurons = 32768;
    block->retinaPopulations = 1;
    block->retinaPopulationScale = 0.5f;
    block->brainScaleRatio[1] = 0.15f;
    for (int i = 0; i < 3; ++i) {
        // The box starts inverted, so the first point merged by minimum and maximum sets both
        // corners.
        block->boundsMin[i] = FLT_MAX;
        block->boundsMax[i] = -FLT_MAX;
        block->volumeSize[i] = 32;
        block->volumeEdge[i] = 32.0f;
    }
    block->process = platform::CurrentProcessId();

    block->autoWorkerCount = 1;
    // One per logical processor (before process set-up has counted, as the system says), as far
    // as a thread layout holds them.
    const u32 logical = processInfo.cpuSummary.logicalCount;
    block->workerCount = ValidWorkerCount(logical ? logical : platform::OnlineProcessorCount());

    block->wireframe = ctx.wireframe ? 1 : 0;
    // Uses the default neuron count set above; a later change of NumNeurons does not update it
    // here.
    block->neuronTransparency = DefaultNeuronTransparency(block->NumNeurons, ctx.wireframe != 0);

    block->SpikeVelocityFastAxon = 1.0f;
    block->SpikeVelocitySlowAxon = 0.15f;
    block->TractCount = 163840;
    block->DsiStepLength = -0.5f;
    block->DsiTurningAngle = 60.0f;
    block->DsiTractSmoothing = 0.0f;
    block->DsiFaThreshold = 1.5f;
    block->DsiTractMinLength = 25.0f;
    block->DsiTractMaxLength = 250.0f;
    block->GmTractMaxDist = 3.0f;
    block->TractEndRadius = 0.4f;
    block->SynsPerCompMax = 40;
    block->SynCountMax = 512;

    const f32 groups[5][5] = {
        {0, 10, 6, 0, 10},   // excitatory
        {0, 20, 15, 10, 20}, // thalamocortical
        {0, 6, 6, 6, 6},     // inhibitory
        {0, 4, 4, 4, 4},
        {0, 5, 5, 5, 5},
    };
    // Writing ten floats through one pointer relies on the two groups being adjacent. The header's
    // offset checks place them at 5948 and 5968, five floats apart.
    f32* firstGroups = &block->SynWeightMinE;  // the ten consecutive floats of the first two groups
    for (int g = 0; g < 2; ++g)
        for (int k = 0; k < 5; ++k) firstGroups[g * 5 + k] = groups[g][k];
    for (int k = 0; k < 5; ++k) {
        block->synWeightsInhibitory[k] = groups[2][k];
        block->synWeightsGroup4[k] = groups[3][k];
        block->synWeightsGroup5[k] = groups[4][k];
    }
    block->SynWeightRandomizeE = 1;
    block->synWeightRandomize[0] = 0;  // thalamocortical
    block->synWeightRandomize[1] = 1;  // inhibitory
    block->synWeightRandomize[2] = 0;
    block->synWeightRandomize[3] = 1;

    SBrainVoxelGrid& grid = block->brainVoxelGrid;
    grid.voxelCells[0] = grid.voxelCells[1] = grid.voxelCells[2] = 160;
    // These follow from 160 cells per axis and must change with it: 160 x 160 x 160 cells in all,
    // 160 x 160 per z layer and 160 per row. A 32-unit volume gives cells of 0.2 units, 5 per
    // unit.
    grid.voxelTotal = 4096000;
    grid.voxelZStride = 25600;
    grid.voxelYStride = 160;
    grid.voxelEdge = block->volumeEdge[0] / 160.0f;
    grid.voxelsPerUnit = 160.0f / block->volumeEdge[0];

    block->eegEnabled = 1;
    ResetExperimentSwitches(block);
    block->experimentsEnabled = 0;
    block->mpspRate = 1.0f;
    block->thalamicMpspInsertion = 0;
    block->corticalMpspInsertion = 0;
    block->simulationState = SimulationStopped;
    block->renderThreadsHighPriority = 0;
    block->idlePriority = 0;
    block->MappingPrecision = 0;
    block->ForceSingleCompartmentNeurons = 0;
    block->forceCudaDevice = 0;
    block->forcedCudaDeviceId = 0;
    block->RetinalInput = 0;
    block->dumpV1Tuning = 0;

    block->retinaWidth = 320;
    block->retinaHeight = 240;
    block->retinaChannels = 2;
    // A camera retina steps 10 ms of model time; the build gives a video-file retina the step's.
    block->retinaTimeStep = 0.01f;
    block->dumpV1Interval = 20000;

    block->pmuEnabled = ctx.pmu ? 1 : 0;
    block->visualizationEnabled = 1;
    block->sizeFactor = 0.4f;

    // The front end's, the window's and the capture's settings.
    block->defaultWorkerCount = block->workerCount;
    block->geometryScale = 16.0f;
    block->presetScaleEnabled = 1;
    block->presetScale = 2.0f;
    block->voxelSize = 1.0f;
    block->dsiMapLevel = 2;
    block->neuronDrawSize = 0.4f;
    block->reducedComplexity = 1;
    block->limit50Fps = 1;
    block->vsync = 0;
    block->tractDrawLimit = 2097152;
    block->mpspStatusOverlay = 0;
    block->captureBitrate = ctx.uhd4k ? 524288 : 196608;
    block->captureEveryNthFrame = 2;
    block->captureEncoderTimeMs = 60000;
    block->captureRateMode = 1;
    block->captureMinQuantizer = 0;
    block->captureQualityLevel = 4;
    block->captureMaxQuantizer = 16;
    block->jpegQuality = 100;
    ReadHomeDirectory(block);
    ReadCaptureFolder(block);
}

void ResetExperimentSwitches(SSimulationBlock* block) {
    for (u8& s : block->experimentHemisphere) s = 1;
    for (u8& s : block->experimentLayer) s = 1;
    block->corpusCallosumEnabled = 1;
    for (u8& s : block->experimentReceptor) s = 1;
}

// Call it once the step length, time constants, volume edges and release rate are final, since
// later changes to them do not reach the results.
void DeriveStartValues(SSimulationBlock* block) {
    const f32 dt = block->stepLength;
    SetKinetics(block->TauAMPA, dt, &block->TauAMPAInverse, &block->TauAMPAStep);
    SetKinetics(block->TauNMDA, dt, &block->TauNMDAInverse, &block->TauNMDAStep);
    SetKinetics(block->TauGABAa, dt, &block->TauGABAaInverse, &block->TauGABAaStep);
    SetKinetics(block->TauGABAb, dt, &block->TauGABAbInverse, &block->TauGABAbStep);
    const f32 taus[4] = {block->TauAMPA, block->TauNMDA, block->TauGABAa, block->TauGABAb};
    // The exact decay over one step, in the field's order AMPA, NMDA, GABAa, GABAb. A 5 ms
    // constant with a 1 ms step keeps about 0.819 of the conductance.
    for (int i = 0; i < 4; ++i) block->conductanceDecay[i] = std::exp(-dt / taus[i]);

    for (int i = 0; i < 3; ++i) block->volumeCentre[i] = block->volumeEdge[i] * 0.5f;

    // The sampling rate divided by the ring length. At 1 ms this is 1000 / 2048, about 0.488 Hz,
    // so the bins up to 100 Hz number 204.8, cut to 204; at 0.5 ms there are 102.
    block->spectrumBinWidth = (1000.0f / dt) / f32(kSpikeHistoryLength);
    u32 bins = u32(100.0f / block->spectrumBinWidth);
    // The peak flags have room for kSpectrumPeakCapacity bins; longer steps would ask for more.
    if (bins > kSpectrumPeakCapacity) bins = kSpectrumPeakCapacity;
    block->spectrumBins = bins;

    // Depends on the step length, so that the rate per second stays the same: 1 Hz gives 4294967
    // at 1 ms and 2147483 at 0.5 ms.
    block->mpspThreshold = SpontaneousReleaseThreshold(block->mpspRate, dt);
}

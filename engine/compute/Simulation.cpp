/*
 * Gives compute nodes their view of one simulation block. SetBlock comes first; until then the
 * checked getters answer StatusNotReady. The small getters copy values and switches out of the
 * block, while FillRegionStatistics gathers the network description, from memory pools and neuron
 * classes to the project's tables. The project conversion and the noise key are made on first
 * demand and kept for the block under kernelDataLock. Log lines and the weight histogram go the
 * other way, from a node to the engine.
 */
#include "compute/Simulation.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "SimulationBlock.h"
#include "NeuronEnums.h"
#include "anatomy/BrainModel.h"
#include "compute/CpuComputeThread.h"
#include "compute/EngineWords.h"
#include "compute/MeasureNetwork.h"
#include "NeuronIndex.h"
#include "runtime/OutOfMemory.h"
#include "runtime/RandomStreams.h"
#include "runtime/memoryManager.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

void ClassifyNeuronByPlacement(const SSimulationBlock* block, u32 neuron, u8* neuronClass, u16* region) {
    *neuronClass = 255;
    *region = kNoRegionCode;
    // Without neuron pools (no network built yet) there is no record to classify by.
    if (!NeuronIndexValid(block, neuron) || (block->nodeCount < 2 && !block->singleNeuronPool)) return;
    const SNeuronRecord* record = NeuronRecordFromIndex(block, neuron);
    // The type's category gives a first class, which a labelled cortical triangle below overrides;
    // a missing record counts as category 0.
    const u8 category = record ? NeuronTypeTables.typeCategory[record->typeIndex] : 0;
    if (category == CategoryThalamicReticular || category == CategoryThalamicInterneuron ||
        category == CategoryThalamicRelay)
        *neuronClass = 1;
    else if (category == CategoryBrainstemPpt)
        *neuronClass = 3;
    const u32 triangle = NeuronTriangle(networkView, neuron);
    if (triangle == 0xFFFFFFFFu) return;
    const CBrainModel& brain = *networkView.brain;
    // Only triangles of the first two groups are asked for a cortical label. Labels 0 and
    // kNoRegionCode both mean unlabelled and leave the class as the category set it.
    if (triangle < brain.triangleCount[0] + brain.triangleCount[1]) {
        const u16 first = CorticalRegionOfTriangle(triangle);
        if (first != 0 && first != kNoRegionCode) *neuronClass = 0;
    }
    // A cortical label, a thalamic nucleus, or none (the brainstem has no region table).
    *region = NeuronRegionCode(networkView, neuron);
}

namespace {

// The fixed-width log line of a node; longer lines are formatted on the heap.
constexpr size_t kLogLineBytes = 1024;

}  // namespace

CSimulation::CSimulation(NeuronClassifier classify, const SReleaseGeometry& releaseGeometry)
    : neuronClass(nullptr), neuronRegion(nullptr), block(nullptr), classify(classify), releaseGeometry(releaseGeometry) {}

CSimulation::~CSimulation() {
    free(neuronClass);
    free(neuronRegion);
}

void CSimulation::Reserved3() {}
SVarnelStatus CSimulation::Reserved4() { return StatusNotImplemented; }
SVarnelStatus CSimulation::Reserved5() { return StatusNotImplemented; }
void CSimulation::Reserved6() {}

SVarnelStatus CSimulation::GetStep(u64* out) {
    if (!out) return StatusInvalidArgument;
    if (!block) return StatusNotReady;
    *out = StepCounterOf(block);
    return StatusOk;
}

// The caller must know that a block is set and that out is not null; both are dereferenced without
// a check.
SVarnelStatus CSimulation::GetStepUnchecked(u64* out) {
    *out = StepCounterOf(block);
    return StatusOk;
}

// Steps per second of simulated time, with the fraction cut off: 0.5 ms gives 2000 and 0.3 ms
// gives 3333, while 0.01 ms would give 100000 and is reported as 65535.
SVarnelStatus CSimulation::GetStepsPerSecond(u16* out) {
    if (!out) return StatusInvalidArgument;
    if (!block) return StatusNotReady;
    // A step length that is not positive, or so short that the rate leaves 16 bits, would make
    // the conversion undefined; it is reported as 0 or the largest rate instead.
    const f64 rate = block->stepLength > 0.0f ? 1000.0 / f64(block->stepLength) : 0.0;
    *out = rate >= 65535.0 ? u16(65535) : u16(rate);
    return StatusOk;
}

SVarnelStatus CSimulation::GetStepLength(f32* out) {
    if (!out) return StatusInvalidArgument;
    if (!block) return StatusNotReady;
    *out = block->stepLength;
    return StatusOk;
}

SVarnelStatus CSimulation::GetReceptorTimeConstants(SReceptorTimeConstants* out) {
    if (!out) return StatusInvalidArgument;
    if (!block) return StatusNotReady;
    out->ampa = block->TauAMPA;
    out->nmda = block->TauNMDA;
    out->gabaA = block->TauGABAa;
    out->gabaB = block->TauGABAb;
    return StatusOk;
}

SVarnelStatus CSimulation::GetStatus(SSimulationStatus* out) {
    if (!out) return StatusInvalidArgument;
    if (!block) return StatusNotReady;
    // Field by field: the record's padding bytes belong to the caller.
    out->stepCounter = StepCounterOf(block);
    out->injectCurrent = block->InjectCurrent;
    out->injectCurrentThalamus = block->InjectCurrentTha;
    out->injectCurrentV1 = block->InjectCurrentV1;
    out->corticalRelease = block->corticalMpspInsertion;
    out->thalamicRelease = block->thalamicMpspInsertion;
    out->eegEnabled = block->eegEnabled;
    out->brainstemModulationThreshold = block->brainstemModulationThreshold;
    out->releaseThreshold = block->mpspThreshold;
    out->experimentsEnabled = block->experimentsEnabled;
    out->visualPathway = block->RetinalInput;
    out->dumpV1Tuning = block->dumpV1Tuning;
    out->dumpV1Interval = block->dumpV1Interval;
    return StatusOk;
}

void CSimulation::Log(u8 level, u32 flags, const char* format, ...) {
    if (!format) return;
    char line[kLogLineBytes];
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up args, so the second pass for a long line needs a copy made
    // beforehand.
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // n is the length without the closing zero: 1023 characters still fit the line, 1024 need a
    // heap buffer of 1025. A negative n, a formatting error, logs nothing.
    if (n >= 0 && size_t(n) >= sizeof line) {
        std::vector<char> longer(size_t(n) + 1);
        vsnprintf(longer.data(), longer.size(), format, again);
        // The finished text goes through %s so that a percent sign in it is not read as a format
        // again.
        LogMessage(level, flags, "%s", longer.data());
    } else if (n >= 0) {
        LogMessage(level, flags, "%s", line);
    }
    va_end(again);
}

SVarnelStatus CSimulation::SetWeightHistogram(const u32 bins[10]) {
    if (!bins) return StatusInvalidArgument;
    if (!block) return StatusNotReady;
    u32 total = 0;
    for (int b = 0; b < 10; ++b) {
        block->weightHistogram[b] = bins[b];
        total += bins[b];
    }
    block->weightHistogramTotal = total;
    return StatusOk;
}

void CSimulation::BuildNeuronClasses() {
    const u32 n = block->NumNeurons;
    neuronClass = static_cast<u8*>(AlignedZeroed(size_t(n) * sizeof(u8)));
    neuronRegion = static_cast<u16*>(AlignedZeroed(size_t(n) * sizeof(u16)));
    for (u32 i = 0; i < n; ++i) {
        // Defaults are set afresh for each neuron, so one the classifier leaves alone, or a null
        // classifier, yields class 255 and no region.
        u8 c = 255;
        u16 r = 0xFFFF;
        if (classify) classify(block, i, &c, &r);
        neuronClass[i] = c;
        neuronRegion[i] = r;
    }
}

SVarnelStatus CSimulation::FillRegionStatistics(SNodeSimulationData* out) {
    if (!out) return StatusInvalidArgument;
    if (!block) return StatusNotReady;
    const u32 nodes = block->nodeCount < kNodeDataNodes ? block->nodeCount : kNodeDataNodes;
    out->nodeCount = u8(nodes);
    out->multiDevice = block->enableMultiDevice;
    out->forceDevice = block->forceCudaDevice;
    out->forcedDeviceId = block->forcedCudaDeviceId;

    if (!neuronClass || !neuronRegion) BuildNeuronClasses();

    // KernelData takes and releases kernelDataLock itself, so it must not be called with the lock
    // held: a std::mutex cannot be locked twice by one thread.
    if (const CProjectKernelData* data = KernelData()) {
        data->FillNodeTables(out);
    } else {
        // Without a project a temporary conversion still supplies the engine's type tables. It may
        // end with this branch because FillNodeTables copies into out and leaves no pointer to it.
        CProjectKernelData none;
        none.Build(nullptr, NeuronTypeTables);
        none.FillNodeTables(out);
    }

    // out borrows these arrays. The destructor frees them, so a node must not use them after this
    // object is gone.
    out->neuronClass = neuronClass;
    out->neuronRegion = neuronRegion;

    const SMemoryManager* mm = block->memoryManager;
    for (u32 k = 0; k < nodes; ++k) {
        const NumaMemoryPool* pool = mm ? mm->nodes[k].synapsePool : nullptr;
        out->synapsePoolBase[k] = pool ? pool->base : nullptr;
    }
    // Below two nodes the neurons lie in a single pool, which takes slot 0; the neuron range
    // handed for that node further down is then 0 to 0.
    if (nodes < 2) {
        out->neuronPoolBase[0] = block->singleNeuronPool;
    } else {
        for (u32 k = 0; k < nodes; ++k) out->neuronPoolBase[k] = block->nodeNeuronPools[k];
    }

    // With retinal input off, the source and relay tables are handed as null and their counts and
    // sizes as 0, even where the block holds them.
    const bool visual = block->RetinalInput != 0;
    out->externalSources = visual ? block->externalSources : nullptr;
    out->lgnOffRelays = visual ? block->lgnOffRelays : nullptr;
    out->lgnOnRelays = visual ? block->lgnOnRelays : nullptr;
    out->lgnOffRelayCount = visual ? LgnOffRelayCount(block) : 0;
    out->lgnOnRelayCount = visual ? LgnOnRelayCount(block) : 0;
    out->retinaWidthTwice = visual ? 2 * block->retinaWidth : 0;
    out->retinaWidth = visual ? block->retinaWidth : 0;
    out->retinaHeight = visual ? block->retinaHeight : 0;

    out->eegValues = block->eegValues;
    out->eegNeurons = block->eegNeurons;
    out->eegNeuronCount = block->eegNeuronCount;

    // A running sum, so each node's offset is the number of synapses on the nodes before it: 100,
    // 250 and 50 used give offsets 0, 100 and 350. Without a memory manager the offsets are all 0.
    u32 used = 0;
    for (u32 k = 0; k < nodes; ++k) {
        if (nodes < 2) {
            out->nodeRanges[k] = SNodeNeuronRange{0, 0};
        } else {
            out->nodeRanges[k] = SNodeNeuronRange{block->nodeRanges[k].firstNeuron, block->nodeRanges[k].endNeuron};
        }
        out->nodeSynapseOffsets[k] = used;
        if (mm) used += u32(mm->nodes[k].synapsesUsed);
    }
    out->thalamicNoiseCurrent = block->NoiseCurrentTha;
    {
        // One key per block, from the run's random source (as the CPU node's start), so that a
        // -fixrand run repeats on a plug-in node too, and every plug-in node of the run draws the
        // same noise for a neuron. Drawn when a plug-in node first asks: a run of the CPU node
        // alone draws from the source what it drew before.
        std::lock_guard<std::mutex> guard(kernelDataLock);
        if (!noiseKey) {
            const u64 start = DrawStartValue();
            // Both halves of the start value go into the key: 0x0000000500000003 folds to 3 xor 5
            // = 6. Equal halves fold to 0, which the next line replaces.
            noiseKey = u32(start ^ (start >> 32));
            if (!noiseKey) noiseKey = 1;  // 0 says "none handed"
        }
        out->thalamicNoiseKey = noiseKey;
    }
    out->synapseElementSize = mm ? mm->nodes[0].synapseSize : 0;
    out->neuronCount = block->NumNeurons;
    out->externalSourceCount = visual ? block->externalSourceCount : 0;
    out->totalAxonTerminals = block->totalAxonTerminals;
    out->networkTotalB = block->networkTotalB;
    out->delayRingLength = block->delayRingLength;
    out->networkMaxB = block->networkMaxB;
    return StatusOk;
}

// Clearing the flag and the key makes the next request convert the new block's project and draw a
// new key. The getters read block without the lock, so it has to be set before nodes call them.
void CSimulation::SetBlock(SSimulationBlock* simulationBlock) {
    std::lock_guard<std::mutex> guard(kernelDataLock);
    block = simulationBlock;
    kernelDataMade = 0;
    noiseKey = 0;
}

// The lock makes simultaneous first callers wait for one conversion. The returned pointer outlives
// the lock, which works because the data is not rebuilt until SetBlock is called again.
const CProjectKernelData* CSimulation::KernelData() {
    std::lock_guard<std::mutex> guard(kernelDataLock);
    const CNeuroProject* project = block ? ProjectOf(block) : nullptr;
    if (!project) return nullptr;
    if (!kernelDataMade) {
        kernelData.Build(project, NeuronTypeTables);
        kernelDataMade = 1;
    }
    return &kernelData;
}

const SProjectKernelSource* CSimulation::KernelSource() {
    const CProjectKernelData* data = KernelData();
    return data ? &data->Source() : nullptr;
}

bool CSimulation::IsNeuronExperimentEnabled(u32 neuron) {
    if (!block || neuron >= block->NumNeurons) return false;
    if (!NeuronIndexValid(block, neuron) || (block->nodeCount < 2 && !block->singleNeuronPool)) return false;
    const SNeuronRecord* record = NeuronRecordFromIndex(block, neuron);
    if (!record || !record->compartments || record->compartmentCount == 0) return false;
    // The first compartment stands for the whole neuron here, hence the check above that there is
    // at least one.
    return NeuronPassesExperimentSwitches(block, neuron, record->compartments[0]);
}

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
#include "runtime/memoryManager.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

SSimulationDescribers simulationDescribers = {&ClassifyNeuronByPlacement};

void ClassifyNeuronByPlacement(const SSimulationBlock* block, u32 neuron, u8* neuronClass, u16* region) {
    *neuronClass = 255;
    *region = kNoRegionCode;
    // Without neuron pools (no network built yet) there is no record to classify by.
    if (!NeuronIndexValid(block, neuron) || (block->nodeCount < 2 && !block->singleNeuronPool)) return;
    const SNeuronRecord* record = NeuronRecordFromIndex(block, neuron);
    const u8 category = record ? NeuronTypeTables.typeCategory[record->typeIndex] : 0;
    if (category == CategoryThalamicReticular || category == CategoryThalamicInterneuron ||
        category == CategoryThalamicRelay)
        *neuronClass = 1;
    else if (category == CategoryBrainstemPpt)
        *neuronClass = 3;
    const u32 triangle = NeuronTriangle(networkView, neuron);
    if (triangle == 0xFFFFFFFFu) return;
    const CBrainModel& brain = *networkView.brain;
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

CSimulation::CSimulation() : neuronClass(nullptr), neuronRegion(nullptr), block(nullptr) {}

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
    *out = block->stepCounter;
    return StatusOk;
}

SVarnelStatus CSimulation::GetStepUnchecked(u64* out) {
    *out = block->stepCounter;
    return StatusOk;
}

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
    out->stepCounter = block->stepCounter;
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
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n >= 0 && size_t(n) >= sizeof line) {
        std::vector<char> longer(size_t(n) + 1);
        vsnprintf(longer.data(), longer.size(), format, again);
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
    auto classify = simulationDescribers.classifyNeuron;
    for (u32 i = 0; i < n; ++i) {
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

    FillProjectTables(out);

    out->neuronClass = neuronClass;
    out->neuronRegion = neuronRegion;

    const SMemoryManager* mm = block->memoryManager;
    for (u32 k = 0; k < nodes; ++k) {
        const NumaMemoryPool* pool = mm ? mm->nodes[k].synapsePool : nullptr;
        out->synapsePoolBase[k] = pool ? pool->base : nullptr;
    }
    if (nodes < 2) {
        out->neuronPoolBase[0] = block->singleNeuronPool;
    } else {
        for (u32 k = 0; k < nodes; ++k) out->neuronPoolBase[k] = block->nodeNeuronPools[k];
    }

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
    out->synapseElementSize = mm ? mm->nodes[0].synapseSize : 0;
    out->neuronCount = block->NumNeurons;
    out->externalSourceCount = visual ? block->externalSourceCount : 0;
    out->totalAxonTerminals = block->totalAxonTerminals;
    out->networkTotalB = block->networkTotalB;
    out->delayRingLength = block->delayRingLength;
    out->networkMaxB = block->networkMaxB;
    return StatusOk;
}

void CSimulation::FillProjectTables(SNodeSimulationData* out) const {
    static_assert(kMaxNeuronTypes == kNodeDataTypes);
    static_assert(kStdpDecayTableSize == 256);
    const SNeuronTypeTables& tables = NeuronTypeTables;
    const CNeuroProject* project = block->project;
    const u32 types = project ? std::min<u32>(project->neuronTypeCount, kNodeDataTypes) : 0;
    memcpy(out->baseCategory, tables.baseCategory, sizeof out->baseCategory);
    memcpy(out->typeCategory, tables.typeCategory, sizeof out->typeCategory);
    memcpy(out->typeBase, tables.typeBase, sizeof out->typeBase);
    for (u32 t = 0; t < kNodeDataTypes; ++t) out->typeModel[t] = t < types ? tables.typeModel[t] : 0;
    memcpy(out->baseExcitation, tables.baseExcitation, sizeof out->baseExcitation);
    memcpy(out->typeExcitation, tables.typeExcitation, sizeof out->typeExcitation);
    if (!project) return;

    // Per pair of neuron types the synapse parameters of the pair of their base types.
    const u32 n = project->baseTypeCount;
    if (project->synapseParams) {
        for (u32 t = 0; t < types; ++t) {
            for (u32 u = 0; u < types; ++u) {
                const u32 source = tables.typeBase[t], target = tables.typeBase[u];
                if (source >= n || target >= n) continue;
                const SSynapseParamRecord& r = project->synapseParams[source * n + target];
                SNodeSynapseParams& p = out->synapseParams[t][u];
                p.weightMin = r.SynWeightMin;
                p.weightMax = r.SynWeightMax;
                p.weightDefault = r.SynWeightDefault;
                p.weightMinRandom = r.SynWeightMinRandom;
                p.weightMaxRandom = r.SynWeightMaxRandom;
                p.enableStdp = r.EnableSTDP;
                p.stdpAMinusFac = r.StdpAMinusFac;
                p.stdpAPlusFac = r.StdpAPlusFac;
            }
        }
    }

    for (u32 t = 0; t < types && t < project->neuronTypes.size(); ++t) {
        const u32 b = tables.typeBase[t];
        if (b < project->baseTypes.size() && project->baseTypes[b]) {
            const SBaseNeuron& base = *project->baseTypes[b];
            out->stdpParams[t] = SNodeStdpParams{base.StdpTXFac, base.StdpThetaMinus, base.StdpThetaPlus,
                                                 base.invTMinus,  base.invTPlus,       base.invThetaMinusSq};
            memcpy(out->xDecayTable[t], base.xDecayTable, sizeof out->xDecayTable[t]);
        }
        const SNeuron* type = project->neuronTypes[t];
        if (!type) continue;
        out->metaTargetFiringRate[t] = type->metaplasticityEnabled ? type->MetaTargetFiringRate : 0.0f;
        out->metaScalingFactor[t] = type->MetaScalingFactor;
        out->metaMinSynWeightThresh[t] = type->MetaMinSynWeightThresh;
        out->metaMaxSynWeightThresh[t] = type->MetaMaxSynWeightThresh;
    }
    static_assert(sizeof out->typeModelParams[0] == 2 * sizeof(SModelParamRecord));
    memcpy(out->typeModelParams, project->typeModelParams, size_t(types) * sizeof out->typeModelParams[0]);
    out->neuronTypeCount = u8(types);
    // The count is one byte: a library of 256 types or more is described by its first 255.
    const u32 synapseTypes = std::min<u32>(u32(project->synapseTypes.size()), 255);
    for (u32 k = 0; k < synapseTypes; ++k) {
        const SSynapseType& s = project->synapseTypes[k];
        out->synapseTypes[k] = SNodeSynapseType{s.U, s.F, s.D, s.FastRatio, s.SlowRatio};
    }
    out->synapseTypeCount = u8(synapseTypes);
}

bool CSimulation::IsNeuronExperimentEnabled(u32 neuron) {
    if (!block || neuron >= block->NumNeurons) return false;
    if (!NeuronIndexValid(block, neuron) || (block->nodeCount < 2 && !block->singleNeuronPool)) return false;
    const SNeuronRecord* record = NeuronRecordFromIndex(block, neuron);
    if (!record || !record->compartments || record->compartmentCount == 0) return false;
    return NeuronPassesExperimentSwitches(block, neuron, record->compartments[0]);
}

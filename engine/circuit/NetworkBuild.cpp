#include "circuit/NetworkBuild.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/NeuronRegistry.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronIndex.h"
#include "circuit/SensoryStimulator.h"
#include "circuit/SynapseWiring.h"
#include "circuit/ThalamocorticalSystem.h"
#include "circuit/TractData.h"
#include "circuit/brainMesh.h"
#include "compute/ActivitySpectrum.h"
#include "compute/EngineWords.h"
#include "compute/StandardEeg.h"
#include "compute/SynapseCounting.h"
#include "compute/SynapticDelivery.h"
#include "neuronData.h"
#include "platform/Thread.h"
#include "platform/VirtualMemory.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"
#include "runtime/cachedMalloc.h"
#include "runtime/managedWork.h"
#include "runtime/memoryManager.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

SNetworkBuildServices networkBuildServices{BRENMOOR_HOOK_START_VALUES(BRENMOOR_NETWORK_BUILD_SERVICES)};

namespace {

// The regions of neuron records, by block: a region is released with the length it was made with.
struct SRecordRegion {
    void* base;
    size_t size;
};
std::mutex recordRegionLock;
std::map<const SSimulationBlock*, std::vector<SRecordRegion>> recordRegions;

/// Neurons per block of the final neuron pass.
constexpr u32 kFinalPassBlock = 64;
/// Priority class of the build workers (above normal).
constexpr i32 kBuildWorkerPriority = 2;

u64 RoundUp(u64 value, u64 multiple) { return (value + multiple - 1) / multiple * multiple; }

void AddClaimed(SSimulationBlock* block, u64 bytes) { std::atomic_ref<u64>(block->claimedMemory).fetch_add(bytes); }

// The count was checked when the simulation started (RunSettingProblems).
u32 BuildWorkers(const SRunSettings& settings) { return settings.workerCount; }

/// The per-worker argument records of one parallel step, zeroed, each with the block and queue.
struct SBuildStep {
    SBuildStep(SSimulationBlock* block, u32 workers) : workers(workers) {
        args = static_cast<SWorkerBuildArgs*>(AlignedZeroed(sizeof(SWorkerBuildArgs) * workers));
        queue = CreateWorkStealQueue(block->threadLayout, workers, block->NumNeurons, true);
        for (u32 w = 0; w < workers; ++w) args[w].block = block, args[w].queue = queue;
    }
    ~SBuildStep() {
        DestroyWorkStealQueue(queue);
        free(args);
    }
    SBuildStep(const SBuildStep&) = delete;
    SBuildStep& operator=(const SBuildStep&) = delete;

    void Run(const SSimulationBlock* block, ManagedWorkFn work) {
        RunManagedWork(block->threadLayout, workers, kBuildWorkerPriority, work, args, sizeof(SWorkerBuildArgs));
    }

    u32 workers;
    SWorkerBuildArgs* args;
    SWorkStealQueue* queue;
};

void SkipMissing(const char* part) {
    LogMessage(LogNormal, 0, "Network build: the %s is not part of this build; it is left out.", part);
}

void CreateRetina(SSimulationBlock* block, const SRunSettings& settings) {
    const bool videoFile = block->retinaVideoSource2 != 0;
    if (videoFile) block->retinaTimeStep = block->stepLength / 1000.0f;
    block->retinaLockStep = (videoFile || settings.retinaLockStep) ? 1 : 0;
    if (block->retinaLockStep) {
        auto* trigger = new (std::nothrow) CVarnelEvent(nullptr, 0, 0);
        if (!trigger) BookkeepingAllocationFailed();
        trigger->AddRef();
        block->retinaTriggerEvent = trigger;
    }
    const SRetinaCreateArgs args{u8(settings.retinaViewer), u8(settings.retinaTweakBar),
                                 videoFile ? 2u : (block->retinaVideoSource1 ? 1u : 0u)};
    if (networkBuildServices.createRetina) networkBuildServices.createRetina(block, args);
    else SkipMissing("retina model");
    if (networkBuildServices.createLgnInputView) networkBuildServices.createLgnInputView(block);
}

// The threaded builders take compartments from the node allocator in whatever order their
// neurons come, so consecutive neurons' compartments lie far apart, and every step walks them.
// Once the cells are grown, every node's compartments move into one array of their own in neuron
// order (the old pieces stay with the allocator until the network goes). Nothing has kept a
// compartment's address yet: the synapse storage and the terminals come after.
void LayOutCompartmentsInNeuronOrder(SSimulationBlock* block) {
    if (!block->cachedMalloc) return;
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    for (u32 d = 0; d < nodes; ++d) {
        const u32 first = nodes < 2 ? 0 : block->nodeRanges[d].firstNeuron;
        const u32 end = nodes < 2 ? block->NumNeurons : block->nodeRanges[d].endNeuron;
        u64 total = 0;
        for (u32 n = first; n < end; ++n) {
            const SNeuronRecord* record = NeuronRecordFromIndex(block, n);
            if (record->compartments) total += record->compartmentCount;
        }
        if (total == 0) continue;
        // On a cache line, so that no compartment shares the array's first line with other data.
        constexpr u64 kLine = 64;
        u8* raw = static_cast<u8*>(CachedMalloc(block->cachedMalloc, u8(d), total * sizeof(SCompartment) + kLine));
        auto* array = reinterpret_cast<SCompartment*>((reinterpret_cast<uintptr_t>(raw) + kLine - 1) & ~uintptr_t(kLine - 1));
        u64 at = 0;
        for (u32 n = first; n < end; ++n) {
            SNeuronRecord* record = NeuronRecordFromIndex(block, n);
            if (!record->compartments) continue;
            memcpy(static_cast<void*>(array + at), record->compartments, record->compartmentCount * sizeof(SCompartment));
            record->compartments = array + at;
            at += record->compartmentCount;
        }
    }
}

// Synapse storage and terminal arrays of every neuron, in blocks of 64.
void FinalNeuronPass(SSimulationBlock* block, std::vector<u32>& terminalCapacity) {
    const u32 N = block->NumNeurons;
    u64 compartments = 0;
    for (u32 first = 0; first < N; first += kFinalPassBlock) {
        const u32 end = std::min(N, first + kFinalPassBlock);
        for (u32 n = first; n < end; ++n) {
            SNeuronRecord* record = NeuronRecordFromIndex(block, n);
            if (!record->compartments) continue;
            for (u32 k = 0; k < record->compartmentCount; ++k) kSynapseStorageOps.allocate(block, &record->compartments[k], n);
            compartments += record->compartmentCount;
        }
        for (u32 n = first; n < end; ++n) {
            SNeuronRecord* record = NeuronRecordFromIndex(block, n);
            const u32 planned = record->axonTerminalCount;
            if (!planned) continue;
            block->maxAxonTerminals = std::max(block->maxAxonTerminals, planned);
            record->axonTerminals = static_cast<SAxonTerminal*>(AllocateNodeMemoryAligned(
                block->memoryManager, NodeOfNeuron(block, n), u64(planned) * sizeof(SAxonTerminal), alignof(SAxonTerminal)));
            terminalCapacity[n] = record->axonTerminals ? planned : 0;
            record->axonTerminalCount = 0;
        }
    }
    block->networkTotalC = u32(compartments);
}

/// Every compartment's excitatory count becomes the length of the excitatory run the wiring will
/// make, so that the storage sized and allocated before the wiring has the wiring's layout.
void SetExcitatoryRunLengths(SSimulationBlock* block) {
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        SNeuronRecord* record = NeuronRecordFromIndex(block, n);
        if (!record->compartments) continue;
        const u8 node = NodeOfNeuron(block, n);
        const u8 base = NeuronTypeTables.typeBase[record->typeIndex];
        for (u32 k = 0; k < record->compartmentCount; ++k) {
            SCompartment& c = record->compartments[k];
            c.excitatorySynapseCount = u16(ExcitatoryRunLength(block, node, c, base));
        }
    }
}

void CheckTerminalRange(SSimulationBlock* block) {
    const u64 synapses = block->networkTotalB;
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        const SNeuronRecord* record = NeuronRecordFromIndex(block, n);
        for (u32 t = 0; t < record->axonTerminalCount; ++t) {
            const u32 index = record->axonTerminals[t].synapse;
            if (index > synapses)
                LogMessage(LogFatal, 0, "Neuron: %u, axon terminal: %u --> synIdx %u (0x%x) is out of range %u (0x%x)!", n, t,
                           index, index, unsigned(synapses), unsigned(synapses));
        }
    }
}

void CollectDelayHistogram(SSimulationBlock* block, u32 workers) {
    const u32 size = block->delayHistogramSize;
    block->delayHistogram = static_cast<u64*>(AlignedZeroed(sizeof(u64) * size));
    LogMessage(LogNormal, 0, "Collecting axonal delay statistics...");
    SBuildStep step(block, workers);
    for (u32 w = 0; w < step.workers; ++w) step.args[w].histogram = static_cast<u64*>(AlignedZeroed(sizeof(u64) * size));
    step.Run(block, AxonDelayHistogramWorker);
    for (u32 w = 0; w < step.workers; ++w) {
        for (u32 d = 0; d < size; ++d) block->delayHistogram[d] += step.args[w].histogram[d];
        free(step.args[w].histogram);
    }
}

void MakeInjectedCurrentTables(SSimulationBlock* block) {
    block->injectedCurrentFlag = 0;
    const u32 N = block->NumNeurons;
    block->injectedCurrentIndex = static_cast<u32*>(AlignedZeroed(sizeof(u32) * (N ? N : 1)));
    block->injectedCurrents = static_cast<f32*>(AlignedZeroed(sizeof(f32) * (block->networkTotalC ? block->networkTotalC : 1)));
    u32 sum = 0;
    for (u32 n = 0; n < N; ++n) {
        block->injectedCurrentIndex[n] = sum;
        sum += NeuronRecordFromIndex(block, n)->compartmentCount;
    }
}

}  // namespace

void OrderWeightLimits(f32 group[5]) {
    if (group[0] > group[1]) std::swap(group[0], group[1]);
    if (group[2] > group[1]) std::swap(group[2], group[1]);
    if (group[3] > group[4]) std::swap(group[3], group[4]);
}

u64 NeuronNodeBytes(const SNeuronRecord& record) {
    u64 bytes = 0;
    if (record.compartments)
        for (u32 k = 0; k < record.compartmentCount; ++k)
            bytes = RoundUp(bytes, 16) + kSynapseStorageOps.size(&record.compartments[k]);
    if (record.axonTerminalCount) bytes = RoundUp(bytes, alignof(SAxonTerminal)) + u64(record.axonTerminalCount) * sizeof(SAxonTerminal);
    return RoundUp(bytes, 16);
}

void ComputeNodePoolSizes(SSimulationBlock* block, u64* perNode) {
    // Twice every neuron's need. (Counting whole blocks of 64 and then every neuron again would
    // leave a network below 64 neurons, or the last partial block, with no margin at all.)
    for (u32 n = 0; n < block->NumNeurons; ++n)
        perNode[NodeOfNeuron(block, n)] += 2 * NeuronNodeBytes(*NeuronRecordFromIndex(block, n));
}

void DeriveBuildConstants(SSimulationBlock* block) {
    block->stepsPerMs = 1.0f / block->stepLength;
    block->stepsPerMsInt = u32(block->stepsPerMs);

    // The activity spectrum's window, transform and power, and the derived start values
    // (receptor constants, spontaneous-release threshold).
    AllocateSpectrumBuffers(block);
    AddClaimed(block, kSpikeHistoryLength * sizeof(f32) + kSpectrumBinCount * (sizeof(SSpectrumBin) + sizeof(f32)));
    DeriveStartValues(block);

    block->inverseNeuronCount = block->NumNeurons ? 1.0f / f32(block->NumNeurons) : 0.0f;

    TractData.MaxEndDistance = block->GmTractMaxDist * block->TractEndRadius;
    TractData.MaxEndDistanceSq = TractData.MaxEndDistance * TractData.MaxEndDistance;

    OrderWeightLimits(&block->SynWeightMinE);
    OrderWeightLimits(&block->SynWeightMinTC);
    OrderWeightLimits(block->synWeightsInhibitory);
    OrderWeightLimits(block->synWeightsGroup4);
}

void MakeBuildEventAndAllocators(SSimulationBlock* block) {
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    auto* done = new (std::nothrow) CVarnelEvent(nullptr, 0, 0);
    if (!done) BookkeepingAllocationFailed();
    done->AddRef();
    block->stepDoneEvent = done;
    block->memoryManager = CreateMemoryManager(&block->claimedMemory, nodes);
    block->cachedMalloc = CachedMallocInit(&block->claimedMemory, nodes, 16);
}

namespace {

// The steps of a build, in the order BuildNetwork and CompleteNetworkBuild take them.

void ClearTheNeuronRates(SSimulationBlock* block) {
    free(block->neuronRates);
    block->neuronRates = static_cast<f32*>(AlignedZeroed(sizeof(f32) * (block->NumNeurons ? block->NumNeurons : 1)));
    for (u32 n = 0; n < block->NumNeurons; ++n) block->neuronRates[n] = -1.0f;
}

void GrowTheThalamocorticalSystem(SSimulationBlock* block, const SCircuitPhases& phases) {
    block->unconnectedSynapses = 0;
    BuildThalamocorticalSystem(block, phases);
    if (block->RetinalInput) {
        LogMessage(LogNormal, 0, "Initializing retinal ganglion cells...");
        if (networkBuildServices.allocateRetinaTargets) networkBuildServices.allocateRetinaTargets(block);
    }
}

void MakeTheNeuronRegistry(SSimulationBlock* block) {
    CNeuroProject* project = ProjectOf(block);
    delete project->neuronRegistry;
    project->neuronRegistry = new NeuronRegistry(project);
}

void MakeTheStimulator(SSimulationBlock* block) {
    if (networkBuildServices.createStimulator) networkBuildServices.createStimulator(block);
    else SkipMissing("sensory stimulator");
}

/// Each node's synapse memory, reserved once the run lengths say how much its neurons take.
void ReserveTheNodesMemory(SSimulationBlock* block, u32 nodes) {
    SetExcitatoryRunLengths(block);
    memset(block->nodeReservationSizes, 0, sizeof block->nodeReservationSizes);
    ComputeNodePoolSizes(block, block->nodeReservationSizes);
    for (u32 d = 0; d < nodes; ++d)
        ReserveNodeMemory(block->memoryManager, u8(d), block->nodeReservationSizes[d], processInfo.largePagesEnabled);
}

void WireTheSynapses(SSimulationBlock* block, u32 workers, std::vector<u32>& terminalCapacity) {
    wiringTerminalCapacity = terminalCapacity.data();
    SBuildStep step(block, workers);
    step.Run(block, SynapseWiringWorker);
    u64 synapses = 0;
    for (u32 w = 0; w < workers; ++w) synapses += step.args[w].synapseCount;
    block->networkTotalB = synapses;
    wiringTerminalCapacity = nullptr;
}

/// Every terminal's delay; the largest sizes the delay ring.
void ComputeTheAxonalDelays(SSimulationBlock* block, u32 workers) {
    {
        SBuildStep step(block, workers);
        step.Run(block, AxonalDelayWorker);
        u32 largestDelay = 0, largestCount = 0;
        u64 terminals = 0;
        for (u32 w = 0; w < workers; ++w) {
            largestDelay = std::max(largestDelay, step.args[w].largestDelay);
            largestCount = std::max(largestCount, step.args[w].largestTerminalCount);
            terminals += step.args[w].terminalSum;
        }
        block->maxNeuronAxonTerminals = u16(std::min<u32>(largestCount, 0xFFFF));
        block->delayHistogramSize = u16(std::max<u32>(block->delayHistogramSize, largestDelay));
        block->totalAxonTerminals = terminals;
        LogMessage(LogNormal, 0, "Maximum axonal delay: %u time steps (%.1f ms)", largestDelay,
                   f64(f32(largestDelay) * block->stepLength));
        block->delayHistogramSize += 1;
        block->delayRingLength = block->delayHistogramSize;
    }
    FreeArborLimits();
}

void PublishTheRetinaTargets(SSimulationBlock* block) {
    if (block->RetinalInput && networkBuildServices.publishRetinaTargets) {
        networkBuildServices.publishRetinaTargets(block);
    } else {
        block->externalSources = nullptr;
        block->externalSourceCount = 0;
    }
}

/// The engine's view of the network, the regions the request/reply server's neuron query selects
/// by (the same placement), and the EEG's electrodes.
void PublishTheNetworkView(SSimulationBlock* block) {
    FillNetworkView(&networkView);
    if (CNeuroProject* project = ProjectOf(block)) project->neuronTriangles = &BrainGeometry.NeuronTriangle;
    engineEeg.Attach(block);
    engineEeg.PlaceElectrodes(networkView);
}

void AnnounceTheNetwork(const SSimulationBlock* block) {
    LogMessage(LogNormal, 0, "Created simulation with %u neurons and %llu synapses", block->NumNeurons,
               static_cast<unsigned long long>(block->networkTotalB));
    LogMessage(LogNormal, 0, "Average number of synapses per neuron: %.1f",
               block->NumNeurons ? f64(block->networkTotalB) / f64(block->NumNeurons) : 0.0);
}

}  // namespace

void AllocateNeuronRecords(SSimulationBlock* block) {
    ReleaseNeuronRecords(block);
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    std::vector<SRecordRegion> regions;
    auto region = [&](u32 node, u32 neurons) -> SNeuronRecord* {
        const size_t bytes = size_t(neurons) * sizeof(SNeuronRecord);
        void* p = nullptr;
        size_t made = bytes;
        const u64 large = processInfo.largePageMinimum;
        if (processInfo.largePagesEnabled && large) {
            made = (bytes + large - 1) / large * large;
            p = platform::ReserveAndCommit(made, processInfo.numaUnavailable ? -1 : int(node), true);
        }
        if (!p) {
            made = bytes;
            p = platform::ReserveAndCommit(made, processInfo.numaUnavailable ? -1 : int(node), false);
        }
        if (!p) {
            LogMessage(LogFatal, LogLastError,
                       "Out of memory error. This condition is non-recoverable, Tallowin will now exit.\nFile: %s, "
                       "line: %d, requested: %d bytes currently allocated memory: %u bytes",
                       "simulationControl", __LINE__, int(bytes),
                       unsigned(std::atomic_ref<u64>(block->claimedMemory).load()));
            return nullptr;
        }
        regions.push_back(SRecordRegion{p, made});
        std::atomic_ref<u64>(block->claimedMemory).fetch_add(made);
        return static_cast<SNeuronRecord*>(p);
    };
    if (nodes < 2) {
        block->singleNeuronPool = region(0, block->NumNeurons ? block->NumNeurons : 1);
        if (!block->singleNeuronPool) LogMessage(LogFatal, 0, "Unable to allocate memory for the neural network!");
    } else {
        auto* bounds = static_cast<SNodePoolBounds*>(calloc(nodes, sizeof(SNodePoolBounds)));
        if (!bounds) BookkeepingAllocationFailed();
        block->nodePoolBounds = bounds;
        for (u32 d = 0; d < nodes; ++d) {
            const SNeuronIndexRange& r = block->nodeRanges[d];
            if (r.endNeuron <= r.firstNeuron) continue;
            SNeuronRecord* p = region(d, r.endNeuron - r.firstNeuron);
            if (!p) {
                LogMessage(LogFatal, 0, "Unable to allocate memory for the neural network!");
                break;
            }
            block->nodeNeuronPools[d] = p;
            bounds[d] = SNodePoolBounds{p, p + (r.endNeuron - r.firstNeuron)};
        }
    }
    std::lock_guard<std::mutex> guard(recordRegionLock);
    recordRegions[block] = std::move(regions);
}

void ReleaseNeuronRecords(SSimulationBlock* block) {
    std::vector<SRecordRegion> regions;
    {
        std::lock_guard<std::mutex> guard(recordRegionLock);
        auto it = recordRegions.find(block);
        if (it != recordRegions.end()) {
            regions = std::move(it->second);
            recordRegions.erase(it);
        }
    }
    for (const SRecordRegion& r : regions) platform::ReleaseAddressSpace(r.base, r.size);
    if (regions.empty()) return;
    block->singleNeuronPool = nullptr;
    for (SNeuronRecord*& p : block->nodeNeuronPools) p = nullptr;
    free(block->nodePoolBounds);
    block->nodePoolBounds = nullptr;
}

void BuildNetwork(SSimulationBlock* block, const SRunSettings& settings) {
    BuildNetworkWith(block, settings, ProductionCircuitPhases());
}

void BuildNetworkWith(SSimulationBlock* block, const SRunSettings& settings, const SCircuitPhases& phases) {
    MakeBuildEventAndAllocators(block);
    SeedNetworkRandom();
    DeriveBuildConstants(block);
    AllocateNeuronRecords(block);
    ClearTheNeuronRates(block);
    if (block->RetinalInput) CreateRetina(block, settings);
    GrowTheThalamocorticalSystem(block, phases);
    MakeTheNeuronRegistry(block);
    if (settings.endBuildAfterRegistry) return;
    CompleteNetworkBuild(block, settings);
}

void CompleteNetworkBuild(SSimulationBlock* block, const SRunSettings& settings) {
    MakeTheStimulator(block);
    if (networkBuildServices.announceRunPlan) networkBuildServices.announceRunPlan(settings);
    LogMessage(LogNormal, 0, "Performing final neuron initialization...");
    ReserveTheNodesMemory(block, block->nodeCount ? block->nodeCount : 1);
    LayOutCompartmentsInNeuronOrder(block);
    std::vector<u32> terminalCapacity(block->NumNeurons, 0);
    block->maxAxonTerminals = 0;
    FinalNeuronPass(block, terminalCapacity);
    const u32 workers = BuildWorkers(settings);
    WireTheSynapses(block, workers, terminalCapacity);
    ComputeTheAxonalDelays(block, workers);
    block->networkStateBytes = u64(block->networkTotalC) * 48 + block->networkTotalB * 28;
    CheckTerminalRange(block);
    CollectDelayHistogram(block, workers);
    PublishTheRetinaTargets(block);
    PublishTheNetworkView(block);
    AnnounceTheNetwork(block);
    if (settings.endBuildAfterStatistics) return;
    MakeInjectedCurrentTables(block);
    PrintCreatedNeuronStatistics(block);
    SanitizeSynapseTypes(block);
}

void PrintCreatedNeuronStatistics(SSimulationBlock* block, FILE* out) {
    const CNeuroProject& project = *ProjectOf(block);
    const u32 types = std::min<u32>(u32(project.neuronTypes.size()), kMaxNeuronTypes);
    u64 receptors[kMaxNeuronTypes] = {}, terminals[kMaxNeuronTypes] = {};
    u64 excitatorySyns = 0, inhibitorySyns = 0;
    u32 excitatoryCells = 0, inhibitoryCells = 0;
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        const SNeuronRecord* r = NeuronRecordFromIndex(block, n);
        u64 own = 0;
        if (r->compartments)
            for (u32 k = 0; k < r->compartmentCount; ++k) {
                const SCompartment& c = r->compartments[k];
                own += c.synapseCount;
                excitatorySyns += std::min(c.excitatorySynapseCount, c.synapseCount);
                inhibitorySyns += c.synapseCount - std::min(c.excitatorySynapseCount, c.synapseCount);
            }
        (r->flags & NeuronExtendedType ? excitatoryCells : inhibitoryCells) += 1;
        if (r->typeIndex < kMaxNeuronTypes) {
            receptors[r->typeIndex] += own;
            terminals[r->typeIndex] += r->axonTerminalCount;
        }
    }

    LogMessage(LogNormal, 0, "Created neuron statistics:");
    fputs("\n", out);
    fprintf(out, "%10s%3s%8s%3s%13s%3s%8s%3s%13s%3s%8s%3s", "CELL TYPE", " | ", "COUNT", " | ", "# RECEPTORS", " | ", "AVG",
            " | ", "# TERMINALS", " | ", "AVG", "\n");
    fprintf(out, "%s\n", std::string(75, '-').c_str());
    for (u32 t = 0; t < types; ++t) {
        u32 count = 0;
        if (project.neuronRegistry) project.neuronRegistry->GetTypeCount(u8(t), &count);
        // A type without neurons has no average: 0, not 0 / 0.
        const f64 perNeuronReceptors = count ? f64(f32(receptors[t]) / f32(count)) : 0.0;
        const f64 perNeuronTerminals = count ? f64(f32(terminals[t]) / f32(count)) : 0.0;
        fprintf(out, "%10s%3s%8u%3s%13llu%3s%8g%3s%13llu%3s%8g%3s", project.neuronTypes[t]->name.c_str(), " | ", count, " | ",
                static_cast<unsigned long long>(receptors[t]), " | ", perNeuronReceptors, " | ",
                static_cast<unsigned long long>(terminals[t]), " | ", perNeuronTerminals, "\n");
    }

    const u64 synapses = block->networkTotalB;
    const f64 neurons = block->NumNeurons ? f64(block->NumNeurons) : 1.0;
    const auto share = [](u64 part, u64 whole) { return whole ? f64(part) * 100.0 / f64(whole) : 0.0; };
    fprintf(out, "\nTOTAL CELLS: %u (Excitatory: %u, Inhibitory: %u)\n", block->NumNeurons, excitatoryCells, inhibitoryCells);
    fprintf(out, "TOTAL SYNAPTIC RECEPTORS: %llu, (%.2f per cell avg.)\n", static_cast<unsigned long long>(synapses),
            f64(synapses) / neurons);
    fprintf(out, "EXCITATORY SYNS: %llu (%.2f %%), INHIBITORY SYNS: %llu (%.2f %%)\n",
            static_cast<unsigned long long>(excitatorySyns), share(excitatorySyns, synapses),
            static_cast<unsigned long long>(inhibitorySyns), share(inhibitorySyns, synapses));
    fputs("\n", out);
    u64 e = 0, i = 0;
    CountSynapses(block, &e, &i);
    const u64 connected = e + i;
    const u64 unconnected = block->unconnectedSynapses;
    fprintf(out, "CONNECTED SYNAPTIC RECEPTORS: %llu, (%.2f per cell avg.)\n", static_cast<unsigned long long>(connected),
            f64(connected) / neurons);
    fprintf(out, "CONNECTED EXCITATORY SYNS: %llu (%.2f %%), INHIBITORY SYNS: %llu (%.2f %%)\n",
            static_cast<unsigned long long>(e), share(e, connected), static_cast<unsigned long long>(i), share(i, connected));
    fprintf(out, "UNCONNECTED SYNAPTIC RECEPTORS: %llu (%.2f %%), (%.2f per cell avg.)\n",
            static_cast<unsigned long long>(unconnected), share(unconnected, connected), f64(unconnected) / neurons);
    fputs("\n", out);
    fflush(out);
}

#include "circuit/NetworkBuild.h"

#include "circuit/BuildShape.h"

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

// The count was checked when the simulation started (RunSettingProblems).
u32 BuildWorkers(const SRunSettings& settings) { return settings.workerCount; }

/// The per-worker argument records of one parallel step, zeroed, each with the block and queue.
/// (The workers find the records and write the terminals through the block.)
struct SBuildStep {
    SBuildStep(SSimulationBlock* block, const SBuildShape& shape, u32 workers) : workers(workers), layout(shape.threadLayout) {
        args = static_cast<SWorkerBuildArgs*>(AlignedZeroed(sizeof(SWorkerBuildArgs) * workers));
        queue = CreateWorkStealQueue(layout, workers, shape.neurons, true);
        for (u32 w = 0; w < workers; ++w) args[w].block = block, args[w].queue = queue;
    }
    ~SBuildStep() {
        DestroyWorkStealQueue(queue);
        free(args);
    }
    SBuildStep(const SBuildStep&) = delete;
    SBuildStep& operator=(const SBuildStep&) = delete;

    void Run(ManagedWorkFn work) {
        RunManagedWork(layout, workers, kBuildWorkerPriority, work, args, sizeof(SWorkerBuildArgs));
    }

    u32 workers;
    const SThreadLayout* layout;
    SWorkerBuildArgs* args;
    SWorkStealQueue* queue;
};

void SkipMissing(const char* part) {
    LogMessage(LogNormal, 0, "Network build: the %s is not part of this build; it is left out.", part);
}

IVarnelEvent* MakeRetinaTrigger() {
    auto* trigger = new (std::nothrow) CVarnelEvent(nullptr, 0, 0);
    if (!trigger) BookkeepingAllocationFailed();
    trigger->AddRef();
    return trigger;
}

/// How the retina keeps time with the steps, as the build decides it before the retina is made.
struct SRetinaClock {
    bool videoFile;         ///< the retina reads a video file: one frame per step
    f32 timeStep;           ///< seconds of model time per retina step with a video file
    bool lockStep;          ///< the retina's thread takes part in the step barrier
    IVarnelEvent* trigger;  ///< signalled every step in lock-step, else null
};

void KeepTheRetinaClock(SSimulationBlock* block, const SRetinaClock& clock) {
    if (clock.videoFile) block->retinaTimeStep = clock.timeStep;
    block->retinaLockStep = clock.lockStep ? 1 : 0;
    if (clock.lockStep) block->retinaTriggerEvent = clock.trigger;
}

void CreateRetina(SSimulationBlock* block, const SBuildShape& shape, const SRunSettings& settings) {
    const bool videoFile = block->retinaVideoSource2 != 0, cameraServer = block->retinaVideoSource1 != 0;
    const bool lockStep = videoFile || settings.retinaLockStep;
    // A video file gives the retina one frame per step, whatever the file's own rate.
    KeepTheRetinaClock(block, {videoFile, shape.stepLength / 1000.0f, lockStep, lockStep ? MakeRetinaTrigger() : nullptr});
    const SRetinaCreateArgs args{u8(settings.retinaViewer), u8(settings.retinaTweakBar),
                                 videoFile ? 2u : (cameraServer ? 1u : 0u)};
    if (networkBuildServices.createRetina) networkBuildServices.createRetina(block, args);
    else SkipMissing("retina model");
    if (networkBuildServices.createLgnInputView) networkBuildServices.createLgnInputView(block);
}

// The threaded builders take compartments from the node allocator in whatever order their
// neurons come, so consecutive neurons' compartments lie far apart, and every step walks them.
// Once the cells are grown, every node's compartments move into one array of their own in neuron
// order (the old pieces stay with the allocator until the network goes). Nothing has kept a
// compartment's address yet: the synapse storage and the terminals come after.
void LayOutCompartmentsInNeuronOrder(const SSimulationBlock* block, const SBuildShape& shape) {
    if (!shape.cachedMalloc) return;
    for (u32 d = 0; d < shape.nodes; ++d) {
        const SNeuronIndexRange range = shape.NodeRange(d);
        u64 total = 0;
        for (u32 n = range.firstNeuron; n < range.endNeuron; ++n) {
            const SNeuronRecord* record = NeuronRecordFromIndex(block, n);
            if (record->compartments) total += record->compartmentCount;
        }
        if (total == 0) continue;
        // On a cache line, so that no compartment shares the array's first line with other data.
        constexpr u64 kLine = 64;
        u8* raw = static_cast<u8*>(CachedMalloc(shape.cachedMalloc, u8(d), total * sizeof(SCompartment) + kLine));
        auto* array = reinterpret_cast<SCompartment*>((reinterpret_cast<uintptr_t>(raw) + kLine - 1) & ~uintptr_t(kLine - 1));
        u64 at = 0;
        for (u32 n = range.firstNeuron; n < range.endNeuron; ++n) {
            SNeuronRecord* record = NeuronRecordFromIndex(block, n);
            if (!record->compartments) continue;
            memcpy(static_cast<void*>(array + at), record->compartments, record->compartmentCount * sizeof(SCompartment));
            record->compartments = array + at;
            at += record->compartmentCount;
        }
    }
}

/// What the final neuron pass found: the network's compartments and the largest planned
/// terminal count of one neuron.
struct SFinalPass {
    u64 compartments = 0;
    u32 maxPlannedTerminals = 0;
};

// Synapse storage and terminal arrays of every neuron, in blocks of 64.
SFinalPass FinalNeuronPass(SSimulationBlock* block, const SBuildShape& shape, std::vector<u32>& terminalCapacity) {
    const u32 N = shape.neurons;
    SFinalPass pass;
    for (u32 first = 0; first < N; first += kFinalPassBlock) {
        const u32 end = std::min(N, first + kFinalPassBlock);
        for (u32 n = first; n < end; ++n) {
            SNeuronRecord* record = NeuronRecordFromIndex(block, n);
            if (!record->compartments) continue;
            for (u32 k = 0; k < record->compartmentCount; ++k) kSynapseStorageOps.allocate(block, &record->compartments[k], n);
            pass.compartments += record->compartmentCount;
        }
        for (u32 n = first; n < end; ++n) {
            SNeuronRecord* record = NeuronRecordFromIndex(block, n);
            const u32 planned = record->axonTerminalCount;
            if (!planned) continue;
            pass.maxPlannedTerminals = std::max(pass.maxPlannedTerminals, planned);
            record->axonTerminals = static_cast<SAxonTerminal*>(AllocateNodeMemoryAligned(
                shape.memoryManager, NodeOfNeuron(block, n), u64(planned) * sizeof(SAxonTerminal), alignof(SAxonTerminal)));
            terminalCapacity[n] = record->axonTerminals ? planned : 0;
            record->axonTerminalCount = 0;
        }
    }
    return pass;
}

/// Every compartment's excitatory count becomes the length of the excitatory run the wiring will
/// make, so that the storage sized and allocated before the wiring has the wiring's layout.
void SetExcitatoryRunLengths(const SSimulationBlock* block, const SBuildShape& shape) {
    for (u32 n = 0; n < shape.neurons; ++n) {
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

/// Adds every neuron's node bytes twice to its node's entry of `perNode`.
void AddNodePoolSizes(const SSimulationBlock* block, const SBuildShape& shape, u64* perNode) {
    // Twice every neuron's need. (Counting whole blocks of 64 and then every neuron again would
    // leave a network below 64 neurons, or the last partial block, with no margin at all.)
    for (u32 n = 0; n < shape.neurons; ++n)
        perNode[NodeOfNeuron(block, n)] += 2 * NeuronNodeBytes(*NeuronRecordFromIndex(block, n));
}

void CheckTerminalRange(const SSimulationBlock* block, const SBuildShape& shape, u64 synapses) {
    for (u32 n = 0; n < shape.neurons; ++n) {
        const SNeuronRecord* record = NeuronRecordFromIndex(block, n);
        for (u32 t = 0; t < record->axonTerminalCount; ++t) {
            const u32 index = record->axonTerminals[t].synapse;
            if (index > synapses)
                LogMessage(LogFatal, 0, "Neuron: %u, axon terminal: %u --> synIdx %u (0x%x) is out of range %u (0x%x)!", n, t,
                           index, index, unsigned(synapses), unsigned(synapses));
        }
    }
}

/// Terminals per delay, summed over the workers' own histograms of `size` entries.
u64* CollectDelayHistogram(SSimulationBlock* block, const SBuildShape& shape, u32 workers, u32 size) {
    u64* histogram = static_cast<u64*>(AlignedZeroed(sizeof(u64) * size));
    LogMessage(LogNormal, 0, "Collecting axonal delay statistics...");
    SBuildStep step(block, shape, workers);
    for (u32 w = 0; w < step.workers; ++w) {
        step.args[w].histogram = static_cast<u64*>(AlignedZeroed(sizeof(u64) * size));
        step.args[w].histogramSize = size;
    }
    step.Run(AxonDelayHistogramWorker);
    for (u32 w = 0; w < step.workers; ++w) {
        for (u32 d = 0; d < size; ++d) histogram[d] += step.args[w].histogram[d];
        free(step.args[w].histogram);
    }
    return histogram;
}

/// Per neuron the offset of its first entry, and one current per compartment.
struct SInjectedCurrentTables {
    u32* index;
    f32* currents;
};

SInjectedCurrentTables MakeInjectedCurrentTables(const SSimulationBlock* block, const SBuildShape& shape, u32 compartments) {
    const u32 N = shape.neurons;
    SInjectedCurrentTables tables{static_cast<u32*>(AlignedZeroed(sizeof(u32) * (N ? N : 1))),
                                  static_cast<f32*>(AlignedZeroed(sizeof(f32) * (compartments ? compartments : 1)))};
    u32 sum = 0;
    for (u32 n = 0; n < N; ++n) {
        tables.index[n] = sum;
        sum += NeuronRecordFromIndex(block, n)->compartmentCount;
    }
    return tables;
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

void ComputeNodePoolSizes(SSimulationBlock* block, u64* perNode) { AddNodePoolSizes(block, ReadBuildShape(block), perNode); }

void DeriveBuildConstants(SSimulationBlock* block) {
    const SBuildShape shape = ReadBuildShape(block);
    const f32 stepsPerMs = 1.0f / shape.stepLength;
    block->stepsPerMs = stepsPerMs;
    block->stepsPerMsInt = u32(stepsPerMs);

    // The activity spectrum's window, transform and power, and the derived start values
    // (receptor constants, spontaneous-release threshold).
    AllocateSpectrumBuffers(block);
    AddClaimedBytes(shape, kSpikeHistoryLength * sizeof(f32) + kSpectrumBinCount * (sizeof(SSpectrumBin) + sizeof(f32)));
    DeriveStartValues(block);

    block->inverseNeuronCount = shape.neurons ? 1.0f / f32(shape.neurons) : 0.0f;

    TractData.MaxEndDistance = shape.greyMatterReach * shape.tractEndRadius;
    TractData.MaxEndDistanceSq = TractData.MaxEndDistance * TractData.MaxEndDistance;

    for (f32* group : {&block->SynWeightMinE, &block->SynWeightMinTC, block->synWeightsInhibitory, block->synWeightsGroup4})
        OrderWeightLimits(group);
}

void MakeBuildEventAndAllocators(SSimulationBlock* block) {
    const SBuildShape shape = ReadBuildShape(block);
    auto* done = new (std::nothrow) CVarnelEvent(nullptr, 0, 0);
    if (!done) BookkeepingAllocationFailed();
    done->AddRef();
    block->stepDoneEvent = done;
    block->memoryManager = CreateMemoryManager(shape.claimedMemory, shape.nodes);
    block->cachedMalloc = CachedMallocInit(shape.claimedMemory, shape.nodes, 16);
}

namespace {

// The steps of a build, in the order BuildNetwork and CompleteNetworkBuild take them. Each takes
// what it reads from its caller and hands back what it makes; the two entries write it to the
// block.

f32* UnknownNeuronRates(u32 neurons) {
    auto* rates = static_cast<f32*>(AlignedZeroed(sizeof(f32) * (neurons ? neurons : 1)));
    for (u32 n = 0; n < neurons; ++n) rates[n] = -1.0f;
    return rates;
}

void GrowTheThalamocorticalSystem(SSimulationBlock* block, const SCircuitPhases& phases, bool retinalInput) {
    BuildThalamocorticalSystem(block, phases);
    if (retinalInput) {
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

/// Each node's synapse memory, reserved once the run lengths say how much its neurons take; the
/// sizes reserved go to `perNode`.
void ReserveTheNodesMemory(const SSimulationBlock* block, const SBuildShape& shape, u64* perNode) {
    SetExcitatoryRunLengths(block, shape);
    AddNodePoolSizes(block, shape, perNode);
    for (u32 d = 0; d < shape.nodes; ++d)
        ReserveNodeMemory(shape.memoryManager, u8(d), perNode[d], processInfo.largePagesEnabled);
}

/// The synapses wired.
u64 WireTheSynapses(SSimulationBlock* block, const SBuildShape& shape, u32 workers, std::vector<u32>& terminalCapacity) {
    wiringTerminalCapacity = terminalCapacity.data();
    SBuildStep step(block, shape, workers);
    step.Run(SynapseWiringWorker);
    u64 synapses = 0;
    for (u32 w = 0; w < workers; ++w) synapses += step.args[w].synapseCount;
    wiringTerminalCapacity = nullptr;
    return synapses;
}

/// What the delays phase found: the largest delay in steps, the largest terminal count of one
/// neuron and the network's terminals.
struct SAxonalDelays {
    u32 largestDelay = 0;
    u32 largestTerminalCount = 0;
    u64 terminals = 0;
};

/// Every terminal's delay; the largest sizes the delay ring.
SAxonalDelays ComputeTheAxonalDelays(SSimulationBlock* block, const SBuildShape& shape, u32 workers, f32 stepLength) {
    SAxonalDelays delays;
    {
        SBuildStep step(block, shape, workers);
        step.Run(AxonalDelayWorker);
        for (u32 w = 0; w < workers; ++w) {
            delays.largestDelay = std::max(delays.largestDelay, step.args[w].largestDelay);
            delays.largestTerminalCount = std::max(delays.largestTerminalCount, step.args[w].largestTerminalCount);
            delays.terminals += step.args[w].terminalSum;
        }
        LogMessage(LogNormal, 0, "Maximum axonal delay: %u time steps (%.1f ms)", delays.largestDelay,
                   f64(f32(delays.largestDelay) * stepLength));
    }
    FreeArborLimits();
    return delays;
}

void PublishTheRetinaTargets(SSimulationBlock* block, bool retinalInput) {
    if (retinalInput && networkBuildServices.publishRetinaTargets) {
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

void AnnounceTheNetwork(u32 neurons, u64 synapses) {
    LogMessage(LogNormal, 0, "Created simulation with %u neurons and %llu synapses", neurons,
               static_cast<unsigned long long>(synapses));
    LogMessage(LogNormal, 0, "Average number of synapses per neuron: %.1f", neurons ? f64(synapses) / f64(neurons) : 0.0);
}

}  // namespace

namespace {

/// Where the neuron records are: the one pool with one node, else per node its pool and the
/// pools' address bounds.
struct SRecordPools {
    SNeuronRecord* single = nullptr;
    SNodePoolBounds* bounds = nullptr;
    SNeuronRecord* perNode[kMaxNumaNodes] = {};
};

void KeepTheRecordPools(SSimulationBlock* block, const SRecordPools& pools) {
    block->singleNeuronPool = pools.single;
    block->nodePoolBounds = pools.bounds;
    std::copy_n(pools.perNode, kMaxNumaNodes, block->nodeNeuronPools);
}

}  // namespace

void AllocateNeuronRecords(SSimulationBlock* block) {
    ReleaseNeuronRecords(block);
    const SBuildShape shape = ReadBuildShape(block);
    std::atomic_ref<u64> claimed(*shape.claimedMemory);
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
                       "simulationControl", __LINE__, int(bytes), unsigned(claimed.load()));
            return nullptr;
        }
        regions.push_back(SRecordRegion{p, made});
        claimed.fetch_add(made);
        return static_cast<SNeuronRecord*>(p);
    };
    SRecordPools pools;
    bool made = true;
    if (shape.nodes < 2) {
        pools.single = region(0, shape.neurons ? shape.neurons : 1);
        made = pools.single != nullptr;
    } else {
        pools.bounds = static_cast<SNodePoolBounds*>(calloc(shape.nodes, sizeof(SNodePoolBounds)));
        if (!pools.bounds) BookkeepingAllocationFailed();
        for (u32 d = 0; d < shape.nodes && made; ++d) {
            const SNeuronIndexRange& r = shape.nodeRanges[d];
            if (r.endNeuron <= r.firstNeuron) continue;
            SNeuronRecord* p = region(d, r.endNeuron - r.firstNeuron);
            made = p != nullptr;
            if (!made) break;
            pools.perNode[d] = p;
            pools.bounds[d] = SNodePoolBounds{p, p + (r.endNeuron - r.firstNeuron)};
        }
    }
    KeepTheRecordPools(block, pools);
    if (!made) LogMessage(LogFatal, 0, "Unable to allocate memory for the neural network!");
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
    free(block->nodePoolBounds);
    KeepTheRecordPools(block, SRecordPools{});
}

void BuildNetwork(SSimulationBlock* block, const SRunSettings& settings) {
    BuildNetworkWith(block, settings, ProductionCircuitPhases());
}

void BuildNetworkWith(SSimulationBlock* block, const SRunSettings& settings, const SCircuitPhases& phases) {
    MakeBuildEventAndAllocators(block);
    SeedNetworkRandom();
    DeriveBuildConstants(block);
    AllocateNeuronRecords(block);
    const SBuildShape shape = ReadBuildShape(block);
    free(block->neuronRates);
    block->neuronRates = UnknownNeuronRates(shape.neurons);
    if (shape.retinalInput) CreateRetina(block, shape, settings);
    block->unconnectedSynapses = 0;
    GrowTheThalamocorticalSystem(block, phases, shape.retinalInput);
    MakeTheNeuronRegistry(block);
    if (settings.endBuildAfterRegistry) return;
    CompleteNetworkBuild(block, settings);
}

namespace {

/// What the wiring and the delays made of the network: the nodes' reservations, its
/// compartments, synapses and terminals, the largest terminal counts, the entries of the delay
/// histogram and ring, and the delays' histogram itself.
struct SWiredNetwork {
    u64 reservations[kMaxNumaNodes] = {};
    u32 maxPlannedTerminals = 0;  ///< largest planned terminal count of one neuron (before the wiring)
    u32 compartments = 0;
    u64 synapses = 0;
    u16 maxNeuronTerminals = 0;   ///< largest terminal count of one neuron after the wiring
    u64 terminals = 0;
    u16 delayEntries = 0;         ///< the longest delay + 1, at least the block's histogram size before
    u64* delayHistogram = nullptr;
};

/// The wired network into the block, in one place, once its delay histogram is collected: the
/// statistics, the view and the compute manager read it there.
void KeepTheWiredNetwork(SSimulationBlock* block, const SWiredNetwork& w) {
    memcpy(block->nodeReservationSizes, w.reservations, sizeof w.reservations);
    block->maxAxonTerminals = w.maxPlannedTerminals;
    block->networkTotalC = w.compartments;
    block->networkTotalB = w.synapses;
    block->maxNeuronAxonTerminals = w.maxNeuronTerminals;
    block->totalAxonTerminals = w.terminals;
    block->delayHistogramSize = block->delayRingLength = w.delayEntries;
    block->networkStateBytes = u64(w.compartments) * 48 + w.synapses * 28;
    block->delayHistogram = w.delayHistogram;
}

void KeepTheInjectedCurrents(SSimulationBlock* block, const SInjectedCurrentTables& injected) {
    block->injectedCurrentFlag = 0;
    block->injectedCurrentIndex = injected.index;
    block->injectedCurrents = injected.currents;
}

}  // namespace

void CompleteNetworkBuild(SSimulationBlock* block, const SRunSettings& settings) {
    const SBuildShape shape = ReadBuildShape(block);
    const u32 workers = BuildWorkers(settings);
    const u32 leastDelayEntries = block->delayHistogramSize;
    MakeTheStimulator(block);
    if (networkBuildServices.announceRunPlan) networkBuildServices.announceRunPlan(settings);
    LogMessage(LogNormal, 0, "Performing final neuron initialization...");
    SWiredNetwork wired;
    ReserveTheNodesMemory(block, shape, wired.reservations);
    LayOutCompartmentsInNeuronOrder(block, shape);
    std::vector<u32> terminalCapacity(shape.neurons, 0);
    const SFinalPass pass = FinalNeuronPass(block, shape, terminalCapacity);
    wired.synapses = WireTheSynapses(block, shape, workers, terminalCapacity);
    const SAxonalDelays delays = ComputeTheAxonalDelays(block, shape, workers, shape.stepLength);

    wired.compartments = u32(pass.compartments);
    wired.maxPlannedTerminals = pass.maxPlannedTerminals;
    wired.maxNeuronTerminals = u16(std::min<u32>(delays.largestTerminalCount, 0xFFFF));
    wired.terminals = delays.terminals;
    wired.delayEntries = u16(std::max<u32>(leastDelayEntries, delays.largestDelay) + 1);
    CheckTerminalRange(block, shape, wired.synapses);
    wired.delayHistogram = CollectDelayHistogram(block, shape, workers, wired.delayEntries);
    KeepTheWiredNetwork(block, wired);

    PublishTheRetinaTargets(block, shape.retinalInput);
    PublishTheNetworkView(block);
    AnnounceTheNetwork(shape.neurons, wired.synapses);
    if (settings.endBuildAfterStatistics) return;
    KeepTheInjectedCurrents(block, MakeInjectedCurrentTables(block, shape, wired.compartments));
    PrintCreatedNeuronStatistics(block);
    SanitizeSynapseTypes(block);
}

void PrintCreatedNeuronStatistics(SSimulationBlock* block, FILE* out) {
    const CNeuroProject& project = *ProjectOf(block);
    const u32 neuronCount = ReadBuildShape(block).neurons;
    const u64 synapses = block->networkTotalB, unconnected = block->unconnectedSynapses;
    const u32 types = std::min<u32>(u32(project.neuronTypes.size()), kMaxNeuronTypes);
    u64 receptors[kMaxNeuronTypes] = {}, terminals[kMaxNeuronTypes] = {};
    u64 excitatorySyns = 0, inhibitorySyns = 0;
    u32 excitatoryCells = 0, inhibitoryCells = 0;
    for (u32 n = 0; n < neuronCount; ++n) {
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

    const f64 neurons = neuronCount ? f64(neuronCount) : 1.0;
    const auto share = [](u64 part, u64 whole) { return whole ? f64(part) * 100.0 / f64(whole) : 0.0; };
    fprintf(out, "\nTOTAL CELLS: %u (Excitatory: %u, Inhibitory: %u)\n", neuronCount, excitatoryCells, inhibitoryCells);
    fprintf(out, "TOTAL SYNAPTIC RECEPTORS: %llu, (%.2f per cell avg.)\n", static_cast<unsigned long long>(synapses),
            f64(synapses) / neurons);
    fprintf(out, "EXCITATORY SYNS: %llu (%.2f %%), INHIBITORY SYNS: %llu (%.2f %%)\n",
            static_cast<unsigned long long>(excitatorySyns), share(excitatorySyns, synapses),
            static_cast<unsigned long long>(inhibitorySyns), share(inhibitorySyns, synapses));
    fputs("\n", out);
    u64 e = 0, i = 0;
    CountSynapses(block, &e, &i);
    const u64 connected = e + i;
    fprintf(out, "CONNECTED SYNAPTIC RECEPTORS: %llu, (%.2f per cell avg.)\n", static_cast<unsigned long long>(connected),
            f64(connected) / neurons);
    fprintf(out, "CONNECTED EXCITATORY SYNS: %llu (%.2f %%), INHIBITORY SYNS: %llu (%.2f %%)\n",
            static_cast<unsigned long long>(e), share(e, connected), static_cast<unsigned long long>(i), share(i, connected));
    fprintf(out, "UNCONNECTED SYNAPTIC RECEPTORS: %llu (%.2f %%), (%.2f per cell avg.)\n",
            static_cast<unsigned long long>(unconnected), share(unconnected, connected), f64(unconnected) / neurons);
    fputs("\n", out);
    fflush(out);
}

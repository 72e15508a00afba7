#include "control/simulationControl.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/NeuronRegistry.h"
#include "SimulationBlock.h"
#include "circuit/SensoryStimulator.h"
#include "circuit/NeuronVoxelGrid.h"
#include "circuit/ThalamocorticalSystem.h"
#include "circuit/brainMesh.h"
#include "circuit/dsiTracking.h"
#include "compute/EngineWords.h"
#include "compute/ActivitySpectrum.h"
#include "compute/ComputeMgr.h"
#include "compute/StandardEeg.h"
#include "compute/SynapticDelivery.h"
#include "control/HardwareCounters.h"
#include "control/NetworkBuild.h"
#include "control/PerfCounter.h"
#include "control/ProjectStartup.h"
#include "control/RetinaLink.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"
#include "runtime/Topology.h"
#include "runtime/cachedMalloc.h"
#include "runtime/memoryManager.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/ErrorText.h"
#include "platform/Thread.h"
#include "platform/VirtualMemory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

constinit NetworkBuildFn networkBuild = BuildNetwork;
constinit SSimulationServices simulationServices = {RetinaStart,   RetinaConnect,           RetinaStop,
                                                    RetinaDestroy, DestroySensoryStimulator, ReleaseNetworkData,
                                                    ReleaseBuildGeometry};
SStartSwitches startSwitches = {};
std::atomic<bool> hostedMode{false};

namespace {

constexpr u32 kStartWaitSliceMs = 100;

// One simulation per process outside hosted mode.
std::atomic<bool> simulationCreated{false};

// The start-wait thread of the last start; every stop waits for it.
std::mutex startWaitLock;
std::thread startWaitThread;
std::atomic<bool> startWaitRunning{false};

// The regions of neuron records, by block: a region is released with the length it was made with.
struct SRecordRegion {
    void* base;
    size_t size;
};
std::mutex recordRegionLock;
std::map<const SSimulationBlock*, std::vector<SRecordRegion>> recordRegions;

inline bool StopFlag(SSimulationBlock* block) {
    return std::atomic_ref<u8>(block->stopFlag).load(std::memory_order_acquire) != 0;
}
inline void SetStopFlag(SSimulationBlock* block) {
    std::atomic_ref<u8>(block->stopFlag).store(1, std::memory_order_release);
}
inline u32 StateOf(SSimulationBlock* block) {
    return std::atomic_ref<u32>(block->simulationState).load(std::memory_order_acquire);
}

// The processors of NUMA node 0, for the build: the memory the build touches first is placed on
// the node of the thread that touches it.
void PinToNodeZero() {
    for (u32 i = 0; i < LogicalCpuTable.count; ++i) {
        const SLogicalCpu& cpu = LogicalCpuTable.entries[i];
        if (cpu.node != 0) continue;
        platform::PlaceThread(pthread_self(), cpu.affinity.group, cpu.affinity.mask, -1);
        return;
    }
}

void StartWaitThreadProc(SSimulationBlock* block) {
    CVarnelEvent* start = processInfo.startEvent;
    for (;;) {
        const bool signalled = start ? start->Wait(kStartWaitSliceMs) == StatusOk : false;
        if (!start) platform::SleepMs(kStartWaitSliceMs);
        if (signalled && StateOf(block) == SimulationPaused && block->computeManager) {
            block->computeManager->RunSimulation();
            LogMessage(LogNormal, 0, "Simulation started.");
            break;
        }
        if (StopFlag(block)) break;
    }
    startWaitRunning.store(false);
}

void JoinStartWaitThread(SSimulationBlock* block) {
    std::lock_guard<std::mutex> guard(startWaitLock);
    if (!startWaitThread.joinable()) return;
    SetStopFlag(block);
    startWaitThread.join();
}

// The block's neuron records region by region: synapse storage through the release callback,
// then the compartment and terminal pointers.
void ReleaseNeuronContents(SSimulationBlock* block) {
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    for (u32 d = 0; d < nodes; ++d) {
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        for (u32 i = 0; i < local.count; ++i) {
            SNeuronRecord& r = local.records[i];
            if (r.compartments && synapseStorageOps.release) {
                for (u32 k = 0; k < r.compartmentCount; ++k) synapseStorageOps.release(&r.compartments[k]);
            }
            r.compartments = nullptr;
            r.compartmentCount = 0;
            r.axonTerminals = nullptr;
        }
    }
}

template <class T>
void FreeAndClear(T*& p) {
    free(p);
    p = nullptr;
}

}  // namespace

f32 StartNeuronTransparency(u32 neuronCount) {
    if (neuronCount < 40000) return 0.1f;
    if (neuronCount < 100000) return 0.065f;
    if (neuronCount < 200000) return 0.035f;
    return 0.025f;
}

bool StartWaitThreadRunning() { return startWaitRunning.load(); }

// ---- Neuron records ------------------------------------------------------------------------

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
    FreeAndClear(block->nodePoolBounds);
}

// ---- Start ---------------------------------------------------------------------------------

void AllowAnotherStandaloneSimulation() { simulationCreated.store(false); }

void StartSimulation(SSimulationBlock* block) {
    // 1. One simulation per process outside hosted mode.
    if (!hostedMode.load()) {
        if (simulationCreated.exchange(true)) {
            LogMessage(LogFatal, 0,
                       "This version of Tallowin requires that you start it again for a new simulation! We apologize "
                       "for the inconvenience.");
            return;
        }
    }

    // 2. The build runs on node 0's processors.
    const platform::SavedAffinity affinity = platform::SaveThreadAffinity(pthread_self());
    PinToNodeZero();
    platform::SleepMs(1);

    // 3.
    std::atomic_ref<u8>(block->stopFlag).store(0, std::memory_order_release);
    for (int i = 0; i < 3; ++i) block->volumeCentre[i] = block->volumeEdge[i] * 0.5f;

    // 4. A block without a project gets one, served by the request/reply server once loaded.
    if (!block->project) {
        block->project = new (std::nothrow) CNeuroProject();
        if (!block->project) BookkeepingAllocationFailed();
    }
    if (!block->projectServer) {
        block->projectServer = new (std::nothrow) CProjectServer(block->project);
        if (!block->projectServer) BookkeepingAllocationFailed();
    }

    // 5. The project, when a new path is pending (a failure is fatal there).
    LoadPendingProject(block, block->projectServer);

    // 6.
    block->neuronTransparency = StartNeuronTransparency(block->NumNeurons);

    // 7. The camera server needs no privileges on this system: nothing to relaunch.

    // 8. The thread layout, and each node's neuron range in the block.
    if (!block->threadLayout) {
        block->threadLayout = new (std::nothrow) SThreadLayout{};
        if (!block->threadLayout) BookkeepingAllocationFailed();
    }
    // The count the user chose (the configuration sheet, the system configuration file), checked
    // once here: every reader of the block's count during the run takes it as it stands.
    const u32 workers = ValidWorkerCount(block->workerCount);
    if (workers != block->workerCount)
        LogMessage(LogWarning, 0, "%u worker threads were asked for; the simulation runs %u.", block->workerCount, workers);
    block->workerCount = workers;
    BuildThreadLayout(block->workerCount, block->NumNeurons, block->threadLayout);
    const SThreadLayout& layout = *block->threadLayout;
    block->nodeCount = std::min<u32>(layout.nodeCount ? layout.nodeCount : 1, kMaxNumaNodes);
    for (u32 d = 0; d < block->nodeCount; ++d)
        block->nodeRanges[d] = SNeuronIndexRange{layout.nodes[d].firstNeuron, layout.nodes[d].endNeuron};

    // 9.
    std::atomic_ref<u64>(block->claimedMemory).store(0);
    LogMessage(LogNormal, 0, "Initializing new simulation. Please wait.");
    std::atomic_ref<u32>(block->simulationState).store(SimulationInitialising, std::memory_order_release);
    LogMessage(LogNormal, 0, "Initializing work manager and worker threads...");
    LogMessage(LogNormal, 0, "Starting Brenmoor(TM) Engine.");

    // 10.
    if (!networkBuild) {
        LogMessage(LogFatal, 0, "No network builder is present in this engine build; the simulation cannot be created.");
        return;
    }
    networkBuild(block);

    // 11. The build's own working memory is given back before the run: the run keeps the
    // network, not the scaffolding it was built with.
    platform::ReturnFreeHeapMemory();
    if (block->cachedMalloc) CachedMallocReport(block->cachedMalloc);
    LogMessage(LogNormal, 0, "Total simulation memory usage: %d MiB",
               int(std::atomic_ref<u64>(block->claimedMemory).load() >> 20));
    for (u32 d = 0; d < block->nodeCount; ++d)
        LogMessage(LogNormal, 0, "  [Pool %u]: Syn. receptor memory pool size: %u MiB", d,
                   unsigned(block->nodeReservationSizes[d] >> 20));

    // 12.
    if (block->RetinalInput && block->retina && simulationServices.startRetina) simulationServices.startRetina(block);

    // 13.
    auto* mgr = new (std::nothrow) CComputeMgr();
    if (!mgr) BookkeepingAllocationFailed();
    mgr->AttachSimulationData(block, block->project ? &block->project->computeEngines : nullptr);
    block->computeManager = mgr;
    mgr->DiscoverComputeNodes();

    // 14.
    SetSimulationState(block, SimulationPaused);

    // 15.
    if (block->RetinalInput && block->retina && simulationServices.connectRetina)
        simulationServices.connectRetina(block, mgr);

    // 16. and 17.
    block->perfCounter = new (std::nothrow) CPerfCounter(block);
    if (block->pmuEnabled && LoadPmuDriver()) block->intelPmu = new (std::nothrow) CIntelPmu();
    if (startSwitches.bench &&
        (!block->intelPmu || !block->intelPmu->Initialised() || !block->intelPmu->MemoryMetricsAvailable())) {
        LogMessage(LogNormal, 0, "NOTE: Unable to get memory bandwidth reported by CPU/IMC");
        LogMessage(LogNormal, 0, "Memory bandwidth will be roughly estimated during runtime.");
    }

    // 18.
    platform::RestoreThreadAffinity(pthread_self(), affinity);
    platform::SleepMs(1);

    // 19.
    if (startSwitches.paused) {
        LogMessage(LogNormal, 0, "Simulation created in paused state.  Press 'P' to resume.");
        return;
    }
    std::lock_guard<std::mutex> guard(startWaitLock);
    if (startWaitThread.joinable()) startWaitThread.join();  // ended already: an earlier stop waited for it
    startWaitRunning.store(true);
    startWaitThread = std::thread(StartWaitThreadProc, block);
    platform::SetThreadName(startWaitThread.native_handle(), "StartWait");
}

// ---- Stop ----------------------------------------------------------------------------------

void ReleaseNetworkData(SSimulationBlock* block) {
    FreeWhiteMatterTracts(block);
    FreeNeuronVoxelGrid(block);
}

void ReleaseBuildGeometry(SSimulationBlock*) {
    // The engine's view points into the geometry: it is emptied before the geometry goes.
    EmptyNetworkView(&networkView);
    FreeBrainGeometry();
}

void StopSimulation(SSimulationBlock* block) {
    // 1.
    LogMessage(LogNormal, LogNoNewline, "Stopping current simulation... ");
    SetStopFlag(block);

    // 2.
    if (block->RetinalInput && block->retina && simulationServices.stopRetina) simulationServices.stopRetina(block);

    // 3. The compute threads' buffers come from the network's allocators: they go with them.
    if (block->computeManager) {
        block->computeManager->StopSimulation();
        block->computeManager->ReleaseRunResources();
    }

    // 4. From here on the request handler answers "not running"; the request it may be serving
    // still reads the network, so the network goes only once that request is done.
    SetSimulationState(block, SimulationStopped);
    if (block->projectServer) block->projectServer->WaitForRequestInHand();

    // 5.
    JoinStartWaitThread(block);

    // 6.
    delete block->perfCounter;
    block->perfCounter = nullptr;

    // 7.
    if (CNeuroProject* project = block->project) {
        delete project->neuronRegistry;
        project->neuronRegistry = nullptr;
    }

    // 8.
    ReleaseNeuronContents(block);

    // 9.
    if (block->stimulator && simulationServices.destroyStimulator) simulationServices.destroyStimulator(block);

    // 10.
    if (engineEeg.block == block) engineEeg.Release();

    // 11. and 12.
    ReleaseNeuronRecords(block);
    FreeAndClear(block->neuronRates);

    // 13.
    if (simulationServices.releaseNetworkData) simulationServices.releaseNetworkData(block);
    if (block->memoryManager) {
        DestroyMemoryManager(block->memoryManager);
        block->memoryManager = nullptr;
    }
    if (block->cachedMalloc) {
        CachedMallocShutdown(block->cachedMalloc);
        block->cachedMalloc = nullptr;
    }
    if (simulationServices.releaseGeometry) simulationServices.releaseGeometry(block);

    // 14.
    FreeAndClear(block->injectedCurrentIndex);
    FreeAndClear(block->injectedCurrents);
    FreeAndClear(block->delayHistogram);
    // The build's spectrum buffers, its trigger event and the network view go with the network.
    FreeSpectrumBuffers(block);
    FreeArborLimits();
    if (IVarnelEvent* trigger = block->retinaTriggerEvent) {
        block->retinaTriggerEvent = nullptr;
        trigger->Release();
        DestroyVarnelObject(trigger);
    }

    // 15. Outside hosted mode the project goes, its server first.
    if (!hostedMode.load()) {
        delete block->projectServer;
        block->projectServer = nullptr;
        delete block->project;
        block->project = nullptr;
    }

    // 16. (The compute manager's own event, made when the build gave none, goes with it.)
    IVarnelEvent* own = block->computeManager ? block->computeManager->Data()->ownStepDoneEvent : nullptr;
    if (IVarnelEvent* done = block->stepDoneEvent; done && done != own) {
        block->stepDoneEvent = nullptr;
        done->Release();
        DestroyVarnelObject(done);
    }

    // 17.
    if (block->RetinalInput && block->retina && simulationServices.destroyRetina) simulationServices.destroyRetina(block);

    // 18.
    if (block->threadLayout) {
        FreeThreadLayout(block->threadLayout);
        delete block->threadLayout;
        block->threadLayout = nullptr;
    }

    // 19. What the network's build and run threads held on the general heap goes back to the
    // system too: a host that starts one simulation after another stays at its size.
    platform::ReturnFreeHeapMemory();
    LogMessage(LogNormal, 0, "Simulation stopped. All resources are released.");

    // 20.
    delete block->intelPmu;
    block->intelPmu = nullptr;

    // 21.
    if (CComputeMgr* mgr = block->computeManager) {
        block->computeManager = nullptr;
        delete mgr;
    }
}

void PauseIfRunning(SSimulationBlock* block) {
    if (StateOf(block) == SimulationRunning && block->computeManager) block->computeManager->PauseSimulation();
}

void ResumeIfPaused(SSimulationBlock* block) {
    if (StateOf(block) == SimulationPaused && block->computeManager) block->computeManager->RunSimulation();
}

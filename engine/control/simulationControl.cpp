#include "control/simulationControl.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/NeuronRegistry.h"
#include "SimulationBlock.h"
#include "circuit/NetworkBuild.h"
#include "circuit/NeuronVoxelGrid.h"
#include "circuit/SensoryStimulator.h"
#include "circuit/ThalamocorticalSystem.h"
#include "circuit/brainMesh.h"
#include "circuit/dsiTracking.h"
#include "compute/ActivitySpectrum.h"
#include "compute/ComputeMgr.h"
#include "compute/EngineWords.h"
#include "compute/HardwareCounters.h"
#include "compute/PerfCounter.h"
#include "compute/StandardEeg.h"
#include "compute/SynapticDelivery.h"
#include "control/EngineContext.h"
#include "control/FrontEndHost.h"
#include "control/PmuView.h"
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

SRunSettings runSwitches;
std::atomic<bool> hostedMode{false};

namespace {

constexpr u32 kStartWaitSliceMs = 100;

// One simulation per process outside hosted mode.
std::atomic<bool> simulationCreated{false};

// The start-wait thread of the last start; every stop waits for it.
std::mutex startWaitLock;
std::thread startWaitThread;
std::atomic<bool> startWaitRunning{false};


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
        CComputeMgr* mgr = FindOwner(block, &SEngineContext::computeManager);
        if (signalled && StateOf(block) == SimulationPaused && mgr) {
            mgr->RunSimulation();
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
            if (r.compartments) {
                for (u32 k = 0; k < r.compartmentCount; ++k) kSynapseStorageOps.release(&r.compartments[k]);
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

// ---- The build's words on the run ---------------------------------------------------------

void AnnounceRunPlan(const SRunSettings& s) {
    if (s.writeBenchmarkReport)
        LogMessage(LogNormal, 0, "Benchmark results will be written to %s after %u simulation frames",
                   BenchmarkResultPath(s.benchmarkReportPath.c_str()).c_str(), s.warmupSamples + s.benchmarkSamples);
    if (s.warmupNoise && !s.benchmark) {
        LogMessage(LogNormal, 0, "Warmup: will inject noise (mPSPs) during first %u frames.", s.warmupSamples);
        LogMessage(LogNormal, 0, "To start with completely silent network, use -nowarmup switch");
    }
}

void CreateLgnInputViewOfTheHost(SSimulationBlock* block) { frontEndHost.createLgnInputView(block); }

// ---- Start ---------------------------------------------------------------------------------

void AllowAnotherStandaloneSimulation() { simulationCreated.store(false); }

SRunSettings MakeRunSettings(const SSimulationBlock* block, const SRunSettings& switches) {
    SRunSettings settings = switches;
    // The count the user chose (the configuration sheet, the system configuration file), limited
    // once here to what the machine runs.
    settings.workerCount = ValidWorkerCount(block->workerCount);
    if (settings.workerCount != block->workerCount)
        LogMessage(LogWarning, 0, "%u worker threads were asked for; the simulation runs %u.", block->workerCount,
                   settings.workerCount);
    return settings;
}

namespace {

// The steps of a start, in the order StartSimulation takes them.

/// Outside hosted mode a process makes one simulation: a second start says so and ends the process.
bool ClaimTheProcessSimulation() {
    if (hostedMode.load() || !simulationCreated.exchange(true)) return true;
    static const char kAgain[] =
        "This version of Tallowin requires that you start it again for a new simulation! We apologize for the "
        "inconvenience.";
    // The box says it (its own caption); the fatal line that ends the process then goes to the
    // console alone, not into a second box.
    frontEndHost.messageBox(kAgain, "Warning", kMessageBoxOk | kMessageBoxIconError);
    fatalMessageBox = 0;
    LogMessage(LogFatal, 0, "%s", kAgain);
    return false;
}

/// The build runs on node 0's processors; the thread's own set comes back at the end of the start.
platform::SavedAffinity PinTheBuildToNodeZero() {
    const platform::SavedAffinity affinity = platform::SaveThreadAffinity(pthread_self());
    PinToNodeZero();
    platform::SleepMs(1);
    return affinity;
}

void ClearTheStopAndCentreTheVolume(SSimulationBlock* block) {
    std::atomic_ref<u8>(block->stopFlag).store(0, std::memory_order_release);
    for (int i = 0; i < 3; ++i) block->volumeCentre[i] = block->volumeEdge[i] * 0.5f;
}

/// A block without a project gets one, served by the request/reply server once loaded.
void GiveTheBlockAProject(SSimulationBlock* block) {
    CNeuroProject* project = ProjectOf(block);
    if (!project) {
        project = new (std::nothrow) CNeuroProject();
        if (!project) BookkeepingAllocationFailed();
        SetProjectOf(block, project);
    }
    SEngineContext& context = EngineContextOf(block);
    if (!context.projectServer) {
        context.projectServer = new (std::nothrow) CProjectServer(project);
        if (!context.projectServer) BookkeepingAllocationFailed();
    }
}

/// The run's settings, made and checked once: everything after this reads them from the record.
/// A setting that no run can use ends the process, each named with its cause.
bool SettleTheRunSettings(SSimulationBlock* block) {
    KeepRunSettings(block, MakeRunSettings(block, runSwitches));
    const std::vector<SRunSettingProblem> problems = RunSettingProblems(EngineContextOf(block).runSettings);
    if (!problems.empty()) {
        LogMessage(LogFatal, 0, "The simulation cannot start with these settings:\n%s",
                   DescribeRunSettingProblems(problems).c_str());
        return false;
    }
    return true;
}

/// The thread layout, and each node's neuron range in the block. (The camera server needs no
/// privileges on this system: there is nothing to relaunch before it.)
void LayOutTheThreads(SSimulationBlock* block, const SRunSettings& settings) {
    if (!block->threadLayout) {
        block->threadLayout = new (std::nothrow) SThreadLayout{};
        if (!block->threadLayout) BookkeepingAllocationFailed();
    }
    // The one place the block's count is written from the record: the parts that still read the
    // block's (the compute threads' copies, the build's phase workers, the configuration sheet)
    // see the count the run has.
    block->workerCount = settings.workerCount;
    BuildThreadLayout(settings.workerCount, block->NumNeurons, block->threadLayout);
    const SThreadLayout& layout = *block->threadLayout;
    block->nodeCount = std::min<u32>(layout.nodeCount ? layout.nodeCount : 1, kMaxNumaNodes);
    for (u32 d = 0; d < block->nodeCount; ++d)
        block->nodeRanges[d] = SNeuronIndexRange{layout.nodes[d].firstNeuron, layout.nodes[d].endNeuron};
}

void AnnounceTheInitialisation(SSimulationBlock* block) {
    std::atomic_ref<u64>(block->claimedMemory).store(0);
    LogMessage(LogNormal, 0, "Initializing new simulation. Please wait.");
    std::atomic_ref<u32>(block->simulationState).store(SimulationInitialising, std::memory_order_release);
    LogMessage(LogNormal, 0, "Initializing work manager and worker threads...");
    LogMessage(LogNormal, 0, "Starting Brenmoor(TM) Engine.");
}

bool BuildTheNetwork(SSimulationBlock* block, const SRunSettings& settings) {
    const NetworkBuildFn networkBuild = EngineContextOf(block).services.networkBuild;
    if (!networkBuild) {
        LogMessage(LogFatal, 0, "No network builder is present in this engine build; the simulation cannot be created.");
        return false;
    }
    networkBuild(block, settings);
    return true;
}

/// The build's own working memory is given back before the run: the run keeps the network, not
/// the scaffolding it was built with.
void ReturnTheBuildsMemory(SSimulationBlock* block) {
    platform::ReturnFreeHeapMemory();
    if (block->cachedMalloc) CachedMallocReport(block->cachedMalloc);
    LogMessage(LogNormal, 0, "Total simulation memory usage: %d MiB",
               int(std::atomic_ref<u64>(block->claimedMemory).load() >> 20));
    for (u32 d = 0; d < block->nodeCount; ++d)
        LogMessage(LogNormal, 0, "  [Pool %u]: Syn. receptor memory pool size: %u MiB", d,
                   unsigned(block->nodeReservationSizes[d] >> 20));
}

bool RetinaIsWanted(const SSimulationBlock* block) { return block->RetinalInput && RetinaOf(block); }

CComputeMgr* MakeTheComputeManager(SSimulationBlock* block, const SRunSettings& settings) {
    auto* mgr = new (std::nothrow) CComputeMgr();
    if (!mgr) BookkeepingAllocationFailed();
    const CNeuroProject* project = ProjectOf(block);
    mgr->AttachSimulationData(block, settings, project ? &project->computeEngines : nullptr);
    EngineContextOf(block).computeManager = mgr;
    mgr->DiscoverComputeNodes();
    return mgr;
}

/// The step counters, and the processor's memory counters where the kernel offers them.
void MakeTheCounters(SSimulationBlock* block, const SRunSettings& settings) {
    SEngineContext& context = EngineContextOf(block);
    context.perfCounter = new (std::nothrow) CPerfCounter(block);
    if (block->pmuEnabled && LoadPmuDriver()) context.intelPmu = new (std::nothrow) CIntelPmu();
    if (settings.benchmark &&
        (!context.intelPmu || !context.intelPmu->Initialised() || !context.intelPmu->MemoryMetricsAvailable())) {
        LogMessage(LogNormal, 0, "NOTE: Unable to get memory bandwidth reported by CPU/IMC");
        LogMessage(LogNormal, 0, "Memory bandwidth will be roughly estimated during runtime.");
    }
}

void RestoreTheThreadsProcessors(const platform::SavedAffinity& affinity) {
    platform::RestoreThreadAffinity(pthread_self(), affinity);
    platform::SleepMs(1);
}

/// Unless the switches ask for a paused start, a thread of its own lets the run go once the
/// simulation is ready.
void LetTheRunGoUnlessPaused(SSimulationBlock* block, const SRunSettings& settings) {
    if (settings.startPaused) {
        LogMessage(LogNormal, 0, "Simulation created in paused state.  Press 'P' to resume.");
        return;
    }
    std::lock_guard<std::mutex> guard(startWaitLock);
    if (startWaitThread.joinable()) startWaitThread.join();  // ended already: an earlier stop waited for it
    startWaitRunning.store(true);
    startWaitThread = std::thread(StartWaitThreadProc, block);
    platform::SetThreadName(startWaitThread.native_handle(), "StartWait");
}

}  // namespace

void StartSimulation(SSimulationBlock* block) {
    if (!ClaimTheProcessSimulation()) return;
    const platform::SavedAffinity affinity = PinTheBuildToNodeZero();
    ClearTheStopAndCentreTheVolume(block);
    GiveTheBlockAProject(block);
    LoadPendingProject(block, EngineContextOf(block).projectServer);  // a failure is fatal there
    if (!SettleTheRunSettings(block)) return;
    const SRunSettings& settings = EngineContextOf(block).runSettings;
    block->neuronTransparency = StartNeuronTransparency(block->NumNeurons);
    LayOutTheThreads(block, settings);
    AnnounceTheInitialisation(block);
    if (!BuildTheNetwork(block, settings)) return;
    ReturnTheBuildsMemory(block);
    const SSimulationServices& services = EngineContextOf(block).services;
    if (RetinaIsWanted(block) && services.startRetina) services.startRetina(block);
    CComputeMgr* mgr = MakeTheComputeManager(block, settings);
    SetSimulationState(block, SimulationPaused);
    if (RetinaIsWanted(block) && services.connectRetina) services.connectRetina(block, mgr);
    MakeTheCounters(block, settings);
    RestoreTheThreadsProcessors(affinity);
    LetTheRunGoUnlessPaused(block, settings);
}

// ---- Stop ----------------------------------------------------------------------------------

const SSimulationServices& ProductionSimulationServices() {
    static constexpr SSimulationServices production{
        BuildNetwork,       RetinaStart,          RetinaConnect,      RetinaStop,        RetinaDestroy,
        DestroySensoryStimulator, ReleaseNetworkData, ReleaseBuildGeometry, StopAfterBenchmark, ExitAfterBenchmark};
    return production;
}

void ReleaseNetworkData(SSimulationBlock* block) {
    FreeWhiteMatterTracts(block);
    FreeNeuronVoxelGrid(block);
}

void ReleaseBuildGeometry(SSimulationBlock*) {
    // The engine's view points into the geometry: it is emptied before the geometry goes.
    EmptyNetworkView(&networkView);
    FreeBrainGeometry();
}

namespace {

// The steps of a stop, in the order StopSimulation takes them.

/// The compute threads stop; their buffers come from the network's allocators and go with them.
void StopTheComputeThreads(SSimulationBlock* block) {
    CComputeMgr* mgr = FindOwner(block, &SEngineContext::computeManager);
    if (!mgr) return;
    mgr->StopSimulation();
    mgr->ReleaseRunResources();
}

/// From here on the request handler answers "not running"; the request it may be serving still
/// reads the network, so the network goes only once that request is done.
void StopAnsweringAboutTheNetwork(SSimulationBlock* block) {
    SetSimulationState(block, SimulationStopped);
    if (CProjectServer* server = FindOwner(block, &SEngineContext::projectServer)) server->WaitForRequestInHand();
}

void ReleaseTheNeuronRegistry(SSimulationBlock* block) {
    if (CNeuroProject* project = ProjectOf(block)) {
        delete project->neuronRegistry;
        project->neuronRegistry = nullptr;
    }
}

/// The network's data, its allocators and the brain geometry it was built in.
void ReleaseTheNetworkAndItsAllocators(SSimulationBlock* block, const SSimulationServices& services) {
    if (services.releaseNetworkData) services.releaseNetworkData(block);
    if (block->memoryManager) {
        DestroyMemoryManager(block->memoryManager);
        block->memoryManager = nullptr;
    }
    if (block->cachedMalloc) {
        CachedMallocShutdown(block->cachedMalloc);
        block->cachedMalloc = nullptr;
    }
    if (services.releaseGeometry) services.releaseGeometry(block);
}

/// The injected currents, the delay histogram, the build's spectrum buffers, its trigger event
/// and the network view go with the network.
void ReleaseTheBuildsBuffers(SSimulationBlock* block) {
    FreeAndClear(block->injectedCurrentIndex);
    FreeAndClear(block->injectedCurrents);
    FreeAndClear(block->delayHistogram);
    FreeSpectrumBuffers(block);
    FreeArborLimits();
    if (IVarnelEvent* trigger = block->retinaTriggerEvent) {
        block->retinaTriggerEvent = nullptr;
        trigger->Release();
        DestroyVarnelObject(trigger);
    }
}

/// Outside hosted mode the project goes, its server first.
void ReleaseTheProjectUnlessHosted(SSimulationBlock* block) {
    if (hostedMode.load()) return;
    if (SEngineContext* context = FindEngineContext(block)) {
        delete context->projectServer;
        context->projectServer = nullptr;
    }
    CNeuroProject* project = ProjectOf(block);
    SetProjectOf(block, nullptr);
    delete project;
}

/// The step-done event the build gave (the compute manager's own, made when the build gave none,
/// goes with the manager).
void ReleaseTheStepDoneEvent(SSimulationBlock* block) {
    const CComputeMgr* mgr = FindOwner(block, &SEngineContext::computeManager);
    IVarnelEvent* own = mgr ? mgr->Data()->ownStepDoneEvent : nullptr;
    if (IVarnelEvent* done = block->stepDoneEvent; done && done != own) {
        block->stepDoneEvent = nullptr;
        done->Release();
        DestroyVarnelObject(done);
    }
}

void ReleaseTheThreadLayout(SSimulationBlock* block) {
    if (!block->threadLayout) return;
    FreeThreadLayout(block->threadLayout);
    delete block->threadLayout;
    block->threadLayout = nullptr;
}

/// What the network's build and run threads held on the general heap goes back to the system
/// too: a host that starts one simulation after another stays at its size.
void ReturnTheHeapAndSayStopped() {
    platform::ReturnFreeHeapMemory();
    LogMessage(LogNormal, 0, "Simulation stopped. All resources are released.");
}

/// The step counters stop counting with the compute threads and the start-wait thread.
void ReleaseTheStepCounters(SSimulationBlock* block) {
    SEngineContext* context = FindEngineContext(block);
    if (!context) return;
    delete context->perfCounter;
    context->perfCounter = nullptr;
}

void ReleaseTheCounterDriverAndManager(SSimulationBlock* block) {
    SEngineContext* context = FindEngineContext(block);
    if (!context) return;
    delete context->intelPmu;
    context->intelPmu = nullptr;
    if (CComputeMgr* mgr = context->computeManager) {
        context->computeManager = nullptr;
        delete mgr;
    }
}

}  // namespace

void StopSimulation(SSimulationBlock* block) {
    LogMessage(LogNormal, LogNoNewline, "Stopping current simulation... ");
    SetStopFlag(block);
    // A block stopped without a context of its own (a test's, built without a start) has the
    // production services.
    const SEngineContext* context = FindEngineContext(block);
    const SSimulationServices& services = context ? context->services : ProductionSimulationServices();
    if (RetinaIsWanted(block) && services.stopRetina) services.stopRetina(block);
    StopTheComputeThreads(block);
    StopAnsweringAboutTheNetwork(block);
    JoinStartWaitThread(block);
    ReleaseTheStepCounters(block);
    ReleaseTheNeuronRegistry(block);
    ReleaseNeuronContents(block);
    if (services.destroyStimulator) services.destroyStimulator(block);
    if (engineEeg.block == block) engineEeg.Release();
    ReleaseNeuronRecords(block);
    FreeAndClear(block->neuronRates);
    ReleaseTheNetworkAndItsAllocators(block, services);
    ReleaseTheBuildsBuffers(block);
    ReleaseTheProjectUnlessHosted(block);
    ReleaseTheStepDoneEvent(block);
    if (RetinaIsWanted(block) && services.destroyRetina) services.destroyRetina(block);
    ReleaseTheThreadLayout(block);
    ReturnTheHeapAndSayStopped();
    ReleaseTheCounterDriverAndManager(block);
}

void PauseIfRunning(SSimulationBlock* block) {
    CComputeMgr* mgr = FindOwner(block, &SEngineContext::computeManager);
    if (StateOf(block) == SimulationRunning && mgr) mgr->PauseSimulation();
}

void ResumeIfPaused(SSimulationBlock* block) {
    CComputeMgr* mgr = FindOwner(block, &SEngineContext::computeManager);
    if (StateOf(block) == SimulationPaused && mgr) mgr->RunSimulation();
}

bool NewSimulationNeedsNewRun() { return !hostedMode.load() && simulationCreated.load(); }

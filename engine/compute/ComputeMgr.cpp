/*
 * Runs the compute side of a simulation: it loads the configured compute nodes, offers each the
 * whole neuron range, and builds the thread barrier at which their threads meet.
 * AttachSimulationData comes first, then DiscoverComputeNodes, then RunSimulation, which refuses
 * to start without a barrier. Threads take their barrier places through RegisterComputeThread,
 * while pause, resume and stop are passed on to the nodes that initialised. The manager also keeps
 * the neuron data maps, whose refreshes wait in a queue that takes turns among requesters and
 * gives up one map per ServeOneRefresh call. The recursive lock guards registration and textures,
 * dataMapLock guards the list of maps, and the queue has its own lock.
 */
#include "compute/ComputeMgr.h"

#include "CompartmentStack.h"
#include "SimulationBlock.h"
#include "compute/ComputeNodeModule.h"
#include "compute/ComputeThreadPool.h"
#include "compute/CpuComputeNode.h"
#include "compute/DumpFiles.h"
#include "compute/MeasureNetwork.h"
#include "compute/Simulation.h"
#include "NeuronIndex.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/SystemConfig.h"
#include "runtime/OutOfMemory.h"
#include "runtime/Topology.h"

#include "compute/EngineDataMap.h"
#include "varnel/ThreadBarrier.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelGuid.h"
#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/SysInfo.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>
#include <thread>

// Constant initialisation puts the start values in place before any dynamic initialiser runs, so
// constructors of other globals already find the table filled.
constinit SComputeHooks computeHooks = {BRENMOOR_HOOK_START_VALUES(BRENMOOR_COMPUTE_HOOKS)};

namespace {

bool GpuConfigurationBeside() {
    // With an error_code the file test does not throw: a missing or unreadable path just gives
    // false.
    std::error_code error;
    return std::filesystem::is_regular_file(kGpuSystemConfigFileName, error);
}

// The NUMA node of worker `index` (modulo the workers) of the block's thread layout; 0 without one.
u32 WorkerNodeOf(const SSimulationBlock* block, u32 index) {
    const SThreadLayout* layout = block ? block->threadLayout : nullptr;
    // The test for zero workers also protects the modulo below from dividing by zero.
    if (!layout || layout->workerCount == 0) return 0;
    // With 4 workers, index 5 reads workerNode[1].
    return layout->workerNode[index % layout->workerCount];
}

}  // namespace

// ---- The refresh queue -------------------------------------------------------------------

bool SWorkQueue::Push(const SWorkItem& item) {
    std::lock_guard<std::mutex> guard(lock);
    // The queued flag changes under this lock, so a map stands in the queue at most once. False
    // tells the caller that the queue took no reference, and QueueWorkItem then drops the one it
    // had added.
    if (!item.map || item.map->queued) return false;
    item.map->queued = true;
    // Maps are grouped by the context that asked. A known requester's map joins the end of its own
    // list and does not change whose turn it is.
    auto it = std::find_if(requesters.begin(), requesters.end(),
                           [&](const SRequester& r) { return r.context == item.context; });
    if (it == requesters.end()) {
        // A newcomer waits behind everyone who waits now: it takes the place just before the
        // requester served next.
        it = requesters.insert(requesters.begin() + std::ptrdiff_t(next), SRequester{item.context, {}});
        // The insertion moved the requester served next one place to the right, so next follows
        // it. With A, B, C and next = 1, a newcomer D gives A, D, B, C and next = 2; B, C and A
        // are served before D.
        ++next;
    }
    it->maps.push_back(item.map);
    // The counter is atomic although it changes under the lock, so it can be read without taking
    // the lock.
    count.fetch_add(1, std::memory_order_acq_rel);
    return true;
}

// Takes one map from the requester whose turn it is and moves the turn on, so a requester with
// many waiting maps cannot hold up the others. The queue's reference passes to the caller, which
// must release it.
bool SWorkQueue::TakeNext(SWorkItem* out) {
    std::lock_guard<std::mutex> guard(lock);
    if (requesters.empty()) return false;
    // After the last requester was served, next stands one past the end; the turn then wraps to
    // the first.
    if (next >= requesters.size()) next = 0;
    SRequester& r = requesters[next];
    *out = SWorkItem{r.context, r.maps.front()};
    r.maps.pop_front();
    // Cleared before the refresh takes place: a request that comes while the refresh is running
    // queues the map again instead of being lost.
    out->map->queued = false;
    // Requesters with nothing left are dropped, here and in Remove, so each one in the list has a
    // front map to take.
    if (r.maps.empty()) {
        requesters.erase(requesters.begin() + std::ptrdiff_t(next));  // the one after it moves up
    } else {
        ++next;
    }
    count.fetch_sub(1, std::memory_order_acq_rel);
    return true;
}

// Takes a waiting map out of the queue. True means that the queue's reference now belongs to the
// caller, as GiveBack relies on; a map that TakeNext has already handed out gives false.
bool SWorkQueue::Remove(CEngineNeuronDataMap* map) {
    std::lock_guard<std::mutex> guard(lock);
    if (!map || !map->queued) return false;
    for (size_t i = 0; i < requesters.size(); ++i) {
        std::deque<CEngineNeuronDataMap*>& maps = requesters[i].maps;
        const auto at = std::find(maps.begin(), maps.end(), map);
        if (at == maps.end()) continue;
        maps.erase(at);
        map->queued = false;
        if (maps.empty()) {
            requesters.erase(requesters.begin() + std::ptrdiff_t(i));
            // Erasing an earlier requester shifts the rest left, so next goes with them: with i =
            // 0 and next = 2, the requester due next is now at place 1. Where i equals next, the
            // following requester moves up into the turn.
            if (next > i) --next;
        }
        count.fetch_sub(1, std::memory_order_acq_rel);
        return true;
    }
    return false;
}

// ---- The manager's data ------------------------------------------------------------------

ComputeMgrData::ComputeMgrData() { entries.reserve(kMaxComputeThreads); }

// Each holder's reference is given back separately: first the queue's for maps that still wait,
// then the manager's for maps in the list. A map that is in both is therefore released twice,
// which is correct.
ComputeMgrData::~ComputeMgrData() {
    for (SComputeNodeEntry& e : entries) {
        ClearThreadIndices(&e);
        if (e.id) e.id->Release();
        e.id = nullptr;
    }
    SWorkItem item;
    while (workQueue.TakeNext(&item)) ReleaseEngineNeuronDataMap(item.map);
    for (CEngineNeuronDataMap* map : dataMaps) ReleaseEngineNeuronDataMap(map);
    dataMaps.clear();
    if (v1DumpState) {
        FreeV1TuningDumpState(v1DumpState);
        delete v1DumpState;
    }
}

// ---- Construction and attachment ---------------------------------------------------------

CComputeMgr::CComputeMgr(const SReleaseGeometry& releaseGeometry) : data(new (std::nothrow) ComputeMgrData()) {
    // The nothrow form gives null instead of throwing, so a failure is dealt with here, before
    // data is first used.
    if (!data) BookkeepingAllocationFailed();
    data->releaseGeometry = releaseGeometry;
    AddOwnObservers();
}

// An observer without an atStepEnd function is dropped silently. Places other than SerialEnd and
// Monitor go to the released list, and observers of one place keep the order in which they were
// added.
void CComputeMgr::AddStepObserver(StepObserverPlace place, const SStepObserver& observer) {
    if (!observer.atStepEnd) return;
    (place == StepObserverPlace::SerialEnd ? serialObservers
     : place == StepObserverPlace::Monitor ? monitorObservers
                                           : releasedObservers)
        .push_back(observer);
}

CComputeMgr::~CComputeMgr() {
    // A simulation that still runs is stopped first: its threads use the barrier and the records.
    if (data->started.load()) StopSimulation();
    EndMonitor();
    delete data->barrier;
    data->barrier = nullptr;
    // The records are raw, zeroed memory with 16-byte alignment, so no destructor of theirs runs
    // by itself. Each stack is destroyed by hand, and the memory must go back through the operator
    // delete[] of the same alignment.
    if (data->threadRecords) {
        for (u32 i = 0; i < data->announcedThreads; ++i) CompartmentStack::Destroy(data->threadRecords[i].stack);
        ::operator delete[](data->threadRecords, std::align_val_t(16));
        data->threadRecords = nullptr;
    }
    for (SComputeNodeEntry& e : data->entries) {
        if (!e.node) continue;
        // A built-in node is in both entries and localNodes; releasing it here as well would give
        // back its one reference twice.
        if (e.attachMode) continue;  // the built-in node is deleted below
        e.node->Release();
    }
    // Gives back the reference DiscoverEngine took and then frees the object, which belongs to
    // this manager.
    for (CLocalComputeNode* node : data->localNodes) {
        node->Release();
        delete node;
    }
    data->localNodes.clear();
    if (data->simulation) {
        data->simulation->Release();
        delete data->simulation;
        data->simulation = nullptr;
    }
    SSimulationBlock* block = data->block;
    if (data->ownStepDoneEvent) {
        // The block is not freed here, so it must not keep a pointer to the event deleted below.
        // An event that the block brought along is left alone.
        if (block && block->stepDoneEvent == data->ownStepDoneEvent) block->stepDoneEvent = nullptr;
        data->ownStepDoneEvent->Release();
        delete data->ownStepDoneEvent;
    }
    delete data;
}

// The engine list used when the caller gives none: the built-in CPU node alone. A device id of -1
// means that no CUDA device is forced.
std::vector<SComputeEngineEntry> CComputeMgr::CpuEngineList() {
    SComputeEngineEntry cpu{};
    CpuComputeNodeId.CopyTo(cpu.id, 16);
    cpu.enableMultiDevice = 0;
    cpu.forceCudaDeviceId = -1;
    return {cpu};
}

// A later call replaces the block, the settings and the engine list but keeps the simulation
// object made by the first. A null list selects the CPU engine, whereas a list that is given but
// empty stays empty and makes discovery end with a fatal message.
void CComputeMgr::AttachSimulationData(SSimulationBlock* block, const SRunSettings& settings,
                                       const std::vector<SComputeEngineEntry>* list) {
    data->block = block;
    data->settings = settings;
    data->project = block ? ProjectOf(block) : nullptr;
    if (data->project) SetNeuronMapLimits(data->project->neuronMapLimits);
    if (!data->simulation) {
        data->simulation = new (std::nothrow) CSimulation(&ClassifyNeuronByPlacement, data->releaseGeometry);
        if (!data->simulation) BookkeepingAllocationFailed();
        data->simulation->AddRef();
    }
    data->simulation->SetBlock(block);
    engines = list ? *list : CpuEngineList();
    // An event is made only where the block has none. ownStepDoneEvent remembers it, so that the
    // destructor can tell its own event from one that belongs to others.
    if (block && !block->stepDoneEvent) {
        auto* event = new (std::nothrow) CVarnelEvent(nullptr, 0, 0);
        if (!event) BookkeepingAllocationFailed();
        event->AddRef();
        data->ownStepDoneEvent = event;
        block->stepDoneEvent = event;
    }
}

CThreadBarrier* CComputeMgr::Barrier() const { return data->barrier; }

u64 CComputeMgr::StepCounter() const {
    return data->block ? StepCounterOf(data->block) : 0;
}

// ---- Discovery ---------------------------------------------------------------------------

void CComputeMgr::DiscoverComputeNodes() {
    SSimulationBlock* block = data->block;
    if (!block) {
        LogMessage(LogError, 0, "ComputeMgr: no simulation data attached; nothing to discover.");
        return;
    }
    const std::string computer = platform::ComputerName(511);
    StartMonitor();
    if (engines.empty()) {
        LogMessage(LogFatal, 0, "No compute plug-ins available - simulation cannot continue.");
        return;
    }
    LogMessage(LogNormal, 0, "Discovering Compute Nodes on %s", computer.c_str());
    for (u32 n = 0; n < engines.size(); ++n) DiscoverEngine(engines[n], n);
    if (data->entries.empty()) {
        LogMessage(LogFatal, 0, "No suitable compute engines discovered.  Simulation cannot continue.");
        return;
    }
    const u8 mode = barrierWait == BarrierWait::Spinning   ? BarrierSpinning
                    : barrierWait == BarrierWait::Blocking ? BarrierBlocking
                                                           : BarrierAdaptive;
    auto* barrier = new (std::nothrow) CThreadBarrier(mode);
    if (!barrier) BookkeepingAllocationFailed();
    // The barrier is filled in completely before data->barrier publishes it, because
    // RegisterComputeThread hands out whatever it finds there.
    barrier->owner = this;
    barrier->callback = &CComputeMgr::SerialEnd;
    barrier->releasedCallback = &CComputeMgr::AfterRelease;
    barrier->userData = this;
    data->barrier = barrier;
    // The first entry holds the range of the whole network, and InitializeEntries copies it from
    // there to each node that accepts.
    SComputeNodeEntry& first = data->entries[0];
    first.firstNeuron = 0;
    first.endNeuron = block->NumNeurons;
    LogMessage(LogNormal, 0, "Initializing compute nodes...");
    InitializeEntries();
    bool any = false;
    // Sums the threads of the nodes that initialised; both the thread records and the barrier are
    // sized by this number.
    u32 announced = 0;
    for (const SComputeNodeEntry& e : data->entries) {
        if (!e.initialised) continue;
        any = true;
        announced += e.threadCount;
    }
    if (!any) {
        LogMessage(LogFatal, 0, "No suitable compute engines available.  Simulation cannot continue.");
        return;
    }
    // A node that refused to initialise takes no part: the step end's accounting follows the nodes
    // that run (a refused device node must not leave the CPU node's spikes uncounted).
    data->localNodePresent = 0;
    data->multiDevicePresent = 0;
    for (const SComputeNodeEntry& e : data->entries) {
        if (!e.initialised) continue;
        data->localNodePresent = e.attachMode;
        if (!e.attachMode && e.node->IsMultiDevice()) data->multiDevicePresent = 1;
    }
    // The lock-step retina meets the threads at the same barrier and needs a place of its own: 8
    // node threads and the retina make 9 participants.
    if (block->retinaLockStep) ++announced;
    if (announced == 0) {
        LogMessage(LogFatal, 0, "No compute threads registered.  Simulation cannot continue.");
        return;
    }
    void* records = ::operator new[](sizeof(SComputeThreadRecord) * announced, std::align_val_t(16), std::nothrow);
    if (!records) BookkeepingAllocationFailed();
    // Zeroing gives each record a null stack until its thread registers, which is what
    // RegisterComputeThread finds on the first registration.
    memset(records, 0, sizeof(SComputeThreadRecord) * announced);
    data->threadRecords = static_cast<SComputeThreadRecord*>(records);
    data->announcedThreads = announced;
    // The barrier is told its number of participants before it is armed, and it is the same number
    // against which RegisterComputeThread checks each index.
    barrier->SetParticipantCount(announced);
    barrier->Arm();
    // Reached only with a barrier and at least one announced thread; the earlier returns leave the
    // block's state as it was.
    SetSimulationState(block, SimulationPaused);
}

// Turns one configured engine into a node entry: the CPU node's id selects the built-in node, and
// any other id is loaded from a module. A failure is logged and adds no entry, so the remaining
// engines still get their turn.
void CComputeMgr::DiscoverEngine(const SComputeEngineEntry& engine, u32 n) {
    SSimulationBlock* block = data->block;
    if (data->entries.size() >= kMaxComputeThreads) {
        LogMessage(LogError, 0, "ComputeMgr: more than %u compute engines configured; engine %u is not used.",
                   kMaxComputeThreads, n);
        return;
    }
    SComputeNodeEntry e{};
    const char* name = nullptr;
    if (CpuComputeNodeId.EqualsBytes(engine.id)) {
        auto* node = new (std::nothrow) CLocalComputeNode();
        if (!node) BookkeepingAllocationFailed();
        node->AddRef();
        node->block = block;
        // The settings go straight into the node, since InitializeEntries later attaches it
        // without passing them.
        node->threadCount = data->settings.workerCount;
        node->warmupNoise = data->settings.warmupNoise;
        // Listed at once, because the manager's destructor frees built-in nodes through this list
        // and not through the entries.
        data->localNodes.push_back(node);
        auto* id = new (std::nothrow) CVarnelGuid();
        if (!id) BookkeepingAllocationFailed();
        // This reference belongs to the entry; the destructor of ComputeMgrData gives it back.
        id->AddRef();
        node->GetId(id);
        e.node = node;
        e.id = id;
        if (node->GetName(&name) != StatusOk) name = nullptr;
        node->GetCapacity(&e.capacity);
        // A value of 1 marks the built-in node: it is attached with AttachToManager instead of
        // Initialize, and the manager deletes it itself.
        e.attachMode = 1;
    } else {
        const std::string file = engine.ModuleFile();
        const char* moduleName = engine.moduleX64.c_str();
        CVarnelGuid wanted;
        wanted.SetBytes(engine.id);
        SVarnelStatus status = 0;
        const ComputeNodeLoad result = LoadComputeNodeModule(file.c_str(), wanted, &e, &status);
        if (result == ComputeNodeModuleMissing || result == ComputeNodeFactoryMissing) {
            LogMessage(LogError, 0, "Encountered an error while attempting to load Compute Node %s.", moduleName);
            return;
        }
        if (result != ComputeNodeLoaded) {
            LogMessage(LogError, 0, "Encountered an error while attempting to create Compute Node %s.", moduleName);
            return;
        }
        if (e.node->GetName(&name) != StatusOk) name = nullptr;
        e.node->GetCapacity(&e.capacity);
        e.attachMode = 0;
    }
    // The text of a GUID has 36 characters, and one more place holds the closing zero.
    char idText[37];
    FormatGuidText(engine.id, idText);
    LogMessage(LogNormal, 0, "  [Node %u] Id = %s", n, idText);
    if (name) LogMessage(LogNormal, 0, "  [Node %u] Name = %s", n, name);
    // The capacity is counted in single synapses: 25000000 prints as 25.00 million.
    LogMessage(LogNormal, 0, "  [Node %u] Max. capacity = %.2f million synapses", n, double(e.capacity) / 1000000.0);
    if (!e.attachMode) {
        // Only module nodes write device choices into the block. With several of them the last
        // enableMultiDevice wins, while a forced device id stays in place when a later engine
        // gives -1.
        block->enableMultiDevice = engine.enableMultiDevice;
        if (engine.forceCudaDeviceId != -1) {
            block->forcedCudaDeviceId = engine.forceCudaDeviceId;
            block->forceCudaDevice = 1;
        }
    }
    // The size check at the top keeps the list within the capacity reserved at construction, so
    // adding an entry does not move the others.
    data->entries.push_back(e);
}

// Asks each node to accept the network, then gives it its range and textures and reads its thread
// count. The initialised mark comes last: a node that refuses or cannot tell its thread count
// stays in the list, but run, pause and stop pass it by.
void CComputeMgr::InitializeEntries() {
    SComputeNodeEntry* entries = data->entries.data();
    const u32 first = entries[0].firstNeuron;
    for (SComputeNodeEntry& e : data->entries) {
        // The lock is recursive, so a node that calls back into a locking method of the manager on
        // this same thread does not deadlock.
        std::lock_guard<std::recursive_mutex> guard(lock);
        const u32 accepted = e.attachMode
                                 ? static_cast<CLocalComputeNode*>(e.node)->AttachToManager(this, first, entries)
                                 : e.node->Initialize(this, first, entries);
        char idText[64] = {};
        if (e.id) e.id->ToString(idText, sizeof idText);
        // Only the low byte carries the answer: 0x100 counts as a refusal and 0x101 as acceptance.
        if ((accepted & 0xFF) == 0) {
            LogMessage(LogError, 0, "Warning: Compute node %s refused to initialize. It will not be used for simulation.",
                       idText);
            continue;
        }
        // Every node is given the whole network.
        SNodeRange range{};
        // The first entry supplies the range even if its own node refused, since the range was
        // written there before any node was asked.
        range.firstNeuron = entries[0].firstNeuron;
        range.endNeuron = entries[0].endNeuron;
        e.node->SetNeuronRange(&range);
        e.firstNeuron = entries[0].firstNeuron;
        e.endNeuron = entries[0].endNeuron;
        // The number given here is the count of threads this node adds to the barrier's
        // participants.
        const SVarnelStatus status = e.node->GetDeviceCount(&e.threadCount);
        if (status != StatusOk) {
            LogMessage(LogError, 0, "Encountered an error 0x%x while initializing compute node %s", status, idText);
            continue;
        }
        // Textures set before this node initialised could not reach it then, so the remembered
        // ones are passed on now.
        if (voltageTextures && voltageTextureCount) e.node->SetVoltageTextures(voltageTextures, voltageTextureCount);
        // A second value of 0xFFFFFFFF means that there is no volume texture to pass on.
        if (data->volumeTexture[1] != 0xFFFFFFFFu)
            e.node->SetVolumeTexture(data->volumeTexture[0], data->volumeTexture[1], data->volumeTexture[2],
                                     data->volumeTexture[3]);
        e.initialised = 1;
    }
}

// ---- Run, pause, stop --------------------------------------------------------------------

void CComputeMgr::RunSimulation() {
    SSimulationBlock* block = data->block;
    if (!block || !data->barrier) {
        LogMessage(LogError, 0, "ComputeMgr: no compute nodes discovered; the simulation cannot run.");
        return;
    }
    // The started flag tells a first run from a resume: the first run hands the retina its barrier
    // entries and starts the nodes, while later calls only resume them.
    const bool resuming = data->started.load() != 0;
    if (resuming) {
        for (SComputeNodeEntry& e : data->entries)
            if (e.initialised) e.node->Resume();
        LogMessage(LogNormal, 0, "Simulation resumed.");
    } else {
        // Marks the time in which threads are being made; PauseSimulation and StopSimulation wait
        // for its end instead of acting on a run that is half set up.
        data->initialising.store(1);
        LogMessage(LogNormal, 0, "Creating and registering compute threads...");
        if (block->RetinalInput && block->retinaLockStep) {
            const SRetinaBarrierEntries entries{&CComputeMgr::RetinaMaxThreadsEntry, &CComputeMgr::RetinaRegisterEntry,
                                                &CComputeMgr::RetinaArriveEntry, &CComputeMgr::RetinaLeaveEntry, this};
            computeHooks.retinaBarrier(block, entries);
        }
        // The running state is written before the threads exist: each copies the block as it sets up.
        SetSimulationState(block, SimulationRunning);
        for (SComputeNodeEntry& e : data->entries)
            if (e.initialised) e.node->Start();
        // Raised before initialising falls, so whoever waited for initialising to reach 0 also
        // finds started at 1. In the opposite order, a pause could see both at 0 and return
        // without pausing.
        data->started.store(1);
        data->initialising.store(0);
    }
    if (block->RetinalInput && block->retinaLockStep && block->retinaTriggerEvent) block->retinaTriggerEvent->Set();
    // The note points at the GPU configuration that comes beside the system configuration (read
    // from the current folder); where there is none, renaming it would mean nothing.
    if (!data->multiDevicePresent && GpuConfigurationBeside())
        LogMessage(LogNormal, 0, "NOTE: To enable CUDA GPU acceleration, rename BrenmoorConfig.cuda to BrenmoorConfig.xml");
    // On a resume the state is written only after the nodes were resumed; a first run has written
    // it already.
    if (resuming) SetSimulationState(block, SimulationRunning);
}

void CComputeMgr::PauseSimulation() {
    // The first run writes the running state before its threads exist: a pause asked in that
    // moment (a host reads the state and pauses) waits for them, as a stop does, instead of
    // leaving going a run that its host then reports paused.
    while (data->initialising.load() && !data->started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // A simulation that was not started has nothing to pause, and its state stays unchanged.
    if (!data->started.load()) return;
    for (SComputeNodeEntry& e : data->entries)
        if (e.initialised) e.node->Pause();
    SetSimulationState(data->block, SimulationPaused);
    LogMessage(LogNormal, 0, "Simulation paused (press 'P' to resume).");
}

void CComputeMgr::StopSimulation() {
    SSimulationBlock* block = data->block;
    if (!block) return;
    // The field in the block is a plain u8, so atomic_ref makes this one write atomic. It comes
    // before the wait for a start under way, so the threads being made can already see the
    // request.
    std::atomic_ref<u8>(block->stopFlag).store(1, std::memory_order_release);
    // The maps end with the simulation, whether or not it ever ran: their names and memory too.
    ReleaseAllNeuronMaps();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    // Nothing has started or is starting, so there are no threads to stop; the maps have been
    // given back all the same.
    if (!data->started.load() && !data->initialising.load()) return;
    if (data->initialising.load()) {
        LogMessage(LogNormal, 0, "Waiting for simulation to initialize before it can be stopped.");
        // Looked at often: the threads are usually made within milliseconds, and a stop that
        // slept half a second at a time would keep the host waiting for nothing.
        while (data->initialising.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Wakes the monitor at once instead of at its next time-out.
    if (block->stepDoneEvent) block->stepDoneEvent->Set();
    for (SComputeNodeEntry& e : data->entries)
        if (e.initialised) e.node->Stop();
}

// ---- Registration ------------------------------------------------------------------------

u32 CComputeMgr::GetMaxComputeThreads() { return data->barrier ? data->barrier->GetCapacity() : kMaxComputeThreads; }

// Gives a compute thread its place at the barrier; the index it receives also selects its thread
// record. The barrier keeps hold of the token, so the token's memory must outlive the barrier.
SVarnelStatus CComputeMgr::RegisterComputeThread(IComputeNode* node, IThreadBarrier** barrier, u32* participantIndex,
                                                 SBarrierToken* token, u32 numaNode) {
    if (!barrier) return StatusInvalidArgument;
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (!data->barrier || !node || !token) return StatusInvalidArgument;
    CVarnelGuid id;
    node->GetId(&id);
    *barrier = data->barrier;
    u32 index = 0;
    const SVarnelStatus registered = data->barrier->Register(&index, token);
    if (participantIndex) *participantIndex = index;
    // Records exist only for announced threads: with 8 announced, index 8 is refused before
    // threadRecords is touched. The caller's participantIndex and barrier have been written by
    // then, so the status must be checked first.
    if (index >= data->announcedThreads || registered != StatusOk) {
        LogMessage(LogFatal, 0,
                   "Number of registered compute threads is larger than the number of announced compute threads.  "
                   "Simulation cannot continue!");
        return StatusOutOfMemory;
    }
    // A numaNode of 0 is taken as not given, and the node is looked up in the block's thread
    // layout, which yields 0 again where there is no layout.
    const u32 onNode = numaNode == 0 ? WorkerNodeOf(data->block, index) : numaNode;
    SComputeThreadRecord& record = data->threadRecords[index];
    StartMwcStreamsFromSource(&record.random);
    // A stack left from an earlier registration of this index is freed before the new one, made
    // for the thread's NUMA node, takes its place.
    CompartmentStack::Destroy(record.stack);
    record.stack = CompartmentStack::Create(u8(onNode));
    // Entries are matched by id and not by node pointer, so two entries with the same id would
    // both list this thread.
    for (SComputeNodeEntry& e : data->entries)
        if (e.id && e.id->Equals(id)) AppendThreadIndex(&e, index);
    return StatusOk;
}

// An id that matches no entry is no error: nothing is stored and the answer is still StatusOk.
SVarnelStatus CComputeMgr::RegisterNodeCallback(IComputeNode* node, ComputeNodeCallback callback, void* context) {
    if (!node) return StatusInvalidArgument;
    CVarnelGuid id;
    node->GetId(&id);
    for (SComputeNodeEntry& e : data->entries) {
        if (e.id && e.id->Equals(id)) {
            e.nodeCallback = callback;
            e.callbackContext = context;
        }
    }
    return StatusOk;
}

void CComputeMgr::Reserved6() {}

SVarnelStatus CComputeMgr::GetAnnouncedThreadCount(u32* out) {
    if (!out) return StatusInvalidArgument;
    *out = data->announcedThreads;
    return StatusOk;
}

SVarnelStatus CComputeMgr::GetNodeCount(u32* out) {
    if (!out) return StatusInvalidArgument;
    *out = u32(data->entries.size());
    // The count is written in both cases; StatusNoNodes only points out that it is 0.
    return data->entries.empty() ? StatusNoNodes : StatusOk;
}

// The index counts the entries, including nodes that refused to initialise; those answer
// StatusNotReady.
SVarnelStatus CComputeMgr::QueryNode(void** out, u32 index) {
    if (!out || index >= data->entries.size()) return StatusInvalidArgument;
    SComputeNodeEntry& e = data->entries[index];
    if (!e.initialised) return StatusNotReady;
    if (!e.id) return StatusOutOfMemory;
    return e.node->QueryInterface(out, *e.id);
}

SVarnelStatus CComputeMgr::QuerySimulation(void** out) {
    if (!out) return StatusInvalidArgument;
    if (!data->simulation) return StatusNotReady;
    return VarnelObject::GetInterface(out, static_cast<ISimulation*>(data->simulation));
}

SVarnelStatus CComputeMgr::GetMaxNodes(u32* out) {
    if (!out) return StatusInvalidArgument;
    *out = kMaxComputeThreads;
    return StatusOk;
}

// The first node that runs: spikes sent to a node that refused to initialise would be lost.
static IComputeNode* FirstRunningNode(ComputeMgrData* data) {
    for (SComputeNodeEntry& e : data->entries)
        if (e.initialised) return e.node;
    return nullptr;
}

// Spikes go to one node only, the first that runs. Outside the running state, or without such a
// node, they are dropped and the answer is still StatusOk. The first argument is not used.
SVarnelStatus CComputeMgr::SubmitNeuronSpikes(u32, u32 count, const u32* indices) {
    if (data->entries.empty() || !data->block || GetSimulationState(data->block) != SimulationRunning) return StatusOk;
    const SSpikeList list{indices, count, 0};
    if (IComputeNode* node = FirstRunningNode(data)) node->SubmitNeuronSpikes(&list);
    return StatusOk;
}

SVarnelStatus CComputeMgr::SubmitRetinaSpikes(u32, u32 count, const u32* indices) {
    // The same rule as for neuron spikes: retina spikes that come while the simulation is not
    // running are dropped without an error.
    if (data->entries.empty() || !data->block || GetSimulationState(data->block) != SimulationRunning) return StatusOk;
    const SSpikeList list{indices, count, 0};
    if (IComputeNode* node = FirstRunningNode(data)) node->SubmitRetinaSpikes(&list);
    return StatusOk;
}

SVarnelStatus CComputeMgr::Reserved14() { return StatusOk; }
void CComputeMgr::Reserved15() {}

// ---- Data maps ---------------------------------------------------------------------------

void CComputeMgr::ReleaseRunResources() {
    EndMonitor();
    std::lock_guard<std::recursive_mutex> guard(lock);
    // If even one pool has threads that did not stop, everything stays, because those threads may
    // still use the barrier and their pool.
    for (CLocalComputeNode* local : data->localNodes)
        if (local->pool && local->threadsNotStopped != 0) return;
    // The barrier lists the threads' tokens, which live in the threads' memory: it goes first.
    delete data->barrier;
    data->barrier = nullptr;
    for (CLocalComputeNode* local : data->localNodes) local->pool.reset();
}

void CComputeMgr::SetNeuronMapLimits(const SNeuronMapLimits& limits) {
    // CreateNeuronMapping reads the limits under this lock, so it sees either the old set or the
    // new one and not a mixture.
    std::lock_guard<std::mutex> guard(data->dataMapLock);
    data->mapLimits = limits;
}

// The pointer given out is borrowed: the map's first reference belongs to the manager's list.
// CreateNeuronDataMap adds one for callers that keep the map.
SVarnelStatus CComputeMgr::CreateNeuronMapping(u32 count, const u32* indices, INeuronDataMap** out) {
    if (!count || !indices || !out || !data->block) return StatusInvalidArgument;
    // Both sweeps take dataMapLock themselves, and it is not recursive, so they must run before it
    // is taken below. Running them first also lets expired maps make room for the new one.
    RemoveStaleMapNames();
    ExpireIdleMaps();
    // Held while the map is made, so that two requests cannot both take the last of the budget.
    // Only the request/reply server and the sweeps take this lock; the serial end does not.
    std::lock_guard<std::mutex> guard(data->dataMapLock);
    // Tested under the lock with which ReleaseAllNeuronMaps closes and empties the list, so no map
    // can slip in after that.
    if (data->dataMapsClosed) return StatusNotRunning;
    const SNeuronMapLimits& limits = data->mapLimits;
    // What exists counts, not what peers can still reach: a map given back while its refresh is
    // under way holds its memory until the refresh is done.
    const u32 alive = data->mapAccount->maps.load(std::memory_order_acquire);
    if (alive >= limits.maxMaps) {
        // Admit decides only whether the message is logged; the request is refused either way.
        if (data->mapRefusals.Admit()) {
            LogMessage(LogWarning, 0,
                       "ComputeMgr: %u neuron data maps exist, as many as the system configuration allows "
                       "(MaxNeuronMaps); the request is refused.",
                       unsigned(alive));
        }
        return StatusOutOfMemory;
    }
    const u64 used = data->mapAccount->bytes.load(std::memory_order_acquire);
    // Held at 0 because the unsigned difference would wrap if the limit were below what is in use:
    // a limit of 100 with 120 used leaves 0.
    const u64 left = limits.maxBytes > used ? limits.maxBytes - used : 0;
    CEngineNeuronDataMap* map = nullptr;
    const SVarnelStatus status = CreateEngineNeuronDataMap(data->block, count, indices, &map, left, &data->mapRefusals);
    if (status != StatusOk || !map) return status != StatusOk ? status : StatusOutOfMemory;
    // Charged before the lock is released, so the next request already counts this map against the
    // limits.
    map->ChargeTo(data->mapAccount);
    data->dataMaps.push_back(map);
    *out = map;
    return StatusOk;
}

SVarnelStatus CComputeMgr::CreateNeuronDataMap(u32 count, const u32* indices, INeuronDataMap** out) {
    const SVarnelStatus status = CreateNeuronMapping(count, indices, out);
    if (status == StatusOk) (*out)->AddRef();
    return status;
}

// The reference taken below passes to the queue when Push accepts the item. When the map is
// waiting already, that reference is dropped again, and the caller still gets StatusOk.
SVarnelStatus CComputeMgr::QueueWorkItem(INeuronDataMap* map, void* context) {
    if (!map) return StatusInvalidArgument;
    // Only maps this manager made are refreshed: the serial end writes into them.
    CEngineNeuronDataMap* own = nullptr;
    {
        std::lock_guard<std::mutex> guard(data->dataMapLock);
        // The pointer is only compared with the known maps and not used before it is found, so an
        // unknown one ends in StatusNotFound.
        for (CEngineNeuronDataMap* m : data->dataMaps)
            if (static_cast<INeuronDataMap*>(m) == map) own = m;
        // Taken while the map is surely in the list: a release cannot destroy it under the queue.
        if (own) own->AddRef();
    }
    if (!own) return StatusNotFound;
    // Its owner still uses it: it does not expire.
    own->Touch(platform::MonotonicNanos());
    // A peer asks for a refresh only once it has opened the map: its names have served.
    own->RemoveNames();
    // A map that waits already is refreshed once for all who asked meanwhile.
    if (!data->workQueue.Push(SWorkItem{context, own})) ReleaseEngineNeuronDataMap(own);
    return StatusOk;
}

// No reference is added for the caller: the pointer holds only as long as the list or another
// holder keeps the map.
SVarnelStatus CComputeMgr::FindNeuronDataMap(u64 id, INeuronDataMap** out) {
    if (!out) return StatusInvalidArgument;
    std::lock_guard<std::mutex> guard(data->dataMapLock);
    for (CEngineNeuronDataMap* m : data->dataMaps) {
        SNeuronMapHeader* header = nullptr;
        if (m->GetHeader(&header) == StatusOk && header && header->id == id) {
            *out = m;
            return StatusOk;
        }
    }
    return StatusNotFound;
}

namespace {

/// Drops the manager's reference to maps taken out of its list, and the queue's where a refresh
/// still waits; a refresh under way holds the last one until it is done.
void GiveBack(SWorkQueue& queue, const std::vector<CEngineNeuronDataMap*>& maps) {
    for (CEngineNeuronDataMap* map : maps) {
        // Remove comes before the list's reference is dropped, since it still reads the map.
        if (queue.Remove(map)) ReleaseEngineNeuronDataMap(map);
        ReleaseEngineNeuronDataMap(map);
    }
}

}  // namespace

SVarnelStatus CComputeMgr::ReleaseNeuronDataMap(u64 id) {
    CEngineNeuronDataMap* gone = nullptr;
    {
        std::lock_guard<std::mutex> guard(data->dataMapLock);
        for (auto it = data->dataMaps.begin(); it != data->dataMaps.end(); ++it) {
            SNeuronMapHeader* header = nullptr;
            if ((*it)->GetHeader(&header) == StatusOk && header && header->id == id) {
                gone = *it;
                data->dataMaps.erase(it);
                // The search must end here, because erase has invalidated the iterator.
                break;
            }
        }
    }
    if (!gone) return StatusNotFound;
    // The map has left the list, so no new request can find it; its references can be dropped
    // without holding dataMapLock.
    GiveBack(data->workQueue, {gone});
    return StatusOk;
}

void CComputeMgr::ReleaseAllNeuronMaps() {
    std::vector<CEngineNeuronDataMap*> gone;
    {
        std::lock_guard<std::mutex> guard(data->dataMapLock);
        data->dataMapsClosed = true;
        // Taking the whole list over in one swap keeps the lock short; the releases work on the
        // local copy.
        gone.swap(data->dataMaps);
    }
    GiveBack(data->workQueue, gone);
}

// Gives back maps for which no refresh was asked within the idle time and returns their number.
// With wait false, a busy lock ends the sweep at once with 0, so the caller is not held up.
u32 CComputeMgr::ExpireIdleMaps(bool wait) {
    std::unique_lock<std::mutex> guard(data->dataMapLock, std::defer_lock);
    if (wait) {
        guard.lock();
    } else if (!guard.try_lock()) {
        return 0;
    }
    const u64 now = platform::MonotonicNanos();
    const u32 idleSeconds = data->mapLimits.idleSeconds;
    // Widened before multiplying: 300 s make 300000000000 ns, which does not fit in 32 bits.
    const u64 idle = u64(idleSeconds) * 1000000000;
    std::vector<CEngineNeuronDataMap*> gone;
    for (auto it = data->dataMaps.begin(); it != data->dataMaps.end();) {
        const u64 asked = (*it)->LastAsked();
        // QueueWorkItem touches a map without holding this lock, so the time can be later than
        // now. The first test keeps the unsigned difference from wrapping into a huge idle time.
        if (now > asked && now - asked >= idle) {
            gone.push_back(*it);
            it = data->dataMaps.erase(it);
        } else {
            ++it;
        }
    }
    guard.unlock();
    for (CEngineNeuronDataMap* map : gone) {
        // Only the message is limited here; each map in gone is given back below, whether or not
        // it was logged.
        if (!data->mapExpiries.Admit()) continue;
        SNeuronMapHeader* header = nullptr;
        map->GetHeader(&header);
        LogMessage(LogWarning, 0,
                   "ComputeMgr: a neuron data map of %u neurons had no refresh asked for in %u s (NeuronMapIdleSeconds); "
                   "it is given back.",
                   header ? unsigned(header->neuronCount) : 0u, unsigned(idleSeconds));
    }
    GiveBack(data->workQueue, gone);
    return u32(gone.size());
}

u32 CComputeMgr::RemoveStaleMapNames(bool wait) {
    std::unique_lock<std::mutex> guard(data->dataMapLock, std::defer_lock);
    if (wait) {
        guard.lock();
    } else if (!guard.try_lock()) {
        return 0;
    }
    const u64 now = platform::MonotonicNanos();
    u32 removed = 0;
    for (CEngineNeuronDataMap* m : data->dataMaps) {
        // Only the names go, and the map stays in the list. A map whose names were already
        // removed, as QueueWorkItem does at a refresh request, is not counted again.
        if (m->NamesRemoved() || now - m->CreatedAt() < data->mapNameWindowNs) continue;
        m->RemoveNames();
        ++removed;
    }
    return removed;
}

void CComputeMgr::ServeOneRefresh() {
    // A quick way out when nothing waits. TakeNext still decides under the queue's lock, because
    // Remove may empty the queue in between.
    if (data->workQueue.Count() == 0) return;
    SWorkItem item{};
    if (!data->workQueue.TakeNext(&item)) return;
    if (item.map) {
        // The reference that came with the item keeps the map alive here even if it is released
        // from the list during the refresh. This method holds neither the queue's lock nor
        // dataMapLock meanwhile.
        item.map->Refresh();
        ReleaseEngineNeuronDataMap(item.map);
    }
}

SVarnelStatus CComputeMgr::GetComputeManager(void** out) {
    if (!out) return StatusInvalidArgument;
    return VarnelObject::GetInterface(out, static_cast<IComputeMgr*>(this));
}

// Returns the count before the addition: adding 5 to 10 returns 10 and leaves 15. Relaxed order
// makes the sum atomic but orders no other data.
u64 CComputeMgr::AddEventCount(u64 n) { return data->stepEventCount.fetch_add(n, std::memory_order_relaxed); }

SVarnelStatus CComputeMgr::RecordSpikes(u64 count, const u32* indices) {
    // A null list or a missing block is an error only when there are spikes to record.
    if (!indices || !data->block) return count ? StatusInvalidArgument : StatusOk;
    for (u64 i = 0; i < count; ++i)
        if (NeuronIndexValid(data->block, indices[i])) ++NeuronRecordFromIndex(data->block, indices[i])->spikeCount;
    return StatusOk;
}

bool CComputeMgr::IsVisualizationEnabled() { return data->block && data->block->visualizationEnabled != 0; }

// The choice is stored even if no node covers the neuron; 0xFFFFFFFF is stored as -1. A node's
// range excludes its end, so with a range of 0 to 1000, neuron 1000 reaches no node.
SVarnelStatus CComputeMgr::SelectNeuron(u32 neuron) {
    data->selectedNeuron = i32(neuron);
    for (SComputeNodeEntry& e : data->entries)
        if (neuron >= e.firstNeuron && neuron < e.endNeuron) e.node->SelectNeuron(neuron);
    return StatusOk;
}

SVarnelStatus CComputeMgr::SetVoltageTextures(const SVoltageTextureDesc* textures, u32 count) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    if (textures && count) {
        voltageTextureCopy = textures[0];
        voltageTextures = &voltageTextureCopy;
        voltageTextureCount = count;
    } else {
        voltageTextures = nullptr;
        voltageTextureCount = 0;
    }
    for (SComputeNodeEntry& e : data->entries)
        if (e.initialised) e.node->SetVoltageTextures(textures, count);
    return StatusOk;
}

SVarnelStatus CComputeMgr::ResetVisualization() {
    for (SComputeNodeEntry& e : data->entries)
        if (e.initialised) e.node->ResetVisualization();
    return StatusOk;
}

void CComputeMgr::Reserved26() {}

SVarnelStatus CComputeMgr::SetVolumeTexture(u32 a, u32 b, u32 width, u32 height) {
    // InitializeEntries reads the four values under the same lock, so a node that is just
    // initialising does not get a mixture of old and new ones.
    std::lock_guard<std::recursive_mutex> guard(lock);
    data->volumeTexture[0] = a;
    data->volumeTexture[1] = b;
    data->volumeTexture[2] = width;
    data->volumeTexture[3] = height;
    for (SComputeNodeEntry& e : data->entries)
        if (e.initialised) e.node->SetVolumeTexture(a, b, width, height);
    return StatusOk;
}

void CComputeMgr::Reserved29() {}

SVarnelStatus CComputeMgr::UpdateVolumeTexture(u32 layer) {
    std::lock_guard<std::recursive_mutex> guard(lock);
    for (SComputeNodeEntry& e : data->entries)
        if (e.initialised) e.node->UpdateVolumeTexture(layer);
    return StatusOk;
}

// No node of this engine shares a transfer lock word with the manager: both do nothing.
SVarnelStatus CComputeMgr::LockGpuTransfer() { return StatusOk; }
SVarnelStatus CComputeMgr::UnlockGpuTransfer() { return StatusOk; }

bool CComputeMgr::IsLgnOnRelay(u32 neuron) const {
    const SSimulationBlock* b = data->block;
    return b && InLgnOnRelayList(b, neuron);
}

bool CComputeMgr::IsLgnOffRelay(u32 neuron) const {
    const SSimulationBlock* b = data->block;
    return b && InLgnOffRelayList(b, neuron);
}

// ---- Retina entries ----------------------------------------------------------------------

SVarnelStatus CComputeMgr::RetinaSubmitEntry(u32 reserved, u32 count, const u32* indices, void* context) {
    // A plain function pointer carries no object, so the manager travels as context; the cast
    // requires that exactly a CComputeMgr pointer was passed in.
    return static_cast<CComputeMgr*>(context)->SubmitRetinaSpikes(reserved, count, indices);
}

SVarnelStatus CComputeMgr::RetinaSetVolumeEntry(u32 a, u32 b, u32 width, u32 height, void* context) {
    return static_cast<CComputeMgr*>(context)->SetVolumeTexture(a, b, width, height);
}

SVarnelStatus CComputeMgr::RetinaUpdateVolumeEntry(u32 layer, void* context) {
    return static_cast<CComputeMgr*>(context)->UpdateVolumeTexture(layer);
}

SVarnelStatus CComputeMgr::RetinaRegisterEntry(void* context, u32* participantIndex, SBarrierToken* token) {
    auto* self = static_cast<CComputeMgr*>(context);
    if (!self->data->barrier) return StatusNotReady;
    std::lock_guard<std::recursive_mutex> guard(self->lock);
    // Takes a place at the barrier and nothing more: unlike RegisterComputeThread, it prepares no
    // random streams and no stack for that index.
    return self->data->barrier->Register(participantIndex, token);
}

SVarnelStatus CComputeMgr::RetinaArriveEntry(void* context, u32 participantIndex, u32 phase) {
    auto* self = static_cast<CComputeMgr*>(context);
    if (!self->data->barrier) return StatusNotReady;
    // Called without the manager's lock: a participant waiting at the barrier while holding it
    // would block threads that need the lock to register.
    return self->data->barrier->Arrive(participantIndex, phase, 0);
}

SVarnelStatus CComputeMgr::RetinaLeaveEntry(void* context, u32 participantIndex, u32 phase) {
    auto* self = static_cast<CComputeMgr*>(context);
    // There is no barrier before discovery, nor after ReleaseRunResources has deleted it.
    if (!self->data->barrier) return StatusNotReady;
    return self->data->barrier->Leave(participantIndex, phase, 0);
}

u32 CComputeMgr::RetinaMaxThreadsEntry(void* context) { return static_cast<CComputeMgr*>(context)->GetMaxComputeThreads(); }

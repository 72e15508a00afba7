#pragma once
// The compute manager: owns a simulation's compute engines from start to stop. It finds the
// compute nodes that the system configuration names (the built-in CPU node, or a plug-in module
// asked through its ComputeNodeFactory), gives them the network, counts their compute threads and
// registers them at one blocking thread barrier, starts, pauses, resumes and stops them, and keeps
// the per-thread records, the neuron data maps made for the request/reply server and the queue
// of data-map refreshes that the serial end of a step serves.
//
// Calling order: construct, AttachSimulationData, DiscoverComputeNodes, then RunSimulation (the
// first call starts the nodes), any number of PauseSimulation / RunSimulation pairs,
// StopSimulation, destruction.
#include "compute/ComputeInterfaces.h"
#include "compute/StepProfile.h"

#include "NeuroProject/SystemConfig.h"
#include "RunSettings.h"
#include "compute/EngineDataMap.h"
#include "compute/Simulation.h"
#include "runtime/HookRecord.h"
#include "runtime/RandomStreams.h"
#include "varnel/LogRateLimit.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

struct SSimulationBlock;
struct CompartmentStack;
struct SV1TuningDumpState;
class CComputeMgr;
class CNeuroProject;
class CSimulation;
class CThreadBarrier;
class CEngineNeuronDataMap;
class CLocalComputeNode;
class IRetinaInterface;
class IVarnelEvent;
class CVarnelEvent;

/// One registered compute thread's own tools: its random streams (bookkeeping and stimulation
/// draws) and a compartment stack on its NUMA node.
struct SComputeThreadRecord {
    SMwcStreams random;        ///< four multiply-with-carry streams, started from the system's random source
    CompartmentStack* stack;   ///< the thread's stack for walking compartment trees, on its node
};

/// A refresh of a neuron data map asked for by another thread.
struct SWorkItem {
    void* context;          ///< the requester (the request/reply handler's number for its peer)
    CEngineNeuronDataMap* map;    ///< the map to refresh, held with one reference while queued
};

/// The data-map refreshes that wait for the serial end of a step, which takes one per step. A
/// map waits at most once (asking again while it waits changes nothing), so the queue never
/// holds more than the maps that exist; the requesters are served in turn, the oldest request
/// of each first, so that one peer that asks without pause delays another's refresh by one step
/// at most. Producers on any thread; guarded by its own lock, so a request made while another
/// is taken is never lost.
class SWorkQueue {
public:
    /// Queues a refresh of `item.map` for `item.context`, taking over its reference: true; false
    /// (the reference stays the caller's) when the map waits already.
    bool Push(const SWorkItem& item);
    /// Takes the next refresh in turn; false when there is none.
    bool TakeNext(SWorkItem* out);
    /// Takes `map`'s waiting refresh out (true: its reference is the caller's now).
    bool Remove(CEngineNeuronDataMap* map);
    /// Refreshes waiting.
    u32 Count() const { return count.load(std::memory_order_acquire); }

private:
    /// One requester's refreshes in the order asked.
    struct SRequester {
        void* context;
        std::deque<CEngineNeuronDataMap*> maps;
    };
    std::mutex lock;
    std::vector<SRequester> requesters;  ///< those with waiting refreshes, in turn order
    size_t next = 0;                     ///< the requester served next
    std::atomic<u32> count{0};           ///< refreshes waiting, readable without the lock
};

/// What the end of a step tells its observers.
struct SStepEnd {
    u64 step;    ///< the step counter's new value: steps completed
    u64 spikes;  ///< spikes of the step just completed (serial-end observers; 0 for the monitor's)
};

/// A measure or recorder told of the end of every step.
struct SStepObserver {
    void (*atStepEnd)(const SStepEnd& end, void* context);  ///< the call
    void* context;                                           ///< handed back to it
    const char* name = nullptr;                              ///< what the step-time tables call it
};

/// Where an observer runs.
enum class StepObserverPlace : u8 {
    SerialEnd,     ///< in the serial end, while every compute thread waits: it sees the network between two steps
    Monitor,       ///< on the monitor thread, once for every new step counter it sees, while the threads run on
    AfterRelease,  ///< on the thread that ran the serial end, once it has released the others into the next
                   ///< step: told of every step (its count too), it must not read the network
};

/// How the compute threads wait at the barrier for the last of them.
enum class BarrierWait : u8 {
    Adaptive,  ///< a short spin learnt from each thread's recent waits, then parked (the engine's)
    Blocking,  ///< asleep at once
    Spinning,  ///< the fixed spin stages first, then asleep
};

/// The barrier entries a lock-step retina's processing thread is given (plain functions whose
/// context is the manager): it registers once, then arrives twice per step like a compute thread.
struct SRetinaBarrierEntries {
    u32 (*getMaxComputeThreads)(void* context);                                      ///< the barrier's capacity
    SVarnelStatus (*registerThread)(void* context, u32* participantIndex, SBarrierToken* token);  ///< Register at the barrier
    SVarnelStatus (*arrive)(void* context, u32 participantIndex, u32 phase);         ///< Arrive at the barrier
    SVarnelStatus (*leave)(void* context, u32 participantIndex, u32 phase);          ///< Leave the barrier for good
    void* context;                                                                    ///< the manager
};

/// How the first RunSimulation hands the lock-step retina of `block` its barrier entries (the
/// retina model's SetBarrierCallbacks): simulation control, which holds the retina, finds it.
using RetinaBarrierHook = void (*)(const SSimulationBlock* block, const SRetinaBarrierEntries& entries);
/// The sensory stimulator's Fire, called by the serial end of every step with the block's
/// stimulator, the manager that steps it (which takes the stimulator's spikes) and the manager's
/// thread records.
using SensoryStimulusHook = void (*)(SSimulationBlock* block, CComputeMgr* manager, SComputeThreadRecord* records,
                                     u32 recordCount);
/// The controller's stop procedure, run on a thread of its own when the "stopbyframe" step is
/// reached by `manager`.
using StopProcedureHook = void (*)(SSimulationBlock* block, CComputeMgr* manager);

/// What the compute layer needs of the layers above it, declared once (runtime/HookRecord.h):
/// network construction and simulation control fill every entry when the engine library loads
/// (engine/library/EngineHooks.cpp tables them from this list, and the engine's build checks
/// the loaded table); a test that needs another replaces an entry and puts the installed one back.
#define BRENMOOR_COMPUTE_HOOKS(ENTRY)                                                             \
    /* the retina link's hand-over */                                                            \
    ENTRY(retinaBarrier, control, nullptr, void,                                                 \
          (const SSimulationBlock* block, const SRetinaBarrierEntries& entries))                  \
    /* the stimulator fires */                                                                   \
    ENTRY(sensoryStimulus, circuit, nullptr, void,                                               \
          (SSimulationBlock* block, CComputeMgr* manager, SComputeThreadRecord* records,          \
           u32 recordCount))                                                                     \
    /* StopSimulation (the front end puts its own while it runs) */                              \
    ENTRY(stopProcedure, control, nullptr, void, (SSimulationBlock* block, CComputeMgr* manager))
struct SComputeHooks {
    BRENMOOR_HOOK_MEMBERS(BRENMOOR_COMPUTE_HOOKS)
};
BRENMOOR_HOOK_RECORD_CHECK(SComputeHooks, BRENMOOR_COMPUTE_HOOKS);
extern constinit SComputeHooks computeHooks;

/// Ends the process once a stop at a set step has completed (exit code 0: the stop was asked
/// for). Tests replace it; null restores the real exit.
using StopAtStepExitHook = void (*)(int status);
void SetStopAtStepExitHook(StopAtStepExitHook hook);

/// The manager's private data: the barrier, the entries, the thread records, the data maps and
/// the refresh queue.
class ComputeMgrData {
public:
    ComputeMgrData();
    virtual ~ComputeMgrData();
    ComputeMgrData(const ComputeMgrData&) = delete;
    ComputeMgrData& operator=(const ComputeMgrData&) = delete;

    CThreadBarrier* barrier = nullptr;       ///< owned; made by discovery
    SSimulationBlock* block = nullptr;       ///< not owned
    SRunSettings settings;                   ///< the run's settings, as AttachSimulationData was handed them
    CNeuroProject* project = nullptr;        ///< the block's project, not owned
    CSimulation* simulation = nullptr;       ///< held with one reference
    u32 announcedThreads = 0;                ///< threads all initialised nodes announced (+1 for a lock-step retina)
    std::vector<SComputeNodeEntry> entries;  ///< in discovery order; never reallocated (room for kMaxComputeThreads)
    SComputeThreadRecord* threadRecords = nullptr;  ///< announcedThreads records by participant index
    u8 localNodePresent = 0;                 ///< the last node that initialised is the built-in CPU node
    std::atomic<u32> started{0};             ///< RunSimulation started the nodes
    std::atomic<u32> initialising{0};        ///< the first RunSimulation is creating the threads
    i32 selectedNeuron = -1;                 ///< the neuron last given to SelectNeuron
    u32 volumeTexture[4] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0, 0};  ///< last SetVolumeTexture values
    std::atomic<u64> stepEventCount{0};      ///< spikes of the current step added through AddEventCount
    u8 multiDevicePresent = 0;               ///< a plug-in node that initialised reported IsMultiDevice
    std::mutex dataMapLock;                  ///< guards dataMaps and dataMapsClosed
    std::vector<CEngineNeuronDataMap*> dataMaps;   ///< maps peers may use, made by CreateNeuronDataMap (one reference each)
    std::shared_ptr<SNeuronMapAccount> mapAccount = std::make_shared<SNeuronMapAccount>();  ///< what all maps that exist take
    bool dataMapsClosed = false;             ///< the simulation stopped: its maps are gone, no new one is made
    SNeuronMapLimits mapLimits;              ///< the project's bounds of the maps (defaults without a project)
    u64 mapNameWindowNs = kNeuronMapNameWindowMs * 1000000;  ///< how long a map's names stay at most
    SWorkQueue workQueue;                    ///< refreshes for the serial end
    CLogRateLimit mapRefusals{"ComputeMgr: refused neuron data maps"};  ///< limits the refusals' lines
    CLogRateLimit mapExpiries{"ComputeMgr: neuron data maps given back for their owners"};
    std::vector<CLocalComputeNode*> localNodes;  ///< built-in nodes made by discovery (deleted by the manager)
    CVarnelEvent* ownStepDoneEvent = nullptr;    ///< made when the block had no step-done event
    SV1TuningDumpState* v1DumpState = nullptr;  ///< the V1 tuning dump's state, made by its first dump
    SReleaseGeometry releaseGeometry{};          ///< the manager's, for its simulation object
};

class CComputeMgr final : public VarnelImpl<IComputeMgr> {
public:
    /// An empty manager: no block, no nodes, an empty refresh queue. Its simulation object will
    /// answer the nodes' placement questions of spontaneous release with `releaseGeometry` (a
    /// test gives its own).
    explicit CComputeMgr(const SReleaseGeometry& releaseGeometry = ProductionReleaseGeometry());
    CComputeMgr(const CComputeMgr&) = delete;
    CComputeMgr& operator=(const CComputeMgr&) = delete;
    /// Stops a simulation that still runs, ends the monitor thread, destroys the barrier, the
    /// thread records, the built-in nodes it made and its data. Plug-in nodes and their modules
    /// are only released.
    ~CComputeMgr() override;

    /// Stores the block and its project and makes the simulation object over the block, and keeps
    /// a copy of the run's settings, which the manager reads for the run (the CPU node's workers
    /// and warm-up noise, the step the run stops at) instead of the block's fields or globals. The
    /// compute engines are those of `engines` (copied), or with null only the built-in CPU node. A
    /// block without a step-done event gets one owned by the manager.
    void AttachSimulationData(SSimulationBlock* block, const SRunSettings& settings,
                              const std::vector<SComputeEngineEntry>* engines = nullptr);
    /// Starts the monitor thread, finds and initialises the configured nodes, makes and arms the
    /// barrier for their threads, and leaves the simulation paused. Fatal when no node is usable.
    void DiscoverComputeNodes();
    /// The first call creates and starts every node's compute threads; later calls resume them.
    void RunSimulation();
    /// Holds every node at the end of the current step.
    void PauseSimulation();
    /// Sets the stop flag and stops every node; the threads leave after the step they are in.
    void StopSimulation();
    /// After a stop: ends the monitor thread (which waits on the block's step-done event), then
    /// releases the barrier and the built-in nodes' compute threads with their delay buffers, whose
    /// memory comes from the network's allocators (which a stop frees next). When a node's
    /// threads did not all stop, the barrier and the threads are kept.
    void ReleaseRunResources();
    /// CreateNeuronDataMap without the extra reference (the request/reply handler's form). A map
    /// beyond the project's MaxNeuronMaps, or one that would take the maps together past
    /// MaxNeuronMapMemoryMB, is refused with StatusOutOfMemory and a log line; after a stop
    /// StatusNotRunning. Every map that exists counts, also one given back whose refresh is
    /// still under way. Maps whose owners stopped refreshing are given back first.
    SVarnelStatus CreateNeuronMapping(u32 count, const u32* indices, INeuronDataMap** out);
    /// Drops every kept map (a stop: readers keep what they mapped, nobody can open them any more)
    /// and makes no new one after.
    void ReleaseAllNeuronMaps();
    /// Removes the names of the kept maps made at least the name window ago (nothing waits for a
    /// lock that is held: `wait` false skips the round). The count of maps whose names went.
    u32 RemoveStaleMapNames(bool wait = true);
    /// Gives back the maps whose owner has not asked for a refresh for the project's
    /// NeuronMapIdleSeconds (`wait` as above); the count given back.
    u32 ExpireIdleMaps(bool wait = true);
    /// The maps that exist and their shared memory together (those given back whose refresh is
    /// under way included).
    u32 MapsAlive() const { return data->mapAccount->maps.load(); }
    u64 MapBytesAlive() const { return data->mapAccount->bytes.load(); }
    /// How long a map's names stay at most (kNeuronMapNameWindowMs unless a test says).
    void SetMapNameWindow(u64 milliseconds) { data->mapNameWindowNs = milliseconds * 1000000; }
    /// The bounds of the maps; AttachSimulationData takes the project's.
    void SetNeuronMapLimits(const SNeuronMapLimits& limits);
    /// Whether the neuron is in the block's LGN ON (OFF) relay list.
    bool IsLgnOnRelay(u32 neuron) const;
    bool IsLgnOffRelay(u32 neuron) const;

    /// The engine list that names only the built-in CPU node.
    static std::vector<SComputeEngineEntry> CpuEngineList();

    /// The step counter as another thread reads it while the serial end writes it.
    u64 StepCounter() const;
    /// How the compute threads wait for each other at the barrier; set before discovery makes it.
    void SetBarrierWait(BarrierWait wait) { barrierWait = wait; }
    BarrierWait BarrierWaitKind() const { return barrierWait; }

    /// Adds an observer of the end of every step, after the manager's own measures of that
    /// place: the serial end's are the spike ring of the activity spectrum, the V1 tuning dump, the
    /// LGN rate line and the sensory stimulator; the monitor's are the EEG and the activity
    /// spectrum. Add before the run starts: the lists are read without a lock.
    void AddStepObserver(StepObserverPlace place, const SStepObserver& observer);

    /// The private data (tests and the serial end).
    ComputeMgrData* Data() const { return data; }
    /// The barrier (null before discovery).
    CThreadBarrier* Barrier() const;
    /// Steps the monitor thread has handled so far (each a new step counter it saw).
    u64 MonitorSteps() const { return monitorSteps.load(); }
    /// The observers of `place`, in the order they are told (their names label the step times).
    const std::vector<SStepObserver>& StepObservers(StepObserverPlace place) const {
        return place == StepObserverPlace::SerialEnd ? serialObservers
               : place == StepObserverPlace::Monitor ? monitorObservers
                                                     : releasedObservers;
    }

    /// Where the serial end's time went, summed over the crossings it ran.
    SSerialEndTimes serialTimes;
    /// Where the monitor thread's time went.
    SMonitorTimes monitorTimes;
    /// Where the time after the second crossings' releases went (their observers and counters).
    SMonitorTimes releasedTimes;

    // IComputeMgr
    u32 GetMaxComputeThreads() override;
    SVarnelStatus RegisterComputeThread(IComputeNode* node, IThreadBarrier** barrier, u32* participantIndex,
                                        SBarrierToken* token, u32 numaNode) override;
    SVarnelStatus RegisterNodeCallback(IComputeNode* node, ComputeNodeCallback callback, void* context) override;
    void Reserved6() override;
    SVarnelStatus GetAnnouncedThreadCount(u32* out) override;
    SVarnelStatus GetNodeCount(u32* out) override;
    SVarnelStatus QueryNode(void** out, u32 index) override;
    SVarnelStatus QuerySimulation(void** out) override;
    SVarnelStatus GetMaxNodes(u32* out) override;
    SVarnelStatus SubmitNeuronSpikes(u32 reserved, u32 count, const u32* indices) override;
    SVarnelStatus SubmitRetinaSpikes(u32 reserved, u32 count, const u32* indices) override;
    SVarnelStatus Reserved14() override;
    void Reserved15() override;
    SVarnelStatus CreateNeuronDataMap(u32 count, const u32* indices, INeuronDataMap** out) override;
    SVarnelStatus QueueWorkItem(INeuronDataMap* map, void* context) override;
    SVarnelStatus FindNeuronDataMap(u64 id, INeuronDataMap** out) override;
    SVarnelStatus GetComputeManager(void** out) override;
    u64 AddEventCount(u64 n) override;
    SVarnelStatus RecordSpikes(u64 count, const u32* indices) override;
    bool IsVisualizationEnabled() override;
    SVarnelStatus SelectNeuron(u32 neuron) override;
    SVarnelStatus SetVoltageTextures(const SVoltageTextureDesc* textures, u32 count) override;
    SVarnelStatus ResetVisualization() override;
    void Reserved26() override;
    SVarnelStatus NormalizeV1Inputs() override;
    SVarnelStatus SetVolumeTexture(u32 textureA, u32 textureB, u32 width, u32 height) override;
    void Reserved29() override;
    SVarnelStatus UpdateVolumeTexture(u32 layer) override;
    SVarnelStatus LockGpuTransfer() override;
    SVarnelStatus UnlockGpuTransfer() override;
    SVarnelStatus ReleaseNeuronDataMap(u64 id) override;

    // The retina's barrier entries (context = the manager).
    static SVarnelStatus RetinaSubmitEntry(u32 reserved, u32 count, const u32* indices, void* context);
    static SVarnelStatus RetinaSetVolumeEntry(u32 a, u32 b, u32 width, u32 height, void* context);
    static SVarnelStatus RetinaUpdateVolumeEntry(u32 layer, void* context);
    static SVarnelStatus RetinaRegisterEntry(void* context, u32* participantIndex, SBarrierToken* token);
    static SVarnelStatus RetinaArriveEntry(void* context, u32 participantIndex, u32 phase);
    static SVarnelStatus RetinaLeaveEntry(void* context, u32 participantIndex, u32 phase);
    static u32 RetinaMaxThreadsEntry(void* context);

    /// The serial end of every barrier crossing (StepCycle.cpp).
    static void SerialEnd(u32 phase, u32 participantIndex, void* manager, u64 extra);
    /// The barrier's call once the last arriver of a crossing has released the others: the work
    /// of the step's end that need not hold them.
    static void AfterRelease(u32 phase, u32 participantIndex, void* manager, u64 extra);

private:
    friend void MonitorThreadBody(CComputeMgr* manager);
    void StartMonitor();
    void EndMonitor();
    void DiscoverEngine(const SComputeEngineEntry& engine, u32 n);
    void InitializeEntries();
    void PhaseOneEnd();
    void ServeOneRefresh();
    void StopAtStep(u64 step);
    void AddOwnObservers();
    static void RecordSpikesAtStepEnd(const SStepEnd& end, void* manager);
    static void DumpV1AtStepEnd(const SStepEnd& end, void* manager);
    static void LgnRateAtStepEnd(const SStepEnd& end, void* manager);
    static void StimulateAtStepEnd(const SStepEnd& end, void* manager);
    static void SampleEegAtStepEnd(const SStepEnd& end, void* manager);
    static void SpectrumAtStepEnd(const SStepEnd& end, void* manager);
    u64 lastEegStep = 0;                     ///< monitor: step of the last EEG sample
    u64 lastSpectrumStep = 0;                ///< monitor: step of the last spectrum

    ComputeMgrData* data;                    ///< owned
    std::recursive_mutex lock;               ///< the manager lock
    const SVoltageTextureDesc* voltageTextures = nullptr;  ///< last SetVoltageTextures
    u32 voltageTextureCount = 0;             ///< its count
    SVoltageTextureDesc voltageTextureCopy{};  ///< the descriptor kept (the caller's may go)

    std::vector<SComputeEngineEntry> engines;  ///< the configured compute engines
    std::thread monitor;                     ///< the monitor thread
    std::atomic<u8> monitorQuit{0};          ///< the manager goes: the monitor ends
    std::atomic<u64> monitorSteps{0};        ///< steps the monitor handled (tests)
    std::atomic<u8> stopAtStepTaken{0};      ///< the set stop step was acted on
    BarrierWait barrierWait = BarrierWait::Adaptive;  ///< SetBarrierWait
    std::vector<SStepObserver> serialObservers;   ///< told in the serial end, in order
    std::vector<SStepObserver> monitorObservers;  ///< told by the monitor thread, in order
    std::vector<SStepObserver> releasedObservers; ///< told after the release, in order
    SStepEnd releasedEnd{};                       ///< the step the work after the release is for
    bool releasedPending = false;                 ///< the last second crossing left such work
};

#pragma once
// The pool of the built-in CPU compute node: one compute thread per worker of the thread layout,
// each with its object, state record, delay buffers and short-term-plasticity tables in memory of
// its own NUMA node. The pool is also the node's part of the serial end of every step: at each
// barrier crossing it resets the work queue, merges spikes submitted from other threads into the
// delay buffers, holds the step while the simulation is paused and decides, once for all of its
// threads, whether they leave after the step.
#include "compute/ActiveThreads.h"
#include "compute/ComputeInterfaces.h"
#include "compute/ComputeThreadState.h"
#include "compute/KernelContext.h"
#include "compute/ProjectKernelData.h"
#include "compute/Simulation.h"
#include "runtime/BasicThreadPool.h"
#include "runtime/RandomStreams.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

struct SSimulationBlock;
struct FiringsBuffer;
class CpuComputeThread;
class CThreadBarrier;

/// A replacement of the project's tables (tests); null: the pool takes them from the run's one
/// conversion of the project (the simulation object's, ProjectKernelData.h).
extern const SProjectKernelSource* projectKernelSource;

/// Thread object slots and state records a node gets at least, so that small nodes still get
/// whole pages.
inline constexpr u32 kMinRecordsPerNode = 4;
/// Chunks of its node's synapse indices phase B cuts per compute thread.
inline constexpr u32 kDeliveryChunksPerThread = 16;

/// Name of every CPU compute thread.
inline constexpr const char* kCpuComputeThreadName = "QUIV_LocalCpuComputeThread";

class CpuComputeThreadPool;

/// How the CPU compute pool makes its threads: each is constructed in a slot of node-local memory
/// that the pool owns, for its state record, so the pool asks for the object's size first.
struct SComputeThreadFactory {
    /// Constructs a compute thread at `place` for `state` and returns it.
    BasicThread* (*construct)(void* context, void* place, ThreadRegistry* registry, bool createNow,
                              SWorkStealQueue* queue, u32 workItems, SComputeThreadState* state,
                              CpuComputeThreadPool* pool);
    u64 objectSize;  ///< bytes of one object made by `construct`
    void* context;   ///< handed to `construct`
};

class CpuComputeThreadPool final : public BasicThreadPool {
public:
    /// A pool for `node`'s neuron range, placed by the block's thread layout; the range is asked
    /// of the node (GetNeuronRange), and a node that cannot tell it is fatal.
    CpuComputeThreadPool(ThreadRegistry* registry, SSimulationBlock* block, IComputeMgr* manager, IComputeNode* node,
                         u32 workItems);
    /// Stops the threads, then releases their delay buffers and every node-local table.
    ~CpuComputeThreadPool() override;

    /// Makes `count` compute threads (suspended at their start gate): the per-node plasticity
    /// tables, the work queue, the state records, then each thread in its node's memory.
    void CreateThreads(const SComputeThreadFactory& factory, u32 count);
    /// Makes nothing: a compute thread needs its state record and its slot, which a plain
    /// factory cannot take (CreateThreads with the compute threads' factory makes them).
    void CreateThreads(const SThreadFactory& factory, u32 count) override;
    /// The state records of `count` threads: slices, random streams, delay buffers, and the
    /// threads of other nodes each record lists.
    void PrepareThreadStates(u32 count);

    /// Starts the threads; from now on a thread that is woken steps.
    void StartAll() override;
    /// Lifts a pause: the step held at its serial end goes on.
    void ResumeAll() override;
    /// Holds the simulation at the serial end of the next step and waits (up to kPoolPauseWaitMs)
    /// until it is held; false when no step reached it in that time (the pause still applies).
    bool SuspendAll() override;
    /// Stops the threads: they leave after the step they are in (a held step is let go), and are
    /// joined against the deadline.
    u32 StopAll(u32 timeoutMs) override;

    /// Remembers the voltage colour buffer and hands it to every thread, now and later.
    void SetVoltageTextures(u8* buffer, u32 width, u32 height);
    /// Remembers the volume buffer and hands it to every thread, now and later.
    void SetVolumeTexture(void* buffer, u32 width, u32 height);

    /// Queues spikes of the listed neurons for the next step's delivery, from any thread.
    /// Indices outside the network are dropped with a warning. Returns the number queued.
    u32 SubmitNeuronSpikes(const u32* neurons, u32 count);
    /// Queues spikes of the listed external sources (retina cells), from any thread. Indices
    /// outside the block's external-source table are dropped with a warning.
    u32 SubmitRetinaSpikes(const u32* sources, u32 count);

    /// The pool's part of every barrier crossing (the CPU node registers it with the manager):
    /// resets the work queue; phase 0 merges the submitted spikes; phase 1 holds a paused run and
    /// decides whether the threads leave after this step.
    static void CrossingCallback(u32 phase, u32 participantIndex, void* pool);
    void OnCrossing(u32 phase);

    /// Threads made on `node` by CreateThreads (its slots in threadMemory and stateArrays).
    u32 ThreadsOnNode(u32 node) const { return node < kMaxLayoutNodes ? madeTotal[node] : 0; }
    /// Commits `bytes` on `numaNode` for a compute thread, kept until the pool is destroyed (a
    /// thread's barrier token: the barrier reaches it until the barrier itself is destroyed, which
    /// may be after the thread). A failure is the fatal out-of-memory message naming `module`
    /// and `line`.
    void* AllocateLasting(u64 bytes, u32 numaNode, const char* module, int line);

    /// State records (and thread object slots) committed on `node`.
    u32 RecordsOnNode(u32 node) const { return node < kMaxLayoutNodes ? recordsPerNode[node] : 0; }
    /// The state record of compute thread `index` (null when there is none).
    SComputeThreadState* StateOf(u32 index) const;
    /// The compute thread of global index `index` (null when there is none).
    CpuComputeThread* ThreadOf(u32 index) const;

    /// Makes the threads leave after the step that is ending: called from the serial end of a
    /// step that ends in a stop, after this pool's part of the crossing has run.
    void LeaveAfterThisStep() { leave.store(1, std::memory_order_release); }
    /// Whether the threads leave after the step that just ended (read after the second crossing).
    bool LeaveAfterStep() const { return leave.load(std::memory_order_acquire) != 0; }
    /// Cuts every node's synapse indices into the chunks that phase B hands out, at compartment
    /// starts, deals each thread of the node an equal run of them, and rewinds the cursors
    /// (StartAll calls it, before any thread steps).
    void PrepareDeliveryChunks();
    /// The next chunk of its node's synapse indices for compute thread `thread` (global index) in
    /// the step tagged `stepTag` (the step number): the next of its own run, or once that is
    /// done the last one left of another thread's run. [*first, *end), *end being kShareToEnd
    /// for the node's last chunk. False once the node's chunks of the step are all taken.
    bool TakeDeliveryChunk(u32 thread, u32 stepTag, u32* first, u32* end);
    /// Fills the table of every network neuron's base type from the project's type tables
    /// (StartAll calls it, before any thread steps; empty without tables).
    void PrepareSourceBases();
    /// Per neuron of the network its base type, for delivery and potentiation to find a
    /// source's type without its neuron record (PrepareSourceBases); each thread reads its own
    /// copy on its node.
    const std::vector<u8>& SourceBases() const { return sourceBases; }
    /// Per neuron of `node` (from its first neuron on) the address of its compartments, in memory
    /// of the node (PrepareSourceBases), for delivery to find an event's target compartment
    /// without the target's neuron record; null before the tables are made.
    SCompartment* const* TargetCompartments(u32 node) const { return node < kMaxLayoutNodes ? targetCompartments[node] : nullptr; }
    /// The chunks of `node`: the first synapse index of each.
    const std::vector<u32>& DeliveryChunks(u32 node) const { return deliveryChunks[node]; }

    /// Hands the step-done signal of the step that is ending to the pool's threads (from the
    /// serial end): the first of them past the crossing gives it. Waking the monitor can cost
    /// the waker its processor for a while, which inside the serial end every thread would wait
    /// out. False when the pool has no threads to give it.
    bool HandStepDoneSignal(IVarnelEvent* event) {
        if (allBuffers.empty() || !event) return false;
        stepDonePending.store(event, std::memory_order_release);
        return true;
    }
    /// Gives the handed step-done signal, if any, once (every compute thread calls it after the
    /// second crossing).
    void GiveStepDoneSignal() {
        if (stepDonePending.load(std::memory_order_relaxed)) GiveHandedSignal();
    }

    /// Whether StartAll has run: a thread woken only to stop leaves without stepping.
    bool RunStarted() const { return runStarted.load(std::memory_order_acquire) != 0; }

    /// Threads that step in the step in hand: the first so many of the order in which threads
    /// step (ThreadOfRank); the others rest at the barrier. Changed only at the serial end of a step.
    u32 ActiveThreads() const { return activeThreads.load(std::memory_order_acquire); }
    /// The order in which threads step: the nodes take turns, so that every node keeps a thread
    /// that steps its neurons while there are at least as many stepping threads as nodes.
    u32 ThreadOfRank(u32 rank) const { return rank < activationOrder.size() ? activationOrder[rank] : rank; }
    u32 RankOfThread(u32 thread) const { return thread < activationRank.size() ? activationRank[thread] : thread; }
    /// Whether thread `thread` steps in the step in hand.
    bool Steps(u32 thread) const { return RankOfThread(thread) < ActiveThreads(); }
    /// Whether the number of stepping threads follows the processors that are free (the default).
    /// Off: every thread steps, from the end of the step in hand on.
    void SetFollowFreeProcessors(bool follow) { followFree.store(follow ? 1 : 0, std::memory_order_release); }
    /// Makes exactly `count` threads step from the end of the step in hand on (1 to the thread
    /// count), 0 to leave it to the free processors again: for benchmarks that compare counts.
    void FixActiveThreads(u32 count) { fixedActive.store(count, std::memory_order_release); }
    /// How the number of stepping threads went (read while the threads wait or after the run).
    const SActiveThreadControl& ActiveThreadFigures() const { return activeControl; }
    /// Called by a compute thread once it is registered: the barrier that its resting goes
    /// through (the object library's barrier, the one implementation of the interface).
    void SetRestingBarrier(CThreadBarrier* barrier) { restingBarrier.store(barrier, std::memory_order_release); }

    void* threadMemory[kMaxLayoutNodes];              ///< per node: room for max(threads on the node, 4) thread objects
    SSimulationBlock* block;                          ///< the simulation block
    SComputeThreadState* stateArrays[kMaxLayoutNodes];  ///< per node: max(threads, 4) state records
    u8 madeOnNode[kMaxLayoutNodes];                   ///< threads (and records) placed on each node so far
    SSynapseTypeRuntime* synapseTypeRecords[kMaxLayoutNodes];  ///< per node: one record per synapse type
    SReleaseTables* stpTables[kMaxLayoutNodes];       ///< per node: the two release tables per synapse type
    u32 synapseTypeCount;                             ///< synapse types of those tables
    IComputeMgr* manager;                             ///< the compute manager of the node
    IComputeNode* node;                               ///< the owning compute node
    bool warmupNoise = true;                          ///< the run's warm-up noise (its settings), as the node was given it
    u32 firstNeuron;                                  ///< the node's range at construction
    u32 endNeuron;                                    ///< end of that range (exclusive)
    u32 neuronCount;                                  ///< endNeuron - firstNeuron
    u8* voltageBuffer;                                ///< last voltage colour buffer
    u32 voltageWidth, voltageHeight;                  ///< its display size
    u8 voltageSet;                                    ///< a voltage buffer was given
    void* volumeBuffer;                               ///< last volume buffer
    u32 volumeWidth, volumeHeight;                    ///< its size
    u8 volumeSet;                                     ///< a volume buffer was given
    std::vector<FiringsBuffer*> allBuffers;           ///< every thread's delay buffers by global thread index
    const SProjectKernelSource* kernelSource;         ///< the tables the threads copy (set by CreateThreads)
    /// What the threads' spontaneous release asks about placement triangles: the simulation
    /// object's (set by CreateThreads; the product's without one).
    const SReleaseGeometry& ReleaseGeometry() const { return releaseGeometry; }

    /// The step the threads work on next: handed to them by the step cycle's serial end while
    /// they wait at the barrier (and taken from the block's counter when they are made).
    void HandStep(u64 step) { stepInHand = step; }
    u64 StepInHand() const { return stepInHand; }
    /// Start value of the spontaneous release draws: a neuron's draw in a step follows from it,
    /// the neuron and the step, whichever compute thread updates the neuron.
    u64 releaseStart = 0;

private:
    const SProjectKernelSource* SourceFromSimulation();
    SReleaseGeometry GeometryFromSimulation();
    SReleaseGeometry releaseGeometry = ProductionReleaseGeometry();
    void* AllocateOnNode(u64 bytes, u32 numaNode, int line, const char* module = "ComputeThreadPool",
                         bool claimed = true);
    void FreeNodeMemory();
    void MergeSubmissions();
    void FollowFreeProcessors(u32 active);
    void DismissResting(u32 active);

    u32 threadCount = 0;                      ///< compute threads of the pool
    u64 stepInHand = 0;                       ///< HandStep
    u8 madeTotal[kMaxLayoutNodes] = {};       ///< threads made on each node
    u32 recordsPerNode[kMaxLayoutNodes] = {}; ///< records and slots committed per node
    u64 objectStride = 0;                     ///< bytes per thread object slot
    std::mutex allocationLock;                ///< guards nodeAllocations
    std::vector<std::pair<void*, u64>> nodeAllocations;  ///< everything committed, to release it

    // Phase B's chunks: per node the first synapse index of each chunk and the node's threads;
    // per thread its run of chunks and, on a line of its own, what is left of it in the current
    // step (the step's tag, the next chunk from the front, the end from the back).
    std::vector<u32> deliveryChunks[kMaxLayoutNodes];
    std::vector<u32> deliveryThreads[kMaxLayoutNodes];
    std::vector<u8> sourceBases;
    SCompartment** targetCompartments[kMaxLayoutNodes] = {};
    struct alignas(64) SDeliveryCursor {
        std::atomic<u64> left{0};
        u32 node = 0, rank = 0;
        u32 runFirst = 0, runEnd = 0;
    };
    std::unique_ptr<SDeliveryCursor[]> deliveryCursors;
    u32 deliveryCursorCount = 0;
    bool TakeFromRun(SDeliveryCursor& cursor, u32 stepTag, bool fromBack, u32* chunk);
    void GiveHandedSignal();

    // Spikes submitted from other threads, merged at the serial end of the step.
    std::mutex submitLock;
    std::vector<u32> submittedNeurons, submittedSources;
    std::vector<u32> mergingNeurons, mergingSources;
    SMwcStreams submitStreams;                ///< picks the thread whose buffers take a submission


    // The pause held at the serial end of a step, and the decision to leave.
    std::mutex gateLock;
    std::condition_variable gateChanged;
    bool pauseRequested = false;
    bool held = false;
    std::atomic<u8> stopping{0};
    std::atomic<u8> leave{0};
    std::atomic<u8> runStarted{0};
    std::atomic<IVarnelEvent*> stepDonePending{nullptr};

    // The stepping threads (ActiveThreads.h); decided at the serial end of a step.
    std::atomic<u32> activeThreads{0};
    std::atomic<u32> fixedActive{0};
    std::atomic<CThreadBarrier*> restingBarrier{nullptr};
    std::atomic<u8> followFree{1};
    SActiveThreadControl activeControl{};
    u64 windowStart = 0;                      ///< when the control's window began (0: not yet)
    u64 windowStep = 0;                       ///< the step counter then
    struct SThreadFigures {
        u64 ran, waited, runnableSum;
        u32 runnableLooks;
    };
    std::vector<SThreadFigures> figuresAtWindowStart;  ///< each thread's published figures then
    u32 machineProcessors = 1;                ///< the machine's logical processors (StartAll)
    std::vector<u32> activationOrder;         ///< thread indices in the order they step (by rank)
    std::vector<u32> activationRank;          ///< each thread's rank in that order
    u32 nodesWithThreads = 1;                 ///< the fewest threads that keep every node stepping
};

/// The serial end's walk over the CPU compute threads in worker order: advances every thread's
/// delay buffers by one slot and takes (zeroing) the spike counts they gathered. Returns their sum.
u64 TakeComputeThreadSpikes(SSimulationBlock* block);

/// The state records of the compute threads on NUMA node `node` of the pool that steps `block`:
/// the pool publishes them here (not in the block) when it makes them and withdraws them when it
/// ends; null when no pool has records on that node.
SComputeThreadState* NodeWorkerRecords(const SSimulationBlock* block, u32 node);

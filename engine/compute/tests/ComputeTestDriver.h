#pragma once
// A small compute manager for the tests: it owns a blocking barrier, takes nodes (the CPU pool's
// test node or a plug-in's), registers their threads, and runs the serial end of every crossing:
// node callbacks, the worker walk that advances the delay buffers and takes the threads' spike
// counts, the step counter, and a stop after a chosen number of steps. It stands in for the
// compute manager until that exists and stays usable for its tests.
#include "compute/ComputeInterfaces.h"
#include "compute/Simulation.h"

#include "SimulationBlock.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class CThreadBarrier;
class CpuComputeThreadPool;
class ThreadRegistry;
struct SWaitableEvent;

class CTestComputeMgr final : public VarnelImpl<IComputeMgr> {
public:
    /// A manager over `block` with an empty barrier.
    explicit CTestComputeMgr(SSimulationBlock* block);
    ~CTestComputeMgr() override;

    /// Adds a node as an entry: asks its id and capacity; with attachMode 0 calls Initialize,
    /// otherwise `attach` (the CPU node's own attachment); then gives it the whole network and
    /// asks its thread count. Returns the entry index, or -1 when the node refused.
    int AddNode(IComputeNode* node, u8 attachMode, const std::function<u32()>& attach = {});
    /// Sets the barrier's participant count to the announced threads (plus `extra`) and arms it.
    void Arm(u32 extra = 0);
    /// Starts every initialised node.
    void StartNodes();
    /// Sets the block's stop flag and stops every initialised node.
    void StopNodes();

    /// The serial end stops the run once the step counter reaches this value (0: never).
    std::atomic<u64> stopAtStep{0};
    /// Called at the end of every step (phase 1), after the step counter grew, with its new value.
    std::function<void(u64 step)> onStepEnd;
    /// Spikes the worker walk took from the threads, summed over all steps.
    std::atomic<u64> spikesTaken{0};
    /// Crossings the serial end ran (both phases).
    std::atomic<u64> crossings{0};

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

    /// Manager slots reached so far, by the slot numbers of the contract.
    u64 SlotHits(u32 slot) const { return slot < kComputeMgrSlots ? hits[slot].load() : 0; }

    SSimulationBlock* block;                  ///< the block stepped
    std::unique_ptr<CThreadBarrier> barrier;  ///< blocking barrier of all participants
    CSimulation simulation;                   ///< handed out by QuerySimulation
    SComputeNodeEntry entries[kMaxComputeThreads];  ///< the nodes, in the order added
    u32 entryCount = 0;                       ///< entries in use
    u32 announcedThreads = 0;                 ///< threads all initialised nodes announced
    std::mutex lock;                          ///< serialises registration
    std::atomic<u64> stepEvents{0};           ///< AddEventCount of the current step

private:
    static void SerialEnd(u32 phase, u32 index, void* userData, u64 extra);
    void Hit(u32 slot) { hits[slot].fetch_add(1, std::memory_order_relaxed); }
    std::atomic<u64> hits[kComputeMgrSlots] = {};
};

/// A CPU compute node for the tests: the life cycle and the spike submission of the node over a
/// CpuComputeThreadPool of `threads` compute threads, attached to a manager like the built-in
/// node (its per-crossing callback is the pool's).
class CTestCpuNode final : public IComputeNode, public VarnelObject {
public:
    /// `workItems` 0 runs the threads on their fixed slices instead of a work queue.
    CTestCpuNode(SSimulationBlock* block, u32 threads, bool useWorkQueue = true);
    ~CTestCpuNode() override;

    /// The built-in node's attachment: keeps the manager and registers the crossing callback; 1.
    u32 AttachToManager(IComputeMgr* mgr);

    u32 AddRef() override { return VarnelObject::AddRef(); }
    u32 Release() override { return VarnelObject::Release(); }
    SVarnelStatus QueryInterface(void** out, const IVarnelGuid& iid) override;
    SVarnelStatus GetName(const char** out) override;
    SVarnelStatus GetNodeInfo(SComputeNodeInfo* out) override;
    SVarnelStatus Initialize(IComputeMgr*, u32, SComputeNodeEntry*) override { return 1; }
    SVarnelStatus GetId(IVarnelGuid* out) override;
    SVarnelStatus Reserved7() override { return 1; }
    bool IsMultiDevice() override { return false; }
    SVarnelStatus GetCapacity(u64* out) override;
    SVarnelStatus Reserved10() override { return 0; }
    SVarnelStatus Reserved11() override { return 1; }
    SVarnelStatus Reserved12() override { return 1; }
    SVarnelStatus Reserved13() override { return 0; }
    SVarnelStatus Reserved14() override { return 0; }
    SVarnelStatus SetNeuronRange(const SNodeRange* range) override;
    SVarnelStatus GetDeviceCount(u32* out) override;
    SVarnelStatus Start() override;
    SVarnelStatus Pause() override;
    SVarnelStatus Resume() override;
    SVarnelStatus Stop() override;
    SVarnelStatus Reserved21() override { return 0; }
    SVarnelStatus Reserved22() override { return 0; }
    SVarnelStatus Reserved23() override { return 1; }
    SVarnelStatus Reserved24() override { return 0; }
    SVarnelStatus GetNeuronRange(SNodeRange* out, u64 size) override;
    SVarnelStatus Reserved26() override { return 0; }
    SVarnelStatus Reserved27() override { return 0; }
    SVarnelStatus Reserved28() override { return 0; }
    SVarnelStatus SubmitNeuronSpikes(const SSpikeList* list) override;
    SVarnelStatus SubmitRetinaSpikes(const SSpikeList* list) override;
    SVarnelStatus Reserved31() override { return 0; }
    void Reserved32() override {}
    SVarnelStatus GetPartitions(u32* count, SNodePartition* out) override;
    SVarnelStatus SelectNeuron(u32 neuron) override;
    SVarnelStatus SetVoltageTextures(const SVoltageTextureDesc*, u32) override { return 0; }
    SVarnelStatus ResetVisualization() override { return 0; }
    SVarnelStatus Reserved37() override { return 0; }
    SVarnelStatus GetVoltageBuffer(void** out) override;
    SVarnelStatus UpdateVoltageTexture() override { return 0; }
    SVarnelStatus SetVolumeTexture(u32, u32, u32, u32) override { return 0; }
    SVarnelStatus ReleaseVolumeTexture() override { return 0; }
    SVarnelStatus UpdateVolumeTexture(u32) override { return 0; }

    SSimulationBlock* block;                      ///< the block simulated
    IComputeMgr* manager = nullptr;               ///< from AttachToManager
    u32 threadCount;                              ///< compute threads the node makes
    bool workQueue;                               ///< the threads share a work queue
    u32 firstNeuron = 0, endNeuron = 0;           ///< the node's range
    u32 stopTimeoutMs = 20000;                    ///< how long Stop joins
    u8* voltageOutput = nullptr;                  ///< colour buffer handed to the pool before its threads exist
    u32 threadsNotStopped = 0;                    ///< the last Stop's report
    bool lastPauseHeld = false;                   ///< the last Pause reached a held step
    std::unique_ptr<SWaitableEvent> poolEvent;    ///< the thread registry's event
    std::unique_ptr<ThreadRegistry> registry;     ///< where the compute threads register
    std::unique_ptr<CpuComputeThreadPool> pool;   ///< made by Start
    std::atomic<bool> started{false};             ///< Start ran
    i32 selected = -1;                            ///< SelectNeuron

private:
    static void Crossing(u32 phase, u32 participantIndex, void* context);
};

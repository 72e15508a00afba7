#pragma once
// The built-in compute node: simulates the whole network on the processors of this machine with
// the NUMA-aware pool of CPU compute threads. The node is thin: it keeps what the compute manager
// hands it and forwards the life cycle to its pool; spikes submitted from other threads go to the
// pool, which merges them into its threads' delay buffers at the serial end of a step.
#include "compute/ComputeInterfaces.h"

#include "runtime/RandomStreams.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

struct SSimulationBlock;
struct SWaitableEvent;
class ThreadRegistry;
class CpuComputeThreadPool;

/// Name the CPU node reports.
inline constexpr const char* kCpuComputeNodeName = "Brenmoor CPU Compute Engine";
/// How long Stop lets the threads finish their step before it reports the ones still running.
inline constexpr u32 kCpuNodeStopGraceMs = 500;
/// How long each further wait for threads still running after the grace time lasts.
inline constexpr u32 kCpuNodeStopWaitMs = 5000;

/// Synapses the CPU node offers for `availableBytes` of available commit memory:
/// truncate(bytes / 28 x 0.85), computed in double precision.
u64 CpuNodeCapacity(u64 availableBytes);

class CLocalComputeNode final : public IComputeNode, public VarnelObject {
public:
    /// Not started, no pool, no display buffers; the random streams started.
    CLocalComputeNode();
    /// Stops and destroys the pool, frees the display buffers.
    ~CLocalComputeNode() override;
    CLocalComputeNode(const CLocalComputeNode&) = delete;
    CLocalComputeNode& operator=(const CLocalComputeNode&) = delete;

    u32 AddRef() override { return VarnelObject::AddRef(); }
    u32 Release() override { return VarnelObject::Release(); }
    SVarnelStatus QueryInterface(void** out, const IVarnelGuid& iid) override;

    SVarnelStatus GetName(const char** out) override;
    SVarnelStatus GetNodeInfo(SComputeNodeInfo* out) override;
    SVarnelStatus Initialize(IComputeMgr* manager, u32 firstNeuron, SComputeNodeEntry* entries) override;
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
    SVarnelStatus SetVoltageTextures(const SVoltageTextureDesc* textures, u32 count) override;
    SVarnelStatus ResetVisualization() override { return 0; }
    SVarnelStatus Reserved37() override { return 0; }
    SVarnelStatus GetVoltageBuffer(void** out) override;
    SVarnelStatus UpdateVoltageTexture() override { return 0; }
    SVarnelStatus SetVolumeTexture(u32 textureA, u32 textureB, u32 width, u32 height) override;
    SVarnelStatus ReleaseVolumeTexture() override { return 0; }
    SVarnelStatus UpdateVolumeTexture(u32) override { return 0; }

    /// Keeps the manager and registers the node's per-crossing callback with it; 1.
    u32 AttachToManager(IComputeMgr* mgr, u32 firstNeuron, SComputeNodeEntry* entries);
    /// Keeps the pool's work-distribution record.
    void SetOption(void* record);

    /// The node's part of every barrier crossing: the pool's (work queue reset, merged
    /// submissions, the pause gate and the decision to leave).
    static void Crossing(u32 phase, u32 participantIndex, void* context);

    SSimulationBlock* block = nullptr;        ///< set by the manager before attachment
    SMwcStreams generator;                    ///< the node's own random streams
    u64 capacity = 0;                         ///< the last computed capacity in synapses
    u32 threadCount = 0;                      ///< the run settings' workerCount, set by the manager
    bool warmupNoise = true;                  ///< the run settings' warmupNoise, set by the manager
    bool workQueue = true;                    ///< the threads share a work queue; false: each steps its fixed slice
    std::unique_ptr<CpuComputeThreadPool> pool;  ///< made by Start
    void* workRecord = nullptr;               ///< given by SetOption
    IComputeMgr* manager = nullptr;           ///< given by AttachToManager
    std::atomic<u8> started{0};               ///< Start ran
    u8* voltageBuffer = nullptr;              ///< voltage display bytes, one per neuron
    u32 voltageWidth = 0, voltageHeight = 0;  ///< its display size
    i32 voltageTexture = -1;                  ///< texture name of the voltage display
    u8 voltageBufferSet = 0;                  ///< a voltage buffer exists
    u8* volumeBuffer = nullptr;               ///< retina volume display bytes
    u32 volumeWidth = 0, volumeHeight = 0;    ///< its size
    u8 volumeBufferSet = 0;                   ///< a volume buffer exists
    u64 texelSize = 1;                        ///< bytes per texel of the display buffers
    SComputeNodeInfo info{};                  ///< the node-information record
    u32 firstNeuron = 0, endNeuron = 0, neuronCount = 0;  ///< the node's range
    i32 selectedNeuron = -1;                  ///< SelectNeuron
    u32 threadsNotStopped = 0;                ///< what the last Stop reported
    u8 lastPauseHeld = 0;                     ///< the last Pause reached a held step
    std::recursive_mutex lock;                ///< guards start and the display buffers
    /// Where the node's compute threads register (null before Start); the node owns it.
    ThreadRegistry* Registry() const { return registry.get(); }

private:
    std::vector<u8*> retiredBuffers;          ///< replaced display buffers: threads may still write them until the end
    std::unique_ptr<SWaitableEvent> poolEvent;  ///< the thread registry's event
    std::unique_ptr<ThreadRegistry> registry;   ///< where the compute threads register
};

#pragma once
// The GPU compute node: an IComputeNode that runs the whole network on one to sixteen devices in
// place of the engine's CPU compute threads. It mirrors the CPU node (CLocalComputeNode): the
// manager initialises it, gives it the network's range and starts it; one worker thread per
// device takes part in the manager's barrier as a compute thread does, and the node's part of
// every crossing (the pause gate and the decision to leave) runs in its crossing callback.
#include "gpunode/DeviceContext.h"
#include "gpunode/DeviceSelection.h"

#include "compute/ComputeInterfaces.h"

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

/// Text of the node's id.
inline constexpr const char* kGpuComputeNodeIdText = "1B9AE439-BC6D-4BD8-B640-EC3C427E18A2";
/// Name the node reports.
inline constexpr const char* kGpuComputeNodeName = "Brenmoor CUDA Compute Engine";
/// Most neuron types (extended morphologies) the node accepts.
inline constexpr u32 ExtendedMorphologyLimit = kMaxDeviceNeuronTypes;
/// Steps between two downloads of the selected neuron's weights.
inline constexpr u64 kWeightDownloadInterval = 500;
/// How long Stop waits for the device workers to leave.
inline constexpr u32 kGpuNodeStopGraceMs = 2000;

struct SEngineNeuron;
struct SNetworkTables;

class KilnworksNode final : public IComputeNode, public VarnelObject {
public:
    /// A node that works through `runtime`.
    explicit KilnworksNode(std::unique_ptr<IDeviceRuntime> runtime);
    /// Stops the workers and frees every buffer.
    ~KilnworksNode() override;
    KilnworksNode(const KilnworksNode&) = delete;
    KilnworksNode& operator=(const KilnworksNode&) = delete;

    u32 AddRef() override { return VarnelObject::AddRef(); }
    u32 Release() override { return VarnelObject::Release(); }
    SVarnelStatus QueryInterface(void** out, const IVarnelGuid& iid) override;

    SVarnelStatus GetName(const char** out) override;
    SVarnelStatus GetNodeInfo(SComputeNodeInfo* out) override;
    SVarnelStatus Initialize(IComputeMgr* manager, u32 firstNeuron, SComputeNodeEntry* entries) override;
    SVarnelStatus GetId(IVarnelGuid* out) override;
    SVarnelStatus Reserved7() override { return 0; }
    bool IsMultiDevice() override { return true; }
    SVarnelStatus GetCapacity(u64*) override { return 0; }
    SVarnelStatus Reserved10() override { return 0; }
    SVarnelStatus Reserved11() override { return 0; }
    SVarnelStatus Reserved12() override { return 0; }
    SVarnelStatus Reserved13() override { return 0; }
    SVarnelStatus Reserved14() override { return 0; }
    SVarnelStatus SetNeuronRange(const SNodeRange* range) override;
    SVarnelStatus GetDeviceCount(u32* out) override;
    SVarnelStatus Start() override;
    SVarnelStatus Pause() override;
    SVarnelStatus Resume() override;
    SVarnelStatus Stop() override;
    SVarnelStatus Reserved21() override { return StatusNotImplemented; }
    SVarnelStatus Reserved22() override { return StatusNotImplemented; }
    SVarnelStatus Reserved23() override { return StatusNotImplemented; }
    SVarnelStatus Reserved24() override { return StatusNotImplemented; }
    SVarnelStatus GetNeuronRange(SNodeRange*, u64) override { return StatusNotImplemented; }
    SVarnelStatus Reserved26() override { return StatusNotImplemented; }
    SVarnelStatus Reserved27() override { return StatusNotImplemented; }
    SVarnelStatus Reserved28() override { return StatusNotImplemented; }
    SVarnelStatus SubmitNeuronSpikes(const SSpikeList* list) override;
    SVarnelStatus SubmitRetinaSpikes(const SSpikeList* list) override;
    SVarnelStatus Reserved31() override { return 0; }
    void Reserved32() override {}
    SVarnelStatus GetPartitions(u32* count, SNodePartition* out) override;
    SVarnelStatus SelectNeuron(u32 neuron) override;
    SVarnelStatus SetVoltageTextures(const SVoltageTextureDesc* textures, u32 count) override;
    SVarnelStatus ResetVisualization() override;
    SVarnelStatus Reserved37() override { return 1; }
    SVarnelStatus GetVoltageBuffer(void** out) override;
    SVarnelStatus UpdateVoltageTexture() override;
    SVarnelStatus SetVolumeTexture(u32 textureA, u32 textureB, u32 width, u32 height) override;
    SVarnelStatus ReleaseVolumeTexture() override;
    SVarnelStatus UpdateVolumeTexture(u32 layer) override;

    /// The node's part of every barrier crossing (registered as its per-step callback): at the end
    /// of a step it adds up the devices' weight histograms, holds the simulation while it is
    /// paused and decides, once for all workers, whether they leave.
    static void OnStepDone(u32 phase, u32 participantIndex, void* context);

    // ---- State (public for the tests, as the CPU node's is) ----
    IDeviceRuntime& Runtime() { return *runtime; }
    u32 deviceCount = 0;                          ///< devices used
    DeviceContext devices[kMaxDevices];           ///< one per possible device
    u32 deviceIds[kMaxDevices] = {};              ///< runtime id of each used device
    u32 firstNeuron = 0, endNeuron = 0, neuronCount = 0;  ///< the node's range
    u32 networkNeurons = 0;                       ///< neurons of the network
    std::atomic<i32> selectedNeuron{-1};          ///< followed by the views
    u8 selectedCompartments = 0;
    u64 lastWeightDownload = 0;                   ///< step of the last weight download
    u8 weightsDownloaded = 0;                     ///< a download has happened
    SSelectedCompartment selectedDetail[kMaxSelectedCompartments] = {};  ///< downloaded compartments
    f32 stepLength = 1.0f;
    f32 receptorRatio[4] = {};                    ///< step length / receptor time constant
    std::unique_ptr<SNodeSimulationData> network; ///< the simulation's description of the network
    SSimulationStatus status{};                   ///< the status at Initialize
    SComputeNodeInfo info{};
    u8 multiDevice = 1;                           ///< copied from the description
    std::vector<u8> cellDevice;                   ///< per node neuron its device (255 outside)
    std::vector<u32> synapseMap;                  ///< node-wide synapse number to device index
    u64 nodeSynapses = 0;                         ///< synapses of all devices
    u32 nodeSynapseNumbers = 0;                   ///< node-wide synapse numbers in use
    std::vector<u32> thalamicCandidates;          ///< neurons of the thalamic mPSP insertion
    std::atomic<u8> stopFlag{0};
    std::atomic<u8> leave{0};                     ///< decided in a crossing: the workers end
    std::atomic<u8> workersStarted{0};
    u32 announcedThreads = 0;
    /// The volume texture of the retina viewer, painted from device 0.
    i32 volumeTexture = -1;
    u32 volumeWidth = 0, volumeHeight = 0;
    DeviceGraphicsResource volumeResource = nullptr;
    BlobFactory blobs;                            ///< every buffer of the node

    /// The record of network neuron `index`, or null outside the network.
    SEngineNeuron* NeuronRecord(u32 index) const;

private:
    friend struct NodeUpload;
    void DeviceWorker(u32 device);
    void MpspInsertionThread(u32 device);
    /// Prepares device `device` for the network: its arrays made and filled from the engine
    /// records, copied over, and its constants and view set, in this order.
    void InitDevice(u32 device);
    void MakeDeviceArrays(u32 device, DeviceContext& ctx);
    void MakeHostTwins(u32 device, DeviceContext& ctx);
    void FillNeuronsAndCompartments(DeviceContext& ctx);
    void FillSynapses(DeviceContext& ctx);
    u32 FillTerminals(u32 device, DeviceContext& ctx);
    void CopyHostArraysToDevice(DeviceContext& ctx);
    void MakeUploadQueue(DeviceContext& ctx);
    void MakeFiringsRing(DeviceContext& ctx, u32 longestDelay);
    void UploadConstants(DeviceContext& ctx, const SNetworkTables& tables);
    void MakeDeviceView(u32 device, DeviceContext& ctx);
    void CountDeviceLoad();
    void BuildCellIndexMap();
    void CollectThalamicCandidates();
    void FeedIncomingSpikes(DeviceContext& ctx, const SSimulationStatus& now);
    void SpikeExchange(DeviceContext& from, DeviceContext& to, u32 count);
    void SynchroniseWeights(DeviceContext& ctx);
    void RefreshSelectedNeuron();
    void ReportDroppedEvents(DeviceContext& ctx);
    void StopThreads();
    /// Whether a device worker has prepared its device and not yet ended.
    bool WorkersRunning() const;
    bool Log(u8 level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    std::unique_ptr<IDeviceRuntime> runtime;
    CVarnelGuid id;
    IComputeMgr* manager = nullptr;
    ISimulation* simulation = nullptr;
    std::atomic<u32> externalSpin{0};             ///< guards the external-spike lists
    std::atomic<u32> retinaSpin{0};               ///< guards the retina list
    VectorMwcRandom nodeRandom;                   ///< starts the devices' generators
    u64 noiseStart = 0;                           ///< the start of the thalamic noise draws, set at the start

    std::mutex threadLock;                        ///< guards the threads
    std::atomic<u8> started{0};                   ///< Start made the workers
    std::thread workers[kMaxDevices];             ///< one per device

    std::mutex gateLock;                          ///< the pause gate
    std::condition_variable gateChanged;
    bool pauseRequested = false;
    bool held = false;
};

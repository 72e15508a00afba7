#pragma once
// What the node keeps per device: its share of the network in flat arrays (host twins and device
// arrays), its delay ring, spike lists and exchange buffers, its input lists, the thalamic mPSP
// insertion queue, its constant blocks and textures, and its visualisation state.
#include "gpunode/Blobs.h"

#include "platform/Spin.h"

#include "varnel/ThreadBarrier.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

/// Takes a spin word (0 to 1), pausing between attempts; its holder only copies memory.
inline void TakeSpinWord(std::atomic<u32>& word) {
    u32 expected = 0;
    while (!word.compare_exchange_weak(expected, 1, std::memory_order_acquire)) {
        expected = 0;
        platform::CpuPause();
    }
}

/// Releases a spin word.
inline void ReleaseSpinWord(std::atomic<u32>& word) { word.exchange(0, std::memory_order_release); }

/// Four parallel multiply-with-carry generators (z, w pairs), drawn one output at a time.
class VectorMwcRandom {
public:
    /// Starts copy k at z = values[2k], w = values[2k + 1] (zero values are replaced, as a zero
    /// state would stay zero).
    void Start(const u32 values[8]);
    /// The next 32-bit output.
    u32 Draw();

private:
    u32 z[4] = {}, w[4] = {};
    u32 out[4] = {};
    u32 counter = 0;
};

/// The two upload buffers of the thalamic mPSP insertion: the insertion thread fills and uploads
/// one while the device worker drains the other.
struct SpikeUploadQueue {
    struct SBuffer {
        CpuBlob<u32>* host = nullptr;     ///< picked neurons (page-locked)
        CudaBlob<u32>* device = nullptr;  ///< their device copy
        u32 picked = 0;                   ///< entries in use
        std::atomic<u8> pending{0};       ///< uploaded, waiting to be queued
        std::atomic<u32> busy{0};         ///< owned by the thread that changed it from 0 to 1
        u8 uploaded = 0;
        DeviceEvent event = nullptr;      ///< orders the upload before the queueing
    };
    SBuffer buffers[2];
    u32 capacity = 0;                     ///< entries of each buffer (4 x candidates)
    u32 next = 0;                         ///< buffer index the insertion thread tries first
    DeviceStream stream = nullptr;
};

struct DeviceContext {
    std::mutex visualLock;           ///< serialises the texture registration, reset and painting
    u32 index = 0;                   ///< device index within the node
    u32 runtimeId = 0;               ///< the runtime's id of the device
    u32 firstNeuron = 0;             ///< first neuron, relative to the node's first
    u32 neuronCount = 0;             ///< N

    // Load (CountDeviceLoad).
    u32 compartmentCount = 0;        ///< C
    u32 synapseCount = 0;            ///< S
    u32 terminalCount = 0;           ///< T
    u32 retinaTerminalCount = 0;     ///< R
    u32 maxTerminals = 0;            ///< largest terminal count of a neuron onto the device
    u64 compartmentsBefore = 0, synapsesBefore = 0, terminalsBefore = 0, retinaTerminalsBefore = 0;

    // Host twins and device arrays.
    SBlobPair<u8> nrnType;
    SBlobPair<u32> nrnFirstCompartment;
    SBlobPair<u8> nrnCompartmentCount;
    SBlobPair<f32> nrnChildCoupling, nrnParentCoupling;
    SBlobPair<UMembraneData> cmpState;
    SBlobPair<u32> cmpLinks, cmpNeuron, cmpFirstSynapse;
    SBlobPair<u16> cmpSynapseCount;
    SBlobPair<f32> cmpPotentiationTrace, cmpDepressionTrace, cmpHomeostasis, cmpDepressionSum;
    SBlobPair<f32> cmpG[4];
    SBlobPair<u16> synKind;
    SBlobPair<f32> synWeight, synStpX, synStpU;
    SBlobPair<u32> synLastEvent;
    SBlobPair<u8> synPreType;
    SBlobPair<u32> synTargetCompartment;
    SBlobPair<u32> nrnFirstTerminal;
    SBlobPair<u16> nrnTerminalCount;
    SBlobPair<u32> termSynapse;
    SBlobPair<u8> termDelay;
    SBlobPair<u32> retFirstTerminal;
    SBlobPair<u16> retTerminalCount;
    SBlobPair<u32> retTermSynapse;
    SBlobPair<u8> retTermDelay;
    SBlobPair<u32> eegNeurons;       ///< device-local neuron of each of the device's electrodes
    std::vector<u32> eegEntries;     ///< the engine's EEG entry of each
    SBlobPair<f32> eegValues;
    SBlobPair<u32> lgnOn, lgnOff;    ///< the LGN relay lists (device-local neurons), device 0
    u32 lgnOnCount = 0, lgnOffCount = 0;

    // Device-only arrays.
    CudaBlob<u32>* ltpList = nullptr;         ///< capacity entries and the count
    u32 ltpCapacity = 0;
    CudaBlob<u16>* cmpSpikeCount = nullptr;
    CudaBlob<f32>* cmpRateFactor = nullptr;
    CudaBlob<f32>* cmpAxial = nullptr;
    CudaBlob<u32>* typeSpikes = nullptr;
    CudaBlob<u8>* synPreTrace = nullptr;
    CudaBlob<u32>* histogram = nullptr;
    CudaBlob<SSelectedCompartment>* selectedRecords = nullptr;
    CudaBlob<f32>* selectedWeights = nullptr;
    CudaBlob<u32>* selectedWeightCount = nullptr;
    CpuBlob<f32>* selectedWeightsHost = nullptr;
    CudaBlob<u32>* ringRows = nullptr;        ///< the firings buffer: slots x rowCapacity
    CudaBlob<u32>* ringCounts = nullptr;
    u32 slots = 0;
    u32 rowCapacity = 0;
    CudaBlob<SStdpPairParams>* pairs = nullptr;

    // Spike lists.
    SpikedNeuronBuffer* spiked = nullptr;
    SpikedNeuronBuffer* exchange[kMaxDevices] = {};  ///< [i]: receives device i's spikes
    u64 droppedEvents = 0;                           ///< events the ring dropped, as last downloaded
    u8 droppedReported = 0;

    // Input lists (filled by other threads under the node's spin words).
    CpuBlob<u32>* retinaInput = nullptr;
    CudaBlob<u32>* retinaInputDevice = nullptr;
    u32 retinaCapacity = 0;
    u32 retinaPending = 0;
    CpuBlob<u32>* externalInput = nullptr;
    CudaBlob<u32>* externalInputDevice = nullptr;
    u32 externalCapacity = 0;
    u32 externalPending = 0;
    u64 externalDropped = 0;

    SpikeUploadQueue upload;
    VectorMwcRandom random;          ///< the insertion thread's draws

    // Tables.
    SKernelConstants constants{};
    DeviceTexture textures[3] = {};  ///< recovery decay, facilitation decay, plasticity decay
    SDeviceView view{};
    SLaunchShape synapseShape{}, compartmentShape{}, neuronShape{}, lgnShape{}, eegShape{};

    // Visualisation.
    i32 texture = -1;                ///< registered GL texture, -1 none
    u32 textureWidth = 0, textureHeight = 0;
    DeviceGraphicsResource resource = nullptr;

    std::unique_ptr<SBarrierToken> barrierToken;  ///< the worker's part of the manager's barrier

    // Progress.
    std::atomic<u8> prepared{0};     ///< InitDevice finished
    std::atomic<u8> finished{0};     ///< the worker has ended
    std::atomic<u8> insertionStop{0};  ///< the worker ends its insertion thread
    std::atomic<u8> histogramReady{0}; ///< histogramBins hold this step's counts
    u64 step = 0;                    ///< the step the worker works on
    std::atomic<u64> stepSeen{~0ull}; ///< the same, for the insertion thread
    u32 histogramBins[10] = {};      ///< this device's weight histogram of the step
};

#pragma once
// What the 3-D view reads of the simulation, in one place: the network's counts and volume, the
// run's timing, the arrays the renderers and panels draw, the window's drawing settings, the live
// state, the neuron and synapse lookups and the owners the window asks. The window makes one
// CSimulationView of the block it runs on and hands it to the render thread, the renderers, the
// panels and the keys: they take the view, not the block, so what they depend on is this list.
//
// A view is the block's address with names for what it reads. Every read goes to the block when
// it is made, so the live values (state, counters, spectrum, histograms) are as fresh as the
// block's own, the fixed ones (counts, volume) need no filling when the network changes, and a
// view is copied as cheaply as a pointer. The few changes the window makes to the simulation are
// the switches at the end of the class, which the window's own functions (its keys, its input, its
// recording, the making of the renderers) use on the copy they are handed; a renderer or a panel
// takes the view const and changes nothing (it only counts the memory its geometry takes).
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "SynapseLookup.h"
#include "control/EngineContext.h"

#include <atomic>
#include <cstddef>

/// The simulation volume as the views place things in it (the block's arrays, x, y, z).
struct SViewVolume {
    const u32* size;       ///< integer edge lengths (cells of the picker and the slice views)
    const f32* edge;       ///< edge lengths; drawing coordinates are 2p + 0.5 - edge
    const f32* centre;     ///< centre; its x is the midline
    const f32* boundsMin;  ///< lower corner of the network's bounding box
    const f32* boundsMax;  ///< upper corner of the network's bounding box
};

/// The power spectrum of the network's spike counts as the spike analysis panel draws it.
struct SViewSpectrum {
    const f32* power;    ///< one value per bin; null before the first analysis
    const u8* peaks;     ///< one flag per analysed bin
    u32 bins;            ///< bins analysed
    f32 max;             ///< largest power over bins 1 to n-1
    f32 binWidth;        ///< Hz per bin
};

/// The run's step as the views convert steps to time.
struct SViewTiming {
    f32 stepLength;   ///< ms
    f32 stepsPerMs;   ///< 1 / stepLength
    u32 stepsPerMsInt;
};

/// The network's spikes of the last kSpikeHistoryLength steps, a ring.
struct SViewSpikeHistory {
    const f32* spikes;         ///< null before the first step
    u32 counter;               ///< write counter of the ring
    f32 inverseNeuronCount;    ///< scales a step's spikes to the share of neurons firing
};

/// The synaptic weight histogram (its bins grow while the simulation runs).
struct SViewWeightHistogram {
    const u32* bins;   ///< ten classes
    const u32* total;  ///< sum of the bins
};

/// The network's size as the status lines and the benchmark overlay print it.
struct SViewNetworkSize {
    u32 neurons;
    u32 compartments;
    u64 synapses;
};

/// Where the render loop's recorder takes its settings from (the block's capture fields).
struct SViewCapture {
    const char* folder;  ///< not terminated when it fills its field
    size_t folderRoom;   ///< bytes of the folder's field
    u64 everyNthFrame;   ///< 0 reads as 1
    u32 bitrate;         ///< VP8, kbit/s
    u32 rateMode;        ///< VP8 rate control
    u8 minQuantizer;
    u8 qualityLevel;
    u8 maxQuantizer;
    u8 jpegQuality;
};

class CSimulationView {
public:
    /// A view of no simulation (a renderer before its Create); only Attached may be asked.
    CSimulationView() = default;
    explicit CSimulationView(SSimulationBlock* simulation) : block(simulation) {}

    /// Whether the view has a simulation.
    bool Attached() const { return block != nullptr; }
    /// Whether two views are of the same simulation.
    bool operator==(const CSimulationView& other) const { return block == other.block; }

    // The network.
    u32 NeuronCount() const { return block->NumNeurons; }
    SViewNetworkSize NetworkSize() const { return {block->NumNeurons, block->networkTotalC, block->networkTotalB}; }
    SViewVolume Volume() const {
        return {block->volumeSize, block->volumeEdge, block->volumeCentre, block->boundsMin, block->boundsMax};
    }
    const SNeuronVoxelGrid& NeuronVoxelGrid() const { return block->neuronVoxelGrid; }
    const SActivityGrid& ActivityGrid() const { return block->activityGrid; }
    const SMemoryManager* MemoryManager() const { return block->memoryManager; }
    bool RetinalInput() const { return block->RetinalInput != 0; }
    const i32* LgnOnRelays() const { return block->lgnOnRelays; }
    const i32* LgnOffRelays() const { return block->lgnOffRelays; }
    u32 LgnOnRelayCount() const { return ::LgnOnRelayCount(block); }
    u32 LgnOffRelayCount() const { return ::LgnOffRelayCount(block); }

    // Neurons and synapses by index (NeuronIndex.h's lookups over the block's pools; a record's
    // address is not kept across a rebuild, a synapse's not across a step).
    SNeuronPools Pools() const { return NeuronPoolsOf(block); }
    bool NeuronValid(u32 index) const { return NeuronIndexValid(Pools(), index); }
    const SNeuronRecord* Neuron(u32 index) const { return NeuronRecordFromIndex(Pools(), index); }
    u32 IndexOf(const SNeuronRecord* record) const { return NeuronIndexFromRecord(Pools(), record); }
    u8 NodeOf(u32 index) const { return NodeOfNeuron(Pools(), index); }
    const SSynapse* Synapse(u8 node, u64 index) const { return SynapseFromIndex(block, node, index); }

    // The run.
    /// Written under the state lock by simulation control; read here without it.
    u32 State() const {
        return std::atomic_ref<u32>(block->simulationState).load(std::memory_order_acquire);
    }
    bool StopRequested() const {
        return std::atomic_ref<u8>(block->stopFlag).load(std::memory_order_acquire) != 0;
    }
    u64 Step() const { return StepCounterOf(block); }
    SViewTiming Timing() const { return {block->stepLength, block->stepsPerMs, block->stepsPerMsInt}; }
    u32 WorkerCount() const { return block->workerCount; }
    SThreadLayout* ThreadLayout() const { return block->threadLayout; }
    bool HighPriorityRendering() const { return block->renderThreadsHighPriority != 0; }
    bool PmuEnabled() const { return block->pmuEnabled != 0; }
    bool ThalamicRelease() const { return block->thalamicMpspInsertion != 0; }
    bool CorticalRelease() const { return block->corticalMpspInsertion != 0; }

    /// The simulation's state lock, held while the object lives: the window's threads read the
    /// network and change the view's settings under it, as simulation control does.
    class CStateLock {
    public:
        explicit CStateLock(SSimulationBlock* locked) : block(locked) { LockSimulationState(block); }
        ~CStateLock() { UnlockSimulationState(block); }
        CStateLock(const CStateLock&) = delete;
        CStateLock& operator=(const CStateLock&) = delete;

    private:
        SSimulationBlock* block;
    };
    [[nodiscard]] CStateLock LockState() const { return CStateLock(block); }
    void Lock() const { LockSimulationState(block); }
    void Unlock() const { UnlockSimulationState(block); }

    /// One owner of the simulation's context as the window reads it (null when the context has
    /// ended or the owner is not there; control/EngineContext.h).
    template <class Owner>
    Owner* Find(Owner* SEngineContext::*owner) const {
        return FindOwner(block, owner);
    }

    // What the panels draw.
    SViewSpectrum Spectrum() const {
        return {block->spectrumPower, block->spectrumPeaks, block->spectrumBins, block->spectrumMax,
                block->spectrumBinWidth};
    }
    SViewWeightHistogram WeightHistogram() const { return {block->weightHistogram, &block->weightHistogramTotal}; }
    SViewSpikeHistory SpikeHistory() const {
        return {block->spikeHistory, block->spikeHistoryCounter, block->inverseNeuronCount};
    }

    // How the window draws.
    bool VisualisationEnabled() const { return block->visualizationEnabled != 0; }
    u32 DrawStyle() const { return block->wireframe; }
    f32 NeuronTransparency() const { return block->neuronTransparency; }
    f32 NeuronDrawSize() const { return block->neuronDrawSize; }
    u32 TractDrawLimit() const { return block->tractDrawLimit; }
    bool Vsync() const { return block->vsync != 0; }
    bool Limit50Fps() const { return block->limit50Fps != 0; }
    SViewCapture Capture() const {
        return {block->captureFolder, sizeof block->captureFolder, block->captureEveryNthFrame, block->captureBitrate,
                block->captureRateMode, block->captureMinQuantizer, block->captureQualityLevel,
                block->captureMaxQuantizer, block->jpegQuality};
    }

    /// Counts memory a renderer obtained for its geometry in the network's claimed bytes (an
    /// atomic tally, the one write a renderer makes).
    void ClaimMemory(u64 bytes) const { std::atomic_ref<u64>(block->claimedMemory).fetch_add(bytes); }

    /// The readers of the lower layers that take the whole block (the neuron classification, the
    /// statistics printouts, simulation control's actions) are handed it here; the display's own
    /// reads are the list above.
    const SSimulationBlock* Block() const { return block; }

    // ---- What the window changes ----------------------------------------------------------

    /// The encoder's stop word: an encoder that runs while the simulation stops gives up.
    u8* StopFlag() { return &block->stopFlag; }
    /// Key F12: all axons and dendrites (style 1, the transparency of the network's size) or the
    /// boxes (style 0, transparency 0.2). The caller holds the state lock.
    void SwitchDrawStyle();
    /// Keys M and N: spontaneous release into the thalamic or the cortical neurons on or off; the
    /// new setting.
    bool ToggleSpontaneousRelease(bool thalamic);
    /// The window's own switch of the 3-D view (key V without a control window).
    void ToggleVisualisationEnabled();
    /// What simulation control's actions (pause, resume, stop, the toolbox's) are handed.
    SSimulationBlock* ControlBlock() { return block; }

private:
    SSimulationBlock* block = nullptr;
};

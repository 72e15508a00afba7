#pragma once
// The simulated intracranial EEG: 22 electrodes anchored on triangles of the cortical surface.
// Each electrode collects the pyramidal cells (and relay cells) of its anchor's region and side
// within 6 units of the anchor, and every sample records the mean transmembrane current of those
// cells. The monitor thread samples (at most once every 10 steps); the EEG graph reads the
// history under the lock.
#include "compute/MeasureNetwork.h"
#include "SimulationBlock.h"
#include "anatomy/EegAnchors.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <cstddef>
#include <mutex>

/// One electrode.
struct SEegElectrode {
    char name[64];          ///< zero-terminated
    u8 unused[64];          ///< not used by the EEG
    u32 anchorTriangle;     ///< global index of a cortical triangle
    u32 voxel[3];           ///< the anchor's voxel in the neuron voxel grid
    u32 neuronCount;        ///< neurons collected
    u32 firstNeuron;        ///< first entry in the block's electrode neuron list
    u32 endNeuron;          ///< end of the electrode's entries
    u16 regionLabel;        ///< the anchor's region label (0xFFFF none, 0 beyond the cortex)
    u8 hemisphere;          ///< 0 left, 1 right
    u8 placed;              ///< 1 when the anchor triangle exists in the loaded geometry
};
static_assert(sizeof(SEegElectrode) == 160);
static_assert(offsetof(SEegElectrode, anchorTriangle) == 128);
static_assert(offsetof(SEegElectrode, voxel) == 132);
static_assert(offsetof(SEegElectrode, neuronCount) == 144);
static_assert(offsetof(SEegElectrode, firstNeuron) == 148);
static_assert(offsetof(SEegElectrode, endNeuron) == 152);
static_assert(offsetof(SEegElectrode, regionLabel) == 156);
static_assert(offsetof(SEegElectrode, hemisphere) == 158);

/// Samples kept per electrode.
inline constexpr u32 kEegHistoryLength = 1024;
/// Most neurons one electrode collects.
inline constexpr u32 kEegMaxNeuronsPerElectrode = 1024;
/// Half-width of the voxel block searched around an anchor.
inline constexpr u32 kEegSearchRadius = 12;
/// Squared distance below which a neuron belongs to an electrode.
inline constexpr f32 kEegCaptureDistanceSq = 36.0f;
/// Fewest steps between two samples the monitor takes.
inline constexpr u64 kEegSampleInterval = 10;
/// No electrode entry (the per-neuron entry table of neurons that no electrode collected).
inline constexpr u32 kNoEegEntry = 0xFFFFFFFFu;

/// Whether the compute thread that updates neuron `n` in step `step` takes its current for the
/// EEG: once in every sample interval, the neurons spread evenly over its steps, so that every
/// sample finds each current at most an interval old and no step carries them all.
inline bool EegCurrentsStep(u64 step, u32 n) { return (step + n + 1) % kEegSampleInterval == 0; }

/// Axial current of compartment `index`: (v_i - v_parent) x Gdn when it has a parent, plus
/// (v_i - v_c) x Gup for each child c.
f32 ComputeAxialCurrent(const SNeuronRecord* neuron, u32 index);

/// Transmembrane current of compartment `index`: its axial current plus its synaptic currents
/// (AMPA, NMDA with its magnesium block, GABAa, GABAb).
f32 CompartmentTransmembraneCurrent(const SNeuronRecord* neuron, u32 index);

/// Transmembrane current of a whole neuron: over its compartments the axial current plus the
/// synaptic currents (AMPA, NMDA with its magnesium block, GABAa, GABAb).
f32 NeuronTransmembraneCurrent(const SNeuronRecord* neuron);

class CStandardEeg {
public:
    CStandardEeg();
    virtual ~CStandardEeg();
    CStandardEeg(const CStandardEeg&) = delete;
    CStandardEeg& operator=(const CStandardEeg&) = delete;

    /// Stores the block and its voxel grid, copies the built-in table and resets the counts,
    /// the write index, the search radius and the last sampled step. Called once the network
    /// exists.
    void Attach(SSimulationBlock* block);
    /// Allocates the history buffers, locates every electrode on the geometry of `view` and
    /// fills the block's electrode neuron list and per-entry value array. An anchor beyond the
    /// geometry is skipped (logged) and collects no neurons.
    void PlaceElectrodes(const SNetworkView& view);
    /// Appends the sample of step `step` (handed down by the monitor) per electrode, from the
    /// compartments or from the block's per-entry values; nothing when this step was already
    /// sampled or nothing is placed. From the compartments means from the currents the compute
    /// threads took (TakeNeuronCurrent) while they take them, else from the compartments here.
    void Sample(u64 step, bool fromCompartments);

    /// Indexes the electrode lists by neuron (the entry tables below); PlaceElectrodes ends with
    /// it, and a caller that sets the lists itself calls it after.
    void IndexEntries();
    /// The compute threads of `block` take the electrodes' currents from now on (true), or no
    /// longer (false): their threads start and stop. Nothing for another block.
    void SetCurrentsFromComputeThreads(const SSimulationBlock* block, bool on);
    /// The first entry of neuron `n` in the electrode lists (kNoEegEntry for none): what a
    /// compute thread asks of every neuron it updates in a currents step.
    u32 FirstEntryOf(u32 n) const { return n < entryNeuronCount ? firstEntry[n] : kNoEegEntry; }
    /// Stores the transmembrane current of `neuron` (neuron index `n`, just updated by the
    /// calling compute thread) at every entry of the electrode lists that holds it, from `entry`
    /// (its FirstEntryOf) on.
    void TakeNeuronCurrent(u32 entry, const SNeuronRecord* neuron) {
        const f32 current = NeuronTransmembraneCurrent(neuron);
        // The monitor sums the entries while the compute threads fill them.
        for (u32 e = entry; e != kNoEegEntry; e = nextEntry[e])
            std::atomic_ref<f32>(threadCurrents[e]).store(current, std::memory_order_relaxed);
    }
    /// Releases the history buffers and the block's electrode lists; the stop procedure calls it
    /// before the block's network is freed (the destructor frees only what the EEG itself owns).
    void Release();

    /// Copies electrode e's history (kEegHistoryLength values) under the lock and answers the
    /// write index of the next sample.
    u32 ReadHistory(u32 electrode, f32* out);
    /// The EEG lock, for readers that take several values at once.
    std::mutex& Lock() { return lock; }

    SEegElectrode* electrodes;   ///< electrodeCount records, copied from the built-in table
    u32 electrodeCount;          ///< 22
    u32 historyLength;           ///< 1024
    u32 writeIndex;              ///< next sample's position, 0 .. historyLength - 1
    u16* graphIndices;           ///< electrodeCount x historyLength: 0 .. 1023 per electrode (graph)
    u64* graphWork;              ///< electrodeCount x historyLength zeroed 8-byte entries (graph)
    SSimulationBlock* block;     ///< the block attached
    const SNeuronVoxelGrid* voxelGrid;  ///< the block's neuron voxel grid
    u32 searchRadius;            ///< voxels searched on each side of an anchor (12)
    u64 lastSampleStep;          ///< step of the last sample, all bits set before the first
    f32* history;                ///< samples: electrode e's at e x historyLength + i
    u32* firstEntry;             ///< per neuron its first entry in the electrode lists, or kNoEegEntry
    u32 entryNeuronCount;        ///< neurons of firstEntry
    u32* nextEntry;              ///< per entry the next entry of the same neuron, or kNoEegEntry
    f32* threadCurrents;         ///< per entry the current its neuron's compute thread took
    std::atomic<u8> threadsTakeCurrents{0};  ///< the compute threads fill threadCurrents

private:
    /// Anchor voxel, region label and side of electrode e; false when its anchor is not in
    /// the geometry.
    bool LocateElectrode(const SNetworkView& view, SEegElectrode& e) const;
    /// Walks the voxels around e's anchor and counts (store null) or stores its neurons.
    u32 CollectNeurons(const SNetworkView& view, const SEegElectrode& e, u32* store) const;
    void FreeHistory();
    static void ReleaseBlockLists(SSimulationBlock* block);

    std::mutex lock;             ///< guards the sample write
};

/// The engine's EEG.
extern CStandardEeg engineEeg;

/// Whether the monitor takes an EEG sample at `step`, given the step of its last one.
inline bool EegSampleDue(u64 step, u64 lastSampleStep) { return step >= lastSampleStep + kEegSampleInterval; }

/*
 * Reduces the membrane state of chosen neurons to one mean current per electrode and keeps the
 * results in a ring of samples. Attach comes first, since it supplies the block, the voxel grid
 * and the electrode table; PlaceElectrodes then allocates the ring, fills one flat neuron list
 * that the electrodes share by ranges, and indexes it by neuron. Sample writes one column of the
 * ring per step and ReadHistory copies one electrode's row. The flat list hangs on the block while
 * the ring and entry tables belong to the EEG object, so Release has to run while the block still
 * exists.
 */
#include "compute/StandardEeg.h"

#include "NeuroProject/TypeTables.h"
#include "NeuronEnums.h"
#include "NeuronIndex.h"
#include "anatomy/BrainModel.h"
#include "NeuronModels.h"
#include "runtime/OutOfMemory.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

CStandardEeg engineEeg;

namespace {
/// Pyramidal kinds and relay cells are the EEG's sources.
bool IsEegSourceCategory(u8 category) {
    return category == CategoryCorticalPyramidal || category == CategoryCorticalPyramidalSup ||
           category == CategoryCorticalPyramidalIb || category == CategoryHippocampalPyramidal ||
           category == CategoryThalamicRelay;
}

/// Voxel coordinate of a position along one axis: floor(p x scale), kept inside the grid.
u32 VoxelAxis(f32 p, f32 scale, u32 dimension) {
    // With scale 0.5 and dimension 10, p = 7 gives floor(3.5) = 3, p = -2 gives 0, and p = 25
    // gives 12, cut to 9. Both tests precede the cast because converting a negative or too large
    // float to u32 is undefined. The dimension must be at least 1, or dimension - 1 wraps.
    const f32 f = std::floor(p * scale);
    if (!(f > 0.0f)) return 0;  // also NaN
    if (f >= f32(dimension)) return dimension - 1;
    return u32(f);
}
}  // namespace

// Positive when the compartment is more depolarised than its neighbours. With v = -60, a parent at
// -65 and Gdn = 2 the first term is +10; a child at -58 with Gup = 1 adds -2, giving 8.
f32 ComputeAxialCurrent(const SNeuronRecord* neuron, u32 index) {
    const SCompartment* c = neuron->compartments;
    const u32 count = neuron->compartmentCount;
    const SCompartment& self = c[index];
    f32 current = 0.0f;
    const u8 parent = ParentOf(self);
    if (parent != kNoParentCompartment && parent < count) current += (self.v - c[parent].v) * neuron->Gdn;
    const u8 children[2] = {FirstChild(self), SecondChild(self)};
    // Index 0 marks an empty child slot, so compartment 0 can never be a child.
    for (u8 child : children)
        if (child != 0 && child < count) current += (self.v - c[child].v) * neuron->Gup;
    return current;
}

f32 CompartmentTransmembraneCurrent(const SNeuronRecord* neuron, u32 index) {
    const SCompartment& c = neuron->compartments[index];
    const f32 v = c.v;
    // x is (v + 80) / 60, so the NMDA factor is 0 at v = -80, 1 / 2 at -20 (x = 1) and 4 / 5 at 40
    // (x = 2).
    const f32 x = v / 60.0f + 4.0f / 3.0f;
    const f32 block = x * x / (1.0f + x * x);
    return ModelTransmembraneCurrent<f32>(ComputeAxialCurrent(neuron, index), {c.gAmpa, c.gNmda, c.gGabaA, c.gGabaB},
                                          v, block);
}

// Where parent and child indices agree, a link enters the sum twice and leaves (child v - parent
// v) x (Gdn - Gup); the axial part cancels when both conductances are equal.
f32 NeuronTransmembraneCurrent(const SNeuronRecord* neuron) {
    f32 sum = 0.0f;
    for (u32 i = 0; i < neuron->compartmentCount; ++i) sum += CompartmentTransmembraneCurrent(neuron, i);
    return sum;
}

// The zero counts and null pointers matter before placement: Sample returns on the null history,
// and FirstEntryOf answers kNoEegEntry because entryNeuronCount is 0.
CStandardEeg::CStandardEeg()
    : electrodes(nullptr), electrodeCount(0), historyLength(0), writeIndex(0), graphIndices(nullptr),
      graphWork(nullptr), block(nullptr), voxelGrid(nullptr), searchRadius(kEegSearchRadius),
      lastSampleStep(~0ull), history(nullptr), firstEntry(nullptr), entryNeuronCount(0), nextEntry(nullptr),
      threadCurrents(nullptr) {}

CStandardEeg::~CStandardEeg() {
    FreeHistory();
    // The table is freed here and not in FreeHistory, because PlaceElectrodes calls FreeHistory
    // and then still reads the electrodes.
    free(electrodes);
}

void CStandardEeg::Attach(SSimulationBlock* b) {
    std::lock_guard<std::mutex> guard(lock);
    block = b;
    voxelGrid = &b->neuronVoxelGrid;
    if (!electrodes)
        electrodes = static_cast<SEegElectrode*>(AlignedZeroed(kEegElectrodeCount * sizeof(SEegElectrode)));
    memset(electrodes, 0, kEegElectrodeCount * sizeof(SEegElectrode));
    for (u32 e = 0; e < kEegElectrodeCount; ++e) {
        // Copies at most 63 characters; the memset above leaves the last byte zero, which
        // terminates a longer name.
        strncpy(electrodes[e].name, kEegElectrodeTable[e].name, sizeof electrodes[e].name - 1);
        electrodes[e].anchorTriangle = kEegElectrodeTable[e].triangle;
    }
    electrodeCount = kEegElectrodeCount;
    historyLength = kEegHistoryLength;
    writeIndex = 0;
    searchRadius = kEegSearchRadius;
    // All bits set also makes the first sample due early: EegSampleDue adds 10, which wraps to 9,
    // so sampling starts from step 9.
    lastSampleStep = ~0ull;
}

void CStandardEeg::FreeHistory() {
    // Lowered before the tables go, so that a later Sample does not choose threadCurrents.
    // FirstEntryOf and TakeNeuronCurrent take no lock, so compute threads must not be inside them
    // while this runs.
    threadsTakeCurrents.store(0, std::memory_order_release);
    free(history);
    free(graphIndices);
    free(graphWork);
    free(firstEntry);
    free(nextEntry);
    free(threadCurrents);
    history = nullptr;
    graphIndices = nullptr;
    graphWork = nullptr;
    firstEntry = nullptr;
    nextEntry = nullptr;
    threadCurrents = nullptr;
    entryNeuronCount = 0;
}

// Has an effect only after IndexEntries has allocated threadCurrents. A new PlaceElectrodes clears
// the flag through FreeHistory, so it must be raised again afterwards.
void CStandardEeg::SetCurrentsFromComputeThreads(const SSimulationBlock* b, bool on) {
    std::lock_guard<std::mutex> guard(lock);
    if (b != block || !threadCurrents) return;
    threadsTakeCurrents.store(on ? 1 : 0, std::memory_order_release);
}

void CStandardEeg::ReleaseBlockLists(SSimulationBlock* b) {
    free(b->eegNeurons);
    free(b->eegValues);
    b->eegNeurons = nullptr;
    b->eegValues = nullptr;
    b->eegNeuronCount = 0;
}

// The block stays attached, so PlaceElectrodes can rebuild without another Attach. Until then the
// electrodes keep their old entry ranges, but Sample stops at the null history before using them.
void CStandardEeg::Release() {
    std::lock_guard<std::mutex> guard(lock);
    FreeHistory();
    if (block) ReleaseBlockLists(block);
}

bool CStandardEeg::LocateElectrode(const SNetworkView& view, SEegElectrode& e) const {
    const u32 t = e.anchorTriangle;
    // The anchors are fixed indices of the full-size cortex; a smaller geometry does not have them.
    if (!view.brain || !view.trianglePositions || t >= view.brain->totalTriangleCount ||
        t >= view.trianglePositionCount)
        return false;
    const SVertex4& p = view.trianglePositions[size_t(t) * view.trianglePositionStride];
    const f32 position[3] = {p.x, p.y, p.z};
    for (u32 a = 0; a < 3; ++a) {
        const u32 dimension = voxelGrid->neuronVoxelCells[a];
        // A zero dimension bypasses VoxelAxis, whose clamp needs at least one cell; CollectNeurons
        // then finds nothing in such a grid.
        e.voxel[a] = dimension ? VoxelAxis(position[a], voxelGrid->neuronVoxelsPerUnit, dimension) : 0;
    }
    const CBrainModel& brain = *view.brain;
    const u32 cortexEnd = brain.triangleCount[0] + brain.triangleCount[1];
    // Label 0 beyond the cortex is the label CollectNeurons gives relay cells, so these can join
    // only an electrode whose label is 0.
    e.regionLabel = t < cortexEnd ? brain.GetTriangleRegionCode(t) : 0;
    e.hemisphere = brain.IsRightSideTriangle(t) ? 1 : 0;
    return true;
}

// Both passes must walk in the same order and apply the same tests, since the first sizes the
// share that the second fills.
u32 CStandardEeg::CollectNeurons(const SNetworkView& view, const SEegElectrode& e, u32* store) const {
    const SNeuronVoxelGrid& grid = *voxelGrid;
    if (!grid.neuronVoxelRecords || !grid.neuronVoxelList) return 0;
    const u32* dims = grid.neuronVoxelCells;
    if (!dims[0] || !dims[1] || !dims[2]) return 0;
    u32 lo[3], hi[3];
    for (u32 a = 0; a < 3; ++a) {
        // Clamped before subtracting, as u32 would wrap: voxel 5 with radius 12 starts at 0, and
        // voxel 95 of 100 covers 83 to 99. The block contains the whole 6-unit capture sphere as
        // long as neuronVoxelsPerUnit is at most 2.
        lo[a] = e.voxel[a] > searchRadius ? e.voxel[a] - searchRadius : 0;
        hi[a] = e.voxel[a] + searchRadius < dims[a] ? e.voxel[a] + searchRadius : dims[a] - 1;
    }
    const SVertex4& anchor = view.trianglePositions[size_t(e.anchorTriangle) * view.trianglePositionStride];
    u32 count = 0;
    for (u32 z = lo[2]; z <= hi[2]; ++z) {
        for (u32 y = lo[1]; y <= hi[1]; ++y) {
            for (u32 x = lo[0]; x <= hi[0]; ++x) {
                // x runs fastest: in a 10 x 10 x 10 grid, voxel (1, 2, 3) is record (3 x 10 + 2) x
                // 10 + 1 = 321.
                const SNeuronVoxel& voxel = grid.neuronVoxelRecords[(size_t(z) * dims[1] + y) * dims[0] + x];
                for (u32 i = 0; i < voxel.count; ++i) {
                    const u32 n = grid.neuronVoxelList[voxel.start + i];
                    if (n >= block->NumNeurons) continue;
                    const SNeuronRecord* record = NeuronRecordFromIndex(block, n);
                    if (!record || !record->compartments || record->compartmentCount == 0) continue;
                    const u8 category = NeuronTypeTables.typeCategory[record->typeIndex];
                    if (!IsEegSourceCategory(category)) continue;
                    const u16 label = category == CategoryThalamicRelay ? 0 : NeuronRegionCode(view, n);
                    if (label != e.regionLabel) continue;
                    if (MeasureNeuronHemisphere(view, block, n, record) != e.hemisphere) continue;
                    const f32* s = record->compartments[0].position;
                    const f32 dx = s[0] - anchor.x, dy = s[1] - anchor.y, dz = s[2] - anchor.z;
                    // Distance is taken from compartment 0; exactly 6 units is outside, and the
                    // negated test also drops a NaN position.
                    if (!(dx * dx + dy * dy + dz * dz < kEegCaptureDistanceSq)) continue;
                    if (store) store[count] = n;
                    // At the cap the walk ends at once, so the neurons kept are the first in z, y,
                    // x order, not the nearest.
                    if (++count == kEegMaxNeuronsPerElectrode) return count;
                }
            }
        }
    }
    return count;
}

void CStandardEeg::PlaceElectrodes(const SNetworkView& view) {
    if (!block) return;
    std::lock_guard<std::mutex> guard(lock);
    FreeHistory();
    ReleaseBlockLists(block);
    const size_t samples = size_t(electrodeCount) * historyLength;
    history = static_cast<f32*>(AlignedZeroed(samples * sizeof(f32)));
    graphIndices = static_cast<u16*>(AlignedZeroed(samples * sizeof(u16)));
    graphWork = static_cast<u64*>(AlignedZeroed(samples * sizeof(u64)));
    for (u32 e = 0; e < electrodeCount; ++e)
        for (u32 i = 0; i < historyLength; ++i) graphIndices[size_t(e) * historyLength + i] = u16(i);
    writeIndex = 0;

    // Counting pass, then the list, then the filling pass.
    u32 total = 0;
    for (u32 k = 0; k < electrodeCount; ++k) {
        SEegElectrode& e = electrodes[k];
        e.placed = LocateElectrode(view, e) ? 1 : 0;
        if (!e.placed) {
            LogMessage(LogWarning, 0, "EEG electrode \"%s\": anchor triangle %u is not in the brain geometry (%u triangles); the electrode is left empty.",
                       e.name, e.anchorTriangle, ViewTriangleCount(view));
            e.neuronCount = 0;
            e.firstNeuron = e.endNeuron = total;
            continue;
        }
        e.neuronCount = CollectNeurons(view, e, nullptr);
        // The ranges follow one another: counts of 3, unplaced and 5 give [0, 3), [3, 3) and [3,
        // 8).
        e.firstNeuron = total;
        e.endNeuron = total + e.neuronCount;
        total = e.endNeuron;
    }
    block->eegNeurons = static_cast<u32*>(AlignedZeroed(total * sizeof(u32)));
    block->eegValues = static_cast<f32*>(AlignedZeroed(total * sizeof(f32)));
    block->eegNeuronCount = total;
    for (u32 k = 0; k < electrodeCount; ++k) {
        SEegElectrode& e = electrodes[k];
        if (!e.placed || e.neuronCount == 0) continue;
        // The second pass sees the same network and finds the same neurons; never write past
        // the counted share.
        const u32 found = CollectNeurons(view, e, block->eegNeurons + e.firstNeuron);
        if (found < e.neuronCount) e.neuronCount = found, e.endNeuron = e.firstNeuron + found;
    }
    IndexEntries();
}

// Takes no lock itself: PlaceElectrodes calls it with the mutex held, and std::mutex cannot be
// locked twice by one thread.
void CStandardEeg::IndexEntries() {
    free(firstEntry);
    free(nextEntry);
    free(threadCurrents);
    // Which entries each neuron has, for the compute threads that take the currents where the
    // compartments are: the first per neuron, and from each entry the next of the same neuron.
    const u32 total = block->eegNeuronCount;
    entryNeuronCount = block->NumNeurons;
    firstEntry = static_cast<u32*>(AlignedZeroed(size_t(entryNeuronCount ? entryNeuronCount : 1) * sizeof(u32)));
    nextEntry = static_cast<u32*>(AlignedZeroed(size_t(total ? total : 1) * sizeof(u32)));
    threadCurrents = static_cast<f32*>(AlignedZeroed(size_t(total ? total : 1) * sizeof(f32)));
    // Filling with 0xFF bytes makes each u32 equal kNoEegEntry.
    memset(firstEntry, 0xFF, size_t(entryNeuronCount) * sizeof(u32));
    // Walking backwards while prepending gives ascending chains. For a neuron at entries 2 and 9,
    // entry 9 becomes the head with no successor, then entry 2 takes its place and points to 9.
    for (u32 k = electrodeCount; k-- > 0;) {
        const SEegElectrode& e = electrodes[k];
        for (u32 i = std::min(e.endNeuron, total); i-- > e.firstNeuron;) {
            const u32 n = block->eegNeurons[i];
            if (n >= entryNeuronCount) continue;
            nextEntry[i] = firstEntry[n];
            firstEntry[n] = i;
        }
    }
}

void CStandardEeg::Sample(u64 step, bool fromCompartments) {
    if (!block || !history) return;
    if (step == lastSampleStep) return;
    // Sized by the built-in table, so electrodeCount must not exceed kEegElectrodeCount.
    f32 values[kEegElectrodeCount];
    for (u32 k = 0; k < electrodeCount; ++k) {
        const SEegElectrode& e = electrodes[k];
        f32 sum = 0.0f;
        if (!fromCompartments) {
            if (block->eegValues)
                for (u32 i = e.firstNeuron; i < e.endNeuron; ++i) sum += block->eegValues[i];
        } else if (threadsTakeCurrents.load(std::memory_order_acquire)) {
            // Taken by the compute threads in the last currents step, while the compartments were
            // theirs: the sample reads no compartment.
            for (u32 i = e.firstNeuron; i < e.endNeuron; ++i)
                sum += std::atomic_ref<f32>(threadCurrents[i]).load(std::memory_order_relaxed);
        } else if (block->eegNeurons) {
            for (u32 i = e.firstNeuron; i < e.endNeuron; ++i)
                sum += NeuronTransmembraneCurrent(NeuronRecordFromIndex(block, block->eegNeurons[i]));
        }
        // An electrode without neurons records 0 instead of 0 / 0.
        values[k] = e.neuronCount ? sum / f32(e.neuronCount) : 0.0f;
    }
    // The sums are finished before locking, so readers wait just for the copy and see a column
    // complete or not at all.
    std::lock_guard<std::mutex> guard(lock);
    for (u32 k = 0; k < electrodeCount; ++k) history[size_t(k) * historyLength + writeIndex] = values[k];
    writeIndex = writeIndex + 1 == historyLength ? 0 : writeIndex + 1;
    lastSampleStep = step;
}

// The out buffer needs room for kEegHistoryLength values even when the electrode is invalid, as it
// is then zeroed. The copy is in ring order: an answer of 5 means the newest sample is at 4 and,
// once the ring has wrapped, the oldest at 5.
u32 CStandardEeg::ReadHistory(u32 electrode, f32* out) {
    std::lock_guard<std::mutex> guard(lock);
    if (!history || electrode >= electrodeCount) {
        memset(out, 0, kEegHistoryLength * sizeof(f32));
        return 0;
    }
    memcpy(out, history + size_t(electrode) * historyLength, historyLength * sizeof(f32));
    return writeIndex;
}

/*
 * Builds and frees the block's spatial indexes for somata, axon targets and the activity map; in
 * each, a cell record holds a start and a count into one shared list of neuron indices.
 * SetupNeuronVoxelGrid has to run first, because it writes the edges and the scale that the soma
 * and target builds read. BuildNeuronVoxelGrid then needs the soma positions, and
 * BuildTargetVoxelLists the axon targets with their flags. Each build frees the arrays it
 * replaces, so it can be repeated. The lists hold plain neuron indices, so reordering the neurons
 * afterwards makes them stale.
 */
#include "circuit/NeuronVoxelGrid.h"

#include "circuit/BuildShape.h"
#include "circuit/TractEndpoints.h"
#include "circuit/brainMesh.h"

#include "neuronData.h"
#include "NeuronIndex.h"
#include "runtime/OutOfMemory.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace {

template <typename T>
T* Counted(size_t count, u64* allocated) {
    const size_t bytes = count * sizeof(T);
    // Only the sum matters, so relaxed order is enough. The counter grows with each build and is
    // not lowered when a rebuild frees the old arrays.
    if (allocated) __atomic_fetch_add(allocated, u64(bytes), __ATOMIC_RELAXED);
    return static_cast<T*>(AlignedZeroed(bytes));
}

/// The cell of a point in a grid of `cells` per axis, `perUnit` cells per unit on each axis.
u32 CellOf(const f32 p[3], const f32 perUnit[3], const u32 cells[3]) {
    // x runs fastest, then y, then z: with 16 cells per axis, cell (1, 2, 3) is 1 + 2 * 16 + 3 *
    // 256 = 801. The index stays inside the records only while each coordinate is below its edge.
    const u32 x = VoxelCoordinate(p[0], perUnit[0], cells[0]);
    const u32 y = VoxelCoordinate(p[1], perUnit[1], cells[1]);
    const u32 z = VoxelCoordinate(p[2], perUnit[2], cells[2]);
    return x + y * cells[0] + z * cells[0] * cells[1];
}

/// Count, prefix and fill of one index: `forEachPoint(visit)` calls visit(cell, neuron) for
/// every point in neuron order; returns the entries placed.
template <typename ForEach>
u32 FillIndex(SNeuronVoxel* cells, u32 cellCount, u32* list, ForEach&& forEachPoint) {
    // Counting starts from the zeros of a new allocation; records used before would have to be
    // cleared first.
    forEachPoint([&](u32 cell, u32) { ++cells[cell].count; });
    u32 placed = 0;
    for (u32 c = 0; c < cellCount; ++c) {
        // Empty cells keep start 0 and count 0. Counts of 2, 0 and 1 give the starts 0, 0 and 2,
        // with 3 entries placed.
        if (!cells[c].count) continue;
        cells[c].start = placed;
        placed += cells[c].count;
        // The count becomes the fill cursor of the second pass, which brings it back to its full
        // value.
        cells[c].count = 0;
    }
    // This pass must visit exactly the points of the first, or a cell would write into the run of
    // the next one. Visiting in neuron order leaves the indices within a cell ascending.
    forEachPoint([&](u32 cell, u32 neuron) {
        SNeuronVoxel& v = cells[cell];
        list[v.start + v.count++] = neuron;
    });
    return placed;
}

const f32* SomaOf(const SSimulationBlock* block, u32 neuron) {
    return NeuronRecordFromIndex(block, neuron)->compartments[0].position;
}

}  // namespace

void* DefaultActivityCellAllocation(size_t bytes) {
    // aligned_alloc wants a size that is a multiple of the alignment, so 20 bytes become 32, and a
    // request for none still gets 16.
    const size_t size = bytes ? (bytes + 15) & ~size_t(15) : 16;
    void* p = aligned_alloc(16, size);
    if (p) memset(p, 0, size);
    return p;
}

u32 NeuronGridEdge(u32 neuronCount) {
    // For 80000 neurons the cube root of 160000 is about 54.3, so 55, which rounds up to 64. No
    // neurons at all give 16 through the clamp.
    const f32 root = std::ceil(std::cbrt(2.0f * f32(neuronCount)));
    u32 c = u32(root);
    c = (c + 15) / 16 * 16;
    return std::clamp<u32>(c, 16, 240);
}

// The limits are cubes (1728 is 12^3, 4096 is 16^3) and exclusive: 4095 neurons give 32, 4096 give
// 48. The first match wins, so they must stay in ascending order.
u32 ActivityGridEdge(u32 n) {
    if (n < 1728) return 16;
    if (n < 4096) return 32;
    if (n < 32768) return 48;
    if (n < 110592) return 64;
    if (n < 262144) return 72;
    if (n < 1404928) return 112;
    if (n < 2097152) return 128;
    if (n < 2985984) return 144;
    if (n < 4096000) return 160;
    return 192;
}

namespace {

/// The block's grids that this file builds and frees, with the entries placed in the two lists.
struct SNeuronGrids {
    // References, so that writes through this struct land in the block itself.
    SNeuronVoxelGrid& somata;
    SNeuronVoxelGrid& targets;
    SActivityGrid& activity;
    u32& somaEntries;
    u32& targetEntries;
};

SNeuronGrids NeuronGridsOf(SSimulationBlock* block) {
    return {block->neuronVoxelGrid, block->targetVoxelGrid, block->activityGrid, block->somaIndexCount,
            block->targetIndexCount};
}

}  // namespace

void SetupNeuronVoxelGrid(SSimulationBlock* block) {
    const SBuildShape shape = ReadBuildShape(block);
    const u32 c = NeuronGridEdge(shape.neurons);
    // The x edge alone sets the scale for all three axes: 64 cells over an edge of 128 units give
    // 0.5 cells per unit.
    const f32 perUnit = f32(double(c) / double(shape.volumeEdge[0]));
    // The soma grid and the target grid share their edges.
    const SNeuronGrids grids = NeuronGridsOf(block);
    for (SNeuronVoxelGrid* grid : {&grids.somata, &grids.targets}) {
        for (u32& e : grid->neuronVoxelCells) e = c;
        grid->neuronVoxelsPerUnit = perUnit;
    }
    SetupVoxelGrids(block);
}

namespace {

/// The soma grid `g`: its cell records and neuron list made anew; the entries placed.
u32 FillSomaGrid(const SSimulationBlock* block, const SBuildShape& shape, SNeuronVoxelGrid& g, u64* allocated) {
    const u32* edge = g.neuronVoxelCells;
    const u32 cellCount = edge[0] * edge[1] * edge[2];
    const u32 neurons = shape.neurons;
    const f32 perUnit[3] = {g.neuronVoxelsPerUnit, g.neuronVoxelsPerUnit, g.neuronVoxelsPerUnit};
    // The pointers must be null or come from an earlier build, since they are freed
    // unconditionally.
    free(g.neuronVoxelRecords);
    free(g.neuronVoxelList);
    g.neuronVoxelRecords = Counted<SNeuronVoxel>(cellCount, allocated);
    // One entry per neuron is enough, as a soma falls into exactly one cell.
    g.neuronVoxelList = Counted<u32>(neurons, allocated);
    return FillIndex(g.neuronVoxelRecords, cellCount, g.neuronVoxelList, [&](auto&& visit) {
        for (u32 i = 0; i < neurons; ++i) visit(CellOf(SomaOf(block, i), perUnit, edge), i);
    });
}

/// The activity map's columns: d x d across the volume, as many layers as the volume's z cells.
/// `rows` is the soma grid's edge along z.
void FillActivityGrid(const SSimulationBlock* block, const SBuildShape& shape, u32 rows, SActivityGrid& a, u64* allocated,
                      ActivityCellAllocationFn allocateCells) {
    const u32 neurons = shape.neurons;
    const f32* volumeEdge = shape.volumeEdge;
    free(a.cellRecords);
    free(a.neuronList);
    free(a.values);
    free(a.rowValues);
    const u32 d = ActivityGridEdge(neurons);
    // At least one layer, so that the divisions by the layer count below stay defined.
    const u32 f = std::max<u32>(shape.volumeLayers, 1);
    a.cells[0] = a.cells[1] = d;
    a.cells[2] = f;
    a.cellCount = d * d * f;
    a.cellSize = volumeEdge[0] / f32(d);
    a.layerSize = volumeEdge[2] / f32(f);
    a.cellsPerUnit = 1.0f / a.cellSize;
    a.layersPerUnit = 1.0f / a.layerSize;
    a.scale[0] = f32(d) / volumeEdge[0];
    a.scale[1] = f32(d) / volumeEdge[1];
    a.scale[2] = f32(f) / volumeEdge[2];
    a.values = Counted<u32>(a.cellCount, allocated);
    a.rowValues = Counted<u32>(rows, allocated);
    // The mark is cleared before the cells are made and set only after the index is filled, so the
    // early return leaves it unset.
    a.ready[0] = a.ready[1] = 0;
    // Without its cells the network still runs; the view goes without the activity map.
    const size_t cellBytes = size_t(a.cellCount) * sizeof(SNeuronVoxel);
    a.cellRecords = static_cast<SNeuronVoxel*>(allocateCells(cellBytes));
    if (!a.cellRecords) {
        LogMessage(LogError, 0, "Error allocating memory for the voxel data");
        // The old list was freed above, so its pointer must not survive the early return.
        a.neuronList = nullptr;
        a.indexCount = 0;
        return;
    }
    if (allocated) __atomic_fetch_add(allocated, u64(cellBytes), __ATOMIC_RELAXED);
    a.neuronList = Counted<u32>(neurons, allocated);
    const f32 activityPerUnit[3] = {a.cellsPerUnit, a.cellsPerUnit, a.layersPerUnit};
    a.indexCount = FillIndex(a.cellRecords, a.cellCount, a.neuronList, [&](auto&& visit) {
        for (u32 i = 0; i < neurons; ++i) visit(CellOf(SomaOf(block, i), activityPerUnit, a.cells), i);
    });
    a.ready[0] = a.ready[1] = kVoxelDataReady;
}

}  // namespace

u32 BuildNeuronVoxelGrid(SSimulationBlock* block, u64* allocated, ActivityCellAllocationFn allocateCells) {
    const SBuildShape shape = ReadBuildShape(block);
    const SNeuronGrids grids = NeuronGridsOf(block);
    grids.somaEntries = FillSomaGrid(block, shape, grids.somata, allocated);
    FillActivityGrid(block, shape, grids.somata.neuronVoxelCells[2], grids.activity, allocated, allocateCells);
    return 1;
}

namespace {

/// The target grid `t`: each neuron once per target point it has; the entries placed.
u32 FillTargetGrid(const SSimulationBlock* block, const SBuildShape& shape, SNeuronVoxelGrid& t, u64* allocated) {
    const u32* edge = t.neuronVoxelCells;
    const u32 cellCount = edge[0] * edge[1] * edge[2];
    const u32 neurons = shape.neurons;
    const f32 perUnit[3] = {t.neuronVoxelsPerUnit, t.neuronVoxelsPerUnit, t.neuronVoxelsPerUnit};
    // The walk runs three times: once to size the list and twice inside FillIndex. CellOf reads
    // three floats from the address of x, so y and z have to follow it directly.
    const auto forEachTarget = [&](auto&& visit) {
        for (u32 i = 0; i < neurons; ++i) {
            const SNeuronRecord* r = NeuronRecordFromIndex(block, i);
            // The first target is taken without a flag; the second and third each depend on their
            // own.
            visit(CellOf(&r->axonTargets[0].x, perUnit, edge), i);
            if (r->flags & NeuronTarget2Valid) visit(CellOf(&r->axonTargets[1].x, perUnit, edge), i);
            if (r->flags & NeuronTarget3Valid) visit(CellOf(&r->axonTargets[2].x, perUnit, edge), i);
        }
    };
    free(t.neuronVoxelRecords);
    free(t.neuronVoxelList);
    t.neuronVoxelRecords = Counted<SNeuronVoxel>(cellCount, allocated);
    u32 points = 0;
    // Neurons with one, two and three targets need 6 entries. Two targets in one cell list the
    // neuron there twice.
    forEachTarget([&](u32, u32) { ++points; });
    t.neuronVoxelList = Counted<u32>(points, allocated);
    return FillIndex(t.neuronVoxelRecords, cellCount, t.neuronVoxelList, forEachTarget);
}

}  // namespace

u32 BuildTargetVoxelLists(SSimulationBlock* block, u64* allocated) {
    const SNeuronGrids grids = NeuronGridsOf(block);
    grids.targetEntries = FillTargetGrid(block, ReadBuildShape(block), grids.targets, allocated);
    return 1;
}

void FreeNeuronVoxelGrid(SSimulationBlock* block) {
    const SNeuronGrids grids = NeuronGridsOf(block);
    SNeuronVoxelGrid& g = grids.somata;
    // The soma records are the mark that grids exist: when they are null, nothing below runs, the
    // release of the tract endpoint grids included.
    if (!g.neuronVoxelRecords) return;
    SNeuronVoxelGrid& t = grids.targets;
    SActivityGrid& a = grids.activity;
    for (void* p : {static_cast<void*>(g.neuronVoxelRecords), static_cast<void*>(g.neuronVoxelList),
                    static_cast<void*>(t.neuronVoxelRecords), static_cast<void*>(t.neuronVoxelList),
                    static_cast<void*>(a.cellRecords), static_cast<void*>(a.neuronList), static_cast<void*>(a.values),
                    static_cast<void*>(a.rowValues)})
        free(p);
    // Cleared pointers make a second call return early and let a later build free them again
    // without harm. The edges and scales stay.
    g.neuronVoxelRecords = nullptr;
    g.neuronVoxelList = nullptr;
    t.neuronVoxelRecords = nullptr;
    t.neuronVoxelList = nullptr;
    a.cellRecords = nullptr;
    a.neuronList = nullptr;
    a.values = nullptr;
    a.rowValues = nullptr;
    a.ready[0] = a.ready[1] = 0;
    grids.somaEntries = grids.targetEntries = 0;
    FreeTractEndpointGrids();
}

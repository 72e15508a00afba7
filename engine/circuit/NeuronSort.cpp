#include "circuit/NeuronSort.h"

#include "circuit/BuildShape.h"
#include "circuit/TriangleClusters.h"
#include "circuit/brainMesh.h"

#include "neuronData.h"
#include "NeuronIndex.h"
#include "runtime/OutOfMemory.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

SCoarseCells coarseCells = kStartCoarseCells;

namespace {

/// floor(c) as a 32-bit integer; coordinates far outside the volume (or not numbers) are held
/// at the ends of the range, where the conversion stays defined.
i32 FloorToInt(f32 c) {
    const f32 f = std::floor(c);
    if (!(f > -2147483648.0f)) return f == f ? INT32_MIN : 0;
    if (f >= 2147483647.0f) return INT32_MAX;
    return i32(f);
}

/// Brings an array into the sorted order: element order[k] goes to position k. The elements are
/// gathered into scratch (independent reads, which the memory system overlaps) and copied back.
template <typename T>
void Permute(T* data, const u32* order, u32 count, std::vector<u8>& scratch) {
    if (!data) return;
    scratch.resize(sizeof(T) * size_t(count));
    T* out = reinterpret_cast<T*>(scratch.data());
    for (u32 k = 0; k < count; ++k) out[k] = data[order[k]];
    memcpy(data, out, sizeof(T) * size_t(count));
}

/// The same for the neuron records, wherever their nodes keep them.
void PermuteRecords(const SSimulationBlock* block, const u32* order, u32 count, std::vector<u8>& scratch) {
    scratch.resize(sizeof(SNeuronRecord) * size_t(count));
    SNeuronRecord* out = reinterpret_cast<SNeuronRecord*>(scratch.data());
    for (u32 k = 0; k < count; ++k) out[k] = *NeuronRecordFromIndex(block, order[k]);
    for (u32 k = 0; k < count; ++k) *NeuronRecordFromIndex(block, k) = out[k];
}

}  // namespace

u64 NeuronSortKey(const f32 position[3], u8 side, u16 region, u32 cluster, u32 triangle) {
    const i32 cell = FloorToInt(position[0] * coarseCells.factor) +
                     i32(coarseCells.strideY) * FloorToInt(position[1] * coarseCells.factor) +
                     i32(coarseCells.strideZ) * FloorToInt(position[2] * coarseCells.factor);
    // The cell keeps its low ten bits; its tenth bit shares bit 63 with the side.
    return (u64(side & 1) << 63) | (u64(u32(cell)) << 54) | (u64(region & 0xFF) << 46) |
           (u64(cluster & 0x3FFFFF) << 24) | u64(triangle & 0xFFFFFF);
}

int CompareNeuronPlacement(u64 keyA, u64 keyB, u8 groupA, u8 groupB, u8 typeA, u8 typeB) {
    if (keyA != keyB) return keyA < keyB ? -1 : 1;
    if (groupA != groupB) return groupA < groupB ? -1 : 1;
    if (typeA != typeB) return typeA < typeB ? -1 : 1;
    return 0;
}

void SortNeuronsByClusters(SSimulationBlock* block, const u32* clusterOfTriangle) {
    const CBrainModel& model = theBrainModel;
    SCircuitGeometry& g = BrainGeometry;
    const u32 n = ReadBuildShape(block).neurons;
    if (n < 2) return;
    const u32 lastTriangle = g.TriangleCount ? g.TriangleCount - 1 : 0;

    // Keys first, so that a comparison is one integer comparison, then the order of the indices,
    // then every array brought into that order.
    struct SEntry {
        u64 key;
        u32 tie;    ///< layer group, then type index
        u32 index;  ///< the neuron's index before the sort
    };
    std::vector<SEntry> entries(n);
    for (u32 i = 0; i < n; ++i) {
        const SNeuronRecord* r = NeuronRecordFromIndex(block, i);
        const u32 t = std::min(g.NeuronTriangle[i], lastTriangle);
        const f32 p[3] = {r->axonTargets[0].x, r->axonTargets[0].y, r->axonTargets[0].z};
        const u32 cluster = clusterOfTriangle ? clusterOfTriangle[t] : 0xFFFFFFFFu;
        entries[i] = SEntry{NeuronSortKey(p, TriangleSide(model, t), model.GetTriangleRegionCode(t), cluster, t),
                            (u32(g.NeuronGroup[i]) << 8) | r->typeIndex, i};
    }
    std::sort(entries.begin(), entries.end(), [](const SEntry& a, const SEntry& b) {
        return CompareNeuronPlacement(a.key, b.key, u8(a.tie >> 8), u8(b.tie >> 8), u8(a.tie), u8(b.tie)) < 0;
    });
    std::vector<u32> order(n);
    for (u32 k = 0; k < n; ++k) order[k] = entries[k].index;
    entries = std::vector<SEntry>();

    std::vector<u8> scratch;
    PermuteRecords(block, order.data(), n, scratch);
    Permute(g.NeuronTriangle, order.data(), n, scratch);
    Permute(g.NeuronGroup, order.data(), n, scratch);
    Permute(g.NeuronSurfacePoint, order.data(), n, scratch);
    Permute(g.Placement, order.data(), n, scratch);
    Permute(g.NeuronTractLink, order.data(), n, scratch);
}

void SortNeurons(SSimulationBlock* block) {
    coarseCells = kSortCoarseCells;
    LogMessage(LogNormal, 0, "Calculating optimal neuronal clustering (placement)...");
    STriangleClusters clusters = {};
    BuildTriangleClusters(&clusters, kTargetClusterSize, theBrainModel);
    LogMessage(LogNormal, 0, "Sorting neurons in order to maximize clustering...");
    SortNeuronsByClusters(block, clusters.ClusterOfTriangle);
    FreeTriangleClusters(&clusters);
}

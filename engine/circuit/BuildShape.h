#pragma once
// What the phases of the network build read of the block about the network they build: its
// size, its nodes and their index ranges, the placement of the workers, where its memory comes
// from, the volume it fills, its time step and the reach of its tract ends. None of it changes while a build runs, so a phase's entry reads
// it once (ReadBuildShape) and the work below it takes the record; what a phase makes goes back
// to the block at the phase's end. Records are still found by index through NeuronIndex.h.
#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

#include <algorithm>
#include <atomic>

struct SBuildShape {
    u32 neurons;                          ///< neurons of the network, the sensory pool included
    u32 sensoryNeurons;                   ///< the sensory (LGN) pool at the network's end
    u32 nodes;                            ///< NUMA nodes in use, at least 1
    const SNeuronIndexRange* nodeRanges;  ///< per node its index range (read with two nodes or more)
    const SThreadLayout* threadLayout;    ///< placement of the workers
    SMemoryManager* memoryManager;        ///< per-node synapse pools and reservations
    SCachedMallocState* cachedMalloc;     ///< the cached allocator of the nodes
    bool retinalInput;                    ///< the visual pathway with its retina is simulated
    u32 volumeLayers;                     ///< the volume's integer edge along z
    f32 volumeEdge[3];                    ///< edge lengths of the volume
    f32 midline;                          ///< the x of the volume's centre, between the hemispheres
    f32 stepLength;                       ///< the time step in ms
    f32 tractEndRadius;                   ///< radius around a tract end (TractEndRadius)
    f32 greyMatterReach;                  ///< farthest grey matter from a tract end (GmTractMaxDist)
    u64* claimedMemory;                   ///< the block's count of bytes obtained for the network

    /// The neurons of node `node`: the whole network with one node.
    SNeuronIndexRange NodeRange(u32 node) const {
        return nodes < 2 ? SNeuronIndexRange{0, neurons} : nodeRanges[node];
    }
};

// The claimed-bytes count is the one thing every phase adds to, whatever else it may write: it is
// a counter of atomic additions, so a phase that reads the block as const still adds to it.
inline SBuildShape ReadBuildShape(const SSimulationBlock* block) {
    return SBuildShape{block->NumNeurons, block->retinaPopulationTotal[0], block->nodeCount ? block->nodeCount : 1,
                       block->nodeRanges, block->threadLayout, block->memoryManager, block->cachedMalloc,
                       block->RetinalInput != 0, block->volumeSize[2],
                       {block->volumeEdge[0], block->volumeEdge[1], block->volumeEdge[2]}, block->volumeCentre[0], block->stepLength,
                       block->TractEndRadius, block->GmTractMaxDist, const_cast<u64*>(&block->claimedMemory)};
}

/// Adds `bytes` to the shape's count of claimed bytes.
inline void AddClaimedBytes(const SBuildShape& shape, u64 bytes) {
    std::atomic_ref<u64>(*shape.claimedMemory).fetch_add(bytes, std::memory_order_relaxed);
}

/// Widens the block's neuron bounds to take in the box [low, high]: the somata, then the first
/// axon-target points of the soma phase's workers, one box after the other.
inline void WidenNeuronBounds(SSimulationBlock* block, const f32 low[3], const f32 high[3]) {
    for (u32 a = 0; a < 3; ++a) {
        block->boundsMin[a] = std::min(block->boundsMin[a], low[a]);
        block->boundsMax[a] = std::max(block->boundsMax[a], high[a]);
    }
}

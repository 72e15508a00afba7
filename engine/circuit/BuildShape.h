#pragma once
// What the phases of the network build read of the block about the network they build: its
// size, its nodes and their index ranges, the placement of the workers, where its memory comes
// from and the volume it fills. None of it changes while a build runs, so a phase's entry reads
// it once (ReadBuildShape) and the work below it takes the record; what a phase makes goes back
// to the block at the phase's end. Records are still found by index through NeuronIndex.h.
#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

#include <algorithm>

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

    /// The neurons of node `node`: the whole network with one node.
    SNeuronIndexRange NodeRange(u32 node) const {
        return nodes < 2 ? SNeuronIndexRange{0, neurons} : nodeRanges[node];
    }
};

inline SBuildShape ReadBuildShape(const SSimulationBlock* block) {
    return SBuildShape{block->NumNeurons, block->retinaPopulationTotal[0], block->nodeCount ? block->nodeCount : 1,
                       block->nodeRanges, block->threadLayout, block->memoryManager, block->cachedMalloc,
                       block->RetinalInput != 0, block->volumeSize[2],
                       {block->volumeEdge[0], block->volumeEdge[1], block->volumeEdge[2]}};
}

/// Widens the block's neuron bounds to take in the box [low, high]: the somata, then the first
/// axon-target points of the soma phase's workers, one box after the other.
inline void WidenNeuronBounds(SSimulationBlock* block, const f32 low[3], const f32 high[3]) {
    for (u32 a = 0; a < 3; ++a) {
        block->boundsMin[a] = std::min(block->boundsMin[a], low[a]);
        block->boundsMax[a] = std::max(block->boundsMax[a], high[a]);
    }
}

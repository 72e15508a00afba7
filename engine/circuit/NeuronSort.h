#pragma once
// The neuron sort of the network build: after placement every neuron (the sensory pool
// included) moves so that neurons close in space, of one cortical region, of one triangle
// cluster and of one triangle get neighbouring indices, and with them neighbouring records in
// the node pools. Each neuron's record moves together with its entries of the per-neuron arrays.
#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

/// The coarse cells of the sort key: the cell factor 1/D and the y and z strides D and D^2.
struct SCoarseCells {
    f32 factor;
    u32 strideY;
    u32 strideZ;
};
/// D = 32, the cells until the first sort.
inline constexpr SCoarseCells kStartCoarseCells{1.0f / 32.0f, 32, 32 * 32};
/// D = 8, the cells the sort sets.
inline constexpr SCoarseCells kSortCoarseCells{0.125f, 8, 64};
/// The cells the sort key uses now.
extern SCoarseCells coarseCells;

/// The 64-bit sort key of a soma at `position` on `triangle` of hemisphere `side` (0 left, 1
/// right): the side on bit 63, the coarse cell shifted to bit 54, the low byte of the triangle's
/// region on bits 46..53, the low 22 bits of its cluster on bits 24..45 and the low 24 bits of the
/// triangle below. `cluster` is the triangle's cluster number.
u64 NeuronSortKey(const f32 position[3], u8 side, u16 region, u32 cluster, u32 triangle);

/// Order of two neurons: the keys (unsigned), then the layer group, then the type index; -1, 0, 1.
int CompareNeuronPlacement(u64 keyA, u64 keyB, u8 groupA, u8 groupB, u8 typeA, u8 typeB);

/// Clusters the triangles and sorts all neurons of the block with their side arrays.
void SortNeurons(SSimulationBlock* block);

/// The sort alone, with the cluster numbers given (one per global triangle): the part of
/// SortNeurons after the clustering.
void SortNeuronsByClusters(SSimulationBlock* block, const u32* clusterOfTriangle);

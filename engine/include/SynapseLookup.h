#pragma once
// Synapse index to record, through the memory manager's per-node synapse pools. Kept apart from
// NeuronIndex.h because it needs the memory manager, which only the engine has.
#include "NeuronIndex.h"
#include "runtime/memoryManager.h"

/// Synapse `index` of `node`'s synapse pool: the pool's base plus index x its element size, both
/// read from the memory manager's entry for the node. Never keep the address: the pool moves
/// when it grows.
inline SSynapse* SynapseFromIndex(const SSimulationBlock* block, u8 node, u64 index) {
    const SMemoryNodeEntry& entry = block->memoryManager->nodes[node];
    return SynapseFromPool(entry.synapsePool->base, entry.synapseSize, index);
}

#pragma once
// Neuron index to record: the per-node index ranges and neuron pools of the simulation block.
// Nodes hold consecutive index ranges in node order; these small inline lookups are what every
// user of a neuron by index repeats. Callers never keep a record address across a rebuild.
#include "neuronData.h"

/// Header name and line that the index bounds message carries.
inline constexpr const char* kNumaHeaderName = "numa";
inline constexpr u32 kNumaHeaderLine = 133;

/// The text of the index bounds message (its level is the caller's).
inline constexpr const char* kNeuronIndexOutOfBoundsFormat =
    "Requested neuron idx %u is out of bounds (valid range: %u - %u), file: %s, line: %u";

/// First index of node 0 and end index of the last node: the valid range the message names.
inline SNeuronIndexRange NetworkIndexRange(const SNeuronPools& pools) {
    if (pools.nodeCount == 0) return SNeuronIndexRange{0, pools.neuronCount};
    return SNeuronIndexRange{pools.nodeRanges[0].firstNeuron, pools.nodeRanges[pools.nodeCount - 1].endNeuron};
}
inline SNeuronIndexRange NetworkIndexRange(const SSimulationBlock* block) { return NetworkIndexRange(NeuronPoolsOf(block)); }

/// Logs the index bounds message at `level` (fatal for the lookups below).
inline void ReportNeuronIndexOutOfBounds(const SNeuronPools& pools, u32 index, u8 level) {
    const SNeuronIndexRange r = NetworkIndexRange(pools);
    LogMessage(level, 0, kNeuronIndexOutOfBoundsFormat, index, r.firstNeuron, r.endNeuron, kNumaHeaderName,
               kNumaHeaderLine);
}
inline void ReportNeuronIndexOutOfBounds(const SSimulationBlock* block, u32 index, u8 level) {
    ReportNeuronIndexOutOfBounds(NeuronPoolsOf(block), index, level);
}

/// The first node (scanning from node 0) whose range holds `index`; false when none does.
inline bool FindNeuronNode(const SNeuronPools& pools, u32 index, u32* node) {
    for (u32 n = 0; n < pools.nodeCount; ++n) {
        if (index >= pools.nodeRanges[n].firstNeuron && index < pools.nodeRanges[n].endNeuron) {
            *node = n;
            return true;
        }
    }
    return false;
}
inline bool FindNeuronNode(const SSimulationBlock* block, u32 index, u32* node) {
    return FindNeuronNode(NeuronPoolsOf(block), index, node);
}

/// Whether `index` names a neuron of the network: inside a node's range, or below the neuron
/// count before any node range exists. Checks with one node as with several (for indices that
/// come from outside the engine).
inline bool NeuronIndexValid(const SNeuronPools& pools, u32 index) {
    if (pools.nodeCount == 0) return index < pools.neuronCount;
    u32 node;
    return FindNeuronNode(pools, index, &node);
}
inline bool NeuronIndexValid(const SSimulationBlock* block, u32 index) { return NeuronIndexValid(NeuronPoolsOf(block), index); }

/// The record of neuron `index`. With fewer than two nodes, record `index` of the single pool
/// (no range check); otherwise the node whose range holds it. An index outside every range is
/// fatal (null when a test seam keeps the process).
inline SNeuronRecord* NeuronRecordFromIndex(const SNeuronPools& pools, u32 index) {
    if (pools.nodeCount < 2) return pools.singleNeuronPool + index;
    u32 node;
    if (FindNeuronNode(pools, index, &node)) {
        return pools.nodeNeuronPools[node] + (index - pools.nodeRanges[node].firstNeuron);
    }
    ReportNeuronIndexOutOfBounds(pools, index, LogFatal);
    return nullptr;
}
inline SNeuronRecord* NeuronRecordFromIndex(const SSimulationBlock* block, u32 index) {
    return NeuronRecordFromIndex(NeuronPoolsOf(block), index);
}

/// A NUMA node's neurons: its first index, how many, and its record pool. The hot loops of a
/// compute thread find their own node's records here by position instead of scanning the nodes.
struct SNodeNeurons {
    SNeuronRecord* records;  ///< the node's pool (with fewer than two nodes: the single pool)
    u32 first;               ///< first neuron index of the node
    u32 count;               ///< neurons of the node

    /// The record of `index` when this node holds it, else null.
    SNeuronRecord* Find(u32 index) const {
        const u32 local = index - first;
        return local < count ? records + local : nullptr;
    }
};

/// The neurons of `node` (with fewer than two nodes, every neuron of the single pool).
inline SNodeNeurons NodeNeuronsOf(const SNeuronPools& pools, u32 node) {
    if (pools.nodeCount < 2) {
        return pools.singleNeuronPool ? SNodeNeurons{pools.singleNeuronPool, 0, pools.neuronCount}
                                      : SNodeNeurons{nullptr, 0, 0};
    }
    const SNeuronIndexRange& r = pools.nodeRanges[node];
    return SNodeNeurons{pools.nodeNeuronPools[node], r.firstNeuron, r.endNeuron - r.firstNeuron};
}
inline SNodeNeurons NodeNeuronsOf(const SSimulationBlock* block, u32 node) { return NodeNeuronsOf(NeuronPoolsOf(block), node); }

/// The record of `index`: by position when `local` holds it (the hot loops' case), else by the
/// scan of NeuronRecordFromIndex.
inline SNeuronRecord* NeuronRecordNear(const SNodeNeurons& local, const SSimulationBlock* block, u32 index) {
    if (SNeuronRecord* r = local.Find(index)) [[likely]]
        return r;
    return NeuronRecordFromIndex(block, index);
}

/// The NUMA node of neuron `index`, found by the same scan (0 with fewer than two nodes).
inline u8 NodeOfNeuron(const SNeuronPools& pools, u32 index) {
    if (pools.nodeCount < 2) return 0;
    u32 node;
    if (FindNeuronNode(pools, index, &node)) return u8(node);
    ReportNeuronIndexOutOfBounds(pools, index, LogFatal);
    return 0;
}
inline u8 NodeOfNeuron(const SSimulationBlock* block, u32 index) { return NodeOfNeuron(NeuronPoolsOf(block), index); }

/// Synapse `index` of a node's synapse pool, given the pool's base and element size (both from
/// the memory manager's entry for the node).
inline SSynapse* SynapseFromPool(void* poolBase, u64 elementSize, u64 index) {
    return reinterpret_cast<SSynapse*>(static_cast<u8*>(poolBase) + index * elementSize);
}

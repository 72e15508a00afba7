/*
 * Resets the synapse counters of one compartment and totals the connected synapses of the whole
 * network, both by walking the neuron pools node by node, with a node count of 0 taken as one
 * node.
 */
#include "compute/SynapseCounting.h"

#include "NeuronIndex.h"
#include "SynapseLookup.h"

#include <algorithm>

// Clears the counters of `c` only after `record` is found inside some node's pool; `firstSynapse`
// and the synapses themselves stay as they are. That `c` belongs to `record` is not checked.
void ResetCompartmentSynapseCounts(const SSimulationBlock* block, const SNeuronRecord* record, SCompartment* c) {
    // The record must be one of the pools': its position gives its node.
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    bool inPools = false;
    for (u32 d = 0; d < nodes && !inPools; ++d) {
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        inPools = local.records && record >= local.records && record < local.records + local.count;
    }
    // An out-of-range record leaves the compartment untouched.
    if (!inPools) {
        const SNeuronIndexRange r = NetworkIndexRange(block);
        LogMessage(LogFatal, 0, "Neuron pointer %p is out of bounds (valid range: %p - %p), file: %s, line: %u",
                   static_cast<const void*>(record), static_cast<const void*>(NeuronRecordFromIndex(block, r.firstNeuron)),
                   static_cast<const void*>(NeuronRecordFromIndex(block, r.endNeuron ? r.endNeuron - 1 : 0)),
                   kNumaHeaderName, kNumaHeaderLine);
        return;
    }
    c->lastSpikeStep = 0;
    c->synapseCount = 0;
    c->excitatorySynapseCount = 0;
}

// Overwrites both totals rather than adding to them, so neither pointer may be null.
void CountSynapses(const SSimulationBlock* block, u64* excitatory, u64* inhibitory) {
    u64 e = 0, i = 0;
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    for (u32 d = 0; d < nodes; ++d) {
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        for (u32 k = 0; k < local.count; ++k) {
            const SNeuronRecord& r = local.records[k];
            if (!r.compartments) continue;
            for (u32 c = 0; c < r.compartmentCount; ++c) {
                const SCompartment& comp = r.compartments[c];
                const u32 n = comp.synapseCount;
                if (n == 0) continue;
                // Every synapse with a presynaptic partner (a network neuron or a retina cell)
                // counts; the unconnected ones, which the wiring adds last and never counts as
                // excitatory, do not.
                const SSynapse* s = SynapseFromIndex(block, u8(d), comp.firstSynapse);
                u32 unconnected = 0;
                for (u32 k = 0; k < n; ++k) unconnected += SourceKind(s[k]) == SourceUnconnected;
                // The cap keeps the unsigned subtraction below from wrapping. With 10 synapses, 3
                // of them unconnected, an excitatory count of 5 gives 5 and 2; a count of 8 is cut
                // to 7 and leaves 0 inhibitory.
                const u32 ex = std::min<u32>(n - unconnected, comp.excitatorySynapseCount);
                e += ex;
                i += n - unconnected - ex;
            }
        }
    }
    *excitatory = e;
    *inhibitory = i;
}

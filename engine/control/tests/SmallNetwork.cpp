#include "SmallNetwork.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuronIndex.h"
#include "compute/FiringsBuffer.h"
#include "compute/SynapticDelivery.h"
#include "control/NetworkBuild.h"
#include "control/simulationControl.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"
#include "runtime/cachedMalloc.h"
#include "runtime/memoryManager.h"
#include "varnel/VarnelEvent.h"

#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr u32 kLongestDelay = 5;

// A small deterministic generator: the network is the same for every build of one size.
struct SSteps {
    u64 state;
    u32 Next() {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return u32(state >> 33);
    }
};

}  // namespace

void BuildSmallNetwork(SSimulationBlock* block) {
    const u32 N = block->NumNeurons;
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    MakeBuildEventAndAllocators(block);
    DeriveStartValues(block);
    AllocateNeuronRecords(block);
    block->neuronRates = static_cast<f32*>(AlignedZeroed(sizeof(f32) * (N ? N : 1)));
    for (u32 n = 0; n < N; ++n) block->neuronRates[n] = -1.0f;

    const CNeuroProject* project = block->project;
    const u32 types = project && project->neuronTypeCount ? project->neuronTypeCount : 1;
    const u8 synapseType = project && project->synapseTypes.size() > 1 ? 1 : 0;

    // Sources of every neuron's synapses, excitatory ones first, and per source its terminals.
    SSteps steps{0x5EEDull + N};
    std::vector<u32> sources(u64(N) * kSmallNetworkSynapses);
    std::vector<u16> delays(sources.size());
    std::vector<u16> excitatory(N);
    std::vector<u32> terminalCount(N, 0);
    for (u32 n = 0; n < N; ++n) {
        u32* s = &sources[u64(n) * kSmallNetworkSynapses];
        u32 e = 0, i = kSmallNetworkSynapses;
        for (u32 j = 0; j < kSmallNetworkSynapses; ++j) {
            u32 from = N > 1 ? steps.Next() % (N - 1) : 0;
            if (from >= n && N > 1) ++from;
            const bool inhibitory = (from & 1) && j % 4 == 3;
            (inhibitory ? s[--i] : s[e++]) = from;
            ++terminalCount[from];
        }
        excitatory[n] = u16(e);
        for (u32 j = 0; j < kSmallNetworkSynapses; ++j) delays[u64(n) * kSmallNetworkSynapses + j] = u16(1 + steps.Next() % kLongestDelay);
    }

    // Node memory for the compartments, the storage and the terminals, then the synapses.
    SMemoryManager* mm = block->memoryManager;
    for (u32 d = 0; d < nodes; ++d) {
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        u64 bytes = 4096;
        for (u32 i = 0; i < local.count; ++i) {
            const u32 n = local.first + i;
            bytes += sizeof(SCompartment) + 64 + SynapseStorageLayout(kSmallNetworkSynapses, excitatory[n]).bytes + 16 +
                     u64(terminalCount[n]) * sizeof(SAxonTerminal) + 16;
        }
        ReserveNodeMemory(mm, u8(d), bytes, false);
        block->nodeReservationSizes[d] = bytes;
        SetSynapseCapacity(mm, u64(local.count) * kSmallNetworkSynapses, u8(d));
    }
    for (u32 d = 0; d < nodes; ++d) {
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        for (u32 i = 0; i < local.count; ++i) {
            const u32 n = local.first + i;
            SNeuronRecord& r = local.records[i];
            memset(&r, 0, sizeof r);
            r.typeIndex = u8(n % types);
            r.flags = 0;
            r.compartments = static_cast<SCompartment*>(AllocateNodeMemoryAligned(mm, u8(d), sizeof(SCompartment), 64));
            memset(r.compartments, 0, sizeof(SCompartment));
            r.compartmentCount = 1;
            SCompartment& c = r.compartments[0];
            c.links = MakeCompartmentLinks(0, 0, kNoParentCompartment);
            c.v = -65.0f;
            c.vTrace = -65.0f;
            c.vTraceRing[0] = c.vTraceRing[1] = c.vTraceRing[2] = -65.0f;
            c.ltdScale = 1.0f;
            c.synapseCount = kSmallNetworkSynapses;
            c.excitatorySynapseCount = excitatory[n];
            c.firstSynapse = AllocateSynapses(mm, kSmallNetworkSynapses, u8(d));
            synapseStorageOps.allocate(block, &c, n);
            for (u32 j = 0; j < kSmallNetworkSynapses; ++j) {
                SSynapse* s = SynapseFromPool(mm->nodes[d].synapsePool->base, mm->nodes[d].synapseSize, c.firstSynapse + j);
                s->source = MakeSynapseSource(sources[u64(n) * kSmallNetworkSynapses + j], SourceNetworkNeuron);
                s->target = MakeSynapseTarget(n, 0);
                s->lastArrival = 0;
                const bool isExcitatory = j < c.excitatorySynapseCount;
                const u32 element = isExcitatory ? j : j - c.excitatorySynapseCount;
                SSynapseStateGroup* g = SynapseStateGroupOf(c, isExcitatory, element);
                g->type[element % 4] = synapseType;
                g->weight[element % 4] = 1.0f;
            }
            ResetSynapticResources(&c);
            r.axonTerminals = terminalCount[n]
                                  ? static_cast<SAxonTerminal*>(AllocateNodeMemoryAligned(
                                        mm, u8(d), u64(terminalCount[n]) * sizeof(SAxonTerminal), 16))
                                  : nullptr;
        }
    }

    // Every synapse becomes a terminal of its source.
    u64 terminals = 0;
    for (u32 n = 0; n < N; ++n) {
        const SNeuronRecord* target = NeuronRecordFromIndex(block, n);
        const u8 node = NodeOfNeuron(block, n);
        for (u32 j = 0; j < kSmallNetworkSynapses; ++j) {
            SNeuronRecord* from = NeuronRecordFromIndex(block, sources[u64(n) * kSmallNetworkSynapses + j]);
            from->axonTerminals[from->axonTerminalCount++] =
                SAxonTerminal{target->compartments[0].firstSynapse + j, delays[u64(n) * kSmallNetworkSynapses + j], node, 0};
            ++terminals;
        }
    }
    block->totalAxonTerminals = terminals;
    block->delayRingLength = DelayRingLengthFor(kLongestDelay);
}

#pragma once
// The record filler: a described network (NetworkDescription.h) laid out in the records of a
// block, for the layers below network construction (compute's and the GPU node's tests, the
// benchmarks) and for tests above it that want a network as given rather than as the build
// makes one. The caller makes the block around the network (its constants, node ranges, neuron
// pools with each record's compartments, memory manager, the type tables the kernels read; a
// caller that reserved its nodes' memory or synapse pools itself keeps its reservation, which
// then has to hold what the filler allocates); the filler gives the records their types and lays
// out what the description lists, as given:
//   - every neuron's type is its population's type's place in `types`;
//   - each compartment's synapses lie in one run of its node's synapse pool, the compartments in
//     neuron order, the excitatory ones first and each kind in listing order; a synapse is
//     inhibitory when the description says so, its source's type is, or it is unconnected (as
//     synapse growth places it), and excitatory otherwise, an external source's of any kind
//     included; an external source's synapses carry no source index (the source reaches them
//     through its terminals);
//   - each synapse's weight and synapse type as given, its release state as the reset leaves
//     it (ResetSynapticResources) unless the description gives one;
//   - each source's terminals (a network neuron's, an external source's) in listing order, on
//     the source neuron's node (an external source's on node 0), one for every synapse but those
//     the description gives none; the ring holds the
//     longest delay (a block that has a longer ring keeps it);
//   - the currents go into the block's injected-current table.
// Every synapse gives its weight, and its delay unless it has no terminal (the filler has no
// weight rule and no distances). A description's synapse table (a large network's) is laid out
// the same way on the description's `workers` threads, each source's terminals in one run of its
// node's memory.
#include "NetworkDescription.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "SynapseLookup.h"
#include "compute/SynapticDelivery.h"
#include "runtime/memoryManager.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <thread>
#include <string>
#include <vector>

/// Starts compartment `k` of a chain of `count` (soma first, each the child of the one before) at
/// rest: the voltage and its traces at `rest`, nothing else set.
inline void StartDescribedCompartment(SCompartment& c, u32 k, u32 count, u8 layer, f32 rest) {
    memset(&c, 0, sizeof c);
    c.links = MakeCompartmentLinks(k + 1 < count ? u8(k + 1) : 0, 0, k == 0 ? kNoParentCompartment : u8(k - 1));
    c.layer = layer;
    c.v = rest;
    c.vTraceRing[0] = c.vTraceRing[1] = c.vTraceRing[2] = rest;
    c.vTrace = rest;
    c.ltdScale = 1.0f;
}

namespace described_records {

/// Runs body(first, end) over [0, count) on `threads` threads.
template <class Body>
void InParallel(u32 count, u32 threads, const Body& body) {
    threads = std::max(1u, std::min(threads, count ? count : 1));
    std::vector<std::thread> pool;
    for (u32 t = 0; t < threads; ++t) {
        const u32 first = u32(u64(count) * t / threads), end = u32(u64(count) * (t + 1) / threads);
        pool.emplace_back([&body, first, end] { body(first, end); });
    }
    for (std::thread& t : pool) t.join();
}

}  // namespace described_records

/// What the filler made that the block points at: the caller keeps it as long as the block.
struct SDescribedRecords {
    std::vector<SExternalSource> externals;
    /// Each synapse's index in its node's pool, in the description's listing order
    /// (ListDescribedSynapses: the rules' first, then the given ones).
    std::vector<u32> poolIndex;
};

/// The description's currents in the block's injected-current table.
inline bool FillDescribedCurrents(SSimulationBlock* block, const SNetworkDescription& d, std::string* error) {
    for (const SDescribedCurrent& current : d.currents) {
        if (!block->injectedCurrents || current.neuron >= block->NumNeurons) {
            if (error) *error = "a current the block has no table for";
            return false;
        }
        block->injectedCurrents[block->injectedCurrentIndex ? block->injectedCurrentIndex[current.neuron] : current.neuron] =
            current.current;
    }
    return true;
}

/// The table's part of FillDescribedRecords (a description with a table and nothing else that
/// lists synapses; the records' types and compartments already checked): every compartment's
/// run of the pool and storage taken in neuron order, then filled in parallel, each neuron's own.
inline bool FillDescribedTable(SSimulationBlock* block, const SNetworkDescription& d, const std::vector<u8>& typeOf,
                               SDescribedRecords* out, std::string* error, bool largePages) {
    auto fail = [&](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    const SDescribedSynapseTable& t = d.table;
    const u32 N = block->NumNeurons;
    std::vector<u64> compartmentAt(size_t(N) + 1, 0), synapseAt;
    for (u32 n = 0; n < N; ++n) compartmentAt[n + 1] = compartmentAt[n] + NeuronRecordFromIndex(block, n)->compartmentCount;
    u64 synapses = 0;
    synapseAt.reserve(t.counts.size() + 1);
    for (u32 count : t.counts) synapseAt.push_back(synapses), synapses += count;
    synapseAt.push_back(synapses);
    if (t.counts.size() != compartmentAt[N] || t.sources.size() != synapses || t.weights.size() != synapses ||
        t.delays.size() != synapses || t.types.size() != synapses)
        return fail("a synapse table whose lengths are not the network's compartments and the synapses it counts");
    std::vector<u32> terminalsOf(N, 0);
    for (u32 from : t.sources) {
        if (from >= N) return fail("a synapse from neuron " + std::to_string(from) + ", which the network does not have");
        ++terminalsOf[from];
    }
    for (u32 count : t.counts)
        if (count > 65535) return fail("a compartment of more than 65,535 synapses");
    const u32 workers = d.workers ? d.workers : 1;
    std::vector<u8> excitatoryNeuron(N);
    for (u32 n = 0; n < N; ++n) excitatoryNeuron[n] = d.types[typeOf[n]].excitatory ? 1 : 0;
    auto excitatory = [&](u64 i) { return excitatoryNeuron[t.sources[i]] != 0; };

    // Each compartment's excitatory synapses, and what each node's memory has to hold.
    std::vector<u16> excitatoryOf(t.counts.size());
    described_records::InParallel(N, workers, [&](u32 first, u32 end) {
        for (u64 c = compartmentAt[first]; c < compartmentAt[end]; ++c) {
            u32 e = 0;
            for (u64 i = synapseAt[c]; i < synapseAt[c + 1]; ++i) e += excitatory(i) ? 1 : 0;
            excitatoryOf[c] = u16(e);
        }
    });
    SMemoryManager* mm = block->memoryManager;
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    std::vector<u64> nodeBytes(nodes, 0), nodeTerminals(nodes, 0), nodeSynapses(nodes, 0);
    for (u32 n = 0; n < N; ++n) {
        const u8 node = NodeOfNeuron(block, n);
        nodeTerminals[node] += terminalsOf[n];
        for (u64 c = compartmentAt[n]; c < compartmentAt[n + 1]; ++c) {
            nodeSynapses[node] += t.counts[c];
            nodeBytes[node] += SynapseStorageLayout(t.counts[c], excitatoryOf[c]).bytes + 16;
        }
    }
    for (u32 k = 0; k < nodes; ++k) {
        if (!mm->nodes[k].synapsesReserved) SetSynapseCapacity(mm, nodeSynapses[k] + 1, u8(k));
        if (!mm->reservations[k].base)
            ReserveNodeMemory(mm, u8(k), nodeBytes[k] + nodeTerminals[k] * sizeof(SAxonTerminal) + (4u << 20), largePages);
    }

    // The runs of the pool and the storage, in neuron order.
    for (u32 n = 0; n < N; ++n) {
        SNeuronRecord* r = NeuronRecordFromIndex(block, n);
        const u8 node = NodeOfNeuron(block, n);
        for (u32 k = 0; k < r->compartmentCount; ++k) {
            const u64 c = compartmentAt[n] + k;
            if (!t.counts[c]) continue;
            SCompartment& compartment = r->compartments[k];
            compartment.firstSynapse = AllocateSynapses(mm, t.counts[c], node);
            compartment.synapseCount = u16(t.counts[c]);
            compartment.excitatorySynapseCount = excitatoryOf[c];
            const u64 bytes = SynapseStorageLayout(compartment.synapseCount, compartment.excitatorySynapseCount).bytes;
            compartment.synapseState = AllocateNodeMemoryAligned(mm, node, bytes, 16);
            if (!compartment.synapseState) return fail("node memory that does not hold the synapses' storage");
        }
    }

    // The synapses, their weights and types: every neuron's are its own.
    std::vector<u32> poolIndex(synapses);
    described_records::InParallel(N, workers, [&](u32 first, u32 end) {
        for (u32 n = first; n < end; ++n) {
            SNeuronRecord* r = NeuronRecordFromIndex(block, n);
            const u8 node = NodeOfNeuron(block, n);
            for (u32 k = 0; k < r->compartmentCount; ++k) {
                const u64 c = compartmentAt[n] + k;
                if (!t.counts[c]) continue;
                SCompartment& compartment = r->compartments[k];
                memset(compartment.synapseState, 0, SynapseStorageLayout(compartment.synapseCount, compartment.excitatorySynapseCount).bytes);
                u32 e = 0, i = 0;
                for (u64 at = synapseAt[c]; at < synapseAt[c + 1]; ++at) {
                    const bool isExcitatory = excitatory(at);
                    const u32 j = isExcitatory ? e++ : compartment.excitatorySynapseCount + i++;
                    poolIndex[at] = compartment.firstSynapse + j;
                    SSynapse* s = SynapseFromIndex(block, node, compartment.firstSynapse + j);
                    s->lastArrival = 0;
                    s->source = MakeSynapseSource(t.sources[at], SourceNetworkNeuron);
                    s->target = MakeSynapseTarget(n, u8(k));
                    const u32 element = isExcitatory ? j : j - compartment.excitatorySynapseCount;
                    SSynapseStateGroup* g = SynapseStateGroupOf(compartment, isExcitatory, element);
                    g->type[element % 4] = t.types[at];
                    g->weight[element % 4] = t.weights[at];
                }
                ResetSynapticResources(&compartment);
            }
        }
    });

    // Every source's terminals in one run on its node, in listing order.
    std::vector<SAxonTerminal*> nodeTerminalBase(nodes, nullptr);
    for (u32 k = 0; k < nodes; ++k)
        if (nodeTerminals[k]) {
            nodeTerminalBase[k] =
                static_cast<SAxonTerminal*>(AllocateNodeMemoryAligned(mm, u8(k), nodeTerminals[k] * sizeof(SAxonTerminal), 16));
            if (!nodeTerminalBase[k]) return fail("node memory that does not hold the terminals");
        }
    std::vector<SAxonTerminal*> next(N, nullptr);
    for (u32 n = 0; n < N; ++n) {
        if (!terminalsOf[n]) continue;
        SNeuronRecord* r = NeuronRecordFromIndex(block, n);
        SAxonTerminal*& base = nodeTerminalBase[NodeOfNeuron(block, n)];
        r->axonTerminals = next[n] = base;
        r->axonTerminalCount = terminalsOf[n];
        base += terminalsOf[n];
    }
    u16 longest = 0;
    for (u32 n = 0; n < N; ++n) {
        const u8 node = NodeOfNeuron(block, n);
        for (u64 at = synapseAt[compartmentAt[n]]; at < synapseAt[compartmentAt[n + 1]]; ++at) {
            *next[t.sources[at]]++ = SAxonTerminal{poolIndex[at], t.delays[at], node, 0};
            longest = std::max(longest, t.delays[at]);
        }
    }
    out->externals.clear();
    block->externalSources = out->externals.data();
    block->externalSourceCount = 0;
    block->totalAxonTerminals = synapses;
    block->delayRingLength = std::max(block->delayRingLength, u16(longest + 1));
    out->poolIndex = std::move(poolIndex);
    return true;
}

/// Fills `block` from `d` as the header says. False, with the reason in `error`, for a
/// description whose neuron count is not the block's, that names an unknown type, or lists a
/// synapse without a weight, with a terminal but no delay, or onto a compartment the records do
/// not have. With `largePages` the node memory is reserved in large pages where the process has
/// them (for the benchmarks, whose figures are the kernels' and not the page walks').
inline bool FillDescribedRecords(SSimulationBlock* block, const SNetworkDescription& d, SDescribedRecords* out,
                                 std::string* error = nullptr, bool largePages = false) {
    auto fail = [&](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    const std::vector<u32> populationOf = DescribedNeuronOrder(d);
    const u32 N = u32(populationOf.size());
    if (N != block->NumNeurons)
        return fail("the description has " + std::to_string(N) + " neurons, the block " + std::to_string(block->NumNeurons));
    std::vector<u8> populationType(d.populations.size());
    for (size_t p = 0; p < d.populations.size(); ++p) {
        const auto type = std::find_if(d.types.begin(), d.types.end(),
                                       [&](const SDescribedCellType& t) { return t.name == d.populations[p].type; });
        if (type == d.types.end()) return fail("no cell type \"" + d.populations[p].type + "\"");
        populationType[p] = u8(type - d.types.begin());
    }
    for (u32 n = 0; n < N; ++n) {
        SNeuronRecord* r = NeuronRecordFromIndex(block, n);
        r->typeIndex = populationType[populationOf[n]];
        if (r->compartmentCount != d.populations[populationOf[n]].compartments)
            return fail("neuron " + std::to_string(n) + " has " + std::to_string(r->compartmentCount) +
                        " compartments in the block, its population " +
                        std::to_string(d.populations[populationOf[n]].compartments));
    }

    if (!d.table.counts.empty()) {
        if (!d.rules.empty() || !d.synapses.empty()) return fail("a synapse table beside rules or synapses given one by one");
        std::vector<u8> typeOf(N);
        for (u32 n = 0; n < N; ++n) typeOf[n] = populationType[populationOf[n]];
        if (!FillDescribedTable(block, d, typeOf, out, error, largePages)) return false;
        return FillDescribedCurrents(block, d, error);
    }

    struct SPlaced {
        u32 target;
        u8 compartment;
        SListedSynapse synapse;
        bool excitatory;
    };
    std::vector<SPlaced> placed;
    std::string why;
    const bool listed = ListDescribedSynapses(
        d, populationOf,
        [&](u32 target, u8 k, const SListedSynapse& s) {
            const u8 kind = u8(s.source >> 24);
            bool excitatory = !s.inhibitory;
            if (kind == SourceNetworkNeuron) excitatory &= d.types[populationType[populationOf[s.source & 0xFFFFFF]]].excitatory;
            else excitatory &= kind != SourceUnconnected;
            placed.push_back(SPlaced{target, k, s, excitatory});
        },
        &why);
    if (!listed) return fail(why);
    for (const SPlaced& p : placed)
        if (!p.synapse.weight || (p.synapse.terminal && !p.synapse.delay)) return fail("a synapse without its weight or its delay");

    // Each compartment's synapses, the excitatory ones first, each kind in listing order.
    std::map<std::pair<u32, u8>, std::vector<u32>> byCompartment;
    for (u32 i = 0; i < placed.size(); ++i) byCompartment[{placed[i].target, placed[i].compartment}].push_back(i);
    // A synapse's storage and terminal take well under 64 bytes; a compartment's storage rounds
    // up to whole groups.
    SMemoryManager* mm = block->memoryManager;
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    for (u32 k = 0; k < nodes; ++k) {
        if (!mm->nodes[k].synapsesReserved) SetSynapseCapacity(mm, placed.size() + 1, u8(k));
        if (!mm->reservations[k].base)
            ReserveNodeMemory(mm, u8(k), 64 * (placed.size() + 64) + 1024 * byCompartment.size() + (4u << 20), largePages);
    }
    for (auto& entry : byCompartment)
        std::stable_sort(entry.second.begin(), entry.second.end(),
                         [&](u32 a, u32 b) { return placed[a].excitatory && !placed[b].excitatory; });
    std::vector<u32> poolIndex(placed.size());
    u16 longest = 0;
    for (auto& [at, list] : byCompartment) {
        const u32 target = at.first;
        SCompartment& c = NeuronRecordFromIndex(block, target)->compartments[at.second];
        const u8 node = NodeOfNeuron(block, target);
        const u32 first = AllocateSynapses(mm, list.size(), node);
        c.firstSynapse = first;
        c.synapseCount = u16(list.size());
        c.excitatorySynapseCount = u16(std::count_if(list.begin(), list.end(), [&](u32 i) { return placed[i].excitatory; }));
        const u64 bytes = SynapseStorageLayout(c.synapseCount, c.excitatorySynapseCount).bytes;
        c.synapseState = AllocateNodeMemoryAligned(mm, node, bytes, 16);
        memset(c.synapseState, 0, bytes);
        for (u32 j = 0; j < list.size(); ++j) {
            const SPlaced& p = placed[list[j]];
            const u8 kind = u8(p.synapse.source >> 24);
            poolIndex[list[j]] = first + j;
            SSynapse* s = SynapseFromIndex(block, node, first + j);
            s->lastArrival = 0;
            s->source = kind == SourceNetworkNeuron ? p.synapse.source : MakeSynapseSource(0xFFFFFF, kind);
            s->target = MakeSynapseTarget(target, at.second);
            const bool excitatory = j < c.excitatorySynapseCount;
            const u32 element = excitatory ? j : j - c.excitatorySynapseCount;
            SSynapseStateGroup* g = SynapseStateGroupOf(c, excitatory, element);
            g->type[element % 4] = p.synapse.type;
            g->weight[element % 4] = *p.synapse.weight;
        }
        ResetSynapticResources(&c);
        for (u32 j = 0; j < list.size(); ++j) {
            const SListedSynapse& s = placed[list[j]].synapse;
            if (!s.releaseX && !s.releaseU) continue;
            const bool excitatory = j < c.excitatorySynapseCount;
            const u32 element = excitatory ? j : j - c.excitatorySynapseCount;
            SSynapseReleaseGroup* g = SynapseReleaseGroupOf(c, excitatory, element);
            if (s.releaseX) g->x[element % 4] = *s.releaseX;
            if (s.releaseU) g->u[element % 4] = *s.releaseU;
        }
    }

    std::map<u32, std::vector<u32>> bySource, byExternal;
    u32 externalCount = 0;
    u64 terminals = 0;
    for (u32 i = 0; i < placed.size(); ++i) {
        if (!placed[i].synapse.terminal) continue;
        longest = std::max(longest, *placed[i].synapse.delay);
        const u32 word = placed[i].synapse.source;
        const u8 kind = u8(word >> 24);
        if (kind == SourceNetworkNeuron) bySource[word & 0xFFFFFF].push_back(i), ++terminals;
        else if (kind != SourceUnconnected) {
            byExternal[word & 0xFFFFFF].push_back(i), ++terminals;
            externalCount = std::max(externalCount, (word & 0xFFFFFF) + 1);
        }
    }
    auto terminalsOf = [&](const std::vector<u32>& list, u8 node) {
        auto* t = static_cast<SAxonTerminal*>(AllocateNodeMemoryAligned(mm, node, list.size() * sizeof(SAxonTerminal), 16));
        for (u32 j = 0; j < list.size(); ++j)
            t[j] = SAxonTerminal{poolIndex[list[j]], *placed[list[j]].synapse.delay, NodeOfNeuron(block, placed[list[j]].target), 0};
        return t;
    };
    for (auto& [from, list] : bySource) {
        SNeuronRecord* r = NeuronRecordFromIndex(block, from);
        r->axonTerminals = terminalsOf(list, NodeOfNeuron(block, from));
        r->axonTerminalCount = u32(list.size());
    }
    out->externals.assign(externalCount, SExternalSource{});
    for (auto& [from, list] : byExternal) out->externals[from] = SExternalSource{terminalsOf(list, 0), u32(list.size()), 0};
    block->externalSources = out->externals.data();
    block->externalSourceCount = externalCount;
    block->totalAxonTerminals = terminals;
    block->delayRingLength = std::max(block->delayRingLength, u16(longest + 1));
    out->poolIndex = poolIndex;

    return FillDescribedCurrents(block, d, error);
}

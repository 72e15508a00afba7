#pragma once
// A small network of neuron records for the data-map tests: its values follow from the neuron
// index (and a generation number that a refresh raises), and its synapses and terminals are a
// described network (NetworkDescription.h) that the record filler lays out
// (testsupport/compute/DescribedRecords.h), the same for the same node ranges, so a reader in
// another process can check what it sees without sharing memory with the writer: it makes the
// same network itself.
#include "NetworkDescription.h"
#include "NeuronIndex.h"
#include "testsupport/compute/DescribedRecords.h"
#include "runtime/memoryManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct STestNetworkValues {
    static u32 SpikeCount(u32 neuron, u32 generation) { return 10 + neuron + 1000 * generation; }
    static u8 CompartmentCount(u32 neuron) { return u8(neuron % 3); }       // 0, 1 or 2 compartments
    static u32 TerminalCount(u32 neuron) { return neuron % 4 == 1 ? 0 : 3 + neuron % 4; }
    static f32 Voltage(u32 neuron, u32 compartment, u32 generation) {
        return -60.0f - f32(neuron) - 0.5f * f32(compartment) + 7.0f * f32(generation);
    }
    static f32 Position(u32 neuron, u32 compartment) { return f32(neuron) * 10.0f + f32(compartment); }
    static u16 TerminalDelay(u32 terminal) { return u16(terminal + 1); }
};

/// A block with `neuronCount` neurons spread over nodes whose range ends are given (one node:
/// a single pool), each neuron with its compartments and terminals: terminal t of neuron i
/// reaches the soma of the ((i + t) mod m)-th of the m neurons that have compartments.
class CTestNetwork {
public:
    explicit CTestNetwork(const std::vector<u32>& nodeEnds) {
        block_ = new SSimulationBlock();
        memset(block_, 0, sizeof *block_);
        const u32 n = nodeEnds.back();
        block_->NumNeurons = n;
        block_->nodeCount = u32(nodeEnds.size());
        records_.resize(n);
        compartments_.resize(n);
        bounds_.resize(nodeEnds.size());
        u32 first = 0;
        for (size_t k = 0; k < nodeEnds.size(); ++k) {
            block_->nodeRanges[k] = SNeuronIndexRange{first, nodeEnds[k]};
            block_->nodeNeuronPools[k] = records_.data() + first;
            bounds_[k] = SNodePoolBounds{records_.data() + first, records_.data() + nodeEnds[k]};
            first = nodeEnds[k];
        }
        block_->singleNeuronPool = records_.data();
        block_->nodePoolBounds = bounds_.data();
        block_->memoryManager = CreateMemoryManager(&block_->claimedMemory, u32(nodeEnds.size()));
        for (u32 i = 0; i < n; ++i) Fill(i);

        // Every neuron a type of its own (its index), each excitatory.
        SNetworkDescription d;
        std::vector<u32> targets;
        for (u32 i = 0; i < n; ++i) {
            d.types.push_back(InlineCellType("type " + std::to_string(i), 0, true));
            d.populations.push_back({d.types.back().name, 1, STestNetworkValues::CompartmentCount(i)});
            if (STestNetworkValues::CompartmentCount(i)) targets.push_back(i);
        }
        for (u32 i = 0; i < n && !targets.empty(); ++i)
            for (u32 t = 0; t < STestNetworkValues::TerminalCount(i); ++t)
                d.synapses.push_back(SDescribedSynapse{targets[(i + t) % targets.size()], 0,
                                                       MakeSynapseSource(i, SourceNetworkNeuron), 1.0f,
                                                       STestNetworkValues::TerminalDelay(t)});
        std::string error;
        if (!FillDescribedRecords(block_, d, &filled_, &error)) {
            fprintf(stderr, "data-map test network: %s\n", error.c_str());
            abort();
        }
    }
    ~CTestNetwork() {
        DestroyMemoryManager(block_->memoryManager);
        delete block_;
    }
    CTestNetwork(const CTestNetwork&) = delete;
    CTestNetwork& operator=(const CTestNetwork&) = delete;

    SSimulationBlock* Block() const { return block_; }
    SNeuronRecord& Neuron(u32 i) { return records_[i]; }
    const SNeuronRecord& Neuron(u32 i) const { return records_[i]; }

    /// Moves the live state of every neuron to the values of `generation`.
    void Advance(u32 generation) {
        for (u32 i = 0; i < records_.size(); ++i) {
            records_[i].spikeCount = STestNetworkValues::SpikeCount(i, generation);
            for (u32 c = 0; c < compartments_[i].size(); ++c) {
                compartments_[i][c].v = STestNetworkValues::Voltage(i, c, generation);
                compartments_[i][c].gAmpa = f32(generation);
                compartments_[i][c].vTraceSum = f32(generation) + 0.25f;
                compartments_[i][c].lastSpikeStep = 5000 + generation;  // not a refreshed field
            }
        }
    }

private:
    void Fill(u32 i) {
        SNeuronRecord& r = records_[i];
        memset(&r, 0, sizeof r);
        r.compartmentCount = STestNetworkValues::CompartmentCount(i);
        r.spikeCount = STestNetworkValues::SpikeCount(i, 0);
        r.Gup = 0.5f;
        compartments_[i].assign(r.compartmentCount, SCompartment{});
        for (u32 c = 0; c < r.compartmentCount; ++c) {
            SCompartment& k = compartments_[i][c];
            k.position[0] = STestNetworkValues::Position(i, c);
            k.v = STestNetworkValues::Voltage(i, c, 0);
            k.links = MakeCompartmentLinks(0, 0, c == 0 ? kNoParentCompartment : u8(c - 1));
            k.synapseState = &k;  // an engine address that must not reach the map (the filler's where it has synapses)
            k.lastSpikeStep = 5000;
        }
        r.compartments = compartments_[i].data();
    }

    SSimulationBlock* block_;
    std::vector<SNeuronRecord> records_;
    std::vector<std::vector<SCompartment>> compartments_;
    std::vector<SNodePoolBounds> bounds_;
    SDescribedRecords filled_;
};

#include "varnel/NeuronDataMap.h"

#include <string>

/// Reads a map as a reader does (offsets in the pointer fields, every access bounds-checked)
/// and compares it with the values of `generation` and the terminals of `network`, a network
/// made with the same node ranges as the one mapped. Empty on success, else what differs.
inline std::string CheckMappedNeurons(const SNeuronMapHeader* h, u32 generation, const CTestNetwork& network) {
    auto fail = [](u32 i, const char* what) { return "neuron " + std::to_string(i) + ": " + what; };
    u64 compartments = 0, terminals = 0;
    for (u32 k = 0; k < h->neuronCount; ++k) {
        const u32 i = h->neuronIndices[k];
        auto* n = static_cast<const SNeuronRecord*>(NeuronMapAt(h, u64(k) * sizeof(SNeuronRecord), sizeof(SNeuronRecord)));
        if (!n) return fail(i, "record outside the map");
        if (n->spikeCount != STestNetworkValues::SpikeCount(i, generation)) return fail(i, "spike count");
        if (n->compartmentCount != STestNetworkValues::CompartmentCount(i)) return fail(i, "compartment count");
        if (n->axonTerminalCount != STestNetworkValues::TerminalCount(i)) return fail(i, "terminal count");
        if (n->typeIndex != u8(i) || n->Gup != 0.5f) return fail(i, "record fields");
        u64 compartmentOffset, terminalOffset;
        memcpy(&compartmentOffset, &n->compartments, 8);
        memcpy(&terminalOffset, &n->axonTerminals, 8);
        auto* c = static_cast<const SCompartment*>(
            NeuronMapAt(h, compartmentOffset, u64(n->compartmentCount) * sizeof(SCompartment)));
        auto* t = static_cast<const SAxonTerminal*>(
            NeuronMapAt(h, terminalOffset, u64(n->axonTerminalCount) * sizeof(SAxonTerminal)));
        if (!c || !t) return fail(i, "compartment or terminal offset outside the map");
        for (u32 j = 0; j < n->compartmentCount; ++j) {
            if (c[j].v != STestNetworkValues::Voltage(i, j, generation)) return fail(i, "compartment v");
            if (c[j].position[0] != STestNetworkValues::Position(i, j)) return fail(i, "compartment position");
            if (c[j].synapseState != nullptr) return fail(i, "an engine address in the map");
            if (c[j].lastSpikeStep != 5000) return fail(i, "lastSpikeStep is not a refreshed field");
            if (generation && c[j].vTraceSum != f32(generation) + 0.25f) return fail(i, "vTraceSum not refreshed");
        }
        for (u32 j = 0; j < n->axonTerminalCount; ++j) {
            const SAxonTerminal& expected = network.Neuron(i).axonTerminals[j];
            if (t[j].synapse != expected.synapse || t[j].node != expected.node ||
                t[j].delay != STestNetworkValues::TerminalDelay(j)) {
                return fail(i, "terminal");
            }
        }
        compartments += n->compartmentCount;
        terminals += n->axonTerminalCount;
    }
    if (compartments != h->compartmentTotal || terminals != h->terminalTotal) return "totals differ";
    if (h->size != 96 * (u64(h->neuronCount) + compartments) + 8 * terminals) return "size differs";
    return std::string();
}

#pragma once
// A small network in a simulation block, for the request handler: neuron i has (i % 5) + 1
// compartments (or as many as asked, the same for all) and type i % 6, each compartment's v
// tells its neuron and position, every compartment an injected-current entry, and the delay
// histogram has four entries (or as many as asked, entry k holding k). Its synapses are a
// described network (NetworkDescription.h) that the record filler lays out
// (testsupport/compute/DescribedRecords.h) in a block of the network's own, which holds the
// synapse pool, the synapse storage and the terminals: every neuron reaches each of its own
// compartments through one synapse, whose delay is the compartment's place plus one, so that it
// has one axon terminal per compartment. Attach hands the records to the block under test.
#include "NetworkDescription.h"
#include "SimulationBlock.h"
#include "control/EngineContext.h"
#include "neuronData.h"
#include "testsupport/compute/DescribedRecords.h"
#include "runtime/memoryManager.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct SBlockOwner {
    std::unique_ptr<SSimulationBlock> block = std::make_unique<SSimulationBlock>();
    SBlockOwner() {
        InitializeStateLock(block.get());
        SetBlockDefaults(block.get(), true);
    }
    ~SBlockOwner() {
        EndEngineContext(block.get());
        DeleteStateLock(block.get());
    }
    SSimulationBlock* get() const { return block.get(); }
};

class CHandlerNetwork {
public:
    explicit CHandlerNetwork(u32 neuronCount, u32 compartmentsEach = 0, u32 histogramEntries = 0)
        : records(neuronCount), compartments(neuronCount) {
        // The types and compartment counts repeat every 6 or every 30 neurons: as many
        // populations, taking turns.
        SNetworkDescription d;
        for (u32 t = 0; t < 6; ++t) d.types.push_back(InlineCellType("type " + std::to_string(t), 0, true));
        const u32 period = compartmentsEach ? 6 : 30;
        d.interleaved = true;
        for (u32 p = 0; p < period && p < neuronCount; ++p)
            d.populations.push_back({d.types[p % 6].name, (neuronCount - p + period - 1) / period,
                                     u8(compartmentsEach ? compartmentsEach : p % 5 + 1)});
        currentIndex.resize(neuronCount);
        u32 entry = 0;
        for (u32 i = 0; i < neuronCount; ++i) {
            const u32 n = compartmentsEach ? compartmentsEach : i % 5 + 1;
            compartments[i].resize(n);
            for (u32 c = 0; c < n; ++c) {
                compartments[i][c].v = f32(i) * 1000.0f + f32(c);
                compartments[i][c].links = MakeCompartmentLinks(0, 0, c == 0 ? kNoParentCompartment : u8(c - 1));
                d.synapses.push_back(
                    SDescribedSynapse{i, u8(c), MakeSynapseSource(i, SourceNetworkNeuron), 1.0f, u16(c + 1)});
            }
            SNeuronRecord& r = records[i];
            r.compartments = compartments[i].data();
            r.compartmentCount = u8(n);
            r.flags = NeuronAxonsBuilt;
            currentIndex[i] = entry;
            entry += n;
        }
        memset(layout.get(), 0, sizeof(SSimulationBlock));
        layout->NumNeurons = neuronCount;
        layout->singleNeuronPool = records.data();
        layout->memoryManager = CreateMemoryManager(&layout->claimedMemory, 1);
        std::string error;
        if (!FillDescribedRecords(layout.get(), d, &filled, &error)) {
            fprintf(stderr, "handler network: %s\n", error.c_str());
            abort();
        }
        currents.assign(entry, 0.0f);
        histogram = {5, 7, 11, 13};
        if (histogramEntries) {
            histogram.resize(histogramEntries);
            for (u32 k = 0; k < histogramEntries; ++k) histogram[k] = k;
        }
    }
    ~CHandlerNetwork() { DestroyMemoryManager(layout->memoryManager); }
    CHandlerNetwork(const CHandlerNetwork&) = delete;
    CHandlerNetwork& operator=(const CHandlerNetwork&) = delete;

    /// Puts the network into the block and sets the state (running unless said otherwise).
    void Attach(SSimulationBlock* block, u32 state = SimulationRunning) {
        block->singleNeuronPool = records.data();
        block->nodeCount = 0;
        block->NumNeurons = u32(records.size());
        block->injectedCurrentIndex = currentIndex.data();
        block->injectedCurrents = currents.data();
        block->injectedCurrentFlag = 0;
        block->delayHistogram = histogram.data();
        block->delayRingLength = u16(histogram.size());
        SetSimulationState(block, state);
    }
    /// What a stop leaves: state stopped, no network.
    static void Detach(SSimulationBlock* block) {
        SetSimulationState(block, SimulationStopped);
        block->singleNeuronPool = nullptr;
        block->injectedCurrentIndex = nullptr;
        block->injectedCurrents = nullptr;
        block->delayHistogram = nullptr;
    }

    std::vector<SNeuronRecord> records;
    std::vector<std::vector<SCompartment>> compartments;
    std::vector<u32> currentIndex;
    std::vector<f32> currents;
    std::vector<u64> histogram;

private:
    std::unique_ptr<SSimulationBlock> layout = std::make_unique<SSimulationBlock>();
    SDescribedRecords filled;
};

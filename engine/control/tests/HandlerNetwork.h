#pragma once
// A small hand-made network in a simulation block, for the request handler: neuron i has
// (i % 5) + 1 compartments (or as many as asked, the same for all) and type i % 6, each
// compartment's v tells its neuron and position, each neuron has one axon terminal per
// compartment, every compartment an injected-current entry, and the delay histogram has four
// entries (or as many as asked, entry k holding k).
#include "SimulationBlock.h"
#include "control/EngineContext.h"
#include "neuronData.h"

#include <memory>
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
        : records(neuronCount), compartments(neuronCount), terminals(neuronCount) {
        currentIndex.resize(neuronCount);
        u32 entry = 0;
        for (u32 i = 0; i < neuronCount; ++i) {
            const u32 n = compartmentsEach ? compartmentsEach : i % 5 + 1;
            compartments[i].resize(n);
            terminals[i].resize(n);
            for (u32 c = 0; c < n; ++c) {
                compartments[i][c].v = f32(i) * 1000.0f + f32(c);
                compartments[i][c].links = MakeCompartmentLinks(0, 0, c == 0 ? kNoParentCompartment : u8(c - 1));
                terminals[i][c] = SAxonTerminal{i * 10 + c, u16(c + 1), 0, 0};
            }
            SNeuronRecord& r = records[i];
            r.compartments = compartments[i].data();
            r.compartmentCount = u8(n);
            r.axonTerminals = terminals[i].data();
            r.axonTerminalCount = n;
            r.typeIndex = u8(i % 6);
            r.flags = NeuronAxonsBuilt;
            currentIndex[i] = entry;
            entry += n;
        }
        currents.assign(entry, 0.0f);
        histogram = {5, 7, 11, 13};
        if (histogramEntries) {
            histogram.resize(histogramEntries);
            for (u32 k = 0; k < histogramEntries; ++k) histogram[k] = k;
        }
    }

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
    std::vector<std::vector<SAxonTerminal>> terminals;
    std::vector<u32> currentIndex;
    std::vector<f32> currents;
    std::vector<u64> histogram;
};

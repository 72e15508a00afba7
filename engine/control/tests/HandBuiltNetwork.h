#pragma once
// A network put together by hand the way the cell and synapse builders leave one: 20 neurons of
// the test library's types in a two-node layout, one or two compartments each, and every
// compartment's synapses in a run of its own in its node's pool, listed out of order (neurons,
// a retina cell on every fourth neuron, an unconnected synapse on every fifth), with each source
// neuron's planned terminal count. The network build's back half turns it into a runnable
// network; no brain geometry is involved, so every delay comes out at its lower limit.
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/tests/FixtureLibrary.h"
#include "SimulationBlock.h"
#include "neuronData.h"

#include <memory>
#include <vector>

class CHandBuiltNetwork {
public:
    static constexpr u32 kNeurons = 20;
    static constexpr u32 kNodeSplit = 10;

    CHandBuiltNetwork();
    ~CHandBuiltNetwork();
    CHandBuiltNetwork(const CHandBuiltNetwork&) = delete;
    CHandBuiltNetwork& operator=(const CHandBuiltNetwork&) = delete;

    /// The sources of compartment `k` of neuron `n`, in the order the builder listed them.
    static std::vector<u32> SourcesOf(u32 n, u32 k);
    /// Compartments of neuron `n`.
    static u32 CompartmentsOf(u32 n) { return n % 3 == 0 ? 2 : 1; }

    /// The synapses of compartment `k` of neuron `n` as they lie in the pool now.
    std::vector<SSynapse> Synapses(u32 n, u32 k) const;

    bool ok = false;
    CFixtureLibrary library;
    CNeuroProject project;
    std::unique_ptr<SSimulationBlock> block;
    std::vector<std::vector<SCompartment>> compartments;
};

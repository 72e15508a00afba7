#pragma once
// A network grown the way the cell and synapse builders leave one, from a description that lists
// it neuron by neuron: 20 neurons of the test library's types (round robin) in a two-node layout,
// one or two compartments each, and every compartment's synapses in a run of its own in its
// node's pool, listed out of order (neurons, a retina cell on every fourth neuron, an unconnected
// synapse on every fifth), with each source neuron's planned terminal count. The network build's
// back half turns it into a runnable network; no brain geometry is involved, so every delay comes
// out at its lower limit.
#include "DescribedNetwork.h"
#include "NeuroProject/NeuroProject.h"
#include "testsupport/NeuroProject/FixtureLibrary.h"
#include "SimulationBlock.h"
#include "neuronData.h"

#include <memory>
#include <vector>

class CHandBuiltNetwork {
public:
    static constexpr u32 kNeurons = 20;
    static constexpr u32 kNodeSplit = 10;

    CHandBuiltNetwork();
    CHandBuiltNetwork(const CHandBuiltNetwork&) = delete;
    CHandBuiltNetwork& operator=(const CHandBuiltNetwork&) = delete;

    /// The sources of compartment `k` of neuron `n`, in the order the builder listed them.
    static std::vector<u32> SourcesOf(u32 n, u32 k);
    /// Compartments of neuron `n`.
    static u32 CompartmentsOf(u32 n) { return n % 3 == 0 ? 2 : 1; }
    /// The network's description for the types of `project`, grown only.
    static SNetworkDescription Description(const CNeuroProject& project);

    /// The synapses of compartment `k` of neuron `n` as they lie in the pool now.
    std::vector<SSynapse> Synapses(u32 n, u32 k) const { return network->Synapses(n, k); }
    SSimulationBlock* Block() const { return network ? network->Block() : nullptr; }

    bool ok = false;
    CFixtureLibrary library;
    CNeuroProject project;
    std::unique_ptr<CDescribedNetwork> network;
};

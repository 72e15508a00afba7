/*
 * Derives a small fixed network from neuron and compartment numbers alone, so a test can recompute
 * a compartment's sources with SourcesOf and compare them with the built pool.
 */
#include "HandBuiltNetwork.h"

CHandBuiltNetwork::CHandBuiltNetwork() {
    // On failure ok stays false and network null: Block() then gives null, and Synapses() must not
    // be called.
    if (!library.Open() || library.LoadInto(project) != LoadStep::Ok) return;
    network = std::make_unique<CDescribedNetwork>(Description(project), &project);
    ok = network->Ok();
}

SNetworkDescription CHandBuiltNetwork::Description(const CNeuroProject& project) {
    SNetworkDescription d;
    const u32 types = project.neuronTypeCount;
    for (u32 n = 0; n < kNeurons; ++n) {
        // One population per neuron, in order, so that the n in each synapse below names the same
        // neuron.
        d.populations.push_back(SDescribedPopulation{project.neuronTypes[n % types]->name, 1, u8(CompartmentsOf(n)), LayerSlotIII});
        for (u32 k = 0; k < CompartmentsOf(n); ++k)
            for (u32 source : SourcesOf(n, k)) d.synapses.push_back(SDescribedSynapse{n, u8(k), source, {}, {}});
    }
    d.nodes = 2;
    d.workers = 4;
    d.growOnly = true;
    return d;
}

std::vector<u32> CHandBuiltNetwork::SourcesOf(u32 n, u32 k) {
    // Listed from high to low, so that the order the build makes is its own.
    std::vector<u32> s;
    if (n % 5 == 0 && k == 0) s.push_back(MakeSynapseSource(n, 0xFF));
    // The four plain neuron offsets differ modulo 20 and are never zero, so none repeats or names
    // n itself: neuron 18, compartment 1 gives 12, 5, 1, 3.
    s.push_back((n + 13 + k) % kNeurons);
    s.push_back((n + 7) % kNeurons);
    if (n % 4 == 0) s.push_back(MakeSynapseSource(40 + n, SourceExternalExcitatory));
    s.push_back((n + 1 + 2 * k) % kNeurons);
    s.push_back((n + 5) % kNeurons);
    return s;
}

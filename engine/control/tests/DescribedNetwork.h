#pragma once
// Small networks for tests, described instead of put together record by record (the description,
// NetworkDescription.h, is plain data that the record filler of the layers below reads too): which
// cell types (from the loaded cell library, or given here), how many neurons of each, which
// connection rules (source type, target type, compartment, probability or count, weight, delay)
// and which random start value. The network is built the way network construction builds one:
// the neuron records on their nodes (AllocateNeuronRecords), the compartments from the node
// allocator with the type's initial state, every compartment's synapses in a run of its own in
// its node's synapse pool with each source's planned terminal count, and then the build's own
// back half (CompleteNetworkBuild): node reservations, synapse storage, the synapse order (the
// excitatory run first, each run by source), weights and synapse types, terminals, delays and
// their limits, the delay histogram, the injected-current tables and the statistics.
//
// A rule or synapse that gives a weight or a delay has it in place of the one the build derives
// (the project's weight rule; the grey- and white-matter distance, which is 0 without a brain);
// a given delay passes the build's limits (LimitAxonalDelay) all the same. A synapse placed among
// the inhibitory ones by hand, one with a synapse type, a release state or without a terminal
// given by hand, and injected currents, are the record filler's alone: the build places synapses
// by their types, gives them their types and terminals, starts them at the reset's release state
// and takes its currents from the project.
//
//     SNetworkDescription d;
//     d.types = {InlineCellType("Pyr", CategoryCorticalPyramidal, true), InlineCellType("Bas", ...)};
//     d.populations = {{"Pyr", 80, 2}, {"Bas", 20}};
//     d.rules = {{"Pyr", "Bas", 0, 0.0f, 10, 1.5f, 3}};   // 10 synapses from Pyr on every Bas soma
//     d.randomStart = 7;
//     CDescribedNetwork net(d);                          // net.Block() is the built network
#include "NetworkDescription.h"
#include "RunSettings.h"
#include "SimulationBlock.h"
#include "neuronData.h"

#include <memory>
#include <string>
#include <vector>

class CNeuroProject;

/// Builds the described network into `block` as the start's network build would: the block's
/// project holds the types (`InstallDescribedTypes` puts inline ones in), its defaults are set;
/// the description gives NumNeurons, the node ranges (unless the block has a thread layout), the
/// step length and the workers. What it makes is what StopSimulation releases. False, with the
/// reason in `error`, for a description that names an unknown type or is out of range.
/// The back half reads the run's settings of `run` (a start that installed the build hands its
/// own), or the record's defaults without one, with the block's worker count either way.
bool BuildDescribedNetwork(SSimulationBlock* block, const SNetworkDescription& description, std::string* error = nullptr,
                           const SRunSettings* run = nullptr);

/// Adds the description's inline types to `project` and rebuilds the engine's type tables from
/// it. False, with the reason, when a type's name is taken or the project is full.
bool InstallDescribedTypes(CNeuroProject& project, const SNetworkDescription& description, std::string* error = nullptr);

/// The back half of the build, for a network built into `block` with `growOnly`.
void CompleteDescribedNetwork(SSimulationBlock* block, const SRunSettings* run = nullptr);

/// Releases what BuildDescribedNetwork made in `block` (the part of a stop that concerns the
/// network), leaving the block and its project.
void ReleaseDescribedNetwork(SSimulationBlock* block);

/// A described network in a block of its own, which it frees with everything in it. With a
/// project (a loaded cell library, which must outlive the network), the types are looked up in
/// it; without one the network has a project of its own holding the inline types.
class CDescribedNetwork {
public:
    explicit CDescribedNetwork(const SNetworkDescription& description, CNeuroProject* project = nullptr);
    ~CDescribedNetwork();
    CDescribedNetwork(const CDescribedNetwork&) = delete;
    CDescribedNetwork& operator=(const CDescribedNetwork&) = delete;

    /// Whether the network was built; `Error()` says why not.
    bool Ok() const { return ok_; }
    const std::string& Error() const { return error_; }

    SSimulationBlock* Block() const { return block_; }
    CNeuroProject& Project() const { return *project_; }
    /// Neurons of the network.
    u32 Count() const { return block_->NumNeurons; }
    /// The neurons of population `p`, in index order.
    const std::vector<u32>& Population(u32 p) const { return populations_[p]; }
    /// The record of neuron `n`.
    SNeuronRecord* Record(u32 n) const;
    /// The synapses of compartment `k` of neuron `n` as they lie in the pool.
    std::vector<SSynapse> Synapses(u32 n, u32 k) const;
    /// The weight of the j-th synapse of compartment `k` of neuron `n` (excitatory run first).
    f32& Weight(u32 n, u32 k, u32 j) const;

    /// The back half of the build, for a network described with `growOnly`.
    void Complete();

private:
    bool ok_ = false;
    std::string error_;
    SSimulationBlock* block_ = nullptr;
    std::unique_ptr<CNeuroProject> ownProject_;
    CNeuroProject* project_ = nullptr;
    SNetworkDescription description_;
    std::vector<std::vector<u32>> populations_;
};

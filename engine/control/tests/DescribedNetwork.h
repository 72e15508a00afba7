#pragma once
// Small networks for tests and benchmarks, described instead of put together record by record:
// which cell types (from the loaded cell library, or given here), how many neurons of each, which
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
// a given delay passes the build's limits (LimitAxonalDelay) all the same.
//
//     SNetworkDescription d;
//     d.types = {InlineCellType("Pyr", CategoryCorticalPyramidal, true), InlineCellType("Bas", ...)};
//     d.populations = {{"Pyr", 80, 2}, {"Bas", 20}};
//     d.rules = {{"Pyr", "Bas", 0, 0.0f, 10, 1.5f, 3}};   // 10 synapses from Pyr on every Bas soma
//     d.randomStart = 7;
//     CDescribedNetwork net(d);                          // net.Block() is the built network
#include "SimulationBlock.h"
#include "neuronData.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class CNeuroProject;

/// A cell type of a description: one of the project's neuron types by name, or one made here
/// (a base type and a neuron type of the same name) for a network without a cell library.
struct SDescribedCellType {
    std::string name;           ///< the neuron type's name
    bool inlineType = false;    ///< made by the description (the fields below), not looked up
    u8 category = 0;            ///< NeuronCategory of its base type
    bool excitatory = true;     ///< the base type's ExType
    u8 model = 0;               ///< MembraneModel of its base type
    f32 rest = -65.0f;          ///< resting potential of every compartment (the models' first parameter)
    f32 slowVelocity = 0.3f;    ///< AxonVelocitySlow of its base type (a velocity of 0 gives the longest delay)
    f32 fastVelocity = 2.0f;    ///< AxonVelocityFast of its base type
};

/// A type of the loaded project, by its name.
SDescribedCellType LibraryCellType(const std::string& name);
/// A type made by the description.
SDescribedCellType InlineCellType(const std::string& name, u8 category, bool excitatory, f32 rest = -65.0f);

/// `count` neurons of one type, each with `compartments` compartments in a chain from the soma.
struct SDescribedPopulation {
    std::string type;           ///< a type of the description (or of the project)
    u32 count = 0;              ///< neurons
    u8 compartments = 1;        ///< compartments of each, 1 to 255
    u8 layer = LayerSlotIII;    ///< LayerSlotCode of every compartment
};

/// Synapses from the neurons of one type onto a compartment of every neuron of another. With a
/// count, each target compartment gets `count` synapses whose sources are drawn with
/// replacement; otherwise every source neuron makes one synapse with the probability. A neuron
/// never synapses onto itself through a rule. The draws follow from the random start value, the
/// rule's position and the neuron alone.
struct SConnectionRule {
    std::string source;         ///< presynaptic type; empty: every type
    std::string target;         ///< postsynaptic type; empty: every type
    u8 compartment = 0;         ///< target compartment (0 the soma); 255: every compartment
    f32 probability = 0.0f;     ///< per source and target compartment, used when `count` is 0
    u32 count = 0;              ///< synapses per target compartment
    std::optional<f32> weight;  ///< the synapses' weight; none: the build's (the project's weight rule)
    std::optional<u16> delay;   ///< their delay in steps; none: the build's
    u16 delaySpread = 0;        ///< with a delay: each synapse's delay drawn from [delay, delay + spread]
};

/// One synapse given by its neurons, for what a rule does not say: `source` is a source word
/// (MakeSynapseSource: a network neuron, a retina cell, an unconnected synapse).
struct SDescribedSynapse {
    u32 target = 0;             ///< postsynaptic neuron
    u8 compartment = 0;         ///< its compartment
    u32 source = 0;             ///< presynaptic source word
    std::optional<f32> weight;  ///< as a rule's
    std::optional<u16> delay;   ///< as a rule's
};

struct SNetworkDescription {
    std::vector<SDescribedCellType> types;
    /// The neurons in this order (the first population's are neurons 0, 1, ...); with
    /// `interleaved` the populations take turns, one neuron each, until each has its count.
    std::vector<SDescribedPopulation> populations;
    bool interleaved = false;
    std::vector<SConnectionRule> rules;
    /// Listed on their compartments after the rules' synapses.
    std::vector<SDescribedSynapse> synapses;
    /// The random start value of the rules' draws and of the build's weight draws.
    u64 randomStart = 1;
    /// NUMA nodes of the network (neurons split evenly), and the build's workers.
    u32 nodes = 1;
    u32 workers = 2;
    f32 stepLength = 1.0f;      ///< ms
    /// Soma positions; none: neuron n at (n % 16, n / 16 % 16, n / 256) + 0.5. Dendritic
    /// compartment k lies 0.05 k above its soma.
    std::function<void(u32 neuron, f32 position[3])> place;
    /// Ends after the cells and their synapses, as synapse growth leaves them, before the back
    /// half of the build (for tests of that back half).
    bool growOnly = false;
};

/// Builds the described network into `block` as the start's network build would: the block's
/// project holds the types (`InstallDescribedTypes` puts inline ones in), its defaults are set;
/// the description gives NumNeurons, the node ranges (unless the block has a thread layout), the
/// step length and the workers. What it makes is what StopSimulation releases. False, with the
/// reason in `error`, for a description that names an unknown type or is out of range.
bool BuildDescribedNetwork(SSimulationBlock* block, const SNetworkDescription& description, std::string* error = nullptr);

/// Adds the description's inline types to `project` and rebuilds the engine's type tables from
/// it. False, with the reason, when a type's name is taken or the project is full.
bool InstallDescribedTypes(CNeuroProject& project, const SNetworkDescription& description, std::string* error = nullptr);

/// The back half of the build, for a network built into `block` with `growOnly`.
void CompleteDescribedNetwork(SSimulationBlock* block);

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

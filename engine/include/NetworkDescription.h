#pragma once
// A small network as plain data, for tests and benchmarks: which cell types, how many neurons of
// each, which connection rules (source type, target type, compartment, probability or count,
// weight, delay), which synapses given one by one and which random start value. Two builders read
// it: network construction's own (engine/control/tests/DescribedNetwork.h: the records, the
// synapse growth's layout and the build's back half, for the tests of control and above), and the
// record filler of the layers below it (testsupport/compute/DescribedRecords.h: the records and
// synapse pools laid out as given, with no project and no build, for compute's and the GPU node's
// tests and the benchmarks). The neuron order and the synapses a compartment lists are this
// header's, so both builders agree on them.
//
//     SNetworkDescription d;
//     d.types = {InlineCellType("Pyr", CategoryCorticalPyramidal, true), InlineCellType("Bas", ...)};
//     d.populations = {{"Pyr", 80, 2}, {"Bas", 20}};
//     d.rules = {{"Pyr", "Bas", 0, 0.0f, 10, 1.5f, 3}};   // 10 synapses from Pyr on every Bas soma
//     d.randomStart = 7;
#include "neuronData.h"
#include "runtime/RandomStreams.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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
inline SDescribedCellType LibraryCellType(const std::string& name) {
    SDescribedCellType t;
    t.name = name;
    return t;
}

/// A type made by the description.
inline SDescribedCellType InlineCellType(const std::string& name, u8 category, bool excitatory, f32 rest = -65.0f) {
    SDescribedCellType t;
    t.name = name;
    t.inlineType = true;
    t.category = category;
    t.excitatory = excitatory;
    t.rest = rest;
    return t;
}

/// `count` neurons of one type, each with `compartments` compartments in a chain from the soma.
struct SDescribedPopulation {
    std::string type;           ///< a type of the description (or of the project)
    u32 count = 0;              ///< neurons
    /// Compartments of each, 1 to 255; 0, records without any (which receive no synapses), is
    /// the record filler's alone: network construction refuses it.
    u8 compartments = 1;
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
    /// Among the compartment's inhibitory synapses (after the excitatory ones) whatever its
    /// source's type; for the record filler (network construction places a synapse by the pair
    /// of types, and refuses a description that says otherwise).
    bool inhibitory = false;
    /// The record filler's alone, as `inhibitory` (network construction takes both from the
    /// project and refuses a description that gives them): the synapse type (the runtime index
    /// of its kinetics in the tables the caller gives the kernels), and whether its source
    /// reaches it through a terminal; one without is reached only by what a test delivers to it
    /// itself, and needs no delay.
    u8 type = 0;
    bool terminal = true;
    /// The record filler's alone, as `type`: the synapse's short-term release state at the start
    /// (`releaseX` the available resources, `releaseU` the utilisation), for a test that starts a
    /// synapse part way through its depression or facilitation; none: the reset's 1 and 1.
    /// Network construction starts every synapse at the reset and refuses a description that
    /// gives either.
    std::optional<f32> releaseX;
    std::optional<f32> releaseU;
};

/// The synapses of a network too large to list one by one (the benchmarks'), compartment by
/// compartment: every compartment of every neuron, in neuron order and soma first, takes the next
/// `counts` entry's number of synapses, each from a network neuron with its weight, delay and
/// synapse type (as SDescribedSynapse's, with a terminal). The record filler's alone, and only
/// without rules or synapses given one by one; network construction refuses it.
struct SDescribedSynapseTable {
    std::vector<u32> counts;    ///< synapses of each compartment
    std::vector<u32> sources;   ///< presynaptic neuron of each synapse, the compartments' in order
    std::vector<f32> weights;
    std::vector<u16> delays;
    std::vector<u8> types;
};

/// A current injected into a neuron at every step (the record filler's; network construction
/// takes the project's).
struct SDescribedCurrent {
    u32 neuron = 0;
    f32 current = 0.0f;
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
    /// In place of both (see SDescribedSynapseTable).
    SDescribedSynapseTable table;
    std::vector<SDescribedCurrent> currents;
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

/// Neurons of the description.
inline u64 DescribedNeuronCount(const SNetworkDescription& d) {
    u64 total = 0;
    for (const SDescribedPopulation& pop : d.populations) total += pop.count;
    return total;
}

/// The population of every neuron, in the description's order.
inline std::vector<u32> DescribedNeuronOrder(const SNetworkDescription& d) {
    const u64 N = DescribedNeuronCount(d);
    std::vector<u32> populationOf;
    populationOf.reserve(N);
    if (d.interleaved) {
        std::vector<u32> left;
        for (const SDescribedPopulation& pop : d.populations) left.push_back(pop.count);
        while (populationOf.size() < N)
            for (u32 p = 0; p < left.size(); ++p)
                if (left[p]) --left[p], populationOf.push_back(p);
    } else {
        for (u32 p = 0; p < d.populations.size(); ++p) populationOf.insert(populationOf.end(), d.populations[p].count, p);
    }
    return populationOf;
}

/// A synapse as the description lists it on its compartment, with what it gives in place of the
/// build's values.
struct SListedSynapse {
    u32 source;
    std::optional<f32> weight;
    std::optional<u16> delay;
    bool inhibitory = false;
    u8 type = 0;
    bool terminal = true;
    std::optional<f32> releaseX;
    std::optional<f32> releaseU;
};

/// Key of a rule's draw for one target compartment.
inline u64 DescribedDrawKey(u32 rule, u32 neuron, u8 compartment) {
    return (u64(rule) << 40) | (u64(neuron) << 8) | compartment;
}

/// Calls `list(target, compartment, SListedSynapse)` for every synapse of the description: the
/// rules' in their order (a rule's targets in index order, each compartment's draws in order),
/// the table's, then the given synapses. A rule's types are matched by name. False, with the reason in
/// `error`, for a rule or a synapse onto a compartment or from a neuron the network does not have.
template <class List>
bool ListDescribedSynapses(const SNetworkDescription& d, const std::vector<u32>& populationOf, List&& list,
                           std::string* error) {
    const u32 N = u32(populationOf.size());
    auto fail = [&](const std::string& reason) {
        if (error) *error = reason;
        return false;
    };
    for (u32 r = 0; r < d.rules.size(); ++r) {
        const SConnectionRule& rule = d.rules[r];
        const bool anySource = rule.source.empty(), anyTarget = rule.target.empty();
        std::vector<u32> sources;
        for (u32 n = 0; n < N; ++n)
            if (anySource || d.populations[populationOf[n]].type == rule.source) sources.push_back(n);
        for (u32 m = 0; m < N; ++m) {
            if (!anyTarget && d.populations[populationOf[m]].type != rule.target) continue;
            const u8 compartments = d.populations[populationOf[m]].compartments;
            if (rule.compartment != 255 && rule.compartment >= compartments)
                return fail("a rule onto compartment " + std::to_string(rule.compartment) + " of \"" + rule.target +
                            "\", whose neurons have " + std::to_string(compartments));
            const auto self = std::lower_bound(sources.begin(), sources.end(), m);
            const bool selfIsSource = self != sources.end() && *self == m;
            const u32 others = u32(sources.size()) - (selfIsSource ? 1 : 0);
            for (u8 k = 0; k < compartments; ++k) {
                if (rule.compartment != 255 && k != rule.compartment) continue;
                const u64 key = DescribedDrawKey(r, m, k);
                std::vector<u32> chosen;
                if (rule.count) {
                    for (u32 j = 0; j < rule.count && others; ++j) {
                        u32 at = KeyedDraw(d.randomStart, key, j) % others;
                        if (selfIsSource && at >= u32(self - sources.begin())) ++at;
                        chosen.push_back(sources[at]);
                    }
                } else {
                    for (u32 s : sources)
                        if (s != m && KeyedUniform(d.randomStart, key, s) < rule.probability) chosen.push_back(s);
                }
                for (u32 j = 0; j < chosen.size(); ++j) {
                    std::optional<u16> delay = rule.delay;
                    if (delay && rule.delaySpread)
                        delay = u16(*delay + KeyedDraw(d.randomStart, key, (1ull << 32) | j) % (u32(rule.delaySpread) + 1));
                    list(m, k, SListedSynapse{MakeSynapseSource(chosen[j], SourceNetworkNeuron), rule.weight, delay});
                }
            }
        }
    }
    if (!d.table.counts.empty()) {
        const SDescribedSynapseTable& t = d.table;
        u64 compartments = 0, synapses = 0;
        for (u32 m = 0; m < N; ++m) compartments += d.populations[populationOf[m]].compartments;
        for (u32 count : t.counts) synapses += count;
        if (t.counts.size() != compartments || t.sources.size() != synapses || t.weights.size() != synapses ||
            t.delays.size() != synapses || t.types.size() != synapses)
            return fail("a synapse table whose lengths are not the network's compartments and the synapses it counts");
        u64 at = 0, c = 0;
        for (u32 m = 0; m < N; ++m)
            for (u8 k = 0; k < d.populations[populationOf[m]].compartments; ++k)
                for (u32 j = 0, end = t.counts[c++]; j < end; ++j, ++at) {
                    if (t.sources[at] >= N)
                        return fail("a synapse from neuron " + std::to_string(t.sources[at]) + ", which the network does not have");
                    list(m, k, SListedSynapse{MakeSynapseSource(t.sources[at], SourceNetworkNeuron), t.weights[at], t.delays[at],
                                              false, t.types[at]});
                }
    }
    for (const SDescribedSynapse& s : d.synapses) {
        if (s.target >= N || s.compartment >= d.populations[populationOf[s.target]].compartments)
            return fail("a synapse onto neuron " + std::to_string(s.target) + " compartment " + std::to_string(s.compartment) +
                        ", which the network does not have");
        if (u8(s.source >> 24) == SourceNetworkNeuron && (s.source & 0xFFFFFF) >= N)
            return fail("a synapse from neuron " + std::to_string(s.source & 0xFFFFFF) + ", which the network does not have");
        list(s.target, s.compartment,
             SListedSynapse{s.source, s.weight, s.delay, s.inhibitory, s.type, s.terminal, s.releaseX, s.releaseU});
    }
    return true;
}

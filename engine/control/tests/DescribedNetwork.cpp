/*
 * Builds a simulation network from a written description instead of a project's own circuit, and
 * takes it down again. Grow checks the description, prepares the block and fills the records and
 * synapse pools; CompleteNetworkBuild then does the build's remaining work, and ApplyOverrides
 * puts the given weights and delays over its results. When growing and completing are separate
 * calls, the overrides wait in a process-wide table keyed by the block, which completion and
 * release both clear. CDescribedNetwork drives the same steps for a block it allocates itself,
 * with a project of its own or the caller's, and undoes them in its destructor.
 */
#include "DescribedNetwork.h"

#include "NeuroProject/BaseNeuron.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/NeuronRegistry.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronIndex.h"
#include "SynapseLookup.h"
#include "circuit/Model_PyramidalCell.h"
#include "circuit/NetworkBuild.h"
#include "circuit/SensoryStimulator.h"
#include "circuit/SynapseWiring.h"
#include "compute/ActivitySpectrum.h"
#include "compute/StandardEeg.h"
#include "compute/SynapticDelivery.h"
#include "control/EngineContext.h"
#include "control/simulationControl.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"
#include "runtime/RandomStreams.h"
#include "runtime/cachedMalloc.h"
#include "runtime/memoryManager.h"
#include "varnel/VarnelEvent.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>

namespace {

/// What the back half of a described build needs of its front half: the listed synapses of the
/// compartments that give a weight or a delay, by (neuron, compartment).
struct SDescribedOverrides {
    std::map<std::pair<u32, u8>, std::vector<SListedSynapse>> listed;
};

/// The overrides of a block built into by BuildDescribedNetwork (the owner keeps its own).
std::map<const SSimulationBlock*, SDescribedOverrides>& IntoBlockOverrides() {
    static std::map<const SSimulationBlock*, SDescribedOverrides> table;
    return table;
}

// Always returns false, so a caller can record the reason and leave in one statement; a null error
// pointer drops the text.
bool Fail(std::string* error, const std::string& reason) {
    if (error) *error = reason;
    return false;
}

/// The runtime index of the project's neuron type of that name.
bool FindType(const CNeuroProject& project, const std::string& name, u8* index) {
    // The first type of that name wins, and the index is left untouched when none matches.
    for (size_t k = 0; k < project.neuronTypes.size(); ++k)
        if (project.neuronTypes[k]->name == name) {
            *index = u8(k);
            return true;
        }
    return false;
}

/// The grown network: cells with their initial state and every compartment's listed synapses in
/// its node's pool, the planned terminals counted, the registry made.
bool Grow(SSimulationBlock* block, const SNetworkDescription& d, SDescribedOverrides* overrides,
          std::vector<std::vector<u32>>* populationsOut, std::string* error) {
    CNeuroProject* project = ProjectOf(block);
    if (!project) return Fail(error, "the block has no project");
    if (d.populations.empty()) return Fail(error, "the description has no neurons");
    if (!d.table.counts.empty()) return Fail(error, "a synapse table, which only the record filler reads");

    // Neurons: their types and compartments, in the description's order.
    std::vector<u8> populationType(d.populations.size());
    // The sum is kept in 64 bits so that large population counts cannot wrap round before the
    // range check below.
    u64 total = 0;
    for (size_t p = 0; p < d.populations.size(); ++p) {
        const SDescribedPopulation& pop = d.populations[p];
        if (!FindType(*project, pop.type, &populationType[p])) return Fail(error, "no cell type \"" + pop.type + "\"");
        if (pop.compartments == 0) return Fail(error, "a population of neurons without compartments");
        total += pop.count;
    }
    if (total == 0 || total > kMaxSynapseNeuronIndex) return Fail(error, "the neuron count is out of range");
    const u32 N = u32(total);
    const std::vector<u32> populationOf = DescribedNeuronOrder(d);
    std::vector<std::vector<u32>> populations(d.populations.size());
    // Neurons are visited in rising index, so each population's list comes out sorted even if the
    // order interleaves the populations.
    for (u32 n = 0; n < N; ++n) populations[populationOf[n]].push_back(n);

    // The block as the start leaves it for the build: size, nodes, steps, workers.
    if (block->threadLayout) {
        // With a thread layout in place the block is already divided among nodes and workers, so
        // the description's nodes and workers are not used and only the neuron count has to agree.
        if (block->NumNeurons != N)
            return Fail(error, "the block's thread layout is for " + std::to_string(block->NumNeurons) + " neurons, the description has " +
                                   std::to_string(N));
    } else {
        // At least one node and no more nodes than neurons, so no node gets an empty range; N is
        // at least 1 after the check above.
        const u32 nodes = std::clamp<u32>(d.nodes, 1, std::min<u32>(kMaxNumaNodes, N));
        block->NumNeurons = N;
        block->nodeCount = nodes;
        // Consecutive ranges that share their bounds, so they cover every neuron once: 10 neurons
        // on 3 nodes give 0 to 3, 3 to 6 and 6 to 10, the end excluded. The product is formed in
        // 64 bits because N times k may exceed 32.
        for (u32 k = 0; k < nodes; ++k)
            block->nodeRanges[k] = SNeuronIndexRange{u32(u64(N) * k / nodes), u32(u64(N) * (k + 1) / nodes)};
        block->workerCount = std::max<u32>(1, d.workers);
    }
    block->stepLength = d.stepLength;
    block->RetinalInput = 0;

    // The build's start: allocators, the weights' random start value, the derived constants, the
    // records, the rates.
    MakeBuildEventAndAllocators(block);
    // A source of initial state that is already installed is used as it is, and the description's
    // randomStart then has no effect.
    if (InitialStateSourceReplaced()) {
        SeedNetworkRandom();
    } else {
        // Both halves of the 64-bit start value are folded into one 32-bit counter. The source
        // keeps a pointer to this local variable, so it must be removed again before the block
        // ends.
        u32 counter = u32(d.randomStart) ^ u32(d.randomStart >> 32);
        SetInitialStateSource(CountingInitialStateSource, &counter);
        SeedNetworkRandom();
        SetInitialStateSource(nullptr, nullptr);
    }
    DeriveBuildConstants(block);
    AllocateNeuronRecords(block);
    free(block->neuronRates);
    block->neuronRates = static_cast<f32*>(AlignedZeroed(sizeof(f32) * N));
    for (u32 n = 0; n < N; ++n) block->neuronRates[n] = -1.0f;
    block->unconnectedSynapses = 0;

    // Every compartment's listed sources: the rules' in their order, then the given synapses.
    std::vector<u32> firstCompartment(N + 1, 0);
    // Running sums give each compartment a flat index: neurons with 2 and 3 compartments give 0,
    // 2, 5, so compartment 1 of neuron 1 is entry 3. The last element is the total.
    for (u32 n = 0; n < N; ++n) firstCompartment[n + 1] = firstCompartment[n] + d.populations[populationOf[n]].compartments;
    std::vector<std::vector<SListedSynapse>> listed(firstCompartment[N]);
    bool anyOverride = false;
    auto list = [&](u32 target, u8 k, SListedSynapse s) {
        // One given weight or delay anywhere is enough to keep the lists of all compartments that
        // have synapses, since matching needs the plain synapses of equal source as well.
        anyOverride |= s.weight.has_value() || s.delay.has_value();
        listed[firstCompartment[target] + k].push_back(s);
    };
    // Only the existence of the named types is checked here, and the index found is dropped; an
    // empty name passes unchecked.
    for (const SConnectionRule& rule : d.rules) {
        u8 type = 0;
        if (!rule.source.empty() && !FindType(*project, rule.source, &type)) return Fail(error, "no cell type \"" + rule.source + "\"");
        if (!rule.target.empty() && !FindType(*project, rule.target, &type)) return Fail(error, "no cell type \"" + rule.target + "\"");
    }
    for (const SDescribedSynapse& s : d.synapses) {
        if (s.inhibitory) return Fail(error, "a synapse placed among the inhibitory ones by hand (the build places them by their types)");
        if (s.type != 0 || !s.terminal)
            return Fail(error, "a synapse with a type or without a terminal given by hand (the build gives both)");
        if (s.releaseX || s.releaseU)
            return Fail(error, "a synapse with a release state given by hand (the build starts every synapse at the reset)");
    }
    if (!d.currents.empty()) return Fail(error, "injected currents in the description (the build takes the project's)");
    // Calls the lambda above for each synapse it lists, which fills the per-compartment lists
    // before any pool is sized.
    if (!ListDescribedSynapses(d, populationOf, list, error)) return false;

    // The synapse pools hold every node's synapses.
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    std::vector<u64> perNode(nodes, 0);
    // A synapse lives on the node of its target neuron, so the target's node is the one that has
    // to hold it.
    for (u32 n = 0; n < N; ++n)
        for (u32 c = firstCompartment[n]; c < firstCompartment[n + 1]; ++c) perNode[NodeOfNeuron(block, n)] += listed[c].size();
    // A node without synapses still gets a capacity of one.
    for (u32 k = 0; k < nodes; ++k) SetSynapseCapacity(block->memoryManager, std::max<u64>(perNode[k], 1), u8(k));

    // The cells: type, compartments in a chain with the type's initial state, then the synapses.
    for (u32 n = 0; n < N; ++n) {
        SNeuronRecord* r = NeuronRecordFromIndex(block, n);
        const SDescribedPopulation& pop = d.populations[populationOf[n]];
        r->typeIndex = populationType[populationOf[n]];
        SCompartment* c = AllocateNeuronCompartments(block, r, n, pop.compartments);
        if (!c) return Fail(error, "no node memory for the compartments");
        // Default places fill a grid 16 wide and 16 deep, layer by layer, at cell centres: neuron
        // 300 lies at 12.5, 2.5, 1.5. The description's place function may overwrite them.
        f32 soma[3] = {f32(n % 16) + 0.5f, f32(n / 16 % 16) + 0.5f, f32(n / 256) + 0.5f};
        if (d.place) d.place(n, soma);
        for (u8 k = 0; k < pop.compartments; ++k) {
            SCompartment& x = c[k];
            StartCompartment(x, 0, pop.layer);
            x.kind = k == 0 ? CompartmentKindSoma : CompartmentKindDendrite;
            // The compartments form a chain: with three of them, the soma links on to 1 and has no
            // parent, 1 links on to 2 with parent 0, and 2 has 0 as its next link and 1 as its
            // parent.
            x.links = MakeCompartmentLinks(k + 1 < pop.compartments ? u8(k + 1) : 0, 0, k == 0 ? kNoParentCompartment : u8(k - 1));
            x.position[0] = soma[0];
            x.position[1] = soma[1];
            x.position[2] = soma[2] + 0.05f * f32(k);
        }
        const SNeuron* type = project->neuronTypes[r->typeIndex];
        // Runs after the compartments are in place, because the base type sets its initial state
        // through the record. A base index outside the project's table leaves the compartments as
        // StartCompartment made them.
        if (type->baseIndex < project->baseTypes.size()) project->baseTypes[type->baseIndex]->InitNeuronState(r);
    }
    // A second pass over the neurons, because a synapse also raises the terminal count of its
    // source, whose index may be higher than the target's; by now every record has been set up.
    for (u32 n = 0; n < N; ++n) {
        SNeuronRecord* r = NeuronRecordFromIndex(block, n);
        const u8 node = NodeOfNeuron(block, n);
        for (u8 k = 0; k < r->compartmentCount; ++k) {
            SCompartment& c = r->compartments[k];
            const std::vector<SListedSynapse>& own = listed[firstCompartment[n] + k];
            if (own.empty()) continue;
            c.synapseCount = u16(own.size());
            // Every synapse is entered as excitatory for now; the division by type is made later
            // in the build, and ApplyOverrides reads the counts again after it.
            c.excitatorySynapseCount = u16(own.size());
            c.firstSynapse = AllocateSynapses(block->memoryManager, own.size(), node);
            for (size_t j = 0; j < own.size(); ++j) {
                *SynapseFromIndex(block, node, c.firstSynapse + u32(j)) = SSynapse{0, own[j].source, MakeSynapseTarget(n, k)};
                // The top byte of a source is its kind and the low 24 bits are the neuron index.
                // Only network sources plan an axon terminal; unconnected ones are merely counted.
                const u8 kind = u8(own[j].source >> 24);
                if (kind == SourceNetworkNeuron) ++NeuronRecordFromIndex(block, own[j].source & 0xFFFFFF)->axonTerminalCount;
                if (kind == SourceUnconnected) ++block->unconnectedSynapses;
            }
            if (anyOverride) overrides->listed[{n, k}] = own;
        }
    }

    delete project->neuronRegistry;
    project->neuronRegistry = new NeuronRegistry(project);
    if (populationsOut) *populationsOut = std::move(populations);
    return true;
}

/// The given weights and delays in place of the build's, matched to the ordered synapses by
/// their sources (in listing order among equal sources); the delays' terminals sorted and the
/// delay histogram counted again as the build does.
void ApplyOverrides(SSimulationBlock* block, const SDescribedOverrides& overrides) {
    if (overrides.listed.empty()) return;
    // A weight lies with the target's compartment, but a delay lies in the source neuron's axon
    // terminal. Delays are therefore collected here by the synapse's place and handed out in a
    // pass over all terminals.
    std::map<u64, u16> delayOf;  // (node << 32 | pool index) -> delay
    for (const auto& [place, listed] : overrides.listed) {
        const u32 n = place.first;
        const u8 node = NodeOfNeuron(block, n);
        SCompartment& c = NeuronRecordFromIndex(block, n)->compartments[place.second];
        // Marks the entries already given out, so that repeated sources pair up one to one: two
        // listed synapses from neuron 7 with weights 0.2 and 0.5 give 0.2 to the first one met in
        // the pool and 0.5 to the second.
        std::vector<bool> used(listed.size(), false);
        for (u32 j = 0; j < c.synapseCount; ++j) {
            const u32 source = SynapseFromIndex(block, node, c.firstSynapse + j)->source;
            size_t at = 0;
            while (at < listed.size() && (used[at] || listed[at].source != source)) ++at;
            // A synapse whose source has no unused entry in the list keeps the weight and delay of
            // the build.
            if (at == listed.size()) continue;
            used[at] = true;
            if (listed[at].weight) {
                const bool excitatory = j < c.excitatorySynapseCount;
                // The state is kept in groups of four, excitatory and inhibitory counted apart,
                // each from zero. With 6 excitatory synapses, j = 9 is inhibitory element 3 and
                // takes slot 3 of its group.
                const u32 element = excitatory ? j : j - c.excitatorySynapseCount;
                SynapseStateGroupOf(c, excitatory, element)->weight[element % 4] = *listed[at].weight;
            }
            // The key matches the node and pool index stored in a terminal; node 1 with index 5
            // gives 0x100000005.
            if (listed[at].delay) delayOf[(u64(node) << 32) | (c.firstSynapse + j)] = *listed[at].delay;
        }
    }
    // Without given delays the terminals are unchanged, so their order and the histogram of the
    // build still hold.
    if (delayOf.empty()) return;
    u32 largest = 0;
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        SNeuronRecord* from = NeuronRecordFromIndex(block, n);
        for (u32 t = 0; t < from->axonTerminalCount; ++t) {
            SAxonTerminal& terminal = from->axonTerminals[t];
            const auto given = delayOf.find((u64(terminal.node) << 32) | terminal.synapse);
            if (given != delayOf.end()) terminal.delay = LimitAxonalDelay(given->second, block->maxAxonalDelaySteps);
            // Taken over all terminals, changed or not, because the histogram below is indexed by
            // every one of their delays.
            largest = std::max<u32>(largest, terminal.delay);
        }
        // Changed delays can break the order by delay, so it is restored for blocks that ask for
        // it. Equal delays fall back on the pool index, which makes the order independent of the
        // sort.
        if (block->sortAxonTerminals && from->axonTerminalCount > 1)
            std::sort(from->axonTerminals, from->axonTerminals + from->axonTerminalCount,
                      [](const SAxonTerminal& a, const SAxonTerminal& b) {
                          return a.delay != b.delay ? a.delay < b.delay : a.synapse < b.synapse;
                      });
    }
    // One entry for each delay from zero to the largest: a largest delay of 12 steps needs 13. The
    // ring length follows the same number, so the two have to change together.
    block->delayHistogramSize = u16(largest + 1);
    block->delayRingLength = block->delayHistogramSize;
    free(block->delayHistogram);
    block->delayHistogram = static_cast<u64*>(AlignedZeroed(sizeof(u64) * block->delayHistogramSize));
    for (u32 n = 0; n < block->NumNeurons; ++n) {
        const SNeuronRecord* from = NeuronRecordFromIndex(block, n);
        for (u32 t = 0; t < from->axonTerminalCount; ++t) ++block->delayHistogram[from->axonTerminals[t].delay];
    }
}

}  // namespace

// Adds a base type and a neuron type of the same name for each inline type; other entries are
// skipped, as they must exist in the project already. It has to run before Grow, which looks the
// types up by name. A failure part way leaves the types added before it in the project.
bool InstallDescribedTypes(CNeuroProject& project, const SNetworkDescription& description, std::string* error) {
    bool any = false;
    for (const SDescribedCellType& t : description.types) {
        if (!t.inlineType) continue;
        u8 taken = 0;
        if (FindType(project, t.name, &taken)) return Fail(error, "the cell type \"" + t.name + "\" exists already");
        auto* base = new SBaseNeuron();
        base->name = t.name;
        base->category = t.category;
        base->extype = t.excitatory ? ExTypeExcitatory : ExTypeInhibitory;
        base->model = t.model;
        base->somaParams[ParamVr] = base->dendriteParams[ParamVr] = t.rest;
        base->AxonVelocitySlow = t.slowVelocity;
        base->AxonVelocityFast = t.fastVelocity;
        base->project = &project;
        // The project takes the base type over only when it accepts it; a refused one is still
        // ours to delete.
        if (!project.AddBaseType(base)) {
            delete base;
            return Fail(error, "the project holds no more base types");
        }
        auto* type = new SNeuron();
        type->name = t.name;
        // The index is read after the base type has been added, since it refers to the base's
        // place in the project.
        type->baseIndex = base->runtimeIndex;
        type->project = &project;
        type->base = base;
        if (!project.AddNeuronType(type)) {
            delete type;
            return Fail(error, "the project holds no more neuron types");
        }
        any = true;
    }
    // Rebuilt once after the last addition, and not at all when the project gained no type.
    if (any) project.BuildTypeTables();
    return true;
}

namespace {

// The settings the back half reads: the run's, with the worker count the block holds (the
// description's, or the start's).
SRunSettings BackHalfSettings(const SSimulationBlock* block, const SRunSettings* run) {
    // Without settings from a run the defaults of SRunSettings apply, apart from the worker count.
    SRunSettings settings = run ? *run : SRunSettings{};
    settings.workerCount = block->workerCount;
    return settings;
}

}  // namespace

// Builds into a block the caller owns and that already has its project. With growOnly it stops
// after Grow, and CompleteDescribedNetwork must follow. A false return may come after allocators
// and records were made; nothing is released here, so that is left to ReleaseDescribedNetwork.
bool BuildDescribedNetwork(SSimulationBlock* block, const SNetworkDescription& description, std::string* error,
                           const SRunSettings* run) {
    SDescribedOverrides overrides;
    if (!Grow(block, description, &overrides, nullptr, error)) return false;
    if (description.growOnly) {
        IntoBlockOverrides()[block] = std::move(overrides);
        return true;
    }
    CompleteNetworkBuild(block, BackHalfSettings(block, run));
    ApplyOverrides(block, overrides);
    return true;
}

// The overrides go on after the build has ordered the synapses and given its own weights and
// delays, which would otherwise replace them. A block without stored overrides is simply
// completed.
void CompleteDescribedNetwork(SSimulationBlock* block, const SRunSettings* run) {
    CompleteNetworkBuild(block, BackHalfSettings(block, run));
    auto found = IntoBlockOverrides().find(block);
    if (found == IntoBlockOverrides().end()) return;
    ApplyOverrides(block, found->second);
    IntoBlockOverrides().erase(found);
}

// Releases in order of dependence: synapse storage is reached through the compartments, the
// compartments through the neuron records, and the memory manager goes after both. Parts that were
// never made are skipped, so it also serves a build that failed half way.
void ReleaseDescribedNetwork(SSimulationBlock* block) {
    // The table is keyed by address, so an entry left behind could be applied to a later block
    // allocated at the same place.
    IntoBlockOverrides().erase(block);
    if (CNeuroProject* project = ProjectOf(block)) {
        delete project->neuronRegistry;
        project->neuronRegistry = nullptr;
    }
    DestroySensoryStimulator(block);
    // The EEG holds the electrodes' lists of the last network built; an earlier network's lists
    // are its block's own.
    if (engineEeg.block == block) engineEeg.Release();
    else {
        free(block->eegNeurons);
        free(block->eegValues);
        block->eegNeurons = nullptr;
        block->eegValues = nullptr;
        block->eegNeuronCount = 0;
    }
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    for (u32 d = 0; d < nodes && block->memoryManager; ++d) {
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        for (u32 i = 0; i < local.count; ++i) {
            SNeuronRecord& r = local.records[i];
            if (r.compartments)
                for (u32 k = 0; k < r.compartmentCount; ++k) kSynapseStorageOps.release(&r.compartments[k]);
            // The pointers and the count are cleared so that nothing reaches this memory through
            // the record once the manager is destroyed.
            r.compartments = nullptr;
            r.compartmentCount = 0;
            r.axonTerminals = nullptr;
        }
    }
    ReleaseNeuronRecords(block);
    if (block->memoryManager) DestroyMemoryManager(block->memoryManager);
    block->memoryManager = nullptr;
    if (block->cachedMalloc) CachedMallocShutdown(block->cachedMalloc);
    block->cachedMalloc = nullptr;
    // Each pointer is cleared after its free, so a repeated release finds null, which free
    // accepts.
    for (void** p : {reinterpret_cast<void**>(&block->neuronRates), reinterpret_cast<void**>(&block->injectedCurrentIndex),
                     reinterpret_cast<void**>(&block->injectedCurrents), reinterpret_cast<void**>(&block->delayHistogram)}) {
        free(*p);
        *p = nullptr;
    }
    FreeSpectrumBuffers(block);
    if (IVarnelEvent* done = block->stepDoneEvent) {
        // The block lets go of the event before it is released, so it never points at a destroyed
        // one.
        block->stepDoneEvent = nullptr;
        done->Release();
        DestroyVarnelObject(done);
    }
}

// ---- The owner ------------------------------------------------------------------------------

CDescribedNetwork::CDescribedNetwork(const SNetworkDescription& description, CNeuroProject* project)
    : description_(description) {
    // Process-wide setup comes before any project or block is made. Failures in this constructor
    // throw nothing: they leave a text in error_ and ok_ unset.
    InitializeEngineProcess();
    if (!project) {
        ownProject_ = std::make_unique<CNeuroProject>();
        project = ownProject_.get();
    } else {
        // Inline types would be added to a project that belongs to the caller, so they are refused
        // here; they are accepted only with the project made above.
        for (const SDescribedCellType& t : description.types)
            if (t.inlineType) {
                error_ = "inline cell types need a network without a cell library";
                return;
            }
    }
    project_ = project;
    if (!InstallDescribedTypes(*project_, description, &error_)) return;
    // The block is raw zeroed memory with the type's alignment and no constructor call, which is
    // why the destructor ends with free and not delete.
    void* memory = aligned_alloc(alignof(SSimulationBlock), sizeof(SSimulationBlock));
    if (!memory) {
        error_ = "no memory for the block";
        return;
    }
    block_ = static_cast<SSimulationBlock*>(memory);
    memset(static_cast<void*>(block_), 0, sizeof(SSimulationBlock));
    InitializeStateLock(block_);
    SetBlockDefaults(block_, true);
    SetProjectOf(block_, project_);
    project_->block = block_;
    SDescribedOverrides overrides;
    // On failure block_ stays set, so the destructor still releases whatever Grow had made.
    if (!Grow(block_, description, &overrides, &populations_, &error_)) return;
    // The overrides always go through the table, so completing at once and completing later by a
    // call to Complete take the same path.
    IntoBlockOverrides()[block_] = std::move(overrides);
    ok_ = true;
    if (!description.growOnly) Complete();
}

void CDescribedNetwork::Complete() {
    // Does nothing after a failed construction. No run settings are passed, so the defaults apply
    // with the block's worker count.
    if (ok_) CompleteDescribedNetwork(block_);
}

// The network goes first, because its release still needs the block's project and context. A
// project of our own outlives this body, as members are destroyed after it; a caller's project is
// detached only if it still points at this block.
CDescribedNetwork::~CDescribedNetwork() {
    if (!block_) return;
    ReleaseDescribedNetwork(block_);
    if (project_->block == block_) project_->block = nullptr;
    EndEngineContext(block_);
    DeleteStateLock(block_);
    free(block_);
}

SNeuronRecord* CDescribedNetwork::Record(u32 n) const { return NeuronRecordFromIndex(block_, n); }

// Returns copies in pool order, which after completion need not be the order of the description.
std::vector<SSynapse> CDescribedNetwork::Synapses(u32 n, u32 k) const {
    const SCompartment& c = Record(n)->compartments[k];
    // An empty compartment returns before its first synapse index is used, since Grow sets that
    // index only where there are synapses.
    if (!c.synapseCount) return {};
    const SSynapse* first = SynapseFromIndex(block_, NodeOfNeuron(block_, n), c.firstSynapse);
    return std::vector<SSynapse>(first, first + c.synapseCount);
}

// Gives a reference into the live synapse state, so a write through it changes the simulation. j
// counts in pool order with the excitatory synapses first, and must be below the compartment's
// synapse count, which is not checked.
f32& CDescribedNetwork::Weight(u32 n, u32 k, u32 j) const {
    SCompartment& c = Record(n)->compartments[k];
    const bool excitatory = j < c.excitatorySynapseCount;
    const u32 element = excitatory ? j : j - c.excitatorySynapseCount;
    return SynapseStateGroupOf(c, excitatory, element)->weight[element % 4];
}

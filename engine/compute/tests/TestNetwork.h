#pragma once
// A small network built by hand for the measure tests: neurons with their compartments, synapses
// in a one-node synapse pool with their storage, axon terminals, the type tables and a project
// with type names, and the visual-pathway answers that network construction would give.
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "SynapseLookup.h"
#include "compute/MeasureNetwork.h"
#include "NeuronIndex.h"
#include "runtime/memoryManager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct STestSynapse {
    u32 source;
    u8 kind;
    bool excitatory;
    f32 weight;
    u16 delay;
};

/// Per-neuron visual-pathway facts of the test network.
struct STestVisual {
    bool v1 = false;                ///< a V1 sensory neuron
    bool mapped = false;            ///< has a visual-map placement
    bool relay = false;             ///< a mapped thalamic relay neuron
    u16 a = 0, b = 0;               ///< map cell coordinates
    f32 u = 0, v = 0;               ///< map (or visual-field) position
};

class CTestNetwork {
public:
    CTestNetwork() {
        block.reset(static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock))));
        memset(block.get(), 0, sizeof(SSimulationBlock));
        block->stepLength = 1.0f;
        block->volumeCentre[0] = 8.0f;
        block->project = &project;
        memset(&NeuronTypeTables, 0, sizeof NeuronTypeTables);
        current = this;
    }
    ~CTestNetwork() {
        if (block->memoryManager) DestroyMemoryManager(block->memoryManager);
        for (void* p : storage) free(p);
        if (current == this) current = nullptr;
    }

    /// A base type and a neuron type of that base with the given names; answers the type index.
    u8 AddType(const std::string& baseName, const std::string& typeName, u8 category) {
        auto* base = new SBaseNeuron();
        base->name = baseName;
        base->category = category;
        project.AddBaseType(base);
        auto* type = new SNeuron();
        type->name = typeName;
        type->baseIndex = base->runtimeIndex;
        project.AddNeuronType(type);
        NeuronTypeTables.baseCategory[base->runtimeIndex] = category;
        NeuronTypeTables.typeCategory[type->runtimeIndex] = category;
        NeuronTypeTables.typeBase[type->runtimeIndex] = base->runtimeIndex;
        return type->runtimeIndex;
    }
    /// Marks connections from base `source` onto base `target` as excitatory.
    void SetExcitatory(u8 sourceType, u8 targetType) {
        NeuronTypeTables.baseExcitation[NeuronTypeTables.typeBase[sourceType]][NeuronTypeTables.typeBase[targetType]] = 1;
    }

    u32 AddNeuron(u8 type, u32 compartments, f32 x, f32 y, f32 z, u32 triangle = 0xFFFFFFFFu) {
        Neuron n;
        n.type = type;
        n.compartments.resize(compartments);
        for (SCompartment& c : n.compartments) memset(&c, 0, sizeof c);
        n.compartments[0].position[0] = x;
        n.compartments[0].position[1] = y;
        n.compartments[0].position[2] = z;
        n.synapses.resize(compartments);
        neurons.push_back(std::move(n));
        triangles.push_back(triangle);
        visual.emplace_back();
        return u32(neurons.size() - 1);
    }

    void AddSynapse(u32 target, u8 compartment, u32 source, u8 kind, bool excitatory, f32 weight, u16 delay) {
        neurons[target].synapses[compartment].push_back(STestSynapse{source, kind, excitatory, weight, delay});
    }

    /// Lays out the records, the synapse pool, the storage and the terminals.
    void Finalize() {
        const u32 count = u32(neurons.size());
        block->NumNeurons = count;
        records.assign(count, SNeuronRecord{});
        for (SNeuronRecord& r : records) memset(&r, 0, sizeof r);
        block->singleNeuronPool = records.data();
        u64 synapseTotal = 0;
        for (const Neuron& n : neurons)
            for (const auto& list : n.synapses) synapseTotal += list.size();
        block->memoryManager = CreateMemoryManager(&block->claimedMemory, 1);
        SetSynapseCapacity(block->memoryManager, synapseTotal ? synapseTotal : 1, 0);
        terminals.assign(count, {});
        for (u32 i = 0; i < count; ++i) {
            Neuron& n = neurons[i];
            SNeuronRecord& r = records[i];
            r.typeIndex = n.type;
            r.compartments = n.compartments.data();
            r.compartmentCount = u8(n.compartments.size());
            r.Gup = 0.5f;
            r.Gdn = 0.25f;
            for (u32 c = 0; c < n.compartments.size(); ++c) {
                SCompartment& comp = n.compartments[c];
                const u8 child = c + 1 < n.compartments.size() ? u8(c + 1) : 0;
                comp.links = MakeCompartmentLinks(child, 0, c ? u8(c - 1) : kNoParentCompartment);
                auto& list = n.synapses[c];
                std::stable_sort(list.begin(), list.end(),
                                 [](const STestSynapse& x, const STestSynapse& y) { return x.excitatory > y.excitatory; });
                const u32 excitatory = u32(std::count_if(list.begin(), list.end(), [](auto& s) { return s.excitatory; }));
                comp.synapseCount = u16(list.size());
                comp.excitatorySynapseCount = u16(excitatory);
                if (list.empty()) continue;
                comp.firstSynapse = AllocateSynapses(block->memoryManager, list.size(), 0);
                const SSynapseStorageLayout layout = SynapseStorageLayout(u32(list.size()), excitatory);
                void* mem = aligned_alloc(32, (layout.bytes + 31) & ~u64(31));
                memset(mem, 0, layout.bytes);
                storage.push_back(mem);
                comp.synapseState = mem;
                auto* groups = static_cast<SSynapseStateGroup*>(mem);
                for (u32 k = 0; k < list.size(); ++k) {
                    const STestSynapse& s = list[k];
                    const u32 index = comp.firstSynapse + k;
                    SSynapse* rec = SynapseFromIndex(block.get(), 0, index);
                    rec->source = MakeSynapseSource(s.source, s.kind);
                    rec->target = MakeSynapseTarget(i, u8(c));
                    const u32 element = s.excitatory ? k : k - excitatory;
                    const u32 group = (s.excitatory ? 0 : layout.inhibitoryState) + element / 4;
                    groups[group].weight[element % 4] = s.weight;
                    if (s.kind == SourceNetworkNeuron) terminals[s.source].push_back(SAxonTerminal{index, s.delay, 0, 0});
                }
            }
        }
        for (u32 i = 0; i < count; ++i) {
            records[i].axonTerminals = terminals[i].empty() ? nullptr : terminals[i].data();
            records[i].axonTerminalCount = u32(terminals[i].size());
        }
    }

    /// The view network construction would hand the measures.
    SNetworkView View(const CBrainModel* brain = nullptr) const {
        SNetworkView view;
        view.brain = brain;
        view.placementTriangle = triangles.data();
        view.isV1SensoryNeuron = [](const SSimulationBlock*, u32 n) { return current->visual[n].v1; };
        view.getNeuronMapUv = [](const SSimulationBlock*, u32 n, u8* side, f32* u, f32* v) {
            const STestVisual& t = current->visual[n];
            if (!t.mapped) return false;
            *side = 0, *u = t.u, *v = t.v;
            return true;
        };
        view.getV1VisualFieldPos = [](const SSimulationBlock*, u32 n, const SNeuronRecord*, f32* u, f32* v) {
            *u = current->visual[n].u, *v = current->visual[n].v;
        };
        view.isMappedThalamicRelayNeuron = [](const SSimulationBlock*, u32 n) { return current->visual[n].relay; };
        view.getMapCell = [](const SSimulationBlock*, u32 n, u16* a, u16* b) {
            const STestVisual& t = current->visual[n];
            if (!t.mapped) return false;
            *a = t.a, *b = t.b;
            return true;
        };
        return view;
    }

    struct Neuron {
        u8 type = 0;
        std::vector<SCompartment> compartments;
        std::vector<std::vector<STestSynapse>> synapses;
    };
    struct FreeBlock {
        void operator()(SSimulationBlock* b) const { free(b); }
    };

    CNeuroProject project;
    std::unique_ptr<SSimulationBlock, FreeBlock> block;
    std::vector<Neuron> neurons;
    std::vector<SNeuronRecord> records;
    std::vector<std::vector<SAxonTerminal>> terminals;
    std::vector<u32> triangles;
    std::vector<STestVisual> visual;
    std::vector<void*> storage;
    static inline CTestNetwork* current = nullptr;
};

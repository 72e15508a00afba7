#pragma once
// A small network for the measure tests: neurons with their compartments on one node, the type
// tables and a project with type names, and the visual-pathway answers that network construction
// would give, around a described network (NetworkDescription.h) of the synapses the test adds,
// each placed among its compartment's excitatory or inhibitory ones as the test says and reached
// by a terminal when its source is a network neuron. The record filler
// (testsupport/compute/DescribedRecords.h) lays them out: the synapse pool, the storage, the
// terminals.
#include "NetworkDescription.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "SynapseLookup.h"
#include "compute/MeasureNetwork.h"
#include "NeuronIndex.h"
#include "runtime/memoryManager.h"
#include "testsupport/compute/DescribedRecords.h"

#include <algorithm>
#include <cstdio>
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
        SetProjectOf(block.get(), &project);
        memset(&NeuronTypeTables, 0, sizeof NeuronTypeTables);
        current = this;
    }
    ~CTestNetwork() {
        if (block->memoryManager) DestroyMemoryManager(block->memoryManager);
        SetProjectOf(block.get(), nullptr);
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

    /// The network as the record filler reads it: a type for every type index up to the highest
    /// (each excitatory, the synapses' places being given), a population for every run of neurons
    /// of one type and compartment count, and the synapses neuron by neuron, compartment by
    /// compartment, the excitatory ones first and each kind in the order added (so that each
    /// source's terminals come in that order too).
    SNetworkDescription Description() const {
        SNetworkDescription d;
        u8 highest = 0;
        for (const Neuron& n : neurons) highest = std::max(highest, n.type);
        for (u32 t = 0; t <= highest; ++t) d.types.push_back(InlineCellType("type " + std::to_string(t), 0, true));
        for (u32 i = 0; i < neurons.size(); ++i) {
            const Neuron& n = neurons[i];
            if (i == 0 || n.type != neurons[i - 1].type || n.compartments.size() != neurons[i - 1].compartments.size())
                d.populations.push_back({d.types[n.type].name, 1, u8(n.compartments.size())});
            else ++d.populations.back().count;
        }
        for (u32 i = 0; i < neurons.size(); ++i)
            for (u32 c = 0; c < neurons[i].synapses.size(); ++c)
                for (bool excitatory : {true, false})
                    for (const STestSynapse& s : neurons[i].synapses[c]) {
                        if (s.excitatory != excitatory) continue;
                        SDescribedSynapse given{i, u8(c), MakeSynapseSource(s.source, s.kind), s.weight, s.delay, !s.excitatory};
                        given.terminal = s.kind == SourceNetworkNeuron;
                        d.synapses.push_back(given);
                    }
        return d;
    }

    /// Makes the records and their compartments, then lays the synapses out (the record filler).
    void Finalize() {
        const u32 count = u32(neurons.size());
        block->NumNeurons = count;
        records.assign(count, SNeuronRecord{});
        for (SNeuronRecord& r : records) memset(&r, 0, sizeof r);
        block->singleNeuronPool = records.data();
        block->memoryManager = CreateMemoryManager(&block->claimedMemory, 1);
        for (u32 i = 0; i < count; ++i) {
            Neuron& n = neurons[i];
            SNeuronRecord& r = records[i];
            r.compartments = n.compartments.data();
            r.compartmentCount = u8(n.compartments.size());
            r.Gup = 0.5f;
            r.Gdn = 0.25f;
            for (u32 c = 0; c < n.compartments.size(); ++c) {
                const u8 child = c + 1 < n.compartments.size() ? u8(c + 1) : 0;
                n.compartments[c].links = MakeCompartmentLinks(child, 0, c ? u8(c - 1) : kNoParentCompartment);
            }
        }
        std::string error;
        if (!FillDescribedRecords(block.get(), Description(), &filled, &error)) {
            fprintf(stderr, "test network: %s\n", error.c_str());
            abort();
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
    SDescribedRecords filled;
    std::vector<u32> triangles;
    std::vector<STestVisual> visual;
    static inline CTestNetwork* current = nullptr;
};

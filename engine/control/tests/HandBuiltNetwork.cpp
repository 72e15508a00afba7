#include "HandBuiltNetwork.h"

#include "NeuroProject/NeuronRegistry.h"
#include "NeuronIndex.h"
#include "SynapseLookup.h"
#include "compute/ActivitySpectrum.h"
#include "compute/StandardEeg.h"
#include "control/simulationControl.h"
#include "runtime/ProcessSetup.h"
#include "runtime/memoryManager.h"

#include <cstring>

CHandBuiltNetwork::CHandBuiltNetwork() {
    InitializeEngineProcess();
    if (!library.Open() || library.LoadInto(project) != LoadStep::Ok) return;
    block = std::make_unique<SSimulationBlock>();
    memset(block.get(), 0, sizeof(SSimulationBlock));
    SSimulationBlock* b = block.get();
    b->project = &project;
    project.block = b;
    b->stepLength = 1.0f;
    b->NumNeurons = kNeurons;
    b->nodeCount = 2;
    b->nodeRanges[0] = SNeuronIndexRange{0, kNodeSplit};
    b->nodeRanges[1] = SNeuronIndexRange{kNodeSplit, kNeurons};
    b->workerCount = 4;
    b->memoryManager = CreateMemoryManager(&b->claimedMemory, 2);
    AllocateNeuronRecords(b);

    const u32 types = project.neuronTypeCount;
    compartments.resize(kNeurons);
    u64 perNode[2] = {0, 0};
    for (u32 n = 0; n < kNeurons; ++n)
        for (u32 k = 0; k < CompartmentsOf(n); ++k) perNode[n < kNodeSplit ? 0 : 1] += SourcesOf(n, k).size();
    for (u8 d = 0; d < 2; ++d) SetSynapseCapacity(b->memoryManager, perNode[d], d);

    for (u32 n = 0; n < kNeurons; ++n) {
        SNeuronRecord* r = NeuronRecordFromIndex(b, n);
        r->typeIndex = u8(n % types);
        const SBaseNeuron* base = project.baseTypes[project.neuronTypes[r->typeIndex]->baseIndex];
        r->flags = base->extype == 1 ? NeuronExtendedType : 0;
        compartments[n].assign(CompartmentsOf(n), SCompartment{});
        r->compartments = compartments[n].data();
        r->compartmentCount = u8(CompartmentsOf(n));
    }
    for (u32 n = 0; n < kNeurons; ++n) {
        SNeuronRecord* r = NeuronRecordFromIndex(b, n);
        const u8 node = NodeOfNeuron(b, n);
        for (u32 k = 0; k < r->compartmentCount; ++k) {
            SCompartment& c = r->compartments[k];
            c.links = MakeCompartmentLinks(0, 0, k == 0 ? kNoParentCompartment : 0);
            c.layer = 2;
            const std::vector<u32> sources = SourcesOf(n, k);
            c.synapseCount = u16(sources.size());
            c.firstSynapse = AllocateSynapses(b->memoryManager, sources.size(), node);
            for (size_t j = 0; j < sources.size(); ++j) {
                SSynapse* s = SynapseFromIndex(b, node, c.firstSynapse + j);
                *s = SSynapse{0, sources[j], MakeSynapseTarget(n, u8(k))};
                if (u8(sources[j] >> 24) == SourceNetworkNeuron) ++NeuronRecordFromIndex(b, sources[j])->axonTerminalCount;
            }
        }
    }
    // The unconnected synapses of every fifth neuron, as synapse growth would have counted them.
    b->unconnectedSynapses = kNeurons / 5;
    ok = true;
}

CHandBuiltNetwork::~CHandBuiltNetwork() {
    if (!block) return;
    SSimulationBlock* b = block.get();
    if (b->stimulator && simulationServices.destroyStimulator) simulationServices.destroyStimulator(b);
    if (engineEeg.block == b) engineEeg.Release();
    delete project.neuronRegistry;
    project.neuronRegistry = nullptr;
    for (u32 n = 0; n < kNeurons && b->memoryManager; ++n) {
        SNeuronRecord* r = NeuronRecordFromIndex(b, n);
        r->compartments = nullptr;
        r->axonTerminals = nullptr;
    }
    ReleaseNeuronRecords(b);
    DestroyMemoryManager(b->memoryManager);
    FreeSpectrumBuffers(b);
    free(b->delayHistogram);
    free(b->injectedCurrentIndex);
    free(b->injectedCurrents);
    free(b->neuronRates);
}

std::vector<u32> CHandBuiltNetwork::SourcesOf(u32 n, u32 k) {
    // Listed from high to low, so that the order the build makes is its own.
    std::vector<u32> s;
    if (n % 5 == 0 && k == 0) s.push_back(MakeSynapseSource(n, 0xFF));
    s.push_back((n + 13 + k) % kNeurons);
    s.push_back((n + 7) % kNeurons);
    if (n % 4 == 0) s.push_back(MakeSynapseSource(40 + n, SourceExternalExcitatory));
    s.push_back((n + 1 + 2 * k) % kNeurons);
    s.push_back((n + 5) % kNeurons);
    return s;
}

std::vector<SSynapse> CHandBuiltNetwork::Synapses(u32 n, u32 k) const {
    const SNeuronRecord* r = NeuronRecordFromIndex(block.get(), n);
    const SCompartment& c = r->compartments[k];
    const SSynapse* first = SynapseFromIndex(block.get(), NodeOfNeuron(block.get(), n), c.firstSynapse);
    return std::vector<SSynapse>(first, first + c.synapseCount);
}

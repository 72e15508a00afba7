#pragma once
// A network for the step tests, built in code straight into the engine's pools: a simulation
// block on one or two NUMA nodes (the second one simulated where the machine has only one) with
// a thread layout for a chosen number of compute threads, and the project tables the compute
// threads copy, around a described network (NetworkDescription.h) of one-compartment
// regular-spiking neurons whose synapses, terminals, external sources and injected currents (the
// only drive) the record filler lays out.
#include "NetworkDescription.h"
#include "NeuronIndex.h"
#include "SynapseLookup.h"
#include "compute/ComputeThreadPool.h"
#include "compute/EngineWords.h"
#include "compute/KernelContext.h"
#include "compute/SynapticDelivery.h"
#include "testsupport/compute/BaseParams.h"
#include "testsupport/compute/DescribedRecords.h"
#include "testsupport/compute/RunSettingsOf.h"
#include "testsupport/compute/StepOf.h"
#include "testsupport/compute/UnitStepBlock.h"
#include "runtime/Topology.h"
#include "runtime/cachedMalloc.h"
#include "runtime/memoryManager.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

/// How synapses release.
enum class ReleaseKind {
    Plastic,   ///< ordinary short-term plasticity: U 0.5, F 50 ms, D 100 ms
    Counting,  ///< every delivery releases exactly 0.375 x weight, and AMPA does not decay, so a
               ///< target's gAmpa counts its deliveries
};

class CStepNetwork {
public:
    /// `neurons` split evenly over `nodes` nodes (1 or 2), `threads` split evenly too (the first
    /// half on node 0).
    CStepNetwork(u32 neurons, u32 threads, ReleaseKind kind = ReleaseKind::Plastic, u32 nodes = 1)
        : neuronCount(neurons), nodeCount(nodes) {
        block = static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock)));
        memset(block, 0, sizeof(SSimulationBlock));
        InitializeStateLock(block);
        FillEvenThreadLayout(block, layout, neurons, threads, nodes);
        SetUnitStepConstants(block);
        if (kind == ReleaseKind::Counting) block->conductanceDecay[0] = 1.0f;

        // The network: pyramidal cells (type 0) and relay cells (type 1) at -60 mV, one compartment
        // each; the synapses and drives the test gives.
        description.types = {InlineCellType("Pyr", 16, true, -60.0f), InlineCellType("Relay", 40, true, -60.0f)};
        typeOf.assign(neurons, 0);
        records.resize(neurons);
        memset(records.data(), 0, records.size() * sizeof(SNeuronRecord));
        compartments.resize(neurons);
        for (u32 n = 0; n < neurons; ++n) {
            StartDescribedCompartment(compartments[n], 0, 1, LayerSlotIII, description.types[0].rest);
            records[n].compartments = &compartments[n];
            records[n].compartmentCount = 1;
        }
        block->singleNeuronPool = records.data();
        for (u32 k = 0; k < nodes; ++k) {
            SNeuronRecord* first = records.data() + block->nodeRanges[k].firstNeuron;
            block->nodeNeuronPools[k] = first;
            bounds[k] = SNodePoolBounds{first, records.data() + block->nodeRanges[k].endNeuron};
        }
        block->nodePoolBounds = bounds;

        injectedIndex.resize(neurons);
        for (u32 n = 0; n < neurons; ++n) injectedIndex[n] = n;
        injected.assign(neurons, 0.0f);
        block->injectedCurrentFlag = 1;
        block->injectedCurrentIndex = injectedIndex.data();
        block->injectedCurrents = injected.data();

        block->memoryManager = CreateMemoryManager(&block->claimedMemory, nodes);
        block->cachedMalloc = CachedMallocInit(&block->claimedMemory, nodes, 16, 1 << 20);

        // One base type, excitatory onto itself, without spike-timing-dependent plasticity; two
        // regular-spiking "izhikevich" neuron types of it: type 0 a cortical pyramidal cell, type 1
        // a thalamic relay cell.
        memset(typeBase, 0, sizeof typeBase);
        memset(typeModel, 0, sizeof typeModel);
        memset(typeCategory, 0, sizeof typeCategory);
        memset(baseExcitation, 0, sizeof baseExcitation);
        typeCategory[0] = description.types[0].category;
        typeCategory[1] = description.types[1].category;
        baseExcitation[0] = 1;
        const f32 rs[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
        for (SModelParamRecord& m : modelParams) memcpy(m.values, rs, sizeof rs);
        baseParams[0] = KernelBaseParamsFor(-60.0f, 10.0f, 30.0f, 20.0f);
        memset(&pair, 0, sizeof pair);
        pair.SynWeightMin = 0.0f;
        pair.SynWeightMax = 1000.0f;
        pair.EnableSTDP = 0;
        kinetics = kind == ReleaseKind::Counting ? SSynapseKinetics{0.5f, 1e-6f, 1e-6f, 1.0f, 0.0f}
                                                 : SSynapseKinetics{0.5f, 50.0f, 100.0f, 1.0f, 0.0f};
        source.tables = SKernelTables{typeBase, typeModel, typeCategory, baseExcitation, modelParams, baseParams,
                                      &pair, &pair, 1, nullptr, nullptr, 0};
        source.neuronTypeCount = 2;
        source.synapseKinetics = &kinetics;
        source.synapseTypeCount = 1;
        projectKernelSource = &source;
    }

    /// The run's settings a manager of this network is handed: its workers, and no warm-up noise
    /// (the spontaneous release of the first steps would drive every neuron of the tests' chains).
    SRunSettings RunSettings() const {
        SRunSettings settings = RunSettingsOf(block);
        settings.warmupNoise = false;
        return settings;
    }

    ~CStepNetwork() {
        projectKernelSource = nullptr;
        ResetEngineWords();
        DestroyMemoryManager(block->memoryManager);
        CachedMallocShutdown(block->cachedMalloc);
        DeleteStateLock(block);
        free(block);
    }

    CStepNetwork(const CStepNetwork&) = delete;
    CStepNetwork& operator=(const CStepNetwork&) = delete;

    /// Makes neuron n a thalamic relay cell (type 1) instead of a pyramidal cell (type 0).
    void MakeRelay(u32 n) {
        typeOf[n] = 1;
        records[n].typeIndex = 1;
    }

    /// Injected current of neuron n (the only drive of the network).
    void SetDrive(u32 n, f32 current) {
        injected[n] = current;
        description.currents.push_back(SDescribedCurrent{n, current});
    }

    /// A synapse from network neuron `from` onto the soma of `to`, reached after `delay` steps.
    void Connect(u32 from, u32 to, u16 delay, f32 weight) {
        description.synapses.push_back(SDescribedSynapse{to, 0, MakeSynapseSource(from, SourceNetworkNeuron), weight, delay});
    }

    /// An inhibitory synapse from network neuron `from` onto the soma of `to` (placed after the
    /// compartment's excitatory ones).
    void ConnectInhibitory(u32 from, u32 to, u16 delay, f32 weight) {
        description.synapses.push_back(
            SDescribedSynapse{to, 0, MakeSynapseSource(from, SourceNetworkNeuron), weight, delay, true});
    }

    /// The weight of the soma's j-th synapse (excitatory ones first).
    f32& WeightOnto(u32 n, u32 j) {
        SCompartment& c = compartments[n];
        const bool excitatory = j < c.excitatorySynapseCount;
        const u32 element = excitatory ? j : j - c.excitatorySynapseCount;
        return SynapseStateGroupOf(c, excitatory, element)->weight[element % 4];
    }

    /// An excitatory external source (a retina cell) with one synapse onto the soma of `to`;
    /// returns the source's index.
    u32 AddExternalSource(u32 to, u16 delay, f32 weight) {
        description.synapses.push_back(
            SDescribedSynapse{to, 0, MakeSynapseSource(externalCount, SourceExternalExcitatory), weight, delay});
        return externalCount++;
    }

    /// Lays the described network out in the records (testsupport/compute/DescribedRecords.h):
    /// the neurons' types, the synapses per target compartment in its node's synapse pool with
    /// their storage, every terminal array, the drives and the network totals.
    void Finalize() {
        description.populations.clear();
        for (u32 n = 0; n < neuronCount; ++n)
            if (n == 0 || typeOf[n] != typeOf[n - 1]) description.populations.push_back({description.types[typeOf[n]].name, 1});
            else ++description.populations.back().count;
        std::string error;
        if (!FillDescribedRecords(block, description, &filled, &error)) {
            fprintf(stderr, "step network: %s\n", error.c_str());
            abort();
        }
    }

    SCompartment& Soma(u32 n) { return compartments[n]; }
    SSynapse* SynapseOnto(u32 n, u32 j = 0) {
        return SynapseFromIndex(block, NodeOfNeuron(block, n), compartments[n].firstSynapse + j);
    }

    u32 neuronCount;
    u32 nodeCount;
    SSimulationBlock* block;
    SThreadLayout layout;
    std::vector<SNeuronRecord> records;
    std::vector<SCompartment> compartments;
    SNodePoolBounds bounds[2];
    std::vector<u32> injectedIndex;
    std::vector<f32> injected;
    /// The network as the test describes it (populations of the types as MakeRelay leaves them).
    SNetworkDescription description;
    SDescribedRecords filled;

    u8 typeBase[kKernelMaxTypes];
    u8 typeModel[kKernelMaxTypes];
    u8 typeCategory[kKernelMaxTypes];
    u8 baseExcitation[kKernelMaxTypes * kKernelMaxTypes];
    SModelParamRecord modelParams[4];
    SKernelBaseParams baseParams[1];
    SSynapseParamRecord pair;
    SSynapseKinetics kinetics;
    SProjectKernelSource source;

private:
    std::vector<u8> typeOf;
    u32 externalCount = 0;
};

/// Chains of regular-spiking neurons, each link one synapse with a delay of 1 to 3 steps; the
/// first neuron of every chain is driven by its own injected current: a network that keeps spiking.
inline void BuildChains(CStepNetwork& net, u32 chains, u32 length) {
    for (u32 c = 0; c < chains; ++c) {
        const u32 first = c * length;
        net.SetDrive(first, 70.0f + 2.5f * f32(c));
        for (u32 k = 0; k + 1 < length; ++k) net.Connect(first + k, first + k + 1, u16(1 + (first + k) % 3), 400.0f);
    }
    net.Finalize();
}

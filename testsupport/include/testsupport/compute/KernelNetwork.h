#pragma once
// A small network for the kernel tests and the kernel benchmark: a simulation block with neurons
// spread over one or more (possibly simulated) NUMA nodes, their compartments in one array, the
// per-type tables the kernels read, and a kernel context over all of it, around a described
// network (NetworkDescription.h) of the synapses the test adds one by one, each with its synapse
// type and, where the test gives one, its source's terminal. The record filler
// (testsupport/compute/DescribedRecords.h) lays them out: the synapses in the node pools with
// their storage, the terminals, the records' types.
#include "NetworkDescription.h"
#include "testsupport/compute/BaseParams.h"
#include "testsupport/compute/DescribedRecords.h"
#include "NeuroProject/TypeTables.h"
#include "compute/FiringsBuffer.h"
#include "compute/KernelContext.h"
#include "compute/MembraneKernels.h"
#include "compute/SynapticDelivery.h"
#include "NeuronIndex.h"
#include "platform/VirtualMemory.h"
#include "runtime/ProcessSetup.h"
#include "runtime/Topology.h"
#include "runtime/cachedMalloc.h"
#include "runtime/memoryManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

/// A zero-filled array of `count` T in its own mapping, advised to use huge pages before it is
/// first touched, as the engine's node pools are (plain vectors would time page walks, not the
/// kernels, in the benchmarks).
template <class T>
class CMappedArray {
public:
    CMappedArray() = default;
    explicit CMappedArray(size_t count) : count_(count) {
        bytes_ = count * sizeof(T);
        if (bytes_ == 0) return;
        data_ = static_cast<T*>(platform::ReserveAndCommit(bytes_, -1, false));
        if (!data_) {
            fprintf(stderr, "test network: out of memory\n");
            abort();
        }
        platform::AdviseHugePages(data_, bytes_);
    }
    ~CMappedArray() { platform::ReleaseAddressSpace(data_, bytes_); }
    CMappedArray(const CMappedArray&) = delete;
    CMappedArray& operator=(const CMappedArray&) = delete;
    CMappedArray(CMappedArray&& o) noexcept : data_(o.data_), count_(o.count_), bytes_(o.bytes_) {
        o.data_ = nullptr;
        o.count_ = o.bytes_ = 0;
    }
    CMappedArray& operator=(CMappedArray&& o) noexcept {
        std::swap(data_, o.data_);
        std::swap(count_, o.count_);
        std::swap(bytes_, o.bytes_);
        return *this;
    }
    T* data() const { return data_; }
    size_t size() const { return count_; }
    T& operator[](size_t i) const { return data_[i]; }

private:
    T* data_ = nullptr;
    size_t count_ = 0;
    size_t bytes_ = 0;
};

/// Handle of a synapse added to the test network: its node and pool index after Finalize.
struct SKernelTestSynapse {
    u32 targetNeuron;
    u8 compartment;
    u32 source;       ///< SSynapse::source word
    u8 type;          ///< synapse type runtime index
    f32 weight;
    bool excitatory;  ///< placed in the excitatory section
    u8 node;          ///< node of the target neuron
    u32 poolIndex;    ///< filled by Finalize
    bool terminal;    ///< reached through a terminal of its source (AddTerminal)
    u16 delay;        ///< the terminal's
};

/// A pair record of synapses that learn: potentiation `aPlus` and depression `aMinus` per pairing,
/// weights kept within 0 and `weightMax`.
inline SSynapseParamRecord StdpPair(f32 aPlus, f32 aMinus, f32 weightMax) {
    SSynapseParamRecord r{};
    r.EnableSTDP = 1;
    r.StdpAPlusFac = aPlus;
    r.StdpAMinusFac = aMinus;
    r.SynWeightMin = 0.0f;
    r.SynWeightMax = weightMax;
    return r;
}

class CKernelNetwork {
public:
    /// A network with `neuronsPerNode[k]` neurons on node k, every neuron of type 0 with one
    /// compartment at -60 mV; dt 1 ms (or 0.5 with `halfMs`).
    explicit CKernelNetwork(const std::vector<u32>& neuronsPerNode, bool halfMs = false) {
        block = std::make_unique<SSimulationBlock>();
        memset(block.get(), 0, sizeof(SSimulationBlock));
        copy = std::make_unique<SSimulationBlock>();
        layout = std::make_unique<SThreadLayout>();
        memset(layout.get(), 0, sizeof(SThreadLayout));

        block->stepLength = halfMs ? 0.5f : 1.0f;
        block->stepsPerMs = halfMs ? 2.0f : 1.0f;
        block->stepsPerMsInt = halfMs ? 2 : 1;
        const f32 taus[4] = {5.0f, 150.0f, 6.0f, 150.0f};
        for (int i = 0; i < 4; ++i) block->conductanceDecay[i] = std::exp(-block->stepLength / taus[i]);
        for (u8& s : block->experimentHemisphere) s = 1;
        for (u8& s : block->experimentLayer) s = 1;
        for (u8& s : block->experimentReceptor) s = 1;
        block->volumeCentre[0] = 16.0f;

        const u32 nodes = u32(neuronsPerNode.size());
        block->nodeCount = nodes;
        layout->nodeCount = nodes;
        u32 first = 0;
        pools.resize(nodes);
        bounds.resize(nodes);
        for (u32 n = 0; n < nodes; ++n) {
            pools[n] = CMappedArray<SNeuronRecord>(neuronsPerNode[n]);
            block->nodeRanges[n] = SNeuronIndexRange{first, first + neuronsPerNode[n]};
            layout->nodes[n].firstNeuron = first;
            layout->nodes[n].endNeuron = first + neuronsPerNode[n];
            block->nodeNeuronPools[n] = pools[n].data();
            bounds[n] = SNodePoolBounds{pools[n].data(), pools[n].data() + pools[n].size()};
            first += neuronsPerNode[n];
        }
        block->NumNeurons = first;
        block->singleNeuronPool = pools[0].data();
        block->nodePoolBounds = bounds.data();
        block->threadLayout = layout.get();
        block->workerCount = 1;
        block->delayRingLength = 21;

        block->memoryManager = CreateMemoryManager(&block->claimedMemory, nodes);
        block->cachedMalloc = CachedMallocInit(&block->claimedMemory, nodes, 16, 1 << 20);

        // One contiguous compartment array, as network construction lays them out.
        compartmentPool = CMappedArray<SCompartment>(size_t(first) * 8 + 64);
        compartmentRanges.resize(first);
        for (u32 i = 0; i < first; ++i) SetCompartments(i, 1);

        memset(&types, 0, sizeof types);
        modelParams.assign(2 * kKernelMaxTypes, SModelParamRecord{});
        baseParams.resize(kKernelMaxTypes);
        for (SKernelBaseParams& b : baseParams) b = KernelBaseParamsFor(-60.0f, 10.0f, 30.0f, 20.0f);
        SetBaseTypeCount(2);
        // Type 0: a regular-spiking pyramidal cell of base 0.
        const f32 rs[12] = {-60, -40, 35, 100, 0.03f, -2, -50, 100, 0.7f, 0, 0, 0};
        SetType(0, 0, 0, 16, rs, rs);
    }

    ~CKernelNetwork() {
        for (FiringsBuffer* b : buffers) b->Release(block->nodeCount);
        DestroyMemoryManager(block->memoryManager);
        CachedMallocShutdown(block->cachedMalloc);
    }

    CKernelNetwork(const CKernelNetwork&) = delete;
    CKernelNetwork& operator=(const CKernelNetwork&) = delete;

    /// Gives neuron `n` `count` compartments in a chain (soma, then each the child of the one
    /// before), all at -60 mV with traces at -60.
    void SetCompartments(u32 n, u32 count) {
        if (poolUsed + count > compartmentPool.size()) {
            fprintf(stderr, "test network: compartment array full\n");
            abort();
        }
        compartmentRanges[n] = SCompartmentRange{u32(poolUsed), count};
        poolUsed += count;
        for (u32 k = 0; k < count; ++k) {
            SCompartment& c = Compartment(n, k);
            StartDescribedCompartment(c, k, count, LayerSlotIII, -60.0f);
            c.position[0] = 10.0f;
        }
        SNeuronRecord& r = *Record(n);
        r.compartments = &Compartment(n, 0);
        r.compartmentCount = u8(count);
    }

    static void SetState(SCompartment& c, f32 v, f32 u) {
        c.v = v;
        c.u = u;
        c.vTraceRing[0] = c.vTraceRing[1] = c.vTraceRing[2] = v;
        c.vTrace = v;
        c.ltdScale = 1.0f;
        c.vTraceSum = 0.0f;
    }

    SNeuronRecord* Record(u32 n) { return NeuronRecordFromIndex(block.get(), n); }
    SCompartment& Compartment(u32 n, u32 k) { return compartmentPool[compartmentRanges[n].first + k]; }
    u32 CompartmentCount(u32 n) const { return compartmentRanges[n].count; }

    void SetBaseTypeCount(u32 n) {
        baseCount = n;
        synapseParams.assign(n * n, SSynapseParamRecord{});
        synapseParamsT.assign(n * n, SSynapseParamRecord{});
    }

    /// Neuron type `type` of base `base` with model and category, somatic and dendritic sets.
    void SetType(u8 type, u8 base, u8 model, u8 category, const f32 soma[12], const f32 dendrite[12]) {
        typeBase[type] = base;
        typeModel[type] = model;
        typeCategory[type] = category;
        memcpy(modelParams[2 * type].values, soma, 48);
        memcpy(modelParams[2 * type + 1].values, dendrite, 48);
    }

    /// The pair record of (source base, target base), stored in both matrices.
    void SetPair(u8 source, u8 target, const SSynapseParamRecord& r) {
        synapseParams[source * baseCount + target] = r;
        synapseParamsT[target * baseCount + source] = r;
    }

    /// Appends a synapse type and returns its runtime index.
    u8 AddSynapseType(const SSynapseKinetics& k) {
        synapseTypes.push_back(SSynapseTypeRuntime{});
        releaseTables.emplace_back();
        BuildSynapseTypeRuntime(k, block->stepLength, &synapseTypes.back(), &releaseTables.back());
        return u8(synapseTypes.size() - 1);
    }

    /// Adds a synapse onto compartment `k` of `target` from network neuron `source` (kind 0) or
    /// from an external source of `kind`; returns its handle. Excitatory-ness for network
    /// sources follows baseExcitation, so set the pair before adding.
    u32 AddSynapse(u32 target, u8 k, u32 source, u8 kind, u8 type, f32 weight) {
        SKernelTestSynapse s{};
        s.targetNeuron = target;
        s.compartment = k;
        s.source = MakeSynapseSource(source, kind);
        s.type = type;
        s.weight = weight;
        if (kind == SourceNetworkNeuron)
            s.excitatory = baseExcitation[typeBase[Record(source)->typeIndex] * kKernelMaxTypes +
                                          typeBase[Record(target)->typeIndex]] != 0;
        else
            s.excitatory = kind == SourceExternalExcitatory;
        s.node = NodeOfNeuron(block.get(), target);
        synapses.push_back(s);
        return u32(synapses.size() - 1);
    }

    /// An axon terminal of neuron `source` onto synapse handle `synapse` with `delay` steps: the
    /// synapse's own source, one terminal a synapse, each source's in the order of its synapses.
    void AddTerminal(u32 source, u32 synapse, u16 delay) {
        SKernelTestSynapse& s = synapses[synapse];
        if (s.source != MakeSynapseSource(source, SourceNetworkNeuron) || s.terminal ||
            (lastTerminal.count(source) && lastTerminal[source] > synapse)) {
            fprintf(stderr, "test network: a terminal of neuron %u the description cannot give\n", source);
            abort();
        }
        lastTerminal[source] = synapse;
        s.terminal = true;
        s.delay = delay;
    }

    /// The network as the record filler reads it: a type for every type index up to the highest
    /// a record has (each excitatory, the synapses' places being given), a population for every
    /// run of neurons of one type and compartment count, and the synapses in the order added,
    /// placed among the excitatory or the inhibitory ones as AddSynapse found them.
    SNetworkDescription Description() {
        SNetworkDescription d;
        u8 highest = 0;
        for (u32 n = 0; n < block->NumNeurons; ++n) highest = std::max(highest, Record(n)->typeIndex);
        for (u32 t = 0; t <= highest; ++t) d.types.push_back(InlineCellType("type " + std::to_string(t), typeCategory[t], true));
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            const SNeuronRecord& r = *Record(n);
            if (n == 0 || r.typeIndex != Record(n - 1)->typeIndex || r.compartmentCount != Record(n - 1)->compartmentCount)
                d.populations.push_back({d.types[r.typeIndex].name, 1, r.compartmentCount});
            else ++d.populations.back().count;
        }
        for (const SKernelTestSynapse& s : synapses) {
            SDescribedSynapse given{s.targetNeuron, s.compartment, s.source, s.weight, std::nullopt, !s.excitatory, s.type, s.terminal};
            if (s.terminal) given.delay = s.delay;
            d.synapses.push_back(given);
        }
        return d;
    }

    /// Lays the synapses and terminals out (the record filler), then makes the kernel context.
    void Finalize() {
        std::string error;
        if (!FillDescribedRecords(block.get(), Description(), &filled, &error, processInfo.largePagesEnabled != 0)) {
            fprintf(stderr, "test network: %s\n", error.c_str());
            abort();
        }
        for (u32 i = 0; i < synapses.size(); ++i) synapses[i].poolIndex = filled.poolIndex[i];
        *copy = *block;
        InitKernelContext(&ctx, block.get(), copy.get(), Tables());
        spikeList.assign(block->NumNeurons, 0);
        ctx.spikeList = spikeList.data();
        ctx.spikeCapacity = u32(spikeList.size());
    }

    SKernelTables Tables() const {
        SKernelTables t{};
        PointAtTypeTables(&t, types);
        t.typeModelParams = modelParams.data();
        t.baseParams = baseParams.data();
        t.synapseParams = synapseParams.data();
        t.synapseParamsT = synapseParamsT.data();
        t.baseTypeCount = baseCount;
        t.synapseTypes = synapseTypes.data();
        t.releaseTables = releaseTables.data();
        t.synapseTypeCount = u32(synapseTypes.size());
        return t;
    }

    /// Re-reads the tables into the context (after changing types or pairs).
    void RefreshTables() { ctx.tables = Tables(); }

    SSynapse& Synapse(u32 handle) {
        const SKernelTestSynapse& s = synapses[handle];
        const SMemoryNodeEntry& e = block->memoryManager->nodes[s.node];
        return *SynapseFromPool(e.synapsePool->base, e.synapseSize, s.poolIndex);
    }
    SSynapseStateGroup& StateOf(u32 handle, u32* lane) {
        const SKernelTestSynapse& s = synapses[handle];
        const SCompartment& c = Compartment(s.targetNeuron, s.compartment);
        const SSynapseSlot slot = SynapseSlotInCompartment(c, s.poolIndex);
        *lane = slot.lane;
        return *SynapseStateGroupOf(c, slot.excitatory, slot.element);
    }
    SSynapseReleaseGroup& ReleaseOf(u32 handle, u32* lane) {
        const SKernelTestSynapse& s = synapses[handle];
        const SCompartment& c = Compartment(s.targetNeuron, s.compartment);
        const SSynapseSlot slot = SynapseSlotInCompartment(c, s.poolIndex);
        *lane = slot.lane;
        return *SynapseReleaseGroupOf(c, slot.excitatory, slot.element);
    }

    /// A delay buffer for worker `thread` on `node` (the layout's worker table is set to match).
    FiringsBuffer* MakeBuffer(u32 thread, u8 node) {
        layout->workerNode[thread] = node;
        auto b = std::make_unique<FiringsBuffer>();
        memset(b.get(), 0, sizeof(FiringsBuffer));
        b->Init(block.get(), thread);
        buffers.push_back(b.get());
        ownedBuffers.push_back(std::move(b));
        return buffers.back();
    }

    std::unique_ptr<SSimulationBlock> block;
    std::unique_ptr<SSimulationBlock> copy;
    std::unique_ptr<SThreadLayout> layout;
    std::vector<CMappedArray<SNeuronRecord>> pools;
    std::vector<SNodePoolBounds> bounds;
    struct SCompartmentRange {
        u32 first, count;
    };
    CMappedArray<SCompartment> compartmentPool;
    std::vector<SCompartmentRange> compartmentRanges;
    size_t poolUsed = 0;
    std::vector<SKernelTestSynapse> synapses;
    SDescribedRecords filled;
    SNeuronTypeTables types;                      ///< the type tables, as the project builds them
    u8* const typeBase = types.typeBase;
    u8* const typeModel = types.typeModel;
    u8* const typeCategory = types.typeCategory;
    u8* const baseExcitation = &types.baseExcitation[0][0];  ///< [source base x 128 + target base]
    std::vector<SModelParamRecord> modelParams;
    std::vector<SKernelBaseParams> baseParams;
    std::vector<SSynapseParamRecord> synapseParams, synapseParamsT;
    u32 baseCount = 0;
    std::vector<SSynapseTypeRuntime> synapseTypes;
    std::vector<SReleaseTables> releaseTables;
    SKernelContext ctx{};
    std::vector<u32> spikeList;
    std::vector<FiringsBuffer*> buffers;

private:
    std::map<u32, u32> lastTerminal;  ///< each source's latest terminal's synapse
    std::vector<std::unique_ptr<FiringsBuffer>> ownedBuffers;
};

#pragma once
// The four records the simulated network lives in, shared by every part of the engine:
// neurons, their compartments, their outgoing axon terminals and their incoming synapses.
// All are little-endian plain records; widths and offsets are part of the contract (the GPU
// node, the data maps and the dumps read them byte for byte).
#include "SimulationBlock.h"
#include "varnel/VarnelLog.h"

#include <cinttypes>
#include <cstddef>

/// One axon target point: x, y, z and a fourth value.
struct SAxonTarget {
    f32 x, y, z, w;
};

struct SCompartment;

/// Bits of `SNeuronRecord::flags`.
enum NeuronFlags : u8 {
    NeuronExtendedType = 0x01,   ///< the base type's extype is 1
    NeuronAxonsBuilt = 0x02,     ///< the neuron's axons have been built
    NeuronTarget2Valid = 0x04,   ///< axonTargets[1] is valid
    NeuronTarget3Valid = 0x08,   ///< axonTargets[2] is valid
    NeuronDisabled = 0x80,       ///< the step skips the neuron: it neither integrates nor spikes
};

/// One record per neuron, in the per-node neuron pools.
struct SNeuronRecord {
    SAxonTarget axonTargets[3];      ///< targets of the axon branches (network construction, renderers)
    SCompartment* compartments;      ///< the neuron's compartments, the soma first
    SAxonTerminal* axonTerminals;    ///< the neuron's outgoing connections
    u32 axonTerminalCount;           ///< entries of axonTerminals
    u32 spikeCount;                  ///< incremented at every somatic spike
    f32 Gup;                         ///< coupling conductance for currents from child compartments
    f32 Gdn;                         ///< coupling conductance for the current from the parent
    u8 compartmentCount;             ///< entries of compartments (at most 255)
    u8 flags;                        ///< NeuronFlags
    u8 typeIndex;                    ///< runtime index of the neuron's type
    u8 spare[13];                    ///< not read by the kernels
};
static_assert(sizeof(SNeuronRecord) == 96);
static_assert(offsetof(SNeuronRecord, axonTargets) == 0);
static_assert(offsetof(SNeuronRecord, compartments) == 48);
static_assert(offsetof(SNeuronRecord, axonTerminals) == 56);
static_assert(offsetof(SNeuronRecord, axonTerminalCount) == 64);
static_assert(offsetof(SNeuronRecord, spikeCount) == 68);
static_assert(offsetof(SNeuronRecord, Gup) == 72);
static_assert(offsetof(SNeuronRecord, Gdn) == 76);
static_assert(offsetof(SNeuronRecord, compartmentCount) == 80);
static_assert(offsetof(SNeuronRecord, flags) == 81);
static_assert(offsetof(SNeuronRecord, typeIndex) == 82);
static_assert(offsetof(SNeuronRecord, spare) == 83);

/// Cortical layer slots of `SCompartment::layer`; 6 and above are non-cortical cells.
enum LayerSlotCode : u8 {
    LayerSlotI = 0,
    LayerSlotII = 1,
    LayerSlotIII = 2,
    LayerSlotIV = 3,
    LayerSlotV = 4,
    LayerSlotVI = 5,
    LayerSlotNonCortical = 6,
};

/// Kinds of `SCompartment::kind`.
enum CompartmentKind : u8 { CompartmentKindSoma = 2, CompartmentKindDendrite = 3 };

/// The parent byte of a compartment without a parent (the soma).
inline constexpr u8 kNoParentCompartment = 255;
/// Most compartments of one neuron (255 is reserved for "no parent").
inline constexpr u32 kMaxCompartmentsPerNeuron = 255;

/// One record per compartment of a neuron.
struct SCompartment {
    f32 position[3];                 ///< x, y, z; the kernels read only the soma's x
    u8 layer;                        ///< LayerSlotCode (read on the soma)
    u8 kind;                         ///< CompartmentKind, set by the builders that tell soma from dendrite
    u8 spare0[2];
    f32 gAmpa;                       ///< AMPA conductance
    f32 gNmda;                       ///< NMDA conductance
    f32 gGabaA;                      ///< GABAa conductance
    f32 gGabaB;                      ///< GABAb conductance
    f32 v;                           ///< membrane potential in mV
    f32 u;                           ///< recovery variable, or adaptation current (AdEx)
    f32 vTraceRing[3];               ///< last three values of the fast trace of v, slot = step mod 3
    f32 vTrace;                      ///< slow trace of v
    f32 ltdScale;                    ///< homeostatic factor of depression
    f32 vTraceSum;                   ///< sum of vTrace over the current 1000-step window
    u64 lastSpikeStep;               ///< step of the compartment's last spike
    void* synapseState;              ///< the compartment's synapse storage
    u32 links;                       ///< byte 0 first child, 1 second child, 2 parent (255 none)
    u32 firstSynapse;                ///< pool index of the first synapse in the node's pool
    u16 synapseCount;                ///< all synapses of the compartment
    u16 excitatorySynapseCount;      ///< how many of them (the first ones) are excitatory
    u8 spare1[4];
};
static_assert(sizeof(SCompartment) == 96);
static_assert(offsetof(SCompartment, position) == 0);
static_assert(offsetof(SCompartment, layer) == 12);
static_assert(offsetof(SCompartment, gAmpa) == 16);
static_assert(offsetof(SCompartment, gNmda) == 20);
static_assert(offsetof(SCompartment, gGabaA) == 24);
static_assert(offsetof(SCompartment, gGabaB) == 28);
static_assert(offsetof(SCompartment, v) == 32);
static_assert(offsetof(SCompartment, u) == 36);
static_assert(offsetof(SCompartment, vTraceRing) == 40);
static_assert(offsetof(SCompartment, vTrace) == 52);
static_assert(offsetof(SCompartment, ltdScale) == 56);
static_assert(offsetof(SCompartment, vTraceSum) == 60);
static_assert(offsetof(SCompartment, lastSpikeStep) == 64);
static_assert(offsetof(SCompartment, synapseState) == 72);
static_assert(offsetof(SCompartment, links) == 80);
static_assert(offsetof(SCompartment, firstSynapse) == 84);
static_assert(offsetof(SCompartment, synapseCount) == 88);
static_assert(offsetof(SCompartment, excitatorySynapseCount) == 90);

/// The live state fields of a compartment, gAmpa through vTraceSum, that a data-map refresh copies.
inline constexpr size_t kCompartmentStateOffset = offsetof(SCompartment, gAmpa);
inline constexpr size_t kCompartmentStateBytes = offsetof(SCompartment, lastSpikeStep) - kCompartmentStateOffset;
static_assert(kCompartmentStateBytes == 48);

inline u8 FirstChild(const SCompartment& c) { return u8(c.links); }
inline u8 SecondChild(const SCompartment& c) { return u8(c.links >> 8); }
inline u8 ParentOf(const SCompartment& c) { return u8(c.links >> 16); }
/// The links word of a compartment (children 0 = none, parent 255 = none).
inline constexpr u32 MakeCompartmentLinks(u8 firstChild, u8 secondChild, u8 parent) {
    return u32(firstChild) | (u32(secondChild) << 8) | (u32(parent) << 16);
}

/// One outgoing connection of a neuron.
struct SAxonTerminal {
    u32 synapse;     ///< synapse index in the target node's synapse pool
    u16 delay;       ///< axonal delay in steps
    u8 node;         ///< target NUMA node
    u8 spare;
};
static_assert(sizeof(SAxonTerminal) == 8);
static_assert(offsetof(SAxonTerminal, synapse) == 0);
static_assert(offsetof(SAxonTerminal, delay) == 4);
static_assert(offsetof(SAxonTerminal, node) == 6);
static_assert(offsetof(SAxonTerminal, spare) == 7);

/// Source kinds of `SSynapse::source` (high 8 bits).
enum SynapseSourceKind : u8 {
    SourceNetworkNeuron = 0,         ///< a neuron of the network
    SourceExternalExcitatory = 0xFD, ///< an excitatory external source (the retina, for example)
    SourceUnconnected = 0xFF,        ///< no presynaptic partner was found: the synapse is unconnected
    // any other non-zero kind: an inhibitory external source
};

/// Most neurons a synapse record can name (24-bit indices).
inline constexpr u32 kMaxSynapseNeuronIndex = 0xFFFFFF;

/// One incoming connection, in the per-node synapse pools.
struct SSynapse {
    u32 lastArrival;  ///< one more than the step in which a spike last arrived
    u32 source;       ///< low 24 bits presynaptic neuron, high 8 bits SynapseSourceKind
    u32 target;       ///< low 24 bits postsynaptic neuron, high 8 bits target compartment
};
static_assert(sizeof(SSynapse) == 12);
static_assert(offsetof(SSynapse, lastArrival) == 0);
static_assert(offsetof(SSynapse, source) == 4);
static_assert(offsetof(SSynapse, target) == 8);

inline u32 SourceNeuron(const SSynapse& s) { return s.source & 0xFFFFFF; }
inline u8 SourceKind(const SSynapse& s) { return u8(s.source >> 24); }
inline bool IsExternalSource(const SSynapse& s) { return SourceKind(s) != SourceNetworkNeuron; }
inline bool IsExcitatoryExternalSource(const SSynapse& s) { return SourceKind(s) == SourceExternalExcitatory; }
inline constexpr u32 MakeSynapseSource(u32 neuron, u8 kind) { return (neuron & 0xFFFFFF) | (u32(kind) << 24); }
inline constexpr u32 MakeSynapseTarget(u32 neuron, u8 compartment) {
    return (neuron & 0xFFFFFF) | (u32(compartment) << 24);
}

/// Where a synapse delivers: the postsynaptic neuron and the compartment within it.
struct SSynapseTarget {
    u32 neuron;       ///< postsynaptic neuron index
    u8 compartment;   ///< compartment index within that neuron
};
inline SSynapseTarget CompartmentOfSynapse(const SSynapse& s) {
    return SSynapseTarget{s.target & 0xFFFFFF, u8(s.target >> 24)};
}

// ---- Synapse storage of a compartment ----------------------------------------------------
// Four sections one after the other, each of whole 32-byte groups of four synapses:
// excitatory state, excitatory release, inhibitory state, inhibitory release.

/// Fixed point one of the presynaptic trace.
inline constexpr u16 kSynapseTraceOne = 8192;

/// State of four synapses.
struct SSynapseStateGroup {
    u8 unused[4];     ///< zero; not read by the delivery
    u8 type[4];       ///< synapse type runtime index per element
    u16 trace[4];     ///< presynaptic trace per element, 8192 = 1.0
    f32 weight[4];    ///< synaptic weight per element (mV)
};
static_assert(sizeof(SSynapseStateGroup) == 32);
static_assert(offsetof(SSynapseStateGroup, type) == 4);
static_assert(offsetof(SSynapseStateGroup, trace) == 8);
static_assert(offsetof(SSynapseStateGroup, weight) == 16);

/// Short-term plasticity resources of four synapses.
struct SSynapseReleaseGroup {
    f32 x[4];         ///< available resources per element
    f32 u[4];         ///< utilisation per element
};
static_assert(sizeof(SSynapseReleaseGroup) == 32);

/// Groups of four needed for `count` synapses.
inline constexpr u32 SynapseGroupCount(u32 count) { return (count + 3) / 4; }

/// Where the four sections of a compartment's synapse storage lie (in groups from its start).
struct SSynapseStorageLayout {
    u32 excitatoryGroups;    ///< groups per excitatory section
    u32 inhibitoryGroups;    ///< groups per inhibitory section
    u32 excitatoryRelease;   ///< first group of the excitatory release section
    u32 inhibitoryState;     ///< first group of the inhibitory state section
    u32 inhibitoryRelease;   ///< first group of the inhibitory release section
    u64 bytes;               ///< size of the whole storage
};
inline constexpr SSynapseStorageLayout SynapseStorageLayout(u32 synapseCount, u32 excitatoryCount) {
    const u32 e = SynapseGroupCount(excitatoryCount);
    const u32 i = SynapseGroupCount(synapseCount - excitatoryCount);
    return SSynapseStorageLayout{e, i, e, 2 * e, 2 * e + i, u64(2 * e + 2 * i) * 32};
}

/// A synapse's place within its compartment's storage.
struct SSynapseSlot {
    bool excitatory;  ///< in the excitatory sections
    u32 element;      ///< synapse number within its section
    u32 group;        ///< element / 4
    u32 lane;         ///< element mod 4
};
/// The slot of the synapse with pool index `poolIndex`, which must be one of the compartment's.
inline SSynapseSlot SynapseSlotInCompartment(const SCompartment& c, u32 poolIndex) {
    u32 k = poolIndex - c.firstSynapse;
    const bool excitatory = k < c.excitatorySynapseCount;
    if (!excitatory) k -= c.excitatorySynapseCount;
    return SSynapseSlot{excitatory, k, k / 4, k % 4};
}

// ---- Record address to neuron index ------------------------------------------------------

/// Header name and line that the pointer bounds message carries.
inline constexpr const char* kNeuronDataHeaderName = "neuronData";
inline constexpr u32 kNeuronDataHeaderLine = 1039;

/// What the index lookups read of the block: the node count and, per node, its index range, its
/// pool and its record bounds; with fewer than two nodes the single pool and the neuron count.
/// A copy of the block's pointers, so it is taken again after a rebuild as the records are.
struct SNeuronPools {
    u32 nodeCount;
    u32 neuronCount;
    const SNeuronIndexRange* nodeRanges;
    SNeuronRecord* const* nodeNeuronPools;
    const SNodePoolBounds* nodePoolBounds;
    SNeuronRecord* singleNeuronPool;
};

inline SNeuronPools NeuronPoolsOf(const SSimulationBlock* block) {
    return SNeuronPools{block->nodeCount,       block->NumNeurons,     block->nodeRanges,
                        block->nodeNeuronPools, block->nodePoolBounds, block->singleNeuronPool};
}

/// Logs the fatal pointer bounds message for `record`.
inline void ReportNeuronPointerOutOfBounds(const SNeuronPools& pools, const SNeuronRecord* record) {
    const SNodePoolBounds* bounds = pools.nodePoolBounds;
    const uintptr_t first = bounds ? uintptr_t(bounds[0].first) : 0;
    const uintptr_t end = bounds && pools.nodeCount ? uintptr_t(bounds[pools.nodeCount - 1].end) : 0;
    LogMessage(LogFatal, 0,
               "Neuron pointer %#" PRIxPTR " is out of bounds (valid range: %#" PRIxPTR " - %#" PRIxPTR
               "), file: %s, line: %u",
               uintptr_t(record), first, end, kNeuronDataHeaderName, kNeuronDataHeaderLine);
}

/// The global index of a neuron record. With fewer than two nodes the record's position in the
/// single pool (unchecked); otherwise the first node whose pool bounds hold the record. A
/// record outside every node's bounds is fatal (0xFFFFFFFF when a test seam keeps the process).
inline u32 NeuronIndexFromRecord(const SNeuronPools& pools, const SNeuronRecord* record) {
    if (pools.nodeCount < 2) return u32(record - pools.singleNeuronPool);
    const SNodePoolBounds* bounds = pools.nodePoolBounds;
    for (u32 n = 0; n < pools.nodeCount; ++n) {
        if (record >= bounds[n].first && record < bounds[n].end) {
            return u32(record - pools.nodeNeuronPools[n]) + pools.nodeRanges[n].firstNeuron;
        }
    }
    ReportNeuronPointerOutOfBounds(pools, record);
    return 0xFFFFFFFFu;
}
inline u32 NeuronIndexFromRecord(const SSimulationBlock* block, const SNeuronRecord* record) {
    return NeuronIndexFromRecord(NeuronPoolsOf(block), record);
}

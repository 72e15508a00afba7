#pragma once
// The engine's network records as this plug-in reads them. The node is built apart from the
// engine, against the compute interface alone, so it carries its own view of the four records
// whose widths and offsets the engine fixes (neurons, compartments, axon terminals, synapses) and
// of a compartment's synapse storage. Only the fields the node reads or writes are named; the
// offsets are checked here and, against the engine's own headers, by the tests.
#include "varnel/VarnelTypes.h"

#include <cstddef>

struct SEngineCompartment;
struct SEngineTerminal;

/// A neuron record of the engine's per-node neuron pools (96 bytes).
struct SEngineNeuron {
    u8 axonTargets[48];                 ///< not read
    SEngineCompartment* compartments;   ///< the neuron's compartments, the soma first
    SEngineTerminal* axonTerminals;     ///< the neuron's outgoing connections
    u32 axonTerminalCount;              ///< entries of axonTerminals
    u32 spikeCount;                     ///< not read (the engine counts spikes)
    f32 childCoupling;                  ///< coupling conductance for currents from child compartments
    f32 parentCoupling;                 ///< coupling conductance for the current from the parent
    u8 compartmentCount;                ///< entries of compartments
    u8 flags;                           ///< not read
    u8 typeIndex;                       ///< neuron type
    u8 spare[13];
};
static_assert(sizeof(SEngineNeuron) == 96);
static_assert(offsetof(SEngineNeuron, compartments) == 48);
static_assert(offsetof(SEngineNeuron, axonTerminals) == 56);
static_assert(offsetof(SEngineNeuron, axonTerminalCount) == 64);
static_assert(offsetof(SEngineNeuron, childCoupling) == 72);
static_assert(offsetof(SEngineNeuron, parentCoupling) == 76);
static_assert(offsetof(SEngineNeuron, compartmentCount) == 80);
static_assert(offsetof(SEngineNeuron, typeIndex) == 82);

/// The parent byte of the soma in the engine's links word.
inline constexpr u8 kEngineNoParent = 255;

/// A compartment record (96 bytes).
struct SEngineCompartment {
    f32 position[3];
    u8 layer;
    u8 spare0[3];
    f32 gAmpa, gNmda, gGabaA, gGabaB;   ///< receptor conductances (written back for the views)
    f32 v;                              ///< membrane voltage, mV
    f32 u;                              ///< recovery variable
    f32 fastTrace[3];                   ///< the engine's ring of the fast voltage trace; slot 0 starts the node's potentiation trace
    f32 slowTrace;                      ///< slow voltage trace: the node's depression trace
    f32 homeostasis;                    ///< homeostatic depression factor
    f32 slowTraceSum;                   ///< running sum of the slow trace
    u64 lastSpikeStep;
    void* synapseState;                 ///< the compartment's synapse storage (groups of four)
    u32 links;                          ///< byte 0 first child, byte 1 second child, byte 2 parent (255: none)
    u32 firstSynapse;                   ///< index of the first synapse in its NUMA node's pool
    u16 synapseCount;                   ///< all synapses
    u16 excitatorySynapseCount;         ///< the first ones, which are excitatory
    u8 spare1[4];
};
static_assert(sizeof(SEngineCompartment) == 96);
static_assert(offsetof(SEngineCompartment, gAmpa) == 16);
static_assert(offsetof(SEngineCompartment, v) == 32);
static_assert(offsetof(SEngineCompartment, u) == 36);
static_assert(offsetof(SEngineCompartment, fastTrace) == 40);
static_assert(offsetof(SEngineCompartment, slowTrace) == 52);
static_assert(offsetof(SEngineCompartment, homeostasis) == 56);
static_assert(offsetof(SEngineCompartment, slowTraceSum) == 60);
static_assert(offsetof(SEngineCompartment, synapseState) == 72);
static_assert(offsetof(SEngineCompartment, links) == 80);
static_assert(offsetof(SEngineCompartment, firstSynapse) == 84);
static_assert(offsetof(SEngineCompartment, synapseCount) == 88);
static_assert(offsetof(SEngineCompartment, excitatorySynapseCount) == 90);

/// One outgoing connection (8 bytes).
struct SEngineTerminal {
    u32 synapse;  ///< synapse index in the target NUMA node's pool
    u16 delay;    ///< axonal delay in steps
    u8 node;      ///< target NUMA node
    u8 spare;
};
static_assert(sizeof(SEngineTerminal) == 8);

/// One incoming connection of a synapse pool (its element size is the pool's).
struct SEngineSynapse {
    u32 lastArrival;  ///< not read
    u32 source;       ///< low 24 bits presynaptic neuron; high 8 bits non-zero: no network neuron
    u32 target;       ///< low 24 bits postsynaptic neuron, high 8 bits its compartment
};
static_assert(sizeof(SEngineSynapse) == 12);

/// Largest presynaptic index of a network neuron in a synapse record.
inline constexpr u32 kEngineNeuronIndexMask = 0xFFFFFF;

/// An external source of the visual pathway (a retina cell) with its terminals (16 bytes).
struct SEngineExternalSource {
    SEngineTerminal* terminals;  ///< the cell's connections
    u32 terminalCount;           ///< entries of terminals
    u32 reserved;
};
static_assert(sizeof(SEngineExternalSource) == 16);

// A compartment's synapse storage: four sections of whole 32-byte groups of four synapses, one
// after the other: excitatory state, excitatory release, inhibitory state, inhibitory release.

/// State of four synapses.
struct SEngineSynapseState {
    u8 unused[4];
    u8 type[4];       ///< synapse type per element
    u16 trace[4];     ///< the engine's presynaptic trace (not read)
    f32 weight[4];    ///< weight per element
};
static_assert(sizeof(SEngineSynapseState) == 32);

/// Short-term plasticity resources of four synapses.
struct SEngineSynapseRelease {
    f32 x[4];  ///< available resources per element
    f32 u[4];  ///< utilisation per element
};
static_assert(sizeof(SEngineSynapseRelease) == 32);

/// Where element `j` of a compartment's synapses lies in its storage (j below the excitatory
/// count: the excitatory sections).
struct SEngineSynapseSlot {
    u32 stateGroup;    ///< group index of its state, from the start of the storage
    u32 releaseGroup;  ///< group index of its release resources
    u32 lane;          ///< element within the group
};
inline SEngineSynapseSlot EngineSynapseSlot(u32 synapseCount, u32 excitatoryCount, u32 j) {
    const u32 e = (excitatoryCount + 3) / 4;
    const u32 i = (synapseCount - excitatoryCount + 3) / 4;
    if (j < excitatoryCount) return SEngineSynapseSlot{j / 4, e + j / 4, j % 4};
    const u32 k = j - excitatoryCount;
    return SEngineSynapseSlot{2 * e + k / 4, 2 * e + i + k / 4, k % 4};
}

#pragma once
// What one compute thread hands the step kernels: its node-local copies of the per-type tables,
// the step length and decay factors, the step number with its three trace-ring slots, and the
// thread's spike list and counters. The compute thread owns one SKernelContext, fills it once at
// set-up (InitKernelContext) and opens every step with BeginKernelStep; the kernels read nothing
// else except the live simulation block and the engine-wide words of EngineWords.h.
//
// How a compute thread drives a step with these:
//   set-up      InitKernelContext(&ctx, block, blockCopy, tables); ctx.spikeList/spikeCapacity;
//               buffer.Init(block, threadIndex) (FiringsBuffer.h)
//   phase A     BeginKernelStep(&ctx, block->stepCounter);
//               for every work chunk: UpdateNeuronRange(ctx, first, end, after) (MembraneKernels.h),
//                   `after` writing the colour byte and doing spontaneous release;
//                   buffer.PushSpikedNeurons(blockCopy, ctx.spikeList, ctx.spikeCount);
//               buffer.SortCurrentSlot(); barrier
//   phase B     while pool.TakeDeliveryChunk(thread, step, &first, &end):
//                   buffer.DeliverShare(ctx, allBuffers, count, first, end, &cursor);
//               barrier; buffer.ClearSlot(the slot delivered)
//   serial end  Advance() on every thread's buffer
#include "NeuroProject/ParamRecords.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"

#include "varnel/VarnelTypes.h"

#include <cstddef>

struct SCompartment;
struct SNeuronRecord;

/// Most base types and neuron types of a project (the type tables' row length).
inline constexpr u32 kKernelMaxTypes = 128;
/// Entries of a base type's presynaptic-trace decay table.
inline constexpr u32 kTraceDecayTableLength = 256;
/// Entries of each short-term-plasticity table of a synapse type.
inline constexpr u32 kReleaseTableLength = 16384;

/// Plasticity constants of one base type, copied from the base type's record (ProjectKernelData.h).
struct SKernelBaseParams {
    f32 thetaMinus;        ///< StdpThetaMinus: depression and potentiation threshold (mV)
    f32 invTPlus;          ///< 1 / StdpTPlusFac: rate of the fast voltage trace per step
    f32 invTMinus;         ///< 1 / StdpTMinusFac: rate of the slow voltage trace per step
    f32 invThetaMinusSq;   ///< 1 / (StdpThetaMinus + 10)^2: homeostasis reference
    f32 xDecay[kTraceDecayTableLength];  ///< element i = e^(-i / StdpTXFac)
};
static_assert(sizeof(SKernelBaseParams) == 16 + 4 * kTraceDecayTableLength);

/// The runtime record of one synapse type (six 32-bit values; the delivery reads the last three).
struct SSynapseTypeRuntime {
    f32 dtOverD;     ///< dt / D
    f32 UdtOverF;    ///< U x dt / F
    f32 dtOverF;     ///< dt / F
    f32 U;           ///< baseline utilisation
    f32 FastRatio;   ///< share of a release added to the fast conductance (AMPA, GABAa)
    f32 SlowRatio;   ///< share added to the slow conductance (NMDA, GABAb)
};
static_assert(sizeof(SSynapseTypeRuntime) == 24);

/// The release tables of one synapse type: E_rec[i] = e^(-i dt / D), E_fac[i] = e^(-i dt / F).
struct SReleaseTables {
    f32 recovery[kReleaseTableLength];      ///< E_rec
    f32 facilitation[kReleaseTableLength];  ///< E_fac
};
static_assert(sizeof(SReleaseTables) == 2 * 4 * kReleaseTableLength);

/// A synapse type's library parameters, as the synapse library gives them.
struct SSynapseKinetics {
    f32 U;          ///< baseline utilisation
    f32 F;          ///< facilitation time constant, ms
    f32 D;          ///< recovery time constant, ms
    f32 FastRatio;  ///< fast-conductance share
    f32 SlowRatio;  ///< slow-conductance share
};

/// Fills one synapse type's runtime record and release tables for step length `dt` (ms). The
/// exponentials are computed in double precision and stored as f32; FastRatio and SlowRatio are
/// copied bit for bit.
void BuildSynapseTypeRuntime(const SSynapseKinetics& kinetics, f32 dt, SSynapseTypeRuntime* record,
                             SReleaseTables* tables);

/// The per-type tables the kernels read, all indexed by runtime index. The compute thread points
/// them at its node-local copies (or, read-only, at the project's own tables).
struct SKernelTables {
    const u8* typeBase;       ///< per neuron type its base type (128 entries)
    const u8* typeModel;      ///< per neuron type its membrane model (0 izhikevich, 1 adex, 2 quartic)
    const u8* typeCategory;   ///< per neuron type its base type's category (NeuronCategory)
    const u8* baseExcitation; ///< [source base x 128 + target base]: 1 when excitatory
    const SModelParamRecord* typeModelParams;  ///< per neuron type the somatic, then the dendritic set
    const SKernelBaseParams* baseParams;       ///< per base type its plasticity constants
    const SSynapseParamRecord* synapseParams;  ///< [source base x n + target base], n = baseTypeCount
    const SSynapseParamRecord* synapseParamsT; ///< the same records at [target base x n + source base]
    u32 baseTypeCount;                         ///< n of the two matrices
    const SSynapseTypeRuntime* synapseTypes;   ///< per synapse type its runtime record
    const SReleaseTables* releaseTables;       ///< per synapse type its release tables
    u32 synapseTypeCount;                      ///< entries of the two above
};

/// The two values a membrane kernel returns.
struct SMembraneResult {
    f32 v;  ///< new membrane potential
    f32 u;  ///< new recovery variable (adaptation current for "adex")
};

/// What a kernel knows of the neuron whose compartment it integrates.
struct SNeuronStepInfo {
    u32 index;                   ///< global neuron index
    SNeuronRecord* record;       ///< the neuron's record
    const f32* somaParams;       ///< the type's somatic parameter set
    const f32* dendriteParams;   ///< the type's dendritic parameter set
    const SKernelBaseParams* base;  ///< the base type's plasticity constants
    u8 typeIndex;                ///< neuron type runtime index
    u8 baseIndex;                ///< base type runtime index
    u8 model;                    ///< membrane model code
    u8 category;                 ///< base category (NeuronCategory)
    u8 switchesPass;             ///< experiments on: the neuron passes the region and layer switches
};

struct SKernelContext;

/// The potentiation of a compartment that spiked, held until the end of the neuron range being
/// updated (nothing the rest of the range does reads or writes what it changes): then the held
/// compartments' synapses are walked together, each fetched while the one before is walked.
struct SHeldPotentiation {
    SCompartment* compartment;  ///< the compartment that spiked
    f32 d;                      ///< its drive
    u8 postBase;                ///< its neuron's base type
    u8 node;                    ///< its neuron's NUMA node
};
/// Potentiations held at most before they are made.
inline constexpr u32 kHeldPotentiations = 64;

/// A membrane kernel: integrates compartment `c` of the neuron by one step with input current I.
/// It decays and may clear the compartment's conductances; it never stores v or u itself (except
/// the switched kernels' held state, which they also return).
using MembraneKernel = SMembraneResult (*)(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n,
                                           f32 I, bool soma);

/// Model codes of the kernel tables.
inline constexpr u32 kMembraneModelCount = 3;

struct SKernelContext {
    // Set once at thread set-up.
    SSimulationBlock* block;            ///< the live block: step switches, injected currents, memory manager
    const SSimulationBlock* blockCopy;  ///< the thread's copy: node ranges, pools, background currents
    SKernelTables tables;               ///< per-type tables
    f32 dt;                             ///< step length in ms
    u8 unitStep;                        ///< steps per ms is 1: the unit-step formulas
    f32 decay[4];                       ///< per-step decay of gAmpa, gNmda, gGabaA, gGabaB
    f32 injectCurrent;                  ///< background current of most neurons
    f32 injectCurrentTha;               ///< background current of thalamic neurons
    f32 injectCurrentV1;                ///< background current of V1 sensory neurons (with retinal input)
    MembraneKernel plainKernels[kMembraneModelCount];     ///< by model code
    MembraneKernel switchedKernels[kMembraneModelCount];  ///< by model code, while experiments are on
    const u8* sourceBase;               ///< per neuron of the network its base type, or null: delivery
                                        ///< and potentiation then read the source's neuron record
    u32 sourceBaseCount;                ///< neurons sourceBase covers (0 when it is null)
    SCompartment* const* targetCompartments;  ///< per neuron of the thread's node its compartments
                                        ///< (local.first on), or null: delivery then reads the
                                        ///< target's neuron record
    u8 exclusiveTargets;                ///< no other thread adds onto the compartments this thread
                                        ///< delivers to at the same time: plain adds, not locked ones
    u8 baseLearns[kKernelMaxTypes];     ///< per base type: some pair onto it learns (potentiation
                                        ///< walks its synapses); from the tables' pair matrix
    u8 node;                            ///< the NUMA node whose neurons and synapses the thread works on
    SNodeNeurons local;                 ///< that node's neurons, found by position

    // Set by BeginKernelStep.
    u64 step;              ///< the step being computed
    u32 slotNow;           ///< step mod 3: the fast-trace ring slot written this step
    u32 slotPrev;          ///< (step - 1) mod 3 on the unsigned 64-bit step number
    u32 slotPrev2;         ///< (step - 2) mod 3: the slot potentiation reads
    u8 experimentsEnabled; ///< the block's experimentsEnabled at the start of the step
    u8 retinalInput;       ///< the block's RetinalInput at the start of the step
    u8 injectedCurrents;   ///< the block's injectedCurrentFlag at the start of the step

    // The thread's output of phase A.
    u32* spikeList;        ///< neurons whose soma spiked this step
    u32 spikeCapacity;     ///< entries spikeList holds
    u32 spikeCount;        ///< entries in use: somatic spikes of this step
    u64 dendriticSpikes;   ///< dendritic spikes of this step
    u64 compartmentsUpdated;  ///< compartments stepped since set-up (all steps)
    u32 heldCount;         ///< entries of `held` waiting (RunHeldPotentiation makes them)
    SHeldPotentiation held[kHeldPotentiations];  ///< potentiations of compartments that spiked
    u64 spikesNotListed;   ///< somatic spikes that found the list full (never, when it is sized to the node)
    u64 deliveriesSkipped; ///< synapse events whose storage element did not exist (inconsistent network)
    u64 nonFiniteResets;   ///< compartments put back to rest this step because their state was no number
};

/// Fills the set-up part of `ctx`: the blocks, the tables, dt and the unit-step flag from the
/// copy's stepLength and stepsPerMsInt, the decay factors from its conductanceDecay, the three
/// background currents, the two kernel tables, which base types learn from the pair matrix
/// (which must not change afterwards), and the thread's NUMA node with its neurons. The spike
/// list stays the caller's.
void InitKernelContext(SKernelContext* ctx, SSimulationBlock* block, const SSimulationBlock* blockCopy,
                       const SKernelTables& tables, u8 node = 0);

/// The record of neuron `n`: by position for the thread's own node, else by the node scan (a
/// context of the tests may step the neurons of several nodes).
inline SNeuronRecord* KernelNeuronRecord(const SKernelContext& ctx, u32 n) {
    return NeuronRecordNear(ctx.local, ctx.blockCopy, n);
}

/// The NUMA node of neuron `n`: the thread's own when it holds the neuron, else by the scan.
inline u8 KernelNodeOf(const SKernelContext& ctx, u32 n) {
    return ctx.local.Find(n) ? ctx.node : NodeOfNeuron(ctx.blockCopy, n);
}

/// Opens step `step`: the ring slots, the per-step switches from the live block, the counters.
void BeginKernelStep(SKernelContext* ctx, u64 step);

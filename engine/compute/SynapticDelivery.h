#pragma once
// Synaptic delivery in phase B of the step (short-term plasticity, conductance adds onto the
// target compartment, voltage-based depression), potentiation of a compartment's synapses when it
// spikes in phase A, and the synapse storage operations network construction gives every
// compartment.
#include "compute/KernelContext.h"
#include "neuronData.h"

#include <atomic>
#include <cstring>
#include <string>

struct SPoolSlot;

// ---- Delivery and plasticity -------------------------------------------------------------

/// Delivers every synapse index of `list` (synapse indices of `node`'s pool, sorted ascending so
/// that the pool is walked forward) at the context's step, then sets the list's count to 0.
void DeliverSynapseList(SKernelContext& ctx, SPoolSlot& list, u8 node);

/// Delivers `count` synapse indices of `node`'s pool at the context's step.
void DeliverSynapses(SKernelContext& ctx, const u32* synapses, u32 count, u8 node);

/// Whether every node's synapse pool keeps the delivery's layout: each compartment's synapses one
/// run of their own (no two runs overlap, every run inside the node's synapses), and every synapse
/// of a run targets its compartment. False with the first offence described in `*problem`.
bool CheckCompartmentSynapseRuns(const SSimulationBlock* block, std::string* problem);

/// Fills out[n] for the first `count` neurons of the network with the neuron's base type from
/// `typeBase` (0 for a type index outside the type tables): the table a context's sourceBase
/// points to.
void FillSourceBases(const SSimulationBlock* block, const u8* typeBase, u32 count, u8* out);

/// Potentiates the synapses of compartment `c` (of a neuron of base type `postBase` on `node`)
/// after the compartment spiked; `d` > 0 is the drive (the fast trace two steps back minus the
/// base type's threshold).
void PotentiateOnSpike(const SKernelContext& ctx, SCompartment& c, f32 d, u8 postBase, u8 node);

/// Holds the potentiation of compartment `c` in the context (made by RunHeldPotentiation, at
/// once when the context holds as many as it can).
void HoldPotentiation(SKernelContext& ctx, SCompartment& c, f32 d, u8 postBase, u8 node);

/// Makes every held potentiation, in the order they were held, the lines of each fetched while
/// the ones before are walked; the same weights as PotentiateOnSpike at each spike.
void RunHeldPotentiation(SKernelContext& ctx);

/// Adds a and b to the adjacent conductances pair[0] and pair[1] in one atomic step, for a
/// delivery whose context does not have its compartments to itself (exclusiveTargets 0): other
/// threads may add to the same compartment at the same time, and a plain add would lose their
/// releases. The compute threads always have theirs to themselves; the contexts of the tests and
/// of the kernel benchmark's ring delivery leave exclusiveTargets 0 and add so. The two floats share one 8-byte word, which a single compare-and-swap updates
/// (half the atomic operations of one loop per float). The word is accessed through a type that
/// may alias the floats.
inline void AtomicAddConductancePair(f32* pair, f32 a, f32 b) {
    using AliasingWord = u64 __attribute__((may_alias));
    AliasingWord* word = reinterpret_cast<AliasingWord*>(pair);
    u64 expected = __atomic_load_n(word, __ATOMIC_RELAXED);
    for (;;) {
        f32 g[2];
        memcpy(g, &expected, sizeof g);
        g[0] += a;
        g[1] += b;
        u64 desired;
        memcpy(&desired, g, sizeof desired);
        if (__atomic_compare_exchange_n(word, &expected, desired, true, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) return;
    }
}
// The pairs: (gAmpa, gNmda) and (gGabaA, gGabaB), each on an 8-byte boundary of the record.
static_assert(offsetof(SCompartment, gNmda) == offsetof(SCompartment, gAmpa) + 4);
static_assert(offsetof(SCompartment, gGabaB) == offsetof(SCompartment, gGabaA) + 4);
static_assert(offsetof(SCompartment, gAmpa) % 8 == 0 && offsetof(SCompartment, gGabaA) % 8 == 0);
static_assert(alignof(SCompartment) >= 8);

/// Adds `value` to one f32 with a compare-and-swap loop (for single conductances).
inline void AtomicAddF32(f32* target, f32 value) {
    std::atomic_ref<f32> ref(*target);
    f32 expected = ref.load(std::memory_order_relaxed);
    while (!ref.compare_exchange_weak(expected, expected + value, std::memory_order_relaxed)) {
    }
}

// ---- Synapse storage -----------------------------------------------------------------------

/// Bytes of a compartment's synapse storage: (2 ceil(E/4) + 2 ceil(I/4)) x 32.
u64 SynapseStorageSize(const SCompartment* c);
/// Checks the neuron index against the node ranges (fatal when outside), then allocates the
/// storage, 16-byte aligned and zeroed, from the memory manager on the neuron's node and stores
/// it in the compartment's synapseState.
void AllocateSynapseStorage(SSimulationBlock* block, SCompartment* c, u32 neuron);
/// Clears synapseState; the memory stays with the node's reservation.
void ReleaseSynapseStorage(SCompartment* c);
/// Sets x and u of every element of both release sections to 1.0.
void ResetSynapticResources(SCompartment* c);

/// The operations on a compartment's synapse storage, as network construction (size, allocate,
/// reset) and the stop's release of the network (release) call them.
struct SSynapseStorageOps {
    u64 (*size)(const SCompartment* c);
    void (*allocate)(SSimulationBlock* block, SCompartment* c, u32 neuron);
    void (*release)(SCompartment* c);
    void (*reset)(SCompartment* c);
};

/// The synapse storage operations of every run. The storage has one form, mode 0's, and the
/// instruction-set level does not change it (every build's kernels read the same layout), so
/// nothing chooses among tables at run time: the table is fixed when the engine is compiled and
/// nothing in the process can replace an entry of it.
inline constexpr SSynapseStorageOps kSynapseStorageOps = {&SynapseStorageSize, &AllocateSynapseStorage,
                                                          &ReleaseSynapseStorage, &ResetSynapticResources};

// ---- Storage access ----------------------------------------------------------------------

/// Where the storage of synapse `poolIndex` of compartment `c` lies by its place in the
/// compartment's range (the first excitatorySynapseCount are excitatory): its section, element
/// and the two groups (counted from the start of the storage). `valid` is false for an index
/// outside the compartment's range.
struct SSynapseGroupPlace {
    bool valid;          ///< the index is one of the compartment's synapses
    bool excitatory;     ///< it lies in the excitatory sections
    u32 element;         ///< synapse number within its section
    u32 stateGroup;      ///< group index of its state
    u32 releaseGroup;    ///< group index of its release resources
};
inline SSynapseGroupPlace SynapseGroupPlace(const SCompartment& c, u32 poolIndex) {
    const u32 E = c.excitatorySynapseCount;
    const u32 I = u32(c.synapseCount) - E;
    const u32 excitatoryGroups = SynapseGroupCount(E);
    const u32 j = poolIndex - c.firstSynapse;
    if (j < E) return SSynapseGroupPlace{true, true, j, j / 4, excitatoryGroups + j / 4};
    const u32 k = j - E;
    if (k < I)
        return SSynapseGroupPlace{true, false, k, 2 * excitatoryGroups + k / 4,
                                  2 * excitatoryGroups + SynapseGroupCount(I) + k / 4};
    return SSynapseGroupPlace{false, false, 0, 0, 0};
}

/// The state group and release group of element `element` of a compartment's excitatory
/// (excitatory = true) or inhibitory section.
inline SSynapseStateGroup* SynapseStateGroupOf(const SCompartment& c, bool excitatory, u32 element) {
    const SSynapseStorageLayout l = SynapseStorageLayout(c.synapseCount, c.excitatorySynapseCount);
    SSynapseStateGroup* groups = static_cast<SSynapseStateGroup*>(c.synapseState);
    return groups + (excitatory ? 0 : l.inhibitoryState) + element / 4;
}
inline SSynapseReleaseGroup* SynapseReleaseGroupOf(const SCompartment& c, bool excitatory, u32 element) {
    const SSynapseStorageLayout l = SynapseStorageLayout(c.synapseCount, c.excitatorySynapseCount);
    SSynapseReleaseGroup* groups = static_cast<SSynapseReleaseGroup*>(c.synapseState);
    return groups + (excitatory ? l.excitatoryRelease : l.inhibitoryRelease) + element / 4;
}

// Synaptic delivery with short-term plasticity and depression, potentiation on a spike, and the
// synapse storage operations.
#include "compute/SynapticDelivery.h"

#include "SynapseLookup.h"
#include "NeuronIndex.h"
#include "runtime/memoryManager.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {

constexpr f32 kTraceScale = 8192.0f;
constexpr f32 kInverseTraceScale = 1.0f / 8192.0f;
constexpr u32 kTraceWindow = kTraceDecayTableLength;  // steps a presynaptic trace reaches back

// The base type of network neuron `neuron`: from the context's table where it covers the
// neuron (a byte per neuron, which stays in the caches), else from the neuron's record. A type
// index outside the type tables gives base 0 both ways.
inline u32 BaseOfNeuron(const SKernelContext& ctx, u32 neuron) {
    if (neuron < ctx.sourceBaseCount) return ctx.sourceBase[neuron];
    const u8 type = NeuronRecordFromIndex(ctx.blockCopy, neuron)->typeIndex;
    return type < kKernelMaxTypes ? ctx.tables.typeBase[type] : 0;
}

// The record of `neuron` for a look-ahead, or null when no node holds it (the delivery itself
// reports that neuron when it gets there).
inline const SNeuronRecord* PeekNeuronRecord(const SSimulationBlock* block, u32 neuron) {
    if (block->nodeCount < 2) return block->singleNeuronPool + neuron;
    u32 node;
    if (!FindNeuronNode(block, neuron, &node)) return nullptr;
    return block->nodeNeuronPools[node] + (neuron - block->nodeRanges[node].firstNeuron);
}

// How far ahead of the delivery (in events) each stage of an event's chain of dependent lines
// is fetched: the synapse record; then, once it has arrived, the target compartment it names;
// then, once that has arrived, the two storage groups the compartment's storage and the synapse's
// place select. Each stage only issues prefetches, so the misses of many events overlap and the
// delivery finds its lines in the caches without waiting on one miss to learn the next address.
constexpr u32 kAheadSynapse = 32;
constexpr u32 kAheadTarget = 20;
constexpr u32 kAheadStorage = 10;
// Where the delivery still waits (timer samples of the main job on one thread, on a busy
// machine): the target stage's loads of the synapse record, some 38 % of the delivery's samples
// though the record was asked for 12 events before (into the second-level cache), and the release
// tables' lines, 15 % (128 KiB a synapse type, which the update's stream pushes out of the caches
// every step). Asked for into the first level, the record's wait fell to 13 %; with a further
// stage that fetched the tables' two lines four events ahead the tables still took 22 % and the
// prefetches themselves waited for line buffers (13 %). That, with the section, the kind and the
// pair's floor by selects instead of branches, gave the same spikes with 7 % more instructions
// and was no faster in alternated runs; longer distances (36, 24, 14, 6) were slower.
// What the target and storage stages find of an event (its compartment, then where its storage
// lies), kept until the delivery of the event uses it.
constexpr u32 kLookAheadRing = 32;
static_assert(kAheadTarget < kLookAheadRing && (kLookAheadRing & (kLookAheadRing - 1)) == 0);
// Events whose conductance adds are gathered before they are made.
constexpr u32 kAddBatch = 32;
// Fetches the line of `p` in the state for writing (PREFETCHW; a no-op where the processor
// lacks it).
inline void PrefetchForWrite(const void* p) { asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p))); }


}  // namespace

bool CheckCompartmentSynapseRuns(const SSimulationBlock* block, std::string* problem) {
    const SMemoryManager* memory = block->memoryManager;
    if (!memory) return true;
    const u32 nodes = block->nodeCount ? block->nodeCount : 1;
    struct SRun {
        u64 first, end;
        u32 neuron;
        u8 compartment;
    };
    std::vector<SRun> runs;
    char text[256];
    for (u32 d = 0; d < nodes; ++d) {
        const SNodeNeurons local = NodeNeuronsOf(block, d);
        const u64 used = memory->nodes[d].synapsesUsed;
        runs.clear();
        for (u32 i = 0; i < local.count; ++i) {
            const SNeuronRecord& r = local.records[i];
            if (!r.compartments) continue;
            for (u32 k = 0; k < r.compartmentCount; ++k) {
                const SCompartment& c = r.compartments[k];
                if (c.synapseCount) runs.push_back(SRun{c.firstSynapse, u64(c.firstSynapse) + c.synapseCount, local.first + i, u8(k)});
            }
        }
        std::sort(runs.begin(), runs.end(), [](const SRun& a, const SRun& b) { return a.first < b.first; });
        for (size_t j = 0; j < runs.size(); ++j) {
            const SRun& run = runs[j];
            if (run.end > used) {
                snprintf(text, sizeof text, "node %u: the synapses of neuron %u, compartment %u end at %llu, beyond the %llu in the pool",
                         d, run.neuron, run.compartment, (unsigned long long)run.end, (unsigned long long)used);
                *problem = text;
                return false;
            }
            if (j && run.first < runs[j - 1].end) {
                snprintf(text, sizeof text, "node %u: the synapses of neuron %u, compartment %u overlap those of neuron %u, compartment %u",
                         d, run.neuron, run.compartment, runs[j - 1].neuron, runs[j - 1].compartment);
                *problem = text;
                return false;
            }
            for (u64 x = run.first; x < run.end; ++x) {
                const SSynapseTarget t = CompartmentOfSynapse(*SynapseFromIndex(block, u8(d), x));
                if (t.neuron != run.neuron || t.compartment != run.compartment) {
                    snprintf(text, sizeof text, "node %u: synapse %llu lies in the run of neuron %u, compartment %u but targets neuron %u, compartment %u",
                             d, (unsigned long long)x, run.neuron, run.compartment, t.neuron, t.compartment);
                    *problem = text;
                    return false;
                }
            }
        }
    }
    return true;
}

void FillSourceBases(const SSimulationBlock* block, const u8* typeBase, u32 count, u8* out) {
    for (u32 n = 0; n < count; ++n) {
        const SNeuronRecord* record = NeuronRecordFromIndex(block, n);
        out[n] = record && record->typeIndex < kKernelMaxTypes ? typeBase[record->typeIndex] : 0;
    }
}

namespace {

// What the look-ahead finds of an event before the delivery reaches it: the target compartment
// and its base type, the source's base type and whether the synapse excites, and the storage
// groups of the synapse's element.
struct SAheadEvent {
    SCompartment* compartment;     ///< null: the target is no neuron of this node (or has none)
    SSynapseStateGroup* state;     ///< null: no storage element for the synapse where its kind puts it
    SSynapseReleaseGroup* release;
    u8 lane;                       ///< the element within its groups
    u8 postBase, preBase;
    u8 kind;                       ///< the source kind
    u8 excitatory;
};

// `RecordSize`: the pool's record size when it is the synapse record's own (the memory manager's
// pools have it), 0 for any other.
template <bool Exclusive, u64 RecordSize>
void DeliverSynapsesOf(SKernelContext& ctx, const u32* synapses, u32 count, u8 node) {
    const SMemoryNodeEntry& pool = ctx.block->memoryManager->nodes[node];
    u8* const poolBase = pool.synapsePool->base;
    const u64 synapseSize = RecordSize ? RecordSize : pool.synapseSize;
    const SKernelTables& T = ctx.tables;
    const u32 baseCount = T.baseTypeCount;
    // lastArrival is 32 bits wide: step distances are taken modulo 2^32, which keeps them right
    // for every recent arrival however long the run.
    const u32 step = u32(ctx.step);
    const u32 stepPlusOne = step + 1;

    const SSimulationBlock* const lookup = ctx.blockCopy;
    // A node's synapses are those of its own neurons: their records are found by position, and
    // on the thread's own node their compartments by the table of them.
    const SNodeNeurons targets = node == ctx.node ? ctx.local : NodeNeuronsOf(lookup, node);
    SCompartment* const* const table = node == ctx.node ? ctx.targetCompartments : nullptr;
    // The compartments of target neuron `neuron`, null when this node holds no such neuron (or
    // it has none).
    auto compartmentsOf = [&](u32 neuron) -> SCompartment* {
        if (table) {
            const u32 local = neuron - targets.first;
            return local < targets.count ? table[local] : nullptr;
        }
        const SNeuronRecord* r = targets.Find(neuron);
        return r ? r->compartments : nullptr;
    };
    auto synapseAt = [&](u32 i) -> SSynapse& {
        return *reinterpret_cast<SSynapse*>(poolBase + u64(synapses[i]) * synapseSize);
    };
    // A thread that alone delivers to its compartments (a compute thread always does) adds at
    // once, unlocked. A context without exclusive targets (those of the tests and of the kernel
    // benchmark's ring delivery) locks its adds and makes those of a run of events after the run:
    // a locked instruction on x86 keeps every later load waiting, so made one per event they
    // would expose every event's memory misses in turn. Nothing the delivery reads depends on the
    // conductances, and each thread still adds in list order.
    struct SPendingAdd {
        f32* pair;
        f32 fast, slow;
    };
    SPendingAdd pending[kAddBatch];
    u32 pendingCount = 0;
    auto flush = [&] {
        // Every line is asked for at once (prefetches are not held back by the locked adds), so
        // the adds wait for one transfer, not for each in turn.
        for (u32 k = 0; k < pendingCount; ++k) PrefetchForWrite(pending[k].pair);
        for (u32 k = 0; k < pendingCount; ++k) AtomicAddConductancePair(pending[k].pair, pending[k].fast, pending[k].slow);
        pendingCount = 0;
    };
    // Every event is a chain of dependent misses over memory far larger than the caches: the
    // synapse record, then the target's compartment, then the two storage groups it selects
    // (the target neurons' records and compartments are mostly walked forward, and the source's
    // base type comes from a table). The chain is walked ahead of the delivery in stages, and each
    // stage leaves what it found for the delivery.
    SAheadEvent ring[kLookAheadRing];
    auto fetchTarget = [&](u32 j) __attribute__((always_inline)) {
        const SSynapse& s = synapseAt(j);
        SAheadEvent& a = ring[j & (kLookAheadRing - 1)];
        const u8 kind = SourceKind(s);
        a.kind = kind;
        const SSynapseTarget target = CompartmentOfSynapse(s);
        a.postBase = u8(BaseOfNeuron(ctx, target.neuron));
        if (kind == SourceNetworkNeuron) {
            if (SourceNeuron(s) >= ctx.sourceBaseCount) __builtin_prefetch(PeekNeuronRecord(lookup, SourceNeuron(s)));
            a.preBase = u8(BaseOfNeuron(ctx, SourceNeuron(s)));
            a.excitatory = T.baseExcitation[a.preBase * kKernelMaxTypes + a.postBase] != 0;
        } else {
            a.preBase = 0;
            a.excitatory = kind == SourceExternalExcitatory;
        }
        SCompartment* const first = compartmentsOf(target.neuron);
        SCompartment* const c = first ? first + target.compartment : nullptr;
        a.compartment = c;
        if (!c) return;
        // The conductances are written: fetched for writing, so that the add finds the line
        // already owned. The storage fields may lie on the record's next line.
        PrefetchForWrite(&c->gAmpa);
        __builtin_prefetch(&c->excitatorySynapseCount);
    };
    auto fetchStorage = [&](u32 j) __attribute__((always_inline)) {
        SAheadEvent& a = ring[j & (kLookAheadRing - 1)];
        a.state = nullptr;
        const SCompartment* c = a.compartment;
        if (!c || !c->synapseState) return;
        const SSynapseGroupPlace place = SynapseGroupPlace(*c, synapses[j]);
        // A synapse outside the section its kind selects would write into another synapse's or
        // compartment's storage: it has no element.
        if (!place.valid || place.excitatory != (a.excitatory != 0)) return;
        a.state = static_cast<SSynapseStateGroup*>(c->synapseState) + place.stateGroup;
        a.release = static_cast<SSynapseReleaseGroup*>(c->synapseState) + place.releaseGroup;
        a.lane = u8(place.element & 3);
        PrefetchForWrite(a.state);
        PrefetchForWrite(a.release);
    };
    // Every event passes both stages before it is delivered: the first ones here.
    for (u32 j = 0; j < std::min(count, kAheadSynapse); ++j) __builtin_prefetch(&synapseAt(j), 0, 2);
    for (u32 j = 0; j < std::min(count, kAheadTarget); ++j) fetchTarget(j);
    for (u32 j = 0; j < std::min(count, kAheadStorage); ++j) fetchStorage(j);
    for (u32 i = 0; i < count; ++i) {
        if (!Exclusive && pendingCount == kAddBatch) flush();
        // Far ahead into the second-level cache only: the first level's few line buffers are
        // kept for the stages that follow.
        if (i + kAheadSynapse < count) __builtin_prefetch(&synapseAt(i + kAheadSynapse), 0, 2);
        if (i + kAheadTarget < count) fetchTarget(i + kAheadTarget);
        if (i + kAheadStorage < count) fetchStorage(i + kAheadStorage);
        SSynapse& syn = synapseAt(i);
        const u32 old = syn.lastArrival;
        syn.lastArrival = stepPlusOne;

        const SAheadEvent& a = ring[i & (kLookAheadRing - 1)];
        // Onto a neuron of another node (or one without compartments): the network is
        // inconsistent, and the store would land in memory that is not this node's. So is a
        // synapse without an element where its kind puts it, or of no known type.
        if (!a.compartment || !a.state) [[unlikely]] {
            ++ctx.deliveriesSkipped;
            continue;
        }
        SCompartment& c = *a.compartment;
        SSynapseStateGroup& state = *a.state;
        SSynapseReleaseGroup& release = *a.release;
        const u32 lane = a.lane;
        const u32 type = state.type[lane];
        if (type >= T.synapseTypeCount) [[unlikely]] {
            ++ctx.deliveriesSkipped;
            continue;
        }

        // Short-term plasticity (Tsodyks-Markram) over the steps since the last arrival.
        const SSynapseTypeRuntime& kinetics = T.synapseTypes[type];
        const f32 U = kinetics.U;
        const u32 delta = stepPlusOne - old;
        f32 x, u;
        if (delta < kReleaseTableLength) {
            const SReleaseTables& tables = T.releaseTables[type];
            const f32 xr = 1.0f - (1.0f - release.x[lane]) * tables.recovery[delta];
            const f32 ud = U - (U - release.u[lane]) * tables.facilitation[delta];
            x = xr - xr * ud;
            u = ud + U * (1.0f - ud);
        } else {
            x = 1.0f - U;
            u = (2.0f - U) * U;
        }
        release.x[lane] = x;
        release.u[lane] = u;
        const f32 w = state.weight[lane];
        const f32 amount = x * w * u;
        const bool excitatory = a.excitatory != 0;
        f32* const conductances = excitatory ? &c.gAmpa : &c.gGabaA;
        if constexpr (Exclusive) {
            conductances[0] += amount * kinetics.FastRatio;
            conductances[1] += amount * kinetics.SlowRatio;
        } else {
            pending[pendingCount++] = SPendingAdd{conductances, amount * kinetics.FastRatio, amount * kinetics.SlowRatio};
        }

        // Depression, for synapses of network neurons whose pair learns.
        if (a.kind != SourceNetworkNeuron) continue;
        const u32 preBase = a.preBase, postBase = a.postBase;
        const SSynapseParamRecord& pair = T.synapseParams[preBase * baseCount + postBase];
        if (!pair.EnableSTDP) continue;
        const SKernelBaseParams& base = T.baseParams[postBase];
        const u32 p = step - old;
        if (p < kTraceWindow) {
            const f32 t = std::floor((f32(state.trace[lane]) * kInverseTraceScale * base.xDecay[p] + 1.0f) * kTraceScale +
                                     0.5f);
            state.trace[lane] = t >= 65535.0f ? u16(65535) : u16(t);
        } else {
            state.trace[lane] = kSynapseTraceOne;
        }
        // The update, worked out whether or not it is taken (whether the slow trace is above the
        // threshold follows no pattern a branch could learn): taken where the trace is above it
        // and the weight above its floor, and only if it stays at or above the floor.
        const f32 wMin = pair.SynWeightMin;
        const f32 d = c.vTrace - base.thetaMinus;
        f32 scale = wMin >= 0.0f ? 1.0f / c.ltdScale : c.ltdScale;
        if (!excitatory) scale = 1.0f / scale;
        const f32 wNew = w + pair.StdpAMinusFac * d * scale;
        const bool take = (wMin < w) & (d > 0.0f) & (wNew >= wMin);
        state.weight[lane] = take ? wNew : w;
    }
    if constexpr (!Exclusive) flush();
}

}  // namespace

void DeliverSynapses(SKernelContext& ctx, const u32* synapses, u32 count, u8 node) {
    if (count == 0) return;
    const bool ownSize = ctx.block->memoryManager->nodes[node].synapseSize == sizeof(SSynapse);
    if (ctx.exclusiveTargets)
        ownSize ? DeliverSynapsesOf<true, sizeof(SSynapse)>(ctx, synapses, count, node)
                : DeliverSynapsesOf<true, 0>(ctx, synapses, count, node);
    else
        ownSize ? DeliverSynapsesOf<false, sizeof(SSynapse)>(ctx, synapses, count, node)
                : DeliverSynapsesOf<false, 0>(ctx, synapses, count, node);
}

void DeliverSynapseList(SKernelContext& ctx, SPoolSlot& list, u8 node) {
    DeliverSynapses(ctx, reinterpret_cast<const u32*>(list.pool->base), list.count, node);
    list.count = 0;
}

void PotentiateOnSpike(const SKernelContext& ctx, SCompartment& c, f32 d, u8 postBase, u8 node) {
    const u32 count = c.synapseCount;
    if (count == 0 || !c.synapseState) return;
    // No pair onto this base type learns: nothing to walk.
    if (postBase >= kKernelMaxTypes || !ctx.baseLearns[postBase]) return;
    const SMemoryNodeEntry& pool = ctx.block->memoryManager->nodes[node];
    const u8* const poolBase = pool.synapsePool->base;
    const u64 synapseSize = pool.synapseSize;
    const SKernelTables& T = ctx.tables;
    const SKernelBaseParams& base = T.baseParams[postBase];
    const SSynapseParamRecord* pairs = T.synapseParamsT + u64(postBase) * T.baseTypeCount;
    const u32 step = u32(ctx.step);
    const u32 E = c.excitatorySynapseCount;
    SSynapseStateGroup* groups = static_cast<SSynapseStateGroup*>(c.synapseState);

    struct Section {
        u32 firstPoolIndex, length, firstGroup;
    };
    const Section sections[2] = {{c.firstSynapse, E, 0},
                                 {c.firstSynapse + E, count - E, 2 * SynapseGroupCount(E)}};
    for (const Section& s : sections) {
        for (u32 j = 0; j < s.length; ++j) {
            const SSynapse& syn = *reinterpret_cast<const SSynapse*>(poolBase + u64(s.firstPoolIndex + j) * synapseSize);
            if (SourceKind(syn) != SourceNetworkNeuron) continue;
            // The skip tests have no effect of their own, so the cheap ones go first: most
            // synapses of a compartment saw no spike in the last 255 steps.
            const u32 delta = step - syn.lastArrival;
            if (delta >= kTraceWindow) continue;
            SSynapseStateGroup& state = groups[s.firstGroup + j / 4];
            const u32 lane = j & 3;
            const SSynapseParamRecord& pair = pairs[BaseOfNeuron(ctx, SourceNeuron(syn))];
            if (!pair.EnableSTDP) continue;
            const f32 w = state.weight[lane];
            if (w >= pair.SynWeightMax) continue;
            const f32 f = f32(state.trace[lane]) * kInverseTraceScale * base.xDecay[delta];
            const f32 wNew = w + pair.StdpAPlusFac * d * f;
            if (wNew <= pair.SynWeightMax) state.weight[lane] = wNew;
        }
    }
}

namespace {

// How many held potentiations ahead the walk fetches, and at most how many lines of each of a
// compartment's two runs (its synapse records, its state groups) it fetches.
constexpr u32 kHeldAhead = 2;
constexpr u32 kHeldAheadLines = 6;

void PrefetchHeld(const SKernelContext& ctx, const SHeldPotentiation& h) {
    const SCompartment& c = *h.compartment;
    if (c.synapseCount == 0 || !c.synapseState || h.postBase >= kKernelMaxTypes || !ctx.baseLearns[h.postBase]) return;
    const SMemoryNodeEntry& pool = ctx.block->memoryManager->nodes[h.node];
    const u8* records = pool.synapsePool->base + u64(c.firstSynapse) * pool.synapseSize;
    const u64 recordBytes = u64(c.synapseCount) * pool.synapseSize;
    for (u64 at = 0; at < recordBytes && at < 64 * kHeldAheadLines; at += 64) __builtin_prefetch(records + at);
    __builtin_prefetch(records + recordBytes - 1);
    const SSynapseStorageLayout l = SynapseStorageLayout(c.synapseCount, c.excitatorySynapseCount);
    const u8* groups = static_cast<const u8*>(c.synapseState);
    for (u32 g = 0; g < l.excitatoryGroups && g < 2 * kHeldAheadLines; g += 2)
        __builtin_prefetch(groups + u64(g) * sizeof(SSynapseStateGroup), 1);
    for (u32 g = 0; g < l.inhibitoryGroups && g < 2 * kHeldAheadLines; g += 2)
        __builtin_prefetch(groups + u64(l.inhibitoryState + g) * sizeof(SSynapseStateGroup), 1);
}

}  // namespace

void HoldPotentiation(SKernelContext& ctx, SCompartment& c, f32 d, u8 postBase, u8 node) {
    if (ctx.heldCount == kHeldPotentiations) RunHeldPotentiation(ctx);
    ctx.held[ctx.heldCount++] = SHeldPotentiation{&c, d, postBase, node};
}

void RunHeldPotentiation(SKernelContext& ctx) {
    const u32 count = ctx.heldCount;
    for (u32 i = 0; i < count && i < kHeldAhead; ++i) PrefetchHeld(ctx, ctx.held[i]);
    for (u32 i = 0; i < count; ++i) {
        if (i + kHeldAhead < count) PrefetchHeld(ctx, ctx.held[i + kHeldAhead]);
        const SHeldPotentiation& h = ctx.held[i];
        PotentiateOnSpike(ctx, *h.compartment, h.d, h.postBase, h.node);
    }
    ctx.heldCount = 0;
}

// ---- Synapse storage -----------------------------------------------------------------------

u64 SynapseStorageSize(const SCompartment* c) {
    return SynapseStorageLayout(c->synapseCount, c->excitatorySynapseCount).bytes;
}

void AllocateSynapseStorage(SSimulationBlock* block, SCompartment* c, u32 neuron) {
    if (!NeuronIndexValid(block, neuron)) {
        ReportNeuronIndexOutOfBounds(block, neuron, LogFatal);
        return;
    }
    const u8 node = NodeOfNeuron(block, neuron);
    const u64 bytes = SynapseStorageSize(c);
    void* storage = AllocateNodeMemoryAligned(block->memoryManager, node, bytes, 16);
    if (storage && bytes) memset(storage, 0, bytes);
    c->synapseState = storage;
}

void ReleaseSynapseStorage(SCompartment* c) { c->synapseState = nullptr; }

void ResetSynapticResources(SCompartment* c) {
    if (!c->synapseState) return;
    const SSynapseStorageLayout l = SynapseStorageLayout(c->synapseCount, c->excitatorySynapseCount);
    SSynapseReleaseGroup* groups = static_cast<SSynapseReleaseGroup*>(c->synapseState);
    auto reset = [](SSynapseReleaseGroup* g, u32 n) {
        for (u32 i = 0; i < n; ++i)
            for (int e = 0; e < 4; ++e) {
                g[i].x[e] = 1.0f;
                g[i].u[e] = 1.0f;
            }
    };
    reset(groups + l.excitatoryRelease, l.excitatoryGroups);
    reset(groups + l.inhibitoryRelease, l.inhibitoryGroups);
}

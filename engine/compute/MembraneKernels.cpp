// The membrane kernels and the compartment update of one neuron.
#include "compute/MembraneKernels.h"

#include "NeuronEnums.h"
#include "compute/EngineWords.h"
#include "compute/ModelLanes.h"
#include "NeuronModels.h"
#include "compute/SynapticDelivery.h"
#include "NeuronIndex.h"
#include "NeuroProject/BaseNeuron.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace {

using Izh = SIzhikevichModel;

// Steps of the homeostasis window.
constexpr u64 kHomeostasisWindow = 1000;

inline void DecayConductances(const SKernelContext& ctx, SCompartment& c) {
    c.gAmpa *= ctx.decay[0];
    c.gNmda *= ctx.decay[1];
    c.gGabaA *= ctx.decay[2];
    c.gGabaB *= ctx.decay[3];
}

inline bool IsThalamic(u8 category) {
    return category == CategoryThalamicReticular || category == CategoryThalamicInterneuron ||
           category == CategoryThalamicRelay;
}

// The switched kernels: the experiment panel's region and layer switches hold a switched-off
// neuron at rest; receptor switches clear the conductances they turn off.
template <MembraneKernel Plain>
SMembraneResult SwitchedKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I, bool soma) {
    if (!n.switchesPass) {
        // gGabaA keeps its value (it is not decayed either: the model's kernel does not run).
        const f32* P = soma ? n.somaParams : n.dendriteParams;
        c.gAmpa = 0.0f;
        c.gNmda = 0.0f;
        c.gGabaB = 0.0f;
        // Elements 0 and 7 whatever the model (for "adex" element 7 is gL).
        c.v = P[Izh::Vr];
        c.u = P[Izh::Increment];
        return SMembraneResult{P[Izh::Vr], P[Izh::Increment]};
    }
    // The pre-peak fraction is not rounded through f32(step): from step 2^24 on that would drop the u update.
    const SMembraneResult r = Plain(ctx, c, n, I, soma);
    const u8* receptor = ctx.block->experimentReceptor;
    if (!receptor[0]) c.gAmpa = 0.0f;
    if (!receptor[1]) c.gNmda = 0.0f;
    if (!receptor[2]) c.gGabaA = 0.0f;
    if (!receptor[3]) c.gGabaB = 0.0f;
    return r;
}

}  // namespace

namespace {

// One compartment's step for the kernels below: its conductances decayed (their store is the
// caller's), then its new v and u by its model. `T` is f32 for one compartment, or lanes of
// compartments side by side (ModelLanes.h) for the neuron update; it is the one written form of
// the CPU node's step either way.

// "izhikevich": `passive` marks the passive dendrites of non-basket interneurons (`anyPassive`
// whether there is one among the lanes).
template <class T, class Category, class Mask>
__attribute__((always_inline)) inline void IzhikevichStepOf(const T* P, T v, T u, T I, const TModelConductances<T>& g,
                                                          Category category, Mask passive, bool anyPassive, T dt,
                                                          bool unitStep, T* vNew, T* uNew) {
    using A = TModelArithmetic<T>;
    T vn = Izh::Voltage(P, v, u, I, g, dt, unitStep);
    if (anyPassive) vn = A::Where(passive, Izh::PassiveDendriteVoltage(v, I, g), vn);
    *vNew = vn;
    *uNew = Izh::CapRecovery(category, Izh::Recovery(P, Izh::EffectiveB(P, category, v), v, u, vn, dt));
}

template <class T>
__attribute__((always_inline)) inline void AdexStepOf(const T* P, T v, T u, T I, const TModelConductances<T>& g, T dt,
                                                    T* vNew, T* uNew) {
    const T vn = SAdexModel::Voltage(P, v, u, I, g, dt);
    *vNew = vn;
    *uNew = SAdexModel::Recovery(P, v, u, vn, dt);
}

template <class T>
__attribute__((always_inline)) inline void QuarticStepOf(const T* P, T v, T u, T I, const TModelConductances<T>& g,
                                                       T dt, T* vNew, T* uNew) {
    const T vn = SQuarticModel::Voltage(P, v, u, I, g, dt);
    *vNew = vn;
    *uNew = SQuarticModel::Recovery(P, v, u, vn, dt);
}

inline TModelConductances<f32> DecayedConductances(const SKernelContext& ctx, SCompartment& c) {
    DecayConductances(ctx, c);
    return TModelConductances<f32>{c.gAmpa, c.gNmda, c.gGabaA, c.gGabaB};
}

}  // namespace

SMembraneResult IzhikevichKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I,
                                 bool soma) {
    const TModelConductances<f32> g = DecayedConductances(ctx, c);
    const f32* P = soma ? n.somaParams : n.dendriteParams;
    const bool passive = !soma && n.category == CategoryCorticalNonBasket;
    SMembraneResult r;
    IzhikevichStepOf<f32>(P, c.v, c.u, I, g, n.category, passive, passive, ctx.dt, ctx.unitStep != 0, &r.v, &r.u);
    return r;
}

SMembraneResult AdexKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I, bool soma) {
    const TModelConductances<f32> g = DecayedConductances(ctx, c);
    SMembraneResult r;
    AdexStepOf<f32>(soma ? n.somaParams : n.dendriteParams, c.v, c.u, I, g, ctx.dt, &r.v, &r.u);
    return r;
}

SMembraneResult QuarticKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I,
                              bool soma) {
    const TModelConductances<f32> g = DecayedConductances(ctx, c);
    SMembraneResult r;
    QuarticStepOf<f32>(soma ? n.somaParams : n.dendriteParams, c.v, c.u, I, g, ctx.dt, &r.v, &r.u);
    return r;
}

SMembraneResult SwitchedIzhikevichKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n,
                                         f32 I, bool soma) {
    return SwitchedKernel<IzhikevichKernel>(ctx, c, n, I, soma);
}

SMembraneResult SwitchedAdexKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I,
                                   bool soma) {
    return SwitchedKernel<AdexKernel>(ctx, c, n, I, soma);
}

SMembraneResult SwitchedQuarticKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I,
                                      bool soma) {
    return SwitchedKernel<QuarticKernel>(ctx, c, n, I, soma);
}

void FillMembraneKernelTables(MembraneKernel plain[kMembraneModelCount], MembraneKernel switched[kMembraneModelCount]) {
    plain[ModelIzhikevich] = IzhikevichKernel;
    plain[ModelAdex] = AdexKernel;
    plain[ModelQuartic] = QuarticKernel;
    switched[ModelIzhikevich] = SwitchedIzhikevichKernel;
    switched[ModelAdex] = SwitchedAdexKernel;
    switched[ModelQuartic] = SwitchedQuarticKernel;
}

void ResetNonFiniteCompartment(SKernelContext& ctx, SCompartment& c, SMembraneResult& r, f32 rest) {
    c.gAmpa = 0.0f;
    c.gNmda = 0.0f;
    c.gGabaA = 0.0f;
    c.gGabaB = 0.0f;
    for (f32& trace : c.vTraceRing) trace = rest;
    c.vTrace = rest;
    c.ltdScale = 1.0f;
    c.vTraceSum = 0.0f;
    r.v = rest;
    r.u = 0.0f;
    ++ctx.nonFiniteResets;
}

namespace {

// ---- The batched neuron update --------------------------------------------------------------
//
// A batch is a run of whole neurons, some hundreds of compartments. First every neuron's input
// currents are worked out from the previous step's voltages (the compartments of a neuron feed
// each other; those of different neurons never do), and each compartment is listed with its
// current under its parameter set: its neuron type's somatic or dendritic set, which fixes its
// model, its neuron category and its plasticity constants too. Then the compartments of each set
// are stepped kModelLanes at a time, side by side, with the set's parameters in every lane. Spikes
// and states that are no number are rare: the lanes report them, and they are dealt with one by
// one afterwards, neuron by neuron in order, as the neurons' compartments have always gone.

// How far ahead of the update (in neurons) the records are fetched. The compartments are
// fetched as their neuron is taken into the batch (PrefetchCompartments below): they lie in one
// array in neuron order, but the processor's own stream fetching does not cross a 4 KiB page (some
// twenty neurons), and the listing of currents, their first touch in the step, waited at each
// page's first lines. (Fetches of them a dozen neurons ahead of the listing itself, into either
// cache level, had made the main job no faster in every one of six alternated rounds: too close
// to the loads, it seems, to hide the wait.)
constexpr u32 kUpdateAheadRecords = 32;
// Where past a batch's last neuron the fetches of the next batch's records start.
constexpr u32 kUpdateAheadGap = 16;

inline void PrefetchRecord(const SNeuronRecord* record) {
    const char* r = reinterpret_cast<const char*>(record);
    __builtin_prefetch(r);
    __builtin_prefetch(r + sizeof(SNeuronRecord) - 1);
}

// The same into the second-level cache, for the batch after this one.
inline void PrefetchRecordForLater(const SNeuronRecord* record) {
    const char* r = reinterpret_cast<const char*>(record);
    __builtin_prefetch(r, 0, 2);
    __builtin_prefetch(r + sizeof(SNeuronRecord) - 1, 0, 2);
}

// Every line of a neuron's `count` compartments into the second-level cache, as the batch takes
// the neuron: the listing of currents comes once the whole batch is taken (some hundreds of
// neurons later, time enough for the fetches), and a batch's compartments (tens of KiB) would
// crowd the first level. Inlined into the taking loop, whose code keeps the fetches.
inline void PrefetchCompartments(const SCompartment* comps, u32 count) {
    constexpr uintptr_t kLine = 64;
    const uintptr_t first = reinterpret_cast<uintptr_t>(comps) & ~(kLine - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(comps + count) - 1) & ~(kLine - 1);
    for (uintptr_t line = first; line <= last; line += kLine) __builtin_prefetch(reinterpret_cast<const void*>(line), 1, 2);
}

// What a lane's compartment is, beyond its set: its neuron's homeostasis window ends this step;
// the experiment switches hold its neuron at rest.
constexpr i32 kLaneHomeostasis = 1;
constexpr i32 kLaneHeld = 2;

// Compartments a batch gathers (it always takes a whole neuron, which may bring it up to
// kMaxCompartmentsPerNeuron - 1 beyond) and parameter sets it holds at most.
constexpr u32 kBatchCompartments = 1024;
constexpr u32 kBatchRoom = kBatchCompartments + kMaxCompartmentsPerNeuron;
constexpr u32 kBatchSets = 64;
constexpr u32 kBatchLaneRoom = kBatchRoom + kBatchSets * kModelLanes;
constexpr u32 kSetKeys = 2 * kKernelMaxTypes;
// A lane's source: its neuron's place in the batch (high bits) and its compartment (low 8 bits).
constexpr u32 kPaddingLane = 0xFFFFFFFFu;
constexpr u32 kEventNotFinite = 1u << 31;

struct SBatchNeuron {
    SNeuronRecord* record;
    u32 n;
    i32 flags;  ///< kLaneHomeostasis, kLaneHeld
};

struct SBatch {
    SBatchNeuron neurons[kUpdateBatchNeurons];
    u32 neuronCount = 0;
    u32 compartments = 0;
    // The parameter sets of the batch's compartments, in the order first met: a neuron type's
    // somatic set (key 2 t) or dendritic set (2 t + 1), with the compartments under each.
    u16 keys[kBatchSets];
    u32 setCount = 0;
    u16 keyCount[kSetKeys];
    u16 keyLane[kSetKeys];  ///< while the lanes are filled: the next lane of the key's run
    u8 category[kKernelMaxTypes];     ///< of the types in the batch
    f32 background[kKernelMaxTypes];  ///< their background current
    // The lanes whose step needs a look: their sources, with kEventNotFinite where the new state
    // was no number (the others spiked).
    u32 eventCount = 0;
    u32 homeostasisCount = 0;  ///< neurons whose homeostasis window ends this step
    u32 events[kBatchRoom];
    // The lanes: each set's compartments side by side, its run whole vectors.
    SCompartment* laneCompartment[kBatchLaneRoom];
    f32 laneCurrent[kBatchLaneRoom];
    i32 laneFlags[kBatchLaneRoom];
    u32 laneSource[kBatchLaneRoom];

    // The records of the neurons after the batch, fetched while it is worked on: the run the
    // batch's records lie in (null: none), the first of them and the end of the run.
    SNeuronRecord* aheadRun = nullptr;
    u32 aheadRunFirst = 0, ahead = 0, aheadEnd = 0;

    SBatch() { memset(keyCount, 0, sizeof keyCount); }
    /// Counts `count` compartments under `key` (a new key must have room).
    void Count(u32 key, u32 count) {
        if (keyCount[key] == 0) keys[setCount++] = u16(key);
        keyCount[key] = u16(keyCount[key] + count);
    }
};

// A compartment of the lanes' padding, one per thread: stepped with the rest and never read.
SCompartment* PaddingCompartment() {
    static thread_local SCompartment padding{};
    return &padding;
}

template <class V, class S>
inline V LoadLanes(const S* p) {
    V x;
    __builtin_memcpy(&x, p, sizeof x);
    return x;
}

// The fast and slow voltage traces of a compartment whose new v is `v`, and the homeostatic
// depression factor at the end of a window (`homeostasis`). One written form: f32 for one
// compartment, lanes for the batch.
template <class T, class Mask>
__attribute__((always_inline)) inline void TracesOf(T v, T invTMinus, T invTPlus, T invThetaMinusSq, Mask homeostasis,
                                                  bool anyHomeostasis, T* vTrace, T* ringPrev, T* ringNow,
                                                  T* vTraceSum, T* ltdScale) {
    using A = TModelArithmetic<T>;
    const T slow = *vTrace + (v - *vTrace) * invTMinus;
    *vTrace = slow;
    const T r = *ringPrev;
    *ringNow = r + (v - r) * invTPlus;
    const T sum = *vTraceSum + slow;
    *vTraceSum = sum;
    if (anyHomeostasis) {
        const T mean = sum * A::Value(0.001f);
        *ltdScale = A::Where(homeostasis, mean * mean * invThetaMinusSq, *ltdScale);
        *vTraceSum = A::Where(homeostasis, A::Value(0.0f), sum);
    }
}

// What the lanes of one parameter set share.
struct SSetStep {
    const f32* P;                  ///< the parameter set
    const SKernelBaseParams* base; ///< its neuron type's plasticity constants
    u8 category;
    u8 model;
    bool soma;                     ///< spikes at the peak itself
    bool passive;                  ///< passive dendrites of a non-basket interneuron
};

SSetStep SetStepOf(const SKernelContext& ctx, u32 key) {
    const SKernelTables& T = ctx.tables;
    const u32 type = key >> 1;
    const bool dendrite = (key & 1) != 0;
    SSetStep s;
    s.P = T.typeModelParams[key].values;
    s.base = T.baseParams + T.typeBase[type];
    s.category = T.typeCategory[type];
    s.model = T.typeModel[type];
    s.soma = !dendrite;
    s.passive = dendrite && s.category == CategoryCorticalNonBasket;
    return s;
}

// The rest of a compartment's step from its new state `r` (the lanes' work, one compartment
// alone: for one put back to rest, and for the compartment-by-compartment update): the spike
// test with the reset, the store and the traces. Returns whether it spiked.
bool FinishRestingCompartment(const SKernelContext& ctx, SCompartment& c, SMembraneResult r, const SSetStep& set,
                              bool homeostasis) {
    const f32* P = set.P;
    const bool spiked = set.soma ? r.v >= P[Izh::Vp] : r.v > P[Izh::Vp];
    if (spiked) {
        r.v = P[Izh::Reset];
        r.u += set.model == ModelAdex ? P[SAdexModel::Increment] : P[Izh::Increment];
    }
    c.u = r.u;
    c.v = r.v;
    TracesOf<f32>(r.v, set.base->invTMinus, set.base->invTPlus, set.base->invThetaMinusSq, homeostasis, homeostasis,
                  &c.vTrace, &c.vTraceRing[ctx.slotPrev], &c.vTraceRing[ctx.slotNow], &c.vTraceSum, &c.ltdScale);
    return spiked;
}

// A compartment's state as the lanes load it: the fields from gAmpa on, kStateRows vectors of
// kModelLanes per compartment (the last ones reach into fields the step leaves as they are, which
// it stores back unchanged).
constexpr u32 kStateFirst = offsetof(SCompartment, gAmpa);
constexpr u32 kStateFields = 12;  // gAmpa .. vTraceSum
constexpr u32 kStateRows = (kStateFields + kModelLanes - 1) / kModelLanes;
static_assert(kStateFirst + 4 * kStateRows * kModelLanes <= sizeof(SCompartment));
enum : u32 { FieldAmpa, FieldNmda, FieldGabaA, FieldGabaB, FieldV, FieldU, FieldRing, FieldVTrace = FieldRing + 3, FieldLtd, FieldSum };
static_assert(offsetof(SCompartment, vTraceSum) == kStateFirst + 4 * FieldSum);

// The lanes [at, at + kModelLanes) of the batch, all of parameter set `set` and model `Model`,
// stepped side by side. Returns the lanes that spiked (bit i for lane at + i) and in `*notFinite`
// those whose new state is no number.
template <u8 Model>
u32 StepLanes(const SKernelContext& ctx, const SBatch& b, u32 at, const SSetStep& set, u32* notFinite) {
    using A = TModelArithmetic<FLanes>;
    SCompartment* const* comps = b.laneCompartment + at;
    // Each compartment's state as a row, turned into a vector per field.
    FLanes F[kStateRows * kModelLanes];
#pragma GCC unroll 4
    for (u32 r = 0; r < kStateRows; ++r) {
        FLanes* rows = F + r * kModelLanes;
#pragma GCC unroll 16
        for (u32 i = 0; i < kModelLanes; ++i)
            rows[i] = LoadUnaligned(reinterpret_cast<const u8*>(comps[i]) + kStateFirst + 4 * r * kModelLanes);
        Transpose(rows);
    }
    FLanes P[kModelRecordElements];
#pragma GCC unroll 12
    for (u32 k = 0; k < kModelRecordElements; ++k) P[k] = A::Value(set.P[k]);

    const FLanes v = F[FieldV], u = F[FieldU];
    const FLanes I = LoadLanes<FLanes>(b.laneCurrent + at);
    const TModelConductances<FLanes> g{F[FieldAmpa] * A::Value(ctx.decay[0]), F[FieldNmda] * A::Value(ctx.decay[1]),
                                       F[FieldGabaA] * A::Value(ctx.decay[2]), F[FieldGabaB] * A::Value(ctx.decay[3])};
    const FLanes dt = A::Value(ctx.dt);
    FLanes vNew, uNew;
    if constexpr (Model == ModelIzhikevich) {
        const ILanes passive = Broadcast<ILanes>(set.passive ? -1 : 0);
        IzhikevichStepOf<FLanes>(P, v, u, I, g, Broadcast<ILanes>(i32(set.category)), passive, set.passive, dt,
                                 ctx.unitStep != 0, &vNew, &uNew);
    } else if constexpr (Model == ModelAdex) {
        AdexStepOf<FLanes>(P, v, u, I, g, dt, &vNew, &uNew);
    } else {
        QuarticStepOf<FLanes>(P, v, u, I, g, dt, &vNew, &uNew);
    }

    TModelConductances<FLanes> gOut = g;
    if (ctx.experimentsEnabled) {
        // Switched off: held at rest, gGABAa as it was (not decayed either), the others cleared.
        // Otherwise the receptor switches clear the conductances they turn off.
        const ILanes held = (LoadLanes<ILanes>(b.laneFlags + at) & kLaneHeld) != 0;
        const u8* receptor = ctx.block->experimentReceptor;
        const FLanes zero = A::Value(0);
        gOut.ampa = receptor[0] ? A::Where(held, zero, g.ampa) : zero;
        gOut.nmda = receptor[1] ? A::Where(held, zero, g.nmda) : zero;
        gOut.gabaA = A::Where(held, F[FieldGabaA], receptor[2] ? g.gabaA : zero);
        gOut.gabaB = receptor[3] ? A::Where(held, zero, g.gabaB) : zero;
        vNew = A::Where(held, P[Izh::Vr], vNew);
        uNew = A::Where(held, P[Izh::Increment], uNew);
    }
    F[FieldAmpa] = gOut.ampa;
    F[FieldNmda] = gOut.nmda;
    F[FieldGabaA] = gOut.gabaA;
    F[FieldGabaB] = gOut.gabaB;

    // NaN or infinity in either value makes the sum so.
    const FLanes sum = vNew + uNew;
    const ILanes finite = (sum - sum) == A::Value(0);
    const ILanes spiked = finite & (set.soma ? vNew >= P[Izh::Vp] : vNew > P[Izh::Vp]);
    const u32 spikedBits = LaneBits(spiked);
    if (spikedBits) {
        vNew = A::Where(spiked, P[Izh::Reset], vNew);
        uNew = A::Where(spiked, uNew + P[Model == ModelAdex ? SAdexModel::Increment : Izh::Increment], uNew);
    }
    F[FieldV] = vNew;
    F[FieldU] = uNew;

    FLanes ringPrev = ctx.slotPrev == 0 ? F[FieldRing] : (ctx.slotPrev == 1 ? F[FieldRing + 1] : F[FieldRing + 2]);
    FLanes ringNow;
    TracesOf<FLanes>(vNew, A::Value(set.base->invTMinus), A::Value(set.base->invTPlus),
                     A::Value(set.base->invThetaMinusSq), ILanes{}, false, &F[FieldVTrace], &ringPrev,
                     &ringNow, &F[FieldSum], &F[FieldLtd]);
    if (ctx.slotNow == 0)
        F[FieldRing] = ringNow;
    else if (ctx.slotNow == 1)
        F[FieldRing + 1] = ringNow;
    else
        F[FieldRing + 2] = ringNow;

    // Back into rows, one per compartment.
#pragma GCC unroll 4
    for (u32 r = 0; r < kStateRows; ++r) {
        FLanes* rows = F + r * kModelLanes;
        Transpose(rows);
#pragma GCC unroll 16
        for (u32 i = 0; i < kModelLanes; ++i)
            StoreUnaligned(reinterpret_cast<u8*>(comps[i]) + kStateFirst + 4 * r * kModelLanes, rows[i]);
    }
    *notFinite = LaneBits(~finite);
    return spikedBits;
}

// The window's current pulse for neuron n when it is the selected one (once: the request is
// taken).
inline f32 TakeSelectedNeuronPulse(u32 n) {
    if (selectedNeuron.load(std::memory_order_relaxed) != n) return 0.0f;
    const u32 request = currentPulseRequest.exchange(0, std::memory_order_relaxed);
    if (request == 0) return 0.0f;
    return request == 1 ? kPositivePulseCurrent : kNegativePulseCurrent;
}

// a where `take`, else b, without a branch (whether a child link is set follows no pattern).
inline f32 Choose(bool take, f32 a, f32 b) {
    const u32 mask = 0u - u32(take);
    return std::bit_cast<f32>((std::bit_cast<u32>(a) & mask) | (std::bit_cast<u32>(b) & ~mask));
}

// The input currents of the compartments of batch neuron `i`, from the previous step's voltages,
// into its sets' lanes. Compartment by compartment, by scalar loads: working out four compartments
// side by side, their v, links and neighbours' v gathered (AVX2 gathers, the same terms in the
// same order), took 4.6 % fewer instructions but made the update 1.3 to 2.7 times as slow on
// the processors it was measured on; lanes filled by scalar loads instead took 11 % more.
// `Plain`: no experiment switches, retina, injected currents or current pulse this step (the
// usual case), so that none of their tests is made per neuron.
template <bool Plain>
inline void ListCurrents(SKernelContext& ctx, SBatch& b, u32 i, bool pulse) {
    const SBatchNeuron& nb = b.neurons[i];
    const SNeuronRecord* record = nb.record;
    const u32 n = nb.n;
    const u8 typeIndex = record->typeIndex;
    const u8 category = b.category[typeIndex];
    SCompartment* comps = record->compartments;
    const u32 count = record->compartmentCount;

    i32 flags = nb.flags;
    if (!Plain && ctx.experimentsEnabled && !NeuronPassesExperimentSwitches(ctx.block, n, comps[0])) flags |= kLaneHeld;

    // Background current of every compartment: by category, and for V1 sensory neurons while
    // the retina drives them.
    f32 background = b.background[typeIndex];
    if (!Plain && ctx.retinalInput && category != CategoryCorticalNonBasket && !IsThalamic(category) &&
        ViewIsV1SensoryNeuron(ctx.block, n))
        background = ctx.injectCurrentV1;
    const f32* injected = nullptr;
    if (!Plain && ctx.injectedCurrents) injected = ctx.block->injectedCurrents + ctx.block->injectedCurrentIndex[n];

    const f32 Gup = record->Gup, Gdn = record->Gdn;
    // The soma's lane, then the dendrites' side by side.
    u16* lanes = b.keyLane + 2 * u32(typeIndex);
    const u32 somaLane = lanes[0]++;
    u32 dendriteLane = 0;
    if (count > 1) {
        dendriteLane = lanes[1] - 1u;
        lanes[1] = u16(lanes[1] + count - 1);
    }
    SCompartment** laneCompartment = b.laneCompartment;
    f32* laneCurrent = b.laneCurrent;
    u32* laneSource = b.laneSource;
    // Each child's term (a compartment without a child in that place takes its own voltage
    // there, whose term is nought: v is a number at the start of every step), then the current
    // of the injection and the background. The soma has no parent term: it takes the window's
    // pulse.
    auto current = [&](u32 k, f32 I) __attribute__((always_inline)) {
        const SCompartment& c = comps[k];
        const f32 v = c.v;
        const u32 links = c.links;
        u32 firstChild = links & 0xFF, secondChild = (links >> 8) & 0xFF;
        firstChild += k & (0u - u32(firstChild == 0));
        secondChild += k & (0u - u32(secondChild == 0));
        I = I + (comps[firstChild].v - v) * Gup;
        I = I + (comps[secondChild].v - v) * Gup;
        if (!Plain && injected) I += injected[k];
        return I + background;
    };
    laneCompartment[somaLane] = comps;
    laneCurrent[somaLane] = current(0, !Plain && pulse ? TakeSelectedNeuronPulse(n) : 0.0f);
    laneSource[somaLane] = i << 8;
    for (u32 k = 1; k < count; ++k) {
        const u32 lane = dendriteLane + k;
        laneCompartment[lane] = comps + k;
        laneCurrent[lane] = current(k, (comps[ParentOf(comps[k])].v - comps[k].v) * Gdn);
        laneSource[lane] = i << 8 | k;
    }
    if (!Plain && ctx.experimentsEnabled) {
        i32* laneFlags = b.laneFlags;
        laneFlags[somaLane] = flags;
        for (u32 k = 1; k < count; ++k) laneFlags[dendriteLane + k] = flags;
    }
}

// Steps the batch's neurons: their currents, then their compartments set by set, then their
// spikes, neuron by neuron; the neurons go to `out`.
void StepBatch(SKernelContext& ctx, SBatch& b, SUpdatedNeuron* out) {
    // Each set's compartments side by side, its run of lanes whole vectors (the rest padding).
    u32 lanes = 0;
    for (u32 s = 0; s < b.setCount; ++s) {
        b.keyLane[b.keys[s]] = u16(lanes);
        lanes += (b.keyCount[b.keys[s]] + kModelLanes - 1) / kModelLanes * kModelLanes;
    }
    // Each type's category and background current (non-basket interneurons get none).
    for (u32 s = 0; s < b.setCount; ++s) {
        if (b.keys[s] & 1) continue;
        const u32 type = b.keys[s] >> 1;
        const u8 category = ctx.tables.typeCategory[type];
        b.category[type] = category;
        b.background[type] = category == CategoryCorticalNonBasket ? 0.0f
                             : IsThalamic(category)               ? ctx.injectCurrentTha
                                                                  : ctx.injectCurrent;
    }
    const bool pulse = currentPulseRequest.load(std::memory_order_relaxed) != 0;
    // The next batch's records, one of them for each neuron of this one (the first `later`
    // neurons: the rest would fetch beyond the thread's node).
    u32 later = 0;
    if (b.aheadRun && b.ahead + kUpdateAheadRecords < b.aheadEnd)
        later = std::min(b.neuronCount, b.aheadEnd - (b.ahead + kUpdateAheadRecords));
    SNeuronRecord* const laterRecords = later ? b.aheadRun + (b.ahead + kUpdateAheadRecords - b.aheadRunFirst) : nullptr;
    auto list = [&](auto listCurrents) __attribute__((always_inline)) {
        for (u32 i = 0; i < b.neuronCount; ++i) {
            if (i < later) PrefetchRecordForLater(laterRecords + i);
            listCurrents(i);
            out[i] = SUpdatedNeuron{b.neurons[i].n, b.neurons[i].record, SNeuronUpdateResult{true, false}};
        }
    };
    if (!ctx.experimentsEnabled && !ctx.retinalInput && !ctx.injectedCurrents && !pulse)
        list([&](u32 i) __attribute__((always_inline)) { ListCurrents<true>(ctx, b, i, false); });
    else
        list([&](u32 i) __attribute__((always_inline)) { ListCurrents<false>(ctx, b, i, pulse); });
    ctx.compartmentsUpdated += b.compartments;
    for (u32 s = 0; s < b.setCount; ++s) {
        const u32 key = b.keys[s];
        // keyLane is now the end of the key's compartments; its run ends at the next vector.
        const u32 first = b.keyLane[key] - b.keyCount[key];
        const u32 end = first + (b.keyCount[key] + kModelLanes - 1) / kModelLanes * kModelLanes;
        for (u32 lane = b.keyLane[key]; lane < end; ++lane) {
            b.laneCompartment[lane] = PaddingCompartment();
            b.laneCurrent[lane] = 0.0f;
            if (ctx.experimentsEnabled) b.laneFlags[lane] = 0;
            b.laneSource[lane] = kPaddingLane;
        }
        const SSetStep step = SetStepOf(ctx, key);
        for (u32 at = first; at < end; at += kModelLanes) {
            u32 notFinite = 0, spiked;
            if (step.model == ModelAdex)
                spiked = StepLanes<ModelAdex>(ctx, b, at, step, &notFinite);
            else if (step.model == ModelQuartic)
                spiked = StepLanes<ModelQuartic>(ctx, b, at, step, &notFinite);
            else
                spiked = StepLanes<ModelIzhikevich>(ctx, b, at, step, &notFinite);
            for (u32 bits = spiked | notFinite; bits; bits &= bits - 1) {
                const u32 i = u32(__builtin_ctz(bits));
                const u32 source = b.laneSource[at + i];
                if (source == kPaddingLane) continue;
                b.events[b.eventCount++] = source | ((notFinite >> i & 1) ? kEventNotFinite : 0);
            }
        }
    }
    // The homeostasis windows that end this step (a thousandth of the neurons), on the stored
    // traces of their compartments.
    if (b.homeostasisCount) {
        for (u32 i = 0; i < b.neuronCount; ++i) {
            const SBatchNeuron& nb = b.neurons[i];
            if (!(nb.flags & kLaneHomeostasis)) continue;
            const f32 invThetaMinusSq = ctx.tables.baseParams[ctx.tables.typeBase[nb.record->typeIndex]].invThetaMinusSq;
            for (u32 k = 0; k < nb.record->compartmentCount; ++k) {
                SCompartment& c = nb.record->compartments[k];
                const f32 mean = c.vTraceSum * 0.001f;
                c.ltdScale = mean * mean * invThetaMinusSq;
                c.vTraceSum = 0.0f;
            }
        }
    }
    if (b.eventCount == 0) return;

    // Spikes neuron by neuron, in order (a neuron's compartments in any order: nothing one
    // does reaches another of the same step).
    u32* events = b.events;
    const u32 count = b.eventCount;
    for (u32 i = 1; i < count; ++i) {
        const u32 e = events[i];
        u32 j = i;
        for (; j > 0 && (events[j - 1] & ~kEventNotFinite) > (e & ~kEventNotFinite); --j) events[j] = events[j - 1];
        events[j] = e;
    }
    for (u32 e = 0; e < count; ++e) {
        const u32 source = events[e] & ~kEventNotFinite;
        const u32 i = source >> 8, k = source & 0xFF;
        const SBatchNeuron& nb = b.neurons[i];
        SCompartment& c = nb.record->compartments[k];
        const u8 typeIndex = nb.record->typeIndex;
        const SSetStep set = SetStepOf(ctx, 2 * u32(typeIndex) + (k ? 1 : 0));
        bool spiked = true;
        if (events[e] & kEventNotFinite) [[unlikely]] {
            SMembraneResult r;
            ResetNonFiniteCompartment(ctx, c, r, set.P[set.model == ModelAdex ? SAdexModel::Rest : Izh::Rest]);
            spiked = FinishRestingCompartment(ctx, c, r, set, (nb.flags & kLaneHomeostasis) != 0);
        }
        if (!spiked) continue;
        const f32 d = c.vTraceRing[ctx.slotPrev2] - set.base->thetaMinus;
        if (d > 0.0f) HoldPotentiation(ctx, c, d, ctx.tables.typeBase[typeIndex], KernelNodeOf(ctx, nb.n));
        c.lastSpikeStep = ctx.step;
        if (k != 0) {
            ++ctx.dendriticSpikes;
            continue;
        }
        if (ctx.spikeCount < ctx.spikeCapacity)
            ctx.spikeList[ctx.spikeCount++] = nb.n;
        else
            ++ctx.spikesNotListed;
        ++nb.record->spikeCount;
        out[i].result.somaSpiked = true;
    }
}

// The homeostasis window of neuron n at `step`: (step + n) a multiple of 1000, step not 0.
inline bool HomeostasisDue(u64 step, u32 n) { return step != 0 && (step + n) % kHomeostasisWindow == 0; }

// Takes neuron `n` (record `record`) into the batch when it is stepped at all and there is room;
// returns false only for want of room. A disabled neuron, or one the network build gave no
// compartments (its synapse phase grew none), has no membrane to step: it is left out.
inline bool TakeNeuron(SBatch& b, u32 n, SNeuronRecord* record, bool homeostasis) {
    const u32 count = record->compartmentCount;
    if ((record->flags & NeuronDisabled) || count == 0 || !record->compartments) return true;
    const u32 key = 2 * u32(record->typeIndex);
    if (b.neuronCount) {
        if (b.compartments + count > kBatchCompartments) return false;
        // Most neurons bring no set the batch does not have yet.
        const u32 newSets = (b.keyCount[key] == 0) + (count > 1 && b.keyCount[key + 1] == 0);
        if (newSets && b.setCount + newSets > kBatchSets) return false;
    }
    b.Count(key, 1);
    if (count > 1) b.Count(key + 1, count - 1);
    b.compartments += count;
    PrefetchCompartments(record->compartments, count);
    b.neurons[b.neuronCount++] = SBatchNeuron{record, n, homeostasis ? kLaneHomeostasis : 0};
    b.homeostasisCount += homeostasis;
    return true;
}

}  // namespace

SNeuronUpdateResult UpdateNeuron(SKernelContext& ctx, u32 n, SNeuronRecord* record) {
    const SNeuronUpdateResult r = UpdateNeuronHeld(ctx, n, record);
    RunHeldPotentiation(ctx);
    return r;
}

SNeuronUpdateResult UpdateNeuronHeld(SKernelContext& ctx, u32 n, SNeuronRecord* record) {
    SBatch b;
    TakeNeuron(b, n, record, HomeostasisDue(ctx.step, n));
    if (b.neuronCount == 0) return SNeuronUpdateResult{false, false};
    SUpdatedNeuron out;
    StepBatch(ctx, b, &out);
    return out.result;
}

u32 UpdateNeuronBatch(SKernelContext& ctx, u32 first, u32 end, SUpdatedNeuron* out, u32* updated) {
    *updated = 0;
    if (first >= end) return end;
    SBatch b;
    // The homeostasis window by a count that wraps, not a division per neuron.
    u32 untilWindow = u32((kHomeostasisWindow - (ctx.step + first) % kHomeostasisWindow) % kHomeostasisWindow);
    const bool windows = ctx.step != 0;
    u32 n = first;
    // The records are fetched ahead of the update (each batch fetches the next one's while it works).
    auto take = [&](auto recordOf) __attribute__((always_inline)) {
        for (; n < end && b.neuronCount < kUpdateBatchNeurons; ++n) {
            if (n + kUpdateAheadRecords < end) PrefetchRecord(recordOf(n + kUpdateAheadRecords));
            if (!TakeNeuron(b, n, recordOf(n), windows && untilWindow == 0)) break;
            untilWindow = untilWindow == 0 ? u32(kHomeostasisWindow - 1) : untilWindow - 1;
        }
    };
    // The thread's own node's neurons (the compute threads' case) lie in one run of records;
    // the neurons after the batch are fetched up to the end of the node (the next range of the
    // thread's usually starts where this one ends).
    if (SNeuronRecord* const run = ctx.local.Find(first); run && ctx.local.Find(end - 1)) {
        take([run, first](u32 m) { return run + (m - first); });
        b.aheadRun = run;
        b.aheadRunFirst = first;
        b.ahead = n + kUpdateAheadGap;
        b.aheadEnd = ctx.local.first + ctx.local.count;
    } else {
        take([&ctx](u32 m) { return KernelNeuronRecord(ctx, m); });
    }
    if (b.neuronCount) StepBatch(ctx, b, out);
    *updated = b.neuronCount;
    return n;
}

SNeuronUpdateResult UpdateNeuronOneByOne(SKernelContext& ctx, u32 n, SNeuronRecord* record) {
    if ((record->flags & NeuronDisabled) || record->compartmentCount == 0 || !record->compartments)
        return SNeuronUpdateResult{false, false};
    const SKernelTables& T = ctx.tables;
    SNeuronStepInfo info;
    info.index = n;
    info.record = record;
    info.typeIndex = record->typeIndex;
    info.baseIndex = T.typeBase[info.typeIndex];
    info.model = T.typeModel[info.typeIndex];
    info.category = T.typeCategory[info.typeIndex];
    info.somaParams = T.typeModelParams[2 * u32(info.typeIndex)].values;
    info.dendriteParams = T.typeModelParams[2 * u32(info.typeIndex) + 1].values;
    info.base = T.baseParams + info.baseIndex;
    info.switchesPass = 1;
    SCompartment* comps = record->compartments;
    const u32 count = record->compartmentCount;
    ctx.compartmentsUpdated += count;
    MembraneKernel kernel = ctx.plainKernels[info.model];
    if (ctx.experimentsEnabled) {
        info.switchesPass = NeuronPassesExperimentSwitches(ctx.block, n, comps[0]) ? 1 : 0;
        kernel = ctx.switchedKernels[info.model];
    }
    f32 background = 0.0f;
    if (info.category != CategoryCorticalNonBasket) {
        if (IsThalamic(info.category))
            background = ctx.injectCurrentTha;
        else if (ctx.retinalInput && ViewIsV1SensoryNeuron(ctx.block, n))
            background = ctx.injectCurrentV1;
        else
            background = ctx.injectCurrent;
    }
    const f32* injected = ctx.injectedCurrents ? ctx.block->injectedCurrents + ctx.block->injectedCurrentIndex[n] : nullptr;
    // All input currents first, from the previous step's voltages.
    f32 current[kMaxCompartmentsPerNeuron + 1];
    for (u32 k = 0; k < count; ++k) {
        const SCompartment& c = comps[k];
        f32 I = k == 0 ? TakeSelectedNeuronPulse(n) : (comps[ParentOf(c)].v - c.v) * record->Gdn;
        if (FirstChild(c)) I += (comps[FirstChild(c)].v - c.v) * record->Gup;
        if (SecondChild(c)) I += (comps[SecondChild(c)].v - c.v) * record->Gup;
        if (injected) I += injected[k];
        current[k] = I + background;
    }
    const SKernelBaseParams& base = *info.base;
    const bool homeostasis = HomeostasisDue(ctx.step, n);
    bool somaSpiked = false;
    // The dendrites (a spike strictly above the peak), then the soma (at the peak itself).
    for (u32 j = 1; j <= count; ++j) {
        const u32 k = j == count ? 0 : j;
        SCompartment& c = comps[k];
        SSetStep set;
        set.P = k ? info.dendriteParams : info.somaParams;
        set.base = &base;
        set.category = info.category;
        set.model = info.model;
        set.soma = k == 0;
        set.passive = false;
        SMembraneResult r = kernel(ctx, c, info, current[k], k == 0);
        if (!std::isfinite(r.v + r.u)) [[unlikely]]
            ResetNonFiniteCompartment(ctx, c, r, set.P[info.model == ModelAdex ? SAdexModel::Rest : Izh::Rest]);
        const f32 before = c.vTraceRing[ctx.slotPrev2];
        if (!FinishRestingCompartment(ctx, c, r, set, homeostasis)) continue;
        const f32 d = before - base.thetaMinus;
        if (d > 0.0f) HoldPotentiation(ctx, c, d, info.baseIndex, KernelNodeOf(ctx, n));
        c.lastSpikeStep = ctx.step;
        if (k != 0) {
            ++ctx.dendriticSpikes;
            continue;
        }
        if (ctx.spikeCount < ctx.spikeCapacity)
            ctx.spikeList[ctx.spikeCount++] = n;
        else
            ++ctx.spikesNotListed;
        ++record->spikeCount;
        somaSpiked = true;
    }
    RunHeldPotentiation(ctx);
    return SNeuronUpdateResult{true, somaSpiked};
}

void PrefetchNeuronRange(const SKernelContext& ctx, u32 first, u32 end) {
    for (u32 n = first; n < std::min(end, first + kUpdateAheadRecords); ++n) PrefetchRecord(KernelNeuronRecord(ctx, n));
}

void UpdateNeuronRange(SKernelContext& ctx, u32 first, u32 end) {
    UpdateNeuronRange(ctx, first, end, [](u32, SNeuronRecord*, const SNeuronUpdateResult&) {});
}

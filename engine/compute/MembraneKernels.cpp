// The membrane kernels and the compartment update of one neuron.
#include "compute/MembraneKernels.h"

#include "NeuronEnums.h"
#include "compute/EngineWords.h"
#include "compute/NeuronModels.h"
#include "compute/SynapticDelivery.h"
#include "NeuronIndex.h"
#include "NeuroProject/BaseNeuron.h"

#include <cmath>

namespace {

using Izh = SIzhikevichModel;

// The project fills the records by the library's parameter positions, and the kernels read them by
// the models' declaration: both name the same elements.
static_assert(kModelParamRecordSize == kModelRecordElements && kModelParamCount == kModelRecordElements);
static_assert(ParamVr == Izh::Vr && ParamVt == Izh::Vt && ParamVp == Izh::Vp && ParamC == Izh::C && ParamA == Izh::a &&
              ParamB == Izh::b && ParamIzhC == Izh::c && ParamIzhD == Izh::d && ParamIzhK == Izh::k);
static_assert(ParamAdexEl == SAdexModel::El && ParamAdexGL == SAdexModel::gL && ParamAdexTw == SAdexModel::tw &&
              ParamAdexDeltaT == SAdexModel::DeltaT && kModelParamInvDeltaT == SAdexModel::InvDeltaT &&
              kModelParamExpVtDeltaT == SAdexModel::ExpVtDeltaT);
static_assert(ModelIzhikevich == kModelCodeIzhikevich && ModelAdex == kModelCodeAdex && ModelQuartic == kModelCodeQuartic);
static_assert(CategoryCorticalNonBasket == kModelCategoryNonBasket &&
              CategoryCorticalNonBasketLts == kModelCategoryNonBasketLts &&
              CategoryThalamicReticular == kModelCategoryThalamicReticular &&
              CategoryThalamicInterneuron == kModelCategoryThalamicInterneuron &&
              CategoryThalamicRelay == kModelCategoryThalamicRelay);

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

// The "izhikevich" kernel's body: the table's function and the neuron update's direct call.
__attribute__((always_inline)) inline SMembraneResult IzhikevichStep(const SKernelContext& ctx, SCompartment& c,
                                                                   const SNeuronStepInfo& n, f32 I, bool soma) {
    DecayConductances(ctx, c);
    const f32* P = soma ? n.somaParams : n.dendriteParams;
    const f32 v = c.v, u = c.u;
    const TModelConductances<f32> g{c.gAmpa, c.gNmda, c.gGabaA, c.gGabaB};
    const f32 dt = ctx.dt;
    f32 vNew;
    if (!soma && n.category == CategoryCorticalNonBasket)
        vNew = Izh::PassiveDendriteVoltage(v, I, g);
    else
        vNew = Izh::Voltage(P, v, u, I, g, dt, ctx.unitStep != 0);
    const f32 uNew = Izh::Recovery(P, Izh::EffectiveB(P, n.category, v), v, u, vNew, dt);
    return SMembraneResult{vNew, Izh::CapRecovery(n.category, uNew)};
}

}  // namespace

SMembraneResult IzhikevichKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I,
                                 bool soma) {
    return IzhikevichStep(ctx, c, n, I, soma);
}

SMembraneResult AdexKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I, bool soma) {
    DecayConductances(ctx, c);
    const f32* P = soma ? n.somaParams : n.dendriteParams;
    const f32 v = c.v, u = c.u;
    const TModelConductances<f32> g{c.gAmpa, c.gNmda, c.gGabaA, c.gGabaB};
    const f32 vNew = SAdexModel::Voltage(P, v, u, I, g, ctx.dt);
    return SMembraneResult{vNew, SAdexModel::Recovery(P, v, u, vNew, ctx.dt)};
}

SMembraneResult QuarticKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I,
                              bool soma) {
    DecayConductances(ctx, c);
    const f32* P = soma ? n.somaParams : n.dendriteParams;
    const f32 v = c.v, u = c.u;
    const TModelConductances<f32> g{c.gAmpa, c.gNmda, c.gGabaA, c.gGabaB};
    const f32 vNew = SQuarticModel::Voltage(P, v, u, I, g, ctx.dt);
    return SMembraneResult{vNew, SQuarticModel::Recovery(P, v, u, vNew, ctx.dt)};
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

// The fast and slow voltage traces of a compartment after its new v is stored, and the
// homeostatic depression factor at the end of a window.
inline void UpdateTraces(const SKernelContext& ctx, SCompartment& c, f32 v, const SKernelBaseParams& base,
                         bool homeostasis) {
    c.vTrace += (v - c.vTrace) * base.invTMinus;
    const f32 r = c.vTraceRing[ctx.slotPrev];
    c.vTraceRing[ctx.slotNow] = r + (v - r) * base.invTPlus;
    c.vTraceSum += c.vTrace;
    if (homeostasis) {
        const f32 mean = c.vTraceSum * 0.001f;
        c.ltdScale = mean * mean * base.invThetaMinusSq;
        c.vTraceSum = 0.0f;
    }
}

inline f32 TakeSelectedNeuronPulse(u32 n) {
    if (currentPulseRequest.load(std::memory_order_relaxed) == 0) return 0.0f;
    if (selectedNeuron.load(std::memory_order_relaxed) != n) return 0.0f;
    const u32 request = currentPulseRequest.exchange(0, std::memory_order_relaxed);
    if (request == 0) return 0.0f;
    return request == 1 ? kPositivePulseCurrent : kNegativePulseCurrent;
}

}  // namespace

SNeuronUpdateResult UpdateNeuron(SKernelContext& ctx, u32 n, SNeuronRecord* record) {
    const SNeuronUpdateResult r = UpdateNeuronHeld(ctx, n, record);
    RunHeldPotentiation(ctx);
    return r;
}

SNeuronUpdateResult UpdateNeuronHeld(SKernelContext& ctx, u32 n, SNeuronRecord* record) {
    // A neuron that the network build gave no compartments (its synapse phase grew none) has no
    // membrane to step: it is left out like a disabled one.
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
    SCompartment& soma = comps[0];
    ctx.compartmentsUpdated += count;

    MembraneKernel kernel = ctx.plainKernels[info.model];
    if (ctx.experimentsEnabled) {
        info.switchesPass = NeuronPassesExperimentSwitches(ctx.block, n, soma) ? 1 : 0;
        kernel = ctx.switchedKernels[info.model];
    }

    // Background current of every compartment; non-basket interneurons get none.
    f32 background = 0.0f;
    if (info.category != CategoryCorticalNonBasket) {
        if (IsThalamic(info.category))
            background = ctx.injectCurrentTha;
        else if (ctx.retinalInput && ViewIsV1SensoryNeuron(ctx.block, n))
            background = ctx.injectCurrentV1;
        else
            background = ctx.injectCurrent;
    }
    const f32* injected = nullptr;
    if (ctx.injectedCurrents) injected = ctx.block->injectedCurrents + ctx.block->injectedCurrentIndex[n];

    // All input currents first, from the previous step's voltages.
    f32 current[kMaxCompartmentsPerNeuron + 1];
    const f32 Gup = record->Gup, Gdn = record->Gdn;
    for (u32 k = 0; k < count; ++k) {
        const SCompartment& c = comps[k];
        f32 I = k == 0 ? TakeSelectedNeuronPulse(n) : (comps[ParentOf(c)].v - c.v) * Gdn;
        const u8 first = FirstChild(c), second = SecondChild(c);
        if (first) I += (comps[first].v - c.v) * Gup;
        if (second) I += (comps[second].v - c.v) * Gup;
        if (injected) I += injected[k];
        current[k] = I + background;
    }

    const SKernelBaseParams& base = *info.base;
    const bool homeostasis = ctx.step != 0 && (ctx.step + n) % kHomeostasisWindow == 0;
    const bool adex = info.model == ModelAdex;
    u8 node = 0xFF;  // looked up on the first spike that potentiates
    // NaN or infinity in either value makes the sum so: one test per compartment.
    const auto notFinite = [](const SMembraneResult& r) { return !std::isfinite(r.v + r.u); };

    // The table's kernel; the plain "izhikevich" one, which most cells use, called directly so
    // that it is compiled into the loops below.
    const bool izhikevich = kernel == &IzhikevichKernel;
    auto step = [&](SCompartment& c, f32 I, bool isSoma) __attribute__((always_inline)) {
        return izhikevich ? IzhikevichStep(ctx, c, info, I, isSoma) : kernel(ctx, c, info, I, isSoma);
    };

    // Dendrites: a spike strictly above the peak.
    const f32* Pd = info.dendriteParams;
    for (u32 k = 1; k < count; ++k) {
        SCompartment& c = comps[k];
        SMembraneResult r = step(c, current[k], false);
        if (notFinite(r)) [[unlikely]] ResetNonFiniteCompartment(ctx, c, r, Pd[adex ? SAdexModel::Rest : Izh::Rest]);
        if (r.v > Pd[Izh::Vp]) {
            const f32 d = c.vTraceRing[ctx.slotPrev2] - base.thetaMinus;
            if (d > 0.0f) {
                if (node == 0xFF) node = KernelNodeOf(ctx, n);
                HoldPotentiation(ctx, c, d, info.baseIndex, node);
            }
            c.lastSpikeStep = ctx.step;
            ++ctx.dendriticSpikes;
            r.v = Pd[Izh::Reset];  // c, El for "adex"
            r.u += adex ? Pd[SAdexModel::Increment] : Pd[Izh::Increment];
        }
        c.u = r.u;
        c.v = r.v;
        UpdateTraces(ctx, c, r.v, base, homeostasis);
    }

    // The soma: a spike at or above the peak.
    const f32* Ps = info.somaParams;
    SMembraneResult r = step(soma, current[0], true);
    if (notFinite(r)) [[unlikely]] ResetNonFiniteCompartment(ctx, soma, r, Ps[adex ? SAdexModel::Rest : Izh::Rest]);
    bool spiked = false;
    if (r.v >= Ps[Izh::Vp]) {
        const f32 d = soma.vTraceRing[ctx.slotPrev2] - base.thetaMinus;
        if (d > 0.0f) {
            if (node == 0xFF) node = KernelNodeOf(ctx, n);
            HoldPotentiation(ctx, soma, d, info.baseIndex, node);
        }
        soma.v = Ps[Izh::Reset];
        soma.u = r.u + (adex ? Ps[SAdexModel::Increment] : Ps[Izh::Increment]);
        if (ctx.spikeCount < ctx.spikeCapacity)
            ctx.spikeList[ctx.spikeCount++] = n;
        else
            ++ctx.spikesNotListed;
        soma.lastSpikeStep = ctx.step;
        ++record->spikeCount;
        spiked = true;
    } else {
        soma.v = r.v;
        soma.u = r.u;
    }
    UpdateTraces(ctx, soma, soma.v, base, homeostasis);
    return SNeuronUpdateResult{true, spiked};
}

void UpdateNeuronRange(SKernelContext& ctx, u32 first, u32 end) {
    UpdateNeuronRange(ctx, first, end, [](u32, SNeuronRecord*, const SNeuronUpdateResult&) {});
}

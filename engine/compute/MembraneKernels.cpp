// The membrane kernels and the compartment update of one neuron.
#include "compute/MembraneKernels.h"

#include "NeuronEnums.h"
#include "compute/EngineWords.h"
#include "compute/SynapticDelivery.h"
#include "NeuronIndex.h"

#include <cmath>

namespace {

// Positions in a parameter set.
constexpr u32 kVr = 0, kVt = 1, kVp = 2, kC = 3, kA = 4, kB = 5, kReset = 6, kIncrement = 7, kK = 8;
constexpr u32 kEl = 6, kGL = 7, kTw = 8, kDeltaT = 9;

// Reversal potentials of GABAa and GABAb (AMPA and NMDA reverse at 0 mV).
constexpr f32 kEGabaA = 70.0f;
constexpr f32 kEGabaB = 90.0f;

// Recovery variable caps of LTS cells and thalamic interneurons.
constexpr f32 kLtsRecoveryCap = 670.0f;
constexpr f32 kThalamicInterneuronRecoveryCap = 530.0f;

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
        c.v = P[kVr];
        c.u = P[kIncrement];
        return SMembraneResult{P[kVr], P[kIncrement]};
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
    const f32 gA = c.gAmpa, gN = c.gNmda, gGa = c.gGabaA, gGb = c.gGabaB;
    const f32 dt = ctx.dt;
    const f32 x = v + 80.0f;
    const f32 x2 = x * x;
    const f32 D = x2 + 3600.0f;  // v^2 + 160 v + 10000: the NMDA gate is x2 / D
    f32 vNew;
    if (!soma && n.category == CategoryCorticalNonBasket) {
        vNew = 0.004f * ((v + kEGabaA) * gGa + (v + kEGabaB) * gGb + I + (gA + gN * x2 / D) * v);
    } else {
        const f32 drive = I - u + P[kK] * (v - P[kVr]) * (v - P[kVt]) - kEGabaA * gGa - kEGabaB * gGb;
        if (ctx.unitStep)
            vNew = D * (drive + P[kC] * v) / (x2 * gN + D * (gA + gGa + gGb + P[kC]));
        else
            vNew = D * (dt * drive + P[kC] * v) / (x2 * dt * gN + D * ((gA + gGa + gGb) * dt + P[kC]));
    }
    f32 bEff = P[kB];
    if (v > -65.0f) {
        if (n.category == CategoryThalamicRelay) bEff = 0.0f;
        else if (n.category == CategoryThalamicReticular) bEff = 2.0f;
    }
    // Past the peak only the part of the step before it drives the recovery variable.
    const f32 h = vNew > P[kVp] ? dt * (P[kVp] - v) / (vNew - v) : dt;
    f32 uNew = u + h * P[kA] * (bEff * (v - P[kVr]) - u);
    if (n.category == CategoryCorticalNonBasketLts && uNew > kLtsRecoveryCap) uNew = kLtsRecoveryCap;
    if (n.category == CategoryThalamicInterneuron && uNew > kThalamicInterneuronRecoveryCap)
        uNew = kThalamicInterneuronRecoveryCap;
    return SMembraneResult{vNew, uNew};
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
    const f32 gA = c.gAmpa, gN = c.gNmda, gGa = c.gGabaA, gGb = c.gGabaB;
    const f32 dt = ctx.dt;
    const f32 x = v + 80.0f;
    const f32 x2 = x * x;
    const f32 gate = x2 / (x2 + 3600.0f);
    const f32 El = P[kEl], gL = P[kGL], DeltaT = P[kDeltaT];
    const f32 leak = gL * (DeltaT * std::exp((v - P[kVt]) / DeltaT) - v + El);
    const f32 vNew = (dt * (I - u + leak - kEGabaA * gGa - kEGabaB * gGb) + P[kC] * v) /
                     (P[kC] + (gN * gate + gA + gGa + gGb) * dt);
    const f32 q = (v - El) * P[kA] - u;
    const f32 uNew = vNew <= P[kVp] ? u + dt * q / P[kTw] : u + dt * ((P[kVp] - v) / (vNew - v)) * q / P[kTw];
    return SMembraneResult{vNew, uNew};
}

SMembraneResult QuarticKernel(const SKernelContext& ctx, SCompartment& c, const SNeuronStepInfo& n, f32 I,
                              bool soma) {
    DecayConductances(ctx, c);
    const f32* P = soma ? n.somaParams : n.dendriteParams;
    const f32 v = c.v, u = c.u;
    const f32 gA = c.gAmpa, gN = c.gNmda, gGa = c.gGabaA, gGb = c.gGabaB;
    const f32 dt = ctx.dt;
    const f32 v2 = v * v;
    const f32 D = v2 + 160.0f * v + 10000.0f;
    const f32 a = P[kA];
    const f32 vNew = D * (v + dt * (v2 * v2 + 2.0f * a * v - u + I - kEGabaA * gGa - kEGabaB * gGb)) /
                     ((v2 + 160.0f * v) * (1.0f + (gA + gN + gGa + gGb) * dt) +
                      400.0f * (25.0f + dt * (16.0f * gN + 25.0f * (gA + gGa + gGb))));
    const f32 h = vNew > P[kVp] ? dt * (P[kVp] - v) / (vNew - v) : dt;
    const f32 uNew = u + h * a * (P[kB] * v - u);
    return SMembraneResult{vNew, uNew};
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
        if (notFinite(r)) [[unlikely]] ResetNonFiniteCompartment(ctx, c, r, Pd[adex ? kEl : kVr]);
        if (r.v > Pd[kVp]) {
            const f32 d = c.vTraceRing[ctx.slotPrev2] - base.thetaMinus;
            if (d > 0.0f) {
                if (node == 0xFF) node = KernelNodeOf(ctx, n);
                HoldPotentiation(ctx, c, d, info.baseIndex, node);
            }
            c.lastSpikeStep = ctx.step;
            ++ctx.dendriticSpikes;
            r.v = Pd[kReset];
            r.u += adex ? Pd[kB] : Pd[kIncrement];
        }
        c.u = r.u;
        c.v = r.v;
        UpdateTraces(ctx, c, r.v, base, homeostasis);
    }

    // The soma: a spike at or above the peak.
    const f32* Ps = info.somaParams;
    SMembraneResult r = step(soma, current[0], true);
    if (notFinite(r)) [[unlikely]] ResetNonFiniteCompartment(ctx, soma, r, Ps[adex ? kEl : kVr]);
    bool spiked = false;
    if (r.v >= Ps[kVp]) {
        const f32 d = soma.vTraceRing[ctx.slotPrev2] - base.thetaMinus;
        if (d > 0.0f) {
            if (node == 0xFF) node = KernelNodeOf(ctx, n);
            HoldPotentiation(ctx, soma, d, info.baseIndex, node);
        }
        soma.v = Ps[kReset];
        soma.u = r.u + (adex ? Ps[kB] : Ps[kIncrement]);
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

#pragma once
// The node's kernels, written once: each is a function of one thread (its position in the launch,
// the constant blocks, the device view and the launch's values) that the CUDA back end calls from
// a __global__ wrapper and the host emulation calls in a loop over the launch's blocks and threads.
// Kernels that gather into block-local counters (shared memory on a device) have a second
// function that flushes a block's counters once all of its threads have run.
#include "gpunode/KernelTables.h"
#include "runtime/RandomStreams.h"

// ---- Helpers -------------------------------------------------------------------------------

/// Appends synapse `synapse` to the ring row that is delivered `delay` steps after `step`; a full
/// row drops the event and counts it in the spiked buffer's second word.
KW_HD inline void EnqueueEvent(const SDeviceView& v, u64 step, u32 synapse, u32 delay) {
    const u32 r = u32((step + delay) % v.slots);
    const u32 k = DeviceAtomicAddU32(v.ringCounts + r, 1);
    if (k < v.rowCapacity)
        v.ringRows[u64(r) * v.rowCapacity + k] = synapse;
    else
        DeviceAtomicAddU32(reinterpret_cast<u32*>(v.spiked) + 1, 1);
}

/// The plasticity trace decay of postsynaptic type `post` after `j` (at most 255) steps.
KW_HD inline f32 StdpDecay(const SKernelConstants& k, u32 post, u32 j) {
    const SStdpPostParams& p = k.stdpPost[post];
    return FetchTexel(k.stdpDecay, p.tileX + j % kStdpDecayTile, p.tileY + j / kStdpDecayTile);
}

/// The homeostatic scaling and the clamp that end every weight change.
KW_HD inline f32 ScaleAndClamp(const SKernelConstants& k, const SStdpPairParams& pair, u32 post, f32 w, bool excitatory,
                               f32 rateFactor) {
    const SStdpPostParams& p = k.stdpPost[post];
    const f32 range = pair.weightMax - pair.weightMin;
    f32 a = 0.0f;
    if (pair.weightMin + range * p.lowBand <= w && w <= pair.weightMin + range * p.highBand)
        a = (w > 0.0f ? w : 1.0f) * rateFactor;
    w += excitatory ? a : -a;
    if (w < pair.weightMin) w = pair.weightMin;
    if (w > pair.weightMax) w = pair.weightMax;
    return w;
}

/// NMDA magnesium block at voltage v.
KW_HD inline f32 MagnesiumBlock(f32 v) { return NmdaGate(v); }

/// Axial current into compartment i from its linked compartments' voltages.
KW_HD inline f32 AxialCurrentOf(const SDeviceView& v, u32 i) {
    const u32 n = v.cmpNeuron[i];
    const u32 soma = v.nrnFirstCompartment[n];
    const u32 links = v.cmpLinks[i];
    const f32 own = v.cmpState[i].v;
    f32 I = 0.0f;
    if (i != soma) I += v.nrnParentCoupling[n] * (v.cmpState[soma + ((links >> 16) & 0xFF)].v - own);
    const u32 child0 = links & 0xFF, child1 = (links >> 8) & 0xFF;
    if (child0) I += v.nrnChildCoupling[n] * (v.cmpState[soma + child0].v - own);
    if (child1) I += v.nrnChildCoupling[n] * (v.cmpState[soma + child1].v - own);
    return I;
}

// ---- cuEventBasedFiringsDeliveryAndSynUpdateKernel -----------------------------------------

/// Delivers synapse `s` at `step`: short-term plasticity, the conductance adds, and spike-timing
/// plasticity (the presynaptic trace, depression, homeostatic scaling).
KW_HD inline void DeliverEvent(const SKernelConstants& k, const SDeviceView& v, u32 step, u32 s) {
    const u32 delta = step - v.synLastEvent[s];
    const u16 kind = v.synKind[s];
    const bool excitatory = (kind & kExcitatoryKind) != 0;
    const SSynapseTypeParams& P = k.synapse[kind & 0xFF];
    f32 dD, dF;
    if (delta < kSynapseDecayEntries) {
        const u32 x = delta % kSynapseDecayTile, y = delta / kSynapseDecayTile;
        dD = FetchTexel(k.recoveryDecay, P.tileX + x, P.tileY + y);
        dF = FetchTexel(k.facilitationDecay, P.tileX + x, P.tileY + y);
    } else {
        dD = ExpF(-f32(delta) * k.dt * P.invTauD);
        dF = ExpF(-f32(delta) * k.dt * P.invTauF);
    }
    const f32 U = P.U;
    const f32 u1 = U - (U - v.synStpU[s]) * dF;
    const f32 x1 = 1.0f - (1.0f - v.synStpX[s]) * dD;
    const f32 x2 = x1 - u1 * x1;
    const f32 u2 = u1 + U * (1.0f - u1);
    v.synStpX[s] = x2;
    v.synStpU[s] = u2;
    f32 w = v.synWeight[s];
    const f32 e = w * x2 * u2;
    const u32 target = v.synTargetCompartment[s];
    const u32 pairIndex = excitatory ? 2 : 0;
    DeviceAtomicAddF32(k.gSum[pairIndex] + target, P.gain1 * e);
    DeviceAtomicAddF32(k.gSum[pairIndex + 1] + target, P.gain2 * e);
    v.synLastEvent[s] = step;

    const u32 pre = v.synPreType[s];
    if (pre == kNoPresynapticType) return;
    const u32 post = v.nrnType[v.cmpNeuron[target]];
    const SStdpPairParams& pair = k.pairs[post * k.typeCount + pre];
    if (!pair.enabled) return;
    if (delta <= 255) {
        f32 t = 64.0f * (1.0f + f32(v.synPreTrace[s]) / 256.0f * StdpDecay(k, post, delta));
        t = t + 0.5f;
        v.synPreTrace[s] = t >= 255.0f ? u8(255) : u8(t);
    } else {
        v.synPreTrace[s] = 64;
    }
    if (w > pair.weightMin) {
        const f32 d = v.cmpDepressionTrace[target] - k.stdpPost[post].theta;
        if (d > 0.0f) w += pair.depression * d * (excitatory ? v.cmpHomeostasis[target] : 1.0f);
    }
    v.synWeight[s] = ScaleAndClamp(k, pair, post, w, excitatory, v.cmpRateFactor[target]);
}

/// The threads take the current row's entries in a grid-stride loop.
KW_HD inline void DeliveryKernel(const SKernelConstants& k, const SDeviceView& v, const SKernelScalars& s,
                                 SThreadPos pos) {
    const u32 r = u32(s.step % v.slots);
    u32 n = v.ringCounts[r];
    if (n > v.rowCapacity) n = v.rowCapacity;
    const u32* row = v.ringRows + u64(r) * v.rowCapacity;
    for (u32 i = pos.Global(); i < n; i += pos.Stride()) DeliverEvent(k, v, u32(s.step), row[i]);
}

// ---- cuDeliverFiringsKernelReset -------------------------------------------------------------

/// One thread: empties the spiked list and the row just delivered. The potentiation list is
/// emptied here too: the potentiation kernel of the previous step was its last reader, and no
/// kernel of a device can wait for every block of another launch to have read the count.
KW_HD inline void DeliveryResetKernel(const SKernelConstants&, const SDeviceView& v, const SKernelScalars& s,
                                      SThreadPos pos) {
    if (pos.Global() != 0) return;
    *reinterpret_cast<u32*>(v.spiked) = 0;
    v.ringCounts[s.step % v.slots] = 0;
    v.ltpList[v.ltpCapacity] = 0;
}

// ---- Axial currents --------------------------------------------------------------------------

/// One thread per compartment: the axial current from the voltages at the start of the step,
/// kept for the compartment update (which then changes the voltages its neighbours read).
KW_HD inline void AxialCurrentKernel(const SKernelConstants&, const SDeviceView& v, const SKernelScalars&,
                                     SThreadPos pos) {
    const u32 i = pos.Global();
    if (i < v.compartmentCount) v.cmpAxial[i] = AxialCurrentOf(v, i);
}

// ---- cuCompartmentUpdateIdendrAndUVNextKernel ------------------------------------------------

/// One thread per compartment; somatic spikes are counted per type in the block's counters.
KW_HD inline void CompartmentUpdateKernel(const SKernelConstants& k, const SDeviceView& v, const SKernelScalars& s,
                                          SThreadPos pos, u32* blockTypeSpikes) {
    const u32 i = pos.Global();
    if (i >= v.compartmentCount) return;
    const u32 n = v.cmpNeuron[i];
    const u32 soma = v.nrnFirstCompartment[n];
    const bool isSoma = i == soma;
    const u8 category = u8(v.cmpLinks[i] >> 24);
    const u32 type = v.nrnType[n];
    const SModelEntry& m = k.model[2 * type + (isSoma ? 0 : 1)];
    const f32* p = m.p;
    const f32 dt = k.dt;
    const f32 I = (IsThalamicCategory(category) ? s.thalamicCurrent : s.corticalCurrent) + v.cmpAxial[i];

    const f32 gA = v.cmpG[0][i] * s.decay[0];
    const f32 gN = v.cmpG[1][i] * s.decay[1];
    const f32 gGa = v.cmpG[2][i] * s.decay[2];
    const f32 gGb = v.cmpG[3][i] * s.decay[3];
    v.cmpG[0][i] = gA;
    v.cmpG[1][i] = gN;
    v.cmpG[2][i] = gGa;
    v.cmpG[3][i] = gGb;

    // The models' one written step (engine/include/NeuronModels.h) in the device's arithmetic:
    // its own exponential in device code. The Izhikevich form takes the general step length
    // (its unit form only saves the device two multiplications). A kind of no model never gets
    // here: the node refuses its network.
    const u8 kind = m.kind;
    const f32 vOld = v.cmpState[i].v, u = v.cmpState[i].u;
    const TModelConductances<f32> g{gA, gN, gGa, gGb};
    f32 vNew;
    if (kind == kModelCodeAdex)
        vNew = SAdexModel::Voltage(p, vOld, u, I, g, dt);
    else if (kind == kModelCodeQuartic)
        vNew = SQuarticModel::Voltage(p, vOld, u, I, g, dt);
    else
        vNew = SIzhikevichModel::Voltage(p, vOld, u, I, g, dt, false);

    // The voltage traces follow the voltage at the start of the step.
    const SStdpTypeParams& sp = k.stdpType[type];
    const f32 potentiation = v.cmpPotentiationTrace[i] + (vOld - v.cmpPotentiationTrace[i]) * sp.potentiationRate;
    const f32 depression = v.cmpDepressionTrace[i] + (vOld - v.cmpDepressionTrace[i]) * sp.depressionRate;
    v.cmpPotentiationTrace[i] = potentiation;
    v.cmpDepressionTrace[i] = depression;
    f32 sum = v.cmpDepressionSum[i] + depression;
    if (s.step != 0 && s.step % kRateAdjustPeriod == 0) {
        const f32 mean = sum * 0.0001f;
        v.cmpHomeostasis[i] = sp.homeostasis * mean * mean;
        sum = 0.0f;
    }
    v.cmpDepressionSum[i] = sum;

    // A spike cuts the recovery step at the crossing of the peak; the device switches the
    // thalamic cells' b on the new voltage, and caps the recovery after the spike's increment.
    // Every model resets v from element 6; "adex" adds its b, the others element 7.
    const bool spike = vNew > p[SIzhikevichModel::Vp];
    f32 uNew;
    if (kind == kModelCodeAdex)
        uNew = SAdexModel::Recovery(p, vOld, u, vNew, dt);
    else if (kind == kModelCodeQuartic)
        uNew = SQuarticModel::Recovery(p, vOld, u, vNew, dt);
    else
        uNew = SIzhikevichModel::Recovery(p, SIzhikevichModel::EffectiveB(p, category, vNew), vOld, u, vNew, dt);
    if (spike) {
        vNew = p[SIzhikevichModel::Reset];
        uNew += p[kind == kModelCodeAdex ? SAdexModel::Increment : SIzhikevichModel::Increment];
    }
    if (kind == kModelCodeIzhikevich) uNew = SIzhikevichModel::CapRecovery(category, uNew);
    // The thalamic noise current, after the step as on the CPU node, with the same draws.
    if (isSoma && k.noiseStep[type] != 0.0f) vNew += k.noiseStep[type] * NoiseDraw(k.noiseStart, n + v.firstNeuron, s.step);
    v.cmpState[i].v = vNew;
    v.cmpState[i].u = uNew;
    if (!spike) return;

    v.cmpSpikeCount[i] = u16(v.cmpSpikeCount[i] + 1);
    const u32 count = v.cmpSynapseCount[i];
    if (potentiation > sp.ltpThreshold && count) {
        const u32 first = DeviceAtomicAddU32(v.ltpList + v.ltpCapacity, count);
        const u32 synapse = v.cmpFirstSynapse[i];
        for (u32 j = 0; j < count && first + j < v.ltpCapacity; ++j) v.ltpList[first + j] = synapse + j;
    }
    if (isSoma) {
        u32* list = reinterpret_cast<u32*>(v.spiked);
        const u32 slot = DeviceAtomicAddU32(list, 1);
        list[kSpikedHeaderBytes / 4 + slot] = n + v.firstNeuron;
        DeviceAtomicAddU32(blockTypeSpikes + type, 1);
    }
}

/// Adds a block's per-type spike counts to the device's counters.
KW_HD inline void CompartmentUpdateFlush(const SKernelConstants& k, const SDeviceView& v, SThreadPos pos,
                                         const u32* blockTypeSpikes) {
    for (u32 t = pos.thread; t < k.typeCount; t += pos.blockDim)
        if (blockTypeSpikes[t]) DeviceAtomicAddU32(v.typeSpikes + t, blockTypeSpikes[t]);
}

// ---- cuLtpUpdateSpikedSynapses_PostSynaptic --------------------------------------------------

/// Potentiates the synapses that spiking compartments listed this step.
KW_HD inline void PotentiationKernel(const SKernelConstants& k, const SDeviceView& v, const SKernelScalars& sc,
                                     SThreadPos pos) {
    u32 n = v.ltpList[v.ltpCapacity];
    if (n > v.ltpCapacity) n = v.ltpCapacity;
    const u32 step = u32(sc.step);
    for (u32 i = pos.Global(); i < n; i += pos.Stride()) {
        const u32 s = v.ltpList[i];
        const u32 pre = v.synPreType[s];
        if (pre == kNoPresynapticType) continue;
        const u32 delta = step - v.synLastEvent[s];
        if (delta > 255) continue;
        const u32 target = v.synTargetCompartment[s];
        const u32 post = v.nrnType[v.cmpNeuron[target]];
        const SStdpPairParams& pair = k.pairs[post * k.typeCount + pre];
        if (!pair.enabled) continue;
        const f32 d = v.cmpPotentiationTrace[target] - k.stdpPost[post].theta;
        if (!(d > 0.0f)) continue;
        f32 t = f32(v.synPreTrace[s]) / 256.0f;
        if (delta != 0) t *= StdpDecay(k, post, delta);
        if (!(t > 0.0f)) continue;
        f32 w = v.synWeight[s];
        if (w < pair.weightMax) w += pair.potentiation * d * t;
        v.synWeight[s] = ScaleAndClamp(k, pair, post, w, (v.synKind[s] & kExcitatoryKind) != 0, v.cmpRateFactor[target]);
    }
}

// ---- Spike queueing ------------------------------------------------------------------------

/// cuAddSpikedToFiringsBufferNEWDirectTransposed: the device's own spiked neurons, blocks over the
/// neurons and threads over their terminals.
KW_HD inline void QueueOwnSpikesKernel(const SKernelConstants&, const SDeviceView& v, const SKernelScalars& s,
                                       SThreadPos pos) {
    const u32* list = reinterpret_cast<const u32*>(v.spiked);
    const u32 count = list[0];
    for (u32 k = pos.block; k < count; k += pos.gridDim) {
        const u32 neuron = list[kSpikedHeaderBytes / 4 + k];
        const u32 first = v.nrnFirstTerminal[neuron];
        const u32 terminals = v.nrnTerminalCount[neuron];
        for (u32 j = pos.thread; j < terminals && j < v.maxTerminals; j += pos.blockDim)
            EnqueueEvent(v, s.step, v.termSynapse[first + j], v.termDelay[first + j]);
    }
}

/// cuAddSpikedToFiringsBufferNEW: one block per listed neuron (or retina cell), its threads over
/// the terminals.
KW_HD inline void QueueListKernel(const SKernelConstants&, const SDeviceView& v, const SKernelScalars& s,
                                  SThreadPos pos) {
    if (pos.block >= s.listCount) return;
    const u32 index = s.list[pos.block];
    const u32 first = s.retina ? v.retFirstTerminal[index] : v.nrnFirstTerminal[index];
    const u32 terminals = s.retina ? v.retTerminalCount[index] : v.nrnTerminalCount[index];
    const u32* synapse = s.retina ? v.retTermSynapse : v.termSynapse;
    const u8* delay = s.retina ? v.retTermDelay : v.termDelay;
    for (u32 j = pos.thread; j < terminals; j += pos.blockDim) EnqueueEvent(v, s.step, synapse[first + j], delay[first + j]);
}

// ---- cuComputeSynWeightHistogramsKernel ------------------------------------------------------

/// Block-local sub-histograms: 32 of ten bins.
inline constexpr u32 kHistogramLanes = 32;
inline constexpr u32 kHistogramBins = 10;

/// One thread per synapse counts into its lane's sub-histogram.
KW_HD inline void HistogramKernel(const SKernelConstants&, const SDeviceView& v, const SKernelScalars&, SThreadPos pos,
                                  u32* blockBins) {
    const u32 s = pos.Global();
    if (s >= v.synapseCount || v.synPreType[s] == kNoPresynapticType) return;
    const f32 w = v.synWeight[s];
    u32 bin = 0;
    if (w >= 9.0f)
        bin = 9;
    else if (w >= 1.0f)
        bin = u32(w);
    DeviceAtomicAddU32(blockBins + (pos.thread % kHistogramLanes) * kHistogramBins + bin, 1);
}

/// The block's sub-histograms summed into the device's ten bins.
KW_HD inline void HistogramFlush(const SKernelConstants&, const SDeviceView& v, SThreadPos pos, const u32* blockBins) {
    // A block may have fewer threads than bins.
    for (u32 bin = pos.thread; bin < kHistogramBins; bin += pos.blockDim) {
        u32 sum = 0;
        for (u32 lane = 0; lane < kHistogramLanes; ++lane) sum += blockBins[lane * kHistogramBins + bin];
        if (sum) DeviceAtomicAddU32(v.histogram + bin, sum);
    }
}

// ---- cuComputeCompartmenSpikeRateAdjustFacKernel ---------------------------------------------

KW_HD inline void RateAdjustKernel(const SKernelConstants& k, const SDeviceView& v, const SKernelScalars& s,
                                   SThreadPos pos) {
    const u32 i = pos.Global();
    if (i >= v.compartmentCount) return;
    const f32 n = f32(v.cmpSpikeCount[i]);
    v.cmpSpikeCount[i] = 0;
    const SStdpTypeParams& sp = k.stdpType[v.nrnType[v.cmpNeuron[i]]];
    v.cmpRateFactor[i] = sp.rateCoefficient > 1.1920929e-7f ? sp.rateScale * (1.0f - 1000.0f * n * s.rateFactor * sp.rateCoefficient)
                                                           : 0.0f;
}

// ---- cuUpdateEegDataKernel -------------------------------------------------------------------

KW_HD inline void EegKernel(const SKernelConstants&, const SDeviceView& v, const SKernelScalars&, SThreadPos pos) {
    const u32 e = pos.Global();
    if (e >= v.eegCount) return;
    const u32 n = v.eegNeurons[e];
    const u32 first = v.nrnFirstCompartment[n];
    const u32 count = v.nrnCompartmentCount[n];
    f32 total = 0.0f;
    for (u32 c = first; c < first + count; ++c) {
        const f32 x = v.cmpState[c].v;
        // The axial current here flows in: the model's current takes it outward.
        total += ModelTransmembraneCurrent<f32>(-AxialCurrentOf(v, c), {v.cmpG[0][c], v.cmpG[1][c], v.cmpG[2][c], v.cmpG[3][c]},
                                                x, MagnesiumBlock(x));
    }
    v.eegValues[e] = total;
}

// ---- Visualisation -------------------------------------------------------------------------

/// The colour byte of device neuron `n`.
KW_HD inline u8 VoltageColour(const SKernelConstants& k, const SDeviceView& v, u32 n) {
    const SModelEntry& m = k.model[2 * u32(v.nrnType[n])];
    f32 c = (v.cmpState[v.nrnFirstCompartment[n]].v - m.colourBase) * m.colourScale;
    if (!(c > 0.0f)) c = 0.0f;
    if (c > 255.0f) c = 255.0f;
    return u8(c + 0.5f);
}

/// cuFillSomaVoltageTextureKernel: one thread per device neuron paints its texel; the grid's
/// first thread also copies the selected neuron's compartments.
KW_HD inline void PaintVoltagesKernel(const SKernelConstants& k, const SDeviceView& v, const SKernelScalars& s,
                                      SThreadPos pos) {
    const u32 n = pos.Global();
    if (n < v.neuronCount && s.surface && s.textureWidth)
        WriteSurfaceByte(s.surface, n % s.textureWidth, n / s.textureWidth, VoltageColour(k, v, n));
    if (n != 0 || s.selectedNeuron >= v.neuronCount) return;
    const u32 first = v.nrnFirstCompartment[s.selectedNeuron];
    for (u32 c = 0; c < s.selectedCompartments && c < kMaxSelectedCompartments; ++c) {
        const u32 i = first + c;
        v.selectedRecords[c] = SSelectedCompartment{v.cmpState[i].v, v.cmpState[i].u, 0.0f,   v.cmpG[0][i],
                                                    v.cmpG[1][i],    v.cmpG[2][i],    v.cmpG[3][i]};
    }
}

/// cuFillSomaVoltageTextureKernel_WithIndices: listed neuron i paints texel i.
KW_HD inline void PaintListedKernel(const SKernelConstants& k, const SDeviceView& v, const SKernelScalars& s,
                                    SThreadPos pos) {
    const u32 i = pos.Global();
    if (i >= s.listCount || !s.surface || !s.textureWidth) return;
    const u32 n = s.list[i];
    if (n < v.neuronCount) WriteSurfaceByte(s.surface, i % s.textureWidth, i / s.textureWidth, VoltageColour(k, v, n));
}

/// cuDownloadNeuronSynapseWeightsKernel: one thread copies the selected neuron's weights,
/// compartment by compartment.
KW_HD inline void DownloadWeightsKernel(const SKernelConstants&, const SDeviceView& v, const SKernelScalars& s,
                                        SThreadPos pos) {
    if (pos.Global() != 0 || s.selectedNeuron >= v.neuronCount) return;
    const u32 first = v.nrnFirstCompartment[s.selectedNeuron];
    u32 out = 0;
    for (u32 c = first; c < first + s.selectedCompartments; ++c) {
        const u32 synapse = v.cmpFirstSynapse[c];
        for (u32 j = 0; j < v.cmpSynapseCount[c] && out < kMaxSelectedWeights; ++j) v.selectedWeights[out++] = v.synWeight[synapse + j];
    }
    *v.selectedWeightCount = out;
}

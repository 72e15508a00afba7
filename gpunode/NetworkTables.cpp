/*
 * Turns the simulation's description of the network into the lookup data the kernels read: one
 * parameter record per type, written into the caller's constant block, and square decay textures,
 * built as host arrays. Each type owns one square tile of a texture and its record carries the
 * corner of that tile, so texel layout and record must change together. The two builders fill
 * separate parts of the same block and table set, so neither needs the other to have run first.
 * The block still has to be uploaded once both are done.
 */
#include "gpunode/NetworkTables.h"

#include <algorithm>
#include <cmath>
#include <cstring>

u32 TextureTilesPerSide(u32 types) {
    // With 5 types the power becomes 8 and the side 3, since 2 x 2 tiles are too few; 17 types
    // give 32 and a side of 6. Zero or one type gives a side of 1, so callers can divide by the
    // result.
    u32 power = 1;
    while (power < types) power *= 2;
    u32 tiles = 1;
    while (tiles * tiles < power) ++tiles;
    return tiles;
}

namespace {

// e^(-j dt / tau) in double precision; step 0 is exactly 1 whatever tau.
f32 Decay(u32 j, f64 dt, f64 tau) {
    if (j == 0) return 1.0f;
    // The negated comparison catches a NaN time constant along with zero and negative ones; the
    // trace is then gone from step 1 on.
    if (!(tau > 0.0)) return 0.0f;
    return f32(std::exp(-f64(j) * dt / tau));
}

}  // namespace

void BuildSynapseTypeTables(const SNodeTableInput& in, SNetworkTables* out, SKernelConstants* k) {
    const SNodeSimulationData& n = *in.network;
    // The constant block has a fixed array of records, so types beyond its limit get neither a
    // record nor a tile.
    const u32 types = std::min<u32>(n.synapseTypeCount, kMaxDeviceSynapseTypes);
    const u32 tiles = TextureTilesPerSide(types);
    out->synapseSide = kSynapseDecayTile * tiles;
    const u64 texels = u64(out->synapseSide) * out->synapseSide;
    out->recovery.assign(texels, 0.0f);
    out->facilitation.assign(texels, 0.0f);
    memset(k->synapse, 0, sizeof k->synapse);
    const f32 dt = in.dt;
    for (u32 i = 0; i < types; ++i) {
        const SNodeSynapseType& t = n.synapseTypes[i];
        SSynapseTypeParams& p = k->synapse[i];
        p.dtOverTauD = dt / t.D;
        p.UdtOverTauF = t.U * dt / t.F;
        p.tauF = t.F;
        p.U = t.U;
        p.gain1 = t.fastRatio;
        p.gain2 = t.slowRatio;
        p.invTauF = 1.0f / t.F;
        p.UOverTauF = t.U / t.F;
        p.invTauD = 1.0f / t.D;
        p.tileX = kSynapseDecayTile * (i % tiles);
        p.tileY = kSynapseDecayTile * (i / tiles);
        for (u32 j = 0; j < kSynapseDecayEntries; ++j) {
            // Entry j fills the tile row by row. With 5 types there are 3 tiles per side, so type
            // 4 sits in tile column 1 and tile row 1, and its entry 0 is that tile's corner.
            const u64 at = u64(p.tileY + j / kSynapseDecayTile) * out->synapseSide + p.tileX + j % kSynapseDecayTile;
            out->recovery[at] = Decay(j, dt, t.D);
            out->facilitation[at] = Decay(j, dt, t.F);
        }
    }
}

void BuildModelTables(const SNodeTableInput& in, bool retina, SKernelConstants* k, SNetworkTables* out) {
    const SNodeSimulationData& n = *in.network;
    const u32 types = std::min<u32>(n.neuronTypeCount, kMaxDeviceNeuronTypes);
    const u32 tiles = TextureTilesPerSide(types);
    out->stdpSide = kStdpDecayTile * tiles;
    out->stdp.assign(u64(out->stdpSide) * out->stdpSide, 0.0f);
    out->pairs.assign(u64(types) * types, SStdpPairParams{});
    memset(k->model, 0, sizeof k->model);
    memset(k->stdpType, 0, sizeof k->stdpType);
    memset(k->stdpPost, 0, sizeof k->stdpPost);
    memset(k->noiseStep, 0, sizeof k->noiseStep);
    k->noiseStart = in.noiseStart;
    (void)retina;  // V1 neurons take the cortical current (the caller warns when theirs differs)
    for (u32 t = 0; t < types; ++t) {
        const u32 tileX = kStdpDecayTile * (t % tiles), tileY = kStdpDecayTile * (t / tiles);
        for (u32 j = 0; j < kStdpDecayEntries; ++j)
            out->stdp[u64(tileY + j / kStdpDecayTile) * out->stdpSide + tileX + j % kStdpDecayTile] = n.xDecayTable[t][j];

        SModelEntry& soma = k->model[2 * t];
        SModelEntry& dendrite = k->model[2 * t + 1];
        // The soma and dendrite records lie back to back in one row of the description; the second
        // copy stays inside that row as long as the sizes add up.
        static_assert(sizeof n.typeModelParams[t] == sizeof soma.p + sizeof dendrite.p);
        memcpy(soma.p, n.typeModelParams[t], sizeof soma.p);
        memcpy(dendrite.p, n.typeModelParams[t] + kModelRecordElements, sizeof dendrite.p);
        const f32 I = IsThalamicCategory(n.typeCategory[t]) ? in.thalamicCurrent : in.corticalCurrent;
        // Vr, Vp and C sit at the same positions in every model's record.
        const f32 C = soma.p[SIzhikevichModel::C];
        // Less the base and times the scale, a voltage at Vp comes to 255. With Vr -60, Vp 40 and
        // I / C 3, the base is -55 and the scale 255 / 95, about 2.68. A zero C drops the
        // current's share, and an empty range gives scale 0 instead of a division by zero.
        soma.colourBase = (C != 0.0f ? I / C : 0.0f) + soma.p[SIzhikevichModel::Vr] + 2.0f;
        const f32 range = soma.p[SIzhikevichModel::Vp] - soma.colourBase;
        soma.colourScale = range != 0.0f ? 255.0f / range : 0.0f;
        // The thalamic noise, as the CPU node steps it.
        if (IsThalamicCategory(n.typeCategory[t])) k->noiseStep[t] = NoiseVoltageStep(n.thalamicNoiseCurrent, in.dt, soma.p);
        soma.kind = n.typeModel[t];
        dendrite.kind = n.typeModel[t];
        soma.stdpTileX = tileX;
        soma.stdpTileY = tileY;

        // The engine's plasticity constants: the slow voltage trace drives depression, the fast one
        // potentiation, both against the depression threshold, as in the CPU node's kernels.
        const SNodeStdpParams& sp = n.stdpParams[t];
        SStdpTypeParams& st = k->stdpType[t];
        st.traceDecayFactor = sp.stdpTXFac;
        st.ltpThreshold = sp.stdpThetaMinus;
        st.depressionRate = sp.invTMinus;
        st.potentiationRate = sp.invTPlus;
        st.homeostasis = sp.invThetaMinusSq;
        // A target rate of zero or below yields coefficient 0 rather than an infinite or negative
        // one.
        st.rateCoefficient = n.metaTargetFiringRate[t] > 0.0f ? 1.0f / n.metaTargetFiringRate[t] : 0.0f;
        st.reserved24 = sp.stdpThetaPlus;
        st.rateScale = n.metaScalingFactor[t];
        SStdpPostParams& post = k->stdpPost[t];
        post.theta = sp.stdpThetaMinus;
        post.reserved4 = sp.stdpThetaPlus;
        post.lowBand = n.metaMinSynWeightThresh[t];
        post.highBand = n.metaMaxSynWeightThresh[t];
        post.tileX = tileX;
        post.tileY = tileY;
    }
    // The description holds the pair parameters as [presynaptic][postsynaptic].
    for (u32 post = 0; post < types; ++post) {
        for (u32 pre = 0; pre < types; ++pre) {
            const SNodeSynapseParams& p = n.synapseParams[pre][post];
            // The device table is indexed with the postsynaptic type first: with 3 types, post 1
            // and pre 2 land at entry 5.
            SStdpPairParams& q = out->pairs[u64(post) * types + pre];
            q.weightMin = p.weightMin;
            q.weightMax = p.weightMax;
            q.depression = p.stdpAMinusFac;
            q.potentiation = p.stdpAPlusFac;
            q.enabled = p.enableStdp ? 1 : 0;
        }
    }
}

u32 CompartmentLinks(u32 engineLinks, bool soma, u8 category) {
    const u32 children = engineLinks & 0xFFFF;
    // The soma's parent byte is cleared because the engine may keep a no-parent marker there. For
    // another compartment, links 0x00030002 with category 1 become 0x01030002.
    const u32 parent = soma ? 0 : (engineLinks >> 16) & 0xFF;
    return children | (parent << 16) | (u32(category) << 24);
}

u32 RowCapacity(u32 terminals, u32 slots) {
    // The mean is rounded down before it is tripled: 1000 terminals over 7 slots give 142 x 3 =
    // 426, and the remainder 42 makes it 468. Zero slots skip the division and end at the minimum.
    u32 capacity = slots ? terminals / slots * 3 : 0;
    if (capacity % 64) capacity += capacity % 64;
    return std::max(capacity, kMinRowCapacity);
}

#pragma once
// The two parameter records the project derives from its cell library for the kernels and the
// network builder: per neuron type a somatic and a dendritic membrane parameter set, and per pair
// of base types (source, target) a copy of the source type's weight rule for that target.
#include "NeuronModels.h"
#include "varnel/VarnelTypes.h"

#include <cstddef>

/// Elements of one membrane parameter set.
inline constexpr u32 kModelParamRecordSize = kModelRecordElements;

/// One membrane parameter set. "izhikevich": Vr, Vt, Vp, C, a, b, c, d, k; "adex": Vr, Vt, Vp,
/// C, a, b, El, gL, tw, DeltaT, 1 / DeltaT, e^(Vt / DeltaT); other models: Vr, Vt, Vp, C first.
/// Elements a model does not use are 0.
struct SModelParamRecord {
    f32 values[kModelParamRecordSize];  ///< the parameters in the order above
};
static_assert(sizeof(SModelParamRecord) == 48);

/// Positions of the derived "adex" elements of a record.
inline constexpr u32 kModelParamInvDeltaT = SAdexModel::InvDeltaT;      ///< 1 / DeltaT
inline constexpr u32 kModelParamExpVtDeltaT = SAdexModel::ExpVtDeltaT;  ///< e^(Vt / DeltaT)

/// Synapse parameters of one (source base type, target base type) pair: a copy of the source
/// type's weight rule for the target, with the project's overrides applied. The matrices of these
/// records may be handed as they are to compute nodes built apart from the engine, so the record
/// keeps its 56-byte stride.
struct SSynapseParamRecord {
    u8 target[16];            ///< id of the target base type (or the default rule's marker)
    u8 targetIndex;           ///< runtime index of the target base type
    f32 StdpAPlusFac;         ///< potentiation amplitude
    f32 StdpAMinusFac;        ///< depression amplitude
    f32 SynWeightMin;         ///< lower weight limit of plasticity
    f32 SynWeightMax;         ///< upper weight limit of plasticity
    f32 SynWeightDefault;     ///< initial weight without randomisation
    f32 SynWeightMinRandom;   ///< lower end of random initial weights
    f32 SynWeightMaxRandom;   ///< upper end of random initial weights
    u8 SynWeightRandomize;    ///< 1: initial weights are drawn at random
    u8 EnableSTDP;            ///< 1: the pair's synapses learn
    u8 reserved[6];           ///< 0
};
static_assert(sizeof(SSynapseParamRecord) == 56);
static_assert(offsetof(SSynapseParamRecord, target) == 0);
static_assert(offsetof(SSynapseParamRecord, targetIndex) == 16);
static_assert(offsetof(SSynapseParamRecord, StdpAPlusFac) == 20);
static_assert(offsetof(SSynapseParamRecord, StdpAMinusFac) == 24);
static_assert(offsetof(SSynapseParamRecord, SynWeightMin) == 28);
static_assert(offsetof(SSynapseParamRecord, SynWeightMax) == 32);
static_assert(offsetof(SSynapseParamRecord, SynWeightDefault) == 36);
static_assert(offsetof(SSynapseParamRecord, SynWeightMinRandom) == 40);
static_assert(offsetof(SSynapseParamRecord, SynWeightMaxRandom) == 44);
static_assert(offsetof(SSynapseParamRecord, SynWeightRandomize) == 48);
static_assert(offsetof(SSynapseParamRecord, EnableSTDP) == 49);
static_assert(offsetof(SSynapseParamRecord, reserved) == 50);

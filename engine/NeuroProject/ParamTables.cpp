// The two parameter tables the project derives once its types are bound and the type tables
// exist: the synapse parameter matrices of every base-type pair, with the project's weight
// overrides applied, and the membrane parameter records of every neuron type.
#include "NeuroProject/NeuroProject.h"

#include "NeuroProject/TypeTables.h"

#include <cmath>
#include <cstring>

namespace {

// Copies member by member. The value initialisation of r leaves the reserved bytes at 0, and the
// 16 id bytes are copied raw, without looking for a terminator.
SSynapseParamRecord RecordFromRule(const SynWeightRule& rule) {
    SSynapseParamRecord r{};
    memcpy(r.target, rule.target, sizeof r.target);
    r.targetIndex = rule.targetIndex;
    r.StdpAPlusFac = rule.StdpAPlusFac;
    r.StdpAMinusFac = rule.StdpAMinusFac;
    r.SynWeightMin = rule.SynWeightMin;
    r.SynWeightMax = rule.SynWeightMax;
    r.SynWeightDefault = rule.SynWeightDefault;
    r.SynWeightMinRandom = rule.SynWeightMinRandom;
    r.SynWeightMaxRandom = rule.SynWeightMaxRandom;
    r.SynWeightRandomize = rule.SynWeightRandomize;
    r.EnableSTDP = rule.EnableSTDP;
    return r;
}

// The weights one override section puts in place of a rule's.
struct SWeightOverride {
    // 0 leaves the rule's weights as they are.
    u8 enabled;
    u8 randomize;
    // Set by position in BuildSynapseParamMatrices. All five are f32, so a change of order here
    // would swap weights without a compile error.
    f32 min, max, initial, minRandom, maxRandom;
};

// An enabled section replaces the whole weight group, never single values. The target, the STDP
// amplitudes and EnableSTDP stay as the rule gave them.
void ApplyOverride(const SWeightOverride& o, SSynapseParamRecord& r) {
    if (!o.enabled) return;
    r.SynWeightMin = o.min;
    r.SynWeightMax = o.max;
    r.SynWeightDefault = o.initial;
    r.SynWeightMinRandom = o.minRandom;
    r.SynWeightMaxRandom = o.maxRandom;
    r.SynWeightRandomize = o.randomize;
}

bool IsThalamicCategory(u8 category) {
    return category == CategoryThalamicReticular || category == CategoryThalamicInterneuron ||
           category == CategoryThalamicRelay;
}

// One record from one parameter set of a base type, by its membrane model.
void FillModelRecord(const f32* set, u8 model, SModelParamRecord& record) {
    // Cleared first, so that elements the model does not use read 0. A model that is neither of
    // the two below keeps just the four common values.
    memset(&record, 0, sizeof record);
    for (u32 i = ParamVr; i <= ParamC; ++i) record.values[i] = set[i];
    if (model == ModelIzhikevich) {
        for (u32 i = ParamA; i <= ParamIzhK; ++i) record.values[i] = set[i];
    } else if (model == ModelAdex) {
        for (u32 i = ParamA; i <= ParamAdexDeltaT; ++i) record.values[i] = set[i];
        // Must follow the copy, since the derived elements come from the Vt and DeltaT just
        // stored: a DeltaT of 2 gives 0.5 for its inverse.
        SAdexModel::Derive(record.values);
    }
}

}  // namespace

// Fills two n by n matrices in one pass, the second being the transpose of the first. With 10 base
// types each takes 10 * 10 * 56 = 5600 bytes. The type tables must be built before, as the
// source's category is read from them.
bool CNeuroProject::BuildSynapseParamMatrices() {
    FreeSynapseParamMatrices();
    const size_t n = baseTypes.size();
    synapseParams = static_cast<SSynapseParamRecord*>(AllocateProjectTable(n * n * sizeof(SSynapseParamRecord)));
    synapseParamsT = static_cast<SSynapseParamRecord*>(AllocateProjectTable(n * n * sizeof(SSynapseParamRecord)));

    const SProjectParams& p = params;
    const SWeightOverride overrideE{p.overrideE,         p.SynWeightRandomizeE, p.SynWeightMinE,
                                    p.SynWeightMaxE,     p.SynWeightDefaultE,   p.SynWeightMinRandomE,
                                    p.SynWeightMaxRandomE};
    const SWeightOverride overrideTC{p.overrideTC,        p.SynWeightRandomizeTC, p.SynWeightMinTC,
                                     p.SynWeightMaxTC,    p.SynWeightDefaultTC,   p.SynWeightMinRandomTC,
                                     p.SynWeightMaxRandomTC};
    const SWeightOverride overrideI{p.overrideI,         p.SynWeightRandomizeI, p.SynWeightMinI,
                                    p.SynWeightMaxI,     p.SynWeightDefaultI,   p.SynWeightMinRandomI,
                                    p.SynWeightMaxRandomI};

    for (size_t s = 0; s < n; ++s) {
        const SBaseNeuron* source = baseTypes[s];
        // Any source that is not excitatory keeps this choice.
        const SWeightOverride* section = &overrideI;
        if (source->extype == ExTypeExcitatory) {
            // The table has room for kMaxNeuronTypes entries; a base type beyond that falls back
            // on its own category.
            const u8 category = s < kMaxNeuronTypes ? NeuronTypeTables.baseCategory[s] : source->category;
            section = IsThalamicCategory(category) ? &overrideTC : &overrideE;
        }
        for (size_t t = 0; t < n; ++t) {
            SSynapseParamRecord r = RecordFromRule(source->FindSynWeightRule(u8(t)));
            ApplyOverride(*section, r);
            // One row per source here, one row per target in the transpose. For n = 3, s = 1, t =
            // 2 the record goes to index 5 here and to index 7 there.
            synapseParams[s * n + t] = r;
            synapseParamsT[t * n + s] = r;
        }
    }
    return true;
}

// Writes two neighbouring records per neuron type, soma at 2k and dendrite at 2k + 1, so type 3
// owns records 6 and 7. Types past kMaxNeuronTypes get none.
void CNeuroProject::BuildModelParamRecords() {
    const size_t typeCount = neuronTypes.size() < kMaxNeuronTypes ? neuronTypes.size() : kMaxNeuronTypes;
    for (size_t k = 0; k < typeCount; ++k) {
        const u8 b = NeuronTypeTables.typeBase[k];
        // A type without a valid base type is passed over, and its two records are not written
        // here.
        if (b >= baseTypes.size()) continue;
        const SBaseNeuron* base = baseTypes[b];
        FillModelRecord(base->somaParams, base->model, typeModelParams[2 * k]);
        // Dendritic compartments integrate with the library's dendrite set, the set whose Vr they
        // start from (SBaseNeuron::InitNeuronState).
        FillModelRecord(base->dendriteParams, base->model, typeModelParams[2 * k + 1]);
    }
}

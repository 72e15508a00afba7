/*
 * Turns a project's type and synapse tables into the data compute nodes read. Build runs first and
 * fills source with pointers, some into this object's own copies and some into the project. Source
 * then hands those out, while FillNodeTables copies the same data by value into a node's
 * description, adding the per-type extras Build gathered. Another Build replaces the storage
 * behind source, so no reader may still be using it then.
 */
#include "compute/ProjectKernelData.h"

#include "NeuroProject/BaseNeuron.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/SynapseType.h"
#include "NeuroProject/TypeTables.h"

#include <algorithm>
#include <cstring>

// Type tables are copied whole and indexed by type across these structures, so their dimensions
// have to agree.
static_assert(kMaxNeuronTypes == kKernelMaxTypes);
static_assert(kMaxNeuronTypes == kNodeDataTypes);
static_assert(kStdpDecayTableSize == kTraceDecayTableLength);

SKernelBaseParams KernelBaseParamsOf(const SBaseNeuron& base) {
    SKernelBaseParams p;
    p.thetaMinus = base.StdpThetaMinus;
    p.invTPlus = base.invTPlus;
    p.invTMinus = base.invTMinus;
    p.invThetaMinusSq = base.invThetaMinusSq;
    memcpy(p.xDecay, base.xDecayTable, sizeof p.xDecay);
    return p;
}

CProjectKernelData::CProjectKernelData() : types(std::make_unique<SNeuronTypeTables>()) {}

CProjectKernelData::~CProjectKernelData() = default;

void CProjectKernelData::Build(const CNeuroProject* project, const SNeuronTypeTables& engineTypes) {
    *types = engineTypes;
    hasProject = project ? 1 : 0;
    source = SProjectKernelSource{};
    baseParams.clear();
    kinetics.clear();
    typeExtras.clear();
    // The pointers go to the copy in types, not to the caller's tables, so later changes to those
    // do not reach the kernels.
    SKernelTables& t = source.tables;
    t.typeBase = types->typeBase;
    t.typeModel = types->typeModel;
    t.typeCategory = types->typeCategory;
    t.baseExcitation = &types->baseExcitation[0][0];
    if (!project) return;

    t.typeModelParams = project->typeModelParams;
    t.synapseParams = project->synapseParams;
    t.synapseParamsT = project->synapseParamsT;
    t.baseTypeCount = project->baseTypeCount;
    // A project without base types still gets one zeroed entry, so the pointer below has storage
    // behind it. Missing base types stay zeroed too, which keeps the indices in step with the
    // project's.
    baseParams.assign(std::max<u32>(project->baseTypeCount, 1), SKernelBaseParams{});
    for (u32 b = 0; b < project->baseTypeCount && b < project->baseTypes.size(); ++b)
        if (project->baseTypes[b]) baseParams[b] = KernelBaseParamsOf(*project->baseTypes[b]);
    t.baseParams = baseParams.data();
    for (const SSynapseType& s : project->synapseTypes)
        kinetics.push_back(SSynapseKinetics{s.U, s.F, s.D, s.FastRatio, s.SlowRatio});
    source.neuronTypeCount = project->neuronTypeCount;
    // The pointer is taken after the last push_back, since growth can move the vector's storage.
    source.synapseKinetics = kinetics.data();
    source.synapseTypeCount = u32(kinetics.size());

    // The extras stop at the node tables' size while source keeps the project's full count;
    // FillNodeTables applies the same limit and so matches typeExtras.
    const u32 typeCount = std::min<u32>(project->neuronTypeCount, kNodeDataTypes);
    typeExtras.assign(typeCount, STypeExtras{});
    for (u32 k = 0; k < typeCount && k < project->neuronTypes.size(); ++k) {
        STypeExtras& e = typeExtras[k];
        const u32 b = types->typeBase[k];
        // hasBase is set only for a base index below baseTypeCount, which is what lets
        // FillNodeTables use that index on baseParams unchecked.
        if (b < project->baseTypeCount && b < project->baseTypes.size() && project->baseTypes[b]) {
            const SBaseNeuron& base = *project->baseTypes[b];
            e.stdp = SNodeStdpParams{base.StdpTXFac, base.StdpThetaMinus, base.StdpThetaPlus,
                                     base.invTMinus,  base.invTPlus,       base.invThetaMinusSq};
            e.hasBase = 1;
        }
        const SNeuron* type = project->neuronTypes[k];
        if (!type) continue;
        e.hasType = 1;
        // A type with metaplasticity switched off is handed a target rate of 0, whatever rate the
        // project stores.
        e.metaTargetFiringRate = type->metaplasticityEnabled ? type->MetaTargetFiringRate : 0.0f;
        e.metaScalingFactor = type->MetaScalingFactor;
        e.metaMinSynWeightThresh = type->MetaMinSynWeightThresh;
        e.metaMaxSynWeightThresh = type->MetaMaxSynWeightThresh;
    }
}

void CProjectKernelData::FillNodeTables(SNodeSimulationData* out) const {
    const SNeuronTypeTables& tables = *types;
    const SKernelTables& t = source.tables;
    const u32 typeCount = hasProject ? std::min<u32>(source.neuronTypeCount, kNodeDataTypes) : 0;
    memcpy(out->baseCategory, tables.baseCategory, sizeof out->baseCategory);
    memcpy(out->typeCategory, tables.typeCategory, sizeof out->typeCategory);
    memcpy(out->typeBase, tables.typeBase, sizeof out->typeBase);
    for (u32 k = 0; k < kNodeDataTypes; ++k) out->typeModel[k] = k < typeCount ? tables.typeModel[k] : 0;
    memcpy(out->baseExcitation, tables.baseExcitation, sizeof out->baseExcitation);
    memcpy(out->typeExcitation, tables.typeExcitation, sizeof out->typeExcitation);
    // Stopping here keeps the copies below from reading project tables that Build did not set. The
    // fields they fill stay as the caller passed them.
    if (!hasProject) return;

    // Per pair of neuron types the synapse parameters of the pair of their base types.
    const u32 n = t.baseTypeCount;
    if (t.synapseParams) {
        for (u32 a = 0; a < typeCount; ++a) {
            for (u32 b = 0; b < typeCount; ++b) {
                const u32 from = tables.typeBase[a], to = tables.typeBase[b];
                if (from >= n || to >= n) continue;
                // The matrix is stored row by row, with from as the row: for n = 5, from 2 and to
                // 3 give record 13. Pairs with a base type outside the matrix were skipped above
                // and keep the caller's values.
                const SSynapseParamRecord& r = t.synapseParams[from * n + to];
                SNodeSynapseParams& p = out->synapseParams[a][b];
                p.weightMin = r.SynWeightMin;
                p.weightMax = r.SynWeightMax;
                p.weightDefault = r.SynWeightDefault;
                p.weightMinRandom = r.SynWeightMinRandom;
                p.weightMaxRandom = r.SynWeightMaxRandom;
                p.enableStdp = r.EnableSTDP;
                p.stdpAMinusFac = r.StdpAMinusFac;
                p.stdpAPlusFac = r.StdpAPlusFac;
            }
        }
    }
    for (u32 k = 0; k < typeExtras.size(); ++k) {
        const STypeExtras& e = typeExtras[k];
        if (e.hasBase) {
            out->stdpParams[k] = e.stdp;
            memcpy(out->xDecayTable[k], baseParams[tables.typeBase[k]].xDecay, sizeof out->xDecayTable[k]);
        }
        if (!e.hasType) continue;
        out->metaTargetFiringRate[k] = e.metaTargetFiringRate;
        out->metaScalingFactor[k] = e.metaScalingFactor;
        out->metaMinSynWeightThresh[k] = e.metaMinSynWeightThresh;
        out->metaMaxSynWeightThresh[k] = e.metaMaxSynWeightThresh;
    }
    // The two parameter records of a type lie side by side, so one block copy moves those of all
    // typeCount types. This holds only while a node's entry is exactly two records.
    static_assert(sizeof out->typeModelParams[0] == 2 * sizeof(SModelParamRecord));
    memcpy(out->typeModelParams, t.typeModelParams, size_t(typeCount) * sizeof out->typeModelParams[0]);
    out->neuronTypeCount = u8(typeCount);
    // The count is one byte: a library of 256 types or more is described by its first 255.
    const u32 synapseTypes = std::min<u32>(source.synapseTypeCount, 255);
    for (u32 k = 0; k < synapseTypes; ++k) {
        const SSynapseKinetics& s = kinetics[k];
        out->synapseTypes[k] = SNodeSynapseType{s.U, s.F, s.D, s.FastRatio, s.SlowRatio};
    }
    out->synapseTypeCount = u8(synapseTypes);
}

#pragma once
// Plasticity constants of a base type for the test networks, made the way a loaded project makes
// them: a base type with these library values derives its constants, and the compute nodes'
// conversion copies them.
#include "NeuroProject/BaseNeuron.h"
#include "NeuroProject/TypeTables.h"
#include "compute/ProjectKernelData.h"

inline SKernelBaseParams KernelBaseParamsFor(f32 thetaMinus, f32 tPlusFac, f32 tMinusFac, f32 tXFac) {
    SBaseNeuron base;
    base.StdpThetaMinus = thetaMinus;
    base.StdpTPlusFac = tPlusFac;
    base.StdpTMinusFac = tMinusFac;
    base.StdpTXFac = tXFac;
    base.PrecomputeStdp();
    return KernelBaseParamsOf(base);
}

/// Points the four per-type byte tables of `tables` at `types`.
inline void PointAtTypeTables(SKernelTables* tables, const SNeuronTypeTables& types) {
    tables->typeBase = types.typeBase;
    tables->typeModel = types.typeModel;
    tables->typeCategory = types.typeCategory;
    tables->baseExcitation = &types.baseExcitation[0][0];
}

// The kernels' tables filled from the project's type tables, base types and synapse types.
#include "compute/KernelContext.h"

#include "NeuroProject/BaseNeuron.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/SynapseType.h"
#include "NeuroProject/TypeTables.h"

#include <cstring>

// The header has the kernels index the flattened baseExcitation as source base x 128 + target
// base, so the project's limit and the kernels' must stay the same number.
static_assert(kMaxNeuronTypes == kKernelMaxTypes);
// CopyKernelBaseParams copies a whole kernel table's worth of bytes from each base type, which
// relies on both lengths agreeing.
static_assert(kStdpDecayTableSize == kTraceDecayTableLength);

void SetKernelTypeTables(SKernelTables* tables, const SNeuronTypeTables& types) {
    tables->typeBase = types.typeBase;
    tables->typeModel = types.typeModel;
    tables->typeCategory = types.typeCategory;
    tables->baseExcitation = &types.baseExcitation[0][0];
}

// Stores pointers into the project and the type tables, so both must outlive the kernels' use of
// them. baseParams and the synapse-type tables keep whatever the caller put there.
void SetKernelProjectTables(SKernelTables* tables, const CNeuroProject& project, const SNeuronTypeTables& types) {
    SetKernelTypeTables(tables, types);
    tables->typeModelParams = project.typeModelParams;
    tables->synapseParams = project.synapseParams;
    tables->synapseParamsT = project.synapseParamsT;
    tables->baseTypeCount = project.baseTypeCount;
}

SSynapseKinetics SynapseKineticsOf(const SSynapseType& type) {
    return SSynapseKinetics{type.U, type.F, type.D, type.FastRatio, type.SlowRatio};
}

void CopyKernelBaseParams(const CNeuroProject& project, SKernelBaseParams* out) {
    // Stops at the smaller of the two counts; `out` needs room for that many records, and records
    // beyond it stay untouched.
    for (u32 b = 0; b < project.baseTypeCount && b < project.baseTypes.size(); ++b) {
        const SBaseNeuron& base = *project.baseTypes[b];
        SKernelBaseParams& p = out[b];
        p.thetaMinus = base.StdpThetaMinus;
        p.invTPlus = base.invTPlus;
        p.invTMinus = base.invTMinus;
        p.invThetaMinusSq = base.invThetaMinusSq;
        memcpy(p.xDecay, base.xDecayTable, sizeof p.xDecay);
    }
}

// The engine's per-type byte tables and the project's lookups of types by id and by category.
#include "NeuroProject/TypeTables.h"

#include "NeuroProject/NeuroProject.h"
#include "runtime/Guid.h"
#include "varnel/VarnelLog.h"

#include <algorithm>

// Plain storage shared by the whole engine; until BuildTypeTables has run, every entry is zero.
SNeuronTypeTables NeuronTypeTables;

namespace {

bool IsThalamicTarget(u8 category) {
    return category == CategoryThalamicReticular || category == CategoryThalamicInterneuron;
}

}  // namespace

// Works in dependent steps: typeBase comes first because the model, category and excitation
// lookups go through it, and baseExcitation must be complete before typeExcitation copies from it.
// The tables are copies, so a change to neuronTypes or baseTypes shows only after another call.
bool CNeuroProject::BuildTypeTables() {
    SNeuronTypeTables& T = NeuronTypeTables;
    // The loaders never hold more types than the tables have rows; the bound keeps it so.
    const u32 typeCount = u32(std::min<size_t>(neuronTypes.size(), kMaxNeuronTypes));
    const u32 baseCount = u32(std::min<size_t>(baseTypes.size(), kMaxNeuronTypes));

    for (u32 k = 0; k < typeCount; ++k) {
        T.typeBase[k] = neuronTypes[k]->baseIndex;
        const u8 b = T.typeBase[k];
        // A base index with no base type behind it yields kEnumUnknown instead of a read past
        // baseTypes.
        T.typeModel[k] = b < baseCount ? baseTypes[b]->model : u8(kEnumUnknown);
    }
    for (u32 j = 0; j < baseCount; ++j) T.baseCategory[j] = baseTypes[j]->category;
    for (u32 k = 0; k < typeCount; ++k) {
        const u8 b = T.typeBase[k];
        T.typeCategory[k] = b < baseCount ? baseTypes[b]->category : u8(kEnumUnknown);
    }
    for (u32 s = 0; s < baseCount; ++s) {
        const SBaseNeuron* source = baseTypes[s];
        const u8 own = source->extype == ExTypeExcitatory ? 1 : 0;
        for (u32 t = 0; t < baseCount; ++t) {
            u8 excitatory = own;
            // For this source category the sign depends on the target: 0 onto reticular cells and
            // interneurons, 1 onto relay cells, and the source's own sign onto the rest.
            if (source->category == CategoryBrainstemPpt) {
                const u8 target = baseTypes[t]->category;
                if (IsThalamicTarget(target)) excitatory = 0;
                if (target == CategoryThalamicRelay) excitatory = 1;
            }
            T.baseExcitation[s][t] = excitatory;
        }
    }
    for (u32 s = 0; s < typeCount; ++s) {
        for (u32 t = 0; t < typeCount; ++t) {
            const u8 bs = T.typeBase[s], bt = T.typeBase[t];
            T.typeExcitation[s][t] = bs < kMaxNeuronTypes && bt < kMaxNeuronTypes ? T.baseExcitation[bs][bt] : 0;
        }
    }
    return true;
}

u32 CNeuroProject::FindSynapseRuntimeId(const u8 id[16]) const {
    // Searching from the end lets the last of several equal ids win. A null id matches nothing, so
    // it ends in the warning and 0, which is also the index of the first entry.
    for (size_t i = synapseTypes.size(); i-- > 0;) {
        if (id && GuidEquals(synapseTypes[i].id, id)) return u32(i);
    }
    LogMessage(LogWarning, 0, "FindSynapseRuntimeId:  ID not found!");
    return 0;
}

u32 CNeuroProject::FindExtendedNeuronRuntimeId(const u8 id[16]) const {
    for (size_t i = neuronTypes.size(); i-- > 0;) {
        if (id && GuidEquals(neuronTypes[i]->id, id)) return u32(i);
    }
    LogMessage(LogWarning, 0, "FindExtendedNeuronRuntimeId:  ID not found!");
    return 0;
}

// Searches forward, so the first of equal ids wins, and a miss is silent. The pointer refers to an
// element of synapseTypes and lasts only while that element stays in place.
const SSynapseType* CNeuroProject::FindSynapseType(const u8 id[16]) const {
    if (!id) return nullptr;
    for (const SSynapseType& type : synapseTypes) {
        if (GuidEquals(type.id, id)) return &type;
    }
    return nullptr;
}

// Reads the categories from the shared table, so BuildTypeTables must have run for the current
// types. The lowest matching index wins; on a miss *index stays untouched, and index may be null.
bool CNeuroProject::FindNeuronTypeByCategory(u8 category, u8* index) const {
    const u32 typeCount = u32(std::min<size_t>(neuronTypes.size(), kMaxNeuronTypes));
    for (u32 k = 0; k < typeCount; ++k) {
        if (NeuronTypeTables.typeCategory[k] != category) continue;
        if (index) *index = u8(k);
        return true;
    }
    return false;
}

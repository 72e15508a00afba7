// The selection behind the request/reply neuron query: neurons by the region of their placement
// triangle, by base type and by type. It runs on the server's thread while the simulation may
// run, so it reads only what never changes once the network is built: a record's type index and
// the neuron's placement triangle.
#include "NeuroProject/NeuroProject.h"

#include "NeuroProject/TypeTables.h"
#include "anatomy/BrainModel.h"
#include "NeuronIndex.h"
#include "runtime/Guid.h"

#include <vector>

namespace {

bool IdListed(const u8 id[16], const u8 (*ids)[16], u32 count) {
    for (u32 i = 0; i < count; ++i) {
        if (GuidEquals(id, ids[i])) return true;
    }
    return false;
}

}  // namespace

bool CNeuroProject::QueryNeurons(u32 regionCount, const u16* regionCodes, u32 baseIdCount, const u8 (*baseIds)[16],
                                 u32 typeIdCount, const u8 (*typeIds)[16], u32* count, u32* indices,
                                 u32 capacity) const {
    if (!block) return false;
    if ((regionCount && !regionCodes) || (baseIdCount && !baseIds) || (typeIdCount && !typeIds)) return false;
    const SNeuronPools pools = NeuronPoolsOf(block);
    const u32 neuronCount = pools.neuronCount;
    if (neuronCount != 0 && pools.nodeCount < 2 && !pools.singleNeuronPool) return false;

    // The two id filters depend only on the type: decided once per type index.
    bool typePasses[256];
    const bool typeFilter = baseIdCount != 0 || typeIdCount != 0;
    for (u32 t = 0; t < 256; ++t) {
        if (!typeFilter) {
            typePasses[t] = true;
            continue;
        }
        typePasses[t] = false;
        if (t >= neuronTypes.size() || t >= kMaxNeuronTypes) continue;
        const u8 b = NeuronTypeTables.typeBase[t];
        const bool baseOk = baseIdCount == 0 || (b < baseTypes.size() && IdListed(baseTypes[b]->id, baseIds, baseIdCount));
        const bool typeOk = typeIdCount == 0 || IdListed(neuronTypes[t]->id, typeIds, typeIdCount);
        typePasses[t] = baseOk && typeOk;
    }

    // One bit per 16-bit region code: a listed code is found in one load, however long the list.
    std::vector<u64> listedCodes;
    if (regionCount != 0) {
        listedCodes.assign(65536 / 64, 0);
        for (u32 i = 0; i < regionCount; ++i) listedCodes[regionCodes[i] >> 6] |= u64(1) << (regionCodes[i] & 63);
    }
    const u32* triangles = neuronTriangles ? *neuronTriangles : nullptr;
    const u32 triangleCount = brainModel ? brainModel->totalTriangleCount : 0;

    u32 found = 0;
    for (u32 i = 0; i < neuronCount; ++i) {
        const SNeuronRecord* record = NeuronRecordFromIndex(pools, i);
        if (!record) return false;
        if (!typePasses[record->typeIndex]) continue;
        if (regionCount != 0) {
            u16 code = kNoRegionCode;
            if (triangles && triangles[i] < triangleCount) code = brainModel->GetTriangleRegionCode(triangles[i]);
            if (!((listedCodes[code >> 6] >> (code & 63)) & 1)) continue;
        }
        // Written while below capacity: a capacity of n holds n indices, and 0 holds none.
        if (indices && found < capacity) indices[found] = i;
        ++found;
    }
    if (count) *count = found;
    return true;
}

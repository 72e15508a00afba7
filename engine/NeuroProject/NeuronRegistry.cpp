/*
 * Counts a project's neurons by base type and by type, lists their indices, and then answers
 * lookups from those tables. The constructor does the work in two passes over the network: the
 * first sizes the lists, the second fills them, using the counts as write positions. Both passes
 * must see the same unchanged records, or a list could overrun. After that the getters only read,
 * and the destructor frees what the constructor allocated.
 */
#include "NeuroProject/NeuronRegistry.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronIndex.h"

#include <cstdlib>
#include <cstring>

namespace {

/// The record of neuron `index`, or null where the block has no network to hold it.
const SNeuronRecord* RecordOf(const SNeuronPools& pools, u32 index) {
    if (pools.nodeCount < 2 && !pools.singleNeuronPool) return nullptr;
    return NeuronRecordFromIndex(pools, index);
}

}  // namespace

NeuronRegistry::NeuronRegistry(CNeuroProject* project)
    : data(static_cast<SNeuronRegistryData*>(AllocateProjectTable(sizeof(SNeuronRegistryData)))) {
    // Nothing here clears the table first, so the counting below and the null list pointers depend
    // on AllocateProjectTable returning zeroed memory.
    data->project = project;
    data->block = project ? project->block : nullptr;
    data->baseTypeCount = project ? project->baseTypeCount : 0;
    data->typeCount = project ? project->neuronTypeCount : 0;
    SSimulationBlock* block = data->block;
    // Without a block the registry still works: the getters accept the project's type indices and
    // answer 0 neurons and null lists.
    if (!block) return;

    const SNeuronPools pools = NeuronPoolsOf(block);
    const u32 neuronCount = pools.neuronCount;
    const u8* typeBase = NeuronTypeTables.typeBase;
    for (u32 i = 0; i < neuronCount; ++i) {
        const SNeuronRecord* record = RecordOf(pools, i);
        if (!record || record->typeIndex >= kMaxNeuronTypes) continue;
        ++data->typeCounts[record->typeIndex];
        if (typeBase[record->typeIndex] < kMaxNeuronTypes) ++data->baseCounts[typeBase[record->typeIndex]];
    }

    for (u32 b = 0; b < data->baseTypeCount && b < kMaxNeuronTypes; ++b) {
        if (data->baseCounts[b] == 0) continue;
        data->baseLists[b] = static_cast<u32*>(AllocateProjectTable(size_t(data->baseCounts[b]) * sizeof(u32)));
        // The count now becomes the next free slot of the list. For neurons 2, 5 and 9 the first
        // pass gives 3, twelve bytes are allocated, and the second pass writes slots 0, 1 and 2
        // and ends at 3 again.
        data->baseCounts[b] = 0;
    }
    for (u32 t = 0; t < data->typeCount && t < kMaxNeuronTypes; ++t) {
        if (data->typeCounts[t] == 0) continue;
        data->typeLists[t] = static_cast<u32*>(AllocateProjectTable(size_t(data->typeCounts[t]) * sizeof(u32)));
        data->typeCounts[t] = 0;
    }

    // Second pass: a neuron whose type lies beyond the project's types was counted above but has
    // no list; it is counted again without being listed, so the sums still cover every neuron.
    for (u32 i = 0; i < neuronCount; ++i) {
        const SNeuronRecord* record = RecordOf(pools, i);
        if (!record || record->typeIndex >= kMaxNeuronTypes) continue;
        const u8 t = record->typeIndex;
        const u8 b = typeBase[t];
        if (b < kMaxNeuronTypes) {
            if (data->baseLists[b]) data->baseLists[b][data->baseCounts[b]] = i;
            ++data->baseCounts[b];
        }
        if (data->typeLists[t]) data->typeLists[t][data->typeCounts[t]] = i;
        ++data->typeCounts[t];
    }
}

NeuronRegistry::~NeuronRegistry() {
    // Covers the whole arrays whatever the type counts were, since free accepts null for unused
    // entries. List pointers handed out by the getters are dead after this.
    for (u32 k = 0; k < kMaxNeuronTypes; ++k) {
        free(data->baseLists[k]);
        free(data->typeLists[k]);
        data->baseLists[k] = nullptr;
        data->typeLists[k] = nullptr;
        data->baseCounts[k] = 0;
        data->typeCounts[k] = 0;
    }
    free(data);
}

u32 NeuronRegistry::GetBaseTypeCount(u8 index, u32* out) {
    if (!out || index >= data->baseTypeCount) return StatusInvalidArgument;
    *out = data->baseCounts[index];
    return StatusOk;
}

u32 NeuronRegistry::GetTypeCount(u8 index, u32* out) {
    if (!out || index >= data->typeCount) return StatusInvalidArgument;
    *out = data->typeCounts[index];
    return StatusOk;
}

u32 NeuronRegistry::GetBaseTypeNeurons(u8 index, const u32** out) {
    if (!out || index >= data->baseTypeCount) return StatusInvalidArgument;
    *out = data->baseLists[index];
    return StatusOk;
}

u32 NeuronRegistry::GetTypeNeurons(u8 index, const u32** out) {
    if (!out || index >= data->typeCount) return StatusInvalidArgument;
    *out = data->typeLists[index];
    return StatusOk;
}

/*
 * Sets up and empties the project object, keeps its lists of neuron types, and records which
 * project each simulation block runs. Types enter through the two Add methods, which number them
 * by position; BuildTypeIdTables then copies their ids into flat tables that the index lookups
 * scan. Reset returns all of this to the empty state and is shared by the constructor and
 * destructor. The block-to-project table at the end is process-wide: writers take a lock, while
 * readers normally need only atomic loads.
 */
#include "NeuroProject/NeuroProject.h"

#include "NeuroProject/NeuronRegistry.h"
#include "NeuroProject/ProjectTree.h"
#include "SimulationBlock.h"
#include "anatomy/BrainModel.h"
#include "runtime/Guid.h"
#include "runtime/OutOfMemory.h"
#include "varnel/VarnelLog.h"

#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>
#include <cstring>

void* AllocateProjectTable(size_t bytes) {
    // aligned_alloc is given a size that is a multiple of its alignment. Three TypeIdEntry records
    // take 51 bytes and are rounded up to 64; a request for 0 is raised to 16 below, so an empty
    // list still gets a real table.
    bytes = (bytes + 15) & ~size_t(15);
    if (bytes == 0) bytes = 16;
    void* table = aligned_alloc(16, bytes);
    if (!table) BookkeepingAllocationFailed();
    memset(table, 0, bytes);
    return table;
}

namespace {

TypeIdEntry* AllocateTypeIdTable(size_t count) {
    return static_cast<TypeIdEntry*>(AllocateProjectTable(count * sizeof(TypeIdEntry)));
}

// Linear scan in which the first match wins. On failure `index` is left untouched, and a null
// table, as before the first build, simply finds nothing.
bool LookupTypeIndex(const TypeIdEntry* table, u32 count, const u8 id[16], u8* index) {
    if (!table || !id) return false;
    for (u32 i = 0; i < count; ++i) {
        if (GuidEquals(table[i].id, id)) {
            if (index) *index = table[i].index;
            return true;
        }
    }
    return false;
}

}  // namespace

CNeuroProject::CNeuroProject()
    : RpcPort(kDefaultRpcPort),
      baseTypeCount(0),
      neuronTypeCount(0),
      baseTypeIds(nullptr),
      neuronTypeIds(nullptr),
      neuronRegistry(nullptr),
      synapseParams(nullptr),
      synapseParamsT(nullptr),
      distanceBiasUsed(0),
      projectTree(nullptr),
      loaded(0),
      block(nullptr),
      rpcAddress(kDefaultRpcAddress),
      loadFailureLevel(LogError),
      home(nullptr),
      brainModel(&theBrainModel),
      neuronTriangles(nullptr) {
    memset(&params, 0, sizeof params);
    // Reset tests `block` and `projectTree` and frees the tables, so the initialisers above must
    // have set those pointers to null. It also clears the engine-wide brain model, so making or
    // destroying a project empties that model.
    Reset();
}

CNeuroProject::~CNeuroProject() {
    // The block may already be gone when its project is destroyed, and a project that no longer
    // exists has nothing to reload: the reset leaves the block alone.
    block = nullptr;
    Reset();
    delete neuronRegistry;
    neuronRegistry = nullptr;
}

void CNeuroProject::Reset() {
    computeEngines.clear();
    RpcPort = kDefaultRpcPort;
    rpcAddress = kDefaultRpcAddress;
    rpcWithoutSecret = false;
    neuronMapLimits = SNeuronMapLimits{};
    workerThreads = kWorkerThreadsUnset;
    theBrainModel.Clear();
    memset(&params, 0, sizeof params);
    loaded = 0;
    distanceBiasUsed = 0;
    // This also writes the override switches in `params`. They are already zero here, but
    // ResetTypeState can be called alone and must then clear them itself.
    ResetTypeState();
    theBrainModel.FreeBuffers();
    // Only a flag is raised; the block's own data is not touched here.
    if (block) block->projectReloadPending = 1;
    if (projectTree) {
        CProjectTree::Destroy(projectTree, 1);
        projectTree = nullptr;
    }
}

// Nulling the pointers makes a repeated call harmless, and lookups made before the next build find
// nothing instead of reading freed memory.
void CNeuroProject::FreeTypeIdTables() {
    free(baseTypeIds);
    free(neuronTypeIds);
    baseTypeIds = nullptr;
    neuronTypeIds = nullptr;
}

void CNeuroProject::FreeSynapseParamMatrices() {
    free(synapseParams);
    free(synapseParamsT);
    synapseParams = nullptr;
    synapseParamsT = nullptr;
}

void CNeuroProject::ResetTypeState() {
    FreeTypeIdTables();
    FreeSynapseParamMatrices();
    memset(typeModelParams, 0, sizeof typeModelParams);
    // No synapse library names an input synapse yet; a stale index of an earlier load must not
    // survive into this one.
    dummySynapseIndex = kNoSynapseIndex;
    retinalSynapseIndex = kNoSynapseIndex;
    lgnSynapseIndex = kNoSynapseIndex;
    retinalGmax = 0;
    lgnGmax = 0;
    extendedModelFiles.clear();
    projectDoc.Clear();
    libraryDoc.Clear();
    baseLibraryDoc.Clear();
    synapseLibraryDoc.Clear();
    // The vectors hold owning raw pointers, so the objects must be deleted before the lists are
    // cleared. Neuron types also point to their base types, which is why both lists go together.
    for (SBaseNeuron* type : baseTypes) delete type;
    for (SNeuron* type : neuronTypes) delete type;
    baseTypes.clear();
    neuronTypes.clear();
    synapseTypes.clear();
    baseTypeCount = 0;
    neuronTypeCount = 0;
    memset(layerFraction, 0, sizeof layerFraction);
    maxSynapseCount = 0;
    memset(maxAxonalSpread, 0, sizeof maxAxonalSpread);
    memset(maxDendriticSpread, 0, sizeof maxDendriticSpread);
    maxAxonalSpreadAll = 0;
    maxDendriticSpreadAll = 0;
    params.overrideE = 0;
    params.overrideTC = 0;
    params.overrideI = 0;
    memset(anatomy.regionMaps, 0, sizeof anatomy.regionMaps);
    anatomy.layerMaps.clear();
    anatomy.structureName = "cortex";
    anatomy.reserved = 0;
    anatomy.defaultMapIndex = 0;
    anatomy.layerCount = 6;
}

bool CNeuroProject::AddBaseType(SBaseNeuron* type) {
    if (!type) return false;
    // The per-type tables have kMaxNeuronTypes entries and the counts are bytes.
    if (baseTypes.size() >= kMaxNeuronTypes) {
        LogMessage(LogError, 0, "Too many base neuron types: base neuron type %s exceeds the limit of %u types!",
                   type->name.c_str(), kMaxNeuronTypes);
        return false;
    }
    type->project = this;
    // The size before the push is the new type's position: the first type gets 0, the second 1.
    // BuildTypeIdTables writes positions as indices, so the order of the list must not change
    // afterwards.
    type->runtimeIndex = u8(baseTypes.size());
    baseTypes.push_back(type);
    baseTypeCount = u8(baseTypes.size());
    return true;
}

bool CNeuroProject::AddNeuronType(SNeuron* type) {
    if (!type) return false;
    if (neuronTypes.size() >= kMaxNeuronTypes) {
        LogMessage(LogError, 0, "Too many neuron types: neuron type %s exceeds the limit of %u types!",
                   type->name.c_str(), kMaxNeuronTypes);
        return false;
    }
    type->project = this;
    type->runtimeIndex = u8(neuronTypes.size());
    neuronTypes.push_back(type);
    neuronTypeCount = u8(neuronTypes.size());
    return true;
}

SBaseNeuron* CNeuroProject::FindBaseNeuronType(const u8 id[16]) const {
    if (!id) return nullptr;
    for (SBaseNeuron* type : baseTypes) {
        if (GuidEquals(type->id, id)) return type;
    }
    return nullptr;
}

// The tables are a snapshot of the lists. Adding a type raises the count that the lookups scan but
// does not enlarge its table, so build again after the last type is added and before any lookup.
bool CNeuroProject::BuildTypeIdTables() {
    if (baseTypes.size() > kMaxNeuronTypes || neuronTypes.size() > kMaxNeuronTypes) {
        LogMessage(LogError, 0, "Too many neuron types: %zu base and %zu neuron types exceed the limit of %u each!",
                   baseTypes.size(), neuronTypes.size(), kMaxNeuronTypes);
        return false;
    }
    // The old tables go only after the size check, so a refused build leaves the previous tables
    // in place.
    FreeTypeIdTables();
    baseTypeCount = u8(baseTypes.size());
    neuronTypeCount = u8(neuronTypes.size());
    baseTypeIds = AllocateTypeIdTable(baseTypes.size());
    neuronTypeIds = AllocateTypeIdTable(neuronTypes.size());
    for (size_t i = 0; i < baseTypes.size(); ++i) {
        memcpy(baseTypeIds[i].id, baseTypes[i]->id, 16);
        baseTypeIds[i].index = u8(i);
    }
    for (size_t i = 0; i < neuronTypes.size(); ++i) {
        memcpy(neuronTypeIds[i].id, neuronTypes[i]->id, 16);
        neuronTypeIds[i].index = u8(i);
    }
    return true;
}

bool CNeuroProject::LookupBaseTypeIndex(const u8 id[16], u8* index) const {
    return LookupTypeIndex(baseTypeIds, baseTypeCount, id, index);
}

bool CNeuroProject::LookupNeuronTypeIndex(const u8 id[16], u8* index) const {
    return LookupTypeIndex(neuronTypeIds, neuronTypeCount, id, index);
}

namespace {

// Blocks come and go (a host loads one project after another, tests make many blocks), so each
// block's project is looked up by the block rather than held in it. Network construction asks
// from every worker, per neuron in places, so a lookup takes no lock: the entries are slots of
// atomic words that only SetProjectOf writes (under its lock), the project before the block;
// blocks beyond the slots (never in a run, which has one) go to a table under the lock.
constexpr u32 kProjectSlots = 64;

// A slot is free while its `block` is null. `block` is the key that readers compare, so it may be
// set only once `project` is valid.
struct SProjectSlot {
    std::atomic<const SSimulationBlock*> block{nullptr};
    std::atomic<CNeuroProject*> project{nullptr};
};

SProjectSlot projectSlots[kProjectSlots];
std::atomic<u32> projectsBeyondSlots{0};

// A function-local static is built on first use, so the lock is ready even for a call made during
// static initialisation.
std::mutex& ProjectTableLock() {
    static std::mutex lock;
    return lock;
}

std::map<const SSimulationBlock*, CNeuroProject*>& ProjectsBeyondSlots() {
    static std::map<const SSimulationBlock*, CNeuroProject*> projects;
    return projects;
}

}  // namespace

CNeuroProject* ProjectOf(const SSimulationBlock* block) {
    if (!block) return nullptr;
    for (SProjectSlot& slot : projectSlots)
        if (slot.block.load(std::memory_order_acquire) == block) return slot.project.load(std::memory_order_acquire);
    // The counter lets a lookup of an unknown block end without the lock as long as no entry has
    // overflowed into the map.
    if (projectsBeyondSlots.load(std::memory_order_acquire) == 0) return nullptr;
    std::lock_guard<std::mutex> guard(ProjectTableLock());
    auto it = ProjectsBeyondSlots().find(block);
    return it == ProjectsBeyondSlots().end() ? nullptr : it->second;
}

void SetProjectOf(const SSimulationBlock* block, CNeuroProject* project) {
    if (!block) return;
    std::lock_guard<std::mutex> guard(ProjectTableLock());
    SProjectSlot* free = nullptr;
    for (SProjectSlot& slot : projectSlots) {
        // Relaxed order is enough because every writer holds the lock; the release stores below
        // are for the lock-free readers.
        const SSimulationBlock* held = slot.block.load(std::memory_order_relaxed);
        if (held == block) {
            if (project) {
                slot.project.store(project, std::memory_order_release);
            } else {
                // Removal takes the key away first, so readers arriving later no longer match the
                // slot.
                slot.block.store(nullptr, std::memory_order_release);
                slot.project.store(nullptr, std::memory_order_release);
            }
            return;
        }
        // The free slot is only remembered, since the block may sit further on. With slot 0 free
        // and the block in slot 5, stopping at slot 0 would enter it twice.
        if (!held && !free) free = &slot;
    }
    std::map<const SSimulationBlock*, CNeuroProject*>& beyond = ProjectsBeyondSlots();
    if (!project) {
        beyond.erase(block);
    } else if (free && !beyond.count(block)) {
        // The project is stored before the key, so a reader that sees the new key through its
        // acquire load also sees the project.
        free->project.store(project, std::memory_order_release);
        free->block.store(block, std::memory_order_release);
    } else {
        // A block already in the map stays there even if a slot has become free, which keeps it
        // from having two entries.
        beyond[block] = project;
    }
    projectsBeyondSlots.store(u32(beyond.size()), std::memory_order_release);
}

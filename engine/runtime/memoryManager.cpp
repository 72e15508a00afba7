/*
 * Keeps two kinds of memory for each NUMA node: a growable pool of synapses addressed by index,
 * and a fixed block from which pieces are cut front to back. The growable pool may move, so
 * callers hold indices into it; the block stays in place, so callers hold pointers. One lock per
 * node covers both. Nothing is given back piece by piece: everything goes when the manager is
 * destroyed. The claimed-memory counter is only ever added to here.
 */
#include "runtime/memoryManager.h"

#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"

#include "varnel/VarnelLog.h"

#include "platform/VirtualMemory.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

constexpr u64 kSynapseSize = 12;
constexpr u64 kNeuronSize = 96;

// A unit of 0 leaves the value as it is; 3 MiB in units of 2 MiB becomes 4 MiB.
u64 RoundUp(u64 value, u64 unit) { return unit ? (value + unit - 1) / unit * unit : value; }
unsigned long long MiB(u64 bytes) { return bytes >> 20; }

void AddClaimed(SMemoryManager* manager, u64 bytes) {
    // The counter is a plain u64 owned by the caller, so code that touches it while threads run
    // must also go through an atomic_ref.
    if (manager->claimedMemory) std::atomic_ref<u64>(*manager->claimedMemory).fetch_add(bytes);
}

u64 Claimed(const SMemoryManager* manager) {
    return manager->claimedMemory ? std::atomic_ref<u64>(*manager->claimedMemory).load() : 0;
}

int PreferredNode(u8 node) { return processInfo.numaUnavailable ? -1 : int(node); }

}  // namespace

SMemoryManager* CreateMemoryManager(u64* claimedMemory, u32 nodeCount) {
    auto* manager = new (std::nothrow) SMemoryManager();
    if (!manager) BookkeepingAllocationFailed();
    manager->claimedMemory = claimedMemory;
    AddClaimed(manager, sizeof(SMemoryManager));
    manager->nodeCount = u8(nodeCount < kMemoryManagerNodes ? nodeCount : kMemoryManagerNodes);
    for (u32 n = 0; n < manager->nodeCount; ++n) {
        SMemoryNodeEntry& e = manager->nodes[n];
        e.synapsePool = new (std::nothrow) NumaMemoryPool(u8(n), false);
        if (!e.synapsePool) BookkeepingAllocationFailed();
        e.synapseSize = kSynapseSize;
        e.neuronSize = kNeuronSize;
        e.synapsesUsed = 0;
        e.synapsesReserved = 0;
    }
    return manager;
}

void DestroyMemoryManager(SMemoryManager* manager) {
    if (!manager) return;
    for (u32 n = 0; n < manager->nodeCount; ++n) {
        delete manager->nodes[n].synapsePool;
        manager->nodes[n].synapsePool = nullptr;
        // The node reservations hold the neurons' terminal arrays; leaving them would leak them
        // at every stop and start of a simulation.
        SNodeReservation& r = manager->reservations[n];
        platform::ReleaseAddressSpace(r.base, r.size);
        r = SNodeReservation{};
    }
    delete manager;
}

void SetSynapseCapacity(SMemoryManager* manager, u64 count, u8 node) {
    SMemoryNodeEntry& e = manager->nodes[node];
    std::lock_guard<std::mutex> guard(e.lock);
    e.synapsePool->Reserve(count * e.synapseSize);
    e.synapsesReserved = count;
}

namespace {

/// The next `count` synapses of a node; the caller holds the node's lock.
u32 TakeSynapses(SMemoryNodeEntry& e, u64 count, u8 node) {
    const u32 first = u32(e.synapsesUsed);
    if (first + count > e.synapsesReserved)
        LogMessage(LogError, 0, "NODE: %u, exceeded %llu reserved synapses!\n", unsigned(node),
                   static_cast<unsigned long long>(e.synapsesReserved));
    // The returned offset can be ignored: everything taken from this pool comes through here, so
    // it equals first * synapseSize. The index advances only after the pool call, so an exception
    // from the pool leaves it unchanged.
    e.synapsePool->Allocate(count * e.synapseSize);
    e.synapsesUsed += count;
    return first;
}

}  // namespace

u32 AllocateSynapses(SMemoryManager* manager, u64 count, u8 node) {
    // The 0 returned here is also a valid index, so callers must not read it as the start of a
    // run.
    if (count == 0) return 0;
    SMemoryNodeEntry& e = manager->nodes[node];
    // Held around the pool call so that the synapse index and the pool offset stay in step.
    std::lock_guard<std::mutex> guard(e.lock);
    return TakeSynapses(e, count, node);
}

u32 AllocateSynapsesFrom(SMemoryManager* manager, const void* records, u64 count, u8 node) {
    if (count == 0) return 0;
    SMemoryNodeEntry& e = manager->nodes[node];
    std::lock_guard<std::mutex> guard(e.lock);
    const u32 first = TakeSynapses(e, count, node);
    // The base is read only now because TakeSynapses may have moved the pool. The index is widened
    // before multiplying: synapse 400,000,000 starts at byte 4,800,000,000, which does not fit in
    // 32 bits.
    memcpy(e.synapsePool->base + u64(first) * e.synapseSize, records, count * e.synapseSize);
    return first;
}

u8* SynapsePoolBase(SMemoryManager* manager, u8 node) { return manager->nodes[node].synapsePool->base; }

void PruneSynapseStorage(SMemoryManager* manager) {
    for (u32 n = 0; n < manager->nodeCount; ++n) manager->nodes[n].synapsePool->Prune();
}

// Call this once per node: a second call overwrites the record of the first region, and
// DestroyMemoryManager could then no longer release it.
u32 ReserveNodeMemory(SMemoryManager* manager, u8 node, u64 bytes, bool largePages) {
    SMemoryNodeEntry& e = manager->nodes[node];
    SNodeReservation& r = manager->reservations[node];
    std::lock_guard<std::mutex> guard(e.lock);
    if (largePages && bytes > 0 && processInfo.largePageMinimum) {
        // The rounded size is what gets recorded and counted, so the extra bytes can be handed out
        // too: 3 MiB with 2 MiB pages gives 4 MiB. The regular path below keeps the exact request.
        const u64 size = RoundUp(bytes, processInfo.largePageMinimum);
        void* region = platform::ReserveAndCommit(size, PreferredNode(node), true);
        if (region) {
            AddClaimed(manager, size);
            r = SNodeReservation{size, 0, static_cast<u8*>(region)};
            LogMessage(LogProgress, 0, "MemMgr: Reserved %llu MiB on NUMA node %u", MiB(size), unsigned(node));
            return 1;
        }
        LogMessage(LogNormal, 0,
                   "WARNING: Unable to allocate large-page memory (%llu MiB) - possible cause is due to running "
                   "system's memory fragmentation.  Will allocate regular paged memory instead.",
                   MiB(size));
    }
    if (bytes > 0) {
        void* region = platform::ReserveAndCommit(bytes, PreferredNode(node), false);
        if (!region) {
            ReportOutOfMemory("memoryManager", __LINE__, bytes, Claimed(manager));
            return 1;
        }
        // Regular pages were used although large ones were wanted, so the system is at least
        // advised to back the region with huge pages.
        if (largePages) platform::AdviseHugePages(region, bytes);
        AddClaimed(manager, bytes);
        r.base = static_cast<u8*>(region);
    }
    r.size = bytes;
    r.used = 0;
    LogMessage(LogProgress, 0, "MemMgr: Reserved %llu MiB on NUMA node %u", MiB(bytes), unsigned(node));
    return 1;
}

void* AllocateNodeMemoryAligned(SMemoryManager* manager, u8 node, u64 bytes, u64 alignment) {
    SMemoryNodeEntry& e = manager->nodes[node];
    SNodeReservation& r = manager->reservations[node];
    std::lock_guard<std::mutex> guard(e.lock);
    // Rounds the offset, not the address, so the alignment holds only as far as the base itself
    // has it. With 32 bytes used and alignment 64 the piece starts at 64, and the 32 skipped bytes
    // stay unused. The check below compares start first so that size - start cannot wrap.
    const u64 start = RoundUp(r.used, alignment ? alignment : 1);
    // Running past the reservation would hand out memory that belongs to nobody (or to the next
    // mapping): it is the out-of-memory case of this module.
    if (start > r.size || bytes > r.size - start) {
        ReportOutOfMemory("memoryManager", __LINE__, bytes, Claimed(manager));
        return nullptr;
    }
    r.used = start + bytes;
    return r.base + start;
}

void* AllocateNodeMemory(SMemoryManager* manager, u8 node, u64 bytes) {
    return AllocateNodeMemoryAligned(manager, node, bytes, 1);
}

void FreeNodeMemoryPools(SPoolSlotTable* table, u32 nodeCount) {
    if (!table) return;
    if (nodeCount > kMemoryManagerNodes) nodeCount = kMemoryManagerNodes;
    for (u32 n = 0; n < nodeCount; ++n) {
        SPoolSlot* slots = table->nodes[n];
        if (!slots) continue;
        for (u32 s = 0; s < table->slotCount; ++s) {
            if (slots[s].pool) {
                slots[s].pool->Release();
                delete slots[s].pool;
            }
            slots[s].pool = nullptr;
            slots[s].count = 0;
        }
        // Only the pointer is cleared, since the array belongs to its owner; a second call then
        // skips this node.
        table->nodes[n] = nullptr;
    }
}

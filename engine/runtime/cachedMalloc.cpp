/*
 * Hands out memory by advancing an offset through large granules, with a separate granule table
 * and lock for each NUMA node. CachedMallocInit maps a table and a first granule per node;
 * CachedMalloc then serves from the node's current granule and maps another when a request does
 * not fit. Blocks are not freed one by one: they all live until CachedMallocShutdown unmaps the
 * granules. The nodes share one optional claimed-bytes counter, which counts whole granules and
 * tables rather than single requests.
 */
#include "runtime/cachedMalloc.h"

#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"

#include "varnel/VarnelLog.h"

#include "platform/VirtualMemory.h"

#include <atomic>
#include <cstring>
#include <new>

namespace {

// Rounds up to a multiple of the unit: 13 with unit 8 gives 16, and 16 stays 16. A unit of 0
// leaves the value unchanged.
u64 RoundUp(u64 value, u64 unit) { return unit ? (value + unit - 1) / unit * unit : value; }

// The counter is the caller's plain u64 and is updated under different node locks, so the addition
// itself has to be atomic. A null counter turns the accounting off.
void AddClaimed(SCachedMallocState* state, u64 bytes) {
    if (state->claimedMemory) std::atomic_ref<u64>(*state->claimedMemory).fetch_add(bytes);
}

u64 Claimed(const SCachedMallocState* state) {
    return state->claimedMemory ? std::atomic_ref<u64>(*state->claimedMemory).load() : 0;
}

int PreferredNode(u32 node) { return processInfo.numaUnavailable ? -1 : int(node); }

u64 TableBytes(u64 capacity) { return capacity * sizeof(SGranuleEntry); }

// Huge pages first where they are allowed (a failure there falls back silently), then regular
// pages, whose failure is fatal.
u8* ObtainGranule(SCachedMallocState* state, u32 node, u64 size) {
    if (state->largePages) {
        if (void* p = platform::ReserveAndCommit(size, PreferredNode(node), true)) return static_cast<u8*>(p);
    }
    void* p = platform::ReserveAndCommit(size, PreferredNode(node), false);
    if (!p) {
        ReportOutOfMemory("cachedMalloc", __LINE__, size, Claimed(state));
        return nullptr;
    }
    // Reached only after the huge-page mapping failed, so the regular pages are at least advised
    // for huge pages.
    if (state->largePages) platform::AdviseHugePages(p, size);
    return static_cast<u8*>(p);
}

// The granule's mapped length, from what the table keeps: a granule is granuleSize long unless a
// larger request got one of its own (its `used` is then that request).
u64 GranuleLength(const SCachedMallocState* state, const SGranuleEntry& e) {
    // Must give the same length that CachedMalloc mapped, because the release depends on it. With
    // 2 MiB granules and 2 MiB huge pages, a 3 MiB request was mapped as 4 MiB and is worked out
    // as 4 MiB again here.
    if (e.used <= state->granuleSize) return state->granuleSize;
    return state->largePages ? RoundUp(e.used, processInfo.largePageMinimum) : e.used;
}

}  // namespace

SCachedMallocState* CachedMallocInit(u64* claimedMemory, u32 nodeCount, u8 alignment, u64 granuleSize) {
    auto* state = new (std::nothrow) SCachedMallocState();
    if (!state) BookkeepingAllocationFailed();
    state->claimedMemory = claimedMemory;
    AddClaimed(state, sizeof(SCachedMallocState));
    state->alignment = alignment ? alignment : 1;
    state->largePages = processInfo.largePagesEnabled && processInfo.largePageMinimum ? 1 : 0;
    state->granuleSize = granuleSize ? granuleSize : kDefaultGranuleSize;
    if (state->largePages) state->granuleSize = RoundUp(state->granuleSize, processInfo.largePageMinimum);
    const u64 page = processInfo.pageSize ? processInfo.pageSize : 4096;
    // Tables start at, and grow by, four quanta: a 4096-byte page gives a quantum of 256 and so
    // 1024 entries.
    state->tableQuantum = page / 16;
    state->nodeCount = nodeCount < kCachedMallocNodes ? nodeCount : kCachedMallocNodes;

    for (u32 n = 0; n < state->nodeCount; ++n) {
        SCachedMallocNode& node = state->nodes[n];
        const u64 capacity = state->tableQuantum * 4;
        node.capacity = u16(capacity);
        node.granules = static_cast<SGranuleEntry*>(platform::ReserveAndCommit(TableBytes(capacity), PreferredNode(n), false));
        if (!node.granules) {
            ReportOutOfMemory("cachedMalloc", __LINE__, TableBytes(capacity), Claimed(state));
            continue;
        }
        AddClaimed(state, TableBytes(capacity));
        node.granules[0] = SGranuleEntry{ObtainGranule(state, n, state->granuleSize), 0};
        if (node.granules[0].base) AddClaimed(state, state->granuleSize);
        node.current = 0;
    }
    return state;
}

void* CachedMalloc(SCachedMallocState* state, u8 nodeNumber, u64 bytes) {
    SCachedMallocNode& node = state->nodes[nodeNumber];
    // Every size is a multiple of the alignment, which keeps each offset within a granule a
    // multiple of it too.
    const u64 size = RoundUp(bytes, state->alignment);
    std::lock_guard<std::mutex> guard(node.lock);
    SGranuleEntry& e = node.granules[node.current];
    // The comparison is strict: in a 1024-byte granule with 1000 used, 16 more bytes fit but 24
    // open a new granule. An oversized granule has `used` above granuleSize, so it never takes a
    // second request.
    if (e.base && e.used + size < state->granuleSize) {
        void* p = e.base + e.used;
        e.used += size;
        return p;
    }

    // `current` is an index, so the table grows before slot current + 1 is needed: with 1024
    // entries, that is when current is 1023.
    if (u32(node.current) + 1 >= node.capacity) {
        const u64 grown = u64(node.capacity) + state->tableQuantum * 4;
        auto* table = static_cast<SGranuleEntry*>(
            platform::ReserveAndCommit(TableBytes(grown), PreferredNode(nodeNumber), false));
        if (!table) {
            ReportOutOfMemory("cachedMalloc", __LINE__, TableBytes(grown), Claimed(state));
            return nullptr;
        }
        // The old table's length is known here, so nothing needs to ask the system for it.
        memcpy(table, node.granules, TableBytes(node.capacity));
        platform::ReleaseAddressSpace(node.granules, TableBytes(node.capacity));
        node.granules = table;
        node.capacity = u16(grown);
    }

    const u64 granule =
        size > state->granuleSize ? (state->largePages ? RoundUp(size, processInfo.largePageMinimum) : size)
                                  : state->granuleSize;
    u8* p = ObtainGranule(state, nodeNumber, granule);
    if (!p) return nullptr;
    AddClaimed(state, granule);
    // Advanced only once the mapping has succeeded, so after a failure the old granule stays
    // current and can still serve smaller requests. After a success, the space left in the old
    // granule is not used again.
    ++node.current;
    node.granules[node.current] = SGranuleEntry{p, size};
    return p;
}

void* CachedMallocNode0(SCachedMallocState* state, u64 bytes) { return CachedMalloc(state, 0, bytes); }

void CachedMallocReport(const SCachedMallocState* state) {
    u64 granules = 0;
    for (u32 n = 0; n < state->nodeCount; ++n) granules += u64(state->nodes[n].current) + 1;
    LogMessage(LogProgress, 0, "Total memory claimed by CachedMalloc() = %llu MiB (%llu granules)",
               static_cast<unsigned long long>((granules * state->granuleSize) >> 20),
               static_cast<unsigned long long>(granules));
}

// Takes no node lock, so no other thread may still be allocating, and every pointer handed out
// becomes invalid. The claimed-bytes counter is not reduced.
void CachedMallocShutdown(SCachedMallocState* state) {
    if (!state) return;
    for (u32 n = 0; n < state->nodeCount; ++n) {
        SCachedMallocNode& node = state->nodes[n];
        if (!node.granules) continue;
        for (u32 g = 0; g <= node.current; ++g) {
            platform::ReleaseAddressSpace(node.granules[g].base, GranuleLength(state, node.granules[g]));
            node.granules[g] = SGranuleEntry{};
        }
        platform::ReleaseAddressSpace(node.granules, TableBytes(node.capacity));
        node.granules = nullptr;
    }
    delete state;
}

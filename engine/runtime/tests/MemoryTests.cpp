/*
 * Exercises the growable pool, the per-node memory manager and the granule allocator against real
 * mappings of the process. Small injected units and granules make growth happen after a few
 * kilobytes, so exact sizes and log lines can be worked out by hand. Three checks recur: writing
 * the last byte of a region shows that it is usable to its end, reading the process's map shows
 * whether a region was released, and a fatal error arrives as a FatalExit exception. The fixture
 * changes global process facts and restores them, so tests do not affect each other.
 */
#include "runtime/NumaMemoryPool.h"
#include "runtime/ProcessSetup.h"
#include "runtime/cachedMalloc.h"
#include "runtime/memoryManager.h"

#include "LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr u64 KiB = 1024;
constexpr u64 MiB = 1024 * 1024;
constexpr u64 kUnit = 64 * KiB;  // the small unit the pool tests inject
// 4611686018427387904 bytes, more than a process can map, so a reservation of this size is certain
// to fail.
constexpr u64 kHuge = u64(1) << 62;

// Whether `p` lies in a mapping of this process.
bool Mapped(const void* p) {
    // Linux lists one mapping per line, beginning with its hexadecimal range as from-to.
    std::ifstream maps("/proc/self/maps");
    std::string line;
    const uintptr_t a = reinterpret_cast<uintptr_t>(p);
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        uintptr_t from = 0, to = 0;
        // Hexadecimal reading stops at the dash, which has to be consumed before the second number
        // can be read.
        char dash = 0;
        in >> std::hex >> from >> dash >> to;
        // The end address is exclusive: it may already belong to the next mapping.
        if (a >= from && a < to) return true;
    }
    return false;
}

// Captured log with progress lines, large pages off unless a test turns them on, and the process
// facts restored afterwards.
class MemoryTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        // Taken before anything is changed, so that TearDown puts back the real values, including
        // those a test sets itself.
        saved = processInfo;
        processInfo.largePagesEnabled = 0;
        logThreshold = 0;
    }
    void TearDown() override {
        processInfo = saved;
        LogCaptureTest::TearDown();
    }
    SProcessInfo saved{};
};

// --- NumaMemoryPool ------------------------------------------------------------------------

TEST_F(MemoryTest, PoolFirstAllocateReservesAndCommits) {
    // Node 0, regular pages only, and 64 KiB as the unit in place of the process's page size.
    NumaMemoryPool pool(0, true, kUnit);
    EXPECT_EQ(pool.Unit(), kUnit);
    EXPECT_EQ(pool.reserved, 0u);
    EXPECT_EQ(pool.growthStep, kUnit);
    EXPECT_EQ(pool.commitAhead, 128 * MiB);
    EXPECT_EQ(pool.Allocate(3000), 0u);
    EXPECT_TRUE(Logged("NumaMemoryPool: Memory request for 2 KiB exceeds pre-allocated pool of 0 KiB -- "
                       "Reallocation Required, Step: 64 KiB"))
        << log;
    // Sizes are cut down to whole units in messages: 3000 bytes read as 2 KiB, and 64 KiB as 0
    // MiB.
    EXPECT_TRUE(Logged("NumaMemoryPool:  Reserved 0 MiB on node 0")) << log;
    EXPECT_EQ(pool.reserved, kUnit);
    EXPECT_EQ(pool.committed, kUnit);  // min(request + commit-ahead, reserved)
    EXPECT_EQ(pool.used, 3000u);
    // The step doubles with the growth, from 64 KiB to 128 KiB.
    EXPECT_EQ(pool.growthStep, 2 * kUnit);
    memset(pool.base, 1, pool.committed);  // all committed bytes are writable
    // A request for 0 bytes returns the current end and moves nothing.
    EXPECT_EQ(pool.Allocate(0), 3000u);
}

TEST_F(MemoryTest, PoolOldOffsetsSurviveMoves) {
    NumaMemoryPool pool(0, true, kUnit);
    std::vector<std::pair<u64, u64>> pieces;  // offset, size
    auto fill = [&](u64 size) {
        const u64 offset = pool.Allocate(size);
        // Each byte's value follows from its offset, so the content can be checked after a move
        // without keeping a copy. The base is read after Allocate because that call may have moved
        // the pool.
        for (u64 i = 0; i < size; ++i) pool.base[offset + i] = u8((offset + i) * 7 + 3);
        pieces.push_back({offset, size});
    };
    fill(60 * KiB);
    // Remembered only for comparison; the pointer must not be used once the pool has grown.
    const u8* firstBase = pool.base;
    EXPECT_EQ(pool.reserved, 64 * KiB);

    // 160 KiB needed, 96 KiB over: one step of 128 KiB.
    fill(100 * KiB);
    EXPECT_EQ(pool.reserved, 192 * KiB);
    EXPECT_NE(pool.base, firstBase);
    EXPECT_FALSE(Mapped(firstBase));  // the old region went back
    EXPECT_TRUE(Logged("NumaMemoryPool: Memory request for 160 KiB exceeds pre-allocated pool of 64 KiB -- "
                       "Reallocation Required, Step: 128 KiB"))
        << log;
    EXPECT_TRUE(Logged("NumaMemoryPool: Expanded memory region to 192 KiB on NUMA node 0")) << log;
    EXPECT_EQ(pool.growthStep, 256 * KiB);

    // 1184 KiB needed, 992 KiB over: ceil(992 / 256) + 1 = 5 steps.
    fill(1 * MiB);
    // 192 KiB + 1280 KiB = 1472 KiB, enough for the 1184 KiB handed out.
    EXPECT_EQ(pool.reserved, 192 * KiB + 5 * 256 * KiB);
    for (auto [offset, size] : pieces)
        for (u64 i = 0; i < size; i += 97) ASSERT_EQ(pool.base[offset + i], u8((offset + i) * 7 + 3)) << offset + i;
}

TEST_F(MemoryTest, PoolGrowthMessageInMiBAboveTwoMiB) {
    NumaMemoryPool pool(0, true, kUnit);
    ASSERT_TRUE(pool.Reserve(4 * MiB));
    // False here reports that the pool already had a reservation, not that memory ran out.
    EXPECT_FALSE(pool.Reserve(8 * MiB));  // a second reservation changes nothing
    EXPECT_EQ(pool.reserved, 4 * MiB);
    EXPECT_TRUE(Logged("NumaMemoryPool:  Reserved 4 MiB on node 0")) << log;
    // Filling the reservation to its last byte does not make it grow; only the next request does.
    // The total of 7 MiB is what the message names, not the 3 MiB asked for.
    EXPECT_EQ(pool.Allocate(4 * MiB), 0u);
    EXPECT_EQ(pool.Allocate(3 * MiB), 4 * MiB);
    EXPECT_TRUE(Logged("NumaMemoryPool: Memory request for 7 MiB exceeds pre-allocated pool of 4 MiB -- "
                       "Reallocation Required, Step: 0 MiB"))
        << log;
    EXPECT_TRUE(Logged("NumaMemoryPool: Expanded memory region to 7 MiB on NUMA node 0")) << log;
}

TEST_F(MemoryTest, PoolAllocationBeyondAnUnusedReservationReservesAgain) {
    // Mended: with nothing handed out, a request beyond the reservation used to be fatal.
    NumaMemoryPool pool(0, true, kUnit);
    ASSERT_TRUE(pool.Reserve(kUnit));
    const u8* small = pool.base;
    EXPECT_EQ(pool.Allocate(1 * MiB), 0u);
    // Nothing was in use, so there is no content to carry over, and the new region is sized for
    // the request and not grown in steps from the old one.
    EXPECT_EQ(pool.reserved, 1 * MiB);
    // The old region is gone: its address is unmapped, or the kernel placed the new one over it.
    const bool reused = small >= pool.base && small < pool.base + pool.reserved;
    EXPECT_TRUE(reused || !Mapped(small));
    pool.base[1 * MiB - 1] = 9;
}

TEST_F(MemoryTest, PoolPruneKeepsWhatWasHandedOut) {
    NumaMemoryPool pool(0, true, kUnit);
    ASSERT_TRUE(pool.Reserve(4 * MiB));
    const u64 offset = pool.Allocate(100 * KiB);
    memset(pool.base + offset, 0x42, 100 * KiB);
    pool.Prune();
    // The 100 KiB in use are kept in whole units of 64 KiB, so two units stay. The other 3968 KiB
    // are logged as 3 MiB, and the 128 KiB that stay as 0 MiB.
    EXPECT_EQ(pool.reserved, 128 * KiB);
    EXPECT_TRUE(Logged("NumaMemoryPool: pruned 3 MiB of unclaimed synaptic storage, new size: 0 MiB")) << log;
    EXPECT_FALSE(Mapped(pool.base + 128 * KiB));  // the tail is gone
    EXPECT_EQ(pool.base[100 * KiB - 1], 0x42);
    // A later request beyond what was kept moves the pool and keeps the content.
    pool.Allocate(200 * KiB);
    // The first and last byte of the old piece stand for its whole content.
    EXPECT_EQ(pool.base[0], 0x42);
    EXPECT_EQ(pool.base[100 * KiB - 1], 0x42);
    // Starts the line count afresh, so that only the two prunes below are counted.
    log.clear();
    pool.Prune();
    pool.Prune();  // nothing left to prune: no line
    EXPECT_EQ(LineCount(), 1u) << log;
}

TEST_F(MemoryTest, PoolPruneOfAnEmptyPoolReleasesEverything) {
    // Mended: pruning to 0 used to keep the region, and the next reservation leaked it.
    NumaMemoryPool pool(0, true, kUnit);
    ASSERT_TRUE(pool.Reserve(1 * MiB));
    const u8* region = pool.base;
    pool.Prune();
    EXPECT_EQ(pool.reserved, 0u);
    EXPECT_EQ(pool.base, nullptr);
    EXPECT_FALSE(Mapped(region));
    // The pool can be used again after being emptied: it starts at offset 0 with a single unit.
    EXPECT_EQ(pool.Allocate(10), 0u);
    EXPECT_EQ(pool.reserved, kUnit);
}

TEST_F(MemoryTest, PoolReleaseAndDestructorGiveEverythingBack) {
    const u8* region = nullptr;
    {
        NumaMemoryPool pool(3, false, kUnit);  // a node this machine may not have: placed anywhere
        pool.Allocate(300 * KiB);
        // Declared outside the block so that the address can still be looked up when the pool is
        // gone.
        region = pool.base;
        pool.base[300 * KiB - 1] = 1;
        pool.Release();
        EXPECT_EQ(pool.reserved, 0u);
        EXPECT_EQ(pool.used, 0u);
        EXPECT_EQ(pool.committed, 0u);
        EXPECT_EQ(pool.base, nullptr);
        EXPECT_FALSE(Mapped(region));
        // A released pool must accept new requests. This second region is left for the destructor
        // to give back, so both ways of releasing are covered.
        pool.Allocate(10);
        region = pool.base;
    }
    EXPECT_FALSE(Mapped(region));
}

TEST_F(MemoryTest, PoolConcurrentAllocationsNeverOverlap) {
    // The threads keep offsets and never write through the base, because another thread's request
    // may move the pool at any moment.
    NumaMemoryPool pool(0, true, kUnit);
    constexpr int kThreads = 8, kEach = 200;
    std::vector<std::vector<std::pair<u64, u64>>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // Gives 16 to 3015 bytes, varying by thread and round, so that the pieces do not
                // line up by accident.
                const u64 size = 16 + u64((t * 131 + i * 17) % 3000);
                // Each thread appends to its own list, so the test needs no lock that could hide a
                // missing one in the pool.
                got[t].push_back({pool.Allocate(size), size});
            }
        });
    for (auto& t : threads) t.join();
    std::vector<std::pair<u64, u64>> all;
    u64 total = 0;
    for (auto& g : got)
        for (auto p : g) {
            all.push_back(p);
            total += p.second;
        }
    std::sort(all.begin(), all.end());
    // In offset order each piece must end exactly where the next one starts. This rules out gaps
    // as well as overlaps.
    for (size_t i = 1; i < all.size(); ++i) ASSERT_EQ(all[i - 1].first + all[i - 1].second, all[i].first);
    EXPECT_EQ(pool.used, total);
    EXPECT_LE(pool.used, pool.committed);
}

TEST_F(MemoryTest, PoolReservationFailureIsFatalAndNamesTheModule) {
    NumaMemoryPool pool(0, true, kUnit);
    EXPECT_THROW(pool.Allocate(kHuge), FatalExit);
    EXPECT_TRUE(Logged("Out of memory error. This condition is non-recoverable, Tallowin will now exit.\n"
                       "File: NumaMemoryPool, line: "))
        << log;
    EXPECT_TRUE(Logged("requested: 4611686018427387904 bytes currently allocated memory: ")) << log;
    // The failed request leaves the pool empty, so its destructor has no region to release.
    EXPECT_EQ(pool.reserved, 0u);
}

TEST_F(MemoryTest, PoolUsesTheProcessUnitByDefault) {
    NumaMemoryPool regular(0, true);
    // Without an injected unit the pool takes the page size, or the large-page size when large
    // pages are enabled and the pool is not limited to regular ones.
    EXPECT_EQ(regular.Unit(), processInfo.pageSize);
    processInfo.largePagesEnabled = 1;
    processInfo.largePageMinimum = 2 * MiB;
    NumaMemoryPool large(0, false);
    EXPECT_EQ(large.Unit(), 2 * MiB);
    EXPECT_EQ(large.largePages, 1);  // the process's flag until a reservation says otherwise
    // Huge pages exist only where the kernel keeps some; without them the pool falls back.
    EXPECT_EQ(large.Allocate(100), 0u);
    // Even 100 bytes reserve a whole unit, and that unit stays 2 MiB when regular pages have to
    // serve.
    EXPECT_EQ(large.reserved, 2 * MiB);
    large.base[2 * MiB - 1] = 5;
}

// --- Memory manager ------------------------------------------------------------------------

TEST_F(MemoryTest, ManagerCountsWhatItClaims) {
    u64 claimed = 0;
    SMemoryManager* m = CreateMemoryManager(&claimed, 2);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(m) % 16, 0u);
    EXPECT_EQ(m->nodeCount, 2);
    // The manager counts its own size first, so the later expectations add to this amount.
    EXPECT_EQ(claimed, sizeof(SMemoryManager));
    for (int n = 0; n < 2; ++n) {
        EXPECT_EQ(m->nodes[n].synapseSize, 12u);
        EXPECT_EQ(m->nodes[n].neuronSize, 96u);
        ASSERT_NE(m->nodes[n].synapsePool, nullptr);
        EXPECT_EQ(m->nodes[n].synapsePool->node, n);
        EXPECT_EQ(m->nodes[n].synapsePool->regularPagesOnly, 0);
    }

    EXPECT_EQ(ReserveNodeMemory(m, 0, 0, false), 1u);
    EXPECT_TRUE(Logged("MemMgr: Reserved 0 MiB on NUMA node 0")) << log;
    // A request for 0 bytes succeeds without mapping anything, so the base stays null and the
    // counter does not move.
    EXPECT_EQ(m->reservations[0].base, nullptr);
    EXPECT_EQ(claimed, sizeof(SMemoryManager));

    EXPECT_EQ(ReserveNodeMemory(m, 1, 3 * MiB + 40, false), 1u);
    EXPECT_TRUE(Logged("MemMgr: Reserved 3 MiB on NUMA node 1")) << log;
    // Without large pages the exact request is counted, 40 odd bytes included, and not whole
    // pages.
    EXPECT_EQ(claimed, sizeof(SMemoryManager) + 3 * MiB + 40);
    DestroyMemoryManager(m);
    EXPECT_EQ(claimed, sizeof(SMemoryManager) + 3 * MiB + 40);  // never decreased
    DestroyMemoryManager(nullptr);
}

TEST_F(MemoryTest, NodeMemoryIsHandedOutFrontToBackAndOverrunIsFatal) {
    u64 claimed = 0;
    SMemoryManager* m = CreateMemoryManager(&claimed, 1);
    ReserveNodeMemory(m, 0, 1000, false);
    u8* base = m->reservations[0].base;
    ASSERT_NE(base, nullptr);
    EXPECT_EQ(AllocateNodeMemory(m, 0, 24), base);
    EXPECT_EQ(AllocateNodeMemory(m, 0, 8), base + 24);
    // The first two pieces end at 32, so alignment 64 moves the start to 64 and the piece ends at
    // 164.
    EXPECT_EQ(AllocateNodeMemoryAligned(m, 0, 100, 64), base + 64);
    // An empty piece gets the address where the next one begins, so two results may be equal.
    EXPECT_EQ(AllocateNodeMemory(m, 0, 0), base + 164);  // a neuron without terminals
    EXPECT_EQ(AllocateNodeMemory(m, 0, 836), base + 164);  // exactly the rest
    // Writes over the whole reservation, including the gap left by the alignment.
    memset(base, 0x11, 1000);
    // Mended: taking more than was reserved used to run silently past the reservation.
    EXPECT_THROW(AllocateNodeMemory(m, 0, 1), FatalExit);
    EXPECT_TRUE(Logged("File: memoryManager, line: ")) << log;
    EXPECT_TRUE(Logged("requested: 1 bytes currently allocated memory: ")) << log;
    // The refused request must not advance the offset.
    EXPECT_EQ(m->reservations[0].used, 1000u);
    DestroyMemoryManager(m);

    // A node that reserved nothing has nothing to give.
    m = CreateMemoryManager(nullptr, 1);
    // Size and base are still zero here, so the overrun check stops the request before a null base
    // is used.
    EXPECT_THROW(AllocateNodeMemory(m, 0, 8), FatalExit);
    DestroyMemoryManager(m);
}

TEST_F(MemoryTest, DestroyingTheManagerReleasesNodeReservations) {
    // Mended: node reservations were never released, so every stop and start leaked them.
    SMemoryManager* m = CreateMemoryManager(nullptr, 2);
    ReserveNodeMemory(m, 0, 2 * MiB, false);
    ReserveNodeMemory(m, 1, 5000, false);
    const u8* a = m->reservations[0].base;
    const u8* b = m->reservations[1].base;
    m->reservations[0].base[2 * MiB - 1] = 1;
    SetSynapseCapacity(m, 1000, 0);
    AllocateSynapses(m, 10, 0);
    // Read after the last allocation, because an earlier address could be out of date if the pool
    // had moved.
    const u8* synapses = SynapsePoolBase(m, 0);
    ASSERT_TRUE(Mapped(a) && Mapped(b) && Mapped(synapses));
    DestroyMemoryManager(m);
    EXPECT_FALSE(Mapped(a));
    EXPECT_FALSE(Mapped(b));
    EXPECT_FALSE(Mapped(synapses));
}

TEST_F(MemoryTest, NodeReservationWithLargePagesFallsBackWithAWarning) {
    processInfo.largePagesEnabled = 1;
    processInfo.largePageMinimum = 2 * MiB;
    u64 claimed = 0;
    SMemoryManager* m = CreateMemoryManager(&claimed, 1);
    // Drops the manager's own size so that the counter shows the reservation alone.
    claimed = 0;
    EXPECT_EQ(ReserveNodeMemory(m, 0, 3 * MiB, true), 1u);
    // Both outcomes are valid, depending on whether the machine has huge pages to spare. The 3 MiB
    // request is rounded to 4 MiB for large pages only, so size and counter tell which path was
    // taken.
    if (Logged("WARNING: Unable to allocate large-page memory (4 MiB) - possible cause is due to running system's "
               "memory fragmentation.  Will allocate regular paged memory instead.")) {
        EXPECT_EQ(claimed, 3 * MiB);
        EXPECT_EQ(m->reservations[0].size, 3 * MiB);
    } else {  // the kernel had huge pages in reserve
        EXPECT_EQ(claimed, 4 * MiB);
        EXPECT_EQ(m->reservations[0].size, 4 * MiB);
    }
    EXPECT_TRUE(Logged("MemMgr: Reserved")) << log;
    // 3 MiB fit either reservation, so this write holds for both outcomes.
    static_cast<u8*>(AllocateNodeMemory(m, 0, 3 * MiB))[3 * MiB - 1] = 1;
    DestroyMemoryManager(m);
}

TEST_F(MemoryTest, SynapsesAreHandedOutByIndex) {
    SMemoryManager* m = CreateMemoryManager(nullptr, 1);
    SetSynapseCapacity(m, 100, 0);
    EXPECT_EQ(m->nodes[0].synapsesReserved, 100u);
    NumaMemoryPool* pool = m->nodes[0].synapsePool;
    EXPECT_EQ(AllocateSynapses(m, 0, 0), 0u);
    EXPECT_EQ(pool->used, 0u);  // a count of 0 does not touch the pool
    EXPECT_EQ(AllocateSynapses(m, 60, 0), 0u);
    EXPECT_EQ(AllocateSynapses(m, 40, 0), 60u);
    EXPECT_FALSE(Logged("exceeded")) << log;
    // Byte offset and index agree: 100 synapses of 12 bytes make 1200 bytes.
    EXPECT_EQ(pool->used, 100u * 12);
    EXPECT_EQ(LoggedLevel([&] { AllocateSynapses(m, 1, 0); }, "NODE: 0, exceeded 100 reserved synapses!\n"), 3);
    // The warning does not stop the allocation (the level check ran it twice: dropped at 255, seen at 3).
    EXPECT_EQ(m->nodes[0].synapsesUsed, 102u);
    PruneSynapseStorage(m);
    // The 102 synapses take 1224 bytes, which fit in one unit, so pruning leaves just that.
    EXPECT_EQ(pool->reserved, pool->Unit());
    DestroyMemoryManager(m);
}

TEST_F(MemoryTest, FirstSynapsesBeyondTheCapacityAreNotFatal) {
    // Mended: the first allocation beyond a capacity reservation was fatal.
    SMemoryManager* m = CreateMemoryManager(nullptr, 1);
    SetSynapseCapacity(m, 10, 0);
    // The capacity covers only 120 bytes while this needs 12,000,000, and nothing has been handed
    // out yet, so the pool must make a larger reservation and still start at index 0.
    EXPECT_EQ(AllocateSynapses(m, 1000000, 0), 0u);
    NumaMemoryPool* pool = m->nodes[0].synapsePool;
    EXPECT_GE(pool->reserved, 12000000u);
    pool->base[12000000 - 1] = 3;
    // The next index follows the oversized run directly.
    EXPECT_EQ(AllocateSynapses(m, 5, 0), 1000000u);
    DestroyMemoryManager(m);
}

TEST_F(MemoryTest, ConcurrentSynapseAllocationsKeepIndexAndOffsetInStep) {
    // No capacity is set, so every call goes past it and the pools have to grow while four threads
    // work on each node.
    SMemoryManager* m = CreateMemoryManager(nullptr, 2);
    std::vector<std::thread> threads;
    std::vector<std::vector<u32>> firsts(8);
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) firsts[t].push_back(AllocateSynapses(m, 1 + (i + t) % 7, u8(t % 2)));
        });
    for (auto& t : threads) t.join();
    for (int node = 0; node < 2; ++node) {
        std::vector<u32> all;
        // Threads with the same parity shared a node, hence the step of 2; indices are unique only
        // within one node.
        for (int t = node; t < 8; t += 2) all.insert(all.end(), firsts[t].begin(), firsts[t].end());
        std::sort(all.begin(), all.end());
        // Every call took at least one synapse, so two equal first indices would mean that two
        // runs overlap.
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
        EXPECT_EQ(m->nodes[node].synapsePool->used, m->nodes[node].synapsesUsed * 12);
    }
    DestroyMemoryManager(m);
}

TEST_F(MemoryTest, FreeNodeMemoryPoolsReleasesEverySlot) {
    SPoolSlot node0[3] = {}, node1[3] = {};
    SPoolSlotTable table{};
    // The slot arrays live on the stack, so the function must delete the pools but leave the
    // arrays themselves alone.
    table.nodes[0] = node0;
    table.nodes[1] = node1;
    table.slotCount = 3;
    std::vector<const u8*> regions;
    for (SPoolSlot* slots : {node0, node1})
        for (int s : {0, 2}) {
            slots[s].pool = new NumaMemoryPool(0, true, kUnit);
            slots[s].pool->Allocate(1000);
            slots[s].count = 5;
            slots[s].capacity = 77;
            regions.push_back(slots[s].pool->base);
        }
    FreeNodeMemoryPools(&table, 2);
    EXPECT_EQ(table.nodes[0], nullptr);
    EXPECT_EQ(table.nodes[1], nullptr);
    for (SPoolSlot* slots : {node0, node1})
        for (int s = 0; s < 3; ++s) {
            EXPECT_EQ(slots[s].pool, nullptr);
            EXPECT_EQ(slots[s].count, 0u);
        }
    for (const u8* r : regions) EXPECT_FALSE(Mapped(r));
    FreeNodeMemoryPools(&table, 2);  // again: nothing to do
    FreeNodeMemoryPools(nullptr, 2);
}

// --- Cached allocation ---------------------------------------------------------------------

TEST_F(MemoryTest, CachedMallocReportAfterInitOnTwoNodes) {
    u64 claimed = 0;
    SCachedMallocState* s = CachedMallocInit(&claimed, 2, 16);
    EXPECT_EQ(s->granuleSize, 32 * MiB);
    // A table entry is 16 bytes, so the quantum is the number of entries in one page: 256 with 4
    // KiB pages, which makes the first table 1024 entries or 16 KiB.
    EXPECT_EQ(s->tableQuantum, processInfo.pageSize / 16);
    EXPECT_EQ(s->nodes[0].capacity, s->tableQuantum * 4);
    const u64 table = s->tableQuantum * 4 * 16;
    // State, tables and granules all go into the counter, whereas the report below names only the
    // granules' 2 * 32 MiB.
    EXPECT_EQ(claimed, sizeof(SCachedMallocState) + 2 * (table + 32 * MiB));
    CachedMallocReport(s);
    EXPECT_TRUE(Logged("Total memory claimed by CachedMalloc() = 64 MiB (2 granules)")) << log;
    CachedMallocShutdown(s);
    CachedMallocShutdown(nullptr);
}

TEST_F(MemoryTest, CachedMallocFillsGranulesStrictlyBelowTheirSize) {
    constexpr u64 granule = 64 * KiB;
    u64 claimed = 0;
    SCachedMallocState* s = CachedMallocInit(&claimed, 1, 16, granule);
    // State, table and first granule are already counted, so the checks below see only granules
    // added later.
    const u64 start = claimed;
    SCachedMallocNode& n = s->nodes[0];
    u8* a = static_cast<u8*>(CachedMalloc(s, 0, 5));  // rounded up to 16
    EXPECT_EQ(a, n.granules[0].base);
    u8* b = static_cast<u8*>(CachedMalloc(s, 0, granule - 32));
    EXPECT_EQ(b, a + 16);
    EXPECT_EQ(n.current, 0);
    // 16 + (65536 - 32) = 65520, which leaves exactly 16 bytes for the next request.
    EXPECT_EQ(n.granules[0].used, granule - 16);
    // Exactly the rest of the granule: the test is strictly less, so a new granule opens.
    u8* c = static_cast<u8*>(CachedMalloc(s, 0, 16));
    EXPECT_EQ(n.current, 1);
    EXPECT_EQ(c, n.granules[1].base);
    EXPECT_EQ(claimed, start + granule);

    // Larger than a granule: one of its own, and the next small request opens yet another.
    u8* big = static_cast<u8*>(CachedMalloc(s, 0, 100 * KiB + 3));
    EXPECT_EQ(n.current, 2);
    // The request of 102403 bytes is rounded up to 102416, the next multiple of 16, and the
    // granule is made just that large.
    EXPECT_EQ(n.granules[2].used, 100 * KiB + 16);
    memset(big, 7, 100 * KiB + 3);
    u8* small = static_cast<u8*>(CachedMalloc(s, 0, 1));
    EXPECT_EQ(n.current, 3);
    EXPECT_EQ(small, n.granules[3].base);
    // The granule made to measure adds its own size, and the two regular ones add 64 KiB each.
    EXPECT_EQ(claimed, start + granule + (100 * KiB + 16) + granule);
    CachedMallocShutdown(s);
}

TEST_F(MemoryTest, CachedMallocGrowsItsTableAndKeepsEarlierGranules) {
    // Granules of one page make it cheap to open more than a thousand of them and fill the table.
    const u64 granule = processInfo.pageSize;
    SCachedMallocState* s = CachedMallocInit(nullptr, 1, 16, granule);
    const u32 firstCapacity = s->nodes[0].capacity;
    std::vector<u8*> pieces;
    for (u32 i = 0; i < firstCapacity + 10; ++i) {
        auto* p = static_cast<u8*>(CachedMalloc(s, 0, granule));  // each fills a granule of its own
        // Marks at both ends of a piece would reveal overlapping granules or one that is too
        // short.
        p[0] = u8(i);
        p[granule - 1] = u8(i * 3);
        pieces.push_back(p);
    }
    EXPECT_EQ(s->nodes[0].capacity, firstCapacity + s->tableQuantum * 4);
    // The granule made at start stays empty, since a full-size request never fits below its size.
    // Piece i therefore lies in granule i + 1, and the report counts one granule more than this
    // index.
    EXPECT_EQ(s->nodes[0].current, firstCapacity + 10);
    for (u32 i = 0; i < pieces.size(); ++i) {
        ASSERT_EQ(pieces[i][0], u8(i));
        ASSERT_EQ(pieces[i][granule - 1], u8(i * 3));
        ASSERT_EQ(s->nodes[0].granules[i + 1].base, pieces[i]);
    }
    CachedMallocReport(s);
    EXPECT_TRUE(Logged("(" + std::to_string(firstCapacity + 11) + " granules)")) << log;
    CachedMallocShutdown(s);
    // The first piece comes from before the table grew and the last from after it, so entries of
    // both ages must have been released.
    EXPECT_FALSE(Mapped(pieces.front()));
    EXPECT_FALSE(Mapped(pieces.back()));
}

TEST_F(MemoryTest, CachedMallocFromManyThreadsOnTwoNodes) {
    // Small granules make each node open several of them while its four threads compete for the
    // lock.
    SCachedMallocState* s = CachedMallocInit(nullptr, 2, 16, 256 * KiB);
    struct Piece {
        u8* p;
        u64 size;
        u8 mark;
    };
    std::vector<std::vector<Piece>> got(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 2000; ++i) {
                const u64 size = 1 + u64((i * 37 + t * 11) % 700);
                auto* p = static_cast<u8*>(CachedMalloc(s, u8(t % 2), size));
                ASSERT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
                const u8 mark = u8(t * 31 + i);
                // Fills exactly the requested size, so neighbouring pieces lie as close together
                // as the rounding allows.
                memset(p, mark, size);
                got[t].push_back({p, size, mark});
            }
        });
    for (auto& t : threads) t.join();
    // Compared only after all threads have finished, so that a late write into another thread's
    // piece is caught as well.
    for (auto& g : got)
        for (const Piece& piece : g)
            for (u64 i = 0; i < piece.size; ++i) ASSERT_EQ(piece.p[i], piece.mark);
    CachedMallocShutdown(s);
}

TEST_F(MemoryTest, CachedMallocOnNodeZeroAndWithLargePagesAllowed) {
    processInfo.largePagesEnabled = 1;
    processInfo.largePageMinimum = 2 * MiB;
    SCachedMallocState* s = CachedMallocInit(nullptr, 1, 16, 3 * MiB);
    EXPECT_EQ(s->granuleSize, 4 * MiB);  // whole large pages
    // 5 MiB do not fit below the 4 MiB granule size, so this opens granule 1 for itself and p is
    // the start of that mapping.
    auto* p = static_cast<u8*>(CachedMallocNode0(s, 5 * MiB));  // own granule, in whole large pages
    p[5 * MiB - 1] = 1;
    EXPECT_EQ(s->nodes[0].current, 1);
    CachedMallocShutdown(s);
    EXPECT_FALSE(Mapped(p));
}

TEST_F(MemoryTest, CachedMallocOutOfMemoryIsFatalAndNamesTheModule) {
    SCachedMallocState* s = CachedMallocInit(nullptr, 1, 16, 64 * KiB);
    EXPECT_THROW(CachedMalloc(s, 0, kHuge), FatalExit);
    EXPECT_TRUE(Logged("File: cachedMalloc, line: ")) << log;
    // The granule index must not advance when no new granule could be obtained, so shutdown still
    // finds a consistent table.
    EXPECT_EQ(s->nodes[0].current, 0);
    CachedMallocShutdown(s);
}

}  // namespace

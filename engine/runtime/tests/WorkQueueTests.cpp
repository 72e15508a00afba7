#include "runtime/ProcessSetup.h"
#include "runtime/Topology.h"
#include "runtime/managedWork.h"

#include "platform/Thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// A layout that places `workers` workers: the first `onNodeZero` on node 0, the rest on node 1.
std::unique_ptr<SThreadLayout> TwoNodeLayout(u32 workers, u32 onNodeZero) {
    auto layout = std::make_unique<SThreadLayout>();
    memset(layout.get(), 0, sizeof(SThreadLayout));
    layout->workerCount = workers;
    layout->logicalCount = workers;
    layout->nodeCount = onNodeZero < workers ? 2 : 1;
    for (u32 w = 0; w < workers; ++w) {
        const u16 node = w < onNodeZero ? 0 : 1;
        layout->workers[w].node = node;
        layout->workerNode[w] = u8(node);
    }
    return layout;
}

struct SRange {
    u32 first, end;
    bool operator==(const SRange&) const = default;
};
std::ostream& operator<<(std::ostream& os, const SRange& r) { return os << "[" << r.first << ", " << r.end << ")"; }

SRange Take(SWorkStealQueue* q, u32 worker, bool* ok) {
    u32 out[2] = {~0u, ~0u};
    *ok = TakeWorkRange(worker, q, out);
    return {out[0], out[1]};
}

// Takes until the queue says no; the ranges this worker got.
std::vector<SRange> Drain(SWorkStealQueue* q, u32 worker) {
    std::vector<SRange> got;
    u32 out[2];
    while (TakeWorkRange(worker, q, out)) got.push_back({out[0], out[1]});
    return got;
}

struct SShape {
    u32 items, workers, itemsPerWorker, chunkSize, chunksPerWorker;
};

TEST(WorkStealQueue, ChunkShapes) {
    const SShape shapes[] = {
        {1000, 8, 125, 64, 2}, {10, 8, 2, 2, 1},       {1, 16, 1, 1, 1},
        {100003, 16, 6251, 64, 98}, {64, 1, 64, 64, 1}, {65, 1, 65, 64, 2},
    };
    for (const SShape& s : shapes) {
        SWorkStealQueue* q = CreateWorkStealQueue(nullptr, s.workers, s.items, false);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(q->slots) % 64, 0u);
        EXPECT_EQ(q->itemsPerWorker, s.itemsPerWorker) << s.items << "/" << s.workers;
        EXPECT_EQ(q->chunkSize, s.chunkSize) << s.items << "/" << s.workers;
        EXPECT_EQ(q->chunksPerWorker, s.chunksPerWorker) << s.items << "/" << s.workers;
        for (u32 w = 0; w < s.workers; ++w) {
            EXPECT_EQ(q->slots[w].cursor, w + 1);
            EXPECT_EQ(q->slots[w].remaining.load(), i32(s.chunksPerWorker));
        }
        DestroyWorkStealQueue(q);
    }
    EXPECT_EQ(CreateWorkStealQueue(nullptr, 0, 10, false), nullptr);
    DestroyWorkStealQueue(nullptr);
}

TEST(WorkStealQueue, OwnChunksGoOutInAscendingOrder) {
    SWorkStealQueue* q = CreateWorkStealQueue(nullptr, 8, 1000, false);
    q->stealSibling = 0;
    bool ok = false;
    EXPECT_EQ(Take(q, 7, &ok), (SRange{896, 960}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(Take(q, 7, &ok), (SRange{960, 1000}));  // the last chunk ends at the last item
    EXPECT_TRUE(ok);
    // Now a thief: worker 0's chunks from its cursor (8, slot 0), which gave at once.
    EXPECT_EQ(Take(q, 7, &ok), (SRange{0, 64}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(q->slots[7].cursor, 8u);
    // Worker 0 still has its second chunk.
    EXPECT_EQ(Take(q, 0, &ok), (SRange{64, 128}));
    EXPECT_EQ(q->slots[0].cursor, 1u);
    // Worker 7 again: slot 0 is empty now, slot 1 gives, and the cursor moves there.
    EXPECT_EQ(Take(q, 7, &ok), (SRange{128, 192}));
    EXPECT_EQ(q->slots[7].cursor, 9u);
    DestroyWorkStealQueue(q);
}

TEST(WorkStealQueue, WorkersWhoseChunksAreEmptyStealOrGetFalse) {
    SWorkStealQueue* q = CreateWorkStealQueue(nullptr, 8, 10, false);
    q->stealSibling = 0;
    bool ok = false;
    // Worker 5 owns chunk 5 (items 10-11): beyond the items, so it steals: slots 6 and 7 are empty
    // too, slot 0 gives [0, 2), and the cursor stays at the unbounded position 8.
    EXPECT_EQ(Take(q, 5, &ok), (SRange{0, 2}));
    EXPECT_TRUE(ok);
    EXPECT_EQ(q->slots[5].cursor, 8u);
    std::vector<bool> seen(10, false);
    seen[0] = seen[1] = true;
    for (u32 w = 0; w < 8; ++w)
        for (SRange r : Drain(q, w))
            for (u32 i = r.first; i < r.end; ++i) {
                EXPECT_FALSE(seen[i]) << i;
                seen[i] = true;
            }
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 10);
    DestroyWorkStealQueue(q);
}

TEST(WorkStealQueue, CrossNodeStealingOnlyWhenAllowed) {
    auto layout = TwoNodeLayout(8, 4);
    for (bool cross : {false, true}) {
        SWorkStealQueue* q = CreateWorkStealQueue(layout.get(), 8, 1000, cross);
        q->stealSibling = 0;
        EXPECT_EQ(q->nodeCount, 2);
        EXPECT_EQ(q->nodeWorkers[0], 4u);
        EXPECT_EQ(q->nodeWorkers[1], 4u);
        EXPECT_EQ(q->slots[5].node, 1);
        u32 items = 0;
        for (SRange r : Drain(q, 0)) items += r.end - r.first;
        // Node 0's workers own chunks 0-7, items [0, 512); node 1's are taken only across nodes.
        EXPECT_EQ(items, cross ? 1000u : 512u) << cross;
        DestroyWorkStealQueue(q);
    }
}

TEST(WorkStealQueue, SiblingOfTheLastWorkerOfAnOddCountIsWorkerZero) {
    // Worker 0 sits on another node, so only the sibling step can reach it from worker 2.
    auto layout = TwoNodeLayout(3, 0);
    layout->workers[0].node = 1;
    layout->workers[1].node = 0;
    layout->workers[2].node = 0;
    for (u8 sibling : {u8(0), u8(1)}) {
        SWorkStealQueue* q = CreateWorkStealQueue(layout.get(), 3, 30, false);
        q->stealSibling = sibling;
        ResetWorkStealQueue(q);
        EXPECT_EQ(q->slots[2].cursor, sibling ? 4u : 3u);
        bool ok = false;
        EXPECT_EQ(Take(q, 1, &ok), (SRange{10, 20}));  // worker 1's only chunk is gone
        EXPECT_EQ(Take(q, 2, &ok), (SRange{20, 30}));  // its own
        const SRange stolen = Take(q, 2, &ok);
        EXPECT_EQ(ok, sibling == 1);
        if (ok) {
            EXPECT_EQ(stolen, (SRange{0, 10}));
        }
        DestroyWorkStealQueue(q);
    }
}

TEST(WorkStealQueue, UnplacedWorkersStealFromAnySlotButNeverAcrossNodes) {
    auto layout = TwoNodeLayout(4, 2);  // the queue has 6 workers; 4 and 5 are not placed
    SWorkStealQueue* q = CreateWorkStealQueue(layout.get(), 6, 600, true);
    q->stealSibling = 0;
    EXPECT_EQ(q->slots[4].node, kNoNode);
    EXPECT_EQ(q->nodeWorkers[0] + q->nodeWorkers[1], 4u);
    u32 items = 0;
    for (SRange r : Drain(q, 5)) items += r.end - r.first;
    EXPECT_EQ(items, 600u);  // any slot is its own node's
    DestroyWorkStealQueue(q);
}

TEST(WorkStealQueue, NoItemsGiveNoWork) {
    SWorkStealQueue* q = CreateWorkStealQueue(nullptr, 4, 0, true);
    for (u32 w = 0; w < 4; ++w) EXPECT_TRUE(Drain(q, w).empty());
    DestroyWorkStealQueue(q);
}

// Every item exactly once per pass, on real threads, for many passes. Each worker adds 1 to the
// items it takes; after pass p every item must read p + 1.
struct SPassCase {
    u32 items, workers;
    bool crossNode;
};

void RunPasses(const SPassCase& c, u32 passes) {
    // Two nodes where there are two workers or more, split unevenly so that stealing matters.
    auto layout = TwoNodeLayout(c.workers, c.workers > 1 ? (c.workers + 1) / 2 : c.workers);
    SWorkStealQueue* q = CreateWorkStealQueue(layout.get(), c.workers, c.items, c.crossNode);
    std::unique_ptr<std::atomic<u32>[]> counts(new std::atomic<u32>[c.items]);
    for (u32 i = 0; i < c.items; ++i) counts[i].store(0);
    std::atomic<bool> failed{false};
    std::string failure;
    u32 pass = 0;
    auto check = [&]() noexcept {
        if (!failed)
            for (u32 i = 0; i < c.items; ++i)
                if (counts[i].load(std::memory_order_relaxed) != pass + 1) {
                    failure = "item " + std::to_string(i) + " handed out " +
                              std::to_string(int(counts[i].load()) - int(pass)) + " times in pass " +
                              std::to_string(pass);
                    failed = true;
                    break;
                }
        ++pass;
        q->stealSibling = u8(pass % 2);  // both steal orders
        ResetWorkStealQueue(q);
    };
    std::barrier sync(c.workers, check);
    std::vector<std::thread> threads;
    for (u32 w = 0; w < c.workers; ++w)
        threads.emplace_back([&, w] {
            u32 out[2];
            for (u32 p = 0; p < passes && !failed; ++p) {
                // Worker 0 starts late now and then, so that the others steal its chunks.
                if (w == 0 && p % 3 == 0) std::this_thread::yield();
                while (TakeWorkRange(w, q, out))
                    for (u32 i = out[0]; i < out[1]; ++i) counts[i].fetch_add(1, std::memory_order_relaxed);
                sync.arrive_and_wait();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(failed) << failure << " (items " << c.items << ", workers " << c.workers << ", crossNode "
                         << c.crossNode << ")";
    DestroyWorkStealQueue(q);
}

TEST(WorkStealQueue, EveryItemExactlyOncePerPassOnRealThreads) {
    for (u32 items : {1u, 10u, 1000u, 100003u})
        for (u32 workers : {1u, 3u, 8u, 16u})
            for (bool cross : {false, true}) RunPasses({items, workers, cross}, items > 10000 ? 40 : 300);
}

// --- Fork-join ----------------------------------------------------------------------------

struct SWorkArgument {
    std::atomic<u32>* calls;
    std::atomic<u32>* arrived;
    u32 workers;
    u32 index;
    bool metTheOthers;
    bool returned;
};

void MeetAndMark(void* p) {
    auto* a = static_cast<SWorkArgument*>(p);
    a->calls->fetch_add(1);
    // Every worker waits for all the others: this only finishes when they run side by side.
    a->arrived->fetch_add(1);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (a->arrived->load() < a->workers && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    a->metTheOthers = a->arrived->load() >= a->workers;
    std::this_thread::sleep_for(std::chrono::milliseconds(a->index));
    a->returned = true;
}

TEST(RunManagedWork, RunsEveryWorkerInParallelAndJoinsThem) {
    SThreadLayout layout{};
    BuildThreadLayout(0, 1000, &layout);
    for (u32 workers : {1u, 4u, 20u}) {
        std::atomic<u32> calls{0}, arrived{0};
        std::vector<SWorkArgument> args(workers);
        for (u32 i = 0; i < workers; ++i) args[i] = {&calls, &arrived, workers, i, false, false};
        RunManagedWork(&layout, workers, workers == 4 ? platform::PriorityHighest : 0, MeetAndMark, args.data(),
                       sizeof(SWorkArgument));
        EXPECT_EQ(calls.load(), workers);
        for (u32 i = 0; i < workers; ++i) {
            EXPECT_TRUE(args[i].metTheOthers) << i;
            EXPECT_TRUE(args[i].returned) << i;  // all returned before RunManagedWork did
        }
    }
    FreeThreadLayout(&layout);
    std::atomic<u32> calls{0}, arrived{0};
    SWorkArgument none{&calls, &arrived, 0, 0, false, false};
    RunManagedWork(nullptr, 0, 0, MeetAndMark, &none, sizeof none);
    EXPECT_EQ(calls.load(), 0u);
}

}  // namespace

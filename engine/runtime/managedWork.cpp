/*
 * Runs one function on a set of threads and joins them, and hands out index ranges to workers
 * without a lock. A queue cuts [0, items) into equal chunks, and each slot owns a consecutive
 * block of them; decrementing a slot's atomic counter is what claims a chunk. A worker drains its
 * own slot first and then walks the others from its own cursor. The counters do not tell whether
 * taken work is finished, so a pass must be joined before the queue is reset or destroyed.
 */
#include "runtime/managedWork.h"

#include "runtime/BasicThread.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"

#include "varnel/VarnelLog.h"

#include <memory>
#include <new>
#include <vector>

namespace {

// One fork-join worker: runs its function once on its own argument.
class ManagedWorkThread final : public BasicThread {
public:
    ManagedWorkThread(ManagedWorkFn fn, void* arg)
        : BasicThread(nullptr, false, ThreadCategoryOther, nullptr), work(fn), argument(arg) {
        SetName("ManagedWork");
    }
    // Waits here and not later in the base class, because Run reads work and argument, which are
    // gone once this object's own part is destroyed.
    ~ManagedWorkThread() override { Wait(kThreadWaitInfinite); }
    i32 Run() override {
        work(argument);
        return 0;
    }

private:
    ManagedWorkFn work;
    void* argument;
};

// Takes the next chunk of slot v, if it has one that holds items.
inline bool TakeChunk(SWorkStealQueue* q, u32 v, u32 out[2]) {
    SWorkerSlot& slot = q->slots[v];
    // Looking before decrementing keeps idle workers from writing the cache line of a slot that is
    // already empty.
    if (slot.remaining.load(std::memory_order_relaxed) <= 0) return false;
    // A decrement below zero fails without restoring the counter: the next reset does.
    const i32 r = slot.remaining.fetch_sub(1, std::memory_order_relaxed) - 1;
    if (r < 0) return false;
    // The counter runs down while chunks go out in ascending order. With 200 items and 2 workers a
    // chunk is 64 items and each slot owns 2: slot 1 first gets r = 1, so chunk 1 * 2 + 0 = 2,
    // items [128, 192), then r = 0, chunk 3, cut to [192, 200).
    const u64 chunk = u64(v) * q->chunksPerWorker + (q->chunksPerWorker - 1 - u32(r));
    const u64 first = chunk * q->chunkSize;
    // Rounding up can give a slot chunks past the end: 5 items for 4 workers make chunks of 2, and
    // slot 3 would start at item 6.
    if (first >= q->items) return false;
    const u64 end = first + q->chunkSize;
    out[0] = u32(first);
    out[1] = u32(end < q->items ? end : q->items);
    return true;
}

}  // namespace

void RunManagedWork(const SThreadLayout* layout, u32 workers, i32 priority, ManagedWorkFn work, void* firstArgument,
                    u64 argumentStride) {
    if (!work || workers == 0) return;
    std::vector<std::unique_ptr<ManagedWorkThread>> threads;
    threads.reserve(workers);
    u8* argument = static_cast<u8*>(firstArgument);
    for (u32 i = 0; i < workers; ++i) {
        auto t = std::make_unique<ManagedWorkThread>(work, argument + u64(i) * argumentStride);
        if (layout && i < layout->workerCount) t->SetPlacement(layout->workers[i]);
        if (priority != 0) t->SetPriority(priority);
        if (!t->Create()) {
            // The workers may wait for each other, so the work cannot go on with one missing.
            LogMessage(LogFatal, 0, "managedWork: unable to start worker thread %u of %u", i, workers);
            break;
        }
        t->Resume();
        threads.push_back(std::move(t));
    }
    for (auto& t : threads) t->Wait(kThreadWaitInfinite);
}

SWorkStealQueue* CreateWorkStealQueue(const SThreadLayout* layout, u32 workers, u32 items, bool crossNode) {
    if (workers == 0) return nullptr;
    auto* q = new (std::nothrow) SWorkStealQueue();
    if (!q) BookkeepingAllocationFailed();
    q->slots = new (std::nothrow) SWorkerSlot[workers]();
    if (!q->slots) BookkeepingAllocationFailed();

    q->workers = workers;
    q->items = items;
    q->itemsPerWorker = u32((u64(items) + workers - 1) / workers);
    q->chunkSize = q->itemsPerWorker < kMaxChunkSize ? q->itemsPerWorker : kMaxChunkSize;
    if (q->chunkSize == 0) q->chunkSize = 1;  // no items: every chunk is empty
    q->chunksPerWorker = (q->itemsPerWorker + q->chunkSize - 1) / q->chunkSize;

    q->layout = layout;
    const u32 nodeCount = layout ? (layout->nodeCount ? layout->nodeCount : 1) : 1;
    q->nodeCount = u8(nodeCount < kMaxLayoutNodes ? nodeCount : kMaxLayoutNodes);
    for (u32 w = 0; w < workers; ++w) {
        SWorkerSlot& slot = q->slots[w];
        slot.cursor = w + 1;
        slot.remaining.store(i32(q->chunksPerWorker), std::memory_order_relaxed);
        if (!layout)
            slot.node = 0;
        else
            slot.node = w < layout->workerCount ? u8(layout->workers[w].node) : kNoNode;
        if (slot.node < q->nodeCount) ++q->nodeWorkers[slot.node];
    }
    q->crossNode = crossNode ? 1 : 0;
    q->stealSibling = processInfo.cpuSummary.coreCount < processInfo.cpuSummary.logicalCount ? 1 : 0;
    q->nextTicket.store(0);
    return q;
}

u32 JoinWorkStealQueue(SWorkStealQueue* queue) { return queue->nextTicket.fetch_add(1); }

bool TakeWorkRange(u32 w, SWorkStealQueue* q, u32 out[2]) {
    if (TakeChunk(q, w, out)) return true;
    const u32 workers = q->workers;
    // Workers 2k and 2k + 1 are taken as siblings. The modulo keeps an odd count in range: of 5
    // workers, number 4 has partner 5, which becomes slot 0.
    if (q->stealSibling && TakeChunk(q, (w ^ 1u) % workers, out)) return true;

    const u8 myNode = q->slots[w].node;
    const u32 start = q->slots[w].cursor;
    u32 pos = start;
    if (start < w + workers) {
        for (u32 i = 0; i + 1 < workers; ++i, ++pos) {
            const u32 v = pos % workers;
            // A worker without a node skips nobody, so this first walk already covers other nodes
            // for it.
            if (myNode != kNoNode && q->slots[v].node != myNode) continue;
            if (TakeChunk(q, v, out)) {
                if (pos != start) q->slots[w].cursor = pos;
                return true;
            }
        }
    }
    // Carries on from where the first walk stopped, now without the node test; unplaced workers
    // have no need of it.
    if (q->crossNode && q->nodeCount > 1 && myNode != kNoNode) {
        for (u32 i = 0; i + 1 < workers; ++i, ++pos) {
            if (TakeChunk(q, pos % workers, out)) {
                if (pos != start) q->slots[w].cursor = pos;
                return true;
            }
        }
    }
    return false;
}

// Leaves nextTicket alone, so a thread joins once and keeps its index over all passes.
void ResetWorkStealQueue(SWorkStealQueue* q) {
    const u32 next = q->stealSibling ? 2 : 1;
    for (u32 w = 0; w < q->workers; ++w) {
        q->slots[w].remaining.store(i32(q->chunksPerWorker), std::memory_order_relaxed);
        q->slots[w].cursor = w + next;
    }
}

void DestroyWorkStealQueue(SWorkStealQueue* queue) {
    if (!queue) return;
    delete[] queue->slots;
    delete queue;
}

#pragma once
// Spreading a range of work items over the engine's workers, placed node by node:
// RunManagedWork runs one function on many short-lived threads and joins them (fork-join);
// SWorkStealQueue divides [0, items) into chunks of at most 64 items owned per worker, which
// idle workers steal from their hardware sibling, then from their own NUMA node, then
// (optionally) from any node. The queue takes no lock.
#include "runtime/Topology.h"

#include "varnel/VarnelTypes.h"

#include <atomic>
#include <cstddef>

inline constexpr u32 kMaxChunkSize = 64;
inline constexpr u8 kNoNode = 0xFF;

/// A worker's share of the queue: three cache lines, so that workers never write the same line.
struct alignas(64) SWorkerSlot {
    u8 node;                     ///< the worker's NUMA node, kNoNode when the layout does not place it
    u8 reserved0[63];            ///< padding to the next cache line
    std::atomic<i32> remaining;  ///< chunks of this worker not yet taken
    u8 reserved1[60];            ///< padding to the next cache line
    u32 cursor;                  ///< where this worker resumes stealing (unbounded; used modulo workers)
    u8 reserved2[60];            ///< padding to the end
};
static_assert(offsetof(SWorkerSlot, remaining) == 64);
static_assert(offsetof(SWorkerSlot, cursor) == 128);
static_assert(sizeof(SWorkerSlot) == 192);

struct alignas(16) SWorkStealQueue {
    SWorkerSlot* slots;             ///< one per worker
    u32 nodeWorkers[kMaxLayoutNodes];  ///< workers placed on each NUMA node
    u32 chunkSize;                  ///< items per chunk: min(64, itemsPerWorker)
    u32 chunksPerWorker;            ///< ceil(itemsPerWorker / chunkSize)
    u32 itemsPerWorker;             ///< ceil(items / workers)
    u32 workers;                    ///< worker count
    u32 items;                      ///< total items
    std::atomic<u32> nextTicket;    ///< worker tickets handed out
    const SThreadLayout* layout;    ///< the layout the queue was built for (may be null)
    u8 nodeCount;                   ///< NUMA nodes of the layout
    u8 crossNode;                   ///< stealing may cross NUMA nodes
    u8 stealSibling;                ///< fewer cores than logical processors: try the sibling first
};

/// A work function of RunManagedWork.
using ManagedWorkFn = void (*)(void* argument);

/// Runs work(firstArgument + i * argumentStride) for i in [0, workers), each on a thread of its own
/// placed as worker i of `layout` (when the layout has that worker) at `priority`
/// (platform::ThreadPriority), and returns when every call has returned.
void RunManagedWork(const SThreadLayout* layout, u32 workers, i32 priority, ManagedWorkFn work, void* firstArgument,
                    u64 argumentStride);

/// A queue over [0, items) for `workers` workers placed by `layout` (null: all on one node).
/// Null for 0 workers. A failed allocation ends the process ("malloc() error!").
SWorkStealQueue* CreateWorkStealQueue(const SThreadLayout* layout, u32 workers, u32 items, bool crossNode);

/// The next worker ticket (0, 1, 2, ...), for a thread that does not know its worker index.
u32 JoinWorkStealQueue(SWorkStealQueue* queue);

/// On true, out = [first, end) of a non-empty range nobody else received; false when no chunk is
/// left that `worker` may take.
bool TakeWorkRange(u32 worker, SWorkStealQueue* queue, u32 out[2]);

/// Makes every chunk available again for the next pass (all workers must be out of the queue).
void ResetWorkStealQueue(SWorkStealQueue* queue);

/// Frees the queue; null does nothing.
void DestroyWorkStealQueue(SWorkStealQueue* queue);

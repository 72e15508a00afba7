#pragma once
// A set of BasicThreads started, paused and stopped together, placed by the simulation's thread
// layout, with an optional work-stealing queue that its threads share. Pause and stop are
// cooperative, as for every BasicThread: nothing is suspended or killed from outside.
#include "runtime/BasicThread.h"
#include "runtime/Topology.h"

#include "varnel/VarnelTypes.h"

#include <mutex>
#include <vector>

struct SWorkStealQueue;

/// How a pool makes its threads. A derived pool whose threads need more than this (a record of
/// their own, a slot of the pool's memory) has a factory of its own and makes them itself.
struct SThreadFactory {
    /// A new thread (null when it cannot be made).
    BasicThread* (*create)(void* context, ThreadRegistry* registry, bool createNow, SWorkStealQueue* queue,
                           u32 workItems);
    void* context;  ///< handed to `create`
};

/// How long SuspendAll waits for the threads to reach their pause point.
inline constexpr u32 kPoolPauseWaitMs = 5000;

class BasicThreadPool {
public:
    /// Copies the layout (null: an empty layout); no threads, no queue until CreateThreads.
    BasicThreadPool(ThreadRegistry* registry, const SThreadLayout* layout, u32 workItems);
    BasicThreadPool(const BasicThreadPool&) = delete;
    BasicThreadPool& operator=(const BasicThreadPool&) = delete;
    /// Stops the threads (StopAll with the destructor's wait).
    virtual ~BasicThreadPool();

    /// Makes `count` threads with the factory, in worker order, placed by the layout (worker j
    /// modulo the layout's worker count), sharing a new work queue when `workItems` is not 0.
    virtual void CreateThreads(const SThreadFactory& factory, u32 count);
    /// Lifts the pause of every thread.
    virtual void ResumeAll();
    /// Asks every running thread to pause at its next safe point and waits (up to
    /// kPoolPauseWaitMs) until each has; false when one did not.
    virtual bool SuspendAll();

    /// Creates and places every thread the first time, then opens the start gate of every
    /// thread that is not running yet.
    virtual void StartAll();
    /// Asks every thread to stop and joins them against one deadline `timeoutMs` away. Threads
    /// that returned are destroyed; one that did not is reported and kept (a thread is never
    /// killed), so its memory stays valid. Returns how many did not stop.
    virtual u32 StopAll(u32 timeoutMs);

    /// Threads of the pool, in worker order.
    u32 ThreadCount() const;

    SThreadLayout layout;               ///< the simulation's thread layout at construction (copied whole)
    mutable std::mutex lock;            ///< guards the thread list and the start
    ThreadRegistry* registry;           ///< given to every thread
    u8 threadsInPoolMemory;             ///< threads live in memory the pool owns: destroy, do not free
    u8 started;                         ///< threads created and placed
    std::vector<BasicThread*> threads;  ///< in worker order
    u32 workItems;                      ///< items of the work queue; 0 = no queue
    SWorkStealQueue* workQueue;         ///< made with the threads when workItems is not 0

protected:
    /// Destroys a thread that has returned (in pool memory: its destructor only).
    void DestroyThread(BasicThread* thread);
    /// The placement of worker `j`: layout entry j modulo the layout's worker count.
    bool PlacementOf(u32 j, SWorkerPlacement* out) const;
};

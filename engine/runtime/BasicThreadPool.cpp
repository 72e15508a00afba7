/*
 * Takes a group of threads through one life cycle: CreateThreads builds them around a shared
 * queue, StartAll opens their gates, SuspendAll and ResumeAll pause and continue them, and StopAll
 * joins and destroys them. Each of these holds the pool's lock for its whole run, waits included,
 * so a second caller blocks until the first is done.
 */
#include "runtime/BasicThreadPool.h"

#include "runtime/managedWork.h"

#include "varnel/VarnelLog.h"

#include <chrono>
#include <cstring>

BasicThreadPool::BasicThreadPool(ThreadRegistry* threadRegistry, const SThreadLayout* source, u32 items)
    : registry(threadRegistry), threadsInPoolMemory(0), started(0), workItems(items), workQueue(nullptr) {
    if (source)
        memcpy(&layout, source, sizeof layout);
    else
        memset(&layout, 0, sizeof layout);
}

// Inside a destructor the virtual call reaches this class's StopAll, so a derived pool's override
// does not run from here.
BasicThreadPool::~BasicThreadPool() { StopAll(kThreadDestructorWaitMs); }

bool BasicThreadPool::PlacementOf(u32 j, SWorkerPlacement* out) const {
    // An empty layout would make the modulo below divide by zero. With 3 workers, thread 4 gets
    // entry 1.
    if (layout.workerCount == 0) return false;
    *out = layout.workers[j % layout.workerCount];
    return true;
}

void BasicThreadPool::CreateThreads(const SThreadFactory& factory, u32 count) {
    std::lock_guard<std::mutex> guard(lock);
    if (!factory.create) return;
    if (workItems != 0 && !workQueue) workQueue = CreateWorkStealQueue(&layout, count, workItems, false);
    for (u32 j = 0; j < count; ++j) {
        BasicThread* t = factory.create(factory.context, registry, true, workQueue, workItems);
        if (!t) {
            LogMessage(LogError, 0, "BasicThreadPool: unable to create thread %u of %u", j, count);
            continue;
        }
        SWorkerPlacement p;
        // The index is the list length, not j, so a failed creation leaves no gap: in an empty
        // pool, if j = 1 fails, the thread made at j = 2 becomes worker 1.
        if (PlacementOf(u32(threads.size()), &p)) t->SetPlacement(p);
        threads.push_back(t);
    }
}

void BasicThreadPool::StartAll() {
    std::lock_guard<std::mutex> guard(lock);
    if (!started) {
        for (u32 j = 0; j < threads.size(); ++j) {
            threads[j]->Create();
            SWorkerPlacement p;
            if (PlacementOf(j, &p)) threads[j]->SetPlacement(p);
        }
        started = 1;
    }
    for (BasicThread* t : threads)
        if (!t->running) t->Resume();
}

void BasicThreadPool::ResumeAll() {
    std::lock_guard<std::mutex> guard(lock);
    for (BasicThread* t : threads) t->Resume();
}

bool BasicThreadPool::SuspendAll() {
    std::lock_guard<std::mutex> guard(lock);
    for (BasicThread* t : threads)
        if (t->running) t->RequestPause();
    // One deadline serves all threads: if the first takes 3000 ms to pause, 2000 ms remain for the
    // others together.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPoolPauseWaitMs);
    bool all = true;
    for (BasicThread* t : threads) {
        if (!t->running) continue;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        // Past the deadline the remainder is negative and would turn into a huge u32, hence the
        // clamp to 0.
        if (!t->WaitPaused(u32(left > 0 ? left : 0))) all = false;
    }
    return all;
}

u32 BasicThreadPool::ThreadCount() const {
    std::lock_guard<std::mutex> guard(lock);
    return u32(threads.size());
}

void BasicThreadPool::DestroyThread(BasicThread* thread) {
    if (threadsInPoolMemory)
        thread->~BasicThread();
    else
        delete thread;
}

u32 BasicThreadPool::StopAll(u32 timeoutMs) {
    std::lock_guard<std::mutex> guard(lock);
    const u32 notStopped = StopThreads(threads.data(), u32(threads.size()), timeoutMs);
    std::vector<BasicThread*> kept;
    for (BasicThread* t : threads) {
        if (t->created && !t->finished)
            kept.push_back(t);
        else
            DestroyThread(t);
    }
    threads.swap(kept);
    // A kept thread may still use the queue, so the queue goes only once the list is empty.
    if (threads.empty()) {
        DestroyWorkStealQueue(workQueue);
        workQueue = nullptr;
        started = 0;
    }
    return notStopped;
}

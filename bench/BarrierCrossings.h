#pragma once
// The time of a barrier's crossing alone: the barrier bench and the main job's bench both take it.
#include "varnel/ThreadBarrier.h"
#include "platform/Clock.h"
#include "platform/Thread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

inline void EmptySerialEnd(u32, u32, void*, u64) {}

/// Microseconds per crossing of `threads` threads crossing a barrier of `mode` `crossings` times
/// with an empty serial end, thread t on processor `cpuOf(t)`. A few crossings come first, so that
/// the waiters learn their spins.
template <class CpuOf>
f64 TimeBarrierCrossings(u32 threads, u32 crossings, u8 mode, const CpuOf& cpuOf) {
    // The tokens outlive the barrier, whose destruction still reads them.
    std::vector<SBarrierToken> tokens(threads);
    CThreadBarrier barrier(mode);
    barrier.SetParticipantCount(threads);
    barrier.Arm();
    barrier.callback = &EmptySerialEnd;
    std::atomic<u32> ready{0};
    std::atomic<bool> go{false};
    std::vector<u64> started(threads), ended(threads);
    std::vector<std::thread> workers;
    for (u32 t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const u32 cpu = cpuOf(t);
            platform::PlaceThread(pthread_self(), 0, cpu < 64 ? (1ull << cpu) : ~0ull, int(cpu));
            u32 index = 0;
            barrier.Register(&index, &tokens[t]);
            ready.fetch_add(1);
            while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
            for (u32 i = 0; i < 100; ++i) barrier.Arrive(index, i & 1, 0);
            started[t] = platform::MonotonicNanos();
            for (u32 i = 0; i < crossings; ++i) barrier.Arrive(index, i & 1, 0);
            ended[t] = platform::MonotonicNanos();
        });
    }
    while (ready.load() < threads) std::this_thread::yield();
    go.store(true, std::memory_order_release);
    for (std::thread& w : workers) w.join();
    const u64 first = *std::min_element(started.begin(), started.end());
    const u64 last = *std::max_element(ended.begin(), ended.end());
    return f64(last - first) * 1e-3 / crossings;
}

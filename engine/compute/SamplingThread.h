#pragma once
// The thread of a sampler (the speed counter, the hardware counters, the benchmark view): it runs
// at time-critical priority, makes one pass every interval and ends, after the pass in hand, when
// it is stopped. Its owner stops it first thing in its own destructor, since the passes use the
// owner's members.
#include "varnel/VarnelTypes.h"

#include "platform/Thread.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class CSamplingThread {
public:
    CSamplingThread() = default;
    CSamplingThread(const CSamplingThread&) = delete;
    CSamplingThread& operator=(const CSamplingThread&) = delete;
    ~CSamplingThread() { Stop(); }

    /// Starts the thread, called `name`: `first` once (when given), then `pass` every `intervalMs`.
    void Start(const char* name, u32 intervalMs, std::function<void()> pass, std::function<void()> first = {}) {
        thread = std::thread([this, intervalMs, pass = std::move(pass), first = std::move(first)] {
            platform::SetThreadPriority(platform::CurrentThreadId(), platform::PriorityTimeCritical);
            if (first) first();
            std::unique_lock<std::mutex> guard(stopLock);
            while (!stopRequested) {
                if (stopChanged.wait_for(guard, std::chrono::milliseconds(intervalMs), [this] { return stopRequested; }))
                    break;
                guard.unlock();
                pass();
                guard.lock();
            }
        });
        platform::SetThreadName(thread.native_handle(), name);
    }

    /// Ends the thread after its pass in hand and waits for it; nothing when none runs.
    void Stop() {
        {
            std::lock_guard<std::mutex> guard(stopLock);
            stopRequested = true;
        }
        stopChanged.notify_all();
        if (thread.joinable()) thread.join();
    }

    std::thread::native_handle_type Handle() { return thread.native_handle(); }

private:
    std::mutex stopLock;
    std::condition_variable stopChanged;
    bool stopRequested = false;
    std::thread thread;
};

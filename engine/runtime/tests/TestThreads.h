#pragma once
// Threads for the thread and pool tests: one that counts rounds at its safe points, one that
// ignores stop requests until the test lets it return.
#include "Eventually.h"
#include "runtime/BasicThread.h"

#include <atomic>
#include <thread>

constexpr u32 kGenerous = 20000;  // ms: only to keep a broken build from hanging

/// Returns 7 when it sees the stop request before doing anything, else counts rounds until
/// stopped and returns 1.
class PollingThread final : public BasicThread {
public:
    PollingThread(ThreadRegistry* r, bool createNow, u8 category = ThreadCategoryCompute,
                  SWorkStealQueue* queue = nullptr)
        : BasicThread(r, createNow, category, queue) {}
    ~PollingThread() override { Stop(kGenerous); }
    i32 Run() override {
        if (stopRequested) return 7;
        while (CheckPoint()) {
            rounds.fetch_add(1);
            std::this_thread::yield();
        }
        return 1;
    }
    std::atomic<u64> rounds{0};
};

/// Ignores stop requests: returns 3 only when the test lets it.
class StubbornThread final : public BasicThread {
public:
    StubbornThread(ThreadRegistry* r, bool createNow = true, u8 category = ThreadCategoryCompute)
        : BasicThread(r, createNow, category, nullptr) {}
    ~StubbornThread() override {
        release = true;
        Wait(kThreadWaitInfinite);
    }
    i32 Run() override {
        started = true;
        while (!release) std::this_thread::yield();
        return 3;
    }
    std::atomic<bool> started{false};
    std::atomic<bool> release{false};
};

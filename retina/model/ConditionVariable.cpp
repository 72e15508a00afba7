#include "ConditionVariable.h"

#include "platform/Event.h"

#include <atomic>
#include <chrono>
#include <memory>

namespace {

std::atomic<bool> g_useReplacement{false};

// The calling thread's wait event, made on its first wait. The events live to the end of the
// process: a waker may still be inside Set on the event of a thread that has just ended.
platform::Event* ThreadWaitEvent() {
    static std::mutex poolLock;
    static std::vector<std::unique_ptr<platform::Event>> pool;
    thread_local platform::Event* event = nullptr;
    if (!event) {
        std::lock_guard<std::mutex> guard(poolLock);
        pool.push_back(platform::Event::Create(nullptr, false, false));
        event = pool.back().get();
    }
    return event;
}

}  // namespace

void bindConditionApi(bool useReplacement) {
    if (useReplacement) g_useReplacement.store(true);
}

bool conditionReplacementInUse() { return g_useReplacement.load(); }

void initCondition(RetinaConditionVariable& condition) {
    std::lock_guard<std::mutex> guard(condition.listLock);
    condition.waiterCount = 0;
    condition.capacity = 4;
    condition.waiters.assign(4, nullptr);
}

bool waitCondition(RetinaConditionVariable& condition, std::unique_lock<std::mutex>& lock, uint32_t timeoutMs) {
    if (!g_useReplacement.load()) {
        return condition.native.wait_for(lock, std::chrono::milliseconds(timeoutMs)) == std::cv_status::no_timeout;
    }
    platform::Event* event = ThreadWaitEvent();
    {
        std::lock_guard<std::mutex> guard(condition.listLock);
        event->Wait(0);  // a signal left from an earlier wait
        if (condition.waiterCount + 1 > condition.capacity) {
            uint64_t grown = 1;
            while (grown < condition.waiterCount + 2) grown *= 2;
            condition.waiters.resize(grown, nullptr);
            condition.capacity = grown;
        }
        condition.waiters[condition.waiterCount++] = event;
    }
    lock.unlock();
    const bool signalled = event->Wait(timeoutMs) == platform::WaitResult::Signalled;
    if (!signalled) {
        // Gone from the list before the caller goes on, so that no wake is spent on it.
        std::lock_guard<std::mutex> guard(condition.listLock);
        for (uint64_t i = 0; i < condition.waiterCount; ++i) {
            if (condition.waiters[i] != event) continue;
            for (uint64_t j = i + 1; j < condition.waiterCount; ++j) condition.waiters[j - 1] = condition.waiters[j];
            --condition.waiterCount;
            break;
        }
    }
    lock.lock();
    return signalled;
}

void wakeOneCondition(RetinaConditionVariable& condition) {
    if (!g_useReplacement.load()) {
        condition.native.notify_one();
        return;
    }
    std::lock_guard<std::mutex> guard(condition.listLock);
    if (condition.waiterCount == 0) return;
    condition.waiters[0]->Set();
    for (uint64_t j = 1; j < condition.waiterCount; ++j) condition.waiters[j - 1] = condition.waiters[j];
    --condition.waiterCount;
}

void wakeAllConditions(RetinaConditionVariable& condition) {
    condition.native.notify_all();
    std::lock_guard<std::mutex> guard(condition.listLock);
    for (uint64_t i = 0; i < condition.waiterCount; ++i) condition.waiters[i]->Set();
    condition.waiterCount = 0;
}

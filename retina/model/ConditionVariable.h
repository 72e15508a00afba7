#pragma once
// The condition variables of the frame hand-over: the standard library's, or a first-in first-out
// replacement made of one event per waiting thread (kept for systems without them, and tested).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace platform {
class Event;
}

struct RetinaConditionVariable {
    std::condition_variable native;      ///< used when the system's calls are bound
    std::mutex listLock;                 ///< replacement: guards the waiter list
    uint64_t waiterCount = 0;            ///< replacement: threads waiting
    uint64_t capacity = 0;               ///< replacement: entries of `waiters`
    std::vector<platform::Event*> waiters;  ///< replacement: their events, in arrival order
};

/// Binds the condition calls once per process; `useReplacement` (tests) picks the replacement
/// for conditions initialised afterwards.
void bindConditionApi(bool useReplacement = false);
/// Whether the replacement is in use.
bool conditionReplacementInUse();
void initCondition(RetinaConditionVariable& condition);
/// Waits until signalled or until `timeoutMs` passed; `lock` (held by the caller) is released
/// meanwhile and held again on return. False on time-out. Callers re-check their predicate.
bool waitCondition(RetinaConditionVariable& condition, std::unique_lock<std::mutex>& lock, uint32_t timeoutMs);
/// Wakes at most one waiter (the longest waiting one with the replacement).
void wakeOneCondition(RetinaConditionVariable& condition);
/// Wakes every waiter (to end the threads).
void wakeAllConditions(RetinaConditionVariable& condition);

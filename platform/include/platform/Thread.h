#pragma once
// Placement, names and priorities of threads. Everything here is best effort: a thread that
// cannot be placed or raised still runs.
#include <pthread.h>
#include <sched.h>

#include <cstdint>

namespace platform {

/// Longest name the system keeps for a thread (longer names are cut; keep the full name yourself).
inline constexpr int kMaxSystemThreadName = 15;

/// Gives `thread` its system name (the first 15 characters of `name`). False when refused.
bool SetThreadName(pthread_t thread, const char* name);

/// Restricts `thread` to the processors of `mask` within processor group `group` (processor =
/// group * 64 + bit). With `idealCpu` >= 0 inside that set, the thread is first moved to that
/// processor, so it starts there and stays unless the scheduler has reason to move it. False when
/// the set holds no usable processor (the thread keeps its old set).
bool PlaceThread(pthread_t thread, uint16_t group, uint64_t mask, int idealCpu);

/// A thread's processor set, kept to be given back later.
struct SavedAffinity {
    cpu_set_t set;  ///< the processors
    bool valid;     ///< the set could be read
};
/// The processor set of `thread` now.
SavedAffinity SaveThreadAffinity(pthread_t thread);
/// Gives `thread` a set saved before (nothing when it could not be read).
void RestoreThreadAffinity(pthread_t thread, const SavedAffinity& saved);

/// The kernel's id of the calling thread.
int CurrentThreadId();

/// Priority levels of the design (the values of its thread priorities).
enum ThreadPriority : int {
    PriorityIdle = -15,
    PriorityLowest = -2,
    PriorityBelowNormal = -1,
    PriorityNormal = 0,
    PriorityAboveNormal = 1,
    PriorityHighest = 2,
    PriorityTimeCritical = 15,
};

/// What the scheduler says of the calling thread: the time it ran and the time it spent ready to
/// run but waiting for a processor, in ns since it started. False where the kernel keeps no such
/// figures (both then 0). The first call of a thread opens its figures, which stay open for its
/// life: a later call reads them without opening anything.
bool OwnSchedulerTimes(uint64_t* ranNanos, uint64_t* waitedNanos);

/// The same figures of thread `tid` of this process (read afresh at every call).
bool SchedulerTimesOf(int tid, uint64_t* ranNanos, uint64_t* waitedNanos);

/// Tasks of the whole system that run or are ready to run now (the calling thread among them).
/// False where the system does not say. Cheap after a thread's first call, as above.
bool RunnableTaskCount(uint32_t* count);

/// Sets the priority of the thread with kernel id `tid`: idle runs under SCHED_IDLE, the others
/// map to nice values (raising needs CAP_SYS_NICE). False when the system refused.
bool SetThreadPriority(int tid, int priority);

}  // namespace platform

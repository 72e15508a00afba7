#pragma once
// The small steps of a spinning wait.
#include <cstdint>

namespace platform {

/// One processor pause instruction: tells the core that this is a spin loop.
inline void CpuPause() { __builtin_ia32_pause(); }

/// Gives the rest of the time slice to another ready thread (or returns at once when none is ready).
void YieldThread();

/// How often the calling thread has been switched off its processor while it was ready to go on
/// (preempted, or a yield that let another ready thread run). It rises only when another thread of
/// this system ran in its place, never when the machine underneath (a virtual machine's host) held
/// the processor back. 0 where the system does not count it.
uint64_t ThreadPreemptions();

}  // namespace platform

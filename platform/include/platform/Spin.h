#pragma once
// The small steps of a spinning wait.

namespace platform {

/// One processor pause instruction: tells the core that this is a spin loop.
inline void CpuPause() { __builtin_ia32_pause(); }

/// Gives the rest of the time slice to another ready thread (or returns at once when none is ready).
void YieldThread();

}  // namespace platform

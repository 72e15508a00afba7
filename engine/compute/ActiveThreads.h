#pragma once
// How many of the CPU node's compute threads step, on a machine that other programs share.
//
// The threads meet twice a step, so one thread that waits for a processor holds up all of them:
// with more threads than free processors the whole simulation runs at the pace of its unluckiest
// thread. The pool therefore follows the processors that are actually free: every window of about
// 50 ms it looks at how long its stepping threads waited, ready to run, for a processor (the
// scheduler's own figure for each thread); when one of them waited for a good share of the window
// it lets as many threads rest as the waiting adds up to in processors, and once the windows stay
// calm it brings one back, waiting longer before the next try each time a try found the processors
// taken again. The resting threads' neurons and synapses go to the others through the work queue
// and the delivery chunks, so the results are the same whichever threads step.
#include "varnel/VarnelTypes.h"

/// Length of a window.
inline constexpr u64 kActiveWindowNanos = 50000000;
/// Steps between two readings of a compute thread's scheduler figures (its own, each cheap).
inline constexpr u64 kSchedulerFiguresEvery = 8;
/// A stepping thread that waited for a processor for more than this share of a window shows the
/// processors to be taken (a thread alone on a free processor waits only for its wake-ups).
inline constexpr f64 kCrowdedShare = 0.15;
/// Calm windows before a resting thread comes back, at first and at most.
inline constexpr u32 kCalmWindowsFirst = 2;
inline constexpr u32 kCalmWindowsMost = 64;

/// The decision's state; zero-filled, then Start.
struct SActiveThreadControl {
    u32 threads;       ///< the pool's threads: the most that step
    u32 active;        ///< threads that step now
    u32 calmWindows;   ///< windows in a row in which no stepping thread waited long for a processor
    u32 calmNeeded;    ///< calm windows before one more thread steps
    u8 follow;         ///< follow the free processors; 0: every thread steps
    u8 justRaised;     ///< the last decision brought a thread back
    // Figures, for benchmarks and tests.
    u64 windows;       ///< windows decided
    u64 activeSum;     ///< stepping threads summed over the windows
    u64 crowded;       ///< windows that found processors taken
    u32 fewest;        ///< fewest threads that stepped
};

/// Every one of `threads` threads steps; with `follow` the count follows the free processors.
void StartActiveThreadControl(SActiveThreadControl* c, u32 threads, bool follow);

/// The number of threads that step after a window of `elapsed` ns, in which the stepping threads
/// together waited `waitedSum` ns for a processor and the one that waited longest `waitedMost` ns.
u32 DecideActiveThreads(SActiveThreadControl* c, u64 elapsed, u64 waitedSum, u64 waitedMost);

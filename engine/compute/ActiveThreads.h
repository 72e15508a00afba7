#pragma once
// How many of the CPU node's compute threads step, on a machine that other programs share.
//
// The threads meet twice a step, so one thread that waits for a processor holds up all of them:
// with more threads than free processors the whole simulation runs at the pace of its unluckiest
// thread, and fewer threads, each on a processor of its own, go faster. So the pool follows the
// processors that are actually free: every window it takes from its stepping threads' looks at the
// machine how many tasks were ready to run (each looks at the start of a step, when all stepping
// threads are running or ready), takes away its own, and lets as many threads step as processors
// are left for them (one left to the step's helpers on a large machine). When other programs want
// every processor, each thread gets its share of one whatever their number, but every crossing then
// waits for a thread that the scheduler has put behind another program for the rest of a time
// slice, and the more threads meet, the more of them it waits for: so the pool asks for half its
// stepping threads then, and again while that steps faster (with several times more tasks ready than
// processors, 2 threads made twice as many steps as 16, and 16 a twentieth of their quiet speed
// beside 16 busy programs). Where the system does not say how many tasks are ready, it lets
// threads rest while they wait for processors, as many as their waiting adds up to: the
// scheduler's own figure for each thread.
// A new count that two windows in a row ask for is tried, and kept only if the steps come at least
// as fast (fewer threads: clearly faster); a try that does not pay is tried again later and later.
// The resting threads' neurons and synapses go to the others through the work queue and the
// delivery chunks, so the results are the same whichever threads step.
#include "varnel/VarnelTypes.h"

/// On a machine of at least this many processors the stepping threads leave one of them, while nothing
/// else wants it, to the step's own helpers: the monitor thread that the end of every step wakes above
/// them, the request/reply server. With every processor stepping, the monitor takes one thread's processor
/// at each step's end and all threads wait for that one at the next crossing. Like any count the rest is a
/// try, kept only when it steps faster; on fewer processors one thread is too large a share to rest.
inline constexpr u32 kHelperProcessorFrom = 8;
/// A window lasts at least this long...
inline constexpr u64 kActiveWindowNanos = 50000000;
/// ...and at least this many steps.
inline constexpr u64 kActiveWindowSteps = 32;
/// Steps between two looks of a compute thread at its scheduler figures and the machine's (cheap).
inline constexpr u64 kSchedulerFiguresEvery = 8;
/// A stepping thread that waited for a processor for more than this share of a window shows the
/// processors to be taken (a thread alone on a free processor waits only for its wake-ups).
inline constexpr f64 kCrowdedShare = 0.15;
/// Fewer threads are kept when their steps come faster by this much than before (more threads are
/// the default: the rates of busy machines wander, and a try must clearly pay); more threads are
/// kept unless they step slower than this share of before.
inline constexpr f64 kFewerKeptAt = 1.05;
inline constexpr f64 kMoreKeptAt = 0.97;
/// Windows a try is measured over (after the one that carries the change).
inline constexpr u32 kTryWindows = 2;
/// Windows in a row that must ask for the same change before it is tried.
inline constexpr u32 kAskedWindows = 2;
/// Windows before the next try after one that did not pay, at first and at most.
inline constexpr u32 kTryWaitFirst = 2;
inline constexpr u32 kTryWaitMost = 64;

/// What a window saw.
struct SActiveWindow {
    u64 elapsed;       ///< its length, ns
    u64 steps;         ///< steps it made
    u64 waitedSum;     ///< the stepping threads' time ready but waiting for a processor, ns
    u64 waitedMost;    ///< the most of it one thread waited
    u64 ranSum;        ///< the stepping threads' time on a processor, ns
    f64 runnable;      ///< tasks of the machine ready to run, on average over the threads' looks at the
                       ///< start of a step; < 0 unknown
    u32 processors;    ///< processors the threads may run on
};

/// The decision's state; zero-filled, then Start.
struct SActiveThreadControl {
    u32 threads;       ///< the pool's threads: the most that step
    u32 active;        ///< threads that step now
    u32 kept;          ///< the count to go back to when the try in hand does not pay
    f64 keptRate;      ///< steps per second measured at `kept`
    u8 follow;         ///< follow the free processors; 0: every thread steps
    u8 trying;         ///< 0: none; 1: fewer threads on trial; 2: more
    u32 asked;         ///< the count the last window asked for
    u32 askedWindows;  ///< windows in a row that asked for it
    u32 sinceChange;   ///< windows since the count last changed (the first after a change is not measured)
    f64 tryRateSum;    ///< the measured windows' rates of the try in hand, summed
    u32 waitFewer;     ///< windows left before the next try with fewer threads
    u32 waitMore;      ///< windows left before the next try with more
    u32 waitFewerNext; ///< the wait after the next try with fewer threads that does not pay
    u32 waitMoreNext;  ///< likewise with more
    // Figures, for benchmarks and tests.
    u64 windows;       ///< windows decided
    u64 activeSum;     ///< stepping threads summed over the windows
    u64 crowded;       ///< windows that found processors taken
    u32 fewest;        ///< fewest threads that stepped
};

/// Every one of `threads` threads steps; with `follow` the count follows the free processors.
void StartActiveThreadControl(SActiveThreadControl* c, u32 threads, bool follow);

/// The number of threads that step after window `w`; `fewestAllowed` is the least that may step
/// (one per node).
u32 DecideActiveThreads(SActiveThreadControl* c, const SActiveWindow& w, u32 fewestAllowed = 1);
/// The count window `w` asks for, `active` stepping out of `threads` (at least `least`).
u32 AskedActiveThreads(const SActiveWindow& w, u32 active, u32 threads, u32 least);

#pragma once
// How long a waiter of the step cycle spins before it parks, learnt from what its recent waits
// cost. The compute threads at the barrier and the monitor thread each keep one record.
//
// A wait that usually ends within a few tens of microseconds is cheapest spun out: parking and
// being woken again costs more than that. A wait that runs long spins for nothing, and on a busy
// machine the processor it holds is one that a thread of ours, held up elsewhere, or another
// program needs. So a waiter spins for about twice its typical recent wait, never more than a
// cap, and parks at once for a while after any sign that processors are taken: its wait ran far
// longer than its own work (a fellow thread lost its processor), or the clock jumped while it
// spun (it lost its own).
#include "varnel/VarnelTypes.h"

/// Longest spin of any wait before it parks.
inline constexpr u64 kAdaptiveSpinMaxNanos = 200000;
/// Spin of a waiter's first wait, before it knows anything.
inline constexpr u64 kAdaptiveSpinStartNanos = 50000;
/// A wait that ran longer than this many times the waiter's own work before it...
inline constexpr u64 kTakenWorkFactor = 4;
/// ...and longer than this, tells of a participant that lost its processor.
inline constexpr u64 kTakenWaitNanos = 500000;
/// A look at the clock this long after the previous one, while spinning, means the spinner
/// itself was off its processor in between.
inline constexpr u64 kTakenGapNanos = 50000;
/// Waits that park without spinning after processors were found taken.
inline constexpr u32 kParkAtOnceWaits = 32;

/// One waiter's record: zero-filled is a valid start (nothing known yet). Small, since it lives in
/// a barrier token.
struct SAdaptiveWait {
    u64 lastEnd;       ///< when the waiter's last wait ended (monotonic ns), 0 before the first
    u64 waitedNanos;   ///< all waits together (for benchmarks and tests)
    u32 meanWait;      ///< running mean of its recent waits, each counted up to the spin cap (ns)
    u32 parkAtOnce;    ///< waits left that park without spinning
    // Counters, for benchmarks and tests (they wrap after 2^32).
    u32 waits;         ///< waits recorded
    u32 parks;         ///< waits that parked (the others ended while spinning)
    u32 takenSeen;     ///< times processors were found taken
    u32 reserved;      ///< zero
};
static_assert(sizeof(SAdaptiveWait) == 40);

/// How far a kind of wait spins.
struct SAdaptiveLimits {
    u64 capNanos;        ///< longest spin; longer waits count as this long in the mean
    u64 startNanos;      ///< spin of the first wait
    u8 parkLongWaits;    ///< waits that are mostly longer than the cap do not spin at all
};
/// The compute threads at the barrier: a release that comes during the spin starts the next phase
/// at once, and every thread waits for the last one, so a spin up to the cap pays.
inline constexpr SAdaptiveLimits kBarrierWaitLimits{kAdaptiveSpinMaxNanos, kAdaptiveSpinStartNanos, 0};
/// The monitor thread: nobody waits for it, and its waits are a step long but for the smallest
/// networks; it spins only while its waits are that short.
inline constexpr SAdaptiveLimits kMonitorWaitLimits{20000, 20000, 1};

/// How long the next wait of `w` spins before it parks (0: park at once).
u64 AdaptiveSpinNanos(const SAdaptiveWait& w, const SAdaptiveLimits& limits = kBarrierWaitLimits);

/// Records a wait of `w` that began at `arrived` and ended at `released` (monotonic ns), after
/// spinning alone or after parking, and whether the waiter found its own processor taken while
/// spinning. The waiter's work before the wait is the time since its previous wait ended.
void RecordAdaptiveWait(SAdaptiveWait* w, u64 arrived, u64 released, bool parked, bool ownProcessorTaken,
                        const SAdaptiveLimits& limits = kBarrierWaitLimits);

#pragma once
// How long a waiter of the step cycle spins before it parks, learnt from what its recent waits
// cost. The compute threads at the barrier and the monitor thread each keep one record.
//
// A wait that ends soon is cheapest spun out: parking and being woken again costs more than that
// (on a virtual machine a woken thread may find its virtual processor itself asleep, and a waiter
// that parked comes back late and holds up the next crossing). So a waiter spins for about twice
// its typical recent wait, never more than a cap: at first on the spot, then giving its processor
// away between looks to any thread that is ready to run, so that a spinner never keeps a thread
// of ours or of another program from running. A look that comes much later than the one before,
// the waiter having been switched off its processor meanwhile, means that the processor went to
// another thread: it is wanted, so the waiter parks at once, leaving it to whoever needs it, and
// for its next waits spins no longer than a tenth of the cap. (Measured on a busy machine against
// waiters that went on parking at once for their next waits too, or that kept the long cap, or
// the short one: this made the most steps where most processors were taken, and about as many as
// the others where few were.) A late look without a switch is a virtual machine's host holding the
// processor back: that is no sign that a thread here wants it, and parking then only halts the
// virtual processor, which the host is slow to give back.
#include "varnel/VarnelTypes.h"

/// Longest spin of a barrier wait before it parks...
inline constexpr u64 kAdaptiveSpinMaxNanos = 2000000;
/// ...and while the waiter's processor was taken within its last kBusyWaits waits.
inline constexpr u64 kAdaptiveSpinBusyNanos = 200000;
inline constexpr u32 kBusyWaits = 32;
/// Spin of a waiter's first wait, before it knows anything.
inline constexpr u64 kAdaptiveSpinStartNanos = 50000;
/// A spin looks on the spot for this long, then gives its processor away between looks.
inline constexpr u64 kSpinOnTheSpotNanos = 20000;
/// A look at the clock this long after the previous one, while spinning, means the spinner
/// itself was off its processor in between: another thread wanted it.
inline constexpr u64 kTakenGapNanos = 50000;
/// A spinner counts its switches off the processor from this far into its wait on (a wait that
/// ends sooner cannot have had a late look).
inline constexpr u64 kCountSwitchesAfterNanos = 2000;

/// One waiter's record: zero-filled is a valid start (nothing known yet). Small, since it lives in
/// a barrier token.
struct SAdaptiveWait {
    u64 lastEnd;       ///< when the waiter's last wait ended (monotonic ns), 0 before the first
    u64 waitedNanos;   ///< all waits together (for benchmarks and tests)
    u32 meanWait;      ///< running mean of its recent waits, each counted up to the spin cap (ns)
    u32 busyWaits;     ///< waits left that spin no longer than the busy cap
    // Counters, for benchmarks and tests (they wrap after 2^32).
    u32 waits;         ///< waits recorded
    u32 parks;         ///< waits that parked (the others ended while spinning)
    u32 takenSeen;     ///< waits that found the waiter's processor taken (and parked at once)
    u32 reserved1;     ///< zero
};
static_assert(sizeof(SAdaptiveWait) == 40);

/// How far a kind of wait spins.
struct SAdaptiveLimits {
    u64 capNanos;        ///< longest spin; longer waits count as this long in the mean
    u64 busyCapNanos;    ///< longest spin shortly after the waiter's processor was taken
    u64 startNanos;      ///< spin of the first wait
    u8 parkLongWaits;    ///< waits that are mostly longer than the cap do not spin at all
};
/// The compute threads at the barrier: a release that comes during the spin starts the next phase
/// at once, and every thread waits for the last one, so a spin up to the cap pays (the spin gives
/// its processor away between looks once it has lasted a moment).
inline constexpr SAdaptiveLimits kBarrierWaitLimits{kAdaptiveSpinMaxNanos, kAdaptiveSpinBusyNanos,
                                                    kAdaptiveSpinStartNanos, 0};
/// The monitor thread: nobody waits for it, and its waits are a step long but for the smallest
/// networks; it spins only while its waits are that short.
inline constexpr SAdaptiveLimits kMonitorWaitLimits{20000, 20000, 20000, 1};

/// How long the next wait of `w` spins before it parks (0: park at once).
u64 AdaptiveSpinNanos(const SAdaptiveWait& w, const SAdaptiveLimits& limits = kBarrierWaitLimits);

/// Records a wait of `w` that began at `arrived` and ended at `released` (monotonic ns), after
/// spinning alone or after parking, and whether the waiter found its processor taken while it
/// spun (another thread ran on it in between).
void RecordAdaptiveWait(SAdaptiveWait* w, u64 arrived, u64 released, bool parked, bool processorTaken,
                        const SAdaptiveLimits& limits = kBarrierWaitLimits);

/// A copy of a waiter's record that another thread may take while the waiter runs.
SAdaptiveWait AdaptiveWaitFigures(const SAdaptiveWait& w);

#include "varnel/AdaptiveWait.h"

#include <algorithm>

u64 AdaptiveSpinNanos(const SAdaptiveWait& w, const SAdaptiveLimits& limits) {
    if (w.waits == 0) return limits.startNanos;
    // Twice the typical wait covers most of the waits that are like it; a waiter whose waits are
    // all long gets no more than the cap, after which a wake-up is the cheaper way to learn of
    // the release (or, where nobody waits for the waiter, no spin at all).
    // A waiter whose processor was taken lately spins less: its spin costs someone a processor.
    const u64 cap = w.busyWaits ? std::min(limits.capNanos, limits.busyCapNanos) : limits.capNanos;
    const u64 spin = 2 * u64(w.meanWait) + 1000;
    if (spin <= cap) return spin;
    return limits.parkLongWaits ? 0 : cap;
}

void RecordAdaptiveWait(SAdaptiveWait* w, u64 arrived, u64 released, bool parked, bool processorTaken,
                        const SAdaptiveLimits& limits) {
    const u64 waited = released > arrived ? released - arrived : 0;
    ++w->waits;
    w->waitedNanos += waited;
    if (parked) ++w->parks;
    // A long wait counts no more than the cap: one preempted participant must not make every
    // later wait spin long.
    const u64 counted = std::min<u64>(waited, limits.capNanos);
    w->meanWait = w->waits == 1 ? u32(counted) : u32((7 * u64(w->meanWait) + counted) / 8);
    if (w->busyWaits) --w->busyWaits;
    if (processorTaken) {
        ++w->takenSeen;
        w->busyWaits = kBusyWaits;
    }
    w->lastEnd = released;
}

#include "varnel/AdaptiveWait.h"

#include <algorithm>

u64 AdaptiveSpinNanos(const SAdaptiveWait& w) {
    if (w.parkAtOnce) return 0;
    if (w.waits == 0) return kAdaptiveSpinStartNanos;
    // Twice the typical wait covers most of the waits that are like it; a waiter whose waits are
    // all long gets no more than the cap, after which a wake-up is the cheaper way to learn of
    // the release.
    return std::min<u64>(kAdaptiveSpinMaxNanos, 2 * u64(w.meanWait) + 1000);
}

void RecordAdaptiveWait(SAdaptiveWait* w, u64 arrived, u64 released, bool parked, bool ownProcessorTaken) {
    const u64 waited = released > arrived ? released - arrived : 0;
    const u64 work = w->lastEnd && arrived > w->lastEnd ? arrived - w->lastEnd : 0;
    ++w->waits;
    w->waitedNanos += waited;
    if (parked) ++w->parks;
    // A long wait counts no more than the cap: one preempted participant must not make every
    // later wait spin long.
    const u64 counted = std::min<u64>(waited, kAdaptiveSpinMaxNanos);
    w->meanWait = w->waits == 1 ? u32(counted) : u32((7 * u64(w->meanWait) + counted) / 8);
    if (w->parkAtOnce) --w->parkAtOnce;
    const bool othersTaken = w->lastEnd && waited > kTakenWaitNanos && waited > kTakenWorkFactor * work;
    if (ownProcessorTaken || othersTaken) {
        ++w->takenSeen;
        w->parkAtOnce = kParkAtOnceWaits;
    }
    w->lastEnd = released;
}

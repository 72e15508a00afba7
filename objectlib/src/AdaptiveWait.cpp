#include "varnel/AdaptiveWait.h"

#include <algorithm>
#include <atomic>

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
    // The waiter alone writes its record; a benchmark may read the counters while it runs, so the
    // record is stored field by field as relaxed atomics (AdaptiveWaitFigures reads them so).
    SAdaptiveWait n = *w;
    ++n.waits;
    n.waitedNanos += waited;
    if (parked) ++n.parks;
    // A long wait counts no more than the cap: one preempted participant must not make every
    // later wait spin long.
    const u64 counted = std::min<u64>(waited, limits.capNanos);
    n.meanWait = n.waits == 1 ? u32(counted) : u32((7 * u64(n.meanWait) + counted) / 8);
    if (n.busyWaits) --n.busyWaits;
    if (processorTaken) {
        ++n.takenSeen;
        n.busyWaits = kBusyWaits;
    }
    n.lastEnd = released;
    std::atomic_ref<u64>(w->lastEnd).store(n.lastEnd, std::memory_order_relaxed);
    std::atomic_ref<u64>(w->waitedNanos).store(n.waitedNanos, std::memory_order_relaxed);
    std::atomic_ref<u32>(w->meanWait).store(n.meanWait, std::memory_order_relaxed);
    std::atomic_ref<u32>(w->busyWaits).store(n.busyWaits, std::memory_order_relaxed);
    std::atomic_ref<u32>(w->waits).store(n.waits, std::memory_order_relaxed);
    std::atomic_ref<u32>(w->parks).store(n.parks, std::memory_order_relaxed);
    std::atomic_ref<u32>(w->takenSeen).store(n.takenSeen, std::memory_order_relaxed);
}

SAdaptiveWait AdaptiveWaitFigures(const SAdaptiveWait& w) {
    SAdaptiveWait& r = const_cast<SAdaptiveWait&>(w);
    SAdaptiveWait copy{};
    copy.lastEnd = std::atomic_ref<u64>(r.lastEnd).load(std::memory_order_relaxed);
    copy.waitedNanos = std::atomic_ref<u64>(r.waitedNanos).load(std::memory_order_relaxed);
    copy.meanWait = std::atomic_ref<u32>(r.meanWait).load(std::memory_order_relaxed);
    copy.busyWaits = std::atomic_ref<u32>(r.busyWaits).load(std::memory_order_relaxed);
    copy.waits = std::atomic_ref<u32>(r.waits).load(std::memory_order_relaxed);
    copy.parks = std::atomic_ref<u32>(r.parks).load(std::memory_order_relaxed);
    copy.takenSeen = std::atomic_ref<u32>(r.takenSeen).load(std::memory_order_relaxed);
    return copy;
}

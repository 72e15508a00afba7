/*
 * Adds up the time between Start and Stop; Stop also begins the next stretch, so repeated Stops
 * count no time twice.
 */
#include "varnel/NanoTimer.h"

#include "platform/Clock.h"

CNanoTimer::CNanoTimer() : nsPerTick(0), frequency(platform::kCounterFrequency) { nsPerTick = 1e9 / double(frequency); }

void CNanoTimer::Start() { start = platform::MonotonicNanos(); }

u64 CNanoTimer::Stop() {
    u64 now = platform::MonotonicNanos();
    u64 ticks = now - start;
    total += ticks;
    start = now;
    return ticks;
}

// Start must come before the next Stop, or the clock's whole reading is counted.
SVarnelStatus CNanoTimer::Reset() {
    total = start = 0;
    return StatusOk;
}

SVarnelStatus CNanoTimer::GetNanoseconds(u64* out) {
    if (out) *out = u64(double(total) * nsPerTick);
    return StatusOk;
}

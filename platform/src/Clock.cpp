/*
 * Wraps the system clocks: monotonic and per-thread processor time as single nanosecond counts,
 * and wall time split into UTC fields. The millisecond tick derives from the monotonic count, so
 * setting the system date does not move it.
 */
#include "platform/Clock.h"

#include <ctime>
#include <thread>

namespace platform {

uint64_t MonotonicNanos() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

uint64_t ThreadCpuNanos() {
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

UtcTime UtcNow() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    tm t;
    gmtime_r(&ts.tv_sec, &t);
    return UtcTime{t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec,
                   int(ts.tv_nsec / 1000000)};
}

uint64_t TickCountMs() { return MonotonicNanos() / 1000000ull; }

void SleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace platform

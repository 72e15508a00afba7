#pragma once
#include <cstdint>

namespace platform {

/// Broken-down UTC time with milliseconds, as the log prefix needs it.
struct UtcTime {
    int year;         ///< full year, e.g. 2018
    int month;        ///< 1-12
    int day;          ///< 1-31
    int hour;         ///< 0-23
    int minute;       ///< 0-59
    int second;       ///< 0-60
    int millisecond;  ///< 0-999
};

/// Nanoseconds of a monotonic clock (the high-resolution counter).
uint64_t MonotonicNanos();

/// Processor time the calling thread has used, in nanoseconds.
uint64_t ThreadCpuNanos();

/// Counter ticks per second of MonotonicNanos.
inline constexpr int64_t kCounterFrequency = 1000000000;

/// Current wall-clock time in UTC.
UtcTime UtcNow();

/// Milliseconds since an arbitrary start (a coarse tick count).
uint64_t TickCountMs();

/// Sleeps the calling thread.
void SleepMs(uint32_t ms);

}  // namespace platform

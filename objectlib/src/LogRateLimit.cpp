/*
 * Lets a set number of log lines through per time window and counts the rest. Admit and Flush call
 * Roll under the lock; once the window has run out, it reports the count in one line and starts a
 * new window.
 */
#include "varnel/LogRateLimit.h"

#include "platform/Clock.h"
#include "varnel/VarnelLog.h"

CLogRateLimit::CLogRateLimit(const char* kind, u32 firstLines, u64 windowMs, Clock now)
    : what(kind), first(firstLines), windowNs(windowMs * 1000000), clock(now ? now : &platform::MonotonicNanos) {}

void CLogRateLimit::Roll(u64 now) {
    if (started && now - windowStart < windowNs) return;
    if (started && held != 0) {
        LogMessage(LogWarning, 0, "%s: %llu more like it in the last %llu s were not logged.", what,
                   static_cast<unsigned long long>(held), static_cast<unsigned long long>((now - windowStart) / 1000000000));
    }
    started = true;
    windowStart = now;
    written = 0;
    held = 0;
}

bool CLogRateLimit::Admit() {
    std::lock_guard<std::mutex> guard(lock);
    Roll(clock());
    if (written < first) {
        ++written;
        return true;
    }
    ++held;
    return false;
}

// Reports held lines without waiting for another Admit, but within the window it changes nothing.
void CLogRateLimit::Flush() {
    std::lock_guard<std::mutex> guard(lock);
    if (started && held != 0) Roll(clock());
}

u64 CLogRateLimit::Held() const {
    std::lock_guard<std::mutex> guard(lock);
    return held;
}

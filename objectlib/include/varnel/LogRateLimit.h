#pragma once
// Log lines that a peer can cause (refusals of its requests and connections) are limited per
// kind: the first few of a window are written, the rest only counted, and the count is written
// once the window is over, so a peer that repeats a refused request all day costs the log a
// few lines a minute instead of one line each time.
#include "varnel/VarnelTypes.h"

#include <mutex>

/// Lines of one kind written in full per window.
inline constexpr u32 kLogRateLimitFirst = 5;
/// The window, in milliseconds.
inline constexpr u64 kLogRateLimitWindowMs = 60000;

class CLogRateLimit {
public:
    using Clock = u64 (*)();  ///< nanoseconds of a monotonic clock

    /// `what` names the kind in the count line ("RPC Server: refused connections").
    explicit CLogRateLimit(const char* what, u32 first = kLogRateLimitFirst, u64 windowMs = kLogRateLimitWindowMs,
                           Clock clock = nullptr);
    CLogRateLimit(const CLogRateLimit&) = delete;
    CLogRateLimit& operator=(const CLogRateLimit&) = delete;

    /// True when the line in hand may be written (the caller writes it); false when it is only
    /// counted. A window that is over first has its count written.
    bool Admit();
    /// Writes the count of a window that is over, if lines were held back in it (for an owner
    /// that looks now and then while no new line comes).
    void Flush();
    /// Lines held back in the current window.
    u64 Held() const;

private:
    /// Ends the window when it is over (the lock held).
    void Roll(u64 now);

    const char* what;
    const u32 first;
    const u64 windowNs;
    const Clock clock;
    mutable std::mutex lock;
    u64 windowStart = 0;  ///< when the current window began
    bool started = false; ///< a window has begun
    u32 written = 0;      ///< lines written in it
    u64 held = 0;         ///< lines held back in it
};

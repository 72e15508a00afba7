#pragma once
// Sleeping on a 32-bit word of memory until another thread changes it and wakes the sleepers:
// the cheapest way for a thread to park, as the word is all that waker and sleeper share (no
// lock, no event object). Within one process only.
#include <atomic>
#include <cstdint>

namespace platform {

/// Sleeps while `*word` holds `expected`, until a wake, a spurious return or `timeoutNanos`
/// (0 or kWaitForeverNanos: no time-out). Returns at once when the word holds another value.
/// The caller looks at the word again after every return.
void WaitOnAddress(const std::atomic<uint32_t>* word, uint32_t expected, uint64_t timeoutNanos);
/// Wakes every thread asleep on `word`.
void WakeByAddressAll(const std::atomic<uint32_t>* word);

/// No time-out for WaitOnAddress.
inline constexpr uint64_t kWaitForeverNanos = ~uint64_t(0);

}  // namespace platform

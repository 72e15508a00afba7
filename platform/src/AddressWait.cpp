#include "platform/AddressWait.h"

#include <climits>
#include <ctime>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word must be a plain 32-bit word");

void WaitOnAddress(const std::atomic<uint32_t>* word, uint32_t expected, uint64_t timeoutNanos) {
    timespec relative{};
    timespec* timeout = nullptr;
    if (timeoutNanos != 0 && timeoutNanos != kWaitForeverNanos) {
        relative.tv_sec = time_t(timeoutNanos / 1000000000u);
        relative.tv_nsec = long(timeoutNanos % 1000000000u);
        timeout = &relative;
    }
    // A private futex: the word lives in this process only, which spares the kernel the lookup
    // of a shared mapping.
    syscall(SYS_futex, const_cast<std::atomic<uint32_t>*>(word), FUTEX_WAIT_PRIVATE, expected, timeout, nullptr, 0);
}

void WakeByAddressAll(const std::atomic<uint32_t>* word) {
    syscall(SYS_futex, const_cast<std::atomic<uint32_t>*>(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace platform

/*
 * Executes cpuid before reading the time-stamp counter, so earlier instructions complete before
 * the reading.
 */
#include "platform/TimeStamp.h"

#include <cpuid.h>
#include <x86intrin.h>

namespace platform {

uint64_t SerialisedTimeStamp() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(0, a, b, c, d);
    asm volatile("" ::"r"(a), "r"(b), "r"(c), "r"(d) : "memory");
    return __rdtsc();
}

}  // namespace platform

/*
 * Gathers raw CPUID and XCR0 words, and reads or sets MXCSR, the SSE control register that each
 * thread has for itself.
 */
#include "platform/CpuId.h"

#include <cpuid.h>
#include <xmmintrin.h>

namespace platform {

CpuIdBits ReadCpuIdBits() {
    CpuIdBits bits{};
    unsigned a, b, c, d;
    // Leaves above this maximum are skipped, so their words stay zero.
    unsigned maxLeaf = __get_cpuid_max(0, nullptr);
    if (maxLeaf >= 1 && __get_cpuid(1, &a, &b, &c, &d)) bits.leaf1Ecx = c;
    if (maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        bits.leaf7Ebx = b;
    }
    if (unsigned(__get_cpuid_max(0x80000000u, nullptr)) >= 0x80000001u && __get_cpuid(0x80000001u, &a, &b, &c, &d))
        bits.leaf80000001Ecx = c;
    if (bits.leaf1Ecx & (1u << 27)) {  // OSXSAVE: XGETBV is usable
        uint32_t lo, hi;
        __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
        bits.xcr0 = (uint64_t(hi) << 32) | lo;
    }
    return bits;
}

uint32_t GetFpControl() { return _mm_getcsr(); }
void SetFpControl(uint32_t value) { _mm_setcsr(value); }
// Bit 15 (0x8000) flushes denormal results and bit 6 (0x0040) zeroes denormal inputs; other bits
// stay.
void SetFlushDenormalsToZero() { _mm_setcsr(_mm_getcsr() | 0x8040u); }

}  // namespace platform

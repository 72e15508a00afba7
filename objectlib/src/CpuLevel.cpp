/*
 * Turns the processor's CPUID feature bits into one level from 4 to 16 and keeps it for later
 * calls. GetCpuLevel computes it when none is kept, from the override bits if set and otherwise
 * from the processor. SetCpuIdOverride drops the kept level, so the next call computes it afresh.
 */
#include "varnel/CpuLevel.h"

#include "platform/CpuId.h"

#include <atomic>

namespace {

// -1 stands for not computed yet; a computed level is at least 4.
std::atomic<int> g_cachedLevel{-1};
std::atomic<const platform::CpuIdBits*> g_override{nullptr};
platform::CpuIdBits g_overrideBits;

constexpr bool Has(u32 word, unsigned bit) { return (word >> bit) & 1u; }

}  // namespace

// The levels form a ladder that ends at the first missing feature: with SSE4.1 but no POPCNT the
// result is 8, even if the AVX2 bit is set.
u32 ComputeCpuLevel(const platform::CpuIdBits& b) {
    const u32 c1 = b.leaf1Ecx, b7 = b.leaf7Ebx, cx = b.leaf80000001Ecx;
    u32 level = 4;
    if (!Has(c1, 0)) return level;  // SSE3
    level = 5;
    if (!Has(c1, 9)) return level;  // SSSE3
    level = 6;
    if (!Has(c1, 19)) return level;  // SSE4.1
    level = 8;
    if (!Has(c1, 23)) return level;  // POPCNT
    level = 9;
    if (!Has(c1, 20)) return level;  // SSE4.2
    level = 10;
    // AVX counts only when the operating system saves the AVX registers.
    if (!Has(c1, 27) || (b.xcr0 & 0x6) != 0x6 || !Has(c1, 28)) return level;
    level = 11;
    if (!Has(c1, 1) || !Has(c1, 25)) return level;  // PCLMULQDQ, AES
    level = 12;
    if (!Has(b7, 5)) return level;  // AVX2
    level = 13;
    // FMA, F16C, BMI1, BMI2, LZCNT
    if (!Has(c1, 12) || !Has(c1, 29) || !Has(b7, 3) || !Has(b7, 8) || !Has(cx, 5)) return level;
    level = 14;
    if (!Has(b7, 16)) return level;  // AVX-512F
    level = 15;
    if (!Has(b7, 17) || !Has(b7, 30) || !Has(b7, 31)) return level;  // AVX-512 DQ, BW, VL
    return 16;
}

u32 GetCpuLevel() {
    int level = g_cachedLevel.load(std::memory_order_acquire);
    if (level >= 0) return u32(level);
    const platform::CpuIdBits* bits = g_override.load();
    level = int(ComputeCpuLevel(bits ? *bits : platform::ReadCpuIdBits()));
    g_cachedLevel.store(level, std::memory_order_release);
    return u32(level);
}

void SetCpuIdOverride(const platform::CpuIdBits* bits) {
    if (bits) {
        // Copied, so the caller's bits need not outlive the call.
        g_overrideBits = *bits;
        g_override.store(&g_overrideBits);
    } else {
        g_override.store(nullptr);
    }
    // Without this GetCpuLevel would go on returning the level of the earlier bits.
    g_cachedLevel.store(-1);
}

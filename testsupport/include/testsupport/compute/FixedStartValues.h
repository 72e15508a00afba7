#pragma once
// Start values of the spontaneous-release draws made to order: a start value whose draw is
// exactly 0 at a chosen neuron and step, and a scope in which every initial state drawn in the
// process starts with a given value.
#include "runtime/RandomStreams.h"

/// A start value of the release draws whose draw (KeyedDraw) for neuron `n` at `step` is exactly
/// 0: the draw's mixing run backwards from an output whose upper half is 0.
inline u64 StartWithADrawOfZero(u64 n, u64 step) {
    auto inverse = [](u64 c) {
        u64 x = c;
        for (int i = 0; i < 6; ++i) x *= 2 - c * x;
        return x;
    };
    auto unshift = [](u64 y, int by) {
        u64 x = y;
        for (int k = by; k < 64; k += by) x ^= y >> k;
        return x;
    };
    u64 z = unshift(1, 31) * inverse(0x94D049BB133111EBull);
    z = unshift(z, 27) * inverse(0xBF58476D1CE4E5B9ull);
    z = unshift(z, 30);
    return z - (n + 1) * 0x9E3779B97F4A7C15ull - (step + 1) * 0xD1B54A32D192ED03ull;
}

/// While it lives, every initial state drawn in the process is the same: its first two values
/// make `start` (DrawStartValue gives it), the others are fixed. The system's cryptographic
/// source comes back when it ends, so that no later test draws through a value that is gone.
class CFixedStartValues {
public:
    explicit CFixedStartValues(u64 start) : start_(start) { SetInitialStateSource(&Source, &start_); }
    ~CFixedStartValues() { SetInitialStateSource(nullptr, nullptr); }
    CFixedStartValues(const CFixedStartValues&) = delete;
    CFixedStartValues& operator=(const CFixedStartValues&) = delete;

private:
    static void Source(void* start, u32 values[8]) {
        const u64 s = *static_cast<const u64*>(start);
        values[0] = u32(s >> 32);
        values[1] = u32(s);
        for (u32 k = 2; k < 8; ++k) values[k] = 0x9E3779B9u * (k + 1);
    }
    u64 start_;
};

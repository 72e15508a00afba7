#pragma once
// Four parallel multiply-with-carry streams (multipliers 18000 and 30903): the random numbers of
// the step, of the compute threads' bookkeeping and of spike submission. Each generator starts
// from eight 32-bit values of the system's cryptographic source; tests may replace that source
// so that runs repeat exactly.
#include "varnel/VarnelTypes.h"

#include <cstddef>

/// The keyed draws are compiled for the host and, under nvcc, for the device as well: the GPU
/// node draws the same noise as the CPU node from the same start.
#if defined(__CUDACC__)
#define KEYED_DRAW_FN __host__ __device__ inline
#else
#define KEYED_DRAW_FN inline
#endif

/// State of four parallel streams, in the order the thread records keep it.
struct alignas(16) SMwcStreams {
    u32 z[4];        ///< first state word of each stream (multiplier 18000)
    u32 w[4];        ///< second state word of each stream (multiplier 30903)
    u32 mask[4];     ///< 0xFFFF
    u32 multZ[4];    ///< 18000
    u32 multW[4];    ///< 30903
    u32 out[4];      ///< the last four outputs
    u32 counter;     ///< draws taken; all four streams advance when it is a multiple of 4
};
static_assert(offsetof(SMwcStreams, w) == 16);
static_assert(offsetof(SMwcStreams, mask) == 32);
static_assert(offsetof(SMwcStreams, multZ) == 48);
static_assert(offsetof(SMwcStreams, multW) == 64);
static_assert(offsetof(SMwcStreams, out) == 80);
static_assert(offsetof(SMwcStreams, counter) == 96);
static_assert(sizeof(SMwcStreams) == 112);

/// Starts the streams: z from values 0-3, w from values 4-7; constants set, counter 0.
void StartMwcStreams(SMwcStreams* s, const u32 values[8]);

/// Starts the streams from eight values of the initial-state source.
void StartMwcStreamsFromSource(SMwcStreams* s);

/// Advances all four streams once and keeps their outputs.
inline void AdvanceMwcStreams(SMwcStreams* s) {
    for (int k = 0; k < 4; ++k) {
        s->z[k] = 18000u * (s->z[k] & 0xFFFFu) + (s->z[k] >> 16);
        s->w[k] = 30903u * (s->w[k] & 0xFFFFu) + (s->w[k] >> 16);
        s->out[k] = (s->z[k] << 16) + (s->w[k] & 0xFFFFu);
    }
}

/// The next 32-bit draw: the streams produce four values at a time.
inline u32 DrawMwc(SMwcStreams* s) {
    if ((s->counter & 3u) == 0) AdvanceMwcStreams(s);
    return s->out[s->counter++ & 3u];
}

/// A draw that follows from a start value and two counters alone (a 64-bit mix of the three), for
/// the streams whose values must not depend on which thread takes which neuron: the same start,
/// neuron and step give the same value however the work is split.
KEYED_DRAW_FN u32 KeyedDraw(u64 start, u64 a, u64 b) {
    u64 z = start + (a + 1) * 0x9E3779B97F4A7C15ull + (b + 1) * 0xD1B54A32D192ED03ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return u32((z ^ (z >> 31)) >> 32);
}

/// KeyedDraw as a uniform value in [0, 1] (the draw over 4294967295, as the generators' own).
inline f32 KeyedUniform(u64 start, u64 a, u64 b) { return f32(double(KeyedDraw(start, a, b)) / 4294967295.0); }

/// The start value of the noise current's draws for a run whose release draws start at
/// `releaseStart` (a run's one seeded start, so that -fixrand fixes the noise too). Mixed so that
/// a neuron's noise and its release draws in a step are not the same value.
KEYED_DRAW_FN u64 NoiseStartOf(u64 releaseStart) {
    return KeyedDraw(releaseStart, 0x6E6F697365ull, 0) | (u64(KeyedDraw(releaseStart, 0x6E6F697365ull, 1)) << 32);
}

/// Neuron n's noise in step `step`, a near-normal value of mean 0 and standard deviation 1: a
/// function of the start, the neuron and the step alone, and so the same on whichever thread
/// updates the neuron, on every processor and on the GPU node.
KEYED_DRAW_FN f32 NoiseDraw(u64 start, u32 n, u64 step) {
    // The sum of eight uniform 16-bit values (the halves of four draws of the neuron and the
    // step), centred and scaled to a standard deviation of 1: near enough to a normal value (it
    // lies within 4.9 deviations), and whole-number arithmetic but for one exact conversion and
    // one multiply, so every processor gets the same value (no library function whose last bit
    // may depend on the processor's instruction set).
    u64 sum = 0;
    for (u64 k = 0; k < 4; ++k) {
        const u32 d = KeyedDraw(start, n, 4 * step + k);
        sum += (d & 0xFFFFu) + (d >> 16);
    }
    // 8 x 32,767.5 is the mean; 1 / sqrt(8 (65,536^2 - 1) / 12) the scale.
    return f32((f64(sum) - 262140.0) * 1.8688123650118534e-05);
}

/// A 64-bit start value from two values of the initial-state source.
u64 DrawStartValue();

/// Where the eight starting values of every generator come from; `context` is handed back.
using InitialStateSourceFn = void (*)(void* context, u32 values[8]);

/// Eight values from the system's cryptographic source, or from the replacement source.
void DrawInitialState(u32 values[8]);

/// Replaces the cryptographic source (tests, for runs that repeat); null restores it.
void SetInitialStateSource(InitialStateSourceFn source, void* context);
/// Whether a replacement source is in place (the run is to repeat).
bool InitialStateSourceReplaced();

/// A replacement source for tests: values that follow from `start` and a per-call counter, so
/// the n-th generator made after installing it always gets the same values (never 0).
void CountingInitialStateSource(void* context, u32 values[8]);

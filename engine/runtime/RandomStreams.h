#pragma once
// Four parallel multiply-with-carry streams (multipliers 18000 and 30903): the random numbers of
// the step, of the compute threads' bookkeeping and of spike submission. Each generator starts
// from eight 32-bit values of the system's cryptographic source; tests may replace that source
// so that runs repeat exactly.
#include "varnel/VarnelTypes.h"

#include <cstddef>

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
inline u32 KeyedDraw(u64 start, u64 a, u64 b) {
    u64 z = start + (a + 1) * 0x9E3779B97F4A7C15ull + (b + 1) * 0xD1B54A32D192ED03ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return u32((z ^ (z >> 31)) >> 32);
}

/// KeyedDraw as a uniform value in [0, 1] (the draw over 4294967295, as the generators' own).
inline f32 KeyedUniform(u64 start, u64 a, u64 b) { return f32(double(KeyedDraw(start, a, b)) / 4294967295.0); }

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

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

/// Where the eight starting values of every generator come from; `context` is handed back.
using InitialStateSourceFn = void (*)(void* context, u32 values[8]);

/// Eight values from the system's cryptographic source, or from the replacement source.
void DrawInitialState(u32 values[8]);

/// Replaces the cryptographic source (tests, for runs that repeat); null restores it.
void SetInitialStateSource(InitialStateSourceFn source, void* context);

/// A replacement source for tests: values that follow from `start` and a per-call counter, so
/// the n-th generator made after installing it always gets the same values (never 0).
void CountingInitialStateSource(void* context, u32 values[8]);

/*
 * Supplies the starting values of the random generators, from the system's cryptographic source or
 * a replacement. The stream and start-value functions both draw through DrawInitialState, so a
 * replacement installed beforehand governs them all.
 */
#include "runtime/RandomStreams.h"

#include "platform/Random.h"

#include <atomic>
#include <mutex>

namespace {

std::mutex sourceLock;
InitialStateSourceFn sourceFn = nullptr;
void* sourceContext = nullptr;

}  // namespace

void StartMwcStreams(SMwcStreams* s, const u32 values[8]) {
    for (int k = 0; k < 4; ++k) {
        s->z[k] = values[k];
        s->w[k] = values[4 + k];
        s->mask[k] = 0xFFFFu;
        s->multZ[k] = 18000u;
        s->multW[k] = 30903u;
        s->out[k] = 0;
    }
    // A multiple of 4, so the first draw advances the streams before it reads `out`.
    s->counter = 0;
}

void StartMwcStreamsFromSource(SMwcStreams* s) {
    u32 values[8];
    DrawInitialState(values);
    StartMwcStreams(s, values);
}

void DrawInitialState(u32 values[8]) {
    {
        // Held during the callback, so calls to the source run one at a time; a source that calls
        // back into these functions would deadlock.
        std::lock_guard<std::mutex> guard(sourceLock);
        if (sourceFn) {
            sourceFn(sourceContext, values);
            return;
        }
    }
    for (int k = 0; k < 8; ++k) {
        values[k] = 0;
        platform::CryptoRandom32(&values[k]);
    }
}

u64 DrawStartValue() {
    u32 values[8];
    DrawInitialState(values);
    // Values 1 and 2 give 0x100000002. The other six are dropped, yet a counting source still
    // moves on by one whole call.
    return (u64(values[0]) << 32) | values[1];
}

void SetInitialStateSource(InitialStateSourceFn source, void* context) {
    std::lock_guard<std::mutex> guard(sourceLock);
    sourceFn = source;
    sourceContext = context;
}

bool InitialStateSourceReplaced() {
    std::lock_guard<std::mutex> guard(sourceLock);
    return sourceFn != nullptr;
}

void CountingInitialStateSource(void* context, u32 values[8]) {
    // Called under the source lock, so the counter needs no atomics of its own.
    u32* counter = static_cast<u32*>(context);
    // Call 0 hashes the inputs 1 to 8, call 1 the inputs 9 to 16, so calls share none until the
    // 32-bit arithmetic wraps.
    const u32 n = (*counter)++;
    for (u32 k = 0; k < 8; ++k) {
        // A multiplicative hash keeps neighbouring calls far apart; | 1 keeps a stream from
        // sitting at its fixed point 0.
        values[k] = ((n * 8u + k + 1u) * 2654435761u) | 1u;
    }
}

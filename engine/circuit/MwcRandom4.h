#pragma once
// The random generator of network construction: four 16-bit multiply-with-carry streams
// (multipliers 18000 and 30903). A draw takes the streams in turn, one per draw, and all four
// advance together before every fourth draw. Every generator starts from eight values of the
// system's cryptographic source, so two builds of one project differ; a test, a benchmark or the
// "fixrand" switch installs a replacement source with SetInitialStateSource (runtime/
// RandomStreams.h) before the build starts. The generators of the threaded phases start afresh
// for every neuron from the build's start value and the neuron's index, so that a repeated build
// does not depend on which worker took which neuron.
//
// The record is the brain model's generator state, so that the brain model's area-weighted
// triangle draw takes it as it is.
#include "anatomy/BrainModel.h"
#include "runtime/RandomStreams.h"

#include "varnel/VarnelTypes.h"

struct SMwcRandom4 : SMwcRandomState {
    /// Starts the four streams from eight values: stream i takes value 2i as its first word and
    /// value 2i + 1 as its second; the counter starts at 0.
    void SeedFrom(const u32 values[8]) { InitializeMwcRandomState(this, values); }

    /// Starts the four streams from the system's cryptographic source (or the replacement
    /// source of a test or benchmark).
    void Seed() {
        u32 values[8];
        DrawInitialState(values);
        SeedFrom(values);
    }

    /// Starts the four streams of one neuron's work from the build's start value: the neuron's
    /// draws are then the same whichever worker builds it. `purpose` tells apart the generators
    /// one neuron uses.
    void SeedForNeuron(u64 start, u32 neuron, u32 purpose) {
        u32 values[8];
        for (u32 k = 0; k < 8; ++k) values[k] = KeyedDraw(start, neuron, u64(purpose) * 8 + k) | 1u;
        SeedFrom(values);
    }

    /// Starts the four streams of a build worker from a start value drawn once for all workers.
    void SeedForWorker(u64 start, u32 worker, u32 purpose) {
        u32 values[8];
        for (u32 k = 0; k < 8; ++k) values[k] = KeyedDraw(start ^ 0x9E3779B97F4A7C15ull, worker, u64(purpose) * 8 + k) | 1u;
        SeedFrom(values);
    }

    /// Advances all four streams once and keeps their new outputs; the counter does not move.
    void Step() {
        for (u32 k = 0; k < 4; ++k) {
            z[k] = zMultiplier[k] * (z[k] & mask[k]) + (z[k] >> 16);
            w[k] = wMultiplier[k] * (w[k] & mask[k]) + (w[k] >> 16);
            output[k] = (z[k] << 16) + (w[k] & mask[k]);
        }
    }

    /// The next 32-bit draw.
    u32 Draw() {
        const u32 lane = counter & 3u;
        if (lane == 0) Step();
        ++counter;
        return output[lane];
    }

    /// A uniform value in [0, 1]: the draw over 4294967295 in double precision, then narrowed, so
    /// that 1.0 can occur.
    f32 Uniform() { return f32(double(Draw()) / 4294967295.0); }

    /// Outputs 0 and 1 of the current block as uniform values, without a draw.
    void Peek(f32* u, f32* v) const {
        *u = f32(double(output[0]) / 4294967295.0);
        *v = f32(double(output[1]) / 4294967295.0);
    }
};
static_assert(sizeof(SMwcRandom4) == sizeof(SMwcRandomState));

/// The start value of the per-neuron streams of the current network build (set at its start).
inline u64 circuitNeuronStreamStart = 0;

/// The purposes of the per-neuron streams.
enum NeuronStreamPurpose : u32 {
    NeuronStreamPlacement = 0,  ///< the soma worker's generator (target points)
    NeuronStreamAxons = 1,      ///< the soma worker's axon generator
    NeuronStreamCellBuilder = 2,  ///< the cell builders' generator (the compartment tree)
};

/// A uniformly random unit direction (two draws): z = 2 r1 - 1 and the angle 2 pi r2 around z.
inline void RandomUnitDirection(SMwcRandom4* random, f32 d[3]) {
    const f32 z = 2.0f * random->Uniform() - 1.0f;
    const f32 phi = 6.28318530717958647692f * random->Uniform();
    const f32 r = __builtin_sqrtf(1.0f - z * z > 0.0f ? 1.0f - z * z : 0.0f);
    d[0] = r * __builtin_cosf(phi);
    d[1] = r * __builtin_sinf(phi);
    d[2] = z;
}

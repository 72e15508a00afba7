#pragma once
// How fast a running simulation goes: a sampling thread wakes every 200 ms and derives, from the
// block and from the counters other threads feed, the real-time factor, the window's frame rate
// with its average frame time, and a rough estimate of the memory bandwidth the simulation needs.
// One exists per running simulation (the block's perfCounter); readers copy its statistics whole.
#include "compute/SamplingThread.h"
#include "varnel/VarnelTypes.h"

#include <mutex>

struct SSimulationBlock;

/// The statistics a reader copies as a whole.
struct SPerfCounterStats {
    u64 FpsSampleCount;    ///< frame-rate values added to FpsSum
    u64 FrameCount;        ///< frames the render thread counted
    u64 SpeedSampleCount;  ///< real-time factors added to SpeedSum
    f64 LastFrameCycles;   ///< time-stamp ticks of the last counted frame
    f64 AvgFrameCycles;    ///< FrameCycleSum / FrameCount
    f64 FrameCycleSum;     ///< ticks of all counted frames
    f64 FpsSum;            ///< sum of frame-rate values
    f64 SpeedSum;          ///< sum of real-time factors
    f32 Speed;             ///< last real-time factor
    f32 AvgSpeed;          ///< SpeedSum / SpeedSampleCount
    f32 Fps;               ///< last frame rate
    f32 AvgFps;            ///< FpsSum / FpsSampleCount
    f32 EstimatedBandwidth;  ///< last bandwidth estimate, GiB/s
};

/// The sampling interval.
inline constexpr u32 kPerfCounterIntervalMs = 200;

class CPerfCounter {
public:
    /// Starts sampling `block` (best effort: on processor 0, at the highest priority); without
    /// `sampling` no thread runs and the owner calls Sample itself (tests).
    explicit CPerfCounter(SSimulationBlock* block, bool sampling = true);
    /// Stops the sampling thread.
    virtual ~CPerfCounter();
    CPerfCounter(const CPerfCounter&) = delete;
    CPerfCounter& operator=(const CPerfCounter&) = delete;

    /// A copy of the statistics, taken under the lock.
    SPerfCounterStats Snapshot();
    /// The render thread's count of one frame that took `cycles` time-stamp ticks.
    void CountFrame(f64 cycles);

    /// One sample at `nowMs` (the sampling thread's pass; tests call it with their own clock).
    void Sample(u64 nowMs);

private:
    std::mutex lock;                 ///< guards stats
    SPerfCounterStats stats{};
    SSimulationBlock* block;         ///< measured, not owned
    CSamplingThread sampler;

    // The sampler's own state from sample to sample.
    bool havePrev = false;
    u64 prevStep = 0, prevTime = 0, refTime = 0, refFrames = 0;
    f32 speed = -1.0f, fps = -1.0f, estimate = -1.0f;
    u8 sampleCounter = 0;
};

/// The real-time factor of `steps` steps of `stepLengthMs` in `elapsedMs`.
f32 RealTimeFactor(u32 steps, u32 elapsedMs, f32 stepLengthMs);
/// The bandwidth estimate in GiB/s of `synapseUpdates` and `compartmentUpdates` in `elapsedMs`:
/// 48 bytes per compartment update and 12 + 16 per synapse, scaled by elapsed / 1000 x 32.
f32 EstimatedBandwidth(u64 synapseUpdates, u64 compartmentUpdates, u32 elapsedMs);

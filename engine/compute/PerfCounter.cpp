/*
 * Measures the pace of a running simulation. Sample is the periodic pass: it reads the run state
 * and step counter from the block, takes the update counts gathered there, and compares them with
 * values kept from the previous pass. CountFrame feeds in frames and Snapshot hands the results
 * out; the three meet in stats, under the lock. Sample's working values between passes have no
 * lock, so its calls must not overlap.
 */
#include "compute/PerfCounter.h"

#include "SimulationBlock.h"

#include "platform/Clock.h"
#include "platform/Thread.h"

#include <atomic>

f32 RealTimeFactor(u32 steps, u32 elapsedMs, f32 stepLengthMs) {
    // Simulated time over wall time: 400 steps of 0.5 ms in 200 ms give 1.0. An interval of 0 ms
    // gives 0 instead of a division by zero.
    return elapsedMs ? f32(steps) / f32(elapsedMs) * stepLengthMs : 0.0f;
}

f32 EstimatedBandwidth(u64 synapseUpdates, u64 compartmentUpdates, u32 elapsedMs) {
    if (elapsedMs == 0) return 0.0f;
    const f64 bytes = 48.0 * f64(compartmentUpdates) + 12.0 * f64(synapseUpdates) + (64.0 * f64(synapseUpdates)) / 4.0;
    return f32(bytes / 1073741824.0 / (1000.0 / f64(elapsedMs)) * 32.0);
}

CPerfCounter::CPerfCounter(SSimulationBlock* measured, bool sampling) : block(measured) {
    if (!sampling) return;
    sampler.Start("PerfCounter", kPerfCounterIntervalMs, [this] { Sample(platform::TickCountMs()); });
    // On the first processor, above the compute threads (best effort, as every placement here).
    platform::PlaceThread(sampler.Handle(), 0, 1, -1);
}

CPerfCounter::~CPerfCounter() { sampler.Stop(); }

SPerfCounterStats CPerfCounter::Snapshot() {
    std::lock_guard<std::mutex> guard(lock);
    return stats;
}

void CPerfCounter::CountFrame(f64 cycles) {
    std::lock_guard<std::mutex> guard(lock);
    stats.LastFrameCycles = cycles;
    stats.FrameCount += 1;
    stats.FrameCycleSum += cycles;
}

void CPerfCounter::Sample(u64 now) {
    const bool running = std::atomic_ref<u32>(block->simulationState).load(std::memory_order_acquire) == SimulationRunning;
    u64 frames;
    {
        std::lock_guard<std::mutex> guard(lock);
        frames = stats.FrameCount;
    }
    if (!running) {
        // Forgetting the baseline keeps a pause out of the next factor: the first pass after it
        // only sets new references and drops the counts it took.
        havePrev = false;
    } else {
        // The serial end adds the step's synapse and compartment updates; taken and reset here.
        const u64 A = std::atomic_ref<u64>(block->cumulativeAxonTerminals).exchange(0);
        const u64 B = std::atomic_ref<u64>(block->cumulativeTotalC).exchange(0);
        const u64 step = StepCounterOf(block);
        if (!havePrev) {
            havePrev = true;
            prevTime = now;
            prevStep = step;
            refTime = now;
            refFrames = frames;
        } else if (step <= prevStep) {
            // A counter that stood still or went back gives no factor, since the unsigned
            // difference would be 0 or wrap. prevTime stays, so the waiting time goes into the
            // next interval.
            prevStep = step;
        } else {
            const u32 elapsed = u32(now - prevTime);
            const u32 steps = u32(step - prevStep);
            speed = RealTimeFactor(steps, elapsed, block->stepLength);
            estimate = EstimatedBandwidth(A, B, elapsed);
            // The frame reference moves only after a new frame, so slow rendering is measured over
            // several passes: one frame in 600 ms gives 1000 / 600, about 1.7.
            if (frames > refFrames && now > refTime) {
                fps = f32(f64(frames - refFrames) * 1000.0 / f64(now - refTime));
                if (fps > 0.00001f) {
                    refTime = now;
                    refFrames = frames;
                }
            }
            prevTime = now;
            prevStep = step;
        }
    }
    {
        std::lock_guard<std::mutex> guard(lock);
        // -1 stands for no value yet, so no speed is published before the first computed factor.
        if (running && speed > -1.0f) {
            stats.Speed = speed;
            stats.SpeedSampleCount += 1;
            stats.SpeedSum += speed;
            stats.AvgSpeed = f32(stats.SpeedSum / f64(stats.SpeedSampleCount));
            if (estimate > -1.0f) stats.EstimatedBandwidth = estimate;
        }
        if (stats.FrameCount != 0) {
            stats.AvgFrameCycles = stats.FrameCycleSum / f64(stats.FrameCount);
            if (fps > 0.00001f) {
                stats.Fps = fps;
                stats.FpsSampleCount += 1;
                stats.FpsSum += fps;
                stats.AvgFps = f32(stats.FpsSum / f64(stats.FpsSampleCount));
            }
        }
    }
    // Every eighth sample the Windows build asks the system to stay awake during a run; a Linux
    // desktop keeps a process that uses its processors from suspending on its own.
    ++sampleCounter;
}

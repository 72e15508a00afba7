#pragma once
// Where the time of the steps goes: every compute thread sums, per part of its step, the
// nanoseconds it spent there; the serial end sums its own parts (and each observer's) over the
// crossings it ran; the monitor thread sums each of its observers. The counters are always kept
// (a clock reading costs some 20 ns, a handful per thread and step) and read while the run goes
// on or after it: the network benchmarks print them as a table per step.
#include "varnel/VarnelTypes.h"

#include <atomic>

/// The parts of a compute thread's step, in the order they come.
enum ComputePhase : u32 {
    PhaseUpdate,      ///< membrane and compartment update (potentiation, release draws and pushes, colour)
    PhasePush,        ///< the somatic spikes' terminals into the delay buffers
    PhaseSort,        ///< the sort of the thread's current delay slot
    PhaseFirstWait,   ///< at the first crossing (its serial end included, for the thread that runs it)
    PhaseDelivery,    ///< synaptic delivery (and the weight histogram every 2,048 steps)
    PhaseSecondWait,  ///< at the second crossing (its serial end included, likewise)
    PhaseCount
};

/// The names the tables print for the compute phases.
inline constexpr const char* kComputePhaseNames[PhaseCount] = {
    "membrane and compartment update", "spike push", "sort of the delay slot",
    "first crossing (wait)", "spike delivery", "second crossing (wait)"};

/// What a compute thread counts besides its times.
struct SComputeThreadCounts {
    std::atomic<u64> compartments{0};   ///< compartments updated
    std::atomic<u64> somaticSpikes{0};  ///< somatic spikes
    std::atomic<u64> dendriticSpikes{0};  ///< dendritic spikes
    std::atomic<u64> events{0};         ///< synapse indices pushed (terminals of spikes and releases)
};

/// The parts of the serial end, summed over the crossings that ran them.
enum SerialPart : u32 {
    SerialFirstCrossing,   ///< the whole serial end of the first crossing
    SerialNodeCallbacks,   ///< the nodes' parts of the second crossing (the CPU pool's pause gate)
    SerialAccounting,      ///< spike accounting and the cumulative counters
    SerialCaptureGate,     ///< the capture gate
    SerialDataMaps,        ///< the neuron data-map refresh
    SerialV1,              ///< the V1 input normalisation
    SerialObservers,       ///< the step observers (each also on its own below)
    SerialSignal,          ///< the stop checks and the step-done signal
    SerialPartCount
};

inline constexpr const char* kSerialPartNames[SerialPartCount] = {
    "first crossing", "node callbacks", "spike accounting", "capture gate", "data maps", "V1 normalisation",
    "observers", "step-done signal"};

/// Observers timed one by one, at each place; later ones are timed together with the last.
inline constexpr u32 kTimedObservers = 8;

/// The serial end's sums, or the monitor's.
struct SObserverTimes {
    std::atomic<u64> nanos[kTimedObservers] = {};  ///< per observer, in the order they were added
    std::atomic<u64> calls[kTimedObservers] = {};  ///< how often each was called
};

struct SSerialEndTimes {
    std::atomic<u64> nanos[SerialPartCount] = {};  ///< per part
    std::atomic<u64> crossings[2] = {};            ///< first and second crossings run
    std::atomic<u64> totalNanos[2] = {};           ///< whole serial end per crossing kind
    SObserverTimes observers;                      ///< the serial end's observers
};

struct SMonitorTimes {
    std::atomic<u64> wakes{0};     ///< new steps the monitor handled
    std::atomic<u64> nanos{0};     ///< its time with them, all observers together
    SObserverTimes observers;      ///< the monitor's observers
};

/// Adds `nanos` to a counter that only one thread writes at a time (relaxed, no locked add:
/// the compute threads' counters are their own, the serial end's run alone).
inline void AddNanos(std::atomic<u64>& counter, u64 nanos) {
    counter.store(counter.load(std::memory_order_relaxed) + nanos, std::memory_order_relaxed);
}

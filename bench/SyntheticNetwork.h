#pragma once
// A synthetic network built straight into the engine's pools, for the network benchmark and the
// headless main job until networks are grown from a project: regular-spiking excitatory and
// fast-spiking inhibitory "izhikevich" cells with a chain of compartments each, a fixed number of
// synapses per neuron from random sources with uniform random delays, and a constant background
// current as the only drive. The network is a description (NetworkDescription.h: its two types,
// and a table of every compartment's synapses drawn in parallel) that the test support's record
// filler lays out in parallel: neuron records, compartments, synapse storage and axon terminals in
// the memory manager's node reservation, synapses in its node synapse pool, as the network builder
// places them. The run drives the network with the CPU compute node on a chosen number of
// threads and measures it.
#include "SimulationBlock.h"
#include "compute/ComputeMgr.h"
#include "compute/ComputeThreadPool.h"
#include "compute/KernelContext.h"
#include "neuronData.h"
#include "runtime/Topology.h"

#include "varnel/VarnelTypes.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

/// What the synthetic network is made of, and how it is stepped.
struct SSyntheticNetworkOptions {
    u32 neurons = 32768;            ///< neurons of the network
    u32 synapsesPerNeuron = 500;    ///< incoming synapses of every neuron, spread over its compartments
    u32 delayMin = 1;               ///< shortest axonal delay, steps (ms)
    u32 delayMax = 20;              ///< longest axonal delay, steps (ms)
    f32 background = 82.0f;         ///< background current of every compartment, pA
    f32 inhibitoryShare = 0.2f;     ///< share of fast-spiking inhibitory cells
    u32 compartments = 1;           ///< compartments per neuron (a chain from the soma)
    u32 threads = 0;                ///< compute threads; 0: one per online processor
    bool stdp = false;              ///< spike-timing-dependent plasticity of the excitatory synapses
    BarrierWait barrierWait = BarrierWait::Adaptive;  ///< how the compute threads wait for each other
    bool followFree = true;         ///< the stepping threads follow the free processors
    u32 fixedActive = 0;            ///< exactly this many threads step (0: as the free processors say)
    u64 streamInit = 1;             ///< initial state of the random connectivity and start values
};

/// Most neurons a synapse record can name.
inline constexpr u32 kSyntheticMaxNeurons = 1u << 24;
/// Most compartments per neuron (the link bytes reserve 255 for "no parent").
inline constexpr u32 kSyntheticMaxCompartments = kMaxCompartmentsPerNeuron;

/// Checks `options` (threads 0 allowed: the caller fills it in) against what the records and this
/// machine hold; on failure returns false with a one-line reason in `*error`.
bool ValidateSyntheticOptions(const SSyntheticNetworkOptions& options, std::string* error);

/// Bytes the network of `options` claims, estimated before it is built (records, compartments,
/// synapses, their storage, axon terminals).
u64 EstimateSyntheticBytes(const SSyntheticNetworkOptions& options);

/// The network. Build it once; stepping it more than once continues from the state its cells and
/// synapses were left in. Each run has delay rings of its own: the spikes still on their way when
/// a run ends (within the longest delay) reach no synapse in the next.
class CSyntheticNetwork {
public:
    /// Builds the network of `options` (which must have passed ValidateSyntheticOptions, with
    /// `threads` set) into a new simulation block.
    explicit CSyntheticNetwork(const SSyntheticNetworkOptions& options);
    ~CSyntheticNetwork();
    CSyntheticNetwork(const CSyntheticNetwork&) = delete;
    CSyntheticNetwork& operator=(const CSyntheticNetwork&) = delete;

    /// The record of neuron `n`.
    SNeuronRecord* Record(u32 n) const;
    /// Whether neuron `n` is one of the inhibitory cells.
    bool IsInhibitory(u32 n) const;
    /// Somatic spikes of all neurons so far.
    u64 SomaticSpikes() const;
    /// Synaptic events the spikes so far sent (each spike times its neuron's axon terminals).
    u64 SpikeEvents() const;

    SSyntheticNetworkOptions options;  ///< as built
    SSimulationBlock* block = nullptr; ///< the simulation block of the network
    SThreadLayout layout{};            ///< one worker per compute thread
    u64 synapseCount = 0;              ///< synapses of the network
    u64 inhibitoryCount = 0;           ///< inhibitory cells
    f64 buildSeconds = 0;              ///< wall-clock time of the build

    /// Bytes the network claims: the block's claimed-memory counter plus the synapse pools.
    u64 ClaimedBytes() const;
    /// The upper limit of the excitatory weights under plasticity.
    f32 WeightLimit() const { return pairs[0].SynWeightMax; }

private:
    void BuildBlock();
    void BuildTables();
    void BuildConnections();

    SNodePoolBounds bounds[1]{};
    u8 typeBase[kKernelMaxTypes]{};
    u8 typeModel[kKernelMaxTypes]{};
    u8 typeCategory[kKernelMaxTypes]{};
    u8 baseExcitation[kKernelMaxTypes * kKernelMaxTypes]{};
    SModelParamRecord modelParams[4]{};
    SKernelBaseParams baseParams[2]{};
    SSynapseParamRecord pairs[4]{};
    SSynapseParamRecord pairsT[4]{};
    SSynapseKinetics kinetics[2]{};
    SProjectKernelSource source{};
};

/// The figures of a run.
struct SSyntheticRunFigures {
    u64 steps = 0;                 ///< steps made
    f64 seconds = 0;               ///< wall-clock time of those steps
    f64 stepsPerSecond = 0;        ///< steps / seconds
    f64 realTimeFactor = 0;        ///< simulated time / wall-clock time
    f64 meanRateHz = 0;            ///< somatic spikes per neuron per simulated second
    f64 neuronUpdatesPerSecond = 0;  ///< neurons x steps / seconds
    f64 synapticEventsPerSecond = 0; ///< synaptic events / seconds
    f64 bytesPerSynapse = 0;       ///< claimed bytes / synapses
    /// Processor time of the whole process per timed step, in microseconds: the work of all
    /// threads, their waits at the barrier included (a thread that watches for the release spends
    /// processor time, one that sleeps does not), without the time they were not running.
    f64 processorUsPerStep = 0;
    u64 spikes = 0;                ///< somatic spikes of the run
    u64 events = 0;                ///< synaptic events of the run
    /// Share of the processors' time during the run that the hypervisor gave to something else
    /// (steal), 0 to 1; -1 where the system does not say. The threads meet at a barrier twice a
    /// step, so a processor taken away for a moment holds up every thread: a run with a few per
    /// cent of steal is slower by far more than that share.
    f64 stealShare = -1;
    /// Microseconds per step of each part of the step (ComputePhase): the mean over the compute
    /// threads, and the slowest thread's.
    f64 phaseMeanUs[PhaseCount] = {};
    f64 phaseSlowestUs[PhaseCount] = {};
    /// Stepping threads: their mean over the windows of the pool's count, the fewest, and the
    /// share of windows that found processors taken.
    f64 meanActive = 0;
    u32 fewestActive = 0;
    f64 crowdedShare = 0;
    /// The barrier waits of all threads: how many, the share that parked, the share that found
    /// processors taken, and their mean length (us).
    u64 waits = 0;
    f64 parkedShare = 0;
    f64 takenShare = 0;
    f64 meanWaitUs = 0;
};

/// Where the excitatory weights stand: their mean, and the shares within a tenth of the range of
/// either limit (0 and the upper limit).
struct SSyntheticWeights {
    f64 mean = 0;
    f64 lowShare = 0;
    f64 highShare = 0;
    f64 meanOnto[2] = {};  ///< the mean onto excitatory and onto inhibitory cells
};
SSyntheticWeights ExcitatoryWeights(const CSyntheticNetwork& net);

/// A progress report during a run: steps made so far, and the spikes among them.
using SyntheticProgress = std::function<void(u64 step, f64 seconds, u64 spikes)>;

/// Steps `net` `steps` times with the CPU compute node on its options' thread count and measures
/// it. `progress`, when given, is called from the calling thread about every `progressEvery`
/// steps (never from a compute thread). False when the threads could not be run (logged).
bool RunSyntheticNetwork(CSyntheticNetwork& net, u64 steps, SSyntheticRunFigures* figures,
                         const SyntheticProgress& progress = {}, u64 progressEvery = 500);

/// What a run has left behind, bit for bit: every compartment's potential, recovery and
/// conductances, every neuron's spike count and every synapse's weight, trace and resources.
u64 SyntheticStateFingerprint(const CSyntheticNetwork& net);

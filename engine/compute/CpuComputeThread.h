#pragma once
// The worker of the built-in CPU compute node. All compute threads of all nodes meet twice per
// step at the compute manager's barrier: in phase A each thread updates the neurons of the work
// chunks it takes and queues their spikes in its delay buffers; in phase B it delivers the spikes
// due this step, from every thread's lists, to the chunks of its NUMA node's synapses it takes:
// its own run of chunks first, then what is left of the other threads' runs. The last arriver
// of each crossing runs the serial end of the step, where the pool holds a paused run and
// decides when the threads leave.
#include "compute/ComputeThreadState.h"
#include "compute/KernelContext.h"
#include "compute/MembraneKernels.h"
#include "compute/StepProfile.h"
#include "runtime/BasicThreadPool.h"
#include "runtime/RandomStreams.h"

#include "varnel/ThreadBarrier.h"
#include "varnel/VarnelTypes.h"

#include <atomic>

struct SSimulationBlock;
struct FiringsBuffer;
struct SComputeThreadFactory;
class CpuComputeThreadPool;
class IComputeMgr;
class IComputeNode;

/// Steps of the spontaneous-release warm-up at the start of a run: every neuron may release.
inline constexpr u64 kReleaseWarmupSteps = 100;
/// Steps between two passes of the synaptic weight histogram.
inline constexpr u64 kWeightHistogramInterval = 2048;

/// The brain model's label of the first corner of a cortical triangle (0xFFFF for any other).
u16 CorticalRegionOfTriangle(u32 triangle);
/// The brain model's thalamic nucleus code of a thalamic triangle (0 for any other).
u16 ThalamicNucleusOfTriangle(u32 triangle);

/// The engine's run clock: the wall-clock start of the run in ms, twice. Compute thread 0 sets
/// both when it starts; the speed measurement reads them and pause and resume shift them by the
/// paused time.
extern std::atomic<u64> runClockStart[2];

class CpuComputeThread : public BasicThread {
public:
    /// A compute thread for the state record `state` of `pool` (which gives the block, the
    /// manager, the node and the plasticity tables); with `createNow` its system thread waits at
    /// its start gate.
    CpuComputeThread(ThreadRegistry* registry, bool createNow, SWorkStealQueue* queue, u32 workItems,
                     SComputeThreadState* state, CpuComputeThreadPool* pool);
    /// Stops the thread, then frees its node-local buffers.
    ~CpuComputeThread() override;

    /// The thread body: set-up, registration at the barrier, the step loop until the pool decides
    /// that the threads leave. Returns 0 then, 1 when it could not take part.
    i32 Run() override;

    /// The factory the pool makes compute threads with.
    static SComputeThreadFactory Factory();

    /// Turns the voltage colour output on: byte n of `buffer` is written for neuron n.
    void SetVoltageOutput(u8* buffer, u32 width, u32 height);
    /// Stores the volume buffer (the step does not use it).
    void SetVolumeOutput(void* buffer);

    /// Phase A for the neurons [first, end): kernels, spikes into the delay buffers, spontaneous
    /// release and colour bytes. Needs the set-up of Run (tests call it through a running thread).
    void UpdateNeurons(u32 first, u32 end);

    SComputeThreadState* state;      ///< the thread's record (pool memory on its node)
    CpuComputeThreadPool* pool;      ///< the owning pool
    SSimulationBlock* block;         ///< the live block
    IComputeMgr* manager;            ///< the compute manager
    IComputeNode* node;              ///< the compute node the thread belongs to
    u8 numaNode;                     ///< the thread's NUMA node
    std::atomic<u8*> voltageBytes{nullptr};  ///< colour output, null while none is attached
    u32 voltageWidth = 0;            ///< display width of the colour output
    u32 voltageHeight = 0;           ///< display height of the colour output
    void* volumeBuffer = nullptr;    ///< volume output (not used by the step)
    u8 volumeSet = 0;                ///< a volume output was given
    std::atomic<u64> stepsMade{0};   ///< steps this thread completed
    /// Where this thread's time went, in nanoseconds summed over its steps after the first (which
    /// carries the threads' start), per part of the step (StepProfile.h).
    std::atomic<u64> phaseNanos[PhaseCount] = {};
    /// What it did in those steps.
    SComputeThreadCounts counts;
    u32 participantIndex = 0;        ///< its index at the barrier
    /// What its waits at the barrier cost (adaptive barrier; zero before it registered).
    SAdaptiveWait BarrierWaits() const { return token ? AdaptiveWaitFigures(token->waits) : SAdaptiveWait{}; }

private:
    bool SetUp();
    void FreeBuffers();
    void FlushSpikes();
    void AfterNeuron(u32 n, SNeuronRecord* record, bool somaSpiked);
    bool ReleaseEligible(u32 n, const SNeuronRecord* record, u8 category) const;
    void WeightHistogram();
    void HistogramOfSlice(u32 first, u32 end, u32 bins[10]);
    void* AllocateOnNode(u64 bytes, int line);

    SKernelContext ctx{};              ///< what the kernels read
    FiringsBuffer* buffer = nullptr;   ///< the thread's delay buffers
    /// Start value of the spontaneous release draws (the pool's): neuron n's draw in a step is
    /// KeyedDraw(releaseStart, n, step), the same on whichever thread updates it.
    u64 releaseStart = 0;
    /// Start value of the noise current's draws (the release draws' start, mixed): neuron n's
    /// current in a step follows from it, n and the step alone, as the release draws do.
    u64 noiseStart = 0;
    /// Per neuron type the somatic voltage step of one standard deviation of its noise current
    /// (the block's NoiseCurrentTha for the thalamic types, times the step over the soma's C); 0:
    /// the type takes none.
    f32 noiseStep[kKernelMaxTypes] = {};
    bool anyNoise = false;             ///< some type takes a noise current
    SSimulationBlock* blockCopy = nullptr;   ///< node-local copy taken at set-up
    SModelParamRecord* modelParams = nullptr;   ///< node-local copy of the membrane parameter sets
    SKernelBaseParams* baseParams = nullptr;    ///< node-local copy of the plasticity constants
    SSynapseTypeRuntime* synapseTypes = nullptr;  ///< node-local copy of the pool's type records
    SReleaseTables* releaseTables = nullptr;      ///< node-local copy of the pool's release tables
    u8* sourceBases = nullptr;                    ///< node-local copy of the pool's source base types
    /// Per neuron of the thread's node, what spontaneous release asks of its place (kRelease*
    /// bits), worked out once at set-up from its placement and the brain model (neither changes
    /// while the threads live); null: asked neuron by neuron.
    u8* releasePlaces = nullptr;
    u8* tokenMemory = nullptr;         ///< the barrier token's buffer (the pool's: it outlives the thread)
    SBarrierToken* token = nullptr;    ///< this thread's part of the barrier
    f32 colourLower[kKernelMaxTypes] = {};  ///< per neuron type the bottom of the colour scale
    f32 colourUpper[kKernelMaxTypes] = {};  ///< per neuron type the top of the colour scale
    u64 somaticSpikes = 0;             ///< somatic spikes of the step so far
    u64 eventsPushed = 0;              ///< synapse indices pushed in the step so far
    u64 pushNanos = 0;                 ///< time of the step's somatic spike pushes so far
    u8* stepColour = nullptr;          ///< colour output of this step (null: none)
    u32 releaseThreshold = 0;          ///< the block's mpspThreshold at the start of the step
    u8 corticalRelease = 0;            ///< the block's corticalMpspInsertion at the start of the step
    u8 thalamicRelease = 0;            ///< the block's thalamicMpspInsertion at the start of the step
    u8 warmup = 0;                     ///< the step is within the warm-up
    bool eegCurrents = false;          ///< the step takes EEG electrode neurons' currents
    std::pair<void*, u64> allocations[12] = {};  ///< node-local buffers to free
    u32 allocationCount = 0;
};

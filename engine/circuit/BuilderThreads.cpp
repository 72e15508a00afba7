// The threaded phases of the network build: one worker thread per compute thread, each placed
// like its compute thread and with its own generator and node-local scratch memory, taking
// neurons from one work-stealing queue, while the build thread prints their progress.
#include "circuit/BuilderWorkers.h"

#include "circuit/BuildShape.h"
#include "circuit/CircuitWorkers.h"
#include "circuit/SynapseGrowth.h"

#include "NeuronIndex.h"
#include "neuronData.h"
#include "runtime/BasicThread.h"
#include "runtime/OutOfMemory.h"
#include "runtime/ProcessSetup.h"
#include "runtime/ProgressLine.h"
#include "runtime/managedWork.h"

#include "platform/NumaMemory.h"
#include "varnel/VarnelLog.h"

#include <algorithm>
#include <atomic>
#include <cfloat>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

namespace {

/// How long the synapse phase waits for a worker before it prints the progress again.
constexpr auto kProgressInterval = std::chrono::milliseconds(500);

// Runs one phase function on one argument record. It borrows both pointers, so the record must
// outlive the thread; CBuilderPhase sees to that by dropping its threads before it frees args_.
class CBuilderThread final : public BasicThread {
public:
    CBuilderThread(void (*proc)(SBuilderThreadArgs*), SBuilderThreadArgs* args)
        : BasicThread(nullptr, false, ThreadCategoryOther, nullptr), proc_(proc), args_(args) {
        SetName("CircuitBuilder");
    }
    // Waits here rather than in the base class, because Run still reads proc_ and args_, which are
    // gone once this destructor has finished.
    ~CBuilderThread() override { Wait(kThreadWaitInfinite); }
    i32 Run() override {
        proc_(args_);
        return 0;
    }

private:
    void (*proc_)(SBuilderThreadArgs*);
    SBuilderThreadArgs* args_;
};

/// One phase's workers, queue, records and semaphore, from set-up to release.
class CBuilderPhase {
public:
    enum class Kind : u8 { Soma, Synapse };

    CBuilderPhase(SSimulationBlock* block, Kind kind) : shape_(ReadBuildShape(block)), kind_(kind) {
        workers_ = PhaseWorkersOf(block).count;
        const SThreadLayout* layout = shape_.threadLayout;
        queue_ = CreateWorkStealQueue(layout, workers_, shape_.neurons, true);
        // Zeroed memory takes the place of construction: counters start at 0, and buffers that
        // this kind of phase does not set stay null until the destructor.
        args_ = static_cast<SBuilderThreadArgs*>(AlignedZeroed(sizeof(SBuilderThreadArgs) * workers_));
        states_ = static_cast<SBuilderWorkerState*>(AlignedZeroed(sizeof(SBuilderWorkerState) * workers_));

        // The workers' generators start from one draw of the source, keyed by worker: the
        // phase takes as many values from the source at every worker count, so that what is
        // drawn after the build (the compute threads' start values) does not depend on it when
        // the source is a fixed sequence.
        const u64 phaseStart = DrawStartValue();
        // At least 1, so that an empty network still gets a candidate cache with one entry.
        const u32 neurons = std::max<u32>(shape_.neurons, 1);
        for (u32 i = 0; i < workers_; ++i) {
            // A worker beyond the layout, or one whose node is not among the nodes in use, works
            // on node 0: with two nodes in use, a layout entry of 3 becomes 0.
            u8 node = layout && i < layout->workerCount ? layout->workerNode[i] : 0;
            if (node >= shape_.nodes) node = 0;
            SBuilderWorkerState& s = states_[i];
            s.Random.SeedForWorker(phaseStart, i, 0);
            s.Queue = queue_;
            s.Progress = &progress_;
            s.WorkerIndex = i;
            s.Node = node;
            // One entry per neuron of the network, so a worker's cache can hold every neuron as a
            // candidate. With 1,000,000 neurons that is 4,000,000 bytes of indices per worker, and
            // as much again when the distances are allocated too.
            if (kind == Kind::Synapse) {
                s.CandidateIndices = static_cast<u32*>(CommitBuilderMemory(block, u64(neurons) * sizeof(u32), node, __LINE__));
                s.CandidateCapacity = neurons;
                if (growthSwitches.preallocateCandidateDistances) {
                    s.CandidateDistances = static_cast<f32*>(CommitBuilderMemory(block, u64(neurons) * sizeof(f32), node, __LINE__));
                    s.CandidateDistanceCapacity = neurons;
                }
            }
            SBuilderThreadArgs& a = args_[i];
            a.Block = block;
            a.Shape = &shape_;
            a.State = &s;
            a.DoneSemaphore = &done_;
            a.WorkerIndex = i;
            a.Node = node;
            if (kind == Kind::Soma) {
                a.AxonRandom.SeedForWorker(phaseStart, i, 1);
                // An inside-out box, so the first point a worker sees sets both corners. A worker
                // that got no neurons hands it back as it is, and WidenNeuronBounds then changes
                // nothing, since min(x, FLT_MAX) is x.
                for (int k = 0; k < 3; ++k) a.BoundsMin[k] = FLT_MAX, a.BoundsMax[k] = -FLT_MAX;
            }
        }
    }

    ~CBuilderPhase() {
        // Dropping the threads waits for each of them, so this has to come before their states,
        // queue and arguments are released.
        threads_.clear();
        for (u32 i = 0; i < workers_; ++i) {
            SBuilderWorkerState& s = states_[i];
            platform::FreeCommitted(s.CandidateIndices);
            platform::FreeCommitted(s.CandidateDistances);
            platform::FreeCommitted(s.LgnTaken);
            platform::FreeCommitted(s.LgnMapDistances);
        }
        DestroyWorkStealQueue(queue_);
        free(args_);
        free(states_);
    }
    // The arguments and states hold the addresses of shape_, done_ and progress_, so a phase must
    // stay where it was constructed.
    CBuilderPhase(const CBuilderPhase&) = delete;
    CBuilderPhase& operator=(const CBuilderPhase&) = delete;

    /// Starts the workers placed like the compute threads and waits for all of them.
    void Run(void (*proc)(SBuilderThreadArgs*)) {
        const SThreadLayout* layout = shape_.threadLayout;
        threads_.reserve(workers_);
        for (u32 i = 0; i < workers_; ++i) {
            auto thread = std::make_unique<CBuilderThread>(proc, &args_[i]);
            if (layout && i < layout->workerCount) thread->SetPlacement(layout->workers[i]);
            if (!thread->Create()) {
                LogMessage(LogFatal, 0, "Unable to start network construction worker thread %u of %u!", i, workers_);
                return;
            }
            // Soma workers start one by one as they are created; synapse workers are held back
            // until every thread exists.
            if (kind_ == Kind::Soma) thread->Resume();
            threads_.push_back(std::move(thread));
        }
        if (kind_ == Kind::Synapse)
            for (auto& thread : threads_) thread->Resume();

        CProgressLine line("neurons", shape_.neurons);
        // Ends after one semaphore release per worker, whatever the neuron count says. The soma
        // phase sleeps until a worker finishes; the synapse phase also wakes when the interval
        // runs out, which prints the progress but counts no worker.
        for (u32 finished = 0; finished < workers_;) {
            if (kind_ == Kind::Soma) {
                done_.acquire();
                ++finished;
            } else if (done_.try_acquire_for(kProgressInterval)) {
                ++finished;
            }
            line.Report(std::atomic_ref<u32>(progress_).load(std::memory_order_relaxed));
        }
        line.End();
        // A release shows only that a worker is near its end; the thread itself may still be
        // returning.
        for (auto& thread : threads_) thread->Wait(kThreadWaitInfinite);
    }

    u32 Workers() const { return workers_; }
    // Results are to be read after Run has returned, as the workers write these records while they
    // run, and before the phase is destroyed.
    const SBuilderThreadArgs& Args(u32 i) const { return args_[i]; }
    const SBuilderWorkerState& State(u32 i) const { return states_[i]; }

private:
    const SBuildShape shape_;
    Kind kind_;
    u32 workers_ = 0;
    SWorkStealQueue* queue_ = nullptr;
    SBuilderThreadArgs* args_ = nullptr;
    SBuilderWorkerState* states_ = nullptr;
    // A plain integer that workers and build thread reach only through atomic_ref while the phase
    // runs.
    u32 progress_ = 0;
    BuilderDoneSemaphore done_{0};
    std::vector<std::unique_ptr<CBuilderThread>> threads_;
};

}  // namespace

void* CommitBuilderMemory(const SSimulationBlock* block, u64 bytes, u8 node, int line) {
    // An empty request still asks for 16 bytes, so a null result means failure. The bytes are not
    // added to the claimed count here.
    void* p = platform::AllocCommitted(bytes ? bytes : 16, processInfo.numaUnavailable ? -1 : int(node));
    if (!p) ReportOutOfMemory(kCircuitBuilderModule, line, bytes, std::atomic_ref<u64>(*ReadBuildShape(block).claimedMemory).load());
    return p;
}

void SomaBuilderThreadProc(SBuilderThreadArgs* args) {
    SBuilderWorkerState* state = args->State;
    SSimulationBlock* block = args->Block;
    JoinWorkStealQueue(state->Queue);
    u32 range[2];
    // Each range is half open: {100, 164} stands for neurons 100 to 163.
    while (TakeWorkRange(args->WorkerIndex, state->Queue, range)) {
        for (u32 i = range[0]; i < range[1]; ++i) {
            SNeuronRecord* record = NeuronRecordFromIndex(block, i);
            if (!record) continue;
            // Both generators are seeded again from the neuron's index, so its draws do not depend
            // on which worker takes it or on what that worker built before.
            state->Random.SeedForNeuron(circuitNeuronStreamStart, i, NeuronStreamPlacement);
            args->AxonRandom.SeedForNeuron(circuitNeuronStreamStart, i, NeuronStreamAxons);
            CreateNeuronAxons(args, i, &args->AxonRandom);
            record->axonTerminalCount = 0;
            // Reads x, y and z of the first target as three consecutive floats.
            const f32* p = &record->axonTargets[0].x;
            for (int k = 0; k < 3; ++k) {
                args->BoundsMin[k] = std::min(args->BoundsMin[k], p[k]);
                args->BoundsMax[k] = std::max(args->BoundsMax[k], p[k]);
            }
        }
        // Added once per range rather than per neuron, which keeps the workers from contending for
        // the counter. Indices without a record count too, so the total still reaches the
        // network's size.
        std::atomic_ref<u32>(*state->Progress).fetch_add(range[1] - range[0], std::memory_order_relaxed);
    }
    static_cast<BuilderDoneSemaphore*>(args->DoneSemaphore)->release();
}

void RunSomaBuilders(SSimulationBlock* block) {
    CBuilderPhase phase(block, CBuilderPhase::Kind::Soma);
    phase.Run(SomaBuilderThreadProc);
    // Merged on the build thread after Run, when no worker writes its box any more, so the block's
    // bounds need no lock.
    for (u32 i = 0; i < phase.Workers(); ++i) WidenNeuronBounds(block, phase.Args(i).BoundsMin, phase.Args(i).BoundsMax);
}

void RunSynapseBuilders(SSimulationBlock* block) {
    CBuilderPhase phase(block, CBuilderPhase::Kind::Synapse);
    phase.Run(SynapseBuilderThreadProc);
    // Summed from per-worker counts before the phase goes out of scope and frees the states.
    u32 v1 = 0;
    for (u32 i = 0; i < phase.Workers(); ++i) v1 += phase.State(i).V1SensoryCount;
    block->v1SensoryNeuronCount = v1;
}

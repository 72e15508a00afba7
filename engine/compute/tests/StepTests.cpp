// The CPU compute threads stepping a network built in code: the same results with any number of
// threads and nodes, pause and stop, spikes submitted from other threads, every spike of a step
// delivered whatever the threads took, and the weight histogram.
#include "anatomy/ThalamicNuclei.h"
#include "Eventually.h"
#include "testsupport/compute/FixedStartValues.h"
#include "testsupport/compute/StepNetwork.h"

#include "compute/ComputeMgr.h"
#include "compute/Simulation.h"
#include "compute/CpuComputeNode.h"

#include "compute/ComputeThreadPool.h"
#include "compute/CpuComputeThread.h"
#include "compute/FiringsBuffer.h"
#include "compute/StandardEeg.h"

#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/TypeTables.h"

#include "LogCapture.h"

#include "varnel/VarnelEvent.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "compute/tests/ManagerStop.h"

namespace {

constexpr u32 kChains = 40;
constexpr u32 kChainLength = 50;
constexpr u32 kChainNeurons = kChains * kChainLength;

/// Stops at a set step that have completed (the rigs' end of a run in place of the process end).
std::atomic<u32> rigStopsDone{0};
void CountRigStop(int) { rigStopsDone.fetch_add(1); }

/// A network and the compute manager with its CPU node, wired as the engine wires them.
struct SStepRig {
    SStepRig(u32 neurons, u32 threads, ReleaseKind kind = ReleaseKind::Plastic, u32 nodes = 1, bool queue = true,
             const SReleaseGeometry& geometry = ProductionReleaseGeometry())
        : net(neurons, threads, kind, nodes), workQueue(queue), settings(net.RunSettings()) {
        mgr = std::make_unique<CComputeMgr>(geometry);
    }
    ~SStepRig() {
        mgr.reset();
        SetStopAtStepExitHook(nullptr);
    }
    /// Discovers the CPU node, lets `prepare` see it, and starts its threads.
    void Start(const std::function<void(CLocalComputeNode&)>& prepare = {}) {
        // The manager is handed the run's settings as the rig's case left them.
        mgr->AttachSimulationData(net.block, settings);
        mgr->DiscoverComputeNodes();
        Node().workQueue = workQueue;
        if (prepare) prepare(Node());
        mgr->RunSimulation();
    }
    /// Runs until the simulation stops itself after `steps` steps and every thread is joined.
    void RunSteps(u64 steps, const std::function<void(CLocalComputeNode&)>& prepare = {}) {
        const u32 before = rigStopsDone.load();
        SetStopAtStepExitHook(&CountRigStop);
        settings.stopAtStep = u32(steps);
        Start(prepare);
        ASSERT_TRUE(Eventually([&] { return rigStopsDone.load() != before; }));
        ASSERT_EQ(Node().threadsNotStopped, 0u);
        ASSERT_EQ(Registry().Live(), 0);
    }
    CLocalComputeNode& Node() { return *static_cast<CLocalComputeNode*>(mgr->Data()->entries.at(0).node); }
    ThreadRegistry& Registry() { return *Node().Registry(); }
    SManagerStopsAlone managerStops;
    CStepNetwork net;
    bool workQueue;
    SRunSettings settings;  ///< what Start hands the manager
    std::unique_ptr<CComputeMgr> mgr;
};

struct SChainRun {
    std::vector<std::pair<u64, u32>> raster;  // (step, neuron) of every somatic spike
    std::vector<f32> v, u, gAmpa;
    u64 steps = 0;
    u64 spikesTaken = 0;
};

/// Sets the number of stepping threads at the end of a step (null: the pool decides).
using SteppingThreadsAt = u32 (*)(u64 step);

SChainRun RunChains(u32 threads, u32 nodes, u64 steps, SteppingThreadsAt stepping = nullptr, bool queue = true,
                    std::vector<u32>* steppedCounts = nullptr, std::vector<u64>* threadSteps = nullptr) {
    SChainRun run;
    SStepRig rig(kChainNeurons, threads, ReleaseKind::Plastic, nodes, queue);
    BuildChains(rig.net, kChains, kChainLength);
    struct SRecorder {
        SChainRun* run;
        CStepNetwork* net;
        SStepRig* rig;
        SteppingThreadsAt stepping;
        std::vector<u32>* steppedCounts;
        std::vector<u64>* threadSteps;
        std::vector<u32> seen = std::vector<u32>(kChainNeurons, 0);
    } recorder{&run, &rig.net, &rig, stepping, steppedCounts, threadSteps};
    rig.mgr->AddStepObserver(StepObserverPlace::SerialEnd, {
        [](const SStepEnd& end, void* context) {
            const u64 step = end.step;
            auto* r = static_cast<SRecorder*>(context);
            for (u32 n = 0; n < kChainNeurons; ++n) {
                const u32 count = r->net->records[n].spikeCount;
                if (count != r->seen[n]) r->run->raster.emplace_back(step - 1, n);
                r->seen[n] = count;
            }
            if (CpuComputeThreadPool* pool = r->rig->Node().pool.get()) {
                if (r->steppedCounts) r->steppedCounts->push_back(pool->ActiveThreads());
                if (r->stepping) pool->FixActiveThreads(r->stepping(step));
                // Each thread's steps so far (the pool forgets its threads once they have stopped).
                if (r->threadSteps) {
                    r->threadSteps->clear();
                    for (BasicThread* t : pool->threads)
                        r->threadSteps->push_back(static_cast<CpuComputeThread*>(t)->stepsMade.load());
                }
            }
        },
        &recorder});
    rig.RunSteps(steps);
    run.steps = StepOf(rig.net.block);
    run.spikesTaken = rig.net.block->cumulativeSpikes;
    for (u32 n = 0; n < kChainNeurons; ++n) {
        run.v.push_back(rig.net.Soma(n).v);
        run.u.push_back(rig.net.Soma(n).u);
        run.gAmpa.push_back(rig.net.Soma(n).gAmpa);
    }
    return run;
}

class StepTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        SetInitialStateSource(CountingInitialStateSource, &initialStates);
    }
    void TearDown() override {
        SetInitialStateSource(nullptr, nullptr);
        LogCaptureTest::TearDown();
    }
    u32 initialStates = 0;
};

TEST_F(StepTest, ChainStepsIdenticallyWithOneAndSixteenThreads) {
    const u64 steps = 600;
    const SChainRun one = RunChains(1, 1, steps);
    ASSERT_EQ(one.steps, steps);

    // The spikes run down every chain, link after link.
    std::vector<i64> firstSpike(kChainNeurons, -1);
    for (const auto& [step, n] : one.raster)
        if (firstSpike[n] < 0) firstSpike[n] = i64(step);
    for (u32 c = 0; c < kChains; ++c) {
        const u32 first = c * kChainLength;
        for (u32 k = 0; k + 1 < kChainLength; ++k) {
            ASSERT_GE(firstSpike[first + k], 0) << "chain " << c << " link " << k;
            ASSERT_GT(firstSpike[first + k + 1], firstSpike[first + k] + i64(1 + (first + k) % 3) - 1)
                << "chain " << c << " link " << k;
        }
    }
    EXPECT_EQ(one.spikesTaken, one.raster.size());  // the serial end took every spike once

    for (u32 nodes : {1u, 2u}) {
        const SChainRun many = RunChains(16, nodes, steps);
        EXPECT_EQ(many.steps, steps);
        EXPECT_EQ(many.raster, one.raster) << nodes << " node(s)";
        EXPECT_EQ(memcmp(many.v.data(), one.v.data(), one.v.size() * sizeof(f32)), 0) << nodes << " node(s)";
        EXPECT_EQ(memcmp(many.u.data(), one.u.data(), one.u.size() * sizeof(f32)), 0) << nodes << " node(s)";
        EXPECT_EQ(memcmp(many.gAmpa.data(), one.gAmpa.data(), one.gAmpa.size() * sizeof(f32)), 0) << nodes;
        EXPECT_EQ(many.spikesTaken, one.spikesTaken);
    }
}

// However many of the threads step, changing from step to step, each node's neurons are stepped
// and every spike delivered as with one thread: the same spikes, potentials and conductances,
// with the work queue and with each thread's own slices, on one node and on two. The resting
// threads step less.
TEST_F(StepTest, ChainStepsIdenticallyWhileThreadsRestAndComeBack) {
    const u64 steps = 600;
    const SChainRun one = RunChains(1, 1, steps);
    ASSERT_EQ(one.steps, steps);
    // 16, 9, 3, 1, 5, 12, 16 ... stepping threads, a few steps each.
    const SteppingThreadsAt stepping = [](u64 step) -> u32 {
        constexpr u32 kCounts[] = {16, 9, 3, 1, 5, 12, 2, 16};
        return kCounts[(step / 7) % 8];
    };
    for (u32 nodes : {1u, 2u}) {
        for (bool queue : {true, false}) {
            SCOPED_TRACE(std::to_string(nodes) + (queue ? " node(s), work queue" : " node(s), own slices"));
            std::vector<u32> stepped;
            std::vector<u64> threadSteps;
            const SChainRun many = RunChains(16, nodes, steps, stepping, queue, &stepped, &threadSteps);
            EXPECT_EQ(many.steps, steps);
            EXPECT_EQ(many.raster, one.raster);
            EXPECT_EQ(memcmp(many.v.data(), one.v.data(), one.v.size() * sizeof(f32)), 0);
            EXPECT_EQ(memcmp(many.u.data(), one.u.data(), one.u.size() * sizeof(f32)), 0);
            EXPECT_EQ(memcmp(many.gAmpa.data(), one.gAmpa.data(), one.gAmpa.size() * sizeof(f32)), 0);
            EXPECT_EQ(many.spikesTaken, one.spikesTaken);
            // Fewer stepped for a while: down to one, or one per node.
            ASSERT_FALSE(stepped.empty());
            EXPECT_EQ(*std::min_element(stepped.begin(), stepped.end()), nodes);
            EXPECT_EQ(*std::max_element(stepped.begin(), stepped.end()), 16u);
            ASSERT_EQ(threadSteps.size(), 16u);
            EXPECT_LT(*std::min_element(threadSteps.begin(), threadSteps.end()), steps / 2);
        }
    }
}

// The step-done event, counting the step in which each signal came.
class CStepCountingEvent final : public CVarnelEvent {
public:
    explicit CStepCountingEvent(SSimulationBlock* b) : CVarnelEvent(nullptr, 0, 0), block(b) {}
    SVarnelStatus Set() override {
        std::lock_guard<std::mutex> guard(lock);
        steps.push_back(StepOf(block));
        return CVarnelEvent::Set();
    }
    SSimulationBlock* block;
    std::mutex lock;
    std::vector<u64> steps;
};

// Every step before the run's last signals the monitor exactly once, after the step counter
// moved on (the signals of the last step are not looked at).
TEST_F(StepTest, EveryStepSignalsTheMonitorOnce) {
    SStepRig rig(kChainNeurons, 16);
    BuildChains(rig.net, kChains, kChainLength);
    CStepCountingEvent event(rig.net.block);
    rig.net.block->stepDoneEvent = &event;
    rig.RunSteps(50);
    rig.mgr.reset();
    std::vector<u64> signalled;
    {
        std::lock_guard<std::mutex> guard(event.lock);
        for (u64 s : event.steps)
            if (s < 50) signalled.push_back(s);
    }
    std::sort(signalled.begin(), signalled.end());
    std::vector<u64> expected(49);
    std::iota(expected.begin(), expected.end(), 1);
    EXPECT_EQ(signalled, expected);
    rig.net.block->stepDoneEvent = nullptr;
}

TEST_F(StepTest, PauseFreezesTheStepCounterAndStopJoinsEveryThread) {
    SStepRig rig(kChainNeurons, 16);
    BuildChains(rig.net, kChains, kChainLength);
    rig.Start();
    SSimulationBlock* b = rig.net.block;
    ASSERT_TRUE(Eventually([&] { return StepOf(b) >= 20; }));
    EXPECT_EQ(rig.Registry().Count(ThreadCategoryCompute), 16);

    for (int round = 0; round < 2; ++round) {
        rig.mgr->PauseSimulation();
        ASSERT_TRUE(rig.Node().lastPauseHeld);
        const u64 held = StepOf(b);
        std::vector<u64> made;
        for (u32 t = 0; t < 16; ++t) made.push_back(rig.Node().pool->ThreadOf(t)->stepsMade.load());
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(StepOf(b), held);
        for (u32 t = 0; t < 16; ++t) EXPECT_EQ(rig.Node().pool->ThreadOf(t)->stepsMade.load(), made[t]);
        // Paused, not stopped: every thread is still there, waiting at the step's end.
        EXPECT_EQ(rig.Registry().Live(), 16);
        rig.mgr->RunSimulation();
        ASSERT_TRUE(Eventually([&] { return StepOf(b) >= held + 10; }));
    }

    // A stop while paused lets the held step go and joins every thread.
    rig.mgr->PauseSimulation();
    ASSERT_TRUE(rig.Node().lastPauseHeld);
    const u64 held = StepOf(b);
    rig.mgr->StopSimulation();
    EXPECT_EQ(rig.Node().threadsNotStopped, 0u);
    EXPECT_EQ(rig.Registry().Live(), 0);
    EXPECT_EQ(rig.Node().pool->ThreadCount(), 0u);
    EXPECT_LE(StepOf(b), held + 1);  // at most the held step completes
    EXPECT_FALSE(Logged("did not stop")) << log;
}

TEST_F(StepTest, StopOfARunningNodeJoinsEveryThreadAfterOneStep) {
    SStepRig rig(kChainNeurons, 16);
    BuildChains(rig.net, kChains, kChainLength);
    rig.Start();
    SSimulationBlock* b = rig.net.block;
    ASSERT_TRUE(Eventually([&] { return StepOf(b) >= 5; }));
    rig.Node().Stop();  // no stop flag in the block: the pool's own decision ends the threads
    EXPECT_EQ(rig.Node().threadsNotStopped, 0u);
    EXPECT_EQ(rig.Registry().Live(), 0);
    EXPECT_EQ(b->stopFlag, 0);
    const u64 after = StepOf(b);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(StepOf(b), after);
}

std::atomic<bool> slowSerialEnds{false};

TEST_F(StepTest, AStopWaitsForAStepThatOutlastsTheGraceTime) {
    // A step's serial end that takes longer than the grace time (as on a machine too busy to run
    // the threads): the stop must not return, and the network must not be freed, before the
    // thread in it has ended.
    SStepRig rig(kChainNeurons, 4);
    BuildChains(rig.net, kChains, kChainLength);
    rig.mgr->AddStepObserver(StepObserverPlace::SerialEnd, {
        [](const SStepEnd&, void*) {
            if (slowSerialEnds.load()) std::this_thread::sleep_for(std::chrono::milliseconds(kCpuNodeStopGraceMs + 300));
        },
        nullptr});
    rig.Start();
    ASSERT_TRUE(Eventually([&] { return StepOf(rig.net.block) >= 3; }));
    slowSerialEnds.store(true);
    const u64 before = StepOf(rig.net.block);
    ASSERT_TRUE(Eventually([&] { return StepOf(rig.net.block) > before; }));  // a slow end is under way
    rig.Node().Stop();
    slowSerialEnds.store(false);
    EXPECT_EQ(rig.Node().threadsNotStopped, 0u);
    EXPECT_EQ(rig.Registry().Live(), 0);
    EXPECT_TRUE(Logged("Waiting for")) << log;
}

TEST_F(StepTest, PauseAndStopFromTwoThreadsDoNotWaitForEachOther) {
    for (int round = 0; round < 5; ++round) {
        SStepRig rig(kChainNeurons, 8);
        BuildChains(rig.net, kChains, kChainLength);
        rig.Start();
        ASSERT_TRUE(Eventually([&] { return StepOf(rig.net.block) >= 3; }));
        std::thread pauser([&] { rig.Node().pool->SuspendAll(); });
        std::thread stopper([&] { rig.Node().Stop(); });
        pauser.join();
        stopper.join();
        EXPECT_EQ(rig.Node().threadsNotStopped, 0u);
        EXPECT_EQ(rig.Registry().Live(), 0);
    }
}

TEST_F(StepTest, ThreadsThatNeverStartedStopWithoutTakingPart) {
    CStepNetwork net(kChainNeurons, 8);
    BuildChains(net, kChains, kChainLength);
    CComputeMgr mgr;
    mgr.AttachSimulationData(net.block, net.RunSettings());
    mgr.DiscoverComputeNodes();
    auto* node = static_cast<CLocalComputeNode*>(mgr.Data()->entries.at(0).node);
    SWaitableEvent event;
    ThreadRegistry registry(event);
    CpuComputeThreadPool pool(&registry, net.block, &mgr, node, kChainNeurons);
    pool.warmupNoise = net.RunSettings().warmupNoise;
    pool.CreateThreads(CpuComputeThread::Factory(), 8);
    EXPECT_EQ(pool.ThreadCount(), 8u);
    EXPECT_EQ(pool.StopAll(20000), 0u);
    EXPECT_EQ(pool.ThreadCount(), 0u);
    EXPECT_EQ(mgr.Data()->entries[0].threadIndexCount, 0u);  // nobody registered at the barrier
    EXPECT_EQ(StepOf(net.block), 0u);
}

TEST_F(StepTest, SpikesSubmittedWhileSteppingAreDeliveredExactlyOnce) {
    // Sources 0..999 never fire on their own; each has one synapse onto target 1000 + i. External
    // sources 0..499 have one synapse each onto 2000 + j. A delivery releases exactly 0.375 and
    // AMPA does not decay, so a target's gAmpa tells how often its synapse was reached.
    constexpr u32 kSources = 1000, kExternal = 500, kNeurons = 2600;
    SStepRig rig(kNeurons, 16, ReleaseKind::Counting);
    for (u32 i = 0; i < kSources; ++i) rig.net.Connect(i, kSources + i, u16(i % 4), 1.0f);
    for (u32 j = 0; j < kExternal; ++j) EXPECT_EQ(rig.net.AddExternalSource(2 * kSources + j, u16(j % 3), 1.0f), j);
    rig.net.Finalize();
    rig.Start();
    SSimulationBlock* b = rig.net.block;
    ASSERT_TRUE(Eventually([&] { return StepOf(b) >= 3; }));

    std::vector<u32> order(kSources), external(kExternal);
    std::iota(order.begin(), order.end(), 0u);
    std::iota(external.begin(), external.end(), 0u);
    std::mt19937 random(12345);
    std::shuffle(order.begin(), order.end(), random);
    std::shuffle(external.begin(), external.end(), random);
    std::atomic<u64> submittedDuring{0};
    std::thread submitter([&] {
        const u64 from = StepOf(b);
        size_t i = 0, j = 0, batch = 0;
        while (i < order.size() || j < external.size()) {
            // Every eighth batch waits for the next step, so the submissions span several steps
            // however long a step takes.
            if (++batch % 8 == 0) {
                const u64 now = StepOf(b);
                Eventually([&] { return StepOf(b) > now; });
            }
            const size_t n = 1 + random() % 17;
            const size_t m = std::min(n, order.size() - i);
            if (m) rig.mgr->SubmitNeuronSpikes(0, u32(m), order.data() + i);
            i += m;
            const size_t e = std::min<size_t>(1 + random() % 5, external.size() - j);
            if (e) rig.mgr->SubmitRetinaSpikes(0, u32(e), external.data() + j);
            j += e;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        submittedDuring = StepOf(b) - from;
    });
    submitter.join();
    // Indices outside the network or the source table are refused, not pushed.
    const u32 bad[3] = {kNeurons, 0xFFFFFFFFu, kNeurons + 7};
    rig.mgr->SubmitNeuronSpikes(0, 3, bad);
    const u32 badSource[1] = {kExternal};
    rig.mgr->SubmitRetinaSpikes(0, 1, badSource);
    const u64 done = StepOf(b);
    ASSERT_TRUE(Eventually([&] { return StepOf(b) >= done + 8; }));
    rig.Node().Stop();
    ASSERT_EQ(rig.Node().threadsNotStopped, 0u);
    EXPECT_GT(submittedDuring.load(), 2u);  // the submissions spanned several steps

    u32 lost = 0, doubled = 0;
    for (u32 i = 0; i < kSources + kExternal; ++i) {
        const u32 target = i < kSources ? kSources + i : 2 * kSources + (i - kSources);
        const f32 g = rig.net.Soma(target).gAmpa;
        if (g == 0.0f) ++lost;
        if (g != 0.0f && g != 0.375f) ++doubled;
        EXPECT_NE(rig.net.SynapseOnto(target)->lastArrival, 0u) << target;
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(doubled, 0u);
    EXPECT_TRUE(Logged("ComputeThreadPool: 3 submitted spikes of neurons outside the network dropped")) << log;
    EXPECT_TRUE(Logged("ComputeThreadPool: 1 submitted spikes of unknown external sources dropped")) << log;
}

// Pacemakers 1004..2007 fire together; each has one synapse, without delay, onto target i - 1004.
// With 16 threads the last fixed slice holds the 8 neurons beyond 16 x 125 and more spiking
// neurons than a thread's spike list has room for.
void RunSynchronousPacemakers(bool workQueue) {
    constexpr u32 kHalf = 1004, kNeurons = 2 * kHalf;
    SStepRig rig(kNeurons, 16, ReleaseKind::Counting, 1, workQueue);
    for (u32 i = 0; i < kHalf; ++i) {
        rig.net.SetDrive(kHalf + i, 120.0f);
        rig.net.Connect(kHalf + i, i, 0, 1.0f);
    }
    rig.net.Finalize();
    rig.RunSteps(300);
    u64 all = 0;
    for (u32 n = 0; n < kNeurons; ++n) all += rig.net.records[n].spikeCount;
    EXPECT_EQ(rig.net.block->cumulativeSpikes, all);
    for (u32 i = 0; i < kHalf; ++i) {
        const u32 spikes = rig.net.records[kHalf + i].spikeCount;
        ASSERT_GT(spikes, 1u) << kHalf + i;
        EXPECT_EQ(rig.net.Soma(i).gAmpa, 0.375f * f32(spikes)) << "target " << i;
    }
}

TEST_F(StepTest, EverySpikeOfAStepReachesItsSynapsesWithFixedSlices) { RunSynchronousPacemakers(false); }
TEST_F(StepTest, EverySpikeOfAStepReachesItsSynapsesWithWorkStealing) { RunSynchronousPacemakers(true); }

// Driven sources (every fifth neuron, on both nodes with two) reach the other neurons through 24
// synapses each, with delays of 0 to 5 steps; the targets have no synapses of their own, so the
// sources fire the same whatever the threads do. A delivery releases exactly 0.375 and AMPA does
// not decay, so a target's gAmpa counts the events it received: with any number of threads and
// nodes every target must receive the same events as with one thread, and every synapse must
// have been reached last in the same step.
struct SFanInRun {
    std::vector<f32> gAmpa;
    std::vector<u32> lastArrival;  // per target, of each of its synapses in order
    u64 sourceSpikes = 0;
};

SFanInRun RunFanIn(u32 threads, u32 nodes, ReleaseKind kind = ReleaseKind::Counting, bool weighted = false) {
    constexpr u32 kNeurons = 2000, kFanIn = 24;
    SStepRig rig(kNeurons, threads, kind, nodes);
    std::mt19937 random(777);
    std::vector<u32> sources;
    for (u32 n = 0; n < kNeurons; n += 5) {
        sources.push_back(n);
        rig.net.SetDrive(n, 60.0f + f32(n % 37));
    }
    for (u32 t = 0; t < kNeurons; ++t) {
        if (t % 5 == 0) continue;
        for (u32 k = 0; k < kFanIn; ++k) {
            const u32 from = sources[random() % sources.size()];
            const u16 delay = u16(random() % 6);
            rig.net.Connect(from, t, delay, weighted ? 0.3f + 0.01f * f32(random() % 97) : 1.0f);
        }
    }
    rig.net.Finalize();
    rig.RunSteps(250);
    SFanInRun run;
    for (u32 n = 0; n < kNeurons; ++n) {
        run.gAmpa.push_back(rig.net.Soma(n).gAmpa);
        for (u32 j = 0; j < rig.net.Soma(n).synapseCount; ++j) run.lastArrival.push_back(rig.net.SynapseOnto(n, j)->lastArrival);
    }
    for (u32 s : sources) run.sourceSpikes += rig.net.records[s].spikeCount;
    return run;
}

struct SThreadsAndNodes {
    u32 threads, nodes;
};
const SThreadsAndNodes kDeliveryCases[] = {{4, 1}, {16, 1}, {2, 2}, {4, 2}, {16, 2}};

/// Runs the fan-in network with every thread and node count of kDeliveryCases; each run must end
/// as `reference` (one thread): the same source spikes, every gAmpa bit for bit, every synapse
/// reached last in the same step.
void ExpectEveryCaseEndsAs(const SFanInRun& reference, ReleaseKind kind, bool weighted) {
    for (const SThreadsAndNodes& c : kDeliveryCases) {
        SCOPED_TRACE(testing::Message() << c.threads << " threads, " << c.nodes << " nodes");
        const SFanInRun run = RunFanIn(c.threads, c.nodes, kind, weighted);
        EXPECT_EQ(run.sourceSpikes, reference.sourceSpikes);
        ASSERT_EQ(run.gAmpa.size(), reference.gAmpa.size());
        EXPECT_EQ(memcmp(run.gAmpa.data(), reference.gAmpa.data(), run.gAmpa.size() * sizeof(f32)), 0);
        EXPECT_EQ(run.lastArrival, reference.lastArrival);
    }
}

TEST_F(StepTest, EveryThreadCountAndNodeCountDeliversTheSameEvents) {
    const SFanInRun reference = RunFanIn(1, 1);
    ASSERT_GT(reference.sourceSpikes, 400u);
    f64 events = 0;
    for (f32 g : reference.gAmpa) events += g / 0.375f;
    EXPECT_GT(events, 10000.0);  // the chunks cut through many targets' synapses
    ExpectEveryCaseEndsAs(reference, ReleaseKind::Counting, false);
}

// With uneven weights and short-term plasticity the order of a compartment's adds shows in the
// last bits of its conductance: every target must still end bit for bit as with one thread,
// however many threads shared the delivery and whichever of them took which chunk.
TEST_F(StepTest, ConductanceSumsDoNotDependOnTheThreadsOrTheirTiming) {
    const SFanInRun reference = RunFanIn(1, 1, ReleaseKind::Plastic, true);
    ASSERT_GT(reference.sourceSpikes, 400u);
    ExpectEveryCaseEndsAs(reference, ReleaseKind::Plastic, true);
}

// Phase B's chunks: cut at compartment starts, each taken exactly once per step however many
// threads take at once, every thread starting on its own run, and a new step starting over.
TEST_F(StepTest, DeliveryChunksAreTakenOncePerStepOwnRunFirst) {
    constexpr u32 kNeurons = 1000, kThreads = 16;
    SStepRig rig(kNeurons, kThreads, ReleaseKind::Plastic, 2);
    std::mt19937 random(5);
    for (u32 t = 0; t < kNeurons; ++t)
        for (u32 k = 0, n = 1 + random() % 40; k < n; ++k) rig.net.Connect(random() % kNeurons, t, 1, 1.0f);
    rig.net.Finalize();
    rig.RunSteps(1);
    CpuComputeThreadPool& pool = *rig.Node().pool;

    for (u32 node = 0; node < 2; ++node) {
        const std::vector<u32>& chunks = pool.DeliveryChunks(node);
        ASSERT_GT(chunks.size(), kThreads / 2) << "node " << node;
        EXPECT_EQ(chunks.front(), 0u);
        std::vector<u32> starts;
        for (u32 n = kNeurons * node / 2; n < kNeurons * (node + 1) / 2; ++n) starts.push_back(rig.net.Soma(n).firstSynapse);
        for (u32 c = 1; c < chunks.size(); ++c) {
            EXPECT_GT(chunks[c], chunks[c - 1]);
            EXPECT_NE(std::find(starts.begin(), starts.end(), chunks[c]), starts.end()) << "chunk " << c << " of node " << node;
        }
    }

    // Threads 0-7 are node 0's, 8-15 node 1's. Each takes one chunk in turn, the first of its own
    // run; then all take at once until nothing is left.
    for (u32 step : {7u, 8u}) {
        std::vector<std::vector<std::pair<u32, u32>>> taken(kThreads);
        for (u32 t = 0; t < kThreads; ++t) {
            u32 first = 0, end = 0;
            ASSERT_TRUE(pool.TakeDeliveryChunk(t, step, &first, &end)) << "thread " << t;
            const u32 node = t / 8;
            const std::vector<u32>& chunks = pool.DeliveryChunks(node);
            EXPECT_EQ(first, chunks[chunks.size() * (t - node * 8) / 8]) << "thread " << t;
            taken[t].emplace_back(first, end);
        }
        std::vector<std::thread> takers;
        std::atomic<u32> ready{0};
        for (u32 t = 0; t < kThreads; ++t)
            takers.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) {
                }
                u32 first, end;
                while (pool.TakeDeliveryChunk(t, step, &first, &end)) taken[t].emplace_back(first, end);
            });
        for (std::thread& t : takers) t.join();
        for (u32 node = 0; node < 2; ++node) {
            const std::vector<u32>& chunks = pool.DeliveryChunks(node);
            std::vector<std::pair<u32, u32>> all;
            for (u32 t = node * 8; t < node * 8 + 8; ++t) all.insert(all.end(), taken[t].begin(), taken[t].end());
            std::sort(all.begin(), all.end());
            ASSERT_EQ(all.size(), chunks.size()) << "step " << step << ", node " << node;
            for (u32 c = 0; c < chunks.size(); ++c) {
                EXPECT_EQ(all[c].first, chunks[c]);
                EXPECT_EQ(all[c].second, c + 1 < chunks.size() ? chunks[c + 1] : kShareToEnd);
            }
        }
    }
}

TEST_F(StepTest, WeightHistogramCountsNetworkSynapsesOfEverySliceAtStepZero) {
    // 1003 neurons over 16 threads: the last slice carries the 11 neurons beyond 16 x 62, and the
    // histogram synapses sit on the last neuron.
    constexpr u32 kNeurons = 1003;
    SStepRig rig(kNeurons, 16, ReleaseKind::Plastic, 1, false);
    const f32 weights[] = {0.5f, 3.99f, 8.999f, 9.0f, 12.7f, 260.0f, -0.5f};
    for (u32 k = 0; k < 7; ++k) rig.net.Connect(k, kNeurons - 1, 5, weights[k]);
    rig.net.AddExternalSource(kNeurons - 1, 5, 2.0f);  // not a network source: not counted
    rig.net.Connect(7, 500, 5, 1.5f);
    rig.net.Finalize();
    EXPECT_EQ(rig.net.block->delayRingLength, 6);
    rig.RunSteps(1);
    const u32* h = rig.net.block->weightHistogram;
    const u32 expected[10] = {1, 1, 0, 1, 0, 0, 0, 0, 1, 4};
    for (u32 i = 0; i < 10; ++i) EXPECT_EQ(h[i], expected[i]) << "bin " << i;
    EXPECT_EQ(rig.net.block->weightHistogramTotal, 8u);
}

// ---- Spontaneous release and voltage colours ------------------------------------------------

// Triangles of the release tests: 1 a cortical triangle whose first corner is labelled, 2 one
// whose first corner is not, 10 an LGN triangle, 11 another thalamic one.
u16 TestCorticalRegion(u32 t) { return t == 1 ? 5 : t == 2 ? 0 : 0xFFFF; }
u16 TestThalamicNucleus(u32 t) { return t == 10 ? u16(NucleusLateralGeniculate) : t == 11 ? 0x8001 : 0; }

struct SReleaseCase {
    const char* what;
    bool relay;
    u32 triangle;
    bool disabled;
    u32 expected;  // deliveries to its target in 150 steps with every draw releasing
};

TEST_F(StepTest, SpontaneousReleaseWarmsUpThenFollowsItsPopulations) {
    // Every silent eligible neuron releases every step (threshold 0xFFFFFFFF); each source's only
    // terminal reaches its own target without delay, whose gAmpa counts the releases.
    const SReleaseCase cases[] = {
        {"pyramidal cell without a triangle: the warm-up only", false, 0xFFFFFFFFu, false, 100},
        {"relay cell of the LGN with retinal input: never", true, 10, false, 0},
        {"relay cell of another nucleus: always", true, 11, false, 150},
        {"cell on a labelled cortical triangle: always", false, 1, false, 150},
        {"cell on an unlabelled cortical triangle: the warm-up only", false, 2, false, 100},
        {"disabled cell: never", false, 1, true, 0},
    };
    constexpr u32 kCases = sizeof cases / sizeof cases[0];
    SStepRig rig(2 * kCases + 1, 4, ReleaseKind::Counting, 1, true,
                 SReleaseGeometry{&TestCorticalRegion, &TestThalamicNucleus});
    std::vector<u32> triangles(2 * kCases + 1, 0xFFFFFFFFu);
    for (u32 i = 0; i < kCases; ++i) {
        if (cases[i].relay) rig.net.MakeRelay(i);
        triangles[i] = cases[i].triangle;
        if (cases[i].disabled) rig.net.records[i].flags |= NeuronDisabled;
        rig.net.Connect(i, kCases + i, 0, 1.0f);
    }
    rig.net.Finalize();
    rig.settings.warmupNoise = true;
    neuronPlacementTriangle = triangles.data();
    SSimulationBlock* b = rig.net.block;
    b->mpspThreshold = 0xFFFFFFFFu;
    b->corticalMpspInsertion = 1;
    b->thalamicMpspInsertion = 1;
    b->RetinalInput = 1;
    rig.RunSteps(150);
    for (u32 i = 0; i < kCases; ++i) {
        EXPECT_EQ(rig.net.Soma(kCases + i).gAmpa, 0.375f * f32(cases[i].expected)) << cases[i].what;
        EXPECT_EQ(rig.net.records[i].spikeCount, 0u) << cases[i].what;  // releases are not spikes
    }
}

TEST_F(StepTest, ReleaseFlagsAndThresholdGateTheDraws) {
    struct Case {
        const char* what;
        u32 threshold;
        u8 skipWarmup;
        u8 experiments;
        u32 expected;
    };
    const Case cases[] = {
        {"threshold 0: nothing", 0, 0, 0, 0},
        {"warm-up skipped, no population flag: nothing", 0xFFFFFFFFu, 1, 0, 0},
        {"experiments on, hemisphere switched off: nothing", 0xFFFFFFFFu, 0, 1, 0},
        {"every draw releases during the warm-up", 0xFFFFFFFFu, 0, 0, 100},
    };
    for (const Case& c : cases) {
        SStepRig rig(2, 2, ReleaseKind::Counting);
        rig.net.Connect(0, 1, 0, 1.0f);
        rig.net.Finalize();
        rig.settings.warmupNoise = c.skipWarmup == 0;
        SSimulationBlock* b = rig.net.block;
        b->mpspThreshold = c.threshold;
        b->experimentsEnabled = c.experiments;
        b->volumeCentre[0] = 100.0f;  // every soma lies left of the midline
        b->experimentHemisphere[0] = 0;
        rig.RunSteps(120);
        EXPECT_EQ(rig.net.Soma(1).gAmpa, 0.375f * f32(c.expected)) << c.what;
    }
}

// A release rate of nothing (threshold 0) releases nothing, even where the draw is exactly 0;
// the same draw releases once the threshold lets any through.
TEST_F(StepTest, AReleaseRateOfNothingNeverReleases) {
    constexpr u64 kStep = 5;
    const u64 start = StartWithADrawOfZero(0, kStep);
    ASSERT_EQ(KeyedDraw(start, 0, kStep), 0u);
    const CFixedStartValues fixed(start);
    for (const u32 threshold : {0u, 1u}) {
        SStepRig rig(2, 2, ReleaseKind::Counting);
        rig.net.Connect(0, 1, 0, 1.0f);
        rig.net.Finalize();
        rig.settings.warmupNoise = true;
        rig.net.block->mpspThreshold = threshold;
        rig.RunSteps(20);
        EXPECT_EQ(rig.Node().pool->releaseStart, start);
        EXPECT_EQ(rig.net.Soma(1).gAmpa, threshold == 0 ? 0.0f : 0.375f) << threshold;
    }
}

// ---- The thalamic noise current ----------------------------------------------------------------

TEST(NoiseDrawTest, IsANearNormalValueOfTheStartTheNeuronAndTheStepAlone) {
    constexpr u64 kStart = 0x243F6A8885A308D3ull;
    const u64 start = NoiseStartOf(kStart);
    EXPECT_NE(start, kStart);
    EXPECT_NE(NoiseStartOf(kStart + 1), start);
    f64 sum = 0.0, squares = 0.0;
    u32 beyondTwo = 0, draws = 0;
    for (u32 n = 0; n < 400; ++n)
        for (u64 step = 0; step < 500; ++step) {
            const f64 z = NoiseDraw(start, n, step);
            ASSERT_TRUE(std::isfinite(z));
            sum += z;
            squares += z * z;
            beyondTwo += std::fabs(z) > 2.0 ? 1u : 0u;
            ++draws;
        }
    const f64 mean = sum / draws;
    EXPECT_NEAR(mean, 0.0, 0.01);
    EXPECT_NEAR(std::sqrt(squares / draws - mean * mean), 1.0, 0.01);
    // Near a normal value's share beyond two deviations (0.0455; the sum of eight uniform values
    // has a little less of its weight in the tails).
    EXPECT_NEAR(f64(beyondTwo) / draws, 0.044, 0.003);
    // The same start, neuron and step give the same value; another of any gives another.
    EXPECT_EQ(NoiseDraw(start, 7, 11), NoiseDraw(start, 7, 11));
    EXPECT_NE(NoiseDraw(start, 7, 11), NoiseDraw(start, 8, 11));
    EXPECT_NE(NoiseDraw(start, 7, 11), NoiseDraw(start, 7, 12));
    EXPECT_NE(NoiseDraw(start, 7, 11), NoiseDraw(start + 1, 7, 11));
}

/// The somatic voltages of a network of resting cells, every other one a relay cell, after
/// `steps` steps on `threads` threads with the thalamic noise current `noise` (pA) and the run's
/// one start value `start`.
std::vector<f32> SomataAfterNoise(u32 neurons, u32 threads, f32 noise, u64 start, u64 steps) {
    const CFixedStartValues fixed(start);
    SStepRig rig(neurons, threads);
    for (u32 n = 0; n < neurons; n += 2) rig.net.MakeRelay(n);
    rig.net.Finalize();
    rig.net.block->NoiseCurrentTha = noise;
    rig.RunSteps(steps);
    EXPECT_EQ(rig.Node().pool->releaseStart, start);
    std::vector<f32> v(neurons);
    for (u32 n = 0; n < neurons; ++n) v[n] = rig.net.Soma(n).v;
    return v;
}

TEST_F(StepTest, ThalamicNoiseMovesTheThalamicSomataAloneAndTheSameOnAnyThreadCount) {
    constexpr u32 kNeurons = 64;
    constexpr u64 kStart = 0x13198A2E03707344ull;
    // Without noise (the default) the relay and the pyramidal cells (of one membrane) stay alike.
    const std::vector<f32> quiet = SomataAfterNoise(kNeurons, 4, 0.0f, kStart, 200);
    for (u32 n = 0; n < kNeurons; ++n) EXPECT_EQ(quiet[n], quiet[0]) << n;
    // One step: a relay soma (C 100 pF, steps of 1 ms) moves by the current over C, for its own
    // draw of the run's start; the pyramidal cells do not move.
    const std::vector<f32> still = SomataAfterNoise(kNeurons, 4, 0.0f, kStart, 1);
    const std::vector<f32> once = SomataAfterNoise(kNeurons, 4, 40.0f, kStart, 1);
    const u64 noiseStart = NoiseStartOf(kStart);
    for (u32 n = 0; n < kNeurons; ++n) {
        const f32 kick = n % 2 == 0 ? 40.0f * 1.0f / 100.0f * NoiseDraw(noiseStart, n, 0) : 0.0f;
        EXPECT_FLOAT_EQ(once[n], still[n] + kick) << n;
    }
    // Many steps: the relay cells wander, each its own way, and 1 and 4 threads give the same
    // voltages bit for bit; another start gives other ones.
    const std::vector<f32> one = SomataAfterNoise(kNeurons, 1, 40.0f, kStart, 200);
    const std::vector<f32> four = SomataAfterNoise(kNeurons, 4, 40.0f, kStart, 200);
    const std::vector<f32> other = SomataAfterNoise(kNeurons, 4, 40.0f, kStart + 1, 200);
    EXPECT_EQ(one, four);
    std::set<f32> relays;
    for (u32 n = 0; n < kNeurons; ++n) {
        if (n % 2) {
            EXPECT_EQ(four[n], quiet[n]) << n;
            continue;
        }
        EXPECT_NE(four[n], quiet[n]) << n;
        EXPECT_NE(four[n], other[n]) << n;
        relays.insert(four[n]);
    }
    EXPECT_GT(relays.size(), kNeurons / 4);  // not one value for all
}

TEST_F(StepTest, ANeuronWithoutCompartmentsIsSkippedByEveryStep) {
    // A network build leaves a neuron that its synapse phase gave no compartments without any.
    constexpr u32 kNeurons = 16;
    SStepRig rig(kNeurons, 4, ReleaseKind::Counting);
    for (u32 n = 0; n < kNeurons; ++n) rig.net.SetDrive(n, 200.0f);
    rig.net.Connect(2, 3, 0, 1.0f);
    rig.net.Finalize();
    for (u32 n : {5u, 11u}) {
        rig.net.records[n].compartments = nullptr;
        rig.net.records[n].compartmentCount = 0;
    }
    SSimulationBlock* b = rig.net.block;
    rig.settings.warmupNoise = true;  // the release draws look at every silent neuron
    b->mpspThreshold = 0xFFFFFFFFu;
    b->corticalMpspInsertion = 1;
    b->thalamicMpspInsertion = 1;
    b->visualizationEnabled = 1;
    rig.RunSteps(40, [&](CLocalComputeNode& node) {
        const SVoltageTextureDesc texture{1, kNeurons, 1};
        node.SetVoltageTextures(&texture, 1);
        memset(node.voltageBuffer, 0xEE, kNeurons);
    });
    for (u32 n = 0; n < kNeurons; ++n) {
        if (n == 5 || n == 11) {
            EXPECT_EQ(rig.net.records[n].spikeCount, 0u) << n;
            EXPECT_EQ(rig.Node().voltageBuffer[n], 0xEE) << n;  // not drawn
        } else {
            EXPECT_GT(rig.net.records[n].spikeCount, 0u) << n;  // the others still step
        }
    }
}

TEST_F(StepTest, VoltageColoursAreWrittenWhileTheViewShowsThem) {
    constexpr u32 kNeurons = 64;
    for (u8 visible : {0, 1}) {
        SStepRig rig(kNeurons, 4);
        for (u32 n = 0; n < kNeurons; n += 2) rig.net.SetDrive(n, 100.0f + f32(n));
        rig.net.records[7].flags |= NeuronDisabled;
        rig.net.Finalize();
        rig.net.block->visualizationEnabled = visible;
        rig.RunSteps(57, [&](CLocalComputeNode& node) {
            const SVoltageTextureDesc texture{1, kNeurons, 1};
            node.SetVoltageTextures(&texture, 1);
            memset(node.voltageBuffer, 0xEE, kNeurons);
        });
        const std::vector<u8> colours(rig.Node().voltageBuffer, rig.Node().voltageBuffer + kNeurons);
        for (u32 n = 0; n < kNeurons; ++n) {
            if (!visible || n == 7) {
                EXPECT_EQ(colours[n], 0xEE) << n;  // not shown, or a disabled neuron
            } else {
                EXPECT_EQ(colours[n], VoltageColourByte(rig.net.Soma(n).v, -60.0f, 35.0f)) << n;
            }
        }
        if (visible) {
            // Some neurons rest at the bottom of the scale, driven ones are above it.
            EXPECT_EQ(colours[1], 0);
            EXPECT_GT(*std::max_element(colours.begin(), colours.end()), 0);
        }
    }
}

TEST_F(StepTest, ComputeThreadsTakeTheEegCurrentsOfTheirNeuronsOnceEverySampleInterval) {
    // A network without synapses: nothing arrives in phase B, so what a thread takes after its
    // update stays the neuron's current until the next step updates it.
    constexpr u32 kNeurons = 256;
    SStepRig rig(kNeurons, 4);
    rig.net.Finalize();
    for (u32 n = 0; n < kNeurons; ++n) {
        SCompartment& c = rig.net.Soma(n);
        c.v = -75.0f + 0.05f * f32(n);
        c.gAmpa = 0.01f * f32(n % 7);
        c.gNmda = 0.02f;
        c.gGabaA = 0.005f * f32(n % 3);
    }
    SSimulationBlock* b = rig.net.block;
    b->eegEnabled = 1;
    engineEeg.Attach(b);
    engineEeg.PlaceElectrodes(SNetworkView{});  // no geometry: every electrode starts empty
    // Electrode 0 lists every third neuron, electrode 1 every sixth: those are in both lists.
    std::vector<u32> listed;
    for (u32 n = 0; n < kNeurons; n += 3) listed.push_back(n);
    const u32 first = u32(listed.size());
    for (u32 n = 0; n < kNeurons; n += 6) listed.push_back(n);
    free(b->eegNeurons);
    b->eegNeurons = static_cast<u32*>(malloc(listed.size() * sizeof(u32)));
    memcpy(b->eegNeurons, listed.data(), listed.size() * sizeof(u32));
    b->eegNeuronCount = u32(listed.size());
    engineEeg.electrodes[0].firstNeuron = 0;
    engineEeg.electrodes[0].endNeuron = engineEeg.electrodes[0].neuronCount = first;
    engineEeg.electrodes[1].firstNeuron = first;
    engineEeg.electrodes[1].endNeuron = u32(listed.size());
    engineEeg.electrodes[1].neuronCount = u32(listed.size()) - first;
    for (u32 e = 2; e < engineEeg.electrodeCount; ++e) engineEeg.electrodes[e].firstNeuron = engineEeg.electrodes[e].endNeuron = u32(listed.size());
    engineEeg.IndexEntries();
    EXPECT_EQ(engineEeg.FirstEntryOf(12), 4u);
    EXPECT_EQ(engineEeg.nextEntry[4], first + 2);
    EXPECT_EQ(engineEeg.nextEntry[first + 2], kNoEegEntry);
    EXPECT_EQ(engineEeg.FirstEntryOf(13), kNoEegEntry);
    EXPECT_EQ(engineEeg.FirstEntryOf(kNeurons), kNoEegEntry);

    // Every neuron's current at the end of each step (nothing arrives, so it is the one its thread
    // took right after updating it in that step).
    struct SCurrents {
        CStepNetwork* net;
        std::vector<std::vector<f32>> byStep;
    } seen{&rig.net, {}};
    rig.mgr->AddStepObserver(StepObserverPlace::SerialEnd, {
        [](const SStepEnd&, void* context) {
            auto* s = static_cast<SCurrents*>(context);
            std::vector<f32> now(kNeurons);
            for (u32 n = 0; n < kNeurons; ++n) now[n] = NeuronTransmembraneCurrent(&s->net->records[n]);
            s->byStep.push_back(std::move(now));
        },
        &seen});
    rig.RunSteps(25);
    ASSERT_EQ(seen.byStep.size(), 25u);
    for (u32 i = 0; i < listed.size(); ++i) {
        const u32 n = listed[i];
        u64 last = 0;  // the neuron's last step of taking its current
        for (u64 step = 0; step < 25; ++step)
            if (EegCurrentsStep(step, n)) last = step;
        ASSERT_EQ(engineEeg.threadCurrents[i], seen.byStep[last][n]) << "entry " << i << ", neuron " << n;
        ASSERT_NE(engineEeg.threadCurrents[i], 0.0f) << i;
    }
    // Once the threads have stopped, samples read the compartments again.
    EXPECT_EQ(engineEeg.threadsTakeCurrents.load(), 0);
    engineEeg.Release();
}

// ---- The pool's set-up -------------------------------------------------------------------------

class PoolSetupTest : public StepTest {};

TEST_F(PoolSetupTest, SlicesCoverTheNodeAndSmallNodesGetFourRecords) {
    CStepNetwork net(1003, 4);
    net.Finalize();
    CLocalComputeNode node;
    SNodeRange range{};
    range.endNeuron = 1003;
    node.SetNeuronRange(&range);
    SWaitableEvent event;
    ThreadRegistry registry(event);
    {
        CpuComputeThreadPool pool(&registry, net.block, nullptr, &node, 1003);
        pool.warmupNoise = net.RunSettings().warmupNoise;
        u8 colours[16];
        pool.SetVoltageTextures(colours, 4, 4);  // before the threads exist
        pool.CreateThreads(CpuComputeThread::Factory(), 4);
        const u32 expected[4][2] = {{0, 250}, {250, 500}, {500, 750}, {750, 1003}};
        for (u32 i = 0; i < 4; ++i) {
            SComputeThreadState* r = pool.StateOf(i);
            ASSERT_NE(r, nullptr);
            EXPECT_EQ(r->threadIndex, i);
            EXPECT_EQ(r->threadCount, 4);
            EXPECT_EQ(r->sliceFirst, expected[i][0]);
            EXPECT_EQ(r->sliceEnd, expected[i][1]);
            EXPECT_EQ(r->nodeFirst, 0u);
            EXPECT_EQ(r->lgnFirst, 0u);
            EXPECT_EQ(r->remoteCount, 0);
            EXPECT_EQ(r->block, net.block);
            ASSERT_NE(r->delayBuffers, nullptr);
            EXPECT_EQ(r->delayBuffers->owner, r);
            EXPECT_EQ(r->random.multZ[0], 18000u);
            EXPECT_EQ(r->random.counter, 0u);
            CpuComputeThread* t = pool.ThreadOf(i);
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(t->Name(), "QUIV_LocalCpuComputeThread");
            EXPECT_EQ(t->workerIndex, i32(i));
            EXPECT_EQ(t->voltageBytes.load(), colours);  // the earlier request reached it
            EXPECT_EQ(static_cast<BasicThread*>(r->handle), static_cast<BasicThread*>(t));
        }
        EXPECT_EQ(NodeWorkerRecords(net.block, 0), pool.stateArrays[0]);
        u8 volume[8];
        pool.SetVolumeTexture(volume, 4, 2);
        for (u32 i = 0; i < 4; ++i) EXPECT_EQ(pool.ThreadOf(i)->volumeBuffer, volume);
        EXPECT_EQ(pool.StopAll(20000), 0u);
    }
    EXPECT_EQ(NodeWorkerRecords(net.block, 0), nullptr);

    // One thread on its node still gets room for four records and four thread objects.
    CStepNetwork small(100, 1);
    small.Finalize();
    CLocalComputeNode one;
    range.endNeuron = 100;
    one.SetNeuronRange(&range);
    CpuComputeThreadPool pool(&registry, small.block, nullptr, &one, 100);
    pool.warmupNoise = small.RunSettings().warmupNoise;
    pool.CreateThreads(CpuComputeThread::Factory(), 1);
    EXPECT_EQ(pool.ThreadsOnNode(0), 1u);
    EXPECT_EQ(pool.RecordsOnNode(0), 4u);
    EXPECT_EQ(pool.StateOf(0)->sliceEnd, 100u);
    EXPECT_EQ(pool.StopAll(20000), 0u);
}

TEST_F(PoolSetupTest, WithoutAReplacementTheTablesComeFromTheRunsConversionOfTheProject) {
    CStepNetwork net(100, 2);
    net.Finalize();
    projectKernelSource = nullptr;
    CNeuroProject project;
    auto* base = new SBaseNeuron();
    base->StdpTPlusFac = 10;
    base->StdpTMinusFac = 30;
    base->StdpThetaMinus = -55;
    base->StdpTXFac = 20;
    base->PrecomputeStdp();
    ASSERT_TRUE(project.AddBaseType(base));
    ASSERT_TRUE(project.AddNeuronType(new SNeuron()));
    project.synapseTypes.resize(2);
    project.synapseTypes[1].U = 0.25f;
    project.synapseTypes[1].F = 400;
    project.synapseTypes[1].D = 200;
    project.synapseTypes[1].FastRatio = 0.75f;
    project.synapseTypes[1].SlowRatio = 0.5f;
    project.typeModelParams[1].values[3] = 123.0f;
    SetProjectOf(net.block, &project);

    CLocalComputeNode node;
    SNodeRange range{};
    range.endNeuron = 100;
    node.SetNeuronRange(&range);
    SWaitableEvent event;
    ThreadRegistry registry(event);
    {  // Without a manager there is no run, so no conversion: the threads get no tables.
        CpuComputeThreadPool orphan(&registry, net.block, nullptr, &node, 100);
        orphan.warmupNoise = net.RunSettings().warmupNoise;
        orphan.CreateThreads(CpuComputeThread::Factory(), 1);
        EXPECT_EQ(orphan.kernelSource, nullptr);
        EXPECT_EQ(orphan.StopAll(20000), 0u);
    }
    CComputeMgr mgr;
    mgr.AttachSimulationData(net.block, net.RunSettings());
    CpuComputeThreadPool pool(&registry, net.block, &mgr, &node, 100);
    pool.warmupNoise = net.RunSettings().warmupNoise;
    pool.CreateThreads(CpuComputeThread::Factory(), 2);
    const SProjectKernelSource* source = pool.kernelSource;
    ASSERT_NE(source, nullptr);
    void* simulation = nullptr;
    ASSERT_EQ(mgr.QuerySimulation(&simulation), StatusOk);
    EXPECT_EQ(source, static_cast<CSimulation*>(static_cast<ISimulation*>(simulation))->KernelSource());
    static_cast<ISimulation*>(simulation)->Release();
    EXPECT_EQ(source->tables.typeBase[0], NeuronTypeTables.typeBase[0]);
    EXPECT_EQ(source->tables.typeModelParams, project.typeModelParams);
    EXPECT_EQ(source->tables.baseTypeCount, 1u);
    EXPECT_EQ(source->tables.baseParams[0].thetaMinus, -55.0f);
    EXPECT_EQ(source->tables.baseParams[0].xDecay[20], base->xDecayTable[20]);
    EXPECT_EQ(source->neuronTypeCount, 1u);
    ASSERT_EQ(source->synapseTypeCount, 2u);
    EXPECT_EQ(source->synapseKinetics[1].U, 0.25f);
    // The pool's per-node records and release tables of every synapse type.
    ASSERT_EQ(pool.synapseTypeCount, 2u);
    EXPECT_EQ(pool.synapseTypeRecords[0][1].U, 0.25f);
    EXPECT_EQ(pool.synapseTypeRecords[0][1].dtOverD, 1.0f / 200.0f);
    EXPECT_EQ(pool.synapseTypeRecords[0][1].SlowRatio, 0.5f);
    EXPECT_EQ(pool.stpTables[0][1].recovery[200], f32(std::exp(-1.0)));
    EXPECT_EQ(pool.stpTables[0][1].facilitation[0], 1.0f);
    EXPECT_EQ(pool.StopAll(20000), 0u);
    SetProjectOf(net.block, nullptr);
}

TEST_F(PoolSetupTest, ThreadsOfOtherNodesAreDealtRoundRobin) {
    // Two nodes of four threads: every thread drains exactly one thread of the other node.
    CStepNetwork net(800, 8, ReleaseKind::Plastic, 2);
    net.Finalize();
    CLocalComputeNode node;
    SNodeRange range{};
    range.endNeuron = 800;
    node.SetNeuronRange(&range);
    SWaitableEvent event;
    ThreadRegistry registry(event);
    CpuComputeThreadPool pool(&registry, net.block, nullptr, &node, 800);
    pool.warmupNoise = net.RunSettings().warmupNoise;
    pool.CreateThreads(CpuComputeThread::Factory(), 8);
    EXPECT_EQ(pool.ThreadsOnNode(0), 4u);
    EXPECT_EQ(pool.ThreadsOnNode(1), 4u);
    std::vector<u32> drainedBy(8, 0);
    for (u32 i = 0; i < 8; ++i) {
        SComputeThreadState* r = pool.StateOf(i);
        EXPECT_EQ(r->numaNode, i < 4 ? 0 : 1);
        EXPECT_EQ(r->indexInNode, i % 4);
        ASSERT_EQ(r->remoteCount, 1) << i;
        const u32 peer = r->remoteThreads[0];
        EXPECT_EQ(peer < 4, i >= 4) << i;  // a thread of the other node
        ++drainedBy[peer];
    }
    for (u32 i = 0; i < 8; ++i) EXPECT_EQ(drainedBy[i], 1u) << i;  // every ring has one drainer
    EXPECT_EQ(NodeWorkerRecords(net.block, 1), pool.stateArrays[1]);
    EXPECT_EQ(pool.StopAll(20000), 0u);
}

}  // namespace

// The compute manager with the built-in CPU node over a network built in code: discovery from a
// system configuration (the CPU node, a plug-in module, and the modules that fail), the life
// cycle of a run (start, pause, resume, stop with every thread joined), a lock-step participant
// of the barrier beside the compute threads, the refresh queue of neuron data maps, and a stop
// at a set step.
#include "Eventually.h"
#include "testsupport/compute/StepNetwork.h"
#include "TempHome.h"

#include "compute/ComputeMgr.h"
#include "compute/CpuComputeNode.h"
#include "compute/EngineWords.h"
#include "compute/MeasureNetwork.h"
#include "compute/StandardEeg.h"

#include "NeuroProject/SystemConfig.h"
#include "LogCapture.h"
#include "NeuroProject/tests/SystemConfigText.h"
#include "runtime/BasicThread.h"
#include "runtime/HomeFile.h"

#include "compute/EngineDataMap.h"
#include "varnel/ThreadBarrier.h"
#include "varnel/VarnelEvent.h"

#include "platform/Module.h"

#include <gtest/gtest.h>

#include <tinyxml2.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "compute/tests/ManagerStop.h"

namespace {

constexpr const char* kFakeId = "6d3a1f20-8b4c-4e7d-9f12-3c5b7a9e0d41";

std::string Engine(const char* id, const std::string& module, const char* extra = "") {
    return std::string("<Engine><id>") + id + "</id><module_ia32>" + module + "</module_ia32><module_x64>" + module +
           "</module_x64>" + extra + "</Engine>";
}

/// The compute engines of a system configuration file text.
std::vector<SComputeEngineEntry> EnginesOf(const std::string& engines) {
    const std::string xml = ConfigWithEngines(engines);
    tinyxml2::XMLDocument doc;
    doc.Parse(xml.c_str());
    u16 port = 0;
    std::vector<SComputeEngineEntry> list;
    EXPECT_TRUE(ParseSystemConfig(doc, port, list, LogError)) << xml;
    return list;
}

/// A network of chains in the pools, its block ready for a manager.
struct SManagedNetwork {
    SManagedNetwork(u32 neurons, u32 threads) : net(neurons, threads) { BuildChains(net, neurons / 50, 50); }
    SSimulationBlock* Block() { return net.block; }
    CStepNetwork net;
};

class ComputeMgrTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        SetInitialStateSource(CountingInitialStateSource, &initialStates);
        installed = computeHooks;
    }
    void TearDown() override {
        computeHooks = installed;
        SetStopAtStepExitHook(nullptr);
        SetInitialStateSource(nullptr, nullptr);
        LogCaptureTest::TearDown();
    }
    u32 initialStates = 0;
    SComputeHooks installed{};
    SManagerStopsAlone managerStops;  // the manager alone: a set step stops the manager itself
};

CLocalComputeNode* CpuNodeOf(CComputeMgr& mgr) {
    return static_cast<CLocalComputeNode*>(mgr.Data()->entries.at(0).node);
}

// ---- Discovery -----------------------------------------------------------------------------

TEST_F(ComputeMgrTest, ConfigurationNamingTheCpuEngineGivesOneAttachedEntry) {
    for (u8 lockStep : {0, 1}) {
        log.clear();
        SManagedNetwork m(200, 4);
        m.Block()->retinaLockStep = lockStep;
        CComputeMgr mgr;
        const auto engines = EnginesOf(Engine(kCpuEngineId, "Brenmoor64.dll"));
        mgr.AttachSimulationData(m.Block(), m.net.RunSettings(), &engines);
        mgr.DiscoverComputeNodes();
        ComputeMgrData* d = mgr.Data();
        ASSERT_EQ(d->entries.size(), 1u);
        const SComputeNodeEntry& e = d->entries[0];
        EXPECT_EQ(e.attachMode, 1);
        EXPECT_EQ(e.initialised, 1);
        EXPECT_EQ(e.threadCount, 4u);
        EXPECT_EQ(e.firstNeuron, 0u);
        EXPECT_EQ(e.endNeuron, 200u);
        EXPECT_NE(e.nodeCallback, nullptr);  // the node's crossing callback, registered by its attachment
        EXPECT_EQ(d->localNodePresent, 1);
        EXPECT_EQ(d->announcedThreads, 4u + lockStep);  // a lock-step retina is one more participant
        EXPECT_EQ(mgr.Barrier()->state->count, 4u + lockStep);
        // The compute threads spin briefly, as their recent waits suggest, then park.
        EXPECT_EQ(mgr.Barrier()->blocking, BarrierAdaptive);
        EXPECT_EQ(GetSimulationState(m.Block()), u32(SimulationPaused));
        SNodeRange range{};
        EXPECT_EQ(e.node->GetNeuronRange(&range, sizeof range), StatusOk);
        EXPECT_EQ(range.endNeuron, 200u);
        EXPECT_TRUE(Logged("Discovering Compute Nodes on ")) << log;
        EXPECT_TRUE(Logged("  [Node 0] Id = 79b63c6c-45fc-401c-ae9c-28a5c523f23b\n")) << log;
        EXPECT_TRUE(Logged("  [Node 0] Name = Brenmoor CPU Compute Engine\n")) << log;
        EXPECT_TRUE(Logged("  [Node 0] Max. capacity = ")) << log;
        EXPECT_TRUE(Logged(" million synapses\n")) << log;
        EXPECT_TRUE(Logged("Initializing compute nodes...")) << log;
        u32 count = 0;
        EXPECT_EQ(mgr.GetNodeCount(&count), StatusOk);
        EXPECT_EQ(count, 1u);
        void* node = nullptr;
        EXPECT_EQ(mgr.QueryNode(&node, 0), StatusOk);
        EXPECT_EQ(node, static_cast<void*>(e.node));
        e.node->Release();
        EXPECT_EQ(mgr.QueryNode(&node, 1), StatusInvalidArgument);
    }
}

/// Frees a fake plug-in node once its manager is gone (the manager only releases plug-in nodes).
struct SFakeNodeReaper {
    void* module = nullptr;
    IComputeNode* node = nullptr;
    void Keep(const SComputeNodeEntry& e) {
        module = e.module;
        node = e.node;
    }
    ~SFakeNodeReaper() {
        if (!module || !node) return;
        using DestroyFn = void (*)(IComputeNode*);
        if (auto destroy = reinterpret_cast<DestroyFn>(platform::FindSymbol(module, "FakeNodeDestroy"))) destroy(node);
    }
};

TEST_F(ComputeMgrTest, PluginNamedInTheConfigurationIsLoadedAndInitialised) {
    SManagedNetwork m(300, 2);
    SFakeNodeReaper reaper;
    CComputeMgr mgr;
    const auto engines = EnginesOf(Engine(kFakeId, "FakeComputeNode.dll",
                                          "<EnableMultiDevice>1</EnableMultiDevice><ForceCudaDeviceId>3</ForceCudaDeviceId>"));
    mgr.AttachSimulationData(m.Block(), m.net.RunSettings(), &engines);
    mgr.DiscoverComputeNodes();
    ComputeMgrData* d = mgr.Data();
    ASSERT_EQ(d->entries.size(), 1u);
    const SComputeNodeEntry& e = d->entries[0];
    reaper.Keep(e);
    EXPECT_EQ(e.attachMode, 0);
    EXPECT_EQ(e.initialised, 1);
    EXPECT_NE(e.module, nullptr);
    EXPECT_NE(e.factory, nullptr);
    EXPECT_EQ(e.threadCount, 2u);  // the fake node's two devices
    EXPECT_EQ(e.capacity, 123456789u);
    EXPECT_EQ(d->localNodePresent, 0);
    EXPECT_EQ(d->multiDevicePresent, 1);
    EXPECT_EQ(d->announcedThreads, 2u);
    EXPECT_EQ(m.Block()->enableMultiDevice, 1);
    EXPECT_EQ(m.Block()->forceCudaDevice, 1);
    EXPECT_EQ(m.Block()->forcedCudaDeviceId, 3);
    EXPECT_TRUE(Logged(std::string("  [Node 0] Id = ") + kFakeId)) << log;
    EXPECT_TRUE(Logged("  [Node 0] Name = Brenmoor Fake Compute Engine")) << log;
    EXPECT_TRUE(Logged("  [Node 0] Max. capacity = 123.46 million synapses")) << log;
    EXPECT_TRUE(Logged("FakeNode: initialised, step 1.00 ms, 300 neurons")) << log;  // it asked the simulation object
}

TEST_F(ComputeMgrTest, ModulesThatCannotGiveANodeAreReportedAndSkipped) {
    const std::string noFactory = std::string(BRENMOOR_BINARY_DIR) + "/lib/libVarnelcore64.so";
    struct Case {
        const char* what;
        std::string engines;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {"missing module",
         Engine(kFakeId, "/nonexistent/NoSuchNode.dll"),
         {"Encountered an error while attempting to load Compute Node /nonexistent/NoSuchNode.dll.",
          "No suitable compute engines discovered.  Simulation cannot continue."}},
        {"module without the factory",
         Engine(kFakeId, noFactory),
         {"Encountered an error while attempting to load Compute Node " + noFactory + ".",
          "No suitable compute engines discovered.  Simulation cannot continue."}},
        {"factory refusing the configured id",
         Engine("00000000-1111-2222-3333-444444444444", "FakeComputeNode.dll"),
         {"Encountered an error while attempting to create Compute Node FakeComputeNode.dll.",
          "No suitable compute engines discovered.  Simulation cannot continue."}},
    };
    for (const Case& c : cases) {
        log.clear();
        SManagedNetwork m(100, 2);
        CComputeMgr mgr;
        const auto engines = EnginesOf(c.engines);
        ASSERT_EQ(engines.size(), 1u) << c.what;
        mgr.AttachSimulationData(m.Block(), m.net.RunSettings(), &engines);
        int status = 0;
        try {
            mgr.DiscoverComputeNodes();
        } catch (const FatalExit& e) {
            status = e.status;
        }
        EXPECT_NE(status, 0) << c.what;  // the process would end, unsuccessfully
        for (const std::string& text : c.messages) EXPECT_TRUE(Logged(text)) << c.what << ": " << text << "\n" << log;
        EXPECT_TRUE(mgr.Data()->entries.empty()) << c.what;
    }

    // A failing plug-in beside the CPU node is skipped; the CPU node runs alone.
    log.clear();
    SManagedNetwork m(100, 2);
    CComputeMgr mgr;
    const auto engines = EnginesOf(Engine(kFakeId, "/nonexistent/NoSuchNode.dll") + Engine(kCpuEngineId, "x.dll"));
    mgr.AttachSimulationData(m.Block(), m.net.RunSettings(), &engines);
    mgr.DiscoverComputeNodes();
    ASSERT_EQ(mgr.Data()->entries.size(), 1u);
    EXPECT_EQ(mgr.Data()->entries[0].attachMode, 1);
    EXPECT_TRUE(Logged("  [Node 1] Id = 79b63c6c-45fc-401c-ae9c-28a5c523f23b")) << log;  // n counts failed entries

    // No engine at all.
    log.clear();
    SManagedNetwork none(100, 2);
    CComputeMgr empty;
    const std::vector<SComputeEngineEntry> nothing;
    empty.AttachSimulationData(none.Block(), none.net.RunSettings(), &nothing);
    EXPECT_THROW(empty.DiscoverComputeNodes(), FatalExit);
    EXPECT_TRUE(Logged("No compute plug-ins available - simulation cannot continue.")) << log;
}

TEST_F(ComputeMgrTest, TheCpuNodeRunsTheWorkersOfTheRunSettingsNotOfTheBlock) {
    // The block's count is what code that is not handed the record reads; the manager reads the record.
    const struct {
        u32 blockWorkers, settingsWorkers;
    } cases[] = {{2, 1}, {1, 2}, {3, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.blockWorkers) + " in the block, " + std::to_string(c.settingsWorkers) + " in the record");
        SManagedNetwork m(100, c.blockWorkers);
        SRunSettings settings = m.net.RunSettings();
        settings.workerCount = c.settingsWorkers;
        CComputeMgr mgr;
        mgr.AttachSimulationData(m.Block(), settings);
        m.Block()->workerCount = 7;  // read no more after the attach
        mgr.DiscoverComputeNodes();
        EXPECT_EQ(mgr.Data()->settings.workerCount, c.settingsWorkers);
        EXPECT_EQ(CpuNodeOf(mgr)->threadCount, c.settingsWorkers);
        EXPECT_EQ(mgr.Data()->entries.at(0).threadCount, c.settingsWorkers);
        EXPECT_EQ(mgr.Data()->announcedThreads, c.settingsWorkers);
        m.Block()->workerCount = c.blockWorkers;
    }
}

TEST_F(ComputeMgrTest, ThreadsBeyondTheAnnouncedCountAreRefused) {
    SManagedNetwork m(100, 2);
    std::vector<SBarrierToken> tokens(3);  // outlive the manager's barrier
    CComputeMgr mgr;
    mgr.AttachSimulationData(m.Block(), m.net.RunSettings());
    mgr.DiscoverComputeNodes();
    IComputeNode* node = mgr.Data()->entries[0].node;
    IThreadBarrier* barrier = nullptr;
    u32 index = 99;
    EXPECT_EQ(mgr.RegisterComputeThread(node, nullptr, &index, &tokens[0], 0), StatusInvalidArgument);
    for (u32 i = 0; i < 2; ++i) {
        ASSERT_EQ(mgr.RegisterComputeThread(node, &barrier, &index, &tokens[i], 0), StatusOk);
        EXPECT_EQ(index, i);
        EXPECT_EQ(barrier, static_cast<IThreadBarrier*>(mgr.Barrier()));
        EXPECT_NE(mgr.Data()->threadRecords[i].stack, nullptr);
        EXPECT_EQ(mgr.Data()->threadRecords[i].random.multZ[0], 18000u);
    }
    EXPECT_EQ(mgr.Data()->entries[0].threadIndexCount, 2u);
    EXPECT_THROW(mgr.RegisterComputeThread(node, &barrier, &index, &tokens[2], 0), FatalExit);
    EXPECT_EQ(index, 2u);
    EXPECT_TRUE(Logged("Number of registered compute threads is larger than the number of announced compute "
                       "threads.  Simulation cannot continue!"))
        << log;
    // A stop before the first run only sets the flag.
    mgr.StopSimulation();
    EXPECT_EQ(m.Block()->stopFlag, 1);
    EXPECT_EQ(CpuNodeOf(mgr)->pool, nullptr);
}

// ---- The CPU node on its own -----------------------------------------------------------------

TEST_F(ComputeMgrTest, CpuNodeAnswersItsOperations) {
    EXPECT_EQ(CpuNodeCapacity(28000000000ull), 850000000u);
    EXPECT_EQ(CpuNodeCapacity(0), 0u);
    EXPECT_EQ(CpuNodeCapacity(~u64(0)), u64(double(~u64(0)) / 28.0 * 0.85));  // no sign loss at the top

    CLocalComputeNode node;
    SNodeRange range{};
    EXPECT_EQ(node.GetNeuronRange(&range, 71), StatusBadSize);
    const u32 one = 1;
    const SSpikeList list{&one, 1, 0};
    EXPECT_EQ(node.SubmitNeuronSpikes(&list), StatusNotReady);
    EXPECT_EQ(node.SubmitRetinaSpikes(&list), StatusNotReady);
    const char* name = nullptr;
    EXPECT_EQ(node.GetName(&name), StatusOk);
    EXPECT_STREQ(name, "Brenmoor CPU Compute Engine");
    CVarnelGuid id;
    EXPECT_EQ(node.GetId(&id), StatusOk);
    EXPECT_TRUE(id.Equals(CpuComputeNodeId));
    void* out = nullptr;
    EXPECT_EQ(node.QueryInterface(&out, CpuComputeNodeId), StatusOk);
    EXPECT_EQ(out, static_cast<void*>(static_cast<IComputeNode*>(&node)));
    EXPECT_EQ(node.Initialize(nullptr, 0, nullptr), 1u);
    EXPECT_FALSE(node.IsMultiDevice());
    u64 capacity = 0;
    EXPECT_EQ(node.GetCapacity(&capacity), 1u);
    EXPECT_EQ(capacity, node.capacity);
    range.firstNeuron = 10;
    range.endNeuron = 90;
    EXPECT_EQ(node.SetNeuronRange(&range), StatusOk);
    u32 count = 0;
    SNodePartition part{};
    EXPECT_EQ(node.GetPartitions(&count, &part), 1u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(part.firstNeuron, 10u);
    EXPECT_EQ(part.neuronCount, 80u);

    const SVoltageTextureDesc textures[2] = {{7, 16, 8}, {8, 1, 1}};
    EXPECT_EQ(node.SetVoltageTextures(textures, 1), StatusOk);
    void* buffer = nullptr;
    EXPECT_EQ(node.GetVoltageBuffer(&buffer), StatusOk);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(node.voltageTexture, 7);
    EXPECT_EQ(static_cast<u8*>(buffer)[16 * 8 - 1], 0);
    EXPECT_THROW(node.SetVoltageTextures(textures, 2), FatalExit);
    EXPECT_TRUE(Logged("KilnworksNode: Error assigning visualization texture resources, # textures is incorrect!"));
}

// ---- A run ---------------------------------------------------------------------------------

std::atomic<u64> stimulusFired{0};
std::atomic<u32> stimulusRecords{0};
std::atomic<u64> stimulusFirstStep{0}, stimulusLastStep{0};

TEST_F(ComputeMgrTest, RunPauseResumeAndStopJoinEveryThread) {
    SManagedNetwork m(2000, 8);
    SSimulationBlock* b = m.Block();
    // The serial end fires the stimulus once in every step, with every thread's record.
    stimulusFired = 0;
    stimulusRecords = 0;
    stimulusFirstStep = stimulusLastStep = 0;
    computeHooks.sensoryStimulus = [](SSimulationBlock* block, CComputeMgr*, SComputeThreadRecord* records, u32 count) {
        if (records && records[0].stack) stimulusRecords = count;
        const u64 step = StepCounterOf(block);
        if (stimulusFired.fetch_add(1) == 0) stimulusFirstStep = step;
        stimulusLastStep = step;
    };
    CComputeMgr mgr;
    mgr.AttachSimulationData(b, m.net.RunSettings());
    mgr.DiscoverComputeNodes();
    mgr.RunSimulation();
    EXPECT_TRUE(Logged("Creating and registering compute threads...")) << log;
    // No GPU configuration beside the system's in this folder: no note to rename one.
    EXPECT_FALSE(Logged("BrenmoorConfig.cuda")) << log;
    EXPECT_EQ(GetSimulationState(b), u32(SimulationRunning));
    ASSERT_TRUE(Eventually([&] { return mgr.StepCounter() >= 30; }));
    CLocalComputeNode* node = CpuNodeOf(mgr);
    ASSERT_NE(node->pool, nullptr);
    EXPECT_EQ(node->Registry()->Count(ThreadCategoryCompute), 8);
    EXPECT_EQ(mgr.Data()->entries[0].threadIndexCount, 8u);
    ASSERT_TRUE(Eventually([&] { return mgr.MonitorSteps() > 0; }));  // woken by the step-done event
    ASSERT_TRUE(Eventually([&] { return stimulusFired.load() > 0; }));
    EXPECT_EQ(stimulusRecords.load(), 8u);

    for (int round = 0; round < 2; ++round) {
        log.clear();
        mgr.PauseSimulation();
        EXPECT_TRUE(node->lastPauseHeld);
        EXPECT_EQ(GetSimulationState(b), u32(SimulationPaused));
        EXPECT_TRUE(Logged("Simulation paused (press 'P' to resume).")) << log;
        const u64 held = mgr.StepCounter();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(mgr.StepCounter(), held);  // frozen
        EXPECT_EQ(node->Registry()->Live(), 8);  // paused, not stopped
        mgr.RunSimulation();
        EXPECT_TRUE(Logged("Simulation resumed.")) << log;
        EXPECT_FALSE(Logged("NOTE: To enable CUDA GPU acceleration")) << log;  // no GPU configuration here
        EXPECT_EQ(GetSimulationState(b), u32(SimulationRunning));
        ASSERT_TRUE(Eventually([&] { return mgr.StepCounter() >= held + 10; }));
    }

    mgr.StopSimulation();
    EXPECT_EQ(b->stopFlag, 1);
    EXPECT_EQ(node->threadsNotStopped, 0u);
    EXPECT_EQ(node->Registry()->Live(), 0);  // every thread joined
    const u64 steps = mgr.StepCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(mgr.StepCounter(), steps);
    EXPECT_EQ(b->cumulativeNeuronUpdates, steps * 2000);
    EXPECT_GT(b->cumulativeSpikes, 0u);
    u64 counted = 0;
    for (const SNeuronRecord& r : m.net.records) counted += r.spikeCount;
    EXPECT_EQ(b->cumulativeSpikes, counted);  // every somatic spike taken once by the serial end
    EXPECT_FALSE(Logged("did not stop")) << log;
    // Once in every step from the first it fired in (the run's first steps may come before the
    // manager counts itself started), paused steps and all.
    EXPECT_LE(stimulusFired.load(), steps);
    EXPECT_EQ(stimulusFired.load(), stimulusLastStep.load() - stimulusFirstStep.load() + 1);
    EXPECT_EQ(stimulusLastStep.load(), steps);
}

TEST_F(ComputeMgrTest, APauseWhileTheFirstRunStartsItsThreadsPausesOnceTheyRun) {
    SManagedNetwork m(2000, 8);
    SSimulationBlock* b = m.Block();
    CComputeMgr mgr;
    mgr.AttachSimulationData(b, m.net.RunSettings());
    mgr.DiscoverComputeNodes();
    // A host sees the running state and pauses at once, while the threads are still being made.
    std::thread first([&] { mgr.RunSimulation(); });
    while (GetSimulationState(b) != u32(SimulationRunning)) std::this_thread::yield();
    mgr.PauseSimulation();
    first.join();
    EXPECT_EQ(GetSimulationState(b), u32(SimulationPaused));
    EXPECT_TRUE(Logged("Simulation paused (press 'P' to resume).")) << log;
    const u64 held = mgr.StepCounter();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(mgr.StepCounter(), held);  // frozen
    mgr.RunSimulation();
    ASSERT_TRUE(Eventually([&] { return mgr.StepCounter() >= held + 10; }));
    mgr.StopSimulation();
    EXPECT_EQ(CpuNodeOf(mgr)->Registry()->Live(), 0);
}

TEST_F(ComputeMgrTest, EegAndHostsReadTheStepWhileTheSerialEndWritesIt) {
    // The serial end writes the step counter while the monitor samples the EEG and a host polls
    // the simulation's step: each read is the one atomic read (the ThreadSanitizer build runs
    // this too), and the steps the host sees never go back.
    SManagedNetwork m(2000, 4);
    SSimulationBlock* b = m.Block();
    b->eegEnabled = 1;
    engineEeg.Attach(b);
    engineEeg.PlaceElectrodes(SNetworkView{});  // no geometry: empty electrodes, samples still taken
    CComputeMgr mgr;
    mgr.AttachSimulationData(b, m.net.RunSettings());
    mgr.DiscoverComputeNodes();
    void* simulationObject = nullptr;
    ASSERT_EQ(mgr.QuerySimulation(&simulationObject), StatusOk);
    auto* simulation = static_cast<ISimulation*>(simulationObject);
    std::atomic<bool> done{false};
    std::atomic<u32> backwards{0}, polls{0};
    std::thread host([&] {
        u64 last = 0;
        while (!done.load()) {
            u64 step = 0;
            simulation->GetStep(&step);
            if (step < last) backwards.fetch_add(1);
            last = step;
            polls.fetch_add(1);
        }
    });
    mgr.RunSimulation();
    ASSERT_TRUE(Eventually([&] { return mgr.StepCounter() >= 200 && polls.load() > 100; }));
    ASSERT_TRUE(Eventually([&] {  // one sample per 10 steps
        f32 history[kEegHistoryLength];
        return engineEeg.ReadHistory(0, history) >= 5;
    }));
    mgr.StopSimulation();
    done.store(true);
    host.join();
    EXPECT_EQ(backwards.load(), 0u);
    {
        std::lock_guard<std::mutex> guard(engineEeg.Lock());
        EXPECT_LE(engineEeg.lastSampleStep, mgr.StepCounter());
    }
    simulation->Release();
    engineEeg.Release();
    b->eegEnabled = 0;
}

TEST_F(ComputeMgrTest, SpikesSubmittedWhileRunningReachOnlyTheFirstNode) {
    SManagedNetwork m(1000, 4);
    SSimulationBlock* b = m.Block();
    SFakeNodeReaper reaper;
    CComputeMgr mgr;
    // The CPU node first, the fake plug-in second: both get the whole network and step together.
    const auto engines = EnginesOf(Engine(kCpuEngineId, "x.dll") + Engine(kFakeId, "FakeComputeNode.dll"));
    mgr.AttachSimulationData(b, m.net.RunSettings(), &engines);
    mgr.DiscoverComputeNodes();
    ComputeMgrData* d = mgr.Data();
    ASSERT_EQ(d->entries.size(), 2u);
    reaper.Keep(d->entries[1]);
    EXPECT_EQ(d->entries[1].firstNeuron, 0u);
    EXPECT_EQ(d->entries[1].endNeuron, 1000u);
    EXPECT_EQ(d->announcedThreads, 6u);
    const u32 before[1] = {3};
    EXPECT_EQ(mgr.SubmitNeuronSpikes(0, 1, before), StatusOk);  // not running: nothing is handed on
    mgr.RunSimulation();
    ASSERT_TRUE(Eventually([&] { return mgr.StepCounter() >= 20; }));
    using CounterFn = u64 (*)(IComputeNode*, u32);
    auto counter = reinterpret_cast<CounterFn>(platform::FindSymbol(d->entries[1].module, "FakeNodeCounter"));
    ASSERT_NE(counter, nullptr);
    EXPECT_EQ(counter(d->entries[1].node, 4), 2u);  // both device threads registered
    const u32 spikes[3] = {1, 2, 3};
    EXPECT_EQ(mgr.SubmitNeuronSpikes(0, 3, spikes), StatusOk);
    EXPECT_EQ(mgr.SubmitRetinaSpikes(0, 3, spikes), StatusOk);
    EXPECT_EQ(counter(d->entries[1].node, 0), 0u);
    EXPECT_EQ(counter(d->entries[1].node, 1), 0u);
    mgr.StopSimulation();
    EXPECT_EQ(CpuNodeOf(mgr)->Registry()->Live(), 0);
    EXPECT_EQ(counter(d->entries[1].node, 3), 2 * mgr.StepCounter());  // the device threads made every step
}

// ---- A lock-step participant ------------------------------------------------------------------

/// A retina processing thread in lock-step: registers through the entries the manager hands it,
/// then arrives twice per step; after every step it reads the step counter, which must be its
/// own count of steps.
struct SFakeRetina {
    std::thread thread;
    SBarrierToken token;  // lives beyond the manager's barrier
    std::atomic<u64> steps{0};
    std::atomic<u64> outOfStep{0};
    std::atomic<u32> registerStatus{0xFFFF};
    std::atomic<u32> maxThreads{0};
    SRetinaBarrierEntries entries{};
    SSimulationBlock* block = nullptr;

    void Start(const SRetinaBarrierEntries& e) {
        entries = e;
        thread = std::thread([this] {
            maxThreads = entries.getMaxComputeThreads(entries.context);
            u32 index = 0;
            registerStatus = entries.registerThread(entries.context, &index, &token);
            if (registerStatus != StatusOk) return;
            for (;;) {
                if (entries.arrive(entries.context, index, 0) != StatusOk) break;
                if (entries.arrive(entries.context, index, 1) != StatusOk) break;
                const u64 made = steps.fetch_add(1) + 1;
                if (std::atomic_ref<u64>(block->stepCounter).load() != made) outOfStep.fetch_add(1);
                if (made % 16 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));  // a slow frame
            }
        });
    }
};

TEST_F(ComputeMgrTest, TheGpuNoteComesOnlyWithAGpuConfigurationBesideTheSystems) {
    namespace fs = std::filesystem;
    const char* note = "NOTE: To enable CUDA GPU acceleration, rename BrenmoorConfig.cuda to BrenmoorConfig.xml";
    STempHome folder("gpu-note");
    ASSERT_TRUE(folder.ok);
    const fs::path before = fs::current_path();
    fs::current_path(folder.dir);
    for (bool beside : {false, true}) {
        log.clear();
        if (beside) std::ofstream(folder.dir / "BrenmoorConfig.cuda") << "<SystemConfig/>\n";
        SManagedNetwork m(200, 2);
        CComputeMgr mgr;
        mgr.AttachSimulationData(m.Block(), m.net.RunSettings());
        mgr.DiscoverComputeNodes();
        mgr.RunSimulation();
        EXPECT_EQ(Logged(note), beside) << log;
        // Said again at every resume.
        mgr.PauseSimulation();
        log.clear();
        mgr.RunSimulation();
        EXPECT_EQ(Logged(note), beside) << log;
        mgr.StopSimulation();
    }
    fs::current_path(before);
}

SFakeRetina* activeRetina = nullptr;

TEST_F(ComputeMgrTest, LockStepRetinaParticipantKeepsStepWithTheComputeThreads) {
    SManagedNetwork m(1000, 4);
    SSimulationBlock* b = m.Block();
    b->RetinalInput = 1;
    b->retinaLockStep = 1;
    CVarnelEvent trigger(nullptr, 0, 0);
    b->retinaTriggerEvent = &trigger;
    SFakeRetina retina;
    retina.block = b;
    activeRetina = &retina;
    computeHooks.retinaBarrier = [](const SSimulationBlock*, const SRetinaBarrierEntries& e) { activeRetina->Start(e); };
    {
        CComputeMgr mgr;
        mgr.AttachSimulationData(b, m.net.RunSettings());
        mgr.DiscoverComputeNodes();
        EXPECT_EQ(mgr.Data()->announcedThreads, 5u);
        mgr.RunSimulation();
        EXPECT_EQ(trigger.Wait(0), StatusOk);  // the retina is told that the simulation runs
        ASSERT_TRUE(Eventually([&] { return retina.steps.load() >= 100; }));
        mgr.PauseSimulation();
        const u64 held = mgr.StepCounter();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(retina.steps.load(), held);  // held at the same step as the compute threads
        mgr.RunSimulation();
        ASSERT_TRUE(Eventually([&] { return retina.steps.load() >= held + 50; }));
        mgr.StopSimulation();
        retina.thread.join();  // the retina leaves at the stop too
        EXPECT_EQ(CpuNodeOf(mgr)->Registry()->Live(), 0);
        EXPECT_EQ(retina.registerStatus.load(), StatusOk);
        EXPECT_EQ(retina.maxThreads.load(), 64u);
        EXPECT_EQ(retina.outOfStep.load(), 0u);
        EXPECT_EQ(retina.steps.load(), mgr.StepCounter());
    }
    activeRetina = nullptr;
    b->retinaTriggerEvent = nullptr;
}

// ---- Data-map refreshes ----------------------------------------------------------------------

/// The spike counter the map's copy of its first neuron holds.
u32 MappedSpikeCount(INeuronDataMap* map) {
    SNeuronMapHeader* header = nullptr;
    if (map->GetHeader(&header) != StatusOk || !header || !header->base) return 0xFFFFFFFFu;
    return static_cast<const SNeuronRecord*>(header->base)->spikeCount;
}

/// A requester's QueueWorkItem context (the request/reply handler's number for a peer).
void* RequesterOf(uintptr_t peer) { return reinterpret_cast<void*>(peer + 1); }

TEST_F(ComputeMgrTest, QueuedRefreshesAreServedOnePerStepInTheOrderAsked) {
    SManagedNetwork m(200, 2);
    SSimulationBlock* b = m.Block();
    CComputeMgr mgr;
    mgr.AttachSimulationData(b, m.net.RunSettings());
    mgr.DiscoverComputeNodes();
    const u32 first[1] = {5}, second[1] = {7};
    INeuronDataMap* a = nullptr;
    INeuronDataMap* c = nullptr;
    ASSERT_EQ(mgr.CreateNeuronDataMap(1, first, &a), StatusOk);
    ASSERT_EQ(mgr.CreateNeuronMapping(1, second, &c), StatusOk);
    EXPECT_EQ(mgr.CreateNeuronDataMap(0, first, &a), StatusInvalidArgument);
    SNeuronMapHeader* header = nullptr;
    ASSERT_EQ(a->GetHeader(&header), StatusOk);
    INeuronDataMap* found = nullptr;
    EXPECT_EQ(mgr.FindNeuronDataMap(header->id, &found), StatusOk);
    EXPECT_EQ(found, a);
    EXPECT_EQ(mgr.FindNeuronDataMap(header->id + 1, &found), StatusNotFound);
    IVarnelEvent* eventA = nullptr;
    IVarnelEvent* eventC = nullptr;
    a->GetEvent(&eventA);
    c->GetEvent(&eventC);

    EXPECT_EQ(mgr.QueueWorkItem(nullptr, nullptr), StatusInvalidArgument);
    EXPECT_EQ(mgr.QueueWorkItem(a, nullptr), StatusOk);
    EXPECT_EQ(mgr.QueueWorkItem(c, nullptr), StatusOk);
    EXPECT_EQ(mgr.Data()->workQueue.Count(), 2u);

    // The serial end of three steps, run by hand (nothing else runs): the older request first.
    m.net.records[5].spikeCount = 11;
    m.net.records[7].spikeCount = 12;
    CComputeMgr::SerialEnd(0, 0, &mgr, 0);
    EXPECT_EQ(mgr.Data()->workQueue.Count(), 2u);  // nothing at the end of phase A
    CComputeMgr::SerialEnd(1, 0, &mgr, 0);
    EXPECT_EQ(MappedSpikeCount(a), 11u);
    EXPECT_EQ(MappedSpikeCount(c), 0u);
    EXPECT_EQ(eventA->Wait(0), StatusOk);
    EXPECT_NE(eventC->Wait(0), StatusOk);
    m.net.records[5].spikeCount = 21;
    m.net.records[7].spikeCount = 22;
    CComputeMgr::SerialEnd(1, 0, &mgr, 0);
    EXPECT_EQ(MappedSpikeCount(c), 22u);
    EXPECT_EQ(MappedSpikeCount(a), 11u);
    EXPECT_EQ(eventC->Wait(0), StatusOk);
    CComputeMgr::SerialEnd(1, 0, &mgr, 0);
    EXPECT_EQ(mgr.Data()->workQueue.Count(), 0u);
    EXPECT_EQ(mgr.StepCounter(), 3u);

    // A map the manager did not make is never written by the serial end.
    CEngineNeuronDataMap* foreign = nullptr;
    ASSERT_EQ(CreateEngineNeuronDataMap(b, 1, first, &foreign), StatusOk);
    EXPECT_EQ(mgr.QueueWorkItem(foreign, nullptr), StatusNotFound);
    delete foreign;
    a->Release();
}

TEST_F(ComputeMgrTest, AMapWaitsForOneRefreshHoweverOftenItIsAsked) {
    SManagedNetwork m(200, 2);
    SSimulationBlock* b = m.Block();
    CComputeMgr mgr;
    mgr.AttachSimulationData(b, m.net.RunSettings());
    mgr.DiscoverComputeNodes();
    const u32 first[1] = {5};
    INeuronDataMap* map = nullptr;
    ASSERT_EQ(mgr.CreateNeuronMapping(1, first, &map), StatusOk);
    IVarnelEvent* event = nullptr;
    map->GetEvent(&event);

    // Four producers against the serial end taking one refresh per step: every request is taken,
    // none is lost (after the last one a refresh still comes), and no more than one ever waits.
    constexpr u32 kProducers = 4, kEach = 2000;
    std::atomic<u32> accepted{0};
    std::atomic<u32> most{0};
    std::atomic<bool> producing{true};
    std::vector<std::thread> producers;
    for (u32 p = 0; p < kProducers; ++p)
        producers.emplace_back([&, p] {
            for (u32 i = 0; i < kEach; ++i) {
                if (mgr.QueueWorkItem(map, RequesterOf(p)) == StatusOk) accepted.fetch_add(1);
                u32 seen = mgr.Data()->workQueue.Count(), was = most.load();
                while (seen > was && !most.compare_exchange_weak(was, seen)) {
                }
            }
        });
    std::thread serial([&] {
        while (producing.load() || mgr.Data()->workQueue.Count() > 0) CComputeMgr::SerialEnd(1, 0, &mgr, 0);
    });
    for (std::thread& t : producers) t.join();
    producing = false;
    serial.join();
    EXPECT_EQ(accepted.load(), kProducers * kEach);
    EXPECT_LE(most.load(), 1u);
    EXPECT_EQ(mgr.Data()->workQueue.Count(), 0u);
    // After all that, a request is still served.
    m.net.records[5].spikeCount = 4242;
    while (event->Wait(0) == StatusOk) {
    }
    EXPECT_EQ(mgr.QueueWorkItem(map, nullptr), StatusOk);
    CComputeMgr::SerialEnd(1, 0, &mgr, 0);
    EXPECT_EQ(event->Wait(0), StatusOk);
    EXPECT_EQ(MappedSpikeCount(map), 4242u);
    // The queue holds a map once: one reference of the manager's, none left of the queue's.
    EXPECT_EQ(map->AddRef(), 2u);
    map->Release();
}

TEST_F(ComputeMgrTest, RequestersAreServedInTurn) {
    SManagedNetwork m(200, 2);
    CComputeMgr mgr;
    mgr.AttachSimulationData(m.Block(), m.net.RunSettings());
    mgr.DiscoverComputeNodes();
    // A busy requester with three maps, a second one with one, and a third that comes later.
    std::vector<INeuronDataMap*> maps(5);
    for (u32 i = 0; i < 5; ++i) {
        const u32 neuron[1] = {10 + i};
        ASSERT_EQ(mgr.CreateNeuronMapping(1, neuron, &maps[i]), StatusOk);
        m.net.records[10 + i].spikeCount = 100 + i;
    }
    for (u32 i = 0; i < 3; ++i) ASSERT_EQ(mgr.QueueWorkItem(maps[i], RequesterOf(1)), StatusOk);
    ASSERT_EQ(mgr.QueueWorkItem(maps[3], RequesterOf(2)), StatusOk);
    // Asking again while it waits does not move a map up.
    ASSERT_EQ(mgr.QueueWorkItem(maps[0], RequesterOf(1)), StatusOk);
    EXPECT_EQ(mgr.Data()->workQueue.Count(), 4u);

    std::vector<u32> order;
    auto step = [&] {
        CComputeMgr::SerialEnd(1, 0, &mgr, 0);
        for (u32 i = 0; i < 5; ++i) {
            if (MappedSpikeCount(maps[i]) != 0 && std::find(order.begin(), order.end(), i) == order.end())
                order.push_back(i);
        }
    };
    step();  // the first requester's oldest
    step();  // the second's
    ASSERT_EQ(mgr.QueueWorkItem(maps[4], RequesterOf(3)), StatusOk);
    step();  // the first again: it was next in turn
    step();  // the newcomer, behind those who waited before it
    step();
    EXPECT_EQ(order, (std::vector<u32>{0, 3, 1, 4, 2}));
    EXPECT_EQ(mgr.Data()->workQueue.Count(), 0u);
}

/// Whether a shared-memory name still opens an object.
bool SharedNameOpens(const std::string& name) {
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

TEST_F(ComputeMgrTest, AMapGivenBackCountsUntilItsMemoryIsGone) {
    SManagedNetwork m(200, 2);
    CComputeMgr mgr;
    mgr.AttachSimulationData(m.Block(), m.net.RunSettings());
    mgr.DiscoverComputeNodes();
    const u32 first[1] = {5}, second[1] = {6};
    INeuronDataMap* map = nullptr;
    ASSERT_EQ(mgr.CreateNeuronMapping(1, first, &map), StatusOk);
    SNeuronMapHeader* header = nullptr;
    map->GetHeader(&header);
    const u64 key = header->id, size = header->size;
    const std::string memoryName = header->mapName, eventName = header->eventName;
    EXPECT_TRUE(SharedNameOpens(memoryName));
    mgr.SetNeuronMapLimits({1, 1u << 20});

    // The refresh asked for: the peer has opened the map, its names go.
    ASSERT_EQ(mgr.QueueWorkItem(map, nullptr), StatusOk);
    EXPECT_FALSE(SharedNameOpens(memoryName));
    EXPECT_FALSE(SharedNameOpens(eventName));
    // Given back while the refresh waits: the refresh goes with it, and so does the map.
    EXPECT_EQ(mgr.ReleaseNeuronDataMap(key), StatusOk);
    EXPECT_EQ(mgr.ReleaseNeuronDataMap(key), StatusNotFound);
    INeuronDataMap* found = nullptr;
    EXPECT_EQ(mgr.FindNeuronDataMap(key, &found), StatusNotFound);
    EXPECT_EQ(mgr.Data()->workQueue.Count(), 0u);
    EXPECT_EQ(mgr.MapsAlive(), 0u);
    EXPECT_EQ(mgr.MapBytesAlive(), 0u);

    // Given back while its refresh is under way (the serial end holds it): it still counts
    // against the limits until the refresh is done, then it is gone.
    ASSERT_EQ(mgr.CreateNeuronMapping(1, first, &map), StatusOk);
    map->GetHeader(&header);
    const u64 again = header->id;
    ASSERT_EQ(mgr.QueueWorkItem(map, nullptr), StatusOk);
    SWorkItem inHand{};
    ASSERT_TRUE(mgr.Data()->workQueue.TakeNext(&inHand));  // as the serial end takes it
    EXPECT_EQ(mgr.ReleaseNeuronDataMap(again), StatusOk);
    EXPECT_EQ(mgr.MapsAlive(), 1u);
    EXPECT_EQ(mgr.MapBytesAlive(), size);
    INeuronDataMap* refused = nullptr;
    log.clear();
    EXPECT_EQ(mgr.CreateNeuronMapping(1, second, &refused), StatusOutOfMemory);
    EXPECT_TRUE(Logged("1 neuron data maps exist")) << log;
    m.net.records[5].spikeCount = 17;
    EXPECT_EQ(inHand.map->Refresh(), StatusOk);  // an address sanitizer build sees a map destroyed too early
    ReleaseEngineNeuronDataMap(inHand.map);
    EXPECT_EQ(mgr.MapsAlive(), 0u);
    EXPECT_EQ(mgr.MapBytesAlive(), 0u);
    EXPECT_EQ(mgr.CreateNeuronMapping(1, second, &refused), StatusOk);
}

TEST_F(ComputeMgrTest, MapsWhoseOwnerStopsRefreshingAreGivenBack) {
    SManagedNetwork m(200, 2);
    CComputeMgr mgr;
    mgr.AttachSimulationData(m.Block(), m.net.RunSettings());
    mgr.DiscoverComputeNodes();
    mgr.SetNeuronMapLimits({4, 1u << 20, 0});  // no idle time at all: the next look gives it back
    const u32 first[1] = {5};
    INeuronDataMap* map = nullptr;
    ASSERT_EQ(mgr.CreateNeuronMapping(1, first, &map), StatusOk);
    SNeuronMapHeader* header = nullptr;
    map->GetHeader(&header);
    const u64 key = header->id;
    log.clear();
    EXPECT_EQ(mgr.ExpireIdleMaps(), 1u);
    EXPECT_TRUE(Logged("had no refresh asked for in 0 s (NeuronMapIdleSeconds)")) << log;
    INeuronDataMap* found = nullptr;
    EXPECT_EQ(mgr.FindNeuronDataMap(key, &found), StatusNotFound);
    EXPECT_EQ(mgr.MapsAlive(), 0u);

    // An hour's idle time: a map that is refreshed, or new, stays.
    mgr.SetNeuronMapLimits({4, 1u << 20, 3600});
    ASSERT_EQ(mgr.CreateNeuronMapping(1, first, &map), StatusOk);
    ASSERT_EQ(mgr.QueueWorkItem(map, nullptr), StatusOk);
    EXPECT_EQ(mgr.ExpireIdleMaps(), 0u);
    EXPECT_EQ(mgr.MapsAlive(), 1u);
    // The monitor's sweep never waits for a lock the request/reply server holds.
    {
        std::lock_guard<std::mutex> held(mgr.Data()->dataMapLock);
        EXPECT_EQ(mgr.ExpireIdleMaps(false), 0u);
    }
}

TEST_F(ComputeMgrTest, MapsStayWithinTheLimitsTheyAreGiven) {
    SManagedNetwork m(200, 2);
    CComputeMgr mgr;
    mgr.AttachSimulationData(m.Block(), m.net.RunSettings());
    const u32 one[1] = {5}, two[2] = {6, 7}, twice[2] = {8, 8};
    INeuronDataMap* map = nullptr;
    ASSERT_EQ(mgr.CreateNeuronMapping(1, one, &map), StatusOk);
    SNeuronMapHeader* header = nullptr;
    map->GetHeader(&header);
    const u64 oneSize = header->size;
    // Room for the first map and one byte: the next map of one neuron does not fit.
    mgr.SetNeuronMapLimits({2, oneSize + 1});
    log.clear();
    EXPECT_EQ(mgr.CreateNeuronMapping(1, one, &map), StatusOutOfMemory);
    EXPECT_TRUE(Logged("(MaxNeuronMapMemoryMB)")) << log;
    mgr.SetNeuronMapLimits({2, 1u << 20});
    EXPECT_EQ(mgr.CreateNeuronMapping(2, twice, &map), StatusInvalidArgument);
    EXPECT_TRUE(Logged("neuron 8 is listed more than once")) << log;
    ASSERT_EQ(mgr.CreateNeuronMapping(2, two, &map), StatusOk);
    log.clear();
    EXPECT_EQ(mgr.CreateNeuronMapping(1, one, &map), StatusOutOfMemory);
    EXPECT_TRUE(Logged("(MaxNeuronMaps)")) << log;
    EXPECT_EQ(mgr.Data()->dataMaps.size(), 2u);
    // A stop gives everything back and makes nothing more.
    mgr.StopSimulation();
    EXPECT_TRUE(mgr.Data()->dataMaps.empty());
    EXPECT_EQ(mgr.MapsAlive(), 0u);
    EXPECT_EQ(mgr.MapBytesAlive(), 0u);
    EXPECT_EQ(mgr.CreateNeuronMapping(1, one, &map), StatusNotRunning);
}

/// An engine with two maps, one whose refresh was asked for: writes the four names into
/// `namesFile` and is killed.
[[noreturn]] void KillAnEngineWithTwoMaps(const std::string& namesFile) {
    SManagedNetwork m(200, 2);
    CComputeMgr mgr;
    mgr.AttachSimulationData(m.Block(), m.net.RunSettings());
    const u32 asked[1] = {5};
    const u32 quiet[1] = {6};
    INeuronDataMap* a = nullptr;
    INeuronDataMap* b = nullptr;
    mgr.CreateNeuronMapping(1, asked, &a);
    mgr.CreateNeuronMapping(1, quiet, &b);
    mgr.QueueWorkItem(a, nullptr);
    SNeuronMapHeader* ha = nullptr;
    SNeuronMapHeader* hb = nullptr;
    a->GetHeader(&ha);
    b->GetHeader(&hb);
    FILE* out = fopen(namesFile.c_str(), "w");
    fprintf(out, "%s\n%s\n%s\n%s\n", ha->mapName, ha->eventName, hb->mapName, hb->eventName);
    fclose(out);
    raise(SIGKILL);
    abort();
}

// What a killed engine leaves: nothing of a map whose peer has asked for a refresh (it has opened
// the map), and the two names of a map made within the last name window whose peer has not asked
// yet. A kill cannot be caught, so those are all that can remain.
TEST_F(ComputeMgrTest, AKilledEngineLeavesOnlyTheNamesOfMapsNobodyHasAskedForYet) {
    STempHome home("killed-engine");
    ASSERT_TRUE(home.ok);
    const std::string namesFile = (home.dir / "names.txt").string();
    // Forked as it is, so that the killed engine writes where this process reads.
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(KillAnEngineWithTwoMaps(namesFile), ::testing::KilledBySignal(SIGKILL), "");
    std::ifstream in(namesFile);
    std::string askedMemory, askedEvent, quietMemory, quietEvent;
    ASSERT_TRUE(in >> askedMemory >> askedEvent >> quietMemory >> quietEvent);
    EXPECT_FALSE(SharedNameOpens(askedMemory));
    EXPECT_FALSE(SharedNameOpens(askedEvent));
    EXPECT_TRUE(SharedNameOpens(quietMemory));
    EXPECT_TRUE(SharedNameOpens(quietEvent));
    shm_unlink(("/" + quietMemory).c_str());
    shm_unlink(("/" + quietEvent).c_str());
}

// ---- Capture gate and V1 inputs ---------------------------------------------------------------

TEST_F(ComputeMgrTest, WhileRecordingTheSimulationAdvancesOneStepPerFrame) {
    SManagedNetwork m(500, 4);
    CVarnelEvent frameDone(nullptr, 0, 0);
    frameDoneEvent.store(&frameDone);
    recordingFlag.store(1);
    CComputeMgr mgr;
    mgr.AttachSimulationData(m.Block(), m.net.RunSettings());
    mgr.DiscoverComputeNodes();
    mgr.RunSimulation();
    // The barrier follows the recording flag from the end of the first step on, however long the
    // threads take to get there; no frame rendered, that step then waits at its end.
    ASSERT_TRUE(Eventually([&] { return mgr.Barrier()->state->noSpin.load() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(mgr.StepCounter(), 0u);
    for (u64 frame = 1; frame <= 5; ++frame) {
        frameDone.Set();
        ASSERT_TRUE(Eventually([&] { return mgr.StepCounter() == frame; }));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(mgr.StepCounter(), 5u);
    // A stop releases the waiting gate; the step in hand completes and every thread leaves.
    mgr.StopSimulation();
    EXPECT_EQ(CpuNodeOf(mgr)->Registry()->Live(), 0);
    EXPECT_EQ(mgr.StepCounter(), 6u);
}

TEST_F(ComputeMgrTest, AGateWaitEndsWhenRecordingIsSwitchedOff) {
    // The window sets its frame-done event only while recording: a step already waiting when
    // recording goes off must not wait for a frame that never comes.
    SManagedNetwork m(500, 4);
    CVarnelEvent frameDone(nullptr, 0, 0);
    frameDoneEvent.store(&frameDone);
    recordingFlag.store(1);
    CComputeMgr mgr;
    mgr.AttachSimulationData(m.Block(), m.net.RunSettings());
    mgr.DiscoverComputeNodes();
    mgr.RunSimulation();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(mgr.StepCounter(), 0u);  // waiting at the end of the first step
    recordingFlag.store(0);
    EXPECT_TRUE(Eventually([&] { return mgr.StepCounter() > 10; }));
    mgr.StopSimulation();
    frameDoneEvent.store(nullptr);
}

bool TestV1Neuron(const SSimulationBlock*, u32 n) { return n == 10 || n == 11; }

// The V1 tests' block: its LGN relay lists, retinal input, the tuning dump every 2,000 steps, and
// neurons 10 and 11 as the V1 cells (the step network's reset restores the view).
void EnableV1Tuning(SSimulationBlock* b, i32* on, u32 onCount, i32* off, u32 offCount) {
    b->lgnOnRelays = on;
    b->lgnOffRelays = off;
    b->lgnRelayCounts[0] = onCount;
    b->lgnRelayCounts[1] = offCount;
    b->RetinalInput = 1;
    b->dumpV1Tuning = 1;
    b->dumpV1Interval = 2000;
    networkView.isV1SensoryNeuron = &TestV1Neuron;
}

TEST_F(ComputeMgrTest, V1InputsAreBalancedAtTheNormalisationSteps) {
    CStepNetwork v1(20, 2);
    // Neuron 10: ON inputs from relays 0 and 1, an OFF input from relay 2, one from neuron 3.
    v1.Connect(0, 10, 1, 1.0f);
    v1.Connect(3, 10, 1, 5.0f);
    v1.Connect(2, 10, 1, 2.0f);
    v1.Connect(1, 10, 1, 3.0f);
    v1.ConnectInhibitory(4, 10, 1, 5.0f);
    // Neuron 11: no LGN input; its inhibition is a tenth of its excitation.
    v1.Connect(3, 11, 1, 10.0f);
    v1.ConnectInhibitory(4, 11, 1, 1.0f);
    v1.Finalize();
    i32 on[2] = {0, 1}, off[1] = {2};
    SSimulationBlock* b = v1.block;
    EnableV1Tuning(b, on, 2, off, 1);
    {
        CComputeMgr mgr;
        mgr.AttachSimulationData(b, v1.RunSettings());
        mgr.DiscoverComputeNodes();
        // Step 1 is no normalisation step; step 0 is (a multiple of 1,000 and of half the interval).
        std::atomic_ref<u64>(b->stepCounter).store(1);
        CComputeMgr::SerialEnd(1, 0, &mgr, 0);
        EXPECT_EQ(v1.WeightOnto(10, 0), 1.0f);
        std::atomic_ref<u64>(b->stepCounter).store(0);
        CComputeMgr::SerialEnd(1, 0, &mgr, 0);
    }
    // ON sum 4 and OFF sum 2 both move to 3: ON x 0.75, OFF x 1.5; the second and third rounds
    // find them balanced. E = 0.75 + 5 + 3 + 2.25 = 11 and I = 5: I / E above 0.4 is left alone.
    EXPECT_FLOAT_EQ(v1.WeightOnto(10, 0), 0.75f);
    EXPECT_FLOAT_EQ(v1.WeightOnto(10, 1), 5.0f);
    EXPECT_FLOAT_EQ(v1.WeightOnto(10, 2), 3.0f);
    EXPECT_FLOAT_EQ(v1.WeightOnto(10, 3), 2.25f);
    EXPECT_FLOAT_EQ(v1.WeightOnto(10, 4), 5.0f);
    // Without ON and OFF inputs the rounds change nothing; the balance lifts I / E to 0.4.
    EXPECT_FLOAT_EQ(v1.WeightOnto(11, 0), 10.0f);
    EXPECT_FLOAT_EQ(v1.WeightOnto(11, 1), 4.0f);
}

// ---- Stop at a set step ----------------------------------------------------------------------

std::atomic<int> exitStatus{-100};
std::atomic<u64> stepAtExit{0};
std::atomic<i32> liveAtExit{-1};
SSimulationBlock* exitBlock = nullptr;
CLocalComputeNode* exitNode = nullptr;

TEST_F(ComputeMgrTest, StopAtASetStepStopsOnAnotherThreadAndEndsSuccessfully) {
    SManagedNetwork m(1000, 4);
    SSimulationBlock* b = m.Block();
    exitBlock = b;
    exitStatus = -100;
    SetStopAtStepExitHook([](int status) {
        stepAtExit = std::atomic_ref<u64>(exitBlock->stepCounter).load();
        liveAtExit = exitNode->Registry()->Live();
        exitStatus = status;
    });
    SRunSettings settings = m.net.RunSettings();
    settings.stopAtStep = 100;
    CComputeMgr mgr;
    mgr.AttachSimulationData(b, settings);
    mgr.DiscoverComputeNodes();
    exitNode = CpuNodeOf(mgr);
    mgr.RunSimulation();
    ASSERT_TRUE(Eventually([] { return exitStatus.load() != -100; }));
    EXPECT_EQ(exitStatus.load(), 0);  // the stop was asked for
    EXPECT_EQ(stepAtExit.load(), 100u);
    EXPECT_EQ(liveAtExit.load(), 0);  // every compute thread had left and was joined
    EXPECT_EQ(b->stopFlag, 1);
    EXPECT_EQ(mgr.StepCounter(), 100u);
    EXPECT_EQ(CpuNodeOf(mgr)->threadsNotStopped, 0u);
}

TEST_F(ComputeMgrTest, NetworkStateAtAStopIsTheStateOfItsLastStep) {
    // The serial end of the last step sees the network as the stop leaves it: no thread steps
    // it once more on its way out.
    struct SSnapshot {
        CStepNetwork* net;
        u64 at;
        std::vector<f32> v, u;
    };
    SManagedNetwork m(1000, 4);
    SSimulationBlock* b = m.Block();
    exitBlock = b;
    exitStatus = -100;
    SetStopAtStepExitHook([](int status) { exitStatus = status; });
    SRunSettings settings = m.net.RunSettings();
    settings.stopAtStep = 60;
    SSnapshot snap{&m.net, 60, {}, {}};
    CComputeMgr mgr;
    mgr.AttachSimulationData(b, settings);
    mgr.DiscoverComputeNodes();
    mgr.AddStepObserver(StepObserverPlace::SerialEnd, {
        [](const SStepEnd& end, void* context) {
            auto* s = static_cast<SSnapshot*>(context);
            if (end.step != s->at) return;
            for (u32 n = 0; n < s->net->neuronCount; ++n) {
                s->v.push_back(s->net->Soma(n).v);
                s->u.push_back(s->net->Soma(n).u);
            }
        },
        &snap});
    mgr.RunSimulation();
    ASSERT_TRUE(Eventually([] { return exitStatus.load() != -100; }));
    ASSERT_EQ(snap.v.size(), m.net.neuronCount);
    u32 changed = 0;
    for (u32 n = 0; n < m.net.neuronCount; ++n)
        changed += m.net.Soma(n).v != snap.v[n] || m.net.Soma(n).u != snap.u[n];
    EXPECT_EQ(changed, 0u);
}

TEST_F(ComputeMgrTest, StopAtASetStepEndsTheProcessWithStatusZero) {
#if defined(BRENMOOR_SANITIZED)
    // The process ends with the network and the monitor thread still there, as an end by exit
    // does; the sanitizers report them as leaks and change the exit status.
    GTEST_SKIP() << "the exit status is the sanitizer's";
#endif
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            SetLogConsoleSink(nullptr, nullptr);
            SManagedNetwork m(500, 2);
            SRunSettings settings = m.net.RunSettings();
            settings.stopAtStep = 40;
            CComputeMgr mgr;
            mgr.AttachSimulationData(m.Block(), settings);
            mgr.DiscoverComputeNodes();
            mgr.RunSimulation();
            std::this_thread::sleep_for(std::chrono::seconds(60));
            std::exit(3);
        },
        ::testing::ExitedWithCode(0), "");
}

// ---- The V1 tuning dump of the serial end ------------------------------------------------------

TEST_F(ComputeMgrTest, V1TuningDumpDueAtAStepIsWrittenIntoTheHomeDirectory) {
    namespace fs = std::filesystem;
    STempHome home("v1-dump-home");
    ASSERT_TRUE(home.ok);

    CStepNetwork v1(20, 2);
    v1.Connect(0, 10, 1, 4.0f);
    v1.Connect(2, 11, 1, 2.0f);
    v1.Finalize();
    i32 on[1] = {0}, off[1] = {2};
    SSimulationBlock* b = v1.block;
    EnableV1Tuning(b, on, 1, off, 1);
    b->v1SensoryNeuronCount = 2;
    {
        CComputeMgr mgr;
        mgr.AttachSimulationData(b, v1.RunSettings());
        mgr.DiscoverComputeNodes();
        std::atomic_ref<u64>(b->stepCounter).store(1999);  // the serial end makes it 2000, a dump step
        CComputeMgr::SerialEnd(1, 0, &mgr, 0);
        EXPECT_EQ(mgr.StepCounter(), 2000u);
    }
    // Two V1 neurons: 2 x 2 tiles of 4 x 4 pixels, three images named by the step.
    for (const char* name : {"v1tuning8x8_2000.raw", "v1tuning8x8_2000.off.raw", "v1tuning8x8_2000.on.raw"}) {
        ASSERT_TRUE(fs::exists(home.dir / name)) << name << "\n" << log;
        EXPECT_EQ(fs::file_size(home.dir / name), 64u) << name;
    }
    EXPECT_STREQ(HomeDirectoryPath(), home.dir.c_str());
}

}  // namespace

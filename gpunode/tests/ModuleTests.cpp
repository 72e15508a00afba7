// The GPU node's module as the engine loads it: its exports, the factory's answers, the node's
// slots through the interface; and on a machine without a device (this one, and CI) the node
// refusing to initialise while the engine runs the network on its CPU node; a fatal error of the
// loaded node ending as the engine's own.
#include "Eventually.h"
#include "testsupport/compute/StepNetwork.h"

#include "compute/ComputeMgr.h"
#include "compute/ComputeNodeModule.h"
#include "compute/CpuComputeNode.h"

#include "NeuroProject/SystemConfig.h"
#include "LogCapture.h"
#include "runtime/RandomStreams.h"

#include "platform/Module.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr const char* kGpuId = "1b9ae439-bc6d-4bd8-b640-ec3c427e18a2";
constexpr const char* kCpuId = "79b63c6c-45fc-401c-ae9c-28a5c523f23b";

class ModuleTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        SetInitialStateSource(CountingInitialStateSource, &initialStates);
        gpuId.Parse(kGpuId, 36);
        module = platform::LoadModule(KILNWORKS_MODULE);
        ASSERT_NE(module, nullptr);
        factory = reinterpret_cast<ComputeNodeFactoryFn>(platform::FindSymbol(module, "ComputeNodeFactory"));
        ASSERT_NE(factory, nullptr);
    }
    void TearDown() override {
        SetInitialStateSource(nullptr, nullptr);
        LogCaptureTest::TearDown();
    }
    IComputeNode* NewNode() {
        void* out = nullptr;
        EXPECT_EQ(factory(&gpuId, &out), StatusOk);
        return static_cast<IComputeNode*>(out);
    }
    u32 initialStates = 0;
    CVarnelGuid gpuId;
    void* module = nullptr;
    ComputeNodeFactoryFn factory = nullptr;
};

SComputeEngineEntry EngineEntry(const char* id, const std::string& module) {
    SComputeEngineEntry e{};
    ParseGuidText(id, e.id);
    e.moduleIa32 = module;
    e.moduleX64 = module;
    e.forceCudaDeviceId = -1;
    return e;
}

TEST_F(ModuleTest, ExportsTheFactoryAndTheDataWord) {
    const auto* word = static_cast<const u32*>(platform::FindSymbol(module, "NvOptimusEnablementCuda"));
    ASSERT_NE(word, nullptr);
    EXPECT_EQ(*word, 1u);

    // The factory's three answers: no out pointer, another id, and the node.
    EXPECT_EQ(factory(&gpuId, nullptr), StatusInvalidArgument);
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory(&CpuComputeNodeId, &out), StatusNoInterface);
    EXPECT_EQ(out, reinterpret_cast<void*>(0x1));
    IComputeNode* node = NewNode();
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->AddRef(), 2u);  // the factory handed it with one reference
    EXPECT_EQ(node->Release(), 1u);
    const char* name = nullptr;
    EXPECT_EQ(node->GetName(&name), StatusOk);
    EXPECT_STREQ(name, "Brenmoor CUDA Compute Engine");
    CVarnelGuid id;
    EXPECT_EQ(node->GetId(&id), StatusOk);
    EXPECT_TRUE(id.Equals(gpuId));
    DestroyVarnelObject(node);
}

// The engine's fatal message in the test below: the title and the text on standard error, marked
// as the host's, so that the death test sees what reached it.
void ShowAsTheHost(const char* title, const char* text) {
    fprintf(stderr, "host message <%s> <%s>\n", title, text);
    fflush(stderr);
}

TEST_F(ModuleTest, AFatalErrorOfTheLoadedNodeReachesTheEnginesMessageAndEnd) {
    // The module keeps its own copy of the log; the engine's loader hands it the engine's fatal
    // end. A node without devices given a texture for one ends the process: the engine's message
    // shows the node's line, and the engine's end (its exit hook, where it has one) ends it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto failInTheLoadedNode = [this](bool hostExit) {
        fatalMessageBox = 1;
        SetFatalMessageHandler(ShowAsTheHost);
        if (hostExit)
            SetFatalExitHook([](int status) { std::_Exit(status == -1 ? 41 : 42); });
        else
            SetFatalExitHook(nullptr);
        SComputeNodeEntry entry{};
        SVarnelStatus status = 0;
        if (LoadComputeNodeModule(KILNWORKS_MODULE, gpuId, &entry, &status) != ComputeNodeLoaded) std::_Exit(5);
        SVoltageTextureDesc texture{};
        entry.node->SetVoltageTextures(&texture, 1);
        std::_Exit(6);  // the node went on
    };
    const char* shown = "host message <Brenmoor - FATAL ERROR!> <KilnworksNode: Error assigning visualization texture "
                        "resources, # textures does not match # GPUs!>\n$";
    EXPECT_EXIT(failInTheLoadedNode(false), testing::ExitedWithCode(255), shown);
    EXPECT_EXIT(failInTheLoadedNode(true), testing::ExitedWithCode(41), shown);
    GTEST_FLAG_SET(death_test_style, "fast");
}

TEST_F(ModuleTest, EverySlotAnswersThroughTheInterface) {
    IComputeNode* n = NewNode();
    ASSERT_NE(n, nullptr);
    void* out = nullptr;
    u64 capacity = 5;
    u32 count = 9;
    SNodeRange range{};
    SSpikeList list{nullptr, 0, 0};
    CVarnelGuid other;
    other.Parse("6d3a1f20-8b4c-4e7d-9f12-3c5b7a9e0d41", 36);
    struct Case {
        u32 slot;
        std::function<u64()> call;
        u64 result;
    };
    const std::vector<Case> cases = {
        {2, [&] { return u64(n->QueryInterface(&out, gpuId)) + (out == n ? 0 : 100) + (n->Release(), 0); }, 0},
        {2, [&] { return u64(n->QueryInterface(&out, other)); }, StatusNoInterface},
        {3, [&] { return u64(n->GetName(nullptr)); }, StatusInvalidArgument},
        {7, [&] { return u64(n->Reserved7()); }, 0},
        {8, [&] { return u64(n->IsMultiDevice()); }, 1},
        {9, [&] { return u64(n->GetCapacity(&capacity)) + capacity; }, 5},
        {10, [&] { return u64(n->Reserved10()); }, 0},
        {14, [&] { return u64(n->Reserved14()); }, 0},
        {16, [&] { return u64(n->GetDeviceCount(&count)) + count; }, 0},
        {21, [&] { return u64(n->Reserved21()); }, StatusNotImplemented},
        {24, [&] { return u64(n->Reserved24()); }, StatusNotImplemented},
        {25, [&] { return u64(n->GetNeuronRange(&range, sizeof range)); }, StatusNotImplemented},
        {28, [&] { return u64(n->Reserved28()); }, StatusNotImplemented},
        {29, [&] { return u64(n->SubmitNeuronSpikes(&list)); }, StatusNotReady},
        {30, [&] { return u64(n->SubmitRetinaSpikes(&list)); }, StatusNotReady},
        {31, [&] { return u64(n->Reserved31()); }, 0},
        {37, [&] { return u64(n->Reserved37()); }, 1},
        {38, [&] { return u64(n->GetVoltageBuffer(&out)) + (out ? 100 : 0); }, 0},
        {39, [&] { return u64(n->UpdateVoltageTexture()); }, 1},
        {42, [&] { return u64(n->UpdateVolumeTexture(0)); }, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << "slot " << c.slot;
    DestroyVarnelObject(n);
}

TEST_F(ModuleTest, WithoutADeviceTheNodeRefusesAndTheEngineRunsOnTheCpuNode) {
    // Both orders of the two engines: the refused node must neither leave the CPU node's spikes
    // uncounted nor receive the spikes submitted to the network.
    for (bool gpuFirst : {true, false}) {
        log.clear();
        CStepNetwork net(400, 2, ReleaseKind::Counting);
        // Chains of spiking neurons over the first 350; source 390 never fires on its own and
        // reaches neuron 391.
        net.Connect(390, 391, 1, 1.0f);
        BuildChains(net, 7, 50);
        std::vector<SComputeEngineEntry> engines;
        if (gpuFirst) engines.push_back(EngineEntry(kGpuId, KILNWORKS_MODULE));
        engines.push_back(EngineEntry(kCpuId, "Brenmoor64.dll"));
        if (!gpuFirst) engines.push_back(EngineEntry(kGpuId, KILNWORKS_MODULE));
        IComputeNode* gpu = nullptr;
        {
            CComputeMgr mgr;
            mgr.AttachSimulationData(net.block, net.RunSettings(), &engines);
            mgr.DiscoverComputeNodes();
            ComputeMgrData* d = mgr.Data();
            ASSERT_EQ(d->entries.size(), 2u);
            const SComputeNodeEntry& g = d->entries[gpuFirst ? 0 : 1];
            const SComputeNodeEntry& c = d->entries[gpuFirst ? 1 : 0];
            gpu = g.node;
            const char* reason = KILNWORKS_CUDA ? "" : "this build of the CUDA compute engine has no CUDA support";
            if (g.initialised) GTEST_SKIP() << "a CUDA device is present";
            EXPECT_TRUE(Logged(std::string("Kilnworks: No CUDA-capable device is available (") + reason)) << log;
            EXPECT_TRUE(Logged("The CUDA compute engine will not be used.")) << log;
            EXPECT_TRUE(Logged(std::string("Warning: Compute node ") + kGpuId +
                               " refused to initialize. It will not be used for simulation."))
                << log;
            EXPECT_EQ(g.threadCount, 0u);
            EXPECT_EQ(c.initialised, 1);
            EXPECT_EQ(d->announcedThreads, 2u);
            EXPECT_EQ(d->localNodePresent, 1);
            EXPECT_EQ(d->multiDevicePresent, 0);

            mgr.RunSimulation();
            // No GPU configuration beside the system's here, so no note to rename one.
            EXPECT_FALSE(Logged("NOTE: To enable CUDA GPU acceleration")) << log;
            ASSERT_TRUE(Eventually([&] { return StepOf(net.block) >= 5; }));
            const u32 source = 390;
            // However late the submission comes on a busy machine, the run goes on until the
            // spike (merged at the next step's crossing, due one step later) has been delivered.
            EXPECT_EQ(mgr.SubmitNeuronSpikes(0, 1, &source), StatusOk);
            const u64 submitted = StepOf(net.block);
            ASSERT_TRUE(Eventually([&] { return StepOf(net.block) >= std::max<u64>(200, submitted + 5); }));
            mgr.StopSimulation();
            EXPECT_GT(net.block->cumulativeSpikes, 0u);  // the step end counted the CPU node's spikes
            // The CPU node stepped the chains and delivered the submitted spike.
            EXPECT_EQ(net.Soma(391).gAmpa, 0.375f);
            u64 spikes = 0;
            for (const SNeuronRecord& r : net.records) spikes += r.spikeCount;
            EXPECT_GT(spikes, 0u);
        }
        DestroyVarnelObject(gpu);
    }
}

}  // namespace

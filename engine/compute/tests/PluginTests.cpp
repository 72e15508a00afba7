// A compute node in a module of its own: found through its exported factory, every slot reached
// through the interface, and its device threads stepping at the barrier of a manager in this
// process while it calls the manager and the simulation back.
#include "Eventually.h"
#include "testsupport/compute/StepOf.h"

#include "compute/ComputeMgr.h"
#include "compute/ComputeNodeModule.h"

#include "SimulationBlock.h"

#include "LogCapture.h"

#include "platform/Module.h"
#include "testsupport/compute/RunSettingsOf.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

// The id the fixture asks the fake module for. The module's factory answers an id that is not its
// own, such as CpuComputeNodeId, with StatusNoInterface, so the test and the module have to agree
// on this text.
constexpr const char* kFakeNodeId = "6d3a1f20-8b4c-4e7d-9f12-3c5b7a9e0d41";

using SlotHitsFn = u64 (*)(IComputeNode*, u32);
using CounterFn = u64 (*)(IComputeNode*, u32);
using DestroyFn = void (*)(IComputeNode*);

// The block comes from aligned_alloc and not from new, so it has to go back through free; a plain
// delete would not match the allocation. The state lock is deleted first, while its memory still
// exists.
struct BlockDeleter {
    void operator()(SSimulationBlock* b) const {
        DeleteStateLock(b);
        free(b);
    }
};

// Builds a block without loading a project. It is zeroed as a whole, so every field that is not
// set below reads as 0 or null, and its steps are 1 ms long until a test changes them. The
// returned pointer owns the block, so it must outlive any manager attached to it.
std::unique_ptr<SSimulationBlock, BlockDeleter> MakeBlock(u32 neurons) {
    auto* b = static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock)));
    memset(b, 0, sizeof *b);
    b->NumNeurons = neurons;
    b->stepLength = 1.0f;
    b->stepsPerMs = 1.0f;
    b->stepsPerMsInt = 1;
    // This has to follow the memset, which would wipe an initialised lock; BlockDeleter is the
    // counterpart.
    InitializeStateLock(b);
    return std::unique_ptr<SSimulationBlock, BlockDeleter>(b);
}

// The fixture's entry is filled by LoadFake only. A test that lets a manager load the module
// leaves it empty, looks the exports up itself and has to destroy the node itself.
class PluginTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        fakeId.Parse(kFakeNodeId, u32(strlen(kFakeNodeId)));
    }
    // The node is destroyed by the module that made it, through its exported function, while the
    // id is reference counted and only released. Both are null when a test did not call LoadFake,
    // and then nothing is done here.
    void TearDown() override {
        if (entry.node) destroy(entry.node);
        if (entry.id) entry.id->Release();
        LogCaptureTest::TearDown();
    }
    // Loads the fake module and makes its node.
    void LoadFake() {
        SVarnelStatus status = 0;
        ASSERT_EQ(LoadComputeNodeModule(FAKE_NODE_MODULE, fakeId, &entry, &status), ComputeNodeLoaded);
        ASSERT_EQ(status, StatusOk);
        ASSERT_NE(entry.node, nullptr);
        // These exports are not slots of IComputeNode: they take the node as an argument and give
        // the counts the fake keeps about itself. Reading them therefore adds no hit to a slot.
        // The casts must match the signatures in the module, since a lookup by name checks no
        // types.
        hits = reinterpret_cast<SlotHitsFn>(platform::FindSymbol(entry.module, "FakeNodeSlotHits"));
        counter = reinterpret_cast<CounterFn>(platform::FindSymbol(entry.module, "FakeNodeCounter"));
        destroy = reinterpret_cast<DestroyFn>(platform::FindSymbol(entry.module, "FakeNodeDestroy"));
        ASSERT_TRUE(hits && counter && destroy);
    }

    CVarnelGuid fakeId;
    SComputeNodeEntry entry{};
    SlotHitsFn hits = nullptr;
    CounterFn counter = nullptr;
    DestroyFn destroy = nullptr;
};

TEST_F(PluginTest, ModuleIsFoundThroughItsFactoryOrRefused) {
    LoadFake();
    EXPECT_NE(entry.module, nullptr);
    EXPECT_NE(entry.factory, nullptr);
    ASSERT_NE(entry.id, nullptr);
    EXPECT_TRUE(entry.id->Equals(fakeId));
    CVarnelGuid asked;
    EXPECT_EQ(entry.node->GetId(&asked), StatusOk);
    EXPECT_TRUE(asked.Equals(fakeId));

    // The factory's own contract, called directly.
    EXPECT_EQ(entry.factory(&fakeId, nullptr), StatusInvalidArgument);
    // Starts as null and must still be null after the call: an id the factory refuses gives no
    // node.
    void* other = nullptr;
    EXPECT_EQ(entry.factory(&CpuComputeNodeId, &other), StatusNoInterface);
    EXPECT_EQ(other, nullptr);

    struct Case {
        const char* module;
        const IVarnelGuid* id;
        ComputeNodeLoad expected;
        SVarnelStatus status;
    };
    // A real library of this build that can be opened but has no node factory. It takes the load
    // past the missing-module stage and stops it at the next one.
    const std::string noFactory = std::string(BRENMOOR_BINARY_DIR) + "/lib/libVarnelcore64.so";
    // The rows fail one stage later each time: no module by path or by bare name, a module without
    // a factory, and a factory that refuses the id. The status is StatusOk wherever the factory
    // was not called; only the last row carries the factory's own answer.
    const Case cases[] = {
        {"/nonexistent/libNoSuchNode.so", &fakeId, ComputeNodeModuleMissing, StatusOk},
        {"NoSuchComputeNode", &fakeId, ComputeNodeModuleMissing, StatusOk},
        {noFactory.c_str(), &fakeId, ComputeNodeFactoryMissing, StatusOk},
        {FAKE_NODE_MODULE, &CpuComputeNodeId, ComputeNodeFactoryFailed, StatusNoInterface},
    };
    for (const Case& c : cases) {
        SComputeNodeEntry e{};
        // A value none of the rows expects, so the StatusOk rows also show that the loader writes
        // the status when it never reaches a factory.
        SVarnelStatus status = 0xFFFF;
        EXPECT_EQ(LoadComputeNodeModule(c.module, *c.id, &e, &status), c.expected) << c.module;
        EXPECT_EQ(status, c.status) << c.module;
        EXPECT_EQ(e.node, nullptr);
        EXPECT_EQ(e.id, nullptr);
        // Once the module was opened its handle stays in the entry, even though the load failed
        // afterwards. Only a missing module leaves it null.
        EXPECT_EQ(e.module != nullptr, c.expected != ComputeNodeModuleMissing) << c.module;
    }
}

// One call per row, with the hit counts of all slots compared before and after. If the interface
// and the module disagreed on the order of the virtual methods, the call would raise the count of
// another slot. Slots 17 and 20 have no row.
TEST_F(PluginTest, EverySlotReachesTheOperationOfThatNumber) {
    LoadFake();
    IComputeNode* n = entry.node;
    auto block = MakeBlock(100);
    CComputeMgr mgr;
    mgr.AttachSimulationData(block.get(), RunSettingsOf(block.get()));
    SComputeNodeInfo info;
    const char* name = nullptr;
    u64 capacity = 0;
    u32 count = 0;
    SNodeRange range{};
    // The range is handed over by the row of slot 15 and shows up again in the row of slot 33,
    // whose second partition has to end at neuron 90.
    range.firstNeuron = 10;
    range.endNeuron = 90;
    SNodePartition parts[2];
    void* out = nullptr;
    SSpikeList list{nullptr, 0, 0};
    SVoltageTextureDesc texture{5, 64, 32};
    CVarnelGuid id;

    // Slot, the call through the interface, and the result the module gives.
    struct Case {
        u32 slot;
        std::function<u64()> call;
        u64 result;
    };
    // All rows share one node, so their order matters. Slot 0 raises the reference count to 2 and
    // slot 1 brings it back to 1, which slot 2 relies on. The 2090 of slot 33 is 2 partitions x
    // 1000, plus 90 for the first neuron and the count of the second one; 90 is the endNeuron
    // given by slot 15. The size 71 of slot 25 is wrong on purpose.
    const std::vector<Case> cases = {
        {0, [&] { return u64(n->AddRef()); }, 2},
        {1, [&] { return u64(n->Release()); }, 1},
        {2, [&] { return u64(n->QueryInterface(&out, fakeId)) + (out == n ? 0 : 100) + (n->Release() == 1 ? 0 : 10); }, 0},
        {3, [&] { return u64(n->GetName(&name)) + (strcmp(name, "Brenmoor Fake Compute Engine") == 0 ? 0 : 100); }, 0},
        {4, [&] { return u64(n->GetNodeInfo(&info)) + (info.memoryBandwidth == 256 / 8 * 7000000 ? 0 : 100); }, 0},
        {5, [&] { return u64(n->Initialize(&mgr, 0, mgr.Data()->entries.data()) & 0xFF); }, 1},
        {6, [&] { return u64(n->GetId(&id)) + (id.Equals(fakeId) ? 0 : 100); }, 0},
        {7, [&] { return u64(n->Reserved7()); }, 0},
        {8, [&] { return u64(n->IsMultiDevice()); }, 1},
        {9, [&] { return u64(n->GetCapacity(&capacity)) + capacity; }, 123456789},
        {10, [&] { return u64(n->Reserved10()); }, 0},
        {11, [&] { return u64(n->Reserved11()); }, 0},
        {12, [&] { return u64(n->Reserved12()); }, 0},
        {13, [&] { return u64(n->Reserved13()); }, 0},
        {14, [&] { return u64(n->Reserved14()); }, 0},
        {15, [&] { return u64(n->SetNeuronRange(&range)); }, 0},
        {16, [&] { return u64(n->GetDeviceCount(&count)) + count; }, 2},
        {29, [&] { return u64(n->SubmitNeuronSpikes(&list)); }, StatusNotReady},
        {30, [&] { return u64(n->SubmitRetinaSpikes(&list)); }, StatusNotReady},
        {18, [&] { return u64(n->Pause()); }, StatusNotImplemented},
        {19, [&] { return u64(n->Resume()); }, StatusNotImplemented},
        {21, [&] { return u64(n->Reserved21()); }, StatusNotImplemented},
        {22, [&] { return u64(n->Reserved22()); }, StatusNotImplemented},
        {23, [&] { return u64(n->Reserved23()); }, StatusNotImplemented},
        {24, [&] { return u64(n->Reserved24()); }, StatusNotImplemented},
        {25, [&] { return u64(n->GetNeuronRange(&range, 71)); }, StatusBadSize},
        {26, [&] { return u64(n->Reserved26()); }, StatusNotImplemented},
        {27, [&] { return u64(n->Reserved27()); }, StatusNotImplemented},
        {28, [&] { return u64(n->Reserved28()); }, StatusNotImplemented},
        {31, [&] { return u64(n->Reserved31()); }, 0},
        {32, [&] { return n->Reserved32(), u64(0); }, 0},
        {33, [&] { return u64(n->GetPartitions(&count, parts)) + count * 1000 + parts[1].firstNeuron + parts[1].neuronCount; }, 2090},
        {34, [&] { return u64(n->SelectNeuron(77)) + counter(n, 8); }, 77},
        {35, [&] { return u64(n->SetVoltageTextures(&texture, 1)); }, 0},
        {36, [&] { return u64(n->ResetVisualization()); }, 0},
        {37, [&] { return u64(n->Reserved37()); }, 1},
        {38, [&] { return u64(n->GetVoltageBuffer(&out)) + (out != nullptr ? 0 : 100); }, 0},
        {39, [&] { return u64(n->UpdateVoltageTexture()); }, 0},
        {40, [&] { return u64(n->SetVolumeTexture(1, 2, 3, 4)); }, 0},
        {41, [&] { return u64(n->ReleaseVolumeTexture()); }, 0},
        {42, [&] { return u64(n->UpdateVolumeTexture(6)) + counter(n, 9); }, 6},
    };
    for (const Case& c : cases) {
        // The counts are taken anew for each row, so hits left by earlier rows, or by loading the
        // node, do not matter.
        std::vector<u64> before(kComputeNodeSlots);
        for (u32 k = 0; k < kComputeNodeSlots; ++k) before[k] = hits(n, k);
        EXPECT_EQ(c.call(), c.result) << "slot " << c.slot;
        for (u32 k = 0; k < kComputeNodeSlots; ++k) {
            // Slot 2 takes a reference (slot 0) that the case gives back (slot 1); slot 5 is
            // asked for the node's id by the manager's callback registration (slot 6).
            if ((c.slot == 2 && (k == 0 || k == 1)) || (c.slot == 5 && k == 6)) continue;
            EXPECT_EQ(hits(n, k) - before[k], k == c.slot ? 1u : 0u) << "calling slot " << c.slot << ", slot " << k;
        }
    }
    // What the node learned by calling back: the network through the simulation object.
    EXPECT_EQ(counter(n, 6), 100u);
    EXPECT_TRUE(Logged("FakeNode: initialised, step 1.00 ms, 100 neurons")) << log;
}

// Here the manager does the loading, from a list of engines, and the whole life of the node is
// followed: discovery, initialisation, stepping on two device threads, spikes from outside, stop
// and destruction.
TEST_F(PluginTest, NodeIsDrivenThroughItsInterfaceAndStepsAtTheBarrier) {
    auto block = MakeBlock(1000);
    block->stepLength = 0.5f;
    // The entry from which DiscoverComputeNodes finds the node: the module to open and the 16
    // bytes of the id to ask its factory for.
    SComputeEngineEntry engine{};
    fakeId.CopyTo(engine.id, 16);
    engine.moduleX64 = FAKE_NODE_MODULE;
    engine.forceCudaDeviceId = -1;
    const std::vector<SComputeEngineEntry> engines{engine};
    // Declared outside the manager's scope because the node outlives the manager and is destroyed
    // after it.
    IComputeNode* n = nullptr;
    {
        CComputeMgr mgr;
        mgr.AttachSimulationData(block.get(), RunSettingsOf(block.get()), &engines);
        mgr.DiscoverComputeNodes();
        ComputeMgrData* d = mgr.Data();
        ASSERT_EQ(d->entries.size(), 1u);
        SComputeNodeEntry& e = d->entries[0];
        n = e.node;
        // Looked up in the module the manager opened. The fixture's own entry stays empty in this
        // test, so TearDown will not destroy the node a second time.
        counter = reinterpret_cast<CounterFn>(platform::FindSymbol(e.module, "FakeNodeCounter"));
        destroy = reinterpret_cast<DestroyFn>(platform::FindSymbol(e.module, "FakeNodeDestroy"));
        ASSERT_TRUE(counter && destroy);
        EXPECT_EQ(e.threadCount, 2u);
        EXPECT_EQ(e.capacity, 123456789u);
        EXPECT_TRUE(e.initialised);
        ASSERT_NE(e.nodeCallback, nullptr);
        // What the node learned through the simulation object while it initialised.
        EXPECT_EQ(counter(n, 6), 1000u);
        EXPECT_EQ(counter(n, 7), 500u);
        EXPECT_TRUE(Logged("FakeNode: initialised, step 0.50 ms, 1000 neurons")) << log;
        // The only node gets the whole network. The end is exclusive: neurons 0 to 999 give 0 and
        // 1000.
        SNodeRange range{};
        EXPECT_EQ(n->GetNeuronRange(&range, sizeof range), StatusOk);
        EXPECT_EQ(range.firstNeuron, 0u);
        EXPECT_EQ(range.endNeuron, 1000u);

        EXPECT_EQ(mgr.SubmitNeuronSpikes(0, 0, nullptr), StatusOk);  // not started: the manager says 0
        mgr.RunSimulation();
        // The steps are made by the device threads, so the test has to wait for them. After 50
        // steps both threads must have registered and passed the barrier many times.
        ASSERT_TRUE(Eventually([&] { return StepOf(block.get()) >= 50; }));
        EXPECT_EQ(counter(n, 4), 2u);  // both device threads registered
        EXPECT_EQ(e.threadIndexCount, 2u);

        const u32 spikes[3] = {1, 2, 3};
        EXPECT_EQ(mgr.SubmitNeuronSpikes(0, 3, spikes), StatusOk);
        EXPECT_EQ(mgr.SubmitRetinaSpikes(0, 2, spikes), StatusOk);
        // Counter 0 adds up the neuron spikes and counter 1 the retina spikes. The empty
        // submission before the start left nothing in counter 0, so exactly 3 is expected.
        EXPECT_EQ(counter(n, 0), 3u);
        EXPECT_EQ(counter(n, 1), 2u);

        EXPECT_EQ(n->Stop(), StatusOk);  // the device threads leave after the next step and are joined
        // Read only after Stop has joined the threads. From here on the counters stand still and
        // can be compared exactly: after 60 steps, counters 2 and 3 both have to be 120.
        const u64 steps = StepOf(block.get());
        EXPECT_EQ(counter(n, 3), 2 * steps);  // both threads made every step
        EXPECT_EQ(counter(n, 2), 2 * steps);  // the node's callback ran at both crossings of each
        EXPECT_LE(counter(n, 5), steps);
        // Counter 5 may be one behind: after 60 steps, 59 and 60 both pass. At least 50 steps were
        // made, so the unsigned subtraction cannot wrap.
        EXPECT_GE(counter(n, 5), steps - 1);
        // Gives a thread that was still stepping the time to move the step counter.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(StepOf(block.get()), steps);  // nothing steps once the node stopped
    }
    destroy(n);  // the manager only released it
}

}  // namespace

// The node object: its identity, how it answers every slot, its initialisation (and refusal) and
// the range it is given.
#include "GpuTestSupport.h"

#include "varnel/VarnelExports.h"

#include <functional>

#include <unistd.h>

namespace {

// Fills the caller's network with a single neuron type, one synapse type and the given number of
// unconnected neurons, and returns the same object. Finalize comes last, after every type and
// neuron is in; the tests read net.data only after it.
CGpuTestNetwork& SmallNetwork(CGpuTestNetwork& net, u32 neurons) {
    const u8 t = net.AddType(STestType{});
    net.AddSynapseType(0.5f, 50.0f, 100.0f, 1.0f, 0.0f);
    for (u32 i = 0; i < neurons; ++i) net.AddNeuron(t, 1);
    net.Finalize();
    return net;
}

TEST(Node, IdentityAndTheAnswersOfEverySlot) {
    // The node is built directly, without the module's factory, and is neither initialised nor
    // started here. The answers below are therefore those of an idle node, even though its runtime
    // offers one emulated device.
    KilnworksNode node(CreateHostRuntime(FakeDevices(1)));
    CVarnelGuid nodeId;
    nodeId.Parse(kGpuComputeNodeIdText, 36);
    CVarnelGuid other;
    other.Parse("6d3a1f20-8b4c-4e7d-9f12-3c5b7a9e0d41", 36);
    void* out = nullptr;
    const char* name = nullptr;
    // Nonzero starting values tell a slot that writes its output from one that leaves it alone:
    // GetCapacity must leave the 77, while GetDeviceCount must replace the 99 with 0, or its sum
    // would not be 0.
    u64 capacity = 77;
    SNodeRange range{};
    u32 count = 99;
    SComputeNodeInfo info;
    // Filling the record with 0xEE makes the GetNodeInfo case strict: before a device is selected
    // the node has to clear every byte of it, since a single byte left at 0xEE turns the answer
    // into 100.
    memset(&info, 0xEE, sizeof info);
    CVarnelGuid id;
    struct Case {
        const char* what;
        std::function<u64()> call;
        u64 result;
    };
    // Each call folds its status and the check of its output into one number, adding 100 when the
    // output is wrong. A result of 0 thus means both StatusOk and the right output, and a failure
    // shows which of the two went wrong.
    const std::vector<Case> cases = {
        {"QueryInterface own id", [&] { return u64(node.QueryInterface(&out, nodeId)) + (out == &node ? 0 : 100) + (node.Release(), 0); }, 0},
        {"QueryInterface base id", [&] { return u64(node.QueryInterface(&out, VarnelObject::iid)) + (node.Release(), 0); }, 0},
        {"QueryInterface other id", [&] { return u64(node.QueryInterface(&out, other)); }, StatusNoInterface},
        {"GetName", [&] { return u64(node.GetName(&name)) + (strcmp(name, "Brenmoor CUDA Compute Engine") ? 100 : 0); }, 0},
        {"GetName null", [&] { return u64(node.GetName(nullptr)); }, 1},
        {"GetNodeInfo before selection", [&] {
             node.GetNodeInfo(&info);
             for (size_t i = 0; i < sizeof info; ++i)
                 if (reinterpret_cast<u8*>(&info)[i]) return u64(100);
             return u64(0);
         }, 0},
        {"GetId", [&] { return u64(node.GetId(&id)) + (id.Equals(nodeId) ? 0 : 100); }, 0},
        {"reserved 7", [&] { return u64(node.Reserved7()); }, 0},
        {"IsMultiDevice", [&] { return u64(node.IsMultiDevice()); }, 1},
        {"GetCapacity", [&] { return u64(node.GetCapacity(&capacity)) + (capacity == 77 ? 0 : 100); }, 0},
        {"reserved 10", [&] { return u64(node.Reserved10()); }, 0},
        {"reserved 11", [&] { return u64(node.Reserved11()); }, 0},
        {"reserved 12", [&] { return u64(node.Reserved12()); }, 0},
        {"reserved 13", [&] { return u64(node.Reserved13()); }, 0},
        {"reserved 14", [&] { return u64(node.Reserved14()); }, 0},
        {"GetDeviceCount before Initialize", [&] { return u64(node.GetDeviceCount(&count)) + count; }, 0},
        {"Pause before Start", [&] { return u64(node.Pause()); }, 0},
        {"Resume", [&] { return u64(node.Resume()); }, 0},
        {"reserved 21", [&] { return u64(node.Reserved21()); }, StatusNotImplemented},
        {"reserved 22", [&] { return u64(node.Reserved22()); }, StatusNotImplemented},
        {"reserved 23", [&] { return u64(node.Reserved23()); }, StatusNotImplemented},
        {"reserved 24", [&] { return u64(node.Reserved24()); }, StatusNotImplemented},
        {"GetNeuronRange", [&] { return u64(node.GetNeuronRange(&range, sizeof range)); }, StatusNotImplemented},
        {"reserved 26", [&] { return u64(node.Reserved26()); }, StatusNotImplemented},
        {"reserved 27", [&] { return u64(node.Reserved27()); }, StatusNotImplemented},
        {"reserved 28", [&] { return u64(node.Reserved28()); }, StatusNotImplemented},
        {"SubmitNeuronSpikes before Start", [&] { SSpikeList l{nullptr, 0, 0}; return u64(node.SubmitNeuronSpikes(&l)); }, StatusNotReady},
        {"SubmitRetinaSpikes before Start", [&] { SSpikeList l{nullptr, 0, 0}; return u64(node.SubmitRetinaSpikes(&l)); }, StatusNotReady},
        {"reserved 31", [&] { return u64(node.Reserved31()); }, 0},
        {"reserved 37", [&] { return u64(node.Reserved37()); }, 1},
        {"GetVoltageBuffer", [&] { out = &node; return u64(node.GetVoltageBuffer(&out)) + (out ? 100 : 0); }, 0},
        {"UpdateVoltageTexture", [&] { return u64(node.UpdateVoltageTexture()); }, 1},
        {"UpdateVolumeTexture", [&] { return u64(node.UpdateVolumeTexture(1)); }, 1},
        {"Stop", [&] { return u64(node.Stop()); }, 0},
    };
    // The calls run in table order on the same node and share the output variables, so a new case
    // must not depend on values an earlier one may have changed. Stop stands last.
    for (const Case& c : cases) EXPECT_EQ(c.call(), c.result) << c.what;
    // Each successful QueryInterface above is paired with a Release, so the count is back at the
    // zero a directly built node has. The node lives on the stack, so reaching zero must not
    // delete it.
    EXPECT_EQ(node.RefCount(), 0u);
}

TEST(Node, FactoryAnswersByTheRequestedId) {
    // The module's factory is checked through the module (gpu_engine_tests); here its rule: the
    // node's id is its own text.
    CVarnelGuid parsed;
    // 36 is the length of the id's text without braces or terminator. Parsing and printing must
    // give back the same lower-case text, which is compared with a literal so that a changed
    // constant is noticed.
    EXPECT_EQ(parsed.Parse(kGpuComputeNodeIdText, 36), StatusOk);
    char text[64];
    parsed.ToString(text, sizeof text);
    EXPECT_STREQ(text, "1b9ae439-bc6d-4bd8-b640-ec3c427e18a2");
}

TEST(Node, InitializeRefusesWithoutAManagerOrADevice) {
    CGpuTestNetwork net;
    SmallNetwork(net, 10);
    {
        // A device is present here, so the refusal can only come from the null manager. Only the
        // low byte of Initialize's result carries the answer: 0 for refused, 1 for accepted.
        KilnworksNode node(CreateHostRuntime(FakeDevices(1)));
        EXPECT_EQ(node.Initialize(nullptr, 0, nullptr) & 0xFF, 0u);
    }
    {
        // The manager has no simulation.
        KilnworksNode node(CreateHostRuntime(FakeDevices(1)));
        CManagerDouble manager(nullptr, 1);
        EXPECT_EQ(node.Initialize(&manager, 0, nullptr) & 0xFF, 0u);
    }
    {
        // No device: the node says so and does not claim one.
        SGpuRig rig(net, 0);
        // A rig with no devices fails to start, and the text in parentheses is the reason given by
        // the emulated runtime.
        EXPECT_FALSE(rig.Start(1));
        EXPECT_TRUE(rig.simulation.Logged(
            "3: Kilnworks: No CUDA-capable device is available (no emulated device). The CUDA compute engine will not be used."));
        // The call still succeeds after a refusal and must overwrite the 99 with 0.
        u32 count = 99;
        EXPECT_EQ(rig.node->GetDeviceCount(&count), StatusOk);
        EXPECT_EQ(count, 0u);
    }
}

// The devices step every model of NeuronModels.h ("quartic" too: the agreement table holds each
// to its written step); a code beyond them is no model, and its network is refused.
TEST(Node, ANetworkOfAModelTheDevicesDoNotHaveIsRefused) {
    struct Case {
        u8 model;
        bool started;
    };
    // The last two codes are the first one past the quartic model and the largest a u8 can hold,
    // so both ends of the unknown range are tried.
    for (const Case& c : {Case{kModelCodeIzhikevich, true}, Case{kModelCodeAdex, true}, Case{kModelCodeQuartic, true},
                          Case{kModelCodeQuartic + 1, false}, Case{255, false}}) {
        CGpuTestNetwork net;
        STestType other;
        other.model = c.model;
        // Type 0 keeps the default model and type 1 carries the one under test. The refusal must
        // therefore name type 1, which shows that the node looks past the first type.
        net.AddType(STestType{});
        net.AddType(other);
        net.AddSynapseType(0.5f, 50.0f, 100.0f, 1.0f, 0.0f);
        net.AddNeuron(0, 1);
        net.AddNeuron(1, 1);
        net.Finalize();
        SGpuRig rig(net, 1);
        EXPECT_EQ(rig.Start(1), c.started) << "model " << int(c.model);
        // The message is checked both ways: it must appear for a refused model and be absent for
        // an accepted one.
        EXPECT_EQ(rig.simulation.Logged("3: Kilnworks: neuron type 1 uses a membrane model the CUDA compute engine does not simulate"),
                  !c.started)
            << "model " << int(c.model);
    }
}

TEST(Node, MoreTypesThanTheDeviceTablesHoldEndTheProcess) {
    CGpuTestNetwork net;
    SmallNetwork(net, 4);
    // Only the count is raised, to one above the limit of 48; the network still holds a single
    // type. The node has to stop on the count itself, before it uses the types it announces.
    net.data->neuronTypeCount = 49;
    CSimulationDouble simulation;
    simulation.network = net.data.get();
    CManagerDouble manager(&simulation, 1);
    // Node and manager are built in the parent, but Initialize runs only in the death test's child
    // process. The expected 255 is what an exit status of -1 becomes in eight bits.
    KilnworksNode node(CreateHostRuntime(FakeDevices(1)));
    // The message goes to standard output, which the death test reads on standard error.
    EXPECT_EXIT((dup2(2, 1), RefuseExitHandlers(), node.Initialize(&manager, 0, nullptr)), ::testing::ExitedWithCode(255),
                "Number of extended neuron morphologies 49 is higher than the CUDA compute node limit of 48. Simulation "
                "cannot continue");
}

TEST(Node, TheRangeIsGivenToTheDevicesAndReportedAsPartitions) {
    CGpuTestNetwork net;
    // 1000 does not divide by three, so the split below has a remainder to place.
    SmallNetwork(net, 1000);
    CSimulationDouble simulation;
    simulation.network = net.data.get();
    // Set before Initialize, because that is where the devices are chosen; the log line expected
    // below shows that all three were taken.
    net.data->multiDevice = 1;
    KilnworksNode node(CreateHostRuntime(FakeDevices(3)));
    CManagerDouble manager(&simulation, 3);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(node.Initialize(&manager, 0, nullptr) & 0xFF, 1u);
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(simulation.Logged("1: Multiple CUDA-capable GPU devices detected and will be used concurrently."));
    SComputeNodeInfo info;
    // With several devices in use the record describes the first of them.
    node.GetNodeInfo(&info);
    EXPECT_STREQ(info.deviceName, "Emulated device 0");
    SNodeRange range{};
    range.firstNeuron = 0;
    range.endNeuron = 1000;
    EXPECT_EQ(node.SetNeuronRange(&range), StatusOk);
    // Once the range is set, the manager must hold the node's step callback with this node as its
    // context. The static-style function gets the node back only through that pointer.
    EXPECT_EQ(manager.callback, &KilnworksNode::OnStepDone);
    EXPECT_EQ(manager.callbackContext, &node);
    u32 count = 0;
    EXPECT_EQ(node.GetDeviceCount(&count), StatusOk);
    EXPECT_EQ(count, 3u);
    count = 0;
    // A null array asks for the number of partitions alone, so a caller can size its array before
    // the second call.
    EXPECT_EQ(node.GetPartitions(&count, nullptr), 1u);
    EXPECT_EQ(count, 3u);
    SNodePartition parts[3];
    // A known fill shows which fields the second call writes; the reserved field must still hold
    // 0xAB afterwards.
    memset(parts, 0xAB, sizeof parts);
    EXPECT_EQ(node.GetPartitions(&count, parts), 1u);
    // 1000 / 3 gives 333 for each device, and the last one takes what remains: 1000 - 666 = 334.
    // The end of the range is exclusive, so neuron 999 is the last one covered.
    const u32 firsts[3] = {0, 333, 666}, counts[3] = {333, 333, 334};
    for (u32 d = 0; d < 3; ++d) {
        EXPECT_EQ(parts[d].firstNeuron, firsts[d]);
        EXPECT_EQ(parts[d].neuronCount, counts[d]);
        EXPECT_EQ(parts[d].reserved[0], 0xAB);  // the other fields are left as they were
    }
}

}  // namespace

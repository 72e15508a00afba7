// A loaded project's request/reply server on a free port, spoken to with raw ZeroMQ frames while a
// hand-made network stands in the block.
#include "HandlerNetwork.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/tests/LogCapture.h"
#include "NeuroProject/tests/ProjectScratch.h"
#include "RawRpcClient.h"
#include "control/VarnelRpcServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class RpcLoadedProjectTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        scratch = std::make_unique<CProjectScratch>("rpc-project");
        ASSERT_TRUE(scratch->ok);
        port = FreeLoopbackPort();
        ASSERT_NE(port, 0);
        scratch->WriteConfig(port);
        scratch->UseAsHome(owner.get());
        project = std::make_unique<CNeuroProject>();
        ASSERT_TRUE(project->Load(owner.get(), "Project.xml")) << log;
        endpoint = "tcp://127.0.0.1:" + std::to_string(port);
        // The network a start would build, in place of the project's own size.
        network.Attach(owner.get());
    }
    void TearDown() override {
        project.reset();  // stops the server before the network goes
        scratch.reset();
        LogCaptureTest::TearDown();
    }

    static constexpr u32 kNeurons = 40;
    std::unique_ptr<CProjectScratch> scratch;
    SBlockOwner owner;
    CHandlerNetwork network{kNeurons};
    std::unique_ptr<CNeuroProject> project;
    u16 port = 0;
    std::string endpoint;
};

TEST_F(RpcLoadedProjectTest, ServesARunningSimulation) {
    char bound[256] = {};
    ASSERT_EQ(project->rpcServer->GetBoundEndpoint(bound, sizeof bound), StatusOk);
    EXPECT_EQ(std::string(bound), endpoint);

    const SRawReply pong = Exchange(endpoint, PackRequest(0x0000, {0}, {}, 5));
    ASSERT_TRUE(pong.received);
    EXPECT_EQ(pong.frame.size(), 96u);
    EXPECT_EQ(pong.magic, 0xBEEFCAFE);
    EXPECT_EQ(pong.tag, 5u);
    EXPECT_EQ(pong.status, 0u);

    const SRawReply state = Exchange(endpoint, PackRequest(0x0100));
    EXPECT_EQ(state.status, 0u);
    EXPECT_EQ(state.args[0], 1u);

    const SRawReply info = Exchange(endpoint, PackRequest(0x0200));
    EXPECT_EQ(info.args[0], 4u);
    EXPECT_EQ(info.args[1], 1000u);
    ASSERT_EQ(info.payload.size(), 32u);
    EXPECT_EQ(GetU64(info.payload, 24), 13u);
}

TEST_F(RpcLoadedProjectTest, BadIndexIsRefusedAndTheEngineGoesOnServing) {
    const SRawReply past = Exchange(endpoint, PackRequest(0x1001, {0, kNeurons}));
    ASSERT_TRUE(past.received);
    EXPECT_EQ(past.command, 0x1001u);
    EXPECT_EQ(past.status, 1u);
    for (const SNeuronRecord& r : network.records) EXPECT_EQ(r.flags & NeuronDisabled, 0);

    EXPECT_EQ(Exchange(endpoint, PackRequest(0x0000)).status, 0u);
    const SRawReply last = Exchange(endpoint, PackRequest(0x1001, {0, kNeurons - 1}));
    EXPECT_EQ(last.status, 0u);
    EXPECT_EQ(network.records[kNeurons - 1].flags & NeuronDisabled, NeuronDisabled);
}

TEST_F(RpcLoadedProjectTest, UndecodableFramesGetZerosAndTheNextRequestIsServed) {
    for (const Bytes& frame : {PackRequest(0x0100, {}, {}, 0, 0x12345678), Bytes{1, 2, 3, 4}}) {
        const SRawReply zeros = Exchange(endpoint, frame);
        ASSERT_TRUE(zeros.received);
        EXPECT_TRUE(zeros.IsEmptyReply());
        const SRawReply state = Exchange(endpoint, PackRequest(0x0100));
        ASSERT_TRUE(state.received);
        EXPECT_EQ(state.magic, 0xBEEFCAFE);
        EXPECT_EQ(state.args[0], 1u);
    }
}

TEST_F(RpcLoadedProjectTest, CompartmentsAndQueriesCrossTheWire) {
    const SRawReply compartments = Exchange(endpoint, PackRequest(0x1005, {0, 9}));
    ASSERT_EQ(compartments.status, 0u);
    EXPECT_EQ(compartments.args[0], 5u);
    ASSERT_EQ(compartments.payload.size(), 5u * 96u);
    for (u32 c = 0; c < 5; ++c) {
        f32 v;
        const u32 bits = GetU32(compartments.payload, 96 * c + 32);
        memcpy(&v, &bits, 4);
        EXPECT_EQ(v, 9000.0f + f32(c));
    }
    const SRawReply all = Exchange(endpoint, PackRequest(0x2001, {0, 0, 0, 0}));
    ASSERT_EQ(all.status, 0u);
    EXPECT_EQ(all.args[0], kNeurons);
    ASSERT_EQ(all.payload.size(), 4u * kNeurons);
    for (u32 i = 0; i < kNeurons; ++i) EXPECT_EQ(GetU32(all.payload, 4 * i), i);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x2001, {0, 2}, Bytes(3, 0))).status, StatusBadSize);
}

TEST_F(RpcLoadedProjectTest, AfterAStopNeuronRequestsAreNotRunning) {
    CHandlerNetwork::Detach(owner.get());
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x1004, {0, 1})).status, StatusNotRunning);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x0100)).args[0], 0u);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x0000)).status, 0u);
}

}  // namespace

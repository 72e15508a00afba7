/*
 * Drives the RPC API against a test server in the same process and checks both ends of each
 * exchange. A test calls Serve with a function that shapes the replies, makes its calls, then
 * compares the request the server recorded with the values and status the caller got back. The
 * server records raw frames, so LastRequest and LastPayload split them at the 96-byte header.
 * Tests of refused calls check instead that the server recorded nothing, and that output values
 * keep what they held before.
 */
#include "RpcTestServer.h"
#include "varnel/NeuronDataMap.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelRpc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

namespace {

using Fill = std::function<void(const SRpcHeader&, const u8*, IRpcDataMessage*)>;

/// An API (made in this module, so its log lines can be captured) pointed at a test server
/// whose replies `fill` shapes.
class RpcApi : public ::testing::Test {
protected:
    // The sink is set before the API is created, so lines logged during creation land in `log`
    // too. A failed ASSERT here keeps the test body from running, so the tests use `api` without
    // checking it.
    void SetUp() override {
        SetLogConsoleSink(Sink, &log);
        ASSERT_EQ(CreateVarnelRpcApi(&api), StatusOk);
    }
    // The API is destroyed while the server it points at still exists. The sink is removed last
    // because it holds a pointer to `log`, which dies with the fixture.
    void TearDown() override {
        DestroyVarnelObject(api);
        server.reset();
        SetLogConsoleSink(nullptr, nullptr);
    }
    // `context` is the `&log` given to SetLogConsoleSink. The text is appended by length, so it
    // need not end in a zero.
    static void Sink(void* context, const char* text, size_t length) {
        static_cast<std::string*>(context)->append(text, length);
    }
    void Serve(Fill fill) {
        server = std::make_unique<TestRpcServer>(
            [fill](const TestRpcServer::Frame& f) { return TestRpcServer::Reply(f, fill); });
        ASSERT_EQ(api->SetServer("127.0.0.1", 9, server->Port()), StatusOk);
    }
    // The bytes are copied out with memcpy, since a frame in a byte vector is not a header object.
    // With no request recorded the result is an all-zero header.
    SRpcHeader LastRequest() {
        auto requests = server->Requests();
        SRpcHeader h{};
        if (!requests.empty()) memcpy(&h, requests.back().data(), sizeof h);
        return h;
    }
    // The payload is what follows the 96 header bytes, so a recorded frame has to be at least that
    // long.
    std::vector<u8> LastPayload() {
        auto requests = server->Requests();
        if (requests.empty()) return {};
        return std::vector<u8>(requests.back().begin() + 96, requests.back().end());
    }
    // Goes up to IVarnelObject and down again with dynamic_cast, to reach the endpoint text and
    // the client that the interface does not show. Null if the object is of another class.
    CVarnelRpcApi* Impl() { return dynamic_cast<CVarnelRpcApi*>(static_cast<IVarnelObject*>(api)); }

    // Created in SetUp and destroyed in TearDown; tests must not destroy it themselves.
    IVarnelRpcApi* api = nullptr;
    // Null until Serve is called. A second Serve replaces the server and its recorded requests.
    std::unique_ptr<TestRpcServer> server;
    std::string log;
};

// The endpoint is held twice, as the API's text and in its client, and both must agree from the
// start. A null output pointer is refused with a status.
TEST(RpcApiFactory, PointsAtTheDefaultPort) {
    IVarnelRpcApi* api = nullptr;
    ASSERT_EQ(VarnelRpcApiFactory(&api), StatusOk);
    auto* impl = dynamic_cast<CVarnelRpcApi*>(static_cast<IVarnelObject*>(api));
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->RefCount(), 1u);
    EXPECT_STREQ(impl->EndpointText(), "tcp://localhost:9107");
    ASSERT_NE(impl->Client(), nullptr);
    EXPECT_EQ(impl->Client()->Endpoint(), "tcp://localhost:9107");
    EXPECT_EQ(api->Reserved4(), StatusNotImplemented);
    DestroyVarnelObject(api);
    EXPECT_EQ(VarnelRpcApiFactory(nullptr), StatusInvalidArgument);
}

TEST_F(RpcApi, SetServerFormatsTheEndpoint) {
    const std::string longHost(16383, 'h');
    const struct {
        const char* name;
        const char* host;
        u64 length;
        u16 port;
        SVarnelStatus status;
        const char* endpoint;  // null: unchanged
    } cases[] = {
        {"Defaults", nullptr, 0, 0, 0, "tcp://localhost:9107"},
        {"HostAndPort", "example.org", 11, 9200, 0, "tcp://example.org:9200"},
        {"LengthZeroMeansLocalhost", "example.org", 0, 9200, 0, "tcp://localhost:9200"},
        {"LengthCutsTheHost", "127.0.0.1garbage", 9, 1, 0, "tcp://127.0.0.1:1"},
        {"LengthBeyondTheText", "host", 100, 5, 0, "tcp://host:5"},
        {"TooLong", longHost.c_str(), 16384, 5, 1, nullptr},
        {"LongestHostDoesNotFit", longHost.c_str(), 16383, 5, 1, nullptr},
    };
    // Every case starts from "before:1", so a refused host can be seen to leave both the text and
    // the client's endpoint as they were.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(api->SetServer("before", 6, 1), StatusOk);
        EXPECT_EQ(api->SetServer(c.host, c.length, c.port), c.status);
        const char* expected = c.endpoint ? c.endpoint : "tcp://before:1";
        EXPECT_STREQ(Impl()->EndpointText(), expected);
        EXPECT_EQ(Impl()->Client()->Endpoint(), expected);
    }
    // The longest host that still fits: "tcp://" + host + ":65535" in 16,383 characters.
    const std::string fits(16384 - 1 - 6 - 6, 'h');
    EXPECT_EQ(api->SetServer(fits.c_str(), fits.size(), 65535), StatusOk);
    EXPECT_EQ(strlen(Impl()->EndpointText()), 16383u);
}

TEST_F(RpcApi, PingAndState) {
    Serve([](const SRpcHeader& h, const u8*, IRpcDataMessage* reply) {
        if (h.command == u32(RpcCommand::GetSimulationState)) {
            // SetReply takes command, tag, status, eight arguments and the payload length. The
            // state travels in the first argument; here it is 0x700000002, so a caller that kept
            // more than the low half would not see 2.
            reply->SetReply(h.command, h.tag, 0, 2 | (u64(7) << 32), 0, 0, 0, 0, 0, 0, 0, 0);
        }
    });
    EXPECT_EQ(api->Ping(), StatusOk);
    EXPECT_EQ(LastRequest().command, 0u);
    u64 ns = 0;
    EXPECT_EQ(api->PingTimed(&ns), StatusOk);
    EXPECT_GT(ns, 0u);
    u32 state = 99;
    EXPECT_EQ(api->GetSimulationState(4, &state), StatusOk);
    EXPECT_EQ(state, 2u);  // low 32 bits
    SRpcHeader h = LastRequest();
    EXPECT_EQ(h.command, 0x0100u);
    EXPECT_EQ(h.args[0], 4u);
    EXPECT_EQ(h.tag, 0u);
}

// 0x100000001 has 1 in its low 32 bits, and that is what each call returns. The 5 in the first
// argument must not reach `state`, because the status is looked at before the results.
TEST_F(RpcApi, StatusOfTheReplyIsReturned) {
    Serve([](const SRpcHeader& h, const u8*, IRpcDataMessage* reply) {
        reply->SetReply(h.command, h.tag, 0x100000001ull, 5, 0, 0, 0, 0, 0, 0, 0, 0);  // status in the low 32 bits
    });
    u32 state = 99;
    EXPECT_EQ(api->GetSimulationState(0, &state), 1u);
    EXPECT_EQ(state, 99u);  // not set on failure
    EXPECT_EQ(api->EnableNeuron(0, 17), 1u);
    EXPECT_EQ(LastRequest().command, 0x1000u);
    EXPECT_EQ(LastRequest().args[1], 17u);
    EXPECT_EQ(api->DisableNeuron(0, 18), 1u);
    EXPECT_EQ(LastRequest().command, 0x1001u);
    EXPECT_EQ(api->Ping(), 1u);
}

// The reply counts three entries in args[0] and carries 3 * 8 = 24 payload bytes. The step goes
// over the wire as an integer: 500 / 1000 gives 0.5 ms, which a float holds exactly, so it can be
// compared with EXPECT_EQ.
TEST_F(RpcApi, GetSimulationInfo) {
    Serve([](const SRpcHeader& h, const u8*, IRpcDataMessage* reply) {
        reply->SetReply(h.command, h.tag, 0, 3, 500, 0, 0, 0, 0, 0, 0, 24);
        void* data;
        // SetReply comes first because its payload length makes the room that GetData hands out.
        reply->GetData(&data);
        const u64 counts[3] = {10, 20, 30};
        memcpy(data, counts, sizeof counts);
    });
    u32 count = 0;
    float stepMs = 0;
    IVarnelBlob* blob = nullptr;
    ASSERT_EQ(api->GetSimulationInfo(1, &count, &stepMs, &blob), StatusOk);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(stepMs, 0.5f);
    ASSERT_NE(blob, nullptr);
    u64 size = 0;
    blob->GetSize(&size);
    EXPECT_EQ(size, 24u);
    void* data;
    blob->GetData(&data);
    EXPECT_EQ(static_cast<u64*>(data)[2], 30u);
    // The blob belongs to the caller, who has to destroy it.
    DestroyVarnelObject(blob);
    EXPECT_EQ(LastRequest().command, 0x0200u);
}

// The reply claims 1000 entries but carries 8 bytes. The info call would need 8000 bytes and the
// query 4000, so both must refuse it rather than hand out a blob shorter than its count.
TEST_F(RpcApi, ReplyCountingMoreThanItCarriesIsMalformed) {
    Serve([](const SRpcHeader& h, const u8*, IRpcDataMessage* reply) {
        reply->SetReply(h.command, h.tag, 0, 1000, 1000, 0, 0, 0, 0, 0, 0, 8);
    });
    u32 count = 0;
    float stepMs = 0;
    IVarnelBlob* blob = nullptr;
    EXPECT_EQ(api->GetSimulationInfo(1, &count, &stepMs, &blob), StatusBadMessage);
    EXPECT_EQ(blob, nullptr);
    u32 found = 0;
    IVarnelBlob* indices = nullptr;
    const u16 region = 1;
    EXPECT_EQ(api->QueryNeurons(0, 1, &region, 0, nullptr, 0, nullptr, &found, &indices), StatusBadMessage);
    EXPECT_EQ(indices, nullptr);
}

// Two 2-byte regions and one 16-byte ID make a payload of 20 bytes. The counts of the three lists
// go into args[1] to args[3], so the receiver can tell where each list ends; the middle list is
// empty here and takes no bytes.
TEST_F(RpcApi, QueryNeuronsSendsRegionsThenIds) {
    Serve([](const SRpcHeader& h, const u8*, IRpcDataMessage* reply) {
        reply->SetReply(h.command, h.tag, 0, 2, 0, 0, 0, 0, 0, 0, 0, 8);
        void* data;
        reply->GetData(&data);
        const u32 found[2] = {5, 9};
        memcpy(data, found, 8);
    });
    const u16 regions[2] = {0x0102, 0x0304};
    const CVarnelGuid type(0x79b63c6c, 0x45fc401c, 0xae9c28a5, 0xc523f23b);
    const IVarnelGuid* types[1] = {&type};
    u32 found = 0;
    IVarnelBlob* indices = nullptr;
    ASSERT_EQ(api->QueryNeurons(3, 2, regions, 0, nullptr, 1, types, &found, &indices), StatusOk);
    SRpcHeader h = LastRequest();
    EXPECT_EQ(h.command, 0x2001u);
    EXPECT_EQ(h.args[0], 3u);
    EXPECT_EQ(h.args[1], 2u);
    EXPECT_EQ(h.args[2], 0u);
    EXPECT_EQ(h.args[3], 1u);
    EXPECT_EQ(h.payloadLength, 20u);
    const std::vector<u8> payload = LastPayload();
    ASSERT_EQ(payload.size(), 20u);
    // Regions are stored low byte first, so 0x0102 becomes 02 01. The ID follows with each of its
    // 32-bit words high byte first, so 0x79b63c6c becomes 79 b6 3c 6c.
    const u8 expected[20] = {0x02, 0x01, 0x04, 0x03, 0x79, 0xb6, 0x3c, 0x6c, 0x45, 0xfc,
                             0x40, 0x1c, 0xae, 0x9c, 0x28, 0xa5, 0xc5, 0x23, 0xf2, 0x3b};
    EXPECT_EQ(memcmp(payload.data(), expected, 20), 0);
    EXPECT_EQ(found, 2u);
    ASSERT_NE(indices, nullptr);
    void* data;
    indices->GetData(&data);
    EXPECT_EQ(static_cast<u32*>(data)[1], 9u);
    DestroyVarnelObject(indices);
}

TEST_F(RpcApi, QueryNeuronsWithNothingFound) {
    Serve([](const SRpcHeader& h, const u8*, IRpcDataMessage*) {});
    u32 found = 77;
    // A marker that is compared but never dereferenced. With nothing found, the count is written
    // as 0 and the blob pointer is left alone, so callers must look at the count before using the
    // pointer.
    IVarnelBlob* untouched = reinterpret_cast<IVarnelBlob*>(0x1234);
    EXPECT_EQ(api->QueryNeurons(0, 0, nullptr, 0, nullptr, 0, nullptr, &found, &untouched), StatusOk);
    EXPECT_EQ(found, 0u);
    EXPECT_EQ(untouched, reinterpret_cast<IVarnelBlob*>(0x1234));
    EXPECT_EQ(LastRequest().payloadLength, 0u);
}

// 600,000 regions of 2 bytes and 300,000 neurons of 4 bytes both come to 1,200,000 payload bytes.
// The calls must fail before anything is sent, which the empty request list shows, and leave a
// line in the log.
TEST_F(RpcApi, RequestsOverTheMessageLimitAreNotSent) {
    Serve([](const SRpcHeader&, const u8*, IRpcDataMessage*) {});
    u32 found = 0;
    IVarnelBlob* indices = nullptr;
    std::vector<u16> regions(600000);
    EXPECT_EQ(api->QueryNeurons(0, u32(regions.size()), regions.data(), 0, nullptr, 0, nullptr, &found, &indices),
              StatusInvalidArgument);
    std::vector<u32> neurons(300000);
    INeuronDataMap* map = nullptr;
    EXPECT_EQ(api->CreateNeuronMapping(0, u32(neurons.size()), neurons.data(), &map), StatusInvalidArgument);
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_NE(log.find("exceeds the message limit"), std::string::npos);
}

TEST_F(RpcApi, SetNeuronParameterSendsTheFloatBits) {
    Serve([](const SRpcHeader& h, const u8*, IRpcDataMessage* reply) {
        reply->SetReply(h.command, h.tag, 0x8000000, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    });
    // The reply's status is not read: the exchange worked.
    EXPECT_EQ(api->SetNeuronParameter(2, 11, 4, 100.0f), StatusOk);
    SRpcHeader h = LastRequest();
    EXPECT_EQ(h.command, 0x4000u);
    EXPECT_EQ(h.args[0], 2u);
    EXPECT_EQ(h.args[1], 11u);
    EXPECT_EQ(h.args[2], 4u);
    // 100.0f has the bits 0x42C80000. They are sent as an integer, not as a converted number, and
    // the upper half of the argument stays 0.
    EXPECT_EQ(h.args[3], 0x42C80000u);
}

// Covers a zero count, a null list, a null output pointer and a null map. The server is running,
// so a request sent by mistake would show up in its list.
TEST_F(RpcApi, CreateNeuronMappingRefusesBadArgumentsWithoutSending) {
    Serve([](const SRpcHeader&, const u8*, IRpcDataMessage*) {});
    const u32 neurons[2] = {1, 2};
    INeuronDataMap* map = nullptr;
    EXPECT_EQ(api->CreateNeuronMapping(0, 0, neurons, &map), StatusInvalidArgument);
    EXPECT_EQ(api->CreateNeuronMapping(0, 2, nullptr, &map), StatusInvalidArgument);
    EXPECT_EQ(api->CreateNeuronMapping(0, 2, neurons, nullptr), StatusInvalidArgument);
    EXPECT_EQ(api->UpdateNeuronMapping(0, nullptr), StatusInvalidArgument);
    EXPECT_TRUE(server->Requests().empty());
}

TEST_F(RpcApi, CreateNeuronMappingNeedsBothNames) {
    Serve([](const SRpcHeader& h, const u8*, IRpcDataMessage* reply) {
        // args[1] is the number of neurons asked for, so the one-neuron call gets a reply without
        // payload and the two-neuron call gets one of 300 bytes.
        reply->SetReply(h.command, h.tag, 0, 96, 0, 0, 1, 0, 0, 0, 0, h.args[1] == 1 ? 0 : 300);
    });
    const u32 neurons[2] = {1, 2};
    INeuronDataMap* map = nullptr;
    EXPECT_EQ(api->CreateNeuronMapping(0, 1, neurons, &map), StatusBadMessage);  // no payload
    EXPECT_EQ(api->CreateNeuronMapping(0, 2, neurons, &map), StatusBadMessage);  // names cut short
    EXPECT_EQ(map, nullptr);
    SRpcHeader h = LastRequest();
    EXPECT_EQ(h.command, 0x3000u);
    EXPECT_EQ(h.args[1], 2u);
    EXPECT_EQ(h.payloadLength, 8u);
}

TEST_F(RpcApi, ReleaseNeuronMappingSendsTheMapsKey) {
    // A map object of this library (no shared memory behind it): its header carries a key.
    const u32 neurons[1] = {4};
    CNeuronDataMap map(1, neurons, 1, nullptr, nullptr, 0, 0, 0, 0, nullptr);
    SNeuronMapHeader* header = nullptr;
    ASSERT_EQ(map.GetHeader(&header), StatusOk);
    const u64 key = header->id;
    // The server compares with its own copy of the key, taken before the header is changed below.
    // Any other key is answered with status 8, which the caller sees as StatusNotFound.
    Serve([key](const SRpcHeader& h, const u8*, IRpcDataMessage* reply) {
        reply->SetReply(h.command, h.tag, h.args[1] == key ? 0 : 8, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    });
    EXPECT_EQ(api->ReleaseNeuronMapping(0, nullptr), StatusInvalidArgument);
    EXPECT_TRUE(server->Requests().empty());
    EXPECT_EQ(api->ReleaseNeuronMapping(3, &map), StatusOk);
    SRpcHeader h = LastRequest();
    EXPECT_EQ(h.command, 0x3001u);
    EXPECT_EQ(h.args[0], 3u);
    EXPECT_EQ(h.args[1], key);
    EXPECT_EQ(h.payloadLength, 0u);
    header->id = key + 1;  // a map the engine does not have
    EXPECT_EQ(api->ReleaseNeuronMapping(3, &map), StatusNotFound);
}

// `unused` stays in scope until the calls are over. A time-out of 1001 ms is the shortest the
// client accepts, and with one attempt per call the test waits about two seconds in all. A
// timed-out call leaves its output value alone.
TEST_F(RpcApi, CallsWithoutAServerTimeOut) {
    const ReservedPort unused;
    ASSERT_NE(unused.Port(), 0);
    ASSERT_EQ(api->SetServer("127.0.0.1", 9, unused.Port()), StatusOk);
    Impl()->Client()->SetTimeout(1001);
    Impl()->Client()->SetRetries(1);
    EXPECT_EQ(api->Ping(), StatusRpcTimeout);
    u32 state = 5;
    EXPECT_EQ(api->GetSimulationState(0, &state), StatusRpcTimeout);
    EXPECT_EQ(state, 5u);
}

}  // namespace

/*
 * Tests the client that carries one request message to a server and brings back the reply,
 * including its time-outs and repeated attempts. Each test makes a client, points it at a test
 * server or an unused port, and calls it with a message of its own. The reply handed back belongs
 * to the test, and the server's list of received frames shows how often the request was really
 * sent. Servers are declared before the clients that use them, so the clients go first at the end
 * of a scope.
 */
#include "RpcTestServer.h"
#include "varnel/VarnelExports.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelRpc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

namespace {

// A frame too short for a header gives an all-zero one instead of a read past its end.
SRpcHeader HeaderOf(const TestRpcServer::Frame& frame) {
    SRpcHeader h{};
    if (frame.size() >= sizeof h) memcpy(&h, frame.data(), sizeof h);
    return h;
}

// The tests pass c_str() of this temporary, which is valid only until the end of that statement,
// so the client has to keep a copy of the text.
std::string Endpoint(u16 port) { return "tcp://127.0.0.1:" + std::to_string(port); }

/// Keeps the log lines of failed calls out of the test output.
class QuietLog : public ::testing::Test {
protected:
    void SetUp() override { SetLogConsoleSink(Sink, &log); }
    // Must run before the fixture goes away, because the sink writes into its `log`.
    void TearDown() override { SetLogConsoleSink(nullptr, nullptr); }
    static void Sink(void* context, const char* text, size_t length) {
        static_cast<std::string*>(context)->append(text, length);
    }
    std::string log;
};

/// A client made in this module (the exported factory's clients log through the library's own
/// log settings, which this test cannot capture).
struct ClientHolder {
    // ASSERT_EQ returns from the function and cannot be used in a constructor, hence EXPECT_EQ.
    // The destructor frees the client even when a failed ASSERT leaves the test early.
    ClientHolder() { EXPECT_EQ(CreateVarnelRpcClient(&client), StatusOk); }
    ~ClientHolder() { DestroyVarnelObject(client); }
    CVarnelRpcClient* Impl() const { return dynamic_cast<CVarnelRpcClient*>(static_cast<IVarnelObject*>(client)); }
    IVarnelRpcClient* client = nullptr;
};

// Owns a request for the length of a scope. Call does not take the message over, so the same one
// can be sent again.
struct MessagePtr {
    MessagePtr() { EXPECT_EQ(RpcDataMessageFactory(&m), StatusOk); }
    ~MessagePtr() { DestroyVarnelObject(m); }
    IRpcDataMessage* m = nullptr;
};

using RpcClient = QuietLog;

// The exported factory is checked for creating a client; the defaults are read from one made in
// this module. A null endpoint leaves the text empty.
TEST_F(RpcClient, FactoryDefaults) {
    IVarnelRpcClient* exported = nullptr;
    ASSERT_EQ(VarnelRpcClientFactory(&exported), StatusOk);
    DestroyVarnelObject(exported);

    ClientHolder c;
    CVarnelRpcClient* impl = c.Impl();
    ASSERT_NE(impl, nullptr);
    EXPECT_EQ(impl->RefCount(), 1u);
    EXPECT_EQ(impl->Endpoint(), "");
    EXPECT_EQ(impl->Retries(), 5u);
    EXPECT_EQ(impl->TimeoutMs(), 2500u);
    c.client->SetEndpoint(nullptr);
    EXPECT_EQ(impl->Endpoint(), "");
    c.client->SetEndpoint("tcp://example:1");
    EXPECT_EQ(impl->Endpoint(), "tcp://example:1");
    EXPECT_EQ(VarnelRpcClientFactory(nullptr), StatusInvalidArgument);
}

// The limit itself is refused: 1000 fails and 1001 is the first value taken. The cases share one
// client and their order matters, since a refused value must leave the earlier one, here the
// default 2500, in place.
TEST_F(RpcClient, TimeoutAboveOneSecondOnly) {
    ClientHolder c;
    const struct {
        u32 ms;
        SVarnelStatus status;
        u32 stored;
    } cases[] = {{0, 1, 2500}, {1000, 1, 2500}, {1001, 0, 1001}, {60000, 0, 60000}};
    for (const auto& k : cases) {
        EXPECT_EQ(c.client->SetTimeout(k.ms), k.status) << k.ms;
        EXPECT_EQ(c.Impl()->TimeoutMs(), k.stored) << k.ms;
    }
    EXPECT_EQ(c.client->SetRetries(2), StatusOk);
    EXPECT_EQ(c.Impl()->Retries(), 2u);
}

// The server adds 1 to the argument 41, so 42 shows that the request arrived and the reply came
// back. Status 6 in the reply does not make Call fail: Call reports on the exchange, and the
// status inside the reply is for the caller to read.
TEST_F(RpcClient, ReplyEchoesCommandAndTag) {
    TestRpcServer server([](const TestRpcServer::Frame& f) {
        return TestRpcServer::Reply(f, [](const SRpcHeader& h, const u8*, IRpcDataMessage* reply) {
            reply->SetReply(h.command, h.tag, 6, h.args[0] + 1, 0, 0, 0, 0, 0, 0, 0, 4);
            void* data;
            reply->GetData(&data);
            memcpy(data, "pong", 4);
        });
    });
    ClientHolder c;
    c.client->SetEndpoint(Endpoint(server.Port()).c_str());
    MessagePtr request;
    request.m->SetRequest(u32(RpcCommand::GetSimulationState), 41, 0, 0, 0, 0, 0, 0, 0, 0);
    SRpcHeader* rh;
    request.m->GetHeader(&rh);
    // Set after SetRequest, which resets the tag to 0.
    rh->tag = 0xABCDEF;  // the client sends whatever tag the request holds
    IRpcDataMessage* reply = nullptr;
    ASSERT_EQ(c.client->Call(request.m, &reply), StatusOk);
    ASSERT_NE(reply, nullptr);
    SRpcHeader* h;
    reply->GetHeader(&h);
    EXPECT_EQ(h->command, 0x0100u);
    EXPECT_EQ(h->tag, 0xABCDEFu);
    EXPECT_EQ(h->status, 6u);
    EXPECT_EQ(h->args[0], 42u);
    void* data;
    reply->GetData(&data);
    EXPECT_EQ(memcmp(data, "pong", 4), 0);
    DestroyVarnelObject(reply);

    // Every call uses a socket of its own: a second call on the same client works the same.
    ASSERT_EQ(c.client->Call(request.m, &reply), StatusOk);
    DestroyVarnelObject(reply);
    EXPECT_EQ(server.Requests().size(), 2u);
}

// A frame of no bytes has a status of its own. 40 bytes are fewer than the 96 of a header, and 96
// zero bytes are long enough but do not start with the expected magic.
TEST_F(RpcClient, EmptyOrMalformedReplies) {
    const struct {
        const char* name;
        TestRpcServer::Frame reply;
        SVarnelStatus status;
    } cases[] = {
        {"EmptyFrame", {}, StatusEmptyMessage},
        {"ShortFrame", TestRpcServer::Frame(40, 0), StatusBadMessage},
        {"WrongMagic", TestRpcServer::Frame(96, 0), StatusBadMessage},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        TestRpcServer server([&](const TestRpcServer::Frame&) { return k.reply; });
        ClientHolder c;
        c.client->SetEndpoint(Endpoint(server.Port()).c_str());
        MessagePtr request;
        request.m->SetRequest(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
        // A marker that is never dereferenced. It shows that Call sets the output to null on
        // failure, so a caller cannot mistake an old pointer for a reply.
        IRpcDataMessage* reply = reinterpret_cast<IRpcDataMessage*>(0x1);
        EXPECT_EQ(c.client->Call(request.m, &reply), k.status);
        EXPECT_EQ(reply, nullptr);
    }
}

TEST_F(RpcClient, BadArguments) {
    ClientHolder c;
    MessagePtr request;
    IRpcDataMessage* reply = nullptr;
    EXPECT_EQ(c.client->Call(request.m, nullptr), StatusInvalidArgument);
    EXPECT_EQ(c.client->Call(nullptr, &reply), StatusInvalidArgument);
    // SetEndpoint takes any text; a bad one is found when Call tries to connect, and is then
    // reported by status and in the log.
    c.client->SetEndpoint("not an endpoint");
    EXPECT_EQ(c.client->Call(request.m, &reply), StatusInvalidArgument);
    EXPECT_NE(log.find("cannot connect"), std::string::npos);
}

TEST_F(RpcClient, NoServerGivesATimeOutNotAHang) {
    const ReservedPort unused;
    ASSERT_NE(unused.Port(), 0);
    ClientHolder c;
    c.client->SetEndpoint(Endpoint(unused.Port()).c_str());
    // The shortest time-out accepted and a single attempt keep the wait to about one second.
    c.client->SetTimeout(1001);
    c.client->SetRetries(1);
    MessagePtr request;
    request.m->SetRequest(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    IRpcDataMessage* reply = nullptr;
    EXPECT_EQ(c.client->Call(request.m, &reply), StatusRpcTimeout);
    EXPECT_EQ(reply, nullptr);
    EXPECT_NE(log.find("no reply"), std::string::npos);
}

// The server takes requests without answering. SetRetries gives the total number of attempts, so 3
// means three sends, not one and three more. Every frame must carry the same argument, 12.
TEST_F(RpcClient, EachAttemptSendsAgainOnAFreshSocket) {
    TestRpcServer silent(nullptr, true);
    ClientHolder c;
    c.client->SetEndpoint(Endpoint(silent.Port()).c_str());
    c.client->SetTimeout(1001);
    c.client->SetRetries(3);
    MessagePtr request;
    request.m->SetRequest(u32(RpcCommand::EnableNeuron), 0, 12, 0, 0, 0, 0, 0, 0, 0);
    IRpcDataMessage* reply = nullptr;
    EXPECT_EQ(c.client->Call(request.m, &reply), StatusRpcTimeout);
    const auto requests = silent.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(HeaderOf(r).args[1], 12u);
}

// The first request the server takes is answered only after the client's time-out; later ones at
// once. A request that may be repeated is sent again and answered then; one that must not run
// twice is sent once, and its one attempt waits long enough for the late answer.
TEST_F(RpcClient, OnlyRequestsThatMayRunTwiceAreSentAgain) {
    // `requestsSeen` is how many frames the server should have received by the time the call has
    // succeeded.
    struct SCase {
        RpcCommand command;
        size_t requestsSeen;
    };
    for (const SCase c : {SCase{RpcCommand::Ping, 2}, SCase{RpcCommand::CreateNeuronMapping, 1}}) {
        SCOPED_TRACE(u32(c.command));
        // Declared before the server, whose handler uses it by reference, so that it outlives the
        // server.
        std::atomic<int> taken{0};
        TestRpcServer late([&](const TestRpcServer::Frame& f) {
            // 1500 ms lies between one time-out of 1001 ms and two of them, 2002 ms. The first
            // attempt of a repeatable request therefore runs out, while its second is still
            // waiting when the server is free again.
            if (taken.fetch_add(1) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            return TestRpcServer::Reply(f, [](const SRpcHeader&, const u8*, IRpcDataMessage*) {});
        });
        ClientHolder client;
        client.client->SetEndpoint(Endpoint(late.Port()).c_str());
        client.client->SetTimeout(1001);
        client.client->SetRetries(3);
        MessagePtr request;
        request.m->SetRequest(u32(c.command), 0, 1, 0, 0, 0, 0, 0, 0, 0);
        IRpcDataMessage* reply = nullptr;
        ASSERT_EQ(client.client->Call(request.m, &reply), StatusOk) << log;
        ASSERT_NE(reply, nullptr);
        SRpcHeader* h = nullptr;
        reply->GetHeader(&h);
        EXPECT_EQ(h->command, u32(c.command));
        DestroyVarnelObject(reply);
        // Ping must have arrived twice. CreateNeuronMapping must have arrived once although three
        // attempts were allowed, so its single attempt waited longer than the 1001 ms set.
        EXPECT_EQ(late.Requests().size(), c.requestsSeen);
    }
}

TEST(RpcCommands, WhichMayRunTwice) {
    for (RpcCommand c : {RpcCommand::Ping, RpcCommand::GetSimulationState, RpcCommand::GetSimulationInfo,
                         RpcCommand::EnableNeuron, RpcCommand::DisableNeuron, RpcCommand::GetCompartmentCount,
                         RpcCommand::GetCompartments, RpcCommand::QueryNeurons, RpcCommand::SetNeuronParameter}) {
        EXPECT_TRUE(RpcCommandMayRepeat(u32(c))) << u32(c);
    }
    // 0x3000 and 0x3001 create and release a mapping. Numbers that are no known command, such as
    // 0xFFFFFFFF, must give false as well, so a new command is not repeated until it is listed as
    // repeatable.
    for (u32 c : {0x3000u, 0x3001u, 0x3002u, 0x0300u, 0xFFFFFFFFu}) EXPECT_FALSE(RpcCommandMayRepeat(c)) << c;
}

}  // namespace

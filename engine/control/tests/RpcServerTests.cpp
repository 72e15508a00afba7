// The request/reply server with a small echo handler, spoken to with raw ZeroMQ frames: one frame
// back for every frame, whatever it holds; the bind in Start; loopback only by default; stop.
#include "LogCapture.h"
#include "RawRpcClient.h"
#include "control/VarnelRpcServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <sstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

/// The echo handler: the command and tag echoed, status 7, args[0] = the request's payload length,
/// args[1] = its args[1] + 1, and the payload reversed.
void EchoHandler(void* context, IRpcDataMessage* request, IRpcDataMessage** reply) {
    if (context) static_cast<std::atomic<int>*>(context)->fetch_add(1);
    SRpcHeader* h = nullptr;
    request->GetHeader(&h);
    IRpcDataMessage* out = nullptr;
    if (CreateRpcDataMessage(&out) != StatusOk) return;
    out->SetReply(h->command, h->tag, 7, h->payloadLength, h->args[1] + 1, 0, 0, 0, 0, 0, 0, h->payloadLength);
    if (h->payloadLength) {
        void* in = nullptr;
        void* target = nullptr;
        request->GetData(&in);
        out->GetData(&target);
        for (u64 i = 0; i < h->payloadLength; ++i)
            static_cast<u8*>(target)[i] = static_cast<const u8*>(in)[h->payloadLength - 1 - i];
    }
    *reply = out;
}

void SilentHandler(void*, IRpcDataMessage*, IRpcDataMessage**) {}

struct SServer {
    IVarnelRpcServer* server = nullptr;
    SServer() { EXPECT_EQ(VarnelRpcServerFactory(&server), StatusOk); }
    ~SServer() {
        if (!server) return;
        server->Release();
        DestroyVarnelObject(server);
    }
    std::string Endpoint() const {
        char text[256] = {};
        server->GetBoundEndpoint(text, sizeof text);
        return text;
    }
    u16 Port() const { return u16(atoi(strrchr(Endpoint().c_str(), ':') + 1)); }
};

/// The local IPv4 addresses on which sockets of this machine listen on `port`, from the kernel's
/// own table ("127.0.0.1", "0.0.0.0", ...).
std::vector<std::string> ListeningAddresses(u16 port) {
    std::vector<std::string> found;
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);  // column titles
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        const size_t colon = local.find(':');
        if (colon == std::string::npos || state != "0A") continue;  // 0A: listening
        if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
        in_addr address{};
        address.s_addr = u32(std::stoul(local.substr(0, colon), nullptr, 16));
        char text[INET_ADDRSTRLEN] = {};
        if (inet_ntop(AF_INET, &address, text, sizeof text)) found.push_back(text);
    }
    return found;
}

class RpcServerTest : public LogCaptureTest {};

TEST_F(RpcServerTest, FactoryHandsOutOneReference) {
    EXPECT_EQ(VarnelRpcServerFactory(nullptr), StatusInvalidArgument);
    SServer s;
    ASSERT_NE(s.server, nullptr);
    auto* object = dynamic_cast<CVarnelRpcServer*>(s.server);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(object->RefCount(), 1u);
    EXPECT_NE(object->zmqContext, nullptr);
    EXPECT_EQ(object->thread, nullptr);
    EXPECT_EQ(object->handler, nullptr);
    void* again = nullptr;
    EXPECT_EQ(s.server->QueryInterface(&again, IVarnelRpcServer::Iid()), StatusOk);
    EXPECT_EQ(again, s.server);
    // Release only counts down.
    EXPECT_EQ(s.server->Release(), 1u);
    EXPECT_EQ(object->RefCount(), 1u);
    // Not running: no endpoint, and a stop is harmless.
    EXPECT_EQ(s.Endpoint(), "");
    EXPECT_EQ(s.server->Stop(), StatusOk);
    char tiny[2];
    EXPECT_EQ(s.server->GetBoundEndpoint(nullptr, 10), StatusInvalidArgument);
    EXPECT_EQ(s.server->GetBoundEndpoint(tiny, sizeof tiny), StatusOk);
}

TEST_F(RpcServerTest, EveryFrameIsAnsweredByExactlyOneFrame) {
    SServer s;
    std::atomic<int> calls{0};
    s.server->SetRequestHandler(EchoHandler, &calls);
    ASSERT_EQ(s.server->Start(0), StatusOk) << log;
    const std::string endpoint = s.Endpoint();
    ASSERT_EQ(endpoint.rfind("tcp://127.0.0.1:", 0), 0u) << endpoint;

    Bytes claimsMore = PackRequest(0x0100, {}, Bytes(8, 1));
    PutU64(claimsMore, 88, 9);  // one byte more than it carries
    const struct {
        const char* what;
        std::vector<Bytes> parts;
    } bad[] = {
        {"wrong magic", {PackRequest(0x0000, {}, {}, 0, 0xCAFEBEEF)}},
        {"four bytes", {Bytes{0xFE, 0xCA, 0xEF, 0xBE}}},
        {"empty frame", {Bytes{}}},
        {"payload shorter than announced", {claimsMore}},
        {"two parts", {PackRequest(0x0000), PackRequest(0x0000)}},
    };
    u64 tag = 100;
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        const int before = calls.load();
        const SRawReply r = ExchangeParts(endpoint, c.parts);
        ASSERT_TRUE(r.received);
        EXPECT_TRUE(r.IsEmptyReply()) << r.frame.size();
        EXPECT_EQ(calls.load(), before);  // the handler never saw it
        // The next well-formed request is served normally.
        const SRawReply good = Exchange(endpoint, PackRequest(0x2001, {0, 41}, Bytes{1, 2, 3}, ++tag));
        ASSERT_TRUE(good.received);
        EXPECT_EQ(good.frame.size(), 96u + 3u);  // one frame of header and payload
        EXPECT_EQ(good.magic, 0xBEEFCAFE);
        EXPECT_EQ(good.command, 0x2001u);
        EXPECT_EQ(good.tag, tag);
        EXPECT_EQ(good.status, 7u);
        EXPECT_EQ(good.args[0], 3u);
        EXPECT_EQ(good.args[1], 42u);
        EXPECT_EQ(good.payloadLength, 3u);
        EXPECT_EQ(good.payload, (Bytes{3, 2, 1}));
    }
}

TEST_F(RpcServerTest, NoHandlerOrNoReplyIsAnsweredWithZeros) {
    SServer s;
    ASSERT_EQ(s.server->Start(0), StatusOk);
    EXPECT_TRUE(Exchange(s.Endpoint(), PackRequest(0x0000)).IsEmptyReply());
    s.server->Stop();
    s.server->SetRequestHandler(SilentHandler, nullptr);
    ASSERT_EQ(s.server->Start(0), StatusOk);
    EXPECT_TRUE(Exchange(s.Endpoint(), PackRequest(0x0000)).IsEmptyReply());
}

TEST_F(RpcServerTest, StartReportsAPortThatIsTakenAndTheFirstServerGoesOn) {
    SServer first, second;
    first.server->SetRequestHandler(EchoHandler, nullptr);
    ASSERT_EQ(first.server->Start(0), StatusOk);
    const u16 port = first.Port();
    log.clear();
    EXPECT_EQ(second.server->Start(port), StatusNotReady);
    EXPECT_TRUE(Logged("RPC Server unable to listen on tcp://127.0.0.1:" + std::to_string(port))) << log;
    EXPECT_EQ(second.Endpoint(), "");
    EXPECT_EQ(Exchange(first.Endpoint(), PackRequest(0x0000)).status, 7u);
    // A running server refuses a second start and a new address.
    EXPECT_EQ(first.server->Start(port), StatusNotReady);
    EXPECT_EQ(first.server->SetBindAddress("0.0.0.0"), StatusNotReady);
}

TEST_F(RpcServerTest, StopEndsTheThreadAndFreesThePort) {
    SServer s;
    s.server->SetRequestHandler(EchoHandler, nullptr);
    ASSERT_EQ(s.server->Start(0), StatusOk);
    const u16 port = s.Port();
    log.clear();
    EXPECT_EQ(s.server->Stop(), StatusOk);
    EXPECT_TRUE(Logged("### BYE FROM RPC THREAD\n")) << log;
    EXPECT_EQ(s.Endpoint(), "");
    // The same port at once, by the same server and then by another.
    ASSERT_EQ(s.server->Start(port), StatusOk) << log;
    EXPECT_EQ(Exchange(s.Endpoint(), PackRequest(0x0000)).status, 7u);
    s.server->Stop();
    SServer other;
    other.server->SetRequestHandler(EchoHandler, nullptr);
    ASSERT_EQ(other.server->Start(port), StatusOk) << log;
    EXPECT_EQ(Exchange(other.Endpoint(), PackRequest(0x0000)).status, 7u);
}

// The request in hand is answered before the thread ends.
std::mutex gateLock;
std::condition_variable gate;
bool handlerEntered = false, handlerMayReturn = false;
void GatedHandler(void* context, IRpcDataMessage* request, IRpcDataMessage** reply) {
    std::unique_lock<std::mutex> lk(gateLock);
    handlerEntered = true;
    gate.notify_all();
    gate.wait(lk, [] { return handlerMayReturn; });
    lk.unlock();
    EchoHandler(context, request, reply);
}

TEST_F(RpcServerTest, StopAnswersTheRequestInHandFirst) {
    {
        // The gate of this case (the process may have run it before).
        std::lock_guard<std::mutex> lk(gateLock);
        handlerEntered = false;
        handlerMayReturn = false;
    }
    SServer s;
    s.server->SetRequestHandler(GatedHandler, nullptr);
    ASSERT_EQ(s.server->Start(0), StatusOk);
    SRawReply reply;
    std::thread client([&] { reply = Exchange(s.Endpoint(), PackRequest(0x0000, {0, 1})); });
    {
        std::unique_lock<std::mutex> lk(gateLock);
        gate.wait(lk, [] { return handlerEntered; });
    }
    std::thread stopper([&] { s.server->Stop(); });
    {
        std::lock_guard<std::mutex> lk(gateLock);
        handlerMayReturn = true;
    }
    gate.notify_all();
    client.join();
    stopper.join();
    ASSERT_TRUE(reply.received);
    EXPECT_EQ(reply.status, 7u);
    EXPECT_EQ(reply.args[1], 2u);
    EXPECT_EQ(s.Endpoint(), "");
}

TEST_F(RpcServerTest, ListensOnLoopbackOnlyUnlessAnotherAddressIsGiven) {
    // Every probe stays on this machine's loopback range: 127.0.0.2 is another local address,
    // which a socket bound to 127.0.0.1 does not serve and one bound to every interface does.
    SServer s;
    s.server->SetRequestHandler(EchoHandler, nullptr);
    ASSERT_EQ(s.server->Start(0), StatusOk);
    const u16 port = s.Port();
    EXPECT_EQ(s.Endpoint(), "tcp://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(ListeningAddresses(port), std::vector<std::string>{"127.0.0.1"});
    EXPECT_EQ(Exchange(s.Endpoint(), PackRequest(0x0000)).status, 7u);
    const SRawReply other = Exchange("tcp://127.0.0.2:" + std::to_string(port), PackRequest(0x0000), 500);
    EXPECT_FALSE(other.received);
    s.server->Stop();

    // Configured for every interface, it answers on the other address too.
    ASSERT_EQ(s.server->SetBindAddress("0.0.0.0"), StatusOk);
    ASSERT_EQ(s.server->Start(0), StatusOk);
    EXPECT_EQ(s.Endpoint().rfind("tcp://0.0.0.0:", 0), 0u) << s.Endpoint();
    EXPECT_EQ(ListeningAddresses(s.Port()), std::vector<std::string>{"0.0.0.0"});
    const SRawReply everywhere = Exchange("tcp://127.0.0.2:" + std::to_string(s.Port()), PackRequest(0x0000));
    ASSERT_TRUE(everywhere.received);
    EXPECT_EQ(everywhere.status, 7u);
    s.server->Stop();
    // Null or empty restores loopback.
    ASSERT_EQ(s.server->SetBindAddress(nullptr), StatusOk);
    ASSERT_EQ(s.server->Start(0), StatusOk);
    EXPECT_EQ(s.Endpoint().rfind("tcp://127.0.0.1:", 0), 0u);
    EXPECT_EQ(ListeningAddresses(s.Port()), std::vector<std::string>{"127.0.0.1"});
}

TEST_F(RpcServerTest, BadAddressFailsTheStart) {
    // Each is refused without asking any name service.
    const struct {
        const char* address;
        const char* message;
    } bad[] = {
        {"300.1.2.3", "RPC Server unable to listen on tcp://300.1.2.3:0: not an IPv4 address"},
        {"[no:such]", "RPC Server unable to listen on tcp://[no:such]:0: the text in brackets is no IPv6 address"},
        {"*.example", "RPC Server unable to listen on tcp://*.example:0: neither an address nor a host name"},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.address);
        SServer s;
        log.clear();
        ASSERT_EQ(s.server->SetBindAddress(c.address), StatusOk);
        EXPECT_EQ(s.server->Start(0), StatusNotReady);
        EXPECT_TRUE(Logged(c.message)) << log;
        EXPECT_EQ(s.Endpoint(), "");
    }
}

// A slow first request while a peer sends a request without envelope and leaves before it is
// taken: the reply socket used to keep that peer's half-sent answer open, and the next honest
// reply went into it.
std::atomic<bool> holdFirst{false};
std::atomic<int> heldCalls{0};
void HeldEchoHandler(void* context, IRpcDataMessage* request, IRpcDataMessage** reply) {
    heldCalls.fetch_add(1);
    while (holdFirst.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EchoHandler(context, request, reply);
}

TEST_F(RpcServerTest, APeerThatLeavesCannotTakeTheNextReply) {
    SServer s;
    s.server->SetRequestHandler(HeldEchoHandler, nullptr);
    ASSERT_EQ(s.server->Start(0), StatusOk);
    holdFirst = true;
    heldCalls = 0;
    SRawReply first;
    std::thread honest([&] { first = Exchange(s.Endpoint(), PackRequest(0x0000, {0, 1}, {}, 1)); });
    while (heldCalls.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    {
        void* context = zmq_ctx_new();
        void* dealer = zmq_socket(context, ZMQ_DEALER);
        UseKeys(dealer, SharedTestKeys());
        zmq_connect(dealer, s.Endpoint().c_str());
        const Bytes bare = PackRequest(0x0000);
        zmq_send(dealer, bare.data(), bare.size(), 0);
        const int linger = 2000;
        zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(dealer);
        zmq_ctx_term(context);  // sent, and the connection closed
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    holdFirst = false;
    honest.join();
    EXPECT_EQ(first.tag, 1u);
    for (u64 tag = 2; tag < 5; ++tag) {
        const SRawReply next = Exchange(s.Endpoint(), PackRequest(0x0000, {}, {}, tag), 2000);
        ASSERT_TRUE(next.received) << tag;
        EXPECT_EQ(next.tag, tag);
    }
}

TEST_F(RpcServerTest, TheLargestMessageIsTakenAndALargerOneRefusedAtItsHeader) {
    SServer s;
    s.server->SetRequestHandler(EchoHandler, nullptr);
    ASSERT_EQ(s.server->Start(0), StatusOk);
    const SRawReply largest = Exchange(s.Endpoint(), PackRequest(0x0000, {0, 1}, Bytes(0x100000 - 96, 5)));
    ASSERT_TRUE(largest.received);
    EXPECT_EQ(largest.status, 7u);
    EXPECT_EQ(largest.payload.size(), size_t(0x100000 - 96));
    // One byte more: the connection is dropped when the frame's size is read, nothing answers.
    EXPECT_FALSE(Exchange(s.Endpoint(), PackRequest(0x0000, {}, Bytes(0x100000 - 95, 5)), 1000).received);
    EXPECT_EQ(Exchange(s.Endpoint(), PackRequest(0x0000)).status, 7u);
}

TEST(RpcBindEndpointTest, Ipv6LiteralsAreBracketed) {
    EXPECT_EQ(RpcBindEndpoint("127.0.0.1", 9107), "tcp://127.0.0.1:9107");
    EXPECT_EQ(RpcBindEndpoint("::1", 9107), "tcp://[::1]:9107");
    EXPECT_EQ(RpcBindEndpoint("[::1]", 80), "tcp://[::1]:80");
    EXPECT_EQ(RpcBindEndpoint("*", 1), "tcp://*:1");
}

}  // namespace

// The request/reply server's door, attacked as an outside peer would: with plain TCP of the
// test's own (an HTTP request, ZeroMQ 1.0 and 2.0 framing, other mechanisms, a multipart message
// that never ends, connections that say nothing) and with ZeroMQ sockets that hold the secret,
// another one or none. Behind the door an echo handler counts what reaches it. After each attack
// the server still answers a client that holds the secret.
#include "Eventually.h"
#include "LogCapture.h"
#include "RawTcpPeer.h"
#include "control/RpcPeerGuard.h"
#include "control/VarnelRpcServer.h"
#include "varnel/RpcSecret.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::atomic<int> handled{0};

void CountingEcho(void*, IRpcDataMessage* request, IRpcDataMessage** reply) {
    handled.fetch_add(1);
    SRpcHeader* h = nullptr;
    request->GetHeader(&h);
    IRpcDataMessage* out = nullptr;
    if (CreateRpcDataMessage(&out) != StatusOk) return;
    out->SetReply(h->command, h->tag, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    *reply = out;
}

/// A folder of the test's own (removed with what is in it).
struct SFolder {
    std::string dir;
    SFolder() {
        char pattern[] = "/tmp/brenmoor-door-test-XXXXXX";
        dir = mkdtemp(pattern) ? pattern : "";
    }
    ~SFolder() { std::system(("rm -rf '" + dir + "'").c_str()); }
};

size_t Count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

class RpcDoorTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        handled = 0;
        ASSERT_EQ(VarnelRpcServerFactory(&server), StatusOk);
        own = dynamic_cast<CVarnelRpcServer*>(server);
        server->SetRequestHandler(CountingEcho, nullptr);
    }
    void TearDown() override {
        server->Release();
        DestroyVarnelObject(server);
        LogCaptureTest::TearDown();
    }
    /// Starts on a free port of `address` with the secret at `secret` (the shared one by default).
    SVarnelStatus Start(const std::string& secret = RpcSecretPath(), const char* address = nullptr) {
        server->SetSecretFile(secret.c_str());
        if (address) server->SetBindAddress(address);
        const SVarnelStatus status = server->Start(0);
        char text[256] = {};
        server->GetBoundEndpoint(text, sizeof text);
        endpoint = text;
        port = endpoint.empty() ? 0 : u16(atoi(strrchr(text, ':') + 1));
        return status;
    }
    /// Whether a client of the shared secret is answered (the ping's tag echoed).
    ::testing::AssertionResult Answers(const STestKeys& keys = SharedTestKeys()) {
        const SRawReply pong = Exchange(endpoint, PackRequest(0x0000, {}, {}, 0xD00D), 5000, keys);
        if (!pong.received) return ::testing::AssertionFailure() << "no reply";
        if (pong.tag != 0xD00D) return ::testing::AssertionFailure() << "tag " << pong.tag;
        return ::testing::AssertionSuccess();
    }
    u64 Dropped() const { return own->GuardCounts() ? own->GuardCounts()->dropped.load() : 0; }

    IVarnelRpcServer* server = nullptr;
    CVarnelRpcServer* own = nullptr;
    std::string endpoint;
    u16 port = 0;
};

// ---- Other protocols and strangers ---------------------------------------------------------

TEST_F(RpcDoorTest, OtherProtocolsAreRefusedAtTheirFirstBytes) {
    ASSERT_EQ(Start(), StatusOk) << log;
    ASSERT_TRUE(own->Authenticates());
    const Bytes request = PackRequest(0x4000, {0, 1235, 0, 0x7FC00000});
    Bytes zmtp1{0x01, 0x00};  // ZeroMQ 1.0: an empty identity, then the request as one frame
    zmtp1.push_back(u8(request.size() + 1));
    zmtp1.push_back(0x00);
    zmtp1.insert(zmtp1.end(), request.begin(), request.end());
    Bytes zmtp2{0xFF, 0, 0, 0, 0, 0, 0, 0, 1, 0x7F, 0x01, 0x05};  // revision 1 (2.0), a dealer
    std::string post = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/octet-stream\r\n"
                       "Content-Length: " + std::to_string(request.size()) + "\r\n\r\n";
    Bytes http(post.begin(), post.end());
    http.insert(http.end(), request.begin(), request.end());
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const struct {
        const char* what;
        Bytes bytes;
        const char* logged;
    } cases[] = {
        {"an HTTP POST of a request", http, "sent no ZeroMQ 3 greeting"},
        {"a password", CRawTcpPeer::Greeting("PLAIN"), "offered the PLAIN mechanism, not CURVE"},
        {"ZeroMQ 1.0 framing", zmtp1, "sent no ZeroMQ 3 greeting"},
        {"ZeroMQ 2.0", zmtp2, "speaks an old ZeroMQ protocol (revision 1)"},
        {"no mechanism", CRawTcpPeer::Greeting("NULL"), "offered the NULL mechanism, not CURVE"},
        {"an HTTP GET", Bytes(get.begin(), get.end()), "sent no ZeroMQ 3 greeting"},
    };
    u64 lines = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const u64 before = Dropped();
        CRawTcpPeer peer(port);
        ASSERT_TRUE(peer.connected);
        peer.Send(c.bytes);
        EXPECT_TRUE(peer.WaitForClose());
        EXPECT_LE(peer.received.size(), 64u);  // at most the server's greeting, nothing of a reply
        EXPECT_TRUE(Eventually([&] { return Dropped() == before + 1; }));
        // The first few refusals of a kind are logged, the rest counted (see the last test).
        if (++lines <= kLogRateLimitFirst) EXPECT_TRUE(Logged(c.logged)) << log;
        EXPECT_EQ(handled.load(), 0);
    }
    EXPECT_TRUE(Answers());
    EXPECT_EQ(handled.load(), 1);
}

TEST_F(RpcDoorTest, OnlyHoldersOfTheSecretAreLetIn) {
    ASSERT_EQ(Start(), StatusOk) << log;
    SFolder folder;
    SRpcKeys otherKeys;
    std::string why;
    ASSERT_EQ(LoadOrMakeRpcKeys(folder.dir + "/other.secret", &otherKeys, &why), RpcSecretState::Made);
    const STestKeys other = ReadTestKeys(folder.dir + "/other.secret");
    ASSERT_TRUE(other.have);
    // No mechanism, and the keys of another secret: not let in, nothing handled.
    EXPECT_FALSE(Exchange(endpoint, PackRequest(0x0000), 1000, STestKeys{}).received);
    log.clear();
    EXPECT_FALSE(Exchange(endpoint, PackRequest(0x0000), 1000, other).received);
    EXPECT_EQ(handled.load(), 0);
    // Keys whose server key is right but whose own pair is not the clients': the server's own
    // handler turns them away.
    STestKeys forged = other;
    memcpy(forged.serverPublic, SharedTestKeys().serverPublic, 41);
    EXPECT_FALSE(Exchange(endpoint, PackRequest(0x0000), 1000, forged).received);
    EXPECT_TRUE(Logged("does not hold the request/reply secret")) << log;
    EXPECT_EQ(handled.load(), 0);
    EXPECT_TRUE(Answers());
}

TEST_F(RpcDoorTest, TheFirstStartMakesTheSecretForTheUserAlone) {
    SFolder folder;
    const std::string path = folder.dir + "/config/brenmoor/rpc.secret";
    ASSERT_EQ(Start(path), StatusOk) << log;
    EXPECT_TRUE(Logged("RPC Server made its secret in " + path)) << log;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const STestKeys keys = ReadTestKeys(path);
    ASSERT_TRUE(keys.have);
    EXPECT_TRUE(Answers(keys));
    EXPECT_FALSE(Exchange(endpoint, PackRequest(0x0000), 1000, SharedTestKeys()).received);
    // A later start reads the same secret: the copy a client holds still lets it in.
    ASSERT_EQ(server->Stop(), StatusOk);
    log.clear();
    ASSERT_EQ(Start(path), StatusOk) << log;
    EXPECT_FALSE(Logged("made its secret")) << log;
    EXPECT_TRUE(Answers(keys));
}

TEST_F(RpcDoorTest, WithoutASecretOnlyThisMachineIsServed) {
    // A secret that cannot be made (there is no such folder, nor can there be).
    const std::string nowhere = "/proc/brenmoor-no-such-folder/rpc.secret";
    ASSERT_EQ(Start(nowhere, "0.0.0.0"), StatusNotReady);
    EXPECT_TRUE(Logged("RPC Server refuses to listen on tcp://0.0.0.0:0 without a secret")) << log;
    EXPECT_TRUE(endpoint.empty());
    // Loopback: served, unchecked, and said so; other protocols are still refused.
    log.clear();
    ASSERT_EQ(Start(nowhere, "127.0.0.1"), StatusOk) << log;
    EXPECT_FALSE(own->Authenticates());
    EXPECT_TRUE(Logged("RPC Server has no secret")) << log;
    EXPECT_TRUE(Answers(STestKeys{}));
    CRawTcpPeer http(port);
    http.Send(std::string("POST / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(http.WaitForClose());
    ASSERT_EQ(server->Stop(), StatusOk);

    // A secret others may read is no secret: not for another address either.
    SFolder folder;
    const std::string exposed = folder.dir + "/rpc.secret";
    SRpcKeys keys;
    std::string why;
    ASSERT_EQ(LoadOrMakeRpcKeys(exposed, &keys, &why), RpcSecretState::Made);
    chmod(exposed.c_str(), 0644);
    log.clear();
    ASSERT_EQ(Start(exposed, "0.0.0.0"), StatusNotReady);
    EXPECT_TRUE(Logged("may be read or written by others")) << log;
    // With one, another address is served, to its holders.
    chmod(exposed.c_str(), 0600);
    ASSERT_EQ(Start(exposed, "0.0.0.0"), StatusOk) << log;
    EXPECT_TRUE(own->Authenticates());
    endpoint = "tcp://127.0.0.1:" + std::to_string(port);
    EXPECT_TRUE(Answers(ReadTestKeys(exposed)));
}

// ---- Bounds ---------------------------------------------------------------------------------

TEST_F(RpcDoorTest, AMessageThatNeverEndsIsDroppedAtTheBound) {
    // Without a secret the frames and their flags are there to see; a message of 64 KiB parts and
    // one of 1-byte parts, neither ever ending (each part announces another).
    ASSERT_EQ(Start("/proc/brenmoor-no-such-folder/rpc.secret"), StatusOk) << log;
    for (const size_t part : {size_t(65536), size_t(1)}) {
        SCOPED_TRACE(part);
        log.clear();
        CRawTcpPeer peer(port);
        ASSERT_TRUE(peer.NullHandshake());
        Bytes batch;
        while (batch.size() < 65536) {
            const Bytes frame = CRawTcpPeer::Frame(Bytes(part, 0x5A), true);
            batch.insert(batch.end(), frame.begin(), frame.end());
        }
        // Unbounded, 64 MiB would all be taken (and kept); the server drops the peer first.
        while (peer.sent < (u64(64) << 20) && peer.Send(batch, 2000)) {
        }
        EXPECT_TRUE(peer.WaitForClose());
        EXPECT_LT(peer.sent, u64(64) << 20);
        EXPECT_TRUE(Logged(part == 1 ? "frames without an answer, more than any request takes"
                                     : "bytes without an answer, more than the largest message and its envelope"))
            << log;
        EXPECT_TRUE(Answers(STestKeys{}));
    }
    EXPECT_EQ(handled.load(), 2);  // the two pings
}

TEST_F(RpcDoorTest, AFrameBeyondTheLargestMessageDiesAtItsHeader) {
    // Declared, never sent: the connection is dropped at the header, before anything is made for
    // the frame (a 2^62-byte frame could not be allocated at all).
    ASSERT_EQ(Start("/proc/brenmoor-no-such-folder/rpc.secret"), StatusOk) << log;
    for (const u64 declared : {u64(1) << 62, kRpcMaxFrameBytes + 1}) {
        SCOPED_TRACE(declared);
        CRawTcpPeer peer(port);
        ASSERT_TRUE(peer.NullHandshake());
        Bytes header{0x02};
        for (int i = 7; i >= 0; --i) header.push_back(u8(declared >> (8 * i)));
        ASSERT_TRUE(peer.Send(header));
        EXPECT_TRUE(peer.WaitForClose());
        EXPECT_TRUE(Answers(STestKeys{}));
    }
    EXPECT_TRUE(Logged("announced a frame of 4611686018427387904 bytes, more than the largest message")) << log;
}

TEST_F(RpcDoorTest, AHugeMessageOfAHolderIsDroppedAtTheBound) {
    // A client that holds the secret sends one message of forty 64 KiB parts (2.5 MiB): it never
    // reaches the handler, and the server's queues never hold it.
    ASSERT_EQ(Start(), StatusOk) << log;
    void* context = zmq_ctx_new();
    void* dealer = zmq_socket(context, ZMQ_DEALER);
    UseKeys(dealer, SharedTestKeys());
    const int linger = 0;
    zmq_setsockopt(dealer, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_connect(dealer, endpoint.c_str()), 0);
    const Bytes part(65536, 7);
    for (int i = 0; i < 40; ++i) zmq_send(dealer, part.data(), part.size(), i < 39 ? ZMQ_SNDMORE : 0);
    EXPECT_TRUE(Eventually([&] { return Dropped() >= 1; }));
    zmq_close(dealer);
    zmq_ctx_term(context);
    EXPECT_TRUE(Logged("a message that never ends")) << log;
    EXPECT_EQ(handled.load(), 0);
    EXPECT_TRUE(Answers());
}

TEST_F(RpcDoorTest, AHandshakeCannotBeEndlessNorTooLong) {
    SRpcGuardLimits limits;
    limits.handshakeMs = 300;
    own->SetGuardLimits(limits);
    ASSERT_EQ(Start(), StatusOk) << log;
    // Silent, or stopping halfway through its greeting: dropped once its time is up.
    for (const Bytes& said : {Bytes{}, Bytes{0xFF, 0, 0, 0, 0, 0, 0, 0, 1}}) {
        SCOPED_TRACE(said.size());
        log.clear();
        CRawTcpPeer peer(port);
        if (!said.empty()) peer.Send(said);
        EXPECT_TRUE(peer.WaitForClose());
        EXPECT_TRUE(Logged("did not finish its handshake within 300 ms")) << log;
    }
    // A greeting and then handshake commands without end, or a frame before the handshake that
    // announces more than memory: dropped at once.
    Bytes endless = CRawTcpPeer::Greeting("CURVE");
    Bytes command{0x04, 200, 5, 'H', 'E', 'L', 'L', 'O'};
    command.resize(202, 0);
    while (endless.size() < 65536) endless.insert(endless.end(), command.begin(), command.end());
    Bytes announcing = CRawTcpPeer::Greeting("CURVE");
    for (u8 b : {0x06, 0x40, 0, 0, 0, 0, 0, 0, 0}) announcing.push_back(b);  // a long command of 2^62 bytes
    for (const Bytes& bytes : {endless, announcing}) {
        CRawTcpPeer peer(port);
        peer.Send(bytes);
        EXPECT_TRUE(peer.WaitForClose());
    }
    EXPECT_TRUE(Answers());
}

// ---- Descriptors and the cap ------------------------------------------------------------------

TEST_F(RpcDoorTest, StrangersMakeRoomAtTheCapWhileKnownPeersKeepTheirPlaces) {
    SRpcGuardLimits limits;
    limits.maxConnections = 4;
    own->SetGuardLimits(limits);
    ASSERT_EQ(Start(), StatusOk) << log;
    EXPECT_EQ(own->ConnectionCap(), 4u);
    {
        // Four idle strangers hold every place: a client is still answered, the oldest stranger
        // goes.
        std::vector<std::unique_ptr<CRawTcpPeer>> idle;
        for (int i = 0; i < 4; ++i) {
            idle.push_back(std::make_unique<CRawTcpPeer>(port));
            ASSERT_TRUE(idle.back()->connected);
        }
        ASSERT_TRUE(Eventually([&] { return own->GuardCounts()->admitted.load() == 4; }));
        log.clear();
        EXPECT_TRUE(Answers());
        EXPECT_TRUE(idle.front()->WaitForClose());
        EXPECT_TRUE(Logged("which has not finished its handshake, makes room for")) << log;
        EXPECT_GE(own->GuardCounts()->evicted.load(), 1u);
    }

    // Four known peers (dealers that have been answered) hold every place: a newcomer is refused,
    // and the known peers are answered on.
    void* context = zmq_ctx_new();
    std::vector<void*> dealers;
    auto ping = [&](void* dealer, u64 tag) {
        const Bytes frame = PackRequest(0x0000, {}, {}, tag);
        zmq_send(dealer, frame.data(), frame.size(), 0);
        zmq_msg_t reply;
        zmq_msg_init(&reply);
        bool got = zmq_msg_recv(&reply, dealer, 0) >= 0 && zmq_msg_size(&reply) >= 96;
        if (got) {
            const u8* bytes = static_cast<const u8*>(zmq_msg_data(&reply));
            got = GetU64(Bytes(bytes, bytes + 96), 8) == tag;
        }
        zmq_msg_close(&reply);
        return got;
    };
    for (int i = 0; i < 4; ++i) {
        void* d = zmq_socket(context, ZMQ_DEALER);
        UseKeys(d, SharedTestKeys());
        const int linger = 0, timeout = 5000;
        zmq_setsockopt(d, ZMQ_LINGER, &linger, sizeof linger);
        zmq_setsockopt(d, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        zmq_connect(d, endpoint.c_str());
        // Each is let in once the strangers before it have gone (their handshake time is long:
        // only a newcomer puts them out).
        ASSERT_TRUE(ping(d, 100 + u64(i))) << i;
        dealers.push_back(d);
    }
    log.clear();
    CRawTcpPeer late(port);
    EXPECT_TRUE(late.WaitForClose());
    EXPECT_TRUE(Logged("connections of known peers are open, as many as it takes")) << log;
    EXPECT_FALSE(Exchange(endpoint, PackRequest(0x0000), 1000).received);
    for (size_t i = 0; i < dealers.size(); ++i) EXPECT_TRUE(ping(dealers[i], 200 + i)) << i;
    // A known peer that leaves gives its place back.
    zmq_close(dealers.back());
    dealers.pop_back();
    EXPECT_TRUE(Answers());
    for (void* d : dealers) zmq_close(d);
    zmq_ctx_term(context);
}

TEST(RpcConnectionCap, FollowsTheDescriptorLimit) {
    EXPECT_EQ(RpcConnectionCap(1024), (1024 - kRpcDescriptorReserve) / 3);
    EXPECT_EQ(RpcConnectionCap(1u << 20), kRpcServerMaxConnections);
    EXPECT_EQ(RpcConnectionCap(100), 8u);  // a few, however tight the limit
}

// ---- The log ----------------------------------------------------------------------------------

TEST_F(RpcDoorTest, RefusalsAreLoggedAFewAtATime) {
    ASSERT_EQ(Start(), StatusOk) << log;
    log.clear();
    for (int i = 0; i < 50; ++i) {
        CRawTcpPeer peer(port);
        peer.Send(std::string("POST / HTTP/1.1\r\n\r\n"));
        EXPECT_TRUE(peer.WaitForClose());
    }
    EXPECT_TRUE(Eventually([&] { return Dropped() >= 50; }));
    EXPECT_EQ(Count(log, "RPC Server: dropped"), kLogRateLimitFirst) << log;
    EXPECT_TRUE(Answers());
}

}  // namespace

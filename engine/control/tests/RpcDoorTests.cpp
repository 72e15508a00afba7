// The request/reply server's door, attacked as an outside peer would: with plain TCP of the
// test's own (an HTTP request, ZeroMQ 1.0 and 2.0 framing, other mechanisms, a multipart message
// that never ends, connections that say nothing, strangers' handshakes from other addresses) and
// with ZeroMQ sockets that hold the secret, another one, none, or keys of their own on the list
// of allowed clients or off it. Behind the door an echo handler counts what reaches it. After
// each attack the server still answers a client that holds the secret.
#include "Eventually.h"
#include "LogCapture.h"
#include "RawTcpPeer.h"
#include "NeuroProject/tests/ProjectScratch.h"
#include "control/RpcClientList.h"
#include "control/RpcPeerGuard.h"
#include "control/VarnelRpcServer.h"
#include "varnel/RpcSecret.h"
#include "TextCount.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
    /// Starts as told to serve without a secret, which it has none of.
    SVarnelStatus StartWithoutSecret(const char* address = nullptr) {
        server->SetServeWithoutSecret(true);
        return Start("/proc/brenmoor-no-such-folder/rpc.secret", address);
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
        if (++lines <= kLogRateLimitFirst) {
            EXPECT_TRUE(Logged(c.logged)) << log;
        }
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
    EXPECT_TRUE(Logged("holds no key the server lets in")) << log;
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

TEST_F(RpcDoorTest, ASecretThatCannotBeUsedKeepsTheServerOff) {
    // Each start is on a port of the test's choosing, so that an outside peer can try it after.
    SFolder folder;
    const std::string good = folder.dir + "/good/rpc.secret";
    SRpcKeys keys;
    std::string why;
    ASSERT_EQ(LoadOrMakeRpcKeys(good, &keys, &why), RpcSecretState::Made);
    const std::string text = [&] {
        std::ifstream in(good);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }();
    struct SCase {
        const char* what;
        std::string path;
        std::vector<std::string> said;  ///< what the error names
    };
    std::vector<SCase> cases;
    cases.push_back({"no place to make it", "/proc/brenmoor-no-such-folder/rpc.secret",
                     {"RPC Server is off: its secret cannot be made", "mode 600", "BRENMOOR_RPC_SECRET",
                      "<RpcServeWithoutSecret>1</RpcServeWithoutSecret>"}});
    const std::string open = folder.dir + "/open/rpc.secret";
    cases.push_back({"others may read it", open,
                     {"RPC Server is off: its secret cannot be used", "may be read or written by others (mode 644, not 600)"}});
    const std::string damaged = folder.dir + "/damaged/rpc.secret";
    cases.push_back({"damaged", damaged, {"RPC Server is off: its secret cannot be used", "holds no key", "mode 600"}});
    const std::string foreign = folder.dir + "/foreign/rpc.secret";
    if (geteuid() == 0) cases.push_back({"another user's", foreign, {"belongs to another user", "mode 600"}});
    const std::string openList = folder.dir + "/list/rpc.secret";
    cases.push_back({"a list of clients others may change", openList,
                     {"RPC Server is off: its list of allowed clients cannot be used", "chmod 600"}});
    const auto write = [](const std::string& path, const std::string& content, mode_t mode) {
        std::system(("mkdir -p '" + path.substr(0, path.rfind('/')) + "'").c_str());
        std::ofstream(path) << content;
        chmod(path.c_str(), mode);
    };
    write(open, text, 0644);
    write(damaged, "# a key too short\nabc\n", 0600);
    write(foreign, text, 0600);
    if (geteuid() == 0) {
        ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    }
    write(openList, text, 0600);
    write(ClientsFileOf(openList), "", 0666);
    cases[1].said.push_back("chmod 600 " + open);

    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        log.clear();
        const u16 chosen = FreeLoopbackPort();
        server->SetSecretFile(c.path.c_str());
        EXPECT_EQ(server->Start(chosen), StatusInvalidArgument);
        for (const std::string& part : c.said) EXPECT_TRUE(Logged(part)) << part << "\n" << log;
        EXPECT_TRUE(Logged(c.path.substr(0, c.path.rfind('/')))) << log;  // the file is named
        EXPECT_FALSE(own->Authenticates());
        // Nothing listens: a peer without the secret (or with it) reaches nothing at all.
        CRawTcpPeer stranger(chosen);
        EXPECT_FALSE(stranger.connected);
        EXPECT_FALSE(Exchange("tcp://127.0.0.1:" + std::to_string(chosen), PackRequest(0x1001, {0, 1500}), 500,
                              STestKeys{})
                         .received);
    }
    EXPECT_EQ(handled.load(), 0);
    // What was there is left for its owner to mend.
    struct stat info {};
    ASSERT_EQ(stat(open.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644u);
    // Mended, it serves its holders.
    chmod(open.c_str(), 0600);
    log.clear();
    ASSERT_EQ(Start(open), StatusOk) << log;
    EXPECT_TRUE(own->Authenticates());
    EXPECT_TRUE(Answers(ReadTestKeys(open)));
}

TEST_F(RpcDoorTest, OnlyWhenToldItServesThisMachineWithoutASecret) {
    // Told so, without a secret, on loopback: served unchecked, and said so; other protocols are
    // still refused.
    ASSERT_EQ(StartWithoutSecret("127.0.0.1"), StatusOk) << log;
    EXPECT_FALSE(own->Authenticates());
    EXPECT_TRUE(Logged("RPC Server serves without a secret, as RpcServeWithoutSecret says")) << log;
    EXPECT_TRUE(Answers(STestKeys{}));
    CRawTcpPeer http(port);
    http.Send(std::string("POST / HTTP/1.1\r\n\r\n"));
    EXPECT_TRUE(http.WaitForClose());
    ASSERT_EQ(server->Stop(), StatusOk);
    // Never for an address other machines reach, with a secret or without.
    for (const std::string& secret : {std::string("/proc/brenmoor-no-such-folder/rpc.secret"), RpcSecretPath()}) {
        SCOPED_TRACE(secret);
        log.clear();
        server->SetServeWithoutSecret(true);
        EXPECT_EQ(Start(secret, "0.0.0.0"), StatusInvalidArgument);
        EXPECT_TRUE(Logged("on this machine's own address only, not on tcp://0.0.0.0:0")) << log;
        EXPECT_TRUE(endpoint.empty());
    }
    // Told so while the secret is usable: the secret is used.
    server->SetServeWithoutSecret(true);
    ASSERT_EQ(Start(RpcSecretPath(), "127.0.0.1"), StatusOk) << log;
    EXPECT_TRUE(own->Authenticates());
    EXPECT_FALSE(Exchange(endpoint, PackRequest(0x0000), 1000, STestKeys{}).received);
    EXPECT_TRUE(Answers());
}

// ---- Clients' own keys ------------------------------------------------------------------------

TEST_F(RpcDoorTest, AClientsOwnKeyLetsItInAndTakingItsLineOutShutsItOut) {
    SFolder folder;
    const std::string secret = folder.dir + "/rpc.secret";
    ASSERT_EQ(Start(secret), StatusOk) << log;
    const std::string list = ClientsFileOf(secret);
    struct stat info {};
    ASSERT_EQ(stat(list.c_str(), &info), 0) << "the first start makes the list";
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    const STestKeys shared = ReadTestKeys(secret);
    const STestKeys listed = OwnTestKeys(secret, "listed-tool@test");
    const STestKeys other = OwnTestKeys(secret, "other-tool@test");
    const STestKeys unlisted = OwnTestKeys(secret, "unlisted", false);
    EXPECT_TRUE(Answers(listed));
    EXPECT_TRUE(Answers(other));
    EXPECT_TRUE(Answers(shared));  // the copy of the secret that earlier versions handed out
    log.clear();
    EXPECT_FALSE(Exchange(endpoint, PackRequest(0x0000), 1000, unlisted).received);
    EXPECT_TRUE(Logged("holds no key the server lets in")) << log;
    const int reached = handled.load();

    // The listed client holds a connection; its line goes: the connection is closed at once,
    // and the next try is refused. The others go on.
    CTestDealer holding(endpoint, listed);
    ASSERT_TRUE(holding.Ping(1));
    log.clear();
    RemoveClientLines(list, listed.clientPublic);
    EXPECT_TRUE(holding.Closed());
    EXPECT_TRUE(Eventually([&] { return Logged("listed-tool@test (" + std::string(listed.clientPublic) + ") is no longer on"); }))
        << log;
    EXPECT_FALSE(Exchange(endpoint, PackRequest(0x0000), 1000, listed).received);
    EXPECT_EQ(handled.load(), reached + 1);  // the one ping before
    EXPECT_TRUE(Answers(other));
    EXPECT_TRUE(Answers(shared));
    // Its line back: let in again.
    AddClientLine(list, std::string(listed.clientPublic) + " listed-tool@test");
    EXPECT_TRUE(Answers(listed));

    // A renewed secret is the running server's from its next start: then the old copy is shut
    // out, the new one and the listed keys are let in (with the server's new key, which the
    // server writes beside the secret).
    SRpcKeys renewed;
    std::string why;
    ASSERT_TRUE(RenewRpcKeys(secret, &renewed, &why)) << why;
    EXPECT_TRUE(Answers(shared));
    ASSERT_EQ(server->Stop(), StatusOk);
    ASSERT_EQ(Start(secret), StatusOk) << log;
    EXPECT_FALSE(Exchange(endpoint, PackRequest(0x0000), 1000, shared).received);
    EXPECT_TRUE(Answers(ReadTestKeys(secret)));
    STestKeys again = listed;
    memcpy(again.serverPublic, ReadTestKeys(secret).serverPublic, 41);
    EXPECT_FALSE(Exchange(endpoint, PackRequest(0x0000), 1000, listed).received);  // the old server key
    EXPECT_TRUE(Answers(again));
    std::ifstream written(secret.substr(0, secret.size() - 7) + ".server");
    std::string line, key;
    while (std::getline(written, line))
        if (!line.empty() && line[0] != '#') key = line;
    EXPECT_EQ(key, std::string(again.serverPublic));
}

// ---- Bounds ---------------------------------------------------------------------------------

TEST_F(RpcDoorTest, AMessageThatNeverEndsIsDroppedAtTheBound) {
    // Without a secret the frames and their flags are there to see; a message of 64 KiB parts and
    // one of 1-byte parts, neither ever ending (each part announces another).
    ASSERT_EQ(StartWithoutSecret(), StatusOk) << log;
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
    ASSERT_EQ(StartWithoutSecret(), StatusOk) << log;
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

TEST_F(RpcDoorTest, UnfinishedMessagesAreBoundedForTheWholeServer) {
    // Eight peers each park most of what one may (a message of 15 parts of 64 KiB that never
    // ends, under the bound of one connection); all of them together may park 3 MiB, and past it
    // the one holding the most goes. Without a secret the frames are there to write by hand.
    SRpcGuardLimits limits;
    limits.serverUnansweredBytes = 3 << 20;
    own->SetGuardLimits(limits);
    ASSERT_EQ(StartWithoutSecret(), StatusOk) << log;
    Bytes parked;
    for (int i = 0; i < 15; ++i) {
        const Bytes frame = CRawTcpPeer::Frame(Bytes(65536, u8(i)), true);
        parked.insert(parked.end(), frame.begin(), frame.end());
    }
    ASSERT_LT(parked.size(), kRpcUnansweredBytes);
    std::vector<std::unique_ptr<CRawTcpPeer>> peers;
    for (int i = 0; i < 8; ++i) {
        peers.push_back(std::make_unique<CRawTcpPeer>(port));
        ASSERT_TRUE(peers.back()->NullHandshake()) << i;
        peers.back()->Send(parked);
    }
    // Five of them had to go; the rest together hold no more than the bound.
    size_t closed = 0;
    for (auto& p : peers) closed += p->WaitForClose(1000) ? 1 : 0;
    EXPECT_GE(closed, 5u);
    EXPECT_LE(own->Guard()->Unanswered(), limits.serverUnansweredBytes);
    EXPECT_TRUE(Logged("while all peers together held more than 3145728, the server's bound")) << log;
    // The peers that remain still hold theirs, and a client is answered beside them.
    EXPECT_TRUE(Answers(STestKeys{}));
    EXPECT_EQ(handled.load(), 1);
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

// ---- Strangers ---------------------------------------------------------------------------------

TEST_F(RpcDoorTest, StrangersBeyondTheirAddressesHandshakesAreResetBeforeTheServerWorks) {
    // One handshake a second for strangers of an address not proven, two for all such together.
    SRpcGuardLimits limits;
    limits.sourceHandshakesPerSecond = 1;
    limits.handshakesPerSecond = 2;
    own->SetGuardLimits(limits);
    ASSERT_EQ(Start(), StatusOk) << log;
    // A known peer: its bytes go through the known lane, not the door's.
    CTestDealer known(endpoint, SharedTestKeys());
    ASSERT_TRUE(known.Ping(1));
    ASSERT_TRUE(Eventually([&] { return own->Relay()->KnownCount() == 1; }));

    // Ten strangers of another address send their greeting and a HELLO at once. The first is
    // worked on (the server closes it, its HELLO holding noise); the others are reset at their
    // HELLO, before the server has done any work for them.
    const Bytes greeting = CRawTcpPeer::Greeting("CURVE");
    std::vector<std::unique_ptr<CRawTcpPeer>> strangers;
    for (u8 i = 0; i < 10; ++i) {
        strangers.push_back(std::make_unique<CRawTcpPeer>(port, "127.0.0.2"));
        ASSERT_TRUE(strangers.back()->connected) << int(i);
        Bytes hello = greeting;
        const Bytes command = CRawTcpPeer::CurveHello(i);
        hello.insert(hello.end(), command.begin(), command.end());
        strangers.back()->Send(hello);
    }
    size_t reset = 0;
    for (auto& s : strangers) {
        EXPECT_TRUE(s->WaitForClose());
        reset += s->reset ? 1 : 0;
    }
    EXPECT_GE(reset, 5u);
    EXPECT_LT(reset, 10u);
    EXPECT_GE(own->GuardCounts()->throttled.load(), reset);
    EXPECT_TRUE(Logged("127.0.0.2 began handshakes faster than 1 a second without proving a key")) << log;
    EXPECT_EQ(handled.load(), 1);
    // This machine's own address is held neither to another address's bound nor to the bound of
    // all strangers: a holder's handshakes go on, and so does the known peer.
    for (u64 tag = 2; tag < 6; ++tag) EXPECT_TRUE(Answers());
    EXPECT_TRUE(known.Ping(9));
    EXPECT_EQ(own->Relay()->KnownCount(), 1u);
}

// Strangers' key agreements run on a thread of the server's own: the owner's programs, and a
// source once it has proved a key, reach the server's socket for trusted peers; a stranger's
// first connection, and every stranger of a source not proven, the newcomers' socket.
TEST_F(RpcDoorTest, TrustedPeersReachTheServerApartFromStrangers) {
    ASSERT_EQ(Start(), StatusOk) << log;
    const platform::StreamRelay* relay = own->Relay();
    EXPECT_TRUE(Answers());
    EXPECT_EQ(relay->ReachedKnown(), 1u);  // the owner's program, from 127.0.0.1
    // A stranger of 127.0.0.2: its HELLO is noise, the newcomers' socket refuses it.
    CRawTcpPeer stranger(port, "127.0.0.2");
    ASSERT_TRUE(stranger.connected);
    Bytes hello = CRawTcpPeer::Greeting("CURVE");
    const Bytes command = CRawTcpPeer::CurveHello(3);
    hello.insert(hello.end(), command.begin(), command.end());
    stranger.Send(hello);
    EXPECT_TRUE(stranger.WaitForClose());
    EXPECT_EQ(relay->ReachedKnown(), 1u);
    // A holder on 127.0.0.3 is a stranger at first; once it has proved a key there, its next
    // connections are trusted from their first bytes.
    const std::string from3 = "tcp://127.0.0.3:0;" + endpoint.substr(strlen("tcp://"));
    for (u64 tag : {0xD00Du, 0xD00Eu}) {
        const SRawReply pong = Exchange(from3, PackRequest(0x0000, {}, {}, tag));
        ASSERT_TRUE(pong.received) << log;
        EXPECT_EQ(pong.tag, tag);
    }
    EXPECT_EQ(relay->ReachedKnown(), 2u);
    EXPECT_TRUE(Answers());
    EXPECT_EQ(relay->ReachedKnown(), 3u);
}

// Another user's programs on this machine are strangers of a source of their own: they are held
// to the bound from 127.0.0.1 itself, while the engine's own user's tools beside them are not.
// (A child becomes "nobody" for it, which only a test run as root can make.)
TEST_F(RpcDoorTest, AnotherUsersStrangersOnThisMachineAreHeldToTheBound) {
    if (geteuid() != 0) GTEST_SKIP() << "only root can run a peer as another user";
    SRpcGuardLimits limits;
    limits.sourceHandshakesPerSecond = 1;
    own->SetGuardLimits(limits);
    ASSERT_EQ(Start(), StatusOk) << log;
    Bytes hello = CRawTcpPeer::Greeting("CURVE");
    const Bytes command = CRawTcpPeer::CurveHello(7);
    hello.insert(hello.end(), command.begin(), command.end());
    constexpr int kStrangers = 10;
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Plain calls only: the parent's other threads may have held the allocator's lock.
        close(report[0]);
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
        int fds[kStrangers];
        for (int& fd : fds) {
            fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) _exit(4);
            if (send(fd, hello.data(), hello.size(), MSG_NOSIGNAL) != ssize_t(hello.size())) _exit(5);
        }
        u8 reset = 0;
        for (int fd : fds) {
            for (;;) {
                pollfd p{fd, POLLIN, 0};
                if (poll(&p, 1, 5000) <= 0) _exit(6);
                u8 buffer[512];
                const ssize_t n = recv(fd, buffer, sizeof buffer, 0);
                if (n < 0 && errno == ECONNRESET) ++reset;
                if (n <= 0) break;
            }
        }
        _exit(write(report[1], &reset, 1) == 1 ? 0 : 7);
    }
    close(report[1]);
    u8 reset = 0;
    EXPECT_EQ(read(report[0], &reset, 1), 1);
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // All but the first (or first two, as the second ticks by) are reset at their HELLO.
    EXPECT_GE(reset, kStrangers - 2);
    EXPECT_TRUE(Logged("127.0.0.1 (user 65534) began handshakes faster than 1 a second without proving a key")) << log;
    // The owner's own programs from the same address are not held to it.
    for (u64 tag = 2; tag < 8; ++tag) EXPECT_TRUE(Answers());
}

// ---- Descriptors and the cap ------------------------------------------------------------------

TEST_F(RpcDoorTest, StrangersMakeRoomAtTheCap) {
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

}

TEST_F(RpcDoorTest, AClientThatLeaksConnectionsLosesItsOwnAndNewcomersAlwaysGetIn) {
    // Six places. A tool of one key that leaks a connection each run (as a loop of a tool that
    // never closes its socket) holds at most half of what the other clients leave: its own
    // longest idle one goes.
    SRpcGuardLimits limits;
    limits.maxConnections = 6;
    own->SetGuardLimits(limits);
    SFolder folder;
    const std::string secret = folder.dir + "/rpc.secret";
    ASSERT_EQ(Start(secret), StatusOk) << log;
    const STestKeys leaky = OwnTestKeys(secret, "leaky-loop@test");
    const STestKeys tool = OwnTestKeys(secret, "project-tool@test");
    const STestKeys newcomer = OwnTestKeys(secret, "newcomer@test");
    std::vector<std::unique_ptr<CTestDealer>> leaked;
    for (u64 run = 0; run < 4; ++run) {
        leaked.push_back(std::make_unique<CTestDealer>(endpoint, leaky));
        ASSERT_TRUE(leaked.back()->Ping(10 + run)) << run;
    }
    EXPECT_TRUE(leaked[0]->Closed());  // its fourth run was past its share of three
    EXPECT_TRUE(Logged("the longest idle connection of leaky-loop@test, which held 4 connections, more than its share"))
        << log;
    EXPECT_EQ(own->Guard()->ClientConnections(CRpcClientList::ClientNumber(leaky.clientPublic)), 3u);
    for (size_t i = 1; i < leaked.size(); ++i) EXPECT_TRUE(leaked[i]->Ping(20 + i)) << i;

    // The project's tool and a holder of the secret take the other places (the tool's share is
    // half of the three the leaky one leaves).
    CTestDealer toolHeld(endpoint, tool);
    ASSERT_TRUE(toolHeld.Ping(30));
    CTestDealer toolSecond(endpoint, tool);
    ASSERT_TRUE(toolSecond.Ping(31));
    CTestDealer holder(endpoint, ReadTestKeys(secret));
    ASSERT_TRUE(holder.Ping(32));
    ASSERT_TRUE(Eventually([&] { return own->Guard()->KnownPeers() == 6; }));
    // Every place is a known peer's: a newcomer still gets in, in place of the longest idle
    // connection of the client that holds the most (the leaky one's oldest left).
    log.clear();
    EXPECT_TRUE(Answers(newcomer));
    EXPECT_TRUE(leaked[1]->Closed());
    EXPECT_TRUE(Logged("the longest idle connection of the client that holds the most, makes room for")) << log;
    EXPECT_TRUE(toolHeld.Ping(40));
    EXPECT_TRUE(toolSecond.Ping(41));
    EXPECT_TRUE(holder.Ping(42));
    for (size_t i = 2; i < leaked.size(); ++i) EXPECT_TRUE(leaked[i]->Ping(50 + i)) << i;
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
    EXPECT_EQ(Occurrences(log, "RPC Server: dropped"), kLogRateLimitFirst) << log;
    EXPECT_TRUE(Answers());
}

}  // namespace

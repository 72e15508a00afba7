// A loaded project's request/reply server against careless and hostile peers, each spoken to with
// raw frames through a ZeroMQ socket of the test's own: the bounds of the neuron data maps and what
// becomes of their names, exactly one reply for every request whatever other peers send, frames
// beyond the largest message, a peer that never reads, currents that are no numbers, and host
// names in the configuration. After every fault the engine still answers a plain request.
#include "Eventually.h"
#include "LoadedProject.h"
#include "RawRpcClient.h"
#include "compute/ComputeMgr.h"
#include "platform/Clock.h"
#include "varnel/LogRateLimit.h"
#include "varnel/RpcSecret.h"
#include "varnel/VarnelEvent.h"
#include "compute/MembraneKernels.h"
#include "control/EngineContext.h"
#include "control/RpcPeerGuard.h"
#include "control/VarnelRpcServer.h"
#include "testsupport/compute/RunSettingsOf.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr u64 kPingTag = 0xA11CE;

/// Whether the engine still answers a plain request on a fresh socket.
::testing::AssertionResult Answers(const std::string& endpoint) {
    const SRawReply pong = Exchange(endpoint, PackRequest(0x0000, {}, {}, kPingTag));
    if (!pong.received) return ::testing::AssertionFailure() << "no reply";
    if (pong.magic != 0xBEEFCAFE || pong.tag != kPingTag || pong.status != 0) {
        return ::testing::AssertionFailure() << "reply of " << pong.frame.size() << " bytes, tag " << pong.tag;
    }
    return ::testing::AssertionSuccess();
}

/// Whether a name as a map reply carries it still opens a shared-memory object.
bool NameOpens(const std::string& name) {
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    if (fd < 0) return false;
    close(fd);
    return true;
}

/// The two names of a CreateNeuronMapping reply: the shared memory's, then the event's.
struct SMapNames {
    std::string memory, event;
};
SMapNames NamesOf(const SRawReply& reply) {
    if (reply.payload.size() < 512) return {};
    const char* p = reinterpret_cast<const char*>(reply.payload.data());
    return {std::string(p, strnlen(p, 256)), std::string(p + 256, strnlen(p + 256, 256))};
}

Bytes IndexList(const std::vector<u32>& indices) {
    Bytes payload(4 * indices.size(), 0);
    for (size_t i = 0; i < indices.size(); ++i) PutU32(payload, 4 * i, indices[i]);
    return payload;
}

/// A dealer socket of its own (no request envelope unless the test writes one).
class CDealer {
public:
    /// `slowReader`: it takes as little as it can off the connection while it does not read.
    explicit CDealer(const std::string& endpoint, bool slowReader = false) : context(zmq_ctx_new()) {
        socket = zmq_socket(context, ZMQ_DEALER);
        UseKeys(socket, SharedTestKeys());
        const int timeout = 3000;
        if (slowReader) {
            const int queue = 1, kernelBuffer = 65536;
            zmq_setsockopt(socket, ZMQ_RCVHWM, &queue, sizeof queue);
            zmq_setsockopt(socket, ZMQ_RCVBUF, &kernelBuffer, sizeof kernelBuffer);
        }
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
        zmq_connect(socket, endpoint.c_str());
    }
    /// Closes the socket once what it sent has left, and ends its context (the connection).
    ~CDealer() {
        const int linger = 2000;
        zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
        zmq_close(socket);
        zmq_ctx_term(context);
    }
    CDealer(const CDealer&) = delete;
    CDealer& operator=(const CDealer&) = delete;

    void Send(const std::vector<Bytes>& parts) {
        for (size_t i = 0; i < parts.size(); ++i)
            zmq_send(socket, parts[i].data(), parts[i].size(), i + 1 < parts.size() ? ZMQ_SNDMORE : 0);
    }
    /// Whole messages that arrive, until none comes for `quietMs`.
    u32 CountArriving(int quietMs) {
        zmq_setsockopt(socket, ZMQ_RCVTIMEO, &quietMs, sizeof quietMs);
        u32 messages = 0;
        zmq_msg_t part;
        zmq_msg_init(&part);
        while (zmq_msg_recv(&part, socket, 0) >= 0) {
            if (!zmq_msg_more(&part)) ++messages;
        }
        zmq_msg_close(&part);
        return messages;
    }

private:
    void* context;
    void* socket;
};

class RpcHostilePeerTest : public CLoadedProjectTest {
protected:
    /// Loads the project with `extra` configuration, puts a hand-made network in the block and a
    /// compute manager over them, as a start would.
    void Serve(const std::string& extra = "", u32 compartmentsEach = 0, u32 histogramEntries = 0) {
        // The peers of these tests are one client (the holders of the secret): unless a test is
        // about the clients' shares, that client's share is the whole, so that the bounds of all
        // are what it meets.
        const std::string whole = "<MaxNeuronMapsPerClient>1000000</MaxNeuronMapsPerClient>"
                                  "<MaxNeuronMapMemoryMBPerClient>1000000</MaxNeuronMapMemoryMBPerClient>";
        ASSERT_TRUE(LoadServed(extra + (wholeShare ? whole : ""))) << log;
        network = std::make_unique<CHandlerNetwork>(kNeurons, compartmentsEach, histogramEntries);
        network->Attach(owner.get());
        SetProjectOf(owner.get(), project.get());
        manager = std::make_unique<CComputeMgr>();
        manager->AttachSimulationData(owner.get(), RunSettingsOf(owner.get()));
        EngineContextOf(owner.get()).computeManager = manager.get();
    }
    void TearDown() override {
        served->Stop();  // no request may reach the manager or the network as they go
        manager.reset();
        CLoadedProjectTest::TearDown();
    }

    SRawReply MakeMap(const std::vector<u32>& indices, u64 tag = 0) {
        return Exchange(endpoint, PackRequest(0x3000, {0, indices.size()}, IndexList(indices), tag));
    }
    u32 LiveMaps() const { return u32(manager->Data()->dataMaps.size()); }

    static constexpr u32 kNeurons = 40;
    bool wholeShare = true;
    std::unique_ptr<CHandlerNetwork> network;
    std::unique_ptr<CComputeMgr> manager;
};

// ---- Neuron data maps ----------------------------------------------------------------------

TEST_F(RpcHostilePeerTest, NeuronMapsAreBoundedInCountAndSize) {
    // Neurons of 255 compartments: 96 + 255 * (96 + 8) = 26,616 bytes each in a map, so that 39
    // of them fit into 1 MiB and 40 do not.
    Serve("<MaxNeuronMaps>3</MaxNeuronMaps><MaxNeuronMapMemoryMB>1</MaxNeuronMapMemoryMB>", 255);
    constexpr u64 kNeuronBytes = 96 + 255 * (96 + 8);

    std::vector<u64> keys;
    for (u32 i = 0; i < 3; ++i) {
        const SRawReply made = MakeMap({i});
        ASSERT_EQ(made.status, 0u) << i << log;
        EXPECT_EQ(made.args[0], kNeuronBytes);
        keys.push_back(made.args[3]);
    }
    log.clear();
    const SRawReply fourth = MakeMap({3}, 44);
    ASSERT_TRUE(fourth.received);
    EXPECT_EQ(fourth.tag, 44u);
    EXPECT_EQ(fourth.status, StatusOutOfMemory);
    EXPECT_TRUE(Logged("(MaxNeuronMaps)")) << log;
    EXPECT_EQ(LiveMaps(), 3u);
    EXPECT_TRUE(Answers(endpoint));

    // A peer gives one back: it is gone for every command, and there is room for another.
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x3001, {0, keys[0]})).status, 0u);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x3001, {0, keys[0]})).status, StatusNotFound);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, keys[0]})).status, StatusNotFound);
    const SRawReply again = MakeMap({3});
    ASSERT_EQ(again.status, 0u) << log;
    keys[0] = again.args[3];
    for (u64 key : keys) ASSERT_EQ(Exchange(endpoint, PackRequest(0x3001, {0, key})).status, 0u);
    EXPECT_EQ(LiveMaps(), 0u);

    // The memory of all maps together: 39 neurons fit, one more does not.
    std::vector<u32> most;
    for (u32 i = 0; i < 39; ++i) most.push_back(i);
    const SRawReply big = MakeMap(most);
    ASSERT_EQ(big.status, 0u) << log;
    EXPECT_EQ(big.args[0], 39 * kNeuronBytes);
    log.clear();
    EXPECT_EQ(MakeMap({39}).status, StatusOutOfMemory);
    EXPECT_TRUE(Logged("(MaxNeuronMapMemoryMB)")) << log;
    EXPECT_EQ(LiveMaps(), 1u);
    EXPECT_TRUE(Answers(endpoint));
    ASSERT_EQ(Exchange(endpoint, PackRequest(0x3001, {0, big.args[3]})).status, 0u);
    EXPECT_EQ(MakeMap({39}).status, 0u) << log;
    EXPECT_TRUE(Answers(endpoint));
}

// ---- Clients' shares of the maps ------------------------------------------------------------

/// The server of a secret of the test's own, so that clients of keys of their own can be listed.
class RpcClientShareTest : public RpcHostilePeerTest {
protected:
    void SetUp() override {
        if (const char* was = getenv("BRENMOOR_RPC_SECRET")) saved = was;
        char pattern[] = "/tmp/brenmoor-share-test-XXXXXX";
        folder = mkdtemp(pattern) ? pattern : "";
        ASSERT_FALSE(folder.empty());
        setenv("BRENMOOR_RPC_SECRET", (folder + "/rpc.secret").c_str(), 1);
        wholeShare = false;
        RpcHostilePeerTest::SetUp();
    }
    void TearDown() override {
        RpcHostilePeerTest::TearDown();
        if (saved.empty()) {
            unsetenv("BRENMOOR_RPC_SECRET");
        } else {
            setenv("BRENMOOR_RPC_SECRET", saved.c_str(), 1);
        }
        std::system(("rm -rf '" + folder + "'").c_str());
    }
    /// A map of `indices` asked for by the client of `keys`.
    SRawReply MakeMapAs(const STestKeys& keys, const std::vector<u32>& indices) {
        return Exchange(endpoint, PackRequest(0x3000, {0, indices.size()}, IndexList(indices)), 5000, keys);
    }
    std::string folder, saved;
};

TEST_F(RpcClientShareTest, AClientGetsAtMostHalfOfTheMapsTheOthersLeave) {
    Serve("<MaxNeuronMaps>8</MaxNeuronMaps>");
    const std::string secret = RpcSecretPath();
    const STestKeys holder = OwnTestKeys(secret, "refreshing-holder@test");
    const STestKeys tool = OwnTestKeys(secret, "project-tool@test");
    const STestKeys newcomer = OwnTestKeys(secret, "newcomer@test");
    // A holder that makes maps and keeps refreshing them: half of the eight.
    std::vector<u64> keys;
    for (u32 i = 0; i < 4; ++i) {
        const SRawReply made = MakeMapAs(holder, {i});
        ASSERT_EQ(made.status, 0u) << i << log;
        keys.push_back(made.args[3]);
    }
    log.clear();
    EXPECT_EQ(MakeMapAs(holder, {4}).status, StatusOutOfMemory);
    EXPECT_TRUE(Logged("refused a neuron data map to refreshing-holder@test, which holds 4 maps")) << log;
    EXPECT_TRUE(Logged("a client may hold 4 maps (half of what the other clients leave)")) << log;
    for (u64 key : keys)
        EXPECT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, key}), 5000, holder).status, 0u);
    // The project's tool gets half of the four left; the holders of the secret half of the two
    // left after that; and there is still one for a newcomer.
    EXPECT_EQ(MakeMapAs(tool, {10}).status, 0u) << log;
    EXPECT_EQ(MakeMapAs(tool, {11}).status, 0u) << log;
    EXPECT_EQ(MakeMapAs(tool, {12}).status, StatusOutOfMemory);
    EXPECT_EQ(MakeMapAs(SharedTestKeys(), {20}).status, 0u) << log;
    EXPECT_EQ(MakeMapAs(SharedTestKeys(), {21}).status, StatusOutOfMemory);
    EXPECT_EQ(MakeMapAs(newcomer, {30}).status, 0u) << log;
    EXPECT_EQ(LiveMaps(), 8u);
    // A map the holder gives back is room again, for whoever holds the least.
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x3001, {0, keys[0]}), 5000, holder).status, 0u);
    EXPECT_EQ(MakeMapAs(tool, {13}).status, StatusOutOfMemory);
    EXPECT_EQ(MakeMapAs(OwnTestKeys(secret, "second-newcomer@test"), {31}).status, 0u) << log;
    EXPECT_TRUE(Answers(endpoint));
}

TEST_F(RpcClientShareTest, AClientsMapMemoryIsSharedAndASetShareHolds) {
    // Neurons of 96 + 255 * (96 + 8) = 26,616 bytes each in a map; maps may take 1 MiB together.
    Serve("<MaxNeuronMapMemoryMB>1</MaxNeuronMapMemoryMB><MaxNeuronMapsPerClient>2</MaxNeuronMapsPerClient>", 255);
    const std::string secret = RpcSecretPath();
    const STestKeys holder = OwnTestKeys(secret, "big-maps@test");
    const STestKeys tool = OwnTestKeys(secret, "project-tool@test");
    auto neurons = [](u32 first, u32 count) {
        std::vector<u32> list;
        for (u32 i = 0; i < count; ++i) list.push_back(first + i);
        return list;
    };
    // Half of 1 MiB: 19 neurons fit (505,704 bytes), 20 do not.
    log.clear();
    EXPECT_EQ(MakeMapAs(holder, neurons(0, 20)).status, StatusOutOfMemory);
    EXPECT_TRUE(Logged("a client may hold 524288 bytes of maps (half of what the other clients leave)")) << log;
    EXPECT_EQ(MakeMapAs(holder, neurons(0, 19)).status, 0u) << log;
    // Half of what it leaves: 10 neurons (266,160 bytes) but not 11.
    EXPECT_EQ(MakeMapAs(tool, neurons(19, 11)).status, StatusOutOfMemory);
    EXPECT_EQ(MakeMapAs(tool, neurons(19, 10)).status, 0u) << log;
    // The set share of two maps a client, whatever memory is left.
    const STestKeys third = OwnTestKeys(secret, "small-maps@test");
    EXPECT_EQ(MakeMapAs(third, neurons(29, 1)).status, 0u) << log;
    EXPECT_EQ(MakeMapAs(third, neurons(30, 1)).status, 0u) << log;
    log.clear();
    EXPECT_EQ(MakeMapAs(third, neurons(31, 1)).status, StatusOutOfMemory);
    EXPECT_TRUE(Logged("a client may hold 2 maps (MaxNeuronMapsPerClient)")) << log;
    EXPECT_TRUE(Answers(endpoint));
}

TEST_F(RpcHostilePeerTest, WithoutSettingsTheDefaultsBound) {
    Serve();
    const SNeuronMapLimits& limits = manager->Data()->mapLimits;
    EXPECT_EQ(limits.maxMaps, kDefaultMaxNeuronMaps);
    EXPECT_EQ(limits.maxBytes, u64(kDefaultMaxNeuronMapMemoryMB) << 20);
    for (u32 i = 0; i < kDefaultMaxNeuronMaps; ++i) ASSERT_EQ(MakeMap({i % kNeurons}).status, 0u) << i << log;
    EXPECT_EQ(MakeMap({0}).status, StatusOutOfMemory);
    EXPECT_TRUE(Answers(endpoint));
}

TEST_F(RpcHostilePeerTest, DuplicateIndicesAreRefused) {
    Serve();
    for (const std::vector<u32>& twice : {std::vector<u32>{3, 7, 3}, std::vector<u32>{5, 5}}) {
        const SRawReply refused = MakeMap(twice);
        ASSERT_TRUE(refused.received);
        EXPECT_EQ(refused.status, StatusInvalidArgument);
        EXPECT_TRUE(refused.payload.empty());
        EXPECT_EQ(LiveMaps(), 0u);
        EXPECT_TRUE(Answers(endpoint));
    }
    EXPECT_EQ(MakeMap({3, 7}).status, 0u);
}

TEST_F(RpcHostilePeerTest, MapNamesGoOnceThePeerHasHadItsChance) {
    Serve();
    const SRawReply made = MakeMap({9, 21});
    ASSERT_EQ(made.status, 0u) << log;
    const SMapNames names = NamesOf(made);
    ASSERT_TRUE(NameOpens(names.memory)) << names.memory;
    ASSERT_TRUE(NameOpens(names.event)) << names.event;

    // The peer opens the map, as a reader does, and then asks for a refresh: the names have
    // served, and go, while what the peer mapped stays.
    const int fd = shm_open(("/" + names.memory).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0);
    void* view = mmap(nullptr, made.args[0], PROT_READ, MAP_SHARED, fd, 0);
    close(fd);
    ASSERT_NE(view, MAP_FAILED);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, made.args[3]})).status, 0u);
    EXPECT_FALSE(NameOpens(names.memory));
    EXPECT_FALSE(NameOpens(names.event));
    f32 soma;
    memcpy(&soma, static_cast<const u8*>(view) + 2 * 96 + 32, sizeof soma);
    EXPECT_EQ(soma, 9000.0f);
    munmap(view, made.args[0]);
    EXPECT_TRUE(Answers(endpoint));

    // A peer that never asks: its names go once the window has passed, at the next look.
    manager->SetMapNameWindow(0);
    const SRawReply quiet = MakeMap({5});
    ASSERT_EQ(quiet.status, 0u);
    EXPECT_TRUE(NameOpens(NamesOf(quiet).memory));
    const SRawReply next = MakeMap({6});  // a request looks first
    ASSERT_EQ(next.status, 0u);
    EXPECT_FALSE(NameOpens(NamesOf(quiet).memory));
    EXPECT_FALSE(NameOpens(NamesOf(quiet).event));
    EXPECT_TRUE(NameOpens(NamesOf(next).memory));
    EXPECT_EQ(manager->RemoveStaleMapNames(), 1u);  // as the monitor does while nobody asks
    EXPECT_FALSE(NameOpens(NamesOf(next).memory));
    // The map itself lives on until it is given back.
    EXPECT_EQ(LiveMaps(), 3u);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, quiet.args[3]})).status, 0u);
    EXPECT_TRUE(Answers(endpoint));
}

TEST_F(RpcHostilePeerTest, AStopReleasesEveryMap) {
    Serve();
    const SRawReply a = MakeMap({1});
    const SRawReply b = MakeMap({2, 3});
    ASSERT_EQ(a.status, 0u);
    ASSERT_EQ(b.status, 0u);
    manager->StopSimulation();
    EXPECT_EQ(LiveMaps(), 0u);
    for (const SRawReply* made : {&a, &b}) {
        EXPECT_FALSE(NameOpens(NamesOf(*made).memory));
        EXPECT_FALSE(NameOpens(NamesOf(*made).event));
        EXPECT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, made->args[3]})).status, StatusNotFound);
    }
    // A stopped simulation makes no new map.
    EXPECT_EQ(MakeMap({4}).status, StatusNotRunning);
    EXPECT_EQ(LiveMaps(), 0u);
    EXPECT_TRUE(Answers(endpoint));
}

/// What the serial end of a step does with the refresh queue: serves the refresh whose turn it is.
/// The map it refreshed, or null when none waited.
CEngineNeuronDataMap* ServeOneRefreshAsAStepDoes(CComputeMgr& manager) {
    SWorkItem item{};
    if (!manager.Data()->workQueue.TakeNext(&item)) return nullptr;
    item.map->Refresh();
    CEngineNeuronDataMap* map = item.map;
    ReleaseEngineNeuronDataMap(item.map);
    return map;
}

/// The manager's map of `key` (null when it has none).
CEngineNeuronDataMap* MapOf(CComputeMgr& manager, u64 key) {
    INeuronDataMap* map = nullptr;
    if (manager.FindNeuronDataMap(key, &map) != StatusOk) return nullptr;
    return static_cast<CEngineNeuronDataMap*>(map);
}

TEST_F(RpcHostilePeerTest, MapsGivenBackWithARefreshWaitingLeaveNothingBehind) {
    // No step runs: every refresh asked for waits. Maps given back meanwhile are gone at once,
    // and what exists never passes the bounds.
    Serve("<MaxNeuronMaps>3</MaxNeuronMaps><MaxNeuronMapMemoryMB>1</MaxNeuronMapMemoryMB>", 255);
    for (u32 round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const SRawReply made = MakeMap({round % kNeurons});
        ASSERT_EQ(made.status, 0u) << log;
        ASSERT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, made.args[3]})).status, 0u);
        ASSERT_EQ(Exchange(endpoint, PackRequest(0x3001, {0, made.args[3]})).status, 0u);
        EXPECT_EQ(manager->MapsAlive(), 0u);
        EXPECT_EQ(manager->MapBytesAlive(), 0u);
        EXPECT_FALSE(NameOpens(NamesOf(made).memory));
    }
    EXPECT_EQ(manager->Data()->workQueue.Count(), 0u);
    // Three maps with refreshes waiting: a fourth does not fit until one is given back.
    std::vector<u64> keys;
    for (u32 i = 0; i < 3; ++i) {
        const SRawReply made = MakeMap({i});
        ASSERT_EQ(made.status, 0u);
        keys.push_back(made.args[3]);
        ASSERT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, made.args[3]})).status, 0u);
    }
    EXPECT_EQ(MakeMap({3}).status, StatusOutOfMemory);
    ASSERT_EQ(Exchange(endpoint, PackRequest(0x3001, {0, keys[0]})).status, 0u);
    EXPECT_EQ(manager->MapsAlive(), 2u);
    EXPECT_EQ(MakeMap({3}).status, 0u);
    EXPECT_LE(manager->MapsAlive(), 3u);
    EXPECT_TRUE(Answers(endpoint));
}

TEST_F(RpcHostilePeerTest, EveryPeersRefreshComesInTurn) {
    Serve();
    // A peer with eight maps asks for their refreshes without pause over its own connection.
    std::vector<u64> flooding, honest;
    for (u32 i = 0; i < 8; ++i) flooding.push_back(MakeMap({i}).args[3]);
    for (u32 i = 0; i < 3; ++i) honest.push_back(MakeMap({20 + i}).args[3]);
    CDealer flooder(endpoint);
    for (int burst = 0; burst < 8; ++burst)
        for (u64 key : flooding) flooder.Send({Bytes{}, PackRequest(0x3002, {0, key})});
    ASSERT_TRUE(Eventually([&] { return manager->Data()->workQueue.Count() == flooding.size(); }))
        << manager->Data()->workQueue.Count() << log;
    // Three clients ask for one refresh each, on connections of their own.
    for (u64 key : honest) ASSERT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, key})).status, 0u);
    // The steps serve the requesters in turn: every honest refresh comes within as many steps
    // as there are requesters, however many the flooder asks for (a map waits only once).
    std::vector<IVarnelEvent*> events;
    for (u64 key : honest) {
        IVarnelEvent* event = nullptr;
        ASSERT_NE(MapOf(*manager, key), nullptr);
        MapOf(*manager, key)->GetEvent(&event);
        events.push_back(event);
    }
    u32 served = 0;
    for (u32 step = 1; step <= 4; ++step) {
        ASSERT_NE(ServeOneRefreshAsAStepDoes(*manager), nullptr);
        for (IVarnelEvent*& e : events)
            if (e && e->Wait(0) == StatusOk) {
                ++served;
                e = nullptr;
            }
    }
    EXPECT_EQ(served, honest.size());
    EXPECT_LE(manager->Data()->workQueue.Count(), flooding.size());
    EXPECT_TRUE(Answers(endpoint));
}

TEST_F(RpcHostilePeerTest, MapsOfPeersThatLeaveWithoutGivingThemBackExpire) {
    Serve("<MaxNeuronMaps>4</MaxNeuronMaps>");
    EXPECT_EQ(manager->Data()->mapLimits.idleSeconds, kDefaultNeuronMapIdleSeconds);
    // Four runs of a client that leaves without giving its map back take every place.
    std::vector<u64> keys;
    for (u32 i = 0; i < 4; ++i) keys.push_back(MakeMap({i}).args[3]);
    EXPECT_EQ(MakeMap({4}).status, StatusOutOfMemory);
    // Their owners ask for no refresh for longer than the idle time (the clock of three maps is
    // put back past it); the fourth's owner still refreshes it.
    const u64 now = platform::MonotonicNanos();
    const u64 past = u64(kDefaultNeuronMapIdleSeconds + 1) * 1000000000;
    for (u32 i = 0; i < 3; ++i) MapOf(*manager, keys[i])->Touch(now > past ? now - past : 0);
    ASSERT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, keys[3]})).status, 0u);
    log.clear();
    const SRawReply fresh = MakeMap({4});
    EXPECT_EQ(fresh.status, 0u) << log;
    EXPECT_TRUE(Logged("(NeuronMapIdleSeconds); it is given back")) << log;
    for (u32 i = 0; i < 3; ++i) EXPECT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, keys[i]})).status, StatusNotFound);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, keys[3]})).status, 0u);
    EXPECT_EQ(manager->MapsAlive(), 2u);
    EXPECT_TRUE(Answers(endpoint));
}

TEST_F(RpcHostilePeerTest, AMapsKeyCannotBeWorkedOutFromItsNames) {
    Serve();
    const SRawReply made = MakeMap({7});
    ASSERT_EQ(made.status, 0u);
    // Whoever lists /dev/shm sees the names; the generator they came from would have given this
    // key next. It is not the map's key, and it gives nobody's map back.
    SNeuronMapHeader* header = nullptr;
    MapOf(*manager, made.args[3])->GetHeader(&header);
    SMapNameGenerator generator = header->nameGenerator;
    u32 next[4];
    generator.Step(next);
    const u64 derived = u64(next[0]) | (u64(next[1]) << 32);
    EXPECT_NE(derived, made.args[3]);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x3001, {0, derived})).status, StatusNotFound);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, derived})).status, StatusNotFound);
    EXPECT_EQ(LiveMaps(), 1u);
    // Two maps' keys are drawn apart.
    const SRawReply other = MakeMap({8});
    EXPECT_NE(other.args[3], made.args[3]);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x3001, {0, made.args[3]})).status, 0u);
}

TEST_F(RpcHostilePeerTest, RefusedMapsAreLoggedAFewAtATime) {
    Serve("<MaxNeuronMaps>1</MaxNeuronMaps>");
    ASSERT_EQ(MakeMap({1}).status, 0u);
    log.clear();
    for (u32 i = 0; i < 100; ++i) ASSERT_EQ(MakeMap({2}).status, StatusOutOfMemory);
    size_t lines = 0;
    for (size_t at = log.find("(MaxNeuronMaps)"); at != std::string::npos; at = log.find("(MaxNeuronMaps)", at + 1)) ++lines;
    EXPECT_EQ(lines, kLogRateLimitFirst) << log;
    EXPECT_TRUE(Answers(endpoint));
}

TEST_F(RpcHostilePeerTest, NoReplyCarriesAnEngineAddress) {
    Serve();
    // The engine keeps the neuron's synapses somewhere: where, a reply does not say.
    for (const SCompartment& c : network->compartments[3]) ASSERT_NE(c.synapseState, nullptr);
    const SRawReply compartments = Exchange(endpoint, PackRequest(0x1005, {0, 3}));
    ASSERT_EQ(compartments.status, 0u);
    ASSERT_EQ(compartments.payload.size(), network->compartments[3].size() * sizeof(SCompartment));
    for (size_t k = 0; k < network->compartments[3].size(); ++k) {
        const size_t at = k * sizeof(SCompartment) + offsetof(SCompartment, synapseState);
        EXPECT_EQ(GetU64(compartments.payload, at), 0u) << k;
        f32 v;
        memcpy(&v, compartments.payload.data() + k * sizeof(SCompartment) + offsetof(SCompartment, v), sizeof v);
        EXPECT_EQ(v, network->compartments[3][k].v);  // the rest is there
    }
    const SRawReply made = MakeMap({3});
    ASSERT_EQ(made.status, 0u);
    EXPECT_EQ(made.args[4], 0u);
}

// ---- One reply per request ------------------------------------------------------------------

TEST_F(RpcHostilePeerTest, PeersThatSendGarbageAndLeaveCannotTakeAnotherPeersReply) {
    Serve();
    // The handler of the first honest request waits for the block's state lock, so that the
    // garbage below is taken only after its senders have gone.
    LockSimulationState(owner.get());
    SRawReply first;
    std::thread honest([&] { first = Exchange(endpoint, PackRequest(0x1004, {0, 9}, {}, 1)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const std::vector<std::vector<Bytes>> garbage = {
        {PackRequest(0x0100)},                            // a request without the envelope's delimiter
        {Bytes{1, 2, 3}, PackRequest(0x0100)},            // routing frames without the delimiter
        {Bytes{}, PackRequest(0x0100), PackRequest(0x0100)},  // a request of two parts
        {Bytes{}},                                        // a delimiter and nothing after it
        {Bytes{7}},                                       // one stray byte
    };
    for (const std::vector<Bytes>& parts : garbage) CDealer(endpoint).Send(parts);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    UnlockSimulationState(owner.get());
    honest.join();
    ASSERT_TRUE(first.received);
    EXPECT_EQ(first.tag, 1u);
    EXPECT_EQ(first.args[0], 6u);  // five compartments, plus one

    // Every later request gets its own reply, exactly one.
    for (u32 i = 0; i < 10; ++i) {
        const SRawReply r = Exchange(endpoint, PackRequest(0x1004, {0, i}, {}, 100 + i), 2000);
        ASSERT_TRUE(r.received) << i;
        EXPECT_EQ(r.tag, 100u + i);
        EXPECT_EQ(r.args[0], i % 5 + 2);
    }
    EXPECT_TRUE(Answers(endpoint));
}

TEST_F(RpcHostilePeerTest, ADealerWithoutEnvelopeIsAnsweredOnce) {
    Serve();
    CDealer dealer(endpoint);
    dealer.Send({PackRequest(0x0000, {}, {}, 3)});
    EXPECT_EQ(dealer.CountArriving(1000), 1u);
    EXPECT_TRUE(Answers(endpoint));
}

// ---- Frame limits ---------------------------------------------------------------------------

TEST_F(RpcHostilePeerTest, OversizedMessagesAreNotTaken) {
    Serve();
    // Sent whole by a request socket that holds the secret: no answer, and the next request is
    // served. (Raw frames beyond the largest message: RpcDoorTests.)
    const Bytes over = PackRequest(0x0000, {}, Bytes(size_t(kRpcMaxMessageSize - 96 + 1), 0));
    EXPECT_FALSE(Exchange(endpoint, over, 1000).received);
    EXPECT_TRUE(Answers(endpoint));
    // The largest message itself is served.
    const SRawReply largest = Exchange(endpoint, PackRequest(0x0000, {}, Bytes(size_t(kRpcMaxMessageSize - 96), 0), 9));
    ASSERT_TRUE(largest.received);
    EXPECT_EQ(largest.tag, 9u);
    EXPECT_EQ(largest.status, 0u);
}

TEST_F(RpcHostilePeerTest, APeerThatNeverReadsCannotGrowTheEngine) {
    // A histogram of 65,535 entries: every GetSimulationInfo reply carries 512 KiB.
    Serve("", 0, 65535);
    constexpr u32 kRequests = 200;
    CDealer dealer(endpoint, true);
    for (u32 i = 0; i < kRequests; ++i) dealer.Send({Bytes{}, PackRequest(0x0200, {}, {}, i)});
    // Requests of one peer are served in order: once the neuron is off, all the others were.
    dealer.Send({Bytes{}, PackRequest(0x1001, {0, 39})});
    EXPECT_TRUE(Eventually([&] { return (std::atomic_ref<u8>(network->records[39].flags).load() & NeuronDisabled) != 0; }));
    // What was not taken on the way was dropped, not kept: of 100 MiB of replies only a few reach
    // the reader now.
    const u32 arrived = dealer.CountArriving(500);
    EXPECT_GT(arrived, 0u);
    EXPECT_LT(arrived, 40u);
    EXPECT_TRUE(Answers(endpoint));
}

// ---- Values ---------------------------------------------------------------------------------

TEST_F(RpcHostilePeerTest, CurrentsThatAreNoNumbersOrBeyondTheKernelsAreRefused) {
    Serve();
    f32* current = &network->currents[network->currentIndex[3] + 1];
    const f32 largest = 3.4028234663852886e38f;
    auto bitsOf = [](f32 v) {
        u32 bits;
        memcpy(&bits, &v, sizeof bits);
        return bits;
    };
    const struct {
        const char* what;
        u32 bits;
    } refused[] = {
        {"quiet NaN", 0x7FC00000u},
        {"negative NaN", 0xFFC00000u},
        {"signalling NaN", 0x7F800001u},
        {"infinity", 0x7F800000u},
        {"minus infinity", 0xFF800000u},
        {"-1e30, which made v and u NaN for good", bitsOf(-1.0e30f)},
        {"the most negative float", bitsOf(-largest)},
        {"the largest float", bitsOf(largest)},
        {"just past the limit", bitsOf(std::nextafter(kMaxInjectedCurrent, 2 * kMaxInjectedCurrent))},
        {"just past the negative limit", bitsOf(-std::nextafter(kMaxInjectedCurrent, 2 * kMaxInjectedCurrent))},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        const SRawReply r = Exchange(endpoint, PackRequest(0x4000, {0, 3, 1, c.bits}));
        ASSERT_TRUE(r.received);
        EXPECT_EQ(r.status, StatusInvalidArgument);
        EXPECT_EQ(*current, 0.0f);
        EXPECT_EQ(owner.get()->injectedCurrentFlag, 0u);
        EXPECT_TRUE(Answers(endpoint));
    }
    for (const f32 value : {2.5f, kMaxInjectedCurrent, -kMaxInjectedCurrent, -0.0f}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(Exchange(endpoint, PackRequest(0x4000, {0, 3, 1, bitsOf(value)})).status, 0u);
        EXPECT_EQ(*current, value);
    }
    EXPECT_EQ(owner.get()->injectedCurrentFlag, 1u);
}

// ---- Addresses ------------------------------------------------------------------------------

using RpcAddressTest = CLoadedProjectTest;

TEST_F(RpcAddressTest, NamesInTheConfigurationAreResolved) {
    // Both resolve on this machine alone: a hosts-file name and an interface name.
    for (const char* name : {"localhost", "lo"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(LoadServed(std::string("<RpcAddress>") + name + "</RpcAddress>")) << log;
        char bound[256] = {};
        ASSERT_NE(served->Server(), nullptr) << log;
        ASSERT_EQ(served->Server()->GetBoundEndpoint(bound, sizeof bound), StatusOk);
        EXPECT_EQ(std::string(bound), endpoint);
        EXPECT_TRUE(Answers(endpoint));
    }
}

}  // namespace

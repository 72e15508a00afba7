/*
 * Tests the engine's neuron data map, which copies chosen neuron records with their compartments
 * and terminals into shared memory, and the readers that open it by name. Most tests build a
 * CTestNetwork, create a map from a list of neuron indices and compare the copies with values
 * computed from the neuron index and a generation number. Creation copies generation 0; Advance(1)
 * on the network followed by Refresh brings the copies to generation 1 and signals the map's
 * event. MapServer puts the same engine calls behind RPC commands for the last two tests, one of
 * which runs the reader as a separate process.
 */
#include "DataMapTestNetwork.h"
#include "compute/EngineDataMap.h"
#include "FatalRecorder.h"
#include "RpcTestServer.h"
#include "platform/SharedMemory.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"
#include "varnel/VarnelRpc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

/// Log lines and fatal exits captured instead of printed and ending the process.
class DataMap : public ::testing::Test {
protected:
    FatalRecorder recorder;
    // A reference to the recorder's own buffer, so clearing log in a test also clears what the
    // recorder has captured so far.
    std::string& log = recorder.console;
};

// Owns the map a test creates, so an ASSERT that returns early still frees it. The pointer stays
// null when creation is refused, and deleting null does nothing. Declare the holder after the
// network, so that the map goes first.
struct MapHolder {
    ~MapHolder() { delete map; }
    SNeuronMapHeader* Header() const {
        // Dereferences map without a check, so call it only after creation has been asserted to
        // succeed.
        SNeuronMapHeader* h = nullptr;
        map->GetHeader(&h);
        return h;
    }
    CEngineNeuronDataMap* map = nullptr;
};

/// `prefix` followed by four numbers in lower-case hexadecimal without leading zeros: 4 to 32
/// hexadecimal digits.
bool IsKernelObjectName(const std::string& name, const std::string& prefix) {
    // compare clamps the length when name is shorter than prefix and then reports a difference, so
    // the substr below starts within the string and cannot throw.
    if (name.compare(0, prefix.size(), prefix) != 0) return false;
    const std::string digits = name.substr(prefix.size());
    // The four numbers run together without separators, so only the total length and the alphabet
    // can be checked: one digit each gives 4, eight digits each give 32.
    return digits.size() >= 4 && digits.size() <= 32 &&
           digits.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// In a mapped record the pointer fields hold offsets from the map's base. Copying the eight bytes
// into an integer reads the offset without ever treating it as an address.
u64 OffsetField(const void* record, size_t field) {
    u64 v;
    memcpy(&v, static_cast<const u8*>(record) + field, 8);
    return v;
}

TEST_F(DataMap, OneNeuronWithThreeCompartmentsAndTenTerminals) {
    CTestNetwork net({4});
    SNeuronRecord& n = net.Neuron(2);  // 2 compartments in the test network: give it 3 and 10 terminals
    // The record only points at these vectors, so they have to stay alive while the map is created
    // from it.
    std::vector<SCompartment> compartments(3, SCompartment{});
    std::vector<SAxonTerminal> terminals(10);
    for (u32 t = 0; t < 10; ++t) terminals[t] = SAxonTerminal{100 + t, u16(t), 0, 0};
    compartments[2].v = -71.25f;
    n.compartmentCount = 3;
    n.axonTerminalCount = 10;
    n.compartments = compartments.data();
    n.axonTerminals = terminals.data();

    MapHolder m;
    const u32 index = 2;
    ASSERT_EQ(CreateEngineNeuronDataMap(net.Block(), 1, &index, &m.map), StatusOk);
    const SNeuronMapHeader* h = m.Header();
    EXPECT_EQ(h->size, 464u);  // 96 + 288 + 80
    EXPECT_EQ(h->compartmentTotal, 3u);
    EXPECT_EQ(h->terminalTotal, 10u);
    EXPECT_EQ(h->base, h->view);
    const auto* copy = static_cast<const SNeuronRecord*>(h->base);
    // Records come first, then compartments, then terminals: one record ends at 96, and three
    // compartments of 96 bytes end at 96 + 288 = 384.
    EXPECT_EQ(OffsetField(copy, offsetof(SNeuronRecord, compartments)), 96u);
    EXPECT_EQ(OffsetField(copy, offsetof(SNeuronRecord, axonTerminals)), 384u);
    EXPECT_EQ(copy->spikeCount, n.spikeCount);
    const auto* c = static_cast<const SCompartment*>(NeuronMapAt(h, 96, 288));
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c[2].v, -71.25f);
    const auto* t = static_cast<const SAxonTerminal*>(NeuronMapAt(h, 384, 80));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[9].synapse, 109u);
    EXPECT_EQ(NeuronMapAt(h, 384, 81), nullptr);  // one byte past the end
    // Offset plus length wraps to 0 in 64 bits here, so a bounds check that simply added the two
    // would accept it.
    EXPECT_EQ(NeuronMapAt(h, ~0ull, 1), nullptr);
    EXPECT_EQ(recorder.exitStatus, 0);
}

TEST_F(DataMap, CopiesFollowTheListOrder) {
    // The numbers are range ends, not counts: neurons 0 to 24 lie on the first node and 25 to 39
    // on the second. The list below jumps between the nodes and is not sorted, so a copy grouped
    // by node or by index would fail.
    CTestNetwork net({25, 40});  // two nodes
    const u32 indices[] = {39, 0, 1, 26, 24, 3};  // neuron 0 and 3: no compartments; 1: no terminals
    MapHolder m;
    ASSERT_EQ(CreateEngineNeuronDataMap(net.Block(), 6, indices, &m.map), StatusOk);
    const SNeuronMapHeader* h = m.Header();
    EXPECT_EQ(CheckMappedNeurons(h, 0, net), "");
    // Neuron 0 has no compartments: its offset is where its records would start, as is the
    // next neuron's.
    const auto* records = static_cast<const SNeuronRecord*>(h->base);
    EXPECT_EQ(OffsetField(&records[1], offsetof(SNeuronRecord, compartments)),
              OffsetField(&records[2], offsetof(SNeuronRecord, compartments)));
    // Compartments start right behind the six records, at 576. Neuron 39 has none itself (39 mod 3
    // = 0), so its offset is that start too.
    EXPECT_EQ(OffsetField(&records[0], offsetof(SNeuronRecord, compartments)), 6u * 96u);
    EXPECT_EQ(h->neuronIndices[0], 39u);
    EXPECT_EQ(h->neuronCount, 6u);
}

TEST_F(DataMap, NamesAndIdsDifferBetweenMaps) {
    CTestNetwork net({8});
    const u32 index = 4;
    MapHolder a, b;
    ASSERT_EQ(CreateEngineNeuronDataMap(net.Block(), 1, &index, &a.map), StatusOk);
    // Same network and same index as the first map, so names and ids have to differ per map and
    // cannot be derived from what is mapped.
    ASSERT_EQ(CreateEngineNeuronDataMap(net.Block(), 1, &index, &b.map), StatusOk);
    for (const MapHolder* m : {&a, &b}) {
        EXPECT_TRUE(IsKernelObjectName(m->Header()->mapName, "BrenmoorMemMap")) << m->Header()->mapName;
        EXPECT_TRUE(IsKernelObjectName(m->Header()->eventName, "BrenmoorMmapEvent")) << m->Header()->eventName;
        IVarnelEvent* event = nullptr;
        EXPECT_EQ(m->map->GetEvent(&event), StatusOk);
        EXPECT_NE(event, nullptr);
    }
    EXPECT_STRNE(a.Header()->mapName, b.Header()->mapName);
    EXPECT_STRNE(a.Header()->eventName, b.Header()->eventName);
    EXPECT_NE(a.Header()->id, b.Header()->id);
    EXPECT_EQ(a.map->GetEvent(nullptr), StatusInvalidArgument);
    EXPECT_EQ(a.map->GetHeader(nullptr), StatusInvalidArgument);
    EXPECT_EQ(a.map->Update(), StatusOk);
}

// One refused index: nodes holds the range ends given to CTestNetwork, and range is the text the
// log line must show for that network.
struct BadIndexCase {
    const char* name;
    std::vector<u32> nodes;
    u32 index;
    const char* range;
};

TEST_F(DataMap, IndexOutsideTheNetworkIsRefusedNotFatal) {
    const BadIndexCase cases[] = {
        {"OneNodeIndexEqualToCount", {40}, 40, "(valid range: 0 - 40)"},
        {"TwoNodesIndexEqualToCount", {25, 40}, 40, "(valid range: 0 - 40)"},
        {"TwoNodesFarOut", {25, 40}, 0xFFFFFFFF, "(valid range: 0 - 40)"},
    };
    for (const BadIndexCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each case, so that a line logged by an earlier one cannot satisfy the search
        // below.
        log.clear();
        CTestNetwork net(c.nodes);
        // The bad index sits between two good ones, so one valid entry at the front is not enough
        // to let the list through.
        const u32 indices[3] = {0, c.index, 1};
        MapHolder m;
        EXPECT_EQ(CreateEngineNeuronDataMap(net.Block(), 3, indices, &m.map), StatusInvalidArgument);
        EXPECT_EQ(m.map, nullptr);
        EXPECT_EQ(recorder.exitStatus, 0);  // the engine keeps running
        // The printed upper bound is exclusive: with 40 neurons the text says 0 - 40, yet 40
        // itself is refused.
        const std::string expected = "Requested neuron idx " + std::to_string(c.index) + " is out of bounds " +
                                     c.range + ", file: numa, line: 133";
        EXPECT_NE(log.find(expected), std::string::npos) << log;
    }
}

TEST_F(DataMap, EmptyListAndMissingBlock) {
    CTestNetwork net({4});
    MapHolder m;
    // An empty list has a status of its own, apart from the invalid argument used for a missing
    // block or network, and the index pointer may then be null.
    EXPECT_EQ(CreateEngineNeuronDataMap(net.Block(), 0, nullptr, &m.map), StatusEmptyMessage);
    const u32 index = 0;
    EXPECT_EQ(CreateEngineNeuronDataMap(nullptr, 1, &index, &m.map), StatusInvalidArgument);
    // A block whose network is not built (yet, or any more).
    net.Block()->singleNeuronPool = nullptr;
    EXPECT_EQ(CreateEngineNeuronDataMap(net.Block(), 1, &index, &m.map), StatusInvalidArgument);
    EXPECT_NE(log.find("no network to map"), std::string::npos);
    EXPECT_EQ(m.map, nullptr);
}

TEST_F(DataMap, SizeIsSummedIn64BitsAndCapped) {
    CTestNetwork net({4});
    // 0x20000000 terminals are 4 GiB of records: in 32 bits the size would wrap to a small map
    // that the copy then overruns. The records are never touched: the size check comes first.
    net.Neuron(1).axonTerminalCount = 0x20000000;
    const u32 index = 1;
    MapHolder m;
    // With the record and the single compartment of neuron 1 the sum is 96 + 96 + 8 * 0x20000000 =
    // 4294967488 bytes, which 32 bits would cut down to 192.
    EXPECT_EQ(CreateEngineNeuronDataMap(net.Block(), 1, &index, &m.map), StatusInvalidArgument);
    EXPECT_NE(log.find("exceeds 4294967296 bytes"), std::string::npos) << log;
    EXPECT_EQ(recorder.exitStatus, 0);
}

TEST_F(DataMap, RefreshUsesTheEnginesOwnLayout) {
    CTestNetwork net({12});
    const u32 indices[] = {5, 2, 11};
    MapHolder m;
    ASSERT_EQ(CreateEngineNeuronDataMap(net.Block(), 3, indices, &m.map), StatusOk);
    SNeuronMapHeader* h = m.Header();
    // Any reader can write the shared memory: scribble counts and offsets into it.
    auto* copies = static_cast<SNeuronRecord*>(h->base);
    // Starts behind the three records, so it holds the compartments and terminals as creation left
    // them.
    std::vector<u8> before(static_cast<u8*>(h->base) + 3 * 96, static_cast<u8*>(h->base) + h->size);
    for (int i = 0; i < 3; ++i) {
        copies[i].compartmentCount = 255;
        copies[i].axonTerminalCount = 0xFFFFFFFF;
        // Sixteen bytes of 0x7F give offsets far beyond the map, so a refresh that followed the
        // copy's own counts or offsets would write outside it.
        memset(&copies[i].compartments, 0x7F, 16);
    }
    net.Advance(1);
    EXPECT_EQ(m.map->Refresh(), StatusOk);  // the sanitizer build catches any write outside the map
    // The scribbled records still get their live fields: neuron 5 shows 10 + 5 + 1000 = 1015.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(copies[i].spikeCount, STestNetworkValues::SpikeCount(indices[i], 1));
    // The compartment copies hold the new state where the engine put them.
    const u8* after = static_cast<u8*>(h->base) + 3 * 96;
    const u64 compartmentBytes = 96 * h->compartmentTotal;
    for (u64 off = 0; off < compartmentBytes; off += 96) {
        SCompartment c;
        memcpy(&c, after + off, sizeof c);
        EXPECT_EQ(c.vTraceSum, 1.25f);
        EXPECT_EQ(c.gAmpa, 1.0f);
        // Advance(1) set 5001 in the engine's compartment, so 5000 shows that the refresh copies
        // chosen fields and not whole compartments.
        EXPECT_EQ(c.lastSpikeStep, 5000u);  // outside the refreshed fields
    }
    // Terminals are not refreshed.
    EXPECT_EQ(memcmp(after + compartmentBytes, before.data() + compartmentBytes, size_t(8 * h->terminalTotal)), 0);
}

TEST_F(DataMap, RefreshSignalsTheEvent) {
    CTestNetwork net({6});
    const u32 index = 4;
    MapHolder m;
    ASSERT_EQ(CreateEngineNeuronDataMap(net.Block(), 1, &index, &m.map), StatusOk);
    IVarnelEvent* event = nullptr;
    m.map->GetEvent(&event);
    ASSERT_NE(event, nullptr);
    // A wait of 0 only polls. Creating the map does not signal the event, so a reader's first wait
    // answers to a refresh.
    EXPECT_EQ(event->Wait(0), StatusNoContext);
    EXPECT_EQ(m.map->Refresh(), StatusOk);
    EXPECT_EQ(event->Wait(0), StatusOk);
    EXPECT_EQ(event->Wait(0), StatusNoContext);  // automatic reset
}

TEST_F(DataMap, ReaderMapsAnywhereAndReadOnly) {
    CTestNetwork net({30});
    const u32 indices[] = {7, 8, 9, 29};
    MapHolder creator;
    ASSERT_EQ(CreateEngineNeuronDataMap(net.Block(), 4, indices, &creator.map), StatusOk);
    const SNeuronMapHeader* c = creator.Header();
    // The creator's address is offered and ignored.
    CNeuronDataMap reader(4, indices, 0, c->mapName, c->eventName, c->size, c->id, c->compartmentTotal,
                          c->terminalTotal, c->base);
    // A constructor cannot return a status, so opening is checked here before the header is used.
    ASSERT_EQ(reader.OpenStatus(), StatusOk);
    SNeuronMapHeader* r = nullptr;
    reader.GetHeader(&r);
    // Both views are alive in this one process and so cannot share an address; the copies are
    // usable at either because they hold offsets.
    EXPECT_NE(r->base, c->base);
    EXPECT_EQ(r->base, r->view);
    EXPECT_EQ(r->id, c->id);
    EXPECT_EQ(CheckMappedNeurons(r, 0, net), "");
    EXPECT_EQ(reader.CreateNeuronMapping(), StatusInvalidArgument);  // a reader makes no copies

    // The reader's event is the creator's: a refresh wakes it.
    IVarnelEvent* event = nullptr;
    reader.GetEvent(&event);
    net.Advance(1);
    creator.map->Refresh();
    // The event stays signalled until a wait consumes it, so waiting after the refresh misses
    // nothing.
    EXPECT_EQ(event->Wait(10000), StatusOk);
    EXPECT_EQ(CheckMappedNeurons(r, 1, net), "");

    // The store runs in the child process of the death test, so this process goes on. volatile
    // keeps the compiler from dropping a write whose result is unused.
    EXPECT_DEATH(static_cast<volatile u8*>(r->base)[0] = 1, "");
}

/// The engine side of the protocol for the data-map commands, as the request handler does it.
class MapServer {
public:
    explicit MapServer(CTestNetwork* net)
        : net_(net),
          server_(std::make_unique<TestRpcServer>([this](const TestRpcServer::Frame& f) { return Handle(f); })) {}
    ~MapServer() {
        // The handler uses maps_, so the server has to be gone before the maps are deleted.
        server_.reset();  // no request is handled after this
        for (CEngineNeuronDataMap* m : maps_) delete m;
    }
    u16 Port() const { return server_->Port(); }

private:
    TestRpcServer::Frame Handle(const TestRpcServer::Frame& f) {
        return TestRpcServer::Reply(f, [this](const SRpcHeader& h, const u8* payload, IRpcDataMessage* reply) {
            // Held for the whole request, so creating a map, searching maps_, advancing the
            // network and refreshing cannot interleave between two requests.
            std::lock_guard<std::mutex> guard(lock_);
            if (h.command == u32(RpcCommand::CreateNeuronMapping)) {
                const u64 count = h.args[1];
                // Each index takes four payload bytes: a count of 2 needs at least 8. A shorter
                // payload is answered before any index is read.
                if (count == 0 || h.payloadLength < 4 * count) {
                    reply->SetReply(h.command, h.tag, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0);
                    return;
                }
                CEngineNeuronDataMap* map = nullptr;
                const SVarnelStatus status = CreateEngineNeuronDataMap(net_->Block(), u32(count),
                                                                       reinterpret_cast<const u32*>(payload), &map);
                if (status != StatusOk) {
                    // The engine's status goes to the client unchanged; ApiRefusalsAndUpdates
                    // expects to get StatusInvalidArgument back this way.
                    reply->SetReply(h.command, h.tag, status, 0, 0, 0, 0, 0, 0, 0, 0, 0);
                    return;
                }
                // The server keeps the map after replying: the client opens it by name, and a
                // later update finds it here by its id.
                maps_.push_back(map);
                SNeuronMapHeader* m = nullptr;
                map->GetHeader(&m);
                // Carries what a reader needs to open the map: sizes and id as arguments, and the
                // two names as data. The last argument is the length of that data, which GetData
                // then hands out to be filled.
                reply->SetReply(h.command, h.tag, 0, m->size, m->compartmentTotal, m->terminalTotal, m->id, 0, 0, 0,
                                0, 2 * kRpcMapNameBytes);
                void* data = nullptr;
                reply->GetData(&data);
                memcpy(data, m->mapName, kRpcMapNameBytes);
                memcpy(static_cast<u8*>(data) + kRpcMapNameBytes, m->eventName, kRpcMapNameBytes);
            } else if (h.command == u32(RpcCommand::UpdateNeuronMapping)) {
                for (CEngineNeuronDataMap* map : maps_) {
                    SNeuronMapHeader* m = nullptr;
                    map->GetHeader(&m);
                    if (m->id == h.args[1]) {
                        // The network has to advance before the refresh copies it. The generation
                        // is fixed at 1, so a second update of the same map brings no new values.
                        net_->Advance(1);
                        map->Refresh();
                        // Leaves without SetReply, so a successful update sends the reply as it
                        // was handed to this function; the new values travel through shared memory
                        // and the event.
                        return;
                    }
                }
                reply->SetReply(h.command, h.tag, StatusNotFound, 0, 0, 0, 0, 0, 0, 0, 0, 0);
            }
        });
    }

    CTestNetwork* net_;
    std::mutex lock_;
    std::vector<CEngineNeuronDataMap*> maps_;
    // Declared last, so that the members the handler uses are constructed before the server
    // exists.
    std::unique_ptr<TestRpcServer> server_;
};

TEST_F(DataMap, ReadFromASecondProcess) {
    CTestNetwork net({25, 40});
    MapServer server(&net);
    // The reader builds its own network from the same "25,40". The indices cover neurons without
    // compartments (0, 3, 24, 39), without terminals (1, 25), both sides of the node boundary and
    // the last neuron.
    const std::string command = std::string(BRENMOOR_BINARY_DIR) + "/tests/datamap_reader " +
                                std::to_string(server.Port()) + " 25,40 0 1 2 3 24 25 39";
    // Blocks this thread until the reader ends, while MapServer answers its requests. Zero means
    // that the reader's own checks passed.
    EXPECT_EQ(std::system(command.c_str()), 0);
}

TEST_F(DataMap, ApiRefusalsAndUpdates) {
    CTestNetwork net({10});
    MapServer server(&net);
    IVarnelRpcApi* api = nullptr;
    ASSERT_EQ(CreateVarnelRpcApi(&api), StatusOk);
    ASSERT_EQ(api->SetServer("127.0.0.1", 9, server.Port()), StatusOk);

    // An index beyond the network: the engine refuses and keeps serving.
    const u32 bad[2] = {3, 10};
    INeuronDataMap* map = nullptr;
    EXPECT_EQ(api->CreateNeuronMapping(0, 2, bad, &map), StatusInvalidArgument);
    EXPECT_EQ(map, nullptr);

    const u32 good[2] = {3, 9};
    ASSERT_EQ(api->CreateNeuronMapping(0, 2, good, &map), StatusOk);
    ASSERT_NE(map, nullptr);
    SNeuronMapHeader* h = nullptr;
    map->GetHeader(&h);
    EXPECT_EQ(CheckMappedNeurons(h, 0, net), "");

    // A map the server does not know: it says so, the exchange worked, the API returns 0.
    CTestNetwork other({10});
    MapHolder foreign;
    ASSERT_EQ(CreateEngineNeuronDataMap(other.Block(), 2, good, &foreign.map), StatusOk);
    EXPECT_EQ(api->UpdateNeuronMapping(0, foreign.map), StatusOk);

    EXPECT_EQ(api->UpdateNeuronMapping(0, map), StatusOk);
    IVarnelEvent* event = nullptr;
    map->GetEvent(&event);
    ASSERT_EQ(event->Wait(10000), StatusOk);
    EXPECT_EQ(CheckMappedNeurons(h, 1, net), "");
    DestroyVarnelObject(map);
    DestroyVarnelObject(api);
}

}  // namespace

// A loaded project's request/reply server on a free port, spoken to with raw ZeroMQ frames while a
// hand-made network stands in the block.
#include "LoadedProject.h"
#include "MapComputeMgr.h"
#include "RawRpcClient.h"
#include "control/VarnelRpcServer.h"
#include "varnel/VarnelBlob.h"
#include "varnel/VarnelEvent.h"
#include "varnel/VarnelRpc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Tests the request/reply server of a loaded project from end to end. The fixture loads and serves
// the project, then attaches a hand-made network of 40 neurons, so a request sent to the endpoint
// can be checked both in its reply and in the network's own arrays. Most cases pack raw frames
// with a 96-byte header and read fields at byte offsets; the last one goes through the client
// library instead. Cases that create maps must first attach the manager, whose queued refreshes
// run only when the test runs them.
class RpcLoadedProjectTest : public CLoadedProjectTest {
protected:
    // The order matters: the network is attached only once the project is loaded and served. A
    // failed ASSERT_TRUE returns before Attach, and gtest then skips the test body.
    void SetUp() override {
        CLoadedProjectTest::SetUp();
        ASSERT_TRUE(LoadServed()) << log;
        // The network a start would build, in place of the project's own size.
        network.Attach(owner.get());
    }

    // Valid indices are 0 to 39. The tests use neurons 9 and 21 by number, so a smaller network
    // must still reach past 21.
    static constexpr u32 kNeurons = 40;
    CHandlerNetwork network{kNeurons};
    // Initialized during construction, so it receives what owner.get() returns before SetUp has
    // run.
    CMapComputeMgr manager{owner.get()};
};

TEST_F(RpcLoadedProjectTest, ServesARunningSimulation) {
    char bound[256] = {};
    ASSERT_EQ(served->Server()->GetBoundEndpoint(bound, sizeof bound), StatusOk);
    EXPECT_EQ(std::string(bound), endpoint);
    // Another address of this machine's loopback range is not served: only 127.0.0.1 is bound.
    EXPECT_FALSE(Exchange("tcp://127.0.0.2:" + std::to_string(port), PackRequest(0x0000), 500).received);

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
    // Four entries of eight bytes each; the last one starts at offset 24.
    ASSERT_EQ(info.payload.size(), 32u);
    EXPECT_EQ(GetU64(info.payload, 24), 13u);
}

TEST_F(RpcLoadedProjectTest, BadIndexIsRefusedAndTheEngineGoesOnServing) {
    // The neuron index travels in args[1]. 40 is the first index past the end and must leave every
    // record untouched, while 39 below is the last one accepted.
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
    // One frame has a full header but the wrong magic, the other is four bytes long, shorter than
    // any header. The valid request after each shows that the failure does not carry over.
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
        // Each compartment takes 96 bytes with v at offset 32, so compartment 3 is read at 96 * 3
        // + 32 = 320.
        const u32 bits = GetU32(compartments.payload, 96 * c + 32);
        // The bits are copied, since a cast from u32 to f32 would convert the integer's value
        // instead.
        memcpy(&v, &bits, 4);
        EXPECT_EQ(v, 9000.0f + f32(c));
    }
    // With no filter given, the query returns all 40 neurons as four-byte indices in ascending
    // order, 160 bytes in all.
    const SRawReply all = Exchange(endpoint, PackRequest(0x2001, {0, 0, 0, 0}));
    ASSERT_EQ(all.status, 0u);
    EXPECT_EQ(all.args[0], kNeurons);
    ASSERT_EQ(all.payload.size(), 4u * kNeurons);
    for (u32 i = 0; i < kNeurons; ++i) EXPECT_EQ(GetU32(all.payload, 4 * i), i);
    // Three bytes of payload do not fit the 2 announced in args[1], so the query is refused by its
    // size.
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x2001, {0, 2}, Bytes(3, 0))).status, StatusBadSize);
}

TEST_F(RpcLoadedProjectTest, AfterAStopNeuronRequestsAreNotRunning) {
    // Only the network goes away; the server keeps running. Neuron requests fail, the state reads
    // 0 instead of 1, and a ping still succeeds.
    CHandlerNetwork::Detach(owner.get());
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x1004, {0, 1})).status, StatusNotRunning);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x0100)).args[0], 0u);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x0000)).status, 0u);
}

TEST_F(RpcLoadedProjectTest, NeuronMapIsCreatedRemotelyAndOpenedByName) {
    manager.Attach();
    // Neurons 9 and 21: five and two compartments, as many axon terminals.
    Bytes indices(8, 0);
    PutU32(indices, 0, 9);
    PutU32(indices, 4, 21);
    const SRawReply made = Exchange(endpoint, PackRequest(0x3000, {0, 2}, indices, 31));
    ASSERT_TRUE(made.received);
    ASSERT_EQ(made.status, 0u);
    EXPECT_EQ(made.tag, 31u);
    const u64 size = made.args[0];
    // 192 bytes of neuron records, 672 of compartments and 56 of axon terminals: 920 in total.
    EXPECT_EQ(size, 2u * 96 + 7u * 96 + 7u * 8);
    EXPECT_EQ(made.args[1], 7u);
    EXPECT_EQ(made.args[2], 7u);
    EXPECT_EQ(made.args[4], 0u);
    ASSERT_EQ(made.payload.size(), 512u);
    // The name is looked for in the first 256 bytes of the payload, and strnlen stops there even
    // if no terminator is found.
    const std::string name(reinterpret_cast<const char*>(made.payload.data()), strnlen(
        reinterpret_cast<const char*>(made.payload.data()), 256));
    ASSERT_FALSE(name.empty());

    // Opened by its name as any local program would, with the system's calls alone.
    const int fd = shm_open(("/" + name).c_str(), O_RDONLY, 0);
    ASSERT_GE(fd, 0) << name;
    struct stat st {};
    ASSERT_EQ(fstat(fd, &st), 0);
    // Checked before mapping, because reading pages beyond the end of the object would raise
    // SIGBUS.
    ASSERT_GE(u64(st.st_size), size);
    void* view = mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    // The mapping stays valid after its descriptor is closed.
    close(fd);
    ASSERT_NE(view, MAP_FAILED);
    // Copied out so that the view can be unmapped before any check below runs.
    Bytes mapped(static_cast<const u8*>(view), static_cast<const u8*>(view) + size);
    munmap(view, size);
    // Two neuron records, then the compartments of neuron 9 (v = 9000 + c) and of neuron 21.
    EXPECT_EQ(mapped[96 + 80], 2u) << "compartment count of the second record";
    auto vAt = [&](size_t compartment) {
        f32 v;
        // Skips the two records. Compartment 5, the first of neuron 21 because neuron 9 has five,
        // has its v at 192 + 480 + 32 = 704.
        const u32 bits = GetU32(mapped, 2 * 96 + 96 * compartment + 32);
        memcpy(&v, &bits, 4);
        return v;
    };
    EXPECT_EQ(vAt(0), 9000.0f);
    EXPECT_EQ(vAt(4), 9004.0f);
    EXPECT_EQ(vAt(5), 21000.0f);

    // Its key asks for a refresh; another key is not found.
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, made.args[3]})).status, 0u);
    // The request only queues the refresh; nothing in this test runs it.
    EXPECT_EQ(manager.queue.size(), 1u);
    EXPECT_EQ(Exchange(endpoint, PackRequest(0x3002, {0, made.args[3] + 1})).status, StatusNotFound);
}

TEST_F(RpcLoadedProjectTest, TheObjectLibraryClientSteersTheEngine) {
    manager.Attach();
    IVarnelRpcApi* api = nullptr;
    ASSERT_EQ(CreateVarnelRpcApi(&api), StatusOk);
    // 9 is the length of the address text.
    ASSERT_EQ(api->SetServer("127.0.0.1", 9, port), StatusOk);

    EXPECT_EQ(api->Ping(), StatusOk);
    // Starts at a value other than the expected 1, so an output left unwritten fails the check.
    u32 state = 9;
    EXPECT_EQ(api->GetSimulationState(0, &state), StatusOk);
    EXPECT_EQ(state, 1u);
    u32 entries = 0;
    float stepMs = 0.0f;
    IVarnelBlob* histogram = nullptr;
    EXPECT_EQ(api->GetSimulationInfo(0, &entries, &stepMs, &histogram), StatusOk);
    EXPECT_EQ(entries, 4u);
    EXPECT_EQ(stepMs, 1.0f);
    ASSERT_NE(histogram, nullptr);
    void* counts = nullptr;
    histogram->GetData(&counts);
    EXPECT_EQ(static_cast<const u64*>(counts)[2], 11u);
    DestroyVarnelObject(histogram);

    EXPECT_EQ(api->DisableNeuron(0, kNeurons), StatusInvalidArgument);
    EXPECT_EQ(api->DisableNeuron(0, 5), StatusOk);
    EXPECT_EQ(network.records[5].flags & NeuronDisabled, NeuronDisabled);
    EXPECT_EQ(api->EnableNeuron(0, 5), StatusOk);
    EXPECT_EQ(network.records[5].flags & NeuronDisabled, 0);
    EXPECT_EQ(api->SetNeuronParameter(0, 3, 1, 2.5f), StatusOk);
    // currentIndex gives where a neuron's currents begin; the value for compartment 1 of neuron 3
    // lands one place further.
    EXPECT_EQ(network.currents[network.currentIndex[3] + 1], 2.5f);
    EXPECT_EQ(owner.get()->injectedCurrentFlag, 1u);

    u32 found = 0;
    IVarnelBlob* indices = nullptr;
    EXPECT_EQ(api->QueryNeurons(0, 0, nullptr, 0, nullptr, 0, nullptr, &found, &indices), StatusOk);
    EXPECT_EQ(found, kNeurons);
    DestroyVarnelObject(indices);

    // A map of two neurons, read through the client's own reader side.
    const u32 chosen[] = {9, 21};
    INeuronDataMap* map = nullptr;
    ASSERT_EQ(api->CreateNeuronMapping(0, 2, chosen, &map), StatusOk);
    ASSERT_NE(map, nullptr);
    SNeuronMapHeader* view = nullptr;
    map->GetHeader(&view);
    // Takes a position in the chosen list, not a neuron index: 1 means neuron 21. The record's
    // compartments field holds an offset into the map rather than a usable pointer, so it too goes
    // through NeuronMapAt. A failed lookup gives -1, which no check expects.
    auto somaV = [&](u32 mapped) {
        const auto* n = static_cast<const SNeuronRecord*>(NeuronMapAt(view, 96 * u64(mapped), 96));
        const auto* soma = n ? static_cast<const SCompartment*>(
                                   NeuronMapAt(view, reinterpret_cast<u64>(n->compartments), 96))
                             : nullptr;
        return soma ? soma->v : -1.0f;
    };
    EXPECT_EQ(somaV(1), 21000.0f);

    // A refresh asked for by the client is taken at the end of a step and signals the client.
    network.compartments[21][0].v = -70.0f;
    EXPECT_EQ(api->UpdateNeuronMapping(0, map), StatusOk);
    ASSERT_EQ(manager.queue.size(), 1u);
    // Stands in for the end of a step. It must come before the Wait below, which runs on this same
    // thread.
    EXPECT_EQ(manager.RunQueuedRefreshes(), 1u);
    IVarnelEvent* refreshed = nullptr;
    ASSERT_EQ(map->GetEvent(&refreshed), StatusOk);
    ASSERT_NE(refreshed, nullptr);
    EXPECT_EQ(refreshed->Wait(5000), StatusOk);
    // Read through the view obtained before the refresh: the new value arrives without mapping
    // again.
    EXPECT_EQ(somaV(1), -70.0f);

    // Done with it: the engine drops its side; a second release finds nothing.
    EXPECT_EQ(api->ReleaseNeuronMapping(0, map), StatusOk);
    EXPECT_TRUE(manager.maps.empty());
    EXPECT_EQ(api->ReleaseNeuronMapping(0, map), StatusNotFound);
    EXPECT_EQ(somaV(1), -70.0f);  // what this program mapped stays readable

    // Destroyed only after the last somaV call, since view came from this map.
    DestroyVarnelObject(map);
    DestroyVarnelObject(api);
}

}  // namespace

// The request handler on its own: every command of the table against a hand-made network, its
// checks of peers' indices and counts, and what it answers while no network exists.
#include "HandlerNetwork.h"
#include "MapComputeMgr.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/tests/ProjectFilesHelpers.h"
#include "control/EngineContext.h"
#include "control/RpcRequestHandler.h"
#include "runtime/Guid.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

/// A reply as the tests read it; `present` is false when the handler gave none.
struct SReply {
    bool present = false;
    // Stays zeroed when there was no reply, so its status then reads 0 just as a success does;
    // `present` tells the two apart.
    SRpcHeader header{};
    std::vector<u8> payload;
};

// Fixture that ties a loaded project and a 50-neuron hand-made network to one block, then sends
// single requests straight to the handler, with no transport between. Call and CallRaw build the
// request, run it and copy the answer into an SReply, so a test never holds a reply object itself.
// Each test gets a fresh fixture and may alter the block, records or project freely.
class RpcHandlerTest : public ProjectFilesTest {
protected:
    void SetUp() override {
        ProjectFilesTest::SetUp();
        // A failure here is fatal to SetUp, and gtest then skips the test body, so no test runs
        // against a half-loaded project.
        ASSERT_TRUE(project.LoadProjectFiles("Project.xml")) << log;
        // The handler is given only the project, so this pointer is its way to the block and the
        // network attached to it.
        project.block = owner.get();
        network.Attach(owner.get());
    }

    /// Runs one request through the handler.
    SReply Call(RpcCommand command, std::vector<u64> args = {}, const std::vector<u8>& payload = {}, u64 tag = 0x77) {
        return CallRaw(u32(command), std::move(args), payload, tag);
    }
    // Takes the command as a plain number so that values outside RpcCommand can be sent too.
    SReply CallRaw(u32 command, std::vector<u64> args, const std::vector<u8>& payload, u64 tag = 0x77) {
        // Pads short lists with zeros, since SetRequest takes all eight: {0, 7} becomes args[0] =
        // 0, args[1] = 7 and six zeros.
        args.resize(8, 0);
        CRpcDataMessage request;
        request.SetRequest(command, args[0], args[1], args[2], args[3], args[4], args[5], args[6], args[7],
                           payload.size());
        SRpcHeader* h = nullptr;
        request.GetHeader(&h);
        // SetRequest has no parameter for the tag, so it is written into the header afterwards.
        h->tag = tag;
        // An empty vector's data() may be null, which memcpy must not be given even for zero
        // bytes.
        if (!payload.empty()) {
            void* data = nullptr;
            request.GetData(&data);
            memcpy(data, payload.data(), payload.size());
        }
        IRpcDataMessage* reply = nullptr;
        HandleRpcRequest(&project, &request, &reply);
        SReply out;
        if (!reply) return out;
        out.present = true;
        SRpcHeader* rh = nullptr;
        reply->GetHeader(&rh);
        // Header and payload are copied out before the reply is destroyed below, as both pointers
        // lead into memory of the reply.
        out.header = *rh;
        if (rh->payloadLength) {
            void* data = nullptr;
            reply->GetData(&data);
            out.payload.assign(static_cast<u8*>(data), static_cast<u8*>(data) + rh->payloadLength);
        }
        DestroyVarnelObject(reply);
        return out;
    }
    // Reads the bytes as 32-bit values in the machine's own order. A length that is not a multiple
    // of four loses its last one to three bytes.
    static std::vector<u32> AsU32(const std::vector<u8>& bytes) {
        std::vector<u32> v(bytes.size() / 4);
        memcpy(v.data(), bytes.data(), v.size() * 4);
        return v;
    }
    SNeuronRecord& Record(u32 i) { return network.records[i]; }

    // Valid neuron indices are 0 to 49; the bounds tests use 50 as the first bad one.
    static constexpr u32 kNeurons = 50;
    // Declared before the network and the project, so it is destroyed after them and the block
    // outlives what points to it.
    SBlockOwner owner;
    CHandlerNetwork network{kNeurons};
    CNeuroProject project;
};

TEST_F(RpcHandlerTest, EveryReplyEchoesCommandAndTag) {
    const SReply pong = Call(RpcCommand::Ping, {3}, {}, 0x1234);
    ASSERT_TRUE(pong.present);
    EXPECT_EQ(pong.header.magic, kRpcMagic);
    EXPECT_EQ(pong.header.command, 0u);
    EXPECT_EQ(pong.header.tag, 0x1234u);
    EXPECT_EQ(pong.header.status, 0u);
    // The request carried 3 in args[0]; a zero here shows that request arguments are not copied
    // into the reply.
    for (u64 a : pong.header.args) EXPECT_EQ(a, 0u);
    EXPECT_EQ(pong.header.payloadLength, 0u);

    // An unknown command: StatusBadSize, echoed, nothing else.
    for (u32 command : {0x0300u, 0x1002u, 0xFFFFFFFFu}) {
        const SReply r = CallRaw(command, {1, 2, 3}, {}, 9);
        ASSERT_TRUE(r.present);
        EXPECT_EQ(r.header.command, command);
        EXPECT_EQ(r.header.tag, 9u);
        EXPECT_EQ(r.header.status, StatusBadSize);
        for (u64 a : r.header.args) EXPECT_EQ(a, 0u);
        EXPECT_EQ(r.header.payloadLength, 0u);
    }
    // Ping needs no project at all.
    IRpcDataMessage* reply = nullptr;
    CRpcDataMessage request;
    request.SetRequest(0, 0, 0, 0, 0, 0, 0, 0, 0, 0);
    HandleRpcRequest(nullptr, &request, &reply);
    ASSERT_NE(reply, nullptr);
    DestroyVarnelObject(reply);
    // A null request and a null reply pointer must both be tolerated. Nothing is asserted, as
    // returning at all is the result.
    HandleRpcRequest(&project, nullptr, &reply);
    HandleRpcRequest(&project, &request, nullptr);
}

// The state is answered in every state, while the info needs a simulation that is not stopped;
// paused is enough.
TEST_F(RpcHandlerTest, SimulationStateAndInfo) {
    for (u32 state : {0u, 1u, 2u}) {
        SetSimulationState(owner.get(), state);
        EXPECT_EQ(Call(RpcCommand::GetSimulationState).header.args[0], state);
    }

    SetSimulationState(owner.get(), SimulationStopped);
    SReply info = Call(RpcCommand::GetSimulationInfo);
    EXPECT_EQ(info.header.status, StatusNotRunning);
    EXPECT_EQ(info.header.args[0], 0u);
    EXPECT_TRUE(info.payload.empty());

    SetSimulationState(owner.get(), SimulationPaused);
    info = Call(RpcCommand::GetSimulationInfo);
    EXPECT_EQ(info.header.status, 0u);
    // args[0] is the length of the delay ring, and the payload holds one 64-bit count for each
    // slot: 4 slots make 32 bytes.
    EXPECT_EQ(info.header.args[0], 4u);
    EXPECT_EQ(info.header.args[1], 1000u);
    ASSERT_EQ(info.payload.size(), 32u);
    std::vector<u64> histogram(4);
    memcpy(histogram.data(), info.payload.data(), 32);
    EXPECT_EQ(histogram, network.histogram);

    owner.get()->stepLength = 0.5f;
    owner.get()->delayHistogram = nullptr;  // not made yet: zeros
    info = Call(RpcCommand::GetSimulationInfo);
    // args[1] is the step length in thousandths: 0.5 gives 500, and the 1000 above stands for a
    // step of 1.
    EXPECT_EQ(info.header.args[1], 500u);
    EXPECT_EQ(info.payload, std::vector<u8>(32, 0));

    owner.get()->delayRingLength = 0;
    info = Call(RpcCommand::GetSimulationInfo);
    // A ring of length zero is still a success, with no payload, unlike the stopped case, which is
    // refused by status.
    EXPECT_EQ(info.header.status, 0u);
    EXPECT_EQ(info.header.args[0], 0u);
    EXPECT_TRUE(info.payload.empty());
}

TEST_F(RpcHandlerTest, NeuronIndicesAreCheckedBeforeAnyRecordIsRead) {
    const RpcCommand commands[] = {RpcCommand::EnableNeuron, RpcCommand::DisableNeuron,
                                   RpcCommand::GetCompartmentCount, RpcCommand::GetCompartments};
    for (RpcCommand command : commands) {
        SCOPED_TRACE(u32(command));
        // The large values catch a check made after narrowing to 32 bits: (1 << 32) + 1 would
        // shrink to 1, a valid neuron. The index must be compared in its full 64 bits.
        for (u64 bad : {u64(kNeurons), u64(kNeurons) + 1, u64(0xFFFFFFFF), (u64(1) << 32) + 1, ~u64(0)}) {
            EXPECT_EQ(Call(command, {0, bad}).header.status, StatusInvalidArgument) << bad;
        }
        // 49, the last valid index, must pass, which pins the bound from the other side.
        EXPECT_EQ(Call(command, {0, kNeurons - 1}).header.status, 0u);
    }
    // The loop leaves neuron 49 enabled and then disabled, or the reverse, so that one bit is
    // masked out. The other flags of every record must be as they were.
    for (const SNeuronRecord& r : network.records) EXPECT_EQ(r.flags & ~NeuronDisabled, NeuronAxonsBuilt);
}

TEST_F(RpcHandlerTest, EnableAndDisableTouchOnlyBitSeven) {
    // A second flag is set beforehand so that a handler assigning the whole field, instead of
    // changing one bit, would be noticed.
    Record(7).flags = NeuronAxonsBuilt | NeuronTarget2Valid;
    EXPECT_EQ(Call(RpcCommand::DisableNeuron, {0, 7}).header.status, 0u);
    EXPECT_EQ(Record(7).flags, NeuronAxonsBuilt | NeuronTarget2Valid | NeuronDisabled);
    // Disabling twice must leave the bit set; a handler that toggled it would enable the neuron
    // again here.
    EXPECT_EQ(Call(RpcCommand::DisableNeuron, {0, 7}).header.status, 0u);
    EXPECT_EQ(Record(7).flags, NeuronAxonsBuilt | NeuronTarget2Valid | NeuronDisabled);
    EXPECT_EQ(Call(RpcCommand::EnableNeuron, {0, 7}).header.status, 0u);
    EXPECT_EQ(Record(7).flags, NeuronAxonsBuilt | NeuronTarget2Valid);
    EXPECT_EQ(Record(6).flags, NeuronAxonsBuilt);
}

TEST_F(RpcHandlerTest, CompartmentsOfANeuron) {
    // Neuron 4 has five compartments.
    const SReply count = Call(RpcCommand::GetCompartmentCount, {0, 4});
    // This command answers one more than the number of compartments, 6 for 5, while
    // GetCompartments below answers the number itself. A client must not mix the two.
    EXPECT_EQ(count.header.args[0], 6u);
    EXPECT_TRUE(count.payload.empty());
    const SReply records = Call(RpcCommand::GetCompartments, {0, 4});
    EXPECT_EQ(records.header.args[0], 5u);
    // Five records of 96 bytes each.
    ASSERT_EQ(records.payload.size(), 480u);
    // As the records hold them, but for where their synapses are, which no reply says.
    std::vector<SCompartment> expected = network.compartments[4];
    // The handler clears this pointer in its reply, so it is cleared in the copy too before the
    // bytes are compared.
    for (SCompartment& c : expected) c.synapseState = nullptr;
    EXPECT_EQ(0, memcmp(records.payload.data(), expected.data(), 480));
    // A neuron without compartments answers 0 and no payload.
    Record(5).compartmentCount = 0;
    // The same offset of one holds for an empty neuron: 0 compartments are answered as 1.
    EXPECT_EQ(Call(RpcCommand::GetCompartmentCount, {0, 5}).header.args[0], 1u);
    const SReply none = Call(RpcCommand::GetCompartments, {0, 5});
    EXPECT_EQ(none.header.status, 0u);
    EXPECT_EQ(none.header.args[0], 0u);
    EXPECT_TRUE(none.payload.empty());
}

// args[1], args[2] and args[3] count the region codes, base type ids and neuron type ids in the
// payload. A region code takes two bytes and an id sixteen; a count of zero means no filter of
// that kind.
TEST_F(RpcHandlerTest, QueryNeuronsSelectsByTypeAndChecksThePayload) {
    // No filter: every neuron, and no payload is needed.
    SReply all = Call(RpcCommand::QueryNeurons, {0, 0, 0, 0});
    EXPECT_EQ(all.header.status, 0u);
    EXPECT_EQ(all.header.args[0], u64(kNeurons));
    std::vector<u32> expected(kNeurons);
    for (u32 i = 0; i < kNeurons; ++i) expected[i] = i;
    EXPECT_EQ(AsU32(all.payload), expected);

    // By neuron type id: TCRelay is type 4.
    std::vector<u8> payload(project.neuronTypes[4]->id, project.neuronTypes[4]->id + 16);
    SReply relays = Call(RpcCommand::QueryNeurons, {0, 0, 0, 1}, payload);
    EXPECT_EQ(relays.header.status, 0u);
    expected.clear();
    // The network repeats its types every six neurons, so type 4 is found at 4, 10, 16 and so on
    // up to 46, eight neurons in all.
    for (u32 i = 4; i < kNeurons; i += 6) expected.push_back(i);
    EXPECT_EQ(relays.header.args[0], expected.size());
    EXPECT_EQ(AsU32(relays.payload), expected);

    // A region list followed by a base type id. No neuron is placed, so each has region code
    // 0xFFFF: a list without it matches none, a list with it every neuron of the base type.
    payload = {1, 0, 2, 0};
    // The id follows the region codes directly: 2 codes of 2 bytes and 1 id of 16 make a payload
    // of 20 bytes.
    payload.insert(payload.end(), project.baseTypes[0]->id, project.baseTypes[0]->id + 16);
    SReply placed = Call(RpcCommand::QueryNeurons, {0, 2, 1, 0}, payload);
    EXPECT_EQ(placed.header.status, 0u);
    EXPECT_EQ(placed.header.args[0], 0u);
    EXPECT_TRUE(placed.payload.empty());
    // Turns the second region code from 2 into 0xFFFF and leaves the first at 1, so one matching
    // code in the list is enough.
    payload[2] = 0xFF, payload[3] = 0xFF;
    placed = Call(RpcCommand::QueryNeurons, {0, 2, 1, 0}, payload);
    expected.clear();
    for (u32 i = 0; i < kNeurons; ++i) {
        if (i % 6 == 0 || i % 6 == 3) expected.push_back(i);  // L23Pyramidal and L6Pyramidal
    }
    // Nine neurons have remainder 0 and eight have remainder 3, so 17 are expected, in ascending
    // order.
    EXPECT_EQ(placed.header.args[0], expected.size());
    EXPECT_EQ(AsU32(placed.payload), expected);

    // Counts the payload does not hold.
    const struct {
        const char* what;
        std::vector<u64> args;
        // Number of zero bytes sent, chosen apart from what the counts in args call for.
        size_t payloadBytes;
    } bad[] = {
        {"two regions in three bytes", {0, 2, 0, 0}, 3},
        {"a base id short by one byte", {0, 0, 1, 0}, 15},
        {"counts whose sizes wrap in 32 bits", {0, 0x80000000u, 0x10000000u, 0x10000000u}, 64},
        {"counts whose sizes wrap in 64 bits", {0, 0, u64(1) << 60, u64(1) << 60}, 64},
        {"a count without a payload", {0, 0, 0, 1}, 0},
    };
    // In the 32-bit case, 0x80000000 codes of 2 bytes and 0x10000000 ids of 16 bytes each come to
    // 2^32, which wraps to 0. In the 64-bit case, 2^60 ids of 16 bytes come to 2^64, also 0. A
    // handler multiplying before checking would think 64 bytes plenty and read far past them.
    for (const auto& c : bad) {
        const SReply r = Call(RpcCommand::QueryNeurons, c.args, std::vector<u8>(c.payloadBytes, 0));
        EXPECT_EQ(r.header.status, StatusBadSize) << c.what;
        EXPECT_TRUE(r.payload.empty()) << c.what;
    }
}

// Pins the message limit to the exact neuron. The header counts towards it: 96 + 1,048,484 is
// 1,048,580 bytes, four above 1 MiB, while one index fewer gives exactly 1 MiB.
TEST(RpcHandlerLargeTest, QueryResultBeyondTheMessageLimitGivesOnlyTheCount) {
    // 262,121 indices would need 1,048,484 bytes of payload: four more than a message holds.
    const u32 neurons = 262121;
    SBlockOwner owner;
    // The records stay default-made. The query has no filter, so only their number matters, but
    // the pool pointer must not be null or the network would count as absent.
    std::vector<SNeuronRecord> records(neurons);
    owner.get()->singleNeuronPool = records.data();
    owner.get()->NumNeurons = neurons;
    SetSimulationState(owner.get(), SimulationRunning);
    // No project files are loaded, as a query without type filters has no ids to look up.
    CNeuroProject project;
    project.block = owner.get();
    CRpcDataMessage request;
    request.SetRequest(u32(RpcCommand::QueryNeurons), 0, 0, 0, 0, 0, 0, 0, 0, 0);
    IRpcDataMessage* reply = nullptr;
    HandleRpcRequest(&project, &request, &reply);
    ASSERT_NE(reply, nullptr);
    SRpcHeader* h = nullptr;
    reply->GetHeader(&h);
    EXPECT_EQ(h->status, StatusBadSize);
    // The full count is given even though the indices are not, so the client can tell how large
    // the result was.
    EXPECT_EQ(h->args[0], neurons);
    EXPECT_EQ(h->payloadLength, 0u);
    DestroyVarnelObject(reply);

    // One fewer fits.
    owner.get()->NumNeurons = neurons - 1;
    // The same request object is used again; only the neuron count of the block has changed in
    // between.
    HandleRpcRequest(&project, &request, &reply);
    ASSERT_NE(reply, nullptr);
    reply->GetHeader(&h);
    EXPECT_EQ(h->status, 0u);
    EXPECT_EQ(h->payloadLength, u64(neurons - 1) * 4);
    EXPECT_LE(reply->GetWireSize(nullptr), kRpcMaxMessageSize);
    DestroyVarnelObject(reply);
}

// No compute manager is attached here, yet none of the cases gives StatusNotRunning. The count,
// the payload size and the indices are therefore checked before the manager is looked for.
TEST_F(RpcHandlerTest, NeuronMappingRefusesBadCountsAndIndices) {
    auto indices = [](std::vector<u32> list) {
        std::vector<u8> bytes(list.size() * 4);
        memcpy(bytes.data(), list.data(), bytes.size());
        return bytes;
    };
    const struct {
        const char* what;
        // Goes into args[1] and is independent of how many indices the payload really holds.
        u64 count;
        std::vector<u8> payload;
        u64 status;
    } cases[] = {
        {"no neuron", 0, {}, StatusInvalidArgument},
        {"as many as the network has", kNeurons, indices(std::vector<u32>(kNeurons, 0)), StatusInvalidArgument},
        {"a count beyond 32 bits", (u64(1) << 32) + 1, indices({1}), StatusInvalidArgument},
        {"payload shorter than the count", 3, indices({1, 2}), StatusBadSize},
        {"an index past the end", 3, indices({1, kNeurons, 2}), StatusInvalidArgument},
        {"an index far past the end", 1, indices({0xFFFFFFFF}), StatusInvalidArgument},
    };
    // A mapping must name at least one neuron and fewer than the network has, so 50 of 50 is
    // refused. The count of 2^32 + 1 comes with exactly one index, so it would pass if cut to 32
    // bits. Three indices need 12 bytes, and the short payload has 8.
    for (const auto& c : cases) {
        EXPECT_EQ(Call(RpcCommand::CreateNeuronMapping, {0, c.count}, c.payload).header.status, c.status) << c.what;
    }
}

/// Neuron indices as a request payload.
std::vector<u8> IndexPayload(const std::vector<u32>& list) {
    std::vector<u8> bytes(list.size() * 4);
    memcpy(bytes.data(), list.data(), bytes.size());
    return bytes;
}

/// One of the two zero-padded names of a mapping reply.
std::string MapReplyName(const std::vector<u8>& payload, size_t which) {
    // Each name has a fixed field of 256 bytes, the map's first and the event's second; strnlen
    // keeps the read within the field even if no zero ends it.
    const char* start = reinterpret_cast<const char*>(payload.data()) + 256 * which;
    return std::string(start, strnlen(start, 256));
}

TEST_F(RpcHandlerTest, NeuronMappingIsMadeByTheComputeManagerAndOpensByName) {
    // Local to the test, so it is gone before the fixture's block is; the last line of the test
    // takes it out of the engine context for that reason.
    CMapComputeMgr manager(owner.get());
    manager.Attach();
    // Neurons 3, 7 and 12 have 4, 3 and 3 compartments, as many axon terminals each.
    const std::vector<u32> chosen = {3, 7, 12};
    const SReply made = Call(RpcCommand::CreateNeuronMapping, {0, 3}, IndexPayload(chosen));
    ASSERT_EQ(made.header.status, 0u);
    ASSERT_EQ(manager.maps.size(), 1u);
    SNeuronMapHeader* kept = nullptr;
    manager.maps[0]->GetHeader(&kept);
    // Three neuron records and ten compartments at 96 bytes each and ten terminals at 8 bytes
    // each: 288 + 960 + 80 = 1328.
    EXPECT_EQ(made.header.args[0], 3u * 96 + 10u * 96 + 10u * 8);
    EXPECT_EQ(made.header.args[0], kept->size);
    EXPECT_EQ(made.header.args[1], 10u);
    EXPECT_EQ(made.header.args[2], 10u);
    // This id is the key that UpdateNeuronMapping expects in args[1] further down.
    EXPECT_EQ(made.header.args[3], kept->id);
    EXPECT_EQ(made.header.args[4], 0u) << "no engine address leaves the process";
    for (int k = 5; k < 8; ++k) EXPECT_EQ(made.header.args[k], 0u);
    ASSERT_EQ(made.payload.size(), 512u);
    const std::string mapName = MapReplyName(made.payload, 0), eventName = MapReplyName(made.payload, 1);
    EXPECT_EQ(mapName, kept->mapName);
    EXPECT_EQ(eventName, kept->eventName);
    // The rest of the name's field must be zero, so the reply carries no leftover bytes of memory.
    for (size_t i = mapName.size(); i < 256; ++i) ASSERT_EQ(made.payload[i], 0) << i;
    // The manager keeps its map; the handler gave back the reference it was handed.
    EXPECT_EQ(manager.maps[0]->AddRef(), 2u);
    manager.maps[0]->Release();

    // A client opens it by the names of the reply and finds the chosen neurons.
    CNeuronDataMap reader(3, chosen.data(), 0, mapName.c_str(), eventName.c_str(), made.header.args[0],
                          made.header.args[3], made.header.args[1], made.header.args[2], nullptr);
    ASSERT_EQ(reader.OpenStatus(), StatusOk);
    SNeuronMapHeader* view = nullptr;
    reader.GetHeader(&view);
    // Inside a map, a record's `compartments` field holds an offset to be resolved through
    // NeuronMapAt, not an address to follow. The result is -1 if the compartment does not lie
    // within the map.
    auto compartmentV = [&](u32 mapped, u32 c) {
        const auto* n = static_cast<const SNeuronRecord*>(NeuronMapAt(view, 96 * u64(mapped), 96));
        const auto* comp = static_cast<const SCompartment*>(
            NeuronMapAt(view, reinterpret_cast<u64>(n->compartments) + 96 * u64(c), 96));
        return comp ? comp->v : -1.0f;
    };
    // The second record starts at byte 96. It belongs to neuron 7, since records stand in the
    // order the neurons were chosen.
    const auto* second = static_cast<const SNeuronRecord*>(NeuronMapAt(view, 96, 96));
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->compartmentCount, 3);
    // Mapped index 1 is neuron 7, and 7002 is what the network gave its compartment 2.
    EXPECT_EQ(compartmentV(1, 2), 7002.0f);

    // A refresh is queued for the serial end of a step, which copies the live state.
    network.compartments[7][2].v = -65.0f;
    const SReply update = Call(RpcCommand::UpdateNeuronMapping, {0, made.header.args[3]});
    EXPECT_EQ(update.header.status, 0u);
    EXPECT_TRUE(update.payload.empty());
    ASSERT_EQ(manager.queue.size(), 1u);
    EXPECT_EQ(manager.queue[0], static_cast<INeuronDataMap*>(manager.maps[0]));
    EXPECT_EQ(manager.queueContexts[0], nullptr);
    // A successful update reply means only that the refresh is queued; the reader still sees the
    // old value until the queue is run.
    EXPECT_EQ(compartmentV(1, 2), 7002.0f);
    EXPECT_EQ(manager.RunQueuedRefreshes(), 1u);
    // The same open view shows the new value, so a client need not open the map again after a
    // refresh.
    EXPECT_EQ(compartmentV(1, 2), -65.0f);

    // A key no map has.
    EXPECT_EQ(Call(RpcCommand::UpdateNeuronMapping, {0, made.header.args[3] ^ 1}).header.status, StatusNotFound);
    EXPECT_TRUE(manager.queue.empty());
    // The context would otherwise keep a pointer to the manager, which is destroyed at the end of
    // this test while the block lives on until the fixture goes.
    EngineContextOf(owner.get()).computeManager = nullptr;
}

TEST_F(RpcHandlerTest, NeuronMappingFailuresOfTheManagerOrItsAbsence) {
    // No compute manager: the simulation is not running in any sense a map needs.
    EXPECT_EQ(Call(RpcCommand::CreateNeuronMapping, {0, 1}, IndexPayload({2})).header.status, StatusNotRunning);
    // Without a manager the key is not looked up at all, so the answer is StatusNotRunning and not
    // StatusNotFound.
    EXPECT_EQ(Call(RpcCommand::UpdateNeuronMapping, {0, 1}).header.status, StatusNotRunning);

    CMapComputeMgr manager(owner.get());
    manager.Attach();
    manager.failCreate = StatusOutOfMemory;
    const SReply refused = Call(RpcCommand::CreateNeuronMapping, {0, 1}, IndexPayload({2}));
    // The manager's own status is passed on unchanged, and neither sizes nor names accompany it.
    EXPECT_EQ(refused.header.status, StatusOutOfMemory);
    EXPECT_TRUE(refused.payload.empty());
    for (u64 a : refused.header.args) EXPECT_EQ(a, 0u);
    // A bad index never reaches the manager.
    manager.failCreate = StatusOk;
    EXPECT_EQ(Call(RpcCommand::CreateNeuronMapping, {0, 2}, IndexPayload({2, kNeurons})).header.status,
              StatusInvalidArgument);
    // The first index, 2, is valid; one bad index refuses the whole request and no smaller map is
    // made.
    EXPECT_TRUE(manager.maps.empty());
    EngineContextOf(owner.get()).computeManager = nullptr;
}

// args[1] is the neuron, args[2] the compartment, and the lower half of args[3] the bits of a
// 32-bit float.
TEST_F(RpcHandlerTest, InjectedCurrentGoesToTheCompartmentAndSwitchesInjectionOn) {
    const f32 value = -12.5f;
    u32 bits;
    // Copies the bit pattern; a conversion to an integer would give another value and lose the
    // fraction.
    memcpy(&bits, &value, 4);
    // Neuron 3 has four compartments: index 4 is one too many.
    EXPECT_EQ(Call(RpcCommand::SetNeuronParameter, {0, 3, 4, bits}).header.status, StatusInvalidArgument);
    EXPECT_EQ(Call(RpcCommand::SetNeuronParameter, {0, kNeurons, 0, bits}).header.status, StatusInvalidArgument);
    EXPECT_EQ(Call(RpcCommand::SetNeuronParameter, {0, (u64(1) << 32) + 3, 0, bits}).header.status,
              StatusInvalidArgument);
    // Refused requests must change nothing: injection stays off and all currents stay zero.
    EXPECT_EQ(owner.get()->injectedCurrentFlag, 0u);
    for (f32 c : network.currents) EXPECT_EQ(c, 0.0f);

    // The upper half of args[3] is not part of the value.
    EXPECT_EQ(Call(RpcCommand::SetNeuronParameter, {0, 3, 3, (u64(0xABCD) << 32) | bits}).header.status, 0u);
    // The currents of all neurons lie in one flat array, where a neuron's entry in currentIndex
    // gives its first slot and the compartment is added to it.
    EXPECT_EQ(network.currents[network.currentIndex[3] + 3], -12.5f);
    EXPECT_EQ(owner.get()->injectedCurrentFlag, 1u);
    // Counting the non-zero slots shows that no other compartment was written along with the right
    // one.
    u32 nonZero = 0;
    for (f32 c : network.currents) nonZero += c != 0.0f;
    EXPECT_EQ(nonZero, 1u);

    // A network without injection arrays cannot take a current.
    owner.get()->injectedCurrents = nullptr;
    EXPECT_EQ(Call(RpcCommand::SetNeuronParameter, {0, 3, 0, bits}).header.status, StatusNotRunning);
}

// Every request that needs neurons must give StatusNotRunning in each way the network can be
// absent, whatever its arguments.
TEST_F(RpcHandlerTest, WithoutANetworkNeuronRequestsAreNotRunning) {
    const struct {
        RpcCommand command;
        std::vector<u64> args;
    } requests[] = {
        {RpcCommand::EnableNeuron, {0, 1}},        {RpcCommand::DisableNeuron, {0, 1}},
        {RpcCommand::GetCompartmentCount, {0, 1}}, {RpcCommand::GetCompartments, {0, 1}},
        {RpcCommand::QueryNeurons, {0, 0, 0, 0}},  {RpcCommand::CreateNeuronMapping, {0, 1}},
        {RpcCommand::UpdateNeuronMapping, {0, 1}}, {RpcCommand::SetNeuronParameter, {0, 1, 0, 0}},
    };
    // Stopped after a network existed, never started, and a state without neuron pools.
    const std::function<void()> setups[] = {
        [&] { CHandlerNetwork::Detach(owner.get()); },
        [&] { SetSimulationState(owner.get(), 3); },
        [&] {
            // The setups run in order on one block, so the network is attached again to undo the
            // earlier ones before a single part is taken away.
            network.Attach(owner.get());
            owner.get()->singleNeuronPool = nullptr;
        },
        [&] {
            network.Attach(owner.get());
            // With two nodes, every node needs its pool: the first is there, but the missing
            // second makes the whole network count as absent.
            owner.get()->nodeCount = 2;
            owner.get()->nodeNeuronPools[0] = network.records.data();
            owner.get()->nodeNeuronPools[1] = nullptr;
        },
    };
    for (size_t s = 0; s < std::size(setups); ++s) {
        setups[s]();
        for (const auto& r : requests) {
            // The 16 zero bytes are enough for the one index that CreateNeuronMapping announces,
            // so the refusal cannot come from a short payload.
            const SReply reply = Call(r.command, r.args, std::vector<u8>(16, 0));
            EXPECT_EQ(reply.header.status, StatusNotRunning) << "setup " << s << " command " << u32(r.command);
            EXPECT_TRUE(reply.payload.empty());
        }
        // Puts back the single-pool arrangement, so the node count of one setup does not carry
        // over into what follows.
        owner.get()->nodeCount = 0;
    }
    // Without a block at all.
    project.block = nullptr;
    EXPECT_EQ(Call(RpcCommand::DisableNeuron, {0, 1}).header.status, StatusNotRunning);
    // The state is still answered without a block, as 0, while the info is refused.
    EXPECT_EQ(Call(RpcCommand::GetSimulationState).header.args[0], 0u);
    EXPECT_EQ(Call(RpcCommand::GetSimulationInfo).header.status, StatusNotRunning);
}

TEST_F(RpcHandlerTest, ARequestDuringAStopSeesNoNetwork) {
    // The stop holds the state lock while it marks the simulation stopped and frees the network;
    // a request that arrives meanwhile waits for the lock and then finds nothing to read.
    LockSimulationState(owner.get());
    std::atomic<bool> started{false};
    // Written by the request thread and read here only after join, which orders the two accesses.
    SReply reply;
    std::thread request([&] {
        started = true;
        reply = Call(RpcCommand::GetCompartments, {0, 4});
    });
    while (!started) std::this_thread::yield();
    // Gives the request time to reach the lock. The expected result does not depend on it, because
    // a request arriving later finds the network stopped as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    owner.get()->simulationState = SimulationStopped;
    owner.get()->singleNeuronPool = nullptr;
    // Clearing and then shrinking asks for the records' memory to be given up, so a handler that
    // had gone on without the lock would be reading records that no longer exist.
    network.records.clear();
    network.records.shrink_to_fit();
    // Released only once the state, the pool pointer and the records are all changed, so the
    // waiting request cannot see a half-finished stop.
    UnlockSimulationState(owner.get());
    request.join();
    EXPECT_EQ(reply.header.status, StatusNotRunning);
    EXPECT_TRUE(reply.payload.empty());
}

}  // namespace

// neurontoggle and neuronprobe as a user runs them, against a reply server of the test's own
// (which answers what the test says and records every request), against a port where nothing
// listens, against one that turns their key away, and with neuron maps that the test writes into
// shared memory itself; and brenmoor-rpc-keys on a secret and a list of the test's own.
#include "RpcTestServer.h"
#include "ToolProcess.h"
#include "varnel/RpcSecret.h"
#include "varnel/VarnelEvent.h"

#include <gtest/gtest.h>

#include <zmq.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Frame = TestRpcServer::Frame;

const std::string kToggle = NEURONTOGGLE_PROGRAM;
const std::string kProbe = NEURONPROBE_PROGRAM;
const std::string kKeys = RPCKEYS_PROGRAM;
// The whole output of a neurontoggle run that gets a reply, whatever its status, and just the
// first line of a run that gets none.
const std::string kConnecting = "Connecting to server (press CTRL-C to abort)...\n";

std::string PortSetting(u16 port) { return std::string("BRENMOOR_RPC_PORT=") + std::to_string(port); }

// Copies the header out, because the bytes of a frame need not be aligned for the struct. A frame
// shorter than a header yields all zeros instead of a read past its end, so the comparisons that
// follow fail cleanly.
SRpcHeader HeaderOf(const Frame& frame) {
    SRpcHeader h{};
    if (frame.size() >= sizeof h) memcpy(&h, frame.data(), sizeof h);
    return h;
}

// The float's bit pattern, for an exact comparison with a request argument that carries a float in
// its low 32 bits: 100.0f gives 0x42C80000.
u32 FloatBits(float value) {
    u32 bits;
    memcpy(&bits, &value, 4);
    return bits;
}

TEST(Neurontoggle, WrongArgumentCountsPrintTheUsage) {
    // One count below, one further below and one above the two arguments the tool takes.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"0"}, {"0", "1", "2"}}) {
        SCOPED_TRACE(args.size());
        const SToolRun run = RunTool(kToggle, args);
        // An exit status keeps the low eight bits, so 255 is also what -1 looks like to the parent
        // process.
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_EQ(run.out, "usage: neurontoggle <Simulation ID> <Neuron ID>\n");
        EXPECT_EQ(run.err, "");
    }
}

TEST(Neurontoggle, SendsTheSwitchAndExitsZeroWhateverTheEngineAnswers) {
    // The texts pin down how arguments are read: "no number" counts as 0, and "42x" as its leading
    // 42. "-1" must arrive as 0xFFFFFFFF, so it is cut to 32 bits before it is widened to 64;
    // plain sign extension would give sixteen F digits.
    const struct {
        std::string simulation, neuron;
        u64 arg0, arg1;
        u32 status;  // what the server answers
    } cases[] = {
        {"0", "12345", 0, 12345, StatusOk},
        {"0", "12345", 0, 12345, StatusInvalidArgument},
        {"3", "no number", 3, 0, StatusNotRunning},
        {"-1", "42x", 0xFFFFFFFFu, 42, StatusOk},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.simulation + " " + c.neuron);
        // Built anew for each case, so the request list starts empty and the count of one below
        // belongs to this run alone. The handler refers to `c`, which outlives the server.
        TestRpcServer server([&](const Frame& request) {
            return TestRpcServer::Reply(request, [&](const SRpcHeader& h, const u8*, IRpcDataMessage* reply) {
                // After command, tag and status come eight reply arguments and, last, the number
                // of data bytes, here none.
                reply->SetReply(h.command, h.tag, c.status, 0, 0, 0, 0, 0, 0, 0, 0, 0);
            });
        });
        const SToolRun run = RunTool(kToggle, {c.simulation, c.neuron}, {PortSetting(server.Port())});
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, kConnecting);
        const std::vector<Frame> requests = server.Requests();
        ASSERT_EQ(requests.size(), 1u);
        const SRpcHeader h = HeaderOf(requests[0]);
        // A bare header: the switch carries its two values in the arguments and sends no data
        // behind them.
        EXPECT_EQ(requests[0].size(), 96u);
        EXPECT_EQ(h.command, 0x1000u);
        EXPECT_EQ(h.args[0], c.arg0);
        EXPECT_EQ(h.args[1], c.arg1);
    }
}

TEST(RpcTools, APortSettingThatIsNoPortIsRefused) {
    // The values just outside both ends of the range, a negative one, text, a number with a letter
    // after it, and twenty digits, which overflow 64 bits. Unlike neurontoggle's own arguments,
    // "9107x" must not pass as 9107.
    for (const char* value : {"abc", "0", "65536", "-5", "9107x", "99999999999999999999"}) {
        SCOPED_TRACE(value);
        const std::string setting = std::string("BRENMOOR_RPC_PORT=") + value;
        const std::string expected =
            std::string("BRENMOOR_RPC_PORT must be a port number from 1 to 65535, not \"") + value + "\".\n";
        for (const SToolRun& run : {RunTool(kToggle, {"0", "1"}, {setting}), RunTool(kProbe, {}, {setting})}) {
            EXPECT_EQ(run.exitCode, 255);
            // The refusal is the whole output: neurontoggle has not yet printed its connecting
            // line when it checks the setting.
            EXPECT_EQ(run.out, expected);
        }
    }
}

TEST(RpcTools, WithoutAnEngineBothGiveUpAfterTheClientsAttempts) {
    // Stays in scope until both tools have ended, since the expected texts hold only while nothing
    // answers on this port.
    const ReservedPort unused;
    const u16 port = unused.Port();
    ASSERT_NE(port, 0);
    SToolRun toggle, probe;
    // Side by side: each waits out the client's attempts (five of 2.5 s).
    // (Generous limits: on a loaded machine, under the sanitizers, starting a tool takes a while.)
    std::thread first([&] { toggle = RunTool(kToggle, {"0", "7"}, {PortSetting(port)}, 150); });
    std::thread second([&] { probe = RunTool(kProbe, {}, {PortSetting(port)}, 150); });
    // Both joins come before the first look at the results, which the threads write. In parallel
    // the two waits of 12.5 s cost the test one of them.
    first.join();
    second.join();
    const std::string noEngine = "No engine answered on localhost port " + std::to_string(port) +
                                 " within 12500 ms. Is a simulation running and serving that port?";
    for (const SToolRun* run : {&toggle, &probe}) {
        EXPECT_FALSE(run->timedOut);
        EXPECT_EQ(run->exitCode, 1) << run->out;
        // Five attempts of 2.5 s make 12.5 s; the bound leaves half a second for differences in
        // timing. A shorter run would mean that attempts were skipped.
        EXPECT_GE(run->seconds, 12.0);
        EXPECT_LT(run->seconds, 150.0);
        ASSERT_FALSE(ToolLines(run->out).empty());
        EXPECT_EQ(ToolLines(run->out).back(), noEngine);
    }
    EXPECT_EQ(toggle.out.substr(0, kConnecting.size()), kConnecting);
    // neuronprobe has no connecting line: it reports the failed query's status in hexadecimal,
    // then the same explanation as neurontoggle, which makes two lines.
    EXPECT_EQ(ToolLines(probe.out).front(), "IVarnelRpcApi::QueryNeurons() returned: 0x20000000");
    EXPECT_EQ(ToolLines(probe.out).size(), 2u);
}

// ---- neuronprobe against maps written by the test --------------------------------------------

constexpr u64 kRecord = 96, kCompartment = 96, kTerminal = 8;

/// A neuron map in named shared memory, written as another process would write it: record i
/// holds counts[i] compartments whose soma voltage is -50.25 - i, and two axon terminals.
class CSharedMapImage {
public:
    // Lays out all records first, then all compartments, then the terminals, which stay zero. For
    // counts {1, 0, 1} that is 3 * 96 + 2 * 96 + 6 * 8 = 528 bytes: record 0 points to offset 288,
    // records 1 and 2 both to 384, and the terminals begin at 480.
    explicit CSharedMapImage(const std::vector<u8>& counts) {
        // The process ID keeps test processes running side by side apart, and the counter keeps
        // the images within one process apart. Publish() refuses a name that exists, so a repeated
        // name would fail there.
        static std::atomic<u32> next{0};
        const std::string suffix = "ToolTest" + std::to_string(getpid()) + "x" + std::to_string(next++);
        mapName = "BrenmoorMemMap" + suffix;
        eventName = "BrenmoorMmapEvent" + suffix;
        const u64 n = counts.size();
        for (u8 c : counts) compartments += c;
        terminals = 2 * n;
        bytes.assign(n * kRecord + compartments * kCompartment + terminals * kTerminal, 0);
        u64 at = n * kRecord;
        for (u64 i = 0; i < n; ++i) {
            // Offset 48 of a record holds where its compartments start, counted in bytes from the
            // start of the map. Offset 80 holds how many there are, in a single byte.
            Put(i * kRecord + 48, at);
            bytes[i * kRecord + 80] = counts[i];
            const float v = -50.25f - float(i);
            // A record without compartments has no voltage slot. Writing one anyway would land in
            // the next record's first compartment or, for the last record, in the terminals. Of
            // several compartments, the first alone gets a voltage.
            if (counts[i]) memcpy(&bytes[at + 32], &v, 4);
            at += counts[i] * kCompartment;
        }
    }
    // Unlinking a name that does not exist merely fails, so an image that was never published
    // needs no special case. Without this the objects would outlive the test process.
    ~CSharedMapImage() {
        shm_unlink(("/" + mapName).c_str());
        // A tool that ended at a fatal error never closed its handle of the event, which keeps the
        // event's name alive.
        shm_unlink(("/" + eventName).c_str());
    }
    // Overwrites eight bytes at any alignment. The range is not checked, so `at` + 8 must not
    // exceed bytes.size(). A change made after Publish() does not reach the shared object, which
    // holds a copy.
    void Put(u64 at, u64 value) { memcpy(&bytes[at], &value, 8); }

    /// Writes the bytes into the named object (the object holds exactly them).
    bool Publish() {
        // O_EXCL makes this fail if the name is taken, also on a second call for the same image,
        // so a test cannot write into an object left by something else.
        const int fd = shm_open(("/" + mapName).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        if (fd < 0) return false;
        // A new shared memory object is empty. It must get its length before the copy, as touching
        // mapped pages beyond the object's end raises SIGBUS.
        bool ok = ftruncate(fd, off_t(bytes.size())) == 0;
        if (ok) {
            void* view = mmap(nullptr, bytes.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            ok = view != MAP_FAILED;
            if (ok) {
                memcpy(view, bytes.data(), bytes.size());
                munmap(view, bytes.size());
            }
        }
        // Closing the descriptor and removing the view leave the object and its contents in place
        // under its name, where the tool can open it until the destructor unlinks it.
        close(fd);
        return ok;
    }

    std::string mapName, eventName;
    std::vector<u8> bytes;
    u64 compartments = 0, terminals = 0;
};

/// What the test's engine answers to neuronprobe: `found` neurons (indices 500 + 3i) and the map.
class CProbeServer {
public:
    // Copies the map's sizes, so a test can let the engine claim something else than the map
    // holds. The event is created before the server starts, because the handler sets it. `map` may
    // be null when no mapping request is expected; otherwise it must outlive this object.
    CProbeServer(u32 found, CSharedMapImage* map) : found(found), map(map) {
        if (map) {
            size = map->bytes.size();
            compartments = map->compartments;
            terminals = map->terminals;
            refreshed = std::make_unique<CVarnelEvent>(map->eventName.c_str(), 0, 0);
        }
        server = std::make_unique<TestRpcServer>([this](const Frame& request) { return Answer(request); });
    }
    u16 Port() const { return server->Port(); }
    std::vector<Frame> Requests() const { return server->Requests(); }

    // The tests change these fields after construction and before they start the tool; the handler
    // reads them as requests come in.
    u32 found;
    u32 foundOfEveryType = ~0u;  ///< what a query without a type finds (~0: `found`)
    CSharedMapImage* map;
    u64 size = 0, compartments = 0, terminals = 0;  ///< what the mapping reply says
    u32 queryStatus = StatusOk;
    bool refresh = true;  ///< signal the event on an update request
    std::unique_ptr<CVarnelEvent> refreshed;

private:
    // Plays the engine's side of the whole exchange. Commands without a case here, such as 0x3001
    // and 0x4000, and also 0x3002, keep the reply as TestRpcServer::Reply prepares it.
    Frame Answer(const Frame& request) {
        return TestRpcServer::Reply(request, [&](const SRpcHeader& h, const u8*, IRpcDataMessage* reply) {
            void* data = nullptr;
            switch (h.command) {
                case 0x2001: {
                    // Argument 3 is the number of types in the query. With `found` 0 and
                    // foundOfEveryType 3, the query that names a type finds none and the one
                    // without a type finds three.
                    const u32 n = h.args[3] == 0 && foundOfEveryType != ~0u ? foundOfEveryType : found;
                    // Four bytes of data for each index found. A failed query announces no data,
                    // so the loop below must not write any either.
                    reply->SetReply(h.command, h.tag, queryStatus, n, 0, 0, 0, 0, 0, 0, 0,
                                    queryStatus == StatusOk ? 4 * u64(n) : 0);
                    reply->GetData(&data);
                    for (u32 i = 0; i < n && queryStatus == StatusOk; ++i) {
                        // The gaps (500, 503, 506) make the engine's index differ from the
                        // position in the map, so a tool that mixed the two up would print wrong
                        // lines.
                        const u32 index = 500 + 3 * i;
                        memcpy(static_cast<u8*>(data) + 4 * i, &index, 4);
                    }
                    break;
                }
                case 0x3000:
                    // The data are two fields of 256 bytes, the map's name and the event's.
                    // Clearing them first leaves no stray bytes behind the names. 0x77 is the
                    // handle that the tool must send back in its refresh and release requests.
                    reply->SetReply(h.command, h.tag, 0, size, compartments, terminals, 0x77, 0, 0, 0, 0, 512);
                    reply->GetData(&data);
                    memset(data, 0, 512);
                    snprintf(static_cast<char*>(data), 256, "%s", map->mapName.c_str());
                    snprintf(static_cast<char*>(data) + 256, 256, "%s", map->eventName.c_str());
                    break;
                case 0x3002:
                    // The tool waits for this event after asking for a refresh; with `refresh` off
                    // the request is still answered but the wait runs out. The event exists only
                    // if a map was given.
                    if (refresh) refreshed->Set();
                    break;
                default:
                    break;
            }
        });
    }
    // Declared last, so it is destroyed first, before the event and the other members that its
    // handler uses.
    std::unique_ptr<TestRpcServer> server;
};

std::vector<std::string> VoltageLines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.find("Vsoma=") != std::string::npos) out.push_back(l);
    return out;
}

TEST(Neuronprobe, PrintsTheMappedNeuronsThatHoldData) {
    // Neuron 1 has no compartments: its line is left out.
    CSharedMapImage map({1, 0, 1});
    ASSERT_TRUE(map.Publish());
    CProbeServer engine(3, &map);
    const SToolRun run = RunTool(kProbe, {}, {PortSetting(engine.Port())});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // Three neurons are mapped, yet two lines follow. Position 2 has index 500 + 3 * 2 = 506 and
    // voltage -50.25 - 2 = -52.25, so the skipped neuron does not shift the numbering.
    EXPECT_EQ(run.out,
              "Number of neurons found in PERICALCARINE and CUNEUS regions: 3\n"
              "Successfully mapped 3 neurons\n"
              "Neuron 0 (real idx: 500): Vsoma=-50.250 mv\n"
              "Neuron 2 (real idx: 506): Vsoma=-52.250 mv\n");

    // The requests in order: query, map, current into the first neuron, refresh, and the map
    // given back.
    const std::vector<Frame> requests = engine.Requests();
    ASSERT_EQ(requests.size(), 5u);
    const SRpcHeader query = HeaderOf(requests[0]);
    EXPECT_EQ(query.command, 0x2001u);
    EXPECT_EQ(query.args[0], 0u);
    // Argument 1 counts the regions and argument 3 the types.
    EXPECT_EQ(query.args[1], 2u);
    EXPECT_EQ(query.args[2], 0u);
    EXPECT_EQ(query.args[3], 1u);
    // The data are two region codes of two bytes and one type ID of sixteen: 4 + 16 = 20 bytes.
    // The codes therefore lie at 96 and 98, and the ID at 100.
    ASSERT_EQ(requests[0].size(), 96u + 20u);
    EXPECT_EQ(requests[0][96], 21);
    EXPECT_EQ(requests[0][98], 5);
    CVarnelGuid type;
    ASSERT_EQ(type.Parse("FFB01D37-2187-4ACA-BB71-73E407BA67CB", 36), StatusOk);
    EXPECT_EQ(memcmp(&requests[0][100], type.Bytes(), 16), 0);
    const SRpcHeader mapping = HeaderOf(requests[1]);
    EXPECT_EQ(mapping.command, 0x3000u);
    EXPECT_EQ(mapping.args[1], 3u);
    // One four-byte index for each of the three neurons, in the order in which the query returned
    // them.
    ASSERT_EQ(requests[1].size(), 96u + 12u);
    u32 indices[3];
    memcpy(indices, &requests[1][96], 12);
    EXPECT_EQ(indices[0], 500u);
    EXPECT_EQ(indices[2], 506u);
    const SRpcHeader current = HeaderOf(requests[2]);
    EXPECT_EQ(current.command, 0x4000u);
    EXPECT_EQ(current.args[1], 500u);
    EXPECT_EQ(current.args[2], 0u);
    // The current travels as the bit pattern of a float, not as the number 100.
    EXPECT_EQ(current.args[3], u64(FloatBits(100.0f)));
    const SRpcHeader update = HeaderOf(requests[3]);
    EXPECT_EQ(update.command, 0x3002u);
    // The handle from the mapping reply, which the release below must carry too.
    EXPECT_EQ(update.args[1], 0x77u);
    const SRpcHeader release = HeaderOf(requests[4]);
    EXPECT_EQ(release.command, 0x3001u);
    EXPECT_EQ(release.args[1], 0x77u);
}

TEST(Neuronprobe, ShowsAtMostTenAndNothingWhenNoneIsFound) {
    CSharedMapImage map(std::vector<u8>(25, 1));
    ASSERT_TRUE(map.Publish());
    CProbeServer many(25, &map);
    SToolRun run = RunTool(kProbe, {}, {PortSetting(many.Port())});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    const std::vector<std::string> shown = VoltageLines(ToolLines(run.out));
    ASSERT_EQ(shown.size(), 10u);
    // The tenth and last line shown: index 500 + 3 * 9 = 527 and voltage -50.25 - 9 = -59.25.
    EXPECT_EQ(shown[9], "Neuron 9 (real idx: 527): Vsoma=-59.250 mv");

    // None of the type, and none of any other: both counts, nothing mapped.
    CProbeServer none(0, nullptr);
    run = RunTool(kProbe, {}, {PortSetting(none.Port())});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out,
              "Number of neurons found in PERICALCARINE and CUNEUS regions: 0\n"
              "No neurons of type FFB01D37-2187-4ACA-BB71-73E407BA67CB there; probing the neurons of every type in "
              "those regions.\n"
              "Number of neurons found in PERICALCARINE and CUNEUS regions: 0\n");
    // Two queries and nothing more. With no neuron found the tool must not ask for a map, which
    // this server does not have.
    ASSERT_EQ(none.Requests().size(), 2u);
    EXPECT_EQ(HeaderOf(none.Requests()[1]).args[3], 0u);
    // The second query keeps the two region codes and drops the type ID, which leaves four bytes
    // of data.
    EXPECT_EQ(none.Requests()[1].size(), 96u + 4u);

    // A refused query is reported with its status; the run ends normally.
    CProbeServer refused(0, nullptr);
    refused.queryStatus = StatusNotRunning;
    run = RunTool(kProbe, {}, {PortSetting(refused.Port())});
    EXPECT_EQ(run.exitCode, 0);
    // A failed query is not the same as an empty one: the tool does not try again with every type.
    EXPECT_EQ(run.out, "IVarnelRpcApi::QueryNeurons() returned: 0x8000004\n");
}

TEST(Neuronprobe, ProbesEveryTypeWhereTheProjectHasNoneOfItsOwnOrTheTypeGiven) {
    // The default project has other cells than the traditional type: the tool probes those.
    CSharedMapImage map({1, 1, 1});
    ASSERT_TRUE(map.Publish());
    CProbeServer engine(0, &map);
    engine.foundOfEveryType = 3;
    SToolRun run = RunTool(kProbe, {}, {PortSetting(engine.Port())});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    std::vector<std::string> lines = ToolLines(run.out);
    // The first count, the notice that every type is probed, the second count, the mapping line
    // and three voltages make seven.
    ASSERT_EQ(lines.size(), 7u) << run.out;
    EXPECT_EQ(lines[2], "Number of neurons found in PERICALCARINE and CUNEUS regions: 3");
    EXPECT_EQ(lines[3], "Successfully mapped 3 neurons");
    EXPECT_EQ(VoltageLines(lines).size(), 3u);
    std::vector<Frame> requests = engine.Requests();
    // One more than in the plain run: two queries, then map, current, refresh and release.
    ASSERT_EQ(requests.size(), 6u);
    EXPECT_EQ(HeaderOf(requests[0]).args[3], 1u);
    EXPECT_EQ(HeaderOf(requests[1]).args[3], 0u);
    EXPECT_EQ(HeaderOf(requests[5]).command, 0x3001u);  // and the map given back

    // A type given on the command line is the one asked for, and only it.
    const std::string given = "50B80122-2880-4135-975D-8B7992A058B2";
    CProbeServer typed(0, nullptr);
    run = RunTool(kProbe, {given}, {PortSetting(typed.Port())});
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(run.out, "Number of neurons found in PERICALCARINE and CUNEUS regions: 0\n");
    requests = typed.Requests();
    // The server found nothing, but a type named by the user is not widened to every type, so no
    // second query follows.
    ASSERT_EQ(requests.size(), 1u);
    CVarnelGuid type;
    ASSERT_EQ(type.Parse(given.c_str(), u32(given.size())), StatusOk);
    ASSERT_EQ(requests[0].size(), 96u + 20u);
    EXPECT_EQ(memcmp(&requests[0][100], type.Bytes(), 16), 0);

    // What is no type ID, or more than one argument, is a usage error.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"L4SpinyStellate"}, {given, given}}) {
        SCOPED_TRACE(args[0]);
        run = RunTool(kProbe, args, {PortSetting(typed.Port())});
        EXPECT_EQ(run.exitCode, 255);
        EXPECT_NE(run.out.find("usage: neuronprobe [<Neuron type ID>]"), std::string::npos) << run.out;
    }
    // Still the one request from the run before: a usage error ends the tool before it contacts
    // the engine.
    EXPECT_EQ(typed.Requests().size(), 1u);
}

TEST(Neuronprobe, ADamagedMapIsReportedNotFollowed) {
    // Undamaged, the map has 3 * 96 + 3 * 96 + 6 * 8 = 624 bytes. One compartment more would need
    // 720. 2^61 terminals of 8 bytes make 2^64, which is 0 in 64-bit arithmetic. The wrapping
    // address, 2^64 - 9, plus one compartment of 96 comes out at 87, which looks in range. 200
    // compartments claimed by the last record need 19,200 bytes where it has 96.
    const struct {
        const char* what;
        // Spoils either the image or what the server says about it. Lambdas without captures
        // convert to this plain function pointer.
        void (*damage)(CSharedMapImage& map, CProbeServer& engine);
    } cases[] = {
        {"counts that do not make the length", [](CSharedMapImage&, CProbeServer& e) { e.compartments += 1; }},
        {"counts far beyond the length", [](CSharedMapImage&, CProbeServer& e) { e.terminals = u64(1) << 61; }},
        {"a compartment address past the end",
         [](CSharedMapImage& m, CProbeServer&) { m.Put(48, u64(m.bytes.size()) + 4096); }},
        {"a compartment address that wraps", [](CSharedMapImage& m, CProbeServer&) { m.Put(2 * 96 + 48, ~u64(0) - 8); }},
        {"more compartments than there are", [](CSharedMapImage& m, CProbeServer&) { m.bytes[2 * 96 + 80] = 200; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CSharedMapImage map({1, 1, 1});
        CProbeServer engine(3, &map);
        // Must come before Publish(), which copies the bytes into shared memory.
        c.damage(map, engine);
        ASSERT_TRUE(map.Publish());
        const SToolRun run = RunTool(kProbe, {}, {PortSetting(engine.Port())});
        // Exit code 2 sets damaged data apart from an engine that does not answer (1) and from a
        // refused key (3).
        EXPECT_EQ(run.exitCode, 2) << run.out;
        const std::vector<std::string> lines = ToolLines(run.out);
        ASSERT_EQ(lines.size(), 3u) << run.out;
        EXPECT_EQ(lines[1], "Successfully mapped 3 neurons");
        EXPECT_EQ(lines[2].rfind("The mapped neuron data is damaged: ", 0), 0u) << lines[2];
    }

    // A map that says it is longer than its object is not opened at all.
    CSharedMapImage shortMap({1, 1, 1});
    ASSERT_TRUE(shortMap.Publish());
    CProbeServer engine(3, &shortMap);
    // 512 more terminals of 8 bytes are exactly the 4096 bytes added, so counts and length still
    // agree. What is left wrong is that the object has 624 bytes and not the 4720 claimed, which
    // shows when it is opened.
    engine.size += 4096;
    engine.terminals += 512;
    const SToolRun run = RunTool(kProbe, {}, {PortSetting(engine.Port())});
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.out.find("CNeuronDataMap: shared memory mapping error"), std::string::npos) << run.out;
    EXPECT_TRUE(VoltageLines(ToolLines(run.out)).empty());
}

TEST(Neuronprobe, AnEngineThatNeverRefreshesIsGivenUpOn) {
    CSharedMapImage map({1});
    ASSERT_TRUE(map.Publish());
    CProbeServer engine(1, &map);
    engine.refresh = false;
    const SToolRun run = RunTool(kProbe, {}, {PortSetting(engine.Port())});
    EXPECT_FALSE(run.timedOut);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_GE(run.seconds, 12.0);
    const std::vector<std::string> lines = ToolLines(run.out);
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[2], "Event wait failed!");
    EXPECT_EQ(lines[3], "The engine did not refresh the mapped neurons within 12500 ms. Is the simulation running?");
    // The map is given back all the same: an engine that only paused would keep it otherwise.
    const std::vector<Frame> requests = engine.Requests();
    // Stops the test here if nothing was recorded, as back() on an empty vector is undefined.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(HeaderOf(requests.back()).command, 0x3001u);
    EXPECT_EQ(HeaderOf(requests.back()).args[1], 0x77u);
}

TEST(RpcTools, WithoutTheSecretAToolSaysWhyTheEngineDoesNotAnswer) {
    // The engine (the test's server) holds the secret; the tool is pointed at a file that does not
    // exist: the server lets it not in, and the tool says what it lacks.
    TestRpcServer engine([](const Frame& request) {
        return TestRpcServer::Reply(request, [](const SRpcHeader&, const u8*, IRpcDataMessage*) {});
    });
    const SToolRun run = RunTool(kToggle, {"0", "7"},
                                 {PortSetting(engine.Port()), "BRENMOOR_RPC_SECRET=/nonexistent-brenmoor/rpc.secret"}, 150);
    EXPECT_EQ(run.exitCode, 1) << run.out;
    // The tool is kept out while connecting, so its request never reaches the handler.
    EXPECT_TRUE(engine.Requests().empty());
    const std::vector<std::string> lines = ToolLines(run.out);
    ASSERT_EQ(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[1].rfind("No engine answered on localhost port ", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("This program holds no request/reply key (/nonexistent-brenmoor/rpc.secret: ", 0), 0u)
        << lines[2];
}

TEST(RpcTools, AToolWhoseKeyIsTurnedAwaySaysSoAtOnceAndHowToGetIn) {
    TestRpcServer engine(
        [](const Frame& request) {
            return TestRpcServer::Reply(request, [](const SRpcHeader&, const u8*, IRpcDataMessage*) {});
        },
        false, true);
    const SToolRun run = RunTool(kToggle, {"0", "7"}, {PortSetting(engine.Port())}, 150);
    // Code 3, not 1: the engine was there but refused the key. The two cases need different
    // remedies, so scripts can tell them apart.
    EXPECT_EQ(run.exitCode, 3) << run.out;
    EXPECT_TRUE(engine.Requests().empty());
    EXPECT_NE(run.out.find("The engine on localhost port " + std::to_string(engine.Port()) + " refused this program's"),
              std::string::npos)
        << run.out;
}

/// A folder of the test's own, with the secret's place in it.
struct SKeyFolder {
    std::string dir;
    SKeyFolder() {
        // mkdtemp writes the final name over the X characters, so this must be a writable array.
        // It creates the folder with mode 700.
        char pattern[] = "/tmp/brenmoor-keys-test-XXXXXX";
        dir = mkdtemp(pattern) ? pattern : "";
    }
    ~SKeyFolder() { std::system(("rm -rf '" + dir + "'").c_str()); }
    std::string Secret() const { return dir + "/rpc.secret"; }
    // Points the key tool at this folder, so a test does not touch the secret of the user who runs
    // it.
    std::vector<std::string> Environment() const { return {"BRENMOOR_RPC_SECRET=" + Secret()}; }
};

// The permission bits of a file. If stat fails the result is 01000, which lies outside the 0777
// mask and so cannot equal any real mode.
unsigned ModeOf(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? unsigned(info.st_mode & 0777) : 01000;
}

TEST(RpcKeysTool, ListsAllowsRemovesAndShowsTheKeys) {
    SKeyFolder folder;
    const std::vector<std::string> env = folder.Environment();
    SToolRun run = RunTool(kKeys, {}, env);
    // Without a command the usage goes to standard error with code 2, unlike the other two tools,
    // which print theirs on standard output and end with 255.
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("usage: brenmoor-rpc-keys"), std::string::npos) << run.err;
    run = RunTool(kKeys, {"list"}, env);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "Programs let in by their own keys (" + folder.dir + "/rpc.clients):\n  none\n");

    // A program's key: made the first time (mode 600), the same after.
    run = RunTool(kKeys, {"show", "labscript"}, env);
    ASSERT_EQ(run.exitCode, 0) << run.out;
    std::vector<std::string> lines = ToolLines(run.out);
    ASSERT_GE(lines.size(), 3u) << run.out;
    EXPECT_EQ(lines[0], "Made the key of labscript in " + folder.dir + "/clients/labscript.key (mode 600).");
    EXPECT_EQ(ModeOf(folder.dir + "/clients/labscript.key"), 0600u);
    // The first run prints an extra line about making the key, so the key's line is the third here
    // and the second in the run below.
    const std::string line = lines[2];
    // A key of 32 bytes is 40 characters in Z85. A space and the program's name at its host
    // follow, which is the form that `allow` takes as two arguments.
    ASSERT_EQ(line.find(' '), 40u) << line;
    EXPECT_EQ(line.substr(40, 11), " labscript@");
    run = RunTool(kKeys, {"show", "labscript"}, env);
    lines = ToolLines(run.out);
    ASSERT_GE(lines.size(), 2u) << run.out;
    EXPECT_EQ(lines[1], line);
    // The name becomes part of a file name under clients/, so a path, an empty name, a hidden file
    // and a name with a space are refused.
    for (const char* name : {"../escape", "", ".hidden", "two words"}) {
        const auto refused = RunTool(kKeys, {"show", name}, env);
        EXPECT_EQ(refused.exitCode, 1) << name;
        EXPECT_NE(refused.out.find("is no program's name"), std::string::npos) << name << ": " << refused.out;
    }

    // Allowed, listed, and taken off again.
    run = RunTool(kKeys, {"allow", line.substr(0, 40), "labscript@elsewhere"}, env);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(ModeOf(folder.dir + "/rpc.clients"), 0600u);
    run = RunTool(kKeys, {"list"}, env);
    EXPECT_NE(run.out.find("  " + line.substr(0, 40) + " labscript@elsewhere\n"), std::string::npos) << run.out;
    // A key may begin with '-' (one in 83 does): it is a key, not an option.
    std::string dashed;
    // About 83 tries are expected; the limit is there so that the loop ends in any case. The
    // buffers hold 40 characters and the terminating zero.
    for (int i = 0; i < 100000 && dashed.empty(); ++i) {
        char publicKey[41], secretKey[41];
        zmq_curve_keypair(publicKey, secretKey);
        if (publicKey[0] == '-') dashed = publicKey;
    }
    ASSERT_FALSE(dashed.empty());
    run = RunTool(kKeys, {"allow", dashed, "dashed@elsewhere"}, env);
    EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
    // `remove` takes a key as well as a name, and the leading '-' must pass there too.
    EXPECT_EQ(RunTool(kKeys, {"remove", dashed}, env).exitCode, 0);
    run = RunTool(kKeys, {"allow", "not-a-key"}, env);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("is no key of 40 Z85 characters"), std::string::npos) << run.out;
    run = RunTool(kKeys, {"remove", "labscript"}, env);
    EXPECT_EQ(run.exitCode, 0) << run.out;
    // The name alone matches the line labelled labscript@elsewhere; the host part is not needed.
    EXPECT_NE(run.out.find("Took 1 key of labscript off"), std::string::npos) << run.out;
    run = RunTool(kKeys, {"remove", "labscript"}, env);
    // Removing what is no longer listed is an error, so a mistyped name does not look like a
    // success.
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("No key of labscript is on"), std::string::npos) << run.out;
}

TEST(RpcKeysTool, RenewingMakesANewSecretAndSaysWhatItsHoldersMustDo) {
    SKeyFolder folder;
    SToolRun run = RunTool(kKeys, {"renew"}, folder.Environment());
    ASSERT_EQ(run.exitCode, 0) << run.out;
    EXPECT_EQ(ModeOf(folder.Secret()), 0600u);
    SRpcKeys first, second;
    std::string why;
    ASSERT_EQ(LoadRpcKeys(folder.Secret(), &first, &why), RpcSecretState::Read) << why;
    EXPECT_NE(run.out.find("Made a new secret in " + folder.Secret() + " (mode 600)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("every copy of the old secret is shut out"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("writes its new key to " + folder.dir + "/rpc.server"), std::string::npos) << run.out;
    // The first renewal made a secret where there was none; this one replaces an existing one.
    run = RunTool(kKeys, {"renew"}, folder.Environment());
    ASSERT_EQ(run.exitCode, 0) << run.out;
    ASSERT_EQ(LoadRpcKeys(folder.Secret(), &second, &why), RpcSecretState::Read) << why;
    // Both key pairs must change. If either public key stayed the same, holders of the old secret
    // would keep a part that still fits.
    EXPECT_STRNE(first.serverPublic, second.serverPublic);
    EXPECT_STRNE(first.clientPublic, second.clientPublic);
    // A secret others may write is not renewed over: its owner mends it first.
    chmod(folder.Secret().c_str(), 0666);
    run = RunTool(kKeys, {"renew"}, folder.Environment());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.out.find("was not renewed"), std::string::npos) << run.out;
}

// The tests read a tool's own lines apart from the log's, also where a key's Z85 text starts
// with '['.
TEST(ToolLines, LeaveOutTheLogsLinesAlone) {
    // A log line is '[', digits, ']' and a space, so "[12] " is dropped although nothing follows,
    // while "[7]" stays for want of the space. "[x]" and "[]" hold no digits and stay too. The
    // empty line is left out as well.
    const std::vector<std::string> lines =
        ToolLines("[2612250349389] a log line\n[x]Yq.3wz {key} labscript@host\n\n[12] \n[] not the log\nplain\n[7]");
    EXPECT_EQ(lines, (std::vector<std::string>{"[x]Yq.3wz {key} labscript@host", "[] not the log", "plain", "[7]"}));
}

}  // namespace

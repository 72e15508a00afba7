// The whole project load on the test library and a synthetic brain: configuration, files, brain
// model, tree, the copy into the block, then the request/reply server that serves it; its
// failures, its events, a second load into the same object, and the start-up that makes a failed
// load fatal.
#include "Eventually.h"
#include "LogCapture.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/ProjectTree.h"
#include "NeuroProject/tests/ProjectScratch.h"
#include "SimulationBlock.h"
#include "anatomy/BrainModel.h"
#include "RawRpcClient.h"
#include "control/EngineContext.h"
#include "control/ProjectStartup.h"
#include "control/VarnelRpcServer.h"
#include "runtime/BasicThread.h"

#include <gtest/gtest.h>

#include <zmq.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Undoes MakeBlock. The context and the lock are both looked up through the block, so they are
// released while its memory is still valid, and the delete comes last.
struct SBlockDeleter {
    void operator()(SSimulationBlock* b) const {
        EndEngineContext(b);
        DeleteStateLock(b);
        delete b;
    }
};
using BlockPtr = std::unique_ptr<SSimulationBlock, SBlockDeleter>;

// The caller owns the block through a pointer whose deleter also ends its context and lock. The
// lock is set up before the defaults are filled in.
BlockPtr MakeBlock() {
    BlockPtr block(new SSimulationBlock);
    InitializeStateLock(block.get());
    SetBlockDefaults(block.get(), true);
    return block;
}

/// Events the project posts, as the controller would receive them.
struct SPostedEvent {
    // Compared as an address and not dereferenced here, which is why tests may pass any non-null
    // pointer as the controller.
    CSimulationController* controller;
    i32 category, code;
    u64 data;
};
// The callback receives no pointer of the test's own, so the events collect in this shared list.
// It outlives a single test, so SetUp empties it, as do the loops that run several loads.
std::vector<SPostedEvent> posted;
void RecordEvent(CSimulationController* controller, i32 category, i32 code, u64 data) {
    posted.push_back({controller, category, code, data});
}

/// One request of 96 header bytes built by hand; the answer's bytes, or nothing on time-out.
std::vector<u8> ExchangeCommand(const std::string& endpoint, u32 command) {
    // The magic takes bytes 0 to 3, the command bytes 4 to 7, and the remaining 88 bytes stay
    // zero. The copies use the machine's byte order, so on a little-endian machine the frame
    // starts with 0xFE.
    u8 frame[96] = {};
    const u32 magic = 0xBEEFCAFE;
    memcpy(frame, &magic, 4);
    memcpy(frame + 4, &command, 4);
    void* context = zmq_ctx_new();
    void* socket = zmq_socket(context, ZMQ_REQ);
    // Keys and options are set before the connect, since most ZeroMQ socket options affect just
    // the connections made after them.
    UseKeys(socket, SharedTestKeys());
    // A linger of 0 drops unsent messages on close; without it zmq_ctx_term could wait forever for
    // a server that is not there. The receive gives up after 3000 milliseconds.
    const int linger = 0, timeout = 3000;
    zmq_setsockopt(socket, ZMQ_LINGER, &linger, sizeof linger);
    zmq_setsockopt(socket, ZMQ_RCVTIMEO, &timeout, sizeof timeout);
    std::vector<u8> answer;
    // Connecting over TCP succeeds even when nobody listens, because ZeroMQ connects in the
    // background. A missing server therefore shows up as a receive time-out and an empty answer,
    // not as a failure here.
    if (zmq_connect(socket, endpoint.c_str()) == 0 && zmq_send(socket, frame, sizeof frame, 0) == 96) {
        zmq_msg_t reply;
        zmq_msg_init(&reply);
        if (zmq_msg_recv(&reply, socket, 0) >= 0) {
            const u8* data = static_cast<const u8*>(zmq_msg_data(&reply));
            // The bytes are copied out because the message owns them and zmq_msg_close releases
            // them.
            answer.assign(data, data + zmq_msg_size(&reply));
        }
        zmq_msg_close(&reply);
    }
    // The socket is closed first: zmq_ctx_term blocks until the sockets of its context are closed.
    zmq_close(socket);
    zmq_ctx_term(context);
    return answer;
}

// Gives the address the server really bound, which is the one way to learn the port when the
// configuration asked for port 0. No server and a failed query both give an empty string.
std::string BoundEndpoint(const CProjectServer& served) {
    char endpoint[256] = {};
    IVarnelRpcServer* server = served.Server();
    if (!server || server->GetBoundEndpoint(endpoint, sizeof endpoint) != StatusOk) return "";
    return endpoint;
}

// Removes the first child of that name together with its content. The child has to exist, because
// the result of the lookup is handed on unchecked.
void XMLElementDelete(tinyxml2::XMLElement* parent, const char* name) {
    parent->DeleteChild(parent->FirstChildElement(name));
}

class ProjectLoadSequenceTest : public LogCaptureTest {
protected:
    // The block is made before the scratch folder is set as its home. If the folder could not be
    // prepared, the fatal assertion ends the set-up and the test body is skipped.
    void SetUp() override {
        LogCaptureTest::SetUp();
        scratch = std::make_unique<CProjectScratch>("project-load");
        ASSERT_TRUE(scratch->ok);
        block = MakeBlock();
        scratch->UseAsHome(block.get());
        posted.clear();
    }
    void TearDown() override {
        // The service holds a plain pointer to the project, so it goes first and takes its server
        // with it. The block is still alive at this point and is released later with the fixture's
        // members.
        served.reset();
        project.reset();
        scratch.reset();
        LogCaptureTest::TearDown();
    }

    std::unique_ptr<CProjectScratch> scratch;
    // Declared before the project and the service, so it is destroyed after both; a loaded project
    // keeps a plain pointer to this block.
    BlockPtr block;
    std::unique_ptr<CNeuroProject> project = std::make_unique<CNeuroProject>();
    // Built from project.get(), so it must stay below the project in the declaration order. The
    // null controller means that loads post no events until a test puts in a service with a
    // controller.
    std::unique_ptr<CProjectServer> served = std::make_unique<CProjectServer>(project.get(), nullptr, RecordEvent);
};

TEST_F(ProjectLoadSequenceTest, FixtureProjectLoadsEndToEnd) {
    // Port 0 lets the system pick a free port, so tests that do not care about the number cannot
    // collide with one in use.
    scratch->WriteConfig(0);
    ASSERT_TRUE(served->LoadProject(block.get(), "Project.xml")) << log;
    EXPECT_TRUE(project->IsLoaded());
    EXPECT_EQ(project->block, block.get());

    // The block: the project's network size and four tracts per neuron.
    EXPECT_EQ(block->NumNeurons, 32768u);
    // Four tracts for each of 32768 neurons: 4 * 32768 = 131072.
    EXPECT_EQ(block->TractCount, 131072u);
    EXPECT_EQ(block->sizeFactor, 0.3f);
    EXPECT_EQ(block->MappingPrecision, 0);

    // The brain model: every triangle of the generated data set, placed and measured.
    EXPECT_EQ(theBrainModel.loaded, 1);
    // The expected number comes from the manifest of the generated data, so it follows the
    // generator and not a constant in this test.
    EXPECT_EQ(theBrainModel.totalTriangleCount, scratch->brain->manifest.U("total.triangles")) << log;
    EXPECT_GT(block->claimedMemory, 0u);
    // Measured after placement: the layer bounds of the thickness maps start at the pial surface.
    ASSERT_FALSE(project->anatomy.layerMaps.empty());
    EXPECT_EQ(project->anatomy.layerMaps[0].layerBounds[0][0], 1.0f);
    EXPECT_FALSE(std::filesystem::exists(scratch->dir / "temp.xml"));  // only when asked for

    // The tree and the configuration.
    ASSERT_NE(project->ProjectTree(), nullptr);
    EXPECT_EQ(NeuroProjectIsLoaded(project.get()), 1);
    EXPECT_STREQ(ProjectTreeNodeName(ProjectTreeRoot(NeuroProjectTree(project.get()))), "Simulation");
    EXPECT_EQ(project->computeEngines.size(), 1u);
    EXPECT_EQ(project->distanceBiasUsed, 1);  // L23Basket's axons fall off non-linearly

    // The steps in their order, the server last.
    const char* steps[] = {"Loading brain geometry...", "Brain geometry successfully loaded.",
                           "Workaround:  forcing tract mapping precision to diffuse!", "Starting RPC Server on port 0..."};
    // Each search starts where the previous step was found, so a step logged too early counts as
    // missing. A missing step leaves the position unchanged, and the later ones are still checked.
    size_t at = 0;
    for (const char* step : steps) {
        const size_t found = log.find(step, at);
        EXPECT_NE(found, std::string::npos) << step << "\n" << log;
        if (found != std::string::npos) at = found;
    }
    ASSERT_NE(served->Server(), nullptr);
    const std::string endpoint = BoundEndpoint(*served);
    // rfind with position 0 can match just at the start, which makes it a prefix test. The port
    // after the colon is not known in advance.
    EXPECT_EQ(endpoint.rfind("tcp://127.0.0.1:", 0), 0u) << endpoint;
    const std::vector<u8> pong = ExchangeCommand(endpoint, 0x0000);
    ASSERT_EQ(pong.size(), 96u);
    // 0xFE is the lowest byte of 0xBEEFCAFE, which comes first in little-endian order.
    EXPECT_EQ(pong[0], 0xFE);  // magic of a real reply
}

TEST_F(ProjectLoadSequenceTest, BrainSummaryIsWrittenWhenTheFrontEndAsksForIt) {
    scratch->WriteConfig(0);
    dumpBrainSwitch = 1;
    const bool ok = served->LoadProject(block.get(), "Project.xml");
    // The switch is global, so it is put back before the assertion. A failed ASSERT_TRUE leaves
    // the test at once and would keep the switch on for the tests that follow.
    dumpBrainSwitch = 0;
    ASSERT_TRUE(ok) << log;
    EXPECT_TRUE(std::filesystem::exists(scratch->dir / "temp.xml"));
}

TEST_F(ProjectLoadSequenceTest, SecondLoadLeavesExactlyOneServerOnThePort) {
    // A fixed port is needed here: with port 0 the second server would get a number of its own,
    // and a first server still listening would go unnoticed.
    const u16 port = FreeLoopbackPort();
    ASSERT_NE(port, 0);
    scratch->WriteConfig(port);
    ASSERT_TRUE(served->LoadProject(block.get(), "Project.xml")) << log;
    // The count is polled because threads start and stop on their own schedule, not in step with
    // the call that causes it.
    ASSERT_TRUE(Eventually([] { return EngineThreadRegistry().Count(ThreadCategoryServer) == kRpcServerThreads; }));

    // The second project is another network size; the port is the same.
    ASSERT_TRUE(scratch->EditXml("Project.xml", [](tinyxml2::XMLDocument& d) {
        d.RootElement()->FirstChildElement("BaseSimulationParams")->FirstChildElement("NumNeurons")->SetText("65536");
    }));
    // Kept for the comparison of addresses below and not to be dereferenced, as the second load
    // replaces the tree.
    const CProjectTree* firstTree = project->ProjectTree();
    // The first load's messages are dropped, so the shutdown and listen checks below speak about
    // the second load alone.
    log.clear();
    ASSERT_TRUE(served->LoadProject(block.get(), "Project.xml")) << log;
    EXPECT_TRUE(Logged("Shutting Down RPC Server...")) << log;
    EXPECT_FALSE(Logged("unable to listen")) << log;
    EXPECT_EQ(block->NumNeurons, 65536u);
    EXPECT_EQ(project->neuronTypes.size(), 6u);
    EXPECT_NE(project->ProjectTree(), nullptr);
    EXPECT_NE(project->ProjectTree(), firstTree);  // (an address could be reused; the root is what counts)
    EXPECT_STREQ(ProjectTreeNodeName(ProjectTreeRoot(project->ProjectTree())), "Simulation");

    // The new server holds the port, and its threads are the only server threads.
    EXPECT_EQ(BoundEndpoint(*served), "tcp://127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(ExchangeCommand(BoundEndpoint(*served), 0x0000).size(), 96u);
    EXPECT_TRUE(Eventually([] { return EngineThreadRegistry().Count(ThreadCategoryServer) == kRpcServerThreads; }));

    // Ending the project's service stops its server.
    served.reset();
    EXPECT_TRUE(Eventually([] { return EngineThreadRegistry().Count(ThreadCategoryServer) == 0; }));
}

TEST_F(ProjectLoadSequenceTest, ServerThatCannotListenLeavesTheLoadStandingAndSaysWhereToChooseAnother) {
    // Replaces the fixture's service, whose null controller would leave the event list empty and
    // the check of the posted code without anything to look at.
    served = std::make_unique<CProjectServer>(project.get(), reinterpret_cast<CSimulationController*>(block.get()),
                                              RecordEvent);  // any non-null link
    const u16 port = FreeLoopbackPort();
    // Someone else holds the port.
    void* context = zmq_ctx_new();
    // This socket stays bound through the loop and the start-up check, so the port remains taken
    // until it is closed further down.
    void* holder = zmq_socket(context, ZMQ_REP);
    const int linger = 0;
    zmq_setsockopt(holder, ZMQ_LINGER, &linger, sizeof linger);
    ASSERT_EQ(zmq_bind(holder, ("tcp://127.0.0.1:" + std::to_string(port)).c_str()), 0);

    // The extra text is added to the configuration. The first case fails because of the held port;
    // the second fails by its address alone, as 300 exceeds the 255 that fits in one part of an
    // IPv4 address.
    const struct {
        const char* what;
        std::string extra;
        std::string address;
    } cases[] = {
        {"port taken", "", "127.0.0.1"},
        {"address that names nothing", "<RpcAddress>300.1.2.3</RpcAddress>", "300.1.2.3"},
    };
    const std::string warning = "WARNING: The RPC server cannot listen on ";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        scratch->WriteConfig(port, c.extra);
        posted.clear();
        log.clear();
        EXPECT_TRUE(served->LoadProject(block.get(), "Project.xml")) << log;
        EXPECT_TRUE(project->IsLoaded());
        EXPECT_EQ(served->Server(), nullptr);
        // One warning that names the port and the settings to change.
        const size_t at = log.find(warning);
        ASSERT_NE(at, std::string::npos) << log;
        // Searching again from one character further on finds a second copy if there is one, so
        // npos here means exactly one warning.
        EXPECT_EQ(log.find(warning, at + 1), std::string::npos) << log;
        // Cuts the warning out up to its line end, so the checks below cannot be met by other log
        // lines. Without a newline the length becomes huge and substr stops at the end of the log.
        const std::string line = log.substr(at, log.find('\n', at) - at);
        EXPECT_NE(line.find(c.address + " port " + std::to_string(port)), std::string::npos) << line;
        EXPECT_NE(line.find("<RpcPort>"), std::string::npos) << line;
        EXPECT_NE(line.find("<RpcAddress>"), std::string::npos) << line;
        EXPECT_NE(line.find("BrenmoorConfig.xml"), std::string::npos) << line;
        ASSERT_FALSE(posted.empty());
        // The same code as a load whose server started: a port that cannot be opened does not turn
        // the load into a failure.
        EXPECT_EQ(posted.back().code, 0x200);
    }
    // The start-up of a simulation goes on with the project: nothing is fatal.
    block->projectReloadPending = 1;
    snprintf(block->projectPath, sizeof block->projectPath, "Project.xml");
    scratch->WriteConfig(port);
    EXPECT_TRUE(LoadPendingProject(block.get(), served.get()));
    EXPECT_FALSE(Logged("Unable to load simulation project!")) << log;
    EXPECT_EQ(block->projectReloadPending, 0);
    // Closing the socket merely starts the release. zmq_ctx_term returns when the socket is really
    // gone, so the load below can bind the port.
    zmq_close(holder);
    zmq_ctx_term(context);

    // Once the port is free the same project is served again.
    scratch->WriteConfig(port);
    ASSERT_TRUE(served->LoadProject(block.get(), "Project.xml")) << log;
    const std::vector<u8> answer = ExchangeCommand(BoundEndpoint(*served), 0x0000);
    ASSERT_EQ(answer.size(), 96u);
    EXPECT_EQ(answer[0], 0xFE);
}

TEST_F(ProjectLoadSequenceTest, FailuresReturnFalseAndPostProjectLoadFailed) {
    served = std::make_unique<CProjectServer>(project.get(), reinterpret_cast<CSimulationController*>(block.get()),
                                              RecordEvent);  // any non-null link
    // One way to make a load fail. The change is applied to a valid scratch project, and the
    // message has to appear in the log at the given level.
    struct SCase {
        const char* what;
        std::function<void(CProjectScratch&)> prepare;
        std::string message;
        int level;
    };
    // Taken from the tinyxml2 enumeration, so the expected text stays right if the library numbers
    // its errors differently.
    const std::string notFound = std::to_string(unsigned(tinyxml2::XML_ERROR_FILE_NOT_FOUND));
    const std::vector<SCase> cases = {
        {"no configuration", [](CProjectScratch& s) { s.RemoveConfig(); },
         "Error loading system configuration (BrenmoorConfig.xml), tinyxml error code: " + notFound + "!", 3},
        {"configuration without engines",
         [](CProjectScratch& s) { s.WriteText("BrenmoorConfig.xml", "<SystemConfig><ComputeEngines/></SystemConfig>"); },
         "Encountered an error while parsing system configuration (BrenmoorConfig.xml)", 3},
        {"bad RpcAddress",
         [](CProjectScratch& s) { s.WriteConfig(0, "<RpcAddress>127.0.0.1;x y</RpcAddress>"); },
         "Invalid <RpcAddress> in the system configuration: \"127.0.0.1;x y\"!", 3},
        {"project without ProjectConfig", [](CProjectScratch& s) { s.WriteText("Project.xml", "<Other/>"); },
         "Unable to locate <ProjectConfig> section in the project xml file!\n", 1},
        {"missing required option",
         [](CProjectScratch& s) {
             // Takes one required option out of an otherwise valid project. The expected message
             // is just the option's name, so the wording around it may change freely.
             s.EditXml("Project.xml", [](tinyxml2::XMLDocument& d) {
                 XMLElementDelete(d.RootElement()->FirstChildElement("BaseSimulationParams"), "AnatomyData");
             });
         },
         "AnatomyData", 3},
        {"brain data path too long for its files",
         [](CProjectScratch& s) {
             s.EditXml("Anatomy.xml", [](tinyxml2::XMLDocument& d) {
                 // One slash and 252 letters give a path of 253 characters, which leaves too
                 // little room for the file names added to it.
                 d.RootElement()->FirstChildElement("BrainData")->SetText(("/" + std::string(252, 'b')).c_str());
             });
         },
         "Error occurred during loading of brain model data.", 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets an undamaged copy, so what one case removed or rewrote cannot cause the
        // failure of the next. The project, service and block are shared, so the cases also show
        // that a failed load can be followed by another.
        CProjectScratch fresh("project-fail");  // works in its own folder for the length of the case
        ASSERT_TRUE(fresh.ok);
        fresh.UseAsHome(block.get());
        fresh.WriteConfig(0);
        // Runs after the valid configuration is written, because several cases overwrite or remove
        // that very file.
        c.prepare(fresh);
        posted.clear();
        // The load runs inside the helper, which gives back the level at which the message was
        // logged; the inner check covers the return value.
        EXPECT_EQ(LoggedLevel([&] { EXPECT_FALSE(served->LoadProject(block.get(), "Project.xml")); }, c.message),
                  c.level)
            << log;
        EXPECT_FALSE(project->IsLoaded());
        EXPECT_EQ(served->Server(), nullptr);
        ASSERT_FALSE(posted.empty());
        EXPECT_EQ(posted.back().category, 2);
        // A failed load posts 0x201 where a successful one posts 0x200, in the same category 2.
        EXPECT_EQ(posted.back().code, 0x201);
        EXPECT_EQ(posted.back().data, 0u);
    }
}

TEST_F(ProjectLoadSequenceTest, SuccessPostsProjectLoadedToTheController) {
    scratch->WriteConfig(0);
    // Without a controller nothing is posted.
    ASSERT_TRUE(served->LoadProject(block.get(), "Project.xml")) << log;
    EXPECT_TRUE(posted.empty());
    auto* controller = reinterpret_cast<CSimulationController*>(block.get());
    // The new service is built on the same project before the assignment destroys the old one.
    // Both use port 0, so their servers cannot compete for a port.
    served = std::make_unique<CProjectServer>(project.get(), controller, RecordEvent);
    ASSERT_TRUE(served->LoadProject(block.get(), "Project.xml")) << log;
    // Exactly one event: the load must not report its stages or repeat the result.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].controller, controller);
    EXPECT_EQ(posted[0].category, 2);
    EXPECT_EQ(posted[0].code, 0x200);
}

TEST_F(ProjectLoadSequenceTest, ResetEmptiesTheProjectAndAsksTheBlockToReload) {
    scratch->WriteConfig(0, "<RpcAddress>0.0.0.0</RpcAddress>");
    ASSERT_TRUE(served->LoadProject(block.get(), "Project.xml")) << log;
    EXPECT_EQ(project->rpcAddress, "0.0.0.0");
    EXPECT_EQ(BoundEndpoint(*served).rfind("tcp://0.0.0.0:", 0), 0u) << BoundEndpoint(*served);
    // Cleared first, so the 1 found at the end can come from nowhere but the reset.
    block->projectReloadPending = 0;
    served->ResetProject();
    EXPECT_FALSE(project->IsLoaded());
    EXPECT_EQ(served->Server(), nullptr);
    EXPECT_EQ(project->ProjectTree(), nullptr);
    // From here on the values are the defaults of an empty project, not leftovers of the loaded
    // one: the port was 0 and the neuron count was not zero before the reset.
    EXPECT_EQ(project->RpcPort, 9107);
    EXPECT_EQ(project->rpcAddress, "127.0.0.1");
    EXPECT_TRUE(project->computeEngines.empty());
    EXPECT_TRUE(project->baseTypes.empty());
    EXPECT_TRUE(project->neuronTypes.empty());
    EXPECT_EQ(project->params.NumNeurons, 0);
    EXPECT_EQ(project->anatomy.structureName, "cortex");
    EXPECT_EQ(project->anatomy.layerCount, 6);
    // The brain model is a global outside the project object, so the reset has to unload it as
    // well.
    EXPECT_EQ(theBrainModel.loaded, 0);
    EXPECT_EQ(block->projectReloadPending, 1);
}

TEST_F(ProjectLoadSequenceTest, StartUpLoadsAPendingProjectOnce) {
    scratch->WriteConfig(0);
    snprintf(block->projectPath, sizeof block->projectPath, "%s", "Project.xml");
    block->projectReloadPending = 0;
    // With nothing pending the result is false and the project stays untouched, so false here does
    // not mean that a load failed.
    EXPECT_FALSE(LoadPendingProject(block.get(), served.get()));
    EXPECT_FALSE(project->IsLoaded());
    block->projectReloadPending = 1;
    EXPECT_TRUE(LoadPendingProject(block.get(), served.get())) << log;
    EXPECT_TRUE(project->IsLoaded());
    // The load clears the flag itself. Together with the first half of the test this means that a
    // further call would load nothing.
    EXPECT_EQ(block->projectReloadPending, 0);
}

// The death test below matches what the child process writes to standard error, so the log is sent
// there. The length is passed on explicitly, so the text need not end in a zero byte.
void ConsoleToStandardError(void*, const char* text, size_t length) { fwrite(text, 1, length, stderr); }

// The start-up has to end the process itself with status 1. If it returned, the statement would
// exit with status 0 and the test would fail. Both messages must appear in this order, with any
// text between them.
TEST(ProjectStartupDeathTest, MissingSystemConfigurationEndsTheStartUp) {
    // In this style the child runs the test program afresh instead of just forking, so threads
    // left by earlier tests cannot upset it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child repeats the test from its beginning, so this folder is prepared there as well as
    // in the parent.
    CProjectScratch scratch("project-death");
    ASSERT_TRUE(scratch.ok);
    // Without BrenmoorConfig.xml in the current directory.
    EXPECT_EXIT(
        {
            SetLogConsoleSink(ConsoleToStandardError, nullptr);
            fatalMessageBox = 1;
            BlockPtr block = MakeBlock();
            scratch.UseAsHome(block.get());
            snprintf(block->projectPath, sizeof block->projectPath, "%s", "Project.xml");
            block->projectReloadPending = 1;
            CNeuroProject project;
            CProjectServer served(&project);
            LoadPendingProject(block.get(), &served);
            fprintf(stderr, "the start-up went on\n");
            exit(0);
        },
        ::testing::ExitedWithCode(1),
        "Error loading system configuration \\(BrenmoorConfig\\.xml\\), tinyxml error code: [0-9]+!"
        "(.|\n)*Unable to load simulation project!");
}

}  // namespace

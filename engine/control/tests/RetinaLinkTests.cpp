// The engine's side of the retina: the library chosen for the engine's level, the model made
// from the block's settings, and the ganglion cells' terminals written into the slots the growth
// planned, a cell beyond its plan refused; a fatal error of the retina ends as the engine's own.
#include "LogCapture.h"
#include "NeuroProject/NeuroProject.h"
#include "SimulationBlock.h"
#include "circuit/NetworkBuild.h"
#include "control/RetinaLink.h"
#include "neuronData.h"
#include "optiloom/RetinaInterface.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

TEST(RetinaLink, TheRetinaBuildFollowsTheEnginesLevel) {
    const struct {
        const char* level;
        const char* module;
    } cases[] = {{"PLAIN", "Optiloom64"},          {"SSE4", "Optiloom64_SSE4"}, {"AVX", "Optiloom64_AVX"},
                 {"AVX2", "Optiloom64_AVX2"},      {"AVX512", "Optiloom64_AVX2"}, {"", "Optiloom64"},
                 {nullptr, "Optiloom64"}};
    for (const auto& c : cases) EXPECT_EQ(RetinaModuleFor(c.level), c.module) << (c.level ? c.level : "null");
}

class RetinaLinkTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        std::string error;
        ASSERT_TRUE(LoadRetinaLibrary(&error)) << error;
        block = std::make_unique<SSimulationBlock>();
        memset(block.get(), 0, sizeof(SSimulationBlock));
        SetProjectOf(block.get(), &project);
        block->RetinalInput = 1;
        block->retinaWidth = 40;
        block->retinaHeight = 30;
        block->retinaTimeStep = 0.001f;
        project.params.RetinaVideoFPS = 100;
    }
    void TearDown() override {
        RetinaDestroy(block.get());
        SetProjectOf(block.get(), nullptr);
        LogCaptureTest::TearDown();
    }
    CNeuroProject project;
    std::unique_ptr<SSimulationBlock> block;
};

TEST_F(RetinaLinkTest, TerminalsFillThePlannedSlotsAndNoMore) {
    RetinaCreate(block.get(), SRetinaCreateArgs{0, 0, 2});
    IRetinaInterface* retina = RetinaOf(block.get());
    ASSERT_NE(retina, nullptr);
    const u32 cells = retina->GetCellCount();
    ASSERT_EQ(cells, 2u * 40 * 30);
    // The growth plans two targets for cell 5 and one for the last cell.
    retina->GetCellTargetsByIndex(0, 5)->count = 2;
    retina->GetCellTargetsByIndex(0, cells - 1)->count = 1;
    RetinaAllocateTargets(block.get());
    EXPECT_EQ(RetinaTerminalCapacity(5), 2u);
    EXPECT_EQ(RetinaTerminalCapacity(6), 0u);
    EXPECT_EQ(RetinaTerminalCapacity(cells), 0u);

    RetinaAddTerminal(block.get(), 5, SAxonTerminal{1234, 10, 1, 0});
    RetinaAddTerminal(block.get(), 5, SAxonTerminal{99, 10, 0, 0});
    RetinaAddTerminal(block.get(), cells - 1, SAxonTerminal{7, 10, 0, 0});
    RetinaPublishTargets(block.get());
    ASSERT_EQ(block->externalSourceCount, cells);
    const auto* table = reinterpret_cast<const RgcTargetRecord*>(block->externalSources);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(table[5].count, 2u);
    SAxonTerminal first;
    memcpy(&first, table[5].targets[0].bytes, sizeof first);
    EXPECT_EQ(first.synapse, 1234u);
    EXPECT_EQ(first.delay, 10);
    EXPECT_EQ(first.node, 1);

    // One more than planned, and a cell that does not exist, end the build with the reason.
    EXPECT_THROW(RetinaAddTerminal(block.get(), 5, SAxonTerminal{1, 10, 0, 0}), FatalExit);
    EXPECT_TRUE(Logged("Retinal ganglion cell 5 has more targets than the 2 planned for it!")) << log;
    EXPECT_THROW(RetinaAddTerminal(block.get(), cells + 3, SAxonTerminal{1, 10, 0, 0}), FatalExit);
    EXPECT_TRUE(Logged("does not exist")) << log;
}

// The engine's fatal message in the test below: the title and the text on standard error, marked
// as the host's, so that the death test sees what reached it.
void ShowAsTheHost(const char* title, const char* text) {
    fprintf(stderr, "host message <%s> <%s>\n", title, text);
    fflush(stderr);
}

TEST_F(RetinaLinkTest, AFatalErrorOfTheRetinaReachesTheEnginesMessageAndEnd) {
    // The retina keeps its own copy of the log. Its viewer without a window system is a fatal
    // error on the viewer's thread: the engine's message shows the retina's text and the engine's
    // end ends the process (its exit hook, where it has one, told the retina's status). Each
    // child loads the library afresh (the death test runs the program again).
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto runWithTheViewer = [this](bool hostExit) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        fatalMessageBox = 1;
        SetFatalMessageHandler(ShowAsTheHost);
        if (hostExit)
            SetFatalExitHook([](int status) { std::_Exit(40 + status); });
        else
            SetFatalExitHook(nullptr);
        block->simulationState = 1;
        block->stepCounter = 1;
        RetinaCreate(block.get(), SRetinaCreateArgs{1, 0, 2});
        IRetinaInterface* retina = RetinaOf(block.get());
        if (!retina) std::_Exit(5);
        retina->Start();
        std::this_thread::sleep_for(std::chrono::seconds(60));
        std::_Exit(6);  // the viewer did not end the process
    };
    EXPECT_EXIT(runWithTheViewer(false), testing::ExitedWithCode(1),
                "Failed to initialize GLFW\nhost message <Brenmoor - FATAL ERROR!> <Failed to initialize GLFW>\n");
    EXPECT_EXIT(runWithTheViewer(true), testing::ExitedWithCode(41),
                "Failed to initialize GLFW\nhost message <Brenmoor - FATAL ERROR!> <Failed to initialize GLFW>\n");
    GTEST_FLAG_SET(death_test_style, "fast");
}

}  // namespace

// The engine's side of the retina: the library chosen for the engine's level, the model made
// from the block's settings, and the ganglion cells' terminals written into the slots the growth
// planned, a cell beyond its plan refused.
#include "LogCapture.h"
#include "NeuroProject/NeuroProject.h"
#include "SimulationBlock.h"
#include "circuit/NetworkBuild.h"
#include "control/RetinaLink.h"
#include "neuronData.h"
#include "optiloom/RetinaInterface.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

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

}  // namespace

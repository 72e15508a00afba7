// The control window's buttons driving a real start, pause and stop of a small network (the test
// network stands in for network construction) of the test library's project.
#include "FrontEndTestSupport.h"

#include "NeuroProject/tests/ProjectScratch.h"
#include "circuit/NetworkBuild.h"
#include "console/StandaloneFrontEnd.h"
#include "control/ControlWindow.h"
#include "control/EngineContext.h"
#include "control/simulationControl.h"
#include "control/tests/SmallNetwork.h"
#include "frontend/ControlDialogs.h"
#include "frontend/HostDialogs.h"
#include "runtime/ProcessSetup.h"
#include "varnel/VarnelEvent.h"

#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

namespace {

class ToolboxSimulationTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        hostedMode.store(true);  // more than one start in this process
        scratch = std::make_unique<CProjectScratch>("toolbox");
        ASSERT_TRUE(scratch->ok);
        scratch->WriteConfig(FreeLoopbackPort());
        ASSERT_TRUE(scratch->EditXml("Project.xml", [](tinyxml2::XMLDocument& d) {
            d.RootElement()->FirstChildElement("BaseSimulationParams")->FirstChildElement("NumNeurons")->SetText("2048");
        }));
        block = MakeBlock();
        EngineContextOf(block.get()).services.networkBuild = BuildSmallNetwork;
        snprintf(block->projectPath, sizeof block->projectPath, "%s", (scratch->dir / "Project.xml").c_str());
        scratch->UseAsHome(block.get());
        block->projectReloadPending = 1;
        dialog = static_cast<QWidget*>(frontEndHost.createDialog(IDD_TOOLBOX, block.get()));
        ASSERT_NE(dialog, nullptr);
    }
    void TearDown() override {
        PumpUntil([] { return ToolboxActionsRunning() == 0; });
        if (block && GetSimulationState(block.get()) != SimulationStopped) StopSimulation(block.get());
        if (dialog) frontEndHost.destroyDialog(dialog);
        PumpUntil([] { return !StartWaitThreadRunning(); });
        block.reset();
        hostedMode.store(false);
        scratch.reset();
        FrontEndTest::TearDown();
    }
    QPushButton* Button(u32 id) const { return DialogControl<QPushButton>(dialog, id); }
    // A click the debounce accepts.
    void Click(u32 id) {
        LastToolboxActionTick.store(0);
        QTest::mouseClick(Button(id), Qt::LeftButton);
    }
    bool Shows(u32 state, const char* start, const char* pause, bool configuration) {
        return PumpUntil([&] {
            return ToolboxActionsRunning() == 0 && GetSimulationState(block.get()) == state &&
                   Button(IDC_TOOLBOX_START)->text() == start && Button(IDC_TOOLBOX_PAUSE)->text() == pause &&
                   Button(IDC_TOOLBOX_CONFIGURATION)->isEnabled() == configuration &&
                   Button(IDC_TOOLBOX_START)->isEnabled();
        }, 60.0);
    }

    std::unique_ptr<CProjectScratch> scratch;
    BlockPtr block;
    QWidget* dialog = nullptr;
};

TEST_F(ToolboxSimulationTest, StartPauseResumeAndStopByTheButtons) {
    ASSERT_TRUE(Shows(SimulationStopped, "&Start Simulation", "&Pause Simulation", true));
    // The 3-D view that releases a started simulation is not there: release it at once.
    processInfo.startEvent->Set();
    Click(IDC_TOOLBOX_START);
    // The buttons follow the simulation once the start has let it run.
    ASSERT_TRUE(Shows(SimulationRunning, "&Stop Simulation", "&Pause Simulation", false)) << log;
    EXPECT_TRUE(Button(IDC_TOOLBOX_VISUALISATION)->isEnabled());
    Click(IDC_TOOLBOX_PAUSE);
    ASSERT_TRUE(Shows(SimulationPaused, "&Stop Simulation", "R&esume Simulation", false));
    Click(IDC_TOOLBOX_PAUSE);
    ASSERT_TRUE(Shows(SimulationRunning, "&Stop Simulation", "&Pause Simulation", false));
    Click(IDC_TOOLBOX_START);
    ASSERT_TRUE(Shows(SimulationStopped, "&Start Simulation", "&Pause Simulation", true)) << log;
    EXPECT_FALSE(Button(IDC_TOOLBOX_PAUSE)->isEnabled());
    EXPECT_TRUE(Logged("Simulation stopped. All resources are released.")) << log;
}

// Outside a host one simulation per process: once it stopped, the start button says that a new
// simulation needs a new run (pressing it ends the program).
TEST_F(ToolboxSimulationTest, AfterTheOneStandaloneSimulationTheStartButtonSaysANewRunIsNeeded) {
    hostedMode.store(false);
    AllowAnotherStandaloneSimulation();
    ASSERT_TRUE(Shows(SimulationStopped, "&Start Simulation", "&Pause Simulation", true));
    EXPECT_FALSE(NewSimulationNeedsNewRun());
    processInfo.startEvent->Set();
    Click(IDC_TOOLBOX_START);
    ASSERT_TRUE(Shows(SimulationRunning, "&Stop Simulation", "&Pause Simulation", false)) << log;
    Click(IDC_TOOLBOX_START);
    ASSERT_TRUE(Shows(SimulationStopped, kToolboxQuitForNewRun, "&Pause Simulation", true)) << log;
    EXPECT_TRUE(NewSimulationNeedsNewRun());
    // A host may run one simulation after another: there the button starts the next.
    hostedMode.store(true);
    CToolboxWindow::Of(dialog)->UpdateButtons();
    EXPECT_EQ(Button(IDC_TOOLBOX_START)->text(), "&Start Simulation");
    AllowAnotherStandaloneSimulation();
}

TEST_F(ToolboxSimulationTest, TheKeysPauseThroughTheWindowsAction) {
    processInfo.startEvent->Set();
    Click(IDC_TOOLBOX_START);
    ASSERT_TRUE(Shows(SimulationRunning, "&Stop Simulation", "&Pause Simulation", false)) << log;
    frontEndState.toolboxWindow = dialog;
    frontEndState.keyStateTable[u8('P')] = 1;
    ProcessKeyCommands(frontEndState.keyStateTable, block.get());
    frontEndState.toolboxWindow = nullptr;
    EXPECT_EQ(frontEndState.keyStateTable[u8('P')], 0);
    ASSERT_TRUE(Shows(SimulationPaused, "&Stop Simulation", "R&esume Simulation", false));
    // V switches the view through its action.
    frontEndState.keyStateTable[u8('V')] = 1;
    ProcessKeyCommands(frontEndState.keyStateTable, block.get());
    ASSERT_TRUE(PumpUntil([&] { return ToolboxActionsRunning() == 0 && block->visualizationEnabled == 0; }));
}

}  // namespace

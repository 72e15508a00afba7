// A host program that carries none of the front end's templates (as the IDE carries only the
// stimulus panel, this one carries nothing): the dialogs cannot be made and everything else runs.
#include "FrontEndTestSupport.h"

#include "control/FrontEndHost.h"
#include "control/SimulationController.h"
#include "control/VisController.h"
#include "control/simulationControl.h"
#include "frontend/ControlDialogs.h"
#include "frontend/HostDialogs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<int> windows{0};

class BareHostTest : public FrontEndTest {};

TEST_F(BareHostTest, NoTemplateNoDialog) {
    EXPECT_FALSE(HostCarriesDialogs());
    BlockPtr block = MakeBlock();
    for (u32 id : {IDD_TOOLBOX, IDD_STIMULUS_PANEL, IDD_EXPERIMENT_PANEL}) {
        errno = 0;
        EXPECT_EQ(frontEndHost.createDialog(id, block.get()), nullptr) << id;
        EXPECT_EQ(errno, ENOENT) << id;
    }
    CConfigurationSheet sheet(nullptr, block.get());
    EXPECT_FALSE(sheet.Ok());
    EXPECT_TRUE(Logged("Failed to create Property Sheet.\nWin32 GetLastError() is 2: No such file or directory")) << log;
    EXPECT_EQ(ShowConfigurationSheet(nullptr, block.get()), 1);
}

TEST_F(BareHostTest, AHostWithoutThePanelStillGetsTheView) {
    windows.store(0);  // this case's windows only (the process may have run it before)
    auto* saved = frontEndHost.runVisualisationWindow;
    frontEndHost.runVisualisationWindow = [](SSimulationBlock*) { ++windows; };
    ISimulationController* sim = CreateSimulation();
    ASSERT_TRUE(sim->Initialize());
    IVisController* vis = CreateVisualization();
    vis->AttachSimulation(sim);
    EXPECT_EQ(vis->Start(0), 1);
    EXPECT_TRUE(PumpUntil([] { return windows.load() == 1; }));
    void* panel = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(sim->GetParameter(kParameterStimulusPanel, 0, sizeof panel, &panel), 0u);
    EXPECT_EQ(panel, nullptr);
    vis->Release();
    sim->Release();
    frontEndHost.runVisualisationWindow = saved;
    hostedMode.store(false);
    hostedWindows.hostWindow.store(0);
}

}  // namespace

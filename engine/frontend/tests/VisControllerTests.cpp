// The visualisation controller as a host program drives it, with the templates this test program
// carries (the stimulus panel among them) and a stand-in for the 3-D window.
#include "FrontEndTestSupport.h"

#include "control/FrontEndHost.h"
#include "control/SimulationController.h"
#include "control/VisController.h"
#include "control/simulationControl.h"
#include "frontend/HostDialogs.h"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QSlider>

#include <gtest/gtest.h>

#include <atomic>

namespace {

std::atomic<SSimulationBlock*> windowBlock{nullptr};

void FakeWindow(SSimulationBlock* block) { windowBlock.store(block); }

class VisControllerTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        savedWindow = frontEndHost.runVisualisationWindow;
        frontEndHost.runVisualisationWindow = FakeWindow;
        windowBlock.store(nullptr);
    }
    void TearDown() override {
        frontEndHost.runVisualisationWindow = savedWindow;
        if (void* panel = hostedWindows.stimulusPanel.exchange(nullptr)) frontEndHost.destroyDialog(panel);
        hostedMode.store(false);
        hostedWindows.hostWindow.store(0);
        SetLogWindowTarget(nullptr);
        for (ISimulationController* c : controllers) c->Release();
        FrontEndTest::TearDown();
    }
    ISimulationController* Controller() {
        ISimulationController* c = CreateSimulation();
        EXPECT_NE(c, nullptr);
        EXPECT_TRUE(c->Initialize());
        controllers.push_back(c);
        return c;
    }

    void (*savedWindow)(SSimulationBlock*) = nullptr;
    std::vector<ISimulationController*> controllers;
};

TEST_F(VisControllerTest, StartWithoutASimulationFailsAndStaysStandalone) {
    IVisController* vis = CreateVisualization();
    ASSERT_NE(vis, nullptr);
    EXPECT_EQ(vis->Start(0x1234), 0);
    EXPECT_FALSE(hostedMode.load());
    EXPECT_EQ(hostedWindows.hostWindow.load(), 0u);
    EXPECT_TRUE(Logged("Error occurred while attempting to create visualization instance!\n")) << log;
    EXPECT_EQ(windowBlock.load(), nullptr);
    vis->Reserved();
    vis->Release();
    InitializeVisControllerFactory();
    InitializeVisControllerFactory();
}

TEST_F(VisControllerTest, ASecondSimulationReplacesTheFirstWithoutTouchingIt) {
    auto* vis = static_cast<CVisControllerImpl*>(CreateVisualization());
    ISimulationController* first = Controller();
    ISimulationController* second = Controller();
    vis->AttachSimulation(first);
    EXPECT_EQ(vis->Attached(), first);
    vis->AttachSimulation(second);
    EXPECT_EQ(vis->Attached(), second);
    int state = -1;
    first->GetState(&state);
    EXPECT_EQ(state, 0);  // the first one is still usable
    vis->DetachSimulation();
    EXPECT_EQ(vis->Attached(), nullptr);
    vis->Release();
}

TEST_F(VisControllerTest, StartGoesHostedMakesThePanelInsideTheHostAndRunsTheView) {
    QWidget host;
    host.resize(640, 480);
    host.show();
    const u64 id = u64(host.winId());
    ISimulationController* sim = Controller();
    SSimulationBlock* block = static_cast<CSimulationController*>(sim)->GetSimulationBlock();
    ASSERT_NE(block, nullptr);
    block->visualizationEnabled = 0;
    IVisController* vis = CreateVisualization();
    vis->AttachSimulation(sim);
    EXPECT_EQ(vis->Start(id), 1);
    EXPECT_TRUE(hostedMode.load());
    EXPECT_EQ(hostedWindows.hostWindow.load(), id);
    EXPECT_EQ(block->visualizationEnabled, 1);
    ASSERT_TRUE(PumpUntil([&] { return windowBlock.load() == block; }));
    EXPECT_TRUE(Logged("Visualization Engine Async. Thread Started!\n")) << log;

    // The host asks the simulation controller for the panel.
    void* panel = nullptr;
    EXPECT_EQ(sim->GetParameter(kParameterStimulusPanel, 0, sizeof panel, &panel), 0u);
    ASSERT_NE(panel, nullptr);
    auto* widget = static_cast<QWidget*>(panel);
    EXPECT_EQ(widget->parentWidget(), &host);
    EXPECT_EQ(widget->windowTitle(), "Activity Panel (press C to hide)");
    EXPECT_TRUE(widget->isVisible());
    EXPECT_NE(DialogControl<QSlider>(widget, 1020), nullptr);
    vis->Release();  // the view's thread is not the controller's to stop
}

TEST_F(VisControllerTest, WithoutAWindowSystemTheViewIsMissingButTheStartSucceeds) {
    // An engine built without its 3-D window: the entry keeps its headless start value.
    frontEndHost.runVisualisationWindow = HeadlessFrontEnd::RunWithoutWindow;
    ISimulationController* sim = Controller();
    auto* vis = static_cast<CVisControllerImpl*>(CreateVisualization());
    vis->AttachSimulation(sim);
    EXPECT_EQ(vis->Start(0), 1);
    EXPECT_FALSE(vis->VisualisationStarted());
    EXPECT_TRUE(Logged("No visualization window is available in this build")) << log;
    vis->Release();
}

TEST_F(VisControllerTest, TheLogWindowGetsTheBannerAndThenTheLog) {
    IVisController* vis = CreateVisualization();
    auto edit = std::make_unique<QPlainTextEdit>();
    EXPECT_EQ(vis->SetLogWindow(edit.get()), 1);
    ASSERT_TRUE(PumpUntil([&] { return edit->toPlainText().contains("Cortical Neural Network Simulator"); }));
    const QString stars(62, '*');
    const QStringList lines = edit->toPlainText().split('\n');
    ASSERT_GE(lines.size(), 6);
    EXPECT_EQ(lines[0], "");
    EXPECT_EQ(lines[1], stars);
    EXPECT_EQ(lines[2], "    Brenmoor v1.32 - Cortical Neural Network Simulator");
    EXPECT_EQ(lines[5], stars);
    EXPECT_FALSE(Logged("Cortical Neural Network Simulator")) << log;  // not on the console

    LogMessage(LogNormal, 0, "after the banner");
    ASSERT_TRUE(PumpUntil([&] { return edit->toPlainText().contains("after the banner"); }));
    EXPECT_FALSE(edit->toPlainText().contains('\r'));

    // A log window that goes away hands the lines back to the console.
    edit.reset();
    LogMessage(LogNormal, 0, "to the console");
    Pump(5);
    EXPECT_TRUE(Logged("to the console")) << log;

    // A widget that is no edit window is none.
    QLineEdit notAnEditor;
    EXPECT_EQ(vis->SetLogWindow(&notAnEditor), 1);
    LogMessage(LogNormal, 0, "still the console");
    EXPECT_TRUE(Logged("still the console")) << log;

    // Nor is a pointer to anything but a live widget: a host's record of its own, or an edit
    // window that is gone.
    SLogWindow record{};
    EXPECT_EQ(vis->SetLogWindow(&record), 1);
    auto gone = std::make_unique<QPlainTextEdit>();
    void* stale = gone.get();
    gone.reset();
    EXPECT_EQ(vis->SetLogWindow(stale), 1);
    LogMessage(LogNormal, 0, "no window took this");
    EXPECT_TRUE(Logged("no window took this")) << log;
    vis->Release();
}

TEST_F(VisControllerTest, TheElevatedRelaunchSaysOnceThatThereIsNone) {
    RelaunchElevated();
    RelaunchElevated();
    size_t count = 0;
    for (size_t at = log.find("is not started on this system"); at != std::string::npos;
         at = log.find("is not started on this system", at + 1))
        ++count;
    // Once in the process: this case's first run says it, a repetition in the same process not.
    static size_t said = 0;
    said += count;
    EXPECT_EQ(said, 1u);
    EXPECT_FALSE(IsWow64());
}

}  // namespace

// The control window and the stimulus panel on the templates the test program carries.
#include "FrontEndTestSupport.h"

#include "circuit/SensoryStimulator.h"
#include "console/StandaloneFrontEnd.h"
#include "control/ControlWindow.h"
#include "frontend/ControlDialogs.h"
#include "frontend/HostDialogs.h"
#include "frontend/QtFrontEnd.h"

#include "platform/Clock.h"

#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <vector>

namespace {

// The view's entries the control window calls.
std::atomic<int> colourTableBuilds{0};
// Counts the builds during which a second thread could not take the state lock. It equals
// colourTableBuilds only if the lock was held for each build. These counters live outside the
// fixture, so SetUp() has to zero them for each case.
std::atomic<int> colourTableBuildsLocked{0};
std::atomic<int> shaderReloads{0};

class ToolboxTest : public FrontEndTest {
protected:
    void SetUp() override {
        FrontEndTest::SetUp();
        block = MakeBlock();
        colourTableBuilds = colourTableBuildsLocked = shaderReloads = 0;
        // No click of an earlier case counts against this case's first one (the debounce).
        LastToolboxActionTick.store(0);
        // Keeps the host's entries before two of them are replaced. The host table is global, so
        // TearDown() must put these two back or later tests would call the counters.
        installedHost = frontEndHost;
        // Probes the lock from inside the call. A second thread tries to take it: if the caller
        // holds it, `got` is still false after the wait and the locked counter rises.
        frontEndHost.buildColourTables = [](SSimulationBlock* b) {
            ++colourTableBuilds;
            // Called under the state lock: a second locker must not get in meanwhile.
            std::atomic<bool> got{false};
            // It has to be another thread, as the question is whether someone other than the
            // caller can get in. It captures `got` by reference, so it must be joined before this
            // function returns.
            std::thread other([&] {
                LockSimulationState(b);
                got = true;
                UnlockSimulationState(b);
            });
            platform::SleepMs(20);
            if (!got) ++colourTableBuildsLocked;
            // Lets the waiting thread through. Joining with the lock still held would deadlock, as
            // that thread ends only after it has had the lock.
            UnlockSimulationState(b);
            other.join();
            // Takes the lock back, because the caller still counts on holding it and will release
            // it itself.
            LockSimulationState(b);
        };
        frontEndHost.shaderUniformsChanged = [] { ++shaderReloads; };
        dialog = static_cast<QWidget*>(frontEndHost.createDialog(IDD_TOOLBOX, block.get()));
        ASSERT_NE(dialog, nullptr);
    }
    void TearDown() override {
        // An action carries pointers to the dialog and the block, so the running ones have to end
        // before the dialog is destroyed.
        PumpUntil([] { return ToolboxActionsRunning() == 0; });
        if (dialog) frontEndHost.destroyDialog(dialog);
        frontEndHost.buildColourTables = installedHost.buildColourTables;
        frontEndHost.shaderUniformsChanged = installedHost.shaderUniformsChanged;
        FrontEndTest::TearDown();
    }
    QPushButton* Button(u32 id) const { return DialogControl<QPushButton>(dialog, id); }
    // Clicks as a user would, after the previous click's debounce.
    void Click(u32 id) { QTest::mouseClick(Button(id), Qt::LeftButton); }
    // True once no action is running, false if the wait times out. The extra Pump(5) delivers what
    // a finishing action left in the event queue, so the controls are up to date when a case reads
    // them; the comma expression drops its result.
    bool ActionsDone() { return PumpUntil([] { return ToolboxActionsRunning() == 0; }) && (Pump(5), true); }

    BlockPtr block;
    QWidget* dialog = nullptr;
    SFrontEndHost installedHost{};
};

TEST_F(ToolboxTest, TheTemplateGivesCaptionButtonsAndSlider) {
    EXPECT_EQ(dialog->windowTitle(), "Simulation Control (press C to hide)");
    for (u32 id : {IDC_TOOLBOX_START, IDC_TOOLBOX_PAUSE, IDC_TOOLBOX_VISUALISATION, IDC_TOOLBOX_CONFIGURATION,
                   IDC_TOOLBOX_TWEAKS})
        EXPECT_NE(Button(id), nullptr) << id;
    EXPECT_EQ(Button(IDC_TOOLBOX_CONFIGURATION)->text(), "Simulation Configuration...");
    EXPECT_EQ(Button(IDC_TOOLBOX_TWEAKS)->text(), "Visualization Tweaks");
    auto* slider = DialogControl<QSlider>(dialog, IDC_TOOLBOX_TRANSPARENCY);
    ASSERT_NE(slider, nullptr);
    EXPECT_EQ(slider->minimum(), 0);
    // 80 steps of 0.005 make 0.4, the highest transparency the slider can set.
    EXPECT_EQ(slider->maximum(), 80);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(DialogBlock(dialog), block.get());
}

// Sets state and visualisation flag by hand, refreshes, and compares text and enabling with a
// table. The table's rules: start stays enabled and reads Stop while a simulation runs or is
// paused, pause and the visualisation switch need a simulation, and the configuration is open only
// when stopped. The visualisation text follows the flag alone.
TEST_F(ToolboxTest, ButtonsFollowEveryState) {
    struct Case {
        u32 state;
        u8 visualisation;
        const char* start;
        bool startOn;
        const char* pause;
        bool pauseOn;
        const char* vis;
        bool visOn;
        bool configOn;
    } cases[] = {
        {SimulationStopped, 1, "&Start Simulation", true, "&Pause Simulation", false, "&Turn Visualisation OFF", false, true},
        {SimulationRunning, 1, "&Stop Simulation", true, "&Pause Simulation", true, "&Turn Visualisation OFF", true, false},
        {SimulationPaused, 1, "&Stop Simulation", true, "R&esume Simulation", true, "&Turn Visualisation OFF", true, false},
        {SimulationRunning, 0, "&Stop Simulation", true, "&Pause Simulation", true, "&Turn Visualisation ON", true, false},
        {SimulationStopped, 0, "&Start Simulation", true, "&Pause Simulation", false, "&Turn Visualisation ON", false, true},
    };
    for (const Case& c : cases) {
        SetSimulationState(block.get(), c.state);
        block->visualizationEnabled = c.visualisation;
        frontEndHost.updateToolboxButtons(dialog);
        const std::string at = "state " + std::to_string(c.state) + " vis " + std::to_string(c.visualisation);
        EXPECT_EQ(Button(IDC_TOOLBOX_START)->text(), c.start) << at;
        EXPECT_EQ(Button(IDC_TOOLBOX_START)->isEnabled(), c.startOn) << at;
        EXPECT_EQ(Button(IDC_TOOLBOX_PAUSE)->text(), c.pause) << at;
        EXPECT_EQ(Button(IDC_TOOLBOX_PAUSE)->isEnabled(), c.pauseOn) << at;
        EXPECT_EQ(Button(IDC_TOOLBOX_VISUALISATION)->text(), c.vis) << at;
        EXPECT_EQ(Button(IDC_TOOLBOX_VISUALISATION)->isEnabled(), c.visOn) << at;
        EXPECT_EQ(Button(IDC_TOOLBOX_CONFIGURATION)->isEnabled(), c.configOn) << at;
        // The transparency controls depend on neither the state nor the flag, so they are expected
        // enabled in each row.
        for (u32 id : {IDC_TOOLBOX_TWEAKS, IDC_TOOLBOX_TRANSPARENCY, IDC_TOOLBOX_TRANSPARENCY_LABEL})
            EXPECT_TRUE(DialogControl<QWidget>(dialog, id)->isEnabled()) << at;
    }
    // While the simulation is being made the buttons stay as they were.
    SetSimulationState(block.get(), SimulationInitialising);
    // The last row left the buttons as for a stopped simulation. A refresh while initialising must
    // not touch them, so start still reads Start and the configuration is still enabled.
    frontEndHost.updateToolboxButtons(dialog);
    EXPECT_EQ(Button(IDC_TOOLBOX_START)->text(), "&Start Simulation");
    EXPECT_TRUE(Button(IDC_TOOLBOX_CONFIGURATION)->isEnabled());
    SetSimulationState(block.get(), SimulationStopped);
}

// Slider position p stands for a transparency of p * 0.005, and the label shows the opacity, 100 *
// (1 - transparency). A user's move sets value, label and shaders before setValue() returns, while
// the colour tables are built by an action that has to be waited for.
TEST_F(ToolboxTest, TransparencySliderSetsTheValueLabelShadersAndColourTables) {
    auto* slider = DialogControl<QSlider>(dialog, IDC_TOOLBOX_TRANSPARENCY);
    auto* label = DialogControl<QLabel>(dialog, IDC_TOOLBOX_TRANSPARENCY_LABEL);
    // From the block: 0.4 is position 80 and 60 % opacity.
    EXPECT_EQ(slider->value(), 80);
    EXPECT_EQ(label->text(), "Neuron transparency: 60.0 %");

    slider->setValue(60);  // as a drag or a click on the slider does
    // 60 * 0.005 = 0.3, which the label shows as 100 - 30 = 70 %.
    EXPECT_FLOAT_EQ(block->neuronTransparency, 0.3f);
    EXPECT_EQ(label->text(), "Neuron transparency: 70.0 %");
    EXPECT_EQ(shaderReloads.load(), 1);
    // The counters for the colour tables may be read only after this wait, since the build belongs
    // to the action.
    ASSERT_TRUE(ActionsDone());
    EXPECT_EQ(colourTableBuilds.load(), 1);
    EXPECT_EQ(colourTableBuildsLocked.load(), 1);  // built under the state lock

    // The key commands change the value and ask for the controls to follow.
    block->neuronTransparency = 0.065f;
    // 0.065 / 0.005 gives position 13, and 100 - 6.5 gives 93.5 %. The slider is moved here by the
    // program, and must not send the value round again as if the user had dragged it.
    frontEndHost.updateTransparencyControls(dialog);
    EXPECT_EQ(slider->value(), 13);
    EXPECT_EQ(label->text(), "Neuron transparency: 93.5 %");
    EXPECT_EQ(shaderReloads.load(), 1);  // a programmatic move is no user's change

    const struct {
        int position;
        f32 transparency;
        const char* label;
    } cases[] = {{0, 0.0f, "Neuron transparency: 100.0 %"}, {1, 0.005f, "Neuron transparency: 99.5 %"},
                 {80, 0.4f, "Neuron transparency: 60.0 %"}};
    // Checks the conversion in both directions, so that a value set from the slider and shown
    // again lands on the same position: 1 gives 0.005, and 0.005 gives 1.
    for (const auto& c : cases) {
        EXPECT_FLOAT_EQ(TransparencyFromSlider(c.position), c.transparency);
        EXPECT_EQ(TransparencySliderPosition(c.transparency), c.position);
        char text[256];
        FormatTransparencyLabel(c.transparency, text, sizeof text);
        EXPECT_STREQ(text, c.label);
    }
    // Eight bytes hold seven characters and the terminating zero, which is exactly "Neuron " with
    // its space.
    char tiny[8];
    FormatTransparencyLabel(0.3f, tiny, sizeof tiny);
    EXPECT_STREQ(tiny, "Neuron ");  // cut to the buffer
}

// The first click starts the toggle and the second is refused by the debounce. Then the debounce
// function is called with chosen tick counts, so its limits are checked without depending on real
// time.
TEST_F(ToolboxTest, TwoClicksWithin300MsStartOneAction) {
    SetSimulationState(block.get(), SimulationRunning);
    frontEndHost.updateToolboxButtons(dialog);
    ASSERT_TRUE(Button(IDC_TOOLBOX_VISUALISATION)->isEnabled());
    const u64 start = platform::TickCountMs();
    Click(IDC_TOOLBOX_VISUALISATION);
    Click(IDC_TOOLBOX_VISUALISATION);  // within 300 ms of the first
    ASSERT_TRUE(ActionsDone());
    // Toggling a flag takes hardly any time, yet the action must last at least
    // kToolboxActionMinMs.
    EXPECT_GE(platform::TickCountMs() - start, kToolboxActionMinMs);
    // The flag started at 1. Had both clicks been accepted, it would be back at 1.
    EXPECT_EQ(block->visualizationEnabled, 0);  // toggled once
    EXPECT_EQ(Button(IDC_TOOLBOX_VISUALISATION)->text(), "&Turn Visualisation ON");
    EXPECT_TRUE(Button(IDC_TOOLBOX_START)->isEnabled());
    EXPECT_TRUE(Button(IDC_TOOLBOX_TWEAKS)->isEnabled());

    // The debounce itself: a click 300 ms after the last accepted one is refused, later accepted.
    LastToolboxActionTick.store(0);
    // Accepted ticks become the new reference, refused ones do not. After 1000, tick 1100 is 100
    // ms later and 1300 exactly 300 ms, both refused; 1301 is 301 ms after 1000 and passes. Had
    // the refused 1300 moved the reference, 1301 would be only 1 ms later and fail.
    EXPECT_TRUE(AcceptToolboxClick(1000));
    EXPECT_FALSE(AcceptToolboxClick(1100));
    EXPECT_FALSE(AcceptToolboxClick(1300));
    EXPECT_TRUE(AcceptToolboxClick(1301));
    EXPECT_TRUE(AcceptToolboxClick(1301 + 301));
    // In unsigned 32-bit arithmetic 0x100 - 0xFFFFFF00 is 0x200, so 512 ms have passed and the
    // click counts. A plain comparison of the two ticks would take the new one for an earlier one.
    LastToolboxActionTick.store(0xFFFFFF00u);  // the tick count wraps
    EXPECT_TRUE(AcceptToolboxClick(0x100));

    // Drops the made-up reference tick of the checks above before a real click is compared with
    // the real clock.
    LastToolboxActionTick.store(0);
    Click(IDC_TOOLBOX_VISUALISATION);
    ASSERT_TRUE(ActionsDone());
    EXPECT_EQ(block->visualizationEnabled, 1);
    EXPECT_EQ(Button(IDC_TOOLBOX_VISUALISATION)->text(), "&Turn Visualisation OFF");
    SetSimulationState(block.get(), SimulationStopped);
}

// Watches the controls during an action: disabled while it works, then set again from the
// simulation's state.
TEST_F(ToolboxTest, ThePauseActionHoldsTheControlsWhileItWorks) {
    // Running without a compute manager: the pause has nothing to pause, the action still runs.
    SetSimulationState(block.get(), SimulationRunning);
    frontEndHost.updateToolboxButtons(dialog);
    Click(IDC_TOOLBOX_PAUSE);
    // The action runs beside the event loop, so the disabled start button is the sign that it has
    // begun. The action's minimum duration leaves time to look at the other controls before they
    // come back.
    ASSERT_TRUE(PumpUntil([&] { return !Button(IDC_TOOLBOX_START)->isEnabled(); }));
    for (u32 id : {IDC_TOOLBOX_PAUSE, IDC_TOOLBOX_VISUALISATION, IDC_TOOLBOX_CONFIGURATION, IDC_TOOLBOX_TWEAKS,
                   IDC_TOOLBOX_TRANSPARENCY, IDC_TOOLBOX_TRANSPARENCY_LABEL})
        EXPECT_FALSE(DialogControl<QWidget>(dialog, id)->isEnabled()) << id;
    ASSERT_TRUE(ActionsDone());
    EXPECT_TRUE(Button(IDC_TOOLBOX_START)->isEnabled());
    EXPECT_TRUE(Button(IDC_TOOLBOX_PAUSE)->isEnabled());
    // Disabled by the state now, not by the action: a simulation exists, so its configuration
    // stays closed.
    EXPECT_FALSE(Button(IDC_TOOLBOX_CONFIGURATION)->isEnabled());
    EXPECT_TRUE(Button(IDC_TOOLBOX_TWEAKS)->isEnabled());
    SetSimulationState(block.get(), SimulationStopped);
}

// No click and no call of updateToolboxButtons() here: the window has to notice the new state by
// itself while events are pumped, in both directions.
TEST_F(ToolboxTest, TheButtonsFollowAStateChangedElsewhere) {
    // The start's wait for the 3-D view lets the simulation run later than the start action ends.
    SetSimulationState(block.get(), SimulationRunning);
    EXPECT_TRUE(PumpUntil([&] { return Button(IDC_TOOLBOX_START)->text() == "&Stop Simulation"; }, 5.0));
    EXPECT_FALSE(Button(IDC_TOOLBOX_CONFIGURATION)->isEnabled());
    SetSimulationState(block.get(), SimulationStopped);
    EXPECT_TRUE(PumpUntil([&] { return Button(IDC_TOOLBOX_START)->text() == "&Start Simulation"; }, 5.0));
}

TEST_F(ToolboxTest, ADisabledButtonStartsNothing) {
    // Stopped: pause and the visualisation switch are disabled.
    QTest::mouseClick(Button(IDC_TOOLBOX_PAUSE), Qt::LeftButton);
    // Goes round the button. Qt drops a mouse click on a disabled widget, but Command() is reached
    // directly, so the window must itself refuse a command whose button is disabled.
    CToolboxWindow::Of(dialog)->Command(IDC_TOOLBOX_VISUALISATION);
    EXPECT_EQ(ToolboxActionsRunning(), 0u);
    EXPECT_EQ(block->visualizationEnabled, 1);
}

// Calls the action function directly on the test's thread, with an action object on the stack that
// outlives the call. With the simulation stopped there is nothing to pause or resume: the state
// must stay stopped, and the minimum duration still applies.
TEST_F(ToolboxTest, PauseActionInAStateWithoutSimulationOnlyRefreshes) {
    SToolboxAction action{dialog, block.get()};
    const u64 start = platform::TickCountMs();
    PauseResumeAction(&action);
    EXPECT_GE(platform::TickCountMs() - start, kToolboxActionMinMs);
    Pump(5);
    EXPECT_EQ(GetSimulationState(block.get()), SimulationStopped);
    EXPECT_EQ(Button(IDC_TOOLBOX_START)->text(), "&Start Simulation");
}

TEST_F(ToolboxTest, TweaksExpandAndCollapseTheWindow) {
    // QRect::bottom() is the last row inside the rectangle, so + 1 gives the first row below it;
    // 16 is the margin under the lowest visible control. The expanded height is worked out in the
    // same way from the hint.
    const int collapsed = Button(IDC_TOOLBOX_TWEAKS)->geometry().bottom() + 1 + 16;
    // Expanded it ends below the transparency label and the line under it.
    QLabel* hint = dialog->findChild<QLabel*>(QStringLiteral("transparencyHint"));
    ASSERT_NE(hint, nullptr);
    EXPECT_GT(hint->geometry().top(), DialogControl<QLabel>(dialog, IDC_TOOLBOX_TRANSPARENCY_LABEL)->geometry().bottom());
    const int expanded = hint->geometry().bottom() + 1 + 16;
    EXPECT_EQ(dialog->height(), collapsed);
    EXPECT_FALSE(CToolboxWindow::Of(dialog)->Expanded());
    const int width = dialog->width();
    // The cache key changes when an icon has other contents, so comparing keys shows that the
    // expand icon was swapped without comparing pixels.
    const qint64 expandIcon = Button(IDC_TOOLBOX_TWEAKS)->icon().cacheKey();
    EXPECT_FALSE(Button(IDC_TOOLBOX_TWEAKS)->icon().isNull());
    Click(IDC_TOOLBOX_TWEAKS);
    EXPECT_TRUE(CToolboxWindow::Of(dialog)->Expanded());
    EXPECT_EQ(dialog->height(), expanded);
    EXPECT_EQ(dialog->width(), width);
    EXPECT_NE(Button(IDC_TOOLBOX_TWEAKS)->icon().cacheKey(), expandIcon);
    // No reference tick is cleared between the two clicks, so this one must work even straight
    // after the first: expanding and collapsing is not held back by the debounce.
    Click(IDC_TOOLBOX_TWEAKS);
    EXPECT_EQ(dialog->height(), collapsed);
}

// The expanded window names the view its transparency acts on, and grows without covering the
// stimulus panel stacked below it; a panel elsewhere stays where it is.
TEST_F(ToolboxTest, TheTransparencyLineNamesItsViewAndThePanelBelowKeepsClear) {
    QLabel* hint = dialog->findChild<QLabel*>(QStringLiteral("transparencyHint"));
    ASSERT_NE(hint, nullptr);
    EXPECT_EQ(hint->text(), QString::fromUtf8(TransparencyHintText(false)));
    EXPECT_TRUE(hint->text().contains(QStringLiteral("full network view only"))) << hint->text().toStdString();
    // The hint's text depends on the block's wireframe flag and is brought up to date together
    // with the slider and the label.
    block->wireframe = 1;
    CToolboxWindow::Of(dialog)->UpdateTransparencyControls();
    EXPECT_EQ(hint->text(), QString::fromUtf8(TransparencyHintText(true)));
    EXPECT_NE(TransparencyHintText(true), TransparencyHintText(false));

    auto* panel = static_cast<QWidget*>(frontEndHost.createDialog(IDD_STIMULUS_PANEL, block.get()));
    ASSERT_NE(panel, nullptr);
    dialog->show();
    panel->show();
    dialog->move(100, 100);
    Pump(5);
    // Frame geometry includes the window's decoration. It is read after show, move and a pump, so
    // that the window has taken its place before distances are measured from it.
    const QRect collapsed = dialog->frameGeometry();
    // Two places for the panel: with the same left edge, directly below the window, and 200 pixels
    // beyond its right edge. Only the first is in the way when the window grows.
    for (int x : {collapsed.left(), collapsed.right() + 200}) {
        const QPoint start(x, collapsed.bottom() + 1 + 16);
        panel->move(start);
        Pump(5);
        const bool stacked = x == collapsed.left();
        Click(IDC_TOOLBOX_TWEAKS);
        Pump(5);
        const QRect grown = dialog->frameGeometry();
        ASSERT_GT(grown.height(), collapsed.height());
        // The stacked panel is pushed down just far enough to keep the 16 pixel gap below the
        // grown window, and keeps its x. The other one must not move.
        const QPoint expected = stacked ? QPoint(x, grown.bottom() + 1 + 16) : start;
        EXPECT_EQ(panel->frameGeometry().topLeft(), expected) << x;
        EXPECT_FALSE(grown.intersects(panel->frameGeometry())) << x;
        // Leaves the window collapsed again, so the second pass starts from the same height as the
        // first.
        Click(IDC_TOOLBOX_TWEAKS);
        Pump(5);
        EXPECT_EQ(panel->frameGeometry().topLeft(), start) << x;  // back under the shrunk window
    }
    frontEndHost.destroyDialog(panel);
}

TEST_F(ToolboxTest, ClosingHidesAndTheKeyCShowsBothWindowsAgain) {
    auto* panel = static_cast<QWidget*>(frontEndHost.createDialog(IDD_STIMULUS_PANEL, block.get()));
    ASSERT_NE(panel, nullptr);
    // The key commands find the two windows through frontEndState, so both have to be entered
    // there before C is processed.
    frontEndState.toolboxWindow = dialog;
    frontEndState.stimulusPanelWindow = panel;
    dialog->close();
    EXPECT_TRUE(dialog->isHidden());
    EXPECT_NE(CToolboxWindow::Of(dialog), nullptr);  // hidden, not destroyed
    panel->close();
    EXPECT_TRUE(panel->isHidden());

    // Sets the table entry as a key press would. ProcessKeyCommands() uses the press up by
    // clearing the entry, so one press switches the windows once.
    frontEndState.keyStateTable[u8('C')] = 1;
    ProcessKeyCommands(frontEndState.keyStateTable, block.get());
    EXPECT_EQ(frontEndState.keyStateTable[u8('C')], 0);
    ASSERT_TRUE(PumpUntil([&] { return dialog->isVisible() && panel->isVisible(); }));
    // Once more hides them together.
    frontEndState.keyStateTable[u8('C')] = 1;
    ProcessKeyCommands(frontEndState.keyStateTable, block.get());
    ASSERT_TRUE(PumpUntil([&] { return dialog->isHidden() && panel->isHidden(); }));
    // Cleared before the windows are destroyed, so that the global state keeps no pointers to
    // them.
    frontEndState.toolboxWindow = frontEndState.stimulusPanelWindow = nullptr;
    frontEndHost.destroyDialog(panel);
}

// Sends keys to a button inside the window and looks them up in the key table.
// frontEndHost.pumpMessage() is not called in this case, so a release clears its entry at once;
// the next test covers releases that wait for a pump.
TEST_F(ToolboxTest, KeysPressedInTheWindowReachTheKeyTable) {
    memset(frontEndState.keyStateTable, 0, sizeof frontEndState.keyStateTable);
    QWidget* button = Button(IDC_TOOLBOX_START);
    // Most entries are the key's virtual key number, but F1 has 254, an entry of its own.
    const struct {
        Qt::Key key;
        u8 entry;
    } keys[] = {{Qt::Key_P, 'P'}, {Qt::Key_F1, 254}, {Qt::Key_F5, 0x74}, {Qt::Key_Escape, 0x1B}, {Qt::Key_R, 'R'}};
    for (const auto& k : keys) {
        QTest::keyPress(button, k.key);
        EXPECT_EQ(frontEndState.keyStateTable[k.entry], 1) << int(k.entry);
        QTest::keyRelease(button, k.key);
        EXPECT_EQ(frontEndState.keyStateTable[k.entry], 0) << int(k.entry);
    }
    // Escape is the front end's key, not the dialog's cancel: the window stays.
    QTest::keyClick(dialog, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    QTest::keyClick(button, Qt::Key_Escape);
    EXPECT_TRUE(dialog->isVisible());
    // Keys of windows that are not the front end's are not the front end's keys.
    QWidget other;
    // This widget was not created by the front end, so its key press must leave the table alone.
    QTest::keyPress(&other, Qt::Key_P);
    EXPECT_EQ(frontEndState.keyStateTable[u8('P')], 0);
}

// A quick press and release can arrive in the same pump. If the release cleared the entry at once,
// the loop's next look at the table would miss the key, so after a release the entry stays set
// until a later pump.
TEST_F(ToolboxTest, AKeyPressedAndReleasedWithinOnePumpIsSeenByTheKeyCommands) {
    memset(frontEndState.keyStateTable, 0, sizeof frontEndState.keyStateTable);
    frontEndState.toolboxWindow = dialog;
    // The visualisation switch that V operates is available only while a simulation exists.
    SetSimulationState(block.get(), SimulationRunning);
    block->visualizationEnabled = 1;
    frontEndHost.pumpMessage();  // the loop pumps from now on
    // Both events wait in the queue, as when the loop was busy: one pump takes them together.
    QWidget* button = Button(IDC_TOOLBOX_START);
    // postEvent() queues the event and takes ownership of it, so it has to be made with new.
    QCoreApplication::postEvent(button, new QKeyEvent(QEvent::KeyPress, Qt::Key_V, Qt::NoModifier));
    QCoreApplication::postEvent(button, new QKeyEvent(QEvent::KeyRelease, Qt::Key_V, Qt::NoModifier));
    frontEndHost.pumpMessage();
    // Press and release have both been delivered, and the key still counts as down for the pass
    // that follows.
    EXPECT_EQ(frontEndState.keyStateTable[u8('V')], 1);
    ProcessKeyCommands(frontEndState.keyStateTable, block.get());  // the loop's pass sees the key
    ASSERT_TRUE(ActionsDone());
    EXPECT_EQ(block->visualizationEnabled, 0);
    // A held key stays down until the pump after its release.
    QCoreApplication::postEvent(button, new QKeyEvent(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier));
    frontEndHost.pumpMessage();
    // A pump without new events must not let go of a key that is still held.
    frontEndHost.pumpMessage();
    EXPECT_EQ(frontEndState.keyStateTable[0x25], 1);
    QCoreApplication::postEvent(button, new QKeyEvent(QEvent::KeyRelease, Qt::Key_Left, Qt::NoModifier));
    // This pump delivers the release but leaves the entry set; the one after it clears the entry.
    frontEndHost.pumpMessage();
    EXPECT_EQ(frontEndState.keyStateTable[0x25], 1);
    frontEndHost.pumpMessage();
    EXPECT_EQ(frontEndState.keyStateTable[0x25], 0);
    // Puts back the deferral state the pumps have set up, so later cases start without waiting
    // releases.
    ResetDeferredKeyReleases();
    frontEndState.toolboxWindow = nullptr;
    SetSimulationState(block.get(), SimulationStopped);
}

// Answers the quit question once with No and once with Yes. No comes first because quitRequested
// is not reset between the passes, and Yes leaves it at 1.
TEST_F(ToolboxTest, EscapeAsksInAMessageBoxWhileASimulationExists) {
    SetSimulationState(block.get(), SimulationPaused);
    frontEndState.quitRequested.store(0);
    for (const auto& [button, quits] : {std::pair{QMessageBox::No, false}, std::pair{QMessageBox::Yes, true}}) {
        QString text;
        // ProcessKeyCommands() does not return until the box is answered, so the answer is
        // scheduled beforehand: the timer fires in the box's own event loop and clicks there.
        // `button = button` makes a copy because C++17 does not let a lambda capture a structured
        // binding directly.
        QTimer::singleShot(0, [&, button = button] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            ASSERT_NE(box, nullptr);
            text = box->text();
            EXPECT_EQ(box->icon(), QMessageBox::Question);
            EXPECT_NE(box->button(QMessageBox::Cancel), nullptr);
            box->button(button)->click();
        });
        frontEndState.keyStateTable[0x1B] = 1;
        ProcessKeyCommands(frontEndState.keyStateTable, block.get());
        // The text is filled in only from inside the box, so this also fails if no box appeared.
        EXPECT_EQ(text, "An active simulation was detected. Are you sure you want to quit?");
        EXPECT_EQ(frontEndState.quitRequested.load(), quits ? 1 : 0);
    }
    frontEndState.quitRequested.store(0);
    SetSimulationState(block.get(), SimulationStopped);
}

// Letters and digits map to their upper-case character code whatever Shift does. The keypad
// modifier tells keys apart that Qt gives the same code: 7 is 0x37 on the main keys and 0x67 on
// the keypad, minus 0xBD and 0x6D. Return and Enter share 0x0D, and an unknown key gives 0.
TEST(VirtualKeys, QtKeysMapToTheWindowSystemsNumbers) {
    const struct {
        int key;
        Qt::KeyboardModifiers modifiers;
        u16 vk;
    } cases[] = {
        {Qt::Key_A, Qt::NoModifier, 'A'},     {Qt::Key_Z, Qt::ShiftModifier, 'Z'}, {Qt::Key_7, Qt::NoModifier, '7'},
        {Qt::Key_7, Qt::KeypadModifier, 0x67}, {Qt::Key_F1, Qt::NoModifier, 0x70}, {Qt::Key_F12, Qt::NoModifier, 0x7B},
        {Qt::Key_Escape, Qt::NoModifier, 0x1B}, {Qt::Key_Space, Qt::NoModifier, 0x20}, {Qt::Key_Left, Qt::NoModifier, 0x25},
        {Qt::Key_PageDown, Qt::NoModifier, 0x22}, {Qt::Key_Plus, Qt::KeypadModifier, 0x6B},
        {Qt::Key_Minus, Qt::KeypadModifier, 0x6D}, {Qt::Key_Minus, Qt::NoModifier, 0xBD},
        {Qt::Key_Return, Qt::NoModifier, 0x0D}, {Qt::Key_Enter, Qt::KeypadModifier, 0x0D},
        {Qt::Key_unknown, Qt::NoModifier, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(VirtualKeyOf(c.key, c.modifiers), c.vk) << c.key;
    // The key table's entry differs from the virtual key for F1, which is 0x70 above but 254 here.
    // F2 keeps its own number.
    EXPECT_EQ(KeyTableEntryOf(Qt::Key_F1, Qt::NoModifier), 254);
    EXPECT_EQ(KeyTableEntryOf(Qt::Key_F2, Qt::NoModifier), 0x71);
}

// ---- Stimulus panel --------------------------------------------------------------------------

class StimulusPanelTest : public FrontEndTest {
protected:
    // Ties the stimulator to the block but does not enter it there. The cases do that themselves,
    // since one of them needs the time before it exists.
    void SetUp() override {
        FrontEndTest::SetUp();
        block = MakeBlock();
        stimulator.block = block.get();
        panel = static_cast<QWidget*>(frontEndHost.createDialog(IDD_STIMULUS_PANEL, block.get()));
        ASSERT_NE(panel, nullptr);
    }
    void TearDown() override {
        if (panel) frontEndHost.destroyDialog(panel);
        // The stimulator is declared after the block and so is destroyed before it. Taking it out
        // here keeps the block from pointing to a destroyed object.
        EnterSensoryStimulator(block.get(), nullptr);
        FrontEndTest::TearDown();
    }
    QSlider* Slider(u32 id) const { return DialogControl<QSlider>(panel, id); }
    f32 Rate(StimulusPopulation p) const {
        switch (p) {
        case StimulusPopulation::Visual: return stimulator.visualRate;
        case StimulusPopulation::Auditory: return stimulator.auditoryRate;
        case StimulusPopulation::Somatosensory: return stimulator.somatosensoryRate;
        case StimulusPopulation::Brainstem: return stimulator.brainstemRate;
        }
        // No rate can be negative, so a population missing from the switch fails whatever
        // comparison uses this.
        return -1;
    }

    BlockPtr block;
    QWidget* panel = nullptr;
    CSensoryStimulator stimulator;  // without populations: the panel only sets its rates
};

TEST_F(StimulusPanelTest, SlidersStartAtZeroOverAHundredSteps) {
    // Its own title: the experiment panel is another window.
    EXPECT_EQ(panel->windowTitle(), "Activity Panel (press C to hide)");
    for (u32 id : {IDC_STIMULUS_VISUAL, IDC_STIMULUS_AUDITORY, IDC_STIMULUS_SOMATOSENSORY, IDC_STIMULUS_BRAINSTEM}) {
        ASSERT_NE(Slider(id), nullptr) << id;
        EXPECT_EQ(Slider(id)->value(), 0);
        EXPECT_EQ(Slider(id)->maximum(), 100);
    }
    // The background current controls have no behaviour.
    EXPECT_FALSE(Slider(1043)->isEnabled());
    EXPECT_FALSE(Slider(1046)->isEnabled());
    EXPECT_EQ(DialogControl<QLabel>(panel, 1031)->text(), "Visual sensory stimuli (pseudorandom)");
}

// A position p means p / 10 Hz. The threshold is the chance of a spike in one step scaled to 32
// bits, rate * step in ms / 1000 * 2^32, with the fraction cut off. At 1 Hz and 1 ms that is
// 4294967.296, so 4294967.
TEST_F(StimulusPanelTest, APositionGivesTheStimulatorATenthOfAHertzAndItsChancePerStep) {
    EnterSensoryStimulator(block.get(), &stimulator);
    Slider(IDC_STIMULUS_VISUAL)->setValue(10);
    EXPECT_FLOAT_EQ(Rate(StimulusPopulation::Visual), 1.0f);
    EXPECT_EQ(stimulator.Threshold(StimulusPopulation::Visual), 4294967u);  // one chance in about a thousand
    for (StimulusPopulation p :
         {StimulusPopulation::Auditory, StimulusPopulation::Somatosensory, StimulusPopulation::Brainstem}) {
        EXPECT_EQ(Rate(p), 0.0f);
        EXPECT_EQ(stimulator.Threshold(p), 0u);
    }
    // Each slider drives its own population.
    const struct {
        u32 slider;
        StimulusPopulation population;
    } mapping[] = {{IDC_STIMULUS_AUDITORY, StimulusPopulation::Auditory},
                   {IDC_STIMULUS_SOMATOSENSORY, StimulusPopulation::Somatosensory},
                   {IDC_STIMULUS_BRAINSTEM, StimulusPopulation::Brainstem}};
    for (const auto& m : mapping) {
        // The full position gives 10 Hz, and 10 * 0.001 * 2^32 = 42949672.96 is cut to 42949672.
        Slider(m.slider)->setValue(100);
        EXPECT_FLOAT_EQ(Rate(m.population), 10.0f);
        EXPECT_EQ(stimulator.Threshold(m.population), 42949672u);
    }
    // The 0.5 ms step halves the chance.
    block->stepLength = 0.5f;
    // The threshold is worked out when a slider moves, not when the step length changes. The
    // slider already stands at 10 and setting the same value signals nothing, hence the detour
    // over 9.
    Slider(IDC_STIMULUS_VISUAL)->setValue(9);
    Slider(IDC_STIMULUS_VISUAL)->setValue(10);
    EXPECT_EQ(stimulator.Threshold(StimulusPopulation::Visual), 2147483u);
    // Back to 0: off.
    Slider(IDC_STIMULUS_VISUAL)->setValue(0);
    EXPECT_EQ(Rate(StimulusPopulation::Visual), 0.0f);
    EXPECT_EQ(stimulator.Threshold(StimulusPopulation::Visual), 0u);

    const struct {
        int position;
        f32 step;
        f32 rate;
        u32 threshold;
    } cases[] = {{0, 1.0f, 0.0f, 0}, {1, 1.0f, 0.1f, 429496}, {100, 0.5f, 10.0f, 21474836}, {-3, 1.0f, 0.0f, 0}};
    for (const auto& c : cases) {
        // Checks the conversion without slider or stimulator. Position 1 gives 0.1 Hz and
        // 429496.7, cut to 429496; a negative position counts as 0.
        const SStimulusSetting s = StimulusFromPosition(c.position, c.step);
        EXPECT_FLOAT_EQ(s.rate, c.rate) << c.position;
        EXPECT_EQ(s.threshold, c.threshold) << c.position;
    }
}

// Slider moves made without a stimulator are not lost: the sliders keep their positions, and the
// first move after it is entered hands over the four positions together.
TEST_F(StimulusPanelTest, MovesBeforeTheNetworkExistsChangeNothingThenAllFourApply) {
    Slider(IDC_STIMULUS_VISUAL)->setValue(30);
    Slider(IDC_STIMULUS_BRAINSTEM)->setValue(50);
    EXPECT_EQ(Rate(StimulusPopulation::Visual) + Rate(StimulusPopulation::Brainstem), 0.0f);
    EnterSensoryStimulator(block.get(), &stimulator);
    // Only the auditory slider moves, yet the visual 30 and the brainstem 50 from before must
    // arrive with it as 3 and 5 Hz.
    Slider(IDC_STIMULUS_AUDITORY)->setValue(20);
    EXPECT_FLOAT_EQ(Rate(StimulusPopulation::Visual), 3.0f);
    EXPECT_FLOAT_EQ(Rate(StimulusPopulation::Auditory), 2.0f);
    EXPECT_FLOAT_EQ(Rate(StimulusPopulation::Brainstem), 5.0f);
    EXPECT_EQ(Rate(StimulusPopulation::Somatosensory), 0.0f);
}

TEST_F(StimulusPanelTest, ClosingHidesThePanel) {
    panel->close();
    EXPECT_TRUE(panel->isHidden());
    // The panel object still exists after closing, so the same window can be shown again with its
    // slider positions.
    EXPECT_NE(CStimulusPanel::Of(panel), nullptr);
    frontEndHost.showDialog(panel, true);
    EXPECT_TRUE(panel->isVisible());
}

}  // namespace

// Opening a project and the simulation control bar: the load sequence on its worker, the path as
// the file system names the file, the buttons per state and what their clicks ask of the engine.
#include "BrenmoorIDEDoc.h"
#include "BrenmoorIDEView.h"
#include "FakeEngine.h"
#include "IdeTestSupport.h"
#include "MainFrame.h"
#include "ProjectTreeCtrl.h"
#include "SimCtrlDlg.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QPushButton>

#include <fstream>

namespace {

class ControlBar : public testing::Test {
protected:
    void SetUp() override {
        FreshTestApp();
        fake_engine::Reset();
        app = std::make_unique<CBrenmoorIDEApp>(FakeStartup(engine));
        ASSERT_TRUE(app->InitInstance());
        frame = app->MainFrame();
        ASSERT_NE(frame, nullptr);
        bar = frame->ControlDialog();
        ASSERT_NE(bar, nullptr);
    }
    // frame and bar point into the application and dangle from here on; the engine and project
    // folders are members and outlive it.
    void TearDown() override { app.reset(); }

    // The stream is a temporary, so the file is written and closed by the end of that statement,
    // before a test opens the path. The name is taken as UTF-8.
    QString MakeProject(const std::string& name) {
        const std::string path = projects.Path(name);
        std::ofstream(path) << "<Project/>\n";
        return QString::fromStdString(path);
    }
    // All four properties must match in the same look, so a bar caught between a caption change
    // and an enable change is not accepted. Returns false when the wait runs out, which lets
    // callers print Describe() with the failure.
    bool Buttons(const char* first, bool firstOn, const char* second, bool secondOn) {
        return WaitFor(
            [&] {
                return bar->StartStopButton()->text() == QLatin1String(first) &&
                       bar->StartStopButton()->isEnabled() == firstOn &&
                       bar->PauseResumeButton()->text() == QLatin1String(second) &&
                       bar->PauseResumeButton()->isEnabled() == secondOn;
            },
            10);
    }
    // Gives failure messages the bar as it is now, for example "Start Simulation on / Pause
    // Simulation off".
    std::string Describe() const {
        return bar->StartStopButton()->text().toStdString() + (bar->StartStopButton()->isEnabled() ? " on / " : " off / ") +
               bar->PauseResumeButton()->text().toStdString() + (bar->PauseResumeButton()->isEnabled() ? " on" : " off");
    }
    // Compares whole strings, so "Stop:1" and "Stop:0" are counted apart and a load is only found
    // with its full path. Each comparison adds 0 or 1.
    size_t CountOf(const std::string& call) {
        size_t n = 0;
        for (const std::string& c : fake_engine::Calls()) n += c == call;
        return n;
    }

    SEngineFolder engine{IDE_FAKE_ENGINE};
    STempFolder projects{"projects"};
    std::unique_ptr<CBrenmoorIDEApp> app;
    CMainFrame* frame = nullptr;
    CSimCtrlDlg* bar = nullptr;
};

TEST_F(ControlBar, ButtonsStartDisabledWithTheTemplateCaptions) {
    EXPECT_EQ(bar->StartStopButton()->text(), QStringLiteral("Start Simulatoin"));
    EXPECT_EQ(bar->PauseResumeButton()->text(), QStringLiteral("Pause Simulation"));
    EXPECT_FALSE(bar->StartStopButton()->isEnabled());
    EXPECT_FALSE(bar->PauseResumeButton()->isEnabled());
    EXPECT_EQ(bar->StartStopButton()->objectName(), QStringLiteral("1011"));
    EXPECT_EQ(bar->PauseResumeButton()->objectName(), QStringLiteral("1012"));
    // The one listener is the bar itself: TheBarStopsListeningWithItsWindow sees the count fall to
    // 0 when the bar is deleted.
    EXPECT_EQ(app->StateListenerCount(), 1u);
}

// The rows are one continuous story and cannot be reordered. Event 0x104 appears twice with
// different results: in the first row Start is disabled, in the last it is enabled, because the
// 0x202 event in between marked a project as loaded. The 0x103 row likewise expects what 0x101
// left behind.
TEST_F(ControlBar, ButtonsFollowTheStateTable) {
    struct Row {
        std::vector<std::pair<int, int>> events;
        const char* first;
        bool firstOn;
        const char* second;
        bool secondOn;
    };
    const Row rows[] = {
        {{{1, 0x104}}, "Start Simulation", false, "Pause Simulation", false},  // idle, nothing loaded
        {{{2, 0x202}}, "Start Simulation", true, "Pause Simulation", false},   // idle, loaded
        {{{1, 0x100}}, "Stop Simulation", false, "Pause Simulation", false},   // busy
        {{{1, 0x101}}, "Stop Simulation", true, "Pause Simulation", true},     // running
        {{{1, 0x103}}, "Stop Simulation", true, "Pause Simulation", true},     // stopping: unchanged
        {{{1, 0x102}}, "Stop Simulation", true, "Resume Simulation", true},    // paused
        {{{1, 0x104}}, "Start Simulation", true, "Pause Simulation", false},   // idle, still loaded
    };
    for (const Row& r : rows) {
        fake_engine::PostEvents(r.events, true);
        EXPECT_TRUE(Buttons(r.first, r.firstOn, r.second, r.secondOn))
            << std::hex << r.events[0].second << ": " << Describe();
    }
}

TEST_F(ControlBar, ClicksWithoutAProjectOrWhileBusyDoNothing) {
    fake_engine::PostEvents({{1, 0x104}}, true);
    ASSERT_TRUE(Buttons("Start Simulation", false, "Pause Simulation", false));
    // The handlers are called directly because click() on a disabled button does nothing; this way
    // their own check of the state is what gets tested.
    bar->OnStartStop();
    bar->OnPauseResume();
    EXPECT_EQ(CountOf("Start:0"), 0u);
    // Now a project is loaded, so the busy state alone must hold the handlers back.
    fake_engine::PostEvents({{2, 0x202}, {1, 0x100}}, true);
    ASSERT_TRUE(Buttons("Stop Simulation", false, "Pause Simulation", false));
    bar->OnStartStop();
    bar->OnPauseResume();
    // A call made late, from another thread, would still be counted after this pause.
    Settle(50);
    for (const char* call : {"Start:0", "Stop:0", "Pause", "Resume"}) EXPECT_EQ(CountOf(call), 0u) << call;
    EXPECT_FALSE(bar->StartStopButton()->isEnabled());
    EXPECT_FALSE(bar->PauseResumeButton()->isEnabled());
}

TEST_F(ControlBar, OpeningAProjectStopsLoadsAndStartsOnAWorker) {
    const QString path = MakeProject("Project.xml");
    ASSERT_TRUE(app->Document()->OnOpenDocument(path));
    ASSERT_TRUE(Buttons("Stop Simulation", true, "Pause Simulation", true)) << Describe();
    std::vector<std::string> sequence;
    // rfind(prefix, 0) == 0 means "starts with". Other recorded calls are dropped and the order of
    // the remaining ones is kept.
    for (const std::string& c : fake_engine::Calls())
        if (c.rfind("Stop", 0) == 0 || c.rfind("LoadProject", 0) == 0 || c.rfind("Start", 0) == 0) sequence.push_back(c);
    // The load sends its stop even though nothing was running, and its "Stop:1" differs from the
    // "Stop:0" that the Stop button sends.
    EXPECT_EQ(sequence, (std::vector<std::string>{"Stop:1", "LoadProject:" + path.toStdString(), "Start:0"}));
    EXPECT_EQ(app->UiState(), SimUiRunning);
    EXPECT_TRUE(app->ProjectLoaded());
    // The loaded project's tree and the activity panel.
    ASSERT_TRUE(WaitFor([&] { return frame->ProjectTree()->topLevelItemCount() == 1; }));
    EXPECT_EQ(frame->ProjectTree()->topLevelItem(0)->text(0), path);
    ASSERT_NE(frame->ActivityPanel().Window(), nullptr);
    EXPECT_TRUE(WaitFor([&] { return frame->ActivityPanel().Window()->isVisible(); }));
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("Project.xml - Brenmoor Simulation IDE v1.32 Alpha"));
}

TEST_F(ControlBar, OpeningAnotherProjectEmptiesTheTreeAndStopsTheRunningOneFirst) {
    ASSERT_TRUE(app->Document()->OnOpenDocument(MakeProject("First.xml")));
    ASSERT_TRUE(WaitFor([&] { return app->UiState() == SimUiRunning && frame->ProjectTree()->topLevelItemCount() == 1; }));
    const QString second = MakeProject("Second.xml");
    ASSERT_TRUE(app->Document()->OnOpenDocument(second));
    EXPECT_EQ(frame->ProjectTree()->topLevelItemCount(), 0);  // at once, on the UI thread
    // The running state alone proves nothing here, since it may still be that of the first
    // project. The engine's last path shows that the second load got through, and the tree must
    // have been filled again after it was emptied.
    ASSERT_TRUE(WaitFor([&] {
        return fake_engine::LastProjectPath() == second.toStdString() && app->UiState() == SimUiRunning &&
               frame->ProjectTree()->topLevelItemCount() == 1;
    }));
    EXPECT_EQ(frame->ProjectTree()->topLevelItem(0)->text(0), second);
    // One stop for each of the two opens, the first of which had nothing to stop.
    EXPECT_EQ(CountOf("Stop:1"), 2u);
}

TEST_F(ControlBar, PauseResumeStopAndStartAgain) {
    ASSERT_TRUE(app->Document()->OnOpenDocument(MakeProject("Project.xml")));
    ASSERT_TRUE(Buttons("Stop Simulation", true, "Pause Simulation", true));
    bar->PauseResumeButton()->click();
    // Checked without waiting: the call is recorded by the time click() returns. Only the caption
    // has to wait for the engine's answer.
    EXPECT_EQ(CountOf("Pause"), 1u);
    ASSERT_TRUE(Buttons("Stop Simulation", true, "Resume Simulation", true)) << Describe();
    bar->PauseResumeButton()->click();
    EXPECT_EQ(CountOf("Resume"), 1u);
    ASSERT_TRUE(Buttons("Stop Simulation", true, "Pause Simulation", true)) << Describe();
    // Stopping from a pause ends with Start enabled and Pause disabled.
    bar->PauseResumeButton()->click();
    ASSERT_TRUE(Buttons("Stop Simulation", true, "Resume Simulation", true));
    bar->StartStopButton()->click();
    EXPECT_EQ(CountOf("Stop:0"), 1u);
    ASSERT_TRUE(Buttons("Start Simulation", true, "Pause Simulation", false)) << Describe();
    EXPECT_EQ(app->UiState(), SimUiIdle);
    // A start after a stop reuses the loaded project: the tree stays.
    const int loads = int(CountOf("LoadProject:" + fake_engine::LastProjectPath()));
    bar->StartStopButton()->click();
    // The first "Start:0" came from opening the project, the second from this click.
    EXPECT_EQ(CountOf("Start:0"), 2u);
    ASSERT_TRUE(Buttons("Stop Simulation", true, "Pause Simulation", true));
    EXPECT_EQ(int(CountOf("LoadProject:" + fake_engine::LastProjectPath())), loads);
    EXPECT_EQ(frame->ProjectTree()->topLevelItemCount(), 1);
}

// Here the bar and the engine disagree for a while: the buttons already show a running simulation,
// yet the engine has not let the run begin. A pause in that gap must neither reach the engine nor
// alter the button, so that the user can simply click again.
TEST_F(ControlBar, APauseBeforeTheEngineLetsTheRunGoChangesNothingAndTheButtonStays) {
    // Set before the project is opened, because opening it also starts it.
    fake_engine::Config().holdRunAfterStart = true;
    ASSERT_TRUE(app->Document()->OnOpenDocument(MakeProject("Project.xml")));
    ASSERT_TRUE(Buttons("Stop Simulation", true, "Pause Simulation", true)) << Describe();
    bar->PauseResumeButton()->click();
    Settle(50);
    EXPECT_EQ(CountOf("Pause"), 0u);
    EXPECT_TRUE(Buttons("Stop Simulation", true, "Pause Simulation", true)) << Describe();
    // Once the run goes, the same click pauses it.
    fake_engine::ReleaseRun();
    bar->PauseResumeButton()->click();
    EXPECT_EQ(CountOf("Pause"), 1u);
    ASSERT_TRUE(Buttons("Stop Simulation", true, "Resume Simulation", true)) << Describe();
    // Stop needs no run to have begun (the start below is held again).
    bar->StartStopButton()->click();
    ASSERT_TRUE(Buttons("Start Simulation", true, "Pause Simulation", false)) << Describe();
    bar->StartStopButton()->click();
    ASSERT_TRUE(Buttons("Stop Simulation", true, "Pause Simulation", true)) << Describe();
    bar->StartStopButton()->click();
    // One stop came from the paused run and one from the start that was still held.
    EXPECT_EQ(CountOf("Stop:0"), 2u);
    ASSERT_TRUE(Buttons("Start Simulation", true, "Pause Simulation", false)) << Describe();
}

TEST_F(ControlBar, APathOutsideAsciiReachesTheEngineAsTheFilesName) {
    const QString path = MakeProject("Projekt \xc3\xa4\xc3\xb6\xc3\xbc \xe6\x97\xa5\xe6\x9c\xac.xml");
    ASSERT_TRUE(app->Document()->OnOpenDocument(path));
    // The load runs on a worker, so OnOpenDocument can return before the engine has been given the
    // path.
    ASSERT_TRUE(WaitFor([] { return !fake_engine::LastProjectPath().empty(); }));
    const std::string bytes = fake_engine::LastProjectPath();
    // encodeName is Qt's own conversion to the bytes the file system uses, so the expected value
    // follows the platform rather than a fixed encoding.
    EXPECT_EQ(bytes, std::string(QFile::encodeName(path).constData()));
    // The engine opens the very file by those bytes.
    FILE* f = fopen(bytes.c_str(), "rb");
    ASSERT_NE(f, nullptr) << bytes;
    fclose(f);
}

TEST_F(ControlBar, AFileThatCannotBeOpenedReachesNothing) {
    EXPECT_FALSE(app->Document()->OnOpenDocument(QString::fromStdString(projects.Path("missing.xml"))));
    // A folder exists but cannot be opened as a file, so checking for existence alone would let it
    // through.
    EXPECT_FALSE(app->Document()->OnOpenDocument(QString::fromStdString(projects.dir.string())));
    Settle(50);
    // A nonzero result means the call does not start with "LoadProject"; no load may appear,
    // whatever its path.
    for (const std::string& c : fake_engine::Calls()) EXPECT_NE(c.rfind("LoadProject", 0), 0u) << c;
    EXPECT_EQ(frame->windowTitle(), QStringLiteral("Untitled - Brenmoor Simulation IDE v1.32 Alpha"));
}

TEST_F(ControlBar, TheBarStopsListeningWithItsWindow) {
    EXPECT_EQ(app->StateListenerCount(), 1u);
    // bar dangles after this, so the rest of the test goes through the application only.
    delete bar;
    EXPECT_EQ(app->StateListenerCount(), 0u);
    fake_engine::PostEvents({{1, 0x101}}, true);
    Settle(50);  // a notification for the gone bar finds nothing to touch
}

TEST(EngineView, HandshakeWithAnotherMagicIsIgnored) {
    TestApp();
    CBrenmoorIDEView view;
    view.resize(200, 100);  // before the handshake: nothing beyond the default
    // The return value is 0 for refused and accepted handshakes alike; only EngineWindow() tells
    // them apart.
    EXPECT_EQ(view.OnHostHandshake(HostHandshakeMagic + 1, 0x1234), 0);
    EXPECT_EQ(view.EngineWindow(), 0u);
    // The low 32 bits are the right magic and only bit 32 is extra. A view that cut the value down
    // to 32 bits before comparing would accept it.
    EXPECT_EQ(view.OnHostHandshake(u64(HostHandshakeMagic) | (u64(1) << 32), 0x1234), 0);
    EXPECT_EQ(view.EngineWindow(), 0u);
    EXPECT_EQ(view.OnHostHandshake(HostHandshakeMagic, 0x1234), 0);
    EXPECT_EQ(view.EngineWindow(), 0x1234u);
    // A later handshake replaces the window.
    view.OnHostHandshake(HostHandshakeMagic, 0x5678);
    EXPECT_EQ(view.EngineWindow(), 0x5678u);
    view.resize(300, 200);
    EXPECT_EQ(view.objectName(), QStringLiteral("59648"));
    EXPECT_EQ(view.palette().color(QPalette::Window), QColor(Qt::black));
}

}  // namespace

// The program with the real engine on a virtual display: the default test project opened from the
// command line, started, paused, resumed and stopped from the control bar, the engine's window in
// the view. The picture is kept for a person to look at.
#include "BrenmoorIDEView.h"
#include "IdeTestSupport.h"
#include "MainFrame.h"
#include "SimCtrlDlg.h"

#include "NeuroProject/ProjectTree.h"
#include "SimulationBlock.h"

#include "platform/Module.h"
#include "platform/X11Host.h"
#include "TextCount.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>
#include <QSlider>

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <unistd.h>

namespace {

// The program's copies of the engine's values agree with the engine's own.
static_assert(kTreeNodeFolder == ProjectTreeGroup && kTreeNodeFile == ProjectTreeFile);
static_assert(kEngineRunning == SimulationRunning && kEnginePaused == SimulationPaused);

// How often `part` stands in `text`.

constexpr const char* kCpuEngineId = "79b63c6c-45fc-401c-ae9c-28a5c523f23b";

// The size of a window on the display (0 x 0 when it is gone).
QSize WindowSize(u64 window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    QSize size;
    if (c && !xcb_connection_has_error(c)) {
        if (xcb_get_geometry_reply_t* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, xcb_window_t(window)), nullptr)) {
            size = QSize(g->width, g->height);
            free(g);
        }
    }
    if (c) xcb_disconnect(c);
    return size;
}

// The parent of a window on the display (0 when it has none or is gone).
u64 ParentWindow(u64 window) {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    u64 parent = 0;
    if (c && !xcb_connection_has_error(c)) {
        if (xcb_query_tree_reply_t* tree = xcb_query_tree_reply(c, xcb_query_tree(c, xcb_window_t(window)), nullptr)) {
            parent = tree->parent;
            free(tree);
        }
    }
    if (c) xcb_disconnect(c);
    return parent;
}

TEST(RealEngine, ProjectRunsFromTheControlBar) {
    TestApp();
    const std::string engine = std::string(IDE_ENGINE_FOLDER) + "/libBrenmoor64.so";
    void* module = platform::LoadModule(engine);
    ASSERT_NE(module, nullptr) << platform::ModuleError();
    if (!platform::FindSymbol(module, "CreateVisualization"))
        GTEST_SKIP() << "this engine build exports no visualisation controller (CreateVisualization); the program "
                        "refuses to run without one";
    if (QGuiApplication::platformName() != QLatin1String("xcb")) GTEST_SKIP() << "needs an X display";

    // The test cell library with a synthetic brain, opened below the engine's home directory (the
    // program's folder) through a relative path.
    STempFolder scratch("ide-engine");
    std::filesystem::copy(std::string(BRENMOOR_SOURCE_DIR) + "/engine/NeuroProject/tests/data/lib-min", scratch.dir,
                          std::filesystem::copy_options::recursive);
    const std::string brain = scratch.Path("brain");
    ASSERT_EQ(std::system((std::string(BRENMOOR_BRAIN_SYNTH) + " '" + brain + "' --level 4 > /dev/null").c_str()), 0);
    const std::string home = std::filesystem::canonical(platform::ExecutableDir()).string();
    // The tract caches an installation keeps in its home directory, read by the build's tract
    // phase: made here, then put in place file by file with a rename, so that a reader never
    // sees half a file (the caches of a brain are the same on every run).
    ASSERT_EQ(std::system((std::string(BRENMOOR_TRACT_CACHE) + " '" + brain + "' '" + scratch.Path("DuzoZuvev") +
                           "' > /dev/null")
                              .c_str()),
              0);
    std::filesystem::create_directories(home + "/DuzoZuvev");
    for (const char* cache : {"bst.tracts", "v1.tracts"}) {
        const std::string target = home + "/DuzoZuvev/" + cache;
        const std::string part = target + "." + std::to_string(getpid());
        std::filesystem::copy_file(scratch.Path(std::string("DuzoZuvev/") + cache), part,
                                   std::filesystem::copy_options::overwrite_existing);
        std::filesystem::rename(part, target);
    }
    const std::string relative = std::filesystem::relative(brain, home).string();
    {
        std::ifstream in(scratch.Path("Anatomy.xml"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = text.find("<BrainData>brain</BrainData>");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 28, "<BrainData>" + relative + "</BrainData>");
        std::ofstream(scratch.Path("Anatomy.xml")) << text;
    }
    {
        // A small network: the build stays short.
        std::ifstream in(scratch.Path("Project.xml"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string from = "<NumNeurons>32768</NumNeurons>";
        const size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, from.size(), "<NumNeurons>4096</NumNeurons>");
        std::ofstream(scratch.Path("Project.xml")) << text;
    }
    std::ofstream(scratch.Path("BrenmoorConfig.xml"))
        << "<?xml version=\"1.0\"?>\n<SystemConfig><RpcPort>0</RpcPort><ComputeEngines><CpuEngine><id>" << kCpuEngineId
        << "</id><module_ia32>none</module_ia32><module_x64>none</module_x64></CpuEngine></ComputeEngines>"
           "</SystemConfig>\n";
    // The plain build is the one every build tree has.
    std::ofstream(scratch.Path("tallowin.debug"), std::ios::binary) << "\x11\x11\x11\x11";
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(scratch.dir);

    u64 engineWindow = 0, hostWindow = 0;
    SIdeStartup startup;
    startup.moduleFolder = IDE_ENGINE_FOLDER;
    startup.overrideFile = scratch.Path("tallowin.debug");
    {
        CBrenmoorIDEApp app(startup);
        ASSERT_EQ(app.EngineFileName(), "libBrenmoor64.so");
        ASSERT_TRUE(app.InitInstance({QString::fromStdString(scratch.Path("Project.xml"))}));
        CMainFrame* frame = app.MainFrame();
        frame->setGeometry(0, 0, 1024, 768);
        CSimCtrlDlg* bar = frame->ControlDialog();
        // The engine writes its log into the program's log window.
        const auto log = [&] { return frame->LogWindow()->toPlainText().toStdString(); };
        ASSERT_TRUE(WaitFor([&] { return app.UiState() == SimUiRunning; }, 120)) << log();
        EXPECT_NE(log().find("Brenmoor v1.32 - Cortical Neural Network Simulator"), std::string::npos) << log();
        // The build's progress comes into the log window as whole lines, one a tenth of a phase,
        // each count within its total; the last says the phase is done.
        {
            const std::string text = log();
            EXPECT_EQ(text.find('\r'), std::string::npos);
            std::istringstream lines(text);
            std::string line;
            int neuronLines = 0;
            while (std::getline(lines, line)) {
                unsigned done = 0, total = 0;
                char what[32] = {};
                const size_t at = line.find("Completed ");
                if (at == std::string::npos || sscanf(line.c_str() + at, "Completed %u of %u %31s", &done, &total, what) != 3)
                    continue;
                EXPECT_LE(done, total) << line;
                if (std::string(what) == "neurons") ++neuronLines;
            }
            // Two phases count neurons: the somata, then the connections.
            EXPECT_EQ(Occurrences(text, "Completed 4096 of 4096 neurons (100.0 %)"), 2u) << text;
            EXPECT_GE(neuronLines, 2) << text;
            EXPECT_LE(neuronLines, 2 * 10) << text;
        }
        // The engine's window announced itself to the view and lives inside it.
        ASSERT_TRUE(WaitFor([&] { return frame->View()->EngineWindow() != 0; }, 30)) << log();
        EXPECT_TRUE(WaitFor([&] { return ParentWindow(frame->View()->EngineWindow()) == frame->View()->HostWindowId(); }));
        // The activity panel is the engine's stimulus panel, made from the program's template.
        QWidget* panel = frame->ActivityPanel().Window();
        ASSERT_NE(panel, nullptr);
        const auto sliders = panel->findChildren<QSlider*>();
        ASSERT_EQ(sliders.size(), 4);
        for (QSlider* slider : sliders) EXPECT_EQ(slider->maximum(), 100) << slider->objectName().toStdString();
        EXPECT_EQ(panel->windowTitle(), QStringLiteral("Activity Panel"));
        EXPECT_TRUE(WaitFor([&] { return panel->isVisible(); }));  // the project load shows it

        // The engine lets the run go once its window has what it draws (a click before that
        // changes nothing).
        const auto engineState = [&] {
            int state = -1;
            app.Simulation()->GetState(&state);
            return state;
        };
        ASSERT_TRUE(WaitFor([&] { return engineState() == kEngineRunning; }, 30)) << log();
        ASSERT_TRUE(WaitFor([&] { return bar->PauseResumeButton()->isEnabled(); }));
        bar->PauseResumeButton()->click();
        ASSERT_TRUE(WaitFor([&] { return app.UiState() == SimUiPaused; }, 30)) << log();
        ASSERT_TRUE(WaitFor([&] { return bar->PauseResumeButton()->text() == QStringLiteral("Resume Simulation"); }));
        bar->PauseResumeButton()->click();
        ASSERT_TRUE(WaitFor([&] { return app.UiState() == SimUiRunning; }, 30)) << log();
        Settle(500);
        // The view keeps the engine's window filling it.
        EXPECT_TRUE(WaitFor([&] { return WindowSize(frame->View()->EngineWindow()) == frame->View()->size(); }));
        QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(ArtifactPath("ide_engine_run.png")));
        ASSERT_TRUE(WaitFor([&] { return bar->StartStopButton()->isEnabled(); }));
        bar->StartStopButton()->click();
        ASSERT_TRUE(WaitFor([&] { return app.UiState() == SimUiIdle; }, 60)) << log();
        EXPECT_TRUE(WaitFor([&] { return bar->StartStopButton()->text() == QStringLiteral("Start Simulation"); }));
        engineWindow = frame->View()->EngineWindow();
        hostWindow = frame->View()->HostWindowId();
    }
    // The program has ended and its windows are gone; the engine's render thread draws on into its
    // window until the process ends, so that window lives on, out of the program's.
    EXPECT_TRUE(WaitFor([&] { return !platform::NativeWindowExists(hostWindow); }));
    EXPECT_TRUE(platform::NativeWindowExists(engineWindow));
    EXPECT_NE(ParentWindow(engineWindow), hostWindow);
    EXPECT_NE(ParentWindow(engineWindow), 0u);
    Settle(500);  // frames drawn into it meanwhile
    std::filesystem::current_path(saved);
}

}  // namespace

// The process ends as the program's does: the engine's window and compute threads are left to end
// with it, rather than running the libraries' destructors under them.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    fflush(nullptr);
    std::quick_exit(result);
}

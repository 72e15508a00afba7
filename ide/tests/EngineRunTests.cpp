// The program with the real engine on a virtual display: the default test project opened from the
// command line, started, paused, resumed and stopped from the control bar, the engine's window in
// the view. The picture is kept for a person to look at.
#include "BrenmoorIDEView.h"
#include "IdeTestSupport.h"
#include "MainFrame.h"
#include "SimCtrlDlg.h"

#include "platform/Module.h"

#include <gtest/gtest.h>

#include <QGuiApplication>
#include <QPushButton>
#include <QScreen>

#include <cstdlib>
#include <fstream>

namespace {

constexpr const char* kCpuEngineId = "79b63c6c-45fc-401c-ae9c-28a5c523f23b";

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
    const std::string relative = std::filesystem::relative(brain, home).string();
    {
        std::ifstream in(scratch.Path("Anatomy.xml"));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const size_t at = text.find("<BrainData>brain</BrainData>");
        ASSERT_NE(at, std::string::npos);
        text.replace(at, 28, "<BrainData>" + relative + "</BrainData>");
        std::ofstream(scratch.Path("Anatomy.xml")) << text;
    }
    std::ofstream(scratch.Path("BrenmoorConfig.xml"))
        << "<?xml version=\"1.0\"?>\n<SystemConfig><RpcPort>0</RpcPort><ComputeEngines><CpuEngine><id>" << kCpuEngineId
        << "</id><module_ia32>none</module_ia32><module_x64>none</module_x64></CpuEngine></ComputeEngines>"
           "</SystemConfig>\n";
    // The plain build is the one every build tree has.
    std::ofstream(scratch.Path("tallowin.debug"), std::ios::binary) << "\x11\x11\x11\x11";
    const auto saved = std::filesystem::current_path();
    std::filesystem::current_path(scratch.dir);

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
        ASSERT_TRUE(WaitFor([&] { return app.UiState() == SimUiRunning; }, 120));
        EXPECT_TRUE(WaitFor([&] { return frame->View()->EngineWindow() != 0; }, 30));
        ASSERT_TRUE(WaitFor([&] { return bar->PauseResumeButton()->isEnabled(); }));
        bar->PauseResumeButton()->click();
        ASSERT_TRUE(WaitFor([&] { return app.UiState() == SimUiPaused; }, 30));
        ASSERT_TRUE(WaitFor([&] { return bar->PauseResumeButton()->text() == QStringLiteral("Resume Simulation"); }));
        bar->PauseResumeButton()->click();
        ASSERT_TRUE(WaitFor([&] { return app.UiState() == SimUiRunning; }, 30));
        Settle(500);
        QGuiApplication::primaryScreen()->grabWindow(0).save(QString::fromStdString(ArtifactPath("ide_engine_run.png")));
        ASSERT_TRUE(WaitFor([&] { return bar->StartStopButton()->isEnabled(); }));
        bar->StartStopButton()->click();
        ASSERT_TRUE(WaitFor([&] { return app.UiState() == SimUiIdle; }, 60));
        EXPECT_TRUE(WaitFor([&] { return bar->StartStopButton()->text() == QStringLiteral("Start Simulation"); }));
    }
    std::filesystem::current_path(saved);
}

}  // namespace

// The standalone front end with its 3-D window, as the launcher runs it (a driver program with
// the mini network as the network build) on a project of the test library: "-demo" opens the
// window at the demonstration layout and draws the running network; closing the window ends the
// program; without a display the program says so and runs headless.
#include "ChildProcess.h"
#include "GlTestSupport.h"
#include "NeuroProject/tests/ProjectScratch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

// Xlib last: its macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

// The top-level window of class "PellacreWindowClass", 0 when there is none.
Window FindViewWindow(Display* d) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XClassHint hint{};
        if (XGetClassHint(d, children[i], &hint)) {
            if (hint.res_class && std::string(hint.res_class) == "PellacreWindowClass") found = children[i];
            if (hint.res_name) XFree(hint.res_name);
            if (hint.res_class) XFree(hint.res_class);
        }
    }
    if (children) XFree(children);
    return found;
}

class FrontEndWindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        scratch = std::make_unique<CProjectScratch>("frontwin");
        ASSERT_TRUE(scratch->ok);
        scratch->WriteConfig(FreeLoopbackPort());
        ASSERT_TRUE(scratch->EditXml("Project.xml", [](tinyxml2::XMLDocument& d) {
            d.RootElement()->FirstChildElement("BaseSimulationParams")->FirstChildElement("NumNeurons")->SetText("64");
        }));
    }
    void Start(const std::vector<std::string>& switches, const std::vector<std::string>& env = {}) {
        std::vector<std::string> args = {WINDOW_DRIVER, "-project", (scratch->dir / "Project.xml").string(), "-homedir",
                                         scratch->dir.string()};
        args.insert(args.end(), switches.begin(), switches.end());
        ASSERT_TRUE(run.Start(WINDOW_DRIVER, args, scratch->dir.string(), CChildProcess::kStdinClosed, env));
    }
    std::string Output() const { return run.Out() + "\n--- stderr ---\n" + run.Err(); }

    std::unique_ptr<CProjectScratch> scratch;
    CChildProcess run;
};

TEST_F(FrontEndWindowTest, DemoDrawsTheRunningNetworkAndClosingTheWindowEndsTheProgram) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) GTEST_SKIP() << "no display";
    Start({"-demo"});
    ASSERT_TRUE(run.WaitForOutput("3D visualization is started.")) << Output();
    ASSERT_TRUE(run.WaitForOutput("Simulation started.")) << Output();
    Window window = 0;
    for (int i = 0; i < 500 && !window; ++i) {
        window = FindViewWindow(d);
        if (!window) usleep(10000);
    }
    ASSERT_NE(window, 0u) << Output();
    usleep(500000);  // some frames of the running network
    XWindowAttributes a{};
    XGetWindowAttributes(d, window, &a);
    EXPECT_EQ(a.width, 1280);
    EXPECT_EQ(a.height, 900);
    int width = 0, height = 0;
    const std::vector<u8> rgba = GrabWindow(window, &width, &height);
    if (!rgba.empty()) {
        EXPECT_TRUE(WritePng(ArtefactFolder() + "/frontend_demo.png", rgba, width, height, false));
    }
    // What a window manager sends when the user closes the window.
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    XSendEvent(d, window, False, NoEventMask, &e);
    XSync(d, False);
    EXPECT_EQ(run.Wait(), 0) << Output();
    const std::string out = run.Out();
    EXPECT_NE(out.find("OpenGL drawing context initialized: "), std::string::npos) << Output();
    EXPECT_NE(out.find("Simulation stopped. All resources are released."), std::string::npos) << Output();
    EXPECT_EQ(out.find("No visualization window is available"), std::string::npos) << Output();
    XCloseDisplay(d);
}

TEST_F(FrontEndWindowTest, WithoutADisplayItSaysSoAndRunsHeadless) {
    // The child inherits the environment: without DISPLAY no display can be opened.
    const char* display = getenv("DISPLAY");
    const std::string saved = display ? display : "";
    unsetenv("DISPLAY");
    Start({"-demo"});
    if (!saved.empty()) setenv("DISPLAY", saved.c_str(), 1);
    ASSERT_TRUE(run.WaitForOutput("Simulation started.")) << Output();
    run.Signal(SIGTERM);
    EXPECT_EQ(run.Wait(), 0) << Output();
    const std::string out = run.Out();
    // One line says so, for the dialogs and the 3-D window together.
    EXPECT_NE(out.find("No display (DISPLAY is not set): the dialogs and the 3-D window are off"), std::string::npos)
        << Output();
    EXPECT_EQ(out.find("No display for the visualization window"), std::string::npos) << Output();
    EXPECT_NE(out.find("Simulation stopped. All resources are released."), std::string::npos) << Output();
    EXPECT_EQ(out.find("OpenGL drawing context initialized"), std::string::npos) << Output();
}

}  // namespace

// The visualisation window on a virtual X server (1920 x 1080) with Mesa: its size, the render
// thread's context and checks, the renderers made before the simulation's start is released,
// the frame pacing, and the ends of the window. Each case runs in a program of its own.
#include "Eventually.h"
#include "GlTestSupport.h"
#include "MiniNet.h"

#include "SimulationBlock.h"
#include "NeuroProject/NeuroProject.h"
#include "compute/ComputeMgr.h"
#include "control/EngineContext.h"
#include "control/FrontEndHost.h"
#include "control/VisController.h"
#include "control/simulationControl.h"
#include "runtime/ProcessSetup.h"
#include "visualisation/RenderThread.h"
#include "visualisation/TextEngine.h"
#include "visualisation/Overlays.h"
#include "visualisation/Hmd.h"
#include "visualisation/FrameCapture.h"
#include "compute/EngineWords.h"
#include "visualisation/WindowInput.h"
#include "NeuroDraw/lineRender.h"
#include "visualisation/ViewState.h"
#include "visualisation/VisualisationWindow.h"

#include "varnel/VarnelEvent.h"
#include "varnel/VarnelLog.h"

#include <unistd.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Xlib last: its macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;

// The log of a window test: its lines arrive from the window and render threads.
std::mutex logLock;
std::string logText;
void Capture(void*, const char* text, size_t length) {
    std::lock_guard<std::mutex> guard(logLock);
    logText.append(text, length);
}
std::string Log() {
    std::lock_guard<std::mutex> guard(logLock);
    return logText;
}

// The X window's size as the server knows it.
bool ServerWindowSize(uint64_t window, int* width, int* height) {
    Display* d = XOpenDisplay(nullptr);
    if (!d) return false;
    XWindowAttributes a{};
    const bool ok = XGetWindowAttributes(d, Window(window), &a) != 0;
    *width = a.width;
    *height = a.height;
    XCloseDisplay(d);
    return ok;
}

// What a window manager sends when the user closes the window.
void SendClose(uint64_t window) {
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = Window(window);
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, Window(window), False, NoEventMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
}

// What `read` finds in the window that is open now (a value-initialised one while none is).
template <class Read>
auto OfOpenWindow(Read read) -> decltype(read(std::declval<CVisualisationWindow&>())) {
    CLiveWindow window;
    if (!window) return {};
    return read(*window);
}

class WindowTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeEngineProcess();
        // An earlier case's window may have set the start; this one's must come from its own.
        processInfo.startEvent->Reset();
        {
            std::lock_guard<std::mutex> guard(logLock);
            logText.clear();
        }
        SetLogConsoleSink(Capture, nullptr);
        logThreshold = 0;
        std::string why;
        if (!VisualisationDisplayAvailable(&why)) GTEST_SKIP() << why;
        // A context of the test's own keeps Mesa's driver loaded to the end, so that what the
        // driver keeps of the window's closed connections is known by name to the leak check.
        ASSERT_TRUE(MakeTestGlContext(16, 16, &why)) << why;
        CRecordingRenderer::ResetCounts();
        services.mainRenderer = MakeRecordingRenderer;
        services.noBrainRenderer = true;
    }
    void TearDown() override {
        if (thread.joinable()) {
            window->Close();
            thread.join();
        }
        SetLogConsoleSink(nullptr, nullptr);
        logThreshold = 1;
    }

    // Makes a window with the case's settings and services and runs it on a thread of its own
    // until it has drawn two frames.
    void Open(SSimulationBlock* block) {
        window = std::make_unique<CVisualisationWindow>(settings, services);
        thread = std::thread([this, block] { window->Run(block); });
        ASSERT_TRUE(Eventually([&] { return window->view.renderedFrames.load() >= 2; })) << Log();
    }
    void Close() {
        window->Close();
        thread.join();
    }
    CViewState& View() { return window->view; }

    CMiniNet net{24, 2};
    SWindowSettings settings;
    CTestWindowServices services;
    std::unique_ptr<CVisualisationWindow> window;
    std::thread thread;
};

TEST_F(WindowTest, OpensAtTheSizeTheDesktopRulesChoose) {
    SSimulationBlock* block = net.Block();
    Open(block);
    EXPECT_EQ(View().width.load(), 1280);
    EXPECT_EQ(View().height.load(), 900);
    EXPECT_FLOAT_EQ(View().cameraDistanceScale, 0.75f);
    int w = 0, h = 0;
    ASSERT_TRUE(ServerWindowSize(window->Id(), &w, &h));
    EXPECT_EQ(w, 1280);
    EXPECT_EQ(h, 900);
    Close();
    const std::string log = Log();
    EXPECT_NE(log.find("OpenGL drawing context initialized: "), std::string::npos) << log;
    // Mesa offers every capability the renderers need: no capability message, no fatal line.
    EXPECT_EQ(log.find("Unable to confirm support"), std::string::npos) << log;
    EXPECT_EQ(log.find("headless mode"), std::string::npos) << log;
    EXPECT_NE(log.find("OpenGL reports MSAA antialiasing as supported."), std::string::npos) << log;
    EXPECT_NE(log.find("Enabled MSAA 4x antialiasing."), std::string::npos) << log;
}

TEST_F(WindowTest, ForcedSizeWinsAndKeepsTheDistanceScale) {
    settings.forcedWidth = 1600;
    settings.forcedHeight = 1000;
    Open(net.Block());
    EXPECT_EQ(View().width.load(), 1600);
    EXPECT_EQ(View().height.load(), 1000);
    EXPECT_FLOAT_EQ(View().cameraDistanceScale, 1.0f);
    int w = 0, h = 0;
    ASSERT_TRUE(ServerWindowSize(window->Id(), &w, &h));
    EXPECT_EQ(w, 1600);
    EXPECT_EQ(h, 1000);
    Close();
}

TEST_F(WindowTest, WindowsWiderThan3072DoubleTheTextSizes) {
    for (const u32 width : {3072u, 3073u}) {
        settings.forcedWidth = width;
        settings.forcedHeight = 600;
        Open(net.Block());
        EXPECT_EQ(View().width.load(), i32(width));
        // The status lines' style as the render thread's text engine has it.
        ASSERT_TRUE(Eventually([&] { return View().statusStyleSize == (width > 3072 ? 20.0f : 10.0f); }))
            << width << ": " << View().statusStyleSize;
        Close();
    }
}

TEST_F(WindowTest, WithoutMultisamplingNothingIsSaidAboutIt) {
    settings.msaaSamples = 0;
    Open(net.Block());
    Close();
    const std::string log = Log();
    EXPECT_EQ(log.find("MSAA"), std::string::npos) << log;
    EXPECT_EQ(log.find("multisample"), std::string::npos) << log;
    EXPECT_FALSE(window->Multisampled());
}

TEST_F(WindowTest, SixteenSamplesFallBackToTwo) {
    settings.msaaSamples = 16;
    Open(net.Block());
    Close();
    const std::string log = Log();
    EXPECT_NE(log.find("MSAA 16x request failed, fallback to MSAA 2x."), std::string::npos) << log;
    EXPECT_TRUE(window->Multisampled());
}

TEST_F(WindowTest, RenderersFollowTheSimulationStateAndComeBeforeTheStart) {
    SSimulationBlock* block = net.Block();
    SetSimulationState(block, SimulationInitialising);
    Open(block);
    // Initialising: frames run, no renderer is made.
    const u64 frames = View().renderedFrames.load();
    ASSERT_TRUE(Eventually([&] { return View().renderedFrames.load() >= frames + 3; }));
    EXPECT_EQ(CRecordingRenderer::created.load(), 0);
    EXPECT_EQ(View().renderersReady.load(), 0);
    EXPECT_EQ(processInfo.startEvent->Wait(0), StatusNoContext);

    // Paused (the state a built simulation waits in): the renderer is made, then the start is set.
    SetSimulationState(block, SimulationPaused);
    EXPECT_EQ(processInfo.startEvent->Wait(10000), StatusOk);
    EXPECT_EQ(CRecordingRenderer::created.load(), 1);
    EXPECT_EQ(CRecordingRenderer::startEventClearAtCreate.load(), 1);
    EXPECT_EQ(View().renderersReady.load(), 1);
    ASSERT_TRUE(Eventually([] { return CRecordingRenderer::draws.load() >= 3; }));
    ASSERT_TRUE(Eventually([] { return CRecordingRenderer::updates.load() >= 3; }));

    // Stopped: deleted at the next frame.
    SetSimulationState(block, SimulationStopped);
    ASSERT_TRUE(Eventually([] { return CRecordingRenderer::deleted.load() == 1; }));
    EXPECT_EQ(View().renderersReady.load(), 0);

    // A new simulation gets new renderers and a reset view.
    LockSimulationState(block);
    View().pickerSlice = 3;
    View().camera.pitch = 10.0f;
    UnlockSimulationState(block);
    SetSimulationState(block, SimulationPaused);
    ASSERT_TRUE(Eventually([] { return CRecordingRenderer::created.load() == 2; }));
    LockSimulationState(block);
    EXPECT_EQ(View().pickerSlice, kMiniNetVolume / 2);
    EXPECT_FLOAT_EQ(View().camera.pitch, 30.0f);
    UnlockSimulationState(block);
    SetSimulationState(block, SimulationStopped);
    Close();
}

TEST_F(WindowTest, OneSecondHoldsAtMostFiftyOneFrames) {
    SSimulationBlock* block = net.Block();
    ASSERT_EQ(block->limit50Fps, 1);
    SetSimulationState(block, SimulationPaused);
    Open(block);
    ASSERT_TRUE(Eventually([&] { return View().renderersReady.load() == 1; }));
    const u64 before = View().scenesDrawn.load();
    std::this_thread::sleep_for(1s);
    const u64 frames = View().scenesDrawn.load() - before;
    EXPECT_LE(frames, 51u);
    EXPECT_GE(frames, 5u);  // it does run
    SetSimulationState(block, SimulationStopped);
    Close();
}

TEST_F(WindowTest, TheWindowManagersCloseStopsTheSimulationAndEndsBothThreads) {
    const u32 threadsBefore = ProcessThreadCount();
    SSimulationBlock* block = net.Block();
    SetSimulationState(block, SimulationPaused);
    Open(block);
    ASSERT_TRUE(Eventually([&] { return View().renderersReady.load() == 1; }));
    SendClose(window->Id());
    thread.join();  // returns: the window thread ended, after waiting for the render thread
    EXPECT_EQ(View().shutdownRequested.load(), 1u);
    EXPECT_EQ(GetSimulationState(block), u32(SimulationStopped));
    EXPECT_NE(Log().find("Simulation stopped. All resources are released."), std::string::npos) << Log();
    EXPECT_EQ(CRecordingRenderer::deleted.load(), 1);
    EXPECT_EQ(window->Id(), 0u);
    // The benchmark view's sampling thread went with the window.
    EXPECT_TRUE(Eventually([&] { return ProcessThreadCount() <= threadsBefore; })) << ProcessThreadCount() << " > " << threadsBefore;
}

TEST_F(WindowTest, ShutdownFromElsewhereEndsTheLoop) {
    Open(net.Block());
    View().shutdownRequested.store(1);
    thread.join();
    EXPECT_EQ(window->Id(), 0u);
}

/// The second line of the idle text the 3-D window shows for the block's state now.
std::wstring IdleSecondLine(SSimulationBlock* block) {
    CTestWindow drawn;
    drawn.render.text = std::make_unique<CTextEngine>(drawn.gl);
    drawn.view.width.store(1280);
    drawn.view.height.store(900);
    DrawIdleMessage(drawn.render, CSimulationView(block));
    const auto& runs = drawn.render.text->Buffer(0).Runs();
    return runs.size() > 1 ? runs[1].text : L"";
}

TEST_F(WindowTest, DemoOfARunningNetworkDrawsFramesAndKeepsAPicture) {
    // The start of a simulation as the front end runs it, with the mini network as its build.
    services.mainRenderer = nullptr;  // the engine's renderers
    DemoMode.store(1);
    auto* block = static_cast<SSimulationBlock*>(aligned_alloc(16, sizeof(SSimulationBlock)));
    memset(block, 0, sizeof *block);
    SSimulationServices& services = EngineContextOf(block).services;
    services.networkBuild = BuildMiniNet;
    services.releaseNetworkData = ReleaseMiniNetData;
    InitializeStateLock(block);
    SetBlockDefaults(block, true);
    block->NumNeurons = 48;
    block->workerCount = 2;
    for (int a = 0; a < 3; ++a) {
        block->volumeSize[a] = kMiniNetVolume;
        block->volumeEdge[a] = f32(kMiniNetVolume);
    }
    // The project of the default configuration: the built-in CPU engine.
    auto* project = new CNeuroProject();
    project->computeEngines = CComputeMgr::CpuEngineList();
    SetProjectOf(block, project);
    Open(block);
    // One standalone simulation per process: this case's, whatever ran before it here.
    AllowAnotherStandaloneSimulation();
    EXPECT_EQ(IdleSecondLine(block).rfind(L"To start a new simulation, use the toolbox window", 0), 0u);
    StartSimulation(block);
    // The renderers release the start; the simulation then runs and the scene follows its steps.
    ASSERT_TRUE(Eventually([&] { return StepCounterOf(block) > 50; })) << Log();
    const u64 scenes = View().scenesDrawn.load();
    ASSERT_TRUE(Eventually([&] { return View().scenesDrawn.load() > scenes + 5; }));
    EXPECT_EQ(GetSimulationState(block), u32(SimulationRunning));

    int w = 0, h = 0;
    const std::vector<u8> picture = GrabWindow(window->Id(), &w, &h);
    ASSERT_EQ(w, 1280);
    ASSERT_EQ(h, 900);
    EXPECT_TRUE(WritePng(ArtefactFolder() + "/window_demo.png", picture, w, h, false));

    Close();  // the window's end stops the simulation
    EXPECT_EQ(GetSimulationState(block), u32(SimulationStopped));
    // The process has had its one simulation: the idle text says a new one needs a new run.
    EXPECT_TRUE(NewSimulationNeedsNewRun());
    EXPECT_EQ(IdleSecondLine(block), kIdleNewRunLine);
    const std::string log = Log();
    EXPECT_NE(log.find("Creating 3D objects..."), std::string::npos) << log;
    EXPECT_NE(log.find("3D visualization is started."), std::string::npos) << log;
    EXPECT_NE(log.find("Simulation started."), std::string::npos) << log;
    EXPECT_LT(log.find("3D visualization is started."), log.find("Simulation started."));
    EndEngineContext(block);
    DeleteStateLock(block);
    free(block);
    DemoMode.store(0);
}

TEST_F(WindowTest, WithoutAHeadsetTheWindowIsAsWithoutTheSwitch) {
    settings.hmdRequested = 1;
    Open(net.Block());
    EXPECT_EQ(View().width.load(), 1280);
    EXPECT_EQ(View().height.load(), 900);
    EXPECT_EQ(window->hmd.active, 0);
    Close();
    EXPECT_NE(Log().find("OculusDevice error: Oculus Rift not detected."), std::string::npos) << Log();
}

TEST_F(WindowTest, AHeadsetSizesTheWindowAndBothEyesAreDrawn) {
    settings.hmdRequested = 1;
    services.headset = [] { return std::make_unique<CFakeHeadset>(400, 500); };
    SSimulationBlock* block = net.Block();
    SetSimulationState(block, SimulationPaused);
    Open(block);
    EXPECT_EQ(View().width.load(), 800);
    EXPECT_EQ(View().height.load(), 500);
    EXPECT_FLOAT_EQ(View().cameraDistanceScale, 0.75f);
    ASSERT_TRUE(Eventually([] { return CRecordingRenderer::draws.load() >= 6; }));
    EXPECT_EQ(CRecordingRenderer::draws.load() % 2, 0);  // two eyes a frame (read between frames)
    SetSimulationState(block, SimulationStopped);
    Close();
}

TEST_F(WindowTest, F12SwitchesARunningNetworkToTheLineView) {
    // The engine's renderers, the kind of the last one made noted.
    std::atomic<int> lastMadeLine{-1};
    services.mainRenderer = [&](const CSimulationView& simulation, const SRendererContext& context) {
        std::unique_ptr<INeuroDraw> r = MakeEngineMainRenderer(simulation, settings, context);
        lastMadeLine.store(dynamic_cast<CNeuroDrawLine*>(r.get()) != nullptr ? 1 : 0);
        return r;
    };
    SSimulationBlock* block = net.Block();
    net.AttachComputeManager();  // paused, with the CPU node
    Open(block);
    ASSERT_TRUE(Eventually([&] { return View().renderersReady.load() == 1; }));
    auto mainIs = [&](bool line) { return View().renderersReady.load() == 1 && lastMadeLine.load() == (line ? 1 : 0); };
    EXPECT_TRUE(mainIs(false));
    // A key press as the X server delivers it to the window.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    XEvent e{};
    e.xkey.type = KeyPress;
    e.xkey.window = Window(window->Id());
    e.xkey.root = DefaultRootWindow(d);
    e.xkey.keycode = XKeysymToKeycode(d, XK_F12);
    e.xkey.same_screen = True;
    XSendEvent(d, e.xkey.window, True, KeyPressMask, &e);
    e.xkey.type = KeyRelease;
    XSendEvent(d, e.xkey.window, True, KeyReleaseMask, &e);
    XSync(d, False);
    XCloseDisplay(d);
    ASSERT_TRUE(Eventually([&] { return mainIs(true); })) << Log();
    EXPECT_EQ(block->wireframe, 1u);
    EXPECT_FLOAT_EQ(block->neuronTransparency, 0.1f);
    Close();
}

TEST_F(WindowTest, AHostedWindowLivesInItsHostAndTellsItSo) {
    // A host program's view: a window of the test's own, which receives the handshake.
    Display* d = XOpenDisplay(nullptr);
    ASSERT_NE(d, nullptr);
    const Window host = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 700, 450, 0, 0, 0);
    XSelectInput(d, host, SubstructureNotifyMask);
    XMapWindow(d, host);
    XSync(d, False);
    // As the visualisation controller's Start leaves the engine: hosted, with the host's window.
    hostedMode.store(true);
    hostedWindows.hostWindow.store(host);
    frontEndState.quitRequested.store(0);
    SSimulationBlock* block = net.Block();
    const SWindowSettings hosted = FrontEndWindowSettings(block);
    EXPECT_EQ(hosted.hostWindow, u64(host));
    EXPECT_EQ(hosted.hosted, 1);
    // The front end's window, reached as the open window while it runs.
    std::thread frontEnd([block] { RunFrontEndWindow(block); });
    ASSERT_TRUE(Eventually([] {
        return OfOpenWindow([](CVisualisationWindow& w) { return w.view.renderedFrames.load(); }) >= 2;
    })) << Log();
    // Sized to the host's client area.
    EXPECT_EQ(OfOpenWindow([](CVisualisationWindow& w) { return w.view.width.load(); }), 700);
    EXPECT_EQ(OfOpenWindow([](CVisualisationWindow& w) { return w.view.height.load(); }), 450);
    const u64 id = OfOpenWindow([](CVisualisationWindow& w) { return w.Id(); });
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    ASSERT_TRUE(XQueryTree(d, Window(id), &root, &parent, &children, &count));
    if (children) XFree(children);
    EXPECT_EQ(parent, host);
    // The handshake: the agreed value and the window's id.
    const Atom handshake = XInternAtom(d, "_BRENMOOR_HOST_HANDSHAKE", False);
    bool told = false;
    XEvent e;
    while (XCheckTypedWindowEvent(d, host, ClientMessage, &e))
        if (e.xclient.message_type == handshake) {
            told = true;
            EXPECT_EQ(u32(e.xclient.data.l[0]), HostHandshakeMagic);
            EXPECT_EQ(u64(e.xclient.data.l[1]), id);
        }
    EXPECT_TRUE(told);
    OfOpenWindow([](CVisualisationWindow& w) {
        w.Close();
        return 0;
    });
    frontEnd.join();
    EXPECT_EQ(frontEndState.quitRequested.load(), 0);  // the host goes on without the window
    hostedMode.store(false);
    hostedWindows.hostWindow.store(0);
    XDestroyWindow(d, host);
    XCloseDisplay(d);
}

TEST_F(WindowTest, RecordingAsJpegFramesWritesAFrameBeforeTheSwap) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("brenmoor-window-capture-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    settings.capture.capPath = folder.string();
    settings.capture.captureAsWebm = 0;
    settings.capture.capNthFrame = 2;
    SSimulationBlock* block = net.Block();
    block->stepCounter = 4;  // a multiple of 2: one frame of this step is recorded
    SetSimulationState(block, SimulationPaused);
    recordingFlag.store(1);
    Open(block);
    ASSERT_TRUE(Eventually([&] { return std::filesystem::exists(folder / "frame0.jpg"); }));
    // A step is recorded once, however many frames show it.
    const u64 frames = View().renderedFrames.load();
    ASSERT_TRUE(Eventually([&] { return View().renderedFrames.load() > frames + 3; }));
    EXPECT_FALSE(std::filesystem::exists(folder / "frame1.jpg"));
    recordingFlag.store(0);
    SetSimulationState(block, SimulationStopped);
    Close();
    EXPECT_GT(std::filesystem::file_size(folder / "frame0.jpg"), 1000u);
    std::filesystem::remove_all(folder);
}

}  // namespace

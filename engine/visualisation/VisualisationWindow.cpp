/*
 * Opens one 3-D window, runs it on the calling thread and implements the services it asks for with
 * the engine's own functions. Run settles the size, has SWindowOpening create the GL window, and
 * only then starts the render thread, so that thread finds the client size, the layout flag and
 * the capture already set. The calling thread then handles events and key commands until a flag
 * ends its loop. Teardown stops the simulation and joins the render thread before it destroys the
 * window and the display. Other threads reach the open window through CLiveWindow, which holds
 * liveLock for as long as it exists.
 */
#include "visualisation/VisualisationWindow.h"

#include "SimulationBlock.h"
#include "NeuroDraw/boxRender.h"
#include "NeuroDraw/brainDraw.h"
#include "NeuroDraw/SimulationView.h"
#include "console/StandaloneFrontEnd.h"
#include "control/ControlWindow.h"
#include "control/PmuView.h"
#include "control/EngineContext.h"
#include "control/SimulationController.h"
#include "control/simulationControl.h"
#include "runtime/Topology.h"
#include "visualisation/FrameCapture.h"
#include "visualisation/KeyCommands.h"
#include "visualisation/RenderThread.h"
#include "visualisation/WindowInput.h"

#include "varnel/VarnelLog.h"

#include "platform/Thread.h"
#include "platform/X11Window.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

namespace {

constexpr const char* kWindowClassName = "PellacreWindowClass";
// How long the message loop waits for an event before it looks at the shutdown flags again.
constexpr int kMessageWaitMs = 20;

// The window that is open now, for the C-style entries of simulation control's record.
std::mutex liveLock;
// Read and written only under liveLock. Run sets it before the GL window exists and clears it
// before that window is destroyed.
CVisualisationWindow* liveWindow = nullptr;

// The window description the thread fills and CreateGlWindow completes.
struct SGlWindowDesc {
    // Owns the GL window. SWindowInput::glWindow is a plain pointer to the same object, so it has
    // to be cleared before this is reset.
    std::unique_ptr<platform::X11GlWindow> window;
    std::string title;
    // The size asked for. In hosted mode CreateGlWindow replaces it with the host's client size.
    i32 width = 0, height = 0;
    i32 bitsPerPixel = 32;
    i32 fullScreen = 0;
    i32 visible = 0;
    CSimulationView simulation;
};

// The processors of NUMA node 0 for the render thread.
void PlaceOnNodeZero() {
    // The first table entry on node 0 supplies the group and mask, and the search ends there. With
    // no such entry the thread stays where the system put it.
    for (u32 i = 0; i < LogicalCpuTable.count; ++i) {
        const SLogicalCpu& cpu = LogicalCpuTable.entries[i];
        if (cpu.node != 0) continue;
        platform::PlaceThread(pthread_self(), cpu.affinity.group, cpu.affinity.mask, -1);
        return;
    }
}

// Shared by the window thread and the render thread, so that both run at the same priority.
int WindowPriority(const CSimulationView& simulation) {
    return simulation.HighPriorityRendering() ? platform::PriorityTimeCritical
                                                          : platform::PriorityAboveNormal;
}

}  // namespace

// ---- The engine's services -----------------------------------------------------------------

int CEngineWindowServices::MessageBox(const char* text, const char* caption, u32 buttons) {
    return frontEndHost.messageBox(text, caption, buttons);
}

std::unique_ptr<IHmdDevice> CEngineWindowServices::MakeHmdDevice() { return MakeNoHmdDevice(); }

SNetworkSources CEngineWindowServices::NetworkSources() { return EngineNetworkSources(); }

std::unique_ptr<INeuroDraw> CEngineWindowServices::MakeMainRenderer(const CSimulationView& simulation,
                                                                    const SWindowSettings& settings,
                                                                    const SRendererContext& context) {
    return MakeEngineMainRenderer(simulation, settings, context);
}

std::unique_ptr<INeuroDraw> CEngineWindowServices::MakeBrainRenderer(const CSimulationView&,
                                                                     const SRendererContext& context) {
    return std::make_unique<CNeuroDrawBrain>(context);
}

// With the front end's control window the action runs as its button's does, so that the buttons
// keep in step; without one (a host program's window) at once.
void CEngineWindowServices::PauseResume(CSimulationView simulation) {
    if (frontEndState.toolboxWindow) {
        StartToolboxAction(frontEndState.toolboxWindow, simulation.ControlBlock(), ToolboxPauseResume);
        return;
    }
    // Without a control window the simulation's controller is preferred, and the block's own
    // functions serve when there is none. In both cases every state other than running is treated
    // as a request to resume.
    if (CSimulationController* controller = simulation.Find(&SEngineContext::controller)) {
        if (simulation.State() == SimulationRunning)
            controller->Pause();
        else
            controller->Resume();
        return;
    }
    if (simulation.State() == SimulationRunning)
        PauseIfRunning(simulation.ControlBlock());
    else
        ResumeIfPaused(simulation.ControlBlock());
}

void CEngineWindowServices::ToggleVisualisation(CSimulationView simulation) {
    if (frontEndState.toolboxWindow) {
        StartToolboxAction(frontEndState.toolboxWindow, simulation.ControlBlock(), ToolboxToggleVisualisation);
        return;
    }
    simulation.ToggleVisualisationEnabled();
}

// ---- The window ----------------------------------------------------------------------------

CVisualisationWindow::CVisualisationWindow(const SWindowSettings& windowSettings, IWindowServices& windowServices)
    : settings(windowSettings), services(windowServices), view(settings), capture(settings.capture) {}

// Run has normally cleared the pointer by now. The comparison keeps the end of one window object
// from clearing the entry of another.
CVisualisationWindow::~CVisualisationWindow() {
    std::lock_guard<std::mutex> guard(liveLock);
    if (liveWindow == this) liveWindow = nullptr;
}

// The lock member is declared before the pointer, so the mutex is held before liveWindow is read.
// While this object lives, Run cannot get past clearing liveWindow, so the window is not torn down
// under the caller. The mutex is not recursive: a thread must not make a second one while it holds
// the first.
CLiveWindow::CLiveWindow() : lock(liveLock), window(liveWindow) {}

// The display opened for the test is released on return; Run opens its own.
bool VisualisationDisplayAvailable(std::string* why) { return platform::X11Display::Open(why) != nullptr; }

SWindowSizeChoice ChooseWindowSize(i32 desktopWidth, i32 desktopHeight, u32 forcedWidth, u32 forcedHeight,
                                   bool hmdActive, i32 hmdWidth, i32 hmdHeight, bool demoMode, bool fullHd, bool uhd4k) {
    // Both sides must be non-zero: a forced width of 1600 with height 0 falls through to the later
    // rules.
    if (forcedWidth && forcedHeight) return {i32(forcedWidth), i32(forcedHeight), false};
    if (hmdActive) return {hmdWidth, hmdHeight, true};
    // The 4096 x 2304 preset wins when both are set, and neither counts outside the demonstration
    // mode.
    if (demoMode && (fullHd || uhd4k)) return uhd4k ? SWindowSizeChoice{4096, 2304, true} : SWindowSizeChoice{1920, 1088, true};
    // One short side is enough: a 1280 x 1024 desktop gives 1024 x 800 at distance scale 1, while
    // 1920 x 1080 passes on to 1280 x 900 at scale 0.75.
    if (desktopWidth < 1400 || desktopHeight < 900) return {1024, 800, false};
    return {1280, 900, true};
}

// The steps of opening that need the window's own pixel-format state.
struct SWindowOpening {
    // Returns true when a multisampled format was found and stored, which makes CreateGlWindow
    // build the window again with it. It is a static member of a struct outside the unnamed
    // namespace because the window class names that struct as its friend; moved inside, it would
    // lose access to the private format fields.
    static bool ChooseMsaaPixelFormat(CVisualisationWindow& w, platform::X11Display& display) {
        const u32 samples = w.settings.msaaSamples;
        if (samples == 0) return false;
        if (!platform::ExtensionListed(display.GlxExtensions().c_str(), "GLX_ARB_multisample")) {
            w.msaaFormatFound = 0;
            LogMessage(LogNormal, 0, "OpenGL reports that multisample antialiasing is unavailable.");
            return false;
        }
        if (const int id = display.FindFbConfig(int(samples))) {
            w.msaaFormatFound = 1;
            w.msaaPixelFormat = id;
            LogMessage(LogNormal, 0, "OpenGL reports MSAA antialiasing as supported.");
            LogMessage(LogNormal, 0, "Enabled MSAA %ux antialiasing.", unsigned(samples));
            return true;
        }
        // Second try with two samples: a request for 8x that finds nothing ends here with a 2x
        // format if there is one.
        if (const int id = display.FindFbConfig(2)) {
            LogMessage(LogWarning, 0, "MSAA %ux request failed, fallback to MSAA 2x.", unsigned(samples));
            w.msaaFormatFound = 1;
            w.msaaPixelFormat = id;
            return true;
        }
        LogMessage(LogWarning, 0, "Trying MSAA 2x antialiasing failed!");
        // CreateGlWindow calls this only while the flag is 0, so arriving here gives false and the
        // plain window is kept.
        return w.msaaFormatFound != 0;
    }

    static bool CreateGlWindow(CVisualisationWindow& w, platform::X11Display& display, SGlWindowDesc& desc) {
        const SWindowSettings& s = w.settings;
        // Makes at most two passes. The first uses a plain format; if a multisampled one is then
        // found, the second uses that, and the flag it set prevents a third.
        for (;;) {
            platform::SX11WindowRequest request;
            request.width = desc.width;
            request.height = desc.height;
            request.title = desc.title;
            request.className = kWindowClassName;
            request.parent = s.hosted ? s.hostWindow : 0;
            request.hideCursor = w.hmd.active && !s.hmdKeepWindow;
            if (desc.fullScreen) {
                LogMessage(LogNormal, 0, "Changing display settings to: %ux%u %u bpp", unsigned(desc.width),
                           unsigned(desc.height), unsigned(desc.bitsPerPixel));
                if (display.WindowManagerPresent()) {
                    request.fullScreen = true;
                    request.hideCursor = true;
                } else {
                    // Clearing fullScreen also keeps a second pass from asking the user again.
                    w.services.MessageBox("Mode Switch Failed.\nRunning In Windowed Mode.", "Error", kMessageBoxOk);
                    desc.fullScreen = 0;
                }
            }
            // A zero id means that no format was found, and opening fails before any window is
            // requested.
            request.fbConfigId = w.msaaFormatFound ? w.msaaPixelFormat : display.FindFbConfig(0);
            if (!request.fbConfigId) {
                LogMessage(LogWarning, 0, "ChoosePixelFormat() Failed!");
                return false;
            }
            std::string error;
            desc.window = display.CreateWindow(request, &error);
            if (!desc.window) {
                LogMessage(LogWarning, 0, "Unable to create the OpenGL window: %s", error.c_str());
                return false;
            }
            // A multisampled format found now means a second window with it (the first is undone).
            if (!w.msaaFormatFound && ChooseMsaaPixelFormat(w, display)) {
                desc.window.reset();
                continue;
            }
            break;
        }
        if (s.hosted) {
            int cw = 0, ch = 0;
            // The host's client area is adopted only when the query succeeds with two positive
            // sides; otherwise the size chosen earlier stays.
            if (desc.window->WindowClientSize(s.hostWindow, &cw, &ch) && cw > 0 && ch > 0) {
                desc.window->Resize(cw, ch);
                desc.width = cw;
                desc.height = ch;
            }
            desc.window->SendHostHandshake(s.hostWindow, HostHandshakeMagic);
        }
        desc.window->Show();
        desc.visible = 1;
        return true;
    }
};

int CVisualisationWindow::Run(SSimulationBlock* block) {
    CSimulationView simulation(block);
    // Both flags are cleared so that values left by an earlier Run do not end the loop on its
    // first pass.
    view.exitMessageLoop.store(0);
    view.shutdownRequested.store(0);
    std::string why;
    std::unique_ptr<platform::X11Display> display = platform::X11Display::Open(&why);
    if (!display) {
        LogMessage(LogWarning, 0, "The 3-D view cannot be opened: %s", why.c_str());
        return 0;
    }
    {
        std::lock_guard<std::mutex> guard(liveLock);
        // Set before the GL window is made, so a holder of CLiveWindow may still find
        // input.glWindow null.
        liveWindow = this;
    }
    const i32 desktopWidth = display->ScreenWidth(), desktopHeight = display->ScreenHeight();

    // The head-mounted display, when asked for: its resolution decides the size when present.
    hmd.active = 0;
    if (settings.hmdRequested) {
        hmd.device = services.MakeHmdDevice();
        hmd.active = hmd.device && hmd.device->IsHmdPresent() ? 1 : 0;
        if (hmd.active) {
            hmd.camera.Init();
            hmd.device->GetDisplayInfo(&hmd.display);
            static const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            memcpy(hmd.projection, identity, sizeof identity);
        }
    }
    const SWindowSizeChoice size =
        ChooseWindowSize(desktopWidth, desktopHeight, settings.forcedWidth, settings.forcedHeight, hmd.active != 0,
                         hmd.display.hResolution, hmd.display.vResolution, DemoMode.load() != 0,
                         view.fullHd.load() != 0, settings.uhd4k != 0);
    // A plain field, as is lcdGlyphs: both are written before the render thread is created, which
    // makes them visible to it.
    view.cameraDistanceScale = size.scaledDistance ? 0.75f : 1.0f;
    if (desktopHeight > desktopWidth) view.lcdGlyphs = 0;

    SGlWindowDesc desc;
    desc.title = settings.title;
    desc.width = size.width;
    desc.height = size.height;
    // A window inside a host's window is never made full screen, whatever the settings say.
    desc.fullScreen = settings.fullscreen && !settings.hosted ? 1 : 0;
    desc.simulation = simulation;
    // Makes CreateGlWindow start with its plain pass. A format id kept from an earlier Run would
    // belong to a display connection that has since been closed.
    msaaFormatFound = 0;
    if (!SWindowOpening::CreateGlWindow(*this, *display, desc)) {
        input.glWindow = nullptr;
        hmd.device.reset();
        hmd.active = 0;
        std::lock_guard<std::mutex> guard(liveLock);
        liveWindow = nullptr;
        return 0;
    }
    input.glWindow = desc.window.get();
    windowId.store(desc.window->Id());
    int clientWidth = desc.width, clientHeight = desc.height;
    // The window may not have received the size it asked for, so the real client size is read
    // back, with the requested one as the starting value.
    desc.window->ClientSize(&clientWidth, &clientHeight);
    view.width.store(clientWidth);
    view.height.store(clientHeight);
    input.savedClientSize[0] = clientWidth;
    input.savedClientSize[1] = clientHeight;
    input.lastMouseX = input.lastMouseY = 0.0f;
    view.pendingWidth.store(0);
    view.pendingHeight.store(0);
    view.layoutDirty.store(1);
    desc.window->ClientToScreen(clientWidth / 2, clientHeight / 2, &input.windowCentre[0], &input.windowCentre[1]);
    // The standalone front end's control window and stimulus panel go beside the window, not
    // under it.
    if (!settings.hosted && !hmd.active) {
        SScreenRect frame{0, 0, clientWidth, clientHeight};
        desc.window->ClientToScreen(0, 0, &frame.x, &frame.y);
        ArrangeFrontEndDialogs(frame, desktopWidth, desktopHeight);
    }
    // The capture record (a window recorded under a host has no video file of its own).
    if (settings.hosted) capture.settings.captureAsWebm = 0;
    // Opened before the render thread starts and closed after it is joined, so that thread never
    // meets a capture being opened or closed.
    capture.Open(u32(clientWidth), u32(clientHeight));

    const int priority = WindowPriority(simulation);
    const SRenderThreadStart start{simulation, desc.window->Id(), desc.window->FbConfigId(), msaaFormatFound != 0};
    // Placement, priority and name are set inside the new thread because each call applies to the
    // thread that makes it.
    std::thread render([this, start, priority] {
        PlaceOnNodeZero();
        platform::SetThreadPriority(platform::CurrentThreadId(), priority);
        platform::SetThreadName(pthread_self(), "RenderThread");
        RenderThread(*this, start);
    });
    platform::SetThreadPriority(platform::CurrentThreadId(), priority);

    bool quit = false;
    while (!quit) {
        platform::SWindowEvent event;
        // The wait is bounded, so flags set by other threads are noticed within about 20 ms even
        // without events. Events for other windows are dropped.
        if (display->NextEvent(&event, kMessageWaitMs) && event.window == desc.window->Id())
            GlWindowProc(*this, simulation, event, &quit);
        // Runs on every pass, with or without an event, and once more after the window procedure
        // has set quit.
        ProcessKeyCommands(*this, input.keys, simulation, desc.window.get());
        if (view.exitMessageLoop.load() == 1 || view.shutdownRequested.load() || frontEndState.quitRequested.load())
            break;
    }

    // Set here for every way out of the loop, since a close by quit or exitMessageLoop may not
    // have set it. Without it the join below could wait on a render thread that was never told to
    // end.
    view.shutdownRequested.store(1);
    StopForClose(simulation);
    render.join();
    capture.Close();

    {
        // Waits for a current holder of CLiveWindow to finish; later ones get null.
        std::lock_guard<std::mutex> guard(liveLock);
        liveWindow = nullptr;
    }
    windowId.store(0);
    input.glWindow = nullptr;
    // The window goes before the display connection it was made from, and after the join, when the
    // render thread can no longer draw into it.
    desc.window.reset();
    // The exchange takes the pointer out before the object is deleted, so later readers find null;
    // deleting null does nothing.
    delete pmuView.exchange(nullptr);
    display.reset();
    hmd.device.reset();
    hmd.active = 0;
    return 0;
}

void VisualisationThread(CVisualisationWindow* window, SSimulationBlock* block) {
    // Set before Run so that opening the window also happens at this priority; Run's exit code is
    // not passed on.
    platform::SetThreadPriority(platform::CurrentThreadId(), WindowPriority(CSimulationView(block)));
    window->Run(block);
}

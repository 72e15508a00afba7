#include "visualisation/VisualisationWindow.h"

#include "SimulationBlock.h"
#include "control/PmuView.h"
#include "control/StandaloneFrontEnd.h"
#include "control/simulationControl.h"
#include "runtime/Topology.h"
#include "visualisation/FrameCapture.h"
#include "visualisation/Hmd.h"
#include "visualisation/KeyCommands.h"
#include "visualisation/RenderThread.h"
#include "visualisation/ViewState.h"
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

std::atomic<uint64_t> windowId{0};

// The window's questions are the front end's message boxes (the window system's, or the
// console's where there is none).
int FrontEndMessageBox(const char* text, const char* caption, u32 buttons) {
    return frontEndHost.messageBox(text, caption, buttons);
}

// The window description the thread fills and CreateGlWindow completes.
struct SGlWindowDesc {
    std::unique_ptr<platform::X11GlWindow> window;
    std::string title;
    i32 width = 0, height = 0;
    i32 bitsPerPixel = 32;
    i32 fullScreen = 0;
    i32 visible = 0;
    SSimulationBlock* block = nullptr;
};

// The front end's wide title as UTF-8.
std::string Utf8Title() {
    std::string out;
    for (const wchar_t* p = WindowTitle; *p && p < WindowTitle + sizeof WindowTitle / sizeof WindowTitle[0]; ++p) {
        const u32 c = u32(*p);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x110000) {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool ChooseMsaaPixelFormat(platform::X11Display& display) {
    if (MsaaSamples == 0) return false;
    if (!platform::ExtensionListed(display.GlxExtensions().c_str(), "GLX_ARB_multisample")) {
        MsaaFormatFound = 0;
        LogMessage(LogNormal, 0, "OpenGL reports that multisample antialiasing is unavailable.");
        return false;
    }
    if (const int id = display.FindFbConfig(int(MsaaSamples))) {
        MsaaFormatFound = 1;
        MsaaPixelFormat = id;
        LogMessage(LogNormal, 0, "OpenGL reports MSAA antialiasing as supported.");
        LogMessage(LogNormal, 0, "Enabled MSAA %ux antialiasing.", unsigned(MsaaSamples));
        return true;
    }
    if (const int id = display.FindFbConfig(2)) {
        LogMessage(LogWarning, 0, "MSAA %ux request failed, fallback to MSAA 2x.", unsigned(MsaaSamples));
        MsaaFormatFound = 1;
        MsaaPixelFormat = id;
        return true;
    }
    LogMessage(LogWarning, 0, "Trying MSAA 2x antialiasing failed!");
    return MsaaFormatFound != 0;
}

bool CreateGlWindow(platform::X11Display& display, SGlWindowDesc& desc) {
    for (;;) {
        platform::SX11WindowRequest request;
        request.width = desc.width;
        request.height = desc.height;
        request.title = desc.title;
        request.className = kWindowClassName;
        request.parent = HostedWindow ? HostWindow : 0;
        request.hideCursor = HmdActive && !HmdKeepWindow;
        if (desc.fullScreen) {
            LogMessage(LogNormal, 0, "Changing display settings to: %ux%u %u bpp", unsigned(desc.width),
                       unsigned(desc.height), unsigned(desc.bitsPerPixel));
            if (display.WindowManagerPresent()) {
                request.fullScreen = true;
                request.hideCursor = true;
            } else {
                WindowMessageBox("Mode Switch Failed.\nRunning In Windowed Mode.", "Error", kMessageBoxOk);
                desc.fullScreen = 0;
            }
        }
        request.fbConfigId = MsaaFormatFound ? MsaaPixelFormat : display.FindFbConfig(0);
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
        if (!MsaaFormatFound && ChooseMsaaPixelFormat(display)) {
            desc.window.reset();
            continue;
        }
        break;
    }
    if (HostedWindow) {
        int w = 0, h = 0;
        if (desc.window->WindowClientSize(HostWindow, &w, &h) && w > 0 && h > 0) {
            desc.window->Resize(w, h);
            desc.width = w;
            desc.height = h;
        }
        desc.window->SendHostHandshake(HostWindow, HostHandshakeMagic);
    }
    desc.window->Show();
    desc.visible = 1;
    return true;
}

// The processors of NUMA node 0 for the render thread.
void PlaceOnNodeZero() {
    for (u32 i = 0; i < LogicalCpuTable.count; ++i) {
        const SLogicalCpu& cpu = LogicalCpuTable.entries[i];
        if (cpu.node != 0) continue;
        platform::PlaceThread(pthread_self(), cpu.affinity.group, cpu.affinity.mask, -1);
        return;
    }
}

int WindowPriority(const SSimulationBlock* block) {
    return block->renderThreadsHighPriority ? platform::PriorityTimeCritical : platform::PriorityAboveNormal;
}

}  // namespace

constinit WindowMessageBoxFn WindowMessageBox = FrontEndMessageBox;

uint64_t VisualisationWindowId() { return windowId.load(); }

bool VisualisationDisplayAvailable(std::string* why) { return platform::X11Display::Open(why) != nullptr; }

SWindowSizeChoice ChooseWindowSize(i32 desktopWidth, i32 desktopHeight, u32 forcedWidth, u32 forcedHeight,
                                   bool hmdActive, i32 hmdWidth, i32 hmdHeight, bool demoMode, bool fullHd, bool uhd4k) {
    if (forcedWidth && forcedHeight) return {i32(forcedWidth), i32(forcedHeight), false};
    if (hmdActive) return {hmdWidth, hmdHeight, true};
    if (demoMode && (fullHd || uhd4k)) return uhd4k ? SWindowSizeChoice{4096, 2304, true} : SWindowSizeChoice{1920, 1088, true};
    if (desktopWidth < 1400 || desktopHeight < 900) return {1024, 800, false};
    return {1280, 900, true};
}

int RunVisualisationWindow(SSimulationBlock* block) {
    ExitMessageLoop.store(0);
    ShutdownRequested.store(0);
    std::string why;
    std::unique_ptr<platform::X11Display> display = platform::X11Display::Open(&why);
    if (!display) {
        LogMessage(LogWarning, 0, "The 3-D view cannot be opened: %s", why.c_str());
        return 0;
    }
    const i32 desktopWidth = display->ScreenWidth(), desktopHeight = display->ScreenHeight();

    // The head-mounted display, when asked for: its resolution decides the size when present.
    HmdActive = 0;
    std::unique_ptr<IHmdDevice> headset;
    if (HmdRequested) {
        headset = MakeHmdDevice();
        HmdActive = headset && headset->IsHmdPresent() ? 1 : 0;
        if (HmdActive) {
            HmdCamera.Init();
            headset->GetDisplayInfo(&HmdDisplayInfo);
            static const f32 identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
            memcpy(HmdProjection, identity, sizeof identity);
        }
    }
    OculusDevice = headset.get();
    const SWindowSizeChoice size =
        ChooseWindowSize(desktopWidth, desktopHeight, ForcedWidth, ForcedHeight, HmdActive != 0, HmdDisplayInfo.hResolution,
                         HmdDisplayInfo.vResolution, DemoMode.load() != 0, FullHd != 0, Uhd4k != 0);
    CameraDistanceScale = size.scaledDistance ? 0.75f : 1.0f;
    if (desktopHeight > desktopWidth) LcdGlyphs = 0;

    SGlWindowDesc desc;
    desc.title = Utf8Title();
    desc.width = size.width;
    desc.height = size.height;
    desc.fullScreen = FullscreenRequested && !HostedWindow ? 1 : 0;
    desc.block = block;
    MsaaFormatFound = 0;
    if (!CreateGlWindow(*display, desc)) {
        GlWindow = nullptr;
        OculusDevice = nullptr;
        HmdActive = 0;
        return 0;
    }
    GlWindow = desc.window.get();
    windowId.store(desc.window->Id());
    int clientWidth = desc.width, clientHeight = desc.height;
    desc.window->ClientSize(&clientWidth, &clientHeight);
    WindowWidth.store(clientWidth);
    WindowHeight.store(clientHeight);
    SavedClientSize[0] = clientWidth;
    SavedClientSize[1] = clientHeight;
    LastMouseX = LastMouseY = 0.0f;
    PendingWidth.store(0);
    PendingHeight.store(0);
    LayoutDirty.store(1);
    desc.window->ClientToScreen(clientWidth / 2, clientHeight / 2, &WindowCentre[0], &WindowCentre[1]);
    // The standalone front end's control window and stimulus panel go beside the window, not
    // under it.
    if (!HostedWindow && !HmdActive) {
        SScreenRect frame{0, 0, clientWidth, clientHeight};
        desc.window->ClientToScreen(0, 0, &frame.x, &frame.y);
        ArrangeFrontEndDialogs(frame, desktopWidth, desktopHeight);
    }
    // The capture record (a window recorded under a host has no video file of its own).
    if (HostedWindow) CaptureSettings.captureAsWebm = 0;
    OpenWindowCapture(CaptureSettings, u32(clientWidth), u32(clientHeight));

    const int priority = WindowPriority(block);
    const SRenderThreadStart start{block, desc.window->Id(), desc.window->FbConfigId()};
    std::thread render([start, priority] {
        PlaceOnNodeZero();
        platform::SetThreadPriority(platform::CurrentThreadId(), priority);
        platform::SetThreadName(pthread_self(), "RenderThread");
        RenderThread(start);
    });
    platform::SetThreadPriority(platform::CurrentThreadId(), priority);

    bool quit = false;
    while (!quit) {
        platform::SWindowEvent event;
        if (display->NextEvent(&event, kMessageWaitMs) && event.window == desc.window->Id())
            GlWindowProc(block, event, &quit);
        ProcessKeyCommands(WindowKeyTable, block, desc.window.get());
        if (ExitMessageLoop.load() == 1 || ShutdownRequested.load() || QuitRequested.load()) break;
    }

    ShutdownRequested.store(1);
    StopForClose(block);
    render.join();
    CloseWindowCapture();

    windowId.store(0);
    GlWindow = nullptr;
    desc.window.reset();
    delete pmuView.exchange(nullptr);
    display.reset();
    OculusDevice = nullptr;
    HmdActive = 0;
    headset.reset();
    return 0;
}

void VisualisationThread(SSimulationBlock* block) {
    platform::SetThreadPriority(platform::CurrentThreadId(), WindowPriority(block));
    RunVisualisationWindow(block);
}

std::thread StartVisualisationThread(SSimulationBlock* block) {
    std::thread t(VisualisationThread, block);
    platform::SetThreadName(t.native_handle(), "Visualisation");
    return t;
}

#pragma once
// The visualisation window: the thread that decides the window's size, makes the OpenGL window
// (top-level, or inside a host program's window), starts the render thread, runs the window's
// messages and, when they end, stops the simulation, waits for the render thread and tears the
// window down.
//
// A front end opens the 3-D view thus: fill the window's settings (SWindowSettings of
// visualisation/ViewState.h: forced size, demonstration presets, multisampling, the title; the
// host's window for a host program), check VisualisationDisplayAvailable (without a display, say
// so and run headless as with "-noopengl"), make a CVisualisationWindow with them and the
// engine's window services, then run it on a thread of its own (VisualisationThread does that)
// and join it after the simulation has ended.
#include "NeuroDraw/SimulationView.h"
#include "visualisation/Hmd.h"
#include "visualisation/ViewState.h"

#include "control/FrontEndHost.h"
#include "varnel/VarnelTypes.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct SSimulationBlock;
class INeuroDraw;
namespace platform {
class X11GlWindow;
}  // namespace platform

/// What a window asks of the program around it: the user's answers, the headset, the renderers
/// and where they read the network, the toolbox's actions. The engine's (CEngineWindowServices)
/// reaches the front end and network construction; a test derives from it and replaces what it
/// needs.
class IWindowServices {
public:
    virtual ~IWindowServices() = default;
    /// Asks the user (text, caption, buttons kMessageBoxOk or kMessageBoxYesNoCancel of
    /// FrontEndHost.h); returns kMessageBoxAnswerOk, Yes, No or Cancel.
    virtual int MessageBox(const char* text, const char* caption, u32 buttons) = 0;
    /// Makes the headset device (the window thread, with "-oculus").
    virtual std::unique_ptr<IHmdDevice> MakeHmdDevice() = 0;
    /// Where the window's renderers and panels read what network construction made.
    virtual SNetworkSources NetworkSources() = 0;
    /// Makes the main renderer of a simulation in a window of `settings` (render thread).
    virtual std::unique_ptr<INeuroDraw> MakeMainRenderer(const CSimulationView& simulation,
                                                         const SWindowSettings& settings,
                                                         const SRendererContext& context) = 0;
    /// Makes the brain renderer (render thread); null: the window has none.
    virtual std::unique_ptr<INeuroDraw> MakeBrainRenderer(const CSimulationView& simulation,
                                                          const SRendererContext& context) = 0;
    /// The toolbox's pause or resume, and its visualisation switch (keys P, Space and V).
    virtual void PauseResume(CSimulationView simulation) = 0;
    virtual void ToggleVisualisation(CSimulationView simulation) = 0;
};

/// The engine's window services: the front end's message boxes (the window system's, or the
/// console's where there is none); the engine's headset device, which finds none; network
/// construction's data and the engine's brain model; the box, line and mesh renderers and the
/// brain renderer; the toolbox's actions through the control window's when the front end has one,
/// else at once on the calling thread.
class CEngineWindowServices : public IWindowServices {
public:
    int MessageBox(const char* text, const char* caption, u32 buttons) override;
    std::unique_ptr<IHmdDevice> MakeHmdDevice() override;
    SNetworkSources NetworkSources() override;
    std::unique_ptr<INeuroDraw> MakeMainRenderer(const CSimulationView& simulation, const SWindowSettings& settings,
                                                 const SRendererContext& context) override;
    std::unique_ptr<INeuroDraw> MakeBrainRenderer(const CSimulationView& simulation,
                                                  const SRendererContext& context) override;
    void PauseResume(CSimulationView simulation) override;
    void ToggleVisualisation(CSimulationView simulation) override;
};

/// The window thread's input: which keys are down (by the system's virtual-key codes), the mouse
/// that steers the camera, the generator that picks a neuron of a clicked voxel.
struct SPickRandom {
    u32 z[4], w[4];
    u32 out[4];
    u32 counter;
    /// Initial values in the order z0, w0, z1, w1, z2, w2, z3, w3.
    void Start(const u32 words[8]);
    u32 Next();
};
struct SWindowInput {
    /// 1 while a key is down and its command not yet taken, indexed by virtual-key code; F1 at 254.
    u8 keys[256] = {};
    /// The window's GL window while it exists (window thread only).
    platform::X11GlWindow* glWindow = nullptr;
    /// Client position of the last mouse move with a button down; -10000 after the left button
    /// is released.
    f32 lastMouseX = 0.0f, lastMouseY = 0.0f;
    /// Screen position of the client area's centre.
    i32 windowCentre[2] = {0, 0};
    /// The client size the window had when it was made (F11 returns to it).
    i32 savedClientSize[2] = {0, 0};
    /// Mouse moves of the headset's view since the window opened.
    u64 headsetMoves = 0;
    /// Four multiply-with-carry generators, drawn from in turn: the neuron a click picks among a
    /// voxel's neurons.
    SPickRandom pickRandom = {{1, 2, 3, 4}, {5, 6, 7, 8}, {0, 0, 0, 0}, 0};
};

/// One visualisation window.
class CVisualisationWindow {
public:
    /// A window to be opened with `settings` (copied) that asks `services` (kept by reference)
    /// what it needs. Nothing is shown until Run.
    CVisualisationWindow(const SWindowSettings& settings, IWindowServices& services);
    ~CVisualisationWindow();
    CVisualisationWindow(const CVisualisationWindow&) = delete;
    CVisualisationWindow& operator=(const CVisualisationWindow&) = delete;

    /// Runs the window on the calling thread until it closes (the window manager's close, Escape,
    /// the view's shutdownRequested, Close); returns the exit code of its message loop, 0 when no
    /// window could be made. The window's threads, renderers and panels see the block through
    /// the one CSimulationView made of it here.
    int Run(SSimulationBlock* block);
    /// Ends the message loop after the current message (any thread).
    void Close() { view.exitMessageLoop.store(1); }
    /// The window's X id while it exists (0 otherwise): a host's handshake carries it too.
    uint64_t Id() const { return windowId.load(); }
    /// Whether the window was made with a multisampled pixel format.
    bool Multisampled() const { return msaaFormatFound != 0; }

    const SWindowSettings settings;  ///< what the window is opened with
    IWindowServices& services;       ///< what it asks of the program around it
    CViewState view;                 ///< what its threads share
    SWindowInput input;              ///< its input (window thread)
    SHmdLayer hmd;                   ///< its headset layer
    CWindowCapture capture;          ///< its recording

private:
    std::atomic<uint64_t> windowId{0};
    u8 msaaFormatFound = 0;
    i32 msaaPixelFormat = 0;
    friend struct SWindowOpening;
};

/// Whether an X display with OpenGL can be opened; the reason when not.
bool VisualisationDisplayAvailable(std::string* why);

/// The front end's thread entry: the window's Run at the priority the block asks for
/// (time-critical with renderThreadsHighPriority, else above normal; best effort).
void VisualisationThread(CVisualisationWindow* window, SSimulationBlock* block);

/// The client size the window opens with, and whether the reset camera distance is scaled by
/// 0.75, by the first rule that applies: both forced sides; the head-mounted display's
/// resolution; the demonstration presets (4096 x 2304 with Uhd4k, else 1920 x 1088); a desktop
/// narrower than 1400 or lower than 900 gives 1024 x 800; otherwise 1280 x 900.
struct SWindowSizeChoice {
    i32 width;
    i32 height;
    bool scaledDistance;  ///< the view's cameraDistanceScale becomes 0.75
};
SWindowSizeChoice ChooseWindowSize(i32 desktopWidth, i32 desktopHeight, u32 forcedWidth, u32 forcedHeight,
                                   bool hmdActive, i32 hmdWidth, i32 hmdHeight, bool demoMode, bool fullHd, bool uhd4k);

/// The window that is open now, locked for the caller while it holds the returned lock: what a
/// C-style entry of the record below (the dialogs' colour and shader changes) reaches. Null when
/// no window is open.
class CLiveWindow {
public:
    CLiveWindow();
    CVisualisationWindow* operator->() const { return window; }
    CVisualisationWindow& operator*() const { return *window; }
    explicit operator bool() const { return window != nullptr; }

private:
    std::unique_lock<std::mutex> lock;
    CVisualisationWindow* window;
};

/// The window settings of the standalone front end: its view flags (size, demonstration presets,
/// multisampling, full screen, headset, recording), its banner and title, the block's capture
/// settings; under a host program (the visualisation controller started it) the host's window.
SWindowSettings FrontEndWindowSettings(SSimulationBlock* block);
/// The standalone front end's 3-D window (its `frontEndHost.runVisualisationWindow`): takes the
/// front end's settings, runs the window with the engine's services and, when it closes, asks the
/// front end to quit. In hosted mode the window is a child of the host's window, announces itself
/// there with the host handshake, and its end leaves the host running. Without a display it says
/// so and runs headless as "-noopengl" does: it releases the simulation's start, keeps the
/// benchmark view sampling and waits for the front end to quit.
void RunFrontEndWindow(SSimulationBlock* block);
/// Fills the visualisation's entries of simulation control's record (frontEndHost: the 3-D window,
/// the colour tables, the shaders' uniforms) when the engine library loads.
void InstallVisualisationHooks();

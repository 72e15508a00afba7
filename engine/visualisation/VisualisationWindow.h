#pragma once
// The visualisation window: the thread that decides the window's size, makes the OpenGL window
// (top-level, or inside a host program's window), starts the render thread, runs the window's
// messages and, when they end, stops the simulation, waits for the render thread and tears the
// window down.
//
// A front end opens the 3-D view thus: set the switches of visualisation/ViewState.h (ForcedWidth,
// ForcedHeight, FullHd, Uhd4k, DemoMode, MsaaSamples, WindowTitle; HostWindow and HostedWindow
// for a host program), check VisualisationDisplayAvailable (without a display, say so and run
// headless as with "-noopengl"), then run RunVisualisationWindow(block) on a thread of its own
// (StartVisualisationThread does that) and join it after the simulation has ended.
#include "control/StandaloneFrontEnd.h"
#include "varnel/VarnelTypes.h"

#include <cstdint>
#include <string>
#include <thread>

struct SSimulationBlock;

/// Whether an X display with OpenGL can be opened; the reason when not.
bool VisualisationDisplayAvailable(std::string* why);

/// Runs the window on the calling thread until it closes (the window manager's close, Escape,
/// ShutdownRequested); returns the exit code of its message loop, 0 when no window could be made.
int RunVisualisationWindow(SSimulationBlock* block);

/// The front end's thread entry: RunVisualisationWindow at the priority the block asks for
/// (time-critical with renderThreadsHighPriority, else above normal; best effort).
void VisualisationThread(SSimulationBlock* block);
/// Starts VisualisationThread on a new thread.
std::thread StartVisualisationThread(SSimulationBlock* block);

/// The client size the window opens with, and whether the reset camera distance is scaled by
/// 0.75, by the first rule that applies: both forced sides; the head-mounted display's
/// resolution; the demonstration presets (4096 x 2304 with Uhd4k, else 1920 x 1088); a desktop
/// narrower than 1400 or lower than 900 gives 1024 x 800; otherwise 1280 x 900.
struct SWindowSizeChoice {
    i32 width;
    i32 height;
    bool scaledDistance;  ///< CameraDistanceScale becomes 0.75
};
SWindowSizeChoice ChooseWindowSize(i32 desktopWidth, i32 desktopHeight, u32 forcedWidth, u32 forcedHeight,
                                   bool hmdActive, i32 hmdWidth, i32 hmdHeight, bool demoMode, bool fullHd, bool uhd4k);

/// Asks the user (text, caption, buttons kMessageBoxOk or kMessageBoxYesNoCancel of
/// StandaloneFrontEnd.h); returns kMessageBoxAnswerOk, Yes, No or Cancel. The front end's message
/// box (frontEndHost.messageBox) unless a test puts its own (and the installed one back).
using WindowMessageBoxFn = int (*)(const char* text, const char* caption, u32 buttons);
extern constinit WindowMessageBoxFn WindowMessageBox;

/// The window's X id while it exists (0 otherwise): a host's handshake carries it too.
uint64_t VisualisationWindowId();

/// The standalone front end's 3-D window (its `frontEndHost.runVisualisationWindow`): takes the
/// front end's view flags (size, demonstration presets, multisampling, full screen, headset,
/// recording at start) and capture settings, runs the window and, when it closes, asks the front
/// end to quit. In hosted mode (the visualisation controller started it) the window is a child of
/// the host's window, announces itself there with the host handshake, and its end leaves the host
/// running. Without a display it says so and runs headless as "-noopengl" does: it releases
/// the simulation's start, keeps the benchmark view sampling and waits for the front end to quit.
void RunFrontEndWindow(SSimulationBlock* block);
/// Fills the visualisation's entries of simulation control's record (frontEndHost: the 3-D window,
/// the colour tables) when the engine library loads.
void InstallVisualisationHooks();

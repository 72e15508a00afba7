#pragma once
// What simulation control and the front ends share: the record through which control reaches the
// console's key commands, the window system, the 3-D window and the renderers above it
// (`frontEndHost`, with its headless entries), the 3-D window's flags that the front end sets and
// the window reads, what the standalone front end holds while it runs (its dialogs, the keys, the
// quit request, the banner texts), and the simulation commands of the dialogs and keys, serialised
// with the stop signals. The console front end itself (TalloExec, its switches, its message loop
// and its console handlers) is engine/console.
#include "runtime/HookRecord.h"
#include "varnel/VarnelTypes.h"

#include <atomic>
#include <cwchar>
#include <mutex>

struct SSimulationBlock;
struct SLogWindow;

/// Version of the front end's texts.
inline constexpr const char* kFrontEndVersion = "v1.32";
inline constexpr const wchar_t* kFrontEndVersionWide = L"v1.32";

/// Dialog templates that the front end takes from its host program.
enum HostDialogId : u32 {
    IDD_TOOLBOX = 103,
    IDD_PAGE_SIMULATION = 104,
    IDD_PAGE_NEURONS = 105,
    IDD_PAGE_CAPTURE = 106,
    IDD_PAGE_VISUALIZATION = 107,
    IDD_EXPERIMENT_PANEL = 108,
    IDD_STIMULUS_PANEL = 109,
    IDD_CELL_ISI_STATS = 113,
};

/// The buttons of a message box (low four bits), its icon, and its answers.
inline constexpr u32 kMessageBoxOk = 0;
inline constexpr u32 kMessageBoxYesNoCancel = 3;
inline constexpr u32 kMessageBoxButtons = 0xF;
inline constexpr u32 kMessageBoxIconError = 0x10;  ///< with kMessageBoxOk: the error icon
inline constexpr int kMessageBoxAnswerOk = 1;
inline constexpr int kMessageBoxAnswerCancel = 2;
inline constexpr int kMessageBoxAnswerYes = 6;
inline constexpr int kMessageBoxAnswerNo = 7;

/// What startWindowSystem found.
enum WindowSystemState : u32 {
    WindowSystemUp = 0,         ///< the dialogs can be made
    WindowSystemNoDisplay = 1,  ///< no display answers: no dialog and no 3-D window can open
    WindowSystemNoDialogs = 2,  ///< no dialogs (the host carries no templates, or none are built)
};

/// A window's frame on the screen.
struct SScreenRect {
    i32 x, y, width, height;
};

/// What simulation control needs of the layers above it: the window system's dialogs, message
/// boxes and message pump (engine/frontend), the 3-D window (engine/visualisation), what the
/// dialogs and the build ask of the 3-D view and its renderers (engine/visualisation,
/// engine/NeuroDraw), and the console's key commands (engine/console), declared once (runtime/HookRecord.h). Every entry starts as the headless one
/// below, which stands for a part that is not there (no display, or an engine built without it);
/// the layers above put theirs in when the engine library loads (engine/library/EngineHooks.cpp
/// tables every entry from this list, and the engine's build checks the loaded table). A test that
/// needs a double replaces an entry and puts the installed one back.
#define BRENMOOR_FRONT_END_HOST(ENTRY)                                                                         \
    /* Makes the modeless dialog of template `id` for `block`; null (errno set) when it cannot. */             \
    ENTRY(createDialog, windowSystem, HeadlessFrontEnd::CreateDialog, void*,                                   \
          (u32 id, SSimulationBlock* block))                                                                   \
    /* Destroys a dialog that createDialog made. */                                                            \
    ENTRY(destroyDialog, windowSystem, HeadlessFrontEnd::DestroyDialog, void, (void* dialog))                  \
    /* Sets the control window's buttons to the simulation's state (any thread). */                            \
    ENTRY(updateToolboxButtons, windowSystem, HeadlessFrontEnd::UpdateToolboxButtons, void, (void* toolbox))   \
    /* Handles one waiting window message; false when none was waiting. */                                     \
    ENTRY(pumpMessage, windowSystem, HeadlessFrontEnd::PumpMessage, bool, ())                                  \
    /* Creates the 3-D window and its render thread for `block`, runs it until it closes. */                   \
    ENTRY(runVisualisationWindow, visualisation, HeadlessFrontEnd::RunWithoutWindow, void,                     \
          (SSimulationBlock* block))                                                                           \
    /* Acts on the keys that are down in `keyState` and clears those it consumed (the console front end's      \
       key commands). */                                                                                       \
    ENTRY(processKeyCommands, console, HeadlessFrontEnd::IgnoreKeyCommands, void,                              \
          (u8* keyState, SSimulationBlock* block))                                                             \
    /* Asks the user (text, caption, buttons kMessageBoxOk or kMessageBoxYesNoCancel, the first with            \
       kMessageBoxIconError for an error) and waits for the answer: kMessageBoxAnswerOk, Yes, No or             \
       Cancel. Any thread may ask. */                                                                          \
    ENTRY(messageBox, windowSystem, HeadlessFrontEnd::ConsoleMessageBox, int,                                  \
          (const char* text, const char* caption, u32 buttons))                                                \
    /* Shows or hides a dialog (any thread, as the entries below: the window system makes the                  \
       change on the dialog's own thread). */                                                                  \
    ENTRY(showDialog, windowSystem, HeadlessFrontEnd::ShowDialog, void, (void* dialog, bool show))             \
    /* Shows every dialog of the list when the first is hidden, else hides them all. */                        \
    ENTRY(toggleDialogs, windowSystem, HeadlessFrontEnd::ToggleDialogs, void,                                  \
          (void* const* dialogs, u32 count))                                                                   \
    /* Enables or disables controls of a dialog, by control id. */                                             \
    ENTRY(enableControls, windowSystem, HeadlessFrontEnd::EnableControls, void,                                \
          (void* dialog, const u32* ids, u32 count, bool enable))                                              \
    /* Makes a dialog the active window. */                                                                    \
    ENTRY(activateDialog, windowSystem, HeadlessFrontEnd::ActivateDialog, void, (void* dialog))                \
    /* Sets the control window's transparency slider and label from its block. */                              \
    ENTRY(updateTransparencyControls, windowSystem, HeadlessFrontEnd::UpdateTransparencyControls, void,        \
          (void* toolbox))                                                                                     \
    /* A dialog's frame on the screen; false when it has none. */                                              \
    ENTRY(dialogFrame, windowSystem, HeadlessFrontEnd::DialogFrame, bool, (void* dialog, SScreenRect* frame))  \
    /* Moves a dialog's frame to (x, y) on the screen, shows it and puts it above other windows. */            \
    ENTRY(placeDialog, windowSystem, HeadlessFrontEnd::PlaceDialog, void, (void* dialog, i32 x, i32 y))        \
    /* Readies the window system for the front end's dialogs; called once before the dialogs are               \
       made. Without a display it says so in one line. */                                                      \
    ENTRY(startWindowSystem, windowSystem, HeadlessFrontEnd::StartWindowSystem, WindowSystemState,             \
          (int argc, char** argv))                                                                             \
    /* Ends what startWindowSystem began, once the dialogs are gone. */                                        \
    ENTRY(stopWindowSystem, windowSystem, HeadlessFrontEnd::StopWindowSystem, void, ())                        \
    /* The log sink that appends to a host's edit window; false when `editWindow` is none. */                  \
    ENTRY(logWindowOf, windowSystem, HeadlessFrontEnd::LogWindowOf, bool, (void* editWindow, SLogWindow* out)) \
    /* Rebuilds the 3-D view's neuron colour tables from the block (called under the state lock). */           \
    ENTRY(buildColourTables, visualisation, HeadlessFrontEnd::BuildColourTables, void,                         \
          (SSimulationBlock* block))                                                                           \
    /* Tells the renderers to load the transparency and colour factors into their shaders again. */            \
    ENTRY(shaderUniformsChanged, visualisation, HeadlessFrontEnd::ShaderUniformsChanged, void, ())             \
    /* Makes the selected neuron's LGN input record (in the engine context) for a new network. */              \
    ENTRY(createLgnInputView, NeuroDraw, HeadlessFrontEnd::CreateLgnInputView, void,                           \
          (SSimulationBlock* block))
struct SFrontEndHost {
    BRENMOOR_HOOK_MEMBERS(BRENMOOR_FRONT_END_HOST)
};
BRENMOOR_HOOK_RECORD_CHECK(SFrontEndHost, BRENMOOR_FRONT_END_HOST);

/// The headless entries, which the record starts with (also the table's names for them).
namespace HeadlessFrontEnd {
void* CreateDialog(u32 id, SSimulationBlock* block);
void DestroyDialog(void* dialog);
void UpdateToolboxButtons(void* toolbox);
bool PumpMessage();
/// No key commands: the keys are left as they are.
void IgnoreKeyCommands(u8* keyState, SSimulationBlock* block);
/// Releases the start (no render thread will), keeps the benchmark view sampling and waits for
/// the front end to quit: the run goes on as with "-noopengl".
void RunWithoutWindow(SSimulationBlock* block);
/// The question on the console, answered by a key (without a terminal: cancelled); a notice
/// goes to the log.
int ConsoleMessageBox(const char* text, const char* caption, u32 buttons);
void ShowDialog(void* dialog, bool show);
void ToggleDialogs(void* const* dialogs, u32 count);
void EnableControls(void* dialog, const u32* ids, u32 count, bool enable);
void ActivateDialog(void* dialog);
void UpdateTransparencyControls(void* toolbox);
bool DialogFrame(void* dialog, SScreenRect* frame);
void PlaceDialog(void* dialog, i32 x, i32 y);
WindowSystemState StartWindowSystem(int argc, char** argv);
void StopWindowSystem();
bool LogWindowOf(void* editWindow, SLogWindow* out);
void BuildColourTables(SSimulationBlock* block);
void ShaderUniformsChanged();
void CreateLgnInputView(SSimulationBlock* block);
}  // namespace HeadlessFrontEnd

extern constinit SFrontEndHost frontEndHost;

/// Flags and settings of the 3-D window that the front end sets and the window reads.
struct SViewFlags {
    u8 DemoMode;              ///< full-screen presentation
    u8 CameraAutoRotation;    ///< key R
    u8 SpikeAnalysisOverlay;  ///< key F5
    u8 HelpOverlay;           ///< key F1
    u8 BenchmarkOverlay;      ///< key F6
    u8 VerboseEeg;            ///< key F2
    u8 FullscreenWindow;
    u8 HeadMountedDisplay;
    u8 NoWindowResize;
    u8 NoWindowReposition;
    u8 CaptureActive;
    u8 FullHdWindow;
    u8 Uhd4kWindow;
    u8 CaptureAsWebm;         ///< 1 video, 0 JPEG frames
    u8 VideoEncoderWanted;
    u32 MsaaSamples;          ///< multisampling samples
    f32 HmdSupersampling;
    i32 width;                ///< window width, 0 for the default
    i32 height;               ///< window height, 0 for the default
    const char* CaptureFileName;
};
extern SViewFlags viewFlags;

/// The view flags at the process's start.
inline constexpr SViewFlags kInitialViewFlags = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    1,     // CaptureAsWebm
    0,     // VideoEncoderWanted
    4,     // MsaaSamples
    2.0f,  // HmdSupersampling
    0, 0, "./TalloCapture.webm",
};

/// F1's entry in the key table, the same for the console, the dialogs and the key commands.
inline constexpr u8 kKeyTableF1Entry = 254;

/// What the standalone front end holds while it runs: its dialogs, the keys, the quit request and
/// the banner texts.
struct SFrontEndState {
    /// The modeless dialogs (null when they could not be made).
    void* toolboxWindow = nullptr;
    void* stimulusPanelWindow = nullptr;
    void* experimentPanelWindow = nullptr;
    /// 1 = key down, by virtual key; entry kKeyTableF1Entry stands for F1.
    u8 keyStateTable[256] = {};
    /// Set when the user quits; ends the message loop.
    std::atomic<u8> quitRequested{0};
    /// Banner texts.
    char bannerTitle[128] = {};
    wchar_t windowTitle[257] = {};
};
extern SFrontEndState frontEndState;

/// The visualisation thread's body: names the thread, gives it `priority` (time-critical when the
/// block asks for high-priority rendering) and runs the host's 3-D window until it closes.
void RunVisualisationThread(SSimulationBlock* block, int priority);

/// Formats the banner title, BannerNotice and the window title.
void PrepareBannerTexts();

/// The control window's start/stop: stops a running or paused simulation, else starts one (a
/// stop signal during that start ends the process, as during the front end's own start).
/// Serialised with the stop signals and the key commands.
void FrontEndStartOrStop(SSimulationBlock* block);
/// Pauses a running simulation or resumes a paused one, serialised likewise.
void FrontEndPauseOrResume(SSimulationBlock* block);
/// Stops a running or paused simulation of `block` (null: none), serialised likewise: a stop
/// never runs twice or beside a pause.
void FrontEndStopIfActive(SSimulationBlock* block);

/// Where the front end's main thread is: a stop signal during the start cannot stop the build
/// half-way, so it ends the process as the signal would; at any other time it stops the
/// simulation and quits.
enum FrontEndPhase : u8 { PhaseSetUp, PhaseStarting, PhaseRunning };
void SetFrontEndPhase(FrontEndPhase phase);
FrontEndPhase FrontEndPhaseNow();

/// The console's lock: a question on the console (the headless message box, which any thread may
/// ask) holds it while it waits for its answer; the front end's message loop reads keys only
/// while it can take it.
std::mutex& ConsoleLock();

#pragma once
// The engine's own front end, which the console launcher runs: TalloExec prepares the process,
// parses the switches, makes and fills the one simulation block of the process, applies the
// presets, starts the simulation when asked, and then reacts to window messages and console keys
// until the user quits. A stop signal (Ctrl+C, a termination request, the terminal closing) stops
// the simulation and releases everything, as the console control handler does.
//
// The window system's part (dialogs, the 3-D window, its message pump and key commands) comes
// through `frontEndHost`; without it the front end runs headless and reads keys from the console.
#include "runtime/HookRecord.h"
#include "varnel/VarnelTypes.h"

#include <atomic>
#include <cwchar>

struct SSimulationBlock;
struct SFrontEndSwitches;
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
/// boxes and message pump (engine/frontend), the 3-D window (engine/visualisation), and what the
/// dialogs and the build ask of the 3-D view and its renderers (engine/visualisation,
/// engine/NeuroDraw), declared once (runtime/HookRecord.h). Every entry starts as the headless one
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
    /* Acts on the keys that are down in `keyState` and clears those it consumed. */                           \
    ENTRY(processKeyCommands, own, ProcessKeyCommands, void, (u8* keyState, SSimulationBlock* block))          \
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
    /* Makes the selected neuron's LGN input record (block->lgnInputView) for a new network. */                \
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

/// Fills simulation control's entries of the records below it (the compute layer's
/// computeHooks) when the engine library loads.
void InstallControlHooks();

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

/// Process settings of the front end kept outside the block (the benchmark's are the view's own,
/// `benchmarkSettings`; the tract transform's are network construction's `dsiSwitches`).
struct SFrontEndSettings {
    u8 FixedRandomSequences;          ///< fixed random sequences were asked for
    u8 TimerQuantumGiven;             ///< the system timer period was set
    u32 TimerQuantum;                 ///< that period in ms
};
extern SFrontEndSettings frontEndSettings;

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

/// The standalone front end: 0 after an orderly quit, -1 after a command-line error. The help
/// switch, a missing project and a failed block allocation end the process.
extern "C" __attribute__((visibility("default"))) int TalloExec(int argc, char** argv);

/// The visualisation thread's body: names the thread, gives it `priority` (time-critical when the
/// block asks for high-priority rendering) and runs the host's 3-D window until it closes.
void RunVisualisationThread(SSimulationBlock* block, int priority);

/// Formats the banner title, BannerNotice and the window title.
void PrepareBannerTexts();

/// Console control events, and the stop signals that stand for them.
enum ConsoleEvent : u32 {
    ConsoleCtrlC = 0,
    ConsoleCtrlBreak = 1,
    ConsoleClose = 2,
    ConsoleShutdown = 6,
};
/// Stops a running or paused simulation of the process's block and gives the timer period back; false,
/// so that the process then ends (TalloExec returns, or the process is ended by the signal).
bool ConsoleCtrlHandler(u32 event);

/// What the front end does with its switches before the start (everything except the process
/// set-up, the banner, the parse and the windows): presets, overrides, view parameters, window
/// size, capture, engine words. Returns whether the simulation starts at once. A missing project
/// is fatal.
bool ApplyFrontEndSwitches(SFrontEndSwitches* switches, SSimulationBlock* block);

/// The control window's start/stop: stops a running or paused simulation, else starts one (a
/// stop signal during that start ends the process, as during the front end's own start).
/// Serialised with the stop signals and the key commands.
void FrontEndStartOrStop(SSimulationBlock* block);
/// Pauses a running simulation or resumes a paused one, serialised likewise.
void FrontEndPauseOrResume(SSimulationBlock* block);

/// Drawn neuron size and transparency for a neuron count.
void ViewParametersForNeuronCount(u32 neuronCount, f32* drawSize, f32* transparency);

/// The console's key commands (the 3-D window brings its own): Escape quits (after a question
/// while a simulation runs or is paused), P and the space bar pause or resume and V switches the
/// visualisation (through the control window's actions when it exists), C shows or hides the
/// control window and the stimulus panel together, B the experiment panel, J (all neurons) and H
/// (V1 sensory neurons) print the spiking statistics, R and the overlay keys F1, F2, F5, F6 switch
/// their flags.
void ProcessKeyCommands(u8* keyState, SSimulationBlock* block);

/// The key C: shows the control window and the stimulus panel when the control window is hidden,
/// else hides both (nothing without a control window).
void ToggleControlWindows();
/// The key B: shows or hides the experiment panel.
void ToggleExperimentPanel();
/// The question of Escape while a simulation exists ("Exit Tallowin?"): true when the user
/// answers Yes.
bool ConfirmQuit();

/// Puts the control window and the stimulus panel beside the 3-D window's frame `window` (the
/// control window 16 pixels right of it and 16 below its top, the panel 16 below the control
/// window), kept on a screen of `screenWidth` x `screenHeight`, and shows both above it.
void ArrangeFrontEndDialogs(const SScreenRect& window, i32 screenWidth, i32 screenHeight);

/// Puts the front end's process globals back to their start values (tests).
void ResetFrontEndState();

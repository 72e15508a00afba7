#pragma once
// The engine's own front end, which the console launcher runs: TalloExec prepares the process,
// parses the switches, makes and fills the one simulation block of the process, applies the
// presets, starts the simulation when asked, and then reacts to window messages and console keys
// until the user quits. A stop signal (Ctrl+C, a termination request, the terminal closing) stops
// the simulation and releases everything, as the console control handler does.
//
// The window system's part (dialogs, the 3-D window, its message pump and key commands) comes
// through simulation control's `frontEndHost` (control/FrontEndHost.h); without it the front end
// runs headless and reads keys from the console.
#include "control/FrontEndHost.h"
#include "control/SimulationServices.h"
#include "varnel/VarnelTypes.h"

struct SSimulationBlock;
struct SFrontEndSwitches;

/// Process settings of the front end kept outside the block (the benchmark's are the view's own,
/// `benchmarkSettings`; the tract transform's are network construction's `dsiSwitches`).
struct SFrontEndSettings {
    u8 FixedRandomSequences;          ///< fixed random sequences were asked for
    u8 TimerQuantumGiven;             ///< the system timer period was set
    u32 TimerQuantum;                 ///< that period in ms
};
extern SFrontEndSettings frontEndSettings;

/// The standalone front end: 0 after an orderly quit, -1 after a command-line error. The help
/// switch, a missing project and a failed block allocation end the process.
extern "C" __attribute__((visibility("default"))) int TalloExec(int argc, char** argv);
/// The same front end with its block's starts and stops going through `services` (a test's
/// network build, say) instead of the production ones TalloExec gives.
int RunStandaloneFrontEnd(int argc, char** argv, const SSimulationServices& services);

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

/// Fills the console front end's entry of simulation control's record (its key commands) when the
/// engine library loads.
void InstallConsoleHooks();

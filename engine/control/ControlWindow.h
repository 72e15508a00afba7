#pragma once
// The control window and the stimulus panel without their widgets: what the buttons read for a
// simulation state, the transparency slider's scale, the click debounce, the actions that run on
// threads of their own, and the stimulus sliders' rates. The window system draws the dialogs and
// calls in here; what an action does to the dialog's controls, and what it asks of the 3-D view,
// goes back through `frontEndHost` (FrontEndHost.h), which carries every change over to the
// window's own thread.
#include "varnel/VarnelTypes.h"

#include <atomic>
#include <cstddef>

struct SSimulationBlock;

/// Control ids of the control window (host dialog 103).
enum ToolboxControlId : u32 {
    IDC_TOOLBOX_PAUSE = 1002,
    IDC_TOOLBOX_START = 1006,
    IDC_TOOLBOX_VISUALISATION = 1008,
    IDC_TOOLBOX_CONFIGURATION = 1017,
    IDC_TOOLBOX_TWEAKS = 1018,
    IDC_TOOLBOX_TRANSPARENCY = 1019,
    IDC_TOOLBOX_TRANSPARENCY_LABEL = 1030,
};

/// Control ids of the stimulus panel (host dialog 109): its four sliders and their labels.
enum StimulusControlId : u32 {
    IDC_STIMULUS_VISUAL = 1020,
    IDC_STIMULUS_AUDITORY = 1021,
    IDC_STIMULUS_SOMATOSENSORY = 1022,
    IDC_STIMULUS_BRAINSTEM = 1034,
};

/// Icons of the host program on the control window's tweaks button.
enum ToolboxIconId : u32 {
    IDI_TOOLBOX_EXPAND = 107,
    IDI_TOOLBOX_COLLAPSE = 108,
};

/// One button of the control window as a simulation state shows it.
struct SToolboxButton {
    u32 id;
    const char* text;
    bool enabled;
};

/// The start button after the process's one simulation has stopped: pressing it says that a new
/// simulation needs a new run, and ends the program.
inline constexpr const char* kToolboxQuitForNewRun = "&Quit (new simulation: new run)";

/// The start, pause, visualisation and configuration buttons for `state` (in that order). False
/// for a state that leaves the buttons as they are (initialising, or an unknown value).
bool ToolboxButtonsForState(u32 state, bool visualisationEnabled, SToolboxButton out[4]);

/// The transparency slider: positions 0 .. 80 are transparencies 0 .. 0.4 in steps of 1/200.
inline constexpr int kTransparencySliderMax = 80;
/// Slider position of a transparency (truncated).
int TransparencySliderPosition(f32 transparency);
/// Transparency of a slider position.
f32 TransparencyFromSlider(int position);
/// "Neuron transparency: %.1f %%" with the opacity in per cent, cut to fit `size`.
void FormatTransparencyLabel(f32 transparency, char* text, size_t size);
/// The line under the label that says which view the transparency acts on: only the full network
/// view (F12) draws with it, the box view does not.
const char* TransparencyHintText(bool fullNetworkView);

/// Least time between two accepted button clicks, and the least time an action takes.
inline constexpr u32 kToolboxActionMinMs = 300;
/// Tick (milliseconds) of the last accepted click.
extern std::atomic<u32> LastToolboxActionTick;
/// Whether a click at `nowMs` is accepted (more than 300 ms after the last accepted one); an
/// accepted click becomes the last one.
bool AcceptToolboxClick(u32 nowMs);

/// The actions the control window and the key commands start.
enum ToolboxActionKind : u32 {
    ToolboxStartStop,
    ToolboxPauseResume,
    ToolboxToggleVisualisation,
    ToolboxRebuildColourTables,
};

/// What an action thread is given (it frees the record).
struct SToolboxAction {
    void* toolbox;            ///< the control window, or null (a host without one)
    SSimulationBlock* block;  ///< the simulation
};

/// Runs `action` on a new thread kept on the first processor, preferring the second; false (and
/// nothing started) when no thread could be made.
bool StartToolboxAction(void* toolbox, SSimulationBlock* block, ToolboxActionKind action);
/// Action threads that have not ended yet.
u32 ToolboxActionsRunning();
/// Waits until every action thread has ended (the front end's teardown).
void WaitForToolboxActions();

/// The thread bodies. Each disables the window's controls while it works, takes at least 300 ms,
/// and gives the buttons the simulation's state when done.
void StartStopAction(SToolboxAction* action);
void PauseResumeAction(SToolboxAction* action);
void ToggleVisualisationAction(SToolboxAction* action);
/// Rebuilds the renderers' colour tables under the block's state lock.
void RebuildColourTablesAction(SToolboxAction* action);

/// Marks the shader uniforms for reloading (frontEndHost.shaderUniformsChanged).
void MarkShaderUniformsDirty();

/// The stimulus panel's sliders, in their order (1020, 1021, 1022, 1034).
enum StimulusSlider : u32 {
    StimulusVisual,
    StimulusAuditory,
    StimulusSomatosensory,
    StimulusBrainstem,
};
/// A population's firing rate (Hz) and its chance per step scaled to 32 bits (0: off).
struct SStimulusSetting {
    f32 rate;
    u32 threshold;
};
/// The setting of a stimulus slider position (0 .. 100, a tenth of a hertz each) at a step
/// length in milliseconds.
SStimulusSetting StimulusFromPosition(int position, f32 stepLengthMs);
/// Gives the block's sensory stimulator the rates of the four slider positions (indexed by
/// StimulusSlider); false, and nothing written, while the block has none.
bool ApplyStimulusPositions(SSimulationBlock* block, const int positions[4]);

/// Resets the click tick and waits for running actions (tests).
void ResetControlWindowState();

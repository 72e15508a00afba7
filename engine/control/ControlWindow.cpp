/*
 * Runs the toolbox's actions on threads of their own and converts between its widgets and the
 * simulation's values. AcceptToolboxClick limits how often a click counts, and StartToolboxAction
 * hands the chosen action body to a detached thread, where RunAction calls it and then frees the
 * action. The start, pause and visualisation bodies end in FinishAction, which sets the controls
 * again from the current state. Because the threads are detached, the count under runningLock is
 * the means by which WaitForToolboxActions learns that they are done.
 */
#include "control/ControlWindow.h"

#include "SimulationBlock.h"
#include "circuit/SensoryStimulator.h"
#include "control/FrontEndHost.h"
#include "control/EngineContext.h"
#include "control/SimulationController.h"
#include "control/simulationControl.h"

#include "varnel/VarnelLog.h"

#include "platform/Clock.h"
#include "platform/Thread.h"

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

// Tick of the last accepted click, atomic because AcceptToolboxClick replaces it by compare and
// exchange.
std::atomic<u32> LastToolboxActionTick{0};

namespace {

// Running action threads, so that the front end's teardown (and a test) can wait for them.
std::mutex runningLock;
std::condition_variable runningDone;
// Read and changed only under runningLock; whoever brings it to zero notifies runningDone.
u32 running = 0;

// The controls an action disables while it works, and those it gives back before the buttons
// are set from the state.
constexpr u32 kActionControls[] = {IDC_TOOLBOX_PAUSE,   IDC_TOOLBOX_VISUALISATION, IDC_TOOLBOX_START,
                                   IDC_TOOLBOX_CONFIGURATION, IDC_TOOLBOX_TWEAKS, IDC_TOOLBOX_TRANSPARENCY,
                                   IDC_TOOLBOX_TRANSPARENCY_LABEL};
// The other controls an action disables (start, pause, visualisation, configuration) depend on the
// state and are left to updateToolboxButtons.
constexpr u32 kAlwaysEnabled[] = {IDC_TOOLBOX_TWEAKS, IDC_TOOLBOX_TRANSPARENCY, IDC_TOOLBOX_TRANSPARENCY_LABEL};

// A null toolbox skips the host call, so an action can also run without a window.
void EnableControls(void* toolbox, const u32* ids, u32 count, bool enable) {
    if (toolbox) frontEndHost.enableControls(toolbox, ids, count, enable);
}

void Activate(void* toolbox) {
    if (toolbox) frontEndHost.activateDialog(toolbox);
}

// The end every action shares: it has taken at least 300 ms since `startMs`, the controls that do
// not depend on the state are usable again and the buttons show the state.
void FinishAction(SToolboxAction* action, u32 startMs) {
    // Unsigned subtraction stays right when the tick count wraps during the action. An action that
    // took 200 ms sleeps for the remaining 100, on its own thread.
    const u32 elapsed = u32(platform::TickCountMs()) - startMs;
    if (elapsed < kToolboxActionMinMs) platform::SleepMs(kToolboxActionMinMs - elapsed);
    EnableControls(action->toolbox, kAlwaysEnabled, u32(std::size(kAlwaysEnabled)), true);
    if (action->toolbox) frontEndHost.updateToolboxButtons(action->toolbox);
}

struct SActionThread {
    void (*body)(SToolboxAction*);
    SToolboxAction* action;
};

void RunAction(SActionThread run) {
    platform::SetThreadName(pthread_self(), "Toolbox action");
    // Off the processors the compute threads prefer: kept on the first, preferring the second.
    platform::PlaceThread(pthread_self(), 0, 1, 1);
    run.body(run.action);
    // Freed before the count drops, so that a waiter that sees zero finds no action still
    // allocated.
    delete run.action;
    std::lock_guard<std::mutex> guard(runningLock);
    if (--running == 0) runningDone.notify_all();
}

}  // namespace

// Fills all four entries for a known state; for any other it returns false and leaves `out`
// untouched.
bool ToolboxButtonsForState(u32 state, bool visualisationEnabled, SToolboxButton out[4]) {
    struct SStateButtons {
        u32 state;
        const char* start;
        const char* pause;
        bool pauseOn, visualisationOn, configurationOn;
    };
    static constexpr SStateButtons kStates[] = {
        {SimulationStopped, "&Start Simulation", "&Pause Simulation", false, false, true},
        {SimulationRunning, "&Stop Simulation", "&Pause Simulation", true, true, false},
        {SimulationPaused, "&Stop Simulation", "R&esume Simulation", true, true, false},
    };
    for (const SStateButtons& s : kStates) {
        if (s.state != state) continue;
        // After its one simulation the process can only end: the button says so.
        const bool ended = state == SimulationStopped && NewSimulationNeedsNewRun();
        out[0] = {IDC_TOOLBOX_START, ended ? kToolboxQuitForNewRun : s.start, true};
        out[1] = {IDC_TOOLBOX_PAUSE, s.pause, s.pauseOn};
        out[2] = {IDC_TOOLBOX_VISUALISATION,
                  visualisationEnabled ? "&Turn Visualisation OFF" : "&Turn Visualisation ON", s.visualisationOn};
        out[3] = {IDC_TOOLBOX_CONFIGURATION, nullptr, s.configurationOn};
        return true;
    }
    return false;
}

// One slider step is 0.005. The cast truncates, so 0.333 gives position 66, which reads back as
// 0.33.
int TransparencySliderPosition(f32 transparency) { return int(transparency * 200.0f); }

f32 TransparencyFromSlider(int position) { return f32(position) / 200.0f; }

void FormatTransparencyLabel(f32 transparency, char* text, size_t size) {
    if (!text || size == 0) return;
    // The label shows the complement of the stored value: 0.4 reads "60.0 %".
    snprintf(text, size, "Neuron transparency: %.1f %%", double(100.0f - transparency * 100.0f));
}

const char* TransparencyHintText(bool fullNetworkView) {
    return fullNetworkView ? "Acts on this full network view (F12 goes back to the box view)"
                           : "Acts on the full network view only: F12 shows it (the box view ignores it)";
}

bool AcceptToolboxClick(u32 nowMs) {
    u32 last = LastToolboxActionTick.load();
    // Wrapping subtraction: the tick count may pass 2^32 between two clicks.
    while (nowMs - last > kToolboxActionMinMs) {
        // A failed exchange reloads `last` and the loop tests the interval again, so of two clicks
        // racing at the same tick just one is accepted.
        if (LastToolboxActionTick.compare_exchange_weak(last, nowMs)) return true;
    }
    return false;
}

bool StartToolboxAction(void* toolbox, SSimulationBlock* block, ToolboxActionKind kind) {
    // Indexed by `kind`, so the order must be that of ToolboxActionKind.
    static void (*const kBodies[])(SToolboxAction*) = {StartStopAction, PauseResumeAction, ToggleVisualisationAction,
                                                       RebuildColourTablesAction};
    if (kind >= std::size(kBodies) || !block) return false;
    auto* action = new (std::nothrow) SToolboxAction{toolbox, block};
    if (!action) return false;
    {
        std::lock_guard<std::mutex> guard(runningLock);
        // Counted before the thread exists: a wait begun right after this call returns then
        // includes the action, and a quick thread cannot decrement first.
        ++running;
    }
    try {
        // From here the thread owns the action and deletes it in RunAction.
        std::thread(RunAction, SActionThread{kBodies[kind], action}).detach();
        return true;
    } catch (const std::system_error&) {
        // No thread took over, so the action and its count are undone here.
        delete action;
        std::lock_guard<std::mutex> guard(runningLock);
        if (--running == 0) runningDone.notify_all();
        LogMessage(LogError, 0, "Unable to start the control window's action thread.");
        return false;
    }
}

u32 ToolboxActionsRunning() {
    std::lock_guard<std::mutex> guard(runningLock);
    return running;
}

// Must not be called from an action body, which would wait for its own count to drop. It does not
// stop new actions from being started afterwards.
void WaitForToolboxActions() {
    std::unique_lock<std::mutex> guard(runningLock);
    runningDone.wait(guard, [] { return running == 0; });
}

void StartStopAction(SToolboxAction* action) {
    const u32 start = u32(platform::TickCountMs());
    EnableControls(action->toolbox, kActionControls, u32(std::size(kActionControls)), false);
    // Runs to its end on this thread, with the controls disabled meanwhile.
    FrontEndStartOrStop(action->block);
    Activate(action->toolbox);
    FinishAction(action, start);
}

void PauseResumeAction(SToolboxAction* action) {
    const u32 start = u32(platform::TickCountMs());
    SSimulationBlock* block = action->block;
    // Read once, so that the test and the choice between pausing and resuming use the same state.
    // When stopped, the action only goes through FinishAction.
    const u32 state = GetSimulationState(block);
    if (state == SimulationRunning || state == SimulationPaused) {
        EnableControls(action->toolbox, kActionControls, u32(std::size(kActionControls)), false);
        // A block owned by an engine context goes through that context's controller, any other
        // through the front end.
        if (CSimulationController* controller = FindOwner(block, &SEngineContext::controller)) {
            if (state == SimulationRunning) {
                controller->Pause();
            } else {
                controller->Resume();
            }
        } else {
            FrontEndPauseOrResume(block);
        }
        if (!hostedMode.load()) Activate(action->toolbox);
    }
    FinishAction(action, start);
}

void ToggleVisualisationAction(SToolboxAction* action) {
    const u32 start = u32(platform::TickCountMs());
    SSimulationBlock* block = action->block;
    // Flips the lowest bit in one atomic step, so two toggles at once cancel out and neither is
    // lost.
    std::atomic_ref<u8>(block->visualizationEnabled).fetch_xor(1);
    Activate(action->toolbox);
    FinishAction(action, start);
}

// Holds the state lock for the whole rebuild. It skips FinishAction, so it has no minimum length
// and does not refresh the buttons.
void RebuildColourTablesAction(SToolboxAction* action) {
    SSimulationBlock* block = action->block;
    LockSimulationState(block);
    frontEndHost.buildColourTables(block);
    UnlockSimulationState(block);
}

void MarkShaderUniformsDirty() { frontEndHost.shaderUniformsChanged(); }

// Each position is a tenth of a rate unit: position 25 gives 2.5. Zero or below switches the
// stimulus off with a zero threshold.
SStimulusSetting StimulusFromPosition(int position, f32 stepLengthMs) {
    const f32 rate = f32(position) * 0.1f;
    if (position <= 0 || rate < 1e-7f) return {0.0f, 0};
    return {rate, StimulusThreshold(rate, stepLengthMs)};
}

// Returns false, with nothing set, when there is no block or it has no stimulator. The slider
// number indexes both arrays, so `positions` must follow the order of kPopulationOf.
bool ApplyStimulusPositions(SSimulationBlock* block, const int positions[4]) {
    CSensoryStimulator* stimulator = block ? SensoryStimulatorOf(block) : nullptr;
    if (!stimulator) return false;
    static constexpr StimulusPopulation kPopulationOf[4] = {StimulusPopulation::Visual, StimulusPopulation::Auditory,
                                                            StimulusPopulation::Somatosensory,
                                                            StimulusPopulation::Brainstem};
    for (u32 slider = StimulusVisual; slider <= StimulusBrainstem; ++slider)
        stimulator->SetRate(kPopulationOf[slider], StimulusFromPosition(positions[slider], block->stepLength).rate);
    return true;
}

// Waits first, so that actions already started have finished when the click tick is cleared.
void ResetControlWindowState() {
    WaitForToolboxActions();
    LastToolboxActionTick.store(0);
}

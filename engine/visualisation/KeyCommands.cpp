/*
 * Turns the window's pending key presses into changes of the view, the simulation's options and
 * the overlays. ProcessKeyCommands walks the key table once in a fixed order. It clears each entry
 * it acts on, takes the block's state lock where the render thread reads the same data, and leaves
 * the drawing to flags and atomics picked up later. Moves of the picker plane all end in
 * PickerPlaneChanged, which has the electrode list rebuilt from the neuron test and the distance
 * test here.
 */
#include "visualisation/KeyCommands.h"

#include "NeuroDraw/NeuroDraw.h"
#include "NeuroDraw/SimulationView.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "circuit/SensoryStimulator.h"
#include "compute/EngineWords.h"
#include "compute/StatisticsPrintouts.h"
#include "console/StandaloneFrontEnd.h"
#include "control/ControlWindow.h"
#include "control/SimulationController.h"
#include "control/simulationControl.h"
#include "visualisation/FrameCapture.h"
#include "visualisation/Hmd.h"
#include "visualisation/Overlays.h"
#include "visualisation/SidePanels.h"
#include "visualisation/ViewState.h"
#include "visualisation/VisualisationWindow.h"
#include "visualisation/WindowInput.h"
#include "visualisation/VisualisationWindow.h"

#include "varnel/VarnelLog.h"

#include "platform/X11Window.h"

#include <algorithm>
#include <cstdio>

namespace {

// Running and paused are the two states in which the neuron records may be read; the statistics,
// selection and electrode commands all depend on this test.
bool Active(u32 state) { return state == SimulationRunning || state == SimulationPaused; }

// The record of the selected neuron while a network exists; null otherwise (no pool to look in).
const SNeuronRecord* SelectedRecord(const CSimulationView& simulation) {
    if (!Active(simulation.State())) return nullptr;
    // Loaded once, so the index that is checked is also the one that is looked up, even if another
    // thread changes the selection in between.
    const u32 n = selectedNeuron.load();
    if (!simulation.NeuronValid(n)) return nullptr;
    return simulation.Neuron(n);
}

// Eye and centre shift by the same amount, so the viewing direction stays as it is. The headset
// has a camera of its own and takes its own step, only while it is active. Callers hold the state
// lock.
void MoveCamera(CVisualisationWindow& w, f32 dx, f32 dz, f32 hmdDx, f32 hmdDz) {
    SCamera& camera = w.view.camera;
    camera.eye[0] += dx;
    camera.centre[0] += dx;
    camera.eye[2] += dz;
    camera.centre[2] += dz;
    if (w.hmd.active) w.hmd.camera.Move(hmdDx, 0.0f, hmdDz);
    w.view.viewChanged.store(1);
}

// The client size after F11: forced, the demonstration preset, or the size the window had.
void ResizeForLayout(CVisualisationWindow& w, platform::X11GlWindow* window) {
    if (!window) return;
    const SWindowSettings& s = w.settings;
    // A forced size needs both sides non-zero and wins over the demonstration and saved sizes.
    if (s.forcedWidth && s.forcedHeight) {
        window->Resize(i32(s.forcedWidth), i32(s.forcedHeight));
    } else if (DemoMode.load() && (s.uhd4k || w.view.fullHd.load())) {
        // The 4K setting wins over full HD when both are set: 4096 x 2304 instead of 1920 x 1088.
        window->Resize(s.uhd4k ? 4096 : 1920, s.uhd4k ? 2304 : 1088);
    } else if (!DemoMode.load() && w.input.savedClientSize[0] > 0) {
        // Reached with the demonstration off. A saved width of 0 means there is no size to go back
        // to, and the window is left as it is.
        window->Resize(w.input.savedClientSize[0], w.input.savedClientSize[1]);
    }
}

}  // namespace

bool IsElectrodeNeuron(const CSimulationView& simulation, u32 neuron) {
    const SNeuronRecord* r = simulation.Neuron(neuron);
    if (!r) return false;
    const u8 category = NeuronTypeTables.typeCategory[r->typeIndex];
    return category == CategoryCorticalPyramidal || category == CategoryCorticalPyramidalSup ||
           category == CategoryCorticalPyramidalIb || category == CategoryHippocampalPyramidal;
}

// Walks all neurons in index order, so the list comes out ascending. With `fill` 0 nothing is
// written and `out` may be null. A caller that counts first and fills afterwards must keep the
// records unchanged between the two calls, or the list may outgrow its room.
u32 CollectElectrodeNeurons(const CSimulationView& simulation, const f32 point[3], f32 radius, u32* out, u32 fill) {
    u32 n = 0;
    const f32 r2 = radius * radius;
    for (u32 i = 0; i < simulation.NeuronCount(); ++i) {
        const SNeuronRecord* r = simulation.Neuron(i);
        // Neurons without a record or compartments have no soma position to measure, so they are
        // passed over before compartment 0 is read.
        if (!r || !r->compartments || !r->compartmentCount || !IsElectrodeNeuron(simulation, i)) continue;
        const f32* p = r->compartments[0].position;
        const f32 dx = p[0] - point[0], dy = p[1] - point[1], dz = p[2] - point[2];
        // Compares squares and so needs no root. With radius 5 a soma offset by (3, 4, 0) gives 25
        // > 25, which is false, and is left out. The negated form also drops a distance that is
        // not a number.
        if (!(r2 > dx * dx + dy * dy + dz * dz)) continue;
        if (fill) out[n] = i;
        ++n;
    }
    return n;
}

u32 CountElectrodeNeurons(const CSimulationView& simulation, const f32 point[3], f32 radius) {
    return CollectElectrodeNeurons(simulation, point, radius, nullptr, 0);
}

void PickerPlaneChanged(CVisualisationWindow& window, const CSimulationView& simulation) {
    // Stored as plane + 1, so that a request for plane 0 is 1 and differs from a plain zero.
    window.view.boldPlaneReset.store(u32(window.view.pickerSlice) + 1);
    // The rebuild reads neuron records, hence the state test; callers hold the state lock.
    if (Active(simulation.State())) window.view.RebuildElectrodeNeurons(simulation);
}

void ProcessKeyCommands(CVisualisationWindow& window, u8* keys, CSimulationView simulation,
                        platform::X11GlWindow* glWindow) {
    CViewState& view = window.view;
    const bool hosted = window.settings.hosted != 0;
    // Tests and clears in one step. It stands on the left of each &&, so a key pressed in a state
    // that does not allow its command is used up rather than kept until the state fits.
    auto take = [keys](u32 entry) {
        if (!keys[entry]) return false;
        keys[entry] = 0;
        return true;
    };
    const u32 cellsZ = simulation.Volume().size[2];
    // The highest plane index: 64 cells give 63. A volume without cells gives 0 instead of
    // wrapping around.
    const u8 topPlane = u8(cellsZ ? cellsZ - 1 : 0);

    // A stopped simulation quits at once and an active one asks first; in any other state the key
    // has no effect. A hosted window only uses up the key.
    if (take(KeyEscape) && !hosted) {
        const u32 state = simulation.State();
        if (state == SimulationStopped) {
            view.exitMessageLoop.store(1);
            view.shutdownRequested.store(1);
        } else if (Active(state)) {
            // No state lock is held here while the question waits for its answer. No and Cancel
            // both leave everything running.
            const int answer =
                window.services.MessageBox("An active simulation was detected. Are you sure you want to quit?",
                                           "Exit Tallowin?", kMessageBoxYesNoCancel);
            if (answer == kMessageBoxAnswerYes) {
                view.exitMessageLoop.store(1);
                view.shutdownRequested.store(1);
            }
        }
    }
    // The statistics read every neuron: only while a built network runs or is paused (during the
    // build the records are not there yet, and a stop releases them).
    for (const bool onlyV1 : {false, true}) {
        if (!take(onlyV1 ? 'H' : 'J')) continue;
        // Taken before the state is tested, so that the test and the printing fall under the same
        // lock.
        const auto lock = simulation.LockState();
        if (!Active(simulation.State())) continue;
        PrintSpikingStatistics(simulation.Block(), onlyV1, networkView, stdout);
        if (!onlyV1) PrintSensoryStimulus(simulation.Block(), stdout);
    }
    // The box renderer's options reach the renderer at the render thread's next frame.
    if (take('7')) {
        const auto lock = simulation.LockState();
        // The exclusive or flips the option between 0 and 1; the flag stored after it announces
        // the change.
        view.boxDrawOptions[2] ^= 1;
        view.boxOptionsChanged.store(1);
    }
    if (take('8')) {
        const auto lock = simulation.LockState();
        view.boxDrawOptions[0] ^= 1;
        view.boxOptionsChanged.store(1);
    }
    if (take('9')) {
        const auto lock = simulation.LockState();
        view.boxDrawOptions[1] ^= 1;
        view.boxOptionsChanged.store(1);
    }
    // A single atomic flag with no other data depending on it, so relaxed order is enough and no
    // lock is taken.
    if (take('0')) view.renderer.showAxes.fetch_xor(1, std::memory_order_relaxed);
    if (take('2')) {
        const auto lock = simulation.LockState();
        // Stops at the last compartment: with 5 compartments and number 4 selected, 5 < 5 fails
        // and the selection stays.
        if (const SNeuronRecord* r = SelectedRecord(simulation);
            r && view.selectedCompartment + 1 < r->compartmentCount) {
            view.selectedCompartment += 1;
            view.selectionChanged.store(1);
        }
    }
    if (take('I')) currentPulseRequest.store(1);
    if (take('O')) currentPulseRequest.store(2);
    if (take('1')) {
        const auto lock = simulation.LockState();
        if (SelectedRecord(simulation) && view.selectedCompartment > 0) {
            view.selectedCompartment -= 1;
            view.selectionChanged.store(1);
        }
    }
    if (take(KeyEnd)) {
        const auto lock = simulation.LockState();
        view.pickerSlice = topPlane;
        PickerPlaneChanged(window, simulation);
    }
    if (take(KeyF10)) {
        {
            const auto lock = simulation.LockState();
            // Recording can be switched only when the capture reports a non-zero state. The inner
            // block ends the lock before the window is restyled.
            if (window.capture.State()) recordingFlag.store(recordingFlag.load() ? 0 : 1);
        }
        // A recording keeps the window's size: no resizing frame while it runs.
        if (!hosted && glWindow) glWindow->SetFixedFrame(recordingFlag.load() != 0);
    }
    if (take(KeyF12)) {
        {
            const auto lock = simulation.LockState();
            if (Active(simulation.State())) {
                simulation.SwitchDrawStyle();
                view.recreateRenderer.store(1);
            }
        }
        // The control window's slider, its label and the line naming the view follow, in any state.
        if (frontEndState.toolboxWindow) frontEndHost.updateTransparencyControls(frontEndState.toolboxWindow);
    }
    // F11 is used up but ignored during a recording, whose frames must keep their size.
    if (take(KeyF11) && !recordingFlag.load()) {
        {
            const auto lock = simulation.LockState();
            view.ResetCameraAngles(simulation);
            // Toggled between the two resets because the camera distance depends on the new mode.
            // ResizeForLayout later reads the same new mode, so it has to follow as well.
            const u8 demo = DemoMode.Toggle();
            view.fullHd.store(demo);
            view.ResetCameraDistance(simulation, demo != 0);
        }
        if (!hosted) ResizeForLayout(window, glWindow);
    }
    if (take('Y')) {
        const auto lock = simulation.LockState();
        if (view.neuronSelected.load() == 1)
            if (const SNeuronRecord* r = SelectedRecord(simulation))
                PrintCompartmentStatistics(simulation.Block(), r, view.selectedCompartment, stdout, networkView);
    }
    if (take('U')) {
        const auto lock = simulation.LockState();
        if (view.neuronSelected.load() == 1)
            if (const SNeuronRecord* r = SelectedRecord(simulation))
                PrintNeuronStatistics(simulation.Block(), r, stdout, networkView);
    }
    if (take(KeyHome)) {
        const auto lock = simulation.LockState();
        view.pickerSlice = 0;
        PickerPlaneChanged(window, simulation);
    }
    if (take(KeyPageUp)) {
        const auto lock = simulation.LockState();
        // Added in 32 bits and then clamped: plane 250 with top plane 255 gives 260 and so 255,
        // where an 8-bit sum would wrap to 4.
        view.pickerSlice = u8(std::min<u32>(topPlane, u32(view.pickerSlice) + 10));
        PickerPlaneChanged(window, simulation);
    }
    if (take(KeyPageDown)) {
        const auto lock = simulation.LockState();
        if (view.pickerSlice > 0) {
            // Subtracted as signed numbers: plane 4 gives -6, which is clamped to 0. At plane 0
            // the outer test saves a needless rebuild.
            view.pickerSlice = u8(std::max<i32>(0, i32(view.pickerSlice) - 10));
            PickerPlaneChanged(window, simulation);
        }
    }
    // Up and Down stay down at the end of the range: nothing changes while they are held there.
    if (keys[KeyUp]) {
        const auto lock = simulation.LockState();
        if (view.pickerSlice < topPlane) {
            // Cleared only when the plane really moves, unlike the entries that go through `take`.
            keys[KeyUp] = 0;
            view.pickerSlice += 1;
            PickerPlaneChanged(window, simulation);
        }
    }
    if (keys[KeyDown] && view.pickerSlice > 0) {
        const auto lock = simulation.LockState();
        keys[KeyDown] = 0;
        view.pickerSlice -= 1;
        PickerPlaneChanged(window, simulation);
    }
    if (take('F') && simulation.RetinalInput()) {
        const auto lock = simulation.LockState();
        view.showRetinaPreview.store(view.showRetinaPreview.load() ? 0 : 1);
    }
    if (take('L')) view.stimuliEnabled.store(view.stimuliEnabled.load() ? 0 : 1);
    if (take('W')) {
        const auto lock = simulation.LockState();
        MoveCamera(window, 0, -1, 0, -1);
    }
    if (take('S')) {
        const auto lock = simulation.LockState();
        MoveCamera(window, 0, 1, 0, 1);
    }
    if (take('A')) {
        const auto lock = simulation.LockState();
        MoveCamera(window, 1, 0, 1, 0);
    }
    if (take('D')) {
        const auto lock = simulation.LockState();
        MoveCamera(window, -1, 0, -1, 0);
    }
    if (take('K')) view.showSynapticWeights.store(view.showSynapticWeights.load() ? 0 : 1);
    if (take('M')) {
        // The call does the switching, and its result picks the text of the message.
        LogMessage(LogNormal, 0, simulation.ToggleSpontaneousRelease(true) ? "mPSP Insertion (Thalamus): ENABLED"
                                                                     : "mPSP Insertion (Thalamus): DISABLED");
    }
    if (take('N')) {
        LogMessage(LogNormal, 0, simulation.ToggleSpontaneousRelease(false) ? "mPSP Insertion (Cortex): ENABLED"
                                                                      : "mPSP Insertion (Cortex): DISABLED");
    }
    if (take('X')) {
        const auto lock = simulation.LockState();
        view.ResetCamera(simulation, DemoMode.load() != 0);
        if (window.hmd.active) window.hmd.camera.Reset();
    }
    if (take('V') && Active(simulation.State())) window.services.ToggleVisualisation(simulation);
    // Both keys are taken before they are tested. Written as one || expression, P would leave a
    // pressed Space in the table, and the next message would undo the pause.
    const bool pause = take('P');
    const bool space = take(KeySpace);
    if ((pause || space) && Active(simulation.State())) window.services.PauseResume(simulation);
    if (take(kKeyIndexF1)) {
        // Switching help on hides the spike analysis; switching it off brings nothing back.
        if (ShowHelp.Toggle()) ShowSpikeAnalysis.store(0);
    }
    if (take(KeyF6) && simulation.PmuEnabled()) {
        // The benchmark shares the screen with no other overlay in this group, so switching it on
        // clears the other three.
        if (ShowBenchmark.Toggle()) {
            ShowHelp.store(0);
            ShowSpikeAnalysis.store(0);
            ShowVerboseEeg.store(0);
        }
    }
    if (take(KeyF2) && Active(simulation.State())) {
        if (ShowVerboseEeg.Toggle()) {
            ShowHelp.store(0);
            ShowBenchmark.store(0);
            // In demonstration mode the verbose EEG and the spike analysis may show together;
            // otherwise each one hides the other. The F5 command mirrors this.
            if (!DemoMode.load()) ShowSpikeAnalysis.store(0);
        }
    }
    if (take(KeyF5) && Active(simulation.State())) {
        if (ShowSpikeAnalysis.Toggle()) {
            ShowHelp.store(0);
            ShowBenchmark.store(0);
            if (!DemoMode.load()) ShowVerboseEeg.store(0);
        }
    }
    if (take('R')) AutoRotate.Toggle();
    // The front end's control window with the stimulus panel (C), and its experiment panel (B):
    // a host program's window has neither, and only takes the keys.
    if (take('C')) ToggleControlWindows();
    if (take('B')) ToggleExperimentPanel();
}

#include "visualisation/KeyCommands.h"

#include "NeuroDraw/NeuroDraw.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "compute/EngineWords.h"
#include "compute/StatisticsPrintouts.h"
#include "control/SimulationController.h"
#include "control/StandaloneFrontEnd.h"
#include "control/simulationControl.h"
#include "visualisation/FrameCapture.h"
#include "visualisation/Hmd.h"
#include "visualisation/Overlays.h"
#include "visualisation/SidePanels.h"
#include "visualisation/ViewState.h"
#include "visualisation/VisualisationWindow.h"
#include "visualisation/WindowInput.h"

#include "varnel/VarnelLog.h"

#include "platform/X11Window.h"

#include <algorithm>
#include <cstdio>

f32 ElectrodePosition[4] = {0, 0, 0, 0};
std::vector<u32> ElectrodeNeurons;
const char* ElectrodeRegionName = nullptr;
i32 SavedClientSize[2] = {0, 0};

namespace {

u32 StateOf(const SSimulationBlock* block) {
    return std::atomic_ref<const u32>(block->simulationState).load(std::memory_order_acquire);
}
bool Active(u32 state) { return state == SimulationRunning || state == SimulationPaused; }

void PauseResume(SSimulationBlock* block) {
    if (block->controller) {
        if (StateOf(block) == SimulationRunning)
            block->controller->Pause();
        else
            block->controller->Resume();
        return;
    }
    if (StateOf(block) == SimulationRunning)
        PauseIfRunning(block);
    else
        ResumeIfPaused(block);
}

void ToggleVisualisation(SSimulationBlock* block) { block->visualizationEnabled = block->visualizationEnabled ? 0 : 1; }

// The scoped state lock of a command.
struct SStateLock {
    explicit SStateLock(SSimulationBlock* b) : block(b) { LockSimulationState(block); }
    ~SStateLock() { UnlockSimulationState(block); }
    SSimulationBlock* block;
};

// The record of the selected neuron while a network exists; null otherwise (no pool to look in).
SNeuronRecord* SelectedRecord(SSimulationBlock* block) {
    if (!Active(block->simulationState)) return nullptr;
    const u32 n = selectedNeuron.load();
    if (!NeuronIndexValid(block, n)) return nullptr;
    return NeuronRecordFromIndex(block, n);
}

void ApplyBoxOptions() {
    if (MainRenderer) MainRenderer->SetOption(BoxDrawOptions, 3);
}

void MoveCamera(f32 dx, f32 dz, f32 hmdDx, f32 hmdDz) {
    CameraEye[0] += dx;
    CameraCentre[0] += dx;
    CameraEye[2] += dz;
    CameraCentre[2] += dz;
    if (HmdActive) HmdCamera.Move(hmdDx, 0.0f, hmdDz);
    NotifyRenderersViewChanged();
}

// The client size after F11: forced, the demonstration preset, or the size the window had.
void ResizeForLayout(platform::X11GlWindow* window) {
    if (!window) return;
    if (ForcedWidth && ForcedHeight) {
        window->Resize(i32(ForcedWidth), i32(ForcedHeight));
    } else if (DemoMode.load() && (Uhd4k || FullHd)) {
        window->Resize(Uhd4k ? 4096 : 1920, Uhd4k ? 2304 : 1088);
    } else if (!DemoMode.load() && SavedClientSize[0] > 0) {
        window->Resize(SavedClientSize[0], SavedClientSize[1]);
    }
}

}  // namespace

SToolboxActions ToolboxActions = {PauseResume, ToggleVisualisation};

bool IsElectrodeNeuron(const SSimulationBlock* block, u32 neuron) {
    const SNeuronRecord* r = NeuronRecordFromIndex(block, neuron);
    if (!r) return false;
    const u8 category = NeuronTypeTables.typeCategory[r->typeIndex];
    return category == CategoryCorticalPyramidal || category == CategoryCorticalPyramidalSup ||
           category == CategoryCorticalPyramidalIb || category == CategoryHippocampalPyramidal;
}

u32 CollectElectrodeNeurons(SSimulationBlock* block, const f32 point[3], f32 radius, u32* out, u32 fill) {
    u32 n = 0;
    const f32 r2 = radius * radius;
    for (u32 i = 0; i < block->NumNeurons; ++i) {
        const SNeuronRecord* r = NeuronRecordFromIndex(block, i);
        if (!r || !r->compartments || !r->compartmentCount || !IsElectrodeNeuron(block, i)) continue;
        const f32* p = r->compartments[0].position;
        const f32 dx = p[0] - point[0], dy = p[1] - point[1], dz = p[2] - point[2];
        if (!(r2 > dx * dx + dy * dy + dz * dz)) continue;
        if (fill) out[n] = i;
        ++n;
    }
    return n;
}

u32 CountElectrodeNeurons(SSimulationBlock* block, const f32 point[3], f32 radius) {
    return CollectElectrodeNeurons(block, point, radius, nullptr, 0);
}

void RebuildElectrodeNeurons(SSimulationBlock* block) {
    ElectrodeNeurons.clear();
    const u32 count = CountElectrodeNeurons(block, ElectrodePosition, kElectrodeRadius);
    if (!count) return;
    ElectrodeNeurons.assign(count, 0);
    CollectElectrodeNeurons(block, ElectrodePosition, kElectrodeRadius, ElectrodeNeurons.data(), 1);
}

void PickerPlaneChanged(SSimulationBlock* block) {
    ResetBoldPlaneMax(PickerSlice);
    if (Active(block->simulationState)) RebuildElectrodeNeurons(block);
}

void ProcessKeyCommands(u8* keys, SSimulationBlock* block, platform::X11GlWindow* glWindow) {
    auto take = [keys](u32 entry) {
        if (!keys[entry]) return false;
        keys[entry] = 0;
        return true;
    };
    const u32 cellsZ = block->volumeSize[2];
    const u8 topPlane = u8(cellsZ ? cellsZ - 1 : 0);

    if (take(KeyEscape) && !HostedWindow) {
        const u32 state = StateOf(block);
        if (state == SimulationStopped) {
            ExitMessageLoop.store(1);
            ShutdownRequested.store(1);
        } else if (Active(state)) {
            const int answer = WindowMessageBox("An active simulation was detected. Are you sure you want to quit?",
                                                "Exit Tallowin?", kMessageBoxYesNoCancel);
            if (answer == kMessageBoxAnswerYes) {
                ExitMessageLoop.store(1);
                ShutdownRequested.store(1);
            }
        }
    }
    // The statistics read every neuron: only while a built network runs or is paused (during the
    // build the records are not there yet, and a stop releases them).
    for (const bool onlyV1 : {false, true}) {
        if (!take(onlyV1 ? 'H' : 'J')) continue;
        SStateLock lock(block);
        if (Active(block->simulationState)) PrintSpikingStatistics(block, onlyV1, networkView, stdout);
    }
    if (take('7')) {
        SStateLock lock(block);
        BoxDrawOptions[2] ^= 1;
        ApplyBoxOptions();
    }
    if (take('8')) {
        SStateLock lock(block);
        BoxDrawOptions[0] ^= 1;
        ApplyBoxOptions();
    }
    if (take('9')) {
        SStateLock lock(block);
        BoxDrawOptions[1] ^= 1;
        ApplyBoxOptions();
    }
    if (take('0')) ShowAxes ^= 1;
    if (take('2')) {
        SStateLock lock(block);
        if (const SNeuronRecord* r = SelectedRecord(block); r && SelectedCompartment + 1 < r->compartmentCount) {
            SelectedCompartment += 1;
            SelectionChanged.store(1);
        }
    }
    if (take('I')) currentPulseRequest.store(1);
    if (take('O')) currentPulseRequest.store(2);
    if (take('1')) {
        SStateLock lock(block);
        if (SelectedRecord(block) && SelectedCompartment > 0) {
            SelectedCompartment -= 1;
            SelectionChanged.store(1);
        }
    }
    if (take(KeyEnd)) {
        SStateLock lock(block);
        PickerSlice = topPlane;
        PickerPlaneChanged(block);
    }
    if (take(KeyF10)) {
        {
            SStateLock lock(block);
            if (CaptureState) recordingFlag.store(recordingFlag.load() ? 0 : 1);
        }
        // A recording keeps the window's size: no resizing frame while it runs.
        if (!HostedWindow && glWindow) glWindow->SetFixedFrame(recordingFlag.load() != 0);
    }
    if (take(KeyF12)) {
        SStateLock lock(block);
        if (Active(block->simulationState)) {
            if (block->wireframe != 1) {
                block->wireframe = 1;
                block->neuronTransparency = StartNeuronTransparency(block->NumNeurons);
            } else {
                block->wireframe = 0;
                block->neuronTransparency = 0.2f;
            }
            RecreateRenderer.store(1);
        }
    }
    if (take(KeyF11) && !recordingFlag.load()) {
        {
            SStateLock lock(block);
            ResetCameraAngles(block);
            const u8 demo = DemoMode.Toggle();
            FullHd = demo;
            ResetCameraDistance(block, demo != 0);
        }
        if (!HostedWindow) ResizeForLayout(glWindow);
    }
    if (take('Y')) {
        SStateLock lock(block);
        if (NeuronSelected.load() == 1)
            if (const SNeuronRecord* r = SelectedRecord(block))
                PrintCompartmentStatistics(block, r, SelectedCompartment, stdout, networkView);
    }
    if (take('U')) {
        SStateLock lock(block);
        if (NeuronSelected.load() == 1)
            if (const SNeuronRecord* r = SelectedRecord(block)) PrintNeuronStatistics(block, r, stdout, networkView);
    }
    if (take(KeyHome)) {
        SStateLock lock(block);
        PickerSlice = 0;
        PickerPlaneChanged(block);
    }
    if (take(KeyPageUp)) {
        SStateLock lock(block);
        PickerSlice = u8(std::min<u32>(topPlane, u32(PickerSlice) + 10));
        PickerPlaneChanged(block);
    }
    if (take(KeyPageDown)) {
        SStateLock lock(block);
        if (PickerSlice > 0) {
            PickerSlice = u8(std::max<i32>(0, i32(PickerSlice) - 10));
            PickerPlaneChanged(block);
        }
    }
    // Up and Down stay down at the end of the range: nothing changes while they are held there.
    if (keys[KeyUp]) {
        SStateLock lock(block);
        if (PickerSlice < topPlane) {
            keys[KeyUp] = 0;
            PickerSlice += 1;
            PickerPlaneChanged(block);
        }
    }
    if (keys[KeyDown] && PickerSlice > 0) {
        SStateLock lock(block);
        keys[KeyDown] = 0;
        PickerSlice -= 1;
        PickerPlaneChanged(block);
    }
    if (take('F') && block->RetinalInput) {
        SStateLock lock(block);
        ShowRetinaPreview.store(ShowRetinaPreview.load() ? 0 : 1);
    }
    if (take('L')) StimuliEnabled.store(StimuliEnabled.load() ? 0 : 1);
    if (take('W')) {
        SStateLock lock(block);
        MoveCamera(0, -1, 0, -1);
    }
    if (take('S')) {
        SStateLock lock(block);
        MoveCamera(0, 1, 0, 1);
    }
    if (take('A')) {
        SStateLock lock(block);
        MoveCamera(1, 0, 1, 0);
    }
    if (take('D')) {
        SStateLock lock(block);
        MoveCamera(-1, 0, -1, 0);
    }
    if (take('K')) ShowSynapticWeights.store(ShowSynapticWeights.load() ? 0 : 1);
    if (take('M')) {
        block->thalamicMpspInsertion ^= 1;
        LogMessage(LogNormal, 0, block->thalamicMpspInsertion ? "mPSP Insertion (Thalamus): ENABLED"
                                                              : "mPSP Insertion (Thalamus): DISABLED");
    }
    if (take('N')) {
        block->corticalMpspInsertion ^= 1;
        LogMessage(LogNormal, 0, block->corticalMpspInsertion ? "mPSP Insertion (Cortex): ENABLED"
                                                              : "mPSP Insertion (Cortex): DISABLED");
    }
    if (take('X')) {
        SStateLock lock(block);
        ResetCamera(block, DemoMode.load() != 0);
        if (HmdActive) HmdCamera.Reset();
    }
    if (take('V') && Active(StateOf(block))) ToolboxActions.toggleVisualisation(block);
    const bool pause = take('P');
    const bool space = take(KeySpace);
    if ((pause || space) && Active(StateOf(block))) ToolboxActions.pauseResume(block);
    if (take(kKeyIndexF1)) {
        if (ShowHelp.Toggle()) ShowSpikeAnalysis.store(0);
    }
    if (take(KeyF6) && block->pmuEnabled) {
        if (ShowBenchmark.Toggle()) {
            ShowHelp.store(0);
            ShowSpikeAnalysis.store(0);
            ShowVerboseEeg.store(0);
        }
    }
    if (take(KeyF2) && Active(StateOf(block))) {
        if (ShowVerboseEeg.Toggle()) {
            ShowHelp.store(0);
            ShowBenchmark.store(0);
            if (!DemoMode.load()) ShowSpikeAnalysis.store(0);
        }
    }
    if (take(KeyF5) && Active(StateOf(block))) {
        if (ShowSpikeAnalysis.Toggle()) {
            ShowHelp.store(0);
            ShowBenchmark.store(0);
            if (!DemoMode.load()) ShowVerboseEeg.store(0);
        }
    }
    if (take('R')) AutoRotate.Toggle();
    // The toolbox (C) and the experiment panel (B) belong to the front end's dialogs; the window
    // has none to show, so the keys are only taken.
    take('C');
    take('B');
}

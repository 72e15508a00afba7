// The window's input without a display: the keyboard commands in their order and conditions,
// the mouse's camera, picking a neuron with the generator's fixed initial values, the electrode's
// neurons, the structure names, and the head-mounted display's camera.
#include "GlTestSupport.h"
#include "LogCapture.h"
#include "MiniBrain.h"
#include "MiniNet.h"

#include "NeuroDraw/NeuroDraw.h"
#include "NeuroProject/TypeTables.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "anatomy/ThalamicNuclei.h"
#include "compute/EngineWords.h"
#include "control/FrontEndHost.h"
#include "control/simulationControl.h"
#include "runtime/ProcessSetup.h"
#include "visualisation/FrameCapture.h"
#include "visualisation/Hmd.h"
#include "visualisation/KeyCommands.h"
#include "visualisation/RenderThread.h"
#include "visualisation/ViewState.h"
#include "visualisation/VisualisationWindow.h"
#include "visualisation/WindowInput.h"

#include "platform/X11Window.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cmath>
#include <cstring>
#include <string>

namespace {

// A renderer that counts the option records it was given.
class COptionRenderer : public INeuroDraw {
public:
    bool Create(const CSimulationView&) override { return true; }
    bool Release() override { return true; }
    void SetOption(const void* data, u32 size) override {
        if (size == 3) memcpy(options, data, 3);
        ++optionCalls;
    }
    bool Draw(u32, u32, u32) override { return true; }
    void OnViewChanged() override { ++viewChanges; }
    void UpdateFromSimulation() override {}
    u8 options[3] = {9, 9, 9};
    int optionCalls = 0, viewChanges = 0;
};

int messageBoxAnswer = kMessageBoxAnswerYes;
int messageBoxCalls = 0;
int AnswerMessageBox(const char* text, const char* caption, u32 buttons) {
    ++messageBoxCalls;
    EXPECT_STREQ(text, "An active simulation was detected. Are you sure you want to quit?");
    EXPECT_STREQ(caption, "Exit Tallowin?");
    EXPECT_EQ(buttons, kMessageBoxYesNoCancel);
    return messageBoxAnswer;
}

class KeyTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        InitializeEngineProcess();
        block = net.Block();
        memset(keys, 0, sizeof keys);
        viewFlags = SViewFlags{};
        messageBoxCalls = 0;
        MakeWindow(SWindowSettings{});
        recordingFlag.store(0);
    }
    void TearDown() override {
        viewFlags = SViewFlags{};
        DemoMode.store(0);
        LogCaptureTest::TearDown();
    }
    // A fresh window of `settings` whose main renderer is the test's option renderer.
    void MakeWindow(const SWindowSettings& settings) {
        test = std::make_unique<CTestWindow>(settings);
        test->services.messageBox = AnswerMessageBox;
        auto r = std::make_unique<COptionRenderer>();
        renderer = r.get();
        test->render.mainRenderer = std::move(r);
        View().pickerSlice = 3;
    }
    CVisualisationWindow& Window() { return test->window; }
    CViewState& View() { return test->view; }
    // A key, then the render thread's next frame (which takes what the key asked of it).
    void Press(u32 key) {
        keys[key] = 1;
        ProcessKeyCommands(Window(), keys, CSimulationView(block), nullptr);
        ApplyViewChanges(test->render);
    }
    void State(u32 s) { SetSimulationState(block, s); }

    CMiniNet net{24, 2};
    SSimulationBlock* block = nullptr;
    u8 keys[256];
    std::unique_ptr<CTestWindow> test;
    COptionRenderer* renderer = nullptr;
};

TEST_F(KeyTest, StatisticsKeysPrintOnlyWhileANetworkRunsOrIsPaused) {
    // Before the start and while the network is being built there are no records to read.
    for (u32 state : {SimulationStopped, SimulationInitialising}) {
        State(state);
        testing::internal::CaptureStdout();
        Press('J');
        Press('H');
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << state;
    }
    for (u32 state : {SimulationRunning, SimulationPaused}) {
        State(state);
        testing::internal::CaptureStdout();
        Press('J');
        EXPECT_NE(testing::internal::GetCapturedStdout().find("Spiking Statistics at ts="), std::string::npos) << state;
    }
    State(SimulationStopped);
}

TEST_F(KeyTest, PlaneKeysStopAtTheirLimitsAndUpAndDownWaitThere) {
    // The mini network's volume has 16 planes.
    Press(KeyPageDown);
    EXPECT_EQ(View().pickerSlice, 0);  // 3 - 10 stops at 0
    Press(KeyDown);
    EXPECT_EQ(View().pickerSlice, 0);
    EXPECT_EQ(keys[KeyDown], 1);  // held at plane 0: the entry stays
    keys[KeyDown] = 0;
    Press(KeyPageUp);
    EXPECT_EQ(View().pickerSlice, 10);
    Press(KeyPageUp);
    EXPECT_EQ(View().pickerSlice, 15);
    Press(KeyUp);
    EXPECT_EQ(View().pickerSlice, 15);
    EXPECT_EQ(keys[KeyUp], 1);  // at the top plane the entry stays set
    Press(KeyDown);             // and Down works at once
    EXPECT_EQ(View().pickerSlice, 14);
    EXPECT_EQ(keys[KeyDown], 0);
    EXPECT_EQ(keys[KeyUp], 1);  // while Up stays down nothing changes at the top...
    Press(0);
    EXPECT_EQ(View().pickerSlice, 15);  // ...and below it, it moves up at every pass
    keys[KeyUp] = 0;
    Press(KeyHome);
    EXPECT_EQ(View().pickerSlice, 0);
    Press(KeyEnd);
    EXPECT_EQ(View().pickerSlice, 15);
}

TEST_F(KeyTest, EscapeByStateAndHost) {
    State(SimulationInitialising);
    Press(KeyEscape);
    EXPECT_EQ(View().exitMessageLoop.load(), 0u);
    EXPECT_EQ(keys[KeyEscape], 0);  // taken anyway
    EXPECT_EQ(messageBoxCalls, 0);

    State(SimulationPaused);
    messageBoxAnswer = kMessageBoxAnswerNo;
    Press(KeyEscape);
    EXPECT_EQ(messageBoxCalls, 1);
    EXPECT_EQ(View().exitMessageLoop.load(), 0u);
    messageBoxAnswer = kMessageBoxAnswerYes;
    Press(KeyEscape);
    EXPECT_EQ(View().exitMessageLoop.load(), 1u);
    EXPECT_EQ(View().shutdownRequested.load(), 1u);

    SWindowSettings hosted;
    hosted.hosted = 1;
    MakeWindow(hosted);
    Press(KeyEscape);
    EXPECT_EQ(View().exitMessageLoop.load(), 0u);
    EXPECT_EQ(keys[KeyEscape], 0);

    MakeWindow(SWindowSettings{});
    State(SimulationStopped);
    Press(KeyEscape);  // no simulation: at once, without a question
    EXPECT_EQ(messageBoxCalls, 2);
    EXPECT_EQ(View().shutdownRequested.load(), 1u);
    EXPECT_EQ(View().exitMessageLoop.load(), 1u);
}

TEST_F(KeyTest, OverlayPrecedenceInAndOutOfTheDemonstration) {
    struct Case {
        bool demo;
        bool profiling;
        u32 first, second;
        u8 help, benchmark, spike, eeg;
    } cases[] = {
        {false, false, KeyF2, KeyF5, 0, 0, 1, 0},           // outside: spike analysis and EEG exclude each other
        {true, false, KeyF2, KeyF5, 0, 0, 1, 1},            // inside: both on
        {false, false, KeyF5, KeyF2, 0, 0, 0, 1},
        {false, true, KeyF6, kKeyIndexF1, 1, 1, 0, 0},      // F1 after F6 leaves the benchmark on
        {false, false, KeyF6, kKeyIndexF1, 1, 0, 0, 0},     // F6 without profiling does nothing
        {false, true, KeyF5, KeyF6, 0, 1, 0, 0},            // F6 switches the other three off
        {false, false, KeyF5, kKeyIndexF1, 1, 0, 0, 0},     // F1 switches spike analysis off
    };
    State(SimulationRunning);
    for (const Case& c : cases) {
        viewFlags = SViewFlags{};
        DemoMode.store(c.demo);
        block->pmuEnabled = c.profiling;
        Press(c.first);
        Press(c.second);
        EXPECT_EQ(ShowHelp.load(), c.help) << c.first << " then " << c.second << " demo " << c.demo;
        EXPECT_EQ(ShowBenchmark.load(), c.benchmark) << c.first << " then " << c.second;
        EXPECT_EQ(ShowSpikeAnalysis.load(), c.spike) << c.first << " then " << c.second;
        EXPECT_EQ(ShowVerboseEeg.load(), c.eeg) << c.first << " then " << c.second;
    }
    // F1 twice restores the overlays, except a spike analysis that F1 switched off.
    viewFlags = SViewFlags{};
    Press(KeyF2);
    Press(kKeyIndexF1);
    Press(kKeyIndexF1);
    EXPECT_EQ(ShowHelp.load(), 0);
    EXPECT_EQ(ShowVerboseEeg.load(), 1);
    // F5 and F2 only while a simulation runs or is paused; their entries are taken anyway.
    viewFlags = SViewFlags{};
    State(SimulationStopped);
    Press(KeyF5);
    Press(KeyF2);
    EXPECT_EQ(ShowSpikeAnalysis.load() + ShowVerboseEeg.load(), 0);
    EXPECT_EQ(keys[KeyF5] + keys[KeyF2], 0);
}

TEST_F(KeyTest, RenderStyleKeyByNeuronCount) {
    // The control window's transparency controls are refreshed after every F12.
    static std::atomic<int> refreshed{0};
    refreshed = 0;
    const auto installed = frontEndHost.updateTransparencyControls;
    frontEndHost.updateTransparencyControls = [](void*) { ++refreshed; };
    int toolbox = 0;
    frontEndState.toolboxWindow = &toolbox;
    Press(KeyF12);  // no simulation: nothing but the refresh
    EXPECT_EQ(block->wireframe, 0u);
    EXPECT_EQ(View().recreateRenderer.load(), 0);
    EXPECT_EQ(refreshed.load(), 1);
    frontEndState.toolboxWindow = nullptr;
    frontEndHost.updateTransparencyControls = installed;
    struct Case {
        u32 neurons;
        f32 transparency;
    } cases[] = {{24, 0.1f}, {39999, 0.1f}, {40000, 0.065f}, {99999, 0.065f}, {100000, 0.035f}, {200000, 0.025f}};
    State(SimulationRunning);
    const u32 real = block->NumNeurons;
    for (const Case& c : cases) {
        block->NumNeurons = c.neurons;
        block->wireframe = 0;
        View().recreateRenderer.store(0);
        Press(KeyF12);
        EXPECT_EQ(block->wireframe, 1u);
        EXPECT_FLOAT_EQ(block->neuronTransparency, c.transparency) << c.neurons;
        EXPECT_EQ(View().recreateRenderer.load(), 1);
        Press(KeyF12);
        EXPECT_EQ(block->wireframe, 0u);
        EXPECT_FLOAT_EQ(block->neuronTransparency, 0.2f);
    }
    block->NumNeurons = real;
    View().recreateRenderer.store(0);
}

TEST_F(KeyTest, BoxOptionsCompartmentsAndCurrents) {
    Press('7');
    EXPECT_EQ(renderer->optionCalls, 1);
    EXPECT_EQ(renderer->options[2], 0);  // neurons off
    Press('8');
    EXPECT_EQ(renderer->options[0], 0);  // brain mesh off
    Press('9');
    EXPECT_EQ(renderer->options[1], 0);  // tracts off
    Press('0');
    EXPECT_EQ(View().renderer.showAxes.load(), 0);
    Press('0');
    EXPECT_EQ(View().renderer.showAxes.load(), 1);
    // Compartment selection needs a network; neuron 0 has one compartment, neuron 3 four.
    Press('2');
    EXPECT_EQ(View().selectedCompartment, 0u);
    State(SimulationPaused);
    selectedNeuron.store(0);
    Press('2');
    EXPECT_EQ(View().selectedCompartment, 0u);
    selectedNeuron.store(3);
    View().selectionChanged.store(0);
    Press('2');
    Press('2');
    Press('2');
    Press('2');
    EXPECT_EQ(View().selectedCompartment, 3u);
    EXPECT_EQ(View().selectionChanged.load(), 1);
    Press('1');
    EXPECT_EQ(View().selectedCompartment, 2u);
    Press('I');
    EXPECT_EQ(currentPulseRequest.exchange(0), 1u);
    Press('O');
    EXPECT_EQ(currentPulseRequest.exchange(0), 2u);
    selectedNeuron.store(0);
    View().selectedCompartment = 0;
}

TEST_F(KeyTest, CameraKeysAndTheLayoutSwitch) {
    View().ResetCamera(CSimulationView(block), false);
    const f32 z = View().camera.eye[2];
    Press('W');
    EXPECT_FLOAT_EQ(View().camera.eye[2], z - 1);
    EXPECT_FLOAT_EQ(View().camera.centre[2], -1);
    Press('A');
    EXPECT_FLOAT_EQ(View().camera.eye[0], 1);
    EXPECT_GE(renderer->viewChanges, 2);
    View().camera.yaw = 77;
    Press('X');
    EXPECT_FLOAT_EQ(View().camera.yaw, 140);
    EXPECT_FLOAT_EQ(View().camera.eye[0], 0);
    // F11 switches to the demonstration layout with the full-HD preset, and back.
    Press(KeyF11);
    EXPECT_EQ(DemoMode.load(), 1);
    EXPECT_EQ(View().fullHd.load(), 1);
    EXPECT_FLOAT_EQ(View().camera.eye[0], 0.0f);  // the camera frames the volume in the layout's view
    Press(KeyF11);
    EXPECT_EQ(DemoMode.load(), 0);
    EXPECT_EQ(View().fullHd.load(), 0);
    // While recording, F11 does nothing.
    recordingFlag.store(1);
    Press(KeyF11);
    EXPECT_EQ(DemoMode.load(), 0);
    recordingFlag.store(0);
    // F10 without a capture record changes nothing.
    ASSERT_EQ(Window().capture.State(), nullptr);
    Press(KeyF10);
    EXPECT_EQ(recordingFlag.load(), 0);
}

TEST_F(KeyTest, SwitchesThatLog) {
    Press('M');
    EXPECT_TRUE(Logged("mPSP Insertion (Thalamus): ENABLED")) << log;
    Press('M');
    EXPECT_TRUE(Logged("mPSP Insertion (Thalamus): DISABLED")) << log;
    Press('N');
    EXPECT_TRUE(Logged("mPSP Insertion (Cortex): ENABLED")) << log;
    EXPECT_EQ(block->corticalMpspInsertion, 1);
    Press('R');
    EXPECT_EQ(AutoRotate.load(), 1);
    Press('K');
    EXPECT_EQ(View().showSynapticWeights.load(), 0);
    Press('K');
}

// ---- Picking -----------------------------------------------------------------------------

class PickTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeEngineProcess();
        block = net.Block();
        View().width.store(1280);
        View().height.store(900);
        View().layout =
            ComputeViewLayout(1280, 900, 12, 300, block->volumeEdge[0], block->neuronVoxelGrid.neuronVoxelCells[0]);
        SetSimulationState(block, SimulationPaused);
        const u32 words[8] = {11, 22, 33, 44, 55, 66, 77, 88};
        Window().input.pickRandom.Start(words);
        View().neuronSelected.store(0);
        selectedNeuron.store(999);
        DemoMode.store(0);
    }
    void TearDown() override { SetSimulationState(block, SimulationStopped); }
    // The client point (y from the top) at the middle of volume cell (cx, cy) of the slice panel.
    void CellPoint(i32 cx, i32 cy, i32* x, i32* y) const {
        const SViewLayout& l = View().layout;
        const f32 ppu = l.slicePixelsPerUnit;
        const f32 px = (f32(15 - cx) + 0.5f) * ppu;
        const f32 py = (f32(15 - cy) + 0.5f) * ppu;
        *x = i32(std::lround(l.slicePanelLeft + px));
        *y = i32(std::lround(py - 4 + l.slicePanelBottom + 900 - l.panelHeight));
    }

    CVisualisationWindow& Window() { return test.window; }
    CViewState& View() { return test.view; }
    const CViewState& View() const { return test.view; }

    CMiniNet net{128, 2};  // two neurons in every voxel that holds one (positions repeat every 64)
    SSimulationBlock* block = nullptr;
    CTestWindow test;
};

TEST_F(PickTest, TheGeneratorIsFourMultiplyWithCarryStreamsInTurn) {
    SPickRandom r;
    const u32 words[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    r.Start(words);
    u32 z[4] = {1, 3, 5, 7}, w[4] = {2, 4, 6, 8};
    for (int round = 0; round < 3; ++round) {
        u32 out[4];
        for (int k = 0; k < 4; ++k) {
            z[k] = 18000u * (z[k] & 0xFFFF) + (z[k] >> 16);
            w[k] = 30903u * (w[k] & 0xFFFF) + (w[k] >> 16);
            out[k] = (z[k] << 16) + (w[k] & 0xFFFF);
        }
        for (int k = 0; k < 4; ++k) EXPECT_EQ(r.Next(), out[k]) << round << "," << k;
    }
}

TEST_F(PickTest, AClickOnAVoxelSelectsOneOfItsNeurons) {
    NeuronTypeTables.typeCategory[0] = CategoryCorticalPyramidal;
    View().pickerSlice = 2;  // the plane of the first 16 somata (z = 2)
    i32 x = 0, y = 0;
    CellPoint(2, 2, &x, &y);
    ASSERT_TRUE(PickNeuron(Window(), CSimulationView(block), x, y));
    EXPECT_EQ(View().pickedCellX, 2);
    EXPECT_EQ(View().pickedCellY, 2);
    const u32 first = selectedNeuron.load();
    EXPECT_TRUE(first == 0 || first == 64) << first;
    EXPECT_EQ(View().neuronSelected.load(), 1);
    EXPECT_FLOAT_EQ(View().electrodePosition[0], 2.0f);
    // The electrode: the pyramidal neurons within 2 of the soma, the two in this voxel.
    EXPECT_EQ(View().electrodeNeurons.size(),
              CountElectrodeNeurons(CSimulationView(block), View().electrodePosition, 2.0f));
    EXPECT_EQ(View().electrodeNeurons, (std::vector<u32>{0, 64}));
    // The generator moves on: another click soon picks the other neuron of the voxel (every
    // neuron of a voxel can be picked, the last one too).
    bool other = false;
    for (int i = 0; i < 8 && !other; ++i) {
        ASSERT_TRUE(PickNeuron(Window(), CSimulationView(block), x, y));
        other = selectedNeuron.load() != first;
    }
    EXPECT_TRUE(other);
    NeuronTypeTables.typeCategory[0] = 0;
}

TEST_F(PickTest, AnEmptyVoxelTakesANeighbourButNotInRowOrColumnZero) {
    View().pickerSlice = 2;
    i32 x = 0, y = 0;
    CellPoint(3, 3, &x, &y);  // empty; its 2 x 2 neighbourhood holds the soma at cell (2, 2)
    ASSERT_TRUE(PickNeuron(Window(), CSimulationView(block), x, y));
    EXPECT_TRUE(selectedNeuron.load() == 0 || selectedNeuron.load() == 64);
    selectedNeuron.store(999);
    View().neuronSelected.store(0);
    CellPoint(0, 0, &x, &y);  // empty, in row and column 0: the passes find nothing
    EXPECT_FALSE(PickNeuron(Window(), CSimulationView(block), x, y));
    EXPECT_EQ(selectedNeuron.load(), 999u);
    EXPECT_EQ(View().neuronSelected.load(), 0);
    // Outside the panel, or with no simulation, nothing happens.
    EXPECT_FALSE(PickNeuron(Window(), CSimulationView(block), 2000, y));
    SetSimulationState(block, SimulationStopped);
    CellPoint(2, 2, &x, &y);
    EXPECT_FALSE(PickNeuron(Window(), CSimulationView(block), x, y));
}

TEST(ElectrodeList, CountAndCollectAgree) {
    InitializeEngineProcess();
    CMiniNet net(64, 2);
    // Half the types feed the electrode; relay cells (category 40) do not.
    NeuronTypeTables.typeCategory[0] = CategoryThalamicRelay;
    const f32 point[3] = {5.5f, 5.5f, 5.5f};
    EXPECT_EQ(CountElectrodeNeurons(CSimulationView(net.Block()), point, 100.0f), 0u);
    NeuronTypeTables.typeCategory[0] = CategoryHippocampalPyramidal;
    const u32 count = CountElectrodeNeurons(CSimulationView(net.Block()), point, 100.0f);
    EXPECT_EQ(count, 64u);
    std::vector<u32> out(count, 0xFFFFFFFF);
    EXPECT_EQ(CollectElectrodeNeurons(CSimulationView(net.Block()), point, 100.0f, out.data(), 1), count);
    for (u32 i = 0; i < count; ++i) EXPECT_EQ(out[i], i);
    // Strictly within: a soma exactly at the radius is out.
    const f32 at[3] = {2.0f, 2.0f, 0.0f};  // neuron 0's soma is at (2, 2, 2)
    EXPECT_EQ(CountElectrodeNeurons(CSimulationView(net.Block()), at, 2.0f), 0u);
    EXPECT_EQ(CountElectrodeNeurons(CSimulationView(net.Block()), at, 2.01f), 1u);
    NeuronTypeTables.typeCategory[0] = 0;
}

TEST(StructureNames, ByTriangleRange) {
    auto block = MakeTestBlock();
    CBrainModel model;
    BuildMiniBrain(model, block.get());
    u8 h = 9;
    EXPECT_STREQ(TriangleStructureName(model, 0, &h), "precentral");  // label 0 has no entry: the next corner
    EXPECT_EQ(h, 0);
    EXPECT_STREQ(TriangleStructureName(model, 6, &h), "superiorparietal");
    EXPECT_EQ(h, 1);
    EXPECT_STREQ(TriangleStructureName(model, 8, &h), GetThalamicNucleusName(0x8001));
    EXPECT_EQ(h, 0);
    EXPECT_STREQ(TriangleStructureName(model, 11, &h), GetThalamicNucleusName(0x8004));
    EXPECT_EQ(h, 1);
    h = 7;
    EXPECT_STREQ(TriangleStructureName(model, 12, &h), "brainstem");
    EXPECT_EQ(h, 7);  // not written for the brainstem
    EXPECT_EQ(TriangleStructureName(model, 99, &h), nullptr);
    model.Clear();
}

// ---- Mouse -------------------------------------------------------------------------------

class MouseTest : public ::testing::Test {
protected:
    void SetUp() override {
        InitializeEngineProcess();
        MakeWindow(SWindowSettings{});
    }
    // A fresh window of `settings` of the window layout's size, its camera reset.
    void MakeWindow(const SWindowSettings& settings) {
        test = std::make_unique<CTestWindow>(settings);
        View().width.store(1280);
        View().height.store(900);
        View().layout = ComputeViewLayout(1280, 900, 12, 300, 16, 16);
        View().ResetCamera(CSimulationView(net.Block()), false);
    }
    CVisualisationWindow& Window() { return test->window; }
    CViewState& View() { return test->view; }
    void Event(platform::WindowEventKind kind, int x, int y, u32 modifiers = 0, int button = 0, int wheel = 0) {
        platform::SWindowEvent e;
        e.kind = kind;
        e.x = x;
        e.y = y;
        e.modifiers = modifiers;
        e.button = button;
        e.wheel = wheel;
        bool quit = false;
        GlWindowProc(Window(), CSimulationView(net.Block()), e, &quit);
    }
    CMiniNet net{8, 2};
    std::unique_ptr<CTestWindow> test;
};

TEST_F(MouseTest, DragsOrbitPanAndDolly) {
    using platform::WindowEventKind;
    Event(WindowEventKind::ButtonUp, 0, 0, 0, 1);
    EXPECT_FLOAT_EQ(Window().input.lastMouseX, -10000);
    // The first move of a drag only records the position.
    Event(WindowEventKind::Motion, 100, 100, platform::ModifierButton1);
    EXPECT_FLOAT_EQ(View().camera.yaw, 140);
    Event(WindowEventKind::Motion, 110, 95, platform::ModifierButton1);
    EXPECT_FLOAT_EQ(View().camera.yaw, 150);  // a degree per pixel
    EXPECT_FLOAT_EQ(View().camera.pitch, 25);
    EXPECT_EQ(View().viewChanged.exchange(0), 1);
    Event(WindowEventKind::Motion, 120, 95, platform::ModifierButton1 | platform::ModifierShift);
    EXPECT_FLOAT_EQ(View().camera.eye[0], -10);  // pan
    EXPECT_FLOAT_EQ(View().camera.centre[0], -10);
    // In the panel strip the drag does not move the camera.
    Event(WindowEventKind::Motion, 200, 880, platform::ModifierButton1);
    EXPECT_FLOAT_EQ(View().camera.yaw, 150);
    // Right drag: zoom by 0.2 steps per pixel.
    const f32 zoom = View().camera.zoom;
    Event(WindowEventKind::Motion, 120, 105, platform::ModifierButton3);
    EXPECT_FLOAT_EQ(View().camera.zoom, zoom + 0.2f * View().camera.zoomStep * 10);
    // The wheel: four times slower in a hosted window.
    const f32 z = View().camera.eye[2];
    Event(WindowEventKind::Wheel, 0, 0, 0, 0, 120);
    EXPECT_FLOAT_EQ(View().camera.eye[2], z - 120 * 0.1f * View().camera.zoomStep);
    EXPECT_EQ(View().viewChanged.exchange(0), 1);
    SWindowSettings hosted;
    hosted.hosted = 1;
    MakeWindow(hosted);
    Event(WindowEventKind::Wheel, 0, 0, 0, 0, -120);
    EXPECT_FLOAT_EQ(View().camera.eye[2], z + 120 * 0.025f * View().camera.zoomStep);
}

TEST_F(MouseTest, KeysAreRecordedByTheirTableIndexes) {
    platform::SWindowEvent e;
    e.kind = platform::WindowEventKind::KeyDown;
    e.virtualKey = 0x70;  // F1
    bool quit = false;
    GlWindowProc(Window(), CSimulationView(net.Block()), e, &quit);
    EXPECT_EQ(Window().input.keys[254], 1);
    EXPECT_EQ(Window().input.keys[0x70], 0);
    e.kind = platform::WindowEventKind::KeyUp;
    GlWindowProc(Window(), CSimulationView(net.Block()), e, &quit);
    EXPECT_EQ(Window().input.keys[254], 0);
}

// ---- Head-mounted display camera ------------------------------------------------------------

TEST(HmdCamera, MovesAlongItsYaw) {
    SHmdCamera c;
    c.Init();
    EXPECT_FLOAT_EQ(c.position[2], 84);
    for (int i = 0; i < 4; ++i) c.Move(0, 0, -1);
    EXPECT_FLOAT_EQ(c.position[2], 72);
    EXPECT_FLOAT_EQ(c.position[0], 0);
    c.Init();
    c.yaw = 3.14159265f / 2;
    for (int i = 0; i < 4; ++i) c.Move(0, 0, -1);
    EXPECT_NEAR(c.position[0], -12, 1e-4);
    EXPECT_NEAR(c.position[2], 84, 1e-4);
    // Tiny components count as nothing.
    c.Init();
    c.Move(1e-8f, 0, 0);
    EXPECT_FLOAT_EQ(c.position[0], 0);
}

TEST(HmdCamera, MouseTurnKeepsThePitchWithinItsLimit) {
    SHmdCamera c;
    c.Init();
    c.Rotate(0, -1000, false);
    EXPECT_FLOAT_EQ(c.pitch, 1.5393804f);
    c.Rotate(360, 0, false);
    EXPECT_FLOAT_EQ(c.yaw, -1.0f);
    c.Init();
    c.Rotate(0, -1000, true);  // with a sensor the mouse turns only the yaw
    EXPECT_FLOAT_EQ(c.pitch, 0);
}

TEST(HmdCamera, AHeadLookingStraightUpLosesItsHeadYaw) {
    SHmdCamera c;
    c.Init();
    // A head turned by 0.5 rad about y first.
    c.ApplyOrientation(0, std::sin(0.25f), 0, std::cos(0.25f));
    EXPECT_NEAR(c.yaw, 0.5f, 1e-5);
    EXPECT_NEAR(c.sensorYaw, 0.5f, 1e-5);
    c.yaw += 0.25f;  // keys and mouse add their own
    // Then straight up: t = 2 (w x - y z) above 0.9999999.
    const f32 s = std::sin(3.14159265f / 4);
    c.ApplyOrientation(s, 0, 0, s);
    EXPECT_FLOAT_EQ(c.pitch, 1.5707963f);
    EXPECT_FLOAT_EQ(c.sensorYaw, 0);
    EXPECT_NEAR(c.yaw, 0.25f, 1e-5);
}

TEST(HmdMatrices, MultiplyAndLookAt) {
    const f32 a[16] = {1, 2, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    const f32 b[16] = {1, 0, 0, 5, 0, 1, 0, 6, 0, 0, 1, 7, 0, 0, 0, 1};
    f32 m[16];
    MultiplyMatrix4(m, a, b);
    EXPECT_FLOAT_EQ(m[3], 5 + 2 * 6);
    EXPECT_FLOAT_EQ(m[7], 6);
    const f32 eye[3] = {0, 0, 84}, target[3] = {0, 0, 0}, up[3] = {0, 1, 0};
    LookAtMatrix(eye, target, up, m);
    // The origin lies 84 in front of the eye (on -z in eye space).
    EXPECT_FLOAT_EQ(m[11], -84);
    EXPECT_FLOAT_EQ(m[0], 1);
    EXPECT_FLOAT_EQ(m[5], 1);
}

class HmdLogTest : public LogCaptureTest {};

TEST_F(HmdLogTest, WithoutAHeadsetTheDeviceSaysSo) {
    std::unique_ptr<IHmdDevice> device = MakeNoHmdDevice();
    EXPECT_FALSE(device->IsHmdPresent());
    EXPECT_FALSE(device->IsReady());
    SHmdDisplayInfo info{};
    EXPECT_FALSE(device->GetDisplayInfo(&info));
    EXPECT_TRUE(Logged("Initializing Oculus Rift HMD...")) << log;
    EXPECT_TRUE(Logged("OculusDevice error: Oculus Rift not detected.")) << log;
}

}  // namespace

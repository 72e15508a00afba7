// The selected neuron's panels and the analysis overlays in a real context (Mesa on a virtual X
// server): the analysis panel's hint while the spectrum still collects (in both step lengths),
// its spectrum, bars and labels once it has one, the demonstration layout's prompt for an
// electrode, the LGN weight grid, a line graph whose address is used again, and a picture of a
// picked neuron with its close-up, traces and the verbose EEG panel.
#include "BrainTestModels.h"
#include "GlTestSupport.h"
#include "MiniNet.h"

#include "NeuroDraw/LgnInputView.h"
#include "NeuroDraw/boxRender.h"
#include "NeuroDraw/brainDraw.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "compute/ActivitySpectrum.h"
#include "compute/EngineWords.h"
#include "compute/StandardEeg.h"
#include "control/EngineContext.h"
#include "runtime/GenericGraph.h"
#include "visualisation/AnalysisPanels.h"
#include "visualisation/GraphDraw.h"
#include "visualisation/KeyCommands.h"
#include "visualisation/NeuronCloseUp.h"
#include "visualisation/NeuronPanel.h"
#include "visualisation/RenderThread.h"
#include "visualisation/SidePanels.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"
#include "visualisation/glUtils.h"

#include <GL/glu.h>
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// The viewport, the layouts and the pixel positions read back all use this size, so they move
// together.
constexpr int kW = 1024, kH = 768;

// Gives each test a mini network of its own and a window with text drawing. Tests check the text
// through the runs queued in the text engine, and the graphics by reading pixels back.
class PanelGlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        // Without a usable context the test is skipped with the reason, not failed. The text
        // engine pointer below is valid only once this has succeeded.
        if (!StartTextDrawing(render, kW, kH, &why)) GTEST_SKIP() << why;
        textEngine = render.text.get();
        gl.SetViewport(0, 0, kW, kH);
        block = net.Block();
        // The analysis panel draws nothing while the simulation is stopped, so tests start in the
        // running state.
        SetSimulationState(block, SimulationRunning);
    }
    void TearDown() override {
        SetSimulationState(block, SimulationStopped);
        // DemoMode is global and would otherwise carry over into the next test.
        DemoMode.store(0);
        ReleaseAnalysisPanels(render.analysis);
        EndTextDrawing(render);
    }
    // A run must equal the text as a whole; a part of a longer line does not count. Runs pile up
    // until the buffer is cleared, so a check that text is absent needs a Clear before the draw.
    bool Printed(u8 buffer, const std::wstring& text) const {
        for (const STextRun& run : textEngine->Buffer(buffer).Runs())
            if (run.text == text) return true;
        return false;
    }
    static void Clear() {
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    // Members are built in this order and destroyed in reverse: the window goes before the
    // network, and test must stand before render and gl, which refer into it. With 64 neurons each
    // place of the 4 x 4 x 4 soma grid is taken once.
    CMiniNet net{64, 2};
    SSimulationBlock* block = nullptr;
    CTestWindow test;
    CRenderState& render = test.render;
    CViewState& View() { return test.view; }
    CGlState& gl = test.gl;
    CTextEngine* textEngine = nullptr;
};

}  // namespace

TEST_F(PanelGlTest, TheAnalysisPanelSaysItIsStillCollectingUntilStep2049) {
    AllocateSpectrumBuffers(block);
    // A null hint means that no hint text is checked, as in the cases where the spectrum is ready.
    struct SCase {
        u64 step;
        u32 stepsPerMs;
        bool collecting;
        const wchar_t* hint;
    };
    // The limit is counted in steps, while the hint gives milliseconds: 2048 steps are 2048 ms at
    // one step per ms and 1024 ms at two. Step 2048 is still collecting and 2049 is the first that
    // is not, whatever the step length.
    const SCase cases[] = {{2048, 1, true, L"At least 2048 ms of simulation data is required."},
                           {2048, 2, true, L"At least 1024 ms of simulation data is required."},
                           {100, 2, true, L"At least 1024 ms of simulation data is required."},
                           {2049, 1, false, nullptr},
                           {2049, 2, false, nullptr}};
    for (const SCase& c : cases) {
        // Removes the previous case's runs, which would otherwise satisfy the checks of this one.
        textEngine->Clear(1);
        block->stepCounter = c.step;
        block->stepsPerMsInt = c.stepsPerMs;
        DrawSpikeAnalysisPanel(render, CSimulationView(block), false);
        EXPECT_EQ(Printed(1, L"Spike frequency analysis is still collecting data..."), c.collecting) << c.step;
        if (c.hint) {
            EXPECT_TRUE(Printed(1, c.hint)) << c.step << " steps of " << c.stepsPerMs;
        }
        EXPECT_TRUE(Printed(1, L"Spiking History"));
        EXPECT_TRUE(Printed(1, L"Gamma waves"));
        EXPECT_EQ(Printed(1, L"0-1"), !c.collecting) << "the bars come with the spectrum";
    }
    // No simulation: nothing at all.
    textEngine->Clear(1);
    // The buffer was cleared just before, so an empty run list shows that this draw added nothing.
    SetSimulationState(block, SimulationStopped);
    DrawSpikeAnalysisPanel(render, CSimulationView(block), false);
    EXPECT_TRUE(textEngine->Buffer(1).Runs().empty());
    FreeSpectrumBuffers(block);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(PanelGlTest, TheSpectrumItsPeaksAndTheSynapseStrengthBars) {
    AllocateSpectrumBuffers(block);
    block->stepCounter = 4096;
    block->stepsPerMsInt = 1;
    // A low background of 1 to 7 with a single bin raised to 50, so the plot has one clear
    // maximum, marked as a peak by hand below.
    for (u32 i = 0; i < block->spectrumBins; ++i) block->spectrumPower[i] = 1.0f + f32(i % 7);
    block->spectrumPower[20] = 50.0f;
    block->spectrumMax = 50.0f;
    block->spectrumPeaks[20] = 1;
    const u32 counts[10] = {400, 1000, 300, 5, 0, 0, 0, 0, 0, 80};
    u32 total = 0;
    // Stores each count and sums it in one go; the total is 1785, the divisor of the percentages
    // below.
    for (u32 j = 0; j < 10; ++j) total += block->weightHistogram[j] = counts[j];
    block->weightHistogramTotal = total;
    Clear();
    DrawSpikeAnalysisPanel(render, CSimulationView(block), false);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // The peak's frequency, every class label, and percentages only for classes of 1 % or more
    // of the largest.
    wchar_t peak[32];
    // The expected label is bin number times bin width, so the test does not depend on how wide a
    // bin is.
    swprintf(peak, 32, L"%.1f Hz", f64(20 * block->spectrumBinWidth));
    EXPECT_TRUE(Printed(1, peak));
    for (u32 j = 0; j < 10; ++j) EXPECT_TRUE(Printed(1, std::to_wstring(j) + L"-" + std::to_wstring(j + 1)));
    auto percent = [&](u32 count) {
        wchar_t text[32];
        // Shares are of the total, so 1000 of 1785 prints as 56.022%. Whether a label appears is
        // decided against the largest class instead: 80 is 8 % of 1000 and is shown, 5 is 0.5 %
        // and is not.
        swprintf(text, 32, L"%.3f%%", f64(100.0f * f32(count) / f32(total)));
        return std::wstring(text);
    };
    EXPECT_TRUE(Printed(1, percent(1000)));
    EXPECT_TRUE(Printed(1, percent(80)));
    EXPECT_TRUE(Printed(1, percent(300)));
    EXPECT_FALSE(Printed(1, percent(5))) << "5 is below 1 % of the largest class";
    // The tallest bar's top colour at its top, the spectrum's yellow in the plot.
    const SAnalysisLayout l = ComputeAnalysisLayout(kW, kH, false);
    // Ten bars with nine gaps of one line height fill the plot's width. x is the middle of the
    // second bar, class 1 with the count of 1000, which as the largest reaches the full height.
    const f32 bw = (l.plot.right - l.plot.left - 9 * l.lineHeight) / 10;
    const f32 x = l.synapses.left + l.plotInsetX + (bw + l.lineHeight) + bw / 2;
    const f32 top = l.synapses.bottom + l.lineHeight + (l.synapses.top - 3 * l.lineHeight - l.synapses.bottom);
    // Two pixels below the computed top, to land inside the bar and not on its edge.
    const std::vector<u8> bar = ReadPixelsRgba(int(x), int(top) - 2, 1, 1);
    EXPECT_GT(bar[2], 200);
    EXPECT_GT(bar[0], 100);
    WritePng(ArtefactFolder() + "/analysis_panel.png", ReadPixelsRgba(0, 0, kW, kH), kW, kH);
    const std::vector<u8> plot = ReadPixelsRgba(int(l.plot.left), int(l.plot.bottom), int(l.plot.right - l.plot.left),
                                                int(l.plot.top - l.plot.bottom));
    size_t yellow = 0;
    // Counts pixels with strong red and green and little blue; the index moves by 4 because each
    // pixel is RGBA.
    for (size_t i = 0; i < plot.size(); i += 4) yellow += plot[i] > 200 && plot[i + 1] > 200 && plot[i + 2] < 100;
    EXPECT_GT(yellow, 100u);
    FreeSpectrumBuffers(block);
}

TEST_F(PanelGlTest, TheDemonstrationLayoutAsksForAnElectrodeUntilANeuronIsPicked) {
    // Step 10 is far below the limit, so the ordinary panel would show its collecting hint here;
    // the checks below show that this layout leaves it out.
    block->stepCounter = 10;
    DrawSpikeAnalysisPanel(render, CSimulationView(block), true);
    EXPECT_TRUE(Printed(1, L"Intracortical EEG"));
    EXPECT_TRUE(Printed(1, L"Please select the EEG electrode location"));
    EXPECT_TRUE(Printed(1, L"by clicking on the fMRI slice on the left."));
    EXPECT_FALSE(Printed(1, L"Spiking History"));
    EXPECT_FALSE(Printed(1, L"At least 2048 ms of simulation data is required.")) << "the demonstration layout has no second line";
    // Picked: the region in the title, and the electrode's trace advances one sample per draw.
    textEngine->Clear(1);
    View().neuronSelected.store(1);
    View().electrodeRegionName = "precentral";
    View().electrodeNeurons = {1, 2, 3};
    // Set once before two draws. A head of 2 at the end shows that the first draw used up the
    // request and the second went on with the same trace.
    View().restartElectrodeTrace.store(1);
    DrawSpikeAnalysisPanel(render, CSimulationView(block), true);
    DrawSpikeAnalysisPanel(render, CSimulationView(block), true);
    EXPECT_TRUE(Printed(1, L"Intracortical EEG (Region: precentral)"));
    EXPECT_FALSE(Printed(1, L"Please select the EEG electrode location"));
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(render.analysis.electrode.head, 2u) << "two samples of the electrode's new trace";
}

TEST_F(PanelGlTest, TheLgnGridShowsTheOnOffAndReceptiveFieldWeights) {
    View().width.store(kW);
    View().height.store(kH);
    View().layout = ComputeViewLayout(kW, kH, 12, 200, block->volumeEdge[0], 16);
    block->RetinalInput = 1;
    // This view lives on the stack and is only lent to the context, so the pointer has to be taken
    // out again before the test ends.
    CLgnInputView view{CSimulationView(block)};
    view.onCount = 3;
    view.offCount = 2;
    view.onWeights[0] = 1.0f;
    view.onWeights[1] = 0.5f;
    view.onWeights[2] = 0.25f;
    view.offWeights[0] = 0.0f;
    view.offWeights[1] = 0.5f;
    EngineContextOf(block).lgnInputView = &view;
    auto* previous = networkView.isV1SensoryNeuron;
    // Makes neuron 1 count as a V1 sensory neuron, which the weight grid needs. The hook is
    // global; it is put back right after the draw, ahead of the ASSERT that could leave the test
    // early.
    networkView.isV1SensoryNeuron = [](const SSimulationBlock*, u32) { return true; };
    selectedNeuron.store(1);
    View().neuronSelected.store(1);
    block->stepCounter = 7;  // not a multiple of 1000: the weights stay as set
    gl.SetPixelProjection(kW, kH);
    glLoadIdentity();
    Clear();
    DrawNeuronInfoColumn(render, CSimulationView(block));
    networkView.isV1SensoryNeuron = previous;
    EngineContextOf(block).lgnInputView = nullptr;
    block->RetinalInput = 0;
    EXPECT_TRUE(Printed(0, L"LGN Syn Weights (ON, OFF, RF):"));
    // The grid's top edge: 24 pixels below the column's last line.
    const f32 x = View().layout.slicePanelSide + 24.0f;
    // Follows the column downwards by the same line list, so the grid is found even when lines are
    // added or change their height.
    f32 y = View().layout.panelHeight - 2.0f - 12.0f;
    for (const SInfoLine& line : NeuronInfoLines(View(), *render.sources.network, CSimulationView(block), 1))
        y -= line.down;
    const f32 g = y - 24.0f;
    // Four rows of 8 pixels must fit above the window's bottom edge, or the reads below would fall
    // outside the picture.
    ASSERT_GT(g - 32.0f, 0.0f);
    auto level = [&](f32 left, u32 k) {
        // Reads the middle of an 8-pixel cell, four cells to a row: k = 5 is column 1, row 1, at
        // left + 12 and g - 12.
        const std::vector<u8> p = ReadPixelsRgba(int(left + 8.0f * f32(k % 4) + 4), int(g - 8.0f * f32(k / 4) - 4), 1, 1);
        return int(p[0]);
    };
    // Brightness is weight times 255: 1, 0.5 and 0.25 give 255, 127.5 and 63.75. The tolerance of
    // 1 takes up the rounding.
    EXPECT_NEAR(level(x, 0), 255, 1);
    EXPECT_NEAR(level(x, 1), 128, 1);
    EXPECT_NEAR(level(x, 2), 64, 1);
    // The OFF grid starts 48 pixels to the right, the RF grid 96: 32 pixels of cells and a gap of
    // 16 each time.
    EXPECT_NEAR(level(x + 48, 1), 128, 1);
    EXPECT_NEAR(level(x + 96, 0), 255, 1) << "(1 - 0) x 0.5 + 0.5";
    EXPECT_NEAR(level(x + 96, 1), 128, 1) << "(0.5 - 0.5) x 0.5 + 0.5";
    // With a missing OFF weight taken as 0, this cell would be 0.25 x 0.5 + 0.5, about 159. Black
    // means that no cell was drawn.
    EXPECT_EQ(level(x + 96, 2), 0) << "only as many RF cells as OFF inputs";
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
}

TEST_F(PanelGlTest, AGraphAtTheAddressOfAForgottenOneGetsBuffersOfItsOwnSize) {
    gl.SetPixelProjection(kW, kH);
    glLoadIdentity();
    CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
    // Both graphs are built in this storage, so the second surely has the address of the first;
    // two heap allocations could not promise that.
    alignas(CGenericGraph) unsigned char storage[sizeof(CGenericGraph)];
    auto* first = new (storage) CGenericGraph();
    SGraphSeriesDesc small{};
    small.capacity = 4;
    first->CreateSeries(1, &small);
    first->AddSample(&small);
    // This draw makes the renderer keep buffers for a graph of four samples under this address.
    DrawGenericGraph(gl, render.graphs, *first, 10, 200, 300, 100);
    first->~CGenericGraph();  // gone without ForgetGenericGraph
    auto* second = new (storage) CGenericGraph();
    SGraphSeriesDesc large{};
    large.capacity = 2000;
    // Opaque red, which the pixel count below looks for.
    large.colour[0] = large.colour[3] = 1.0f;
    second->CreateSeries(1, &large);
    for (int i = 0; i < 2000; ++i) {
        // A sawtooth from 0 to 49 repeated 40 times, so the line goes up and down across the whole
        // width.
        large.value.f = f32(i % 50);
        second->AddSample(&large);
    }
    Clear();
    DrawGenericGraph(gl, render.graphs, *second, 10, 700, 300, 100);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // Covers the graph's rectangle, x from 10 to 700 and y from 100 to 300.
    const std::vector<u8> row = ReadPixelsRgba(10, 100, 690, 200);
    size_t red = 0;
    for (size_t i = 0; i < row.size(); i += 4) red += row[i] > 200;
    EXPECT_GT(red, 500u) << "the whole new series is drawn";
    // Forgotten while the object still exists, so that no entry stays behind for storage that ends
    // with this test.
    ForgetGenericGraph(render.graphs, second);
    second->~CGenericGraph();
}

TEST_F(PanelGlTest, PictureOfAPickedNeuronWithItsTracesAndTheEegPanel) {
    net.AttachComputeManager();
    BuildSyntheticBrain(theBrainModel, block, block->volumeEdge[0]);
    ASSERT_TRUE(BuildDisplayListFonts());
    ReleaseTraceBuffers(render);
    // Well above the 200 frames drawn below, so the head does not wrap and can be compared with
    // the frame count.
    AllocateTraceBuffers(render, 1024);
    render.statusTextWidth = 270;      // about what the render thread measures for its sans font
    View().ResetCamera(CSimulationView(block), false);  // then the layout, as the frame after a reset makes it
    ReshapeView(render, CSimulationView(block), kW, kH);
    render.infoPanelQuadric = gluNewQuadric();
    render.brainRenderer = std::make_unique<CNeuroDrawBrain>(render.RendererContext());
    auto* brain = static_cast<CNeuroDrawBrain*>(render.brainRenderer.get());
    brain->Create(CSimulationView(block));
    render.mainRenderer = std::make_unique<CNeuroDrawBox>(render.RendererContext());
    INeuroDraw* box = render.mainRenderer.get();
    box->Create(CSimulationView(block));
    // The pick: neuron 5 with the electrode around it.
    selectedNeuron.store(5);
    View().neuronSelected.store(1);
    View().selectionChanged.store(1);
    View().selectedCompartment = 0;
    View().pickedCellX = 5;
    View().pickedCellY = 2;
    View().pickerSlice = 2;
    View().electrodeRegionName = "precentral";
    View().electrodeNeurons = {0, 1, 4, 5, 9};
    BuildTestActivityGrid(block, 16, 16);
    ResetBoldSignal(render.bold);
    // The verbose EEG: 22 electrodes of sines of different frequencies.
    std::vector<SEegElectrode> electrodes(kEegElectrodeCount);
    for (u32 e = 0; e < kEegElectrodeCount; ++e) snprintf(electrodes[e].name, sizeof electrodes[e].name, "%s", kEegElectrodeTable[e].name);
    std::vector<f32> history(size_t(kEegElectrodeCount) * kEegHistoryLength);
    // One row per electrode. Electrode 0 repeats about every 314 samples and electrode 21 about
    // every 14, so the rows are easy to tell apart.
    for (u32 e = 0; e < kEegElectrodeCount; ++e)
        for (u32 i = 0; i < kEegHistoryLength; ++i) history[e * kEegHistoryLength + i] = std::sin(f32(i) * 0.02f * f32(e + 1));
    // The engine's EEG state is global and is about to point into the local vectors, so the old
    // values are kept and put back before the vectors are destroyed.
    SEegElectrode* savedElectrodes = engineEeg.electrodes;
    f32* savedHistory = engineEeg.history;
    const u32 savedCount = engineEeg.electrodeCount, savedLength = engineEeg.historyLength;
    {
        // The braces end the lock with the swap, so it is not held while the frames are drawn.
        std::lock_guard<std::mutex> guard(engineEeg.Lock());
        engineEeg.electrodes = electrodes.data();
        engineEeg.history = history.data();
        engineEeg.electrodeCount = kEegElectrodeCount;
        engineEeg.historyLength = kEegHistoryLength;
        engineEeg.writeIndex = 100;
    }
    // Two hundred running frames with changing voltages and conductances (the manager left the
    // simulation paused).
    SetSimulationState(block, SimulationRunning);
    // No step is computed here: the loop advances the counter and writes the compartments itself.
    // The voltage swings between -90 and -40, and the other values have other periods, so the
    // traces differ.
    for (int frame = 0; frame < 200; ++frame) {
        block->stepCounter += 1;
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            SNeuronRecord* r = NeuronRecordFromIndex(block, n);
            for (u32 c = 0; c < r->compartmentCount; ++c) {
                SCompartment& comp = r->compartments[c];
                comp.v = -65.0f + 25.0f * std::sin(0.2f * f32(frame + n + c));
                comp.u = 0.1f * f32(frame % 13);
                comp.gAmpa = 0.5f + 0.5f * std::sin(0.1f * f32(frame + n));
                comp.gNmda = 0.2f * f32((frame + c) % 5);
                comp.gGabaA = 0.3f + 0.3f * std::cos(0.15f * f32(frame));
                comp.gGabaB = 0.05f * f32(frame % 20);
            }
        }
        ApplyViewChanges(render);
        // Cleared in every frame, so that after the loop both buffers hold only the last frame's
        // text.
        textEngine->Clear(0);
        textEngine->Clear(1);
        DrawScene(render, CSimulationView(block));
        box->UpdateFromSimulation();
        brain->WaitForSorts();
        brain->UpdateFromSimulation();
    }
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    // The overlays and both text buffers as the frame loop draws them.
    auto textPass = [&](u8 buffer) { TextPass(render, buffer); };
    textPass(0);
    textPass(1);
    // Kept for the trace count further down, since the EEG panel is drawn over this frame
    // afterwards.
    const std::vector<u8> picture = ReadPixelsRgba(0, 0, kW, kH);
    EXPECT_TRUE(WritePng(ArtefactFolder() + "/neuron_panel.png", picture, kW, kH));
    // The same frame under the verbose EEG panel (F2).
    textEngine->Clear(1);
    ShowVerboseEeg.store(1);
    DrawVerboseEeg(render);
    ShowVerboseEeg.store(0);
    textPass(1);
    WritePng(ArtefactFolder() + "/neuron_panel_eeg.png", ReadPixelsRgba(0, 0, kW, kH), kW, kH);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    EXPECT_TRUE(Printed(0, L"Neuron Electrophysiology (Somatic Compartment)"));
    EXPECT_TRUE(Printed(0, L"Neuron Id: 5,  Pos: 5.50 5.50 2.00"));
    std::wstring firstElectrode;
    // The table holds narrow characters and text runs are wide, so the name is widened one
    // character at a time.
    for (const char* c = kEegElectrodeTable[0].name; *c; ++c) firstElectrode += wchar_t(*c);
    EXPECT_TRUE(Printed(1, firstElectrode));
    EXPECT_EQ(render.traceHead, 200u) << "one sample per running frame";
    // The trace area holds the traces' colours: yellow (EEG, gAMPA), white (V), blue (current).
    size_t traced = 0;
    const SViewLayout& l = View().layout;
    // OpenGL returns rows from the bottom up, so y = 0 is the lowest row and the loop climbs to
    // the top of the first graph row.
    for (int y = 0; y < int(l.graphRowTop[0]); ++y)
        for (int x = int(l.graphLeft); x < kW; ++x) {
            const u8* p = &picture[(size_t(y) * kW + x) * 4];
            // Strong red and green catches yellow and white, strong blue the current; a white
            // pixel meets both conditions but counts once.
            traced += (p[0] > 150 && p[1] > 150) || p[2] > 200;
        }
    EXPECT_GT(traced, 500u);

    {
        std::lock_guard<std::mutex> guard(engineEeg.Lock());
        engineEeg.electrodes = savedElectrodes;
        engineEeg.history = savedHistory;
        engineEeg.electrodeCount = savedCount;
        engineEeg.historyLength = savedLength;
    }
    ResetBoldSignal(render.bold);
    FreeTestActivityGrid(block);
    // The renderers are destroyed here while the context still exists, because TearDown ends the
    // drawing only after the test body.
    render.mainRenderer.reset();
    render.brainRenderer.reset();
    ReleaseTraceBuffers(render);
    DeleteDisplayListFonts();
    gluDeleteQuadric(render.infoPanelQuadric);
    render.infoPanelQuadric = nullptr;
    // The brain model is global too, so its settings and data are reset for the tests that follow.
    theBrainModel.settings = SBrainLoadSettings{};
    theBrainModel.Clear();
}

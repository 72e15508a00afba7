// The layout check: at every window size the programs use (640 x 480, the desktop program's view
// of 818 x 599, 1280 x 900 and 1920 x 1080), in the window layout and the demonstration layout,
// every panel the window draws is drawn as the frame loop draws it, in a real context (Mesa on a
// virtual X server), and the boxes its text engine recorded are checked: every string belongs to
// a panel, none leaves its panel and no two strings of one panel overlap (the close-up's 3-D
// labels too). The pictures of each panel at each size are kept in the tests' artefacts folder
// as layout-<layout>-<width>x<height>-<panel>.png.
#include "BrainTestModels.h"
#include "GlTestSupport.h"
#include "MiniNet.h"

#include "NeuroDraw/boxRender.h"
#include "NeuroDraw/brainDraw.h"
#include "NeuroProject/BaseNeuron.h"
#include "NeuroProject/NeuroProject.h"
#include "NeuroProject/Neuron.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "compute/ActivitySpectrum.h"
#include "compute/EngineWords.h"
#include "compute/PerfCounter.h"
#include "compute/StandardEeg.h"
#include "control/EngineContext.h"
#include "visualisation/AnalysisPanels.h"
#include "visualisation/KeyCommands.h"
#include "visualisation/NeuronCloseUp.h"
#include "visualisation/NeuronPanel.h"
#include "visualisation/Overlays.h"
#include "visualisation/RenderThread.h"
#include "visualisation/SidePanels.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"
#include "visualisation/glUtils.h"

#include <GL/glu.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The largest size the check draws: the test context's window.
constexpr int kContextW = 1920, kContextH = 1080;

struct SSize {
    int w, h;
};
constexpr SSize kSizes[] = {{640, 480}, {818, 599}, {1280, 900}, {1920, 1080}};

// What is wrong with the recorded text of one buffer: strings outside any panel, outside their
// panel, and pairs of one panel that overlap.
std::vector<std::string> LayoutProblems(const CTextBuffer& buffer) {
    std::vector<std::string> problems;
    const auto& panels = buffer.Panels();
    auto name = [&](i32 p) { return p >= 0 ? panels[size_t(p)].name : std::string("no panel"); };
    auto describe = [](const std::wstring& text, const STextBox& b) {
        std::ostringstream o;
        o << '"' << std::string(text.begin(), text.end()) << "\" [" << b.left << ", " << b.bottom << " .. " << b.right
          << ", " << b.top << "]";
        return o.str();
    };
    struct SEntry {
        std::wstring text;
        STextBox box;
        i32 panel;
    };
    std::vector<SEntry> entries;
    for (const STextRun& r : buffer.Runs())
        if (!r.text.empty()) entries.push_back({r.text, r.box, r.panel});
    for (const SSceneLabel& l : buffer.SceneLabels()) entries.push_back({l.text, l.box, l.panel});
    for (size_t i = 0; i < entries.size(); ++i) {
        const SEntry& e = entries[i];
        if (e.panel < 0) {
            problems.push_back("in no panel: " + describe(e.text, e.box));
            continue;
        }
        const STextBox& area = panels[size_t(e.panel)].area;
        if (!e.box.Inside(area)) {
            std::ostringstream o;
            o << name(e.panel) << ": leaves its panel [" << area.left << ", " << area.bottom << " .. " << area.right << ", "
              << area.top << "]: " << describe(e.text, e.box);
            problems.push_back(o.str());
        }
        for (size_t j = i + 1; j < entries.size(); ++j)
            if (entries[j].panel == e.panel && entries[j].box.Overlaps(e.box))
                problems.push_back(name(e.panel) + ": " + describe(e.text, e.box) + " overlaps " +
                                   describe(entries[j].text, entries[j].box));
    }
    return problems;
}

class LayoutCheck : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!StartTextDrawing(render, kContextW, kContextH, &why)) GTEST_SKIP() << why;
        textEngine = render.text.get();
        // No compute manager: its monitor would compute the spectrum anew from the (empty) spike
        // history while the panels draw the one set below.
        block = net.Block();
        // A cell type with a long name and the whole membrane model, so that the neuron column
        // is as long as it gets (three axon targets, the model's parameters).
        auto* base = new SBaseNeuron();
        base->name = "PyramidalIB";
        const f32 soma[kModelParamCount] = {-60.0f, -40.0f, 35.0f, 100.0f, 0.03f, -2.0f, -50.0f, 100.0f, 0.7f};
        const f32 dendrite[kModelParamCount] = {-60.0f, -40.0f, 20.0f, 50.0f, 0.03f, -2.0f, -55.0f, 100.0f, 0.7f};
        std::copy(soma, soma + kModelParamCount, base->somaParams);
        std::copy(dendrite, dendrite + kModelParamCount, base->dendriteParams);
        project.baseTypes.push_back(base);
        auto* type = new SNeuron();
        type->name = "L5PyramidalThickTuftedIntrinsicBursting";
        type->base = base;
        type->homeSlot = 4;
        type->metaplasticityEnabled = 1;
        type->MetaTargetFiringRate = 2.5f;
        project.neuronTypes.push_back(type);
        savedProject = ProjectOf(block);
        SetProjectOf(block, &project);
        BuildSyntheticBrain(theBrainModel, block, block->volumeEdge[0]);
        ASSERT_TRUE(BuildDisplayListFonts());
        ReleaseTraceBuffers(render);
        AllocateTraceBuffers(render, 1024);
        // As the render thread measures it.
        const char* sample = "Last spike: 8888888888888888.888 ms";
        const f32 liberation = MeasureTextWidth("LiberationSans-Regular.ttf", 16.0f, sample);
        render.statusTextWidth =
            i32(liberation > 0.0f ? liberation : MeasureTextWidth("DejaVuSans.ttf", 16.0f, sample));
        render.infoPanelQuadric = gluNewQuadric();
        render.brainRenderer = std::make_unique<CNeuroDrawBrain>(render.RendererContext());
        brain = static_cast<CNeuroDrawBrain*>(render.brainRenderer.get());
        brain->Create(CSimulationView(block));
        render.mainRenderer = std::make_unique<CNeuroDrawBox>(render.RendererContext());
        box = static_cast<CNeuroDrawBox*>(render.mainRenderer.get());
        box->Create(CSimulationView(block));
        BuildTestActivityGrid(block, 16, 16);
        ResetBoldSignal(render.bold);
        counter = std::make_unique<CPerfCounter>(block, false);
        EngineContextOf(block).perfCounter = counter.get();
        // Every switch of the status lines' right column on.
        block->thalamicMpspInsertion = 1;
        block->corticalMpspInsertion = 1;
        View().stimuliEnabled.store(1);
        // A spectrum with many peaks (the labels crowd) and every class of synapse strengths.
        AllocateSpectrumBuffers(block);
        for (u32 i = 1; i < block->spectrumBins; ++i) {
            block->spectrumPower[i] = 5.0f + 3.0f * std::sin(f32(i)) + (i % 4 == 1 ? 20.0f + f32(i % 17) : 0.0f);
            block->spectrumPeaks[i] = i % 4 == 1;
        }
        block->spectrumMax = 45.0f;
        const u32 counts[10] = {12, 800, 3000, 9000, 7000, 2500, 600, 90, 8, 1};
        for (u32 j = 0; j < 10; ++j) block->weightHistogramTotal += block->weightHistogram[j] = counts[j];
        // The verbose EEG: 22 electrodes with a start-up transient and ongoing activity.
        electrodes.resize(kEegElectrodeCount);
        for (u32 e = 0; e < kEegElectrodeCount; ++e)
            snprintf(electrodes[e].name, sizeof electrodes[e].name, "%s", kEegElectrodeTable[e].name);
        history.resize(size_t(kEegElectrodeCount) * kEegHistoryLength);
        for (u32 e = 0; e < kEegElectrodeCount; ++e)
            for (u32 i = 0; i < kEegHistoryLength; ++i)
                history[e * kEegHistoryLength + i] =
                    (i < 60 ? 40.0f : 1.0f) * std::sin(f32(i) * 0.05f * f32(e % 5 + 1)) * (1.0f + 0.1f * f32(e));
        savedElectrodes = engineEeg.electrodes;
        savedHistory = engineEeg.history;
        savedCount = engineEeg.electrodeCount;
        savedLength = engineEeg.historyLength;
        std::lock_guard<std::mutex> guard(engineEeg.Lock());
        engineEeg.electrodes = electrodes.data();
        engineEeg.history = history.data();
        engineEeg.electrodeCount = kEegElectrodeCount;
        engineEeg.historyLength = kEegHistoryLength;
        engineEeg.writeIndex = 0;
    }

    void TearDown() override {
        if (!block) return;
        SetProjectOf(block, savedProject);
        {
            std::lock_guard<std::mutex> guard(engineEeg.Lock());
            engineEeg.electrodes = savedElectrodes;
            engineEeg.history = savedHistory;
            engineEeg.electrodeCount = savedCount;
            engineEeg.historyLength = savedLength;
        }
        FreeSpectrumBuffers(block);
        EngineContextOf(block).perfCounter = nullptr;
        ShowHelp.store(0);
        ShowSpikeAnalysis.store(0);
        ShowVerboseEeg.store(0);
        DemoMode.store(0);
        SetSimulationState(block, SimulationStopped);
        ResetBoldSignal(render.bold);
        FreeTestActivityGrid(block);
        render.mainRenderer.reset();
        render.brainRenderer.reset();
        ReleaseTraceBuffers(render);
        ReleaseAnalysisPanels(render.analysis);
        DeleteDisplayListFonts();
        gluDeleteQuadric(render.infoPanelQuadric);
        render.infoPanelQuadric = nullptr;
        theBrainModel.settings = SBrainLoadSettings{};
        theBrainModel.Clear();
        EndTextDrawing(render);
    }

    // The window at a size and layout, as the render thread takes it over.
    void Resize(const SSize& s, bool demo) {
        View().width.store(s.w);
        View().height.store(s.h);
        DemoMode.store(demo ? 1 : 0);
        View().ResetCamera(CSimulationView(block), demo);
        ReshapeView(render, CSimulationView(block), s.w, s.h);
    }

    // The neuron with the longest column: three axon targets, several compartments.
    u32 Pick() {
        u32 best = 0;
        size_t longest = 0;
        for (u32 n = 0; n < block->NumNeurons; ++n) {
            const size_t lines = NeuronInfoLines(View(), *render.sources.network, CSimulationView(block), n).size();
            if (lines > longest) longest = lines, best = n;
        }
        selectedNeuron.store(best);
        View().neuronSelected.store(1);
        View().selectionChanged.store(1);
        View().selectedCompartment = 0;
        View().pickedCellX = 5;
        View().pickedCellY = 2;
        View().pickerSlice = 2;
        View().electrodeRegionName = "rostral anterior cingulate";
        View().electrodeNeurons = {0, 1, 4, 5, 9};
        View().restartElectrodeTrace.store(1);
        return best;
    }

    // One frame as the frame loop draws it: the scene (or the idle message), the text over it,
    // the overlay that is on, the EEG panel, and the second text pass.
    void Frame(bool running) {
        ApplyViewChanges(render);
        render.gl.SetViewport(0, 0, kContextW, kContextH);
        glClearColor(0, 0, 0, 1);
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
        textEngine->Clear(0);
        textEngine->Clear(1);
        if (running) {
            block->stepCounter += 1;
            for (u32 n = 0; n < block->NumNeurons; ++n) {
                SNeuronRecord* r = NeuronRecordFromIndex(block, n);
                for (u32 c = 0; c < r->compartmentCount; ++c) {
                    SCompartment& comp = r->compartments[c];
                    comp.v = -65.0f + 25.0f * std::sin(0.2f * f32(block->stepCounter + n + c));
                    comp.u = 0.1f * f32(block->stepCounter % 13);
                    comp.gAmpa = 0.5f + 0.5f * std::sin(0.1f * f32(block->stepCounter + n));
                    comp.gNmda = 0.2f * f32((block->stepCounter + c) % 5);
                    comp.gGabaA = 0.3f + 0.3f * std::cos(0.15f * f32(block->stepCounter));
                    comp.gGabaB = 0.05f * f32(block->stepCounter % 20);
                }
            }
        }
        if (block->simulationState == SimulationRunning || block->simulationState == SimulationPaused)
            DrawScene(render, CSimulationView(block));
        else
            DrawIdleMessage(render, CSimulationView(block));
        TextPass(render, 0);
        if (ShowHelp.load())
            DrawHelpOverlay(render);
        else if (ShowSpikeAnalysis.load())
            DrawSpikeAnalysisPanel(render, CSimulationView(block), DemoMode.load() != 0);
        if (ShowVerboseEeg.load()) DrawVerboseEeg(render);
        TextPass(render, 1);
        box->UpdateFromSimulation();
        brain->WaitForSorts();
        brain->UpdateFromSimulation();
    }

    // The frame's text checked, and its picture kept.
    void Check(const SSize& s, bool demo, const std::string& panel) {
        EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
        const std::string where = std::string(demo ? "demo" : "window") + " " + std::to_string(s.w) + "x" +
                                  std::to_string(s.h) + " " + panel + ": ";
        for (u8 buffer : {0, 1})
            for (const std::string& problem : LayoutProblems(textEngine->Buffer(buffer)))
                ADD_FAILURE() << where << "buffer " << int(buffer) << ": " << problem;
        WritePng(ArtefactFolder() + "/layout-" + (demo ? "demo-" : "window-") + std::to_string(s.w) + "x" +
                     std::to_string(s.h) + "-" + panel + ".png",
                 ReadPixelsRgba(0, 0, s.w, s.h), s.w, s.h);
    }

    // Whether a text was printed into a buffer (that the check did not pass by leaving it out).
    bool Shown(u8 buffer, const std::wstring& text) const {
        for (const STextRun& r : textEngine->Buffer(buffer).Runs())
            if (r.text == text) return true;
        return false;
    }
    bool ShownStarting(u8 buffer, const std::wstring& start) const {
        for (const STextRun& r : textEngine->Buffer(buffer).Runs())
            if (r.text.rfind(start, 0) == 0) return true;
        return false;
    }

    CMiniNet net{64, 2};
    CNeuroProject project;
    CNeuroProject* savedProject = nullptr;
    SSimulationBlock* block = nullptr;
    CNeuroDrawBrain* brain = nullptr;
    CNeuroDrawBox* box = nullptr;
    std::unique_ptr<CPerfCounter> counter;
    std::vector<SEegElectrode> electrodes;
    std::vector<f32> history;
    SEegElectrode* savedElectrodes = nullptr;
    f32* savedHistory = nullptr;
    u32 savedCount = 0, savedLength = 0;
    CTestWindow test;
    CRenderState& render = test.render;
    CViewState& View() { return test.view; }
    CTextEngine* textEngine = nullptr;
};

}  // namespace

TEST_F(LayoutCheck, EveryPanelFitsAtEverySize) {
    for (const SSize& s : kSizes) {
        for (bool demo : {false, true}) {
            SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h) + (demo ? " demonstration" : " window"));
            // Before a simulation, and while one initialises: the idle message.
            SetSimulationState(block, SimulationStopped);
            Resize(s, demo);
            View().neuronSelected.store(0);
            Frame(false);
            Check(s, demo, "idle");
            SetSimulationState(block, SimulationInitialising);
            Frame(false);
            Check(s, demo, "initialising");
            // Running, nothing picked.
            SetSimulationState(block, SimulationRunning);
            block->stepCounter = 100;
            Frame(true);
            Check(s, demo, "no-neuron");
            // A neuron picked, its traces running for a while: the scene with the column, the
            // traces and the close-up.
            const u32 picked = Pick();
            for (int f = 0; f < 30; ++f) Frame(true);
            Check(s, demo, "scene");
            if (!demo) {
                // Nothing of the column or the traces was left out to make them fit.
                for (const SInfoLine& line :
                     NeuronInfoLines(View(), *render.sources.network, CSimulationView(block), picked))
                    EXPECT_TRUE(Shown(0, line.text)) << std::string(line.text.begin(), line.text.end());
                for (const wchar_t* label : {L"Intracortical EEG (in situ)", L"U: ", L"\u03a3 I: ", L"V: ", L"\u03a3 gAMPA: ",
                                             L"\u03a3 gNMDA: ", L"\u03a3 gGABAa: ", L"\u03a3 gGABAb: "})
                    EXPECT_TRUE(ShownStarting(0, label)) << std::string(label, label + wcslen(label));
            }
            // The spectrum collecting, then with its peaks (F5).
            ShowSpikeAnalysis.store(1);
            block->stepCounter = 1000;
            Frame(true);
            Check(s, demo, "analysis-collecting");
            block->stepCounter = 50000;
            Frame(true);
            Check(s, demo, "analysis");
            {
                // The highest peak keeps its label; the axis is labelled at both ends.
                u32 highest = 1;
                for (u32 i = 1; i < block->spectrumBins; ++i)
                    if (block->spectrumPeaks[i] && block->spectrumPower[i] > block->spectrumPower[highest]) highest = i;
                wchar_t peak[32];
                swprintf(peak, 32, L"%.1f Hz", f64(f32(highest) * block->spectrumBinWidth));
                EXPECT_TRUE(Shown(1, peak)) << "the highest peak";
                EXPECT_TRUE(Shown(1, L"0 Hz"));
                EXPECT_TRUE(Shown(1, L"100 Hz"));
                EXPECT_FALSE(Shown(1, L"1 Hz"));
                if (!demo) {
                    for (u32 j = 0; j < 10; ++j) EXPECT_TRUE(Shown(1, std::to_wstring(j) + L"-" + std::to_wstring(j + 1))) << j;
                }
            }
            ShowSpikeAnalysis.store(0);
            // The verbose EEG (F2) and the help (F1).
            ShowVerboseEeg.store(1);
            Frame(true);
            Check(s, demo, "eeg");
            for (u32 e = 0; e < kEegElectrodeCount; ++e)
                EXPECT_TRUE(Shown(1, std::wstring(kEegElectrodeTable[e].name, kEegElectrodeTable[e].name + strlen(kEegElectrodeTable[e].name))));
            ShowVerboseEeg.store(0);
            ShowHelp.store(1);
            Frame(true);
            Check(s, demo, "help");
            for (const SHelpLine& line : HelpLines)
                EXPECT_TRUE(Shown(1, std::wstring(line.text, line.text + strlen(line.text)))) << line.text;
            ShowHelp.store(0);
            // Paused: the panels stay as they were, the traces' labels with their last values.
            SetSimulationState(block, SimulationPaused);
            Frame(false);
            Check(s, demo, "paused");
            if (!demo) {
                const STraceBuffers& t = render.traces;
                const u32 newest = (render.traceHead + t.length - 1) % t.length;
                wchar_t v[64];
                swprintf(v, 64, L"V: %.2f mV", f64(t.sampleTrace[3][newest]));
                EXPECT_TRUE(Shown(0, v)) << "the last membrane potential";
                EXPECT_NE(std::wstring(v), L"V: 0.00 mV");
            }
            SetSimulationState(block, SimulationRunning);
            View().neuronSelected.store(0);
        }
    }
}

// The check finds what it looks for: a string of no panel, one leaving its panel, and two that
// overlap.
TEST(LayoutProblemsOf, StringsOutsideOrOverEachOther) {
    CGlState gl;
    CTextEngine engine(gl);
    CTextBuffer& b = engine.Buffer(0);
    engine.Print(0, 10, 10, 1, L"loose");
    {
        CTextPanelScope panel(&engine, 0, "a", STextBox{0, 0, 100, 50});
        engine.Print(0, 10, 20, 1, L"first");
        engine.Print(0, 12, 22, 1, L"second");
        engine.Print(0, 80, 40, 1, L"too wide for it");
    }
    {
        CTextPanelScope panel(&engine, 0, "b", STextBox{0, 100, 300, 200});
        engine.Print(0, 10, 150, 1, L"alone");
    }
    const std::vector<std::string> problems = LayoutProblems(b);
    ASSERT_EQ(problems.size(), 3u);
    EXPECT_NE(problems[0].find("in no panel"), std::string::npos);
    EXPECT_NE(problems[1].find("overlaps"), std::string::npos);
    EXPECT_NE(problems[2].find("leaves its panel"), std::string::npos);
}

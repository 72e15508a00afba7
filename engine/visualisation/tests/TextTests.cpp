// The window's text without a display: fonts found or the process ended with the messages, the
// styles and their scaling, printing with the wide formats, centring, the status lines and the
// idle message at their places, the trace strips' vertices and label places, and the graphs'
// vertices.
#include "GlTestSupport.h"
#include "SimulationBlock.h"
#include "compute/EngineWords.h"
#include "compute/HardwareCounters.h"
#include "compute/PerfCounter.h"
#include "control/EngineContext.h"
#include "visualisation/GraphDraw.h"
#include "visualisation/Overlays.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"
#include "visualisation/glUtils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct SSize2 {
    f32 w, h;
};

// ---- Fonts and styles --------------------------------------------------------------------

// With no font where the window looks, the first print ends the process with exit code 1.
class NoFontTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        empty = std::filesystem::temp_directory_path() / ("brenmoor-nofont-" + std::to_string(getpid()));
        std::filesystem::create_directories(empty);
    }
    void TearDown() override { std::filesystem::remove_all(empty); }
    std::filesystem::path empty;
    CGlState gl;
};

TEST_F(NoFontTest, PrintSaysFontLoadingErrorAndExitsWithOne) {
    EXPECT_EXIT(
        {
            CTextEngine engine(gl, {empty.string() + "/"});
            engine.Print(0, 10, 10, 1, L"text");
        },
        ::testing::ExitedWithCode(1), "^Font loading error!\n$");
}

TEST_F(NoFontTest, PrintCentredSaysHoustonAndExitsWithOne) {
    EXPECT_EXIT(
        {
            CTextEngine engine(gl, {empty.string() + "/"});
            engine.PrintCentred(1, 100, 10, 11, L"%s", "Tallowin Help");
        },
        ::testing::ExitedWithCode(1), "^Houston, we've got a problem !\n$");
}

// The window prints on its render thread while the simulation's threads run: the process ends there
// and then, without tearing down what the others still use (here a thread object that lives to the
// end, whose destructor would abort an exit that ran the process's destructors).
TEST_F(NoFontTest, AFailureOnTheRenderThreadEndsTheProcessAtOnceWhileOthersRun) {
    EXPECT_EXIT(
        {
            static std::atomic<bool> stop{false};
            static std::thread simulation([] {
                while (!stop.load()) std::this_thread::yield();
            });
            std::thread render([this] {
                CTextEngine engine(gl, {empty.string() + "/"});
                engine.Print(0, 10, 10, 1, L"text");
            });
            render.join();
            stop.store(true);
            simulation.join();
        },
        ::testing::ExitedWithCode(1), "^Font loading error!\n$");
}

TEST(TextStyles, TheTableAndItsScaling) {
    CGlState gl;
    CTextEngine engine(gl);
    EXPECT_STREQ(engine.Style(0).fontFile, "DejaVuSansMono.ttf");
    EXPECT_STREQ(engine.Style(11).fontFile, "DejaVuSansMono-Bold.ttf");
    EXPECT_STREQ(engine.Style(28).fontFile, "DejaVuSans.ttf");
    EXPECT_FLOAT_EQ(engine.Style(11).colour[2], 0.33f);
    for (u32 i = 0; i < kTextStyleCount; ++i) EXPECT_FLOAT_EQ(engine.Style(i).size, i >= 23 ? 16.0f : 10.0f) << i;
    engine.ScaleStyleSizes(2.0f);
    EXPECT_FLOAT_EQ(engine.Style(0).size, 20.0f);
    EXPECT_FLOAT_EQ(engine.Style(23).size, 32.0f);
    // Each engine starts from the built-in styles.
    CTextEngine other(gl);
    EXPECT_FLOAT_EQ(other.Style(23).size, 16.0f);
    EXPECT_FLOAT_EQ(BuiltinTextStyle(23).size, 16.0f);
}

class TextTest : public ::testing::Test {
protected:
    void SetUp() override {
        MakeWindow(SWindowSettings{});
        block = std::make_unique<SSimulationBlock>();
        memset(block.get(), 0, sizeof *block);
        block->stepsPerMs = 1.0f;
        recordingFlag.store(0);
    }
    void TearDown() override { recordingFlag.store(0); }
    // A fresh window of `settings`, 1280 x 900, with a text engine.
    void MakeWindow(const SWindowSettings& settings) {
        test = std::make_unique<CTestWindow>(settings);
        test->render.text = std::make_unique<CTextEngine>(test->gl);
        textEngine = test->render.text.get();
        test->view.width.store(1280);
        test->view.height.store(900);
    }
    CRenderState& Render() { return test->render; }
    const std::vector<STextRun>& Runs(u8 buffer = 0) { return textEngine->Buffer(buffer).Runs(); }
    // The run whose text starts with `start`, or null.
    const STextRun* Find(const std::wstring& start, u8 buffer = 0) {
        for (const STextRun& r : Runs(buffer))
            if (r.text.rfind(start, 0) == 0) return &r;
        return nullptr;
    }
    std::unique_ptr<CTestWindow> test;
    CTextEngine* textEngine = nullptr;
    std::unique_ptr<SSimulationBlock> block;
};

TEST_F(TextTest, DejaVuIsFoundAndGlyphsHaveAdvances) {
    ASSERT_FALSE(FindFontFile("DejaVuSans.ttf").empty());
    EXPECT_GT(textEngine->TextAdvance(23, L"W"), 8.0f);
    // A monospaced style: every character advances the same.
    EXPECT_FLOAT_EQ(textEngine->TextAdvance(0, L"i"), textEngine->TextAdvance(0, L"W"));
    EXPECT_FLOAT_EQ(textEngine->TextAdvance(0, L"iiii"), 4 * textEngine->TextAdvance(0, L"W"));
    // A character without a glyph counts 0.
    EXPECT_FLOAT_EQ(textEngine->TextAdvance(0, L"i\U0010FFFD"), textEngine->TextAdvance(0, L"i"));
    // A style's size counts until its font is loaded.
    const f32 before = textEngine->TextAdvance(23, L"WWWW");
    textEngine->ScaleStyleSizes(2.0f);
    EXPECT_FLOAT_EQ(textEngine->TextAdvance(23, L"WWWW"), before);
}

TEST_F(TextTest, FormatsAreWidePrintfsWithEightBitStringsAndSixtyFourBitCounts) {
    textEngine->Print(0, 5, 6, 1, L"%s and %ls, %u", "narrow \xce\xa3", L"wide", 7u);
    ASSERT_EQ(Runs().size(), 1u);
    EXPECT_EQ(Runs()[0].text, L"narrow \u03a3 and wide, 7");
    EXPECT_FLOAT_EQ(Runs()[0].x, 5);
    EXPECT_FLOAT_EQ(Runs()[0].y, 6);
    // Text past 1023 characters is cut there.
    const std::string longText(3000, 'x');
    textEngine->Print(0, 0, 0, 1, L"%s", longText.c_str());
    EXPECT_EQ(Runs()[1].text.size(), 1023u);
    EXPECT_FALSE(textEngine->Buffer(0).Vertices().empty());
    textEngine->Clear(0);
    EXPECT_TRUE(textEngine->Buffer(0).Empty());
    EXPECT_TRUE(textEngine->Buffer(0).Vertices().empty());
}

TEST_F(TextTest, CentringMovesThePenBackByHalfTheAdvances) {
    textEngine->PrintCentred(1, 300, 50, 11, L"%s", "Tallowin Help");
    const f32 advance = textEngine->TextAdvance(11, L"Tallowin Help");
    ASSERT_GT(advance, 20.0f);
    EXPECT_FLOAT_EQ(Runs(1)[0].x, 300 - advance / 2);
    textEngine->PrintCentred(1, 300, 50, 11, L"");
    EXPECT_FLOAT_EQ(Runs(1)[1].x, 300);
}

TEST_F(TextTest, NewlinesReturnToTheBuffersFirstPen) {
    textEngine->Print(0, 40, 500, 0, L"a");
    textEngine->Print(0, 200, 300, 0, L"b\nc");
    // The c glyph lies one line below b, at the first pen's x.
    const auto& v = textEngine->Buffer(0).Vertices();
    ASSERT_EQ(v.size(), 12u);
    EXPECT_LT(v[8].x, 60.0f);
    EXPECT_LT(v[8].y, 300.0f - 5.0f);
}

// ---- Boxes, panels, scales, placing --------------------------------------------------------

TEST_F(TextTest, EveryStringHasTheBoxOfItsInkAndAdvancesAndItsPanel) {
    textEngine->Print(0, 10, 100, 1, L"Hg");
    {
        CTextPanelScope panel(textEngine, 0, "column", STextBox{0, 0, 300, 200});
        textEngine->Print(0, 20, 50, 15, L"xx");
    }
    const auto& runs = Runs();
    ASSERT_EQ(runs.size(), 2u);
    EXPECT_EQ(runs[0].panel, -1);
    EXPECT_EQ(runs[1].panel, 0);
    ASSERT_EQ(textEngine->Buffer(0).Panels().size(), 1u);
    EXPECT_EQ(textEngine->Buffer(0).Panels()[0].name, "column");
    // Across the advances; from the descender of g to the top of H.
    EXPECT_FLOAT_EQ(runs[0].box.left, 10);
    EXPECT_FLOAT_EQ(runs[0].box.right, 10 + textEngine->TextAdvance(1, L"Hg"));
    EXPECT_GT(runs[0].box.top, 100 + 6);
    EXPECT_LT(runs[0].box.bottom, 100 - 1);
    // x has no ascender and no descender.
    EXPECT_LT(runs[1].box.top, 50 + 7);
    EXPECT_GE(runs[1].box.bottom, 50 - 0.01f);
    // TextBoxAt says where a text would go, as printing it records.
    const STextBox b = textEngine->TextBoxAt(1, L"Hg", 10, 100);
    EXPECT_FLOAT_EQ(b.top, runs[0].box.top);
    EXPECT_FLOAT_EQ(b.bottom, runs[0].box.bottom);
    EXPECT_FLOAT_EQ(b.right, runs[0].box.right);
    // Clear forgets the panels too.
    textEngine->Clear(0);
    EXPECT_TRUE(textEngine->Buffer(0).Panels().empty());
}

TEST_F(TextTest, ScaledTextIsDrawnSmallerAndTheStylesKeepTheirSize) {
    const f32 full = textEngine->TextAdvance(15, L"Syn. receptors (total): 12");
    {
        CTextScale half(textEngine, 0.5f);
        EXPECT_NEAR(textEngine->TextAdvance(15, L"Syn. receptors (total): 12"), 0.5f * full, 0.1f * full);
        textEngine->Print(0, 0, 0, 15, L"small");
        EXPECT_FLOAT_EQ(Runs()[0].size, 5.0f);
    }
    EXPECT_FLOAT_EQ(textEngine->TextAdvance(15, L"Syn. receptors (total): 12"), full);
    EXPECT_FLOAT_EQ(textEngine->Style(15).size, 10.0f);
    // The factor at which a text fits a width: 1 where it fits, less where not, never below the
    // smallest asked for.
    EXPECT_EQ(FitScale(textEngine, 15, L"short", 500, 0.8f), 1.0f);
    const f32 fit = FitScale(textEngine, 15, L"Syn. receptors (total): 12", 0.8f * full, 0.5f);
    EXPECT_LT(fit, 1.0f);
    {
        CTextScale scale(textEngine, fit);
        EXPECT_LE(textEngine->TextAdvance(15, L"Syn. receptors (total): 12"), 0.8f * full);
    }
    EXPECT_FLOAT_EQ(FitScale(textEngine, 15, L"Syn. receptors (total): 12", 5, 0.5f), 0.5f);
}

TEST_F(TextTest, WrappingSplitsAtSpacesWithinTheWidth) {
    const std::wstring hint = L"UP/DOWN keys change the Z plane, 'I' key injects current in the selected neuron";
    const f32 width = 170;
    const std::vector<std::wstring> lines = WrapText(textEngine, 17, hint, width);
    ASSERT_GT(lines.size(), 1u);
    std::wstring joined;
    for (const std::wstring& l : lines) {
        EXPECT_LE(textEngine->TextAdvance(17, l), width) << std::string(l.begin(), l.end());
        joined += (joined.empty() ? L"" : L" ") + l;
    }
    EXPECT_EQ(joined, hint);
    // A word wider than the width stands on its own line.
    EXPECT_EQ(WrapText(textEngine, 17, L"a Pneumonoultramicroscopicsilicovolcanoconiosis b", 40).size(), 3u);
    EXPECT_EQ(WrapText(textEngine, 17, L"", 40).size(), 1u);
}

TEST_F(TextTest, LabelsAreThinnedByImportanceAndKeptOnTheirArea) {
    const STextBox area{0, 0, 400, 100};
    CTextPanelScope panel(textEngine, 1, "plot", area);
    CLabelPlacer placer(textEngine, 1, area);
    placer.Add(1.0f, 100, 50, 14, L"low peak", true);     // over the high one: left out
    placer.Add(5.0f, 104, 52, 14, L"high peak", true);    // placed first
    placer.Add(3.0f, 300, 50, 14, L"elsewhere", true);
    placer.Add(9.0f, 100, 150, 14, L"outside", true);      // above the area: left out
    placer.Add(2.0f, -10, 20, 14, L"at the edge", true);  // sticks out at the left: moves in
    placer.Add(2.0f, 200, 1, 14, L"just below", false);   // a little low: moves up
    EXPECT_EQ(placer.Place(), 4u);
    EXPECT_TRUE(Find(L"high peak", 1));
    EXPECT_FALSE(Find(L"low peak", 1));
    EXPECT_FALSE(Find(L"outside", 1));
    ASSERT_TRUE(Find(L"at the edge", 1));
    EXPECT_FLOAT_EQ(Find(L"at the edge", 1)->x, 0);
    ASSERT_TRUE(Find(L"just below", 1));
    EXPECT_GE(Find(L"just below", 1)->box.bottom, 0 - 0.01f);
    const auto& runs = Runs(1);
    for (size_t i = 0; i < runs.size(); ++i)
        for (size_t j = i + 1; j < runs.size(); ++j) EXPECT_FALSE(runs[i].box.Overlaps(runs[j].box)) << i << " " << j;
}

TEST_F(TextTest, StackedLabelsClearTheTextAboveAndStayInALowPanel) {
    // Eight labels asked for closer together than their text, in a panel of 100 pixels with a
    // title at its top: each below the one before, the lowest on the panel, the title clear.
    const STextBox area{0, 0, 300, 100};
    CTextPanelScope panel(textEngine, 0, "traces", area);
    textEngine->Print(0, 10, 88, 1, L"Neuron Electrophysiology");
    std::wstring texts[8];
    f32 wanted[8];
    u32 styles[8];
    for (u32 t = 0; t < 8; ++t) {
        texts[t] = L"label " + std::to_wstring(t);
        wanted[t] = 90 - 5.0f * f32(t);
        styles[t] = 3 + t;
    }
    PlaceStackedLabels(textEngine, 0, 10, texts, wanted, styles, 8, 1280, 900);
    const auto& runs = Runs();
    ASSERT_EQ(runs.size(), 9u);
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(runs[i].box.Inside(area)) << i;
        for (size_t j = i + 1; j < runs.size(); ++j) EXPECT_FALSE(runs[i].box.Overlaps(runs[j].box)) << i << " " << j;
    }
    for (size_t i = 2; i < runs.size(); ++i) EXPECT_LT(runs[i].y, runs[i - 1].y) << "in their order";
}

TEST(HelpLayout, AsDrawnAtNineHundredPixelsClosedUpBelow) {
    // DejaVu Sans Mono at 10 pixels: ascender 9.3, descender 2.4; the widest line 524 pixels.
    const f32 a = 9.28f, d = 2.36f, widest = 524;
    const SHelpLayout big = ComputeHelpLayout(1280, 900, 10, a, d, widest);
    EXPECT_FLOAT_EQ(big.bottom, 99);
    EXPECT_FLOAT_EQ(big.top, 801);
    EXPECT_FLOAT_EQ(big.firstBaseline, 900 - 16 - 99);
    EXPECT_FLOAT_EQ(big.pitch, 15);
    EXPECT_FLOAT_EQ(big.blankShare, 1);
    EXPECT_FLOAT_EQ(big.scale, 1);
    EXPECT_FALSE(big.coversStatusLines);
    f32 lowest[3];
    const SSize2 sizes[3] = {{818, 599}, {800, 600}, {640, 480}};
    for (int i = 0; i < 3; ++i) {
        const SHelpLayout l = ComputeHelpLayout(sizes[i].w, sizes[i].h, 10, a, d, widest);
        f32 y = l.firstBaseline;
        for (const SHelpLine& line : HelpLines) y -= HelpLineDrop(l, line.gap);
        lowest[i] = y - d * l.scale;
        // The last line on the panel, lines no closer than their text, the text on the window.
        EXPECT_GE(lowest[i], l.bottom) << sizes[i].w;
        EXPECT_LE(l.firstBaseline + a * l.scale, l.top) << sizes[i].w;
        EXPECT_GE(l.pitch, (a + d) * l.scale) << sizes[i].w;
        EXPECT_GE(l.bottom, 0);
        EXPECT_LE(l.top, sizes[i].h);
        EXPECT_LE(48 + widest * l.scale, sizes[i].w - 32) << sizes[i].w;
    }
    // The desktop program's view keeps the status lines clear and the text at its size.
    const SHelpLayout ide = ComputeHelpLayout(818, 599, 10, a, d, widest);
    EXPECT_FALSE(ide.coversStatusLines);
    EXPECT_FLOAT_EQ(ide.scale, 1);
    // A 480-pixel window needs it all: the status lines covered, the text a little smaller.
    const SHelpLayout small = ComputeHelpLayout(640, 480, 10, a, d, widest);
    EXPECT_TRUE(small.coversStatusLines);
    EXPECT_LT(small.scale, 1);
    EXPECT_GT(small.scale, 0.85f);
}

// ---- Status lines and idle message --------------------------------------------------------

TEST_F(TextTest, StatusLinesSitBelowTheTopAndShowTheCountsAndSpeed) {
    block->simulationState = SimulationRunning;
    block->NumNeurons = 1234;
    block->networkTotalC = 5678;
    block->networkTotalB = 5000000000ull;  // beyond 32 bits
    block->stepCounter = 2500;
    block->stepsPerMs = 2.0f;
    CPerfCounter counter(block.get(), false);
    EngineContextOf(block.get()).perfCounter = &counter;
    DrawStatusLines(Render(), CSimulationView(block.get()));
    ASSERT_EQ(Runs().size(), 3u);
    EXPECT_EQ(Runs()[0].text, L"1234 Neurons - 5678 Compartments - 5000000000 Synapses");
    EXPECT_EQ(Runs()[1].text.rfind(L"Simulation time: 1250.0 ms (Real time factor: ", 0), 0u);
    EXPECT_NE(Runs()[2].text.find(L"FPS (Avg: "), std::wstring::npos);
    EXPECT_FLOAT_EQ(Runs()[0].x, 8);
    EXPECT_FLOAT_EQ(Runs()[0].y, 900 - 12);
    EXPECT_FLOAT_EQ(Runs()[1].y, 900 - 12 - 11);
    EXPECT_FLOAT_EQ(Runs()[2].y, 900 - 12 - 22);
    EngineContextOf(block.get()).perfCounter = nullptr;
}

TEST_F(TextTest, DoubledStylesPutTheFirstLineTwentyTwoBelowTheTopAndLinesTwentyOneApart) {
    textEngine->ScaleStyleSizes(2.0f);
    block->simulationState = SimulationPaused;
    CPerfCounter counter(block.get(), false);
    EngineContextOf(block.get()).perfCounter = &counter;
    DrawStatusLines(Render(), CSimulationView(block.get()));
    ASSERT_GE(Runs().size(), 2u);
    EXPECT_FLOAT_EQ(Runs()[0].y, 900 - 22);
    EXPECT_FLOAT_EQ(Runs()[1].y, 900 - 22 - 21);
    EXPECT_NE(Runs()[0].text.find(L"[PAUSED]"), std::wstring::npos);
    EngineContextOf(block.get()).perfCounter = nullptr;
}

TEST_F(TextTest, RecordingShowsTheBannerAndNoSpeed) {
    SWindowSettings settings;
    settings.bannerLine = "Brenmoor v1.32 (64-bit)";
    MakeWindow(settings);
    recordingFlag.store(1);
    block->simulationState = SimulationRunning;
    block->stepCounter = 10;
    CPerfCounter counter(block.get(), false);
    EngineContextOf(block.get()).perfCounter = &counter;
    DrawStatusLines(Render(), CSimulationView(block.get()));
    ASSERT_EQ(Runs().size(), 3u);
    EXPECT_EQ(Runs()[0].text, L"Brenmoor v1.32 (64-bit)");
    EXPECT_EQ(Runs()[2].text, L"Simulation time: 10.0 ms");
    EngineContextOf(block.get()).perfCounter = nullptr;
}

TEST_F(TextTest, TheRightColumnTakesItsPlacesInOrder) {
    block->simulationState = SimulationRunning;
    test->view.stimuliEnabled.store(1);
    DrawStatusLines(Render(), CSimulationView(block.get()));
    const STextRun* stimuli = Find(L"Stimuli: ON");
    ASSERT_NE(stimuli, nullptr);
    EXPECT_FLOAT_EQ(stimuli->x, 1280 - 180);
    EXPECT_FLOAT_EQ(stimuli->y, 900 - 12);  // alone: the top line
    EXPECT_EQ(stimuli->style, 1u);
    textEngine->Clear(0);
    block->thalamicMpspInsertion = 1;
    block->corticalMpspInsertion = 1;
    DrawStatusLines(Render(), CSimulationView(block.get()));
    EXPECT_FLOAT_EQ(Find(L"mPSPs (Thalamus): ON")->y, 900 - 12);
    EXPECT_FLOAT_EQ(Find(L"mPSPs (Cortex): ON")->y, 900 - 23);
    EXPECT_FLOAT_EQ(Find(L"Stimuli: ON")->y, 900 - 34);
    // Without a performance counter the left column ends after the counts.
    EXPECT_EQ(Find(L"Simulation time"), nullptr);
}

TEST_F(TextTest, InANarrowWindowTheRightColumnMovesBelowTheLinesItWouldCover) {
    test->view.width.store(640);
    block->simulationState = SimulationRunning;
    block->stepCounter = 123456;
    block->thalamicMpspInsertion = 1;
    block->corticalMpspInsertion = 1;
    test->view.stimuliEnabled.store(1);
    CPerfCounter counter(block.get(), false);
    EngineContextOf(block.get()).perfCounter = &counter;
    DrawStatusLines(Render(), CSimulationView(block.get()));
    const auto& runs = Runs();
    ASSERT_EQ(runs.size(), 6u);
    for (size_t i = 0; i < runs.size(); ++i)
        for (size_t j = i + 1; j < runs.size(); ++j)
            EXPECT_FALSE(runs[i].box.Overlaps(runs[j].box))
                << std::string(runs[i].text.begin(), runs[i].text.end()) << " / " << std::string(runs[j].text.begin(), runs[j].text.end());
    // Still at x = W - 180, in their order, the first on the top line (the counts are short).
    EXPECT_FLOAT_EQ(Find(L"mPSPs (Thalamus): ON")->x, 460);
    EXPECT_FLOAT_EQ(Find(L"mPSPs (Thalamus): ON")->y, 900 - 12);
    EXPECT_LT(Find(L"Stimuli: ON")->y, Find(L"mPSPs (Cortex): ON")->y);
    EngineContextOf(block.get()).perfCounter = nullptr;
}

TEST_F(TextTest, IdleMessageByState) {
    const f32 y0 = 900 - 12, d = 11;
    block->simulationState = SimulationStopped;
    DrawIdleMessage(Render(), CSimulationView(block.get()));
    ASSERT_EQ(Runs().size(), 3u);
    EXPECT_EQ(Runs()[0].text, L"No simulation is currently active.");
    EXPECT_FLOAT_EQ(Runs()[0].x, 16);
    EXPECT_FLOAT_EQ(Runs()[0].y, y0);
    EXPECT_FLOAT_EQ(Runs()[1].y, y0 - d);
    EXPECT_FLOAT_EQ(Runs()[2].y, y0 - d - 22);
    EXPECT_EQ(Runs()[2].text, L"During simulation press F1 for help regarding available commands.");

    textEngine->Clear(0);
    block->simulationState = SimulationInitialising;
    test->view.stimuliEnabled.store(1);
    DrawIdleMessage(Render(), CSimulationView(block.get()));
    EXPECT_EQ(Runs()[0].text, L"New simulation is initializing now.");
    EXPECT_EQ(Find(L"Currently running"), nullptr);  // no statistics while initialising
    ASSERT_NE(Find(L"Stimuli: ON"), nullptr);          // the right column still shows
    EXPECT_EQ(Find(L"Stimuli: ON")->style, 17u);

    textEngine->Clear(0);
    block->simulationState = SimulationPaused;
    CPerfCounter counter(block.get(), false);
    EngineContextOf(block.get()).perfCounter = &counter;
    DrawIdleMessage(Render(), CSimulationView(block.get()));
    const f32 y3 = y0 - 2 * d - 22;
    EXPECT_FLOAT_EQ(Find(L"(if hidden")->y, y0 - 2 * d);
    EXPECT_FLOAT_EQ(Find(L"Currently running simulation statistics:")->y, y3);
    EXPECT_FLOAT_EQ(y3, 900 - 5 * 10 - 6);
    const STextRun* counts = Find(L"0 Neurons");
    ASSERT_NE(counts, nullptr);
    EXPECT_FLOAT_EQ(counts->y, y3 - 2 * d);
    EXPECT_NE(counts->text.find(L"[PAUSED]"), std::wstring::npos);
    EXPECT_FLOAT_EQ(Find(L"Simulation time")->y, y3 - 3 * d);
    EngineContextOf(block.get()).perfCounter = nullptr;
}

TEST_F(TextTest, HelpLinesAreShownAsTheyStand) {
    ASSERT_EQ(kHelpLineCount, 37u);
    EXPECT_STREQ(HelpLines[0].text, "Tallowin Help");
    EXPECT_EQ(HelpLines[0].flags, 1);
    EXPECT_STREQ(HelpLines[16].text, "F11 key - 100% Visualization View");
    u32 gaps = 0;
    for (const SHelpLine& l : HelpLines) gaps += l.gap;
    EXPECT_EQ(gaps, 1 + 2 + 1 + 1 + 1 + 1 + 3 + 2 + 26 * 1 + 3 + 2);
    textEngine->Print(1, 48, 0, 11, L"%s", HelpLines[16].text);
    EXPECT_EQ(Runs(1)[0].text, L"F11 key - 100% Visualization View");
}

// ---- Trace strips and graphs --------------------------------------------------------------

TEST(TraceStrips, LabelsOfCrowdedTracesArePushedDown) {
    const f32 rowTop[5] = {100, 95, 90, 40, 35};
    f32 baselines[5];
    TraceLabelBaselines(rowTop, 5, 12, baselines);
    EXPECT_FLOAT_EQ(baselines[0], 100);
    EXPECT_FLOAT_EQ(baselines[1], 79);  // 5 apart: 21 apart
    EXPECT_FLOAT_EQ(baselines[0] - baselines[1], 21);
    EXPECT_FLOAT_EQ(baselines[2], 90 - 2 * 16);
    EXPECT_FLOAT_EQ(baselines[3], 40);  // far enough: the count starts again
    EXPECT_FLOAT_EQ(baselines[4], 35 - 16);
}

TEST(TraceStrips, AFlatTraceLiesAtTheBottomOfItsRow) {
    const int n = 8;
    std::vector<f32> samples(n, 3.0f), vertices(2 * n);
    const f32 maxMin[2] = {3.0f, 3.0f};
    ComputeTraceVertices(samples.data(), n, 400, 20, 300, 50, maxMin, 0.0f, 3, vertices.data());
    for (int k = 0; k < n; ++k) {
        EXPECT_FLOAT_EQ(vertices[2 * k + 1], 250) << k;
        EXPECT_FLOAT_EQ(vertices[2 * k], f32(k) * 50 + 19) << k;
    }
}

TEST(TraceStrips, AVoltageTraceNarrowerThanFiftyIsSpreadOverAHundred) {
    const int n = 4;
    // Newest at slot 1 (head): oldest first is slot 2, 3, 0, 1.
    const f32 samples[n] = {-60, -50, -70, -65};
    const f32 maxMin[2] = {-50, -70};  // 20 mV: centred on -60, widened to -110 .. -10
    f32 vertices[2 * n];
    ComputeTraceVertices(samples, n, 100, 0, 200, 101, maxMin, 50.0f, 1, vertices);
    const f32 scale = 100.0f / 110.0f, bottom = 99;
    const f32 expected[n] = {-70, -65, -60, -50};
    for (int k = 0; k < n; ++k) EXPECT_FLOAT_EQ(vertices[2 * k + 1], (expected[k] + 110) * scale + bottom) << k;
    // A range of 50 mV or more keeps its own range.
    const f32 wide[2] = {0, -60};
    ComputeTraceVertices(samples, n, 100, 0, 200, 101, wide, 50.0f, 1, vertices);
    EXPECT_FLOAT_EQ(vertices[2 * 3 + 1], (-50 + 60) * (100.0f / 66.0f) + bottom);
    EXPECT_EQ(TraceStripTable[3].minHalfSpan, 50.0f);
    EXPECT_STREQ(TraceStripTable[2].label, L"\u03a3 I: %.2f pA");
}

TEST(TraceStrips, ThreeDLabelScaleByDistance) {
    EXPECT_FLOAT_EQ(Text3DScale(0), 0.2625f);
    EXPECT_FLOAT_EQ(Text3DScale(1e12f), 1.875f);
    EXPECT_FLOAT_EQ(Text3DScale(7500), 0.75f);
}

TEST(GraphDrawing, EqualSamplesDrawFlatAtTheBottomAndTheRingWraps) {
    CGenericGraph graph;
    SGraphSeriesDesc desc{};
    desc.capacity = 4;
    desc.valueType = 0;
    graph.CreateSeries(1, &desc);
    for (int i = 0; i < 4; ++i) {
        desc.value.f = 2.0f;
        graph.AddSample(&desc);
    }
    std::vector<f32> v(8);
    {
        std::lock_guard<std::mutex> guard(graph.Lock());
        const SGraphSeries& s = graph.Series()[0];
        ComputeGraphVertices(s, s.max, s.min, 10, 50, 100, 20, v.data());
    }
    for (int k = 0; k < 4; ++k) {
        EXPECT_FLOAT_EQ(v[2 * k], 10 + 10 * k);
        EXPECT_FLOAT_EQ(v[2 * k + 1], 20);
    }
    // Five samples into four places: the oldest visible one is the second added.
    for (f32 value : {1.0f, 2.0f, 3.0f, 4.0f, 5.0f}) {
        desc.value.f = value;
        graph.AddSample(&desc);
    }
    std::lock_guard<std::mutex> guard(graph.Lock());
    const SGraphSeries& s = graph.Series()[0];
    EXPECT_EQ(s.writeIndex, 1u);
    ComputeGraphVertices(s, 5, 1, 0, 40, 101, 0, v.data());
    const f32 scale = 100.0f / 4.4f;
    const f32 expected[4] = {2, 3, 4, 5};
    for (int k = 0; k < 4; ++k) EXPECT_FLOAT_EQ(v[2 * k + 1], (expected[k] - 1) * scale) << k;
}

// ---- The hardware counters' panel of the benchmark overlay ----------------------------------

TEST(HardwarePanel, EveryLineThatTheMachineCallsForInItsPlace) {
    SPmuMetrics m{};
    m.NominalFrequency = 2600000000ull;
    m.Sockets = 2;
    m.PhysicalCores = 16;
    m.C0Residency = 87.5;
    m.CpuPowerTotal = 130.25;
    m.CpuPower[0] = 70.0;
    m.CpuPower[1] = 60.25;
    m.DimmPowerTotal = 21.5;
    m.DimmPower[0] = 11.0;
    m.DimmPower[1] = 10.5;
    m.ThermalHeadroom[0] = 41;
    m.ThermalHeadroom[1] = 38;
    m.InstructionsRetired = 12.5;
    m.ActiveCycles = 9.75;
    m.CoreIpc = 1.28;
    m.CoreIpcUtilisation = 32.0;
    m.NominalIpc = 0.96;
    m.ExecUsage = 24.0;
    m.ImcReadBandwidth = 14.25;
    m.ImcWriteBandwidth = 6.5;
    const SPmuMachine server{62, 2, 32, 2, 2600000000ull, "Ivy Bridge-EP"};
    const std::vector<SHardwarePanelLine> expected = {
        {0, L"Intel CPU microarchitecture: Ivy Bridge-EP"},
        {15, L"Nominal frequency (non-turbo): 2600 MHz, CPU sockets: 2,  CPU cores: 16"},
        {30, L"CPU time spent in C0 state (active, non-halted): 87.50 %"},
        {15, L"Total CPU power (all CPUs): 130.25 W,  Per CPU package: 70.00 W, 60.25 W"},
        {15, L"Total DIMM power (all DIMMs): 21.50 W,  Per CPU package: 11.00 W, 10.50 W"},
        {15, L"Thermal headroom per CPU package (temp to TJMax, 0 = TJMax): 41 C, 38 C"},
        {30, L"Instructions retired: 12.50 G/s; Active cycles: 9.75 G/s"},
        {15, L"PHYSICAL CORE IPC: 1.28 => corresponds to 32.00 % utilization for cores in active state"},
        {15, L"Instructions per nominal CPU cycle: 0.96 => corresponds to 24.00 % core utilization over time interval"},
        {30, L"IMC Read Bandwidtht: 14.25 GB/s"},
        {15, L"IMC Write Bandwidth: 6.50 GB/s"},
    };
    const std::vector<SHardwarePanelLine> lines = HardwarePanelLines(m, server, true);
    ASSERT_EQ(lines.size(), expected.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_FLOAT_EQ(lines[i].below, expected[i].below) << i;
        EXPECT_EQ(lines[i].text, expected[i].text) << i;
    }

    // The lines a machine does not call for are left out, and the next keeps its own step.
    const struct {
        const char* what;
        u32 model;
        u32 sockets;
        f64 dimmPower;
        bool memory;
        std::vector<size_t> shown;  // indices into `expected`
    } cases[] = {
        {"all of them", 62, 2, 21.5, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {"package power, no DIMM power", 42, 2, 21.5, true, {0, 1, 2, 3, 5, 6, 7, 8, 9, 10}},
        {"DIMM power only", 63, 2, 21.5, true, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10}},
        {"no DIMM power measured", 62, 2, 0.0, true, {0, 1, 2, 3, 5, 6, 7, 8, 9, 10}},
        {"no memory traffic", 62, 2, 21.5, false, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"one package", 90, 1, 21.5, true, {0, 1, 2, 5, 6, 7, 8}},
    };
    for (const auto& c : cases) {
        SPmuMetrics metrics = m;
        metrics.Sockets = c.sockets;
        metrics.DimmPowerTotal = c.dimmPower;
        SPmuMachine machine = server;
        machine.cpuModel = c.model;
        const std::vector<SHardwarePanelLine> got = HardwarePanelLines(metrics, machine, c.memory);
        ASSERT_EQ(got.size(), c.shown.size()) << c.what;
        for (size_t i = 0; i < got.size(); ++i) {
            // A list has one entry per package, and a skipped line takes its step with it.
            const std::wstring& want = expected[c.shown[i]].text;
            if (c.sockets == 2) {
                EXPECT_EQ(got[i].text, want) << c.what << " " << i;
            }
            EXPECT_FLOAT_EQ(got[i].below, expected[c.shown[i]].below) << c.what << " " << i;
        }
    }
    SPmuMetrics single = m;
    single.Sockets = 1;
    EXPECT_EQ(HardwarePanelLines(single, server, true)[4].text,
              L"Total DIMM power (all DIMMs): 21.50 W,  Per CPU package: 11.00 W");
}

}  // namespace

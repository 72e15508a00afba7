// The window's text drawn in a real context: the help panel's title centred and in its colour
// (read back), the trace strips and the graphs drawing without an OpenGL error, the 3-D labels
// from the display-list fonts, and the benchmark overlay.
#include "GlTestSupport.h"
#include "MiniNet.h"

#include "NeuroDraw/GlHelpers.h"
#include "SimulationBlock.h"
#include "compute/HardwareCounters.h"
#include "control/EngineContext.h"
#include "control/PmuView.h"
#include "runtime/ProcessSetup.h"
#include "visualisation/GraphDraw.h"
#include "visualisation/Overlays.h"
#include "visualisation/RenderThread.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"
#include "visualisation/glUtils.h"

#include "platform/PerfEvents.h"

#include <GL/glu.h>
#include <linux/perf_event.h>
#include <sys/mman.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <string>
#include <vector>

namespace {

constexpr int kW = 800, kH = 600;

class TextGlTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        if (!StartTextDrawing(render, kW, kH, &why)) GTEST_SKIP() << why;
        // Borrowed from the render state, which owns the engine; valid only between a successful
        // start and TearDown.
        textEngine = render.text.get();
        glClearColor(0, 0, 0, 1);
        // The tests below count bright pixels, so each one has to start from a black picture.
        glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    }
    void TearDown() override { EndTextDrawing(render); }
    // The render thread's text pass for one buffer.
    void TextPass(u8 buffer) {
        // Text is placed in window pixels, so a test that set up a perspective or moved the view
        // has to have that replaced before the buffer is drawn.
        gl.SetPixelProjection(kW, kH);
        glLoadIdentity();
        CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
        CGLScopedStateDisabler culling(gl, GL_CULL_FACE);
        textEngine->Render(buffer);
    }
    CTestWindow test;
    CRenderState& render = test.render;
    CGlState& gl = test.gl;
    CTextEngine* textEngine = nullptr;
};

TEST_F(TextGlTest, HelpTitleIsCentredInItsColour) {
    // This fills text buffer 1 with runs; the letters themselves appear only when TextPass renders
    // that buffer.
    DrawHelpOverlay(render);
    TextPass(1);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    const std::vector<u8> picture = ReadPixelsRgba(0, 0, kW, kH);
    WritePng(ArtefactFolder() + "/help.png", picture, kW, kH);
    // The title's base line and the band of its ink (600 pixels are too few for the panel as
    // drawn for 900: its lines close up).
    const SHelpLayout layout = CurrentHelpLayout(render);
    const int base = int(layout.firstBaseline);
    // The starting bounds are the wrong way round on purpose: if no ink is found, minX stays at
    // 800 and maxX at -1, and the ASSERT below fails instead of a centre being worked out from
    // nothing.
    int minX = kW, maxX = -1, solid = 0;
    // Rows count from the bottom of the window, as OpenGL reads them, so the band runs from just
    // under the base line upwards.
    for (int y = base - 3; y <= base + 14; ++y)
        for (int x = 0; x < kW; ++x) {
            const u8* p = &picture[(size_t(y) * kW + x) * 4];
            // Ink: far more red and green than blue (the panel behind is blue at the top).
            if (p[0] > 150 && p[1] > 150 && p[2] < p[0] - 60) {
                minX = std::min(minX, x);
                maxX = std::max(maxX, x);
                // Fully covered pixels show the style's colour (1, 1, 0.33).
                if (Near(p[0], 255, 2) && Near(p[1], 255, 2) && Near(p[2], 84, 2)) ++solid;
            }
        }
    ASSERT_LT(minX, maxX);
    // The title is centred between x = 32 and the window's right edge: 768 / 2 + 32 = 416. The + 1
    // in the check makes up for maxX being the last inked column and not one past it.
    const f32 centre = (kW - 32) / 2.0f + 32;
    EXPECT_NEAR((minX + maxX + 1) / 2.0f, centre, 2.0f) << minX << ".." << maxX;
    // Smoothed edges blend with the panel and do not count as solid, so this needs strokes that
    // are really filled with the title's colour.
    EXPECT_GT(solid, 10);
    // The other lines start at x = 48.
    const auto& runs = textEngine->Buffer(1).Runs();
    // Runs are stored in the order of the help lines, so the same index serves for both.
    const STextRun& keys = runs[7];
    EXPECT_EQ(keys.text, L"KEYBOARD SHORTCUTS");
    EXPECT_FLOAT_EQ(keys.x, 48);
    f32 drop = 0;
    for (u32 i = 1; i <= 7; ++i) drop += HelpLineDrop(layout, HelpLines[i].gap);
    EXPECT_FLOAT_EQ(keys.y, layout.firstBaseline - drop);
    // Every line, the last one too, lies on the panel, and no two lines touch.
    ASSERT_EQ(runs.size(), kHelpLineCount);
    const STextBox panel{32, layout.bottom, kW - 32.0f, layout.top};
    for (size_t i = 0; i < runs.size(); ++i) {
        EXPECT_TRUE(runs[i].box.Inside(panel)) << i;
        if (i) {
            EXPECT_FALSE(runs[i].box.Overlaps(runs[i - 1].box)) << i;
        }
    }
    EXPECT_EQ(runs.back().text, L"Use -h switch to get help");
}

TEST_F(TextGlTest, TraceStripsAndLabelsDrawWithoutAnError) {
    AllocateTraceBuffers(render, 64);
    STraceBuffers& t = render.traces;
    for (u32 i = 0; i < 8; ++i)
        for (u32 k = 0; k < 64; ++k) t.sampleTrace[i][k] = f32(i) * 3 + std::sin(f32(k) * 0.3f);
    f32 maxMin[8][2];
    for (auto& r : maxMin) {
        r[0] = 25;
        r[1] = -1;
    }
    // Rows 1 to 3 start only 5 pixels apart, much closer than a line of text is high, to make
    // their labels compete for the same space. The rest lie further apart.
    const f32 rowTop[8] = {500, 460, 455, 450, 300, 250, 200, 150};
    const f32 rowHeight[8] = {40, 40, 40, 40, 40, 40, 40, 40};
    gl.SetPixelProjection(kW, kH);
    glLoadIdentity();
    const f32 window[2] = {f32(kW), f32(kH)};
    DrawTraceStrips(gl, textEngine, f32(test.view.lineHeight), window, t.samples, 64, 600, 100, rowTop, rowHeight, 8,
                    maxMin, t.vertices, t.vertexBuffers, &t.indexBuffers[0], 63, true, true, 1);
    // Checked before the text pass too, so an error here belongs to the strips and not to the
    // letters.
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    TextPass(1);
    const auto& runs = textEngine->Buffer(1).Runs();
    ASSERT_EQ(runs.size(), 8u);
    EXPECT_EQ(runs[0].text, L"Intracortical EEG (in situ)");
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the value after it open.
    EXPECT_EQ(runs[3].text.rfind(L"V: ", 0), 0u);
    EXPECT_FLOAT_EQ(runs[1].y, 460 - 12);
    // Crowded labels are moved down by 16 more for each row: the base lines are 448, 427 and 406,
    // which keeps them 21 pixels apart although their rows are 5 apart.
    EXPECT_FLOAT_EQ(runs[2].y, 455 - 16 - 12);
    EXPECT_FLOAT_EQ(runs[3].y, 450 - 32 - 12);
    const std::vector<u8> picture = ReadPixelsRgba(0, 0, kW, kH);
    WritePng(ArtefactFolder() + "/traces.png", picture, kW, kH);
    size_t lit = 0;
    // The sum is taken before the comparison, so each pixel that is not black adds exactly 1.
    for (size_t i = 0; i < picture.size(); i += 4) lit += picture[i] + picture[i + 1] + picture[i + 2] > 0;
    EXPECT_GT(lit, 1000u);
    // The buffers include OpenGL objects and have to go while the context is still there.
    ReleaseTraceBuffers(render);
}

TEST_F(TextGlTest, SceneLabelsComeFromTheDisplayListFonts) {
    ASSERT_TRUE(BuildDisplayListFonts());
    // Each font has one list per character, at the font's base plus the character code. One letter
    // from each of the two bases is enough to show that both were built.
    EXPECT_TRUE(glIsList(4096 + 'A'));
    EXPECT_TRUE(glIsList(4608 + 'Z'));
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    gluPerspective(45, f64(kW) / kH, 1, 1000);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    // The eye stands 30 units in front of the label. A 45 degree view is about 24.9 units high
    // there, so one unit covers about 24 of the 600 pixels and the label starts well inside the
    // picture.
    gluLookAt(0, 0, 30, 0, 0, 0, 0, 1, 0);
    // The label is placed with the help of the camera's angles, which are zeroed to agree with the
    // unturned view just set up.
    test.view.camera.pitch = 0;
    test.view.camera.yaw = 0;
    test.view.camera.autoRotateAngle = 0;
    CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
    gl.SetColour(255, 255, 255, 255);
    DrawText3DScaled(gl, test.view.camera, 6.0f, kLabelListBase, -6, -2, 0, "+X");
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    const std::vector<u8> picture = ReadPixelsRgba(0, 0, kW, kH);
    size_t lit = 0;
    for (size_t i = 0; i < picture.size(); i += 4) lit += picture[i] > 200;
    EXPECT_GT(lit, 2000u);  // filled glyph outlines, not just edges
    DeleteDisplayListFonts();
    // The same list that was found above must be gone, so the deletion reached the second font as
    // well.
    EXPECT_FALSE(glIsList(4608 + 'Z'));
}

TEST_F(TextGlTest, BenchmarkOverlayDrawsItsGraphs) {
    CMiniNet net(8, 2);
    SSimulationBlock* block = net.Block();
    block->simulationState = SimulationRunning;
    auto* view = new CPmuView(block, false);
    // The overlay finds the view through this global pointer, which also leaves the test to delete
    // it at the end.
    pmuView.store(view);
    // Both graphs get 300 samples: the first moves between 0.5 and 1.5, the second climbs from 4
    // to 10 and starts again, so neither is a flat line.
    for (int i = 0; i < 300; ++i) {
        view->graphs[0].descs[0].value.f = 1.0f + 0.5f * std::sin(f32(i) * 0.1f);
        view->graphs[0].graph->AddSample(view->graphs[0].descs.data());
        view->graphs[1].descs[0].value.f = 4.0f + f32(i % 7);
        view->graphs[1].graph->AddSample(view->graphs[1].descs.data());
    }
    DrawBenchmarkOverlay(render, CSimulationView(block));
    TextPass(1);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    bool average = false;
    for (const STextRun& r : textEngine->Buffer(1).Runs()) average |= r.text == L"Avg. Simulation Speed";
    EXPECT_TRUE(average);
    WritePng(ArtefactFolder() + "/benchmark.png", ReadPixelsRgba(0, 0, kW, kH), kW, kH);
    // The render state keeps drawing data for each graph under the graph's address. It has to be
    // forgotten while the view still owns the graphs; after the delete the addresses would mean
    // nothing.
    ForgetGenericGraph(render.graphs, view->graphs[0].graph.get());
    ForgetGenericGraph(render.graphs, view->graphs[1].graph.get());
    // The global is emptied in the same step that hands over the pointer, so it does not go on
    // pointing at a deleted view.
    delete pmuView.exchange(nullptr);
    block->simulationState = SimulationStopped;
}

TEST_F(TextGlTest, BenchmarkOverlayDrawsEveryLineOfTheHardwarePanel) {
    // Counters that count (stand-ins for the kernel's), so that the hardware object starts.
    platform::PerfCounters::SetOpenFunction([](uint32_t type, uint64_t config, int, int, bool) {
        // Only hardware events open; any other type is refused with ENOENT, as for an event the
        // kernel does not have.
        if (type != PERF_TYPE_HARDWARE) {
            errno = ENOENT;
            return -1;
        }
        const int fd = memfd_create("counter", 0);
        // The first word depends on the event, so that different events do not all read the same:
        // config 0 gives 1, config 3 gives 4.
        const uint64_t words[3] = {config + 1, 10, 10};
        if (write(fd, words, sizeof words) != ssize_t(sizeof words)) return -1;
        return fd;
    });
    ForgetPmuAnswer();
    ASSERT_TRUE(LoadPmuDriver());
    CMiniNet net(8, 2);
    SSimulationBlock* block = net.Block();
    block->simulationState = SimulationRunning;
    // A reference to the context's own pointer: assigning to it puts the counters where the
    // overlay looks for them, and setting it to null at the end clears that same place.
    CIntelPmu*& pmu = EngineContextOf(block).intelPmu;
    pmu = new CIntelPmu();
    ASSERT_TRUE(pmu->Initialised());
    auto* view = new CPmuView(block, false);
    pmuView.store(view);
    view->metrics.Sockets = 2;
    view->metrics.C0Residency = 50.0;
    DrawBenchmarkOverlay(render, CSimulationView(block));
    TextPass(1);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    WritePng(ArtefactFolder() + "/benchmark_hardware.png", ReadPixelsRgba(0, 0, kW, kH), kW, kH);

    // Every line in its order, each its step below the one before, from the panel's first line.
    const std::vector<SHardwarePanelLine> lines =
        HardwarePanelLines(view->metrics, pmu->Machine(), pmu->MemoryMetricsAvailable());
    ASSERT_GE(lines.size(), 7u);
    std::vector<const STextRun*> drawn;
    // The hardware panel's lines are picked out by their left edge at x = 40, which keeps the
    // graphs' texts out of the comparison.
    for (const STextRun& r : textEngine->Buffer(1).Runs())
        if (r.x == 40.0f) drawn.push_back(&r);
    ASSERT_EQ(drawn.size(), lines.size());
    // The height is shared by three panels. For 600 pixels ph is (536 - 96) / 3, about 146.7, and
    // two panels with their gaps of 16 lie above this one. The text starts at 541 - 325.3 - 15.7,
    // about 200.
    const f32 ph = (std::fabs(f32(kH) - 64.0f) - 96.0f) / 3.0f;
    f32 y = f32(kH) - 59.0f - 2.0f * (ph + 16.0f) - (ph - 115.35f) / 2.0f;
    for (size_t i = 0; i < lines.size(); ++i) {
        // The step is taken before the comparison, so the first line too lies its own step below
        // the starting height.
        y -= lines[i].below;
        EXPECT_EQ(drawn[i]->text, lines[i].text) << i;
        EXPECT_FLOAT_EQ(drawn[i]->y, y) << i;
    }
    EXPECT_EQ(drawn.front()->text.rfind(L"Intel CPU microarchitecture: ", 0), 0u);
    // Whether there are memory lines depends on the machine that runs the test, so the last line
    // may be either of two: the write bandwidth if there are more than 9 lines, otherwise the
    // instructions line.
    EXPECT_EQ(drawn.back()->text.rfind(lines.size() > 9 ? L"IMC Write Bandwidth: " : L"Instructions per nominal", 0), 0u);

    ForgetGenericGraph(render.graphs, view->graphs[0].graph.get());
    ForgetGenericGraph(render.graphs, view->graphs[1].graph.get());
    delete pmuView.exchange(nullptr);
    delete pmu;
    pmu = nullptr;
    block->simulationState = SimulationStopped;
    platform::PerfCounters::SetOpenFunction(nullptr);
    ForgetPmuAnswer();
}

}  // namespace

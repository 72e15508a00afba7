/*
 * Draws line graphs of recorded samples and the benchmark view built from them. DrawGenericGraph
 * takes the graph's lock, turns the sample rings into pixel vertices when something has changed,
 * and draws one line strip per series. The vertices and OpenGL buffers are kept per graph address
 * in SGraphDrawings and must be released while their context is current. DrawBenchmarkOverlay lays
 * out rows of graphs beside their figures and adds a panel of processor readings, whose lines
 * HardwarePanelLines writes without touching OpenGL.
 */
#include "visualisation/GraphDraw.h"

#include "NeuroDraw/SimulationView.h"
#include "NeuroDraw/GlHelpers.h"
#include "SimulationBlock.h"
#include "compute/HardwareCounters.h"
#include "control/EngineContext.h"
#include "control/PmuView.h"
#include "visualisation/RenderThread.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"

#include "varnel/VarnelLog.h"

#include <algorithm>
#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cwchar>
#include <initializer_list>
#include <map>
#include <vector>

namespace {

constexpr const char* kUnit = "genericGraph";

// The indices just count up, since ComputeGraphVertices already puts the samples in time order. A
// capacity of 600 takes 4800 bytes of vertices (two floats each) and 1200 of indices. The arrays
// in memory are kept, for drawing without buffers should their making fail.
void MakeBuffers(CGlState& gl, SSeriesDrawing& d, u16 capacity) {
    d.vertices.assign(size_t(capacity) * 2, 0.0f);
    d.indices.resize(capacity);
    for (u16 i = 0; i < capacity; ++i) d.indices[i] = i;
    // The index buffer is made even when the vertex buffer failed: both names exist for the release.
    const bool vertexOk = gl.CreateBuffer(GL_ARRAY_BUFFER_ARB, &d.vertexBuffer, GLsizeiptrARB(capacity) * 8,
                                          d.vertices.data(), GL_STREAM_DRAW_ARB, kUnit, __LINE__);
    const bool indexOk = gl.CreateBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, &d.indexBuffer, GLsizeiptrARB(capacity) * 2,
                                         d.indices.data(), GL_STATIC_DRAW_ARB, kUnit, __LINE__);
    d.buffersValid = vertexOk && indexOk;
}

void DeleteBuffers(SGraphDrawing& g) {
    for (SSeriesDrawing& d : g.series) {
        // A name of 0 stands for no buffer. The calls need the context in which the buffers were
        // made.
        if (d.vertexBuffer) glDeleteBuffersARB(1, &d.vertexBuffer);
        if (d.indexBuffer) glDeleteBuffersARB(1, &d.indexBuffer);
        d.vertexBuffer = d.indexBuffer = 0;
    }
    g.series.clear();
}

}  // namespace

// The ring's oldest sample sits at writeIndex, so with capacity 4 and writeIndex 2 the slots are
// read 2, 3, 0, 1. Across 100 pixels those four points lie 0, 25, 50 and 75 from the left. Nothing
// is written when the capacity is 0 or the ring is shorter than it.
void ComputeGraphVertices(const SGraphSeries& s, f32 hi, f32 lo, f32 left, f32 right, f32 top, f32 bottom,
                          f32* vertices) {
    const u16 capacity = s.capacity;
    if (!capacity || s.ring.size() < capacity) return;
    const f32 height = std::fabs(top - bottom);
    const f32 step = std::fabs(right - left) / f32(capacity);
    // A tenth of headroom is added, and the floor of 0.01 keeps a flat series from dividing by
    // zero. For samples from 0 to 10 and a height of 111, the span is 11 and the scale 10, so the
    // highest sample is drawn 100 pixels above the bottom.
    const f32 span = std::max((hi - lo) * 1.1f, 0.01f);
    const f32 scale = (height - 1.0f) / span;
    for (u32 k = 0; k < capacity; ++k) {
        const f32 sample = s.ring[(s.writeIndex + k) % capacity];
        vertices[2 * k] = left + f32(k) * step;
        vertices[2 * k + 1] = bottom + std::clamp((sample - lo) * scale, 0.0f, height);
    }
}

void DrawGenericGraph(CGlState& gl, SGraphDrawings& drawings, CGenericGraph& graph, f32 left, f32 right, f32 top,
                      f32 bottom) {
    // Held to the end of the function, so that no other holder of the lock can change the series
    // between computing the vertices and drawing them.
    std::lock_guard<std::mutex> guard(graph.Lock());
    std::vector<SGraphSeries>& series = graph.Series();
    SGraphDrawing& g = drawings.graphs[&graph];
    // Buffers made for other series (a graph that was not forgotten before its address was used
    // again) would be drawn past their ends: they are made again.
    bool sameSeries = g.series.size() == series.size();
    for (size_t i = 0; sameSeries && i < series.size(); ++i) sameSeries = g.series[i].indices.size() == series[i].capacity;
    if (!sameSeries) {
        DeleteBuffers(g);
        g.series.resize(series.size());
        for (size_t i = 0; i < series.size(); ++i) MakeBuffers(gl, g.series[i], series[i].capacity);
        graph.dirty = true;
    }
    // Vertices are stored in window pixels, so a moved or resized rectangle needs them computed
    // again though no sample has changed.
    const f32 rect[4] = {left, right, top, bottom};
    for (int i = 0; i < 4; ++i) {
        if (g.rect[i] != rect[i]) {
            g.rect[i] = rect[i];
            graph.dirty = true;
        }
    }
    if (graph.dirty) {
        // The series share one scale, from the lowest minimum to the highest maximum, so their
        // lines can be compared.
        f32 hi = -FLT_MAX, lo = FLT_MAX;
        for (const SGraphSeries& s : series) {
            hi = std::max(hi, s.max);
            lo = std::min(lo, s.min);
        }
        for (size_t i = 0; i < series.size(); ++i) {
            SSeriesDrawing& d = g.series[i];
            ComputeGraphVertices(series[i], hi, lo, left, right, top, bottom, d.vertices.data());
            if (d.buffersValid && !d.vertices.empty()) {
                gl.InvalidateArrayState();
                gl.BindBuffer(GL_ARRAY_BUFFER_ARB, d.vertexBuffer, kUnit, __LINE__);
                glBufferSubDataARB(GL_ARRAY_BUFFER_ARB, 0, GLsizeiptrARB(d.vertices.size() * sizeof(f32)), d.vertices.data());
                gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
            }
        }
        graph.dirty = false;
    }
    for (size_t i = 0; i < series.size(); ++i) {
        SSeriesDrawing& d = g.series[i];
        if (!series[i].capacity) continue;
        gl.SetColourF(series[i].colour[0], series[i].colour[1], series[i].colour[2], series[i].colour[3]);
        gl.InvalidateArrayState();
        if (d.buffersValid) {
            gl.BindBuffer(GL_ARRAY_BUFFER_ARB, d.vertexBuffer, kUnit, __LINE__);
            gl.VertexPointer(2, GL_FLOAT, 0, nullptr);
            gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, d.indexBuffer, kUnit, __LINE__);
            glDrawElements(GL_LINE_STRIP, GLsizei(series[i].capacity), GL_UNSIGNED_SHORT, nullptr);
            gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
            // A buffer left bound would make OpenGL take later client-memory pointers as offsets
            // into it.
            gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, kUnit, __LINE__);
        } else {
            // Without buffers the same strip is drawn from the arrays in memory, which are
            // computed above in either case.
            gl.VertexPointer(2, GL_FLOAT, 0, d.vertices.data());
            glDrawElements(GL_LINE_STRIP, GLsizei(series[i].capacity), GL_UNSIGNED_SHORT, d.indices.data());
        }
        gl.InvalidateArrayState();
    }
}

// The pointer serves only as the key and is not followed; a graph that was never drawn is ignored.
// The OpenGL context must be current.
void ForgetGenericGraph(SGraphDrawings& drawings, CGenericGraph* graph) {
    auto it = drawings.graphs.find(graph);
    if (it == drawings.graphs.end()) return;
    DeleteBuffers(it->second);
    drawings.graphs.erase(it);
}

void ReleaseGraphDrawing(SGraphDrawings& drawings) {
    for (auto& [graph, g] : drawings.graphs) DeleteBuffers(g);
    drawings.graphs.clear();
}

// ---- The benchmark view's overlay --------------------------------------------------------

namespace {

constexpr u32 kSmallStyle = 15;   // DejaVuSans 10
constexpr u32 kLargeStyle = 23;   // DejaVuSans 16
constexpr u32 kMonoStyle = 1;     // DejaVuSansMono-Bold 10

// The colours blend from low at y0 to high at y1. They are set directly, not through CGlState, so
// it is told that the colour it remembers no longer holds.
void Quad(CGlState& gl, f32 x0, f32 x1, f32 y0, f32 y1, const u8 low[4], const u8 high[4]) {
    glBegin(GL_QUADS);
    glColor4ubv(low);
    glVertex2f(x0, y0);
    glVertex2f(x1, y0);
    glColor4ubv(high);
    glVertex2f(x1, y1);
    glVertex2f(x0, y1);
    glEnd();
    gl.InvalidateColour();
}

}  // namespace

// Each entry carries its distance from the line before it, not a position, so lines left out for a
// processor model or a missing reading leave no gap.
std::vector<SHardwarePanelLine> HardwarePanelLines(const SPmuMetrics& m, const SPmuMachine& machine,
                                                    bool memoryTraffic) {
    // In a wide format %s takes a narrow string and %ls a wide one, which is why both appear
    // below.
    auto text = [](const wchar_t* format, auto... values) {
        wchar_t buffer[512];
        swprintf(buffer, sizeof buffer / sizeof buffer[0], format, values...);
        return std::wstring(buffer);
    };
    // A list with one entry per package: "first" for package 0, "next" for every further one.
    const u32 packages = std::min<u32>(m.Sockets, kPmuMaxSockets);
    // Two packages at 41.5 and 39 W give "41.50 W, 39.00 W"; the cap on packages keeps p below
    // kPmuMaxSockets.
    auto list = [&](const wchar_t* first, const wchar_t* next, auto value) {
        std::wstring out;
        for (u32 p = 0; p < packages; ++p) out += text(p ? next : first, value(p));
        return out;
    };
    auto model = [&](std::initializer_list<u32> models) {
        return std::find(models.begin(), models.end(), machine.cpuModel) != models.end();
    };
    std::vector<SHardwarePanelLine> lines;
    lines.push_back({0.0f, text(L"Intel CPU microarchitecture: %s", machine.name.c_str())});
    lines.push_back({15.0f, text(L"Nominal frequency (non-turbo): %.0f MHz, CPU sockets: %u,  CPU cores: %u",
                                 f64(m.NominalFrequency) / 1e6, m.Sockets, m.PhysicalCores)});
    lines.push_back({30.0f, text(L"CPU time spent in C0 state (active, non-halted): %.2f %%", m.C0Residency)});
    if (model({42, 45, 58, 62})) {
        const std::wstring each = list(L"%.2f W", L", %.2f W", [&](u32 p) { return m.CpuPower[p]; });
        lines.push_back({15.0f, text(L"Total CPU power (all CPUs): %.2f W,  Per CPU package: %ls", m.CpuPowerTotal,
                                     each.c_str())});
    }
    if (model({45, 62, 63, 79, 86, 87}) && m.DimmPowerTotal > 0.0) {
        const std::wstring each = list(L"%.2f W", L", %.2f W", [&](u32 p) { return m.DimmPower[p]; });
        lines.push_back({15.0f, text(L"Total DIMM power (all DIMMs): %.2f W,  Per CPU package: %ls", m.DimmPowerTotal,
                                     each.c_str())});
    }
    const std::wstring headroom = list(L"%d C", L", %d C", [&](u32 p) { return m.ThermalHeadroom[p]; });
    lines.push_back({15.0f, text(L"Thermal headroom per CPU package (temp to TJMax, 0 = TJMax): %ls", headroom.c_str())});
    lines.push_back({30.0f, text(L"Instructions retired: %.2f G/s; Active cycles: %.2f G/s", m.InstructionsRetired,
                                 m.ActiveCycles)});
    lines.push_back({15.0f, text(L"PHYSICAL CORE IPC: %.2f => corresponds to %.2f %% utilization for cores in active state",
                                 m.CoreIpc, m.CoreIpcUtilisation)});
    lines.push_back({15.0f, text(L"Instructions per nominal CPU cycle: %.2f => corresponds to %.2f %% core utilization "
                                 L"over time interval",
                                 m.NominalIpc, m.ExecUsage)});
    if (memoryTraffic && m.Sockets > 1) {
        const std::wstring read = text(L"%.2f GB/s", m.ImcReadBandwidth), write = text(L"%.2f GB/s", m.ImcWriteBandwidth);
        lines.push_back({30.0f, text(L"IMC Read Bandwidtht: %ls", read.c_str())});
        lines.push_back({15.0f, text(L"IMC Write Bandwidth: %ls", write.c_str())});
    }
    return lines;
}

void DrawBenchmarkOverlay(CRenderState& render, const CSimulationView& simulation) {
    CPmuView* view = pmuView.load();
    CTextEngine* textEngine = render.text.get();
    // Leaving here, before the first glPushMatrix, keeps the pushes and the pops at the end in
    // balance.
    if (!view || !textEngine) return;
    const CIntelPmu* pmu = simulation.Find(&SEngineContext::intelPmu);
    CGlState& gl = render.gl;
    const f32 W = f32(render.view.width.load()), H = f32(render.view.height.load());
    glPushMatrix();
    gl.SetPixelProjection(i32(W), i32(H));
    glPushMatrix();
    glLoadIdentity();
    CGLScopedStateDisabler lighting(gl, GL_LIGHTING);

    // A text column about a quarter of the width stands left of the graph rows. Heights are shared
    // among n + 1 rows, one more than there are graphs, and y grows upwards. At 1664 x 1060 with
    // two graphs, split is 432 and ph 300: row 0 runs from 1001 down to 697, row 1 from 685 to 381
    // and row 2 from 369 to 65.
    const f32 split = (W - 64.0f) / 4.0f + 32.0f;
    const u32 n = u32(view->graphs.size());
    const f32 ph = (std::fabs(H - 64.0f) - 96.0f) / f32(n + 1);
    auto top = [&](u32 i) { return H - 59.0f - f32(i) * (ph + 16.0f); };
    auto bottom = [&](u32 i) { return top(i) - ph - 4.0f; };

    gl.SetColour(255, 255, 128, 255);
    const SViewNetworkSize size = simulation.NetworkSize();
    const f64 timeMs = f64(simulation.Step()) * f64(simulation.Timing().stepLength);
    textEngine->PrintCentred(1, (W - 32.0f) / 2.0f + 32.0f, H - 32.0f, kLargeStyle,
                             L"Harrowmark 1.03 - %u Neurons with %" PRIu64 " Synapses - Simulation time: %.1f ms",
                             size.neurons, size.synapses, timeMs);

    const u8 graphLow[4] = {51, 51, 191, 168}, graphHigh[4] = {0, 0, 38, 168};
    for (u32 i = 0; i < n; ++i) {
        Quad(gl, split + 8.0f, W - 32.0f, bottom(i), top(i), graphLow, graphHigh);
        if (view->graphs[i].graph)
            DrawGenericGraph(gl, render.graphs, *view->graphs[i].graph, split + 16.0f, W - 24.0f, top(i) - 8.0f,
                             bottom(i) + 8.0f);
    }
    const u8 textLow[4] = {255, 51, 51, 168}, textHigh[4] = {51, 51, 255, 168};
    const f32 centre = (split - 48.0f) / 2.0f + 32.0f;
    for (u32 i = 0; i < std::min<u32>(n, 2); ++i) Quad(gl, 32.0f, split - 8.0f, bottom(i), top(i), textLow, textHigh);

    // A label and its value, then the next pair lower down.
    auto pair = [&](f32* y, const wchar_t* label, const wchar_t* format, f64 value) {
        textEngine->PrintCentred(1, centre, *y, kSmallStyle, L"%ls", label);
        *y -= 17.55f;
        // The two steps add up to 38.45 pixels a pair, which is behind the offsets used below:
        // four pairs are 153.8 high and three are 115.35.
        textEngine->PrintCentred(1, centre, *y, kLargeStyle, format, value);
        *y -= 20.9f;
    };
    // The index is checked against n before it is used. The figures go to row 0 whatever
    // speedGraph says, so they stand beside their curve only when that graph comes first; the
    // bandwidth figures are tied to row 1 in the same way.
    if (n > view->speedGraph && view->graphs[view->speedGraph].graph) {
        const SGraphSeries speed = view->graphs[view->speedGraph].graph->Statistics(0);
        if (speed.count == 0) {
            textEngine->Print(1, split + 16.0f, top(0) - 13.0f, kSmallStyle,
                              L"Data is still being collected (need at least %u completed frames)...",
                              view->WarmupSamples());
        } else {
            // Half of the height left over goes above the four pairs: with ph at 300 the first
            // label is placed 73.1 below the top.
            f32 y = top(0) - (ph - 153.8f) / 2.0f;
            pair(&y, L"Avg. Simulation Speed", L"%.3fx Real Time", speed.Average());
            gl.SetColour(255, 255, 0, 255);
            pair(&y, L"Current Simulation Speed", L"%.3fx Real Time", f64(speed.lastValue));
            pair(&y, L"Min Simulation Speed", L"%.3fx Real Time", f64(speed.min));
            pair(&y, L"Max Simulation Speed", L"%.3fx Real Time", f64(speed.max));
        }
    }
    if (n > view->bandwidthGraph && view->graphs[view->bandwidthGraph].graph) {
        CGenericGraph& graph = *view->graphs[view->bandwidthGraph].graph;
        const SGraphSeries total = graph.Statistics(0);
        gl.SetColour(255, 255, 255, 255);
        if (total.count) {
            f32 y = top(1) - (ph - 115.35f) / 2.0f;
            pair(&y, view->hardwareBandwidth ? L"Total Memory Bandwidth (avg)" : L"Est. Memory Bandwidth (avg)",
                 L"%.2f GiB/s", total.Average());
            textEngine->Print(1, split + 16.0f, top(1) - 13.0f, kSmallStyle,
                              view->hardwareBandwidth
                                  ? L"Total memory bandwidth: %.2f GiB/s (min: %.2f GiB/s, max: %.2f GiB/s)"
                                  : L"Estimated memory bandwidth: %.2f GiB/s (min: %.2f GiB/s, max: %.2f GiB/s)",
                              f64(total.lastValue), f64(total.min), f64(total.max));
            pair(&y, L"Maximum Memory Bandwidth", L"%.2f GiB/s", f64(total.max));
            // Series 1 and 2 are asked for only when the graph has three, so the count is tested
            // along with the counters.
            if (pmu && pmu->Initialised() && pmu->MemoryMetricsAvailable() &&
                graph.SeriesCount() == 3) {
                gl.SetColour(255, 255, 0, 255);
                pair(&y, L"Read Memory Bandwidth (avg)", L"%.2f GiB/s", graph.Statistics(1).Average());
                gl.SetColour(0, 255, 255, 255);
                pair(&y, L"Write Memory Bandwidth (avg)", L"%.2f GiB/s", graph.Statistics(2).Average());
            }
        }
    }
    // The panel always takes row 2, which with two graphs is the row that n + 1 left free.
    if (pmu && pmu->Initialised()) {
        Quad(gl, 32.0f, W - 32.0f, bottom(2), top(2), graphLow, graphHigh);
        gl.SetColour(255, 255, 255, 255);
        f32 y = top(2) - (ph - 115.35f) / 2.0f;
        for (const SHardwarePanelLine& line :
             HardwarePanelLines(view->metrics, pmu->Machine(), pmu->MemoryMetricsAvailable())) {
            // The distance comes off before printing, so the first three lines lie 0, 15 and 45
            // pixels below the start.
            y -= line.below;
            textEngine->Print(1, 40.0f, y, kMonoStyle, L"%ls", line.text.c_str());
        }
    }
    glPopMatrix();
    glPopMatrix();
}

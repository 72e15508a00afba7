#pragma once
// The drawing half of the system's line graphs (runtime/GenericGraph.h holds the data half): all
// series of a graph as line strips in a rectangle of the window, scaled to the graph's common
// range, from vertex buffers the render thread keeps per graph. Render thread only; each draw
// holds the graph's lock, since its samples arrive from another thread.
#include "runtime/GenericGraph.h"

#include "varnel/VarnelTypes.h"

#include <map>
#include <string>
#include <vector>

class CSimulationView;
class CGlState;
class CRenderState;
struct SPmuMetrics;
struct SPmuMachine;

/// The vertices of one series: capacity (x, y) pairs, the oldest sample first, scaled into the
/// rectangle by the common range [lo, hi] with 10 % headroom (at least 0.01).
void ComputeGraphVertices(const SGraphSeries& series, f32 hi, f32 lo, f32 left, f32 right, f32 top, f32 bottom,
                          f32* vertices);

/// What the render thread keeps of one series: its vertices and buffer objects.
struct SSeriesDrawing {
    std::vector<f32> vertices;
    std::vector<u16> indices;
    u32 vertexBuffer = 0, indexBuffer = 0;
    bool buffersValid = false;
};
/// What it keeps of one graph.
struct SGraphDrawing {
    std::vector<SSeriesDrawing> series;
    f32 rect[4] = {0, 0, 0, 0};  ///< left, right, top, bottom
};
/// The graphs a render thread draws, by graph.
struct SGraphDrawings {
    std::map<CGenericGraph*, SGraphDrawing> graphs;
};

/// Draws a graph into the rectangle (window pixels, y upwards: bottom < top), rebuilding its
/// vertices when samples arrived or the rectangle changed; its buffers are kept in `drawings`.
void DrawGenericGraph(CGlState& gl, SGraphDrawings& drawings, CGenericGraph& graph, f32 left, f32 right, f32 top,
                      f32 bottom);
/// Deletes the buffers kept for a graph (before the graph goes).
void ForgetGenericGraph(SGraphDrawings& drawings, CGenericGraph* graph);
/// Deletes the buffers of every graph (before the render thread's context goes).
void ReleaseGraphDrawing(SGraphDrawings& drawings);

/// The benchmark view's overlay: the title, the graphs with their panels and figures, and the
/// hardware counters' panel.
void DrawBenchmarkOverlay(CRenderState& render, const CSimulationView& simulation);

/// One line of the hardware counters' panel: how far below the line drawn before it (the first
/// line's is 0), and its text.
struct SHardwarePanelLine {
    f32 below;
    std::wstring text;
};
/// The panel's lines for a record and its machine, in their order: the ones the machine's
/// processor model, its packages and the measured memory traffic call for.
std::vector<SHardwarePanelLine> HardwarePanelLines(const SPmuMetrics& metrics, const SPmuMachine& machine,
                                                    bool memoryTraffic);

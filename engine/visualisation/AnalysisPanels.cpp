/*
 * Draws the 2D analysis overlays of the simulation window with fixed-function OpenGL: a spectrum
 * of the spiking, the synapse-strength classes, a spiking history or an electrode trace, and a
 * separate grid of EEG traces. A draw call sets up pixel coordinates, fills the backgrounds, then
 * prints text and line strips, with rectangles coming from one layout function. Buffers and
 * scratch arrays live in the render state and are made on first use, so drawing and releasing both
 * need the GL context. EEG data is copied under its lock before drawing. Labels are collected with
 * priorities and placed once the competing text is known.
 */
#include "visualisation/AnalysisPanels.h"

#include "NeuroDraw/GlHelpers.h"
#include "NeuroDraw/NeuroDraw.h"
#include "NeuroDraw/SimulationView.h"
#include "SimulationBlock.h"
#include "compute/StandardEeg.h"
#include "visualisation/KeyCommands.h"
#include "visualisation/NeuronPanel.h"
#include "visualisation/TextEngine.h"
#include "visualisation/RenderThread.h"
#include "visualisation/ViewState.h"
#include "visualisation/glUtils.h"

#include "varnel/VarnelLog.h"


#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

// The identity list 0, 1, 2, ... lets plain strips go through glDrawElements. The function-local
// static is built once, on the first call, and the pointer stays valid until the program ends.
// Indices are 16 bits wide, so the list cannot usefully grow beyond 65536 entries.
const u16* GraphIndexList() {
    static const struct SIndices {
        u16 list[kGraphIndexCount];
        SIndices() {
            for (u32 i = 0; i < kGraphIndexCount; ++i) list[i] = u16(i);
        }
    } indices;
    return indices.list;
}

namespace {

constexpr u32 kAnalysisVertexCount = SAnalysisPanelState::kVertexCount;
// Must not exceed the panels' vertex array or the shared index list, because the history strip is
// written to the one and drawn through the other.
constexpr u32 kHistoryVertices = 256;
constexpr u32 kElectrodeSamples = 1024;

void FilledRect(const SPanelRect& r) { FillRect2D(r.left, r.bottom, r.right, r.top); }

// The whole window in pixels for an overlay; the caller's matrices come back at the end.
class COverlayProjection {
public:
    // Both matrix stacks are pushed before the projection changes, so the destructor can pop them
    // in any order. It leaves GL_MODELVIEW as the current matrix mode.
    COverlayProjection(CGlState& gl, f32 w, f32 h) {
        glMatrixMode(GL_PROJECTION);
        glPushMatrix();
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        gl.SetPixelProjection(i32(w), i32(h));
        glLoadIdentity();
    }
    ~COverlayProjection() {
        glMatrixMode(GL_PROJECTION);
        glPopMatrix();
        glMatrixMode(GL_MODELVIEW);
        glPopMatrix();
    }
    // A copy would pop the two matrix stacks a second time.
    COverlayProjection(const COverlayProjection&) = delete;
    COverlayProjection& operator=(const COverlayProjection&) = delete;
};

// Expects a share from 0 to 1, as a larger one would wrap in the u8. The demo background, 0.8 *
// 0.5 = 0.4, gives 102.
u8 AlphaOf(f32 share) { return u8(std::lround(share * 255.0f)); }

// A failed step while the electrode trace makes its buffers: logged, then fatal.
void ElectrodeBufferFailure() { LogMessage(LogFatal, 0, "OpenGL error - unable to allocate VBOs"); }

// The names are zeroed after deletion, so a second call does nothing and a later creation starts
// from an empty pair.
void DeleteBufferPair(u32* vertexBuffer, u32* indexBuffer) {
    for (u32* name : {vertexBuffer, indexBuffer}) {
        if (*name) glDeleteBuffersARB(1, name);
        *name = 0;
    }
}

// A line strip of `count` vertices of the panels' vertices (client memory).
void DrawAnalysisStrip(CGlState& gl, const SAnalysisPanelState& panels, u32 count) {
    // The strip reads client memory for both vertices and indices, so no buffer object may be
    // bound here: with one bound, GL would take the pointers as offsets into it. The array state
    // is invalidated on both sides because this draw shares it with the buffer-based ones.
    gl.InvalidateArrayState();
    gl.VertexPointer(2, GL_FLOAT, 0, panels.vertices);
    glDrawElements(GL_LINE_STRIP, GLsizei(count), GL_UNSIGNED_SHORT, GraphIndexList());
    gl.InvalidateArrayState();
}

// Takes one new sample per call, so the trace advances with drawn frames and not with simulation
// steps. The ring holds the last 1024 samples; DrawTraceStrips turns it into vertices and draws
// them.
void DrawElectrodeTrace(CRenderState& render, const CSimulationView& simulation, f32 w, f32 p) {
    CGlState& gl = render.gl;
    SInSituEegTrace& e = render.analysis.electrode;
    // The exchange consumes the request, so one restart clears the trace once. A capacity of ~0
    // can never equal the sample count and so forces the rebuild below, just as the 0 left by
    // ReleaseAnalysisPanels does.
    if (render.view.restartElectrodeTrace.exchange(0)) e.capacity = ~0u;
    if (e.capacity != kElectrodeSamples) {
        DeleteBufferPair(&e.vertexBuffer, &e.indexBuffer);
        e.ring.assign(kElectrodeSamples, 0.0f);
        e.vertices.assign(2 * kElectrodeSamples, 0.0f);
        e.indices.resize(kElectrodeSamples);
        for (u32 i = 0; i < kElectrodeSamples; ++i) e.indices[i] = u16(i);
        // Sizes are in bytes: a vertex is two f32, 8 bytes, and an index is one u16, 2 bytes.
        if (!gl.CreateBuffer(GL_ARRAY_BUFFER_ARB, &e.vertexBuffer, GLsizeiptrARB(kElectrodeSamples) * 8,
                             e.vertices.data(), GL_STREAM_DRAW_ARB, "fftGraph", __LINE__) ||
            !gl.CreateBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, &e.indexBuffer, GLsizeiptrARB(kElectrodeSamples) * 2,
                             e.indices.data(), GL_STATIC_DRAW_ARB, "fftGraph", __LINE__))
            ElectrodeBufferFailure();
        // Entry 0 is the running maximum and entry 1 the running minimum. They start far beyond
        // the opposite ends, so the first sample sets both, and the zeros that fill the new ring
        // do not count. The range then only widens until the next restart.
        e.range[0][0] = -10000000.0f;
        e.range[0][1] = 10000000.0f;
        e.head = 0;
        e.capacity = kElectrodeSamples;
    }
    const f32 value = ComputeElectrodeSignal(render.view, simulation);
    e.ring[e.head] = value;
    e.range[0][0] = std::max(e.range[0][0], value);
    e.range[0][1] = std::min(e.range[0][1], value);
    // Row and width repeat the demo layout's history rectangle, so a change in
    // ComputeAnalysisLayout must be made here too. With w = 1000 the width is 968 - 644 = 324, the
    // same as from 660 to 984.
    const f32 rowTop = p + 16.0f, rowHeight = p;
    const f32 windowSize[2] = {f32(render.view.width.load()), f32(render.view.height.load())};
    DrawTraceStrips(gl, render.text.get(), f32(render.view.lineHeight), windowSize, e.ring.data(),
                    int(kElectrodeSamples), int(std::floor((w - 16.0f) - 16.0f - (0.66f * w - 16.0f))), 0.66f * w,
                    &rowTop, &rowHeight, 1, e.range, e.vertices.data(), &e.vertexBuffer, &e.indexBuffer, int(e.head),
                    false, true, 1);
    // Advanced after drawing, because the call above needs the index of the newest sample. Index
    // 1023 is followed by 0.
    e.head = e.head + 1 >= kElectrodeSamples ? 0 : e.head + 1;
}

STextBox AreaOf(const SPanelRect& r) { return STextBox{r.left, r.bottom, r.right, r.top}; }

// Keeps a placer's labels off the text already printed in the buffer's open panel.
void ReserveRuns(CLabelPlacer* placer, const CTextBuffer& buffer) {
    // Goes by the panel open at the time of the call, so it must run inside that panel's
    // CTextPanelScope and after the text to be avoided has been printed.
    for (const STextRun& r : buffer.Runs())
        if (r.panel == buffer.CurrentPanel()) placer->Reserve(r.box);
}

// A centred title of a panel at base line y: as it stands where it fits, a little smaller where
// that makes it fit, else on as many centred lines as it needs; the base line below its last line.
f32 PrintTitle(CTextEngine& text, f32 x, f32 y, const STextBox& area, const std::wstring& title) {
    constexpr u32 kTitleStyle = 2;
    // Leaves 2 pixels free on either side, matching the limits used when a line is placed.
    const f32 width = area.Width() - 4.0f;
    CTextFont* font = text.StyleFont(kTitleStyle);
    const f32 pitch = font ? font->Ascender() + font->Descender() + 0.5f : 12.0f;
    // Centred on x, but inside the panel.
    auto place = [&](const std::wstring& line, f32 at) {
        const f32 advance = text.TextAdvance(kTitleStyle, line);
        // The inner max keeps the upper limit from falling below the lower one, which std::clamp
        // requires. A line wider than the panel therefore starts at the left margin.
        const f32 left = std::clamp(x - 0.5f * advance, area.left + 2.0f, std::max(area.left + 2.0f, area.right - 2.0f - advance));
        text.Print(1, left, at, kTitleStyle, L"%ls", line.c_str());
    };
    const f32 scale = FitScale(&text, kTitleStyle, title, width, 0.8f);
    {
        // The reduced scale lasts for this block, so the wrapping below measures the title without
        // it. The 0.01 in the test absorbs rounding when the title has been scaled to exactly the
        // width.
        CTextScale fit(&text, scale);
        if (text.TextAdvance(kTitleStyle, title) <= width + 0.01f) {
            place(title, y);
            return y - pitch;
        }
    }
    for (const std::wstring& line : WrapText(&text, kTitleStyle, title, width)) {
        // A single line can still be too wide after wrapping, for instance one long word, so it
        // gets its own scale. The pitch stays that of the unscaled font.
        CTextScale fit(&text, FitScale(&text, kTitleStyle, line, width, 0.5f));
        place(line, y);
        y -= pitch;
    }
    return y;
}

}  // namespace

// Derives the rectangles from the window size alone, with y growing upwards. The full layout
// stacks the panels: for h = 1000, history spans 150 to 311, synapses 325 to 486 and spectrum 500
// to 850. The demo layout puts them side by side along the bottom. In both, the spectrum and
// synapse panels have equal widths, which the bar drawing relies on.
SAnalysisLayout ComputeAnalysisLayout(f32 w, f32 h, bool demoLayout) {
    SAnalysisLayout l{};
    if (!demoLayout) {
        const f32 a = 0.15f * h, b = 0.175f * h;
        l.lineHeight = 14.0f;
        l.opacity = 1.0f;
        l.plotInsetX = 28.0f;
        l.plotInsetY = 21.0f;
        l.history = {64.0f, w - 64.0f, a, a + b - 14.0f};
        l.synapses = {64.0f, w - 64.0f, a + b, a + 2.0f * b - 14.0f};
        l.spectrum = {64.0f, w - 64.0f, a + 2.0f * b, h - a};
    } else {
        const f32 p = 0.133f * h;
        // Text follows the panel height between two limits: h = 1000 gives p = 133 and a line of
        // about 12.1, while windows above roughly 1160 pixels stay at 14.
        l.lineHeight = std::min(14.0f, std::max(9.24f, 0.0909f * p));
        l.opacity = 0.5f;
        l.plotInsetX = 14.0f;
        l.plotInsetY = 10.5f;
        l.spectrum = {16.0f, 0.33f * w - 5.28f, 16.0f, p + 16.0f};
        l.synapses = {0.33f * w + 5.28f, 0.66f * w - 16.0f, 16.0f, p + 16.0f};
        l.history = {0.66f * w, w - 16.0f, 16.0f, p + 16.0f};
    }
    l.plot = {l.spectrum.left + l.plotInsetX, l.spectrum.right - l.plotInsetX, l.spectrum.bottom + l.plotInsetY,
              l.spectrum.top - l.plotInsetY};
    return l;
}

// Draws nothing unless the simulation is running or paused and a text engine exists. The spectrum
// and the history use the same vertex array in turn, which works because a draw from client memory
// has read its vertices by the time it returns.
void DrawSpikeAnalysisPanel(CRenderState& render, const CSimulationView& simulation, bool demo) {
    const u32 state = simulation.State();
    if ((state != SimulationRunning && state != SimulationPaused) || !render.text) return;
    CGlState& gl = render.gl;
    const CViewState& view = render.view;
    f32* AnalysisVertices = render.analysis.vertices;
    const f32 w = f32(view.width.load()), h = f32(view.height.load());
    COverlayProjection overlay(gl, w, h);
    CGLScopedStateDisabler lighting(gl, GL_LIGHTING);
    const SAnalysisLayout l = ComputeAnalysisLayout(w, h, demo);
    const f32 t = l.lineHeight, o = l.opacity;

    // Backgrounds.
    gl.SetColour(20, 20, 84, AlphaOf(0.8f * o));
    if (demo) {
        FilledRect(l.spectrum);
        FilledRect(l.synapses);
        FilledRect(l.history);
    } else {
        FilledRect(l.history);
        FilledRect(l.synapses);
        FilledRect(l.spectrum);
    }
    // The frequency bands: 0-8, 8-12, 12-30 and 30-100 Hz.
    const f32 L = l.plot.left, W = l.plot.right - l.plot.left, B = l.plot.bottom;
    // Not const: the demo layout lowers it by 1.5 lines before the curve is scaled, after the
    // bands and axis labels have used the full height. The peaks thus stay further below the band
    // names.
    f32 T = l.plot.top;
    const u8 bandAlpha = AlphaOf(0.66f * o);
    // Band edges are fractions of the plot width, with 1.0 standing for 100 Hz, so 0.12 is 12 Hz.
    const struct {
        f32 from, to;
        u8 rgb;
    } bands[4] = {{0.0f, 0.08f, 38}, {0.08f, 0.12f, 51}, {0.12f, 0.30f, 64}, {0.30f, 1.0f, 77}};
    for (const auto& band : bands) {
        gl.SetColour(band.rgb, band.rgb, 153, bandAlpha);
        FilledRect({L + band.from * W, L + band.to * W, B, T});
    }

    // The text of each panel: titles first, then by importance, each label only where it
    // clears those placed before it and stays on its panel.
    CTextEngine& text = *render.text;
    const STextBox spectrumArea = AreaOf(l.spectrum), synapseArea = AreaOf(l.synapses), historyArea = AreaOf(l.history);
    {
        CTextPanelScope panel(&text, 1, "synapse strength", synapseArea);
        PrintTitle(text, 0.5f * (l.synapses.left + l.synapses.right), l.synapses.top - t, synapseArea,
                   L"Synapse strength (max. conductance) distribution (mV)");
    }
    {
        CTextPanelScope panel(&text, 1, demo ? "electrode" : "spiking history", historyArea);
        if (!demo) {
            PrintTitle(text, 0.5f * (l.history.left + l.history.right), l.history.top - t, historyArea,
                       L"Spiking History");
        } else {
            const f32 x = ((0.66f * w - 16.0f) + (w - 16.0f)) / 2.0f;
            // A null region name selects the plain title. The returned base line tells the prompts
            // where the title, wrapped or not, has ended.
            const f32 below = view.electrodeRegionName
                                  ? PrintTitle(text, x, l.history.top - t, historyArea,
                                               FormatText(L"Intracortical EEG (Region: %s)", view.electrodeRegionName))
                                  : PrintTitle(text, x, l.history.top - t, historyArea, L"Intracortical EEG");
            // The prompt and the electrode trace share this panel, and the same flag chooses
            // between them: the trace is drawn at the end of this function once a neuron is
            // selected.
            if (!view.neuronSelected.load()) {
                CLabelPlacer prompts(&text, 1, historyArea);
                ReserveRuns(&prompts, text.Buffer(1));
                // A line apart, or the height of their text where the line is lower than that.
                CTextFont* font = text.StyleFont(2);
                const f32 pitch = std::max(t, font ? font->Ascender() + font->Descender() + 0.5f : t);
                // Normally four lines below the panel's top, but lower if the title wrapped that
                // far. The second prompt follows the same rule relative to the first.
                const f32 first = std::min(l.history.top - 4.0f * t, below);
                prompts.Add(2, x, first, 2, L"Please select the EEG electrode location", true);
                prompts.Add(1, x, std::min(l.history.top - 5.0f * t, first - pitch), 2,
                            L"by clicking on the fMRI slice on the left.", true);
                prompts.Place();
            }
        }
    }
    CTextPanelScope spectrumPanel(&text, 1, "spectrum", spectrumArea);
    // Filled over the rest of the function and placed near its end, so that peak labels found
    // later can still win over axis labels added here.
    CLabelPlacer spectrumLabels(&text, 1, spectrumArea);
    // The frequency axis as drawn: from 0 Hz at its left end to 100 Hz at its right end, below
    // the plot and again above it; the band names inside its top.
    const struct {
        f32 at;
        const wchar_t* label;
        f32 priority;
    } limits[4] = {{0.0f, L"0 Hz", 3.2f}, {0.12f, L"12 Hz", 3.0f}, {0.30f, L"30 Hz", 3.0f}, {1.0f, L"100 Hz", 3.1f}},
      names[4] = {{0.04f, L"Delta", 2.0f}, {0.10f, L"Alpha", 2.0f}, {0.21f, L"Beta waves", 2.0f}, {0.65f, L"Gamma waves", 2.0f}};
    for (const auto& limit : limits) {
        spectrumLabels.Add(limit.priority, L + limit.at * W, B + 2.0f - t, 2, limit.label, true);
        // The copy above the plot ranks 2.5 lower, at 0.5 to 0.7, behind the band names at 2.0 and
        // even the low peaks, so it is the first to give way.
        spectrumLabels.Add(limit.priority - 2.5f, L + limit.at * W, T + 0.33f * t, 2, limit.label, true);
    }
    for (const auto& name : names) spectrumLabels.Add(name.priority, L + name.at * W, T + 2.0f - t, 13, name.label, true);

    const u64 steps = simulation.Step();
    const SViewSpectrum spectrum = simulation.Spectrum();
    if (SpectrumStillCollecting(steps)) {
        // The message sits in the middle of the plot. The full layout prints a second line, so the
        // first moves up by half a line step, 8 pixels at a line height of 14.
        const f32 y = B + (T - B) / 2.0f + (demo ? 0.0f : (t + 2.0f) / 2.0f);
        const f32 below = PrintTitle(text, L + W / 2.0f, y, STextBox{L, B, L + W, T},
                                     L"Spike frequency analysis is still collecting data...");
        if (!demo)
            PrintTitle(text, L + W / 2.0f, std::min(y - (t + 2.0f), below), STextBox{L, B, L + W, T},
                       FormatText(L"At least %d ms of simulation data is required.",
                                  int(SpectrumCollectingMs(simulation.Timing().stepsPerMsInt))));
    } else if (spectrum.power) {
        // The spectrum (a spectrum not computed yet lies flat on the axis).
        if (demo) T -= 1.5f * t;
        // Limited by the bins present, the peak flags and the vertex array, since the loop indexes
        // them all with i.
        const u32 n = std::min(std::min(spectrum.bins, kSpectrumPeakCapacity), kAnalysisVertexCount);
        const f32 step = n ? W / f32(n) : 0.0f;
        // The highest bin reaches 80% of the plot: with a height of 300 and a maximum of 50 the
        // scale is 4.8, so a power of 25 is drawn 120 pixels up. A maximum of zero gives a flat
        // line instead of a division by zero.
        const f32 scale = spectrum.max > 0.0f ? 0.8f * (T - B) / spectrum.max : 0.0f;
        // The strip starts on the axis; the power of bin 0 is not drawn and the loop begins at 1.
        // Bins are spread evenly over the width, so the curve agrees with the axis when n times
        // binWidth is 100 Hz.
        AnalysisVertices[0] = L;
        AnalysisVertices[1] = B;
        for (u32 i = 1; i < n; ++i) {
            const f32 x = L + f32(i) * step, y = B + scale * spectrum.power[i];
            AnalysisVertices[2 * i] = x;
            AnalysisVertices[2 * i + 1] = y;
            // The highest peaks keep their labels where labels would overlap; the axis's labels go
            // before the low ones.
            if (spectrum.peaks[i]) {
                const f32 height = spectrum.max > 0.0f ? spectrum.power[i] / spectrum.max : 0.0f;
                // Peaks of at least half the maximum rank from 4.5 to 5, ahead of the axis limits
                // at 3.0 to 3.2. Lower ones rank from 1.5 to just under 2, behind the band names.
                spectrumLabels.Add(height >= 0.5f ? 4.0f + height : 1.5f + height, x, y + 0.6f * t, 14,
                                   FormatText(L"%.1f Hz", f64(f32(i) * spectrum.binWidth)), true);
            }
        }
        gl.SetColour(255, 255, 0, 255);
        if (n) DrawAnalysisStrip(gl, render.analysis, n);

        // The synapse-strength classes.
        const f32 bw = (W - 9.0f * t) / 10.0f;
        // Ten bars and nine gaps of one line height fill the plot width: W = 816 and t = 14 give
        // bars of 69. W comes from the spectrum's plot and fits here because the two panels are
        // equally wide. Bars of a pixel or less are left out together with their labels.
        if (bw > 1.0f) {
            // Opened inside the spectrum's scope and closed before the spectrum labels are placed,
            // since ReserveRuns looks at the panel open at that moment.
            CTextPanelScope panel(&text, 1, "synapse strength", synapseArea);
            CLabelPlacer bars(&text, 1, synapseArea);
            ReserveRuns(&bars, text.Buffer(1));
            const SViewWeightHistogram weights = simulation.WeightHistogram();
            const u32* histogram = weights.bins;
            u32 largest = 0;
            for (u32 j = 0; j < 10; ++j) largest = std::max(largest, histogram[j]);
            const f32 y0 = l.synapses.bottom + t;
            // Bars start one line above the panel's bottom, so the tallest ends two lines below
            // its top and leaves room for the title.
            const f32 Hb = l.synapses.top - 3.0f * t - l.synapses.bottom;
            const u8 barAlpha = AlphaOf(o);
            // A share is written in the middle of its bar, or just above the class names where
            // the bar is too short to hold it.
            CTextFont* classFont = text.StyleFont(13);
            CTextFont* shareFont = text.StyleFont(14);
            const f32 lowestShare = l.synapses.bottom + 4.0f + (classFont ? classFont->Ascender() : 10.0f) +
                                    (shareFont ? shareFont->Descender() : 3.0f) + 0.5f;
            for (u32 j = 0; j < 10; ++j) {
                const f32 x = l.synapses.left + l.plotInsetX + f32(j) * (bw + t);
                // Height is relative to the fullest class, while the printed percentage is
                // relative to the total: 5000 of 20000 reads 25% even when its bar is the tallest.
                const f32 ratio = largest ? f32(histogram[j]) / f32(largest) : 0.0f;
                bars.Add(2.0f, x + bw / 2.0f, l.synapses.bottom + 4.0f, 13, FormatText(L"%.0f-%.0f", f64(j), f64(j + 1)), true);
                // Classes at or below 1% of the fullest get neither bar nor percentage, but their
                // name was added just before and still appears.
                if (!(ratio > 0.01f)) continue;
                glBegin(GL_QUADS);
                gl.SetColour(38, 38, 204, barAlpha);
                glVertex2f(x, y0);
                glVertex2f(x + bw, y0);
                gl.SetColour(140, 140, 255, barAlpha);
                glVertex2f(x + bw, y0 + ratio * Hb);
                glVertex2f(x, y0 + ratio * Hb);
                glEnd();
                // Read once into a local, so the zero check and the division see the same value.
                if (const u32 total = *weights.total)
                    bars.Add(1.0f + ratio, x + bw / 2.0f, std::max(y0 - t / 2.0f + ratio * Hb / 2.0f, lowestShare), 14,
                             FormatText(L"%.3f%%", f64(100.0f * f32(histogram[j]) / f32(total))),
                             true);
            }
            bars.Place();
        }
    }
    // Done last, so that text printed since the placer was made, such as the collecting message,
    // is avoided too.
    ReserveRuns(&spectrumLabels, text.Buffer(1));
    spectrumLabels.Place();

    // The spiking history, newest step first (a fifth of all neurons firing reaches the top).
    if (const SViewSpikeHistory history = simulation.SpikeHistory(); !demo && history.spikes) {
        // The same figures as the full layout's history rectangle; the two must change together.
        const f32 a = 0.15f * h, b = 0.175f * h;
        u32 s = history.counter % kSpikeHistoryLength;
        for (u32 j = 0; j < kHistoryVertices; ++j) {
            // Steps back before reading, so the first vertex, at the left edge, takes the entry
            // just before the counter's slot. Slot 0 wraps to the end of the ring.
            s = s == 0 ? kSpikeHistoryLength - 1 : s - 1;
            AnalysisVertices[2 * j] = 64.0f + f32(j) * (w - 128.0f) / f32(kHistoryVertices);
            // With 1000 neurons, 100 spikes in a step give 100 * 5 / 1000 = 0.5, half the height;
            // from 200 spikes on, the line stays at the top.
            const f32 share = history.spikes[s] * 5.0f * history.inverseNeuronCount;
            AnalysisVertices[2 * j + 1] = a + std::min(1.0f, share) * (b - 14.0f);
        }
        gl.SetColour(255, 255, 0, 255);
        DrawAnalysisStrip(gl, render.analysis, kHistoryVertices);
    }
    if (demo && view.neuronSelected.load()) DrawElectrodeTrace(render, simulation, w, 0.133f * h);
}

// Returns the factor that brings a sample of kVerboseEegMedianSpan medians to 1. A median is used
// because a few huge start-up values hardly move it. Zeros are skipped, as unfilled slots would
// pull it down, and so are non-finite values, since NaN breaks the ordering nth_element needs.
// With no usable sample the result is 0, which draws flat lines. A caller's scratch vector keeps
// its memory between frames.
f32 VerboseEegScale(const f32* samples, size_t count, std::vector<f32>* scratch) {
    std::vector<f32> own;
    std::vector<f32>& magnitudes = scratch ? *scratch : own;
    magnitudes.clear();
    for (size_t i = 0; i < count; ++i)
        if (samples[i] != 0.0f && std::isfinite(samples[i])) magnitudes.push_back(std::fabs(samples[i]));
    if (magnitudes.empty()) return 0.0f;
    // For an even count this is the upper of the two middle values: 1, 2, 3, 4 gives 3.
    auto middle = magnitudes.begin() + i64(magnitudes.size() / 2);
    std::nth_element(magnitudes.begin(), middle, magnitudes.end());
    const f32 median = *middle;
    if (median > 0.0f) return 1.0f / (kVerboseEegMedianSpan * median);
    return 0.0f;
}

// Copies the rings, derives one scale for all electrodes so that their traces can be compared,
// then draws two columns, even electrodes on the left and odd ones on the right.
void DrawVerboseEeg(CRenderState& render) {
    CTextEngine* textEngine = render.text.get();
    if (!textEngine) return;
    CGlState& gl = render.gl;
    const f32 w = f32(render.view.width.load()), h = f32(render.view.height.load());
    const f32 e = 0.11f * h, top = h - e;
    COverlayProjection overlay(gl, w, h);
    CTextPanelScope panel(textEngine, 1, "verbose EEG", STextBox{32.0f, e, w - 32.0f, top});
    {
        CGLScopedStateEnabler lighting(gl, GL_LIGHTING);
        gl.SetColour(51, 51, 255, 168);
        FillRect2D(32.0f, e, w - 32.0f, top);
    }
    CGLScopedStateDisabler lighting(gl, GL_LIGHTING);

    // A copy of every ring, so that the sampling side waits only for the copy.
    SEegDrawing& d = render.analysis.eeg;
    u32 electrodes = 0, samples = 0, writeIndex = 0;
    {
        // Names, length and write index are taken under the same lock as the samples, so the copy
        // is consistent. Nothing below the block touches the shared data.
        std::lock_guard<std::mutex> guard(engineEeg.Lock());
        if (engineEeg.history && engineEeg.electrodes) {
            electrodes = engineEeg.electrodeCount;
            samples = std::min<u32>(engineEeg.historyLength, kGraphIndexCount);
            writeIndex = engineEeg.writeIndex;
            d.snapshot.assign(engineEeg.history, engineEeg.history + size_t(electrodes) * engineEeg.historyLength);
            d.names.resize(electrodes);
            for (u32 j = 0; j < electrodes; ++j) d.names[j] = engineEeg.electrodes[j].name;
            if (samples < engineEeg.historyLength) electrodes = 0;  // rings too long for the index list
        }
    }
    // At least two electrodes are needed, because the row height divides by electrodes / 2, which
    // is 0 for one.
    if (electrodes >= 2 && samples) {
        const f32 F = VerboseEegScale(d.snapshot.data(), size_t(electrodes) * samples, &d.magnitudes);
        // Creation is attempted once. If it fails or buffers are disabled, valid is not set here
        // and the strips are drawn from client memory.
        if (!d.tried) {
            d.tried = true;
            d.vertices.assign(2 * size_t(samples), 0.0f);
            if (!render.view.renderer.disableVbo)
                d.valid = gl.CreateBuffer(GL_ARRAY_BUFFER_ARB, &d.vertexBuffer, GLsizeiptrARB(samples) * 8,
                                          d.vertices.data(), GL_STREAM_DRAW_ARB, "eegDisplay", __LINE__) &&
                          gl.CreateBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, &d.indexBuffer, GLsizeiptrARB(samples) * 2,
                                          GraphIndexList(), GL_STATIC_DRAW_ARB, "eegDisplay", __LINE__);
        }
        d.vertices.resize(2 * size_t(samples));
        // One row per pair: 16 electrodes in a panel 780 high get rows of 97.5.
        const f32 r = (top - e) / f32(electrodes / 2);
        const f32 c = (w - 64.0f) / 2.0f + 32.0f;
        f32 label = top - 16.0f;
        gl.SetColour(255, 255, 0, 255);
        for (u32 j = 0; j < electrodes; ++j) {
            const bool right = (j & 1) != 0;
            const f32 left = right ? c : 32.0f, end = right ? w - 32.0f : c;
            textEngine->PrintCentred(1, 0.5f * (left + end), label, 13, L"%s", d.names[j].c_str());
            const f32 step = (end - left - 16.0f) / f32(samples);
            // Using samples as the stride is correct because a history longer than the index list
            // has already set electrodes to 0, so here samples equals the ring length.
            const f32* ring = d.snapshot.data() + size_t(j) * samples;
            // Reading starts at the write index and wraps: with 512 samples and an index of 500, k
            // = 12 reads slot 0. Magnitudes hang downwards from 4 pixels below the label, at most
            // r - 20 deep.
            for (u32 k = 0; k < samples; ++k) {
                d.vertices[2 * k] = left + 8.0f + f32(k) * step;
                // A sample beyond the scale (the start-up transient) reaches the row's full height.
                d.vertices[2 * k + 1] =
                    (label - 4.0f) - std::min(1.0f, std::fabs(ring[(writeIndex + k) % samples] * F)) * (r - 20.0f);
            }
            gl.SetColour(255, 255, 0, 255);
            gl.InvalidateArrayState();
            if (d.valid) {
                gl.BindBuffer(GL_ARRAY_BUFFER_ARB, d.vertexBuffer, "eegDisplay", __LINE__);
                glBufferSubDataARB(GL_ARRAY_BUFFER_ARB, 0, GLsizeiptrARB(samples) * 8, d.vertices.data());
                // With buffers bound, the null pointers here and in the draw call are offset 0
                // into them.
                gl.VertexPointer(2, GL_FLOAT, 0, nullptr);
                gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, d.indexBuffer, "eegDisplay", __LINE__);
                glDrawElements(GL_LINE_STRIP, GLsizei(samples), GL_UNSIGNED_SHORT, nullptr);
                // Both bindings are cleared so that later draws from client memory have their
                // pointers read as addresses.
                gl.BindBuffer(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, "eegDisplay", __LINE__);
                gl.BindBuffer(GL_ARRAY_BUFFER_ARB, 0, "eegDisplay", __LINE__);
            } else {
                gl.VertexPointer(2, GL_FLOAT, 0, d.vertices.data());
                glDrawElements(GL_LINE_STRIP, GLsizei(samples), GL_UNSIGNED_SHORT, GraphIndexList());
            }
            gl.InvalidateArrayState();
            // The row moves down after the right column, so an even electrode and its successor
            // share a line.
            if (right) label -= r;
        }
    }
}

// The buffers are deleted before the EEG state is reset, since the reset discards their names. It
// also resets the flag for the creation attempt, and the zero capacity makes the electrode trace
// rebuild on its next draw.
void ReleaseAnalysisPanels(SAnalysisPanelState& panels) {
    DeleteBufferPair(&panels.electrode.vertexBuffer, &panels.electrode.indexBuffer);
    panels.electrode.capacity = 0;
    DeleteBufferPair(&panels.eeg.vertexBuffer, &panels.eeg.indexBuffer);
    panels.eeg = SEegDrawing{};
}

#include "visualisation/AnalysisPanels.h"

#include "NeuroDraw/GlHelpers.h"
#include "NeuroDraw/NeuroDraw.h"
#include "SimulationBlock.h"
#include "compute/StandardEeg.h"
#include "visualisation/KeyCommands.h"
#include "visualisation/NeuronPanel.h"
#include "visualisation/TextEngine.h"
#include "visualisation/ViewState.h"
#include "visualisation/glUtils.h"

#include "varnel/VarnelLog.h"

#include <GL/glew.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

u16 GraphIndexList[kGraphIndexCount];

namespace {

constexpr u32 kAnalysisVertexCount = 2112;
f32 AnalysisVertices[kAnalysisVertexCount * 2];
constexpr u32 kHistoryVertices = 256;
constexpr u32 kElectrodeSamples = 1024;

// The electrode signal of the demonstration layout: a ring of one sample per drawn frame.
struct SInSituEegTrace {
    std::vector<f32> ring, vertices;
    std::vector<u16> indices;
    u32 vertexBuffer = 0, indexBuffer = 0;
    f32 range[1][2] = {{-10000000.0f, 10000000.0f}};
    u32 head = 0;
    u32 capacity = 0;
} InSituEegTrace;

// The verbose EEG panel's copy of the rings and its one buffer pair.
struct SEegDrawing {
    std::vector<f32> snapshot;
    std::vector<std::string> names;
    std::vector<f32> vertices;
    u32 vertexBuffer = 0, indexBuffer = 0;
    bool tried = false, valid = false;
} EegDrawing;

void FilledRect(const SPanelRect& r) { FillRect2D(r.left, r.bottom, r.right, r.top); }

// The whole window in pixels for an overlay; the caller's matrices come back at the end.
class COverlayProjection {
public:
    COverlayProjection(f32 w, f32 h) {
        glMatrixMode(GL_PROJECTION);
        glPushMatrix();
        glMatrixMode(GL_MODELVIEW);
        glPushMatrix();
        SetPixelProjection(i32(w), i32(h));
        glLoadIdentity();
    }
    ~COverlayProjection() {
        glMatrixMode(GL_PROJECTION);
        glPopMatrix();
        glMatrixMode(GL_MODELVIEW);
        glPopMatrix();
    }
    COverlayProjection(const COverlayProjection&) = delete;
    COverlayProjection& operator=(const COverlayProjection&) = delete;
};

u8 AlphaOf(f32 share) { return u8(std::lround(share * 255.0f)); }

// A failed step while the electrode trace makes its buffers: logged, then fatal.
void ElectrodeBufferFailure() { LogMessage(LogFatal, 0, "OpenGL error - unable to allocate VBOs"); }

void DeleteBufferPair(u32* vertexBuffer, u32* indexBuffer) {
    for (u32* name : {vertexBuffer, indexBuffer}) {
        if (*name) glDeleteBuffersARB(1, name);
        *name = 0;
    }
}

// A line strip of `count` vertices of AnalysisVertices (client memory).
void DrawAnalysisStrip(u32 count) {
    InvalidateArrayStateCache();
    CachedVertexPointer(2, GL_FLOAT, 0, AnalysisVertices);
    glDrawElements(GL_LINE_STRIP, GLsizei(count), GL_UNSIGNED_SHORT, GraphIndexList);
    InvalidateArrayStateCache();
}

void DrawElectrodeTrace(SSimulationBlock* block, f32 w, f32 p) {
    SInSituEegTrace& e = InSituEegTrace;
    if (e.capacity != kElectrodeSamples) {
        DeleteBufferPair(&e.vertexBuffer, &e.indexBuffer);
        e.ring.assign(kElectrodeSamples, 0.0f);
        e.vertices.assign(2 * kElectrodeSamples, 0.0f);
        e.indices.resize(kElectrodeSamples);
        for (u32 i = 0; i < kElectrodeSamples; ++i) e.indices[i] = u16(i);
        if (!CreateBufferChecked(GL_ARRAY_BUFFER_ARB, &e.vertexBuffer, GLsizeiptrARB(kElectrodeSamples) * 8,
                                 e.vertices.data(), GL_STREAM_DRAW_ARB, "fftGraph", __LINE__) ||
            !CreateBufferChecked(GL_ELEMENT_ARRAY_BUFFER_ARB, &e.indexBuffer, GLsizeiptrARB(kElectrodeSamples) * 2,
                                 e.indices.data(), GL_STATIC_DRAW_ARB, "fftGraph", __LINE__))
            ElectrodeBufferFailure();
        e.range[0][0] = -10000000.0f;
        e.range[0][1] = 10000000.0f;
        e.head = 0;
        e.capacity = kElectrodeSamples;
    }
    const f32 value = ComputeElectrodeSignal(block);
    e.ring[e.head] = value;
    e.range[0][0] = std::max(e.range[0][0], value);
    e.range[0][1] = std::min(e.range[0][1], value);
    const f32 rowTop = p + 16.0f, rowHeight = p;
    DrawTraceStrips(e.ring.data(), int(kElectrodeSamples), int(std::floor((w - 16.0f) - 16.0f - (0.66f * w - 16.0f))),
                    0.66f * w, &rowTop, &rowHeight, 1, e.range, e.vertices.data(), &e.vertexBuffer, &e.indexBuffer,
                    int(e.head), false, true, 1);
    e.head = e.head + 1 >= kElectrodeSamples ? 0 : e.head + 1;
}

}  // namespace

void InitGraphIndexList() {
    for (u32 i = 0; i < kGraphIndexCount; ++i) GraphIndexList[i] = u16(i);
}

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

void RestartElectrodeTrace() { InSituEegTrace.capacity = ~0u; }

void DrawSpikeAnalysisPanel(SSimulationBlock* block, bool demo) {
    const u32 state = block->simulationState;
    if ((state != SimulationRunning && state != SimulationPaused) || !TextEngine) return;
    const f32 w = f32(WindowWidth.load()), h = f32(WindowHeight.load());
    COverlayProjection overlay(w, h);
    CGLScopedStateDisabler lighting(GL_LIGHTING);
    const SAnalysisLayout l = ComputeAnalysisLayout(w, h, demo);
    const f32 t = l.lineHeight, o = l.opacity;

    // Backgrounds.
    SetColour(20, 20, 84, AlphaOf(0.8f * o));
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
    f32 T = l.plot.top;
    const u8 bandAlpha = AlphaOf(0.66f * o);
    const struct {
        f32 from, to;
        u8 rgb;
    } bands[4] = {{0.0f, 0.08f, 38}, {0.08f, 0.12f, 51}, {0.12f, 0.30f, 64}, {0.30f, 1.0f, 77}};
    for (const auto& band : bands) {
        SetColour(band.rgb, band.rgb, 153, bandAlpha);
        FilledRect({L + band.from * W, L + band.to * W, B, T});
    }

    // Titles.
    CTextEngine& text = *TextEngine;
    text.PrintCentred(1, 0.5f * (l.synapses.left + l.synapses.right), l.synapses.top - t, 2,
                      L"Synapse strength (max. conductance) distribution (mV)");
    if (!demo) {
        text.PrintCentred(1, 0.5f * (l.history.left + l.history.right), l.history.top - t, 2, L"Spiking History");
    } else {
        const f32 x = ((0.66f * w - 16.0f) + (w - 16.0f)) / 2.0f;
        if (ElectrodeRegionName)
            text.PrintCentred(1, x, l.history.top - t, 2, L"Intracortical EEG (Region: %s)", ElectrodeRegionName);
        else
            text.PrintCentred(1, x, l.history.top - t, 2, L"Intracortical EEG");
        if (!NeuronSelected.load()) {
            text.PrintCentred(1, x, l.history.top - 4.0f * t, 2, L"Please select the EEG electrode location");
            text.PrintCentred(1, x, l.history.top - 5.0f * t, 2, L"by clicking on the fMRI slice on the left.");
        }
    }
    // Band limits below and above the plot, band names above it.
    const struct {
        f32 at;
        const wchar_t* label;
    } limits[4] = {{0.0f, L"1 Hz"}, {0.12f, L"12 Hz"}, {0.30f, L"30 Hz"}, {1.0f, L"100 Hz"}},
      names[4] = {{0.04f, L"Delta"}, {0.10f, L"Alpha"}, {0.21f, L"Beta waves"}, {0.65f, L"Gamma waves"}};
    for (const auto& limit : limits) {
        text.PrintCentred(1, L + limit.at * W, B + 2.0f - t, 2, L"%ls", limit.label);
        text.PrintCentred(1, L + limit.at * W, T + 0.33f * t, 2, L"%ls", limit.label);
    }
    for (const auto& name : names) text.PrintCentred(1, L + name.at * W, T + 2.0f - t, 13, L"%ls", name.label);

    const u64 steps = StepCounterOf(block);
    if (SpectrumStillCollecting(steps)) {
        const f32 y = B + (T - B) / 2.0f + (demo ? 0.0f : (t + 2.0f) / 2.0f);
        text.PrintCentred(1, L + W / 2.0f, y, 2, L"Spike frequency analysis is still collecting data...");
        if (!demo)
            text.PrintCentred(1, L + W / 2.0f, y - (t + 2.0f), 2, L"At least %d ms of simulation data is required.",
                              int(SpectrumCollectingMs(block->stepsPerMsInt)));
    } else if (block->spectrumPower) {
        // The spectrum (a spectrum not computed yet lies flat on the axis).
        if (demo) T -= 1.5f * t;
        const u32 n = std::min(std::min(block->spectrumBins, kSpectrumPeakCapacity), kAnalysisVertexCount);
        const f32 step = n ? W / f32(n) : 0.0f;
        const f32 scale = block->spectrumMax > 0.0f ? 0.8f * (T - B) / block->spectrumMax : 0.0f;
        AnalysisVertices[0] = L;
        AnalysisVertices[1] = B;
        for (u32 i = 1; i < n; ++i) {
            const f32 x = L + f32(i) * step, y = B + scale * block->spectrumPower[i];
            AnalysisVertices[2 * i] = x;
            AnalysisVertices[2 * i + 1] = y;
            if (block->spectrumPeaks[i])
                text.PrintCentred(1, x, y + 0.6f * t, 14, L"%.1f Hz", f64(f32(i) * block->spectrumBinWidth));
        }
        SetColour(255, 255, 0, 255);
        if (n) DrawAnalysisStrip(n);

        // The synapse-strength classes.
        const f32 bw = (W - 9.0f * t) / 10.0f;
        if (bw > 1.0f) {
            u32 largest = 0;
            for (u32 j = 0; j < 10; ++j) largest = std::max(largest, block->weightHistogram[j]);
            const f32 y0 = l.synapses.bottom + t;
            const f32 Hb = l.synapses.top - 3.0f * t - l.synapses.bottom;
            const u8 barAlpha = AlphaOf(o);
            for (u32 j = 0; j < 10; ++j) {
                const f32 x = l.synapses.left + l.plotInsetX + f32(j) * (bw + t);
                const f32 ratio = largest ? f32(block->weightHistogram[j]) / f32(largest) : 0.0f;
                text.PrintCentred(1, x + bw / 2.0f, l.synapses.bottom + 4.0f, 13, L"%.0f-%.0f", f64(j), f64(j + 1));
                if (!(ratio > 0.01f)) continue;
                glBegin(GL_QUADS);
                SetColour(38, 38, 204, barAlpha);
                glVertex2f(x, y0);
                glVertex2f(x + bw, y0);
                SetColour(140, 140, 255, barAlpha);
                glVertex2f(x + bw, y0 + ratio * Hb);
                glVertex2f(x, y0 + ratio * Hb);
                glEnd();
                if (block->weightHistogramTotal)
                    text.PrintCentred(1, x + bw / 2.0f, y0 - t / 2.0f + ratio * Hb / 2.0f, 14, L"%.3f%%",
                                      f64(100.0f * f32(block->weightHistogram[j]) / f32(block->weightHistogramTotal)));
            }
        }
    }

    // The spiking history, newest step first (a fifth of all neurons firing reaches the top).
    if (!demo && block->spikeHistory) {
        const f32 a = 0.15f * h, b = 0.175f * h;
        u32 s = block->spikeHistoryCounter % kSpikeHistoryLength;
        for (u32 j = 0; j < kHistoryVertices; ++j) {
            s = s == 0 ? kSpikeHistoryLength - 1 : s - 1;
            AnalysisVertices[2 * j] = 64.0f + f32(j) * (w - 128.0f) / f32(kHistoryVertices);
            AnalysisVertices[2 * j + 1] = a + std::min(1.0f, block->spikeHistory[s] * 5.0f * block->inverseNeuronCount) * (b - 14.0f);
        }
        SetColour(255, 255, 0, 255);
        DrawAnalysisStrip(kHistoryVertices);
    }
    if (demo && NeuronSelected.load()) DrawElectrodeTrace(block, w, 0.133f * h);
}

f32 VerboseEegScale(f32 lo, f32 hi) {
    const f32 span = std::fabs(lo) + std::fabs(hi);
    return span > 0.0f ? 1.0f / span : 0.0f;
}

void DrawVerboseEeg() {
    if (!TextEngine) return;
    const f32 w = f32(WindowWidth.load()), h = f32(WindowHeight.load());
    const f32 e = 0.11f * h, top = h - e;
    COverlayProjection overlay(w, h);
    {
        CGLScopedStateEnabler lighting(GL_LIGHTING);
        SetColour(51, 51, 255, 168);
        FillRect2D(32.0f, e, w - 32.0f, top);
    }
    CGLScopedStateDisabler lighting(GL_LIGHTING);

    // A copy of every ring, so that the sampling side waits only for the copy.
    SEegDrawing& d = EegDrawing;
    u32 electrodes = 0, samples = 0, writeIndex = 0;
    {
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
    if (electrodes >= 2 && samples) {
        f32 lo = d.snapshot[0], hi = d.snapshot[0];
        for (f32 v : d.snapshot) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
        const f32 F = VerboseEegScale(lo, hi);
        if (!d.tried) {
            d.tried = true;
            d.vertices.assign(2 * size_t(samples), 0.0f);
            if (!DisableVbo)
                d.valid = CreateBufferChecked(GL_ARRAY_BUFFER_ARB, &d.vertexBuffer, GLsizeiptrARB(samples) * 8,
                                              d.vertices.data(), GL_STREAM_DRAW_ARB, "eegDisplay", __LINE__) &&
                          CreateBufferChecked(GL_ELEMENT_ARRAY_BUFFER_ARB, &d.indexBuffer, GLsizeiptrARB(samples) * 2,
                                              GraphIndexList, GL_STATIC_DRAW_ARB, "eegDisplay", __LINE__);
        }
        d.vertices.resize(2 * size_t(samples));
        const f32 r = (top - e) / f32(electrodes / 2);
        const f32 c = (w - 64.0f) / 2.0f + 32.0f;
        f32 label = top - 16.0f;
        SetColour(255, 255, 0, 255);
        for (u32 j = 0; j < electrodes; ++j) {
            const bool right = (j & 1) != 0;
            const f32 left = right ? c : 32.0f, end = right ? w - 32.0f : c;
            TextEngine->PrintCentred(1, 0.5f * (left + end), label, 13, L"%s", d.names[j].c_str());
            const f32 step = (end - left - 16.0f) / f32(samples);
            const f32* ring = d.snapshot.data() + size_t(j) * samples;
            for (u32 k = 0; k < samples; ++k) {
                d.vertices[2 * k] = left + 8.0f + f32(k) * step;
                d.vertices[2 * k + 1] = (label - 4.0f) - std::fabs(ring[(writeIndex + k) % samples] * F) * (r - 20.0f);
            }
            SetColour(255, 255, 0, 255);
            InvalidateArrayStateCache();
            if (d.valid) {
                BindBufferChecked(GL_ARRAY_BUFFER_ARB, d.vertexBuffer, "eegDisplay", __LINE__);
                glBufferSubDataARB(GL_ARRAY_BUFFER_ARB, 0, GLsizeiptrARB(samples) * 8, d.vertices.data());
                CachedVertexPointer(2, GL_FLOAT, 0, nullptr);
                BindBufferChecked(GL_ELEMENT_ARRAY_BUFFER_ARB, d.indexBuffer, "eegDisplay", __LINE__);
                glDrawElements(GL_LINE_STRIP, GLsizei(samples), GL_UNSIGNED_SHORT, nullptr);
                BindBufferChecked(GL_ELEMENT_ARRAY_BUFFER_ARB, 0, "eegDisplay", __LINE__);
                BindBufferChecked(GL_ARRAY_BUFFER_ARB, 0, "eegDisplay", __LINE__);
            } else {
                CachedVertexPointer(2, GL_FLOAT, 0, d.vertices.data());
                glDrawElements(GL_LINE_STRIP, GLsizei(samples), GL_UNSIGNED_SHORT, GraphIndexList);
            }
            InvalidateArrayStateCache();
            if (right) label -= r;
        }
    }
}

void ReleaseAnalysisPanels() {
    DeleteBufferPair(&InSituEegTrace.vertexBuffer, &InSituEegTrace.indexBuffer);
    InSituEegTrace.capacity = 0;
    DeleteBufferPair(&EegDrawing.vertexBuffer, &EegDrawing.indexBuffer);
    EegDrawing = SEegDrawing{};
}

#pragma once
// Two overlays of measures the kernel collects: the spike analysis panel (key F5) with the power
// spectrum of the network's spike count and the EEG frequency bands, the distribution of synapse
// strengths, and the recent spiking history (or, in the demonstration layout, the intracortical
// EEG at the picked electrode); and the verbose EEG panel (key F2) with the 22 standard
// electrodes. Render thread only, in the overlay pass; their text goes into text buffer 1.
#include "varnel/VarnelTypes.h"

#include <cstddef>
#include <string>
#include <vector>

class CSimulationView;
class CRenderState;

/// 0, 1, ..., 4095: the indices of the spectrum and spiking-history strips.
inline constexpr u32 kGraphIndexCount = 4096;
const u16* GraphIndexList();

/// The electrode signal of the demonstration layout: a ring of one sample per drawn frame.
struct SInSituEegTrace {
    std::vector<f32> ring, vertices;
    std::vector<u16> indices;
    u32 vertexBuffer = 0, indexBuffer = 0;
    f32 range[1][2] = {{-10000000.0f, 10000000.0f}};
    u32 head = 0;
    u32 capacity = 0;
};
/// The verbose EEG panel's copy of the rings and its one buffer pair.
struct SEegDrawing {
    std::vector<f32> snapshot;
    std::vector<f32> magnitudes;
    std::vector<std::string> names;
    std::vector<f32> vertices;
    u32 vertexBuffer = 0, indexBuffer = 0;
    bool tried = false, valid = false;
};
/// What the render thread keeps of the two panels between frames.
struct SAnalysisPanelState {
    static constexpr u32 kVertexCount = 2112;
    f32 vertices[kVertexCount * 2] = {};  ///< the spectrum's and the spiking history's strip
    SInSituEegTrace electrode;
    SEegDrawing eeg;
};

/// A rectangle of the window (pixels, y upwards).
struct SPanelRect {
    f32 left, right, bottom, top;
};
/// The analysis panel's layout for a window of w x h.
struct SAnalysisLayout {
    f32 lineHeight;    ///< t
    f32 opacity;       ///< o
    f32 plotInsetX;    ///< inset of the spectrum plot within its panel, left and right
    f32 plotInsetY;    ///< the same, top and bottom
    SPanelRect history;   ///< the spiking history (normal layout) or the electrode (demonstration layout)
    SPanelRect synapses;  ///< the synapse-strength distribution
    SPanelRect spectrum;  ///< the spectrum panel
    SPanelRect plot;      ///< the spectrum plot inside it
};
SAnalysisLayout ComputeAnalysisLayout(f32 w, f32 h, bool demoLayout);

/// Steps of spike counts the spectrum needs before it is shown: it shows from step 2049 on.
inline constexpr u64 kSpectrumSteps = 2048;
inline bool SpectrumStillCollecting(u64 stepCount) { return stepCount <= kSpectrumSteps; }
/// The milliseconds of simulation the "still collecting" hint asks for.
inline u32 SpectrumCollectingMs(u32 stepsPerMs) { return u32(kSpectrumSteps) / (stepsPerMs ? stepsPerMs : 1); }

/// The analysis panel (nothing unless a simulation runs or is paused).
void DrawSpikeAnalysisPanel(CRenderState& render, const CSimulationView& simulation, bool demoLayout);
/// The verbose EEG panel from the engine's standard EEG.
void DrawVerboseEeg(CRenderState& render);
/// Deletes the panels' buffers (before the render thread's context goes).
void ReleaseAnalysisPanels(SAnalysisPanelState& panels);

/// The verbose EEG's traces share one scale, robust against the few large samples of the
/// start-up transient: the median of the magnitudes of all electrodes' samples (the slots not
/// filled yet, which hold 0, left out) takes this share of a row's full height, and samples
/// beyond the full height are drawn at it.
inline constexpr f32 kVerboseEegMedianSpan = 4.0f;
/// That scale for `count` samples (1 / (4 x median |sample|)); 0 when every sample is 0 (flat
/// traces on their base lines). `scratch` (may be null) holds the magnitudes.
f32 VerboseEegScale(const f32* samples, size_t count, std::vector<f32>* scratch = nullptr);

#pragma once
// The picked neuron explained: a text column in the lower band (what the neuron is, where it
// sits, how it is connected, its membrane model and parameters), for V1 neurons of a simulated
// visual pathway a grid of the weights of its LGN inputs, eight electrophysiology traces of its
// selected compartment and of the intracortical electrode around it, and in the upper right view
// the close-up with the weight of every synapse written at its source. Drawn by the scene on the
// render thread with the block's state lock held.
#include "varnel/VarnelTypes.h"

#include <string>
#include <vector>

class CSimulationView;
struct SNeuronRecord;
class CRenderState;
class CTextEngine;
class CViewState;
class ILineNetworkSource;

/// One line of the text column: how far below the previous line, its style, its indent, its text.
struct SInfoLine {
    f32 down;
    u32 style;
    f32 indent;
    std::wstring text;
};
/// The column's lines for neuron `neuron` in a window's view (the first at the column's top
/// line), the neuron's placement as `network` tells it. A neuron of the brainstem's PPT or the
/// reticular nucleus names its structure as the electrode's region.
std::vector<SInfoLine> NeuronInfoLines(CViewState& view, const ILineNetworkSource& network,
                                       const CSimulationView& simulation, u32 neuron);

/// Hints, the text column and (for a V1 neuron of the visual pathway) the LGN weight grid.
void DrawNeuronInfoColumn(CRenderState& render, const CSimulationView& simulation);
/// Takes one sample of the eight traces (while the simulation runs) and draws them.
void UpdateAndDrawTraces(CRenderState& render, const CSimulationView& simulation);
/// The close-up in the upper right view, the synapse weights at their sources and the soma.
void DrawSelectedNeuronDetail(CRenderState& render, const CSimulationView& simulation, const SNeuronRecord* record);
/// The same for the selected neuron, when one is selected (the scene's side view).
void DrawSelectedNeuronView(CRenderState& render, const CSimulationView& simulation);

/// The intracortical EEG sample: over the electrode's neurons of a window's view and all their
/// compartments the sum of the synaptic and axial currents (0 for an empty list).
f32 ComputeElectrodeSignal(const CViewState& view, const CSimulationView& simulation);
/// The same over a given list.
f32 ElectrodeSignalOf(const CSimulationView& simulation, const u32* neurons, u32 count);
/// A neuron's mean spike rate (per second) for `spikes` after `steps` steps of `stepMs`: the
/// divisor is at least one second.
f32 SpikeRatePerSecond(u32 spikes, u64 steps, f32 stepMs);

/// One synapse's label in the close-up: at its source's soma, in its colour, with its weight and
/// the source's type.
struct SSynapseLabel {
    f32 point[3];
    u8 colour[4];
    f32 priority;     ///< the selected compartment's above the others, each by its weight
    char text[96];
};
/// The on-screen size of a synapse label's em: as the label's distance asks, within these.
inline constexpr f32 kSynapseLabelSmallestEm = 10.0f, kSynapseLabelLargestEm = 16.0f;
/// Draws the labels in the current scene transform, the most important first, each only where it
/// lies inside the view and clears the labels drawn before it (so crowded labels are thinned);
/// their boxes go into text buffer 0's scene labels. Sorts `labels`.
void DrawSynapseLabels(CRenderState& render, std::vector<SSynapseLabel>& labels);

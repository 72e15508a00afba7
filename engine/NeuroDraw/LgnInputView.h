#pragma once
// The LGN inputs of the selected neuron: in a simulation of the visual pathway, a picked V1
// neuron's soma synapses from LGN ON and OFF relay neurons, in a fixed order (by the relays' map
// slots), with their present weights scaled for display. The neuron information panel draws them
// as small receptive-field grids. One view per built network (network construction makes it
// when the retina is simulated); picking on the window thread fills it and the panel on the
// render thread refreshes its weights, each holding the block's state lock.
#include "NeuroDraw/SimulationView.h"
#include "varnel/VarnelTypes.h"

struct SSimulationBlock;
struct SNeuronRecord;

/// One listed input: the relay neuron, the synapse's slot among the soma's synapses, ON or OFF.
struct SLgnInput {
    u32 source;
    u32 slot;
    u32 isOn;
};

/// Entries of each list that are used.
inline constexpr u32 MaxLgnInputs = 32;
/// Room of each list and weight array.
inline constexpr u32 kLgnInputCapacity = 64;

class CLgnInputView {
public:
    /// Keeps the view of the simulation; the lists stay empty until the first selection.
    explicit CLgnInputView(const CSimulationView& simulation);

    /// Rebuilds both lists for the neuron: the first 32 soma synapses from ON relays and the
    /// first 32 from OFF relays (in slot order; a source on both lists counts as ON), each list
    /// then ordered by the relays' map slots.
    void SelectNeuron(const SNeuronRecord* record);
    /// Refreshes the display weights from the live synapse weights: w x 0.05 within 0 .. 1.
    void UpdateWeights();

    CSimulationView simulation;
    u32 onCount = 0;
    u32 offCount = 0;
    u32 neuronIndex = 0xFFFFFFFFu;
    SLgnInput onInputs[kLgnInputCapacity] = {};
    SLgnInput offInputs[kLgnInputCapacity] = {};
    f32 onWeights[kLgnInputCapacity] = {};
    f32 offWeights[kLgnInputCapacity] = {};
    /// The synapse storage of the listed neuron's soma (its weights are read from here).
    const void* somaSynapses = nullptr;
};

/// The order of the lists: by the key ((map column + 4 x map row) << 16) of each input's relay
/// neuron, computed and compared as unsigned 32-bit numbers; -1, 0 or 1. A source outside the
/// network is the fatal message of the neuron lookup.
int CompareLgnInputs(const CSimulationView& simulation, const SLgnInput* a, const SLgnInput* b);
/// The sort key of a relay neuron (0 when network construction placed it on no map slot).
u32 LgnInputKey(const CSimulationView& simulation, u32 source);

/// Display value of a synapse weight: min(1, max(0, w x 0.05)).
f32 LgnDisplayWeight(f32 weight);

/// Makes the network's view, published in the block's engine context, (the network build's step); the view of the
/// previous network goes. Null when memory runs out.
void CreateLgnInputView(SSimulationBlock* block);

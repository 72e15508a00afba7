/*
 * Finds which relay neurons feed the soma of a selected neuron and turns the weights of those
 * synapses into display values. SelectNeuron records each input's source and slot together with
 * the soma's synapse storage, and UpdateWeights later reads live weights through them, so that
 * storage has to stay valid while the selection stands. The view itself is owned here, and the
 * engine context holds only a plain pointer to it.
 */
#include "NeuroDraw/LgnInputView.h"

#include "NeuroDraw/SimulationView.h"
#include "NeuronIndex.h"
#include "SimulationBlock.h"
#include "SynapseLookup.h"
#include "circuit/NetworkBuild.h"
#include "circuit/brainMesh.h"
#include "control/EngineContext.h"
#include "neuronData.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

namespace {

// The view of the network built last (the block keeps a plain pointer to it).
std::unique_ptr<CLgnInputView> networkLgnView;

bool Listed(const i32* list, u32 count, u32 neuron) {
    if (!list) return false;
    for (u32 i = 0; i < count; ++i)
        if (u32(list[i]) == neuron) return true;
    return false;
}

// Weight of excitatory soma slot i: element i mod 4 of group i div 4 of the excitatory section.
f32 SlotWeight(const void* synapses, u32 slot) {
    if (!synapses) return 0.0f;
    // Slot 6, for instance, is element 2 of group 1.
    return static_cast<const SSynapseStateGroup*>(synapses)[slot / 4].weight[slot % 4];
}

}  // namespace

CLgnInputView::CLgnInputView(const CSimulationView& simulationView) : simulation(simulationView) {}

void CLgnInputView::SelectNeuron(const SNeuronRecord* record) {
    neuronIndex = simulation.IndexOf(record);
    // Everything is cleared before the early return below, so a neuron without compartments shows
    // empty lists and not those of the previous selection.
    memset(onInputs, 0, sizeof onInputs);
    memset(offInputs, 0, sizeof offInputs);
    memset(onWeights, 0, sizeof onWeights);
    memset(offWeights, 0, sizeof offWeights);
    onCount = offCount = 0;
    somaSynapses = nullptr;
    if (!record->compartments || !record->compartmentCount) return;
    const u8 node = simulation.NodeOf(neuronIndex);
    const SCompartment& soma = record->compartments[0];
    somaSynapses = soma.synapseState;
    const u32 onRelays = simulation.LgnOnRelayCount(), offRelays = simulation.LgnOffRelayCount();
    for (u32 i = 0; i < soma.excitatorySynapseCount; ++i) {
        const SSynapse* s = simulation.Synapse(node, u64(soma.firstSynapse) + i);
        if (IsExternalSource(*s)) continue;
        const u32 source = s->source;
        if (Listed(simulation.LgnOnRelays(), onRelays, source)) {
            // The slot is stored with the source so that the weight can still be found after
            // sorting. Once the list is full, further ON inputs are dropped; they are not tried
            // against the OFF list.
            if (onCount < MaxLgnInputs) onInputs[onCount++] = SLgnInput{source, i, 1};
        } else if (Listed(simulation.LgnOffRelays(), offRelays, source)) {
            if (offCount < MaxLgnInputs) offInputs[offCount++] = SLgnInput{source, i, 0};
        }
    }
    const auto before = [this](const SLgnInput& a, const SLgnInput& b) {
        return CompareLgnInputs(simulation, &a, &b) < 0;
    };
    // std::sort is not stable, so inputs with equal keys may end up in either order.
    if (onCount) std::sort(onInputs, onInputs + onCount, before);
    if (offCount) std::sort(offInputs, offInputs + offCount, before);
}

void CLgnInputView::UpdateWeights() {
    for (u32 i = 0; i < onCount; ++i) onWeights[i] = LgnDisplayWeight(SlotWeight(somaSynapses, onInputs[i].slot));
    for (u32 i = 0; i < offCount; ++i) offWeights[i] = LgnDisplayWeight(SlotWeight(somaSynapses, offInputs[i].slot));
}

// A weight of 8 shows as 0.4, 20 or more as 1, and a negative one as 0.
f32 LgnDisplayWeight(f32 weight) { return std::min(1.0f, std::max(0.0f, weight * 0.05f)); }

u32 LgnInputKey(const CSimulationView& simulation, u32 source) {
    // The lookup checks the index (an index outside the network ends the process).
    simulation.Neuron(source);
    if (!BrainGeometry.Placement || source >= BrainGeometry.NeuronCount) return 0;
    const SNeuronPlacement& p = BrainGeometry.Placement[source];
    // Column 2, row 3 gives 2 + 12 = 14, so the key is 0xE0000. Column 0, row 0 gives 0, the same
    // key as a relay without a placement.
    return u32(p.MapX + 4u * p.MapY) << 16;
}

int CompareLgnInputs(const CSimulationView& simulation, const SLgnInput* a, const SLgnInput* b) {
    const u32 ka = LgnInputKey(simulation, a->source), kb = LgnInputKey(simulation, b->source);
    return ka > kb ? 1 : (ka < kb ? -1 : 0);
}

void CreateLgnInputView(SSimulationBlock* block) {
    CLgnInputView*& published = EngineContextOf(block).lgnInputView;
    // The pointer is withdrawn before reset destroys the old view, so the context does not point
    // at a deleted object in between.
    published = nullptr;
    networkLgnView.reset(new (std::nothrow) CLgnInputView(CSimulationView(block)));
    published = networkLgnView.get();
}

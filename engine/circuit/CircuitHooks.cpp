/*
 * Puts network construction's functions into the compute layer's hook record and into a network
 * view, so that the compute layer reaches them through pointers. Each classification query passes
 * the Placed test before it asks the classification code. For a neuron without a placement the
 * bool queries answer false, and no query writes its outputs.
 */
#include "circuit/CircuitHooks.h"

#include "circuit/NeuronClassification.h"
#include "circuit/SensoryStimulator.h"
#include "circuit/brainMesh.h"
#include "compute/ComputeMgr.h"
#include "compute/EngineWords.h"
#include "compute/MeasureNetwork.h"

namespace {

// The view's queries are there for the life of the library, the network's placement only while
// a network is built: a neuron that is not placed has no answer.
bool Placed(u32 neuron) {
    const SCircuitGeometry& g = BrainGeometry;
    return g.Placement && g.NeuronTriangle && neuron < g.NeuronCount;
}

bool V1SensoryNeuron(const SSimulationBlock* block, u32 neuron) {
    return Placed(neuron) && IsV1SensoryNeuron(block, neuron);
}

bool NeuronMapUv(const SSimulationBlock* block, u32 neuron, u8* side, f32* u, f32* v) {
    return Placed(neuron) && GetNeuronMapUv(block, neuron, side, u, v);
}

void V1VisualFieldPos(const SSimulationBlock* block, u32 neuron, const SNeuronRecord* record, f32* u, f32* v) {
    // Nothing tells the caller that the neuron is not placed: u and v then keep what they held, so
    // they need a value before the call.
    if (Placed(neuron)) GetV1VisualFieldPos(block, record, u, v);
}

bool MappedThalamicRelay(const SSimulationBlock* block, u32 neuron) {
    u8 side = 0;
    return Placed(neuron) && IsMappedThalamicRelayNeuron(block, neuron, &side);
}

bool MapCell(const SSimulationBlock* block, u32 neuron, u16* a, u16* b) {
    u8 side = 0;
    // A placed neuron without a map side also ends here, before either output is written.
    if (!Placed(neuron) || !GetNeuronMapSide(block, neuron, &side)) return false;
    *a = BrainGeometry.Placement[neuron].MapX;
    *b = BrainGeometry.Placement[neuron].MapY;
    return true;
}

}  // namespace

void InstallNetworkQueries(SNetworkView* view) {
    view->isV1SensoryNeuron = V1SensoryNeuron;
    view->getNeuronMapUv = NeuronMapUv;
    view->getV1VisualFieldPos = V1VisualFieldPos;
    view->isMappedThalamicRelayNeuron = MappedThalamicRelay;
    view->getMapCell = MapCell;
}

void InstallCircuitHooks() {
    computeHooks.sensoryStimulus = FireSensoryStimulus;
    InstallNetworkQueries(&networkView);
}

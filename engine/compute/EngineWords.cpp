// The engine-wide words and the experiment panel's region and layer test.
#include "compute/EngineWords.h"

#include "anatomy/BrainModel.h"
#include "neuronData.h"

std::atomic<u32> selectedNeuron{0};
std::atomic<u32> currentPulseRequest{0};
std::atomic<u8> recordingFlag{0};
std::atomic<u8> hostControllerFlag{0};
SNetworkView networkView;
std::atomic<IVarnelEvent*> frameDoneEvent{nullptr};

bool NeuronPassesExperimentSwitches(const SSimulationBlock* block, u32 neuron, const SCompartment& soma) {
    const bool cortical = soma.layer < LayerSlotNonCortical;
    // The side of the neuron's placement triangle (the brain model names one for every triangle,
    // brainstem triangles by their first vertex, so the hemisphere switches always apply), else
    // of its soma: at or right of the midline is right. The measures' rule, for the same soma.
    const u32 triangle = NeuronTriangle(networkView, neuron);
    const u32 right = triangle != 0xFFFFFFFFu ? (networkView.brain->IsRightSideTriangle(triangle) ? 1 : 0)
                                              : (soma.position[0] >= block->volumeCentre[0] ? 1 : 0);
    if (!block->experimentHemisphere[(cortical ? 0 : 2) + right]) return false;
    if (cortical) {
        // Layers II and III share one switch.
        static constexpr u8 kLayerSwitch[6] = {0, 1, 1, 2, 3, 4};
        if (!block->experimentLayer[kLayerSwitch[soma.layer]]) return false;
    }
    return true;
}

void ResetEngineWords() {
    selectedNeuron.store(0);
    currentPulseRequest.store(0);
    recordingFlag.store(0);
    hostControllerFlag.store(0);
    networkView = SNetworkView{};
    frameDoneEvent.store(nullptr);
}

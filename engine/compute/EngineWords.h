#pragma once
// Engine-wide words that other threads (the 3-D view, the request/reply handler, the front end,
// network construction) set and the compute threads read every step, in one place so that every
// user names the same ones.
//
// The per-simulation settings of the same kind live in the simulation block and are read there:
// the injected-current flag with its per-neuron offset table and per-compartment currents
// (`injectedCurrentFlag`, `injectedCurrentIndex`, `injectedCurrents`), the experiment switches
// (`experimentsEnabled`, `experimentHemisphere`, `experimentLayer`, `experimentReceptor`) and the
// spontaneous-release flags (`thalamicMpspInsertion`, `corticalMpspInsertion`).
//
// Words written while the compute threads run are atomics read with relaxed order: a value of
// either step is acceptable, a torn or cached-forever one is not.
#include "compute/MeasureNetwork.h"

#include "varnel/VarnelTypes.h"

#include <atomic>

class IVarnelEvent;

// ---- Set by the 3-D view -----------------------------------------------------------------

/// Index of the neuron picked in the 3-D view.
extern std::atomic<u32> selectedNeuron;

/// Current pulse request for the selected neuron: 0 none, 1 a positive pulse, any other value a
/// negative one. The compartment update of the selected neuron takes it (and clears it) in the
/// step after it is set.
extern std::atomic<u32> currentPulseRequest;

/// Pulse values applied to the selected neuron's soma for one step.
inline constexpr f32 kPositivePulseCurrent = 5000.0f;
inline constexpr f32 kNegativePulseCurrent = -5000.0f;

/// Set while the window records one simulation step per rendered frame (read by the capture gate
/// at the end of a step).
extern std::atomic<u8> recordingFlag;

/// The window's frame-done event (automatic reset), set after each rendered frame; the capture
/// gate waits on it while recording. Null while there is no window: the gate then never waits.
extern std::atomic<IVarnelEvent*> frameDoneEvent;

/// One byte per neuron that the compute threads fill with the soma's voltage colour, handed to
/// the compute-thread pool by the window (`SetVoltageOutput`).
struct SVoltageColourOutput {
    u8* bytes;    ///< byte n for neuron n; null while no buffer is attached
    u32 width;    ///< display width the buffer was made for (kept, not used by the step)
    u32 height;   ///< display height the buffer was made for (kept, not used by the step)
};

/// The colour byte of a soma voltage on a type's scale [lower, upper]: 0 at or below lower, else
/// floor(min(1, (v - lower) / (upper - lower)) x 255). A scale with upper <= lower (a type whose
/// background current lifts its lower bound to its peak) has no width to divide by and writes 0.
inline u8 VoltageColourByte(f32 v, f32 lower, f32 upper) {
    if (!(upper > lower) || !(v > lower)) return 0;
    f32 r = (v - lower) / (upper - lower);
    if (r > 1.0f) r = 1.0f;
    return u8(r * 255.0f);
}

// ---- Set by the front end and the simulation controller ----------------------------------

/// Set when the first simulation controller is created by a host: compute threads then produce
/// voltage colour bytes whenever a colour buffer is attached, with or without the 3-D view.
extern std::atomic<u8> hostControllerFlag;

// The warm-up noise and the step a run stops at are the run's settings (RunSettings.h), which the
// compute manager is handed.

// ---- Set by network construction ----------------------------------------------------------

/// The engine's view of the built network (placement triangles, the brain model, the visual
/// pathway's answers): network construction fills it when it has built a network and clears it
/// when the network is released; the kernels and the measures read it.
extern SNetworkView networkView;

/// The placement triangle of every neuron index (networkView's array under the name the compute
/// threads use).
inline const u32*& neuronPlacementTriangle = networkView.placementTriangle;

/// Whether the neuron is a V1 sensory neuron, as networkView answers (network construction's
/// IsV1SensoryNeuron once installed; false for a view that gives no answer).
inline bool ViewIsV1SensoryNeuron(const SSimulationBlock* block, u32 neuron) {
    bool (*test)(const SSimulationBlock*, u32) = networkView.isV1SensoryNeuron;
    return test && test(block, neuron);
}

/// Whether neuron `n` passes the experiment panel's region and layer switches of the block: the
/// hemisphere switch of its side (cortex left/right for soma layer slots below 6, thalamus
/// left/right otherwise; the side from its placement triangle, or for a neuron without one from
/// its soma's x against the midline), then for cortical slots the layer switch (slot 0 layer I,
/// 1 and 2 layers II/III, 3 IV, 4 V, 5 VI). Used by the switched kernels and by the
/// spontaneous-release gate.
bool NeuronPassesExperimentSwitches(const SSimulationBlock* block, u32 neuron, const SCompartment& soma);

/// Puts every word above back to its start value (tests, and a process that rebuilds its engine).
void ResetEngineWords();

#pragma once
// What the measures of the running network (EEG, printouts, dumps) need to know about a neuron
// beyond its records: where network construction placed it, what the visual pathway made of it,
// and how the brain model names the place. Network construction fills one SNetworkView when it
// has built a network; the measures only read it. Every function pointer may be null, which
// answers "no" (no V1 sensory neuron, no map placement, ...), so a network without a visual
// pathway or without a brain model needs nothing but the records.
#include "neuronData.h"
#include "runtime/HookRecord.h"

#include "varnel/VarnelTypes.h"

class CBrainModel;
struct SVertex4;

/// The queries of the network view that network construction answers, declared once
/// (runtime/HookRecord.h): its installer fills them when the engine library loads.
#define BRENMOOR_NETWORK_QUERIES(ENTRY)                                                                     \
    /* whether the neuron is a V1 sensory neuron */                                                         \
    ENTRY(isV1SensoryNeuron, circuit, nullptr, bool, (const SSimulationBlock* block, u32 neuron))           \
    /* the neuron's visual-map side and position (u, v), when the visual pathway placed it */               \
    ENTRY(getNeuronMapUv, circuit, nullptr, bool,                                                           \
          (const SSimulationBlock* block, u32 neuron, u8* side, f32* u, f32* v))                            \
    /* the visual-field position of a V1 sensory neuron (printed in place of its map position) */           \
    ENTRY(getV1VisualFieldPos, circuit, nullptr, void,                                                      \
          (const SSimulationBlock* block, u32 neuron, const SNeuronRecord* record, f32* u, f32* v))         \
    /* whether the neuron is a thalamic relay or interneuron with a visual-map placement */                 \
    ENTRY(isMappedThalamicRelayNeuron, circuit, nullptr, bool, (const SSimulationBlock* block, u32 neuron)) \
    /* the two 16-bit visual-map cell coordinates (a first, b second) of the neuron's placement */          \
    ENTRY(getMapCell, circuit, nullptr, bool, (const SSimulationBlock* block, u32 neuron, u16* a, u16* b))

struct SNetworkView {
    /// The brain geometry that placement triangles index; null when no brain model is loaded.
    const CBrainModel* brain = nullptr;
    /// Per neuron index the global triangle it was placed on, or a value at or beyond the
    /// brain's triangle count when it has none; null: no neuron is placed on a triangle.
    const u32* placementTriangle = nullptr;
    /// Per-triangle positions of the joined geometry: triangle t is at trianglePositions[t x
    /// trianglePositionStride] (stride 3 on the flattened three-vertices-per-triangle array gives
    /// the first vertex). Null when the geometry has not been joined.
    const SVertex4* trianglePositions = nullptr;
    u32 trianglePositionStride = 1;  ///< entries from one triangle's position to the next
    u32 trianglePositionCount = 0;   ///< triangles the position array holds

    /// The queries network construction answers (BRENMOOR_NETWORK_QUERIES), the record's last
    /// members.
    BRENMOOR_NETWORK_QUERIES(BRENMOOR_HOOK_MEMBER_STARTING)
};
BRENMOOR_HOOK_RECORD_TAIL_CHECK(SNetworkView, isV1SensoryNeuron, BRENMOOR_NETWORK_QUERIES);

/// Global triangle count of the view's brain (0 without one).
u32 ViewTriangleCount(const SNetworkView& view);
/// The neuron's placement triangle, or 0xFFFFFFFF when it has none inside the brain.
u32 NeuronTriangle(const SNetworkView& view, u32 neuron);

/// Hemisphere of a neuron, 0 left or 1 right: the side of its placement triangle; a neuron on no
/// triangle is on the right when its soma's x is not below the block's midline x.
u8 MeasureNeuronHemisphere(const SNetworkView& view, const SSimulationBlock* block, u32 neuron,
                           const SNeuronRecord* record);
/// Region code of the neuron's placement triangle (cortical label or thalamic nucleus), 0xFFFF
/// when it has none.
u16 NeuronRegionCode(const SNetworkView& view, u32 neuron);
/// Printable region of the neuron: the region's name, "brainstem" for a brainstem triangle,
/// "unknown" when there is none.
const char* NeuronRegionName(const SNetworkView& view, u32 neuron);

/// The neuron-type name of runtime type `typeIndex` ("unknown" without a project or type).
const char* NeuronTypeName(const SSimulationBlock* block, u8 typeIndex);
/// The base-type name of runtime neuron type `typeIndex` ("unknown" when missing).
const char* BaseTypeNameOfNeuronType(const SSimulationBlock* block, u8 typeIndex);

/// The map-position suffix " (UV: %.3f,%.3f)" of a neuron: its visual-field position when it
/// is a V1 sensory neuron, its map position when it has one, else empty. `out` holds 64 bytes.
void FormatMapPosition(const SNetworkView& view, const SSimulationBlock* block, u32 neuron,
                       const SNeuronRecord* record, char out[64]);

/// Whether the neuron is listed among the block's LGN ON (OFF) relay neurons.
bool InLgnOnRelayList(const SSimulationBlock* block, u32 neuron);
bool InLgnOffRelayList(const SSimulationBlock* block, u32 neuron);

/// Bits of a relay membership table: one byte per neuron index.
enum LgnRelayMembership : u8 { RelayOn = 1, RelayOff = 2 };
/// A table of NumNeurons bytes with RelayOn / RelayOff set for the listed neurons (list entries
/// outside the network are ignored), so that per-synapse membership tests cost one load.
/// Null when the network is empty; release with delete[].
u8* BuildLgnRelayMembership(const SSimulationBlock* block);

/// Weight of synapse `poolIndex` of compartment `c`: excitatory element or inhibitory element of
/// its storage by `excitatory`. 0 when the compartment has no storage or the element lies
/// outside the section.
f32 CompartmentSynapseWeight(const SCompartment& c, u32 poolIndex, bool excitatory);

/// Most ON and most OFF inputs of a V1 neuron that are kept.
inline constexpr u32 kMaxV1Inputs = 64;

/// One LGN input of a V1 neuron's soma.
struct SV1Input {
    u32 neuron;   ///< presynaptic LGN relay neuron
    u32 synapse;  ///< pool index of the synapse
};

/// ON and OFF inputs of a V1 neuron's soma, in synapse order.
struct SV1Inputs {
    SV1Input on[kMaxV1Inputs];
    SV1Input off[kMaxV1Inputs];
    u32 onCount;
    u32 offCount;
};

/// Collects the soma's excitatory synapses from network neurons in the LGN ON relay list (ON
/// inputs) or else in the OFF list (OFF inputs), at most 64 of each, both lists zero-filled first.
/// `membership` is a table of BuildLgnRelayMembership, or null to scan the block's lists.
void CollectV1Inputs(const SSimulationBlock* block, u32 neuron, const SNeuronRecord* record, const u8* membership,
                     SV1Inputs* out);

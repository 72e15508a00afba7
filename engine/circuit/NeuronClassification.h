#pragma once
// What a neuron of the built network is in terms of the visual pathway (LGN pool cell and its
// polarity, V1 cell, visual-field position) and which layer it belongs to; the hemisphere rule
// these answers share; and the LGN relay lists the build makes once. All are reads of the
// per-neuron arrays that placement filled; the visual-pathway answers are false while the
// block's RetinalInput is clear.
#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

struct SNeuronRecord;

/// Map kinds of the LGN pool (SNeuronPlacement::MapKind).
inline constexpr u32 kMapKindRelayOn = 0x10000003u;
inline constexpr u32 kMapKindRelayOff = 0x10000002u;
inline constexpr u32 kMapKindReticular = 0x8000001u;
inline constexpr u32 kMapKindInterneuron = 0x8000000u;
inline constexpr u32 kMapKindRelayBit = 0x10000000u;

/// Whether a map kind is one of the LGN pool: low byte 2 or 3, or a bit of 0x8000001.
inline bool IsLgnMapKind(u32 kind) { return (kind & 0xFEu) == 2u || (kind & 0x8000001u) != 0; }

/// Rows of the relay list table (block lgnRelayCounts and lgnSideRelays).
enum LgnRelayList : u8 { RelaysLeftOn = 0, RelaysLeftOff = 1, RelaysRightOn = 2, RelaysRightOff = 3 };

/// The hemisphere (0 left, 1 right) of a neuron by its soma triangle: brainstem somata by their
/// x against the midline, the rest by the triangle's range.
u8 NeuronHemisphere(const SSimulationBlock* block, u32 neuron);
/// The same against the midline's x `midline` (SBuildShape::midline, read once by a phase).
u8 NeuronHemisphere(const SSimulationBlock* block, u32 neuron, f32 midline);

bool IsOnV1Triangle(const SSimulationBlock* block, u32 neuron);
bool IsV1SensoryNeuron(const SSimulationBlock* block, u32 neuron);
/// True for an LGN pool cell; `side` becomes 0 for an OFF relay cell, 1 for every other one.
bool GetNeuronMapSide(const SSimulationBlock* block, u32 neuron, u8* side);
/// GetNeuronMapSide, and the cell's base category is 34 or 40.
bool IsMappedThalamicRelayNeuron(const SSimulationBlock* block, u32 neuron, u8* side);
/// GetNeuronMapSide with the cell's map position.
bool GetNeuronMapUv(const SSimulationBlock* block, u32 neuron, u8* side, f32* u, f32* v);
/// The visual-field position of a neuron from its soma triangle's map and its weights.
void GetV1VisualFieldPos(const SSimulationBlock* block, const SNeuronRecord* record, f32* u, f32* v);
/// The visual-field position when the neuron lies on a V1 triangle.
bool GetNeuronVisualFieldPos(const SSimulationBlock* block, u32 neuron, f32* u, f32* v);
/// The name of the neuron type's layer ("Cortex Layer 1" .. "Cortex Layer 6", "Thalamus").
void GetNeuronLayerName(const SSimulationBlock* block, const SNeuronRecord* record, const wchar_t** name);

/// The six relay lists (only with a sensory pool); `lgnWidth` is the LGN map's width in pixels.
void BuildLgnRelayLists(SSimulationBlock* block, u32 lgnWidth);
/// Releases the relay lists and zeroes their counts.
void FreeLgnRelayLists(SSimulationBlock* block);

/// What the synapse growth gave the visual pathway, counted on the somata: per LGN relay cell its
/// retinal inputs, per V1 sensory neuron its inputs from ON and from OFF relay cells.
struct SVisualPathwayInputs {
    u32 relayCells = 0;            ///< LGN relay cells (both polarities, both sides)
    u32 retinalMin = 0, retinalMax = 0;
    u64 retinalInputs = 0;         ///< retinal synapses of all relay cells
    u32 v1Cells = 0;               ///< V1 sensory neurons
    u32 onMin = 0, onMax = 0, offMin = 0, offMax = 0;
    u64 onInputs = 0, offInputs = 0;  ///< relay synapses of all V1 sensory neurons
};
/// Counts them (the synapses must exist: after the synapse growth). Nothing without the pathway.
SVisualPathwayInputs CountVisualPathwayInputs(const SSimulationBlock* block);
/// Logs the counts (two lines) when the block simulates the visual pathway.
void ReportVisualPathwayInputs(const SSimulationBlock* block);

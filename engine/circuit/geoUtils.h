#pragma once
// Geometry of a neuron's arbor: for each layer slot at its soma (dendrites) and at each axon
// target point (axons), the segment of the cortex along the local surface normal between the top
// and the bottom of that layer, with the type's spread radius there. Synapse growth and wiring
// read these records to decide which partners lie within reach.
#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

struct SNeuronRecord;

/// One layer slot at one point.
struct alignas(16) SArborLimit {
    f32 Top[4];         ///< upper end of the layer segment
    f32 Bottom[4];      ///< lower end of the layer segment
    f32 Spread;         ///< the type's spread radius in the slot (dendritic at the soma, axonal at a target)
    f32 SpreadSquared;  ///< the type's stored square of it
    f32 Length;         ///< |Top - Bottom| over x, y, z
    f32 LengthSquared;  ///< Length squared
};
static_assert(sizeof(SArborLimit) == 48);

/// Layer slots per point.
inline constexpr u32 kArborSlots = 7;
/// Points per neuron: the soma, then the three axon target slots.
inline constexpr u32 kArborPoints = 4;

/// A neuron's records: soma slots 0..6, target 0 slots 0..6, target 1, target 2 (the groups of
/// targets the neuron lacks stay zero).
struct SNeuronArborLimits {
    SArborLimit Points[kArborPoints][kArborSlots];
};

/// The point selector of the soma.
inline constexpr u8 kSomaPoint = 255;
/// Source file name of the arbor limits' fatal message.
inline constexpr const char* kGeoUtilsModule = "geoUtils";

/// The seven records of one point of neuron `neuron` on `triangle` at `position`: `selector` 255
/// for the soma, else the axon target slot.
void ComputePointArborLimits(SSimulationBlock* block, u32 neuron, u32 triangle, const f32 position[4], u8 selector,
                             SArborLimit limits[kArborSlots]);
/// All records of the neuron of `record`: the soma and the targets it has.
void ComputeArborLimits(SSimulationBlock* block, const SNeuronRecord* record, SNeuronArborLimits* limits);

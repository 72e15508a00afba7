#pragma once
// Geometry of a neuron's arbor: for each layer slot at its soma (dendrites) and at each axon
// target point (axons), the segment of the cortex along the local surface normal between the top
// and the bottom of that layer, with the type's spread radius there. Synapse growth and wiring
// read these records to decide which partners lie within reach. Besides: the geometric and
// ordering routines of synapse growth (how close an axon comes to a point, the distance of two
// segments, the sort of the candidate cache, the order of synapse candidates).
#include "SimulationBlock.h"
#include "varnel/VarnelTypes.h"

struct SNeuronRecord;
class CNeuroProject;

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
void ComputePointArborLimits(SSimulationBlock* block, const CNeuroProject& project, u32 neuron, u32 triangle,
                             const f32 position[4], u8 selector, SArborLimit limits[kArborSlots]);
/// All records of the neuron of `record`: the soma and the targets it has.
void ComputeArborLimits(SSimulationBlock* block, const CNeuroProject& project, const SNeuronRecord* record,
                        SNeuronArborLimits* limits);

/// The arbor records of every neuron (one per neuron index), kept for synapse growth and wiring.
extern SNeuronArborLimits* NeuronArborLimits;

/// Squared distance from presynaptic neuron `j`'s axon in slot `k` to point P (point form) or to
/// the segment Q-P (segment form): the axon segment of the target nearest to P (a target in the
/// other hemisphere than `side` counts 1000 farther unless its projection may cross). -1 when
/// j's type does not reach slot k. `chosen` receives the target used.
void AxonDistanceQuery(const SSimulationBlock* block, const CNeuroProject& project, u32 j, u32 postsynaptic, u8 side,
                       u8 k, const f32 P[3], const f32 Q[3], u8 pointForm, f32* Y, u8* chosen);
/// The axon-target point of neuron `j` (record `record`) nearest to P: point 0 without a valid
/// second point; a point whose triangle lies in the other hemisphere than `side` counts 1000
/// farther unless its projection may cross; ties keep the lower point.
u32 NearestAxonTarget(const CNeuroProject& project, u32 j, const SNeuronRecord& record, const f32 P[3], u8 side);
/// Squared distance from P to the segment A-B: |P - A|^2 before A, |P - B|^2 past B, else the
/// perpendicular distance (with 2^-23 added to the segment's squared length).
f32 PointSegmentDistanceSq(const f32 P[3], const f32 A[3], const f32 B[3]);
/// Squared distance between the segments A0-A1 and B0-B1.
f32 SegmentDistanceSq(const f32 A0[3], const f32 A1[3], const f32 B0[3], const f32 B1[3]);
/// The parameters of the closest points of the segments A0-A1 and B0-B1: A0 + s (A1 - A0) and
/// B0 + t (B1 - B0), each clamped to [0, 1]; squared lengths of 1e-7 or less count as a point.
void SegmentClosestParameters(const f32 A0[3], const f32 A1[3], const f32 B0[3], const f32 B1[3], f32* s, f32* t);
/// Sorts the indices and their distances together by ascending distance (in place; the order of
/// equal distances is unspecified).
void SortByDistance(u32* indices, f32* distances, u32 count);

/// A synapse candidate of synapse growth.
struct SSynapseCandidate {
    u8 HasMapDistance;       ///< the candidate has a visual map distance
    f32 WeightedDistance;    ///< its weighted distance
    f32 MapDistanceSquared;  ///< its squared map distance
};
/// Candidates with a map distance first, by it; then by the weighted distance. -1, 0 or 1.
int CompareSynapseCandidates(const SSynapseCandidate* a, const SSynapseCandidate* b);
/// The same in the form of a context sort's comparison.
int CompareSynapseCandidates(void* context, const void* a, const void* b);

#pragma once
// Extended neuron types: a cell kind in its place in the network (its base type, home structure
// and layers, soma size, arbor spreads per layer, axonal projections and target preferences) and
// its connectivity (the synapse type it forms on each target type, the dendritic segments with
// their presynaptic rules, the connection blacklist). One type per extended neuron model file.
#include "NeuronEnums.h"
#include "varnel/VarnelTypes.h"

#include <string>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}
class CNeuroProject;
struct SBaseNeuron;

/// Most base types and most neuron types a project holds (the per-type tables have this size).
inline constexpr u32 kMaxNeuronTypes = 128;
/// Most axonal projections kept in `SNeuron::projections`.
inline constexpr u32 kMaxKeptProjections = 3;

/// The presynaptic id that stands for any neuron type.
extern const u8 kWildcardTypeId[16];
/// Runtime index of a rule that names no single neuron type (an any-type rule).
inline constexpr u8 kNoTypeIndex = 255;

/// One arbor spread of a type in one structure (and cortical layer).
struct SpreadEntry {
    f32 Spread;    ///< radius in millimetres
    f32 BrPr;      ///< branching probability
    u8 structure;  ///< HomeRegion code
    u8 layer;      ///< 0-based cortical layer, 0 for other structures
};

/// Which compartment of a target type the axon prefers.
struct AxonTargetRule {
    u8 id[16];  ///< target neuron type
    u8 pref;    ///< TargetCompartment code
};

/// One axonal projection.
struct AxonProjection {
    u8 target;      ///< ProjectionTarget code
    u8 hemisphere;  ///< Hemisphere code, 0 for a local projection
    u8 spare;       ///< 0
};

/// The synapse type the axon forms on one target neuron type (or on every other type).
struct SynFormationRule {
    u8 target[16];         ///< target neuron type; zero for the default rule
    u8 targetIndex;        ///< its runtime index, bound after loading; kNoTypeIndex for the any-type id
    u8 synapseType[16];    ///< a synapse type of the synapse library
    u8 synapseTypeIndex;   ///< its runtime index, bound after loading
    u8 isDefault;          ///< 1 for the default rule
};

/// One neuron type on the connection blacklist.
struct BlacklistEntry {
    u8 id[16];  ///< the neuron type
    u8 index;   ///< its runtime index, set by ResolveBlacklist
};

/// Which presynaptic type supplies which share of a segment's synapses.
struct PreSynRule {
    u8 id[16];        ///< presynaptic neuron type (kWildcardTypeId: any)
    u8 index;         ///< its runtime index, bound after loading; kNoTypeIndex for any-type rules
    f32 ConnRatio;    ///< share of the segment's synapses
    f32 MaxRatio;     ///< the most of the segment's synapses one cell takes of the type; 0: no bound
    u16 connCount;    ///< absolute connections
    f32 connCountF;   ///< absolute connections before truncation
    u8 wildcard;      ///< 1 when `id` is kWildcardTypeId
};

/// A dendritic segment of the cell in one layer, with its presynaptic rules.
struct NeuronSegment {
    u8 layer;                      ///< 0-based cortical layer, 0 for non-cortical types
    u8 slot;                       ///< layer slot
    f32 NumSynapses;               ///< relative synapse count (anatomy file), 1 until given
    u16 synapseCount;              ///< absolute synapse count
    f32 Cortical;                  ///< -1 when not given
    f32 inhibitoryShare;           ///< share of inhibitory input
    std::vector<PreSynRule> rules; ///< presynaptic rules in file order
};

struct SNeuron {
    SNeuron();
    virtual ~SNeuron();
    SNeuron(const SNeuron&) = delete;
    SNeuron& operator=(const SNeuron&) = delete;

    /// Reads the `ExtendedNeuronParams` element. `project` must be set: the base type is looked
    /// up among its base types and the spread scale factors come from its options.
    bool Parse(const tinyxml2::XMLElement* element);
    /// Axonal spread per slot, scaled by the project's factors. False (with a message) when an
    /// entry lies in a structure without a slot.
    bool ScaleAxonalSpreads();
    /// Lowest and highest slot with an axonal spread.
    void ComputeAxonSlotRange();
    /// Dendritic spread and branching probability per slot and their maximum. False (with a
    /// message) when an entry lies in a structure without a slot.
    bool ScaleDendriticSpreads();
    /// Whether `list` holds an entry of the same structure (and, for the cortex, layer).
    static bool HasSpread(const SpreadEntry& entry, const std::vector<SpreadEntry>& list);

    /// The synapse formation rules (a child of `SynFormationParams` per rule).
    bool ReadSynFormationParams(const tinyxml2::XMLElement* element);
    /// The segments and the blacklist of `ConnectivityParams`.
    bool ReadConnectivityParams(const tinyxml2::XMLElement* element);
    /// The presynaptic rules of one segment.
    bool ReadRuleList(const tinyxml2::XMLElement* element, NeuronSegment& segment);
    /// Binds every blacklist id to a loaded neuron type; false at the first unknown one.
    bool ResolveBlacklist();
    /// Synapse type runtime index per target neuron type, for the first `typeCount` types.
    void BuildSynapseTypeTable(u32 typeCount);

    u8 id[16];                 ///< the type's id
    u8 runtimeIndex;           ///< position among the loaded neuron types
    std::string name;          ///< name
    std::string desc;          ///< description
    u8 baseid[16];             ///< id of the base type
    u8 baseIndex;              ///< runtime index of the base type
    u8 Home;                   ///< HomeRegion code
    i16 Region;                ///< region number, -1 when not given
    u8 Layer;                  ///< 0-based layer of the soma (0 for non-cortical types)
    u8 homeSlot;               ///< slot of (Home, Layer)
    u8 LayerTop;               ///< topmost layer of the type's extent
    u8 LayerBottom;            ///< bottommost layer (LayerTop <= LayerBottom)
    u8 topSlot;                ///< slot of LayerTop
    u8 bottomSlot;             ///< slot of LayerBottom
    f32 SomaSize;              ///< soma size, mm
    f32 somaSizeSq;            ///< its square
    f32 AxonDistanceBias;      ///< fall-off of connection probability with distance
    u8 linearFalloff;          ///< 1 when the bias is 1 (linear fall-off)
    std::vector<SpreadEntry> axonalSpreads;     ///< axonal arbor spreads in file order
    std::vector<SpreadEntry> dendriticSpreads;  ///< dendritic arbor spreads in file order
    std::vector<AxonTargetRule> axonTargetRules;  ///< axon target preferences
    f32 axonSpreadBySlot[LayerSlotCount];       ///< scaled axonal spread radius per slot
    f32 axonSpreadSqBySlot[LayerSlotCount];     ///< their squares
    f32 dendBranchProbBySlot[LayerSlotCount];   ///< dendritic branching probability per slot
    f32 dendSpreadBySlot[LayerSlotCount];       ///< dendritic spread radius per slot
    f32 dendSpreadSqBySlot[LayerSlotCount];     ///< their squares
    f32 maxPresynAxonSpread;   ///< largest axonal reach of the presynaptic types into the home slot
    f32 maxPresynAxonSpreadSq; ///< its square
    f32 maxDendSpread;         ///< largest dendritic spread
    f32 maxDendSpreadSq;       ///< its square
    f32 DendriteBranchingProb; ///< branching probability of the dendrites
    f32 MetaTargetFiringRate;  ///< metaplasticity target rate
    f32 MetaMinSynWeightThresh;  ///< metaplasticity lower weight threshold
    f32 MetaMaxSynWeightThresh;  ///< metaplasticity upper weight threshold
    f32 MetaScalingFactor;     ///< metaplasticity scaling
    u8 metaplasticityEnabled;  ///< 1 when metaplasticity is on
    u8 projectionCount;        ///< kept projections, at most 3
    AxonProjection projections[kMaxKeptProjections];  ///< the first projections
    std::vector<AxonProjection> projectionList;       ///< all projections in file order
    std::vector<SynFormationRule> synFormationRules;  ///< synapse formation rules
    u32 synapseTypeByTarget[kMaxNeuronTypes];         ///< synapse type per target neuron type
    u8 hasBlacklist;           ///< 1 when a non-empty blacklist is resolved
    std::vector<BlacklistEntry> connBlacklist;  ///< the connection blacklist
    u8 FillStrategy;           ///< FillStrategy code
    std::vector<NeuronSegment> segments;        ///< dendritic segments in file order
    u8 homeSegment;            ///< the segment of the home layer
    u8 segmentBySlot[LayerSlotCount];           ///< segment of each slot, 255 for none
    f32 NumNeuronsRel;         ///< share of all cells, -1 until the anatomy file gives it
    u32 cellCount;             ///< cells of this type in the network
    f32 synapseSum;            ///< sum of the segments' relative synapse counts
    u32 synapseSlots;          ///< sum of the segments' synapse counts
    u8 axonSlotHigh;           ///< highest slot with an axonal spread, 0 when none
    u8 axonSlotLow;            ///< lowest slot with an axonal spread, 255 when none
    CNeuroProject* project;    ///< owning project, set by the loader
    SBaseNeuron* base;         ///< the base type
};

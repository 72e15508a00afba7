#pragma once
// The project object: the loaded cell library (base types, neuron types, synapse types), the
// anatomy block, the option block, and the figures derived from them for network construction
// (cell counts, synapse and connection counts, spreads, inhibitory shares, STDP constants).
//
// Other concerns of the project (the system configuration, the tables the kernels read, the
// project tree, the request/reply server, the load sequence) keep their fields beside these.
#include "NeuroProject/Anatomy.h"
#include "NeuroProject/BaseNeuron.h"
#include "NeuroProject/Neuron.h"
#include "NeuroProject/ProjectParams.h"
#include "NeuroProject/SynapseType.h"
#include "varnel/VarnelTypes.h"

#include <vector>

/// A loaded type's id and runtime index.
struct TypeIdEntry {
    u8 id[16];  ///< the type's id
    u8 index;   ///< its runtime index (= its position)
};

class CNeuroProject {
public:
    CNeuroProject();
    virtual ~CNeuroProject();
    CNeuroProject(const CNeuroProject&) = delete;
    CNeuroProject& operator=(const CNeuroProject&) = delete;

    /// Empties the cell library, the identifier tables, the derived sums, the anatomy block and
    /// the override switches (the part of a project reset that concerns them; the rest of the
    /// option block is left to the reset).
    void ResetTypeState();

    /// Appends a parsed base type (the project takes ownership) and gives it its runtime index.
    /// False with a message when the project already holds the most base types it can; the
    /// caller then still owns and deletes the object.
    bool AddBaseType(SBaseNeuron* type);
    /// As AddBaseType, for neuron types.
    bool AddNeuronType(SNeuron* type);
    /// The first base type whose id equals, or null.
    SBaseNeuron* FindBaseNeuronType(const u8 id[16]) const;

    /// Fills the id tables of the base and neuron types. False with a message when a count
    /// exceeds the tables' size.
    bool BuildTypeIdTables();
    /// First entry of the base type id table with that id: its index into `index` (when given).
    bool LookupBaseTypeIndex(const u8 id[16], u8* index) const;
    /// First entry of the neuron type id table with that id: its index into `index` (when given).
    bool LookupNeuronTypeIndex(const u8 id[16], u8* index) const;

    /// Rescales the cell shares to sum to 1 and sums them per home slot. False with a message
    /// when a share is missing or all shares are 0.
    bool NormalizeCellShares();
    /// Cells of every type from its share of `NumNeurons`; the remainder goes round the types
    /// that have a share.
    void ComputeCellCounts();
    /// Absolute synapse counts of every segment (the busiest gets `SynCountMax`). False with a
    /// message when no segment has synapses.
    bool ComputeSynapseCounts();
    /// Connections per presynaptic rule. False with a message for a rule of an unbound type.
    bool ComputeConnectionCounts();
    /// Largest axonal and dendritic spreads per slot over all types.
    void ComputeMaxSpreads();
    /// Largest axonal reach of each type's presynaptic types into its home slot. False with a
    /// message for a slot without a segment or a rule of an unbound type.
    bool ComputePresynapticSpreads();
    /// With `IgnoreAxonLaminarLimitsInh`, cortical interneuron axons reach every layer.
    void LiftInhibitoryLaminarLimits();
    /// Inhibitory share of every segment's input. False with a message for a segment without
    /// connections or an unknown synapse type.
    bool ComputeInhibitoryShares();
    /// Checks that every STDP-capable base type has STDP parameters and derives its constants.
    bool PrepareStdp();
    /// Binds the blacklists of every neuron type; false at the first unknown id.
    bool ResolveAllBlacklists();

    u8 baseTypeCount;                 ///< loaded base types
    u8 neuronTypeCount;               ///< loaded neuron types
    TypeIdEntry* baseTypeIds;         ///< id table of the base types (16-byte aligned)
    TypeIdEntry* neuronTypeIds;       ///< id table of the neuron types (16-byte aligned)
    f32 layerFraction[LayerSlotCount];  ///< summed cell share of the types of each home slot
    std::vector<SSynapseType> synapseTypes;  ///< the synapse library
    std::vector<SBaseNeuron*> baseTypes;     ///< owned; index = runtime index
    std::vector<SNeuron*> neuronTypes;       ///< owned; index = runtime index
    f32 maxSynapseCount;              ///< largest relative synapse count of the anatomy file
    f32 maxAxonalSpread[LayerSlotCount];    ///< largest axonal spread per slot
    f32 maxDendriticSpread[LayerSlotCount]; ///< largest dendritic spread per slot
    f32 maxAxonalSpreadAll;           ///< largest of maxAxonalSpread
    f32 maxDendriticSpreadAll;        ///< largest of maxDendriticSpread
    SProjectParams params;            ///< the option block
    SAnatomyParams anatomy;           ///< the anatomy block

private:
    void FreeTypeIdTables();
};

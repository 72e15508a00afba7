#pragma once
// The engine's side of a neuron data map: the object library owns the map's format, names and
// shared memory; this class knows the neuron records and makes and refreshes the copies.
#include "varnel/NeuronDataMap.h"

#include <vector>

struct SSimulationBlock;

class CEngineNeuronDataMap final : public CNeuronDataMap {
public:
    /// A creator map of the listed neurons of `block`: names, id and event, then the copies
    /// (CreateNeuronMapping); OpenStatus tells whether they were made.
    CEngineNeuronDataMap(SSimulationBlock* block, u32 neuronCount, const u32* neuronIndices);

    /// Sizes, creates and fills the shared memory. 257 for an empty list; 1 (logged) when there
    /// is no network, an index names no neuron of it, or the map would exceed kNeuronMapMaxSize;
    /// 256 (logged) when the shared memory cannot be made. Nothing exists after a failure.
    SVarnelStatus CreateNeuronMapping() override;

    /// Copies every mapped neuron's live spike counter and compartment state (gAmpa through
    /// vTraceSum) into the map, then signals the event. Uses only the engine's own counts and
    /// offsets, never what the shared memory holds. 1 when the map has no copies.
    SVarnelStatus Refresh();

private:
    /// Where one mapped neuron's records lie in the map: the engine's own copy, so that a refresh
    /// never relies on counts or offsets that a reader could have written into the shared memory.
    struct SMappedNeuron {
        u32 index;              ///< global neuron index
        u32 compartmentCount;   ///< compartments copied
        u64 compartmentOffset;  ///< byte offset of its first compartment copy
        u64 terminalCount;      ///< axon terminals copied
        u64 terminalOffset;     ///< byte offset of its first terminal copy
    };
    std::vector<SMappedNeuron> neurons;  ///< layout of every mapped neuron, empty until made
};

/// Creates an engine map of the listed neurons of `block`: 0 with the map (count 1) in *out,
/// else the status of CreateNeuronMapping and nothing made.
SVarnelStatus CreateEngineNeuronDataMap(SSimulationBlock* block, u32 count, const u32* indices,
                                        CEngineNeuronDataMap** out);

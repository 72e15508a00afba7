#pragma once
// Per-type byte tables that the kernels, the network builder and the statistics read by runtime
// index on every neuron. One instance for the whole engine, rebuilt by every project load; the
// project's type-table builder fills it, everything else only reads it.
#include "NeuroProject/Neuron.h"
#include "varnel/VarnelTypes.h"

struct alignas(64) SNeuronTypeTables {
    u8 baseCategory[kMaxNeuronTypes];   ///< category of each base type
    u8 typeCategory[kMaxNeuronTypes];   ///< category of each neuron type's base type
    u8 typeBase[kMaxNeuronTypes];       ///< base runtime index of each neuron type
    u8 typeModel[kMaxNeuronTypes];      ///< membrane model of each neuron type's base type
    u8 baseExcitation[kMaxNeuronTypes][kMaxNeuronTypes];  ///< [source base][target base]: 1 excitatory
    u8 typeExcitation[kMaxNeuronTypes][kMaxNeuronTypes];  ///< [source type][target type]: 1 excitatory
};

/// The engine's type tables.
extern SNeuronTypeTables NeuronTypeTables;

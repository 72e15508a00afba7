#pragma once
// Reading the soma voltages of mapped neurons out of a neuron data map, through the map's own
// sizes only: the shared memory is written by another process, so no count or offset found in
// it is followed before it is held against the map's length.
#include "varnel/NeuronDataMap.h"

#include <string>
#include <vector>

/// One mapped neuron whose record holds data.
struct SProbedNeuron {
    u32 position;   ///< place in the map's neuron list
    u32 realIndex;  ///< the engine's index of the neuron
    f32 vSoma;      ///< membrane potential of its first compartment (the soma), in mV
};

/// The neurons among the first `limit` of the map whose records hold data (a record without
/// compartments holds none and is left out), in list order. False with `damage` saying why when
/// the map's counts do not make its length, or a record's compartments lie outside the map's
/// compartment records; nothing is read beyond the map then.
bool ReadMappedSomaVoltages(const SNeuronMapHeader& map, u32 limit, std::vector<SProbedNeuron>* out,
                            std::string* damage);

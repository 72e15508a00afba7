#pragma once
// Bookkeeping of the compartments' synapse counts: a cell builder clears the counts of every
// compartment it makes, and the network statistics add up the connected synapses of the whole
// network, excitatory and inhibitory.
#include "varnel/VarnelTypes.h"

struct SSimulationBlock;
struct SNeuronRecord;
struct SCompartment;

/// Clears the compartment's last-spike step and both synapse counts. The record must lie in the
/// block's neuron pools (a record outside them is the lookup's fatal error).
void ResetCompartmentSynapseCounts(const SSimulationBlock* block, const SNeuronRecord* record, SCompartment* compartment);

/// The connected synapses of the network: every synapse with a presynaptic partner (a network
/// neuron or a retina cell; not the unconnected ones, source kind 0xFF); per compartment its
/// excitatory count of them excitatory and the rest inhibitory.
void CountSynapses(const SSimulationBlock* block, u64* excitatory, u64* inhibitory);
